# Replicated runs under worker processes: a failed worker, an interrupt and a
# time limit each end the call with a condition that says so, and leave the
# plan working for the next call. Each case runs in a child process, whose
# own workers are the ones that fail.

# In the child: the ending of `interrupted_call()` under each plan, and
# whether the next call then gives the sequential result.
next_call_after <- function(interrupted_call, plans) {
  library(corvane)
  option <- digital_option("terminal", "above", strike = 150, steps = 10)
  model <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
  next_call <- function() {
    set.seed(1)
    format(price_ams(option, model, n = 30, replicates = 4))
  }
  expected <- next_call()
  lapply(stats::setNames(plans, plans), function(plan) {
    if (plan == "multisession") future::plan(future::multisession, workers = 2L)
    ending <- tryCatch({
      interrupted_call()
      list(class = "finished")
    }, error = function(e) list(class = class(e)[1], message = conditionMessage(e)),
    interrupt = function(i) list(class = "interrupt"))
    ending$next_works <- identical(tryCatch(next_call(), error = conditionMessage), expected)
    future::plan(future::sequential)
    ending
  })
}

test_that("a failed worker is reported as such and the next call starts afresh", {
  out <- in_child(function(next_call_after) {
    main <- Sys.getpid()
    next_call_after(function() {
      corvane:::replicate_prices(function(contract) {
        if (Sys.getpid() != main) quit(save = "no")
        list(price = 1)
      }, list(list()), replicates = 4L)
    }, "multisession")
  }, list(next_call_after = next_call_after), timeout = 120)
  expect_false(out$crashed, label = out$message)
  ending <- out$value$multisession
  expect_identical(ending$class, "corvane_worker_error")
  expect_match(ending$message, paste("^the future plan failed while running replicates \\(a",
                                     "worker died, or its connection was cut\\); its workers",
                                     "were restarted, so the next call starts afresh.*The plan",
                                     "reported: MultisessionFuture"))
  expect_true(ending$next_works)
})

test_that("an interrupt and a time limit stop a long replicated run, and the next call works", {
  out <- in_child(function(next_call_after) {
    main <- Sys.getpid()
    # 10 000 replicates of 0.05 s each, the first of which to start
    # interrupts the main process
    interrupted <- next_call_after(function() {
      lock <- tempfile()
      corvane:::replicate_prices(function(contract) {
        if (dir.create(lock, showWarnings = FALSE)) tools::pskill(main, tools::SIGINT)
        Sys.sleep(0.05)
        list(price = 1)
      }, list(list()), replicates = 10000L)
    }, c("sequential", "multisession"))
    timed <- next_call_after(function() {
      setTimeLimit(elapsed = 1, transient = TRUE)
      on.exit(setTimeLimit())
      corvane:::replicate_prices(function(contract) {
        Sys.sleep(0.05)
        list(price = 1)
      }, list(list()), replicates = 10000L)
    }, c("sequential", "multisession"))
    list(interrupted = interrupted, timed = timed)
  }, list(next_call_after = next_call_after), timeout = 120)
  expect_false(out$crashed, label = out$message)
  for (plan in c("sequential", "multisession")) {
    expect_identical(out$value$interrupted[[plan]],
                     list(class = "interrupt", next_works = TRUE), label = plan)
    # the limit may strike as a future talks to its worker, which the plan
    # reports as a failed future
    timed <- out$value$timed[[plan]]
    expect_true(timed$class %in% c("simpleError", "corvane_worker_error"), label = plan)
    expect_match(timed$message, "reached elapsed time limit", label = plan)
    expect_true(timed$next_works, label = plan)
  }
})

