# The 12-step continuous watch under Heston against the PDE, and the bias a
# continuously watched result states.

skewed <- heston(100, 0.01, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.05, xi = 0.8)

test_that("a continuous watch on 12 steps a year prices within 1% of the Heston PDE", {
  # cheap enough here for plain Monte Carlo, and far enough from the barrier
  # that the bridge decides many crossings
  cases <- list(
    touch_up = digital_option("maximum", "above", 130, 1, 12L, monitoring = "continuous"),
    touch_down_at_hit = digital_option("minimum", "below", 70, 1, 12L, monitoring = "continuous",
                                       payment = "hit"))
  for (name in names(cases)) {
    option <- cases[[name]]
    reference <- closed_form(option, skewed)
    expect_identical(reference$status, "ok")
    runs <- vapply(1:8, function(seed) {
      set.seed(seed)
      price_mc(option, skewed, n = 4e5, rng = "fast", threads = 2L)$price
    }, numeric(1))
    # the tolerance from the spread of the eight independent runs
    spread <- sd(runs) / sqrt(length(runs))
    expect_lt(abs(mean(runs) - reference$price),
              0.01 * reference$price + qt(0.995, length(runs) - 1L) * spread, label = name)
  }
})

test_that("a continuously watched Heston result states the bias its steps leave", {
  watched <- function(statistic, side, strike, steps, ...) {
    digital_option(statistic, side, strike, 1, steps, monitoring = "continuous", ...)
  }
  touch <- watched("maximum", "above", 125, 12L)
  set.seed(1)
  few <- price_mc(touch, skewed, n = 2000L)
  set.seed(1)
  many <- price_mc(touch, skewed, n = 2e5L, rng = "fast", threads = 2L)
  scale <- 0.01 * skewed$xi^2 / (12 * max(skewed$v0, skewed$theta))
  expect_equal(few$details$watch_bias, scale * few$price)
  # beside a wide error it is no reason; beside a narrow one it is
  expect_lt(few$details$watch_bias, 0.5 * few$std_error)
  expect_true(is.na(few$reason))
  expect_gt(many$details$watch_bias, 0.5 * many$std_error)
  expect_identical(many$status, "ok")
  expect_match(many$reason, "bias of continuous monitoring on 12 steps.*comparable to the standard error")
  expect_output(print(many), "watch bias: about .* on 12 steps")
  # a finer grid leaves less; a no-touch's bias is that of its crossing
  set.seed(1)
  fine <- price_mc(watched("maximum", "above", 125, 48L), skewed, n = 2000L)
  expect_equal(fine$details$watch_bias / fine$price, scale / 4)
  set.seed(1)
  no_touch <- price_mc(watched("maximum", "below", 125, 12L), skewed, n = 2000L)
  expect_equal(no_touch$details$watch_bias, scale * (exp(-0.01) - no_touch$price))
})

test_that("exact bridges, discrete dates and the PDE state no watch bias", {
  touch <- digital_option("maximum", "above", 125, 1, 12L, monitoring = "continuous")
  dates <- digital_option("maximum", "above", 125, 1, 12L)
  results <- list(
    black_scholes = function() price_mc(touch, black_scholes(100, 0.01, 0.2), n = 2000L),
    merton = function() price_mc(touch, merton(100, 0.01, 0.2, 1, -0.1, 0.1), n = 2000L),
    discrete = function() price_mc(dates, skewed, n = 2000L),
    pde = function() closed_form(touch, skewed))
  for (name in names(results)) {
    set.seed(1)
    expect_null(results[[name]]()$details$watch_bias, label = name)
  }
})
