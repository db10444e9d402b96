# Conditioning on the variance path (?conditioning) against the payoff
# itself, for importance sampling and plain Monte Carlo on Heston terminal
# digitals: over independent runs (seeds 1..runs), the share of runs the tail
# diagnostic flags, the misses of the 95% interval below and above the
# Heston transform's price, the spread of the estimates, the CPU seconds of a
# run, the efficiency 1 / (relative variance x seconds) and the seconds to a
# 1% relative error. Run by hand from the package root after setup:
#   Rscript bench/conditioning.R          # 100 runs a case and method (about 10 minutes)
#   Rscript bench/conditioning.R --quick  # 20 runs
source("bench/helpers.R")
source("bench/tables.R")
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
runs <- if (quick) 20L else 100L
options(width = 200)

calibrated <- heston(100, 0.02, v0 = 0.04, rho = -0.75, kappa = 1.2, theta = 0.05, xi = 0.9)
cases <- list(
  list(label = "QE put 15.88, 50 steps", model = sampling_models$QE, strike = 15.88, steps = 50L),
  list(label = "QE put 50, 50 steps", model = sampling_models$QE, strike = 50, steps = 50L),
  list(label = "QE call 200, 50 steps", model = sampling_models$QE, strike = 200, steps = 50L,
       side = "above"),
  list(label = "high-xi put 1.96, 50 steps", model = sampling_models$`high-xi`, strike = 1.96,
       steps = 50L),
  list(label = "xi 0.9 put 40, 252 steps", model = calibrated, strike = 40, steps = 252L))
methods <- list(
  "importance sampling" = function(option, model, conditional) {
    price_is(option, model, n = 20000L, conditional = conditional)
  },
  "plain Monte Carlo" = function(option, model, conditional) {
    price_mc(option, model, n = 2e5, conditional = conditional)
  })

rows <- list()
for (cs in cases) {
  option <- digital_option("terminal", if (is.null(cs$side)) "below" else cs$side, cs$strike, 1,
                           cs$steps)
  truth <- closed_form(option, cs$model)$price
  for (method in names(methods)) for (conditional in c(FALSE, TRUE)) {
    if (method == "plain Monte Carlo" && truth < 1e-4) next  # no paying paths to speak of
    results <- lapply(seq_len(runs), function(seed) {
      set.seed(seed)
      timed(suppressWarnings(methods[[method]](option, cs$model, conditional)))
    })
    price <- vapply(results, function(r) r$value$price, numeric(1))
    se <- vapply(results, function(r) r$value$std_error, numeric(1))
    ok <- vapply(results, function(r) r$value$status == "ok", logical(1))
    cpu <- mean(vapply(results, `[[`, numeric(1), "cpu"))
    relative_variance <- stats::var(price) / truth^2
    rows[[length(rows) + 1L]] <- data.frame(
      case = cs$label, method = method, conditional = conditional, P = signif(truth, 3),
      flagged = sprintf("%d/%d", sum(!ok), runs),
      misses = sprintf("%d:%d", sum(ok & price + 1.96 * se < truth),
                       sum(ok & price - 1.96 * se > truth)),
      z = round((mean(price) - truth) / (stats::sd(price) / sqrt(runs)), 2),
      rel_spread = signif(sqrt(relative_variance), 3), cpu = signif(cpu, 3),
      efficiency = signif(1 / (relative_variance * cpu), 3),
      seconds_to_1pc = signif(relative_variance * cpu / 1e-4, 3))
  }
}
cat(sprintf("Heston terminal digitals, %d independent runs a row (importance sampling n 20000,",
            runs), "plain Monte Carlo n 2e5; misses below:above the transform's price among",
    "unflagged runs)\n\n")
print(save_bench_table(do.call(rbind, rows), "conditioning"), row.names = FALSE)
