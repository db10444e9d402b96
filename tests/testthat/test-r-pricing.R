# Prices by simulation through the R interface against references computed
# here independently: plain Monte Carlo and splitting on terminal digitals,
# and the trader's inputs (a calibrated Heston variance process, a dividend
# or foreign rate, continuous barriers, payment at hit, no-touch and range
# digitals). Each mean of independent runs is judged by the runs' own spread.

# ---- Terminal digitals against the closed form -----------------------------------

test_that("plain Monte Carlo agrees with the closed form at a moderate probability", {
  mod <- bs_model()
  for (case in list(list("above", 130), list("below", 80))) {
    opt <- terminal(case[[1]], case[[2]])
    truth <- corvane::closed_form(opt, mod)$price
    prices <- independent_prices(1:30, function() price_mc(opt, mod, n = 20000))
    expect_unbiased(prices, truth, case[[1]], limit = 4)
    # the binomial standard error is the runs' spread
    set.seed(1)
    expect_equal(price_mc(opt, mod, n = 20000)$std_error, sd(prices), tolerance = 0.3)
  }
})

test_that("splitting with the default target agrees with the closed form near 1e-5", {
  mod <- bs_model()
  for (case in list(list("above", 230), list("below", 42))) {
    opt <- terminal(case[[1]], case[[2]])
    truth <- corvane::closed_form(opt, mod)$price
    expect_lt(truth, 3e-5)
    expect_gt(truth, 3e-6)
    for (score in c("probability", "statistic", "conditional")) {
      # At n = 100 a run may end in one family and warn that its own error is
      # not seen; the mean over independent runs is unbiased all the same.
      prices <- independent_prices(1:40, function() suppressWarnings(price_ams(opt, mod, n = 100L, score = score)))
      expect_unbiased(prices, truth, paste(case[[1]], score), limit = 4)
    }
  }
})

# ---- Plain Monte Carlo: chunks and path statistics -------------------------------

test_that("the result does not depend on the chunk size", {
  cases <- list(list(terminal("above", 110), bs_model()),
                list(digital_option("average", "below", 95, steps = 12), bs_model()),
                list(digital_option("maximum", "above", 115, steps = 12),
                     heston(spot = 100, rate = 0.01, rho = -0.5, scheme = "qe")))
  for (case in cases) {
    results <- lapply(c(1, 7, 300, 1000), function(chunk) {
      set.seed(5)
      price_mc(case[[1]], case[[2]], n = 300, chunk_size = chunk)[c("price", "std_error")]
    })
    for (r in results[-1]) expect_identical(r, results[[1]])
  }
})

test_that("path-dependent digitals follow their statistic", {
  # the maximum is above wherever the terminal price is, the minimum below
  mod <- bs_model()
  set.seed(2)
  touch <- price_mc(digital_option("maximum", "above", 120, steps = 50), mod, n = 20000)
  set.seed(2)
  end <- price_mc(digital_option("terminal", "above", 120, steps = 50), mod, n = 20000)
  expect_gt(touch$details$hits, end$details$hits)
  # reflection principle, up to the discrete-monitoring bias: between the
  # terminal price and twice of it
  expect_lt(touch$price, 2 * corvane::closed_form(terminal("above", 120), mod)$price)
})

# ---- The trader's inputs ---------------------------------------------------------

test_that("the variance process follows a user's kappa, theta and xi under every scheme", {
  kappa <- 1.5; theta <- 0.06; v0 <- 0.02; t <- 1
  cases <- list(list(scheme = "euler", xi = 0.3), list(scheme = "milstein", xi = 0.3),
                list(scheme = "qe", xi = 0.3), list(scheme = "qe", xi = 0.8))
  for (case in cases) {
    mod <- heston(100, 0.01, v0 = v0, rho = -0.6, kappa = kappa, theta = theta, xi = case$xi,
                  scheme = case$scheme)
    set.seed(8)
    v <- simulate_paths(mod, n = 20000, maturity = t, steps = 100)$V[, 101]
    e <- exp(-kappa * t)
    mean_v <- theta + (v0 - theta) * e
    var_v <- v0 * case$xi^2 / kappa * (e - e^2) + theta * case$xi^2 / (2 * kappa) * (1 - e)^2
    info <- paste(case$scheme, case$xi)
    expect_unbiased(v, mean_v, paste(info, "mean"), limit = 4)
    var_se <- sqrt(mean((v - mean(v))^4) - var(v)^2) / sqrt(length(v))
    expect_lt(abs(var(v) - var_v) / var_se, 4, label = paste(info, "variance"))
  }
})

