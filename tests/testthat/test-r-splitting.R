# The default target and the estimate of the contract's price.
test_that("a path at the strike at maturity scores exactly the default probability target", {
  h <- harness()
  cases <- list(list("terminal", "above"), list("terminal", "below"),
                list("average", "above"), list("average", "below"),
                list("maximum", "above"), list("minimum", "below"))
  for (case in cases) for (rate in c(0.01, 0.07)) {
    opt <- digital_option(case[[1]], case[[2]], strike = 123.4, maturity = 0.7, steps = 3L)
    target <- corvane:::score_levels(opt, black_scholes(spot = 100, rate = rate, sigma = 0.3),
                                     "probability")$target
    # every running statistic is the strike at the last column
    path <- matrix(123.4, nrow = 1, ncol = 4)
    scores <- h$h_score(path, corvane:::option_type_code(opt), 1L, 123.4, rate, 0.3, 0.7)
    expect_identical(scores[1, 4], target, info = paste(case, collapse = " "))
  }
})

test_that("the default targets are the strike on the option's side for the statistic score", {
  levels <- function(option, score) corvane:::score_levels(option, bs_model(), score)$target
  expect_identical(levels(terminal("above", 130), "statistic"), 130)
  expect_identical(levels(terminal("below", 70), "statistic"), -70)
  expect_identical(levels(terminal("below", 70), "conditional"), 1)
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
      expect_lt(abs(z_score(prices, truth)), 4, label = paste(case[[1]], score))
    }
  }
})

test_that("the result carries the settings, and the same seed gives the same result", {
  opt <- digital_option("average", "above", strike = 115, steps = 10)
  mod <- heston(spot = 100, rate = 0.01, rho = -0.3, scheme = "euler")
  set.seed(3)
  a <- price_ams(opt, mod, n = 50, K = 5)
  set.seed(3)
  b <- price_ams(opt, mod, n = 50, K = 5)
  expect_identical(a[c("price", "std_error")], b[c("price", "std_error")])
  expect_s3_class(a, "corvane_price")
  expect_identical(a$method, "splitting")
  expect_identical(a$details[c("n", "K", "score", "target")],
                   list(n = 50L, K = 5L, score = "conditional", target = 1))
  expect_true(a$details$iterations >= 1 && a$details$families >= 1)
  expect_identical(price_ams(terminal("below", 50), bs_model(), n = 20)$details$score, "conditional")
  expect_identical(price_ams(terminal("below", 50), bs_model(), n = 20)$details$K, 2L)
})
