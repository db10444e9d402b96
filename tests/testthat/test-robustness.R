# Requests at the limits of the 32-bit element count and R errors raised inside
# the library. Each case runs in a child process: before the element counts
# were formed in 64-bit arithmetic these calls wrote past a matrix smaller than
# its stated size (a segmentation fault) or filled a 16 GB matrix.

test_that("path sizes beyond the 32-bit element count are refused before any allocation", {
  got <- in_child(function() {
    library(corvane)
    calls <- list(
      # p - rim = 2^31 - 1: m + 1 overflowed int
      heston_qe = list("_corvane_simulate_AMS", 4L, 10L, NA_integer_, 2147483647L, -Inf,
                       0.2, 1, -0.5, 0L, 0.04),
      # n (m + 1) = (2^31 - 1) 2^31 wrapped around to 2^31 elements
      milstein = list("_corvane_simulate_AMS", 3L, 2147483647L, 1, 2147483647L, 0.01,
                      0.2, 100, 0, 0L, 0.04),
      black_scholes = list("_corvane_simulate_AMS", 1L, 2147483647L, 1, 2147483647L, 0.01,
                           0.2, 100, NULL, 0L, 0.04),
      # a single path of 2^31 columns: within the count, but no R matrix has that many
      one_path = list("_corvane_simulate_AMS", 1L, 1L, 1, 2147483647L, 0.01, 0.2, 100,
                      NULL, 0L, 0.04),
      # 2 n m normals of the Heston models beyond the count, the paths within it
      heston_normals = list("_corvane_simulate_AMS", 2L, 3L, 1, 1000000000L, 0.01, 0.2, 100,
                            0, 0L, 0.04),
      # the estimator's column count p - rim + 1 = 2^31
      estimator = list("_corvane_AMS", 1L, 1L, 2L, 2L, 1, 2147483647L, 0.01, 0.2, 100,
                       NULL, 0L, 0.04, 200, 130, 1L)
    )
    lapply(calls, function(call) {
      set.seed(1)
      before <- .Random.seed
      cond <- tryCatch({
        do.call(".Call", c(call, PACKAGE = "corvane"))
        NULL
      }, error = function(e) e)
      list(class = class(cond), message = conditionMessage(cond),
           seed_kept = identical(.Random.seed, before))
    })
  })
  expect_false(got$crashed, info = got$stderr)
  for (name in names(got$value)) {
    case <- got$value[[name]]
    expect_identical(case$class, c("std::logic_error", "C++Error", "error", "condition"),
                     info = name)
    expect_identical(case$message, size_message, info = name)
    expect_true(case$seed_kept, info = name)  # refused before any draw
  }
  # in this process too, and R carries on
  expect_identical(error_message(sim(model = 4L, n = 10L, t = NA_integer_, p = 2147483647L,
                                     r = -Inf, S0 = 1, rho = -0.5)), size_message)
  expect_identical(dim(sim(model = 4L, rho = -0.5)$S), c(5L, 11L))
})

test_that("an R error raised while converting an argument leaves R's generator usable", {
  # Under options(warn = 2) a coercion warning is an R error, raised inside
  # the library; it used to jump over the random-number scope, so R's
  # generator state was never written back again in that session.
  got <- in_child(function() {
    library(corvane)
    sim <- function(...) {
      args <- list(1L, 3L, 1, 4L, 0.01, 0.2, 100, NULL, 0L, 0.04)
      changes <- list(...)
      args[as.integer(names(changes))] <- changes
      do.call(".Call", c("_corvane_simulate_AMS", args, PACKAGE = "corvane"))
    }
    set.seed(1)
    reference <- list(sim(), runif(1))
    old <- options(warn = 2)
    errors <- c(
      tryCatch(sim(`7` = 100 + 1i), error = conditionMessage),                   # S0
      tryCatch(sim(`2` = 3e9), error = conditionMessage),                        # n
      tryCatch(sim(`1` = 2L, `8` = 0.5 + 1i), error = conditionMessage),         # rho
      tryCatch(.Call("_corvane_AMS", 2L, 1L, 2L, 10L, 1, 4L, 0.01, 0.2, 100, 1i, 0L, 0.04,
                     1e9, 100, 1L, PACKAGE = "corvane"), error = conditionMessage)
    )
    options(old)
    set.seed(1)
    list(errors = errors, same = identical(list(sim(), runif(1)), reference))
  })
  expect_false(got$crashed, info = got$stderr)
  expect_identical(got$value$errors,
                   paste("(converted from warning)",
                         c("imaginary parts discarded in coercion",
                           "NAs introduced by coercion to integer range",
                           "imaginary parts discarded in coercion",
                           "imaginary parts discarded in coercion")))
  expect_true(got$value$same)
})

