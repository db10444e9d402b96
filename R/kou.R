# Kou's double-exponential jump-diffusion: its constructor and its answers
# to the generic functions of R/models.R. Its steps are exact, its terminal
# digitals are priced by inverting the log-price's moment generating
# function along a line through its saddle point.

#' Kou double-exponential jump-diffusion model
#'
#' The log-price is a Brownian motion with volatility \eqn{\sigma} plus jumps
#' arriving at rate \eqn{\lambda} (`intensity`, per year), each up with
#' probability \eqn{p} (`p_up`) by an exponential size of rate \eqn{\eta_1}
#' (`eta_up`, mean \eqn{1/\eta_1}) and down otherwise by one of rate
#' \eqn{\eta_2} (`eta_down`), under the risk-neutral measure:
#' \deqn{\log S_t = \log S_0 + (r - q - \sigma^2/2 - \lambda\bar\kappa)t +
#' \sigma W_t + \sum_{i \le N_t} J_i,\qquad \bar\kappa = \frac{p\eta_1}{\eta_1 - 1} +
#' \frac{(1 - p)\eta_2}{\eta_2 + 1} - 1,}
#' which needs \eqn{\eta_1 > 1} (a finite mean price).
#'
#' @section Simulation:
#' Each step is exact: the jump count is Poisson from one uniform, the ups
#' among them binomial from a second, and given those counts the sums of the
#' up and of the down sizes are Erlang (gamma) laws, each from one uniform
#' by its inverse distribution function. A continuous watch takes the
#' bridge of each step's whole increment at the diffusion's variance, as
#' under [merton()], with the bias measured there. Splitting scores paths by
#' the model's whole variance, \eqn{\sigma^2 + \lambda(2p/\eta_1^2 + 2(1 -
#' p)/\eta_2^2)}; importance sampling shifts the diffusion's normal alone,
#' by the Black-Scholes shift at \eqn{\sigma} (the jumps keep their own law,
#' so the weights of paths that a jump carries to the event can be heavy:
#' the tail diagnostic says so). Sensitivities: by [closed_form()] only.
#'
#' @section Measured:
#' `Rscript bench/jumps.R --quick`, terminal digitals below at P = 1e-3,
#' 1e-5 and 1e-6 (50 dates): splitting's 6 runs of 500 particles are within
#' |z| <= 2.1 of the transform by the default score but spread by 0.5 to
#' 1.25 of the price per run, and by the statistic score 6 runs sit at
#' z = -4.1 at 1e-6; importance sampling's weights are heavy-tailed in
#' every run. Its rare crashes want a tilt of the jumps, which this version
#' does not have.
#'
#' @section Closed form:
#' \eqn{P(\log S_T < \log K)} is \eqn{\frac1\pi\int_0^\infty \mathrm{Re}\,
#' \frac{M(c + iu)K^{-(c+iu)}S_0^{c+iu}}{-(c + iu)}\,du} with \eqn{M(z) =
#' E[e^{z(\log S_T - \log S_0)}]} in closed form, taken on the line
#' \eqn{c < 0} (above the strike: \eqn{c > 0}, the integrand's sign
#' reversed) through the saddle point of \eqn{M(c)(K/S_0)^{-c}/|c|} within
#' \eqn{-\eta_2 < c < \eta_1}, so that the tail is integrated directly to a
#' relative accuracy far below the Monte Carlo errors it is compared with.
#'
#' @inheritParams merton
#' @param intensity jumps per year, a finite number >= 0.
#' @param p_up probability that a jump is up, in `[0, 1]`.
#' @param eta_up rate of the up jumps' exponential sizes, a finite number > 1.
#' @param eta_down rate of the down jumps' exponential sizes, a finite number > 0.
#' @return An object of class `c("corvane_kou", "corvane_jumps", "corvane_model")`: a list with
#'   elements `spot`, `rate`, `sigma`, `intensity`, `p_up`, `eta_up`,
#'   `eta_down` and `dividend`.
#' @references Kou, S. G. (2002). A jump-diffusion model for option pricing.
#'   Management Science 48, 1086-1101.
#' @seealso [merton()], [closed_form()]
#' @examples
#' k <- kou(spot = 100, rate = 0.01, sigma = 0.15, intensity = 1, p_up = 0.3,
#'          eta_up = 25, eta_down = 8)
#' k
#' closed_form(digital_option("terminal", "below", strike = 60), k)
#' @export
kou <- function(spot, rate = 0, sigma, intensity, p_up, eta_up, eta_down, dividend = 0) {
  check_given(c("spot", "sigma", "intensity", "p_up", "eta_up", "eta_down"),
              c(spot = missing(spot), sigma = missing(sigma), intensity = missing(intensity),
                p_up = missing(p_up), eta_up = missing(eta_up), eta_down = missing(eta_down)))
  new_jump_model("corvane_kou", spot, rate,
            list(sigma = check_number(sigma, "sigma", lower = 0, lower_open = TRUE),
                 intensity = check_number(intensity, "intensity", lower = 0),
                 p_up = check_number(p_up, "p_up", lower = 0, upper = 1),
                 eta_up = check_number(eta_up, "eta_up", lower = 1, lower_open = TRUE),
                 eta_down = check_number(eta_down, "eta_down", lower = 0, lower_open = TRUE)),
            dividend)
}

