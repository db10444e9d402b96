# Random calls of every registered routine (helper-fuzz.R), in batches, each batch in a
# child process so that a crash fails this test instead of ending the run.
# Half the batches use fixed seeds, half seeds new on every run; the message of
# a failing batch names its seed, which tools/fuzz.R replays:
#   Rscript tools/fuzz.R --seed <seed> [--warn2]

fuzz_run_batch <- function(seed, calls, warn2) {
  progress <- tempfile("fuzz-progress")
  on.exit(unlink(progress))
  got <- in_child(function(helper, seed, calls, warn2, progress) {
    library(corvane)
    source(helper)
    fuzz_batch(seed, calls, warn2, progress)
  }, list(helper = normalizePath(test_path("helper-fuzz.R")), seed = seed, calls = calls,
          warn2 = warn2, progress = progress))
  if (got$crashed) {
    at <- if (file.exists(progress)) trimws(readLines(progress, warn = FALSE)[1]) else "?"
    got$value <- list(problems = list(list(call = at, problem = paste("crash:", got$message),
                                           outcome = got$stderr)))
  }
  got$value
}

test_that("random calls return a well-formed result or an R error and never crash", {
  calls <- as.integer(Sys.getenv("CORVANE_FUZZ_CALLS", "1000"))
  fresh <- as.integer(Sys.time()) %% 100000L
  batches <- data.frame(seed = c(11L, 12L, 1000000L + fresh, 1000001L + fresh),
                        warn2 = c(FALSE, TRUE, FALSE, TRUE))
  tried <- 0
  reached <- character()
  for (b in seq_len(nrow(batches))) {
    seed <- batches$seed[b]
    warn2 <- batches$warn2[b]
    result <- fuzz_run_batch(seed, calls, warn2)
    tried <- tried + sum(result$outcomes)
    reached <- union(reached, names(result$routines))
    shown <- vapply(utils::head(result$problems, 3), function(p) {
      sprintf("call %s: %s (%s) %s", p$call, p$problem, p$outcome %||% "", p$args %||% "")
    }, "")
    expect(length(result$problems) == 0,
           sprintf("fuzz batch with seed %d%s: %d problem(s); replay with Rscript tools/fuzz.R --seed %d%s\n%s",
                   seed, if (warn2) " under options(warn = 2)" else "", length(result$problems),
                   seed, if (warn2) " --warn2" else "", paste(shown, collapse = "\n")))
  }
  expect_gte(tried, 4 * calls)
  # every routine the package registers
  expect_setequal(unname(fuzz_routine_name[reached]), registered_routines())
})
