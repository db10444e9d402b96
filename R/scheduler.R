# Jobs on a batch scheduler (future.batchtools' plans): how long a round
# waits for them, and what a round that they failed says and undoes.

# Seconds a round waits for a job beyond the time its replicates take, by
# default: time for a busy queue to start it, short of waiting for ever on
# a scheduler with no node to run it.
default_job_wait <- 600

# The wait: the option corvane.job_wait when it is set.
job_wait <- function() {
  wait <- getOption("corvane.job_wait")
  if (is.null(wait)) return(default_job_wait)
  check_number(wait, "corvane.job_wait", lower = 0, lower_open = TRUE,
               must = "NULL or a single finite number of seconds > 0")
}

is_batch_plan <- function() inherits(future::plan("next"), "batchtools")

# A round as jobs of a scheduler: the tasks in chunks of `chunk_size`, one
# future (one job) per chunk, task k run by `run_task(k)` on the stream
# seeds[[k]] as future_lapply() would run it (so the results are the same),
# and the jobs waited for at most `job_seconds`: future.batchtools itself
# would wait for ever on a job that no node starts. Results in task order.
batch_round <- function(run_task, count, seeds, chunk_size, job_seconds) {
  chunks <- split(seq_len(count), ceiling(seq_len(count) / chunk_size))
  futures <- lapply(chunks, function(tasks) {
    chunk_seeds <- seeds[tasks]
    future::future(lapply(seq_along(tasks), function(i) {
      assign(".Random.seed", chunk_seeds[[i]], envir = globalenv())
      run_task(tasks[i])
    }), seed = chunk_seeds[[1]], packages = "corvane",
    globals = list(tasks = tasks, chunk_seeds = chunk_seeds, run_task = run_task))
  })
  submitted <- proc.time()[["elapsed"]]
  while (!all(vapply(futures, future::resolved, logical(1)))) {
    if (proc.time()[["elapsed"]] - submitted > job_seconds) {
      scheduler_failed(simpleError(sprintf("no result of %d job(s) after %.0f s", length(futures),
                                           job_seconds)), job_seconds)
    }
    Sys.sleep(0.2)
  }
  unname(unlist(lapply(futures, future::value), recursive = FALSE))
}

# The wait for a job of `replicates` replicates of `replicate_time` seconds
# each: the measured work twice over, and the scheduler's wait; none where
# the replicates' time was not measured (a plan without job latency).
job_timeout <- function(replicates, replicate_time) {
  if (is.null(replicate_time)) return(Inf)
  2 * replicates * replicate_time + job_wait()
}

# A failure of the scheduler's machinery rather than of a replicate: a job
# that did not end in time, expired, or whose log or result the scheduler
# lost (a restarted controller, a dead node).
is_scheduler_failure <- function(error) {
  inherits(error, "BatchtoolsFutureError") ||
    grepl("^Log file .* not available|^BatchtoolsExpiration|^AsyncNotReadyError|^BatchtoolsDeleted",
          conditionMessage(error))
}

