# Models: what the pricing methods ask of a model, as generic functions that
# each model's own file answers (R/black_scholes.R, R/heston.R, one for each
# constructor below), and what is the same for every model: its check, its
# printing and the form the compiled routines take.
#
# A model is a list of class c("corvane_<model>", "corvane_model") made by
# its constructor. The generics dispatch on the model whatever their
# argument order; a model answers those with a default method only where it
# differs from the default.

# A constructor's model, of class c(class, "corvane_model"): the market that
# every model has, checked in the order the fields stand (spot, rate, the
# model's own `parameters`, dividend).
new_model <- function(class, spot, rate, parameters, dividend) {
  structure(c(list(spot = check_number(spot, "spot", lower = 0, lower_open = TRUE),
                   rate = check_number(rate, "rate")),
              parameters, list(dividend = check_number(dividend, "dividend"))),
            class = c(class, "corvane_model"))
}

# The models' constructors, by the class each makes: the one place a model
# is registered.
model_constructors <- c(corvane_black_scholes = "black_scholes", corvane_heston = "heston",
                        corvane_merton = "merton", corvane_kou = "kou",
                        corvane_bates = "bates", corvane_local_vol = "local_vol")

# What `model` must be, naming the constructors ("a model made by a(), b()
# or c()").
model_must_be <- local({
  calls <- paste0(model_constructors, "()")
  last <- length(calls)
  paste("a model made by",
        if (last == 1L) calls else paste(paste(calls[-last], collapse = ", "), "or", calls[last]))
})

# A model, checked again with its constructor's checks, as check_option():
# a field edited after construction (m$sigma <- -1) is refused as the
# constructor would refuse it, and the model returned is the one the
# constructor makes, which is what the methods then price.
check_model <- function(model) {
  check_class(model, "corvane_model", "model", model_must_be)
  made_as <- intersect(class(model), names(model_constructors))
  if (length(made_as) == 0L) fail_argument("model", model_must_be)
  make <- get(model_constructors[[made_as[1]]], mode = "function")
  # the constructor's warning of a percentage-like volatility was given when
  # the model was made: a rebuild does not repeat it
  withCallingHandlers(do.call(make, unclass(model)[intersect(names(model), names(formals(make)))]),
                      corvane_percentage_warning = function(w) invokeRestart("muffleWarning"))
}

#' @rdname black_scholes
#' @param x a `corvane_model`.
#' @param ... unused.
#' @export
format.corvane_model <- function(x, ...) {
  x <- check_model(x)
  dividend <- if (x$dividend != 0) sprintf(", dividend %s", format(x$dividend)) else ""
  format_model(x, sprintf("spot %s, rate %s%s", format(x$spot), format(x$rate), dividend))
}

#' @rdname black_scholes
#' @export
print.corvane_model <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

# The model's line in print(), given its `market` ("spot 100, rate 0.01"
# and the dividend if any): its name, the market, its own parameters.
format_model <- function(model, market) UseMethod("format_model")

# ---- What the checks ask ---------------------------------------------------------

# The volatility that bounds the model's log-price moves over `maturity`, for
# the checks of the arithmetic (R/checks.R).
model_volatility <- function(model, maturity) UseMethod("model_volatility")

# The model's volatility parameters as the checks' messages name them.
volatility_words <- function(model) UseMethod("volatility_words")

# The model's own checks of its arithmetic over `maturity`, after the shared
# ones of check_model_arithmetic(); `simulated` when paths will be drawn. By
# default only that the volatility resolves something over the contract.
check_own_arithmetic <- function(model, maturity, simulated) UseMethod("check_own_arithmetic")

#' @export
check_own_arithmetic.default <- function(model, maturity, simulated) {
  if (!volatility_resolves(model, maturity)) fail_unresolved_volatility(model)
}

# ---- The compiled form -------------------------------------------------------------

# The drift of the price under the pricing measure.
model_drift <- function(model) model$rate - model$dividend

# The model as the compiled routines take it: the name the compiled core
# knows it by, the market, the volatility of the probability score and the
# model's own parameters.
compiled_model <- function(model, maturity) {
  c(list(model = compiled_name(model), spot = model$spot, rate = model$rate,
         dividend = model$dividend, score_volatility = score_sigma(model, maturity)),
    compiled_parameters(model))
}

# The compiled core's name for the model (and its scheme).
compiled_name <- function(model) UseMethod("compiled_name")

# The volatility the probability score takes over [0, maturity].
score_sigma <- function(model, maturity) UseMethod("score_sigma")

# The model's own parameters as the compiled routines take them, by name.
compiled_parameters <- function(model) UseMethod("compiled_parameters")

# ---- Simulation ----------------------------------------------------------------------

# Whether the model's paths carry a variance beside the price (its memory,
# and the `V` of simulate_paths()).
simulates_variance <- function(model) UseMethod("simulates_variance")

# NULL where the model's steps are exact at any size, so that its paths may
# be simulated on a grid finer than the monitoring one; else why they are
# not, in the words that follow "`substeps` must be 1".
inexact_steps <- function(model) UseMethod("inexact_steps")

# Whether the model's log-price is normal given its variance path, so that a
# payoff can be conditioned on that path (R/conditioning.R), and whether that
# variance reaches zero.
price_normal_given_variance <- function(model) UseMethod("price_normal_given_variance")
variance_reaches_zero <- function(model) UseMethod("variance_reaches_zero")

# ---- Splitting ------------------------------------------------------------------------

# Why splitting's error cannot be vouched for under the model (a line that
# a run's status gives as its reason), or NULL where it can; by default it
# can.
splitting_caveat <- function(model) UseMethod("splitting_caveat")

#' @export
splitting_caveat.default <- function(model) NULL

# ---- Importance sampling ----------------------------------------------------------

# The shift that price_is() takes by default for a grid digital (type code
# 1..6), as list(shift, variance_shift, uniform_shift).
default_shift <- function(option, model) UseMethod("default_shift", model)

# The parts of a shift the model's noises take besides `shift`, the price's.
shift_parts <- function(model) UseMethod("shift_parts")

# ---- Sensitivities -----------------------------------------------------------------

# The parameter the volatility sensitivity ("vega") differentiates.
volatility_parameter <- function(model) UseMethod("volatility_parameter")

# Refuses sensitivities where the model's scores do not exist; by default
# they do.
check_own_sensitivities <- function(model) UseMethod("check_own_sensitivities")

#' @export
check_own_sensitivities.default <- function(model) invisible()

# The estimated relative size of the bias that simulating a continuous watch
# on `steps` steps leaves (R/watch_bias.R); NULL where the model's bridges
# are exact, as by default.
continuous_watch_bias <- function(model, steps, maturity) UseMethod("continuous_watch_bias")

#' @export
continuous_watch_bias.default <- function(model, steps, maturity) NULL

# ---- Closed forms --------------------------------------------------------------------

# Refuses the contracts that have no closed form under the model, after the
# shared refusals of check_closed_form(); by default none.
check_own_closed_form <- function(option, model) UseMethod("check_own_closed_form", model)

#' @export
check_own_closed_form.default <- function(option, model) invisible()

# The closed form: list(price, probability, formula).
closed_form_value <- function(option, model) UseMethod("closed_form_value", model)

# The closed form's sensitivities, a sensitivity table (by default central
# differences of the closed form, R/closed_form.R), given the closed form's
# value at the model.
closed_form_sensitivities <- function(option, model, value) {
  UseMethod("closed_form_sensitivities", model)
}
