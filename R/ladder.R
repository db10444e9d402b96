# A ladder: one contract at several strikes, priced by one splitting run.

#' Price a ladder of strikes by one splitting run
#'
#' Desks quote digitals and one-touches as ladders: the same contract at
#' many strikes or barriers, from near the money to far out of it.
#' `price_ladder()` prices the whole ladder with one splitting run aimed at
#' its deepest rung (the highest strike on the above side, the lowest on
#' the below side). The splitting estimator is unbiased for the expectation
#' of any function of the path, not only for the event it aims at: each path
#' that an iteration removes contributes its payoff times that iteration's
#' weight, each path of the final population its payoff times the final
#' weight, all over `n`. A run passes through every level between the start
#' and its target, so every path it removes on the way is priced on every
#' rung above the deepest.
#'
#' @section Standard errors and status:
#' Each rung's standard error is the genealogical one of [price_ams()]
#' extended to all its contributions: they are summed by the initial path
#' they descend from, \eqn{Y_k}, and the error is
#' \eqn{\sqrt{\sum_k (Y_k - \hat p)^2 / (n (n - 1))}}{sqrt(sum_k (Y_k - p)^2 / (n (n - 1)))},
#' less, as for [price_ams()] (see its Standard error), the draw of which
#' survivors are copied, in proportion to the square of what the rung gets
#' after each iteration; the genealogical error stays in the details as
#' `genealogical_std_error`.
#'
#' On a terminal ladder (and on any rung that no path is sure to pay before
#' maturity) most of a shallow rung's estimate comes from paths removed long
#' after the run's weight fell below the rung's price: paths that once
#' looked headed for the deepest rung and fell back. Those estimates are
#' heavy-tailed below some thousands of particles, and their errors too
#' small: on the Black-Scholes terminal ladder 157.7 ... 280.1 (P 1e-2 ...
#' 1e-7) at `n = 1000` the middle rungs' single-run intervals covered 81-89%,
#' and even the mean of ten replicates of `n = 100` with its Student t
#' interval covered 78-82% (`Rscript bench/coverage.R parts=ladder`). Price
#' such rungs by their own runs ([price_digital()] with `strikes` compares
#' the ways). A one-touch ladder, whose rungs are settled at their crossing,
#' fares better: 140 ... 220 on 50 steps at `n = 100` covered 91.2, 92.7,
#' 95.8, 95.5 and 96.0%.
#'
#' Such a rung is flagged `"skewed"`, with no standard error: a rung paid
#' only at maturity (not a one-touch's) whose price owes more than 1% to
#' paths removed at a weight below a tenth of it, and that fewer than 5 of
#' the `n` initial paths would pay by themselves. On the ladder above, the
#' rungs at 1e-3 ... 1e-5 were flagged in every run and the two deepest in
#' none; replicates do not mend a flagged rung, so a replicated ladder's
#' rung is skewed when its replicates are. The details give each rung's
#' `late_share` (that share) and `effective_families`,
#' \eqn{(\sum_k Y_k)^2 / \sum_k Y_k^2}{(sum Y_k)^2 / sum Y_k^2}.
#'
#' Each rung has its own status (see [corvane_price]): `"no_hits"` when no
#' path of the run paid it, `"extinct"` when no path paid it and the
#' population died out, `"one_family"` when every path that paid it
#' descends from one initial path, and `"weights_underflow"` on every rung
#' when the run's weight underflowed.
#'
#' @section Score:
#' `"ladder"` (the default) is the conditional score of the deepest rung
#' (see [price_ams()]), except that a path that pays a shallower rung scores
#' at least the ratio of the two rungs' starting scores from the date it is
#' sure to pay it on (a one-touch's crossing, otherwise maturity). Splitting
#' with a good score reaches level \eqn{L} at a weight near \eqn{c_0 / L},
#' so every path that pays a rung stays until the weight has fallen to about
#' that rung's probability, and its branches start where it crossed. With
#' the deepest rung's own score (`"conditional"`) a path that touched a
#' shallow barrier late, or fell back before maturity, is removed at a
#' weight far from that rung's probability, and the middle rungs' estimates
#' become heavy-tailed. On a one-touch ladder `"ladder"` spreads markedly
#' less on the worst rung in the same time; on a terminal ladder under
#' Heston, where no rung is settled before maturity, the two tie. One
#' ladder run is about twice as efficient as a splitting run per rung, and
#' importance sampling, a run per rung, is often more efficient still, which
#' is why [price_digital()] compares them (`Rscript bench/ladder.R`; the
#' figures are in the benchmarks article, `vignette("benchmarks")`). The probability and
#' statistic scores of the deepest rung are
#' there for the grid digitals too. The deepest rung's price under
#' `"conditional"` is that of [price_ams()] on the deepest contract with
#' the same settings and seed, to the last bit.
#'
#' @section Replicates:
#' With `replicates` or `rel_error` the whole ladder is replicated: each
#' replicate is one ladder run, and each rung's price is the mean of its
#' replicates with the error from their spread (see
#' [replicated_estimates]). `rel_error` applies to every rung: replicates
#' are added until the worst rung's relative error reaches it, among the
#' rungs that are not `"skewed"` (more replicates do not mend those).
#'
#' @inheritParams price_ams
#' @param option a contract made by [digital_option()] (any statistic but
#'   `"range"`, whose rungs would need two barriers each); its own strike is
#'   left out, the rungs' strikes taking its place.
#' @param strikes the strikes (barriers) of the rungs, distinct finite
#'   numbers > 0, in any order.
#' @param score `"ladder"`, `"conditional"`, `"probability"` or
#'   `"statistic"` (see Score); `NULL` for the default, `"ladder"`.
#' @param target score level at which the splitting stops, as for
#'   [price_ams()] on the deepest rung; `NULL` for the default.
#' @param rel_error `NULL`, or the relative standard error that every rung
#'   must reach, by adding replicates in rounds.
#' @return A data frame with one row per strike, in the order given, as
#'   [price_ams()] returns for a table of contracts: the contract columns,
#'   `method`, `price`, `std_error`, `lower`, `upper` (95%), `replicates`,
#'   `stop_reason`, `elapsed` (the seconds of the whole ladder, which every
#'   rung shares) and `status`. Its attribute `"results"` holds each rung's
#'   [corvane_price], whose details add to [price_ams()]'s the rung's
#'   `hits` (paying contributions, removed or final) and `paying_families`
#'   (the initial paths with a paying descendant), and the `deepest` strike
#'   the run aimed at.
#' @seealso [price_ams()], [contract_grid()], [price_digital()]
#' @examples
#' touch <- digital_option("maximum", "above", strike = 150, steps = 50)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' set.seed(1)
#' ladder <- price_ladder(touch, mod, strikes = c(120, 140, 160, 180), n = 200)
#' ladder[c("strike", "price", "std_error", "status")]
#' closed_form(digital_option("maximum", "above", strike = 180, steps = 50), mod)$price
#' @export
price_ladder <- function(option, model, strikes, n = 1000L, K = NULL, score = NULL,
                         target = NULL, substeps = NULL, replicates = 1L, rel_error = NULL,
                         max_replicates = 100L, max_time = Inf, rng = c("r", "fast"),
                         threads = getOption("corvane.threads", 1L)) {
  option <- check_option(option)
  model <- check_model(model)
  if (missing(strikes)) fail_argument("strikes", "given")
  strikes <- check_ladder_strikes(strikes, option, model)
  replication <- check_replication(replicates, rel_error, max_replicates, max_time)
  generator <- check_generator(rng, threads, !missing(threads))
  ladder <- ladder_contract(option, model, strikes, n, K, score, target, substeps)
  ladder$settings <- c(ladder$settings, generator)
  results <- if (is_single_run(option, replication)) {
    ladder$settings <- with_deadline(ladder$settings, deadline_after(replication$max_time))
    run_ladder(ladder, model, progress = TRUE)$results
  } else {
    replicated_ladder(ladder, model, replication)
  }
  warn_status(contract_table(contract_grid(option, strike = strikes), results))
}

