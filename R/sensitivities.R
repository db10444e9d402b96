# Sensitivities estimated inside the pricing runs, by the likelihood-ratio
# method: each paying path's discounted payoff (times its importance weight,
# or the splitting weight) times the derivative of the log-density of its
# simulated normals in the parameter.

#' Sensitivities of a digital's price
#'
#' With `sensitivities = TRUE`, [price_mc()], [price_is()] and [price_ams()]
#' estimate, inside the same run and with a standard error each, the
#' derivatives of the price in the spot (`delta`, `gamma`), in the volatility
#' (`vega`: under Black-Scholes in `sigma`, under Heston in the starting
#' variance `v0`) and in the rate (`rate`, with the dividend held fixed).
#' [closed_form()] gives them analytically where it has a formula.
#'
#' The table has the same rows under every model, `delta`, `gamma`, `vega`
#' and `rate`, and the columns `estimate`, `std_error` and `parameter`, the
#' model parameter each row differentiates (`"spot"`, `"spot"`, `"sigma"` or
#' `"v0"`, `"rate"`), so that `res$sensitivities["vega", "estimate"]` reads
#' the volatility's sensitivity whatever the model.
#'
#' They are likelihood-ratio estimates: the derivative of an expectation
#' \eqn{E[f]} in a parameter \eqn{\theta} of the model is
#' \eqn{E[f \, \partial_\theta \log p]}, \eqn{p} the density of the simulated
#' path, and the score \eqn{\partial_\theta \log p} is a function of the
#' path's normals. So the payoff's jump, which defeats bumping and
#' re-pricing, does not matter, and the estimate needs no second run.
#'
#' * The spot enters the first step only: `delta` and `gamma` take the first
#'   step's normal; for a terminal digital under Black-Scholes the one step to
#'   maturity (the last price alone decides the payoff), which is far less
#'   noisy.
#' * `vega` sums the score of every step up to the one that settles the
#'   payoff (a one-touch is settled when it crosses), and under continuous
#'   monitoring the score of each step's bridge decision.
#' * Under Heston (QE scheme) `delta` and `gamma` take the first step's price
#'   normal given its two variances, and `vega` (in `v0`) the first step's price and
#'   variance densities.
#' * `rate` adds to the drift's score the discount's derivative,
#'   \eqn{-\tau e^{-r\tau}} for a payment at time \eqn{\tau}.
#'
#' Importance sampling multiplies each path's score by its weight; splitting
#' averages the scores over its final population with its weight, since it
#' estimates \eqn{E[g \, 1_{event}]} for any function \eqn{g} of the path,
#' and reports the same standard error as for the price, corrected for how
#' the parents are drawn (the genealogical one in the column
#' `genealogical_std_error`).
#'
#' A score divides by the noise of the price's steps, so where a step has
#' almost none (under Heston, a starting variance near 0, or a variance the
#' QE step sends to 0) a path's score can overflow; a sensitivity whose
#' estimate or error is then not a finite number is given as `NA`, with a
#' warning, rather than as a number it cannot vouch for.
#'
#' @name sensitivities
#' @seealso [price_mc()], [price_is()], [price_ams()], [closed_form()]
#' @examples
#' opt <- digital_option("maximum", "above", 140, steps = 50)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' set.seed(1)
#' res <- price_is(opt, mod, n = 5000, sensitivities = TRUE)
#' res$sensitivities
NULL

# The rows of every model's table, and the parameter each differentiates
# (the volatility row differentiates the model's own volatility parameter).
sensitivity_rows <- c("delta", "gamma", "vega", "rate")

sensitivity_parameters <- function(model) {
  c("spot", "spot", volatility_parameter(model), "rate")
}

# Whether sensitivities are asked for, and refused where the model's scores
# do not exist.
check_sensitivities <- function(sensitivities, model) {
  check_flag(sensitivities, "sensitivities")
  if (sensitivities) check_own_sensitivities(model)
  sensitivities
}

# The table of sensitivities from per-path sums of x * score and of their
# squares over n paths.
sensitivities_from_sums <- function(sums, model, n) {
  estimate <- sums$sum / n
  variance <- pmax(0, (sums$sum_sq - sums$sum * estimate) / (n - 1))
  sensitivity_table(estimate, sqrt(variance / n), model)
}

# A sensitivity whose estimate or error is not a finite number (some path's
# score was not: a step whose price has almost no noise of its own, as with
# v0 near 0) is given as NA, and the result's warning says so.
sensitivity_table <- function(estimate, std_error, model) {
  unknown <- !is.finite(estimate) | !is.finite(std_error)
  estimate[unknown] <- NA_real_
  std_error[unknown] <- NA_real_
  data.frame(estimate = estimate, std_error = std_error, parameter = sensitivity_parameters(model),
             row.names = sensitivity_rows)
}

# The table combined over replicates: the mean of their estimates and the
# standard error from their spread, as for the price.
combine_sensitivities <- function(runs, model) {
  tables <- lapply(runs, function(run) run$sensitivities)
  if (any(vapply(tables, is.null, logical(1)))) return(NULL)
  estimates <- vapply(tables, function(t) t$estimate, numeric(4))
  sensitivity_table(rowMeans(estimates), apply(estimates, 1, stats::sd) / sqrt(ncol(estimates)),
                    model)
}

# The sensitivities as one-row columns: delta, delta_std_error, ...
sensitivity_columns <- function(table) {
  if (is.null(table)) return(NULL)
  values <- c(rbind(table$estimate, table$std_error))
  names(values) <- c(rbind(rownames(table), paste0(rownames(table), "_std_error")))
  as.data.frame(as.list(values))
}

format_sensitivities <- function(table, digits = 4L) {
  if (is.null(table)) return(character())
  parts <- sprintf("%s %s (%s)", sensitivity_labels(table), format(signif(table$estimate, digits)),
                   format(signif(table$std_error, 2L)))
  paste("sensitivities (standard error):", paste(parts, collapse = ", "))
}

# A row's name, with the parameter it differentiates where the name does not
# say it ("vega in v0" under Heston).
sensitivity_labels <- function(table) {
  usual <- c(delta = "spot", gamma = "spot", vega = "sigma", rate = "rate")[rownames(table)]
  parameter <- if (is.null(table$parameter)) usual else table$parameter
  same <- !is.na(usual) & usual == parameter
  ifelse(same, rownames(table), paste(rownames(table), "in", parameter))
}

warn_unestimated_sensitivities <- function(result) {
  table <- result$sensitivities
  if (is.null(table) || !anyNA(table$estimate)) return(invisible())
  missing <- sensitivity_labels(table)[is.na(table$estimate)]
  several <- length(missing) > 1L
  warning(sprintf(paste0("%s: the likelihood-ratio %s of %s %s not a finite number (a path's ",
                         "score is not: a step whose price has almost no noise of its own), so ",
                         "%s given as NA; use finite differences of prices instead"),
                  price_title(result$method), if (several) "estimates" else "estimate",
                  paste(missing, collapse = ", "), if (several) "are" else "is",
                  if (several) "they are" else "it is"),
          call. = FALSE)
}
