# The importance-sampling diagnostics: the Pareto tail index, the estimate
# from the log totals and the status of a run, on synthetic weighted payoffs.

k_hat <- corvane:::pareto_k_hat
status_of <- corvane:::importance_status

# The compiled sampler's totals for the log weighted payoffs `log_x` of the
# paying paths among `n`.
totals <- function(log_x, n) {
  log_total <- function(v) if (length(v)) max(v) + log(sum(exp(v - max(v)))) else -Inf
  kept <- ceiling(3 * sqrt(n)) + 2
  list(hits = length(log_x), n = n, sum = sum(exp(log_x)), log_sum = log_total(log_x),
       log_sum_sq = log_total(2 * log_x), log_tail = utils::tail(sort(log_x), kept))
}

# log of classical Pareto draws with tail index 1 / shape: their exceedances
# over a high threshold are generalized Pareto of that shape.
pareto_log_draws <- function(S, shape) -shape * log(stats::runif(S))

test_that("k-hat is loo's Pareto-smoothing diagnostic, fitted from the tail alone", {
  set.seed(11)
  for (shape in c(0.2, 0.6, 1.2)) {
    log_x <- pareto_log_draws(4000, shape) - 700  # weights far below any double's range
    full <- suppressWarnings(loo::psis(log_x + 700, r_eff = 1))$diagnostics$pareto_k
    expect_equal(k_hat(totals(log_x, 4000)$log_tail, 4000), full, tolerance = 1e-10)
  }
})

test_that("k-hat recovers a known tail shape within the spread of independent fits", {
  set.seed(12)
  for (shape in c(0.3, 0.8)) {
    fits <- replicate(40, k_hat(utils::tail(sort(pareto_log_draws(8000, shape)), 300), 8000))
    # loo's prior pulls k-hat towards 0.5 by (0.5 - k) 10 / (269 + 10): at most 0.011 here
    expect_lt(abs(mean(fits) - shape), 3 * sd(fits) / sqrt(40) + 0.02, label = shape)
  }
})

test_that("k-hat says when there is no tail to fit", {
  cases <- list(
    list(log_tail = log(1:20), hits = 20, want = NA_real_),     # loo's tail would be 4 values
    list(log_tail = rep(-3, 96), hits = 1000, want = -Inf)      # equal weights: no tail at all
  )
  for (case in cases) expect_identical(k_hat(case$log_tail, case$hits), case$want)
  expect_true(is.finite(k_hat(log(1:21), 21)))
})

test_that("the estimate from the log totals is the sample mean and its standard error", {
  set.seed(13)
  n <- 500
  x <- c(exp(rnorm(300, -20, 1.5)), numeric(n - 300))  # 300 paying paths of 500
  got <- status_of(totals(log(x[1:300]), n), n)
  expect_equal(got$price, mean(x), tolerance = 1e-12)
  expect_equal(got$std_error, sd(x) / sqrt(n), tolerance = 1e-10)
  expect_equal(got$ess, sum(x)^2 / sum(x^2), tolerance = 1e-12)
  expect_equal(got$max_square_share, max(x)^2 / sum(x^2), tolerance = 1e-12)
  # scaled towards a double's smallest values, the price comes from the log total
  small <- status_of(totals(log(x[1:300]) - 680, n), n)
  expect_equal(small$price / exp(-680), mean(x), tolerance = 1e-10)
  expect_equal(small$std_error / exp(-680), sd(x) / sqrt(n), tolerance = 1e-10)
  # scaled beyond them, there is no price but every diagnostic stays
  tiny <- status_of(totals(log(x[1:300]) - 800, n), n)
  expect_identical(tiny$status, "weights_underflow")
  expect_true(is.na(tiny$price))
  expect_equal(tiny[c("ess", "max_share", "max_square_share", "k_hat")],
               got[c("ess", "max_share", "max_square_share", "k_hat")], tolerance = 1e-10)
})

test_that("a run is ok only with enough paying paths, representable weights and a light tail", {
  set.seed(14)
  n <- 10000
  cases <- list(
    list(log_x = numeric(), status = "no_hits", reason = "no path of 10000 paid"),
    list(log_x = rnorm(2000, -760), status = "weights_underflow", reason = "underflowed"),
    list(log_x = rnorm(15, -5), status = "few_hits", reason = "only 15 paths paid"),
    list(log_x = pareto_log_draws(3000, 1.5) - 9, status = "heavy_tail",
         reason = "heavy-tailed \\(Pareto k-hat 1\\.[0-9]+ > 0\\.7\\)"),
    list(log_x = rnorm(3000, -9, 0.3), status = "ok", reason = "^$")
  )
  for (case in cases) {
    got <- status_of(totals(case$log_x, n), n)
    expect_identical(got$status, case$status)
    expect_match(got$reason, case$reason)
    if (case$status != "ok") expect_match(got$reason, "price_ams\\(\\)|another shift")
  }
})