test_that("matrices beyond the physical memory fail as an allocation, before any is filled", {
  # 16 GB of prices, 16 GB of variances and 32 GB of normals: each fits the
  # element count, and zero-filling the paths had the system kill R.
  meminfo <- if (file.exists("/proc/meminfo")) readLines("/proc/meminfo") else character()
  total_kb <- as.numeric(sub("^MemTotal: *([0-9]+) kB$", "\\1", grep("^MemTotal", meminfo, value = TRUE)))
  skip_if(length(total_kb) != 1 || total_kb > 60 * 1024^2, "needs a machine with < 60 GiB of memory")
  got <- in_child(function() {
    library(corvane)
    cond <- tryCatch(.Call("_corvane_simulate_AMS", 2L, 1L, 1, 2147483647L, 0.01, 0.2, 100, 0,
                           1L, 0.04, PACKAGE = "corvane"), error = function(e) e)
    class(cond)
  })
  expect_false(got$crashed, info = got$stderr)
  expect_identical(got$value, c("std::bad_alloc", "C++Error", "error", "condition"))
})

test_that("sizes beyond what the process can still get are refused by name before any allocation", {
  skip_if_not(nzchar(Sys.which("prlimit")), "prlimit is needed to cap the address space")
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE), "AddressSanitizer cannot run under a cap")
  # each request is some 5 GB, within the machine's memory and beyond a 3 GB
  # address-space limit (ulimit -v): checked against the machine, they ran
  # until the allocation failed
  got <- in_child(function() {
    library(corvane)
    stopifnot(system2("prlimit", c(paste0("--pid=", Sys.getpid()), "--as=3000000000")) == 0L)
    bs <- black_scholes(100, 0.01, 0.2)
    refused <- function(expr) {
      set.seed(1)
      before <- .Random.seed
      message <- tryCatch({
        force(expr)
        "no error"
      }, error = conditionMessage)
      list(message = message, seed_kept = identical(.Random.seed, before))
    }
    list(ams = refused(price_ams(digital_option("terminal", "above", 130, steps = 1000L), bs, n = 2e5)),
         paths = refused(simulate_paths(bs, n = 3e7, steps = 20L)),
         compiled = refused(.Call("_corvane_paths", corvane:::compiled_model(bs, 1), 30000000L, 1, 20L,
                                  PACKAGE = "corvane")))
  })
  expect_false(got$crashed, info = got$stderr)
  for (name in c("ams", "paths")) {
    expect_match(got$value[[name]]$message,
                 "^`n` must be at most a size that fits: .* more than the .* this process can still get",
                 info = name)
  }
  expect_identical(got$value$compiled$message, "std::bad_alloc")
  expect_true(all(vapply(got$value, `[[`, TRUE, "seed_kept")))
})

test_that("both routines give the same results and errors under gctorture", {
  # A garbage collection at every allocation finds an R object that native
  # code holds without protection.
  got <- in_child(function() {
    library(corvane)
    sim_call <- function(...) c("_corvane_simulate_AMS", list(...), PACKAGE = "corvane")
    ams_call <- function(...) c("_corvane_AMS", list(...), PACKAGE = "corvane")
    calls <- list(
      sim_call(1L, 2L, 1, 3L, 0.01, 0.2, 100, NULL, 1L, 0.04),
      sim_call(2L, 2L, 1, 2L, 0.01, 0.2, 100, 0.3, 0L, 0.04),
      sim_call(3L, 1L, 1, 2L, 0.01, 0.2, 100, -1, 0L, 0.04),
      sim_call(4L, 2L, 1, 2L, 0.01, 0.2, 100, 0.5, 0L, 0.04),
      ams_call(1L, 1L, 2L, 4L, 1, 3L, 0.01, 0.2, 100, NULL, 0L, 0.04, 104, 104, 1L),
      ams_call(4L, 5L, 1L, 3L, 1, 2L, 0.01, 0.2, 100, 0.2, 0L, 0.04, 0.6, 105, 2L),
      sim_call(1L, "a", 1, 3L, 0.01, 0.2, 100, NULL, c(1, 2), 0.04),
      sim_call(2L, 2L, 1, 3L, 0.01, 0.2, 100, NULL, 0L, 0.04),
      ams_call(1L, 1L, 2L, 4L, 1, 3L, 0.01, 0.2, NaN, NULL, 0L, 0.04, 104, 104, 1L),
      ams_call(1L, 1L, 7L, 4L, 1, 3L, 0.01, 0.2, 100, NULL, 0L, 0.04, 104, 104, 1L),
      sim_call(1L, 3e9, 1, 3L, 0.01, 0.2, 100, NULL, 0L, 0.04)
    )
    run <- function(call) {
      set.seed(3)
      old <- options(warn = 2)
      on.exit(options(old))
      out <- tryCatch(do.call(".Call", call), error = conditionMessage)
      list(out, .Random.seed)
    }
    plain <- lapply(calls, run)
    gctorture(TRUE)
    tortured <- lapply(calls, run)
    gctorture(FALSE)
    list(same = identical(plain, tortured), results = vapply(plain, function(x) is.list(x[[1]]), TRUE))
  })
  expect_false(got$crashed, info = got$stderr)
  expect_true(got$value$same)
  expect_identical(got$value$results, rep(c(TRUE, FALSE), c(6, 5)))
})

