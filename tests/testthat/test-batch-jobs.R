# Replicates cut into jobs for a batch scheduler: the size of the jobs, the
# same results however the work is cut, and a real single-node Slurm
# through future.batchtools (tools/slurm.sh start).

test_that("replicates per job cover the latency and still leave every worker a job", {
  per_job <- corvane:::replicates_per_job
  cases <- list(
    # no latency: future.apply's own scheduling
    list(tasks = 100, workers = 4, latency = 0, time = 0.01, expected = NULL),
    # 1.5 s covered by 9 x 1.5 s of work: 14 replicates of 1 s, 68 of 0.2 s
    list(tasks = 1000, workers = Inf, latency = 1.5, time = 1, expected = 14L),
    list(tasks = 1e5, workers = Inf, latency = 1.5, time = 0.2, expected = 68L),
    # cheap replicates: as many as give each worker one job
    list(tasks = 100, workers = 4, latency = 1.5, time = 0.01, expected = 25L),
    list(tasks = 7, workers = 2, latency = 1.5, time = 0.001, expected = 4L),
    # a replicate too fast to time, and no worker limit: one job
    list(tasks = 50, workers = Inf, latency = 1.5, time = 0, expected = 50L),
    # slow replicates: one a job, even beyond the workers
    list(tasks = 10, workers = 100, latency = 1.5, time = 60, expected = 1L))
  for (case in cases) {
    expect_identical(per_job(case$tasks, case$workers, case$latency, case$time), case$expected,
                     label = paste(names(case), case, collapse = " "))
  }
})

test_that("rounds cut into jobs give the results and generator state of uncut ones", {
  option <- terminal("above", 150, steps = 10L)
  contracts <- list(list(mean = 1, sd = 1), list(mean = 5, sd = 2))
  cases <- function() {
    list(fixed = corvane:::replicate_prices(dummy_price, contracts, replicates = 7L),
         rounds = corvane:::replicate_prices(dummy_price, contracts[1], rel_error = 0.05,
                                             max_replicates = 40L),
         table = price_ams(contract_grid(option, strike = c(130, 150)), bs_model(), n = 30,
                           replicates = 3))
  }
  plans <- c("sequential", "multisession")
  uncut <- under_plans(42, cases, plans)
  # a latency times the first replicate here; this tiny one then sends out
  # one replicate a future wherever a replicate takes measurable time (the
  # splitting runs), else one future a worker
  cut <- withr::with_options(list(corvane.job_latency = 1e-6), under_plans(42, cases, plans))
  expect_identical(cut$sequential, uncut$sequential)
  expect_identical(cut$multisession, uncut$sequential)
  expect_gt(cut$sequential$value$rounds$contracts[[1]]$rounds, 1L)
})

test_that("a latency that is not a number of seconds is refused by name before any draw", {
  must <- "`corvane.job_latency` must be NULL or a single finite number of seconds >= 0"
  option <- terminal("above", 150, steps = 10L)
  for (latency in list(-1, "2 s", NA_real_, Inf, c(1, 2))) {
    withr::local_options(corvane.job_latency = latency)
    set.seed(1)
    before <- .Random.seed
    expect_identical(error_message(price_ams(option, bs_model(), n = 30, replicates = 3)), must,
                     label = deparse(latency))
    expect_identical(.Random.seed, before, label = deparse(latency))
  }
})

# ---- On Slurm -------------------------------------------------------------------

# Whether a Slurm controller answers with a node that takes jobs. Without a
# configuration file Slurm's commands would look the controller up in the DNS.
slurm_ready <- function() {
  conf <- Sys.getenv("SLURM_CONF", "/etc/slurm/slurm.conf")
  if (!file.exists(conf) || !nzchar(Sys.which("sinfo"))) return(FALSE)
  states <- suppressWarnings(system2("sinfo", c("-h", "-N", "-o", "%T"), stdout = TRUE,
                                     stderr = FALSE, timeout = 30))
  any(states %in% c("idle", "mixed", "allocated"))
}

# Skips without Slurm, and fails instead where CORVANE_REQUIRE_SLURM is true
# (CI, which starts it). Under the sanitizers' preloaded runtime it skips:
# the jobs and Slurm's own commands would run under it too, while the code
# they run is the one the rest of the suite checks there.
skip_unless_slurm <- function() {
  if (grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) {
    skip("Slurm jobs do not run under the sanitizers' preloaded runtime")
  }
  if (slurm_ready() && requireNamespace("future.batchtools", quietly = TRUE)) return(invisible())
  if (identical(tolower(Sys.getenv("CORVANE_REQUIRE_SLURM")), "true")) {
    stop("CORVANE_REQUIRE_SLURM is true, but there is no Slurm node taking jobs (or no ",
         "future.batchtools): start one with `bash tools/slurm.sh start`")
  }
  skip("no Slurm node taking jobs here (`bash tools/slurm.sh start` brings one up)")
}

# The jobs that future.batchtools submitted: one registry each, kept in `root`.
submitted_jobs <- function(root) {
  length(list.dirs(list.dirs(root, recursive = FALSE), recursive = FALSE))
}

test_that("replicates and a table priced through Slurm jobs are identical to sequential ones", {
  skip_unless_slurm()
  option <- terminal("above", 150, steps = 10L)
  model <- bs_model()
  cases <- function() {
    list(replicates = price_ams(option, model, n = 40, replicates = 6),
         table = price_ams(contract_grid(option, strike = c(130, 150, 170)), model, n = 40,
                           replicates = 3))
  }
  set.seed(9)
  sequential <- without_timings(cases())

  root <- withr::local_tempdir("corvane-batchtools-")
  withr::local_options(future.cache.path = root, future.delete = FALSE)
  withr::defer(future::plan(future::sequential))
  template <- system.file("templates", "slurm.tmpl", package = "corvane")
  future::plan(future.batchtools::batchtools_slurm, template = template, workers = 2L,
               resources = list(walltime = 600, memory = 512, ncpus = 1))
  set.seed(9)
  on_slurm <- without_timings(cases())
  expect_identical(on_slurm, sequential)
  expect_identical(on_slurm$table$status, rep("ok", 3))
  # 6 and 9 replicates, the first of each call timed here: the other 5 and 8
  # in jobs of at most ceiling(5 / 2) and 8 / 2 replicates, two jobs a call
  expect_identical(submitted_jobs(root), 4L)
})
