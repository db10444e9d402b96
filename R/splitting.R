# Pricing by adaptive multilevel splitting.

score_kinds <- c(probability = 1L, statistic = 2L, conditional = 3L)

#' Price a digital option by adaptive multilevel splitting
#'
#' Runs the splitting estimator of the compiled core: a population of `n`
#' simulated paths is repeatedly culled at an adaptive score level (every path
#' at or below the level of the `K`-th lowest score is removed) and
#' replenished by branching surviving paths and re-simulating their futures,
#' until the level reaches `target`. The estimate is the discounted mean
#' payoff of the final population times the probability factor that the
#' culling accumulated.
#'
#' @section Score kinds:
#' `"conditional"` scores a path at each monitoring date by the probability,
#' not discounted, that the contract pays given the state reached: the price,
#' the running statistic and, under Heston, the variance, with the time that
#' is really left on the contract's grid. Splitting is at its most efficient
#' when the score is this probability: the spread of one run then comes
#' close to its ideal \eqn{\sqrt{-\log P / n}}{sqrt(-log P / n)} for an event
#' of probability \eqn{P}. The probability is exact for the terminal digitals
#' under Black-Scholes; for the maximum and minimum digitals it is 1 once the
#' running extreme is beyond the strike, and otherwise the probability that the
#' continuous path crosses the strike shifted by
#' \eqn{e^{\pm 0.5826\sigma\sqrt{\Delta t}}}{exp(+-0.5826 sigma sqrt(dt))},
#' the continuity correction for monitoring at the grid dates; for the average
#' digitals the sum of the prices still to come is taken as log-normal with
#' its exact first two moments. Under Heston the same formulas take for
#' \eqn{\sigma^2} the expected average variance over the time left given the
#' current variance, and leave out the correlation. These approximations
#' change only the estimator's spread, never its expectation: at the last
#' date the score is the payoff itself (1 or 0), and the target 1 makes the
#' final population contain every paying path.
#'
#' `"probability"` scores a path at each monitoring date by the discounted
#' Black-Scholes probability that the digital still pays, given the running
#' statistic (the price, its running average, maximum or minimum) as spot.
#' Under Heston it uses the volatility
#' \eqn{\bar\sigma = \sqrt{\theta + (v_0 - \theta)(1 - e^{-\kappa T})/(\kappa T)}},
#' the root of the expected average variance. `"statistic"` scores a path by
#' its running statistic times the side sign (+1 above, -1 below).
#'
#' @section Defaults:
#' `target` defaults to the highest level that every paying path is sure to
#' exceed, so that the estimate is the contract's price: 1 for the
#' conditional score; for the statistic score the strike on the option's side
#' (`strike` above, `-strike` below); for the probability score the score of
#' a path whose running statistic is exactly at the strike at maturity, as
#' the compiled score computes it. `score` defaults to
#' `"conditional"` for every contract and model: at the same `n` its spread
#' stays close to the ideal splitting spread on the terminal, one-touch and
#' Asian digitals down to 1e-8, under Black-Scholes and Heston alike; the
#' probability score comes as close on the terminal and one-touch digitals
#' only, the statistic score is several times further off, and per run the
#' conditional score costs no more than the probability score. `K` defaults
#' to `max(1, round(n / 10))`; the choice is not critical, the efficiency
#' (one over the squared spread times the time) changing little for `K`
#' from 1 to `n / 4`. Both defaults come from measured spreads of
#' independent runs (`bench/scores.R`, `bench/calibration.R`); the figures
#' are in the benchmarks article, `vignette("benchmarks")`.
#'
#' @section Coarse grids:
#' Splitting can branch a path only at the dates it simulates. On a coarse
#' grid the event may be decided within a single step (a one-step terminal
#' digital, or a one-touch at a very high volatility), and then no
#' branching reaches it. Under Black-Scholes, whose steps are exact at any
#' size, the paths are therefore simulated on `substeps` steps per
#' monitoring step (by default enough for 50 steps in all); the contract
#' still watches its statistic at its own monitoring dates only, so the
#' price is that of the contract as written. The probability score and the
#' statistic score take the monitoring grid itself (`substeps = 1`).
#'
#' @section Standard error:
#' The reported standard error accounts for the shared ancestry of the final
#' paths and for how their parents were drawn. The genealogical standard
#' error (the spread of what each initial path's family contributed) counts
#' the random choice of which survivors are copied as if it were noise of the
#' estimate; with the default `K = n / 10` it is about 1.35 times the spread
#' of independent runs. The reported one subtracts that choice's share (it
#' is known exactly from the number of paths each iteration removed), never
#' going below the share that splitting with the ideal score keeps; the
#' genealogical one stays in the details as `genealogical_std_error` (and in
#' the sensitivity table's column of that name). For very deep events, when
#' the whole final population descends from a few initial paths, a single
#' run's error is optimistic; the spread of independent runs (with different
#' seeds) is then the honest measure. Results are reproduced exactly after
#' [set.seed()].
#'
#' @param option a contract made by [digital_option()], or a data frame of
#'   contracts, one per row (see [replicated_estimates]).
#' @param model a model made by [black_scholes()] or [heston()].
#' @param n number of particles (paths), a whole number >= 2.
#' @param K number of lowest particles removed per iteration (at least; ties
#'   at the level are removed too), in `[1, n - 1]`; `NULL` for the default.
#' @param score `"conditional"`, `"probability"` or `"statistic"` (see Score
#'   kinds); `NULL` for the default.
#' @param target score level at which the splitting stops; `NULL` for the
#'   default, which should rarely be changed.
#' @param sensitivities `TRUE` to estimate the sensitivities from the final
#'   population (see [sensitivities]).
#' @param substeps simulation steps per monitoring step, a whole number >= 1;
#'   `NULL` for the default: under Black-Scholes enough to simulate at least
#'   50 steps (see Coarse grids), under Heston 1.
#' @inheritParams replicated_estimates
#' @param rng the generator to draw from: `"r"`, R's own (the default), or
#'   `"fast"` (see [generators]).
#' @param threads the threads to spread the work over with `rng = "fast"`, a
#'   whole number >= 1 (see [generators]).
#' @return A [corvane_price] with method `"splitting"` and details `n`, `K`,
#'   `score`, `target`, `iterations` (the number of culling steps),
#'   `families` (the number of initial paths with descendants in the final
#'   population) and `genealogical_std_error` (see Standard error). With `replicates > 1` or `rel_error`, the replicates
#'   combined (see [replicated_estimates]); for a data frame of contracts, a
#'   data frame with one row per contract.
#' @seealso [price_mc()], [closed_form()], [corvane_price]
#' @examples
#' opt <- digital_option("terminal", "above", strike = 180, steps = 20)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' set.seed(1)
#' res <- price_ams(opt, mod, n = 100)
#' res
#' closed_form(opt, mod)$price
#'
#' # eight independent replicates, error from their spread
#' set.seed(1)
#' price_ams(opt, mod, n = 100, replicates = 8)
#' @export
price_ams <- function(option, model, n = 1000L, K = NULL, score = NULL, target = NULL,
                      substeps = NULL, sensitivities = FALSE, replicates = 1L, rel_error = NULL,
                      max_replicates = 100L, max_time = Inf, rng = c("r", "fast"),
                      threads = getOption("corvane.threads", 1L)) {
  if (!is.data.frame(option)) option <- check_option(option)
  model <- check_model(model)
  sensitivities <- check_sensitivities(sensitivities, model)
  replication <- check_replication(replicates, rel_error, max_replicates, max_time)
  generator <- check_generator(rng, threads, !missing(threads))
  settings_of <- function(option) {
    c(splitting_settings(option, model, n, K, score, target, substeps),
      list(sensitivities = sensitivities), generator)
  }
  announce_run_time("price_ams()", option, model, n, replication, settings_of, run_ams, 100L)
  if (is_single_run(option, replication)) {
    settings <- with_deadline(settings_of(option), deadline_after(replication$max_time))
    return(warn_status(run_ams(option, model, settings, progress = TRUE)))
  }
  price_replicated(option, model, settings_of, run_ams, replication)
}

