# The method chosen for the user: short pilots of each candidate, their
# efficiencies compared, and the winner run to the requested precision.

#' Price a digital option, or a book of them, by the method that suits it
#'
#' The one call for a price and an error to trust. A contract that has a
#' closed form exact for it, or certified by its own error estimate to better
#' than `rel_error`, is priced by it (see Closed forms first). Otherwise short
#' pilots of importance sampling (with its weight diagnostics), of splitting
#' and of plain Monte Carlo estimate each one's efficiency (the inverse of
#' the relative variance per second of computing), and the most efficient
#' method whose diagnostics pass is run to the relative error `rel_error`
#' through independent replicates (see [replicated_estimates]): importance
#' sampling is never taken when its weights are flagged. The result says
#' which method gave it and why.
#'
#' The pilots are a small share of the run: 2000 importance-sampling paths,
#' one splitting run of 100 particles (and four more only when splitting's
#' ideal spread could make it the more efficient), and plain Monte Carlo's
#' binomial variance with the importance-sampling pilot's time per path. The
#' importance-sampling shift is searched once, for the pilot and every
#' replicate. A method's efficiency hardly depends on its size (the relative
#' variance of one run falls as one over its paths, and its time grows with
#' them), so each replicate's size is set so that about 8 replicates would
#' reach `rel_error` (the first round has the 10 that a precision target
#' needs).
#'
#' @section Closed forms first:
#' With `exact = NULL` (the default) a contract that [closed_form()] prices
#' is priced so when the form is exact (the Black-Scholes formulas, the
#' Heston transform of a terminal digital) or when its error estimate (the
#' Heston PDE of a barrier digital) is ok and below `rel_error` times the
#' price; the result is then that of [closed_form()], method `"closed
#' form"`, with `details$choice` `"closed form"` and the reason. A Heston
#' PDE that misses the target, or a form that cannot be evaluated, leaves
#' the contract to simulation, and the reason says so. `exact = TRUE`
#' returns the closed form wherever there is one, whatever its status;
#' `exact = FALSE` always simulates, for users who want a simulation of the
#' contract on its grid.
#'
#' @section One answer:
#' A run whose replicates are flagged (any status but ok, see
#' [corvane_price]) has no error to give; it is then run again by the next
#' method in the pilots' order (importance sampling only if its pilot
#' passed), within what is left of `max_time`, and the first run that is ok
#' is the answer. Its `details$rejected` lists the runs set aside, with
#' their statuses and reasons. Only when every method is flagged is the
#' result not ok; its status, reason and stop reason then agree. A call
#' warns at most once.
#'
#' @section Time:
#' `max_time` (600 seconds by default) caps each contract's run (the pilots
#' come before it); a run stopped by it keeps what it has, with stop reason
#' `"max_time"`. When the pilots predict that the run to `rel_error` takes
#' more than a minute, or more than `max_time`, a message gives the
#' estimated time before the run draws; when it cannot finish within
#' `max_time` the message says so and what error to expect at the cap.
#'
#' @section Books:
#' `option` may be a data frame of contracts, one per row, as
#' [contract_grid()] makes or with the columns it describes; `model` is one
#' model for every row, a list of models with one per row, or absent when
#' the data frame has a list column `model` of them. Every row and model is
#' checked before the first is priced. Each row is priced as a single
#' contract would be; the pilots' choice of method is kept for the contracts
#' of the same kind (statistic, side, monitoring, payment, grid and model)
#' later in the book, which then pilot only the chosen method to size its
#' run; a kind whose closed form missed the target (a Heston PDE not
#' certified) is simulated for the rest of the book without solving it again. The result is a `corvane_book`: a data frame with the contract's
#' columns, a `model` column when the book has several models, then
#' `method`, `price`, `std_error`, `lower`, `upper`, `replicates`,
#' `stop_reason`, `elapsed`, `status` and `reason` (why that method, or why
#' the row is not ok). Its attribute `"results"` holds the rows'
#' [corvane_price] results; `summary()` counts the rows by method and
#' status.
#'
#' @inheritParams price_ams
#' @param option a contract made by [digital_option()], or a data frame of
#'   contracts (see Books).
#' @param model a model; for a book, one model, a list of models (one per
#'   row), or `NULL` with a `model` column in `option`.
#' @param rel_error the relative standard error to reach, a number > 0.
#' @param max_time cap in seconds on each contract's run (`Inf` for none),
#'   600 by default (see Time).
#' @param exact `NULL` for the closed form where it is exact or certified to
#'   better than `rel_error`, `TRUE` for the closed form wherever there is
#'   one, `FALSE` for a simulation (see Closed forms first).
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
#' runs until every rung reaches `rel_error`. The closed forms are taken as
#' for one contract, when every rung's is exact or certified. The result is
#' a table with one row per strike, as [price_ladder()] returns; each rung's
#' result in its attribute `"results"` has the details below.
#' `sensitivities` must be `FALSE` (the ladder estimates prices).
#' @return A [corvane_price] of the chosen method (replicates combined), with
#'   details `choice` (the method), `choice_reason`, `pilot_efficiency` (the
#'   pilots' efficiencies, per second) and, where a flagged run was set
#'   aside, `rejected`; with `strikes`, a table of them; for a data frame of
#'   contracts, a `corvane_book` (see Books).
#' @seealso [price_is()], [price_ams()], [price_mc()], [closed_form()]
#' @examples
#' opt <- digital_option("maximum", "above", strike = 180, steps = 50)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' # the discretely watched one-touch has an exact form under Black-Scholes
#' price_digital(opt, mod)
#' # a simulation of it, on request
#' set.seed(1)
#' price_digital(opt, mod, rel_error = 0.05, exact = FALSE)
#'
#' # a book of contracts
#' book <- contract_grid(digital_option("average", "above", 130, steps = 20),
#'                       strike = c(130, 150), statistic = c("average", "terminal"))
#' set.seed(1)
#' price_digital(book, mod, rel_error = 0.1)
#'
#' # a ladder of barriers, simulated
#' set.seed(1)
#' touches <- price_digital(opt, mod, rel_error = 0.1, strikes = c(130, 150, 170), exact = FALSE)
#' touches[c("strike", "method", "price", "std_error")]
#' @export
price_digital <- function(option, model = NULL, rel_error = 0.01, max_time = 600, exact = NULL,
                          sensitivities = FALSE, strikes = NULL, rng = c("r", "fast"),
                          threads = getOption("corvane.threads", 1L)) {
  generator <- check_generator(rng, threads, !missing(threads))
  rel_error <- check_number(rel_error, "rel_error", lower = 0, lower_open = TRUE)
  if (!(is_number(max_time) && max_time > 0)) {
    fail_argument("max_time", "a single number of seconds > 0 (Inf for no limit)")
  }
  exact <- check_exact(exact)
  check_flag(sensitivities, "sensitivities")
  request <- list(rel_error = rel_error, max_time = max_time, exact = exact,
                  sensitivities = sensitivities, generator = generator)
  if (is.data.frame(option)) {
    if (!is.null(strikes)) fail_argument("strikes", "NULL when `option` is a data frame")
    return(price_digital_book(option, model, request))
  }
  option <- check_option(option)
  model <- check_model(model)
  request$sensitivities <- check_sensitivities(sensitivities, model)
  check_arithmetic(option, model)
  if (!is.null(strikes)) {
    strikes <- check_ladder_strikes(strikes, option, model)
    if (sensitivities) fail_argument("sensitivities", "FALSE when `strikes` are given")
    return(price_digital_ladder(option, model, strikes, rel_error, max_time, exact, generator))
  }
  warn_status(digital_answer(option, model, request))
}

