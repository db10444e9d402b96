# Closed forms against values computed independently of their formulas.
test_that("the Black-Scholes digital matches an integral of the log-normal density", {
  mod <- bs_model()
  for (strike in c(60, 100, 180)) {
    meanlog <- log(100) + (0.01 - 0.2^2 / 2)
    above <- exp(-0.01) * integrate(dlnorm, strike, Inf, meanlog = meanlog, sdlog = 0.2,
                                    rel.tol = 1e-10)$value
    below <- exp(-0.01) * integrate(dlnorm, 0, strike, meanlog = meanlog, sdlog = 0.2,
                                    rel.tol = 1e-10)$value
    expect_equal(corvane::closed_form(terminal("above", strike), mod)$price, above, tolerance = 1e-8)
    expect_equal(corvane::closed_form(terminal("below", strike), mod)$price, below, tolerance = 1e-8)
  }
  # deep in the tail, against the Mills-ratio bound of the normal tail
  far <- corvane::closed_form(terminal("above", 400), mod)$details$probability
  d2 <- (log(100 / 400) + (0.01 - 0.02)) / 0.2
  expect_lt(far, dnorm(d2) / -d2)
  expect_gt(far, dnorm(d2) * -d2 / (1 + d2^2))
})

test_that("above and below add up to the discount factor, under both models", {
  models <- list(bs_model(), heston(spot = 100, rate = 0.01, rho = -0.7),
                 heston(spot = 100, rate = 0.01, v0 = 0.09, rho = 0.5))
  for (mod in models) for (strike in c(40, 90, 100, 130, 250)) {
    total <- corvane::closed_form(terminal("above", strike), mod)$price +
      corvane::closed_form(terminal("below", strike), mod)$price
    expect_equal(total, exp(-0.01), tolerance = 1e-7, info = paste(format(mod), strike))
  }
})

test_that("the Heston digital tends to the Black-Scholes one as xi goes to 0", {
  # v0 = theta = 0.04 and rho = 0: the variance is constant at 0.2^2, up to O(xi^2)
  mod <- heston(spot = 100, rate = 0.01, v0 = 0.04, rho = 0)
  mod$xi <- 1e-3
  for (side in c("above", "below")) for (strike in c(60, 100, 300, 400)) {
    opt <- terminal(side, strike)
    expect_equal(corvane::closed_form(opt, mod)$price, corvane::closed_form(opt, bs_model())$price,
                 tolerance = 1e-3, info = paste(side, strike))
  }
  # with correlation the difference is O(xi): a tenth of xi, a tenth of the gap
  skewed <- heston(spot = 100, rate = 0.01, rho = -0.7)
  gap <- vapply(c(1e-3, 1e-4), function(xi) {
    skewed$xi <- xi
    corvane::closed_form(terminal("above", 300), skewed)$price / corvane::closed_form(terminal("above", 300), bs_model())$price - 1
  }, numeric(1))
  expect_equal(gap[2] / gap[1], 0.1, tolerance = 0.05)
})

test_that("tiny Heston probabilities are resolved, not lost to cancellation", {
  mod <- heston(spot = 100, rate = 0.01, rho = -0.7)
  strikes <- c(250, 300, 350, 400)
  p <- vapply(strikes, function(k) corvane::closed_form(terminal("above", k), mod)$details$probability,
              numeric(1))
  expect_true(all(p > 0))
  expect_true(all(diff(log(p)) < -1))   # falls steadily, by more than e per step
  expect_lt(p[3], 1e-9)
})

test_that("the Heston digital agrees with plain Monte Carlo of the QE scheme on a fine grid", {
  mod <- heston(spot = 100, rate = 0.01, rho = -0.7, scheme = "qe")
  for (case in list(list("above", 130), list("below", 75))) {
    opt <- terminal(case[[1]], case[[2]], steps = 100L)
    set.seed(11)
    mc <- price_mc(opt, mod, n = 20000)
    exact <- corvane::closed_form(opt, mod)$price
    expect_lt(abs(mc$price - exact), 4 * mc$std_error)
    # the opposite correlation moves the price far more than that
    flipped <- corvane::closed_form(opt, heston(spot = 100, rate = 0.01, rho = 0.7))$price
    expect_gt(abs(flipped - exact), 8 * mc$std_error)
  }
})

