# Kou's double-exponential jumps: the exponential tilt that importance
# sampling takes, and the first-passage closed form of its continuously
# watched one-touch and no-touch digitals.

kou_crash <- function(...) {
  terms <- modifyList(list(spot = 100, rate = 0.01, sigma = 0.15, intensity = 1, p_up = 0.3,
                           eta_up = 25, eta_down = 8), list(...))
  do.call(kou, terms)
}

test_that("the tilted model is the Esscher transform: psi_theta(u) = psi(theta + u) - psi(theta)", {
  m <- kou_crash(dividend = 0.02)
  for (theta in c(-7.5, -3, 0, 0.5, 20)) {
    out <- harness()$h_esscher(corvane:::compiled_model(m, 1), theta)
    expect_true(out$ok)
    psi <- function(z) Re(corvane:::kou_cumulant(m, z))
    expect_equal(out$cumulant, psi(theta), tolerance = 1e-12)
    p <- setNames(as.list(out$parameters), c("sigma", "intensity", "p_up", "eta_up", "eta_down"))
    tilted <- do.call(kou, c(list(spot = 100, rate = out$rate, dividend = out$dividend), p))
    for (u in c(-2, -0.5, 0.7, 3)) {
      expect_equal(Re(corvane:::kou_cumulant(tilted, u)), psi(theta + u) - psi(theta),
                   tolerance = 1e-10, label = sprintf("theta %g, u %g", theta, u))
    }
  }
  # no tilted law beyond the jumps' moments: theta <= -eta_down, or eta_up - theta <= 1
  for (theta in c(-8, -9, 24, 30, NaN)) {
    expect_false(harness()$h_esscher(corvane:::compiled_model(m, 1), theta)$ok)
  }
})

test_that("importance sampling by the tilt meets the transform with bounded weights", {
  m <- kou_crash()
  # P about 2e-2 and 7e-7
  cases <- list(list(strike = 60, runs = 6L, n = 4000L), list(strike = 12, runs = 6L, n = 4000L))
  for (case in cases) {
    opt <- digital_option("terminal", "below", case$strike, steps = 20)
    exact <- closed_form(opt, m)$price
    set.seed(31)
    fits <- lapply(seq_len(case$runs), function(i) price_is(opt, m, n = case$n))
    prices <- vapply(fits, function(f) f$price, numeric(1))
    expect_lte(abs(mean(prices) - exact), 4 * sd(prices) / sqrt(case$runs))
    # a weight exp(-theta X_T + T psi) is largest at the strike: no heavy tail
    for (f in fits) {
      expect_identical(f$status, "ok")
      expect_lt(f$details$k_hat, 0.5)
    }
  }
})

test_that("a user's tilt is one value within the jumps' moments, refused by name otherwise", {
  m <- kou_crash()
  opt <- digital_option("terminal", "below", 60, steps = 4)
  tilt <- function(u) list(shift = numeric(4), variance_shift = numeric(), uniform_shift = u)
  for (u in list(c(-1, -1, -2, -1), rep(-8, 4), rep(24, 4))) {
    before <- seed_after(1, NULL)
    after <- seed_after(1, expect_error(price_is(opt, m, n = 10, shift = tilt(u)),
                                        "`shift\\$uniform_shift` must be"))
    expect_identical(after, before)
  }
  set.seed(3)
  given <- price_is(opt, m, n = 500, shift = importance_shift(opt, m))$price
  set.seed(3)
  expect_identical(price_is(opt, m, n = 500)$price, given)
})

test_that("the first-passage closed form meets Black-Scholes without jumps and a fine-step simulation", {
  bs <- black_scholes(100, 0.01, 0.15)
  limit <- kou_crash(intensity = 1e-12)
  cases <- expand.grid(strike = c(70, 50, 130), payment = c("expiry", "hit"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    statistic <- if (case$strike < 100) "minimum" else "maximum"
    side <- if (case$strike < 100) "below" else "above"
    opt <- digital_option(statistic, side, case$strike, monitoring = "continuous",
                          payment = case$payment)
    expect_equal(closed_form(opt, limit)$price, closed_form(opt, bs)$price, tolerance = 1e-6,
                 label = paste(case$strike, case$payment))
  }
  # written by bench/kou_touch.R --simulation: 12 runs of importance sampling on 2000 steps
  reference <- readRDS(test_path("fixtures", "kou_touch_simulation.rds"))
  m <- do.call(kou, attr(reference, "model")[c("spot", "rate", "sigma", "intensity", "p_up",
                                               "eta_up", "eta_down", "dividend")])
  for (k in seq_len(nrow(reference))) {
    row <- reference[k, ]
    opt <- digital_option(row$statistic, row$side, row$strike, monitoring = "continuous",
                          payment = row$payment)
    value <- closed_form(opt, m)
    expect_identical(value$details$formula, "Kou first passage")
    expect_lte(abs(value$price - row$simulated), 4 * row$simulated_se,
               label = paste(row$statistic, row$side, row$strike, row$payment))
  }
  # a no-touch pays when the one-touch does not; a start beyond the barrier has touched
  touch <- closed_form(digital_option("minimum", "below", 70, monitoring = "continuous"), m)
  none <- closed_form(digital_option("minimum", "above", 70, monitoring = "continuous"), m)
  expect_equal(touch$details$probability + none$details$probability, 1, tolerance = 1e-12)
  expect_identical(closed_form(digital_option("minimum", "below", 120, monitoring = "continuous"),
                               m)$details$probability, 1)
  expect_error(closed_form(digital_option("minimum", "below", 70, steps = 10), m),
               "watched continuously, under Kou")
})