# ---- Checks ------------------------------------------------------------------

check_ladder_strikes <- function(strikes, option, model) {
  if (option$statistic == "range") {
    fail_argument("option", "a contract with one barrier (a range digital's rungs would need two)")
  }
  ok <- is.numeric(strikes) && length(strikes) >= 1L && !anyNA(strikes) && all(is.finite(strikes)) &&
    all(strikes > 0) && !anyDuplicated(strikes)
  if (!ok) fail_argument("strikes", "a vector of distinct finite numbers > 0")
  if (max(abs(log(strikes / model$spot))) > max_log_price) {
    fail_argument("strikes", sprintf("within exp(+-%d) of the spot", max_log_price))
  }
  as.double(strikes)
}

with_strike <- function(option, strike) {
  option$strike <- strike
  option
}

# The score kinds of a ladder run: the ladder score, and those of the deepest rung.
ladder_scores <- function() c(ladder = 4L, score_kinds)

# The deepest rung: the least likely to pay, the highest strike on the above
# side and the lowest on the below side.
deepest_strike <- function(option, strikes) {
  if (option$side == "above") max(strikes) else min(strikes)
}

# The ladder with its splitting settings, checked: those of the deepest rung,
# the ladder score taking the conditional score's.
ladder_contract <- function(option, model, strikes, n, K, score, target, substeps) {
  score <- if (is.null(score)) "ladder" else match_choice(score, "score", names(ladder_scores()))
  deepest <- with_strike(option, deepest_strike(option, strikes))
  settings <- splitting_settings(deepest, model, n, K, if (score == "ladder") "conditional" else score,
                                 target, substeps)
  settings$score <- score
  list(option = option, deepest = deepest, strikes = strikes, settings = settings,
       rungs = lapply(strikes, function(strike) with_strike(option, strike)))
}

