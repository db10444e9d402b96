# The time of the large-deviation shift's search (importance_shift() under
# Heston) on one-touch digitals, the case where its date search makes it
# the most expensive, at 50 and 252 steps.
#
#   Rscript bench/shift_search.R                  # the compiled search
#   Rscript bench/shift_search.R --old=FILE       # and an R version of it
#   Rscript bench/shift_search.R --runs=21
#
# Per case: the median wall seconds of `runs` searches (default 11) and
# the hitting date found. With --old=FILE, FILE (an R/large_deviations.R
# whose large_deviation_shift() searches in R) is sourced into a scratch
# environment inside the package's namespace and timed in the same process
# (3 runs per case), with the ratio of the medians and the largest
# differences between the two searches' results: the relative difference of
# the costs, and the largest absolute difference of the shifts over the
# price's, the variance's and the uniform's normals.
source("bench/helpers.R")
source("bench/tables.R")
ns <- corvane_ns

arguments <- commandArgs(trailingOnly = TRUE)
argument <- function(name, default) {
  given <- sub(sprintf("^--%s=", name), "", grep(sprintf("^--%s=", name), arguments, value = TRUE))
  if (length(given)) given[1] else default
}
runs <- as.integer(argument("runs", "11"))
old_file <- argument("old", NA_character_)
old <- NULL
if (!is.na(old_file)) {
  old <- new.env(parent = ns)
  sys.source(old_file, envir = old)
}

models <- list(
  QE = heston(100, 0.01, v0 = 0.04, rho = -0.7),
  `high-xi` = heston(100, 0.01, v0 = 0.05, rho = -0.7, kappa = 1.5, theta = 0.06, xi = 0.8)
)
cases <- utils::read.table(header = TRUE, stringsAsFactors = FALSE, text = "
  model   statistic side  strike
  QE      maximum   above 200
  QE      maximum   above 270
  QE      minimum   below 50
  high-xi maximum   above 270
  high-xi minimum   below 45
  high-xi minimum   below 60
")

median_seconds <- function(search, option, model, times) {
  seconds <- vapply(seq_len(times), function(i) timed(search(option, model))$wall, numeric(1))
  stats::median(seconds)
}

# The largest differences between two searches' shifts.
differences <- function(a, b) {
  parts <- c("shift", "variance_shift", "uniform_shift")
  largest <- max(vapply(parts, function(p) {
    if (length(a[[p]]) != length(b[[p]])) return(Inf)
    if (length(a[[p]])) max(abs(a[[p]] - b[[p]])) else 0
  }, numeric(1)))
  cost <- abs(attr(a, "design")$cost - attr(b, "design")$cost) / attr(b, "design")$cost
  c(cost = cost, shift = largest, same_date = attr(a, "design")$date == attr(b, "design")$date)
}

rows <- list()
for (steps in c(50L, 252L)) for (i in seq_len(nrow(cases))) {
  case <- cases[i, ]
  model <- models[[case$model]]
  option <- digital_option(case$statistic, case$side, case$strike, 1, steps)
  shift <- ns$large_deviation_shift(option, model)
  row <- data.frame(case = sprintf("%s %s %s %g", case$model, case$statistic, case$side,
                                   case$strike),
                    steps = steps, date = attr(shift, "design")$date,
                    seconds = sprintf("%.4f", median_seconds(ns$large_deviation_shift, option,
                                                             model, runs)))
  if (!is.null(old)) {
    old_shift <- old$large_deviation_shift(option, model)
    old_seconds <- median_seconds(old$large_deviation_shift, option, model, 3L)
    d <- differences(shift, old_shift)
    row$old_seconds <- sprintf("%.3f", old_seconds)
    row$ratio <- sprintf("%.0f", old_seconds / as.numeric(row$seconds))
    row$old_date <- attr(old_shift, "design")$date
    row$cost_rel_diff <- sprintf("%.1e", d[["cost"]])
    row$shift_max_diff <- sprintf("%.1e", d[["shift"]])
  }
  rows[[length(rows) + 1L]] <- row
}
cat(sprintf("median wall seconds of %d searches per case%s\n\n", runs,
            if (is.null(old)) " (no --old: the R version not timed)" else
              sprintf("; the R version from %s: 3 searches", old_file)))
options(width = 200)
print(save_bench_table(do.call(rbind, rows), "shift_search"), row.names = FALSE, right = FALSE)
