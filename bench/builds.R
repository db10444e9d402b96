# Two builds of the package side by side: each case's run timed as a whole
# process under the build of a git revision (the baseline) and under the
# working tree, alternately, with the ratio per pair (working tree over
# baseline). With --instructions the cases are also counted in instructions
# under valgrind's callgrind, which repeats to the instruction whatever else
# the machine does (R's start-up, counted by a case that prices nothing, is
# taken off). Run by hand from the package root:
#   Rscript bench/builds.R --base=REV [--runs=7] [--instructions] [--cases=a,b]
# Both builds go into a temporary library; git and (for --instructions)
# valgrind must be on the path.
source("bench/tables.R")
args <- commandArgs(trailingOnly = TRUE)
option_value <- function(name, default = NULL) {
  hit <- grep(sprintf("^--%s=", name), args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1]) else default
}
base <- option_value("base")
if (is.null(base)) stop("give the baseline revision: --base=REV")
runs <- as.integer(option_value("runs", "7"))
instructions <- "--instructions" %in% args

# ----- the cases, each a short run of one method -------------------------------
# Sized to take about a second; the counted ones (--instructions) a tenth of it.
case_code <- c(
  none = "NULL",
  ams_touch = 'price_ams(digital_option("maximum", "above", 200, steps = 252), bs, n = N(4000))',
  ams_statistic = 'price_ams(digital_option("terminal", "above", 200, steps = 252), bs, n = N(4000), score = "statistic")',
  ams_probability = 'price_ams(digital_option("maximum", "above", 200, steps = 100), bs, n = N(4000), score = "probability")',
  ams_qe = 'price_ams(digital_option("terminal", "below", 50, steps = 100), qe, n = N(3000))',
  ams_range = 'price_ams(digital_option("range", "inside", c(85, 118), 0.5, 126, monitoring = "continuous"), bs, n = N(3000))',
  ams_qe_touch = 'price_ams(digital_option("minimum", "below", 60, steps = 100, monitoring = "continuous"), qe, n = N(2000))',
  ams_average = 'price_ams(digital_option("average", "above", 140, steps = 100), qe, n = N(2000))',
  mc_touch = 'price_mc(digital_option("maximum", "above", 200, steps = 252, monitoring = "continuous"), bs, n = N(2e5))',
  mc_qe = 'price_mc(digital_option("minimum", "below", 70, steps = 100), qe, n = N(2e5))',
  is_touch = 'price_is(digital_option("maximum", "above", 200, steps = 252), bs, n = N(2e5))',
  is_qe = 'price_is(digital_option("terminal", "below", 50, steps = 50), qe, n = N(1e5))',
  ladder = 'price_ladder(digital_option("maximum", "above", 200, steps = 252), bs, strikes = c(130, 150, 170, 200), n = N(3000))',
  ams_fast = 'price_ams(digital_option("maximum", "above", 200, steps = 252), bs, n = N(8000), rng = "fast", threads = 2)',
  core = '.Call("_corvane_AMS", 1L, 5L, 2L, as.integer(N(4000)), 1, 252L, 0.01, 0.2, 100, NULL, 0L, 0.04, 200, 200, as.integer(N(400)), PACKAGE = "corvane")')
chosen <- option_value("cases")
cases <- if (is.null(chosen)) setdiff(names(case_code), "none") else strsplit(chosen, ",")[[1]]

# The script one process runs: library `lib`, case `case`, sizes scaled by `scale`.
case_script <- function(lib, case, scale) {
  c(sprintf('.libPaths(c("%s", .libPaths()))', lib),
    "suppressPackageStartupMessages(library(corvane))",
    sprintf("N <- function(n) max(2, round(n * %s))", format(scale)),
    "bs <- black_scholes(100, 0.01, 0.2)",
    "qe <- heston(100, 0.01, v0 = 0.04, rho = -0.7)",
    "set.seed(1)",
    sprintf("invisible(%s)", case_code[[case]]))
}

