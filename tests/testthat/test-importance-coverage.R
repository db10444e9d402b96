# Importance sampling on a Heston one-touch watched at 50 dates, over 200
# independent runs of 2000 paths: the runs' mean meets the PDE's price (its
# estimated relative error 2e-4 is a fiftieth of the runs' standard error),
# their spread matches the standard error they report, and each side of the
# 95% interval misses no more often than its 2.5% allows. Measured: z -0.18,
# spread / se 0.98, misses 3 below and 3 above, no run flagged. A fault in the
# likelihood ratio of a stopped path, the shift of the variance's noise or the
# error from the weighted payoffs moves one of these.
test_that("importance sampling's intervals cover a Heston one-touch", {
  model <- heston(spot = 100, rate = 0.02, v0 = 0.04, kappa = 2, theta = 0.04, xi = 0.3,
                  rho = -0.3)
  option <- digital_option("maximum", "above", 160, maturity = 1, steps = 50)
  pde_price <- 0.00997129732060249  # closed_form(option, model)$price, 451 x 157 x 300
  runs <- lapply(1:200, function(seed) {
    set.seed(seed)
    price_is(option, model, n = 2000)
  })
  prices <- vapply(runs, `[[`, numeric(1), "price")
  errors <- vapply(runs, `[[`, numeric(1), "std_error")
  ends <- vapply(runs, `[[`, numeric(2), "conf_int")
  flagged <- sum(vapply(runs, `[[`, "", "status") != "ok")
  expect_lte(flagged, 10)
  expect_unbiased(prices, pde_price, "Heston one-touch", limit = 4)
  # the sample deviation of 200 runs is within 5% of the true one (one sd)
  ratio <- sd(prices) / mean(errors, na.rm = TRUE)
  expect_gt(ratio, 0.8)
  expect_lt(ratio, 1.25)
  limit <- qbinom(0.999, length(runs), 0.025)
  expect_lte(sum(ends[2, ] < pde_price, na.rm = TRUE), limit)
  expect_lte(sum(ends[1, ] > pde_price, na.rm = TRUE), limit)
})
