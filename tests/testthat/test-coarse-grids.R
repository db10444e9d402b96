# Splitting on coarse monitoring grids: under Black-Scholes the paths are
# simulated on a finer grid whose extra dates the contract does not watch,
# so events decided within one monitoring step are priced.

expect_near_truth <- function(prices, truth, info) {
  z <- (mean(prices) - truth) / (sd(prices) / sqrt(length(prices)))
  expect_lt(abs(z), 3, label = paste(info, "z =", format(z, digits = 3)))
}

test_that("events decided within one monitoring step are priced", {
  one_step <- digital_option("terminal", "above", 200, 1, steps = 1L)
  mod <- black_scholes(100, 0.01, 0.2)
  expect_near_truth(independent_prices(1:25, function() price_ams(one_step, mod, n = 400)),
                    corvane::closed_form(one_step, mod)$price, "one-step terminal")
  # a one-touch at a volatility that decides it in the first step
  touch <- digital_option("maximum", "above", 150, 1, steps = 20L)
  wild <- black_scholes(100, 0.01, 25)
  truth <- exp(-0.01) * one_touch_discrete_probability(100, 150, 0.01, 25, 1, 20L, "above")
  expect_near_truth(independent_prices(1:20, function() price_ams(touch, wild, n = 400)),
                    truth, "one-touch at sigma 25")
})

test_that("the statistic is carried at the monitoring dates only", {
  mod <- black_scholes(100, 0.01, 0.3)
  cases <- list(digital_option("average", "above", 118, 0.5, steps = 4L),
                digital_option("maximum", "above", 122, 0.5, steps = 4L),
                digital_option("range", "inside", c(85, 115), 0.5, steps = 4L))
  for (option in cases) {
    plain <- independent_prices(1:8, function() price_mc(option, mod, n = 20000))
    split <- independent_prices(1:30, function() price_ams(option, mod, n = 100))
    z <- (mean(split) - mean(plain)) / sqrt(var(split) / 30 + var(plain) / 8)
    expect_lt(abs(z), 3.5, label = format(option))
    # watched on the fine grid the maximum and the range would differ a lot
    expect_identical(price_ams(option, mod, n = 10)$details$substeps, 13L)
  }
})

test_that("fine grids and Heston keep their own grid, and the choice is checked", {
  mod <- black_scholes(100, 0.01, 0.2)
  fine <- digital_option("terminal", "above", 130, steps = 50L)
  expect_identical(price_ams(fine, mod, n = 10)$details$substeps, 1L)
  coarse <- digital_option("terminal", "above", 130, steps = 5L)
  expect_identical(price_ams(coarse, heston(100, rho = 0), n = 10)$details$substeps, 1L)
  expect_identical(price_ams(coarse, mod, n = 10, score = "probability")$details$substeps, 1L)
  expect_error(price_ams(coarse, heston(100, rho = 0), n = 10, substeps = 4), "`substeps` must be 1")
  expect_error(price_ams(coarse, mod, n = 10, score = "statistic", substeps = 4), "`substeps` must be 1")
  expect_error(price_ams(coarse, mod, n = 10, substeps = 0), "`substeps` must be")
})
