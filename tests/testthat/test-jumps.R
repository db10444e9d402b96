# Merton's jump-diffusion: its constructor's checks, its terminal series
# against an independent inversion, its simulation against the series, and
# every method on it.

crash_model <- function(...) {
  terms <- modifyList(list(spot = 100, rate = 0.01, sigma = 0.15, intensity = 0.5,
                           jump_mean = -0.2, jump_sd = 0.1), list(...))
  do.call(merton, terms)
}

test_that("merton() refuses each bad parameter by its name, before the generator moves", {
  cases <- list(
    list(args = list(spot = -1), name = "spot"),
    list(args = list(spot = NA_real_), name = "spot"),
    list(args = list(rate = Inf), name = "rate"),
    list(args = list(sigma = 0), name = "sigma"),
    list(args = list(sigma = "0.2"), name = "sigma"),
    list(args = list(intensity = -0.1), name = "intensity"),
    list(args = list(intensity = c(1, 2)), name = "intensity"),
    list(args = list(jump_mean = NaN), name = "jump_mean"),
    list(args = list(jump_mean = 60), name = "jump_mean"),
    list(args = list(jump_sd = -0.1), name = "jump_sd"),
    list(args = list(jump_sd = 11), name = "jump_mean"),
    list(args = list(dividend = NA), name = "dividend"))
  expect_refused_by_name(crash_model, cases)
  for (name in c("spot", "sigma", "intensity", "jump_mean", "jump_sd")) {
    terms <- list(spot = 100, sigma = 0.2, intensity = 1, jump_mean = -0.1, jump_sd = 0.1)
    expect_error(do.call(merton, terms[names(terms) != name]), sprintf("`%s` must be given", name))
  }
  edited <- crash_model()
  edited$jump_sd <- -1
  expect_error(price_mc(digital_option("terminal", "below", 60), edited, n = 10), "`jump_sd` must be")
  expect_error(closed_form(digital_option("terminal", "below", 60), crash_model(intensity = 2e5, jump_mean = -1e-4, jump_sd = 0)),
               "intensity \\* maturity at most 1e5")
})

test_that("a Merton model prints its parameters and survives check_model()", {
  m <- crash_model(dividend = 0.02)
  expect_match(format(m), "Merton jump-diffusion: spot 100, rate 0.01, dividend 0.02, sigma 0.15, intensity 0.5, jump_mean -0.2, jump_sd 0.1",
               fixed = TRUE)
  expect_identical(corvane:::check_model(m), m)
})

# P(log S_T < log K) by the Gil-Pelaez inversion of the log-price's
# characteristic function, integrated numerically: a computation that
# shares nothing with the Poisson series.
gil_pelaez_below <- function(model, strike, maturity) {
  kappa <- exp(model$jump_mean + model$jump_sd^2 / 2) - 1
  b <- model$rate - model$dividend - model$sigma^2 / 2 - model$intensity * kappa
  x <- log(strike / model$spot)
  cf <- function(u) {
    exp(maturity * (1i * u * b - model$sigma^2 * u^2 / 2 +
                      model$intensity * (exp(1i * u * model$jump_mean - model$jump_sd^2 * u^2 / 2) - 1)))
  }
  integrand <- function(u) Im(exp(-1i * u * x) * cf(u)) / u
  0.5 - integrate(integrand, 0, Inf, rel.tol = 1e-12, abs.tol = 1e-15, subdivisions = 2000L)$value / pi
}

test_that("the Merton series meets an independent inversion, and Black-Scholes without jumps", {
  cases <- list(
    list(model = crash_model(), strike = 60, maturity = 1),
    list(model = crash_model(intensity = 3, jump_mean = -0.05, jump_sd = 0.2), strike = 70, maturity = 0.5),
    list(model = crash_model(intensity = 0.2, jump_mean = 0.1, jump_sd = 0, dividend = 0.03),
         strike = 80, maturity = 2))
  for (case in cases) {
    below <- closed_form(digital_option("terminal", "below", case$strike, maturity = case$maturity),
                         case$model)
    above <- closed_form(digital_option("terminal", "above", case$strike, maturity = case$maturity),
                         case$model)
    reference <- gil_pelaez_below(case$model, case$strike, case$maturity)
    expect_equal(below$details$probability, reference, tolerance = 1e-8)
    expect_equal(below$details$probability + above$details$probability, 1, tolerance = 1e-14)
    expect_equal(below$price, exp(-0.01 * case$maturity) * below$details$probability)
  }
  no_jumps <- crash_model(intensity = 0)
  bs <- black_scholes(spot = 100, rate = 0.01, sigma = 0.15)
  opt <- digital_option("terminal", "below", 80)
  expect_equal(closed_form(opt, no_jumps)$price, closed_form(opt, bs)$price, tolerance = 1e-14)
  # the differenced sensitivities against Black-Scholes's formulas
  expect_equal(closed_form(opt, no_jumps, sensitivities = TRUE)$sensitivities$estimate,
               closed_form(opt, bs, sensitivities = TRUE)$sensitivities$estimate, tolerance = 1e-6)
  expect_error(closed_form(digital_option("minimum", "below", 60), crash_model()),
               "a terminal digital under Merton")
})

