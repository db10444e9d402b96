# Bates's model: its constructor's checks, its transform against an
# independent inversion and against Merton's series, its simulation against
# the transform, and every method on it.

bates_model <- function(...) {
  terms <- modifyList(list(spot = 100, rate = 0.01, v0 = 0.03, rho = -0.6, intensity = 0.5,
                           jump_mean = -0.2, jump_sd = 0.1), list(...))
  do.call(bates, terms)
}

test_that("bates() refuses each bad parameter by its name, before the generator moves", {
  cases <- list(
    list(args = list(spot = 0), name = "spot"),
    list(args = list(rate = NA_real_), name = "rate"),
    list(args = list(v0 = -0.01), name = "v0"),
    list(args = list(kappa = 0), name = "kappa"),
    list(args = list(theta = Inf), name = "theta"),
    list(args = list(xi = -1), name = "xi"),
    list(args = list(rho = 1.5), name = "rho"),
    list(args = list(intensity = -1), name = "intensity"),
    list(args = list(jump_mean = "a"), name = "jump_mean"),
    list(args = list(jump_mean = 60), name = "jump_mean"),
    list(args = list(jump_sd = c(0.1, 0.2)), name = "jump_sd"),
    list(args = list(dividend = NaN), name = "dividend"),
    list(args = list(scheme = "exact"), name = "scheme"))
  expect_refused_by_name(bates_model, cases)
  for (name in c("spot", "rho", "intensity", "jump_mean", "jump_sd")) {
    terms <- list(spot = 100, rho = -0.5, intensity = 1, jump_mean = -0.1, jump_sd = 0.1)
    expect_error(do.call(bates, terms[names(terms) != name]), sprintf("`%s` must be given", name))
  }
  edited <- bates_model()
  edited$intensity <- -1
  expect_error(price_mc(digital_option("terminal", "below", 60), edited, n = 10), "`intensity` must be")
  m <- bates_model(dividend = 0.02, scheme = "euler")
  expect_match(format(m), paste("Bates (Euler scheme): spot 100, rate 0.01, dividend 0.02, v0 0.03,",
                                "rho -0.6, kappa 2, theta 0.04, xi 0.3, intensity 0.5, jump_mean -0.2, jump_sd 0.1"),
               fixed = TRUE)
  expect_identical(corvane:::check_model(m), m)
  expect_error(closed_form(digital_option("minimum", "below", 60), m), "a terminal digital under Bates")
  expect_error(price_mc(digital_option("terminal", "below", 60), m, n = 10, sensitivities = TRUE),
               "`sensitivities` must be FALSE")
})

# P(log S_T < log K) by the Gil-Pelaez inversion on the real line of the
# characteristic function: Heston's in the form of Albrecher et al. (with
# g = (b - d) / (b + d)), times the compound Poisson's; nothing of it is
# shared with the closed form's line through the saddle point.
bates_gil_pelaez_below <- function(model, strike, maturity) {
  T <- maturity
  kbar <- exp(model$jump_mean + model$jump_sd^2 / 2) - 1
  cf <- function(u) {
    iu <- 1i * u
    b <- model$kappa - model$rho * model$xi * iu
    d <- sqrt(b^2 + model$xi^2 * (iu + u^2))
    g <- (b - d) / (b + d)
    e <- exp(-d * T)
    C <- model$kappa * model$theta / model$xi^2 * ((b - d) * T - 2 * log((1 - g * e) / (1 - g)))
    D <- (b - d) / model$xi^2 * (1 - e) / (1 - g * e)
    jumps <- model$intensity * T * (exp(iu * model$jump_mean - u^2 * model$jump_sd^2 / 2) - 1)
    drift <- iu * (log(model$spot) + (model$rate - model$dividend - model$intensity * kbar) * T)
    exp(drift + C + D * model$v0 + jumps)
  }
  x <- log(strike)
  integrand <- function(u) Im(exp(-1i * u * x) * cf(u)) / u
  0.5 - integrate(integrand, 0, Inf, rel.tol = 1e-12, abs.tol = 1e-15, subdivisions = 2000L)$value / pi
}

test_that("the Bates transform meets an independent inversion, Merton's series and Heston's transform", {
  cases <- list(
    list(model = bates_model(), strike = 60, maturity = 1),
    list(model = bates_model(rho = 0.3, kappa = 1, theta = 0.06, xi = 0.6, intensity = 3,
                             jump_mean = -0.05, jump_sd = 0.2), strike = 75, maturity = 0.5),
    list(model = bates_model(intensity = 0.2, jump_mean = 0.1, jump_sd = 0, dividend = 0.03),
         strike = 130, maturity = 2))
  for (case in cases) {
    below <- closed_form(digital_option("terminal", "below", case$strike, maturity = case$maturity),
                         case$model)
    above <- closed_form(digital_option("terminal", "above", case$strike, maturity = case$maturity),
                         case$model)
    expect_equal(below$details$probability,
                 bates_gil_pelaez_below(case$model, case$strike, case$maturity), tolerance = 1e-8)
    expect_equal(below$details$probability + above$details$probability, 1, tolerance = 1e-12)
    expect_identical(below$details$formula, "Bates transform")
  }
  # a variance that hardly moves is Merton's constant one, far into the tail
  flat <- bates_model(v0 = 0.04, theta = 0.04, xi = 1e-5, rho = 0)
  merton_twin <- merton(spot = 100, rate = 0.01, sigma = 0.2, intensity = 0.5, jump_mean = -0.2,
                        jump_sd = 0.1)
  for (strike in c(20, 60, 140)) {
    opt <- digital_option("terminal", "below", strike)
    expect_equal(closed_form(opt, flat)$price, closed_form(opt, merton_twin)$price, tolerance = 1e-7)
  }
  # no jumps: Heston's transform
  opt <- digital_option("terminal", "below", 70)
  expect_equal(closed_form(opt, bates_model(intensity = 0))$price,
               closed_form(opt, heston(spot = 100, rate = 0.01, v0 = 0.03, rho = -0.6))$price,
               tolerance = 1e-12)
  sens <- closed_form(opt, bates_model(), sensitivities = TRUE)$sensitivities
  expect_true(all(is.finite(sens$estimate)))
})

