# Importance sampling: the registered routine and the change of measure,
# price_is, the large-deviation shifts and the diagnostics.

# ---- Routine _corvane_sample ---------------------------------------------------
imp <- function(model = 1L, type = 1L, n = 20, t = 1, p = 10L, r = 0.01, sigma = 0.2,
                S0 = 100, rho = NULL, V0 = 0.04, strike = 105, shift = numeric(p),
                variance_shift = numeric(), chunk_size = 8L, uniform_shift = numeric(),
                conditional = FALSE) {
  .Call("_corvane_sample", model_list(model, S0, r, sigma, rho, V0),
        contract_list(type, strike, t, p), n, shift, variance_shift, uniform_shift, chunk_size,
        FALSE, conditional, generator_list(), PACKAGE = "corvane")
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
    list(p = 0L, shift = numeric()), list(S0 = -1),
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
  named <- function(model = model_list(), contract = contract_list(p = 10L)) {
    error_message(.Call("_corvane_sample", model, contract, 4, numeric(10), numeric(), numeric(),
                        4L, FALSE, FALSE, generator_list(), PACKAGE = "corvane"))
  }
  expect_identical(named(model = replace(model_list(), "model", "bates")),
                   "model: no model is named 'bates'")
  expect_identical(named(model = replace(model_list(), "model", list(1L))),
                   "model element 'model' must be one string")
  expect_identical(named(contract = replace(contract_list(p = 10L), "statistic", "window")),
                   "contract: no statistic is named 'window'")
  expect_identical(named(contract = replace(contract_list(p = 10L), "side", "up")),
                   "contract: no side is named 'up'")
  expect_identical(error_message(imp(n = 1e9, chunk_size = 1e9, p = 10L)),
                   "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
})

# The Black-Scholes shift of option type 1..6, as the core routines number them.
type_shift <- function(type, ...) {
  statistic <- c("terminal", "terminal", "average", "average", "maximum", "minimum")[type]
  black_scholes_shift(statistic, if (type %% 2L == 1L) "above" else "below", ...)
}

test_that("the straight-line shifts carry the mean log-path onto the barrier", {
  mean_path <- function(a, mu, sigma, t) cumsum(mu * t / length(a) + sigma * sqrt(t / length(a)) * a)
  mu <- 0.01 - 0.2^2 / 2
  for (case in list(list(type = 1L, strike = 160), list(type = 2L, strike = 60),
                    list(type = 5L, strike = 200), list(type = 6L, strike = 50))) {
    a <- type_shift(case$type, 100, case$strike, 0.01, 0.2, 1, 12L)
    expect_equal(tail(mean_path(a, mu, 0.2, 1), 1), log(case$strike / 100), tolerance = 1e-12)
    expect_equal(a, rep(a[1], 12))
  }
  # a drift pointing away from the barrier fast enough: reach it at |level / mu| and stop
  a <- type_shift(5L, 100, 110, 0.01, 1, 1, 10L)          # mu = -0.49
  x <- mean_path(a, 0.01 - 0.5, 1, 1)
  expect_equal(max(x), log(1.1), tolerance = 1e-12)
  expect_identical(which.max(x), 2L)                                # log(1.1) / 0.49 = 0.19
  expect_true(all(a[3:10] == 0))
  # events the drift reaches by itself need no shift
  expect_identical(type_shift(1L, 100, 90, 0.01, 0.2, 1, 5L), numeric(5))
  expect_identical(type_shift(3L, 100, 99, 0.01, 0.2, 1, 5L), numeric(5))
  expect_identical(type_shift(6L, 100, 101, 0.01, 0.2, 1, 5L), numeric(5))
})

