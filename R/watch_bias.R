# The bias of a continuous watch simulated on a grid: where a model's step
# bridges are not exact (Heston's, whose variance moves within a step), a
# continuously watched result states the estimated size of the bias its
# steps leave, in its details (`watch_bias`, in the price's units) and in
# its print, and says so in its reason where that size is comparable to its
# standard error.

#' The bias of continuous monitoring
#'
#' A continuous watch decides, for each simulated step, whether the path
#' crossed a barrier between the step's ends by the crossing probability of
#' the model's bridge over the step. Under Black-Scholes (and between the
#' jumps of Merton's and Kou's models) that bridge is exact and so is the
#' watch, at any number of steps. Under Heston the variance moves within the
#' step with the price (their correlation) and with its own noise; the bridge
#' takes the first as a variance linear in the log-price and averages over
#' the spread of the second, which leaves a bias of a fraction of a percent
#' at 12 steps a year, shrinking with the step.
#'
#' A continuously watched result under Heston states that bias's estimated
#' size in `details$watch_bias`, in the price's units (so beside the
#' standard error), and prints it; where it is at least half the standard
#' error, an ok result's `reason` says so, as more steps a year would then
#' move the price by as much as the error does. The size is a measured
#' model: the relative bias of the crossing's probability, `watch_bias_scale
#' * xi^2 * dt / v` with `dt` the simulated step and `v` the larger of
#' `v0` and `theta`, and the scale 0.01, about the largest ratio that
#' `bench/continuous_bias.R` measured at 12 steps a year (0.003 to 0.011 on
#' one-touch, no-touch and double no-touch digitals, \eqn{\rho} from -0.9 to
#' 0.5, \eqn{\xi} from 0.5 to 1, against the Heston PDE: relative biases of
#' 0.3% to 1%, whose sign varies with the contract, so the size and not the
#' sign is stated). It is taken relative to the price of a one-touch and to
#' the crossing's probability (the discount less the price) of a no-touch or
#' double no-touch.
#'
#' @name watch_bias
#' @seealso [closed_form()], whose Heston PDE has no such bias.
#' @examples
#' opt <- digital_option("maximum", "above", 125, steps = 12, monitoring = "continuous")
#' mod <- heston(spot = 100, rate = 0.01, v0 = 0.04, rho = -0.7, xi = 0.8)
#' set.seed(1)
#' fit <- price_mc(opt, mod, n = 20000)
#' fit$details$watch_bias
NULL

# The relative bias of a crossing's probability per unit of xi^2 dt / v, as
# measured (see above).
watch_bias_scale <- 0.01

# A result with its watch's bias stated (unchanged where there is none).
state_watch_bias <- function(result) {
  option <- result$option
  if (identical(result$method, "closed form") || option$monitoring != "continuous" ||
      !is.finite(result$price)) {
    return(result)
  }
  steps <- option$steps * simulated_substeps(result)
  relative <- continuous_watch_bias(result$model, steps, option$maturity)
  if (is.null(relative)) return(result)
  size <- relative * crossing_price(result$price, option, result$model)
  result$details$watch_bias <- size
  if (result$status == "ok" && isTRUE(size >= 0.5 * result$std_error)) {
    result$reason <- sprintf(
      "the estimated bias of continuous monitoring on %d steps, %s, is comparable to the standard error; more steps shrink it",
      as.integer(steps), format(signif(size, 2L)))
  }
  result
}

# Splitting may simulate several steps per monitoring step.
simulated_substeps <- function(result) {
  substeps <- result$details$substeps
  if (is.numeric(substeps) && length(substeps) == 1L) substeps else 1L
}

# What the bias is relative to: the price of a one-touch, the probability
# of crossing (discounted) of a no-touch or double no-touch.
crossing_price <- function(price, option, model) {
  if (is_one_touch(option)) return(price)
  min(price, max(exp(-model$rate * option$maturity) - price, 0))
}

format_watch_bias <- function(x) {
  steps <- x$option$steps * simulated_substeps(x)
  sprintf("watch bias: about %s (estimated, from continuous monitoring on %d steps)",
          format(signif(x$details$watch_bias, 2L)), as.integer(steps))
}
