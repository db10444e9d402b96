# Results that once passed for prices they were not, each a row: the call
# as a user made it, and what it must give now (a price its error vouches
# for, a status that says why not, or an error naming the argument).

bs <- function(sigma = 0.2) black_scholes(100, 0.01, sigma)
qe <- heston(100, 0.01, v0 = 0.04, rho = -0.7)

# A result that is either not ok (with a reason) or ok with a positive error.
vouched_or_flagged <- function(res) {
  (res$status != "ok" && nzchar(res$reason)) ||
    (res$status == "ok" && res$price > 0 && is.finite(res$std_error) && res$std_error > 0)
}

test_that("splitting that could not branch is priced or flagged", {
  set.seed(1)
  one_step <- price_ams(digital_option("terminal", "above", 200, 1, steps = 1L), bs(), n = 1000L)
  expect_identical(one_step$status, "ok")
  expect_gt(one_step$price, 0)    # was 0 +- 0 against 2.17e-4
  for (sigma in c(25, 35, 50)) {
    set.seed(sigma)
    res <- suppressWarnings(price_ams(digital_option("maximum", "above", 150, 1, 20), bs(sigma),
                                      n = 1000L))
    expect_true(vouched_or_flagged(res), info = sigma)
  }
})

test_that("importance sampling no longer hands back a price that excludes the truth", {
  deep <- digital_option("terminal", "below", 15.88, steps = 50)
  truth <- closed_form(deep, qe)$price
  set.seed(2)
  res <- price_is(deep, qe)     # was 7.8e-22 +- 7.2e-22 against 9.9e-7
  expect_identical(res$status, "ok")
  expect_lt(abs(res$price - truth), 4 * res$std_error)
  # a shift that puts every weight below the smallest double is not a price
  set.seed(3)
  expect_warning(flat <- price_is(digital_option("terminal", "above", 130, steps = 20), bs(),
                                  n = 2000, shift = 30), "status")
  expect_false(flat$status == "ok")
  expect_true(is.na(flat$std_error))
  expect_error(price_is(deep, qe, shift = 1e155), "`shift` must be at most 40")
  # an event no path can reach on the grid ends, without a price
  set.seed(4)
  impossible <- suppressWarnings(price_is(digital_option("average", "below", 40, steps = 1L), bs(),
                                          n = 1000))
  expect_identical(impossible$status, "no_hits")
})

test_that("requests that could never end or never be met are refused by name", {
  opt <- digital_option("terminal", "above", 130, steps = 20)
  cases <- list(
    list(quote(price_ams(opt, bs(), n = 100, target = 2)), "`target` must be at most 1"),
    list(quote(price_ams(opt, bs(), n = 100, replicates = 1e9)), "`replicates` must be"),
    list(quote(price_mc(opt, bs(), n = 1e12)), "`n` must be"),
    list(quote(price_ams(digital_option("average", "above", 75, 30, 1L), black_scholes(100, 0.5, 5),
                         n = 3L, replicates = 3L)), "`model` must be a model whose average's moments"),
    list(quote(price_ams(opt, bs(), n = 1e6, substeps = 1e4)), "`n` must be at most a size that fits"),
    list(quote(digital_option("terminal", "sideways", 100)), "`side` must be one of"),
    list(quote(price_ams(opt, bs(), n = 100, score = "best")), "`score` must be one of"),
    list(quote(heston(100, rho = 0, scheme = "exact")), "`scheme` must be one of"))
  expect_refused_untouched(cases, seed = 5)
})

test_that("edited objects are checked where they are used, and used as edited", {
  o <- digital_option("terminal", "above", 130, steps = 10)
  o$strike <- -5
  expect_error(price_mc(o, bs(), n = 100), "`strike` must be")
  m <- bs()
  m$sigma <- -0.2
  expect_error(closed_form(digital_option("terminal", "above", 130), m), "`sigma` must be")
  h <- qe
  h$kappa <- 1.5
  opt <- digital_option("terminal", "above", 150, steps = 20)
  edited <- { set.seed(6); price_mc(opt, h, n = 2000)$price }
  made <- { set.seed(6); price_mc(opt, heston(100, 0.01, v0 = 0.04, rho = -0.7, kappa = 1.5), n = 2000)$price }
  expect_identical(edited, made)
})

test_that("Heston closed forms stay within the discount factor", {
  cases <- list(
    list(model = heston(100, 0.01, rho = -0.999), strike = 250, maturity = 1),
    list(model = heston(100, 0.5, rho = -1), strike = 100, maturity = 30),
    list(model = heston(100, 0.5, rho = -1), strike = 75, maturity = 30),
    list(model = heston(100, 0.3, rho = -0.9), strike = 100, maturity = 30))
  for (case in cases) {
    price <- function(side) {
      closed_form(digital_option("terminal", side, case$strike, case$maturity, 10), case$model)$price
    }
    discount <- exp(-case$model$rate * case$maturity)
    above <- price("above")
    below <- price("below")
    info <- paste(format(case$model), case$strike)
    expect_true(above >= 0 && above <= discount, info = info)
    expect_true(below >= 0 && below <= discount, info = info)
    expect_equal(above + below, discount, tolerance = 1e-12, info = info)
  }
})