# ---- Dividends -------------------------------------------------------------------

test_that("a dividend prices as a lower rate for the probability, discounted at the rate", {
  # drift r - q is all the probability sees: (r, q) has the probability of (r - q, 0)
  models <- list(
    list(with = black_scholes(100, rate = 0.05, sigma = 0.25, dividend = 0.08),
         without = black_scholes(100, rate = -0.03, sigma = 0.25)),
    list(with = heston(100, rate = 0.05, v0 = 0.05, rho = -0.6, kappa = 1.5, theta = 0.06, xi = 0.5,
                       dividend = 0.08),
         without = heston(100, rate = -0.03, v0 = 0.05, rho = -0.6, kappa = 1.5, theta = 0.06, xi = 0.5)))
  for (pair in models) for (side in c("above", "below")) for (strike in c(40, 95, 180)) {
    opt <- digital_option("terminal", side, strike = strike, maturity = 2)
    with <- corvane::closed_form(opt, pair$with)
    expect_equal(with$details$probability, corvane::closed_form(opt, pair$without)$details$probability,
                 tolerance = 1e-12, info = paste(class(pair$with)[1], side, strike))
    expect_equal(with$price, exp(-0.05 * 2) * with$details$probability, tolerance = 1e-14)
  }
})

# ---- Heston ------------------------------------------------------------------------

test_that("the Heston faults found by users give prices in [0, DF] whose two sides add up to DF", {
  faults <- list(
    list(model = heston(spot = 100, rate = 0.01, rho = -0.999), strike = 250, maturity = 1),
    list(model = heston(spot = 100, rate = 0.5, rho = -1), strike = 100, maturity = 30),
    list(model = heston(spot = 100, rate = 0.5, rho = -1), strike = 75, maturity = 30),
    list(model = heston(spot = 100, rate = 0.3, rho = -0.9), strike = 100, maturity = 30),
    list(model = heston(spot = 100, rate = 0.3, rho = -0.9), strike = 1e7, maturity = 30),
    # the fat lower tail of rho = -0.7, from 2e-13 down past 1e-17
    list(model = heston(spot = 100, rate = 0.01, rho = -0.7), strike = 2.5, maturity = 1),
    list(model = heston(spot = 100, rate = 0.01, rho = -0.7), strike = 0.9, maturity = 1),
    list(model = heston(spot = 100, rate = 0.01, rho = -0.7), strike = 0.3, maturity = 1),
    list(model = heston(spot = 100, rate = 0.01, rho = 1), strike = 120, maturity = 1),
    list(model = heston(spot = 100, rate = 0.01, v0 = 0, rho = 0.3), strike = 130, maturity = 2))
  for (fault in faults) {
    prices <- vapply(c("above", "below"), function(side) {
      corvane::closed_form(digital_option("terminal", side, strike = fault$strike,
                                          maturity = fault$maturity), fault$model)$price
    }, numeric(1))
    discount <- exp(-fault$model$rate * fault$maturity)
    info <- paste(format(fault$model), fault$strike, fault$maturity)
    expect_true(all(prices >= 0 & prices <= discount), info = info)
    expect_lt(abs(sum(prices) - discount), 1e-12 * discount)
  }
  # rho = -1 bounds S_T above by S0 exp(rT + (v0 + kappa theta T) / xi) = 150.7 here
  bounded <- heston(spot = 100, rate = 0.01, rho = -1)
  expect_identical(corvane::closed_form(terminal("above", 151), bounded)$price, 0)
  expect_gt(corvane::closed_form(terminal("above", 140), bounded)$price, 0)
})

