# Bias and standard-error calibration of the splitting estimator on
# Black-Scholes terminal digitals (S0 100, r 0.01, sigma 0.2, t 1, 20 steps),
# over independent seeds: first the compiled routine with the signed
# statistic as its score, then price_ams() with its defaults (the conditional
# score, K = n / 10). spread_over_std is the spread of the runs over their
# mean reported standard error: above 1, a single run's error is too small.
# Last, the default K against others: the spread of one run (relative
# standard deviation), its CPU seconds and the efficiency 1 / (spread^2 x s).
# Run by hand (about 2 minutes): Rscript bench/calibration.R
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(corvane)

source("tests/testthat/helper-calibration.R")

# The calibration's contract and model, for the R interface.
terminal_call <- function(strike) digital_option("terminal", "above", strike = strike, maturity = 1, steps = 20)
model <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)

# The same summary for price_ams() with its defaults.
calibrate_default <- function(n, strike, seeds) {
  option <- terminal_call(strike)
  runs <- vapply(seeds, function(seed) {
    set.seed(seed)
    fit <- price_ams(option, model, n = n)
    c(fit$price, fit$std_error)
  }, numeric(2))
  truth <- closed_form(option, model)$price
  se <- sd(runs[1, ]) / sqrt(length(seeds))
  data.frame(n = n, strike = strike, seeds = length(seeds), truth = truth,
             mean = mean(runs[1, ]), bias_pct = 100 * (mean(runs[1, ]) / truth - 1),
             z = (mean(runs[1, ]) - truth) / se,
             spread_over_std = sd(runs[1, ]) / mean(runs[2, ]))
}

# Spread and cost of price_ams() at n 100 for each K in `Ks`.
sweep_K <- function(Ks, strike, seeds) {
  option <- terminal_call(strike)
  do.call(rbind, lapply(Ks, function(K) {
    seconds <- system.time(prices <- vapply(seeds, function(seed) {
      set.seed(seed)
      price_ams(option, model, n = 100L, K = K)$price
    }, numeric(1)))[["user.self"]] / length(seeds)
    spread <- sd(prices) / mean(prices)
    data.frame(K = K, spread = spread, seconds = seconds, efficiency = 1 / (spread^2 * seconds))
  }))
}

if (sys.nframe() == 0L) {
  cat("The compiled routine, signed statistic score:\n")
  print(rbind(
    calibrate(10L, 6L, 130, seeds = 1:2000),
    calibrate(100L, 10L, 185, seeds = 1:400),
    calibrate(100L, 10L, 250, seeds = 1:600),
    calibrate(100L, 10L, 53, type = 2L, seeds = 1:200)
  ), digits = 4)
  cat("\nprice_ams() with its defaults:\n")
  print(rbind(
    calibrate_default(100L, 185, seeds = 1:400),
    calibrate_default(100L, 250, seeds = 1:600)
  ), digits = 4)
  cat("\nK at n 100, terminal above 250:\n")
  print(sweep_K(c(1L, 5L, 10L, 25L), 250, seeds = 1:300), digits = 3)
}
