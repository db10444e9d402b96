# The large-deviation shift of the discretised model (R/large_deviations.R).

ns <- asNamespace("corvane")
qe <- heston(100, 0.01, v0 = 0.04, rho = -0.7)

test_that("the optimiser's path is the compiled simulator's, step for step", {
  models <- list(heston(100, 0.02, v0 = 0.03, rho = -0.6, kappa = 1.5, theta = 0.06, xi = 0.5,
                        dividend = 0.01, scheme = "euler"),
                 heston(100, 0.02, v0 = 0.03, rho = 0.4, xi = 0.5, scheme = "milstein"),
                 # low variance and a high xi: QE's exponential branch, zeros included
                 heston(100, 0.01, v0 = 0.002, rho = -0.5, kappa = 1, theta = 0.01, xi = 1.2),
                 black_scholes(100, 0.03, 0.3, dividend = 0.01))
  p <- 12L
  for (model in models) {
    set.seed(5)
    sim <- simulate_paths(model, n = 1, maturity = 0.5, steps = p)
    set.seed(5)
    heston <- inherits(model, "corvane_heston")
    z <- polar_normals(if (heston) 2 * p else p)
    u <- if (identical(model$scheme, "qe")) runif(p)
    noise <- if (!heston) list(price = z)
             else if (model$scheme == "qe") list(price = z[p + 1:p], variance = z[1:p], uniform = qnorm(u))
             else list(price = z[1:p], variance = z[p + 1:p])
    plan <- ns$ld_plan(model, 0.5, p)
    path <- ns$ld_forward(plan, lapply(noise, as.matrix), derivatives = FALSE)
    expect_equal(drop(path$x), log(drop(sim$S) / 100), tolerance = 1e-12, info = format(model))
    if (heston) expect_equal(drop(path$V), drop(sim$V), tolerance = 1e-12, info = format(model))
  }
})

test_that("the backward sweep's gradient meets central differences in every scheme", {
  models <- list(qe, heston(100, 0.01, v0 = 0.002, rho = -0.5, kappa = 1, theta = 0.01, xi = 1.2),
                 heston(100, 0.01, v0 = 0.04, rho = -0.7, scheme = "euler"),
                 heston(100, 0.01, v0 = 0.04, rho = 0.3, xi = 0.6, scheme = "milstein"))
  p <- 8L
  set.seed(6)
  for (model in models) {
    plan <- ns$ld_plan(model, 1, p)
    event <- list(statistic = "average", side = 1, level = 0, dates = p)
    v <- matrix(rnorm(p * length(ns$ld_noise_names(plan))), ncol = 1) * 0.7
    # uniforms above the point mass at zero, where the derivatives are exact
    if (model$scheme == "qe") v[2 * p + 1:p] <- 2.5 + abs(v[2 * p + 1:p])
    g <- function(w) ns$ld_constraint(plan, event, w)$g
    h <- 1e-6
    numeric_gradient <- vapply(seq_along(v), function(i) {
      e <- replace(numeric(length(v)), i, h)
      (g(v + e) - g(v - e)) / (2 * h)
    }, numeric(1))
    expect_equal(drop(ns$ld_constraint(plan, event, v)$gradient), numeric_gradient,
                 tolerance = 1e-6, info = format(model))
  }
})

test_that("under Black-Scholes the optimiser finds the closed-form shifts of every grid type", {
  cases <- list(list("terminal", "above", 160), list("terminal", "below", 60),
                list("average", "above", 150), list("average", "below", 70),
                list("maximum", "above", 200), list("minimum", "below", 50))
  models <- list(black_scholes(100, 0.01, 0.2), black_scholes(100, 0.05, 0.3, dividend = 0.02))
  for (model in models) for (case in cases) {
    option <- digital_option(case[[1]], case[[2]], case[[3]], maturity = 1, steps = 20)
    expect_equal(ns$large_deviation_shift(option, model)$shift,
                 importance_shift(option, model)$shift, tolerance = 1e-8,
                 info = paste(format(option), format(model)))
  }
  # a drift away from the barrier: the cheapest date before maturity, and a
  # grid long enough to be searched coarse then fine
  steep <- black_scholes(100, 0.01, 1)
  for (steps in c(10L, 100L)) {
    option <- digital_option("maximum", "above", 130, steps = steps)
    shift <- ns$large_deviation_shift(option, steep)
    expect_equal(shift$shift, importance_shift(option, steep)$shift, tolerance = 1e-8)
    expect_lt(attr(shift, "design")$date, steps)
  }
})

