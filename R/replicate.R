# Replicated estimates
#
# One pricing run draws every random number from R's single generator on one
# core, so more cores are put to work by running independent replicates, each
# under the user's future::plan() on a random-number stream of its own. All
# streams derive from one draw of the caller's generator: contract j owns the
# L'Ecuyer-CMRG stream j and its replicate i the substream i of that stream.
# A replicate's draws therefore depend neither on the plan, nor on the number
# of workers, nor on the round in which it ran, and set.seed() reproduces the
# combined result everywhere.

# Replicates below this count never count as reaching a precision target: the
# relative error estimated from fewer is too noisy to stop on.
min_replicates_for_target <- 10L

# The most replicates of one contract. Every replicate's result is kept (about
# 5 kB each), so this bounds a contract's memory to some 50 MB; and since the
# combined error falls only as 1/sqrt(replicates), a precision that needs more
# is reached sooner by replicates with a larger `n`.
max_replicate_count <- 10000L

# ---- Argument checks --------------------------------------------------------

# The replication arguments, checked, as the list that replicate_prices() takes.
check_replication <- function(replicates, rel_error, max_replicates, max_time) {
  replicates <- check_count(replicates, "replicates", upper = max_replicate_count)
  if (!is.null(rel_error)) {
    rel_error <- check_number(rel_error, "rel_error", lower = 0, lower_open = TRUE,
                              must = "NULL or a single finite number > 0")
  }
  max_replicates <- check_count(max_replicates, "max_replicates", lower = 2,
                                upper = max_replicate_count)
  if (!is.null(rel_error) && max_replicates < replicates) {
    fail_argument("max_replicates", "at least `replicates` when `rel_error` is given")
  }
  if (!(is_number(max_time) && max_time > 0)) {
    fail_argument("max_time", "a single number of seconds > 0 (Inf for no limit)")
  }
  list(replicates = replicates, rel_error = rel_error,
       max_replicates = max_replicates, max_time = as.double(max_time))
}

# ---- Random-number streams ---------------------------------------------------

# The first stream: one draw from the caller's generator seeds an L'Ecuyer-CMRG
# state; the caller's generator kind and state are then put back as they were
# after that draw.
base_stream <- function() {
  seed <- sample.int(.Machine$integer.max, 1L)
  caller <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", caller, envir = globalenv()))
  set.seed(seed, kind = "L'Ecuyer-CMRG")
  get(".Random.seed", envir = globalenv())
}

contract_streams <- function(count) {
  streams <- vector("list", count)
  stream <- base_stream()
  for (j in seq_len(count)) {
    streams[[j]] <- stream
    stream <- parallel::nextRNGStream(stream)
  }
  streams
}

# Substreams after `last` (the stream itself when no replicate has run yet).
next_substreams <- function(last, count) {
  seeds <- vector("list", count)
  for (i in seq_len(count)) {
    last <- parallel::nextRNGSubStream(last)
    seeds[[i]] <- last
  }
  seeds
}

# ---- Combining replicates ----------------------------------------------------

# Mean of the replicate prices, its standard error from their spread, and a
# Student t interval on R - 1 degrees of freedom: with the ten to a few dozen
# replicates typical here, the normal quantile would under-cover (at ten
# replicates of normal prices, 2 * pt(1.96, 9) - 1 = 0.918 instead of 0.95),
# and t tends to it as replicates grow.
combine_replicates <- function(prices, level = 0.95) {
  count <- length(prices)
  price <- mean(prices)
  std_error <- stats::sd(prices) / sqrt(count)
  list(price = price, std_error = std_error,
       conf_int = t_interval(price, std_error, level, df = count - 1L))
}

t_interval <- function(price, std_error, level, df) {
  half <- stats::qt(1 - (1 - level) / 2, df = df) * std_error
  structure(c(price - half, price + half), conf.level = level)
}

# The relative standard error; of several prices combined at once (the rungs
# of a ladder), the worst.
relative_error <- function(combined) {
  max(ifelse(combined$price == 0, Inf, combined$std_error / abs(combined$price)))
}

# ---- Planning rounds -------------------------------------------------------

# A full round in which no replicate saw a paying path (or none gave a
# number) has no relative error to measure: more replicates of the same size
# are unlikely to change that, and the rounds would double up to the cap.
no_error_to_measure <- function(done, current) {
  done >= min_replicates_for_target && !is.finite(current)
}

