# The Heston model: its constructor and its answers to the generic functions
# of R/models.R. Its schemes' steps are not exact, its shift is searched for
# numerically (R/large_deviations.R) and its terminal digitals are priced by
# the transform of R/heston_transform.R.

#' Heston stochastic-volatility model
#'
#' The price follows \eqn{dS_t = (r - q) S_t\,dt + \sqrt{V_t} S_t\,dW_t} and
#' its variance the square-root process
#' \eqn{dV_t = \kappa(\theta - V_t)\,dt + \xi\sqrt{V_t}\,dB_t}, with
#' \eqn{d\langle W, B\rangle_t = \rho\,dt}; payoffs are discounted at \eqn{r}.
#' `dividend` is the continuous dividend yield or the foreign rate, as in
#' [black_scholes()].
#'
#' `kappa`, `theta` and `xi` default to 2, 0.04 and 0.3, a mean-reverting
#' 20% volatility: the model every earlier version of the package priced, so
#' that calls without them keep their results. A calibrated model gives all
#' five of `v0`, `rho`, `kappa`, `theta` and `xi`.
#'
#' @section Schemes:
#' Three discretisations are available:
#'
#' * `"qe"`, Andersen's quadratic-exponential variance step with the central
#'   log-price step: the most accurate on a coarse grid. It matches the first
#'   two moments of the exact variance step, and where that step's law is
#'   concentrated near zero (\eqn{\psi = s^2/m^2 > 1.5}, which happens when
#'   the Feller condition \eqn{2\kappa\theta \ge \xi^2} fails and the
#'   variance is low) it switches to a point mass at zero with an exponential
#'   tail, so the variance reaches zero and stays non-negative as the exact
#'   process does.
#' * `"euler"`, an Euler variance step truncated at zero, with an Euler
#'   log-price step;
#' * `"milstein"`, a Milstein variance step truncated at zero, with the same
#'   log-price step.
#'
#' When the Feller condition fails, the Euler and Milstein steps overshoot
#' below zero often; the truncation sets those variances to zero (full
#' truncation in the diffusion term too), which biases the variance up and
#' converges only slowly as `steps` grows. Prefer `"qe"` then.
#'
#' @param spot price at time 0, a finite number > 0.
#' @param rate continuously compounded risk-free rate, a finite number.
#' @param v0 variance at time 0, a finite number >= 0 (0.04 for a volatility
#'   of 20%; above 9 it warns that it looks like a percentage, as `theta`).
#' @param rho correlation of the price and variance noises, in `[-1, 1]`.
#' @param kappa speed of mean reversion of the variance, a finite number > 0.
#' @param theta long-run variance, a finite number > 0.
#' @param xi volatility of the variance, a finite number > 0.
#' @param dividend continuous dividend yield or foreign rate, a finite number.
#' @param scheme discretisation: `"qe"`, `"euler"` or `"milstein"`.
#' @return An object of class `c("corvane_heston", "corvane_model")`: a list
#'   with elements `spot`, `rate`, `v0`, `rho`, `scheme`, `kappa`, `theta`,
#'   `xi` and `dividend`.
#' @seealso [black_scholes()], [closed_form()]
#' @examples
#' heston(spot = 100, rate = 0.01, v0 = 0.04, rho = -0.7)
#' # a calibrated model
#' heston(spot = 100, rate = 0.01, v0 = 0.05, rho = -0.65, kappa = 1.5,
#'        theta = 0.06, xi = 0.5, dividend = 0.02)
#' heston(spot = 100, rho = 0, scheme = "euler")
#' @export
heston <- function(spot, rate = 0, v0 = 0.04, rho, kappa = 2, theta = 0.04, xi = 0.3,
                   dividend = 0, scheme = c("qe", "euler", "milstein")) {
  scheme <- match_choice(scheme, "scheme", c("qe", "euler", "milstein"))
  if (missing(spot)) fail_argument("spot", "given")
  if (missing(rho)) fail_argument("rho", "given (the correlation, in [-1, 1])")
  model <- new_model("corvane_heston", spot, rate,
            list(v0 = check_number(v0, "v0", lower = 0),
                 rho = check_number(rho, "rho", lower = -1, upper = 1),
                 scheme = scheme,
                 kappa = check_number(kappa, "kappa", lower = 0, lower_open = TRUE),
                 theta = check_number(theta, "theta", lower = 0, lower_open = TRUE),
                 xi = check_number(xi, "xi", lower = 0, lower_open = TRUE)),
            dividend)
  warn_percentage_volatility(sqrt(c(v0 = model$v0, theta = model$theta)), variance = c("v0", "theta"))
  model
}