check_exact <- function(exact) {
  if (is.null(exact)) return(NULL)
  if (!(is.logical(exact) && length(exact) == 1L && !is.na(exact))) {
    fail_argument("exact", "NULL, TRUE or FALSE")
  }
  exact
}

# The answer for one contract, its status warnings held back (the caller
# warns once): the closed form where it stands, else the chosen method, run
# again by the next one while its replicates are flagged. `memory` is a
# book's memory of its kinds of contract (see recall()), NULL for one
# contract.
digital_answer <- function(option, model, request, memory = NULL) {
  muffle_status(digital_answer_of(option, model, request, memory))
}

digital_answer_of <- function(option, model, request, memory) {
  closed <- closed_form_answer(option, model, request, memory)
  if (!is.null(closed$result)) return(closed$result)
  cached <- recall(memory)
  pilots <- pilot_efficiencies(option, model, request$generator, request$sensitivities,
                               only = cached)
  choice <- if (is.null(cached)) choose_method(pilots) else
    list(method = cached, reason = "chosen by the pilots of an earlier contract of this kind")
  announce_digital_time(choice$method, pilots, request)
  outcome <- run_until_ok(choice$method, option, model, pilots, request)
  remember(memory, outcome$method)
  reason <- paste(c(closed$note, choice$reason, rejected_note(outcome)), collapse = "; ")
  result <- outcome$result
  result$details <- c(result$details,
                      list(choice = unname(method_label(outcome$method)), choice_reason = reason,
                           pilot_efficiency = pilots$efficiency),
                      if (length(outcome$rejected)) list(rejected = outcome$rejected))
  result
}

