# Calibration of the splitting estimator on Black-Scholes terminal digitals
# over independent seeds, for the statistical tests.
bs_digital_price <- function(type, S0, strike, r, sigma, t) {
  d2 <- (log(S0 / strike) + (r - sigma^2 / 2) * t) / (sigma * sqrt(t))
  exp(-r * t) * pnorm(if (type == 1L) d2 else -d2)
}

calibrate <- function(n, K, strike, type = 1L, p = 20L, seeds = 1:200,
                      S0 = 100, r = 0.01, sigma = 0.2, t = 1) {
  target <- if (type == 1L) strike else -strike
  runs <- vapply(seeds, function(seed) {
    set.seed(seed)
    unlist(.Call("_corvane_AMS", 1L, type, 2L, n, t, p, r, sigma, S0, NULL, 0L,
                 0.04, target, strike, K, PACKAGE = "corvane"))
  }, numeric(2))
  truth <- bs_digital_price(type, S0, strike, r, sigma, t)
  se <- sd(runs[1, ]) / sqrt(length(seeds))
  data.frame(n = n, K = K, strike = strike, type = type, seeds = length(seeds),
             truth = truth, mean = mean(runs[1, ]), bias_pct = 100 * (mean(runs[1, ]) / truth - 1),
             z = (mean(runs[1, ]) - truth) / se,
             spread_over_std = sd(runs[1, ]) / mean(runs[2, ]))
}