# The splitting settings for `option`, checked, with their defaults filled in.
splitting_settings <- function(option, model, n, K, score, target, substeps = NULL) {
  n <- check_count(n, "n", lower = 2)
  K <- if (is.null(K)) default_K(n) else check_count(K, "K", lower = 1, upper = n - 1L)
  score <- if (is.null(score)) default_score(option) else match_choice(score, "score", names(score_kinds))
  if (score != "conditional" && !is_grid_digital(option)) {
    fail_argument("score", paste("\"conditional\" for no-touch, range, continuously watched",
                                 "and paid-at-hit digitals"))
  }
  substeps <- if (is.null(substeps)) default_substeps(option, model, score)
              else check_substeps(substeps, option, model, score)
  check_arithmetic(option, model)
  check_path_memory(n, as.double(option$steps) * substeps, population_copies(model, option))
  if (score == "probability") check_probability_score(option, model)
  levels <- score_levels(option, model, score, substeps)
  target <- if (is.null(target)) levels$target else check_target(target, score, levels$highest)
  list(n = n, K = K, score = score, target = target, substeps = substeps)
}

# Splitting branches only at the dates it simulates, so on a coarse grid the
# event can be decided within one step, beyond the reach of any branching
# (a one-step terminal digital gives every path the same starting score and
# a last score of 0 or 1). Where the model's steps are exact at any size
# (Black-Scholes), the paths are simulated on at least 50 steps, the
# monitoring dates among them, and the running statistic is carried at the
# monitoring dates only. Other models' steps (the Heston schemes) would
# change the model on a finer grid; the probability and statistic scores
# take the monitoring grid.
min_simulation_steps <- 50L

