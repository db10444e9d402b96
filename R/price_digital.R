# The method chosen for the user: short pilots of each candidate, their
# efficiencies compared, and the winner run to the requested precision.

#' Price a digital option by the method that suits it
#'
#' Runs short pilots of importance sampling (with its weight diagnostics), of
#' splitting and of plain Monte Carlo, estimates each one's efficiency from
#' them (the inverse of the relative variance per second of computing), and
#' takes the most efficient method whose diagnostics pass: importance
#' sampling is never taken when its weights are flagged. It then runs that
#' method to the relative error `rel_error` through independent replicates
#' (see [replicated_estimates]) and returns its result, saying which method
#' it chose and why.
#'
#' The pilots are a small share of the run: 2000 importance-sampling paths,
#' one splitting run of 100 particles (and four more only when splitting's
#' ideal spread could make it the more efficient), and plain Monte Carlo's
#' binomial variance with the importance-sampling pilot's time per path. A
#' method's efficiency hardly depends on its size (the relative variance of
#' one run falls as one over its paths, and its time grows with them), so
#' each replicate's size is set so that about 8 replicates would reach
#' `rel_error` (the first round has the 10 that a precision target needs).
#'
#' @inheritParams price_ams
#' @param option a contract made by [digital_option()]: one contract (a
#'   table of contracts is priced by [price_ams()], [price_is()],
#'   [price_mc()] or [closed_form()]; `strikes` prices a ladder).
#' @param rel_error the relative standard error to reach, a number > 0.
#' @param max_time cap in seconds on the replicated run (`Inf` for none),
#'   which stops at it with what it has (see Time limit in
#'   [replicated_estimates]); the pilots come on top.
#' @param exact `TRUE` to return the closed form where the contract has one
#'   (see [closed_form()]); otherwise, or without one, the contract is priced
#'   by simulation.
#' @param sensitivities `TRUE` to estimate the sensitivities in the same runs
#'   (see [sensitivities]).
#' @param strikes `NULL`, or several strikes of the contract to price as a
#'   ladder (see Ladders).
#' @section Ladders:
#' Given `strikes`, the contract is priced at each of them, and the methods
#' are compared on the whole ladder: splitting by one [price_ladder()] pilot
#' (and four more for its spread), which prices every rung in one run;
#' importance sampling and plain Monte Carlo by a pilot per rung, each rung
#' needing a run of its own. A method's efficiency for the ladder is one
#' over the time it needs to bring every rung to `rel_error`: one over the
#' worst rung's relative variance times the time of a ladder run, and for
#' the others one over the sum of their rungs' times. The chosen method then
#' runs until every rung reaches `rel_error`. The result is a table with one
#' row per strike, as [price_ladder()] returns; each rung's result in its
#' attribute `"results"` has the details below. `sensitivities` must be
#' `FALSE` (the ladder estimates prices).
#' @return A [corvane_price] of the chosen method (replicates combined), with
#'   details `choice` (the method), `choice_reason` and `pilot_efficiency`
#'   (the pilots' efficiencies, per second); with `strikes`, a table of them.
#' @seealso [price_is()], [price_ams()], [price_mc()], [closed_form()]
#' @examples
#' opt <- digital_option("maximum", "above", strike = 180, steps = 50)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' set.seed(1)
#' price_digital(opt, mod, rel_error = 0.05)
#'
#' # a ladder of barriers
#' set.seed(1)
#' touches <- price_digital(opt, mod, rel_error = 0.1, strikes = c(130, 150, 170))
#' touches[c("strike", "method", "price", "std_error")]
#' @export
price_digital <- function(option, model, rel_error = 0.01, max_time = Inf, exact = FALSE,
                          sensitivities = FALSE, strikes = NULL, rng = c("r", "fast"),
                          threads = getOption("corvane.threads", 1L)) {
  option <- check_one_contract(option, "price_digital() chooses a method for one contract")
  model <- check_model(model)
  generator <- check_generator(rng, threads, !missing(threads))
  rel_error <- check_number(rel_error, "rel_error", lower = 0, lower_open = TRUE)
  if (!(is_number(max_time) && max_time > 0)) {
    fail_argument("max_time", "a single number of seconds > 0 (Inf for no limit)")
  }
  exact <- check_flag(exact, "exact")
  sensitivities <- check_sensitivities(sensitivities, model)
  check_arithmetic(option, model)
  if (!is.null(strikes)) {
    strikes <- check_ladder_strikes(strikes, option, model)
    if (sensitivities) fail_argument("sensitivities", "FALSE when `strikes` are given")
    return(price_digital_ladder(option, model, strikes, rel_error, max_time, exact, generator))
  }
  if (exact) {
    result <- closed_form_or_null(option, model, sensitivities)
    if (!is.null(result)) {
      result$details <- c(result$details, list(choice = "closed form",
                                               choice_reason = "the contract has a closed form"))
      return(result)
    }
  }
  pilots <- pilot_efficiencies(option, model, generator, sensitivities)
  choice <- choose_method(pilots)
  result <- run_chosen(choice$method, option, model, pilots, rel_error, max_time, sensitivities,
                       generator)
  reason <- choice$reason
  if (exact) reason <- paste("no closed form for this contract;", reason)
  result$details <- c(result$details, list(choice = unname(method_label(choice$method)),
                                           choice_reason = reason,
                                           pilot_efficiency = pilots$efficiency))
  result
}