test_that("the Heston digital matches an independent inversion down to 1e-15 on both tails", {
  # the characteristic function by Runge-Kutta on the Riccati equations, the
  # trapezoidal rule on a line at 0.85 of the Chernoff point: nothing shared
  # with the closed form but the strip's edge, which only bounds the search
  mod <- heston(spot = 100, rate = 0.02, v0 = 0.05, rho = -0.65, kappa = 1.5, theta = 0.06, xi = 0.5,
                dividend = 0.03)
  cases <- data.frame(strike = c(250, 800, 10, 0.1), side = c(1, 1, -1, -1))
  for (i in seq_len(nrow(cases))) {
    strike <- cases$strike[i]; side <- cases$side[i]
    edge <- 0.95 * corvane:::moment_strip_edge(mod, 1, side)
    height <- function(a) Re(riccati_log_mgf(a, mod, 1)) - a * log(strike) - log(abs(a))
    alpha <- 0.85 * optimize(height, sort(c(side * 1e-3, edge)))$minimum
    step <- 1e-3
    curvature <- 2 * (Re(riccati_log_mgf(alpha, mod, 1)) -
                        Re(riccati_log_mgf(complex(real = alpha, imaginary = step), mod, 1))) / step^2
    reference <- riccati_tail(mod, strike, 1, alpha, h = min(1 / sqrt(curvature), abs(alpha)) / 6,
                              nodes = 800L)
    opt <- terminal(if (side > 0) "above" else "below", strike)
    p <- corvane::closed_form(opt, mod)$details$probability
    expect_equal(p, reference, tolerance = 1e-9, info = paste(strike))
  }
  expect_lt(p, 2e-15)   # the deepest case is on the fat tail, at 1.6e-15
})

test_that("the Heston characteristic function matches the Riccati equations on the principal branch", {
  # rho > 0 with b = kappa - rho xi z < 0 makes |g| > 1, where the logarithm
  # of the original form leaves the principal branch; a long maturity and a
  # large xi turn the phase many times
  mod <- heston(spot = 100, rate = 0.02, v0 = 0.1, rho = 0.9, kappa = 0.5, theta = 0.09, xi = 1.5)
  z <- outer(c(-0.25, 0.5, 0.99), c(0, 0.7, 3, 10, 30), function(a, u) complex(real = a, imaginary = u))
  closed <- corvane:::heston_log_mgf(z, mod, 10)
  expect_lt(max(Mod(exp(closed - riccati_log_mgf(z, mod, 10, steps = 4000L)) - 1)), 2e-8)
  # and xi near 0, where b - d and the logarithm are taken without cancellation
  flat <- heston(spot = 100, rate = 0.02, v0 = 0.04, rho = 0.3, kappa = 3, theta = 0.04, xi = 1e-7)
  z <- complex(real = c(-3, 2, 8), imaginary = c(1, 5, 0.3))
  expect_lt(max(Mod(exp(corvane:::heston_log_mgf(z, flat, 2) - riccati_log_mgf(z, flat, 2)) - 1)), 1e-11)
})

test_that("the Heston inversion refuses, naming the parameters, where its integrand does not decay", {
  # rho = 1 with xi = 2 kappa: log S_T is a constant plus V_T / xi, whose
  # characteristic function decays only as a power
  edge <- heston(spot = 100, rate = 0.02, v0 = 0.02, rho = 1, kappa = 0.5, theta = 0.09, xi = 1)
  message <- error_message(corvane::closed_form(terminal("above", 110), edge))
  expect_match(message, "cannot certify the probability at strike 110, maturity 1 \\(v0 0.02, rho 1, kappa 0.5")
  expect_match(message, "decays too slowly")
})

# ---- Barrier digitals under Black-Scholes -------------------------------------------

fx <- black_scholes(spot = 100, rate = 0.05, sigma = 0.25, dividend = 0.02)
barrier <- function(statistic, side, strike, ..., maturity = 1.5) {
  digital_option(statistic, side, strike = strike, maturity = maturity, steps = 50L, ...)
}