# A replicate that is not ok, where pooling cannot mend it
# (unmendable_failure()), leaves the combined result without an error
# (replicates_status()) however many are added: the target cannot be met.
not_vouched <- function(done, failed) done >= min_replicates_for_target && failed

# Replicates to add to a contract with `done` replicates, or 0 when it stops.
# The total needed is predicted from the current relative error (which falls
# as 1/sqrt(replicates)), at most doubling the replicates per round so that a
# lucky small spread cannot send a contract far past its target.
planned_addition <- function(done, rel_error, current, max_replicates, failed = FALSE) {
  if (no_error_to_measure(done, current) || not_vouched(done, failed)) return(0L)
  if (current <= rel_error && done >= min_replicates_for_target) return(0L)
  needed <- if (is.finite(current)) ceiling(done * (current / rel_error)^2) else 2 * done
  total <- max(needed, min_replicates_for_target, done + 1)
  total <- min(total, 2 * done, max_replicates)
  as.integer(max(total - done, 0))
}

stop_reason_of <- function(done, rel_error, current, max_replicates, timed_out = FALSE,
                           failed = FALSE) {
  if (is.null(rel_error)) return(if (timed_out) "max_time" else "replicates")
  if (no_error_to_measure(done, current)) return("no_error")
  if (not_vouched(done, failed)) return("failed")
  if (current <= rel_error && done >= min_replicates_for_target) return("rel_error")
  if (done >= max_replicates) "max_replicates" else "max_time"
}

# ---- Cutting rounds into jobs -------------------------------------------------

# Seconds that a batch scheduler adds to each job: on a single-node Slurm
# through future.batchtools, as bench/slurm.R measures empty jobs, most of
# it spent submitting the job from the calling session.
batch_job_latency <- 1.5

# The latency per job under the current plan: the option corvane.job_latency
# when it is set, else the measured figure under future.batchtools' plans and
# none under the others, whose workers take futures without a scheduler
# between them.
job_latency <- function() {
  latency <- getOption("corvane.job_latency")
  if (is.null(latency)) {
    return(if (inherits(future::plan("next"), "batchtools")) batch_job_latency else 0)
  }
  check_number(latency, "corvane.job_latency", lower = 0,
               must = "NULL or a single finite number of seconds >= 0")
}

# Replicates per job for a round of `tasks` replicates of `replicate_time`
# seconds each. The calling session creates the futures one after another, so
# the latency of J jobs adds up: J jobs end after about J * latency +
# tasks * replicate_time / J seconds, least at J = sqrt(tasks *
# replicate_time / latency), where each job's latency is 1 / (J + 1) of its
# time. Never more jobs than workers or replicates. NULL where jobs have no
# latency: future.apply's own scheduling, one chunk per worker.
replicates_per_job <- function(tasks, workers, latency, replicate_time) {
  if (latency == 0) return(NULL)
  jobs <- min(round(sqrt(tasks * replicate_time / latency)), workers, tasks)
  as.integer(ceiling(tasks / max(jobs, 1)))
}

# One round's results. Under a plan whose jobs have latency, the first
# replicate of the call runs here, timed, to size the jobs; it runs on its own
# stream, so its result is the one any worker would give. Returns the results
# in task order and the seconds of one replicate (NULL until measured).
run_jobs <- function(price_one, contracts, tasks, seeds, latency, replicate_time) {
  if (latency == 0) {
    return(list(results = run_round(price_one, contracts, tasks, seeds), replicate_time = NULL))
  }
  first <- list()
  if (is.null(replicate_time)) {
    pilot <- timed_replicate(price_one, contracts[[tasks[1]]], seeds[[1]])
    first <- list(pilot$run)
    replicate_time <- pilot$seconds
    tasks <- tasks[-1]
    seeds <- seeds[-1]
  }
  workers <- future::nbrOfWorkers()
  if (may_run_here() && runs_here(length(tasks), workers, latency, replicate_time)) {
    return(list(results = c(first, run_here(price_one, contracts, tasks, seeds, workers, latency,
                                            replicate_time)),
                replicate_time = replicate_time))
  }
  chunk <- replicates_per_job(length(tasks), workers, latency, replicate_time)
  rest <- if (length(tasks)) {
    run_round(price_one, contracts, tasks, seeds, chunk, job_timeout(chunk, replicate_time))
  }
  list(results = c(first, rest), replicate_time = replicate_time)
}

