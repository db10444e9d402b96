# The Black-Scholes model: its constructor and its answers to the generic
# functions of R/models.R. Its steps are exact log-normal ones, its shifts
# and most of its closed forms have formulas (R/importance.R,
# R/closed_form.R).

#' Black-Scholes model
#'
#' Geometric Brownian motion under the risk-neutral measure,
#' \eqn{dS_t = (r - q) S_t\,dt + \sigma S_t\,dW_t}, simulated by exact
#' log-normal steps. The payoff is discounted at \eqn{r}.
#'
#' `dividend` is the continuous dividend yield \eqn{q} of an equity, or the
#' foreign interest rate of a currency pair (then `spot` is the exchange rate
#' in domestic units per foreign unit and `rate` the domestic rate).
#'
#' @param spot price at time 0, a finite number > 0.
#' @param rate continuously compounded risk-free rate, a finite number.
#' @param sigma volatility, a finite number > 0 (0.2 for 20%; above 3 it
#'   warns that it looks like a percentage).
#' @param dividend continuous dividend yield or foreign rate, a finite number.
#' @return An object of class `c("corvane_black_scholes", "corvane_model")`:
#'   a list with elements `spot`, `rate`, `sigma` and `dividend`.
#' @seealso [heston()], [digital_option()]
#' @examples
#' black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' # EUR/USD: domestic (USD) rate 4.5%, foreign (EUR) rate 3%
#' black_scholes(spot = 1.08, rate = 0.045, sigma = 0.08, dividend = 0.03)
#' @export
black_scholes <- function(spot, rate = 0, sigma, dividend = 0) {
  if (missing(spot)) fail_argument("spot", "given")
  if (missing(sigma)) fail_argument("sigma", "given")
  model <- new_model("corvane_black_scholes", spot, rate,
                     list(sigma = check_number(sigma, "sigma", lower = 0, lower_open = TRUE)),
                     dividend)
  warn_percentage_volatility(c(sigma = model$sigma))
  model
}

#' @export
format_model.corvane_black_scholes <- function(model, market) {
  sprintf("Black-Scholes: %s, sigma %s", market, format(model$sigma))
}

# ---- What the checks ask ---------------------------------------------------------

#' @export
model_volatility.corvane_black_scholes <- function(model, maturity) model$sigma

#' @export
volatility_words.corvane_black_scholes <- function(model) "`sigma`"

# ---- The compiled form -------------------------------------------------------------

#' @export
score_sigma.corvane_black_scholes <- function(model, maturity) model$sigma

#' @export
compiled_name.corvane_black_scholes <- function(model) "black_scholes"

#' @export
compiled_parameters.corvane_black_scholes <- function(model) list(sigma = model$sigma)

# ---- Simulation ----------------------------------------------------------------------

#' @export
simulates_variance.corvane_black_scholes <- function(model) FALSE

#' @export
inexact_steps.corvane_black_scholes <- function(model) NULL

# No variance path to condition on.
#' @export
price_normal_given_variance.corvane_black_scholes <- function(model) FALSE

#' @export
variance_reaches_zero.corvane_black_scholes <- function(model) FALSE

# ---- Importance sampling ----------------------------------------------------------

# The closed forms of the most likely path (R/importance.R), along the one
# normal that drives the price.
#' @export
default_shift.corvane_black_scholes <- function(option, model) {
  list(shift = contract_black_scholes_shift(option, model, model$sigma),
       variance_shift = numeric(), uniform_shift = numeric())
}

#' @export
shift_parts.corvane_black_scholes <- function(model) character()

# ---- Sensitivities -----------------------------------------------------------------

#' @export
volatility_parameter.corvane_black_scholes <- function(model) "sigma"

# ---- Closed forms --------------------------------------------------------------------

# A range digital has a closed form only when watched continuously.
#' @export
check_own_closed_form.corvane_black_scholes <- function(option, model) {
  if (option$statistic == "range" && option$monitoring == "discrete") {
    fail_argument("option", "watched continuously for a range digital (a double no-touch has a closed form only then)")
  }
}

# Every contract but the average digitals (which check_closed_form()
# refuses) and the range digitals watched at the grid dates.
#' @export
closed_form_value.corvane_black_scholes <- function(option, model) {
  if (is_terminal(option)) {
    return(paid_at_expiry(bs_terminal_probability(option, model), "Black-Scholes", option, model))
  }
  if (option$statistic == "range") {
    return(paid_at_expiry(bs_range_probability(option, model), "range series", option, model))
  }
  discount <- exp(-model$rate * option$maturity)
  if (option$monitoring == "discrete") return(bs_discrete_barrier(option, model, discount))
  bs_continuous_barrier(option, model, discount)
}

# A terminal digital's sensitivities have closed forms too.
#' @export
closed_form_sensitivities.corvane_black_scholes <- function(option, model, value) {
  if (is_terminal(option)) return(bs_terminal_sensitivities(option, model, value$price))
  NextMethod()
}