#' @export
format_model.corvane_heston <- function(model, market) {
  scheme <- c(qe = "QE", euler = "Euler", milstein = "Milstein")[[model$scheme]]
  sprintf("Heston (%s scheme): %s, v0 %s, rho %s, kappa %s, theta %s, xi %s",
          scheme, market, format(model$v0), format(model$rho), format(model$kappa),
          format(model$theta), format(model$xi))
}

# ---- What the checks ask ---------------------------------------------------------

# The volatility at the higher of v0 and theta, raised by xi sqrt(maturity)
# for the variance's own noise.
#' @export
model_volatility.corvane_heston <- function(model, maturity) {
  sqrt(max(model$v0, model$theta)) + model$xi * sqrt(maturity)
}

#' @export
volatility_words.corvane_heston <- function(model) "`v0`, `theta` and `xi`"

# The QE log-price step adds terms rho / xi times the variance and its
# drift, which cancel in exact arithmetic but overflow as xi goes to 0; and
# kappa * maturity, which score_sigma() divides by, must not vanish.
#' @export
check_own_arithmetic.corvane_heston <- function(model, maturity, simulated) {
  if (simulated &&
      !(abs(model$rho) * (model$kappa * model$theta * maturity + 2 * max(model$v0, model$theta)) <=
        max_log_price * model$xi && model$xi >= 1e-8)) {
    fail_argument("model", sprintf(paste(
      "a Heston model with xi at least 1e-8 and |rho| (kappa theta maturity + 2 max(v0, theta)) / xi",
      "at most %d (the QE price step divides by xi)"), max_log_price))
  }
  if (!volatility_resolves(model, maturity) || !(model$kappa * maturity >= 1e-12)) {
    fail_unresolved_volatility(model, " and whose kappa * maturity is at least 1e-12")
  }
}

# ---- The compiled form -------------------------------------------------------------

# The root of the expected average variance over [0, maturity],
# theta + (v0 - theta) (1 - exp(-kappa T)) / (kappa T): the Black-Scholes
# volatility whose terminal variance matches the model's on average.
#' @export
score_sigma.corvane_heston <- function(model, maturity) {
  kT <- model$kappa * maturity
  sqrt(max(0, model$theta + (model$v0 - model$theta) * (-expm1(-kT)) / kT))
}

#' @export
compiled_name.corvane_heston <- function(model) paste0("heston_", model$scheme)

#' @export
compiled_parameters.corvane_heston <- function(model) {
  list(v0 = model$v0, rho = model$rho, kappa = model$kappa, theta = model$theta, xi = model$xi)
}

# ---- Simulation ----------------------------------------------------------------------

#' @export
simulates_variance.corvane_heston <- function(model) TRUE

#' @export
inexact_steps.corvane_heston <- function(model) {
  "under Heston, whose schemes would simulate another model on a finer grid"
}

# The QE log-price step takes the price's own normal alone; the Euler and
# Milstein variance steps read it too.
#' @export
price_normal_given_variance.corvane_heston <- function(model) model$scheme == "qe"

# Unless the Feller condition 2 kappa theta >= xi^2 holds.
#' @export
variance_reaches_zero.corvane_heston <- function(model) 2 * model$kappa * model$theta < model$xi^2

# ---- Importance sampling ----------------------------------------------------------

# The most likely path of the discretised model (R/large_deviations.R),
# which moves the variance's normals as well as the price's.
#' @export
default_shift.corvane_heston <- function(option, model) {
  shift <- large_deviation_shift(option, model)
  if (is.null(shift)) return(independent_noise_shift(option, model))
  attr(shift, "design") <- NULL
  shift
}

# Where the most likely path is not found (the QE variance held at its
# point mass at zero, where the scheme's path does not move with the
# normals), the Black-Scholes shift with the volatility that the variance is
# expected to average, carried by the price's noise that is independent of
# the variance: the QE step weighs that noise by sqrt(1 - rho^2), so its
# normal carries shift / sqrt(1 - rho^2); the Euler and Milstein steps
# drive the variance by rho Z1 + sqrt(1 - rho^2) Z2, so the second normal
# carries -rho shift / sqrt(1 - rho^2) to cancel the first one's. With |rho| = 1 the price has no independent noise: Euler and
# Milstein then shift the common normal, QE nothing.
independent_noise_shift <- function(option, model) {
  p <- option$steps
  a <- contract_black_scholes_shift(option, model, score_sigma(model, option$maturity))
  rho_bar <- sqrt(1 - model$rho^2)
  qe <- model$scheme == "qe"
  shift <- if (rho_bar < 1e-8) { if (qe) numeric(p) else a } else if (qe) a / rho_bar else a
  variance <- if (rho_bar < 1e-8 || qe) numeric() else -model$rho * a / rho_bar
  list(shift = shift, variance_shift = variance, uniform_shift = numeric())
}