# A replicate run in this session on `seed`, as a future sets it up; the
# caller's generator is put back by replicate_prices().
timed_replicate <- function(price_one, contract, seed) {
  progress <- progressr::progressor(steps = 1L)
  assign(".Random.seed", seed, envir = globalenv())
  started <- proc.time()[["elapsed"]]
  run <- price_one(contract)
  seconds <- proc.time()[["elapsed"]] - started
  progress()
  list(run = run, seconds = seconds)
}

# ---- Running rounds ----------------------------------------------------------

# One round: `tasks` is a vector of contract indices (one entry per replicate),
# `seeds` the matching streams, `chunk_size` the replicates per future (NULL:
# one chunk per worker), `job_seconds` the longest a scheduler's job may take
# (see R/scheduler.R). Results come back in task order.
#
# A round left unfinished (an error, an interrupt, a time limit) may leave
# workers busy with futures that nobody will collect, and a failed worker stays
# in the plan's pool: either makes every later call fail. The plan's workers
# are then restarted, and a failed worker is reported as such. Workers on this
# host see the abandoned round's marker file: the replicate under way stops
# at its next check (as at its deadline) and the remaining ones are skipped,
# so that they do not go on computing them for nothing. A session that ends
# without running its exit code (killed, or ended by a signal such as
# SIGTERM) marks nothing itself: a watcher outside R does it (watch_caller()).
run_round <- function(price_one, contracts, tasks, seeds, chunk_size = NULL, job_seconds = Inf) {
  progress <- progressr::progressor(steps = length(tasks))
  abandoned <- new_stop_file()
  contracts <- lapply(contracts, with_stop_file, abandoned)
  watching <- if (!inherits(future::plan("next"), "uniprocess")) watch_caller(abandoned)
  finished <- FALSE
  on.exit({
    if (!finished) {
      mark_abandoned(abandoned)
      restart_workers()
    }
    stop_watching(watching)
  })
  run_task <- function(j) {
    if (file.exists(abandoned)) return(NULL)
    run <- price_one(contracts[[j]])
    progress()
    run
  }
  results <- tryCatch({
    if (is_batch_plan() && !is.null(chunk_size)) {
      batch_round(function(k) run_task(tasks[k]), length(tasks), seeds, chunk_size, job_seconds)
    } else if (is_sequential_plan()) {
      sequential_round(tasks, run_task, seeds)
    } else {
      future.apply::future_lapply(tasks, run_task, future.seed = seeds, future.packages = "corvane",
                                  future.chunk.size = chunk_size)
    }
  }, error = function(e) {
    if (inherits(e, "corvane_worker_error")) stop(e)
    if (is_batch_plan() && is_scheduler_failure(e)) scheduler_failed(e, job_seconds)
    if (inherits(e, "FutureError")) worker_failed(e)
    stop(e)
  })
  finished <- TRUE
  results
}

# Under the sequential plan a round runs here, each replicate on its own
# stream as a future would set it, without the futures' own cost (some 40 ms
# a replicate, as much as a short replicate's work).
is_sequential_plan <- function() inherits(future::plan("next"), "sequential")

sequential_round <- function(tasks, run_task, seeds) {
  lapply(seq_along(tasks), function(k) {
    assign(".Random.seed", seeds[[k]], envir = globalenv())
    run_task(tasks[k])
  })
}

# Sets the current plan again, which stops its workers; new ones start with
# the next future. Workers of a cluster that the user made are not restarted.
restart_workers <- function() {
  if (inherits(future::plan("next"), "uniprocess")) return(invisible())
  stack <- future::plan("list")
  # a failure here must not hide the condition that ended the round
  try(future::plan(stack, substitute = FALSE), silent = TRUE)
  invisible()
}

worker_failed <- function(error) {
  message <- paste("the future plan failed while running replicates (a worker died, or its",
                   "connection was cut); its workers were restarted, so the next call starts",
                   "afresh. If it fails again, check the workers' memory, or with",
                   "plan(cluster, workers = cl) make `cl` anew and set the plan again. The plan",
                   "reported:", conditionMessage(error))
  stop(structure(class = c("corvane_worker_error", "error", "condition"),
                 list(message = message, call = NULL)))
}

