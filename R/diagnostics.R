# Diagnostics of an importance-sampling run: the estimate and its error from
# the compiled routine's log-scale totals (finite however small the weights),
# the Pareto tail index of the weighted payoffs, and the verdict on whether
# the run is a price.
#
# With x_i the paying paths' weighted, discounted payoffs, the routine
# returns log_sum = log sum x, log_sum_sq = log sum x^2, hits and log_tail, the
# largest log x ascending (about 3 sqrt(n) + 2 of them: the tail that a
# Pareto fit needs, and the value below it).

# Above this tail index the weights' variance is taken as infinite in
# practice: the sample variance, and so the standard error, then
# understates the error, and the estimate is biased low at any n that can be
# simulated. loo's threshold for Pareto-smoothed importance sampling, which
# bench/diagnostics.R measured to separate the runs whose intervals cover
# the truth from those that do not.
heavy_tail_k <- 0.7

# loo needs at least this many tail values to fit the generalized Pareto.
min_tail_size <- 5L

# The tail that loo's Pareto smoothing fits for S draws: min(0.2 S, 3 sqrt(S)),
# rounded up.
psis_tail_size <- function(hits) ceiling(min(0.2 * hits, 3 * sqrt(hits)))

# Fewest paying paths whose tail loo can fit (21).
min_hits_for_tail <- function() {
  hits <- min_tail_size
  while (psis_tail_size(hits) < min_tail_size) hits <- hits + 1
  hits
}

#' Pareto tail index of importance weights
#'
#' The Pareto-smoothed importance sampling diagnostic \eqn{\hat k} of the
#' paying paths' weighted payoffs, fitted as \pkg{loo} fits it: the
#' generalized Pareto of `loo::gpdfit()` (with its weakly informative prior)
#' on the exceedances of the largest \eqn{\min(0.2 S, 3\sqrt S)} values over
#' the next largest, \eqn{S} being the number of paying paths. The
#' exceedances are taken on the weight scale, divided by the largest value
#' so that nothing overflows or underflows (the fitted shape does not depend
#' on the scale). Below 0.5 the weights have a finite variance and the
#' standard error holds; above 0.7 the variance is infinite in practice.
#'
#' @param log_tail the largest log weighted payoffs, ascending, at least
#'   `psis_tail_size(hits) + 1` of them (or all of them when there are fewer).
#' @param hits the number of paying paths.
#' @return \eqn{\hat k}; `NA` when fewer than 21 paths paid (loo fits no tail
#'   shorter than 5 values); `-Inf` when the tail values are all equal, as
#'   under a zero shift (constant weights: no tail at all).
#' @keywords internal
#' @noRd
pareto_k_hat <- function(log_tail, hits) {
  size <- psis_tail_size(hits)
  if (size < min_tail_size) return(NA_real_)
  if (length(log_tail) < size + 1L) stop("log_tail holds fewer values than the tail to fit and its cutoff")
  exceedances <- tail_exceedances(log_tail, size)
  if (all(exceedances == 0)) return(-Inf)
  loo::gpdfit(exceedances, sort_x = FALSE)$k
}

# The largest `size` of the ascending log values over the one below them, on
# the weight scale divided by the largest value, ascending.
tail_exceedances <- function(log_tail, size) {
  m <- length(log_tail)
  largest <- log_tail[m]
  exp(log_tail[(m - size + 1L):m] - largest) - exp(log_tail[m - size] - largest)
}

# What a result keeps of the weights' tail, for plot(): the values that the
# tail index is fitted to and the cutoff below them (all the routine kept,
# when too few paths paid for a fit), with the number of paying paths.
fitted_log_tail <- function(log_tail, hits) {
  m <- length(log_tail)
  kept <- min(m, psis_tail_size(hits) + 1L)
  list(log_tail = log_tail[seq_len(kept) + (m - kept)], hits = hits)
}

# The estimate, its standard error and the weight diagnostics from the
# totals of `out` (the compiled routine's list) for `n` paths. The relative
# standard error sqrt((n / ess - 1) / (n - 1)) and the shares come from the
# log totals, since the plain sum of squares underflows first. The price is
# the plain mean while its sum is far enough above the smallest normal
# double that no rounded subnormal term shows (the plain sum is the more
# precise of the two), the log total's else, and NA when the weights
# underflowed.
importance_estimate <- function(out, n) {
  if (out$hits == 0) {
    return(list(price = 0, std_error = 0, ess = 0, max_share = 0, max_square_share = 0))
  }
  largest <- max(out$log_tail)
  ess <- exp(2 * out$log_sum - out$log_sum_sq)
  price <- if (weights_underflowed(out, n)) {
    NA_real_
  } else if (out$sum >= .Machine$double.xmin / .Machine$double.eps) {
    out$sum / n
  } else {
    exp(out$log_sum - log(n))
  }
  list(price = price, std_error = price * sqrt(max(0, n / ess - 1) / (n - 1)), ess = ess,
       max_share = exp(largest - out$log_sum),
       max_square_share = exp(2 * largest - out$log_sum_sq))
}

