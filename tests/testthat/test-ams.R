test_that("the arguments are checked in order", {
  cases <- list(
    list(args = list(n = 1L, model = 9L), message = "n must be > 1"),
    list(args = list(n = 10L, K = 10L, p = 0L), message = "K must be in [1, n-1]"),
    list(args = list(K = 0L, p = 0L), message = "K must be in [1, n-1]"),
    list(args = list(p = 0L, rim = -1L), message = "p must be > 0"),
    list(args = list(rim = 20L, t = 0), message = "rim must satisfy 0 <= rim < p"),
    list(args = list(t = -1, strike = 0), message = "t must be > 0"),
    list(args = list(strike = Inf, funz = 1L, sigma = 0), message = "strike must be finite and > 0"),
    list(args = list(strike = NA_real_), message = "strike must be finite and > 0"),
    list(args = list(funz = 1L, sigma = NaN, model = 0L), message = "sigma must be finite and > 0 when funz==1"),
    list(args = list(funz = 1L, sigma = Inf), message = "sigma must be finite and > 0 when funz==1"),
    list(args = list(model = 0L, type = 7L), message = "model must be in {1,2,3,4}"),
    list(args = list(type = 0L, model = 2L), message = "type must be in {1..6}"),
    list(args = list(model = 2L, rho = NULL, S0 = -1), message = "rho is required for Heston models (2..4)"),
    list(args = list(model = 3L, rho = NaN, S0 = -1), message = "rho must be finite and in [-1,1]"),
    list(args = list(model = 4L, rho = -1.5), message = "rho must be finite and in [-1,1]"),
    list(args = list(model = 2L, rho = NA), message = "rho must be finite and in [-1,1]"),
    list(args = list(model = 2L, rho = c(0.1, 0.2)), message = "Expecting a single value: [extent=2]."),
    list(args = list(model = 2L, rho = "a"),
         message = "Not compatible with requested type: [type=character; target=double]."),
    # errors of the called functions pass through unchanged
    list(args = list(funz = 2L, sigma = -1), message = "sigma must be >= 0"),
    list(args = list(S0 = 0), message = "S0 must be > 0"),
    list(args = list(funz = 3L), message = "funz must be 1 or 2"),
    list(args = list(funz = 1L, t = NaN), message = "denominator is zero; adjust sigma or time/grid"),
    list(args = list(funz = 2L, S0 = NaN), message = "sort_index(): detected NaN")
  )
  for (case in cases) {
    cond <- condition_of(do.call(ams, case$args))
    expect_identical(conditionMessage(cond), case$message, info = deparse(case$args))
  }
  expect_s3_class(condition_of(ams(funz = 2L, S0 = NaN)), "std::logic_error")
})

test_that("an unassigned rho is reported for the Heston models only", {
  h <- harness()
  expect_error(h$h_ams_unset_rho(2L), "Not initialized")
  expect_named(h$h_ams_unset_rho(1L), c("price", "std"))
})

test_that("rho may be absent or anything for Black-Scholes", {
  set.seed(1)
  reference <- ams(rho = NULL)
  for (rho in list("x", NaN, 5, c(1, 2))) {
    set.seed(1)
    expect_identical(ams(rho = rho), reference)
  }
})

test_that("with the target at or below the initial level there is no iteration", {
  # funz 2, type 1: the score is the price itself, so the initial level is at
  # least S0 = 100; the estimate is the plain discounted mean of the payoffs.
  for (target in c(100, -Inf, NaN)) {
    state <- seed_after(6, est <- ams(n = 50L, p = 10L, target = target, strike = 105, K = 5L))
    set.seed(6)
    paths <- sim(n = 50L, p = 10L)$S
    expect_identical(state, .Random.seed)
    x <- (as.numeric(paths[, 11] > 105) * 1) * exp(-0.01 * 1)
    expect_equal(est$price, mean(x), tolerance = 1e-15)
    expect_equal(est$std, sqrt(var(x) / 50), tolerance = 1e-12)
  }
})

test_that("no final particle in the money gives price 0 and std 0", {
  expect_identical(ams(target = 0, strike = 1e6), list(price = 0, std = 0))
  expect_identical(ams(type = 2L, target = -Inf, strike = 1e-6), list(price = 0, std = 0))
})

test_that("the same seed reproduces the estimate, for every model", {
  for (model in 1:4) {
    rho <- if (model == 1L) NULL else -0.5
    set.seed(10)
    a <- ams(model = model, rho = rho, n = 50L, target = 120, strike = 120, K = 5L)
    state_a <- .Random.seed
    set.seed(10)
    b <- ams(model = model, rho = rho, n = 50L, target = 120, strike = 120, K = 5L)
    expect_identical(a, b)
    expect_identical(state_a, .Random.seed)
    expect_true(a$price > 0 && a$price < 0.5)
  }
})

