# What the jump-diffusions (R/merton.R, R/kou.R) answer alike: a model of
# class c("corvane_<model>", "corvane_jumps", "corvane_model") whose
# log-price is a Brownian motion of volatility `sigma` plus a compound
# Poisson process of rate `intensity`, simulated by exact steps, with a
# closed form for its terminal digitals (Kou's also for its barriers watched
# continuously, R/kou.R) and no simulated sensitivities.

# A jump model's constructor's model, of its own class and the jump models'.
new_jump_model <- function(class, spot, rate, parameters, dividend) {
  new_model(c(class, "corvane_jumps"), spot, rate, parameters, dividend)
}

# Refuses the first of `names` that the constructor's call left out
# (`missing`: named by them, TRUE where left out).
check_given <- function(names, missing) {
  for (name in names) if (missing[[name]]) fail_argument(name, "given")
}

#' @export
check_own_arithmetic.corvane_jumps <- function(model, maturity, simulated) {
  # a step's count is summed term by term, the series has about
  # intensity * maturity terms: both stay small below 1e5 jumps
  if (!(model$intensity * maturity <= 1e5)) {
    fail_argument("model", sprintf("a %s model with intensity * maturity at most 1e5 (%s given)",
                                   jump_model_name(model), format(model$intensity * maturity)))
  }
  NextMethod()
}

jump_model_name <- function(model) {
  c(corvane_merton = "Merton", corvane_kou = "Kou")[[intersect(class(model), names(model_constructors))[1]]]
}

#' @export
simulates_variance.corvane_jumps <- function(model) FALSE

#' @export
inexact_steps.corvane_jumps <- function(model) NULL

#' @export
price_normal_given_variance.corvane_jumps <- function(model) FALSE

#' @export
variance_reaches_zero.corvane_jumps <- function(model) FALSE

#' @export
volatility_parameter.corvane_jumps <- function(model) "sigma"

# The paths keep the price alone, not the jump counts that a likelihood
# ratio score would need.
#' @export
check_own_sensitivities.corvane_jumps <- function(model) {
  fail_argument("sensitivities", sprintf(paste(
    "FALSE for simulation under %s (closed_form(sensitivities = TRUE) gives those of a",
    "terminal digital)"), jump_model_name(model)))
}

#' @export
check_own_closed_form.corvane_jumps <- function(option, model) {
  if (!is_terminal(option)) {
    fail_argument("option", sprintf("a terminal digital under %s (its barrier digitals have no closed form)",
                                    jump_model_name(model)))
  }
}

# The grid date, in steps, that an exponential tilt of a jump model carries
# the log-price to the event of a terminal or one-touch digital: maturity
# for a terminal digital, else the cheapest date by `cost(tau)`, the
# large-deviation rate of reaching the barrier at tau; 0 when the mean path
# (the log-price's mean drift `drift`) already reaches the event.
tilt_steps <- function(option, model, drift, cost) {
  p <- option$steps
  T <- option$maturity
  dt <- T / p
  level <- log(option$strike / model$spot)
  side <- if (option$side == "above") 1 else -1
  if (option$statistic != "terminal") {
    reached <- side * level <= 0 || (side * drift > 0 && level / drift <= T)
    if (reached) return(0L)
    return(which.min(vapply(seq_len(p), function(j) cost(j * dt), numeric(1))))
  }
  if (side * (level - drift * T) <= 0) 0L else p
}

# The shift of a jump model's digital: for an average digital the
# Black-Scholes shift at the model's whole volatility (of `variance` per
# unit time) on the diffusion's noise; for a terminal or one-touch digital
# none when the mean path already reaches the event (tilt_steps() above,
# with the model's mean drift and large-deviation `cost`), else the model's
# shift list `tilted(steps)` of the tilt to the event at that date.
jump_model_shift <- function(option, model, variance, drift, cost, tilted) {
  p <- option$steps
  none <- list(shift = numeric(p), variance_shift = numeric(), uniform_shift = numeric())
  if (option$statistic == "average") {
    none$shift <- contract_black_scholes_shift(option, model, sqrt(variance))
    return(none)
  }
  steps <- tilt_steps(option, model, drift, cost)
  if (steps == 0L) none else tilted(steps)
}
