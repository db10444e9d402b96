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
