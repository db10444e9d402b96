# Plain Monte Carlo, splitting (each score kind) and importance sampling side
# by side on rare digitals: terminal, one-touch (maximum above) and Asian
# (average above) under Black-Scholes, and a one-touch under Heston QE
# (rho -0.7, v0 0.04), each at P ~ 1e-4, 1e-6 and 1e-8 (S0 100, r 0.01,
# sigma 0.2, t 1, 50 monitoring steps).
#
# For each method: the mean of independent runs, their relative spread
# (sd / mean), the mean reported standard error over that spread, the time
# per run, and the efficiency 1 / (relative variance x seconds per run): how
# many runs' worth of precision one second buys. The winner of each row has
# the highest efficiency. Plain Monte Carlo cannot be run to a spread at these
# probabilities; its relative variance is the exact binomial one,
# (1 - P) / (n P), at the reference P with its measured time per path.
#
# Reference prices: the closed form (terminal), the exact discretely
# monitored one-touch where the package has it, else long splitting runs
# (independent seeds, the score kind with the smallest spread in the row). z is each method's distance from the reference in
# standard errors (from the spread of its runs, and the reference's own);
# warned is the share of runs that warned of heavy-tailed weights.
#
# Run by hand from the package root after tools/setup.sh:
#   Rscript bench/methods.R          # about 10 minutes
#   Rscript bench/methods.R quick    # about a minute, fewer and smaller runs
.libPaths(c(normalizePath(".lib"), .libPaths()))
suppressPackageStartupMessages(library(corvane))
source("bench/tables.R")

quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
runs <- if (quick) 5L else 40L
n_ams <- if (quick) 200L else 1000L
n_is <- if (quick) 5000 else 20000
reference_runs <- if (quick) 3L else 20L
reference_n <- if (quick) 1000L else 5000L
steps <- 50L

ns <- asNamespace("corvane")
score_kinds <- names(get("score_kinds", ns))
bs <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
hq <- heston(spot = 100, rate = 0.01, v0 = 0.04, rho = -0.7, scheme = "qe")

# Strikes found for the three probabilities by importance sampling.
cases <- list(
  list(label = "BS terminal", statistic = "terminal", model = bs, strikes = c(208.3, 256.1, 304.2)),
  list(label = "BS one-touch", statistic = "maximum", model = bs, strikes = c(212.5, 259.7, 307.3)),
  list(label = "BS Asian", statistic = "average", model = bs, strikes = c(155.8, 177.5, 198.3)),
  list(label = "Heston QE one-touch", statistic = "maximum", model = hq, strikes = c(173.4, 202.2, 233.1))
)

# Independent runs of one method: estimates, reported standard errors,
# seconds, and the share of runs that warned (heavy-tailed weights).
repeat_runs <- function(price, seeds) {
  out <- lapply(seeds, function(seed) {
    set.seed(seed)
    warned <- FALSE
    started <- proc.time()[["elapsed"]]
    res <- withCallingHandlers(price(), warning = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    })
    c(res$price, res$std_error, proc.time()[["elapsed"]] - started, warned)
  })
  m <- do.call(rbind, out)
  list(estimates = m[, 1], std_errors = m[, 2], seconds = mean(m[, 3]), warned = mean(m[, 4]))
}

summarise <- function(method, r, reference, reference_se) {
  est <- r$estimates
  rel_var <- var(est) / mean(est)^2
  spread_se <- sd(est) / sqrt(length(est))
  data.frame(method = method, mean = mean(est), rel_spread = sqrt(rel_var),
             se_over_spread = mean(r$std_errors) / sd(est), seconds = r$seconds,
             efficiency = 1 / (rel_var * r$seconds),
             z = (mean(est) - reference) / sqrt(spread_se^2 + reference_se^2), warned = r$warned)
}

# Seconds per path of plain Monte Carlo on this contract: the faster of
# price_mc() and a zero shift of price_is() (plain Monte Carlo on the
# simulator's paths in chunks; much the faster under Heston).
mc_seconds_per_path <- function(option, model) {
  paths <- if (quick) 2e4 else 1e5
  set.seed(1)
  by_mc <- price_mc(option, model, n = paths)$elapsed
  set.seed(1)
  by_zero_shift <- suppressWarnings(price_is(option, model, n = paths, shift = 0))$elapsed
  min(by_mc, by_zero_shift) / paths
}

exact_reference <- function(option, model) {
  if (option$statistic == "terminal") return(closed_form(option, model)$price)
  if (option$statistic == "maximum" && !is_heston_model(model) &&
      exists("one_touch_discrete_probability", ns)) {
    f <- get("one_touch_discrete_probability", ns)
    return(exp(-model$rate * option$maturity) *
             f(model$spot, option$strike, model$rate, model$sigma, option$maturity, option$steps))
  }
  NA_real_
}

is_heston_model <- function(model) inherits(model, "corvane_heston")