# Runs `price_one(contract)` on independent streams for every contract in the
# list `contracts`: `replicates` times each, or, with `rel_error`, in rounds
# until each contract's relative standard error (from the spread of its
# replicates) is at most `rel_error`, it has `max_replicates` replicates, or
# `max_time` seconds have passed: every replicate then stops at the call's
# deadline (each contract's `settings` carry it, see with_deadline()), and no
# round starts after it. A replicate that its deadline stopped before it had
# an estimate (status "stopped") is left out; a contract with none other
# keeps it as its result. `price_one` returns a list with at least `price`; `combine`
# combines a contract's replicates into its estimate. Returns a list with one
# entry per contract (the combined estimate, the replicate count, the stop
# reason, the replicates' own results) and the elapsed seconds. `given`, a
# list with each contract's runs made before the call by the same estimator
# and size (a pilot), counts them among its replicates; the streams of the
# replicates drawn here do not change.
replicate_prices <- function(price_one, contracts, replicates = 1L, rel_error = NULL,
                             max_replicates = 100L, max_time = Inf, combine = combined_runs,
                             given = NULL) {
  check_replication(replicates, rel_error, max_replicates, max_time)
  latency <- job_latency()
  may_run_here()   # its option checked, as the latency's, before any draw
  replicate_time <- NULL
  started <- proc.time()[["elapsed"]]
  deadline <- deadline_after(max_time)
  timed <- lapply(contracts, function(contract) {
    contract$settings <- with_deadline(contract$settings, deadline)
    contract
  })
  count <- length(contracts)
  last_seed <- contract_streams(count)
  # The futures machinery may draw from the caller's generator as it sets up a
  # round; putting the state back leaves the caller one draw further per call,
  # however many rounds ran.
  caller <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", caller, envir = globalenv()))
  runs <- if (is.null(given)) rep(list(list()), count) else given
  unpriced <- rep(list(list()), count)
  rounds <- integer(count)
  current <- rep(Inf, count)
  failed <- logical(count)
  first <- if (is.null(rel_error)) replicates else
    min(max(replicates, min_replicates_for_target), max_replicates)
  adding <- pmax(as.integer(first) - lengths(runs), 1L)
  repeat {
    tasks <- rep(seq_len(count), adding)
    added <- which(adding > 0L)
    streams <- lapply(added, function(j) next_substreams(last_seed[[j]], adding[j]))
    last_seed[added] <- lapply(streams, function(seeds) seeds[[length(seeds)]])
    seeds <- unlist(streams, recursive = FALSE)
    round_started <- proc.time()[["elapsed"]]
    jobs <- run_jobs(price_one, timed, tasks, seeds, latency, replicate_time)
    results <- jobs$results
    replicate_time <- jobs$replicate_time
    round_time <- proc.time()[["elapsed"]] - round_started
    for (j in which(adding > 0L)) {
      added_runs <- results[tasks == j]
      stopped <- vapply(added_runs, is_unpriced, logical(1))
      runs[[j]] <- c(runs[[j]], added_runs[!stopped])
      unpriced[[j]] <- c(unpriced[[j]], added_runs[stopped])
      rounds[j] <- rounds[j] + 1L
      if (length(runs[[j]]) > 1L) current[j] <- relative_error(combine(runs[[j]]))
      failed[j] <- unmendable_failure(runs[[j]])
    }
    if (is.null(rel_error)) break
    done <- lengths(runs)
    adding <- vapply(seq_len(count), function(j) {
      planned_addition(done[j], rel_error, current[j], max_replicates, failed[j])
    }, integer(1))
    adding <- fit_in_time(adding, length(tasks) / round_time,
                          max_time - (proc.time()[["elapsed"]] - started))
    if (all(adding == 0L)) break
  }
  elapsed <- proc.time()[["elapsed"]] - started
  timed_out <- elapsed >= max_time
  list(contracts = lapply(seq_len(count), function(j) {
         kept <- if (length(runs[[j]])) runs[[j]] else unpriced[[j]][1]
         c(combine(kept),
           list(replicates = length(kept), rounds = rounds[j],
                stop_reason = stop_reason_of(length(runs[[j]]), rel_error, current[j],
                                             max_replicates, timed_out, failed[j]),
                runs = kept))
       }),
       elapsed = elapsed)
}

# A replicate that its deadline stopped before it had an estimate.
is_unpriced <- function(run) identical(run$status, "stopped")

