# Importance sampling: the registered routine and the change of measure.

imp <- function(model = 1L, type = 1L, n = 20, t = 1, p = 10L, r = 0.01, sigma = 0.2,
                S0 = 100, rho = NULL, V0 = 0.04, strike = 105, shift = numeric(p),
                variance_shift = numeric(), chunk_size = 8L, uniform_shift = numeric()) {
  .Call("_corvane_sample", model_list(model, S0, r, sigma, rho, V0),
        contract_list(type, strike, t, p), n, shift, variance_shift, uniform_shift, chunk_size,
        FALSE, generator_list(), PACKAGE = "corvane")
}

# Sequential sums in path order, as the routine forms them.
running_sum <- function(x) {
  s <- 0
  for (v in x) s <- s + v
  s
}

r_payoff <- function(S, strike, type) {
  stat <- switch((type + 1L) %/% 2L, S[, ncol(S)], rowMeans(S),
                 if (type == 5L) apply(S, 1, max) else apply(S, 1, min))
  as.numeric(if (type %% 2L == 1L) stat > strike else stat < strike)
}

# The totals the routine returns, from per-path payoffs and log likelihood
# ratios: the plain sums exactly, their logarithms and the tail of the log
# weighted payoffs to rounding.
totals_of <- function(pay, lw, discount) {
  w <- exp(lw)
  x <- (pay * w) * discount
  list(sum = running_sum(x), sum_sq = running_sum(x * x), weight_sum = running_sum(w),
       weight_sq_sum = running_sum(w * w),
       max_share = if (running_sum(x) > 0) max(x) / running_sum(x) else 0,
       hits = running_sum(pay), n = as.double(length(pay)))
}

expect_totals <- function(out, pay, lw, discount, info = NULL) {
  expected <- totals_of(pay, lw, discount)
  expect_identical(out[names(expected)], expected, info = info)
  logs <- (lw + log(discount))[pay > 0]
  expect_equal(out$log_sum, log(sum(exp(logs))), tolerance = 1e-12, info = info)
  expect_equal(out$log_sum_sq, log(sum(exp(2 * logs))), tolerance = 1e-12, info = info)
  expect_equal(out$log_tail, sort(logs), tolerance = 1e-12, info = info)
}

test_that("with a zero shift the routine is plain Monte Carlo on the simulator's chunks", {
  cases <- list(list(model = 1L, type = 5L, strike = 104), list(model = 1L, type = 3L, strike = 101),
                list(model = 2L, type = 1L, strike = 103, rho = -0.5),
                list(model = 3L, type = 6L, strike = 96, rho = 0.3),
                list(model = 4L, type = 2L, strike = 97, rho = -0.7))
  for (case in cases) {
    args <- modifyList(list(n = 21, p = 9L, chunk_size = 8L), case)
    state <- seed_after(17, out <- do.call(imp, args))
    set.seed(17)
    pay <- unlist(lapply(c(8L, 8L, 5L), function(c) {
      S <- sim(model = case$model, n = c, p = 9L, rho = case$rho)$S
      r_payoff(S, case$strike, case$type)
    }))
    expect_identical(.Random.seed, state, info = deparse(case))
    expect_totals(out, pay, numeric(21), exp(-0.01), info = deparse(case))
    expect_gt(out$hits, 0)
  }
})

test_that("each path is weighted by the likelihood ratio of its shifted normals", {
  n <- 7L; p <- 6L; dt <- 1 / p
  shift <- c(0.3, -0.2, 0.5, 0.1, 0, 0.4)
  for (case in list(list(type = 1L, strike = 102), list(type = 5L, strike = 103),
                    list(type = 6L, strike = 98))) {
    set.seed(4)
    out <- imp(type = case$type, n = n, p = p, strike = case$strike,
               shift = if (case$type == 6L) -shift else shift, chunk_size = n)
    set.seed(4)
    Y <- matrix(polar_normals(n * p), n, p) +
      rep(if (case$type == 6L) -shift else shift, each = n)
    a <- if (case$type == 6L) -shift else shift
    L <- t(apply(Y, 1, function(y) cumsum((0.01 - 0.2 * 0.2 / 2) * dt + 0.2 * sqrt(dt) * y)))
    S <- cbind(100, 100 * exp(L))
    # a one-touch's ratio stops at the first grid point beyond the barrier
    settle <- apply(S, 1, function(row) {
      beyond <- if (case$type == 5L) row > case$strike else row < case$strike
      if (case$type %in% 5:6 && any(beyond)) which(beyond)[1] - 1L else p
    })
    lw <- vapply(seq_len(n), function(i) {
      s <- 0
      for (k in seq_len(settle[i])) s <- s + ((a[k] * a[k]) / 2 - a[k] * Y[i, k])
      s
    }, numeric(1))
    expect_totals(out, r_payoff(S, case$strike, case$type), lw, exp(-0.01), info = case$type)
  }
})

test_that("a shifted run draws exactly what the simulator draws for its chunks", {
  for (model in 1:4) {
    after_is <- seed_after(8, imp(model = model, rho = 0.2, n = 13, chunk_size = 5L,
                                  shift = rep(0.3, 10),
                                  variance_shift = if (model > 1L) rep(-0.1, 10) else numeric()))
    after_sim <- seed_after(8, for (c in c(5L, 5L, 3L)) sim(model = model, rho = 0.2, n = c))
    expect_identical(after_is, after_sim, info = model)
  }
})