test_that("continuous one-touch digitals match the integrated first-passage density", {
  nu <- 0.05 - 0.02 - 0.25^2 / 2
  # the down barrier as an up barrier of the reflected walk
  cases <- list(list(statistic = "maximum", strike = 130, b = log(1.3), nu = nu),
                list(statistic = "minimum", strike = 75, b = -log(0.75), nu = -nu))
  for (case in cases) {
    side <- if (case$statistic == "maximum") "above" else "below"
    touch <- first_passage_integral(case$b, case$nu, 0.25, 1.5)
    at_hit <- first_passage_integral(case$b, case$nu, 0.25, 1.5, rate = 0.05)
    expiry <- corvane::closed_form(barrier(case$statistic, side, case$strike, monitoring = "continuous"), fx)
    hit <- corvane::closed_form(barrier(case$statistic, side, case$strike, monitoring = "continuous",
                                        payment = "hit"), fx)
    expect_equal(expiry$details$probability, touch, tolerance = 1e-10, info = case$statistic)
    expect_equal(expiry$price, exp(-0.05 * 1.5) * touch, tolerance = 1e-10)
    expect_equal(hit$price, at_hit, tolerance = 1e-10, info = case$statistic)
    expect_identical(hit$details$probability, expiry$details$probability)
    expect_identical(hit$details$formula, "reflection")
  }
})

test_that("a one-touch paid at hit is the touch at expiry plus the interest saved, at any rate", {
  # e^{-r tau} 1{tau <= T} = e^{-rT} 1{tau <= T} + int_tau^T r e^{-rt} dt, so
  # E[e^{-r tau}; tau <= T] = e^{-rT} P(tau <= T) + int_0^T r e^{-rt} P(tau <= t) dt;
  # a negative rate with nu^2 + 2 r sigma^2 < 0 takes the quadrature branch
  for (rate in c(0.05, -0.05)) {
    mod <- black_scholes(spot = 100, rate = rate, sigma = 0.2, dividend = rate)
    touch <- function(t) {
      vapply(t, function(t) corvane::closed_form(barrier("maximum", "above", 115, maturity = t,
                                                         monitoring = "continuous"), mod)$details$probability,
             numeric(1))
    }
    saved <- integrate(function(t) rate * exp(-rate * t) * touch(t), 0, 2, rel.tol = 1e-10)$value
    hit <- corvane::closed_form(barrier("maximum", "above", 115, maturity = 2, monitoring = "continuous",
                                        payment = "hit"), mod)$price
    expect_equal(hit, exp(-rate * 2) * touch(2) + saved, tolerance = 1e-9, info = paste(rate))
  }
})

test_that("no-touch digitals complement the one-touch and keep small probabilities exact", {
  pairs <- list(c("maximum", "above", "below", 130), c("minimum", "below", "above", 75))
  for (pair in pairs) for (monitoring in c("continuous", "discrete")) {
    touch <- corvane::closed_form(barrier(pair[1], pair[2], as.numeric(pair[4]), monitoring = monitoring), fx)
    none <- corvane::closed_form(barrier(pair[1], pair[3], as.numeric(pair[4]), monitoring = monitoring), fx)
    expect_equal(touch$price + none$price, exp(-0.05 * 1.5), tolerance = 1e-14, info = paste(pair, monitoring))
  }
  # a barrier 0.02% away: the no-touch, 5e-4, against the double
  # no-touch with the other barrier out of reach (a separate series)
  near <- corvane::closed_form(barrier("maximum", "below", 100.02, monitoring = "continuous"), fx)
  range <- corvane::closed_form(digital_option("range", "inside", strike = c(1e-30, 100.02), maturity = 1.5,
                                               monitoring = "continuous"), fx)
  expect_lt(near$details$probability, 1e-3)
  expect_equal(near$details$probability, range$details$probability, tolerance = 1e-12)
  # a barrier 0.001% away and the other far below: the sine series' phase
  # at the start must be taken from the nearer barrier
  drifting <- black_scholes(spot = 100, rate = 0.3, sigma = 0.1, dividend = 0.02)
  near <- corvane::closed_form(digital_option("maximum", "below", strike = 100.001,
                                              monitoring = "continuous"), drifting)
  range <- corvane::closed_form(digital_option("range", "inside", strike = c(1e-200, 100.001),
                                               monitoring = "continuous"), drifting)
  expect_lt(near$details$probability, 1e-6)
  expect_equal(near$details$probability, range$details$probability, tolerance = 1e-12)
})

