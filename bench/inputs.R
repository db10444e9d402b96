# The trader's inputs measured: a calibrated Heston model, an FX one-touch
# watched continuously and paid at hit, a narrow double no-touch, and the
# Heston bridge against a fine grid. Each method's mean over independent
# runs against the reference (z from the runs' spread), the relative spread
# of one run, CPU seconds per run and efficiency 1 / (relative variance x
# CPU seconds).
#   Rscript bench/inputs.R [quick]
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(corvane)
source("bench/tables.R")

quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
runs <- if (quick) 6L else 24L

cpu <- function(expr) {
  started <- proc.time()
  value <- force(expr)
  list(value = value, seconds = sum((proc.time() - started)[c("user.self", "sys.self")]))
}

measure <- function(label, method, price, truth) {
  timed <- lapply(seq_len(runs), function(seed) {
    set.seed(seed)
    cpu(suppressWarnings(price()))
  })
  prices <- vapply(timed, function(t) t$value$price, numeric(1))
  seconds <- mean(vapply(timed, `[[`, numeric(1), "seconds"))
  statuses <- vapply(timed, function(t) if (is.null(t$value$status)) "ok" else t$value$status, "")
  relvar <- stats::var(prices) / mean(prices)^2
  data.frame(case = label, method = method, reference = signif(truth, 4),
             mean = signif(mean(prices), 4),
             z = round((mean(prices) - truth) / (stats::sd(prices) / sqrt(runs)), 2),
             rel_spread = signif(sqrt(relvar), 3), seconds = signif(seconds, 3),
             efficiency = signif(1 / (relvar * seconds), 3),
             not_ok = sum(statuses != "ok"))
}

rows <- list()
add <- function(x) rows[[length(rows) + 1L]] <<- x

# A calibrated Heston model: a crash put near 1e-6 and a one-touch.
calibrated <- heston(100, 0.01, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.06, xi = 0.8)
crash <- digital_option("terminal", "below", 32, steps = 50)
truth <- closed_form(crash, calibrated)$price
add(measure("calibrated Heston, terminal below 32", "splitting",
            function() price_ams(crash, calibrated, n = 1000), truth))
add(measure("calibrated Heston, terminal below 32", "importance sampling",
            function() price_is(crash, calibrated, n = 20000), truth))
add(measure("calibrated Heston, terminal below 32", "plain Monte Carlo",
            function() price_mc(crash, calibrated, n = if (quick) 1e5 else 1e6), truth))

# An FX one-touch: EUR/USD, continuous, paid at hit, near 1e-6.
eurusd <- black_scholes(1.08, rate = 0.045, sigma = 0.07, dividend = 0.03)
fx <- digital_option("maximum", "above", 1.38, maturity = 0.5, steps = 63,
                     monitoring = "continuous", payment = "hit")
truth <- closed_form(fx, eurusd)$price
add(measure("FX one-touch at hit", "splitting", function() price_ams(fx, eurusd, n = 1000), truth))
add(measure("FX one-touch at hit", "importance sampling", function() price_is(fx, eurusd), truth))
add(measure("FX one-touch at hit", "plain Monte Carlo",
            function() price_mc(fx, eurusd, n = if (quick) 1e5 else 1e6), truth))

# A narrow double no-touch near 1e-6: splitting against plain Monte Carlo.
bs <- black_scholes(100, 0.01, 0.2)
dnt <- digital_option("range", "inside", c(96, 104), maturity = 0.5, steps = 50,
                      monitoring = "continuous")
truth <- closed_form(dnt, bs)$price
add(measure("double no-touch (96, 104)", "splitting", function() price_ams(dnt, bs, n = 1000), truth))
add(measure("double no-touch (96, 104)", "plain Monte Carlo",
            function() price_mc(dnt, bs, n = if (quick) 1e5 else 1e6), truth))

table <- do.call(rbind, rows)
print(save_bench_table(table, "inputs"), row.names = FALSE)

# Plain Monte Carlo's efficiency from its exact binomial variance, where its
# runs see too few paying paths to measure it.
binomial <- function(row, n) {
  p <- row$reference
  seconds <- row$seconds
  1 / ((1 - p) / (p * n) * seconds)
}
cat("\nplain Monte Carlo efficiency from the binomial variance:\n")
for (i in which(table$method == "plain Monte Carlo")) {
  cat(sprintf("  %s: %.3g\n", table$case[i], binomial(table[i, ], if (quick) 1e5 else 1e6)))
}

# The Heston bridge: a one-touch watched continuously on 20 steps against
# the same on 400 steps, with and without correlation (QE).
cat("\nHeston bridge on a coarse grid against a fine one (plain Monte Carlo, 1e5 paths):\n")
for (rho in c(0, -0.7)) {
  mod <- heston(100, 0.01, v0 = 0.04, rho = rho, kappa = 1.5, theta = 0.06, xi = 0.5)
  at <- function(steps) {
    set.seed(1)
    price_mc(digital_option("maximum", "above", 125, steps = steps, monitoring = "continuous"),
             mod, n = if (quick) 2e4 else 1e5)
  }
  coarse <- at(20)
  fine <- at(400)
  cat(sprintf("  rho %4.1f: 20 steps %.4f (%.4f), 400 steps %.4f (%.4f), ratio %.3f\n", rho,
              coarse$price, coarse$std_error, fine$price, fine$std_error, coarse$price / fine$price))
}
