# What the benchmarks share: the installed package, a timer, and the cases
# and references that the importance-sampling benchmarks measure against.
# Sourced from the package root by the scripts beside it, after
# `bash tools/setup.sh` has installed corvane into .lib/ (or CORVANE_LIB
# names another library). Only the installed package is used: its exported
# functions, and its internals where a benchmark reads what users cannot.
.libPaths(c(normalizePath(Sys.getenv("CORVANE_LIB", ".lib"), mustWork = FALSE), .libPaths()))
suppressPackageStartupMessages(library(corvane))
corvane_ns <- asNamespace("corvane")

# ----- timing -------------------------------------------------------------------
# The value of `expr` with the wall and CPU seconds it took.
timed <- function(expr) {
  started <- proc.time()
  value <- force(expr)
  used <- proc.time() - started
  list(value = value, wall = used[["elapsed"]],
       cpu = used[["user.self"]] + used[["sys.self"]])
}

# ----- cases and their references -------------------------------------------------
# A contract of maturity 1 under `model`, labelled, with the function that
# gives its reference price and that price's standard error.
bench_case <- function(label, model, statistic, side, strike, steps, reference, ...) {
  list(label = label, model = model,
       option = digital_option(statistic, side, strike, 1, steps),
       reference = reference, ...)
}

# The digitals near 1e-6 (and one near 6e-3) on which importance sampling's
# shifts (bench/shifts.R) and its diagnostics (bench/diagnostics.R) are
# measured, a row each: the model by name (sampling_models), the contract of
# maturity 1, and the reference its runs are judged against ("closed": the
# closed form; "touch": the exact discrete one-touch; "splitting": the mean
# of independent splitting runs).
sampling_case_table <- utils::read.table(header = TRUE, stringsAsFactors = FALSE, text = "
  name                model   statistic side  strike steps reference
  bs_touch_260        BS      maximum   above 260    252   touch
  bs_terminal_260     BS      terminal  above 260    252   closed
  qe_touch_172        QE      maximum   above 172    50    splitting
  qe_touch_200        QE      maximum   above 200    50    splitting
  qe_touch_212        QE      maximum   above 212    50    splitting
  qe_touch_213        QE      maximum   above 213    50    splitting
  qe_terminal_15.88   QE      terminal  below 15.88  50    closed
  qe_terminal_50      QE      terminal  below 50     50    closed
  qe_minimum_15.3     QE      minimum   below 15.3   50    splitting
  high_xi_terminal    high-xi terminal  below 1.96   50    closed
  high_xi_touch_270   high-xi maximum   above 270    50    splitting
")
sampling_models <- list(
  BS = black_scholes(100, 0.01, 0.2),
  QE = heston(100, 0.01, v0 = 0.04, rho = -0.7),
  `high-xi` = heston(100, 0.01, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.06, xi = 0.8)
)

# The table's cases `names`, in that order, labelled by model and contract;
# `by_splitting` gives the splitting references, `...` goes to bench_case().
sampling_cases <- function(names, by_splitting, ...) {
  lapply(names, function(name) {
    row <- sampling_case_table[sampling_case_table$name == name, ]
    stopifnot(nrow(row) == 1L)
    reference <- switch(row$reference, closed = closed_reference, touch = touch_reference,
                        splitting = by_splitting)
    label <- sprintf("%s %s %s %s (%d steps)", row$model, row$statistic, row$side,
                     format(row$strike), row$steps)
    bench_case(label, sampling_models[[row$model]], row$statistic, row$side, row$strike,
               row$steps, reference, ...)
  })
}

# The closed form: exact, so its standard error is 0.
closed_reference <- function(option, model) c(closed_form(option, model)$price, 0)

# The exact price of a Black-Scholes one-touch watched at the grid dates.
touch_reference <- function(option, model) {
  probability <- corvane_ns$one_touch_discrete_probability(
    model$spot, option$strike, model$rate, model$sigma, option$maturity, option$steps, "above")
  c(exp(-model$rate) * probability, 0)
}

# A reference from `runs` independent price_ams() runs of `n` particles
# (seeds first_seed + 1, 2, ...): their mean and its standard error.
splitting_reference <- function(runs, n, first_seed) {
  function(option, model) {
    prices <- vapply(seq_len(runs), function(seed) {
      set.seed(first_seed + seed)
      price_ams(option, model, n = n)$price
    }, numeric(1))
    c(mean(prices), stats::sd(prices) / sqrt(runs))
  }
}