test_that("a start beyond the barrier is a touch at once", {
  cases <- list(
    list(barrier("maximum", "above", 90, monitoring = "continuous"), exp(-0.05 * 1.5), 1),
    list(barrier("maximum", "above", 90, monitoring = "continuous", payment = "hit"), 1, 1),
    list(barrier("minimum", "below", 110, payment = "hit"), 1, 1),
    list(barrier("minimum", "below", 110), exp(-0.05 * 1.5), 1),
    list(barrier("maximum", "below", 90, monitoring = "continuous"), 0, 0),
    list(barrier("minimum", "above", 110), 0, 0),
    list(digital_option("range", "inside", strike = c(101, 120), monitoring = "continuous"), 0, 0))
  for (case in cases) {
    res <- corvane::closed_form(case[[1]], fx)
    expect_equal(c(res$price, res$details$probability), c(case[[2]], case[[3]]), info = format(case[[1]]))
  }
})

test_that("the discretely watched one-touch tends to the continuous one as steps grow", {
  continuous <- first_passage_integral(log(1.3), 0.01 - 0.02, 0.2, 1)
  gaps <- vapply(c(10L, 40L, 160L), function(steps) {
    continuous - one_touch_discrete_probability(100, 130, 0.01, 0.2, 1, steps, "above")
  }, numeric(1))
  expect_true(all(gaps > 0))
  # the gap falls as 1 / sqrt(steps): halving at each fourfold step
  expect_equal(gaps[-1] / gaps[-3], c(0.5, 0.5), tolerance = 0.15)
})

test_that("discretely watched barriers follow the monitoring dates", {
  # one date: the touch is the terminal digital, paid at maturity either way
  for (payment in c("expiry", "hit")) {
    one <- corvane::closed_form(digital_option("maximum", "above", strike = 120, maturity = 0.5, steps = 1L,
                                               payment = payment), fx)
    expect_equal(one$price, corvane::closed_form(digital_option("terminal", "above", strike = 120,
                                                                maturity = 0.5), fx)$price,
                 tolerance = 1e-12, info = payment)
    expect_identical(one$details$formula, "discrete monitoring recursion")
  }
  # daily dates: the continuous barrier shifted by exp(0.5826 sigma sqrt(dt))
  # (Broadie, Glasserman and Kou, 1997), a correction of order sqrt(dt)
  daily <- corvane::closed_form(digital_option("maximum", "above", strike = 130, maturity = 1, steps = 252L), fx)
  shifted <- corvane::closed_form(digital_option("maximum", "above", strike = 130 * exp(0.5826 * 0.25 / sqrt(252)),
                                                 maturity = 1, monitoring = "continuous"), fx)
  continuous <- corvane::closed_form(digital_option("maximum", "above", strike = 130, maturity = 1,
                                                    monitoring = "continuous"), fx)
  expect_equal(daily$price, shifted$price, tolerance = 2e-3)
  expect_gt(abs(continuous$price / daily$price - 1), 0.02)
  # paid at hit: each date's crossing discounted from that date, so between
  # the price at maturity and the undiscounted probability
  hit <- corvane::closed_form(digital_option("maximum", "above", strike = 130, maturity = 1, steps = 252L,
                                             payment = "hit"), fx)
  expect_gt(hit$price, daily$price)
  expect_lt(hit$price, daily$details$probability)
})

test_that("the discrete recursion follows a drift of many step deviations", {
  # three dates, a step of mean 12 and deviation 1 (in units of 0.01), the
  # barrier at 40: the no-touch by nested quadrature of the killed walk
  mod <- black_scholes(spot = 100, rate = 0.12 + 0.01^2 / 2, sigma = 0.01)
  opt <- digital_option("maximum", "above", strike = 100 * exp(0.4), maturity = 3, steps = 3L)
  nu <- 0.12; s <- 0.01; b <- 0.4
  second <- function(x1) {
    vapply(x1, function(x) {
      integrate(function(x2) dnorm(x2, x + nu, s) * pnorm(b, x2 + nu, s), -Inf, b, rel.tol = 1e-12)$value
    }, numeric(1))
  }
  stays <- integrate(function(x1) dnorm(x1, nu, s) * second(x1), -Inf, b, rel.tol = 1e-12)$value
  expect_equal(corvane::closed_form(opt, mod)$details$probability, 1 - stays, tolerance = 1e-6)
})