# ----- the two builds ------------------------------------------------------------
work <- tempfile("builds")
dir.create(work)
install <- function(source, lib) {
  dir.create(lib)
  log <- file.path(work, paste0(basename(lib), ".log"))
  status <- system2("R", c("CMD", "INSTALL", "--no-docs", "--no-multiarch",
                           paste0("--library=", lib), source), stdout = log, stderr = log)
  if (status != 0) stop("the build of ", source, " failed: see ", log)
}
exported <- file.path(work, "base")
dir.create(exported)
if (system(sprintf("git archive %s | tar -x -C %s", shQuote(base), shQuote(exported))) != 0) {
  stop("git archive of ", base, " failed")
}
tree <- file.path(work, "tree")
dir.create(tree)
tracked <- system2("git", c("ls-files", "--cached", "--others", "--exclude-standard"), stdout = TRUE)
for (f in tracked[file.exists(tracked)]) {
  dir.create(file.path(tree, dirname(f)), recursive = TRUE, showWarnings = FALSE)
  file.copy(f, file.path(tree, f))
}
libs <- c(base = file.path(work, "lib_base"), tree = file.path(work, "lib_tree"))
install(exported, libs[["base"]])
install(tree, libs[["tree"]])
revision <- system2("git", c("rev-parse", "--short", base), stdout = TRUE)
cat(sprintf("baseline %s (%s) against the working tree; %d alternating runs per case\n\n",
            base, revision, runs))

# ----- whole-process times ---------------------------------------------------------
# CPU seconds (user and system) of one process running `case` under `lib`.
process_seconds <- function(lib, case, scale = 1) {
  script <- tempfile(fileext = ".R", tmpdir = work)
  writeLines(case_script(lib, case, scale), script)
  used <- system.time(status <- system2("Rscript", script, stdout = FALSE, stderr = FALSE))
  if (status != 0) stop("case ", case, " failed under ", lib)
  used[["user.child"]] + used[["sys.child"]]
}

rows <- lapply(cases, function(case) {
  process_seconds(libs[["tree"]], case)  # warm-up
  pairs <- t(vapply(seq_len(runs), function(i) {
    c(base = process_seconds(libs[["base"]], case), tree = process_seconds(libs[["tree"]], case))
  }, numeric(2)))
  data.frame(case = case, base_cpu = stats::median(pairs[, "base"]),
             tree_cpu = stats::median(pairs[, "tree"]),
             ratio = stats::median(pairs[, "tree"] / pairs[, "base"]),
             ratio_min = min(pairs[, "tree"] / pairs[, "base"]),
             ratio_max = max(pairs[, "tree"] / pairs[, "base"]))
})
times <- do.call(rbind, rows)
cat("Whole-process CPU seconds (medians) and the ratio working tree / baseline per pair:\n")
save_bench_table(times, "builds_seconds")
print(format(times, digits = 3), row.names = FALSE)

# ----- instruction counts ------------------------------------------------------------
if (instructions) {
  counted <- function(lib, case) {
    script <- tempfile(fileext = ".R", tmpdir = work)
    log <- tempfile(fileext = ".log", tmpdir = work)
    writeLines(case_script(lib, case, 0.1), script)
    system2("R", c("-d", shQuote(sprintf("valgrind --tool=callgrind --callgrind-out-file=%s",
                                         file.path(work, "callgrind.out"))),
                   "--vanilla", "--slave", "-f", script), stdout = FALSE, stderr = log)
    as.numeric(sub(".*Collected : ([0-9]+).*", "\\1", grep("Collected :", readLines(log), value = TRUE)))
  }
  start_up <- c(base = counted(libs[["base"]], "none"), tree = counted(libs[["tree"]], "none"))
  counts <- do.call(rbind, lapply(cases, function(case) {
    b <- counted(libs[["base"]], case) - start_up[["base"]]
    w <- counted(libs[["tree"]], case) - start_up[["tree"]]
    data.frame(case = case, base = b, tree = w, ratio = w / b)
  }))
  cat("\nInstructions of each case at a tenth of its size (R's start-up taken off):\n")
  save_bench_table(counts, "builds")
  print(format(counts, digits = 4, big.mark = ","), row.names = FALSE)
}
