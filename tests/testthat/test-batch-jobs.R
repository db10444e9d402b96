# Replicates cut into jobs for a batch scheduler: the size of the jobs, the
# same results however the work is cut, and a real single-node Slurm
# through future.batchtools (tools/slurm.sh start).

test_that("jobs balance their added latency against their length, one per worker at most", {
  per_job <- corvane:::replicates_per_job
  cases <- list(
    # no latency: future.apply's own scheduling
    list(tasks = 100, workers = 4, latency = 0, time = 0.01, expected = NULL),
    # a book of 10 000 contracts x 10 replicates of 0.2 s: sqrt(1e5 * 0.2 / 1.5) =
    # 115 jobs of 870 replicates, or 100 of 1000 where 100 workers take them
    list(tasks = 1e5, workers = Inf, latency = 1.5, time = 0.2, expected = 870L),
    list(tasks = 1e5, workers = 100, latency = 1.5, time = 0.2, expected = 1000L),
    # 2000 replicates of 0.065 s: 9 jobs, fewer than the 100 workers
    list(tasks = 2000, workers = 100, latency = 1.5, time = 0.065, expected = 223L),
    list(tasks = 7, workers = 2, latency = 1.5, time = 1, expected = 4L),
    # a replicate too fast to time: one job
    list(tasks = 50, workers = Inf, latency = 1.5, time = 0, expected = 50L),
    # replicates long beside the latency: one a job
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
  # a latency times the first replicate here; one this long beside the
  # replicates then sends the others out in one future, not one a worker
  cut <- withr::with_options(list(corvane.job_latency = 100), under_plans(42, cases, plans))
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
  replicates <- function() price_ams(option, model, n = 40, replicates = 6)
  table <- function() {
    price_ams(contract_grid(option, strike = c(130, 150, 170)), model, n = 100, replicates = 3)
  }
  set.seed(9)
  sequential <- without_timings(list(replicates(), table()))

  # batchtools finds its jobs by `squeue --user=$USER`, which lists none
  # where no login set USER
  if (!nzchar(Sys.getenv("USER"))) withr::local_envvar(USER = Sys.info()[["effective_user"]])
  root <- withr::local_tempdir("corvane-batchtools-")
  # registries kept to count the jobs; no finalizers, which would clean up a
  # future whose result came back once more and print an error
  withr::local_options(future.cache.path = root, future.delete = FALSE, future.finalize = FALSE)
  withr::defer(future::plan(future::sequential))
  template <- system.file("templates", "slurm.tmpl", package = "corvane")
  future::plan(future.batchtools::batchtools_slurm, template = template, workers = 2L,
               resources = list(walltime = 600, memory = 512, ncpus = 1))
  expect_identical(corvane:::job_latency(), corvane:::batch_job_latency)
  set.seed(9)
  # the first replicate of each call runs here, timed; the other 5 take one
  # job at the measured latency, the table's 8 at a latency far below their
  # time a job for each of the two workers
  alone <- without_timings(replicates())
  jobs_alone <- submitted_jobs(root)
  grid <- withr::with_options(list(corvane.job_latency = 1e-6), without_timings(table()))
  expect_identical(list(alone, grid), sequential)
  expect_identical(grid$status, rep("ok", 3))
  expect_identical(c(jobs_alone, submitted_jobs(root)), c(1L, 3L))
})
