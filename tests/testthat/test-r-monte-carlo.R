# Plain Monte Carlo: unbiased, and independent of how the paths are chunked.
test_that("plain Monte Carlo agrees with the closed form at a moderate probability", {
  mod <- bs_model()
  for (case in list(list("above", 130), list("below", 80))) {
    opt <- terminal(case[[1]], case[[2]])
    truth <- corvane::closed_form(opt, mod)$price
    prices <- independent_prices(1:30, function() price_mc(opt, mod, n = 20000))
    expect_lt(abs(z_score(prices, truth)), 4, label = case[[1]])
    # the binomial standard error is the runs' spread
    set.seed(1)
    expect_equal(price_mc(opt, mod, n = 20000)$std_error, sd(prices), tolerance = 0.3)
  }
})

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