default_substeps <- function(option, model, score) {
  if (!is.null(inexact_steps(model)) || score != "conditional" ||
      option$steps >= min_simulation_steps) return(1L)
  as.integer(ceiling(min_simulation_steps / option$steps))
}

check_substeps <- function(substeps, option, model, score) {
  substeps <- check_count(substeps, "substeps")
  inexact <- inexact_steps(model)
  if (!is.null(inexact) && substeps != 1L) fail_argument("substeps", paste("1", inexact))
  if (score != "conditional" && substeps != 1L) {
    fail_argument("substeps", "1 for the probability and statistic scores, which take the monitoring grid")
  }
  if (as.double(option$steps) * substeps > .Machine$integer.max) {
    fail_argument("substeps", sprintf("at most %d for %d steps", .Machine$integer.max %/% option$steps,
                                      option$steps))
  }
  substeps
}

# The probability score takes the time left as (C - j) / (252 maturity), so a
# short maturity makes its discount exp(-rate tau) overflow.
check_probability_score <- function(option, model) {
  if (abs(model$rate) * max(probability_score_times(option)) > max_log_price) {
    fail_argument("score", sprintf(paste(
      "\"conditional\" or \"statistic\" here: the probability score's time scale",
      "(steps + 1) / (252 maturity) makes exp(-rate * time) overflow")))
  }
}

# A given target, refused where the score can never reach it: above
# `highest`, the most the score gives (the conditional score is a
# probability, at most 1, the probability score a discounted one).
check_target <- function(target, score, highest) {
  target <- check_number(target, "target")
  if (target > highest) {
    fail_argument("target", sprintf("at most %s, the highest score that the %s score reaches",
                                     format(highest), score))
  }
  target
}

# One splitting run with checked settings. Levels are taken from the first
# step on: the starting score, which every path shares, is no level. With
# `progress`, the run reports how far it has come (see progress).
run_ams <- function(option, model, settings, progress = FALSE) {
  generator <- compiled_generator(settings)
  if (progress) generator <- with_progress_report(generator, splitting_progress(settings))
  started <- proc.time()[["elapsed"]]
  run <- run_splitting(compiled_model(model, option$maturity),
                       compiled_contract(option, settings$substeps),
                       score_kinds[[settings$score]], settings$n, settings$K, settings$target,
                       sensitivities = settings$sensitivities,
                       generator = generator)
  elapsed <- proc.time()[["elapsed"]] - started
  verdict <- splitting_status(run, splitting_caveat(model))
  details <- c(setting_details(settings),
               generator_details(settings, generator),
               list(iterations = run$iterations, families = run$families,
                    genealogical_std_error = run$std))
  std_error <- corrected_std(run$std, run$price, run$removed, settings$n)
  result <- new_price_result(run$price, std_error, "splitting", option, model, elapsed,
                             details = details,
                             status = verdict$status, reason = verdict$reason,
                             advice = verdict$advice)
  if (settings$sensitivities) {
    corrected <- vapply(seq_along(run$sensitivities), function(k) {
      corrected_std(run$sensitivity_std[k], run$sensitivities[k], run$removed, settings$n)
    }, numeric(1))
    result$sensitivities <- sensitivity_table(run$sensitivities, corrected, model)
    result$sensitivities$genealogical_std_error <- run$sensitivity_std
  }
  result$trace <- splitting_trace(run, settings)
  result
}

# What a splitting result keeps of its run's course, for plot(): the level
# and weight of a few hundred of its iterations (the first, the last and
# evenly between), and the final population's payoffs summed by the initial
# path they descend from: the largest family sums, how many families paid,
# and all their payoffs' total. NULL for a run stopped before its target.
max_traced_families <- 100L