test_that("every scheme's paths have the compensated mean", {
  m <- bates_model(intensity = 2, rate = 0.03)
  for (scheme in c("qe", "euler", "milstein")) {
    model <- modifyList(m, list(scheme = scheme))
    set.seed(21)
    means <- vapply(1:6, function(run) {
      S <- simulate_paths(model, n = 4000, steps = 8)$S
      mean(S[, ncol(S)])
    }, numeric(1))
    expect_lte(abs(mean(means) - 100 * exp(0.03)), 4 * sd(means) / sqrt(6))
  }
})

test_that("plain Monte Carlo, importance sampling and splitting meet the transform", {
  opt <- digital_option("terminal", "below", 45, steps = 20)
  for (scheme in c("qe", "euler")) {
    m <- bates_model(scheme = scheme)
    exact <- closed_form(opt, m)$price
    set.seed(3)
    runs <- list(
      mc = vapply(1:6, function(i) price_mc(opt, m, n = 2e4, rng = "fast")$price, numeric(1)),
      is = vapply(1:6, function(i) suppressWarnings(price_is(opt, m, n = 4000))$price, numeric(1)),
      ams = vapply(1:6, function(i) price_ams(opt, m, n = 400)$price, numeric(1)))
    for (method in names(runs)) {
      x <- runs[[method]]
      expect_lte(abs(mean(x) - exact), 4 * sd(x) / sqrt(length(x)), label = paste(scheme, method))
    }
  }
})

test_that("importance sampling tilts the jumps as under Merton and keeps the weights' mean at one", {
  m <- bates_model(rate = 0)
  shift <- importance_shift(digital_option("terminal", "below", 40, steps = 10), m)
  expect_true(all(shift$uniform_shift > 1) && all(shift$variance_shift < 0) && all(shift$shift < 0))
  sure <- digital_option("terminal", "below", 1e4, steps = 10)
  set.seed(5)
  totals <- vapply(1:6, function(i) suppressWarnings(price_is(sure, m, n = 4000, shift = shift))$price,
                   numeric(1))
  expect_lte(abs(mean(totals) - 1), 4 * sd(totals) / sqrt(6))
})

test_that("every method takes a Bates model and repeats itself under set.seed()", {
  m <- bates_model()
  opt <- digital_option("minimum", "below", 60, steps = 10, monitoring = "continuous")
  expect_methods_repeat(m)
  paths <- simulate_paths(bates_model(scheme = "milstein"), n = 3, steps = 5)
  expect_true(all(paths$V >= 0) && all(paths$S > 0))
  expect_error(price_ams(opt, m, n = 100, substeps = 2), "`substeps` must be 1")
  expect_identical(price_digital(digital_option("terminal", "below", 60, steps = 10), m,
                                 exact = TRUE)$method, "closed form")
})

test_that("conditioned on the variance path, importance sampling meets the transform on a crash", {
  m <- bates_model(v0 = 0.0225, theta = 0.0225)
  runs <- function(option, ...) {
    vapply(1:8, function(i) suppressWarnings(price_is(option, m, n = 1500, ...))$price, numeric(1))
  }
  set.seed(11)
  for (side in c("below", "above")) {
    option <- digital_option("terminal", side, 22, steps = 20)
    expect_true(suppressWarnings(price_is(option, m, n = 10))$details$conditional)
    prices <- runs(option)
    expect_lte(abs(mean(prices) - closed_form(option, m)$price), 4 * sd(prices) / sqrt(8),
               label = side)
  }
  # on the rare side the runs spread far less than under the jumps' tilt,
  # which the conditioning replaces
  rare <- digital_option("terminal", "below", 22, steps = 20)
  conditioned <- runs(rare)
  tilted <- runs(rare, conditional = FALSE)
  expect_lt(sd(conditioned) / mean(conditioned), sd(tilted) / mean(tilted))
  minimum <- digital_option("minimum", "below", 60, steps = 10)
  expect_false(suppressWarnings(price_is(minimum, m, n = 200))$details$conditional)
  expect_gt(min(corvane:::conditioned_variance_shift(rare, m)), 0)
  expect_error(price_is(rare, bates_model(scheme = "euler"), n = 100, conditional = TRUE),
               "`conditional` must be FALSE or NULL")
  expect_error(price_is(rare, m, n = 100, conditional = TRUE,
                        shift = modifyList(importance_shift(rare, m), list(shift = numeric(20)))),
               "`shift` must be without `uniform_shift`")
})