# What the scheduler's failure means, and what to do. The jobs of this
# session still queued or running are cancelled, so that none runs on for
# nothing, and those still pending say why the scheduler did not start them.
scheduler_failed <- function(error, waited_seconds) {
  jobs <- session_jobs()
  pending <- jobs[jobs$state == "PD", , drop = FALSE]
  cancelled <- cancel_jobs(jobs$id)
  why <- if (nrow(pending)) {
    sprintf(paste("%d job%s of the round had not started %s s after submission (Slurm: %s):",
                  "no node takes them (`sinfo` shows the nodes, `squeue` why a job waits)"),
            nrow(pending), if (nrow(pending) == 1L) "" else "s", format(signif(waited_seconds, 3)),
            pending$reason[1])
  } else if (grepl("^no result of|AsyncNotReadyError", conditionMessage(error))) {
    silent <- silent_nodes(slurm_nodes())
    sprintf("a job of the round had not ended %s s after submission%s",
            format(signif(waited_seconds, 3)),
            if (length(silent)) {
              sprintf(" (Slurm: node %s not responding, its slurmd down?)", paste(silent, collapse = ", "))
            } else "")
  } else {
    paste("the scheduler lost a job of the round (its log or result is gone: a restarted",
          "controller or node, or a job cancelled from outside)")
  }
  message <- paste0(why, "; ", cancelled, ", and the plan was set again. Bring the scheduler's",
                    " nodes up (for the package's single-node Slurm, `bash tools/slurm.sh start`)",
                    " and call again, or let jobs wait longer with",
                    " options(corvane.job_wait = seconds). The plan reported: ",
                    conditionMessage(error))
  stop(structure(class = c("corvane_worker_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

# The Slurm jobs of this session: those whose logs lie in its folder of
# future.batchtools' cache (the cache path, then a folder named after this
# session's temporary directory), with their state and Slurm's reason.
session_jobs <- function() {
  none <- data.frame(id = character(), state = character(), reason = character())
  if (!nzchar(Sys.which("squeue"))) return(none)
  root <- normalizePath(getOption("future.cache.path", ".future"), mustWork = FALSE)
  session <- paste0("-", sub("^Rtmp", "", basename(tempdir())), "/")
  user <- Sys.getenv("USER", Sys.info()[["effective_user"]])
  lines <- suppressWarnings(system2("squeue", c("-h", "-u", user, "-o", shQuote("%i|%t|%r|%o")),
                                    stdout = TRUE, stderr = FALSE, timeout = 30))
  fields <- strsplit(lines, "|", fixed = TRUE)
  ours <- vapply(fields, function(f) {
    length(f) == 4L && startsWith(f[4], root) && grepl(session, f[4], fixed = TRUE)
  }, logical(1))
  if (!any(ours)) return(none)
  data.frame(id = vapply(fields[ours], `[`, "", 1L), state = vapply(fields[ours], `[`, "", 2L),
             reason = vapply(fields[ours], `[`, "", 3L))
}

# The nodes' states as `sinfo -N` gives them ("name|state"), none without Slurm.
slurm_nodes <- function() {
  if (!nzchar(Sys.which("sinfo"))) return(character())
  suppressWarnings(system2("sinfo", c("-h", "-N", "-o", shQuote("%N|%T")), stdout = TRUE,
                           stderr = FALSE, timeout = 30))
}

# The nodes among "name|state" lines that the controller no longer hears
# from: their state is marked "*" (a job given to one runs nowhere), or down.
silent_nodes <- function(lines) {
  fields <- strsplit(lines, "|", fixed = TRUE)
  fields <- fields[lengths(fields) == 2L]
  silent <- vapply(fields, function(f) grepl("\\*$|^down", f[2]), logical(1))
  unique(vapply(fields[silent], `[`, "", 1L))
}

# Cancels the jobs; says what was done.
cancel_jobs <- function(ids) {
  if (!length(ids)) return("no job of this session was left in the queue")
  suppressWarnings(system2("scancel", ids, stdout = FALSE, stderr = FALSE, timeout = 30))
  sprintf("its %d job%s left in the queue %s cancelled", length(ids),
          if (length(ids) == 1L) "" else "s", if (length(ids) == 1L) "was" else "were")
}

# ---- Rounds too short for jobs -------------------------------------------------

# Whether a round of `tasks` replicates of `replicate_time` seconds each ends
# sooner in this session than as jobs. Cut as replicates_per_job() cuts it,
# the round's J jobs end after about J * latency + (replicates per job) *
# replicate_time seconds (the calling session submits them one after
# another); here it takes tasks * replicate_time. With one worker the jobs
# never win.
runs_here <- function(tasks, workers, latency, replicate_time) {
  if (latency == 0 || tasks == 0L) return(FALSE)
  per_job <- replicates_per_job(tasks, workers, latency, replicate_time)
  jobs <- ceiling(tasks / per_job)
  tasks * replicate_time <= jobs * latency + per_job * replicate_time
}

# Whether a round may run here rather than as jobs: unless
# options(corvane.run_here = FALSE) sends every round to the plan.
may_run_here <- function() {
  allowed <- getOption("corvane.run_here", TRUE)
  if (!(is.logical(allowed) && length(allowed) == 1L && !is.na(allowed))) {
    fail_argument("corvane.run_here", "TRUE or FALSE")
  }
  allowed
}

# The round run in this session, each replicate on its own stream as a worker
# would run it (so the results are the same), after saying why.
run_here <- function(price_one, contracts, tasks, seeds, workers, latency, replicate_time) {
  per_job <- replicates_per_job(length(tasks), workers, latency, replicate_time)
  jobs <- ceiling(length(tasks) / per_job)
  message(sprintf(paste(
    "corvane: %d replicate%s of %s s each run in this session: as %d job%s of the plan they would",
    "take about %s s (%s s of latency a job, options(corvane.job_latency)), here about %s s"),
    length(tasks), if (length(tasks) == 1L) "" else "s", format(signif(replicate_time, 2)), jobs,
    if (jobs == 1) "" else "s", format(signif(jobs * latency + per_job * replicate_time, 2)),
    format(signif(latency, 2)), format(signif(length(tasks) * replicate_time, 2))))
  lapply(seq_along(tasks), function(i) timed_replicate(price_one, contracts[[tasks[i]]], seeds[[i]])$run)
}

# ---- A caller that ends during a round ---------------------------------------

# A watcher of this session for one round: a shell loop outside R that marks
# the round abandoned if the session ends before the round does (killed, or
# ended by a signal that R does not turn into an interrupt, so that no exit
# code runs), so that the workers of this host stop the replicates under
# way. It ends by itself within half a second of the round's end, which
# removes its `running` file. Returns that file, or NULL where no POSIX shell
# runs the watcher.
watch_caller <- function(stop_file) {
  if (.Platform$OS.type != "unix" || !nzchar(Sys.which("sh"))) return(NULL)
  running <- paste0(stop_file, "-running")
  if (!suppressWarnings(file.create(running))) return(NULL)
  # a session killed but not yet reaped by its parent is a zombie, which
  # `kill -0` still finds
  alive <- sprintf('kill -0 %1$d 2>/dev/null && [ "$(ps -o stat= -p %1$d 2>/dev/null | cut -c1)" != Z ]',
                   Sys.getpid())
  loop <- sprintf("while %s && [ -e %s ]; do sleep 0.5; done; [ -e %s ] && touch %s; rm -f %s",
                  alive, shQuote(running), shQuote(running), shQuote(stop_file), shQuote(running))
  # in a session of its own where it can, so that a signal to the caller's
  # whole process group does not end the watcher with it
  setsid <- nzchar(Sys.which("setsid"))
  system2(if (setsid) "setsid" else "sh", c(if (setsid) "sh", "-c", shQuote(loop)), wait = FALSE,
          stdout = FALSE, stderr = FALSE)
  running
}

stop_watching <- function(running) {
  if (!is.null(running)) unlink(running)
  invisible()
}