# ---- One run -----------------------------------------------------------------

# One ladder run: the compiled routine, then each rung's result; with
# `progress`, the run reports how far it has come (see progress).
run_ladder <- function(ladder, model, progress = FALSE) {
  settings <- ladder$settings
  generator <- compiled_generator(settings)
  if (progress) generator <- with_progress_report(generator, splitting_progress(settings))
  started <- proc.time()[["elapsed"]]
  out <- .Call("_corvane_ladder", compiled_model(model, ladder$option$maturity),
               compiled_contract(ladder$deepest, settings$substeps), ladder$strikes,
               ladder_scores()[[settings$score]], settings$n, settings$K, settings$target, 1L,
               generator, PACKAGE = "corvane")
  elapsed <- proc.time()[["elapsed"]] - started
  std_error <- if (out$stopped) out$std else rung_corrected_std(out, settings$n)
  late <- if (out$stopped) rep(NA_real_, length(out$price)) else rung_late_shares(out, settings$n)
  results <- lapply(seq_along(ladder$strikes), function(s) {
    verdict <- rung_status(out, s, settings$n, settled_early = is_one_touch(ladder$option),
                           late = late[s])
    new_price_result(if (out$stopped) NA_real_ else out$price[s], std_error[s], "splitting",
                     ladder$rungs[[s]], model, elapsed,
                     details = c(setting_details(settings),
                                 generator_details(settings, generator),
                                 list(iterations = if (out$stopped) NA_integer_ else as.integer(out$iterations),
                                                families = if (out$stopped) NA_integer_ else as.integer(out$survivors),
                                                hits = out$hits[s],
                                                paying_families = as.integer(out$families[s]),
                                                deepest = ladder$deepest$strike,
                                                genealogical_std_error = out$std[s],
                                                late_share = late[s],
                                                effective_families = out$effective_families[s])),
                     status = verdict$status, reason = verdict$reason, advice = verdict$advice)
  })
  list(price = out$price, results = results, status = if (out$stopped) "stopped" else "ok")
}

# A rung's status: the run's own when its weight underflowed, or when it died
# out before any path paid the rung; otherwise what the rung's contributions
# can vouch for, from `n` initial paths. `late` is the rung's share of its price contributed by
# paths removed at a tenth of it (see rung_late_shares()); `settled_early`
# whether the rungs are settled at their crossing (a one-touch ladder).
rung_status <- function(out, rung, n, settled_early = FALSE, late = 0) {
  run <- list(underflow = out$underflow, extinct = out$extinct, stopped = out$stopped,
              iterations = as.integer(out$iterations))
  if (run$stopped || run$underflow || (run$extinct && out$hits[rung] == 0)) {
    return(splitting_status(run))
  }
  if (out$hits[rung] == 0) {
    return(list(status = "no_hits", reason = sprintf(paste(
      "no path paid this rung in %d iterations, removed or final: the rung is beyond what",
      "the run saw"), run$iterations)))
  }
  if (out$families[rung] == 1 && run$iterations > 0L) {
    return(list(status = "one_family", reason = paste(
      "every path that paid this rung descends from one initial path, so the spread between",
      "families that the standard error rests on is not seen")))
  }
  if (!settled_early && isTRUE(late > max_late_share) && out$price[rung] * n < min_plain_payers) {
    return(list(status = "skewed", reason = sprintf(paste(
      "%.1f%% of this rung's price came from paths removed at a weight below a tenth of it,",
      "paths headed for a deeper rung that fell back: such a rung's estimate is heavy-tailed",
      "and its error too small (replicates do not mend it)"), 100 * late),
      advice = "price it by its own run: price_ams(), price_is() or price_digital()"))
  }
  list(status = "ok", reason = NULL)
}

