# Time limits: the deadline of a call with `max_time`, which every run it
# makes stops at, the file that calls off the runs of an abandoned round,
# and what a run stopped so reports.

# A run's deadline is a time of the clock (seconds since the epoch, as
# Sys.time() gives them), so that a run in another process on the same host,
# a worker or a scheduler's job, stops when the call's time is up. The
# compiled loops check it where they answer an interrupt: sampling stops
# with the paths done, splitting with no estimate (status "stopped").
with_deadline <- function(settings, deadline) {
  if (is.finite(deadline)) settings$deadline <- deadline
  settings
}

# A replicate's contract whose runs stop, as at their deadline, once the
# file `stop_file` exists: the mark that its round was abandoned (an
# interrupt, an error, a time limit in the caller), which a worker on this
# host then sees within a chunk of paths or a splitting iteration.
with_stop_file <- function(contract, stop_file) {
  contract$settings$stop_file <- stop_file
  contract
}

# The stop file of a new round. It lies beside the session's temporary
# directory, not in it: a caller that ends at once (an interrupted script)
# takes its own directory with it, and the replicates still under way on its
# workers must see the mark all the same.
new_stop_file <- function() tempfile("corvane-abandoned-", tmpdir = dirname(tempdir()))

# Marks a round abandoned. Marks of earlier rounds (of any session) are
# removed once they are an hour old, long after their runs looked for them.
mark_abandoned <- function(stop_file) {
  suppressWarnings(file.create(stop_file))
  marks <- list.files(dirname(stop_file), "^corvane-abandoned-", full.names = TRUE)
  age <- as.numeric(Sys.time()) - as.numeric(file.mtime(marks))
  unlink(marks[!is.na(age) & age > 3600])
  invisible()
}

deadline_after <- function(max_time) as.numeric(Sys.time()) + max_time

seconds_left <- function(deadline) {
  if (is.null(deadline)) Inf else deadline - as.numeric(Sys.time())
}

# The details of a sampling run that its deadline cut short: the paths
# asked for (the estimate rests on the `n` done).
time_limited <- function(done, planned) {
  if (done >= planned) return(list())
  list(n_planned = planned, time_limited = TRUE)
}

stopped_reason <- "the time limit (`max_time`) ended the run"

# A sampling run stopped before it had the two paths an estimate needs.
stopped_sampling <- function(method, option, model, elapsed, settings, done) {
  new_price_result(NA_real_, NA_real_, method, option, model, elapsed,
                   details = c(list(n = done, chunk_size = settings$chunk_size),
                               generator_details(settings), time_limited(done, settings$n)),
                   status = "stopped",
                   reason = sprintf("%s after %.0f of its %.0f paths, too few for an estimate",
                                    stopped_reason, done, settings$n))
}

# Whether a run was cut short by its deadline.
is_time_limited <- function(result) {
  identical(result$status, "stopped") || isTRUE(result$details$time_limited)
}

# ---- Progress ------------------------------------------------------------------

#' Progress of long runs
#'
#' A long pricing call can show how far it has come through \pkg{progressr}:
#' a single run of [price_mc()], [price_is()], [price_ams()] or
#' [price_ladder()] reports the paths done (plain Monte Carlo, importance
#' sampling) or the splitting level reached, and replicates or a table of
#' contracts report one step per replicate. Nothing is shown unless a
#' progress handler is registered, which the caller does:
#'
#' * for one call, `progressr::with_progress(price_mc(opt, mod, n = 1e8))`;
#' * for the session, `progressr::handlers(global = TRUE)` once, then any
#'   call;
#' * under `Rscript` (not interactive), also `options(progressr.enable =
#'   TRUE)`, without which progressr's handlers stay silent.
#'
#' `progressr::handlers("cli")` or `"txtprogressbar"` choose how it looks.
#' The compiled loops report at their block or iteration boundaries (where
#' they check the time limit), at most every 0.2 s, so a run shorter than
#' that reports nothing and a long one no more than a few calls into R per
#' second, whether a handler listens or not; `options(corvane.progress =
#' FALSE)` turns the reports of single runs off altogether. Progress never
#' changes a result: the draws are the same with and without it, and R's
#' generator state is put back around every report.
#'
#' A splitting run's progress is an estimate: with the conditional or
#' probability score the share of the event's log-probability that its
#' weight has passed, \eqn{\log w / \log(w L / L^*)} after culling at level
#' \eqn{L} with weight \eqn{w}, \eqn{L^*} the target; with the statistic
#' score the level's way from the first level to the target.
#'
#' @name progress
#' @seealso [replicated_estimates], [price_mc()], [price_ams()]
#' @examples
#' opt <- digital_option("terminal", "above", strike = 150, steps = 20)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' set.seed(1)
#' res <- progressr::with_progress(price_mc(opt, mod, n = 1e5))
#' res$price
NULL

# The bar's resolution: a run's progress is a share of 1000 steps.
progress_steps <- 1000L

# The compiled generator settings with the function that the run's compiled
# loop reports to (see deadline.h): `describe(values)` turns the loop's
# numbers into the share done and a message. The progressor is made at the
# first report, and so not at all for a short run; it finishes when the
# function whose frame is `envir` (the run's) returns. The compiled loop
# keeps R's generator state from the handlers' reach around its reports; the
# finish, signalled after the run, is kept from it here.
with_progress_report <- function(generator, describe, envir = parent.frame()) {
  force(envir)
  if (isFALSE(getOption("corvane.progress", TRUE))) return(generator)
  bar <- NULL
  shown <- 0
  finish <- function() keeping_generator_state(bar(type = "finish"))
  generator$progress <- function(values) {
    at <- describe(values)
    if (is.null(bar)) {
      bar <<- progressr::progressor(steps = progress_steps, on_exit = FALSE, envir = envir)
      do.call(base::on.exit, list(as.call(list(finish)), add = TRUE), envir = envir)
    }
    step <- floor(progress_steps * min(max(at$fraction, 0), 1))
    bar(message = at$message, amount = max(0, step - shown))
    shown <<- max(shown, step)
  }
  generator
}

# Evaluates `expr` and puts R's generator state back as it was before.
keeping_generator_state <- function(expr) {
  seed <- get0(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(if (!is.null(seed)) assign(".Random.seed", seed, envir = globalenv()))
  invisible(expr)
}

# A sampling loop reports the paths done and planned.
sampling_progress <- function(values) {
  list(fraction = values[1] / values[2],
       message = sprintf("%s of %s paths", format_count(values[1]), format_count(values[2])))
}

format_count <- function(x) format(x, big.mark = ",", scientific = FALSE, trim = TRUE)

# The splitting loop reports its iterations, current level, weight and
# first level. With a score that is a probability (the level L of a path
# about the probability that it pays), the weight w reached at level L puts
# the event's probability near w L / target, of whose logarithm the weight
# has passed log w; other scores move linearly from the first level to
# the target.
splitting_progress <- function(settings) {
  target <- settings$target
  probability <- settings$score != "statistic"
  function(values) {
    level <- values[2]
    fraction <- if (probability) {
      passed <- -log(values[3])
      left <- log(target / level)
      if (is.finite(passed + left) && passed + left > 0) passed / (passed + left) else 0
    } else {
      (level - values[4]) / (target - values[4])
    }
    list(fraction = if (is.finite(fraction)) fraction else 0,
         message = sprintf("splitting iteration %s, level %s of %s", format_count(values[1]),
                           format(signif(level, 3)), format(signif(target, 3))))
  }
}