# ---- The double no-touch -------------------------------------------------------------

dnt_range <- function(lower, upper, sigma, T, nu) {
  list(lower = log(lower / 100), upper = log(upper / 100), width = log(upper / lower), sigma = sigma,
       T = T, nu = nu)
}

test_that("the sine and image series of the double no-touch agree where both converge", {
  cases <- list(dnt_range(90, 110, 0.2, 0.5, 0.01), dnt_range(80, 120, 0.2, 1, 0.03),
                dnt_range(90, 115, 0.3, 0.5, -0.2), dnt_range(70, 140, 0.25, 2, 0.1),
                dnt_range(60, 170, 0.2, 0.75, 0))
  for (case in cases) {
    sine <- corvane:::range_sine_series(case)
    image <- corvane:::range_image_series(case)
    expect_equal(sine$value, image$value, tolerance = 1e-13, info = paste(unlist(case)))
  }
  # deep in a narrow range the image series cancels, and its bound says so
  narrow <- dnt_range(97, 103, 0.2, 0.5, 0)
  sine <- corvane:::range_sine_series(narrow)
  image <- corvane:::range_image_series(narrow)
  expect_lt(sine$value, 1e-11)
  expect_lt(sine$rounding, 1e-13 * sine$value)
  expect_gt(image$rounding, 1e-3 * sine$value)
  expect_lt(abs(image$value - sine$value), image$rounding)
  expect_identical(corvane::closed_form(digital_option("range", "inside", strike = c(99.9, 100.1),
                                                       monitoring = "continuous"), fx)$price, 0)
})

test_that("the double no-touch matches finite differences, narrow and wide, and its one-barrier limits", {
  fd <- black_scholes(spot = 100, rate = 0.03, sigma = 0.2, dividend = 0.01)
  nu <- 0.03 - 0.01 - 0.02
  for (range in list(c(98, 102), c(90, 112), c(60, 170))) {
    opt <- digital_option("range", "inside", strike = range, maturity = 0.75, monitoring = "continuous")
    res <- corvane::closed_form(opt, fd)
    expect_equal(res$details$probability,
                 range_finite_difference(log(range[1] / 100), log(range[2] / 100), nu, 0.2, 0.75),
                 tolerance = 1e-3, info = paste(range))
    expect_equal(res$price, exp(-0.03 * 0.75) * res$details$probability)
  }
  expect_lt(corvane::closed_form(digital_option("range", "inside", strike = c(98, 102), maturity = 0.75,
                                                monitoring = "continuous"), fd)$details$probability, 2e-6)
  # a barrier out of reach leaves the single no-touch of the other
  for (case in list(list(c(1e-30, 115), "maximum", 115), list(c(85, 1e30), "minimum", 85))) {
    range <- corvane::closed_form(digital_option("range", "inside", strike = case[[1]], monitoring = "continuous"), fd)
    single <- corvane::closed_form(digital_option(case[[2]], if (case[[2]] == "maximum") "below" else "above",
                                                  strike = case[[3]], monitoring = "continuous"), fd)
    expect_equal(range$price, single$price, tolerance = 1e-12, info = case[[2]])
  }
})

# ---- Tables and refusals -------------------------------------------------------------