test_that("an interrupt from outside returns to R with the draws written back and nothing leaked", {
  skip_on_os("windows")
  skip_if_not(file.exists("/proc/self/statm"), "needs /proc to measure the process")
  got <- in_child(function() {
    library(corvane)
    probe <- function() {
      set.seed(1)
      list(.Call("_corvane_simulate_AMS", 1L, 2L, 1, 3L, 0.01, 0.2, 100, NULL, 0L, 0.04,
                 PACKAGE = "corvane"), runif(1))
    }
    reference <- probe()
    resident <- function() {
      invisible(gc())
      as.numeric(strsplit(readLines("/proc/self/statm"), " ")[[1]][2]) * 4096
    }
    # 2000 paths of 501 points whose target is never reached: it runs until stopped.
    interrupted_run <- function() {
      started <- tempfile()
      sender <- callr::r_bg(function(pid, started) {
        while (!file.exists(started)) Sys.sleep(0.05)
        Sys.sleep(0.5)
        tools::pskill(pid, tools::SIGINT)
      }, list(Sys.getpid(), started))
      on.exit(sender$kill())
      set.seed(7)
      before <- .Random.seed
      file.create(started)
      got <- tryCatch(.Call("_corvane_AMS", 1L, 1L, 2L, 2000L, 1, 500L, 0.01, 0.2, 100, NULL, 0L,
                            0.04, 1e300, 100, 1L, PACKAGE = "corvane"),
                      interrupt = function(cond) "interrupted")
      list(got = got, advanced = !identical(.Random.seed, before))
    }
    first <- interrupted_run()
    after_first <- resident()
    later <- lapply(1:3, function(i) interrupted_run())
    list(runs = c(list(first), later), growth = resident() - after_first,
         synchronised = identical(probe(), reference))
  }, timeout = 120)
  expect_false(got$crashed, info = got$stderr)
  for (run in got$value$runs) {
    expect_identical(run$got, "interrupted")
    expect_true(run$advanced)  # the initial paths' draws were written back
  }
  expect_true(got$value$synchronised)
  # Each run holds more than 16 MB of paths and scores. Under AddressSanitizer
  # (tools/sanitize.sh) freed memory is held back, and its leak checker counts
  # leaks instead.
  if (!grepl("libasan", Sys.getenv("LD_PRELOAD"))) expect_lt(got$value$growth, 16e6)
})

test_that("every extension routine answers a pending interrupt, with the draws written back", {
  h <- harness()
  runs <- rbind(data.frame(routine = c("paths", "split", "sample", "monte_carlo"), fast = FALSE),
                data.frame(routine = c("split", "sample", "monte_carlo"), fast = TRUE))
  for (i in seq_len(nrow(runs))) {
    routine <- runs$routine[i]
    set.seed(3)
    before <- .Random.seed
    got <- tryCatch(h$h_extension_interrupted(routine, 5000L, 50L, runs$fast[i],
                                              if (runs$fast[i]) 2L else 1L),
                    interrupt = function(cond) "interrupted")
    expect_identical(got, "interrupted", info = paste(routine, runs$fast[i]))
    # the generator is still in step with R after the interrupted call
    after <- .Random.seed
    runif(1)
    expect_false(identical(.Random.seed, after), info = routine)
    expect_true(is.integer(before))
  }
})
