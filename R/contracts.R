# Contracts and models: the values that every pricing method takes.

option_statistics <- c("terminal", "average", "maximum", "minimum")
option_sides <- c("above", "below")

#' Digital option contract
#'
#' Describes a cash-or-nothing digital option that pays 1 at maturity when a
#' statistic of the price path ends strictly beyond the strike: the price at
#' maturity (`"terminal"`), the arithmetic average of the monitored prices
#' (`"average"`, the starting price included), their maximum (`"maximum"`, a
#' one-touch up-and-in digital) or their minimum (`"minimum"`, a one-touch
#' down-and-in digital). The path is monitored on `steps` equal steps over
#' `[0, maturity]`.
#'
#' Six combinations exist: terminal and average on either side, maximum above
#' and minimum below. A maximum below or minimum above digital is refused.
#'
#' @param statistic path statistic compared with the strike: one of
#'   `"terminal"`, `"average"`, `"maximum"`, `"minimum"`.
#' @param side `"above"` (pays when the statistic is greater than the strike)
#'   or `"below"` (pays when it is smaller).
#' @param strike strike level, a finite number > 0.
#' @param maturity time to maturity in years, a finite number > 0.
#' @param steps number of monitoring (and simulation) steps, a whole number >= 1.
#' @param x a `corvane_option`.
#' @param ... unused.
#' @return An object of class `corvane_option`: a list with elements
#'   `statistic`, `side`, `strike`, `maturity` and `steps`.
#' @seealso [black_scholes()], [heston()], [price_ams()], [price_mc()],
#'   [closed_form()].
#' @examples
#' digital_option("terminal", "above", strike = 150)
#' digital_option("maximum", "above", strike = 260, maturity = 1, steps = 252)
#' digital_option("minimum", "below", strike = 60, maturity = 0.5, steps = 126)
#' @export
digital_option <- function(statistic = c("terminal", "average", "maximum", "minimum"),
                           side = c("above", "below"), strike, maturity = 1,
                           steps = 252L) {
  statistic <- match.arg(statistic)
  side <- match.arg(side)
  if (statistic == "maximum" && side == "below") {
    fail_argument("side", "\"above\" for a maximum digital (a maximum-below digital is not priced)")
  }
  if (statistic == "minimum" && side == "above") {
    fail_argument("side", "\"below\" for a minimum digital (a minimum-above digital is not priced)")
  }
  if (missing(strike)) fail_argument("strike", "given")
  structure(list(statistic = statistic, side = side,
                 strike = check_number(strike, "strike", lower = 0, lower_open = TRUE),
                 maturity = check_number(maturity, "maturity", lower = 0, lower_open = TRUE),
                 steps = check_count(steps, "steps")),
            class = "corvane_option")
}

# The compiled core's option type code: 1 terminal above, 2 terminal below,
# 3 average above, 4 average below, 5 maximum above, 6 minimum below.
option_type_code <- function(option) {
  switch(option$statistic,
         terminal = if (option$side == "above") 1L else 2L,
         average = if (option$side == "above") 3L else 4L,
         maximum = 5L,
         minimum = 6L)
}

# +1 for the above side, -1 for the below side.
side_sign <- function(option) if (option$side == "above") 1 else -1

is_terminal <- function(option) option$statistic == "terminal"

#' @rdname digital_option
#' @export
format.corvane_option <- function(x, ...) {
  what <- switch(x$statistic,
                 terminal = "price at maturity",
                 average = "average price",
                 maximum = "maximum price",
                 minimum = "minimum price")
  sprintf("digital paying 1 if the %s is %s %s (maturity %s, %d steps)",
          what, x$side, format(x$strike), format(x$maturity), x$steps)
}

#' @rdname digital_option
#' @export
print.corvane_option <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

#' Black-Scholes model
#'
#' Geometric Brownian motion under the risk-neutral measure,
#' \eqn{dS_t = r S_t\,dt + \sigma S_t\,dW_t}, simulated by exact log-normal
#' steps.
#'
#' @param spot price at time 0, a finite number > 0.
#' @param rate continuously compounded risk-free rate, a finite number.
#' @param sigma volatility, a finite number > 0.
#' @return An object of class `c("corvane_black_scholes", "corvane_model")`:
#'   a list with elements `spot`, `rate` and `sigma`.
#' @seealso [heston()], [digital_option()]
#' @examples
#' black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' @export
black_scholes <- function(spot, rate = 0, sigma) {
  if (missing(spot)) fail_argument("spot", "given")
  if (missing(sigma)) fail_argument("sigma", "given")
  structure(list(spot = check_number(spot, "spot", lower = 0, lower_open = TRUE),
                 rate = check_number(rate, "rate"),
                 sigma = check_number(sigma, "sigma", lower = 0, lower_open = TRUE)),
            class = c("corvane_black_scholes", "corvane_model"))
}

