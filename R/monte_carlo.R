# Plain Monte Carlo pricing, as the baseline the splitting estimator is
# measured against.

# The most paths one plain Monte Carlo run takes: hours of work on a
# 252-step contract; more precision comes from replicates on more cores.
max_paths <- 1e10

#' Price a digital option by plain Monte Carlo
#'
#' Simulates `n` independent paths under the model and averages the
#' discounted payoffs, in the compiled loop of importance sampling with no
#' shift. The paths are simulated in blocks of 256, so the memory used is
#' bounded whatever `n` is, and an interrupt is answered between blocks.
#'
#' Each block takes its draws as the simulator draws them for the block's
#' paths, whatever `chunk_size` is, so that the result is the same for every
#' `chunk_size` after the same [set.seed()]: under Black-Scholes a terminal
#' digital draws only the price at maturity (one normal per path, exact
#' log-normal); every other path is simulated on the contract's grid (exact
#' log-normal steps, or the model's Heston scheme), with, under continuous
#' monitoring, one uniform per step that decides whether the path crossed a
#' barrier between the grid dates (see [digital_option()]). With
#' `rng = "fast"` each block draws from a stream of its own and the blocks
#' run on `threads` threads (see [generators]).
#'
#' @inheritParams price_ams
#' @param n number of paths, a whole number in `[2, 1e10]` (more precision
#'   comes from `replicates`, which can run on several cores).
#' @param chunk_size number of paths simulated between two checks for an
#'   interrupt with `rng = "fast"` (rounded up to whole blocks, and at least
#'   a block per thread), a whole number >= 1; it changes no result.
#' @param sensitivities `TRUE` to estimate delta, gamma, vega (under Heston
#'   the sensitivity to `v0`) and the rate sensitivity in the same run (see
#'   [sensitivities]).
#' @inheritParams price_is
#' @inheritParams replicated_estimates
#' @return A [corvane_price] with method `"plain Monte Carlo"` and details
#'   `n`, `chunk_size`, `conditional` (whether the payoff was conditioned on
#'   the variance path, see [conditioning]) and `hits` (the number of paying
#'   paths; conditioned, of a positive probability). With fewer than 21
#'   paying paths the status is `"few_hits"` and the interval the exact
#'   binomial (Clopper-Pearson) one, within \eqn{[0, e^{-rT}]}{[0, exp(-rT)]};
#'   with none, `"no_hits"` and the exact upper bound. The standard error is
#'   the binomial one, \eqn{e^{-rT}\sqrt{\hat p(1-\hat p)/(n-1)}}, or for a
#'   payment at hit, or conditioned, that of the mean of the payments.
#'   With `replicates > 1` or `rel_error`, the replicates combined (see
#'   [replicated_estimates]); for a data frame of contracts, a data frame with
#'   one row per contract.
#' @seealso [price_ams()], [closed_form()]
#' @examples
#' opt <- digital_option("terminal", "below", strike = 80)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' set.seed(1)
#' price_mc(opt, mod, n = 1e5)
#' closed_form(opt, mod)
#' @export
price_mc <- function(option, model, n, chunk_size = 10000L, sensitivities = FALSE,
                     conditional = NULL, replicates = 1L, rel_error = NULL,
                     max_replicates = 100L, max_time = Inf, rng = c("r", "fast"),
                     threads = getOption("corvane.threads", 1L)) {
  if (!is.data.frame(option)) option <- check_option(option)
  model <- check_model(model)
  if (missing(n)) fail_argument("n", "given")
  settings <- c(list(n = check_whole(n, "n", lower = 2, upper = max_paths),
                     chunk_size = check_whole(chunk_size, "chunk_size", lower = 1),
                     sensitivities = check_sensitivities(sensitivities, model)),
                check_generator(rng, threads, !missing(threads)))
  replication <- check_replication(replicates, rel_error, max_replicates, max_time)
  settings_of <- function(option) {
    check_arithmetic(option, model)
    # a block's prices, variances, bridge uniforms and draws
    check_path_memory(min(settings$n, paths_per_block), option$steps, 5, "option")
    c(settings, list(conditional = check_conditional(conditional, option, model,
                                                     settings$sensitivities)))
  }
  announce_run_time("price_mc()", option, model, settings$n, replication, settings_of, run_mc, 2000L)
  if (is_single_run(option, replication)) {
    settings <- with_deadline(settings_of(option), deadline_after(replication$max_time))
    return(warn_status(run_mc(option, model, settings, progress = TRUE)))
  }
  price_replicated(option, model, settings_of, run_mc, replication)
}