test_that("the simulated law has the compensated mean and the jumps' variance", {
  m <- crash_model(intensity = 2, rate = 0.03)
  T <- 1
  set.seed(11)
  runs <- t(vapply(1:6, function(run) {
    S <- simulate_paths(m, n = 4000, maturity = T, steps = 4)$S
    x <- log(S[, ncol(S)] / 100)
    c(mean(S[, ncol(S)]), var(x))
  }, numeric(2)))
  spread <- apply(runs, 2, sd) / sqrt(nrow(runs))
  expected <- c(100 * exp(0.03 * T),
                (0.15^2 + 2 * (0.2^2 + 0.1^2)) * T)
  expect_true(all(abs(colMeans(runs) - expected) <= 4 * spread))
})

test_that("plain Monte Carlo, importance sampling and splitting meet the series", {
  m <- crash_model()
  opt <- digital_option("terminal", "below", 40, steps = 20)
  exact <- closed_form(opt, m)$price
  set.seed(3)
  runs <- list(
    mc = vapply(1:6, function(i) suppressWarnings(price_mc(opt, m, n = 2e4))$price, numeric(1)),  # few_hits
    is = vapply(1:6, function(i) suppressWarnings(price_is(opt, m, n = 4000))$price, numeric(1)),
    ams = vapply(1:6, function(i) price_ams(opt, m, n = 400)$price, numeric(1)))
  for (method in names(runs)) {
    x <- runs[[method]]
    expect_lte(abs(mean(x) - exact), 4 * sd(x) / sqrt(length(x)) + 1e-12)
  }
  # the spread of importance sampling's runs is far below plain Monte Carlo's
  expect_lt(sd(runs$is), sd(runs$mc) / 3)
})

test_that("the tilt of the jump counts leaves the weights' mean at one", {
  m <- crash_model(rate = 0)
  shift <- importance_shift(digital_option("terminal", "below", 40, steps = 20), m)
  expect_true(all(shift$uniform_shift > 1))
  expect_true(all(shift$variance_shift < 0) && all(shift$shift < 0))
  sure <- digital_option("terminal", "below", 1e4, steps = 20)
  set.seed(5)
  totals <- vapply(1:6, function(i) suppressWarnings(price_is(sure, m, n = 5000, shift = shift))$price,
                   numeric(1))
  expect_lte(abs(mean(totals) - 1), 4 * sd(totals) / sqrt(6))
  expect_error(price_is(sure, m, n = 10, shift = modifyList(shift, list(uniform_shift = rep(0, 20)))),
               "`shift\\$uniform_shift` must be")
})

test_that("the jump tilt reaches a one-touch by its cheapest date, and nothing shifts once reached", {
  m <- crash_model()
  touch <- importance_shift(digital_option("minimum", "below", 50, steps = 50), m)
  expect_length(touch$shift, 50)
  expect_true(all(touch$shift <= 0))
  near <- importance_shift(digital_option("minimum", "above", 50, steps = 10), m)
  expect_identical(near$shift, numeric(10))
  expect_length(importance_shift(digital_option("average", "below", 70, steps = 10), m)$uniform_shift, 0)
  # without jumps a far tilt's overflowing jump terms are nothing, not NaN
  calm <- merton(spot = 1e-8, rate = -0.01, sigma = 0.2, intensity = 0, jump_mean = 0, jump_sd = 3)
  far <- importance_shift(digital_option("terminal", "above", 1e-8 * exp(1)), calm)
  expect_true(all(is.finite(far$shift)) && all(far$shift > 0))
})

test_that("every method takes a Merton model and repeats itself under set.seed()", {
  m <- crash_model()
  opt <- digital_option("minimum", "below", 60, steps = 10, monitoring = "continuous")
  expect_methods_repeat(m)
  expect_error(price_mc(opt, m, n = 10, sensitivities = TRUE), "`sensitivities` must be FALSE")
  expect_identical(price_digital(digital_option("terminal", "below", 60, steps = 10), m,
                                 exact = TRUE)$method, "closed form")
})

# ---- Kou's double-exponential jumps ---------------------------------------------

kou_model <- function(...) {
  terms <- modifyList(list(spot = 100, rate = 0.01, sigma = 0.15, intensity = 1, p_up = 0.3,
                           eta_up = 25, eta_down = 8), list(...))
  do.call(kou, terms)
}

test_that("kou() refuses each bad parameter by its name", {
  cases <- list(list(args = list(sigma = -1), name = "sigma"),
                list(args = list(intensity = NA), name = "intensity"),
                list(args = list(p_up = 1.5), name = "p_up"),
                list(args = list(eta_up = 1), name = "eta_up"),
                list(args = list(eta_down = 0), name = "eta_down"),
                list(args = list(dividend = Inf), name = "dividend"))
  for (case in cases) {
    expect_error(do.call(kou_model, case$args), sprintf("`%s` must be", case$name))
  }
  expect_error(kou(spot = 100, sigma = 0.2, intensity = 1, p_up = 0.5, eta_up = 10),
               "`eta_down` must be given")
  expect_match(format(kou_model()), "Kou jump-diffusion: spot 100, rate 0.01, sigma 0.15, intensity 1",
               fixed = TRUE)
})

