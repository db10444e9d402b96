# The three score kinds side by side on Black-Scholes digitals (S0 100, r 0.01,
# sigma 0.2, t 1): the terminal call, the one-touch (maximum above) and the
# Asian digital (average above) at probabilities near 1e-4, 1e-6 and 1e-8, on
# grids of 50 steps (n 200) and 252 steps (n 1000), K the default n / 10.
#
# Per case and score kind, from independent runs (never the reported std):
#   spread  relative standard deviation of one run's price
#   ideal   sqrt(-log P / n), splitting's spread with a perfect score
#   z       (mean of the runs - truth) / (their spread / sqrt(runs)); the truth
#           is the closed form (terminal), the exact discretely monitored
#           probability (one-touch) or, for the Asian digital, which has no
#           exact value, the pooled mean of the three kinds' runs
#   sec     seconds per run; eff = 1 / (spread^2 x sec)
#   vs MC   time to a 10% error against full-path plain Monte Carlo (cost per
#           path measured here x (1 - P) / (P 0.01^2) paths)
# Run by hand: Rscript bench/scores.R          (about 10 minutes)
#              Rscript bench/scores.R quick    (1e-6 only, fewer runs)
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(corvane)

quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
S0 <- 100; r <- 0.01; sigma <- 0.2; t <- 1
model <- black_scholes(spot = S0, rate = r, sigma = sigma)
grids <- list(list(p = 50L, n = 200L), list(p = 252L, n = 1000L))
probabilities <- if (quick) 1e-6 else c(1e-4, 1e-6, 1e-8)
runs <- if (quick) 12L else 30L
scores <- c("probability", "statistic", "conditional")

# Strikes that put each contract near probability P (not discounted).
terminal_strike <- function(P, p) S0 * exp((r - sigma^2 / 2) * t - sigma * sqrt(t) * qnorm(P))

continuous_touch <- function(strike, p) {
  nu <- r - sigma^2 / 2
  b <- log(strike * exp(0.5826 * sigma * sqrt(t / p)) / S0)
  sd <- sigma * sqrt(t)
  pnorm((-b + nu * t) / sd) + exp(2 * nu * b / sigma^2) * pnorm((-b - nu * t) / sd)
}

# The average over columns 0..p, with the sum of the p prices to come taken as
# log-normal with its exact first two moments.
lognormal_average <- function(strike, p) {
  dt <- t / p
  k <- seq_len(p)
  m1 <- sum(exp(r * k * dt))
  m2 <- sum(outer(k, k, function(i, j) exp(r * (i + j) * dt + sigma^2 * pmin(i, j) * dt)))
  s2 <- log(m2 / m1^2)
  pnorm((log(S0 * m1 / ((p + 1) * strike - S0)) - s2 / 2) / sqrt(s2))
}

strike_for <- function(probability_of, P, p) {
  exp(uniroot(function(x) log(probability_of(exp(x), p)) - log(P),
              c(log(S0) + 1e-6, log(S0) + 4), tol = 1e-10)$root)
}

contracts <- list(
  terminal = list(statistic = "terminal", strike = terminal_strike,
                  truth = function(option) closed_form(option, model)$price),
  `one-touch` = list(statistic = "maximum",
                     strike = function(P, p) strike_for(continuous_touch, P, p),
                     truth = function(option) {
                       exp(-r * t) * corvane:::one_touch_discrete_probability(
                         S0, option$strike, r, sigma, t, option$steps, "above")
                     }),
  asian = list(statistic = "average",
               strike = function(P, p) strike_for(lognormal_average, P, p),
               truth = function(option) NA_real_)
)

plain_mc_seconds_per_path <- function(option) {
  paths <- if (option$steps > 100) 20000 else 50000
  set.seed(1)
  price_mc(option, model, n = paths)$elapsed / paths
}

splitting_runs <- function(option, n, score) {
  vapply(seq_len(runs), function(seed) {
    set.seed(seed)
    res <- price_ams(option, model, n = n, score = score)
    c(price = res$price, seconds = res$elapsed)
  }, numeric(2))
}

rows <- list()
for (name in names(contracts)) {
  contract <- contracts[[name]]
  for (grid in grids) {
    for (P in probabilities) {
      strike <- contract$strike(P, grid$p)
      option <- digital_option(contract$statistic, "above", strike = strike, maturity = t,
                               steps = grid$p)
      mc_path <- plain_mc_seconds_per_path(option)
      results <- lapply(scores, function(score) splitting_runs(option, grid$n, score))
      truth <- contract$truth(option)
      pooled <- is.na(truth)
      if (pooled) truth <- mean(unlist(lapply(results, function(x) x["price", ])))
      P_true <- truth / exp(-r * t)
      for (i in seq_along(scores)) {
        price <- results[[i]]["price", ]
        seconds <- mean(results[[i]]["seconds", ])
        spread <- sd(price) / truth
        mc_seconds <- mc_path * (1 - P_true) / (P_true * 0.01^2)
        rows[[length(rows) + 1L]] <- data.frame(
          contract = name, p = grid$p, n = grid$n, P = signif(P_true, 3), score = scores[i],
          spread = spread, ideal = sqrt(-log(P_true) / grid$n),
          over_ideal = spread / sqrt(-log(P_true) / grid$n),
          z = (mean(price) - truth) / (sd(price) / sqrt(runs)),
          truth = if (pooled) "pooled" else "exact",
          sec = seconds, eff = 1 / (spread^2 * seconds),
          vs_mc = mc_seconds / (seconds * (spread / 0.1)^2))
        print(rows[[length(rows)]], digits = 3, row.names = FALSE)
      }
    }
  }
}
table <- do.call(rbind, rows)
cat("\nThe three score kinds,", runs, "independent runs per line\n")
print(table, digits = 3, row.names = FALSE)
