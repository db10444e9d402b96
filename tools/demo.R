# Prices a deep out-of-the-money Black-Scholes digital by adaptive multilevel
# splitting and sets it against its closed form.
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(corvane)

S0 <- 100; strike <- 250; r <- 0.01; sigma <- 0.2; t <- 1
d2 <- (log(S0 / strike) + (r - sigma^2 / 2) * t) / (sigma * sqrt(t))
closed_form <- exp(-r * t) * pnorm(d2)

set.seed(2026)
elapsed <- system.time(
  est <- .Call("_corvane_AMS", 1L, 1L, 2L, 1000L, t, 252L, r, sigma, S0, NULL,
               0L, 0.04, strike, strike, 10L, PACKAGE = "corvane")
)[["elapsed"]]

cat("Digital call paying 1 if S_T > 250 (S0 = 100, r = 1%, sigma = 20%, T = 1 year)\n")
cat(sprintf("  splitting estimate : %.4e  (std %.2e, n = 1000, K = 10, %.1f s)\n",
            est$price, est$std, elapsed))
cat(sprintf("  closed form        : %.4e\n", closed_form))
cat(sprintf("  relative error     : %+.1f%%\n", 100 * (est$price / closed_form - 1)))
cat(sprintf("  plain Monte Carlo would need about %.0f paths to see the event once\n",
            1 / pnorm(d2)))
