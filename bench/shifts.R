# Importance-sampling shifts measured against references: the previous
# Heston rule (the Black-Scholes shift at the expected average volatility, on
# the price's independent noise), the large-deviation shift of the
# discretised model (importance_shift()), and cross-entropy refinements of
# it and of the zero shift on pilot paths.
#
#   Rscript bench/shifts.R           # 20 runs of n = 20000 per case and shift
#   Rscript bench/shifts.R --quick   # 6 runs of n = 10000, lighter references
#
# About 2 minutes of CPU in full (the references' splitting runs included),
# less in quick mode.
#
# Per case and shift: the mean of independent runs, its z-score against the
# reference (the standard error of the mean from the runs' spread, with the
# reference's own), the relative spread of one run, the CPU seconds of one
# run (sampling, then the shift's computation), efficiency = 1 / (relative
# variance x CPU seconds of sampling) and with the shift's seconds added
# (with_shift), and the share of runs whose largest path holds more than 10%
# of the weighted payoffs' sum of squares (heavy-tailed weights).
source("bench/helpers.R")
source("bench/tables.R")
ns <- corvane_ns

quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
runs <- if (quick) 6L else 20L
n <- if (quick) 10000L else 20000L
reference_runs <- if (quick) 6L else 40L

cpu <- function() sum(proc.time()[1:2])

# References: the closed form of terminals (the continuous-time model's;
# the discretisation's own bias is below the runs' resolution at 50 steps),
# the exact discrete one-touch under Black-Scholes, and otherwise the mean of
# independent splitting runs.
by_splitting <- splitting_reference(reference_runs, n = 2000, first_seed = 1000)
cases <- sampling_cases(c("bs_touch_260", "bs_terminal_260", "qe_touch_200", "qe_touch_212",
                          "qe_terminal_15.88", "qe_minimum_15.3", "qe_terminal_50",
                          "high_xi_terminal", "high_xi_touch_270"), by_splitting)

# The previous rule, which importance_shift() keeps for the Heston events
# whose most likely path it does not find.
previous_shift <- function(option, model) {
  if (!inherits(model, "corvane_heston")) return(importance_shift(option, model))
  ns$independent_noise_shift(option, model)
}

shift_rules <- list(
  previous = function(option, model) previous_shift(option, model),
  `large deviations` = function(option, model) importance_shift(option, model),
  `cross-entropy from LD` = function(option, model) {
    ns$cross_entropy_shift(option, model, start = importance_shift(option, model))
  },
  `cross-entropy from 0` = function(option, model) {
    ns$cross_entropy_shift(option, model, start = NULL, rounds = 8L)
  }
)

measure <- function(case, rule, truth) {
  set.seed(7)
  started <- cpu()
  shift <- shift_rules[[rule]](case$option, case$model)
  shift_seconds <- cpu() - started
  one <- vapply(seq_len(runs), function(seed) {
    set.seed(seed)
    started <- cpu()
    res <- suppressWarnings(price_is(case$option, case$model, n = n, shift = shift))
    c(res$price, cpu() - started, res$details$max_square_share)
  }, numeric(3))
  m <- mean(one[1, ])
  relative_spread <- stats::sd(one[1, ]) / m
  seconds <- mean(one[2, ])
  g3 <- function(x) formatC(x, digits = 3, format = "g")
  data.frame(case = case$label, shift = rule, reference = g3(truth[1]), mean = g3(m),
             z = sprintf("%.3g", (m - truth[1]) / sqrt(stats::var(one[1, ]) / runs + truth[2]^2)),
             rel_spread = g3(relative_spread), cpu = sprintf("%.3f", seconds),
             shift_cpu = sprintf("%.3f", shift_seconds),
             efficiency = g3(1 / (relative_spread^2 * seconds)),
             with_shift = g3(1 / (relative_spread^2 * (seconds + shift_seconds))),
             heavy = sprintf("%.2f", mean(one[3, ] > 0.1)))
}

rows <- list()
for (case in cases) {
  truth <- case$reference(case$option, case$model)
  for (rule in names(shift_rules)) rows[[length(rows) + 1L]] <- measure(case, rule, truth)
}
table <- do.call(rbind, rows)
cat(sprintf("runs = %d of n = %d per case and shift%s\n\n", runs, n, if (quick) " (quick)" else ""))
options(width = 200)
print(save_bench_table(table, "shifts"), row.names = FALSE, right = FALSE)