# The weights underflowed when the estimate, the mean weighted payoff, is not
# a normal double (also when it is not a number at all).
weights_underflowed <- function(out, n) !(out$log_sum - log(n) >= log(.Machine$double.xmin))

#' Verdict on an importance-sampling run
#'
#' Whether a run of the compiled importance sampler is a price: its
#' estimate, standard error and weight diagnostics, and a status that is
#' `"ok"` or names what went wrong, with a one-line reason that says what to
#' change. In order of precedence: `"no_hits"` (no path paid),
#' `"weights_underflow"` (the mean weighted payoff is below the smallest
#' normal double: the estimate is meaningless), `"few_hits"` (fewer than 21
#' paths paid, too few to judge the weights' tail), `"heavy_tail"`
#' (\eqn{\hat k > 0.7}: the standard error understates the error; the reason
#' says the estimate is likely high when its largest weighted payoff alone
#' is more than a quarter of it, and otherwise that which way it is off is
#' unknown).
#'
#' @param out the list that `_corvane_sample` returns.
#' @param n the number of paths simulated.
#' @return A list with `status`, `reason` (`""` when ok), `k_hat` (see
#'   `pareto_k_hat()`), `price` (the estimate as computed, `NA` when the
#'   weights underflowed), `std_error` (as computed, whatever the status),
#'   `ess`, `max_share` and `max_square_share`.
#' @keywords internal
#' @noRd
importance_status <- function(out, n) {
  estimate <- importance_estimate(out, n)
  k_hat <- if (out$hits > 0) pareto_k_hat(out$log_tail, out$hits) else NA_real_
  splitting <- "splitting with price_ams()"
  verdict <- if (out$hits == 0) {
    list("no_hits", sprintf("no path of %.0f paid: use more paths, another shift, or %s",
                            n, splitting))
  } else if (weights_underflowed(out, n)) {
    list("weights_underflow",
         sprintf(paste0("the weighted payoffs underflowed (log of their mean %.4g): the shift ",
                        "is far too large; use a smaller shift, the computed one (shift = NULL), ",
                        "or %s"), out$log_sum - log(n), splitting))
  } else if (is.na(k_hat)) {
    list("few_hits", sprintf(paste0("only %.0f paths paid, too few to judge the weights' tail ",
                                    "(%d needed): use more paths, another shift, or %s"),
                             out$hits, min_hits_for_tail(), splitting))
  } else if (k_hat > heavy_tail_k) {
    list("heavy_tail", sprintf(paste0("the importance weights are heavy-tailed (Pareto k-hat %.3g ",
                                      "> %g), so %s and its standard error unreliable: use %s, ",
                                      "more paths, or another shift"),
                               k_hat, heavy_tail_k, heavy_tail_direction(estimate), splitting))
  } else {
    list("ok", "")
  }
  c(list(status = verdict[[1]], reason = verdict[[2]], k_hat = k_hat), estimate)
}

# Which way a heavy-tailed estimate is likely off, from where it lies against
# the estimate without its largest weighted payoff. With infinite variance in
# practice, most runs miss the rare largest weights and come out low, while a
# run that drew one is lifted by it: when that one path makes more than
# `dominant_share` of the estimate (without it the estimate would fall by
# more than a quarter), the estimate is likely high. Otherwise nothing in
# the run tells which way it is off (its largest weights may be undrawn).
# (The standard error cannot be the yardstick: one dominant weight makes it
# about as large as that weight's own share.)
dominant_share <- 0.25

heavy_tail_direction <- function(estimate) {
  if (isTRUE(estimate$max_share > dominant_share)) {
    return(sprintf("the estimate is likely high (its largest weighted payoff alone is %.0f%% of it)",
                   100 * estimate$max_share))
  }
  "which way the estimate is off is unknown"
}

# Largest |mean| of a shifted normal at a step. Under the shifted measure a
# path's log weight averages -sum(a^2) / 2, and the most likely path to an
# event of probability P costs about -log P = sum(a^2) / 2; a price that a
# double holds (P >= 2.2e-308, -log P <= 708) so never needs |a| beyond
# sqrt(2 * 708) = 37.6 on any step, and one step at 40 alone puts the
# typical weight at exp(-800), below every double. Within the bound a^2 <=
# 1600 and its sum over any number of steps stay finite, and so do the log
# weights.
max_shift <- 40

# Refuses, by name, a shift list (as user_shift() returns it) beyond max_shift.
check_shift_bound <- function(shifts) {
  for (name in c("shift", "variance_shift", "uniform_shift")) {
    if (any(abs(shifts[[name]]) > max_shift)) {
      fail_argument(if (name == "shift") "shift" else paste0("shift$", name),
                    sprintf(paste0("at most %g in absolute value at every step: a larger shift ",
                                   "puts the weights below the smallest double"), max_shift))
    }
  }
  invisible(shifts)
}