# The replicates combined; a lone run has no spread to take an error from.
combined_runs <- function(runs) {
  prices <- replicate_values(runs)
  if (length(prices) > 1L) return(combine_replicates(prices))
  list(price = prices, std_error = NA_real_, conf_int = c(NA_real_, NA_real_))
}

replicate_values <- function(runs, field = "price") {
  vapply(runs, function(run) run[[field]], numeric(1))
}

# Trims the planned additions to what the remaining time allows at the
# throughput of the last round (replicates per second); none when time is up.
fit_in_time <- function(adding, throughput, remaining) {
  if (!is.finite(remaining)) return(adding)
  allowed <- if (remaining <= 0) 0 else floor(remaining * throughput)
  if (sum(adding) <= allowed) return(adding)
  # share the allowance in contract order, as far as it goes
  as.integer(pmax(0, pmin(adding, allowed - c(0, cumsum(adding)[-length(adding)]))))
}

# ---- Replicated pricing ------------------------------------------------------

#' Replicated estimates and many contracts
#'
#' The pricing functions [price_ams()] and [price_mc()] can run a number of
#' independent replicates of one estimate and combine them, and can price a
#' whole table of contracts in one call. The work goes through
#' [future.apply::future_lapply()], so it runs under whatever
#' [future::plan()] is set: sequentially (the default), on local worker
#' processes (`plan(multisession)`), on a set of hosts (`plan(cluster)`) or
#' through a scheduler (`plan(future.batchtools::batchtools_slurm)`, ...). The
#' package itself starts no processes, and threads only with `rng = "fast"`
#' (see [generators] for how threads and worker processes share the cores).
#'
#' @section Random numbers:
#' Each replicate runs on its own L'Ecuyer-CMRG random-number stream. All
#' streams come from one draw of R's generator at the call, so [set.seed()]
#' reproduces the result exactly, and the same seed gives `identical()`
#' prices, errors and intervals under every plan and number of workers.
#' Contract `j` of a table owns stream `j`, and its replicate `i` the
#' substream `i` of it: a single contract priced alone gets the same
#' replicates as the first row of a table, and a run to a precision target
#' repeats the replicates of a fixed-count run and adds to them. The
#' caller's generator moves on by exactly one draw per call.
#'
#' @section Combined estimate:
#' The combined price is the mean of the replicate prices; its standard error
#' is their standard deviation over \eqn{\sqrt{R}}, the estimator's real
#' spread. The interval takes Student's t quantile on \eqn{R - 1} degrees of
#' freedom, since with ten to a few dozen replicates the normal quantile would
#' under-cover; for splitting it is on the log scale, as a single run's is
#' (see [corvane_price]), for plain Monte Carlo normal. Over independent
#' calls (`Rscript bench/coverage.R`; the figures are in the benchmarks article,
#' `vignette("benchmarks")`) the log-scale interval of ten replicates covers a little
#' below its nominal 95%, and that of thirty about at it; the normal one
#' covers less. Most misses fall below the price: the mean of a few skewed
#' runs is still skewed. Where the interval must hold, ask for more
#' replicates.
#'
#' @section Status:
#' When any replicate is not ok (see [corvane_price]), the combined result
#' takes the most severe status among them (one the package does not list
#' first, then `"weights_underflow"`, `"extinct"`, `"no_hits"`,
#' `"heavy_tail"`); its reason counts the replicates of each status and quotes
#' the first of the worst, e.g. `"extinct in 2, heavy_tail in 1 of 10
#' replicates; the first extinct: ..."`. Its standard error and interval are
#' then `NA`: a mean of runs some of which failed is not vouched for. Only
#' when every replicate has a binomial bound (plain Monte Carlo without a
#' paying path) is the interval the bound on all their paths pooled. A table
#' of contracts has a `status` column, and a call warns once, naming the
#' first contract that is not ok.
#'
#' @section Interrupts and failed workers:
#' A run answers an interrupt (and so [setTimeLimit()]) between chunks of
#' paths and at each splitting iteration. A round that is left unfinished
#' so, or by an error, restarts the workers of the current plan, so that the
#' next call starts afresh; workers on this host stop the replicate under
#' way within a chunk of paths or an iteration (and some 50 ms) and skip the
#' remaining replicates of the abandoned round.
#' A worker that dies (or whose connection is cut) ends the call with an
#' error of class `corvane_worker_error` that says so.
#'
#' @section Precision target:
#' With `rel_error`, replicates are added in rounds until the relative
#' standard error (standard error over the absolute price) is at most
#' `rel_error`, the contract has `max_replicates` replicates, or `max_time`
#' seconds have passed; the first round has `max(replicates, 10)` replicates
#' (fewer give too noisy an error to stop on) and each later round at most
#' doubles the count, aiming at the count the current error predicts. The
#' next round is trimmed to fit the time left.
#'
#' @section Time limit:
#' `max_time` bounds the call (the pricing functions' argument checks, and
#' [price_digital()]'s pilots, come before it): at `max_time` seconds every
#' run under way stops, within about the time of one chunk of paths or one
#' splitting iteration, wherever it runs (in this session, a worker or a
#' scheduler's job on the same clock), and no later round starts. A plain
#' Monte Carlo or importance-sampling run so stopped is priced on the paths
#' it finished (its details `n`, and `n_planned` the paths asked for); a
#' splitting run stopped before its target has no estimate (status
#' `"stopped"`) and is left out of the replicates combined, unless no
#' replicate has one. A single run with `max_time` stops the same way. The
#' result's stop reason (see below) is then `"max_time"`.
#'
#' The result's stop reason says what ended
#' it: `"replicates"` (the fixed count), `"rel_error"` (target reached),
#' `"max_replicates"`, `"max_time"`, `"no_error"`: no replicate of the
#' first round saw a paying path, so there is no relative error to measure
#' and more replicates of the same size would rarely find one (the result's
#' status says so; raise `n`, or use splitting or importance sampling), or
#' `"failed"`: a replicate is not ok, so the combined result has no error
#' however many replicates are added (its status says which and why). Only
#' a time cap makes the result depend on the machine.
#'
#' @section Many contracts:
#' `option` may be a data frame of contracts, one per row, with columns
#' named as the arguments of [digital_option()] (see [contract_grid()] for
#' the columns, and the barriers of a range digital); absent columns take
#' that function's defaults and other columns are carried into the result.
#' [contract_grid()] makes one from a contract and vectors of strikes or
#' maturities. Every
#' replicate of every contract is spread over the workers at once, and the
#' result is a data frame with one row per contract: the contract, `method`,
#' `price`, `std_error`, `lower`, `upper` (95%), `replicates`, `stop_reason`,
#' `elapsed` (seconds of work on the contract, summed over its replicates)
#' and `status`. Its attribute `"results"` holds the contracts'
#' [corvane_price] results. A given `target` applies to every contract.
#'
#' @section Jobs on a scheduler:
#' Under future.batchtools' plans each future is a job, and every job adds a
#' latency \eqn{L} before its replicates run, most of it spent submitting the
#' job from the calling session, which makes the futures one after another.
#' \eqn{J} jobs of a round's \eqn{N} replicates of \eqn{t} seconds each end
#' after about \eqn{J L + N t / J} seconds, least with
#' \eqn{J = \sqrt{N t / L}}{J = sqrt(N t / L)} jobs (each job's latency then
#' \eqn{1 / (J + 1)} of its time). The round takes that many jobs, but never
#' more than the plan's `workers` (set it to the jobs the scheduler runs at
#' once) or than the replicates. \eqn{t} is measured on the call's first
#' replicate, which runs in the calling session, and serves every round of
#' the call. \eqn{L} defaults to 1.5 s, as measured on a single-node Slurm
#' (`Rscript bench/slurm.R`, most of it each job's submission), and is set
#' with `options(corvane.job_latency = seconds)`,
#' which applies under any plan (0: future.apply's own scheduling). A book
#' of 10 000 contracts with 10 replicates of 0.2 s each goes out as 115 jobs
#' of 870 replicates, not 100 000 jobs. Under the other plans (sequential,
#' multisession, cluster) the work is cut as future.apply cuts it, one chunk
#' a worker. However the work is cut, every replicate keeps its stream, and
#' the results are the same.
#'
#' A round whose jobs would end later than the same replicates run one after
#' another in the calling session (\eqn{N t \le J L + (N / J) t}{N t <= J L
#' + (N / J) t}, always so with one worker) runs there instead, with a
#' message giving both estimates: 40 replicates of 0.034 s sent as one Slurm
#' job took 5.0 s against 1.37 s in the session.
#' `options(corvane.run_here = FALSE)` sends every round to the plan.
#'
#' A round waits for its jobs at most twice their measured work plus
#' `getOption("corvane.job_wait", 600)` seconds: jobs that the scheduler does
#' not start in that time (no node up, a drained node, a full queue) or whose
#' logs and results it loses (a restarted controller or node) end the call
#' with an error of class `corvane_worker_error` that says which, with
#' Slurm's reason for a job still waiting; the session's jobs left in the
#' queue are cancelled. Under `options(corvane.job_latency = 0)` the rounds
#' are future.apply's, which waits for its jobs without a bound.
#'
#' @section Progress:
#' Progress is signalled through \pkg{progressr}, one step per replicate; it
#' shows only when the caller asks for it, e.g. with
#' `progressr::with_progress()` or `progressr::handlers(global = TRUE)`
#' (and, under `Rscript`, `options(progressr.enable = TRUE)`); a single run
#' reports its own progress (see [progress]).
#'
#' @param replicates number of independent replicates, a whole number in
#'   `[1, 10000]`; with `rel_error`, the size of the first round (at least
#'   10).
#' @param rel_error `NULL`, or the relative standard error to reach by
#'   adding replicates in rounds (e.g. `0.05`).
#' @param max_replicates cap on the replicates per contract when
#'   `rel_error` is given, a whole number in `[2, 10000]`. Every replicate's
#'   result is kept (some 5 kB each), and the combined error falls only as
#'   \eqn{1/\sqrt{R}}: a precision that would need more than 10 000
#'   replicates is better reached with a larger `n` per replicate.
#' @param max_time cap in seconds on the call's runs (`Inf` for none): see
#'   Time limit.
#' @return A replicated result is a [corvane_price] whose element
#'   `replication` holds `replicates`, `rounds`, `stop_reason`, `rel_error`,
#'   `max_replicates`, `max_time` and `runs`, the replicates' own
#'   [corvane_price] results.
#' @seealso [price_ams()], [price_mc()], [contract_grid()]
#' @examples
#' opt <- digital_option("terminal", "above", strike = 160, steps = 10)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' set.seed(1)
#' price_ams(opt, mod, n = 50, replicates = 4)
#'
#' # the same call on two local worker processes gives the identical result
#' \donttest{
#' future::plan(future::multisession, workers = 2)
#' set.seed(1)
#' price_ams(opt, mod, n = 50, replicates = 4)
#' future::plan(future::sequential)
#' }
#'
#' # a table of contracts, one row each
#' set.seed(1)
#' price_ams(contract_grid(opt, strike = c(140, 160)), mod, n = 50, replicates = 3)
#' @name replicated_estimates
NULL

