# Conditioning on the variance path: where the model's log-price is normal
# given its variances, a terminal digital's payoff is replaced by its
# probability given the path's variances, and only the variance's noises are
# left to sample.

#' Conditioning on the variance path
#'
#' Under the Heston QE scheme the log-price step takes the price's own normal
#' alone, and no variance step reads it: given the path's variances the
#' log-price at maturity is normal, with the steps' conditional means and
#' variances summed. A terminal digital's payoff can then be replaced by its
#' probability given the variances, in closed form: [price_mc()] averages
#' those probabilities, and [price_is()] weights them by the likelihood ratio
#' of the variance's noises alone, shifted along the variance's part of the
#' most likely path (the price's normals are not shifted, having been
#' integrated out). The estimate stays unbiased, and a path contributes a
#' smooth function of its variance path where the payoff jumps, so its
#' variance and the weights' tail are lighter.
#'
#' Under Bates's QE scheme the log-price is normal given the variances and
#' the jump counts, and the counts are independent of the variances: the
#' probability given the variance path is the Poisson mixture over the
#' total count of those normal probabilities, and the jumps are integrated
#' out with the price's normals (their tilt is not applied); [price_is()]
#' shifts the variance's own normals along Heston's most likely path to the
#' level the tilted jumps are expected to leave (see [bates()]).
#'
#' With `conditional = NULL` (the default) the methods condition wherever they
#' can: a terminal digital under a model whose price is normal given its
#' variance path (Heston or Bates with `scheme = "qe"`), without sensitivities and,
#' for [price_is()], with the computed shift and a variance that stays off
#' zero (the Feller condition \eqn{2\kappa\theta \ge \xi^2}: where the
#' variance reaches zero the QE step stops reading the variance's normal,
#' and the likelihood ratio of those normals alone spreads so wide that the
#' tail diagnostic flags most runs, although their spread is smaller). `TRUE`
#' asks for it (and is refused where it cannot be done), `FALSE` turns it
#' off: the paths and payoffs are then those of every earlier version.
#'
#' @section Measured: `Rscript bench/conditioning.R` (figures in the benchmarks
#'   article, `vignette("benchmarks")`): on Heston terminal digitals near
#'   \eqn{10^{-6}} and \eqn{10^{-2}} importance sampling's efficiency rose 9
#'   to 43 times where the Feller condition holds, with no run flagged, and
#'   plain Monte Carlo's 1.4 to 3.3 times.
#'
#' @name conditioning
#' @seealso [price_is()], [price_mc()]
#' @examples
#' opt <- digital_option("terminal", "below", strike = 40, steps = 50)
#' mod <- heston(spot = 100, rate = 0.01, v0 = 0.04, rho = -0.7)
#' set.seed(1)
#' price_is(opt, mod, n = 2000)
#' set.seed(1)
#' price_is(opt, mod, n = 2000, conditional = FALSE)
NULL

# Whether a run conditions on the variance path: `conditional` as given
# (NULL, TRUE or FALSE), checked against what the contract, the model and the
# sensitivities allow. Importance sampling conditions by default only with
# the computed shift and where the variance's noises keep driving the
# variance (`weighted`): where it reaches zero (a model whose variance
# process does), the likelihood ratio of those noises alone is spread so
# wide that the tail diagnostic flags most runs.
check_conditional <- function(conditional, option, model, sensitivities, weighted = FALSE,
                              user_shift = FALSE) {
  if (!(is.null(conditional) || (is.logical(conditional) && length(conditional) == 1L &&
                                 !is.na(conditional)))) {
    fail_argument("conditional", "NULL, TRUE or FALSE")
  }
  possible <- is_terminal(option) && price_normal_given_variance(model) && !sensitivities
  if (is.null(conditional)) {
    return(possible && !(weighted && (user_shift || variance_reaches_zero(model))))
  }
  if (conditional && !possible) {
    fail_argument("conditional", paste(
      "FALSE or NULL here: conditioning on the variance path takes a terminal digital, a model",
      "whose price is normal given its variances (Heston or Bates with scheme \"qe\") and no",
      "sensitivities"))
  }
  conditional
}

# The computed shift of a conditioned run: the price's normals are
# integrated out, and so, under a model with jump counts (its shift parts
# name the jumps' tilt), are the counts and the sizes that its variance and
# uniform shifts move; there the variance shift is the model's own for its
# variance's noise (conditioned_variance_shift()).
conditioned_shift <- function(shifts, option, model) {
  shifts$shift <- numeric(option$steps)
  if ("jump_tilt" %in% shift_parts(model)) {
    shifts$variance_shift <- conditioned_variance_shift(option, model)
    shifts$uniform_shift <- numeric()
  }
  shifts
}

# Conditioned, a jump model's shift of the variance's own normals (empty:
# none); a user's shift may not tilt the counts, which are integrated out.
conditioned_variance_shift <- function(option, model) {
  UseMethod("conditioned_variance_shift", model)
}

#' @export
conditioned_variance_shift.default <- function(option, model) numeric()

check_conditioned_jumps <- function(shifts, model) {
  if ("jump_tilt" %in% shift_parts(model) && length(shifts$uniform_shift) > 0L) {
    fail_argument("shift", paste("without `uniform_shift` when `conditional` is TRUE (the jump",
                                 "counts are integrated out)"))
  }
}
