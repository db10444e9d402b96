# The smile: implied_surface() (R/implied_surface.R) and the local
# volatility model built on it (R/local_vol.R, src/local_vol.cpp).

ns <- asNamespace("corvane")

# An equity-like SVI surface: total variance a T + b sqrt(T) (rho (k - m) +
# sqrt((k - m)^2 + s^2)) at log-moneyness k against the forward.
svi_grid <- function(maturities, strikes, spot = 100, rate = 0.02, dividend = 0) {
  forwards <- spot * exp((rate - dividend) * maturities)
  w <- t(vapply(seq_along(maturities), function(i) {
    T <- maturities[i]
    d <- log(strikes / forwards[i]) - 0.05
    0.04 * T + 0.1 * sqrt(T) * (-0.4 * d + sqrt(d^2 + 0.04))
  }, numeric(length(strikes))))
  sqrt(w / maturities)
}
smile_maturities <- c(0.25, 0.5, 1)
smile_strikes <- c(60, 70, 80, 90, 100, 110, 120, 135, 150)
smile <- implied_surface(smile_maturities, smile_strikes, svi_grid(smile_maturities, smile_strikes),
                         spot = 100, rate = 0.02)
flat <- implied_surface(c(0.5, 1), smile_strikes, matrix(0.2, 2, 9), spot = 100, rate = 0.02,
                        dividend = 0.01)

test_that("bad quotes and surfaces with arbitrage are refused by name, before R's generator moves", {
  vols <- svi_grid(smile_maturities, smile_strikes)
  calendar <- vols
  calendar[2, ] <- calendar[2, ] * 0.5
  steep <- c(1.6, 0.9, 0.45, 0.3, 0.2, 0.19, 0.19)
  cases <- list(
    list(quote(implied_surface(c(1, 0.5), smile_strikes, vols[1:2, ], spot = 100)), "`maturities`"),
    list(quote(implied_surface(smile_maturities, smile_strikes, vols[1:2, ], spot = 100)), "`vols`"),
    list(quote(implied_surface(smile_maturities, smile_strikes, -vols, spot = 100)), "`vols`"),
    list(quote(implied_surface(smile_maturities, rev(smile_strikes), vols, spot = 100)), "`strikes`"),
    list(quote(implied_surface(smile_maturities, smile_strikes[1:4], vols[, 1:4], spot = 100)),
         "`vols`"),
    list(quote(implied_surface(smile_maturities, smile_strikes, vols)), "`spot` must be given"),
    list(quote(implied_surface(smile_maturities, smile_strikes, vols, spot = 100, rate = NA)),
         "`rate`"),
    list(quote(implied_surface(smile_maturities, smile_strikes, calendar, spot = 100, rate = 0.02)),
         "calendar arbitrage at maturity 0.5: the quote at strike 60 \\(log-moneyness -0.52[0-9]*\\) .* maturity 0.25"),
    list(quote(implied_surface(1, c(30, 50, 70, 85, 100, 115, 130), steep, spot = 100)),
         "butterfly arbitrage at maturity 1: .* at log-moneyness -?[0-9.]+ \\(strike [0-9.]+\\)"),
    list(quote(local_vol(100, 0.02, surface = list())), "`surface` must be an implied-volatility"),
    list(quote(local_vol(-1, 0.02, surface = smile)), "`spot`"),
    list(quote(predict(smile, maturity = 2, strike = 100)), "`maturity` .* last maturity 1"),
    list(quote(predict(smile, maturity = 0.5, strike = -1)), "`strike`"),
    list(quote(price_mc(digital_option("terminal", "below", 80, maturity = 2),
                        local_vol(100, 0.02, smile), n = 100)), "maturity \\(2\\) is at most the surface's last maturity 1"),
    list(quote(price_mc(digital_option("terminal", "below", 80), local_vol(100, 0.02, smile),
                        n = 100, sensitivities = TRUE)), "`sensitivities` must be FALSE under local volatility"),
    list(quote(closed_form(digital_option("maximum", "above", 130), local_vol(100, 0.02, smile))),
         "a barrier digital watched continuously under local volatility"),
    list(quote(closed_form(digital_option("average", "above", 130), local_vol(100, 0.02, smile))),
         "`option` must be a terminal, one-touch"))
  before <- seed_after(3, NULL)
  for (case in cases) {
    info <- deparse(case[[1]])[1]
    set.seed(3)
    expect_match(error_message(eval(case[[1]])), case[[2]], info = info)
    expect_identical(get(".Random.seed", envir = globalenv()), before, info = info)
  }
})

