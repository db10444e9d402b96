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

# ---- Argument checks --------------------------------------------------------

is_count <- function(x, lower = 1) {
  is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == round(x) && x >= lower
}

check_replication <- function(replicates, rel_error, max_replicates, max_time) {
  if (!is_count(replicates)) {
    stop("replicates must be a whole number of at least 1", call. = FALSE)
  }
  if (!is.null(rel_error) && !(is.numeric(rel_error) && length(rel_error) == 1L &&
                               !is.na(rel_error) && is.finite(rel_error) && rel_error > 0)) {
    stop("rel_error must be NULL or a single positive number", call. = FALSE)
  }
  if (!is_count(max_replicates, lower = 2)) {
    stop("max_replicates must be a whole number of at least 2", call. = FALSE)
  }
  if (max_replicates < replicates) {
    stop("max_replicates must be at least replicates", call. = FALSE)
  }
  if (!(is.numeric(max_time) && length(max_time) == 1L && !is.na(max_time) &&
        max_time > 0)) {
    stop("max_time must be a positive number of seconds (Inf for no limit)", call. = FALSE)
  }
  invisible(TRUE)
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
# replicates typical here, the normal quantile would under-cover (about 92%
# instead of 95% at ten replicates), and t tends to it as replicates grow.
combine_replicates <- function(prices, level = 0.95) {
  count <- length(prices)
  price <- mean(prices)
  std_error <- stats::sd(prices) / sqrt(count)
  half_width <- stats::qt(1 - (1 - level) / 2, df = count - 1L) * std_error
  list(price = price, std_error = std_error,
       conf_int = c(price - half_width, price + half_width))
}

relative_error <- function(combined) {
  if (combined$price == 0) Inf else combined$std_error / abs(combined$price)
}

# ---- Planning rounds -------------------------------------------------------

# Replicates to add to a contract with `done` replicates, or 0 when it stops.
# The total needed is predicted from the current relative error (which falls
# as 1/sqrt(replicates)), at most doubling the replicates per round so that a
# lucky small spread cannot send a contract far past its target.
planned_addition <- function(done, rel_error, current, max_replicates) {
  if (current <= rel_error && done >= min_replicates_for_target) return(0L)
  needed <- if (is.finite(current)) ceiling(done * (current / rel_error)^2) else 2 * done
  total <- max(needed, min_replicates_for_target, done + 1)
  total <- min(total, 2 * done, max_replicates)
  as.integer(max(total - done, 0))
}

stop_reason_of <- function(done, rel_error, current, max_replicates) {
  if (is.null(rel_error)) return("replicates")
  if (current <= rel_error && done >= min_replicates_for_target) return("rel_error")
  if (done >= max_replicates) "max_replicates" else "max_time"
}

# ---- Running rounds ----------------------------------------------------------

# One round: `tasks` is a vector of contract indices (one entry per replicate),
# `seeds` the matching streams. Results come back in task order.
run_round <- function(price_one, contracts, tasks, seeds) {
  progress <- progressr::progressor(steps = length(tasks))
  future.apply::future_lapply(tasks, function(j) {
    run <- price_one(contracts[[j]])
    progress()
    run
  }, future.seed = seeds, future.packages = "corvane")
}

# Runs `price_one(contract)` on independent streams for every contract in the
# list `contracts`: `replicates` times each, or, with `rel_error`, in rounds
# until each contract's relative standard error (from the spread of its
# replicates) is at most `rel_error`, it has `max_replicates` replicates, or
# `max_time` seconds have passed (checked between rounds; a started round is
# finished). `price_one` returns a list with at least `price`. Returns a list
# with one entry per contract (the combined estimate, the replicate count, the
# stop reason, the replicates' own results) and the elapsed seconds.
replicate_prices <- function(price_one, contracts, replicates = 1L, rel_error = NULL,
                             max_replicates = 1000L, max_time = Inf) {
  check_replication(replicates, rel_error, max_replicates, max_time)
  started <- proc.time()[["elapsed"]]
  count <- length(contracts)
  last_seed <- contract_streams(count)
  # The futures machinery may draw from the caller's generator as it sets up a
  # round; putting the state back leaves the caller one draw further per call,
  # however many rounds ran.
  caller <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", caller, envir = globalenv()))
  runs <- rep(list(list()), count)
  rounds <- integer(count)
  current <- rep(Inf, count)
  first <- if (is.null(rel_error)) replicates else
    min(max(replicates, min_replicates_for_target), max_replicates)
  adding <- rep(as.integer(first), count)
  repeat {
    tasks <- rep(seq_len(count), adding)
    seeds <- vector("list", length(tasks))
    for (j in which(adding > 0L)) {
      new_seeds <- next_substreams(last_seed[[j]], adding[j])
      seeds[tasks == j] <- new_seeds
      last_seed[[j]] <- new_seeds[[adding[j]]]
    }
    round_started <- proc.time()[["elapsed"]]
    results <- run_round(price_one, contracts, tasks, seeds)
    round_time <- proc.time()[["elapsed"]] - round_started
    for (j in which(adding > 0L)) {
      runs[[j]] <- c(runs[[j]], results[tasks == j])
      rounds[j] <- rounds[j] + 1L
      if (length(runs[[j]]) > 1L) {
        current[j] <- relative_error(combine_replicates(replicate_values(runs[[j]])))
      }
    }
    if (is.null(rel_error)) break
    done <- lengths(runs)
    adding <- vapply(seq_len(count), function(j) {
      planned_addition(done[j], rel_error, current[j], max_replicates)
    }, integer(1))
    adding <- fit_in_time(adding, length(tasks) / round_time,
                          max_time - (proc.time()[["elapsed"]] - started))
    if (all(adding == 0L)) break
  }
  done <- lengths(runs)
  list(
    contracts = lapply(seq_len(count), function(j) {
      prices <- replicate_values(runs[[j]])
      combined <- if (done[j] > 1L) combine_replicates(prices) else
        list(price = prices, std_error = NA_real_, conf_int = c(NA_real_, NA_real_))
      c(combined, list(replicates = done[j], rounds = rounds[j],
                       stop_reason = stop_reason_of(done[j], rel_error, current[j], max_replicates),
                       runs = runs[[j]]))
    }),
    elapsed = proc.time()[["elapsed"]] - started
  )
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