splitting_trace <- function(run, settings) {
  if (run$stopped) return(NULL)
  trace <- run$trace
  payoffs <- sort(trace$family_payoffs, decreasing = TRUE)
  list(iteration = as.integer(trace$iteration), level = trace$level, weight = trace$weight,
       score = settings$score, target = settings$target, n = settings$n, hits = run$hits,
       family_payoffs = payoffs[seq_len(min(length(payoffs), max_traced_families))],
       paying_families = length(payoffs), payoff_total = sum(payoffs))
}

# The settings a splitting result shows: those of the method, without the
# generator's (shown by generator_details()) and the call's limits.
setting_details <- function(settings) {
  settings[setdiff(names(settings), c("rng", "threads", "deadline", "stop_file"))]
}

# How a splitting run ended: "ok", the time limit stopped it before its
# estimate, or the population died out (no path above
# a level), the weight underflowed, the target was reached with no paying
# path (the score misjudged the event), or every final path descends from
# one initial path (no spread between families to measure the error by); or
# the model's `caveat` says that its runs' errors cannot be trusted.
splitting_status <- function(run, caveat = NULL) {
  verdict <- function(status, reason, advice = NULL) {
    list(status = status, reason = reason, advice = advice)
  }
  if (run$stopped) {
    return(verdict("stopped", paste(stopped_reason,
                                    "before its target: a splitting run cut short gives no estimate")))
  }
  if (run$underflow) {
    return(verdict("weights_underflow", sprintf(paste(
      "the splitting weight underflowed after %d iterations: the probability is below what",
      "doubles hold"), run$iterations)))
  }
  if (run$extinct) {
    return(verdict("extinct", sprintf(paste(
      "every path was removed at iteration %d: no path scored above the level, the scores",
      "could not tell the paths apart"), run$iterations + 1L)))
  }
  if (run$hits == 0) {
    return(verdict("no_hits", sprintf(paste(
      "no final path pays after %d iterations: the score reached its target on paths that do",
      "not pay"), run$iterations)))
  }
  if (run$families == 1L && run$iterations > 0L) {
    return(verdict("one_family", paste(
      "every final path descends from one initial path, so the spread between families that",
      "the standard error rests on is not seen")))
  }
  if (!is.null(caveat)) {
    return(verdict("skewed", caveat,
                   "use price_is(), whose tilt is exact under this model, or closed_form()"))
  }
  verdict("ok", NULL)
}

# The one call of the compiled splitting estimator, for every score kind and
# contract. It returns the price, its standard error, the iteration count,
# the number of surviving initial families, the paying particles of the
# final population and whether the population died out or the weight
# underflowed.
run_splitting <- function(model, contract, funz, n, K, target, first_level = 1L,
                          sensitivities = FALSE, generator = compiled_generator(list(rng = "r"))) {
  out <- .Call("_corvane_split", model, contract, funz, n, K, target, first_level, sensitivities,
               generator, PACKAGE = "corvane")
  run <- list(price = out$price, std = out$std, iterations = as.integer(out$iterations),
              families = as.integer(out$families), hits = as.integer(out$hits),
              extinct = out$extinct, underflow = out$underflow, stopped = out$stopped,
              trace = out$trace, removed = out$removed)
  # a run its time limit stopped has no estimate, and its counts are not known
  if (run$stopped) run[c("price", "std", "iterations", "families")] <- list(NA_real_, NA_real_, NA_integer_, NA_integer_)
  if (sensitivities) run[c("sensitivities", "sensitivity_std")] <- out[c("sensitivities", "sensitivity_std")]
  run
}

# A tenth of the population per iteration: in measured runs the spread at a
# given n hardly changed between K = n/100 and K = n/4, while the time fell
# about as 1/K, so n/10 gave the best spread for the time.
default_K <- function(n) max(1L, min(n - 1L, as.integer(round(n / 10))))

# The conditional probability of paying out comes near splitting's ideal
# spread on every contract (bench/scores.R): as close as the probability
# score on the terminal and one-touch digitals, about twice as close on the
# average ones, and under Heston the only kind whose runs stay near it.
default_score <- function(option) "conditional"


# The times left that the probability score takes at each column, for the
# refusal of a rate whose discount over them overflows.
probability_score_times <- function(option) {
  columns <- option$steps + 1
  (columns - seq_len(columns) + 1) * (1 / (252 * option$maturity))
}

# The compiled score's default target, the highest level every paying path is
# sure to exceed (1 for the conditional score, the strike on the option's side
# for the statistic score, for the probability score the score of a path whose
# statistic is the strike at maturity), and the highest score the kind reaches.
score_levels <- function(option, model, score, substeps = 1L) {
  .Call("_corvane_score_levels", compiled_model(model, option$maturity),
        compiled_contract(option, substeps), score_kinds[[score]], PACKAGE = "corvane")
}