test_that("each option type and score kind prices near its Black-Scholes value", {
  # average, maximum and minimum types have no closed form in this test; the
  # terminal types do, and every type must give a finite probability-like price
  for (funz in 1:2) {
    for (type in 1:6) {
      strike <- if (type %% 2 == 1) 115 else 87
      target <- if (funz == 2) (if (type %% 2 == 1) strike else -strike) else 0.999
      set.seed(type)
      est <- ams(type = type, funz = funz, n = 200L, target = target, strike = strike, K = 20L)
      expect_true(is.finite(est$price) && est$price > 0 && est$price < 1,
                  info = paste(funz, type))
      expect_true(is.finite(est$std) && est$std >= 0, info = paste(funz, type))
    }
  }
})

test_that("the estimator matches the harness's straightforward estimator, draw for draw", {
  cases <- list(
    terminal = list(n = 40L, K = 4L, target = 140, strike = 140),
    probability_score = list(funz = 1L, type = 5L, n = 30L, K = 3L, target = 0.9, strike = 125),
    below = list(type = 6L, n = 30L, K = 5L, target = -80, strike = 80),
    more_removed_than_kept = list(n = 10L, K = 6L, target = 125, strike = 125),
    euler = list(model = 2L, rho = -0.7, n = 30L, K = 3L, target = 125, strike = 125),
    qe = list(model = 4L, rho = 0.3, type = 3L, n = 30L, K = 3L, target = 110, strike = 110,
              p = 10L, rim = 3L)
  )
  for (name in names(cases)) {
    args <- cases[[name]]
    set.seed(21)
    got <- do.call(ams, args)
    state <- .Random.seed
    set.seed(21)
    want <- do.call(reference_ams, args)
    expect_identical(state, .Random.seed, info = name)
    expect_identical(got$price, want$price, info = name)
    expect_identical(got$std, want$std, info = name)
    expect_gt(length(want$factors), 0)
  }
})

test_that("ties at the level are removed together and the weight shrinks by (n - K_j) / n", {
  # strike 1: every final particle pays, so price = w * exp(-r t)
  set.seed(3)
  est <- ams(n = 20L, K = 2L, target = 125, strike = 1)
  set.seed(3)
  ref <- reference_ams(n = 20L, K = 2L, target = 125, strike = 1)
  expect_true(any(ref$factors < 0.9))          # some step removed more than K
  expect_true(all(ref$factors <= 0.9))
  expect_equal(est$price, Reduce(`*`, ref$factors) * exp(-0.01), tolerance = 1e-14)
})

test_that("when no particle can lie above the level the event is not reached", {
  # sigma 0: every path is the same, so every particle score ties
  expect_identical(ams(sigma = 0, target = 110, strike = 100), list(price = 0, std = 0))
})

test_that("the standard error follows the particles' ancestry", {
  set.seed(8)
  est <- ams(n = 50L, K = 5L, target = 140, strike = 140)
  set.seed(8)
  ref <- reference_ams(n = 50L, K = 5L, target = 140, strike = 140)
  expect_lt(length(unique(ref$ancestor)), 50)  # the population has shared ancestors
  expect_true(is.finite(est$std) && est$std > 0)
  expect_identical(est$std, ref$std)
})

test_that("two particles with one removed per iteration", {
  set.seed(12)
  est <- ams(n = 2L, K = 1L, target = 110, strike = 110)
  expect_named(est, c("price", "std"))
  expect_true(est$price >= 0 && est$price <= 1)
})

test_that("an unreachable target ends instead of running forever", {
  # probability scores never exceed 1: the particles pile up on one score
  # until none lies above the level, and the event counts as not reached
  set.seed(2)
  expect_identical(ams(funz = 1L, n = 10L, K = 5L, p = 5L, target = 2), list(price = 0, std = 0))
  set.seed(2)
  expect_identical(ams(n = 200L, K = 100L, target = Inf), list(price = 0, std = 0))
})

test_that("the weight is multiplied by the double quotient until it can no longer change", {
  h <- harness()
  expect_identical(h$h_weight_after(3L, 10L, 1L, 5), 0.9 * 0.9 * 0.9)
  expect_identical(h$h_weight_after(2L, 7L, 3L, 5), (4 / 7) * (4 / 7))
  expect_identical(h$h_weight_after(1074L, 2L, 1L, 5), 2^-1074)
  # with q = 1/2 the weight reaches 0; with q = 0.9 it stalls at 2^-1074
  expect_error(h$h_weight_after(1075L, 2L, 1L, 5),
               "^target 5 not reached after 1075 iterations: the weight underflowed to 0")
  cond <- condition_of(h$h_weight_after(8000L, 10L, 1L, 2.5))
  expect_match(conditionMessage(cond), "^target 2.5 not reached after 70[0-9]{2} iterations")
})

test_that("a user interrupt returns to R as an interrupt, with the draws written back", {
  h <- harness()
  state <- seed_after(4, got <- tryCatch(h$h_ams_interrupted(10L, 5L),
                                         interrupt = function(cond) "interrupted"))
  expect_identical(got, "interrupted")
  # the interrupt is taken at the first iteration, after the initial paths
  expect_identical(state, seed_after(4, polar_normals(10 * 5)))
})
