# Likelihood-ratio sensitivities by simulation against derivatives of exact
# prices: the mean of independent runs within 3 standard errors of its
# spread.

# Central differences of an exact price function of named parameters.
central <- function(price, parameter, at, h) {
  up <- at; down <- at
  up[[parameter]] <- at[[parameter]] + h
  down[[parameter]] <- at[[parameter]] - h
  (do.call(price, up) - do.call(price, down)) / (2 * h)
}

second_central <- function(price, parameter, at, h) {
  up <- at; down <- at
  up[[parameter]] <- at[[parameter]] + h
  down[[parameter]] <- at[[parameter]] - h
  (do.call(price, up) - 2 * do.call(price, at) + do.call(price, down)) / h^2
}

# Runs of `price` (returning a result with sensitivities): each sensitivity's
# estimates across runs.
sensitivity_runs <- function(seeds, price) {
  runs <- lapply(seeds, function(seed) {
    set.seed(seed)
    price()$sensitivities$estimate
  })
  do.call(rbind, runs)
}

expect_sensitivities <- function(estimates, truth, info) {
  for (name in names(truth)) {
    column <- match(name, c("delta", "gamma", "vega", "rate"))
    expect_unbiased(estimates[, column], truth[[name]], paste(info, name))
  }
}

bs_terminal <- function(spot = 100, sigma = 0.2, rate = 0.01, strike) {
  bs_digital_price(1L, spot, strike, rate, sigma, 1)
}

bs_touch <- function(spot = 100, sigma = 0.2, rate = 0.01, strike) {
  nu <- rate - sigma^2 / 2
  b <- log(strike / spot)
  exp(-rate) * (pnorm((-b + nu) / sigma) + exp(2 * nu * b / sigma^2) * pnorm((-b - nu) / sigma))
}

test_that("closed-form sensitivities meet differences of independent formulas", {
  mod <- black_scholes(100, 0.01, 0.2)
  for (case in list(list(price = bs_terminal, statistic = "terminal"),
                    list(price = bs_touch, statistic = "maximum"))) {
    at <- list(spot = 100, sigma = 0.2, rate = 0.01, strike = 190)
    option <- digital_option(case$statistic, "above", 190, steps = 50,
                             monitoring = if (case$statistic == "maximum") "continuous" else "discrete")
    got <- corvane::closed_form(option, mod, sensitivities = TRUE)$sensitivities$estimate
    expect_equal(got, c(central(case$price, "spot", at, 1e-3), second_central(case$price, "spot", at, 0.05),
                        central(case$price, "sigma", at, 1e-5), central(case$price, "rate", at, 1e-5)),
                 tolerance = 1e-5, label = case$statistic)
  }
})

test_that("Black-Scholes terminal and one-touch sensitivities near 1e-4 and 1e-6", {
  mod <- black_scholes(100, 0.01, 0.2)
  cases <- list(list(strike = 210, statistic = "terminal"), list(strike = 260, statistic = "terminal"),
                list(strike = 190, statistic = "maximum"), list(strike = 240, statistic = "maximum"))
  for (case in cases) {
    option <- digital_option(case$statistic, "above", case$strike, steps = 50,
                             monitoring = if (case$statistic == "maximum") "continuous" else "discrete")
    exact <- corvane::closed_form(option, mod, sensitivities = TRUE)
    truth <- stats::setNames(exact$sensitivities$estimate[1:3], c("delta", "gamma", "vega"))
    info <- sprintf("%s %g (P %.1e)", case$statistic, case$strike, exact$price)
    expect_sensitivities(sensitivity_runs(1:20, function() {
      price_is(option, mod, n = 4000, sensitivities = TRUE)
    }), truth, paste(info, "importance sampling"))
    expect_sensitivities(sensitivity_runs(1:30, function() {
      price_ams(option, mod, n = 200, sensitivities = TRUE)
    }), truth[c("delta", "vega")], paste(info, "splitting"))
  }
})

test_that("the discrete one-touch's delta meets a central difference of its exact price", {
  mod <- black_scholes(100, 0.01, 0.2)
  exact <- function(spot) exp(-0.01) * one_touch_discrete_probability(spot, 180, 0.01, 0.2, 1, 25L)
  truth <- c(delta = (exact(100.05) - exact(99.95)) / 0.1)
  option <- digital_option("maximum", "above", 180, steps = 25)
  expect_sensitivities(sensitivity_runs(1:20, function() {
    price_is(option, mod, n = 4000, sensitivities = TRUE)
  }), truth, "discrete one-touch")
  plain <- sensitivity_runs(1:10, function() price_mc(option, mod, n = 20000, sensitivities = TRUE))
  expect_sensitivities(plain, truth, "discrete one-touch, plain Monte Carlo")
})

test_that("the rate sensitivity counts the drift and the discount", {
  mod <- black_scholes(100, 0.03, 0.25, dividend = 0.01)
  price <- function(rate) exp(-rate) * pnorm((log(100 / 150) + rate - 0.01 - 0.25^2 / 2) / 0.25)
  truth <- c(rate = (price(0.03 + 1e-5) - price(0.03 - 1e-5)) / 2e-5)
  option <- digital_option("terminal", "above", 150, steps = 10)
  expect_sensitivities(sensitivity_runs(1:10, function() {
    price_mc(option, mod, n = 20000, sensitivities = TRUE)
  }), truth, "rate")
})

test_that("Heston terminal sensitivities to the spot and v0 meet the closed form's", {
  mod <- heston(100, 0.01, v0 = 0.04, rho = -0.5)
  for (strike in c(190, 240)) {
    option <- digital_option("terminal", "above", strike, steps = 50)
    exact <- corvane::closed_form(option, mod, sensitivities = TRUE)$sensitivities
    truth <- c(delta = exact["delta", "estimate"], vega = exact["vega", "estimate"])
    expect_sensitivities(sensitivity_runs(1:30, function() {
      price_ams(option, mod, n = 200, sensitivities = TRUE)
    }), truth, sprintf("Heston %g splitting", strike))
  }
})

test_that("sensitivities are refused where the scores do not exist", {
  opt <- digital_option("terminal", "above", 130, steps = 10)
  expect_error(price_mc(opt, heston(100, rho = 0, scheme = "euler"), n = 10, sensitivities = TRUE),
               "`sensitivities` must be FALSE under the Heston Euler")
  expect_error(price_is(opt, heston(100, rho = 1), n = 10, sensitivities = TRUE),
               "`sensitivities` must be FALSE when rho")
  expect_error(price_ams(opt, black_scholes(100, 0, 0.2), n = 10, sensitivities = NA),
               "`sensitivities` must be TRUE or FALSE")
})