#' @export
format_model.corvane_kou <- function(model, market) {
  sprintf("Kou jump-diffusion: %s, sigma %s, intensity %s, p_up %s, eta_up %s, eta_down %s",
          market, format(model$sigma), format(model$intensity), format(model$p_up),
          format(model$eta_up), format(model$eta_down))
}

kou_variance <- function(model) {
  model$sigma^2 + model$intensity *
    (2 * model$p_up / model$eta_up^2 + 2 * (1 - model$p_up) / model$eta_down^2)
}

# The log-price's cumulant per unit time, log E[e^{z X_1}], for complex z
# with -eta_down < Re z < eta_up.
kou_cumulant <- function(model, z) {
  kappa <- model$p_up * model$eta_up / (model$eta_up - 1) +
    (1 - model$p_up) * model$eta_down / (model$eta_down + 1) - 1
  b <- model_drift(model) - model$sigma^2 / 2 - model$intensity * kappa
  b * z + model$sigma^2 * z^2 / 2 +
    model$intensity * (model$p_up * model$eta_up / (model$eta_up - z) +
                         (1 - model$p_up) * model$eta_down / (model$eta_down + z) - 1)
}

# ---- What the checks ask ---------------------------------------------------------

#' @export
model_volatility.corvane_kou <- function(model, maturity) sqrt(kou_variance(model))

#' @export
volatility_words.corvane_kou <- function(model) "`sigma`, `intensity`, `eta_up` and `eta_down`"

# ---- The compiled form -------------------------------------------------------------

#' @export
score_sigma.corvane_kou <- function(model, maturity) sqrt(kou_variance(model))

#' @export
compiled_name.corvane_kou <- function(model) "kou"

#' @export
compiled_parameters.corvane_kou <- function(model) {
  list(sigma = model$sigma, intensity = model$intensity, p_up = model$p_up,
       eta_up = model$eta_up, eta_down = model$eta_down)
}

# ---- Importance sampling ----------------------------------------------------------

#' @export
default_shift.corvane_kou <- function(option, model) {
  list(shift = contract_black_scholes_shift(option, model, model$sigma),
       variance_shift = numeric(), uniform_shift = numeric())
}

#' @export
shift_parts.corvane_kou <- function(model) character()

# ---- Closed forms --------------------------------------------------------------------

#' @export
closed_form_value.corvane_kou <- function(option, model) {
  paid_at_expiry(kou_terminal_probability(option, model), "Kou transform", option, model)
}

# The tail asked for, integrated along the line Re z = c through the saddle
# point of M(c) (K / S0)^-c / |c| on the tail's side of 0.
kou_terminal_probability <- function(option, model) {
  T <- option$maturity
  x <- log(option$strike / model$spot)
  above <- option$side == "above"
  log_bound <- function(c) T * Re(kou_cumulant(model, c)) - c * x - log(abs(c))
  edge <- if (above) model$eta_up else model$eta_down
  range <- if (above) c(1e-9, 0.999 * edge) else c(-0.999 * edge, -1e-9)
  c <- stats::optimize(log_bound, range, tol = 1e-10)$minimum
  sign <- if (above) 1 else -1
  integrand <- function(u) {
    z <- complex(real = c, imaginary = u)
    Re(exp(T * kou_cumulant(model, z) - z * x) / (sign * z))
  }
  scale <- exp(T * Re(kou_cumulant(model, c)) - c * x)
  value <- stats::integrate(function(u) integrand(u) / scale, 0, Inf, rel.tol = 1e-10,
                            subdivisions = 2000L)$value * scale / pi
  min(max(value, 0), 1)
}
