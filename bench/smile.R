# The smile: a stylised equity smile (5 maturities x 9 strikes from the 10-
# to the 90-delta call), fitted by implied_surface(); its fit errors; the
# local-volatility repricing of the quotes by simulation; terminal digitals
# by importance sampling against the smile's closed form at P from 1e-2 to
# 1e-6; the time of the local variance's evaluation; and the bias of the
# continuous watch's bridge at the step's starting variance.
#   Rscript bench/smile.R            (CORVANE_LIB names the library)
source("bench/helpers.R")
options(corvane.threads = 2L, width = 150)

spot <- 100
rate <- 0.02
dividend <- 0.01
maturities <- c(1 / 12, 0.25, 0.5, 1, 2)
deltas <- seq(0.9, 0.1, by = -0.1)

# A stylised equity smile in log-moneyness k: the at-the-money vol falling
# with maturity, a skew over a width growing as sqrt(T) and a smile, both
# bounded in the wings (not an SVI shape, so the fit is not exact).
stylised_vol <- function(T, k) {
  width <- 0.3 * sqrt(T)
  0.18 + 0.04 * exp(-T) - 0.06 * tanh(k / width) + 0.03 * (1 - 1 / cosh(k / width))
}
forwards <- spot * exp((rate - dividend) * maturities)
# the strike of each call delta (undiscounted forward delta) at the
# at-the-money vol, then the quote at that strike
strikes <- t(vapply(seq_along(maturities), function(i) {
  T <- maturities[i]
  s <- stylised_vol(T, 0)
  forwards[i] * exp(-s * sqrt(T) * stats::qnorm(deltas) + s^2 * T / 2)
}, numeric(length(deltas))))
vols <- t(vapply(seq_along(maturities), function(i) {
  stylised_vol(maturities[i], log(strikes[i, ] / forwards[i]))
}, numeric(length(deltas))))

fit <- timed(implied_surface(maturities, strikes, vols, spot = spot, rate = rate,
                             dividend = dividend))
surface <- fit$value
cat(sprintf("SVI fit of %d quotes: %.2f s\n", length(vols), fit$wall))
print(surface)
errors <- abs(surface$quotes$error_points)
cat(sprintf("fit errors (vol points): max %.4f, rms %.4f\n\n", max(errors), sqrt(mean(errors^2))))

# ---- The local variance's evaluation -------------------------------------------------
made <- timed(local_vol(spot, rate, surface, dividend = dividend))
model <- made$value
print(model)
table <- model$table
cat(sprintf(paste("local_vol(): %.3f s for a table of %d dates x %d log-prices (%.2f us a point);",
                  "floored %d, capped %d\n\n"),
            made$wall, table$t_points, table$x_points,
            1e6 * made$wall / (table$t_points * table$x_points), table$floored, table$capped))
set.seed(9)
run <- timed(price_mc(digital_option("terminal", "below", 80, maturity = 1, steps = 252L), model,
                      n = 10000))
cat(sprintf("its ratio to one plain Monte Carlo run of 10000 daily paths over a year (%.2f s): %.2f\n\n",
            run$wall, made$wall / run$wall))

# ---- Repricing the quotes by simulation ----------------------------------------------
# Calls at every quote from one set of daily paths, with the terminal price
# as a control variate (its mean is the forward), inverted to implied vols.
black_call <- function(F, K, T, vol) {
  d1 <- (log(F / K) + vol^2 * T / 2) / (vol * sqrt(T))
  F * stats::pnorm(d1) - K * stats::pnorm(d1 - vol * sqrt(T))
}
implied_from_call <- function(F, K, T, price) {
  stats::uniroot(function(v) black_call(F, K, T, v) - price, c(1e-3, 3), tol = 1e-12)$root
}
# Paths on `per_day` steps a day to the `last` maturities; the calls of
# each quote at those maturities, against the surface's vols.
reprice_quotes <- function(last, per_day, batches = 10L, per_batch = 20000L) {
  which_maturities <- seq_len(last)
  horizon <- maturities[last]
  steps <- as.integer(round(horizon * 252 * per_day))
  columns <- round(maturities[which_maturities] * 252 * per_day) + 1L
  sums <- list()
  for (b in seq_len(batches)) {
    paths <- simulate_paths(model, n = per_batch, maturity = horizon, steps = steps)
    for (i in which_maturities) {
      ST <- paths$S[, columns[i]]
      pay <- outer(ST, strikes[i, ], function(s, k) pmax(s - k, 0))
      add <- list(n = length(ST), s = sum(ST), ss = sum(ST^2), p = colSums(pay),
                  ps = colSums(pay * ST), pp = colSums(pay^2))
      key <- as.character(i)
      sums[[key]] <- if (is.null(sums[[key]])) add else Map(`+`, sums[[key]], add)
    }
    rm(paths)
  }
  do.call(rbind, lapply(which_maturities, function(i) {
    a <- sums[[as.character(i)]]
    n <- a$n
    mean_s <- a$s / n
    var_s <- a$ss / n - mean_s^2
    mean_p <- a$p / n
    beta <- (a$ps / n - mean_p * mean_s) / var_s
    price <- mean_p - beta * (mean_s - forwards[i])
    se <- sqrt(pmax(a$pp / n - mean_p^2 - beta^2 * var_s, 0) / n)
    T <- maturities[i]
    simulated <- vapply(seq_along(price), function(j) {
      implied_from_call(forwards[i], strikes[i, j], T, price[j])
    }, numeric(1))
    fitted <- predict(surface, T, strikes[i, ])
    vega <- forwards[i] * sqrt(T) *
      stats::dnorm((log(forwards[i] / strikes[i, ]) + fitted^2 * T / 2) / (fitted * sqrt(T)))
    data.frame(steps_a_day = per_day, maturity = T, delta = deltas, strike = strikes[i, ],
               surface_vol = fitted, simulated_vol = simulated,
               error_points = 100 * (simulated - fitted), mc_se_points = 100 * se / vega)
  }))
}
report_repricing <- function(label, run) {
  reprice <- run$value
  cat(sprintf("Repricing by %s: %.1f s\n", label, run$wall))
  print(reprice, digits = 4, row.names = FALSE)
  cat(sprintf("repricing errors (vol points): max |error| %.3f, max |error| / se %.2f\n\n",
              max(abs(reprice$error_points)), max(abs(reprice$error_points / reprice$mc_se_points))))
}
set.seed(1)
report_repricing("200000 paths, a step a day, to 2 years", timed(reprice_quotes(5L, 1L)))
set.seed(1)
report_repricing("200000 paths, 4 steps a day, to 0.5 years", timed(reprice_quotes(3L, 4L)))