# The plain Gil-Pelaez inversion of the characteristic function (on the real
# line, where the closed form takes a line through the saddle point).
kou_gil_pelaez_below <- function(model, strike, maturity) {
  kappa <- model$p_up * model$eta_up / (model$eta_up - 1) +
    (1 - model$p_up) * model$eta_down / (model$eta_down + 1) - 1
  b <- model$rate - model$dividend - model$sigma^2 / 2 - model$intensity * kappa
  x <- log(strike / model$spot)
  cf <- function(u) {
    exp(maturity * (1i * u * b - model$sigma^2 * u^2 / 2 +
                      model$intensity * (model$p_up * model$eta_up / (model$eta_up - 1i * u) +
                                           (1 - model$p_up) * model$eta_down / (model$eta_down + 1i * u) - 1)))
  }
  0.5 - integrate(function(u) Im(exp(-1i * u * x) * cf(u)) / u, 0, Inf, rel.tol = 1e-12,
                  subdivisions = 2000L)$value / pi
}

test_that("Kou's transform meets the plain inversion, and Black-Scholes without jumps", {
  for (case in list(list(model = kou_model(), strike = 70, maturity = 1),
                    list(model = kou_model(p_up = 0.8, eta_up = 5, dividend = 0.02), strike = 130,
                         maturity = 0.5))) {
    below <- closed_form(digital_option("terminal", "below", case$strike, maturity = case$maturity),
                         case$model)$details$probability
    above <- closed_form(digital_option("terminal", "above", case$strike, maturity = case$maturity),
                         case$model)$details$probability
    expect_equal(below, kou_gil_pelaez_below(case$model, case$strike, case$maturity), tolerance = 1e-7)
    expect_equal(below + above, 1, tolerance = 1e-9)
  }
  opt <- digital_option("terminal", "below", 60)
  expect_equal(closed_form(opt, kou_model(intensity = 0))$price,
               closed_form(opt, black_scholes(100, 0.01, 0.15))$price, tolerance = 1e-8)
})

test_that("Kou's simulated law has the compensated mean and the jumps' variance", {
  m <- kou_model(intensity = 3, rate = 0.02)
  set.seed(12)
  runs <- t(vapply(1:6, function(run) {
    S <- simulate_paths(m, n = 4000, steps = 3)$S
    c(mean(S[, 4]), var(log(S[, 4] / 100)))
  }, numeric(2)))
  expected <- c(100 * exp(0.02), 0.15^2 + 3 * (2 * 0.3 / 25^2 + 2 * 0.7 / 8^2))
  expect_true(all(abs(colMeans(runs) - expected) <= 4 * apply(runs, 2, sd) / sqrt(6)))
})

test_that("splitting under Kou says that its error cannot be vouched for", {
  # its scores take the jumps as diffusion: 20 runs of n = 500 below 45
  # (P 4e-3) had a median of 0.79 of the transform, 60% of intervals covering
  m <- kou_model()
  opt <- digital_option("terminal", "below", 60, steps = 10)
  set.seed(1)
  expect_warning(single <- price_ams(opt, m, n = 100), "skewed")
  set.seed(1)
  replicated <- suppressWarnings(price_ams(opt, m, n = 50, replicates = 3))
  expect_identical(c(single$status, replicated$status), c("skewed", "skewed"))
  expect_true(is.na(single$std_error) && single$price > 0)
  expect_match(single$advice, "price_is")
  set.seed(1)
  chosen <- price_digital(opt, m, rel_error = 0.1, exact = FALSE)
  expect_identical(c(chosen$method, chosen$status), c("importance sampling", "ok"))
})

test_that("the methods meet Kou's transform and repeat under set.seed()", {
  m <- kou_model()
  opt <- digital_option("terminal", "below", 60, steps = 10)
  exact <- closed_form(opt, m)$price
  set.seed(4)
  runs <- list(mc = vapply(1:6, function(i) price_mc(opt, m, n = 2e4)$price, numeric(1)),
               ams = vapply(1:6, function(i) suppressWarnings(price_ams(opt, m, n = 300))$price,
                            numeric(1)))
  for (x in runs) expect_lte(abs(mean(x) - exact), 4 * sd(x) / sqrt(length(x)))
  touch <- digital_option("minimum", "below", 70, steps = 10, monitoring = "continuous")
  for (call in list(function() price_mc(touch, m, n = 1000, rng = "fast", threads = 2),
                    function() suppressWarnings(price_is(touch, m, n = 500)),
                    function() suppressWarnings(price_ams(touch, m, n = 50)))) {
    set.seed(2)
    first <- call()$price
    set.seed(2)
    expect_identical(call()$price, first)
  }
})