# What a book remembers of a kind of contract: the method its pilots chose
# (no suffix), or why its closed form was not taken.
recall <- function(memory, suffix = "") {
  if (!is.null(memory)) memory$choices[[paste0(memory$kind, suffix)]]
}

remember <- function(memory, value, suffix = "") {
  if (!is.null(memory)) memory$choices[[paste0(memory$kind, suffix)]] <- value
}

# The closed form as the answer, or a note on why not. A kind whose closed
# form missed the target earlier in the book is not solved again (a Heston
# PDE that fails takes seconds).
closed_form_answer <- function(option, model, request, memory) {
  if (isFALSE(request$exact)) return(list())
  untrusted <- recall(memory, " closed form")
  if (!is.null(untrusted)) {
    return(list(note = paste("as for an earlier contract of this kind,", untrusted)))
  }
  closed <- trusted_closed_form(option, model, request)
  if (!is.null(closed$note) && !isTRUE(request$exact)) remember(memory, closed$note, " closed form")
  closed
}

rejected_note <- function(outcome) {
  if (!length(outcome$rejected)) return(NULL)
  paste0(paste(vapply(outcome$rejected, function(r) sprintf("%s set aside (%s)", r$method, r$status),
                      ""), collapse = ", "),
         ", so run by ", method_label(outcome$method))
}

# Evaluates expr with the package's status warnings muffled (they are given
# once, by the caller, for the result returned).
muffle_status <- function(expr) {
  withCallingHandlers(expr, corvane_status_warning = function(w) invokeRestart("muffleWarning"))
}

# The closed form as the answer, or NULL and a note saying why not: it must
# exist, and (unless exact = TRUE) be exact or certified to rel_error.
trusted_closed_form <- function(option, model, request) {
  attempt <- tryCatch({
    check_closed_form(option, model)
    priced <- price_closed_form(option, model)
    list(priced = priced)
  }, error = function(e) list(error = conditionMessage(e)))
  if (is.null(attempt$priced)) {
    has_form <- tryCatch({ check_closed_form(option, model); TRUE }, error = function(e) FALSE)
    note <- if (has_form) paste("the closed form failed:", attempt$error)
            else if (isTRUE(request$exact)) "no closed form for this contract"
    return(list(note = note))
  }
  result <- attempt$priced$result
  trust <- closed_form_trust(result, request$rel_error)
  if (!isTRUE(request$exact) && !trust$ok) {
    return(list(note = paste("the closed form was not taken:", trust$reason)))
  }
  if (request$sensitivities) {
    result$sensitivities <- closed_form_sensitivities(option, model, attempt$priced$value)
  }
  result$details <- c(result$details, list(choice = "closed form", choice_reason = trust$reason))
  list(result = result)
}