test_that("tables of contracts and vectors of strikes give one row per contract", {
  opt <- terminal("above", 150)
  rows <- corvane::closed_form(opt, fx, strike = c(120, 150, 200))
  expect_identical(rows$strike, c(120, 150, 200))
  expect_identical(rows$price[2], corvane::closed_form(opt, fx)$price)
  expect_identical(rows$std_error, rep(0, 3))
  expect_identical(rows$formula, rep("Black-Scholes", 3))
  table <- data.frame(id = c("call", "dnt", "touch"), statistic = c("terminal", "range", "maximum"),
                      side = c("above", "inside", "above"), strike = c(130, NA, 125),
                      lower_barrier = c(NA, 90, NA), upper_barrier = c(NA, 115, NA),
                      monitoring = c("discrete", "continuous", "continuous"),
                      payment = c("expiry", "expiry", "hit"))
  priced <- corvane::closed_form(table, fx)
  expect_identical(priced$id, table$id)
  singles <- list(terminal("above", 130),
                  digital_option("range", "inside", strike = c(90, 115), monitoring = "continuous"),
                  digital_option("maximum", "above", strike = 125, monitoring = "continuous", payment = "hit"))
  expect_identical(priced$price, vapply(singles, function(o) corvane::closed_form(o, fx)$price, numeric(1)))
  expect_identical(priced$probability,
                   vapply(attr(priced, "results"), function(r) r$details$probability, numeric(1)))
  # a grid over a range contract's barrier
  grid <- contract_grid(singles[[2]], upper_barrier = c(110, 120))
  expect_identical(grid$lower_barrier, c(90, 90))
  expect_true(all(is.na(grid$strike)))
  expect_identical(diff(corvane::closed_form(grid, fx)$price) > 0, TRUE)
})

test_that("contracts without a closed form, and bad tables, are refused before any draw", {
  hes <- heston(spot = 100, rate = 0.01, rho = -0.5)
  cases <- list(
    list(quote(corvane::closed_form(digital_option("average", "above", 110), fx)),
         "`option` must be a terminal, one-touch, no-touch or range digital (an average digital has no closed form)"),
    list(quote(corvane::closed_form(digital_option("maximum", "above", 110, steps = 2000), hes)),
         paste("`steps` must be at most 1000 for the Heston PDE of a barrier watched at the grid dates",
               "(2000 given); price it with monitoring = \"continuous\" or by simulation")),
    list(quote(corvane::closed_form(digital_option("range", "inside", c(90, 110)), fx)),
         "`option` must be watched continuously for a range digital (a double no-touch has a closed form only then)"),
    list(quote(corvane::closed_form(digital_option("range", "inside", c(90, 110), monitoring = "continuous"),
                                    fx, strike = 100)),
         "`strike` must be NULL for a range digital (price several ranges as a data frame of contracts)"),
    list(quote(corvane::closed_form(terminal("above", 120), fx, strike = c(100, -1))),
         "`strike` must be NULL or a vector of finite strikes > 0"),
    list(quote(corvane::closed_form(data.frame(strike = 120), fx, strike = 100)),
         "`strike` must be NULL when `option` is a data frame"),
    list(quote(corvane::closed_form(data.frame(statistic = c("terminal", "maximum"), strike = 120,
                                               steps = c(20, 2000)), hes)),
         paste("row 2 of `option`: `steps` must be at most 1000 for the Heston PDE of a barrier watched at the",
               "grid dates (2000 given); price it with monitoring = \"continuous\" or by simulation")),
    list(quote(corvane::closed_form(data.frame(statistic = "range", side = "inside", strike = 100,
                                               lower_barrier = 90, upper_barrier = 110), fx)),
         "row 1 of `option`: `strike` must be NA in a range row (its barriers are lower_barrier and upper_barrier)"),
    list(quote(corvane::closed_form(data.frame(statistic = "range", side = "inside", lower_barrier = 90), fx)),
         "row 1 of `option`: `upper_barrier` must be given in a range row"),
    list(quote(corvane::closed_form(data.frame(strike = 100, upper_barrier = 110), fx)),
         "row 1 of `option`: `upper_barrier` must be NA unless the row is a range digital"),
    list(quote(corvane::closed_form(digital_option("minimum", "above", 67.5, steps = 2e9), fx)),
         paste("`steps` must be at most 10000 for the exact price of a barrier watched at the grid",
               "dates (2000000000 given); price it with monitoring = \"continuous\" or by simulation")))
  expect_refused_untouched(cases, seed = 1, exact = TRUE)
})
