# Closed forms against values computed independently of their formulas.
test_that("the Black-Scholes digital matches an integral of the log-normal density", {
  mod <- bs_model()
  for (strike in c(60, 100, 180)) {
    meanlog <- log(100) + (0.01 - 0.2^2 / 2)
    above <- exp(-0.01) * integrate(dlnorm, strike, Inf, meanlog = meanlog, sdlog = 0.2,
                                    rel.tol = 1e-10)$value
    below <- exp(-0.01) * integrate(dlnorm, 0, strike, meanlog = meanlog, sdlog = 0.2,
                                    rel.tol = 1e-10)$value
    expect_equal(corvane::closed_form(terminal("above", strike), mod)$price, above, tolerance = 1e-8)
    expect_equal(corvane::closed_form(terminal("below", strike), mod)$price, below, tolerance = 1e-8)
  }
  # deep in the tail, against the Mills-ratio bound of the normal tail
  far <- corvane::closed_form(terminal("above", 400), mod)$details$probability
  d2 <- (log(100 / 400) + (0.01 - 0.02)) / 0.2
  expect_lt(far, dnorm(d2) / -d2)
  expect_gt(far, dnorm(d2) * -d2 / (1 + d2^2))
})

test_that("above and below add up to the discount factor, under both models", {
  models <- list(bs_model(), heston(spot = 100, rate = 0.01, rho = -0.7),
                 heston(spot = 100, rate = 0.01, v0 = 0.09, rho = 0.5))
  for (mod in models) for (strike in c(40, 90, 100, 130, 250)) {
    total <- corvane::closed_form(terminal("above", strike), mod)$price +
      corvane::closed_form(terminal("below", strike), mod)$price
    expect_equal(total, exp(-0.01), tolerance = 1e-7, info = paste(format(mod), strike))
  }
})

test_that("the Heston digital tends to the Black-Scholes one as xi goes to 0", {
  # v0 = theta = 0.04 and rho = 0: the variance is constant at 0.2^2, up to O(xi^2)
  mod <- heston(spot = 100, rate = 0.01, v0 = 0.04, rho = 0)
  mod$xi <- 1e-3
  for (side in c("above", "below")) for (strike in c(60, 100, 300, 400)) {
    opt <- terminal(side, strike)
    expect_equal(corvane::closed_form(opt, mod)$price, corvane::closed_form(opt, bs_model())$price,
                 tolerance = 1e-3, info = paste(side, strike))
  }
  # with correlation the difference is O(xi): a tenth of xi, a tenth of the gap
  skewed <- heston(spot = 100, rate = 0.01, rho = -0.7)
  gap <- vapply(c(1e-3, 1e-4), function(xi) {
    skewed$xi <- xi
    corvane::closed_form(terminal("above", 300), skewed)$price / corvane::closed_form(terminal("above", 300), bs_model())$price - 1
  }, numeric(1))
  expect_equal(gap[2] / gap[1], 0.1, tolerance = 0.05)
})

test_that("tiny Heston probabilities are resolved, not lost to cancellation", {
  mod <- heston(spot = 100, rate = 0.01, rho = -0.7)
  strikes <- c(250, 300, 350, 400)
  p <- vapply(strikes, function(k) corvane::closed_form(terminal("above", k), mod)$details$probability,
              numeric(1))
  expect_true(all(p > 0))
  expect_true(all(diff(log(p)) < -1))   # falls steadily, by more than e per step
  expect_lt(p[3], 1e-9)
})

test_that("the Heston digital agrees with plain Monte Carlo of the QE scheme on a fine grid", {
  mod <- heston(spot = 100, rate = 0.01, rho = -0.7, scheme = "qe")
  for (case in list(list("above", 130), list("below", 75))) {
    opt <- terminal(case[[1]], case[[2]], steps = 100L)
    set.seed(11)
    mc <- price_mc(opt, mod, n = 20000)
    exact <- corvane::closed_form(opt, mod)$price
    expect_lt(abs(mc$price - exact), 4 * mc$std_error)
    # the opposite correlation moves the price far more than that
    flipped <- corvane::closed_form(opt, heston(spot = 100, rate = 0.01, rho = 0.7))$price
    expect_gt(abs(flipped - exact), 8 * mc$std_error)
  }
})