# The closed form of the contract under the model, with its sensitivities
# when asked for, or NULL where there is none.
closed_form_or_null <- function(option, model, sensitivities) {
  tryCatch(closed_form(option, model, sensitivities = sensitivities), error = function(e) NULL)
}

pilot_sizes <- list(importance = 2000, splitting = 100L, splitting_runs = 5L)

# CPU seconds of an expression (at least a millisecond, against a zero reading).
cpu_seconds <- function(expr) {
  started <- proc.time()
  value <- force(expr)
  used <- proc.time() - started
  list(value = value, seconds = max(sum(used[c("user.self", "sys.self")]), 1e-3))
}

# Each candidate's efficiency, 1 / (relative variance of one run x its CPU
# seconds), from its pilot; NA where the pilot cannot tell (no paying path)
# or its diagnostics fail. The pilots are kept cheap:
# - importance sampling runs one pilot, with its diagnostics;
# - splitting runs one, which bounds its efficiency by its ideal relative
#   variance -log(P) / n; only if that bound could beat importance sampling
#   do four more runs measure its spread;
# - plain Monte Carlo's efficiency is its binomial one, p / ((1 - p) t),
#   with the time per path of the importance-sampling pilot, whose paths
#   cost as much as plain ones.
pilot_efficiencies <- function(option, model, generator, sensitivities = FALSE) {
  quiet <- function(expr) suppressWarnings(expr)
  discount <- exp(-model$rate * option$maturity)
  # the shift is computed once, for the pilot and for the run; the pilot,
  # without sensitivities, pays as the run will (a run with sensitivities
  # takes the payoff itself, not its expectation given the variances)
  settings <- c(importance_settings(option, model, pilot_sizes$importance, NULL, 10000L, FALSE,
                                    conditional = if (sensitivities) FALSE),
                generator)
  importance <- cpu_seconds(quiet(run_is(option, model, settings)))
  split_pilot <- function() {
    price_ams(option, model, n = pilot_sizes$splitting, rng = generator$rng,
              threads = generator$threads)
  }
  is_run <- importance$value
  is_ok <- result_status(is_run) == "ok" && is_run$price > 0
  e_importance <- if (is_ok) 1 / ((is_run$std_error / is_run$price)^2 * importance$seconds) else NA
  first <- cpu_seconds(quiet(split_pilot()))
  splitting <- list(first)
  guess <- if (is_ok) is_run$price else first$value$price
  p <- min(max(guess / discount, 1e-300), 1)
  ideal <- pilot_sizes$splitting / (max(-log(p), 1e-3) * first$seconds)
  if (!is_ok || !(ideal <= e_importance)) {
    splitting <- c(splitting, lapply(seq_len(pilot_sizes$splitting_runs - 1L), function(i) {
      cpu_seconds(quiet(split_pilot()))
    }))
  }
  split_prices <- vapply(splitting, function(run) run$value$price, numeric(1))
  split_seconds <- mean(vapply(splitting, function(run) run$seconds, numeric(1)))
  price <- if (is_ok) is_run$price else mean(split_prices)
  # a few runs can spread less than splitting ever does: its relative
  # variance is at least the ideal -log(P) / n
  e_splitting <- if (length(split_prices) > 1L && mean(split_prices) > 0) {
    relvar <- max(stats::var(split_prices) / mean(split_prices)^2,
                  -log(min(mean(split_prices) / discount, 1)) / pilot_sizes$splitting)
    1 / (relvar * split_seconds)
  } else NA
  p <- min(price / discount, 1)
  per_path <- importance$seconds / pilot_sizes$importance
  e_plain <- if (price > 0 && p < 1) p / ((1 - p) * per_path) else NA
  list(efficiency = c(importance = e_importance, splitting = e_splitting, plain = e_plain),
       price = price, probability = p, importance = is_run, importance_settings = settings,
       splitting_ideal = if (is.na(e_splitting)) ideal,
       importance_reason = if (is_ok) NULL else result_reason(is_run))
}