bench_row <- function(case, strike, level) {
  option <- digital_option(case$statistic, "above", strike = strike, steps = steps)
  seeds <- 1000L * level + seq_len(runs)
  splitting <- lapply(score_kinds, function(score) {
    repeat_runs(function() price_ams(option, case$model, n = n_ams, score = score), seeds)
  })
  names(splitting) <- score_kinds
  is_runs <- repeat_runs(function() price_is(option, case$model, n = n_is), seeds)
  reference <- exact_reference(option, case$model)
  reference_se <- 0
  reference_kind <- "exact"
  if (is.na(reference)) {
    # long runs of the score kind with the smallest relative spread in the row
    rel <- vapply(splitting, function(r) sd(r$estimates) / mean(r$estimates), numeric(1))
    best <- names(which.min(rel))
    long <- repeat_runs(function() price_ams(option, case$model, n = reference_n, score = best),
                        100000L + 1000L * level + seq_len(reference_runs))
    reference <- mean(long$estimates)
    reference_se <- sd(long$estimates) / sqrt(reference_runs)
    reference_kind <- paste("splitting", best, "n", reference_n)
  }
  probability <- reference / exp(-case$model$rate * option$maturity)
  mc_path <- mc_seconds_per_path(option, case$model)
  mc <- data.frame(method = "plain MC (binomial)", mean = NA_real_,
                   rel_spread = sqrt((1 - probability) / (n_is * probability)),
                   se_over_spread = 1, seconds = mc_path * n_is,
                   efficiency = probability / ((1 - probability) * mc_path), z = NA_real_,
                   warned = NA_real_)
  rows <- rbind(mc,
                do.call(rbind, lapply(score_kinds, function(score) {
                  summarise(paste("splitting", score), splitting[[score]], reference, reference_se)
                })),
                summarise("importance sampling", is_runs, reference, reference_se))
  best <- max(rows$efficiency, na.rm = TRUE)
  rows$winner <- ifelse(!is.na(rows$efficiency) & rows$efficiency == best, "<==", "")
  cbind(contract = case$label, strike = strike, P = signif(probability, 2),
        reference = reference_kind, ref_rel_se = signif(reference_se / reference, 2), rows)
}

options(width = 160)
cat(sprintf("runs per method %d, splitting n %d (K = n/10), importance sampling n %d, steps %d\n\n",
            runs, n_ams, n_is, steps))
table <- NULL
for (case in cases) {
  for (level in seq_along(case$strikes)) {
    row <- bench_row(case, case$strikes[level], level)
    print(row, digits = 3, row.names = FALSE)
    cat("\n")
    table <- rbind(table, row)
  }
}

# One line per row: the winner and how many times more efficient importance
# sampling is than the best splitting score kind.
winners <- do.call(rbind, lapply(split(table, interaction(table$contract, table$strike, drop = TRUE)),
                                 function(row) {
  splitting <- row[startsWith(row$method, "splitting"), ]
  data.frame(contract = row$contract[1], P = row$P[1], winner = row$method[row$winner == "<=="][1],
             is_over_best_splitting = row$efficiency[row$method == "importance sampling"] /
               max(splitting$efficiency, na.rm = TRUE),
             is_over_plain_mc = row$efficiency[row$method == "importance sampling"] /
               row$efficiency[row$method == "plain MC (binomial)"])
}))
winners <- winners[order(winners$contract, -winners$P), ]
print(save_bench_table(winners, "methods"), digits = 3, row.names = FALSE)
cat("\n")

# The target case: Black-Scholes one-touch, 252 steps, barrier 252 (P ~ 2.5e-6),
# 20 000 paths per run, against importance sampling written by hand in
# vectorised R as a user would: a constant shift that carries the mean
# log-path onto the barrier at maturity, the full likelihood ratio.
hand_is <- function(n, option, model) {
  p <- option$steps
  dt <- option$maturity / p
  mu <- model$rate - model$sigma^2 / 2
  barrier <- log(option$strike / model$spot)
  a <- (barrier - mu * option$maturity) / (model$sigma * sqrt(dt) * p)
  Z <- matrix(stats::rnorm(n * p), n, p) + a
  L <- numeric(n)
  M <- numeric(n)
  for (k in seq_len(p)) {
    L <- L + (mu * dt + model$sigma * sqrt(dt) * Z[, k])
    M <- pmax(M, L)
  }
  w <- exp(p * a^2 / 2 - a * rowSums(Z))
  x <- exp(-model$rate * option$maturity) * (M > barrier) * w
  list(price = mean(x), std_error = sd(x) / sqrt(n))
}
option <- digital_option("maximum", "above", strike = 252, steps = 252L)
target_runs <- if (quick) 5L else 30L
target <- list(`price_is` = repeat_runs(function() price_is(option, bs, n = 20000), seq_len(target_runs)),
               `by hand in R` = repeat_runs(function() hand_is(20000, option, bs), seq_len(target_runs)))
cat("BS one-touch, 252 steps, barrier 252, 20000 paths per run:\n")
for (name in names(target)) {
  r <- target[[name]]
  rel <- sd(r$estimates) / mean(r$estimates)
  cat(sprintf("  %-13s relative spread %.4f, %.2f s per run, efficiency %.0f\n", name, rel,
              r$seconds, 1 / (rel^2 * r$seconds)))
}