# The variance's own normal, and under QE the normals behind the
# exponential branch's uniforms.
#' @export
shift_parts.corvane_heston <- function(model) {
  c("variance_shift", if (model$scheme == "qe") "uniform_shift")
}

# ---- Sensitivities -----------------------------------------------------------------

#' @export
volatility_parameter.corvane_heston <- function(model) "v0"

# The Euler and Milstein steps truncate the variance (no density to
# differentiate), and a correlation of +-1 leaves the QE price step without
# noise given the variances.
#' @export
check_own_sensitivities.corvane_heston <- function(model) {
  if (model$scheme != "qe") {
    fail_argument("sensitivities", "FALSE under the Heston Euler and Milstein schemes (use scheme \"qe\")")
  }
  if (abs(model$rho) == 1) {
    fail_argument("sensitivities", "FALSE when rho is -1 or 1 (the price has no noise of its own)")
  }
}

# ---- Closed forms --------------------------------------------------------------------

# Terminal digitals by the transform; barrier digitals by the backward
# equation (R/heston_pde.R), whose time steps grow with the monitoring dates.
#' @export
check_own_closed_form.corvane_heston <- function(option, model) {
  if (!is_terminal(option) && option$monitoring == "discrete" && option$steps > pde_max_dates) {
    fail_argument("steps", sprintf(paste0(
      "at most %d for the Heston PDE of a barrier watched at the grid dates (%s given); ",
      "price it with monitoring = \"continuous\" or by simulation"),
      pde_max_dates, format(option$steps)))
  }
  variance <- max(model$v0, model$theta)
  if (!is_terminal(option) &&
      !(variance >= pde_least_variance && sqrt(variance * option$maturity) >= pde_least_spread)) {
    fail_argument("model", sprintf(paste(
      "a Heston model whose max(v0, theta) is at least %g and sqrt(max(v0, theta) * maturity)",
      "at least %g for the PDE of a barrier digital"), pde_least_variance, pde_least_spread))
  }
}

#' @export
closed_form_value.corvane_heston <- function(option, model) {
  if (!is_terminal(option)) return(heston_pde_value(option, model))
  paid_at_expiry(heston_inverted(option, model), "Heston transform", option, model)
}

# A barrier digital's delta, gamma and v0 sensitivity are the derivatives
# of the PDE's solution at the start (x = log(S / S0): delta u_x / S, gamma
# (u_xx - u_x) / S^2), extrapolated over the levels as the price is; the
# rate sensitivity central differences of the PDE on the levels that priced
# it, whose grids do not depend on the rate. A start beyond the barrier has
# a constant price, differenced as the other closed forms are.
#' @export
closed_form_sensitivities.corvane_heston <- function(option, model, value) {
  if (is_terminal(option) || is.null(value$levels)) return(NextMethod())
  d <- value$derivatives
  S <- model$spot
  rate <- richardson_first(function(r) {
    bumped <- model
    bumped$rate <- r
    pde_price_at_levels(option, check_model(bumped), value$levels)
  }, model$rate)
  sensitivity_table(c(d$slope / S, (d$curvature - d$slope) / S^2, d$variance_slope, rate),
                    rep(0, 4), model)
}

# The Heston probability, where any arithmetic failure of the inversion (a
# warning or an error from R's numerics at extreme parameters) becomes an
# error that names the parameters, never a number.
heston_inverted <- function(option, model) {
  fail <- function(cond) {
    stop(sprintf(paste("the Heston inversion cannot price this contract: its arithmetic failed",
                       "(%s) at v0 %s, rho %s, kappa %s, theta %s, xi %s, maturity %s"),
                 conditionMessage(cond), format(model$v0), format(model$rho), format(model$kappa),
                 format(model$theta), format(model$xi), format(option$maturity)), call. = FALSE)
  }
  probability <- withCallingHandlers(
    tryCatch(heston_terminal_probability(option, model),
             error = function(e) if (grepl("Heston", conditionMessage(e))) stop(e) else fail(e)),
    warning = fail)
  if (!(is.finite(probability) && probability >= 0 && probability <= 1)) {
    fail(simpleCondition(sprintf("probability %s", format(probability))))
  }
  probability
}

# The measured model of R/watch_bias.R.
#' @export
continuous_watch_bias.corvane_heston <- function(model, steps, maturity) {
  watch_bias_scale * model$xi^2 * (maturity / steps) / max(model$v0, model$theta)
}