test_that("a run stops at its next check once its round's stop file exists", {
  option <- digital_option("maximum", "above", 150, steps = 20L)
  model <- black_scholes(100, 0.01, 0.2)
  stop_file <- withr::local_tempfile()
  file.create(stop_file)
  runs <- list(
    mc = function(s) corvane:::run_mc(option, model, c(list(n = 1e5, chunk_size = 1000, sensitivities = FALSE,
                                                            conditional = FALSE), s)),
    is = function(s) corvane:::run_is(option, model, c(corvane:::importance_settings(option, model, 1e5, NULL, 1000L, FALSE), s)),
    ams = function(s) corvane:::run_ams(option, model, c(corvane:::splitting_settings(option, model, 500L, NULL, NULL, NULL),
                                                         list(sensitivities = FALSE), s)))
  for (name in names(runs)) {
    for (generator in list(list(rng = "r", threads = 1L), list(rng = "fast", threads = 2L))) {
      set.seed(1)
      res <- runs[[name]](c(generator, list(stop_file = stop_file)))
      expect_identical(res$status, "stopped", label = paste(name, generator$rng))
    }
  }
  # an abandoned round leaves the file that its replicates were given
  given <- new.env()
  expect_error(corvane:::replicate_prices(function(contract) {
    given$file <- contract$settings$stop_file
    stop("the replicate failed")
  }, list(list()), replicates = 2L), "the replicate failed")
  expect_true(file.exists(given$file))
  # beside the session's temporary directory, which a caller that ends takes with it
  expect_false(startsWith(normalizePath(given$file), normalizePath(tempdir())))
  unlink(given$file)
})

test_that("a scheduler's failure says why and how to recover, and bounds the wait for its jobs", {
  waited <- structure(class = c("BatchtoolsFutureError", "FutureError", "error", "condition"),
                      list(message = "AsyncNotReadyError: Polled for results for 20 seconds", call = NULL))
  lost <- simpleError("Log file '/tmp/x/logs/job.log' for job with id 1 not available")
  expect_true(corvane:::is_scheduler_failure(waited))
  expect_true(corvane:::is_scheduler_failure(lost))
  expect_false(corvane:::is_scheduler_failure(simpleError("`n` must be a single whole number")))
  cases <- list(list(waited, "^a job of the round had not ended 20 s after submission.*corvane.job_wait"),
                list(lost, "^the scheduler lost a job of the round.*bash tools/slurm.sh start"))
  for (case in cases) {
    ending <- tryCatch(corvane:::scheduler_failed(case[[1]], 20), error = identity)
    expect_s3_class(ending, "corvane_worker_error")
    expect_match(conditionMessage(ending), case[[2]])
  }
  # a node the controller no longer hears from (a dead slurmd) is named
  expect_identical(corvane:::silent_nodes(c("vm|idle*", "b|allocated", "c|down", "d|mixed*", "odd")),
                   c("vm", "c", "d"))
  # the wait: the measured work twice over and the scheduler's own
  expect_identical(withr::with_options(list(corvane.job_wait = 30), corvane:::job_timeout(5L, 2)), 50)
  expect_identical(corvane:::job_timeout(5L, NULL), Inf)
  expect_error(withr::with_options(list(corvane.job_wait = -1), corvane:::job_wait()),
               "`corvane.job_wait` must be NULL or a single finite number of seconds > 0")
})

test_that("the workers of a caller interrupted and ended at once stop the replicate under way", {
  skip_if_not(dir.exists("/proc/self"), "the workers' processes are looked for in /proc")
  out <- in_child(function() {
    library(corvane)
    future::plan(future::multisession, workers = 2L)
    pids <- unique(unlist(future.apply::future_lapply(1:4, function(i) {
      Sys.sleep(0.3)
      Sys.getpid()
    })))
    main <- Sys.getpid()
    option <- digital_option("maximum", "above", 300, steps = 50L)
    model <- black_scholes(100, 0.01, 0.2)
    lock <- tempfile()
    # replicates of minutes each, the first of which to start interrupts
    # the caller once both are under way
    tryCatch(corvane:::replicate_prices(function(contract) {
      if (dir.create(lock, showWarnings = FALSE)) {
        system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(sprintf(
          "Sys.sleep(1); tools::pskill(%d, tools::SIGINT)", main))), wait = FALSE)
      }
      corvane:::run_mc(option, model, c(list(n = 1e9, chunk_size = 1000, sensitivities = FALSE,
                                             conditional = FALSE, rng = "r", threads = 1L),
                                        contract$settings))
    }, list(list()), replicates = 2L), interrupt = function(i) NULL)
    pids   # the caller then ends, its temporary directory with it
  }, timeout = 120)
  expect_false(out$crashed, label = out$message)
  expect_length(out$value, 2L)
  alive <- function() vapply(out$value, function(pid) dir.exists(sprintf("/proc/%d", pid)), TRUE)
  waited <- 0
  while (any(alive()) && waited < 10) {
    Sys.sleep(0.25)
    waited <- waited + 0.25
  }
  expect_false(any(alive()), label = sprintf("workers %s alive after %.1f s",
                                             paste(out$value[alive()], collapse = ", "), waited))
})
