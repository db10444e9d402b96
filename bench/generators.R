# Speed of the methods by generator and threads, against the floor of R's
# normal generator: every time is the median of repeated runs and is shown
# over the time R's rnorm() takes for as many normals as the run draws, both
# measured in this one process, so that the ratios hold on a machine whose
# speed drifts. Runs on any version of the package: where the methods take no
# `rng`, only R's generator is timed (the rows "before" a change).
#   Rscript bench/generators.R           # about 2 minutes
#   Rscript bench/generators.R --quick   # fewer runs
#   CORVANE_LIB=/path/to/lib Rscript bench/generators.R   # another install
.libPaths(c(normalizePath(Sys.getenv("CORVANE_LIB", ".lib")), .libPaths()))
suppressPackageStartupMessages(library(corvane))
source("bench/tables.R")
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
runs <- if (quick) 3L else 7L
has_generators <- "rng" %in% names(formals(price_ams))

# Median wall seconds of `runs` evaluations of f(), each after set.seed(i).
median_seconds <- function(f, reps = runs) {
  times <- vapply(seq_len(reps), function(i) {
    set.seed(i)
    started <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - started
  }, numeric(1))
  stats::median(times)
}

steps <- 252L
bs <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
qe <- heston(spot = 100, rate = 0.01, v0 = 0.04, rho = -0.7)
touch_bs <- digital_option("maximum", "above", strike = 260, steps = steps)
touch_qe <- digital_option("maximum", "above", strike = 200, steps = steps)

cases <- list(
  list(name = "price_is, BS one-touch, 20000 paths", normals = 20000 * steps,
       run = function(...) price_is(touch_bs, bs, n = 20000, ...)),
  list(name = "price_ams, BS one-touch, n 1000", normals = NA,
       run = function(...) price_ams(touch_bs, bs, n = 1000, ...)),
  list(name = "price_mc, BS one-touch, 1e5 paths", normals = 1e5 * steps,
       run = function(...) price_mc(touch_bs, bs, n = 1e5, ...)),
  list(name = "price_is, QE one-touch, 20000 paths", normals = 2 * 20000 * steps,
       run = function(...) price_is(touch_qe, qe, n = 20000, ...)),
  list(name = "price_ams, QE one-touch, n 1000", normals = NA,
       run = function(...) price_ams(touch_qe, qe, n = 1000, ...)),
  list(name = "price_mc, QE one-touch, 1e5 paths", normals = 2 * 1e5 * steps,
       run = function(...) price_mc(touch_qe, qe, n = 1e5, ...))
)
settings <- list(list(label = "r", args = list()))
if (has_generators) {
  settings <- c(settings, list(list(label = "fast, 1 thread", args = list(rng = "fast", threads = 1L)),
                               list(label = "fast, 2 threads", args = list(rng = "fast", threads = 2L))))
}

cat(sprintf("corvane %s, %s; median of %d runs, wall seconds\n", packageVersion("corvane"),
            if (has_generators) "generators r and fast" else "R's generator only", runs))
rows <- list()
for (case in cases) {
  quiet_run <- function(args) suppressWarnings(do.call(case$run, args))
  floor <- if (is.na(case$normals)) NA else median_seconds(function() stats::rnorm(case$normals))
  base <- NA
  for (s in settings) {
    seconds <- median_seconds(function() quiet_run(s$args))
    if (is.na(base)) base <- seconds
    rows[[length(rows) + 1L]] <- data.frame(
      case = case$name, generator = s$label, seconds = seconds,
      over_rnorm = if (is.na(floor)) NA else seconds / floor,
      speedup = base / seconds, stringsAsFactors = FALSE)
  }
}
table <- do.call(rbind, rows)
table$seconds <- signif(table$seconds, 3)
table$over_rnorm <- signif(table$over_rnorm, 3)
table$speedup <- signif(table$speedup, 3)
print(save_bench_table(table, "generators"), row.names = FALSE, right = FALSE)
cat("\nover_rnorm: the run's time over rnorm() for as many normals (NA where the count varies);\n",
    "speedup: over R's generator in the same process.\n", sep = "")