# Whether a pricing call is one plain run, which the pricing functions make
# themselves; everything else comes here.
is_single_run <- function(option, replication) {
  !is.data.frame(option) && replication$replicates == 1L && is.null(replication$rel_error)
}

# Prices `option` (a contract or a data frame of contracts) by replicates:
# `settings_of(option)` checks a contract's method settings and gives them,
# `run_one(option, model, settings)` makes one run's corvane_price. Every
# argument is checked before the first run.
price_replicated <- function(option, model, settings_of, run_one, replication, given = NULL) {
  rows <- if (is.data.frame(option)) contract_rows(option) else list(options = list(check_option(option)))
  contracts <- lapply(rows$options, function(option) list(option = option, settings = settings_of(option)))
  runs <- do.call(replicate_prices, c(list(function(contract) {
    run_one(contract$option, model, contract$settings)
  }, contracts), replication, list(given = given)))
  results <- Map(function(contract, combined) replicated_result(contract, model, combined, replication),
                 contracts, runs$contracts)
  if (!is.data.frame(option)) {
    results[[1]]$elapsed <- runs$elapsed
    return(warn_status(results[[1]]))
  }
  warn_status(contract_table(rows$frame, results))
}

# A contract's result: its one run as it is, or the replicates combined.
replicated_result <- function(contract, model, combined, replication) {
  if (combined$replicates == 1L) return(combined$runs[[1]])
  status <- replicates_status(combined$runs)
  result <- new_price_result(combined$price, combined$std_error, combined$runs[[1]]$method,
                             contract$option, model, sum(replicate_values(combined$runs, "elapsed")),
                             details = contract$settings,
                             replication = c(combined[c("replicates", "rounds", "stop_reason")],
                                             replication[c("rel_error", "max_replicates", "max_time")],
                                             list(runs = combined$runs)),
                             status = status$status, reason = status$reason,
                             advice = status$advice, bound = status$bound)
  result$sensitivities <- combine_sensitivities(combined$runs, model)
  result
}