test_that("SVI reproduces an SVI grid, and the surface interpolates linearly in total variance", {
  vols <- svi_grid(smile_maturities, smile_strikes)
  expect_lt(max(abs(smile$quotes$error_points)), 1e-6)
  expect_equal(predict(smile, rep(smile_maturities, each = 9), rep(smile_strikes, 3)),
               as.vector(t(vols)), tolerance = 1e-9)
  # halfway between two maturities at fixed log-moneyness
  k <- c(-0.3, 0, 0.2)
  forward <- function(T) 100 * exp(0.02 * T)
  w <- function(T, k) predict(smile, T, forward(T) * exp(k), type = "total_variance")
  expect_equal(w(0.75, k), (w(0.5, k) + w(1, k)) / 2, tolerance = 1e-12)
  expect_equal(w(0.125, k), w(0.25, k) / 2, tolerance = 1e-12)
  expect_true(all(smile$checks$least_g > 0))
  expect_true(all(smile$checks$least_calendar_gap[-1] > 0))
  # the same quotes fit the same surface: no random start
  again <- implied_surface(smile_maturities, smile_strikes, vols, spot = 100, rate = 0.02)
  expect_identical(again$svi, smile$svi)
  expect_match(format(smile), "fit error .* vol points", all = FALSE)
  grDevices::pdf(NULL)
  expect_identical(plot(smile), smile)
  grDevices::dev.off()
  expect_s3_class(summary(smile), "summary.corvane_surface")
  expect_equal(nrow(summary(smile)$maturities), 3L)
})

test_that("a flat surface is Black-Scholes: its local variance and its digitals", {
  model <- local_vol(100, 0.02, flat, dividend = 0.01)
  expect_equal(model$table$variance, rep(0.04, length(model$table$variance)), tolerance = 1e-12)
  expect_equal(model$table$floored + model$table$capped, 0)
  bs <- black_scholes(100, 0.02, 0.2, dividend = 0.01)
  for (side in c("above", "below")) for (strike in c(40, 100, 180)) {
    option <- digital_option("terminal", side, strike, maturity = 0.8)
    expect_equal(closed_form(option, model)$price, closed_form(option, bs)$price,
                 tolerance = 1e-10, info = paste(side, strike))
  }
  # the barrier digitals' backward equation against the reflection formulas
  barriers <- list(list("minimum", "below", 80, "expiry"), list("minimum", "below", 60, "hit"),
                   list("maximum", "above", 150, "expiry"), list("maximum", "below", 120, "expiry"),
                   list("minimum", "above", 85, "expiry"), list("range", "inside", c(80, 125), "expiry"),
                   list("minimum", "below", 101, "hit"))
  for (b in barriers) {
    option <- digital_option(b[[1]], b[[2]], b[[3]], maturity = 0.8, monitoring = "continuous",
                             payment = b[[4]])
    pde <- closed_form(option, model)
    expect_equal(pde$price, closed_form(option, bs)$price, tolerance = 1e-3,
                 info = paste(b[[1]], b[[2]], b[[3]][1], b[[4]]))
  }
  # its paths are Black-Scholes paths drawn from the same normals
  set.seed(8)
  lv <- simulate_paths(model, n = 4, maturity = 0.8, steps = 16)
  set.seed(8)
  exact <- simulate_paths(bs, n = 4, maturity = 0.8, steps = 16)
  expect_equal(lv$S, exact$S, tolerance = 1e-12)
})

test_that("Dupire's local variance meets finite differences of the surface's call prices", {
  # sigma^2(T, K) = 2 (dC/dT + (r - q) K dC/dK + q C) / (K^2 d2C/dK2)
  call <- function(T, K) {
    F <- 100 * exp(0.02 * T)
    w <- predict(smile, T, K, type = "total_variance")
    d1 <- (log(F / K) + w / 2) / sqrt(w)
    exp(-0.02 * T) * (F * pnorm(d1) - K * pnorm(d1 - sqrt(w)))
  }
  for (T in c(0.1, 0.4, 0.8)) for (K in c(75, 100, 125)) {
    hT <- 1e-4
    hK <- 5e-4 * K
    dT <- (call(T + hT, K) - call(T - hT, K)) / (2 * hT)
    dK <- (call(T, K + hK) - call(T, K - hK)) / (2 * hK)
    dKK <- (call(T, K + hK) - 2 * call(T, K) + call(T, K - hK)) / hK^2
    expected <- 2 * (dT + 0.02 * K * dK) / (K^2 * dKK)
    k <- log(K / (100 * exp(0.02 * T)))
    expect_equal(ns$dupire_variance(smile, T, k), expected, tolerance = 1e-4,
                 info = paste(T, K))
  }
})