test_that("arguments the R layer refuses fail the routine's one assertion, drawing nothing", {
  refused <- list(
    list(n = 0), list(n = 2.5), list(n = NA), list(chunk_size = 0L), list(t = 0), list(t = Inf),
    list(p = 0L, shift = numeric()), list(model = 5L), list(type = 10L), list(S0 = -1),
    list(sigma = NaN), list(model = 2L, rho = 0, sigma = -1), list(strike = 0),
    list(shift = rep(0, 9)), list(shift = c(rep(0, 9), NA)),
    list(model = 2L, rho = 0, variance_shift = 1), list(variance_shift = numeric(10)),
    list(uniform_shift = numeric(10)), list(model = 4L), list(model = 4L, rho = 1.5),
    # more paths than a 32-bit count holds are fine: only the chunk is bounded
    list(n = 2^40, chunk_size = 0L)
  )
  for (case in refused) {
    set.seed(1)
    before <- .Random.seed
    expect_identical(error_message(do.call(imp, case)),
                     "importance: invalid arguments (the R functions check them)",
                     info = deparse1(case))
    expect_identical(.Random.seed, before, info = deparse1(case))
  }
  # what only the entry layer and the size check see
  expect_identical(error_message(imp(shift = "a")), "a shift must be numeric")
  expect_identical(error_message(imp(n = 1e9, chunk_size = 1e9, p = 10L)),
                   "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
})

test_that("the straight-line shifts carry the mean log-path onto the barrier", {
  mean_path <- function(a, mu, sigma, t) cumsum(mu * t / length(a) + sigma * sqrt(t / length(a)) * a)
  mu <- 0.01 - 0.2^2 / 2
  for (case in list(list(type = 1L, strike = 160), list(type = 2L, strike = 60),
                    list(type = 5L, strike = 200), list(type = 6L, strike = 50))) {
    a <- black_scholes_shift(case$type, 100, case$strike, 0.01, 0.2, 1, 12L)
    expect_equal(tail(mean_path(a, mu, 0.2, 1), 1), log(case$strike / 100), tolerance = 1e-12)
    expect_equal(a, rep(a[1], 12))
  }
  # a drift pointing away from the barrier fast enough: reach it at |level / mu| and stop
  a <- black_scholes_shift(5L, 100, 110, 0.01, 1, 1, 10L)          # mu = -0.49
  x <- mean_path(a, 0.01 - 0.5, 1, 1)
  expect_equal(max(x), log(1.1), tolerance = 1e-12)
  expect_identical(which.max(x), 2L)                                # log(1.1) / 0.49 = 0.19
  expect_true(all(a[3:10] == 0))
  # events the drift reaches by itself need no shift
  expect_identical(black_scholes_shift(1L, 100, 90, 0.01, 0.2, 1, 5L), numeric(5))
  expect_identical(black_scholes_shift(3L, 100, 99, 0.01, 0.2, 1, 5L), numeric(5))
  expect_identical(black_scholes_shift(6L, 100, 101, 0.01, 0.2, 1, 5L), numeric(5))
})

test_that("the average shift meets the strike and is stationary for its cost", {
  p <- 20L; dt <- 1 / p; mu <- 0.01 - 0.02
  for (case in list(list(type = 3L, strike = 150), list(type = 4L, strike = 70))) {
    a <- black_scholes_shift(case$type, 100, case$strike, 0.01, 0.2, 1, p)
    e <- exp(c(0, cumsum(mu * dt + 0.2 * sqrt(dt) * a)))
    expect_equal(100 * mean(e), case$strike, tolerance = 1e-10)
    later <- rev(cumsum(rev(e[-1])))
    expect_equal(a / sum(a), later / sum(later), tolerance = 1e-8)  # a proportional to later prices
    expect_true(all(sign(a) == if (case$type == 3L) 1 else -1))
  }
})

test_that("terminal digitals are priced without bias deep out of the money", {
  truth <- bs_digital_price(1L, 100, 190, 0.01, 0.2, 1)    # about 7e-4 before discounting
  truth_below <- bs_digital_price(2L, 100, 55, 0.01, 0.2, 1)
  for (case in list(list(type = 1L, strike = 190, truth = truth),
                    list(type = 2L, strike = 55, truth = truth_below))) {
    shift <- black_scholes_shift(case$type, 100, case$strike, 0.01, 0.2, 1, 20L)
    est <- vapply(1:40, function(seed) {
      set.seed(seed)
      out <- imp(type = case$type, n = 4000, p = 20L, strike = case$strike, shift = shift,
                 chunk_size = 4000L)
      out$sum / out$n
    }, numeric(1))
    expect_lt(abs(mean(est) - case$truth), 3 * sd(est) / sqrt(40))
    expect_lt(sd(est) / case$truth, 0.05)
  }
})

test_that("under QE the exponential branch's uniforms can be shifted through normals", {
  # a high volatility of variance reaches the exponential branch near zero variance
  args <- list(model_list(4L, rho = -0.5, V0 = 0.01, xi = 1.2, kappa = 1, theta = 0.02),
               contract_list(2L, 95, p = 6L), 9)
  shifts <- list(numeric(6), numeric(), c(0.4, -0.3, 0, 0.2, 0.1, -0.5))
  set.seed(12)
  out <- do.call(.Call, c("_corvane_sample", args, shifts, 9L, FALSE, list(generator_list()), PACKAGE = "corvane"))
  # draws: the price and variance normals as one fill, then the uniforms' normals
  set.seed(12)
  z <- polar_normals(2 * 54)
  z3 <- matrix(polar_normals(54), 9) + rep(shifts[[3]], each = 9)
  lw <- rowSums((rep(shifts[[3]], each = 9)^2) / 2 - rep(shifts[[3]], each = 9) * z3)
  expect_equal(out$weight_sum, sum(exp(lw)), tolerance = 1e-12)
  expect_error(do.call(.Call, c("_corvane_sample", list(model_list(2L, rho = 0), args[[2]], 9),
                                shifts, 9L, FALSE, list(generator_list()), PACKAGE = "corvane")),
               "importance: invalid arguments")
})