# The status of replicates combined: "ok" when every replicate is; else the
# most severe of theirs, with how many replicates had each. The mean of
# replicates some of which failed is not vouched for, so the combined result
# then has no error or interval, unless every replicate has a binomial bound:
# the mean of binomial proportions on the same scale is the proportion of the
# pooled paths, so their pooled bound holds.
replicates_status <- function(runs) {
  statuses <- vapply(runs, `[[`, character(1), "status")
  failed <- statuses[statuses != "ok"]
  if (!length(failed) || enough_pooled_hits(runs, failed)) return(list(status = "ok"))
  worst <- most_severe(unique(failed))
  first <- runs[[match(worst, statuses)]]
  counts <- table(factor(failed, levels = unique(c(worst, failed))))
  reason <- sprintf("%s of %d replicates; the first %s: %s",
                    paste(names(counts), "in", counts, collapse = ", "), length(runs), worst,
                    first$reason)
  list(status = worst, reason = reason, advice = first$advice, bound = pooled_bound(runs))
}

# Plain Monte Carlo replicates that each saw too few paying paths for a
# normal interval of their own are, together, one run of all their paths:
# with enough paying paths among them, the spread of their prices is a
# standard error like any other.
enough_pooled_hits <- function(runs, failed) {
  poolable_failures(runs, failed) &&
    sum(vapply(runs, function(run) as.double(run$details$hits), numeric(1))) >= min_monte_carlo_hits
}