test_that("the dividend lowers the drift and leaves the discounting at the rate", {
  opt <- digital_option("terminal", "above", 115, steps = 10)
  models <- list(
    list(with = black_scholes(100, 0.05, 0.2, dividend = 0.03), without = black_scholes(100, 0.02, 0.2)),
    list(with = heston(100, 0.05, rho = -0.5, kappa = 1.2, theta = 0.05, xi = 0.4, dividend = 0.03),
         without = heston(100, 0.02, rho = -0.5, kappa = 1.2, theta = 0.05, xi = 0.4)))
  for (pair in models) {
    a <- { set.seed(2); price_mc(opt, pair$with, n = 5000) }
    b <- { set.seed(2); price_mc(opt, pair$without, n = 5000) }
    expect_identical(a$details$hits, b$details$hits)
    expect_equal(a$price, b$price * exp(-0.03), tolerance = 1e-12)
  }
  # against the log-normal probability with drift r - q
  mod <- models[[1]]$with
  truth <- exp(-0.05) * pnorm((log(100 / 115) + (0.02 - 0.02)) / 0.2)
  prices <- independent_prices(1:20, function() price_mc(opt, mod, n = 5000))
  expect_unbiased(prices, truth, "Black-Scholes with dividend")
})

test_that("continuous barriers by every method meet the first-passage values", {
  mod <- black_scholes(100, 0.03, 0.25, dividend = 0.01)
  nu <- 0.03 - 0.01 - 0.25^2 / 2
  touch <- first_passage_integral(log(1.35), nu, 0.25, 1)
  cases <- list(
    list(option = digital_option("maximum", "above", 135, steps = 25, monitoring = "continuous"),
         truth = exp(-0.03) * touch),
    list(option = digital_option("maximum", "below", 135, steps = 25, monitoring = "continuous"),
         truth = exp(-0.03) * (1 - touch)),
    list(option = digital_option("maximum", "above", 135, steps = 25, monitoring = "continuous",
                                 payment = "hit"),
         truth = first_passage_integral(log(1.35), nu, 0.25, 1, rate = 0.03)),
    list(option = digital_option("minimum", "below", 1 / 1.35 * 100, steps = 25,
                                 monitoring = "continuous", payment = "hit"),
         truth = first_passage_integral(log(1.35), -nu, 0.25, 1, rate = 0.03)))
  for (case in cases) {
    info <- format(case$option)
    mc <- independent_prices(1:12, function() price_mc(case$option, mod, n = 4000))
    expect_unbiased(mc, case$truth, paste(info, "plain Monte Carlo"))
    ams <- independent_prices(1:12, function() price_ams(case$option, mod, n = 100))
    expect_unbiased(ams, case$truth, paste(info, "splitting"))
  }
  deep <- digital_option("maximum", "above", 190, steps = 20, monitoring = "continuous")
  truth <- exp(-0.03) * first_passage_integral(log(1.9), nu, 0.25, 1)
  expect_unbiased(independent_prices(1:30, function() price_ams(deep, mod, n = 100)),
                  truth, "splitting near 1e-4")
  expect_unbiased(independent_prices(1:15, function() price_is(deep, mod, n = 2000)),
                  truth, "importance sampling near 1e-4")
})

test_that("a narrow range is priced by splitting, continuously or on the grid", {
  mod <- black_scholes(100, 0.01, 0.2)
  continuous <- digital_option("range", "inside", c(95, 105), 0.5, 25, monitoring = "continuous")
  truth <- exp(-0.005) * range_finite_difference(log(95 / 100), log(105 / 100), 0.01 - 0.02, 0.2, 0.5)
  expect_lt(truth, 1e-4)
  ams <- independent_prices(1:30, function() price_ams(continuous, mod, n = 100))
  expect_unbiased(ams, truth, "continuous range")
  # on the grid it pays more often: more paths stay inside between the dates
  grid <- digital_option("range", "inside", c(95, 105), 0.5, 25)
  on_grid <- independent_prices(1:30, function() price_ams(grid, mod, n = 100))
  plain <- independent_prices(1:10, function() price_mc(grid, mod, n = 20000))
  expect_unbiased(on_grid, mean(plain), "range on the grid")
  expect_gt(mean(on_grid), truth)
})

test_that("a Heston one-touch watched continuously matches a fine grid", {
  # The bridge of a step takes the step's variance: without correlation it
  # stands in for the path between the dates; with rho -0.7 on 20 steps it
  # overstates the price by about 4% (bench/inputs.R).
  for (rho in c(0, -0.7)) {
    mod <- heston(100, 0.01, v0 = 0.04, rho = rho, kappa = 1.5, theta = 0.06, xi = 0.5)
    watched <- function(steps) digital_option("maximum", "above", 125, steps = steps,
                                              monitoring = "continuous")
    a <- independent_prices(1:10, function() price_mc(watched(20), mod, n = 4000))
    b <- independent_prices(1:10, function() price_mc(watched(200), mod, n = 4000))
    if (rho == 0) {
      expect_lt(abs(mean(a) - mean(b)) / sqrt(var(a) / 10 + var(b) / 10), 3.5)
    } else {
      expect_lt(abs(mean(a) / mean(b) - 1), 0.08)
    }
    grid <- independent_prices(1:10, function() price_mc(digital_option("maximum", "above", 125,
                                                                         steps = 20), mod, n = 4000))
    expect_lt(mean(grid), 0.9 * mean(b))
  }
})
