# A run's own standard error and interval: splitting's error corrected for
# how its parents are drawn, plain Monte Carlo on a handful of paying paths,
# and the direction a heavy-tailed importance-sampling estimate is off.

test_that("the parent draws' share is the variance of which survivors get a copy", {
  # n, K: each survivor gets floor(K / (n - K)) copies or one more, the extra
  # ones drawn without replacement, so the share is the survivors' fraction
  # times f (1 - f), f the fractional part of K / (n - K)
  cases <- list(
    list(n = 100, K = 10, share = 0.9 * (10 / 90) * (80 / 90)),
    list(n = 100, K = 1, share = 0.99 * (1 / 99) * (98 / 99)),
    list(n = 100, K = 50, share = 0),   # every survivor gets one copy: no draw
    list(n = 100, K = 75, share = 0),   # three copies each
    list(n = 100, K = 60, share = 0.4 * 0.5 * 0.5))
  for (case in cases) {
    expect_equal(corvane:::parent_draw_shares(case$K, case$n), case$share,
                 tolerance = 1e-14, label = sprintf("n %g K %g", case$n, case$K))
  }
})

test_that("the corrected error subtracts the parent draws and keeps the ideal share", {
  corrected <- corvane:::corrected_std
  n <- 1000
  removed <- rep(100, 40)
  shares <- corvane:::parent_draw_shares(removed, n)
  ideal <- sum(removed / (n - removed))
  # the genealogical variance of ideal splitting: ideal share plus the draws
  price <- 1e-3
  std <- price * sqrt((ideal + sum(shares)) / n)
  expect_equal(corrected(std, price, removed, n), price * sqrt(ideal / n), tolerance = 1e-12)
  # a larger genealogical error keeps all of its excess over the draws' share
  expect_equal(corrected(2 * std, price, removed, n), sqrt(4 * std^2 - price^2 * sum(shares) / n),
               tolerance = 1e-12)
  # never below the ideal share of the genealogical variance
  expect_equal(corrected(std / 2, price, removed, n), std / 2 * sqrt(ideal / (ideal + sum(shares))),
               tolerance = 1e-12)
  # no iteration, K = n / 2 (no draw), no error: the genealogical error as it is
  expect_identical(corrected(3e-4, price, numeric(), n), 3e-4)
  expect_identical(corrected(3e-4, price, rep(500, 3), n), 3e-4)
  expect_identical(corrected(0, price, removed, n), 0)
  expect_identical(corrected(NA_real_, price, removed, n), NA_real_)
})

format_interval_lines <- function(res) corvane:::format_interval(res$conf_int, res, 4L)

test_that("splitting reports the corrected error and keeps the genealogical one", {
  model <- bs_model()
  option <- digital_option("terminal", "above", 180, steps = 20)
  set.seed(3)
  res <- price_ams(option, model, n = 200, sensitivities = TRUE)
  genealogical <- res$details$genealogical_std_error
  expect_lt(res$std_error, genealogical)
  expect_gt(res$std_error, 0.5 * genealogical)
  # on the log scale, Student t on the final families less one
  t <- qt(0.975, df = res$details$families - 1)
  expect_equal(as.numeric(res$conf_int), corvane:::log_scale_ends(res$price, t * res$std_error))
  expect_match(paste(format_interval_lines(res), collapse = "\n"),
               sprintf("log scale, Student t on %d df \\(families - 1\\)", res$details$families - 1L))
  expect_true(all(res$sensitivities$std_error <= res$sensitivities$genealogical_std_error))
  # the compiled estimate and its own error are those of the routine alone
  set.seed(3)
  run <- corvane:::run_splitting(corvane:::compiled_model(model, 1), corvane:::compiled_contract(option, 3L),
                                 3L, 200L, 20L, 1)
  expect_identical(run$std, genealogical)
  expect_identical(run$price, res$price)
  expect_identical(length(run$removed), run$iterations)
  expect_true(all(run$removed >= 20))
  # the ladder's rungs likewise, those it can vouch for (a shallow terminal
  # rung may be flagged skewed)
  ladder <- suppressWarnings(price_ladder(option, model, strikes = c(150, 180), n = 200))
  rungs <- Filter(function(r) r$status == "ok", attr(ladder, "results"))
  expect_gte(length(rungs), 1L)
  std <- vapply(rungs, `[[`, numeric(1), "std_error")
  genealogical <- vapply(rungs, function(r) r$details$genealogical_std_error, numeric(1))
  expect_true(all(std < genealogical & std > 0.5 * genealogical))
})

test_that("plain Monte Carlo on a handful of paying paths gives the exact binomial interval", {
  model <- bs_model()
  discount <- exp(-0.01)
  cases <- list(
    list(option = digital_option("terminal", "above", 200), n = 2e4, lower_scale = discount,
         scale = discount),
    # paid at hit: discounted from the hitting time, by at most the factor to maturity
    list(option = digital_option("maximum", "above", 190, payment = "hit"), n = 5000,
         lower_scale = discount, scale = 1))
  for (case in cases) {
    set.seed(2)
    res <- suppressWarnings(price_mc(case$option, model, n = case$n))
    hits <- res$details$hits
    label <- format(case$option)
    expect_true(hits > 0 && hits < 21, label = label)
    expect_identical(res$status, "few_hits", label = label)
    expect_true(is.na(res$std_error), label = label)
    ci <- res$conf_int
    expect_identical(attr(ci, "type"), "exact_binomial", label = label)
    expect_gte(ci[1], 0)
    expect_lte(ci[2], case$scale)
    expect_equal(ci[2] / case$scale, qbeta(0.975, hits + 1, case$n - hits), label = label)
    expect_equal(ci[1] / case$lower_scale, qbeta(0.025, hits, case$n - hits + 1), label = label)
    expect_true(ci[1] <= res$price && res$price <= ci[2], label = label)
  }
  set.seed(2)
  expect_warning(price_mc(cases[[1]]$option, model, n = 2e4), "exact binomial \\(Clopper-Pearson\\)",
                 class = "corvane_status_warning")
})

test_that("a heavy tail's reason says high only when one weight dominates the estimate", {
  direction <- corvane:::heavy_tail_direction
  expect_match(direction(list(price = 0.09, std_error = 0.03, max_share = 0.6)),
               "likely high \\(its largest weighted payoff alone is 60% of it\\)")
  expect_match(direction(list(price = 0.05, std_error = 0.001, max_share = 0.05)), "unknown")
  expect_false(grepl("low", direction(list(price = 0.05, std_error = 0.001, max_share = 0.05))))
})
