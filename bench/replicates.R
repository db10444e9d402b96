# Replicated splitting estimates of a deep out-of-the-money Black-Scholes
# digital (terminal call, S0 100, strike 250, r 0.01, sigma 0.2, t 1, 20 steps,
# statistic score, target = strike; P = 1.8e-6). Run by hand after setup:
#   Rscript bench/replicates.R coverage   # 95% interval coverage over seeds
#   Rscript bench/replicates.R speedup    # wall time, 2 workers over 1
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(corvane)
source("bench/tables.R")

model <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
call_250 <- digital_option("terminal", "above", strike = 250, steps = 20)
truth <- closed_form(call_250, model)$price

price <- function(n, K, replicates = 1L) {
  price_ams(call_250, model, n = n, K = K, score = "statistic", replicates = replicates)
}

# Coverage of the 95% interval (a single run's own normal interval, or the
# replicates' t interval) over independent seeds.
coverage <- function(label, seeds, n, K, replicates = 1L) {
  started <- proc.time()[["elapsed"]]
  ci <- vapply(seeds, function(seed) {
    set.seed(seed)
    res <- price(n, K, replicates)
    c(res$conf_int, res$price)
  }, numeric(3))
  p <- mean(ci[1, ] <= truth & truth <= ci[2, ])
  data.frame(estimate = label, seeds = length(seeds), coverage = p,
             coverage_se = sqrt(p * (1 - p) / length(seeds)),
             below = mean(ci[2, ] < truth), above = mean(ci[1, ] > truth),
             mean_rel_width = mean(ci[2, ] - ci[1, ]) / truth,
             bias_pct = 100 * (mean(ci[3, ]) / truth - 1),
             seconds = proc.time()[["elapsed"]] - started)
}

# Wall time of `R` replicates (n 10000, K 100) under multisession with 1 and 2
# workers, alternating, each plan's workers started before the timing.
speedup <- function(R = 12L, n = 10000L, K = 100L, repeats = 3L) {
  times <- NULL
  for (rep in seq_len(repeats)) {
    for (workers in c(1L, 2L)) {
      future::plan(future::multisession, workers = I(workers))
      invisible(future::value(future::future(NULL)))
      set.seed(rep)
      wall <- system.time(res <- price(n, K, R))[["elapsed"]]
      load <- as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])
      times <- rbind(times, data.frame(repeat_no = rep, workers = workers, replicates = R,
                                       seconds = wall, price = res$price, load_1min = load))
    }
    future::plan(future::sequential)
  }
  times
}

if (sys.nframe() == 0L) {
  what <- commandArgs(trailingOnly = TRUE)
  if ("coverage" %in% what) {
    print(save_bench_table(rbind(
      coverage("one run, n 100, K 10", 1:2000, 100L, 10L),
      coverage("one run, n 1000, K 10", 10001:11000, 1000L, 10L),
      coverage("one run, n 1000, K 100", 20001:21000, 1000L, 100L),
      coverage("10 replicates of n 100, K 10", 30001:31000, 100L, 10L, 10L),
      coverage("30 replicates of n 100, K 10", 40001:40500, 100L, 10L, 30L),
      coverage("10 replicates of n 1000, K 100", 50001:50500, 1000L, 100L, 10L),
      coverage("30 replicates of n 1000, K 100", 60001:60300, 1000L, 100L, 30L)
    ), "replicates_coverage"), digits = 3)
  }
  if ("speedup" %in% what) {
    times <- speedup()
    print(save_bench_table(times, "replicates"), digits = 4)
    ratio <- times$seconds[times$workers == 1L] / times$seconds[times$workers == 2L]
    cat(sprintf("speedup of 2 workers over 1: %s (median %.2f; fastest over fastest %.2f)\n",
                paste(sprintf("%.2f", ratio), collapse = ", "), stats::median(ratio),
                min(times$seconds[times$workers == 1L]) / min(times$seconds[times$workers == 2L])))
  }
}
