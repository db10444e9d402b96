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
#           exact value, the pooled mean of the three kinds' runs (weighted
#           by the inverse of their variance)
#   sec     CPU seconds per run; eff = 1 / (spread^2 x sec)
#   vs MC   time to a 10% error against plain Monte Carlo by price_mc() (full
#           paths; the terminal digital draws only the price at maturity):
#           its cost per path measured here x (1 - P) / (P 0.1^2) paths
# Run by hand: Rscript bench/scores.R          (about 10 minutes)
#              Rscript bench/scores.R quick    (1e-6 only, fewer runs; about 3 minutes)
#              Rscript bench/scores.R heston   (the Heston lines only)
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(corvane)
source("bench/tables.R")

quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
heston_only <- "heston" %in% commandArgs(trailingOnly = TRUE)
S0 <- 100; r <- 0.01; sigma <- 0.2; t <- 1
model <- black_scholes(spot = S0, rate = r, sigma = sigma)
grids <- list(list(p = 50L, n = 200L), list(p = 252L, n = 1000L))
probabilities <- if (quick) 1e-6 else c(1e-4, 1e-6, 1e-8)
# Runs per line: the price of one run has a heavy right tail, so a spread
# from a few tens of runs is good to about 15%; more where runs are cheap and
# where the targets are set.
runs_at <- function(P, p) {
  if (quick) return(if (p > 100) 20L else 100L)
  if (p > 100) return(if (P == 1e-6) 60L else 30L)
  200L
}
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

cpu_seconds <- function(expr) {
  used <- system.time(expr)
  used[["user.self"]] + used[["sys.self"]]
}

plain_mc_seconds_per_path <- function(option, model) {
  paths <- if (option$steps > 100) 20000 else 50000
  set.seed(1)
  cpu_seconds(price_mc(option, model, n = paths)) / paths
}

splitting_runs <- function(option, model, n, score, runs) {
  vapply(seq_len(runs), function(seed) {
    set.seed(seed)
    seconds <- cpu_seconds(res <- price_ams(option, model, n = n, score = score))
    c(price = res$price, seconds = seconds)
  }, numeric(2))
}

# One line per score kind for one contract under one model; `truth` NA for
# the pooled mean of the three kinds.
compare_scores <- function(name, option, model, n, truth, runs) {
  mc_path <- plain_mc_seconds_per_path(option, model)
  results <- lapply(scores, function(score) splitting_runs(option, model, n, score, runs))
  pooled <- is.na(truth)
  if (pooled) {
    # inverse-variance weighted: a kind whose runs spread widely weighs little
    means <- vapply(results, function(x) mean(x["price", ]), numeric(1))
    weights <- vapply(results, function(x) 1 / var(x["price", ]), numeric(1))
    truth <- sum(weights * means) / sum(weights)
  }
  P_true <- truth / exp(-model$rate * option$maturity)
  ideal <- sqrt(-log(P_true) / n)
  lines <- lapply(seq_along(scores), function(i) {
    price <- results[[i]]["price", ]
    seconds <- mean(results[[i]]["seconds", ])
    spread <- sd(price) / truth
    mc_seconds <- mc_path * (1 - P_true) / (P_true * 0.1^2)
    data.frame(contract = name, p = option$steps, n = n, P = signif(P_true, 3), runs = runs,
               score = scores[i], spread = spread, ideal = ideal, over_ideal = spread / ideal,
               z = (mean(price) - truth) / (sd(price) / sqrt(runs)),
               truth = if (pooled) "pooled" else "exact",
               sec = seconds, eff = 1 / (spread^2 * seconds),
               vs_mc = mc_seconds / (seconds * (spread / 0.1)^2))
  })
  out <- do.call(rbind, lines)
  print(out, digits = 3, row.names = FALSE)
  out
}

rows <- list()
for (name in if (heston_only) character() else names(contracts)) {
  contract <- contracts[[name]]
  for (grid in grids) {
    for (P in probabilities) {
      option <- digital_option(contract$statistic, "above", strike = contract$strike(P, grid$p),
                               maturity = t, steps = grid$p)
      rows[[length(rows) + 1L]] <- compare_scores(name, option, model, grid$n,
                                                  contract$truth(option), runs_at(P, grid$p))
    }
  }
}
table <- do.call(rbind, rows)
if (!heston_only) cat("\nThe three score kinds side by side under Black-Scholes (K = n / 10)\n")
if (!heston_only) print(save_bench_table(table, "scores"), digits = 3, row.names = FALSE)

# Heston (QE, rho -0.7, v0 0.04) at the Black-Scholes strikes of P 1e-4 on 50
# steps: where the conditional score's variance is the expected average one.
heston_model <- heston(spot = S0, rate = r, v0 = 0.04, rho = -0.7, scheme = "qe")
heston_rows <- lapply(names(contracts), function(name) {
  option <- digital_option(contracts[[name]]$statistic, "above",
                           strike = contracts[[name]]$strike(1e-4, 50L), maturity = t,
                           steps = 50L)
  compare_scores(name, option, heston_model, 200L, NA_real_, runs_at(1e-4, 50L))
})
cat("\nUnder Heston QE (truth: the pooled mean of the three kinds)\n")
print(save_bench_table(do.call(rbind, heston_rows), "scores_heston"), digits = 3, row.names = FALSE)
