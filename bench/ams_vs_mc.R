# Efficiency of the splitting estimator against plain Monte Carlo, both run in
# this process on the same Black-Scholes terminal digital (S0 100, r 0.01,
# sigma 0.2, t 1, p 20). Efficiency is 1 / (variance x seconds): the ratio says
# how many times less time the splitting estimator needs for the same error.
# The splitting variance is the spread of independent runs, not the reported
# standard error. Run by hand: Rscript bench/ams_vs_mc.R
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(corvane)
source("tests/testthat/helper-calibration.R")

S0 <- 100; r <- 0.01; sigma <- 0.2; t <- 1; p <- 20L

plain_mc_seconds_per_path <- function(paths = 200000L) {
  set.seed(1)
  seconds <- system.time({
    S <- .Call("_corvane_simulate_AMS", 1L, paths, t, p, r, sigma, S0, NULL, 0L, 0.04,
               PACKAGE = "corvane")$S
    mean(S[, p + 1L] > 150)
  })[["elapsed"]]
  seconds / paths
}

ams_runs <- function(strike, n, K, seeds) {
  seconds <- system.time(
    prices <- vapply(seeds, function(seed) {
      set.seed(seed)
      .Call("_corvane_AMS", 1L, 1L, 2L, n, t, p, r, sigma, S0, NULL, 0L, 0.04,
            strike, strike, K, PACKAGE = "corvane")$price
    }, numeric(1))
  )[["elapsed"]]
  list(variance = var(prices), seconds = seconds / length(seeds))
}

mc_path <- plain_mc_seconds_per_path()
rows <- lapply(c(150, 185, 250), function(strike) {
  truth <- bs_digital_price(1L, S0, strike, r, sigma, t)
  mc_variance_per_path <- exp(-2 * r * t) * (truth / exp(-r * t)) * (1 - truth / exp(-r * t))
  ams <- ams_runs(strike, 100L, 10L, 1:300)
  data.frame(strike = strike, probability = truth / exp(-r * t),
             ams_seconds_per_run = ams$seconds,
             efficiency_ratio = (mc_variance_per_path * mc_path) / (ams$variance * ams$seconds))
})
print(do.call(rbind, rows), digits = 3)
