# Replicates as Slurm jobs through future.batchtools, on the single-node
# cluster of tools/slurm.sh, against local worker processes. Run by hand after
#   bash tools/setup.sh && bash tools/slurm.sh start
#   Rscript bench/slurm.R [workers, default nproc]
# Prints, for empty jobs, the jobs per second and the overhead per job (the
# latency that corvane's option corvane.job_latency defaults to), then the
# wall time of a book of 200 deep digitals x 10 replicates under Slurm and
# under multisession with the same number of workers, and the speed-up.
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(corvane)
source("bench/tables.R")

workers <- as.integer(commandArgs(trailingOnly = TRUE)[1])
if (is.na(workers)) workers <- parallel::detectCores()

# ---- The cluster ----------------------------------------------------------------

stop_unless_slurm <- function() {
  states <- if (file.exists("/etc/slurm/slurm.conf") && nzchar(Sys.which("sinfo"))) {
    suppressWarnings(system2("sinfo", c("-h", "-N", "-o", "%T"), stdout = TRUE, stderr = FALSE,
                             timeout = 30))
  }
  if (!"idle" %in% states) stop("no idle Slurm node: run `bash tools/slurm.sh start` first")
}

# batchtools finds its jobs by `squeue --user=$USER`, which lists none where
# no login set USER
if (!nzchar(Sys.getenv("USER"))) Sys.setenv(USER = Sys.info()[["effective_user"]])

# Slurm jobs under corvane's template, their registries in a folder of their
# own; no finalizers, which would clean up a collected future once more and
# print an error.
plan_slurm <- function(workers) {
  options(future.cache.path = registries, future.finalize = FALSE)
  future::plan(future.batchtools::batchtools_slurm, workers = workers,
               template = system.file("templates", "slurm.tmpl", package = "corvane"),
               resources = list(walltime = 3600, memory = 1024, ncpus = 1))
}

load_1min <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

wall <- function(expr) system.time(expr)[["elapsed"]]

# ---- Empty jobs ------------------------------------------------------------------

# `jobs` futures that do nothing, `repeats` times: the seconds until all were
# submitted (the calling session submits one after another) and until all
# results were back.
empty_jobs <- function(jobs = 16L, repeats = 3L) {
  plan_slurm(workers)
  rows <- lapply(seq_len(repeats), function(rep) {
    started <- proc.time()[["elapsed"]]
    futures <- lapply(seq_len(jobs), function(i) future::future(NULL))
    submitted <- proc.time()[["elapsed"]] - started
    invisible(future::value(futures))
    total <- proc.time()[["elapsed"]] - started
    data.frame(repeat_no = rep, jobs = jobs, submitted_s = submitted, total_s = total,
               jobs_per_s = jobs / total, overhead_per_job_s = total / jobs,
               load_1min = load_1min())
  })
  do.call(rbind, rows)
}

# ---- The book ------------------------------------------------------------------

model <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
# terminal calls from P 3e-5 to 1.6e-8
book <- contract_grid(digital_option("terminal", "above", strike = 250, steps = 20),
                      strike = seq(225, 300, length.out = 200))

price_book <- function() {
  set.seed(2024)
  price_ams(book, model, n = 1000, replicates = 10)
}

# The book under each plan, alternating: wall time and the jobs submitted.
book_times <- function(repeats = 2L) {
  rows <- NULL
  prices <- list()
  for (rep in seq_len(repeats)) {
    future::plan(future::multisession, workers = workers)
    invisible(future::value(future::future(NULL)))     # workers started before the clock
    seconds <- wall(prices$multisession <- price_book())
    rows <- rbind(rows, data.frame(repeat_no = rep, plan = "multisession", workers = workers,
                                   jobs = NA_integer_, seconds = seconds, load_1min = load_1min()))
    future::plan(future::sequential)
    unlink(registries, recursive = TRUE)
    plan_slurm(workers)
    options(future.delete = FALSE)                     # each job's registry kept, to count them
    seconds <- wall(prices$slurm <- price_book())
    options(future.delete = TRUE)
    jobs <- length(list.dirs(list.dirs(registries, recursive = FALSE), recursive = FALSE))
    rows <- rbind(rows, data.frame(repeat_no = rep, plan = "batchtools_slurm", workers = workers,
                                   jobs = jobs, seconds = seconds, load_1min = load_1min()))
    future::plan(future::sequential)
  }
  same <- identical(prices$slurm[c("price", "std_error", "lower", "upper")],
                    prices$multisession[c("price", "std_error", "lower", "upper")])
  list(rows = rows, identical = same, prices = prices$multisession)
}

# ---- Run -------------------------------------------------------------------------

if (sys.nframe() == 0L) {
  stop_unless_slurm()
  registries <- tempfile("corvane-bench-registries-")
  cat(sprintf("workers: %d; cores: %d\n\n", workers, parallel::detectCores()))

  empty <- empty_jobs()
  future::plan(future::sequential)
  print(save_bench_table(empty, "slurm_empty"), digits = 3)
  cat(sprintf(paste("\nempty jobs: %.2f jobs per second, %.2f s overhead per job, %.2f s of it",
                    "submitting the job (medians of %d)\n\n"),
              stats::median(empty$jobs_per_s), stats::median(empty$overhead_per_job_s),
              stats::median(empty$submitted_s / empty$jobs), nrow(empty)))

  times <- book_times()
  cat(sprintf("book: %d contracts x 10 replicates of n 1000, %.3f s a replicate on average\n",
              nrow(book), sum(times$prices$elapsed) / (10 * nrow(book))))
  print(save_bench_table(times$rows, "slurm"), digits = 3)
  slurm <- times$rows$seconds[times$rows$plan == "batchtools_slurm"]
  local <- times$rows$seconds[times$rows$plan == "multisession"]
  cat(sprintf(paste("\nspeed-up of Slurm over multisession (%d workers): %s (median %.2f);",
                    "identical prices, errors and intervals: %s\n"),
              workers, paste(sprintf("%.2f", local / slurm), collapse = ", "),
              stats::median(local / slurm), times$identical))
  unlink(registries, recursive = TRUE)
}