# Whether a closed form's result stands for a price to rel_error, and why.
closed_form_trust <- function(result, rel_error) {
  estimate <- result$details$error_estimate
  formula <- result$details$formula
  if (result$status != "ok") {
    return(list(ok = FALSE, reason = sprintf("%s status %s (%s)", formula, result$status,
                                             result$reason)))
  }
  if (is.null(estimate) || estimate == 0) {
    return(list(ok = TRUE, reason = sprintf("the contract has an exact closed form (%s)", formula)))
  }
  relative <- estimate / abs(result$price)
  if (is.finite(relative) && relative <= rel_error) {
    return(list(ok = TRUE, reason = sprintf("%s certified to a relative error of %s, within %s",
                                            formula, format(signif(relative, 2)),
                                            format(rel_error))))
  }
  list(ok = FALSE, reason = sprintf("%s error estimate %s, a relative %s above the target %s",
                                    formula, format(signif(estimate, 2)),
                                    format(signif(relative, 2)), format(rel_error)))
}

# The chosen method run to rel_error; while its replicates are flagged, the
# next method in the pilots' order is run in the time left (`run` runs one
# method, as run_chosen()). Returns the result, the method that gave it and
# the runs set aside.
run_until_ok <- function(method, option, model, pilots, request, run = run_chosen) {
  started <- proc.time()[["elapsed"]]
  order <- method_order(method, pilots)
  rejected <- list()
  result <- NULL
  for (method in order) {
    left <- request$max_time - (proc.time()[["elapsed"]] - started)
    if (!is.null(result) && left <= 0) break
    pilots <- with_pilot(method, option, model, pilots, request)
    if (!can_run(method, pilots)) next
    if (!is.null(result)) {
      rejected[[length(rejected) + 1L]] <- list(method = unname(method_label(chosen)),
                                                status = result$status, reason = result$reason)
    }
    if (!is.null(result)) announce_digital_time(method, pilots, request)
    chosen <- method
    result <- run(method, option, model, pilots, request$rel_error, max(left, 1e-3),
                  request$sensitivities, request$generator)
    if (!is_flagged(result)) break
  }
  list(result = result, method = chosen, rejected = rejected)
}

# Whether the pilots size a run of the method: importance sampling's pilot
# passed its diagnostics, plain Monte Carlo has a probability in (0, 1).
can_run <- function(method, pilots) {
  switch(method,
         importance = is.null(pilots$importance_reason) && isTRUE(pilots$importance$price > 0),
         plain = isTRUE(pilots$probability > 0 && pilots$probability < 1),
         splitting = TRUE)
}

# A result that a run of another method may replace: not ok for a reason of
# its own, not for the time cap.
is_flagged <- function(result) {
  result$status != "ok" && !identical(stop_reason(result), "max_time")
}