# ---- Terminal digitals against the smile's closed form --------------------------------
# Below-strikes at maturity 1 where the smile's probability is 1e-2 .. 1e-6,
# 6 runs of importance sampling each (20000 paths) on 252 and on 1008 steps:
# the log-Euler step's bias shrinks with the step.
strike_for <- function(p) {
  f <- function(K) log(closed_form(digital_option("terminal", "below", K), model)$price * exp(rate)) - log(p)
  stats::uniroot(f, c(1, 99), tol = 1e-10)$root
}
set.seed(2)
digitals <- do.call(rbind, lapply(c(252L, 1008L), function(steps) do.call(rbind, lapply(10^-(2:6), function(p) {
  option <- digital_option("terminal", "below", strike_for(p), maturity = 1, steps = steps)
  exact <- closed_form(option, model)$price
  runs <- timed(vapply(1:6, function(r) price_is(option, model, n = 20000)$price, numeric(1)))
  spread <- sd(runs$value) / sqrt(length(runs$value))
  data.frame(steps = steps, probability = p, strike = option$strike, closed_form = exact,
             simulated = mean(runs$value), relative_spread = sd(runs$value) / mean(runs$value),
             z = (mean(runs$value) - exact) / spread, seconds_per_run = runs$wall / 6)
}))))
print(digitals, digits = 4, row.names = FALSE)

# ---- The continuous watch's bridge -----------------------------------------------------
# One-touches below 80 and 70 at maturity 1 watched continuously with 25 and
# 50 steps against 500 steps (plain Monte Carlo, 1e5 paths on 2 threads).
cat("\nContinuous one-touch below, relative to 500 steps:\n")
set.seed(3)
bridge <- do.call(rbind, lapply(c(80, 70), function(K) {
  price <- function(steps) {
    price_mc(digital_option("minimum", "below", K, maturity = 1, steps = steps,
                            monitoring = "continuous"), model, n = 1e5, rng = "fast", threads = 2L)
  }
  fine <- price(500L)
  do.call(rbind, lapply(c(25L, 50L), function(steps) {
    coarse <- price(steps)
    data.frame(barrier = K, steps = steps, price = coarse$price, fine = fine$price,
               relative_bias = coarse$price / fine$price - 1,
               relative_se = sqrt(coarse$std_error^2 + fine$std_error^2) / fine$price)
  }))
}))
print(bridge, digits = 4, row.names = FALSE)

# ---- One-touches against the backward equation ------------------------------------------
# Continuously watched one-touches below at maturity 1, paid at expiry, by
# importance sampling on 252 daily steps (6 runs of 20000 paths) against
# closed_form()'s Crank-Nicolson solution.
cat("\nOne-touch below (continuous), simulation against the PDE:\n")
set.seed(4)
touches <- do.call(rbind, lapply(c(75, 60, 50), function(K) {
  option <- digital_option("minimum", "below", K, maturity = 1, steps = 252L,
                           monitoring = "continuous")
  pde <- timed(closed_form(option, model))
  runs <- vapply(1:6, function(r) price_is(option, model, n = 20000)$price, numeric(1))
  spread <- sd(runs) / sqrt(length(runs))
  data.frame(barrier = K, pde = pde$value$price, pde_seconds = pde$wall, simulated = mean(runs),
             relative_difference = mean(runs) / pde$value$price - 1,
             z = (mean(runs) - pde$value$price) / spread)
}))
print(touches, digits = 4, row.names = FALSE)