# The share of a rung's price from paths removed at a weight below a tenth of
# it above which a rung that is paid only at maturity is flagged "skewed". On
# the Black-Scholes terminal ladder 157.7 ... 280.1 (P 1e-2 ... 1e-7, 252
# steps, n 1000, 400 runs) the share was 0.034 ... 0.078 (5th to 95th
# percentile) on the four shallow rungs, which covered 81-91% with misses
# 4-18 times as often below as above, and 0 on the two deepest, which
# covered 93-94%. A one-touch ladder's rungs are settled at their crossing
# and kept by the ladder score until the weight reaches their price: their
# later contributions are paths that paid deeper rungs too, and they covered
# 91-96% whatever the share. A rung that about `min_plain_payers` or more of
# the n initial paths pay by themselves is priced mostly by them: on the
# terminal ladder below 80 ... 57 (20 steps, n 200) the rungs at 80 and 72
# (n P 28 and 11) had a share of 0.018-0.076 and errors within 25% of the
# spread of 200 runs.
max_late_share <- 0.01
min_plain_payers <- 5

# The share of each rung's price that paths removed at a weight below
# `below` times that price contributed: paths that looked headed for a
# deeper rung and fell back. An iteration removes its paths at the weight before it,
# prod (1 - K_i / n) over the iterations before; the removed paths'
# contributions so far are cumulative, a row of rungs per iteration.
rung_late_shares <- function(out, n, below = 0.1) {
  rungs <- length(out$price)
  iterations <- length(out$removed_so_far) %/% rungs
  if (!iterations) return(rep(0, rungs))
  so_far <- matrix(out$removed_so_far, nrow = iterations, byrow = TRUE)
  gained <- diff(rbind(0, so_far)) / n
  weight <- cumprod(c(1, 1 - out$removed / n))[seq_len(iterations)]
  vapply(seq_len(rungs), function(s) {
    if (!(out$price[s] > 0)) return(0)
    sum(gained[weight < below * out$price[s], s]) / out$price[s]
  }, numeric(1))
}

# ---- Replicates ---------------------------------------------------------------

# Replicates of the whole ladder, each rung combined from its own prices.
replicated_ladder <- function(ladder, model, replication) {
  runs <- do.call(replicate_prices, c(list(function(ladder) run_ladder(ladder, model), list(ladder)),
                                      replication, list(combine = combined_rungs)))
  combined <- runs$contracts[[1]]
  lapply(seq_along(ladder$strikes), function(s) {
    rung <- c(combined$rungs[[s]], combined[c("replicates", "rounds", "stop_reason")],
              list(runs = lapply(combined$runs, function(run) run$results[[s]])))
    replicated_result(list(option = ladder$rungs[[s]],
                           settings = c(ladder$settings, list(deepest = ladder$deepest$strike))),
                      model, rung, replication)
  })
}

# Each rung's replicates combined as a contract's are; the prices, errors and
# intervals side by side, for the worst rung's relative error. A rung that a
# replicate flags "skewed" is left out of that worst (its error is 0 there):
# it is reported without an error however many replicates are added.
combined_rungs <- function(runs) {
  rungs <- lapply(seq_along(runs[[1]]$price), function(s) {
    combined_runs(lapply(runs, function(run) list(price = run$price[s])))
  })
  skewed <- vapply(seq_along(rungs), function(s) {
    any(vapply(runs, function(run) identical(run$results[[s]]$status, "skewed"), logical(1)))
  }, logical(1))
  std_error <- vapply(rungs, `[[`, numeric(1), "std_error")
  list(price = vapply(rungs, `[[`, numeric(1), "price"),
       std_error = ifelse(skewed, 0, std_error), rungs = rungs)
}
