# Efficiency of the splitting estimator against plain Monte Carlo, both run in
# this process on the same Black-Scholes terminal digital (S0 100, r 0.01,
# sigma 0.2, t 1, p 20). Efficiency is 1 / (variance x seconds): the ratio says
# how many times less time the splitting estimator needs for the same error.
# The splitting variance is the spread of independent runs of the compiled
# routine _corvane_AMS (signed statistic score, n 100, K 10), not its
# reported standard error; plain Monte Carlo's is the binomial one, at its
# time per path on the same simulator (_corvane_simulate_AMS).
# Run by hand: Rscript bench/ams_vs_mc.R
source("bench/helpers.R")
source("bench/tables.R")

S0 <- 100; r <- 0.01; sigma <- 0.2; t <- 1; p <- 20L
model <- black_scholes(spot = S0, rate = r, sigma = sigma)

plain_mc_seconds_per_path <- function(paths = 200000L) {
  set.seed(1)
  run <- timed({
    S <- .Call("_corvane_simulate_AMS", 1L, paths, t, p, r, sigma, S0, NULL, 0L, 0.04,
               PACKAGE = "corvane")$S
    mean(S[, p + 1L] > 150)
  })
  run$wall / paths
}

ams_runs <- function(strike, n, K, seeds) {
  run <- timed(vapply(seeds, function(seed) {
    set.seed(seed)
    .Call("_corvane_AMS", 1L, 1L, 2L, n, t, p, r, sigma, S0, NULL, 0L, 0.04,
          strike, strike, K, PACKAGE = "corvane")$price
  }, numeric(1)))
  list(variance = var(run$value), seconds = run$wall / length(seeds))
}

mc_path <- plain_mc_seconds_per_path()
rows <- lapply(c(150, 185, 250), function(strike) {
  truth <- closed_form(digital_option("terminal", "above", strike, t, p), model)$price
  P <- truth / exp(-r * t)
  mc_variance_per_path <- exp(-2 * r * t) * P * (1 - P)
  ams <- ams_runs(strike, 100L, 10L, 1:300)
  data.frame(strike = strike, probability = P, ams_seconds_per_run = ams$seconds,
             efficiency_ratio = (mc_variance_per_path * mc_path) / (ams$variance * ams$seconds))
})
print(save_bench_table(do.call(rbind, rows), "ams_vs_mc"), digits = 3)