test_that("the compiled steps read the table as the log-Euler step with bilinear interpolation", {
  model <- local_vol(100, 0.02, smile)
  table <- model$table
  v <- matrix(table$variance, table$x_points)
  # the table's local variance at date t and log-price x, as the steps read it
  bilinear <- function(t, x) {
    at <- function(u, points) {
      u <- min(max(u, 0), points - 1)
      i <- min(floor(u), points - 2)
      c(i + 1, u - i)
    }
    a <- at(t / table$t_step, table$t_points)
    b <- at((x - table$x_start) / table$x_step, table$x_points)
    row <- function(i) v[b[1], i] + b[2] * (v[b[1] + 1, i] - v[b[1], i])
    row(a[1]) + a[2] * (row(a[1] + 1) - row(a[1]))
  }
  p <- 20L
  maturity <- 0.9
  set.seed(11)
  paths <- simulate_paths(model, n = 3, maturity = maturity, steps = p)
  set.seed(11)
  z <- t(matrix(polar_normals(3 * p), 3, p))
  dt <- maturity / p
  for (i in 1:3) {
    x <- 0
    for (k in seq_len(p)) {
      var <- bilinear((k - 1) * dt, x)
      x <- x + (0.02 - var / 2) * dt + sqrt(var * dt) * z[k, i]
    }
    expect_equal(log(paths$S[i, p + 1L] / 100), x, tolerance = 1e-12)
  }
  # the most likely path's search takes the same steps, and its gradient
  # meets central differences
  option <- digital_option("terminal", "below", 70, maturity = maturity, steps = p)
  compiled <- ns$compiled_model(model, maturity)
  contract <- ns$compiled_contract(option)
  searched <- .Call("_corvane_log_paths", compiled, contract, z, PACKAGE = "corvane")
  expect_equal(searched$log_path, log(t(paths$S) / 100), tolerance = 1e-12)
  normals <- z[, 2] * 0.5 - 0.3
  one <- harness()$h_event_constraint(compiled, contract, p, normals)
  h <- 1e-6
  numeric_gradient <- vapply(seq_len(p), function(j) {
    up <- normals
    down <- normals
    up[j] <- up[j] + h
    down[j] <- down[j] - h
    (harness()$h_event_constraint(compiled, contract, p, up)$margin -
       harness()$h_event_constraint(compiled, contract, p, down)$margin) / (2 * h)
  }, numeric(1))
  expect_equal(one$gradient, numeric_gradient, tolerance = 1e-6)
})

test_that("simulated terminal digitals agree with the smile's closed form within the runs' spread", {
  model <- local_vol(100, 0.02, smile)
  cases <- list(list(digital_option("terminal", "below", 70, maturity = 1, steps = 100), "is"),
                list(digital_option("terminal", "above", 125, maturity = 0.6, steps = 60), "is"),
                list(digital_option("terminal", "below", 85, maturity = 0.5, steps = 50), "ams"))
  set.seed(21)
  for (case in cases) {
    option <- case[[1]]
    exact <- closed_form(option, model)$price
    runs <- vapply(1:8, function(r) {
      if (case[[2]] == "is") price_is(option, model, n = 4000)$price
      else price_ams(option, model, n = 500)$price
    }, numeric(1))
    spread <- sd(runs) / sqrt(length(runs))
    expect_lt(abs(mean(runs) - exact), 4 * spread + 1e-3 * exact)
  }
})

test_that("local volatility runs are reproduced by set.seed() in every method", {
  model <- local_vol(100, 0.02, smile)
  option <- digital_option("maximum", "above", 125, maturity = 0.5, steps = 25,
                           monitoring = "continuous")
  runs <- list(function() price_mc(option, model, n = 2000)$price,
               function() price_is(option, model, n = 1000)$price,
               function() price_ams(option, model, n = 200)$price,
               function() price_digital(option, model, rel_error = 0.2)$price,
               function() price_mc(option, model, n = 500, replicates = 2)$price,
               function() price_ladder(digital_option("minimum", "below", 80, maturity = 0.5,
                                                      steps = 25), model, strikes = c(90, 80),
                                       n = 200)$price)
  for (run in runs) {
    set.seed(4)
    first <- run()
    set.seed(4)
    expect_identical(run(), first)
  }
  expect_match(format(model), "Local volatility \\(Dupire\\)")
})