choose_method <- function(pilots) {
  e <- pilots$efficiency
  usable <- e[is.finite(e)]
  if (!length(usable)) {
    return(list(method = "splitting",
                reason = "no pilot saw a paying path; splitting is the method made for that"))
  }
  best <- names(usable)[which.max(usable)]
  others <- usable[names(usable) != best]
  shown <- function(x) vapply(x, function(v) format(signif(v, 3)), "")
  reason <- sprintf("pilot efficiency %s per second against %s", shown(usable[[best]]),
                    if (length(others)) paste(sprintf("%s for %s", shown(others),
                                                      method_label(names(others))), collapse = ", ")
                    else "no other usable pilot")
  if (!is.null(pilots$splitting_ideal)) {
    reason <- paste0(reason, sprintf(", and at most %s for splitting (its ideal spread)",
                                     shown(pilots$splitting_ideal)))
  }
  if (!is.finite(e[["importance"]]) && !is.null(pilots$importance_reason)) {
    reason <- paste0(reason, "; importance sampling left out: ", pilots$importance_reason)
  }
  list(method = best, reason = reason)
}

method_label <- function(method) {
  c(importance = "importance sampling", splitting = "splitting", plain = "plain Monte Carlo")[method]
}

# The chosen method run to rel_error, each replicate sized so that about 8
# replicates would reach it (a run's relative variance falls as 1 / size):
# the first round's 10, which a precision target needs, then mostly
# suffice, and the replicates' own overhead (some 20 ms each) stays small.
run_chosen <- function(method, option, model, pilots, rel_error, max_time, sensitivities,
                       generator) {
  first_round <- min_replicates_for_target
  p <- pilots$probability
  switch(method,
    importance = {
      run <- pilots$importance
      # the relative variance that one path contributes
      path_relvar <- (run$std_error / run$price)^2 * pilot_sizes$importance
      n <- replicate_paths(path_relvar, rel_error)
      settings <- utils::modifyList(pilots$importance_settings,
                                    list(n = n, sensitivities = sensitivities))
      replication <- check_replication(first_round, rel_error, max_replicate_count, max_time)
      warn_status(price_replicated(option, model, function(option) settings, run_is, replication))
    },
    splitting = {
      # the ideal relative variance of one run, -log(P) / n, sets its size;
      # with no paying path in the pilots there is no P to size it by
      n <- if (isTRUE(p > 0)) replicate_particles(-log(p), rel_error) else 1000L
      price_ams(option, model, n = n, rel_error = rel_error, replicates = first_round,
                max_replicates = max_replicate_count, max_time = max_time,
                sensitivities = sensitivities, rng = generator$rng, threads = generator$threads)
    },
    plain = {
      n <- replicate_paths((1 - p) / p, rel_error)
      price_mc(option, model, n = n, rel_error = rel_error, replicates = first_round,
               max_replicates = max_replicate_count, max_time = max_time,
               sensitivities = sensitivities, rng = generator$rng, threads = generator$threads)
    })
}

target_replicates <- 8

# A replicate's size from the relative variance that one path (particle)
# contributes, so that about target_replicates replicates reach rel_error;
# never beyond what one run of the method takes (a precision target beyond
# reach then ends on max_replicates or max_time, as asked, instead of asking
# a run for more paths than it takes).
replicate_paths <- function(path_relvar, rel_error) {
  min(max(2000, ceiling(path_relvar / (rel_error^2 * target_replicates))), max_paths)
}

# Splitting's population, from the ideal relative variance -log(P) of one
# particle; at most 1e5 particles a run (the population is held at once).
replicate_particles <- function(particle_relvar, rel_error) {
  as.integer(min(max(100, ceiling(particle_relvar / (rel_error^2 * target_replicates))), 1e5))
}

# A result's status and reason, "ok" where the result does not state one.
result_status <- function(result) {
  status <- result$status
  if (is.null(status)) status <- result$details$status
  if (is.null(status)) "ok" else status
}

result_reason <- function(result) {
  reason <- result$reason
  if (is.null(reason)) reason <- result$details$reason
  if (is.null(reason)) "" else reason
}

# ---- Ladders -------------------------------------------------------------------

# The contract at several strikes: the closed forms where asked for and there
# are, else the method that brings every rung to rel_error soonest, run so.
price_digital_ladder <- function(option, model, strikes, rel_error, max_time, exact, generator) {
  if (exact) {
    table <- tryCatch(closed_form(option, model, strike = strikes), error = function(e) NULL)
    if (!is.null(table)) {
      # the ladder's columns; each rung's probability and formula stay in its result
      table <- contract_table(contract_grid(option, strike = strikes), attr(table, "results"))
      return(with_choice(table, "closed form", "the contract has a closed form"))
    }
  }
  pilots <- ladder_pilots(option, model, strikes, generator)
  choice <- choose_method(pilots)
  reason <- paste(choice$reason, "(for the whole ladder)")
  if (exact) reason <- paste("no closed form for this contract;", reason)
  table <- run_chosen_ladder(choice$method, option, model, strikes, pilots, rel_error, max_time,
                             generator)
  with_choice(table, unname(method_label(choice$method)), reason, pilots$efficiency)
}

