# A fuzz campaign by hand: batches of random calls of every registered routine, each in a
# child R process, with counts of calls, results, errors by message, crashes and
# problems (an error that is not an R error condition, a malformed result,
# R's generator state not written back). Uses the package installed in .lib/
# (tools/setup.sh) when there is one.
#   Rscript tools/fuzz.R [--batches B] [--calls N] [--seed S] [--warn2]
# Batch b has seed S + b - 1; with --warn2 every batch runs under
# options(warn = 2), else every other one does. A crash names the batch seed and
# the call index, which fuzz_call_of(seed, index) in the helper rebuilds.
source("tools/campaign.R")
calls <- as.integer(option("--calls", "2000"))
all_warn2 <- "--warn2" %in% args

helper <- normalizePath("tests/testthat/helper-fuzz.R")
source(helper)

outcomes <- integer()
routines <- integer()
tried <- 0
crashes <- 0
problems <- list()
started <- Sys.time()
for (b in seq_len(batches)) {
  batch_seed <- seed + b - 1L
  warn2 <- all_warn2 || b %% 2 == 0
  progress <- tempfile("fuzz-progress")
  result <- tryCatch(
    callr::r(function(helper, seed, calls, warn2, progress) {
      library(corvane)
      source(helper)
      fuzz_batch(seed, calls, warn2, progress)
    }, list(helper, batch_seed, calls, warn2, progress), libpath = .libPaths(),
    stdout = NULL, stderr = "2>&1"),
    error = function(e) {
      at <- if (file.exists(progress)) trimws(readLines(progress, warn = FALSE)[1]) else "?"
      cat(sprintf("CRASH in batch %d (seed %d%s) at call %s:\n%s\n", b, batch_seed,
                  if (warn2) ", warn = 2" else "", at, conditionMessage(e)))
      NULL
    })
  if (is.null(result)) {
    crashes <- crashes + 1
    next
  }
  tried <- tried + result$calls
  for (name in names(result$routines)) {
    routines[name] <- (if (is.na(routines[name])) 0L else routines[name]) + result$routines[[name]]
  }
  for (name in names(result$outcomes)) {
    outcomes[name] <- (if (is.na(outcomes[name])) 0L else outcomes[name]) + result$outcomes[[name]]
  }
  for (p in result$problems) {
    problems[[length(problems) + 1]] <- c(p, seed = batch_seed, warn2 = warn2)
  }
}

cat(sprintf("calls tried: %d in %d batches from seed %d (%.0f s)\n", tried, batches, seed,
            as.numeric(Sys.time() - started, units = "secs")))
cat(sprintf("calls by routine: %s\n", paste(fuzz_routine_name[names(routines)], routines, collapse = ", ")))
cat(sprintf("results: %d\n", if (is.na(outcomes["result"])) 0L else outcomes[["result"]]))
errors <- sort(outcomes[names(outcomes) != "result"], decreasing = TRUE)
cat(sprintf("errors: %d\n", sum(errors)))
cat(sprintf("%8d  %s\n", errors, names(errors)), sep = "")
cat(sprintf("crashes: %d\n", crashes))
cat(sprintf("problems: %d\n", length(problems)))
for (p in utils::head(problems, 20)) {
  cat(sprintf("  seed %d%s call %s: %s [%s]\n    %s\n", p$seed, if (p$warn2) " (warn2)" else "",
              p$call, p$problem, p$outcome, p$args))
}
quit(status = if (crashes + length(problems) > 0) 1 else 0)
