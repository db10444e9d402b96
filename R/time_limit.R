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