# The methods in the order they are tried: the chosen one, then the others
# by their pilots' efficiency, then those without a usable pilot (importance
# sampling never when its pilot was flagged).
method_order <- function(method, pilots) {
  e <- pilots$efficiency
  # splitting's ideal spread bounds its efficiency; it is seldom within a
  # factor of two of it
  if (!is.finite(e[["splitting"]]) && !is.null(pilots$splitting_ideal)) {
    e[["splitting"]] <- pilots$splitting_ideal / 2
  }
  ranked <- names(sort(e[is.finite(e)], decreasing = TRUE))
  rest <- c("splitting", "importance", "plain")
  if (!is.null(pilots$importance_reason)) rest <- setdiff(rest, "importance")
  unique(c(method, ranked, rest))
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
# With `only` (a method already chosen), only the pilot that sizes its run:
# splitting's first, or importance sampling's (plain Monte Carlo takes its
# probability).
pilot_efficiencies <- function(option, model, generator, sensitivities = FALSE, only = NULL) {
  pilots <- list(efficiency = c(importance = NA_real_, splitting = NA_real_, plain = NA_real_),
                 seconds_per = c(importance = NA_real_, splitting = NA_real_, plain = NA_real_))
  if (!identical(only, "splitting")) {
    pilots <- importance_pilot(pilots, option, model, generator, sensitivities)
  }
  if (is.null(only) || identical(only, "splitting")) {
    pilots <- splitting_pilots(pilots, option, model, generator, spread = is.null(only))
  }
  pilots
}

# The importance-sampling pilot: the shift is searched once, for the pilot
# and for the run; the pilot, without sensitivities, pays as the run will (a
# run with sensitivities takes the payoff itself, not its expectation given
# the variances). Its time per path serves plain Monte Carlo too.
importance_pilot <- function(pilots, option, model, generator, sensitivities) {
  discount <- exp(-model$rate * option$maturity)
  settings <- c(importance_settings(option, model, pilot_sizes$importance, NULL, 10000L, FALSE,
                                    conditional = if (sensitivities) FALSE),
                generator)
  importance <- cpu_seconds(suppressWarnings(run_is(option, model, settings)))
  run <- importance$value
  ok <- result_status(run) == "ok" && run$price > 0
  per_path <- importance$seconds / pilot_sizes$importance
  pilots$efficiency[["importance"]] <- if (ok) 1 / ((run$std_error / run$price)^2 * importance$seconds) else NA
  pilots$seconds_per[c("importance", "plain")] <- per_path
  pilots$importance <- run
  pilots$importance_settings <- settings
  pilots$importance_reason <- if (ok) NULL else result_reason(run)
  if (ok) pilots <- with_probability(pilots, run$price / discount)
  pilots
}

# The plain probability the pilots estimate, and plain Monte Carlo's
# binomial efficiency at it.
with_probability <- function(pilots, p) {
  p <- min(p, 1)
  pilots$probability <- p
  pilots$price_known <- TRUE
  per_path <- pilots$seconds_per[["plain"]]
  pilots$efficiency[["plain"]] <- if (p > 0 && p < 1 && is.finite(per_path)) p / ((1 - p) * per_path) else NA
  pilots
}

# Splitting's pilot runs: one, and four more for its spread where its ideal
# spread could make it the more efficient (or nothing else saw the event).
splitting_pilots <- function(pilots, option, model, generator, spread = TRUE) {
  discount <- exp(-model$rate * option$maturity)
  split_pilot <- function() {
    cpu_seconds(suppressWarnings(price_ams(option, model, n = pilot_sizes$splitting,
                                           rng = generator$rng, threads = generator$threads)))
  }
  first <- split_pilot()
  splitting <- list(first)
  known <- isTRUE(pilots$price_known)
  guess <- if (known) pilots$probability else first$value$price / discount
  p <- min(max(guess, 1e-300), 1)
  ideal <- pilot_sizes$splitting / (max(-log(p), 1e-3) * first$seconds)
  e_importance <- pilots$efficiency[["importance"]]
  if (spread && !(is.finite(e_importance) && ideal <= e_importance)) {
    splitting <- c(splitting, lapply(seq_len(pilot_sizes$splitting_runs - 1L), function(i) split_pilot()))
  }
  split_prices <- vapply(splitting, function(run) run$value$price, numeric(1))
  split_seconds <- mean(vapply(splitting, function(run) run$seconds, numeric(1)))
  pilots$seconds_per[["splitting"]] <- split_seconds / pilot_sizes$splitting
  # a few runs can spread less than splitting ever does: its relative
  # variance is at least the ideal -log(P) / n
  if (length(split_prices) > 1L && mean(split_prices) > 0) {
    relvar <- max(stats::var(split_prices) / mean(split_prices)^2,
                  -log(min(mean(split_prices) / discount, 1)) / pilot_sizes$splitting)
    pilots$efficiency[["splitting"]] <- 1 / (relvar * split_seconds)
    pilots$splitting_relvar <- relvar * pilot_sizes$splitting
  } else {
    pilots$splitting_ideal <- ideal
  }
  if (!known) {
    pilots <- with_probability(pilots, mean(split_prices) / discount)
    pilots$price_known <- mean(split_prices) > 0
  }
  pilots
}

# The pilots, with the one that sizes `method`'s run added where it is
# missing (a method tried after a flagged one, or chosen for an earlier
# contract of the book).
with_pilot <- function(method, option, model, pilots, request) {
  needs_importance <- method %in% c("importance", "plain") && is.null(pilots$importance)
  if (needs_importance) {
    pilots <- importance_pilot(pilots, option, model, request$generator, request$sensitivities)
  }
  if (method == "splitting" && is.null(pilots$probability)) {
    pilots <- splitting_pilots(pilots, option, model, request$generator, spread = FALSE)
  }
  pilots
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
      # a pilot of the replicates' size and settings is one of them
      given <- if (n == pilot_sizes$importance && !sensitivities) list(list(run))
      price_replicated(option, model, function(option) settings, run_is, replication, given)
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
  note <- NULL
  if (!isFALSE(exact)) {
    table <- tryCatch(suppressWarnings(closed_form(option, model, strike = strikes)),
                      error = function(e) NULL)
    if (!is.null(table)) {
      results <- attr(table, "results")
      trust <- lapply(results, closed_form_trust, rel_error)
      trusted <- all(vapply(trust, `[[`, logical(1), "ok"))
      if (isTRUE(exact) || trusted) {
        # the ladder's columns; each rung's probability and formula stay in its result
        table <- contract_table(contract_grid(option, strike = strikes), results)
        return(warn_status(with_choice(table, "closed form", trust[[1]]$reason)))
      }
      note <- paste("the closed form was not taken:",
                    trust[[which(!vapply(trust, `[[`, logical(1), "ok"))[1]]]$reason)
    }
  }
  pilots <- ladder_pilots(option, model, strikes, generator)
  choice <- choose_method(pilots)
  reason <- paste(choice$reason, "(for the whole ladder)")
  if (isTRUE(exact)) reason <- paste("no closed form for this contract;", reason)
  if (!is.null(note)) reason <- paste0(note, "; ", reason)
  table <- muffle_status(run_chosen_ladder(choice$method, option, model, strikes, pilots, rel_error,
                                           max_time, generator))
  table <- with_choice(table, unname(method_label(choice$method)), reason, pilots$efficiency)
  own_runs_for_skewed(table, option, model, strikes,
                      list(rel_error = rel_error, max_time = max_time, exact = exact,
                           sensitivities = FALSE, generator = generator))
}

# A ladder rung whose splitting price rests on paths that fell back from
# deeper rungs is "skewed" (see price_ladder()): its ladder price is not
# taken, the rung is priced as a contract of its own, by the method that
# brings it to rel_error soonest.
own_runs_for_skewed <- function(table, option, model, strikes, request) {
  results <- attr(table, "results")
  skewed <- which(vapply(results, result_status, character(1)) == "skewed" &
                    vapply(results, function(r) identical(r$method, "splitting"), logical(1)))
  if (!length(skewed)) return(warn_status(table))
  for (s in skewed) {
    own <- digital_answer(with_strike(option, strikes[s]), model, request)
    own$details$ladder_status <- paste("the ladder's price was not taken:", result_reason(results[[s]]))
    results[[s]] <- own
  }
  warn_status(contract_table(contract_grid(option, strike = strikes), results))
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
