# Bates's model, Heston's stochastic variance with Merton's normal jumps: its
# constructor and its answers to the generic functions of R/models.R. Its
# diffusion is Heston's (R/heston.R), its jumps Merton's (R/merton.R); its
# terminal digitals are priced by the transform of R/heston_transform.R with
# the jumps' cumulant added to Heston's.

#' Bates stochastic-volatility jump-diffusion model
#'
#' Heston's model with Merton's log-normal jumps: the variance follows
#' \eqn{dV_t = \kappa(\theta - V_t)\,dt + \xi\sqrt{V_t}\,dB_t} and the
#' log-price
#' \deqn{d\log S_t = (r - q - V_t/2 - \lambda\bar\kappa)\,dt + \sqrt{V_t}\,dW_t + dJ_t,
#' \qquad \bar\kappa = e^{m + s^2/2} - 1,}
#' with \eqn{d\langle W, B\rangle_t = \rho\,dt} and \eqn{J} a compound
#' Poisson process of rate \eqn{\lambda} (`intensity`, per year) whose jumps
#' are \eqn{N(m, s^2)} (`jump_mean`, `jump_sd`), independent of the
#' diffusion. The compensator \eqn{\lambda\bar\kappa} keeps the price's
#' drift at \eqn{r - q}; payoffs are discounted at \eqn{r}.
#'
#' @section Simulation:
#' A step is the Heston step of `scheme` (see [heston()]) times the step's
#' jump factor, drawn as [merton()] draws it: the count by the inverse
#' Poisson(\eqn{\lambda\Delta t}) distribution function of one uniform, the
#' sum of its log-jumps from one normal. A barrier watched continuously is
#' crossed by Heston's bridge of each step's whole log-price increment: the
#' jumps inside a step are not placed in time, as under [merton()], which
#' treats an excursion between a jump and the step's end as one of the
#' bridge. The steps are Heston's, so `substeps` must be 1.
#'
#' @section Methods:
#' Splitting orders paths by the probability of the event for a Brownian
#' motion whose variance is Heston's expected variance over the time left
#' plus the jumps' \eqn{\lambda(m^2 + s^2)}. Importance sampling tilts the
#' jumps exactly as under [merton()] (the counts' intensity and each jump's
#' size) and shifts the price's own normal by the exponential tilt of a
#' Merton model whose diffusion has Heston's expected average variance; the
#' variance's own noise is not shifted (no most likely path is searched, the
#' counts not being differentiable). Under the Euler and Milstein schemes the
#' shifted normal drives the variance too (through \eqn{\rho}), which the
#' weights account for. Under QE a terminal digital is by default conditioned
#' on the variance path instead (see [conditioning]): given the variances
#' and the total count \eqn{n} the log-price is normal, so a path contributes
#' the Poisson(\eqn{\lambda T}) mixture over \eqn{n} of those normal
#' probabilities, the price's normals, the counts and the sizes all
#' integrated out; the variance's own normals are then shifted along
#' Heston's most likely path to the level that the jumps leave (the strike
#' moved by their expected log contribution under the tilt above), the
#' likelihood ratio taken over those normals alone. Sensitivities come from
#' [closed_form()] only.
#'
#' @section Closed form:
#' Terminal digitals: \eqn{\log E[S_T^z]} is Heston's plus
#' \eqn{\lambda T(e^{zm + z^2s^2/2} - 1) - z\lambda\bar\kappa T}, inverted
#' as Heston's (see [closed_form()]); the jumps' part is finite for every
#' \eqn{z}, so the strip of finite moments is Heston's. Barrier digitals
#' have no closed form under Bates.
#'
#' @inheritParams heston
#' @param intensity jumps per year, a finite number >= 0.
#' @param jump_mean mean of a log-jump, a finite number (a crash: < 0).
#' @param jump_sd standard deviation of a log-jump, a finite number >= 0.
#' @return An object of class `c("corvane_bates", "corvane_model")`: a list
#'   with elements `spot`, `rate`, `v0`, `kappa`, `theta`, `xi`, `rho`,
#'   `intensity`, `jump_mean`, `jump_sd`, `scheme` and `dividend`.
#' @references Bates, D. S. (1996). Jumps and stochastic volatility: exchange
#'   rate processes implicit in Deutsche mark options. Review of Financial
#'   Studies 9, 69-107.
#' @seealso [heston()], [merton()], [closed_form()], [price_is()]
#' @examples
#' b <- bates(spot = 100, rate = 0.01, v0 = 0.03, rho = -0.6,
#'            intensity = 0.5, jump_mean = -0.2, jump_sd = 0.1)
#' b
#' closed_form(digital_option("terminal", "below", strike = 60), b)
#' @export
bates <- function(spot, rate = 0, v0 = 0.04, kappa = 2, theta = 0.04, xi = 0.3, rho,
                  intensity, jump_mean, jump_sd, dividend = 0,
                  scheme = c("qe", "euler", "milstein")) {
  scheme <- match_choice(scheme, "scheme", c("qe", "euler", "milstein"))
  check_given(c("spot", "rho", "intensity", "jump_mean", "jump_sd"),
              c(spot = missing(spot), rho = missing(rho), intensity = missing(intensity),
                jump_mean = missing(jump_mean), jump_sd = missing(jump_sd)))
  parameters <- list(v0 = check_number(v0, "v0", lower = 0),
                     kappa = check_number(kappa, "kappa", lower = 0, lower_open = TRUE),
                     theta = check_number(theta, "theta", lower = 0, lower_open = TRUE),
                     xi = check_number(xi, "xi", lower = 0, lower_open = TRUE),
                     rho = check_number(rho, "rho", lower = -1, upper = 1),
                     intensity = check_number(intensity, "intensity", lower = 0),
                     jump_mean = check_number(jump_mean, "jump_mean"),
                     jump_sd = check_number(jump_sd, "jump_sd", lower = 0),
                     scheme = scheme)
  check_jump_factor(parameters$jump_mean, parameters$jump_sd)
  model <- new_model("corvane_bates", spot, rate, parameters, dividend)
  warn_percentage_volatility(sqrt(c(v0 = model$v0, theta = model$theta)), variance = c("v0", "theta"))
  model
}