with_choice <- function(table, choice, reason, efficiency = NULL) {
  attr(table, "results") <- lapply(attr(table, "results"), function(result) {
    result$details <- c(result$details, list(choice = choice, choice_reason = reason,
                                             pilot_efficiency = efficiency))
    result
  })
  table
}

# Each method's efficiency for the whole ladder, one over the CPU seconds it
# needs per unit of the worst rung's relative variance: splitting prices
# every rung in one ladder run; importance sampling and plain Monte Carlo
# take a run per rung, so their times add (1 / sum of 1 / efficiency). The
# splitting pilots' relative variance is at least the ideal -log(P) / n.
ladder_pilots <- function(option, model, strikes, generator) {
  quiet <- function(expr) suppressWarnings(expr)
  rungs <- lapply(strikes, function(strike) with_strike(option, strike))
  importance <- lapply(rungs, function(rung) {
    settings <- c(importance_settings(rung, model, pilot_sizes$importance, NULL, 10000L, FALSE),
                  generator)
    pilot <- cpu_seconds(quiet(run_is(rung, model, settings)))
    c(pilot, list(settings = settings))
  })
  is_runs <- lapply(importance, `[[`, "value")
  is_ok <- vapply(is_runs, function(run) result_status(run) == "ok" && run$price > 0, logical(1))
  e_importance <- if (all(is_ok)) 1 / sum(vapply(importance, function(pilot) {
    (pilot$value$std_error / pilot$value$price)^2 * pilot$seconds
  }, numeric(1))) else NA
  ladders <- lapply(seq_len(pilot_sizes$splitting_runs), function(i) {
    cpu_seconds(quiet(price_ladder(option, model, strikes, n = pilot_sizes$splitting,
                                   rng = generator$rng, threads = generator$threads)))
  })
  # a column per pilot, a row per rung (one rung too)
  prices <- matrix(vapply(ladders, function(run) run$value$price, numeric(length(strikes))),
                   nrow = length(strikes))
  discount <- exp(-model$rate * option$maturity)
  mean_prices <- rowMeans(prices)
  price <- ifelse(is_ok, vapply(is_runs, `[[`, numeric(1), "price"), mean_prices)
  p <- pmin(price / discount, 1)
  relvar <- pmax(apply(prices, 1, stats::var) / mean_prices^2,
                 -log(pmin(mean_prices / discount, 1)) / pilot_sizes$splitting)
  seconds <- mean(vapply(ladders, `[[`, numeric(1), "seconds"))
  e_splitting <- if (all(mean_prices > 0)) 1 / (max(relvar) * seconds) else NA
  per_path <- mean(vapply(importance, `[[`, numeric(1), "seconds")) / pilot_sizes$importance
  e_plain <- if (all(price > 0 & p < 1)) 1 / sum((1 - p) * per_path / p) else NA
  failed <- which(!is_ok)
  list(efficiency = c(importance = e_importance, splitting = e_splitting, plain = e_plain),
       probability = p, splitting_relvar = relvar, importance = is_runs,
       importance_reason = if (length(failed)) {
         sprintf("the rung at %s: %s", format(strikes[failed[1]]), result_reason(is_runs[[failed[1]]]))
       })
}

# The chosen method run until every rung reaches rel_error, each replicate
# sized by the worst rung so that about 8 replicates would reach it.
run_chosen_ladder <- function(method, option, model, strikes, pilots, rel_error, max_time,
                              generator = list(rng = "r", threads = 1L)) {
  replicated <- c(list(rel_error = rel_error, replicates = min_replicates_for_target,
                       max_replicates = max_replicate_count, max_time = max_time), generator)
  grid <- contract_grid(option, strike = strikes)
  p <- pilots$probability
  switch(method,
    splitting = {
      relvar <- max(pilots$splitting_relvar) * pilot_sizes$splitting
      n <- if (is.finite(relvar)) replicate_particles(relvar, rel_error) else 1000L
      do.call(price_ladder, c(list(option, model, strikes, n = n), replicated))
    },
    importance = {
      path_relvar <- max(vapply(pilots$importance, function(run) {
        (run$std_error / run$price)^2 * pilot_sizes$importance
      }, numeric(1)))
      n <- replicate_paths(path_relvar, rel_error)
      do.call(price_is, c(list(grid, model, n = n), replicated))
    },
    plain = {
      n <- replicate_paths(max((1 - p) / p), rel_error)
      do.call(price_mc, c(list(grid, model, n = n), replicated))
    })
}
