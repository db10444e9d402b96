# Bias and standard-error calibration of the splitting estimator on
# Black-Scholes terminal digitals (S0 100, r 0.01, sigma 0.2, t 1, 20 steps),
# over independent seeds: first the compiled routine _corvane_AMS with the
# signed statistic as its score, then price_ams() with its defaults (the
# conditional score, K = n / 10). spread_over_std is the spread of the runs
# over their mean reported standard error: above 1, a single run's error is
# too small; z is the runs' mean against the closed form, in standard errors
# of their spread. Last, the default K against others: the spread of one run
# (relative standard deviation), its CPU seconds and the efficiency
# 1 / (spread^2 x s).
# Run by hand (about 10 seconds): Rscript bench/calibration.R
source("bench/helpers.R")
source("bench/tables.R")

model <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
terminal <- function(strike, side = "above") {
  digital_option("terminal", side, strike = strike, maturity = 1, steps = 20)
}

# One line of the calibration table from `run(seed)`, which returns a run's
# price and reported standard error, against the closed form of `option`.
calibration_row <- function(option, seeds, run, ...) {
  runs <- vapply(seeds, function(seed) {
    set.seed(seed)
    run()
  }, numeric(2))
  truth <- closed_form(option, model)$price
  se <- sd(runs[1, ]) / sqrt(length(seeds))
  data.frame(..., strike = option$strike, side = option$side, seeds = length(seeds),
             truth = truth, mean = mean(runs[1, ]),
             bias_pct = 100 * (mean(runs[1, ]) / truth - 1),
             z = (mean(runs[1, ]) - truth) / se,
             spread_over_std = sd(runs[1, ]) / mean(runs[2, ]))
}

# The compiled routine, signed statistic score (its target the signed strike).
compiled_routine <- function(n, K, strike, side = "above", seeds) {
  type <- if (side == "above") 1L else 2L
  target <- if (side == "above") strike else -strike
  calibration_row(terminal(strike, side), seeds, function() {
    unlist(.Call("_corvane_AMS", 1L, type, 2L, n, 1, 20L, model$rate, model$sigma, model$spot,
                 NULL, 0L, 0.04, target, strike, K, PACKAGE = "corvane"))
  }, n = n, K = K)
}

# price_ams() with its defaults.
package_defaults <- function(n, strike, seeds) {
  option <- terminal(strike)
  calibration_row(option, seeds, function() {
    fit <- price_ams(option, model, n = n)
    c(fit$price, fit$std_error)
  }, n = n, K = max(1L, round(n / 10)))
}

# Spread and cost of price_ams() at n 100 for each K in `Ks`.
sweep_K <- function(Ks, strike, seeds) {
  option <- terminal(strike)
  do.call(rbind, lapply(Ks, function(K) {
    run <- timed(vapply(seeds, function(seed) {
      set.seed(seed)
      price_ams(option, model, n = 100L, K = K)$price
    }, numeric(1)))
    seconds <- run$cpu / length(seeds)
    spread <- sd(run$value) / mean(run$value)
    data.frame(K = K, spread = spread, seconds = seconds, efficiency = 1 / (spread^2 * seconds))
  }))
}

cat("The compiled routine, signed statistic score:\n")
print(save_bench_table(rbind(
  compiled_routine(10L, 6L, 130, seeds = 1:2000),
  compiled_routine(100L, 10L, 185, seeds = 1:400),
  compiled_routine(100L, 10L, 250, seeds = 1:600),
  compiled_routine(100L, 10L, 53, side = "below", seeds = 1:200)
), "calibration"), digits = 4)
cat("\nprice_ams() with its defaults:\n")
print(save_bench_table(rbind(
  package_defaults(100L, 185, seeds = 1:400),
  package_defaults(100L, 250, seeds = 1:600)
), "calibration_defaults"), digits = 4)
cat("\nK at n 100, terminal above 250:\n")
print(save_bench_table(sweep_K(c(1L, 5L, 10L, 25L), 250, seeds = 1:300), "calibration_K"), digits = 3)