test_that("the average shift meets the strike and is stationary for its cost", {
  p <- 20L; dt <- 1 / p; mu <- 0.01 - 0.02
  for (case in list(list(type = 3L, strike = 150), list(type = 4L, strike = 70))) {
    a <- type_shift(case$type, 100, case$strike, 0.01, 0.2, 1, p)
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
    shift <- type_shift(case$type, 100, case$strike, 0.01, 0.2, 1, 20L)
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
  out <- do.call(.Call, c("_corvane_sample", args, shifts, 9L, FALSE, FALSE, list(generator_list()),
                          PACKAGE = "corvane"))
  # draws: the price and variance normals as one fill, then the uniforms' normals
  set.seed(12)
  z <- polar_normals(2 * 54)
  z3 <- matrix(polar_normals(54), 9) + rep(shifts[[3]], each = 9)
  lw <- rowSums((rep(shifts[[3]], each = 9)^2) / 2 - rep(shifts[[3]], each = 9) * z3)
  expect_equal(out$weight_sum, sum(exp(lw)), tolerance = 1e-12)
  expect_error(do.call(.Call, c("_corvane_sample", list(model_list(2L, rho = 0), args[[2]], 9),
                                shifts, 9L, FALSE, FALSE, list(generator_list()),
                                PACKAGE = "corvane")),
               "importance: invalid arguments")
})


# ---- price_is ------------------------------------------------------------------
is_bs_model <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
is_qe_model <- heston(spot = 100, rate = 0.01, v0 = 0.04, rho = -0.7, scheme = "qe")

is_runs <- function(option, model, n, seeds, shift = NULL) {
  t(vapply(seeds, function(seed) {
    set.seed(seed)
    res <- suppressWarnings(price_is(option, model, n = n, shift = shift))
    c(res$price, res$std_error)
  }, numeric(2)))
}

test_that("the result is a price of the package's class with the weight diagnostics", {
  option <- digital_option("maximum", "above", strike = 200, steps = 20)
  set.seed(1)
  res <- price_is(option, is_bs_model, n = 2000, chunk_size = 700)
  expect_s3_class(res, "corvane_price")
  expect_identical(res$method, "importance sampling")
  expect_named(res$details, c("n", "chunk_size", "shift", "conditional", "hits", "rng", "ess",
                              "max_share", "max_square_share", "k_hat"))
  expect_identical(res$status, "ok")
  expect_gt(res$details$hits, 500)
  expect_lt(res$details$max_share, 0.01)
  expect_output(print(res), "Importance sampling")
  expect_output(print(res), "effective sample size: [0-9.]+, largest weight share: ")
  # the same seed reproduces the result whatever else changes
  set.seed(1)
  again <- price_is(option, is_bs_model, n = 2000, chunk_size = 700)
  expect_identical(again$price, res$price)
})

test_that("a zero shift is plain Monte Carlo on the simulator's paths", {
  option <- digital_option("minimum", "below", strike = 90, steps = 12)
  for (model in list(is_bs_model, is_qe_model)) {
    set.seed(2)
    res <- price_is(option, model, n = 50, shift = 0, chunk_size = 20)
    set.seed(2)
    hits <- sum(vapply(c(20L, 20L, 10L), function(c) {
      S <- sim(model = if (inherits(model, "corvane_heston")) 4L else 1L, n = c, p = 12L,
               rho = model$rho)$S
      sum(apply(S, 1, min) < 90)
    }, numeric(1)))
    expect_identical(res$details$hits, hits)
    expect_equal(res$price, exp(-0.01) * hits / 50, tolerance = 1e-15)
    expect_equal(res$details$ess, hits)
  }
})

test_that("prices are unbiased against the closed form and the discrete one-touch", {
  cases <- list(
    list(option = digital_option("terminal", "above", strike = 200, steps = 10),
         truth = function(o) closed_form(o, is_bs_model)$price),
    list(option = digital_option("average", "below", strike = 70, steps = 10), truth = NULL),
    list(option = digital_option("maximum", "above", strike = 190, steps = 25), truth = NULL)
  )
  one_touch <- if (exists("one_touch_discrete_probability", asNamespace("corvane"))) {
    get("one_touch_discrete_probability", asNamespace("corvane"))
  }
  for (case in cases) {
    runs <- is_runs(case$option, is_bs_model, n = 1500, seeds = 1:80)
    truth <- if (!is.null(case$truth)) {
      case$truth(case$option)
    } else if (case$option$statistic == "maximum" && !is.null(one_touch)) {
      exp(-0.01) * one_touch(100, case$option$strike, 0.01, 0.2, 1, case$option$steps)
    } else {
      # no exact value: a zero-shift run of as many paths is the reference
      zero <- is_runs(case$option, is_bs_model, n = 3e5, seeds = 99, shift = 0)
      c(zero[1, 1], zero[1, 2])
    }
    spread_se <- sd(runs[, 1]) / sqrt(nrow(runs))
    reference_se <- if (length(truth) == 2L) truth[2] else 0
    expect_lt(abs(mean(runs[, 1]) - truth[1]), 3 * sqrt(spread_se^2 + reference_se^2),
              label = format(case$option))
    # where no heavy-tail warning is raised, the reported error matches the spread
    expect_lt(abs(mean(runs[, 2]) / sd(runs[, 1]) - 1), 0.25, label = format(case$option))
  }
})

test_that("Heston QE one-touch prices agree with plain Monte Carlo on the same simulator", {
  option <- digital_option("maximum", "above", strike = 150, steps = 20)
  shifted <- is_runs(option, is_qe_model, n = 3000, seeds = 1:30)
  zero <- is_runs(option, is_qe_model, n = 2e5, seeds = 77, shift = 0)
  expect_gt(mean(shifted[, 1]), 1e-3)
  expect_lt(abs(mean(shifted[, 1]) - zero[1, 1]),
            3 * sqrt(var(shifted[, 1]) / 30 + zero[1, 2]^2))
})

test_that("heavy-tailed weights are reported, light-tailed ones are not", {
  # Heston QE deep below the spot: 7.8e-22 +- 7.2e-22 was once reported
  # against the closed form 9.9e-7
  # (the shift along the price's independent noise; the default shift now
  # follows the most likely path of both noises)
  deep <- digital_option("terminal", "below", strike = 15.88, steps = 50)
  set.seed(3)
  expect_warning(res <- price_is(deep, is_qe_model, n = 20000,
                                 shift = independent_noise_shift(deep, is_qe_model)),
                 "heavy-tailed.*price_ams\\(\\)")
  expect_identical(res$status, "heavy_tail")
  expect_gt(res$details$k_hat, 0.7)
  expect_gt(res$details$max_square_share, 0.1)
  expect_true(is.na(res$std_error) && all(is.na(res$conf_int)))
  expect_lt(res$price, closed_form(deep, is_qe_model)$price / 1e3)
  # a Black-Scholes one-touch as rare is light-tailed and priced
  touch <- digital_option("maximum", "above", strike = 233, steps = 50)
  set.seed(3)
  expect_no_warning(res <- price_is(touch, is_bs_model, n = 5000))
  expect_identical(res$status, "ok")
  expect_lt(res$details$k_hat, 0.5)
  expect_gt(res$std_error, 0)
})

test_that("a run with no paying path, underflowed weights or too few hits is no price", {
  option <- digital_option("terminal", "above", strike = 150, steps = 10)
  cases <- list(
    list(n = 2000, shift = -3, status = "no_hits", warning = "no path of 2000 paid", price = 0),
    # every path pays, with a weight near exp(-4500): once 0 +- 0 and no warning
    list(n = 2000, shift = 30, status = "weights_underflow", warning = "underflowed", price = NA),
    list(n = 30, shift = NULL, status = "few_hits", warning = "too few", price = NULL)
  )
  for (case in cases) {
    set.seed(5)
    expect_warning(res <- price_is(option, is_bs_model, n = case$n, shift = case$shift),
                   case$warning)
    expect_identical(res$status, case$status)
    expect_match(res$reason, case$warning)
    expect_true(is.na(res$std_error))
    if (!is.null(case$price)) expect_identical(res$price, as.double(case$price))
  }
})

test_that("a user's shift is checked and used", {
  option <- digital_option("terminal", "above", strike = 150, steps = 4)
  expect_error(price_is(option, is_bs_model, n = 10, shift = c(1, 2)), "`shift` must be")
  expect_error(price_is(option, is_bs_model, n = 10, shift = c(NA, 1, 1, 1)), "`shift` must be")
  expect_error(price_is(option, is_bs_model, n = 10, shift = list(shift = 1)), "`shift` must be")
  expect_error(price_is(option, is_bs_model, n = 10,
                        shift = list(shift = 1, variance_shift = rep(0, 4))),
               "`shift\\$variance_shift` must be")
  # shifts whose weights no double holds are refused before anything is drawn
  for (shift in list(1e155, c(0, 0, -41, 0), list(shift = rep(45, 4), variance_shift = numeric()))) {
    set.seed(6)
    before <- .Random.seed
    expect_error(price_is(option, is_bs_model, n = 10, shift = shift), "`shift` must be at most 40")
    expect_identical(.Random.seed, before)
  }
  expect_error(price_is(option, is_qe_model, n = 10, shift = list(shift = 1, variance_shift = rep(-50, 4))),
               "`shift\\$variance_shift` must be at most 40")
  expect_error(price_is(option, is_bs_model, n = 1), "`n` must be")
  expect_error(price_is(option, is_bs_model, n = 10, chunk_size = 0), "`chunk_size` must be")
  expect_error(price_is(option, is_bs_model, n = 1e10, chunk_size = 1e9),
               "`chunk_size` must be at most a size that fits: 1000000000 paths of 4 steps")
  expect_error(price_is("a", is_bs_model), "`option` must be")
  computed <- importance_shift(option, is_bs_model)
  set.seed(4)
  a <- price_is(option, is_bs_model, n = 100, shift = computed)
  set.seed(4)
  b <- price_is(option, is_bs_model, n = 100)
  expect_identical(a$price, b$price)
  expect_identical(a$details$shift, "user")
})


# ---- Shifts --------------------------------------------------------------------
# The large-deviation shift of the discretised model: the compiled search
# (src/most_likely_path.cpp) behind large_deviation_shift() in
# R/large_deviations.R.

ns <- asNamespace("corvane")
qe <- heston(100, 0.01, v0 = 0.04, rho = -0.7)

# The compiled search's log-paths and event margins of normals stacked a
# column per path (price, variance, uniform; `steps` each), and its margin,
# gradient and path at one set of normals over the first `date` steps.
search_paths <- function(option, model, normals) {
  .Call("_corvane_log_paths", ns$compiled_model(model, option$maturity),
        ns$compiled_contract(option), normals, PACKAGE = "corvane")
}
search_constraint <- function(option, model, normals, date = option$steps) {
  harness()$h_event_constraint(ns$compiled_model(model, option$maturity),
                               ns$compiled_contract(option), date, normals)
}

test_that("the search's paths are the compiled simulator's, step for step", {
  models <- list(heston(100, 0.02, v0 = 0.03, rho = -0.6, kappa = 1.5, theta = 0.06, xi = 0.5,
                        dividend = 0.01, scheme = "euler"),
                 heston(100, 0.02, v0 = 0.03, rho = 0.4, xi = 0.5, scheme = "milstein"),
                 # low variance and a high xi: QE's exponential branch, zeros included
                 heston(100, 0.01, v0 = 0.002, rho = -0.5, kappa = 1, theta = 0.01, xi = 1.2),
                 black_scholes(100, 0.03, 0.3, dividend = 0.01))
  p <- 12L
  n <- 3L
  for (model in models) {
    info <- format(model)
    set.seed(5)
    sim <- simulate_paths(model, n = n, maturity = 0.5, steps = p)
    set.seed(5)
    heston <- inherits(model, "corvane_heston")
    # the simulator's draws: element (path i, step k) of each block at k * n + i
    block <- function(z) t(matrix(z, n, p))
    z <- polar_normals(if (heston) 2 * n * p else n * p)
    first <- block(z[seq_len(n * p)])
    second <- if (heston) block(z[n * p + seq_len(n * p)])
    normals <- if (!heston) first
               else if (model$scheme == "qe") rbind(second, first, qnorm(block(runif(n * p))))
               else rbind(first, second)
    option <- digital_option("maximum", "above", 104, maturity = 0.5, steps = p)
    paths <- search_paths(option, model, normals)
    log_sim <- log(t(sim$S) / 100)
    expect_equal(paths$log_path, log_sim, tolerance = 1e-12, info = info)
    expect_equal(paths$margin, apply(log_sim[-1L, ], 2, max) - log(1.04), tolerance = 1e-12,
                 info = info)
    if (heston) {
      one <- search_constraint(option, model, normals[, 2L])
      expect_equal(one$log_path, log_sim[, 2L], tolerance = 1e-12, info = info)
      expect_equal(one$variance, sim$V[2L, ], tolerance = 1e-12, info = info)
    }
  }
  # the margins of the other statistics: the log-price at maturity, the log
  # of the average price
  normals <- matrix(rnorm(3 * p * 4), 3 * p)
  below <- search_paths(digital_option("terminal", "below", 97, steps = p), qe, normals)
  expect_equal(below$margin, -(below$log_path[p + 1L, ] - log(0.97)), tolerance = 1e-12)
  average <- search_paths(digital_option("average", "above", 102, steps = p), qe, normals)
  expect_equal(average$margin, log(colMeans(exp(average$log_path))) - log(1.02),
               tolerance = 1e-12)
})

test_that("the backward sweep's gradient meets central differences in every scheme", {
  low <- heston(100, 0.01, v0 = 0.002, rho = -0.5, kappa = 1, theta = 0.01, xi = 1.2)
  p <- 8L
  at_spot <- digital_option("average", "above", 100, steps = p)
  # model, contract, the date of the event (a one-touch's before maturity)
  cases <- list(list(qe, at_spot, p), list(low, at_spot, p),
                list(heston(100, 0.01, v0 = 0.04, rho = -0.7, scheme = "euler"), at_spot, p),
                list(heston(100, 0.01, v0 = 0.04, rho = 0.3, xi = 0.6, scheme = "milstein"),
                     at_spot, p),
                list(black_scholes(100, 0.01, 0.2), at_spot, p),
                list(low, digital_option("maximum", "above", 110, steps = p), 5L),
                list(heston(100, 0.01, v0 = 0.04, rho = -0.7, scheme = "milstein"),
                     digital_option("terminal", "below", 80, steps = p), p))
  set.seed(6)
  for (case in cases) {
    model <- case[[1]]
    date <- case[[3]]
    qe_scheme <- identical(model$scheme, "qe")
    normals_per_step <- if (!inherits(model, "corvane_heston")) 1L else if (qe_scheme) 3L else 2L
    v <- rnorm(date * normals_per_step) * 0.7
    # uniforms above the point mass at zero, where the derivatives are exact
    if (qe_scheme) v[2 * date + seq_len(date)] <- 2.5 + abs(v[2 * date + seq_len(date)])
    g <- function(w) search_constraint(case[[2]], model, w, date)$margin
    h <- 1e-6
    numeric_gradient <- vapply(seq_along(v), function(i) {
      e <- replace(numeric(length(v)), i, h)
      (g(v + e) - g(v - e)) / (2 * h)
    }, numeric(1))
    expect_equal(search_constraint(case[[2]], model, v, date)$gradient, numeric_gradient,
                 tolerance = 1e-6, info = paste(format(case[[2]]), format(model)))
  }
})

test_that("the least-squares solve of the mixing drops dependent columns as R's qr() does", {
  set.seed(12)
  n <- 40L
  b <- rnorm(n)
  base <- matrix(rnorm(n * 3), n)
  cases <- list(full_rank = base,
                repeated = cbind(base, base[, 2]),
                zero_column = cbind(base[, 1], 0, base[, 2:3]),
                nearly_dependent = cbind(base, base[, 1] + 1e-14 * rnorm(n)),
                barely_independent = cbind(base, base[, 1] + 1e-9 * rnorm(n)),
                dependent_first = cbind(0, base))
  for (name in names(cases)) {
    A <- cases[[name]]
    expected <- qr.coef(qr(A, tol = 1e-12), b)
    expected[is.na(expected)] <- 0
    expect_equal(harness()$h_least_squares(A, b, 1e-12), unname(expected), tolerance = 1e-6,
                 info = name)
  }
})

test_that("under Black-Scholes the optimiser finds the closed-form shifts of every grid type", {
  cases <- list(list("terminal", "above", 160), list("terminal", "below", 60),
                list("average", "above", 150), list("average", "below", 70),
                list("maximum", "above", 200), list("minimum", "below", 50))
  models <- list(black_scholes(100, 0.01, 0.2), black_scholes(100, 0.05, 0.3, dividend = 0.02))
  for (model in models) for (case in cases) {
    option <- digital_option(case[[1]], case[[2]], case[[3]], maturity = 1, steps = 20)
    expect_equal(ns$large_deviation_shift(option, model)$shift,
                 importance_shift(option, model)$shift, tolerance = 1e-12,
                 info = paste(format(option), format(model)))
  }
  # a drift away from the barrier: the cheapest date before maturity, and a
  # grid long enough to be searched coarse then fine
  steep <- black_scholes(100, 0.01, 1)
  for (steps in c(10L, 100L)) {
    option <- digital_option("maximum", "above", 130, steps = steps)
    shift <- ns$large_deviation_shift(option, steep)
    expect_equal(shift$shift, importance_shift(option, steep)$shift, tolerance = 1e-12)
    expect_lt(attr(shift, "design")$date, steps)
  }
})

test_that("under Heston the most likely path reaches the event and is stationary", {
  cases <- list(list(digital_option("terminal", "below", 15.88, steps = 50), qe),
                list(digital_option("minimum", "below", 30, steps = 30), qe),
                list(digital_option("maximum", "above", 200, steps = 30), qe),
                list(digital_option("average", "above", 160, steps = 20),
                     heston(100, 0.01, v0 = 0.04, rho = -0.7, dividend = 0.02, scheme = "milstein")),
                list(digital_option("terminal", "above", 200, steps = 20),
                     heston(100, 0.01, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.06, xi = 0.8,
                            scheme = "euler")))
  for (case in cases) {
    option <- case[[1]]
    shift <- ns$large_deviation_shift(option, case[[2]])
    design <- attr(shift, "design")
    info <- paste(format(option), format(case[[2]]))
    expect_lt(abs(design$margin), 1e-9, label = info)
    expect_lt(design$residual, 1e-7 * sqrt(2 * design$cost), label = info)
    # the log-path reaches the strike at the design date (a touch may pass it sooner)
    x <- design$log_path
    reached <- if (option$statistic == "average") log(mean(exp(x))) else x[design$date + 1L]
    expect_equal(reached, log(option$strike / 100), tolerance = 1e-9, info = info)
    expect_equal(sum(c(shift$shift, shift$variance_shift, shift$uniform_shift)^2) / 2, design$cost)
    # with rho < 0 a fall of the price comes with a rise of the variance
    if (option$side == "below") expect_true(all(shift$variance_shift > 0), info = info)
  }
})

test_that("the computed shift has the form price_is() takes, and zero where no push is due", {
  p <- 10L
  qe_shift <- importance_shift(digital_option("terminal", "below", 60, steps = p), qe)
  expect_named(qe_shift, c("shift", "variance_shift", "uniform_shift"))
  expect_length(qe_shift$variance_shift, p)
  expect_length(qe_shift$uniform_shift, 0L)                 # the quadratic branch throughout
  zero <- list(digital_option("terminal", "above", 90, steps = p),
               digital_option("maximum", "below", 150, steps = p),
               digital_option("range", "inside", c(80, 120), steps = p))
  for (option in zero) {
    shift <- importance_shift(option, qe)
    expect_identical(shift$shift, numeric(p), label = format(option))
    expect_true(all(shift$variance_shift == 0), label = format(option))
  }
  # variance pushed up from a low level goes through the exponential branch's uniform
  low <- heston(100, 0.01, v0 = 0.008, rho = 0, kappa = 1, theta = 0.008, xi = 1)
  up <- importance_shift(digital_option("terminal", "above", 125, maturity = 0.25, steps = p), low)
  expect_length(up$uniform_shift, p)
  expect_gt(up$uniform_shift[1], 0.5)
  # a variance held at QE's point mass at zero does not move with the normals:
  # no most likely path is found, and the price's independent noise is shifted
  stuck <- heston(100, 0.01, v0 = 0.001, rho = 0, kappa = 1, theta = 0.01, xi = 1)
  option <- digital_option("terminal", "above", 115, maturity = 0.25, steps = p)
  expect_null(ns$large_deviation_shift(option, stuck))
  expect_identical(importance_shift(option, stuck), ns$independent_noise_shift(option, stuck))
  expect_true(all(importance_shift(option, stuck)$shift > 0))
})

test_that("importance sampling with the Heston shift is unbiased deep out of the money", {
  for (case in list(list(strike = 40, runs = 12L, n = 2000),       # about 1e-4
                    list(strike = 15.88, runs = 12L, n = 4000))) {  # about 1e-6
    option <- digital_option("terminal", "below", case$strike, steps = 50)
    truth <- closed_form(option, qe)$price
    prices <- vapply(seq_len(case$runs), function(seed) {
      set.seed(seed)
      price_is(option, qe, n = case$n)$price
    }, numeric(1))
    spread_se <- sd(prices) / sqrt(case$runs)
    expect_lt(abs(mean(prices) - truth), 3 * spread_se, label = format(option))
    expect_lt(sd(prices) / truth, 0.1, label = format(option))
  }
  # the exponential branch's uniform shifted too
  low <- heston(100, 0.01, v0 = 0.008, rho = 0, kappa = 1, theta = 0.008, xi = 1)
  option <- digital_option("terminal", "above", 125, maturity = 0.25, steps = 10)
  prices <- vapply(1:12, function(seed) {
    set.seed(seed)
    suppressWarnings(price_is(option, low, n = 4000))$price
  }, numeric(1))
  plain <- vapply(1:4, function(seed) {
    set.seed(seed)
    price_mc(option, low, n = 1e5)$price
  }, numeric(1))
  expect_lt(abs(mean(prices) - mean(plain)), 3 * sqrt(var(prices) / 12 + var(plain) / 4))
})

test_that("cross-entropy refines a shift from R's generator, reproducibly", {
  option <- digital_option("terminal", "below", 40, steps = 20)
  start <- importance_shift(option, qe)
  set.seed(8)
  refined <- ns$cross_entropy_shift(option, qe, start = start, pilots = 2000L, rounds = 2L)
  set.seed(8)
  again <- ns$cross_entropy_shift(option, qe, start = start, pilots = 2000L, rounds = 2L)
  expect_identical(refined, again)
  # the elite's weighted mean lies near the most likely path
  expect_lt(sqrt(sum((refined$shift - start$shift)^2 +
                       (refined$variance_shift - start$variance_shift)^2)), 0.5)
  # from zero the rounds climb levels to the event
  set.seed(9)
  climbed <- ns$cross_entropy_shift(option, qe, pilots = 2000L, rounds = 6L)
  expect_true(all(climbed$variance_shift[1:10] > 0))
  expect_true(mean(climbed$shift) < 0)
})


# ---- Diagnostics ---------------------------------------------------------------
# The importance-sampling diagnostics: the Pareto tail index, the estimate
# from the log totals and the status of a run, on synthetic weighted payoffs.

k_hat <- corvane:::pareto_k_hat
status_of <- corvane:::importance_status

# The compiled sampler's totals for the log weighted payoffs `log_x` of the
# paying paths among `n`.
totals <- function(log_x, n) {
  log_total <- function(v) if (length(v)) max(v) + log(sum(exp(v - max(v)))) else -Inf
  kept <- ceiling(3 * sqrt(n)) + 2
  list(hits = length(log_x), n = n, sum = sum(exp(log_x)), log_sum = log_total(log_x),
       log_sum_sq = log_total(2 * log_x), log_tail = utils::tail(sort(log_x), kept))
}

# log of classical Pareto draws with tail index 1 / shape: their exceedances
# over a high threshold are generalized Pareto of that shape.
pareto_log_draws <- function(S, shape) -shape * log(stats::runif(S))

test_that("k-hat is loo's Pareto-smoothing diagnostic, fitted from the tail alone", {
  set.seed(11)
  for (shape in c(0.2, 0.6, 1.2)) {
    log_x <- pareto_log_draws(4000, shape) - 700  # weights far below any double's range
    full <- suppressWarnings(loo::psis(log_x + 700, r_eff = 1))$diagnostics$pareto_k
    expect_equal(k_hat(totals(log_x, 4000)$log_tail, 4000), full, tolerance = 1e-10)
  }
})

test_that("k-hat recovers a known tail shape within the spread of independent fits", {
  set.seed(12)
  for (shape in c(0.3, 0.8)) {
    fits <- replicate(40, k_hat(utils::tail(sort(pareto_log_draws(8000, shape)), 300), 8000))
    # loo's prior pulls k-hat towards 0.5 by (0.5 - k) 10 / (269 + 10): at most 0.011 here
    expect_lt(abs(mean(fits) - shape), 3 * sd(fits) / sqrt(40) + 0.02, label = shape)
  }
})

test_that("k-hat says when there is no tail to fit", {
  cases <- list(
    list(log_tail = log(1:20), hits = 20, want = NA_real_),     # loo's tail would be 4 values
    list(log_tail = rep(-3, 96), hits = 1000, want = -Inf)      # equal weights: no tail at all
  )
  for (case in cases) expect_identical(k_hat(case$log_tail, case$hits), case$want)
  expect_true(is.finite(k_hat(log(1:21), 21)))
})

test_that("the estimate from the log totals is the sample mean and its standard error", {
  set.seed(13)
  n <- 500
  x <- c(exp(rnorm(300, -20, 1.5)), numeric(n - 300))  # 300 paying paths of 500
  got <- status_of(totals(log(x[1:300]), n), n)
  expect_equal(got$price, mean(x), tolerance = 1e-12)
  expect_equal(got$std_error, sd(x) / sqrt(n), tolerance = 1e-10)
  expect_equal(got$ess, sum(x)^2 / sum(x^2), tolerance = 1e-12)
  expect_equal(got$max_square_share, max(x)^2 / sum(x^2), tolerance = 1e-12)
  # scaled towards a double's smallest values, the price comes from the log total
  small <- status_of(totals(log(x[1:300]) - 680, n), n)
  expect_equal(small$price / exp(-680), mean(x), tolerance = 1e-10)
  expect_equal(small$std_error / exp(-680), sd(x) / sqrt(n), tolerance = 1e-10)
  # scaled beyond them, there is no price but every diagnostic stays
  tiny <- status_of(totals(log(x[1:300]) - 800, n), n)
  expect_identical(tiny$status, "weights_underflow")
  expect_true(is.na(tiny$price))
  expect_equal(tiny[c("ess", "max_share", "max_square_share", "k_hat")],
               got[c("ess", "max_share", "max_square_share", "k_hat")], tolerance = 1e-10)
})

test_that("a run is ok only with enough paying paths, representable weights and a light tail", {
  set.seed(14)
  n <- 10000
  cases <- list(
    list(log_x = numeric(), status = "no_hits", reason = "no path of 10000 paid"),
    list(log_x = rnorm(2000, -760), status = "weights_underflow", reason = "underflowed"),
    list(log_x = rnorm(15, -5), status = "few_hits", reason = "only 15 paths paid"),
    list(log_x = pareto_log_draws(3000, 1.5) - 9, status = "heavy_tail",
         reason = "heavy-tailed \\(Pareto k-hat 1\\.[0-9]+ > 0\\.7\\)"),
    list(log_x = rnorm(3000, -9, 0.3), status = "ok", reason = "^$")
  )
  for (case in cases) {
    got <- status_of(totals(case$log_x, n), n)
    expect_identical(got$status, case$status)
    expect_match(got$reason, case$reason)
    if (case$status != "ok") expect_match(got$reason, "price_ams\\(\\)|another shift")
  }
})


# ---- Conditioning on the variance path -----------------------------------------
# Under QE a terminal digital's payoff given the variance path is a normal
# probability: plain Monte Carlo averages it, importance sampling weights it
# by the variance's noises alone.

test_that("conditioned on the variance path, the estimates stay unbiased and tighten", {
  qe <- heston(100, 0.01, v0 = 0.04, rho = -0.7)
  option <- digital_option("terminal", "below", 40, steps = 20)
  truth <- closed_form(option, qe)$price
  runs <- function(f) vapply(1:16, function(seed) { set.seed(seed); f()$price }, numeric(1))
  cases <- list(
    is = list(on = runs(function() price_is(option, qe, n = 2000)),
              off = runs(function() price_is(option, qe, n = 2000, conditional = FALSE))),
    mc = list(on = runs(function() price_mc(option, qe, n = 20000)),
              off = runs(function() price_mc(option, qe, n = 20000, conditional = FALSE))))
  for (name in names(cases)) {
    expect_unbiased(cases[[name]]$on, truth, name)
    expect_lt(sd(cases[[name]]$on), sd(cases[[name]]$off), label = name)
  }
  set.seed(3)
  res <- price_mc(option, qe, n = 20000)
  expect_true(res$details$conditional)
  # the payments are probabilities: the error from their spread, not binomial
  expect_lt(res$std_error, sqrt(truth * (1 - truth) / 20000))
})

test_that("conditioning is the default only where it can be done, and refused elsewhere", {
  qe <- heston(100, 0.01, v0 = 0.04, rho = -0.7)
  euler <- heston(100, 0.01, v0 = 0.04, rho = -0.7, scheme = "euler")
  # 2 kappa theta < xi^2: the variance reaches zero
  rough <- heston(100, 0.01, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.06, xi = 0.8)
  put <- digital_option("terminal", "below", 60, steps = 10)
  touch <- digital_option("minimum", "below", 60, steps = 10)
  defaults <- list(
    list(quote(price_mc(put, qe, n = 100)), TRUE),
    list(quote(price_mc(put, euler, n = 100)), FALSE),
    list(quote(price_mc(touch, qe, n = 100)), FALSE),
    list(quote(price_mc(put, qe, n = 100, sensitivities = TRUE)), FALSE),
    list(quote(price_is(put, qe, n = 100)), TRUE),
    list(quote(price_is(put, qe, n = 100, shift = 0)), FALSE),
    list(quote(price_is(put, rough, n = 100)), FALSE),
    list(quote(price_is(put, rough, n = 100, conditional = TRUE)), TRUE),
    list(quote(price_mc(put, rough, n = 100)), TRUE),
    list(quote(price_is(put, bs_model(), n = 100)), FALSE))
  for (case in defaults) {
    set.seed(1)
    got <- suppressWarnings(eval(case[[1]]))$details$conditional
    expect_identical(got, case[[2]], info = deparse1(case[[1]]))
  }
  cannot <- "`conditional` must be FALSE or NULL here"
  expect_refused_untouched(list(
    list(quote(price_mc(put, qe, n = 100, conditional = NA)), "`conditional` must be NULL, TRUE or FALSE"),
    list(quote(price_is(put, qe, n = 100, conditional = "yes")), "`conditional` must be NULL, TRUE or FALSE"),
    list(quote(price_mc(put, euler, n = 100, conditional = TRUE)), cannot),
    list(quote(price_mc(touch, qe, n = 100, conditional = TRUE)), cannot),
    list(quote(price_is(put, bs_model(), n = 100, conditional = TRUE)), cannot),
    list(quote(price_is(put, qe, n = 100, sensitivities = TRUE, conditional = TRUE)), cannot),
    list(quote(price_is(put, qe, n = 100, shift = -0.2, conditional = TRUE)),
         "`shift` must be zero in the price's normals when `conditional` is TRUE")), seed = 4)
})
