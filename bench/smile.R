# The smile: a stylised equity smile (5 maturities x 9 strikes from the 10-
# to the 90-delta call), fitted by implied_surface(); its fit errors; the
# local-volatility repricing of the quotes by simulation; terminal digitals
# by importance sampling against the smile's closed form at P from 1e-2 to
# 1e-6; the time of the local variance's evaluation; and the bias of the
# continuous watch's bridge at the step's starting variance.
#   Rscript bench/smile.R            (CORVANE_LIB names the library)
source("bench/helpers.R")
options(corvane.threads = 2L)

spot <- 100
rate <- 0.02
dividend <- 0.01
maturities <- c(1 / 12, 0.25, 0.5, 1, 2)
deltas <- seq(0.9, 0.1, by = -0.1)

# A stylised equity smile: at-the-money vol falling with maturity, a skew
# flattening as 1 / sqrt(T) and a little curvature, in log-moneyness.
stylised_vol <- function(T, k) {
  atm <- 0.18 + 0.04 * exp(-T)
  atm - 0.08 * k / sqrt(T) * 0.5 + 0.1 * k^2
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
days <- round(maturities * 252)
batches <- 10L
per_batch <- 20000L
set.seed(1)
sums <- list()
repriced <- timed({
  for (b in seq_len(batches)) {
    paths <- simulate_paths(model, n = per_batch, maturity = 2, steps = 504L)
    for (i in seq_along(maturities)) {
      ST <- paths$S[, days[i] + 1L]
      pay <- outer(ST, strikes[i, ], function(s, k) pmax(s - k, 0))
      key <- as.character(i)
      prev <- sums[[key]]
      add <- list(n = length(ST), s = sum(ST), ss = sum(ST^2), p = colSums(pay),
                  ps = colSums(pay * ST), pp = colSums(pay^2))
      sums[[key]] <- if (is.null(prev)) add else Map(`+`, prev, add)
    }
    rm(paths)
  }
})
rows <- list()
for (i in seq_along(maturities)) {
  a <- sums[[as.character(i)]]
  n <- a$n
  mean_s <- a$s / n
  var_s <- a$ss / n - mean_s^2
  mean_p <- a$p / n
  cov_ps <- a$ps / n - mean_p * mean_s
  beta <- cov_ps / var_s
  price <- mean_p - beta * (mean_s - forwards[i])
  var_p <- a$pp / n - mean_p^2
  se <- sqrt(pmax(var_p - beta^2 * var_s, 0) / n)
  T <- maturities[i]
  simulated <- vapply(seq_along(price), function(j) implied_from_call(forwards[i], strikes[i, j], T, price[j]),
                      numeric(1))
  fitted <- predict(surface, T, strikes[i, ])
  vega <- forwards[i] * sqrt(T) * stats::dnorm((log(forwards[i] / strikes[i, ]) + fitted^2 * T / 2) /
                                                 (fitted * sqrt(T)))
  rows[[i]] <- data.frame(maturity = T, delta = deltas, strike = strikes[i, ],
                          surface_vol = fitted, simulated_vol = simulated,
                          error_points = 100 * (simulated - fitted), mc_se_points = 100 * se / vega)
}
reprice <- do.call(rbind, rows)
cat(sprintf("Repricing by %d daily paths to 2 years: %.1f s\n", batches * per_batch, repriced$wall))
print(reprice, digits = 4, row.names = FALSE)
cat(sprintf("repricing errors (vol points): max |error| %.3f, max |error| / se %.2f\n\n",
            max(abs(reprice$error_points)), max(abs(reprice$error_points / reprice$mc_se_points))))

# ---- Terminal digitals against the smile's closed form --------------------------------
# Below-strikes at maturity 1 where the smile's probability is 1e-2 .. 1e-6,
# 6 runs of importance sampling each (252 daily steps, 20000 paths).
strike_for <- function(p) {
  f <- function(K) log(closed_form(digital_option("terminal", "below", K), model)$price * exp(rate)) - log(p)
  stats::uniroot(f, c(5, 99), tol = 1e-10)$root
}
set.seed(2)
digitals <- do.call(rbind, lapply(10^-(2:6), function(p) {
  option <- digital_option("terminal", "below", strike_for(p), maturity = 1, steps = 252L)
  exact <- closed_form(option, model)$price
  runs <- timed(vapply(1:6, function(r) price_is(option, model, n = 20000)$price, numeric(1)))
  spread <- sd(runs$value) / sqrt(length(runs$value))
  data.frame(probability = p, strike = option$strike, closed_form = exact,
             simulated = mean(runs$value), relative_spread = sd(runs$value) / mean(runs$value),
             z = (mean(runs$value) - exact) / spread, seconds_per_run = runs$wall / 6)
}))
print(digitals, digits = 4, row.names = FALSE)

# ---- The continuous watch's bridge -----------------------------------------------------
# One-touches below 80 and 70 at maturity 1 watched continuously with 25 and
# 50 steps against 500 steps (plain Monte Carlo, the same 4e5 paths' seeds).
cat("\nContinuous one-touch below, relative to 500 steps:\n")
set.seed(3)
bridge <- do.call(rbind, lapply(c(80, 70), function(K) {
  price <- function(steps) {
    price_mc(digital_option("minimum", "below", K, maturity = 1, steps = steps,
                            monitoring = "continuous"), model, n = 4e5, rng = "fast")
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