#' @export
format_model.corvane_bates <- function(model, market) {
  scheme <- c(qe = "QE", euler = "Euler", milstein = "Milstein")[[model$scheme]]
  sprintf(paste("Bates (%s scheme): %s, v0 %s, rho %s, kappa %s, theta %s, xi %s,",
                "intensity %s, jump_mean %s, jump_sd %s"),
          scheme, market, format(model$v0), format(model$rho), format(model$kappa),
          format(model$theta), format(model$xi), format(model$intensity),
          format(model$jump_mean), format(model$jump_sd))
}

# The jumps' second moment per unit time, lambda (m^2 + s^2), which adds to
# the diffusion's variance wherever a volatility stands for the model's.
bates_jump_variance <- function(model) model$intensity * (model$jump_mean^2 + model$jump_sd^2)

# ---- What the checks ask ---------------------------------------------------------

#' @export
model_volatility.corvane_bates <- function(model, maturity) {
  sqrt(model_volatility.corvane_heston(model, maturity)^2 + bates_jump_variance(model))
}

#' @export
volatility_words.corvane_bates <- function(model) {
  "`v0`, `theta`, `xi`, `intensity`, `jump_mean` and `jump_sd`"
}

# Heston's checks of the diffusion and the jump models' of the counts.
#' @export
check_own_arithmetic.corvane_bates <- function(model, maturity, simulated) {
  if (!(model$intensity * maturity <= 1e5)) {
    fail_argument("model", sprintf("a Bates model with intensity * maturity at most 1e5 (%s given)",
                                   format(model$intensity * maturity)))
  }
  check_own_arithmetic.corvane_heston(model, maturity, simulated)
}

# ---- The compiled form -------------------------------------------------------------

#' @export
score_sigma.corvane_bates <- function(model, maturity) {
  sqrt(score_sigma.corvane_heston(model, maturity)^2 + bates_jump_variance(model))
}

#' @export
compiled_name.corvane_bates <- function(model) paste0("bates_", model$scheme)

#' @export
compiled_parameters.corvane_bates <- function(model) {
  list(v0 = model$v0, rho = model$rho, kappa = model$kappa, theta = model$theta, xi = model$xi,
       intensity = model$intensity, jump_mean = model$jump_mean, jump_sd = model$jump_sd)
}

# ---- Simulation ----------------------------------------------------------------------

#' @export
simulates_variance.corvane_bates <- function(model) TRUE

#' @export
inexact_steps.corvane_bates <- function(model) {
  "under Bates, whose Heston schemes would simulate another model on a finer grid"
}

# Under QE, given the variances and the jump counts the log-price is
# normal: a terminal digital is conditioned on the variance path with the
# counts summed as a Poisson mixture (src/importance.cpp).
#' @export
price_normal_given_variance.corvane_bates <- function(model) model$scheme == "qe"

#' @export
variance_reaches_zero.corvane_bates <- function(model) variance_reaches_zero.corvane_heston(model)

# ---- Importance sampling ----------------------------------------------------------

# Merton's tilt (R/merton.R) of the Merton model whose diffusion has the
# Heston variance's expected average, with the price's part carried by the
# price's normal: QE weighs that normal by sqrt(1 - rho^2) given the
# variances, so it carries shift / sqrt(1 - rho^2) (nothing at |rho| = 1);
# Euler and Milstein take the shift as it is.
#' @export
default_shift.corvane_bates <- function(option, model) {
  shift <- merton_tilt_shift(option, bates_merton_equivalent(model, option$maturity))
  if (model$scheme == "qe") {
    rho_bar <- sqrt(1 - model$rho^2)
    shift$shift <- if (rho_bar < 1e-8) 0 * shift$shift else shift$shift / rho_bar
  }
  shift
}