# One plain Monte Carlo run with checked settings, in one call of the
# compiled loop.
run_mc <- function(option, model, settings, progress = FALSE) {
  generator <- compiled_generator(settings)
  if (progress) generator <- with_progress_report(generator, sampling_progress)
  started <- proc.time()[["elapsed"]]
  out <- .Call("_corvane_monte_carlo", compiled_model(model, option$maturity),
               compiled_contract(option), settings$n,
               as.integer(min(settings$chunk_size, .Machine$integer.max)), settings$sensitivities,
               settings$conditional,
               generator, PACKAGE = "corvane")
  elapsed <- proc.time()[["elapsed"]] - started
  # the paths the time limit left, which the estimate rests on
  n <- out$paths
  if (n < 2) return(stopped_sampling("plain Monte Carlo", option, model, elapsed, settings, n))
  totals <- c(sum = out$sum, sum_sq = out$sum_sq, hits = out$hits)
  hits <- totals[["hits"]]
  discount <- exp(-model$rate * option$maturity)
  at_hit <- option$payment == "hit"
  estimate <- monte_carlo_estimate(totals, n, discount, at_hit || settings$conditional)
  verdict <- monte_carlo_status(hits, n)
  result <- new_price_result(estimate$price, estimate$std_error, "plain Monte Carlo", option, model,
                             elapsed, details = c(list(n = n, chunk_size = settings$chunk_size,
                                                       conditional = settings$conditional,
                                                       hits = hits), generator_details(settings, generator),
                                                  time_limited(n, settings$n)),
                             status = verdict$status, reason = verdict$reason,
                             bound = monte_carlo_bound(hits, n, discount, at_hit,
                                                       settings$conditional))
  if (settings$sensitivities) {
    result$sensitivities <- sensitivities_from_sums(out$sensitivities, model, n)
  }
  result
}

# Fewest paying paths whose normal interval is trusted, the count below
# which importance sampling cannot judge its weights' tail either: with
# fewer the binomial standard error is itself too uncertain (with one paying
# path it equals the estimate, and the normal interval reaches below 0).
min_monte_carlo_hits <- 21

monte_carlo_status <- function(hits, n) {
  if (hits == 0) return(list(status = "no_hits", reason = sprintf("no path of the %.0f paid", n)))
  if (hits < min_monte_carlo_hits) {
    return(list(status = "few_hits", reason = sprintf(paste(
      "only %.0f of the %.0f paths paid, too few for a normal interval (%.0f needed)"),
      hits, n, min_monte_carlo_hits)))
  }
  list(status = "ok", reason = NULL)
}

# The exact binomial bound on the paying paths: each pays the discount factor;
# at hit between the discount factor and 1 (discounted from an earlier time);
# conditioned on the variance path, each a probability in [0, discount]
# (so at least 0).
monte_carlo_bound <- function(hits, n, discount, at_hit, conditional) {
  scale <- if (at_hit) max(1, discount) else discount
  lower <- if (conditional) 0 else if (at_hit) min(1, discount) else discount
  list(hits = hits, paths = n, scale = scale, lower_scale = lower)
}

# The mean discounted payoff and its standard error: binomial when every
# payment is the discount factor to maturity, from the sums of squares when
# the payments differ (at hit, discounted from different times; conditioned
# on the variance path, each a probability).
monte_carlo_estimate <- function(totals, n, discount, graded) {
  if (!graded) {
    p_hat <- totals[["hits"]] / n
    return(list(price = discount * p_hat, std_error = discount * sqrt(p_hat * (1 - p_hat) / (n - 1))))
  }
  price <- totals[["sum"]] / n
  variance <- max(0, (totals[["sum_sq"]] - totals[["sum"]] * price) / (n - 1))
  list(price = price, std_error = sqrt(variance / n))
}

# A whole number kept as a double, so that plain Monte Carlo may use more
# paths than an integer holds.
check_whole <- function(x, name, lower = 1, upper = 2^53) {
  ok <- is_number(x) && is.finite(x) && x == round(x) && x >= lower && x <= upper
  if (!ok) {
    fail_argument(name, sprintf("a single whole number in [%d, %s]", as.integer(lower),
                                format(upper, scientific = TRUE)))
  }
  as.double(x)
}
