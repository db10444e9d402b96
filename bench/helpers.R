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