test_that("under Heston the most likely path reaches the event and is stationary", {
  cases <- list(list(digital_option("terminal", "below", 15.88, steps = 50), qe),
                list(digital_option("minimum", "below", 30, steps = 30), qe),
                list(digital_option("maximum", "above", 200, steps = 30), qe),
                list(digital_option("average", "above", 160, steps = 20),
                     heston(100, 0.01, v0 = 0.04, rho = -0.7, dividend = 0.02, scheme = "milstein")),
                list(digital_option("terminal", "above", 200, steps = 20),
                     heston(100, 0.01, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.06, xi = 0.8,
                            scheme = "euler")))
  for (case in cases) {
    option <- case[[1]]
    shift <- ns$large_deviation_shift(option, case[[2]])
    design <- attr(shift, "design")
    info <- paste(format(option), format(case[[2]]))
    expect_lt(abs(design$margin), 1e-9, label = info)
    expect_lt(design$residual, 1e-7 * sqrt(2 * design$cost), label = info)
    # the log-path reaches the strike at the design date (a touch may pass it sooner)
    x <- design$log_path
    reached <- if (option$statistic == "average") log(mean(exp(x))) else x[design$date + 1L]
    expect_equal(reached, log(option$strike / 100), tolerance = 1e-9, info = info)
    expect_equal(sum(c(shift$shift, shift$variance_shift, shift$uniform_shift)^2) / 2, design$cost)
    # with rho < 0 a fall of the price comes with a rise of the variance
    if (option$side == "below") expect_true(all(shift$variance_shift > 0), info = info)
  }
})

test_that("the computed shift has the form price_is() takes, and zero where no push is due", {
  p <- 10L
  qe_shift <- importance_shift(digital_option("terminal", "below", 60, steps = p), qe)
  expect_named(qe_shift, c("shift", "variance_shift", "uniform_shift"))
  expect_length(qe_shift$variance_shift, p)
  expect_length(qe_shift$uniform_shift, 0L)                 # the quadratic branch throughout
  zero <- list(digital_option("terminal", "above", 90, steps = p),
               digital_option("maximum", "below", 150, steps = p),
               digital_option("range", "inside", c(80, 120), steps = p))
  for (option in zero) {
    shift <- importance_shift(option, qe)
    expect_identical(shift$shift, numeric(p), label = format(option))
    expect_true(all(shift$variance_shift == 0), label = format(option))
  }
  # variance pushed up from a low level goes through the exponential branch's uniform
  low <- heston(100, 0.01, v0 = 0.008, rho = 0, kappa = 1, theta = 0.008, xi = 1)
  up <- importance_shift(digital_option("terminal", "above", 125, maturity = 0.25, steps = p), low)
  expect_length(up$uniform_shift, p)
  expect_gt(up$uniform_shift[1], 0.5)
  # a variance held at QE's point mass at zero does not move with the normals:
  # no most likely path is found, and the price's independent noise is shifted
  stuck <- heston(100, 0.01, v0 = 0.001, rho = 0, kappa = 1, theta = 0.01, xi = 1)
  option <- digital_option("terminal", "above", 115, maturity = 0.25, steps = p)
  expect_null(ns$large_deviation_shift(option, stuck))
  expect_identical(importance_shift(option, stuck), ns$independent_noise_shift(option, stuck))
  expect_true(all(importance_shift(option, stuck)$shift > 0))
})

test_that("importance sampling with the Heston shift is unbiased deep out of the money", {
  for (case in list(list(strike = 40, runs = 12L, n = 2000),       # about 1e-4
                    list(strike = 15.88, runs = 12L, n = 4000))) {  # about 1e-6
    option <- digital_option("terminal", "below", case$strike, steps = 50)
    truth <- closed_form(option, qe)$price
    prices <- vapply(seq_len(case$runs), function(seed) {
      set.seed(seed)
      price_is(option, qe, n = case$n)$price
    }, numeric(1))
    spread_se <- sd(prices) / sqrt(case$runs)
    expect_lt(abs(mean(prices) - truth), 3 * spread_se, label = format(option))
    expect_lt(sd(prices) / truth, 0.1, label = format(option))
  }
  # the exponential branch's uniform shifted too
  low <- heston(100, 0.01, v0 = 0.008, rho = 0, kappa = 1, theta = 0.008, xi = 1)
  option <- digital_option("terminal", "above", 125, maturity = 0.25, steps = 10)
  prices <- vapply(1:12, function(seed) {
    set.seed(seed)
    suppressWarnings(price_is(option, low, n = 4000))$price
  }, numeric(1))
  plain <- vapply(1:4, function(seed) {
    set.seed(seed)
    price_mc(option, low, n = 1e5)$price
  }, numeric(1))
  expect_lt(abs(mean(prices) - mean(plain)), 3 * sqrt(var(prices) / 12 + var(plain) / 4))
})

test_that("cross-entropy refines a shift from R's generator, reproducibly", {
  option <- digital_option("terminal", "below", 40, steps = 20)
  start <- importance_shift(option, qe)
  set.seed(8)
  refined <- ns$cross_entropy_shift(option, qe, start = start, pilots = 2000L, rounds = 2L)
  set.seed(8)
  again <- ns$cross_entropy_shift(option, qe, start = start, pilots = 2000L, rounds = 2L)
  expect_identical(refined, again)
  # the elite's weighted mean lies near the most likely path
  expect_lt(sqrt(sum((refined$shift - start$shift)^2 +
                       (refined$variance_shift - start$variance_shift)^2)), 0.5)
  # from zero the rounds climb levels to the event
  set.seed(9)
  climbed <- ns$cross_entropy_shift(option, qe, pilots = 2000L, rounds = 6L)
  expect_true(all(climbed$variance_shift[1:10] > 0))
  expect_true(mean(climbed$shift) < 0)
})