# The Merton model of the same jumps whose volatility is Bates's diffusion's
# root expected average variance over the maturity.
bates_merton_equivalent <- function(model, maturity) {
  structure(list(spot = model$spot, rate = model$rate,
                 sigma = max(score_sigma.corvane_heston(model, maturity), 1e-8),
                 intensity = model$intensity, jump_mean = model$jump_mean,
                 jump_sd = model$jump_sd, dividend = model$dividend),
            class = c("corvane_merton", "corvane_jumps", "corvane_model"))
}

# Conditioned on the variance path, the variance's own normals are shifted
# along Heston's most likely path (R/large_deviations.R) to the level that
# the jumps leave: the strike moved by the jumps' expected log contribution
# under the tilt that the Merton model of the same average variance takes
# to the strike (their sizes' mean m + theta s^2 at the tilted intensity
# lambda E[e^{theta J}], less the compensator). Empty where that path is not
# found or the mean path reaches the level.
#' @export
conditioned_variance_shift.corvane_bates <- function(option, model) {
  T <- option$maturity
  twin <- bates_merton_equivalent(model, T)
  theta <- merton_tilt(twin, log(option$strike / model$spot), T)
  m <- model$jump_mean
  s2 <- model$jump_sd^2
  intensity <- model$intensity * exp(theta * m + theta^2 * s2 / 2)
  jumps <- intensity * T * (m + theta * s2) - model$intensity * expm1(m + s2 / 2) * T
  diffusion <- heston(spot = model$spot, rate = model$rate, v0 = model$v0, kappa = model$kappa,
                      theta = model$theta, xi = model$xi, rho = model$rho,
                      dividend = model$dividend, scheme = "qe")
  left <- utils::modifyList(option, list(strike = option$strike * exp(-jumps)))
  shift <- large_deviation_shift(left, diffusion)
  if (is.null(shift)) numeric() else shift$variance_shift
}

# As Merton's: the jump sizes' normal in the place of a variance's, the
# uniform shift the factor of each step's intensity.
#' @export
shift_parts.corvane_bates <- function(model) c("variance_shift", "uniform_shift", "jump_tilt")

# ---- Sensitivities -----------------------------------------------------------------

#' @export
volatility_parameter.corvane_bates <- function(model) "v0"

#' @export
check_own_sensitivities.corvane_bates <- function(model) {
  fail_argument("sensitivities", paste(
    "FALSE for simulation under Bates (closed_form(sensitivities = TRUE) gives those of a",
    "terminal digital)"))
}

# ---- Closed forms --------------------------------------------------------------------

#' @export
check_own_closed_form.corvane_bates <- function(option, model) {
  if (!is_terminal(option)) {
    fail_argument("option", "a terminal digital under Bates (its barrier digitals have no closed form)")
  }
}

#' @export
closed_form_value.corvane_bates <- function(option, model) {
  paid_at_expiry(bates_inverted(option, model), "Bates transform", option, model)
}

# The Bates probability, where an arithmetic failure of the inversion (a
# warning or an error from R's numerics) becomes an error naming the jumps
# as well as the diffusion; the inversion's own refusals pass as they are.
bates_inverted <- function(option, model) {
  fail <- function(cond) {
    stop(sprintf(paste("the Bates inversion cannot price this contract: its arithmetic failed",
                       "(%s) at v0 %s, rho %s, kappa %s, theta %s, xi %s, intensity %s,",
                       "jump_mean %s, jump_sd %s, maturity %s"),
                 conditionMessage(cond), format(model$v0), format(model$rho), format(model$kappa),
                 format(model$theta), format(model$xi), format(model$intensity),
                 format(model$jump_mean), format(model$jump_sd), format(option$maturity)),
         call. = FALSE)
  }
  probability <- withCallingHandlers(
    tryCatch(heston_terminal_probability(option, model, bates_log_mgf),
             error = function(e) if (grepl("Heston", conditionMessage(e))) stop(e) else fail(e)),
    warning = fail)
  if (!(is.finite(probability) && probability >= 0 && probability <= 1)) {
    fail(simpleCondition(sprintf("probability %s", format(probability))))
  }
  probability
}

# log E[S_T^z]: Heston's, and the jumps' lambda T (E[e^{zJ}] - 1) less z
# times their compensator.
bates_log_mgf <- function(z, model, maturity) {
  z <- as.complex(z)
  m <- model$jump_mean
  s2 <- model$jump_sd^2
  jumps <- model$intensity * maturity *
    (complex_expm1(z * m + z * z * s2 / 2) - z * expm1(m + s2 / 2))
  heston_log_mgf(z, model, maturity) + jumps
}
