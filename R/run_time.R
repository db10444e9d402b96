# Estimated run times, said before a long run draws: from the pilots where
# price_digital() has them, else from a small block timed first.

# Runs expected to take longer than this many seconds are announced.
long_run_seconds <- 60

# A number of seconds in the unit a reader takes in at a glance.
format_duration <- function(seconds) {
  if (seconds < 120) return(sprintf("%.0f seconds", max(seconds, 1)))
  if (seconds < 7200) return(sprintf("%.1f minutes", seconds / 60))
  if (seconds < 2 * 86400) return(sprintf("%.1f hours", seconds / 3600))
  sprintf("%.1f days", seconds / 86400)
}

# The message for a run of `seconds` expected, when it is long or beyond
# max_time; `beyond` is what the cap leaves the run with.
run_time_message <- function(what, seconds, max_time, source, beyond = NULL) {
  text <- sprintf("%s is expected to take about %s (%s)", what, format_duration(seconds), source)
  if (seconds > max_time) {
    text <- paste0(text, sprintf("; it cannot finish within max_time = %s seconds and will stop there",
                                 format(max_time)),
                   if (!is.null(beyond)) paste0(", ", beyond))
  }
  text
}

# ---- price_digital() ----------------------------------------------------------

# The CPU seconds that the chosen method's run to rel_error takes, from its
# pilot's time per path (particle) and the paths its target needs: the
# relative variance one path contributes over rel_error^2, and at least the
# first round of replicates. NA where the pilots do not size it.
expected_run_seconds <- function(method, pilots, rel_error) {
  p <- pilots$probability
  path_relvar <- switch(method,
    importance = if (!is.null(pilots$importance) && isTRUE(pilots$importance$price > 0)) {
      (pilots$importance$std_error / pilots$importance$price)^2 * pilot_sizes$importance
    },
    splitting = if (isTRUE(p > 0)) max(-log(p), pilots$splitting_relvar),
    plain = if (isTRUE(p > 0 && p < 1)) (1 - p) / p)
  per_path <- pilots$seconds_per[[method]]
  if (is.null(path_relvar) || !is.finite(path_relvar) || !is.finite(per_path)) return(NA_real_)
  size <- if (method == "splitting") replicate_particles(path_relvar, rel_error) else
    replicate_paths(path_relvar, rel_error)
  paths <- max(min_replicates_for_target * size, path_relvar / rel_error^2)
  paths * per_path
}

announce_digital_time <- function(method, pilots, request) {
  seconds <- expected_run_seconds(method, pilots, request$rel_error)
  if (!is.finite(seconds) || seconds <= min(long_run_seconds, request$max_time)) return(invisible())
  reached <- request$rel_error * sqrt(seconds / request$max_time)
  message(run_time_message(
    sprintf("The run by %s to a relative error of %s", method_label(method),
            format(request$rel_error)),
    seconds, request$max_time, "estimated from the pilots",
    beyond = sprintf("at a relative error of about %s", format(signif(reached, 2)))))
  invisible()
}

# ---- The pricing functions with a given size -------------------------------------

# Below this many path steps in all a run is not timed beforehand: it
# takes a few seconds at most.
calibration_path_steps <- 5e7
calibration_block_steps <- 2e6

# Messages the expected length of a run of `n` paths (particles) a
# replicate, and the replicates of its first round, when it is longer than
# a minute (or max_time), from a block of `block` paths run and timed first
# (one contract; a table's rows are many short runs). The block draws on the
# caller's generator, which is then put back: the result is the one the
# call gives without it.
announce_run_time <- function(caller, option, model, n, replication, settings_of, run_one,
                              block) {
  # a malformed n is left to the method's own check
  if (is.data.frame(option) || !(is_number(n) && is.finite(n))) return(invisible())
  count <- first_round_count(replication)
  total <- as.double(n) * count
  if (total * option$steps < calibration_path_steps || total <= 20 * block) return(invisible())
  # a block of some 2e6 path steps at most: long grids take fewer paths
  block <- max(block %/% 10, min(block, ceiling(calibration_block_steps / option$steps)))
  probe <- settings_of(option)
  probe$n <- block
  timed <- keeping_seed(cpu_seconds(suppressWarnings(run_one(option, model, probe))))
  seconds <- timed$seconds * total / block
  if (seconds <= min(long_run_seconds, replication$max_time)) return(invisible())
  message(run_time_message(sprintf("%s with n = %s, %d run%s,", caller,
                                   format(n, big.mark = ",", scientific = FALSE),
                                   count, if (count == 1L) "" else "s"),
                           seconds, replication$max_time,
                           sprintf("timed on a block of %d first", block)))
  invisible()
}

# The value of expr, the caller's generator put back as it was before.
keeping_seed <- function(expr) {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  saved <- if (had) get(".Random.seed", envir = env)
  on.exit(if (had) assign(".Random.seed", saved, envir = env)
          else if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env))
  expr
}

# The replicates a call's first round runs.
first_round_count <- function(replication) {
  if (is.null(replication$rel_error)) replication$replicates
  else max(replication$replicates, min_replicates_for_target)
}
