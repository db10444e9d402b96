# Runs the test suite against the package installed in .lib/ (tools/setup.sh),
# or in the library that CORVANE_LIB names (tools/sanitize.sh).
.libPaths(c(normalizePath(Sys.getenv("CORVANE_LIB", ".lib")), .libPaths()))
library(testthat)
results <- as.data.frame(test_dir("tests/testthat", package = "corvane",
                                  load_package = "installed",
                                  reporter = ProgressReporter$new(show_praise = FALSE),
                                  stop_on_failure = FALSE))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$nb) - sum(results$failed) - sum(results$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, sum(results$skipped)))
quit(status = if (failed > 0) 1 else 0)
