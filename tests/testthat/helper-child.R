# Runs `fun` with `args` in a fresh R process that loads corvane from the same
# library as this one, so that a crash fails the calling test instead of
# ending the test run. `fun` should catch its own errors. Returns
# list(crashed = FALSE, value = <fun's value>) or, when the process died or
# timed out, list(crashed = TRUE, message = <callr's report>, stderr = <its
# last lines>).
in_child <- function(fun, args = list(), timeout = 600) {
  skip_if_not_installed("callr")
  # under tools/tsan.sh's front end: a plain R child cannot load the
  # instrumented library
  skip_if(nzchar(Sys.getenv("CORVANE_TSAN")), "child processes do not run under the TSan front end")
  tryCatch(
    list(crashed = FALSE,
         value = callr::r(fun, args, libpath = .libPaths(), timeout = timeout,
                          stdout = NULL, stderr = "2>&1", show = FALSE)),
    error = function(e) {
      list(crashed = TRUE, message = conditionMessage(e),
           stderr = paste(utils::tail(strsplit(e$stderr %||% "", "\n")[[1]], 30),
                          collapse = "\n"))
    })
}

`%||%` <- function(x, y) if (is.null(x)) y else x

size_message <- "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD"