#' Heston stochastic-volatility model
#'
#' The price follows \eqn{dS_t = r S_t\,dt + \sqrt{V_t} S_t\,dW_t} and its
#' variance the square-root process
#' \eqn{dV_t = \kappa(\theta - V_t)\,dt + \xi\sqrt{V_t}\,dB_t}, with
#' \eqn{d\langle W, B\rangle_t = \rho\,dt}. The variance constants are fixed by
#' the compiled simulator: \eqn{\kappa = 2}, \eqn{\theta = 0.04},
#' \eqn{\xi = 0.3}; only the starting variance `v0` and the correlation `rho`
#' are chosen here. They are stored in the object (`kappa`, `theta`, `xi`) so
#' that [closed_form()] and printed results state them.
#'
#' Three discretisations are available: `"qe"`, Andersen's
#' quadratic-exponential variance step with the central log-price step (the
#' most accurate on a coarse grid); `"euler"`, an Euler variance step
#' truncated at zero; `"milstein"`, a Milstein variance step truncated at zero.
#' The Euler and Milstein schemes take an Euler log-price step.
#'
#' @param spot price at time 0, a finite number > 0.
#' @param rate continuously compounded risk-free rate, a finite number.
#' @param v0 variance at time 0, a finite number >= 0.
#' @param rho correlation of the price and variance noises, in `[-1, 1]`.
#' @param scheme discretisation: `"qe"`, `"euler"` or `"milstein"`.
#' @return An object of class `c("corvane_heston", "corvane_model")`: a list
#'   with elements `spot`, `rate`, `v0`, `rho`, `scheme`, `kappa`, `theta`
#'   and `xi`.
#' @seealso [black_scholes()], [closed_form()]
#' @examples
#' heston(spot = 100, rate = 0.01, v0 = 0.04, rho = -0.7)
#' heston(spot = 100, rho = 0, scheme = "euler")
#' @export
heston <- function(spot, rate = 0, v0 = 0.04, rho, scheme = c("qe", "euler", "milstein")) {
  scheme <- match.arg(scheme)
  if (missing(spot)) fail_argument("spot", "given")
  if (missing(rho)) fail_argument("rho", "given (the correlation, in [-1, 1])")
  structure(list(spot = check_number(spot, "spot", lower = 0, lower_open = TRUE),
                 rate = check_number(rate, "rate"),
                 v0 = check_number(v0, "v0", lower = 0),
                 rho = check_number(rho, "rho", lower = -1, upper = 1),
                 scheme = scheme, kappa = 2, theta = 0.04, xi = 0.3),
            class = c("corvane_heston", "corvane_model"))
}

# The compiled core's model code: 1 Black-Scholes, 2 Heston Euler,
# 3 Heston Milstein, 4 Heston QE.
model_code <- function(model) {
  if (inherits(model, "corvane_black_scholes")) return(1L)
  switch(model$scheme, euler = 2L, milstein = 3L, qe = 4L)
}

is_heston <- function(model) inherits(model, "corvane_heston")

# The correlation as the compiled core takes it: NULL when the model has none.
model_rho <- function(model) if (is_heston(model)) model$rho else NULL

# The starting variance as the compiled core takes it (unused by Black-Scholes).
model_v0 <- function(model) if (is_heston(model)) model$v0 else model$sigma^2

# The volatility the probability score uses. Under Heston it is the root of the
# expected average variance over [0, maturity],
# theta + (v0 - theta) (1 - exp(-kappa T)) / (kappa T): the Black-Scholes
# volatility whose terminal variance matches the model's on average.
score_sigma <- function(model, maturity) {
  if (!is_heston(model)) return(model$sigma)
  kT <- model$kappa * maturity
  sqrt(model$theta + (model$v0 - model$theta) * (-expm1(-kT)) / kT)
}

#' @rdname black_scholes
#' @param x a `corvane_model`.
#' @param ... unused.
#' @export
format.corvane_model <- function(x, ...) {
  if (is_heston(x)) {
    scheme <- c(qe = "QE", euler = "Euler", milstein = "Milstein")[[x$scheme]]
    sprintf("Heston (%s scheme): spot %s, rate %s, v0 %s, rho %s, kappa %s, theta %s, xi %s",
            scheme, format(x$spot), format(x$rate), format(x$v0), format(x$rho),
            format(x$kappa), format(x$theta), format(x$xi))
  } else {
    sprintf("Black-Scholes: spot %s, rate %s, sigma %s",
            format(x$spot), format(x$rate), format(x$sigma))
  }
}

#' @rdname black_scholes
#' @export
print.corvane_model <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

check_option <- function(option) {
  check_class(option, "corvane_option", "option", "a contract made by digital_option()")
}

check_model <- function(model) {
  check_class(model, "corvane_model", "model", "a model made by black_scholes() or heston()")
}