# Whether the replicates that are not ok (their statuses `failed`) are plain
# Monte Carlo's with too few paying paths, which more replicates can pool.
poolable_failures <- function(runs, failed) {
  all(failed == "few_hits") &&
    all(vapply(runs, function(run) identical(run$method, "plain Monte Carlo"), logical(1)))
}

# A replicate that is not ok and that more replicates cannot mend, so that a
# precision target stops there.
unmendable_failure <- function(runs) {
  statuses <- vapply(runs, function(run) if (is.null(run$status)) "ok" else run$status, "")
  failed <- statuses[statuses != "ok"]
  length(failed) > 0L && !poolable_failures(runs, failed)
}

pooled_bound <- function(runs) {
  bounds <- lapply(runs, `[[`, "bound")
  if (any(vapply(bounds, is.null, logical(1)))) return(NULL)
  scales <- vapply(bounds, `[[`, numeric(1), "scale")
  if (any(scales != scales[1])) return(NULL)
  lower <- vapply(bounds, function(b) if (is.null(b$lower_scale)) b$scale else b$lower_scale,
                  numeric(1))
  list(hits = sum(vapply(bounds, `[[`, numeric(1), "hits")),
       paths = sum(vapply(bounds, `[[`, numeric(1), "paths")), scale = scales[1],
       lower_scale = min(lower))
}

replicate_count <- function(result) {
  if (is.null(result$replication)) 1L else result$replication$replicates
}

stop_reason <- function(result) {
  if (!is.null(result$replication)) return(result$replication$stop_reason)
  if (is_time_limited(result)) "max_time" else "replicates"
}

# ---- Showing replicated results -----------------------------------------------

# Each stop reason's words, %s standing for what the call aimed at.
stop_reasons <- c(replicates = "the requested number of replicates",
                  rel_error = "%s reached",
                  max_replicates = "replicate cap reached before the %s",
                  max_time = "time cap reached before the %s",
                  no_error = "no paying path in any replicate, so the %s cannot be measured",
                  failed = "a replicate that is not ok, so the %s cannot be met (see the status)")

# The lines a printed replicated result adds.
format_replication <- function(replication) {
  aim <- if (is.null(replication$rel_error)) "requested number of replicates"
         else sprintf("relative error target %s", format(replication$rel_error))
  reason <- stop_reasons[[replication$stop_reason]]
  if (grepl("%s", reason, fixed = TRUE)) reason <- sprintf(reason, aim)
  c(sprintf("replicates: %d independent runs in %d round%s; stopped on %s",
            replication$replicates, replication$rounds,
            if (replication$rounds == 1L) "" else "s", reason),
    "standard error from the spread of the replicates")
}
