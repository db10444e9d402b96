# Contracts and models: the values that every pricing method takes, and
# their checks, which every method runs again on what it is given.

option_statistics <- c("terminal", "average", "maximum", "minimum", "range")
option_sides <- c("above", "below", "inside")
option_monitoring <- c("discrete", "continuous")
option_payment <- c("expiry", "hit")

#' Digital option contract
#'
#' Describes a cash-or-nothing digital option that pays 1 when a statistic of
#' the price path ends strictly beyond the strike: the price at maturity
#' (`"terminal"`), the arithmetic average of the monitored prices
#' (`"average"`, the starting price included), their maximum (`"maximum"`)
#' or their minimum (`"minimum"`), or, for `"range"`, when the whole path
#' stays strictly inside an interval.
#'
#' The barrier digitals:
#'
#' * maximum above and minimum below are the one-touch digitals (up-and-in,
#'   down-and-in): they pay once the barrier `strike` is crossed;
#' * maximum below and minimum above are the no-touch digitals: they pay if
#'   the barrier is never reached;
#' * range inside, with `strike = c(lower, upper)`, is the double no-touch:
#'   it pays if the path stays strictly between the two barriers.
#'
#' The path is watched at the `steps` equal steps over `[0, maturity]`
#' (`monitoring = "discrete"`, the starting price included), or at every
#' instant (`"continuous"`, barrier digitals only): between the grid dates the
#' simulations then draw whether the path crossed a barrier from its
#' Brownian bridge given the step's end points, so `steps` is only the
#' simulation grid. A one-touch pays at maturity (`payment = "expiry"`) or at
#' the moment it is hit (`"hit"`), discounted from then: at the first grid
#' date beyond the barrier under discrete monitoring, and at the middle of
#' the step in which the bridge crossed under continuous monitoring.
#'
#' @param statistic path statistic compared with the strike: one of
#'   `"terminal"`, `"average"`, `"maximum"`, `"minimum"`, `"range"`.
#' @param side `"above"` (pays when the statistic is greater than the
#'   strike), `"below"` (smaller), or `"inside"` (the range digital, and only
#'   it).
#' @param strike strike or barrier, a finite number > 0; for a range digital
#'   the two barriers `c(lower, upper)`, with `0 < lower < upper`.
#' @param maturity time to maturity in years, a finite number > 0.
#' @param steps number of monitoring (and simulation) steps, a whole number >= 1.
#' @param monitoring `"discrete"` (at the grid dates) or `"continuous"`
#'   (maximum, minimum and range digitals).
#' @param payment `"expiry"` (paid at maturity) or `"hit"` (paid when the
#'   barrier is first crossed; one-touch digitals only).
#' @param x a `corvane_option`.
#' @param ... unused.
#' @return An object of class `corvane_option`: a list with elements
#'   `statistic`, `side`, `strike`, `maturity`, `steps`, `monitoring` and
#'   `payment`.
#' @seealso [black_scholes()], [heston()], [price_ams()], [price_mc()],
#'   [closed_form()].
#' @examples
#' digital_option("terminal", "above", strike = 150)
#' digital_option("maximum", "above", strike = 260, maturity = 1, steps = 252)
#' digital_option("minimum", "below", strike = 60, maturity = 0.5, steps = 126)
#' # an FX one-touch, watched continuously and paid when hit
#' digital_option("maximum", "above", strike = 1.25, maturity = 0.5, steps = 126,
#'                monitoring = "continuous", payment = "hit")
#' # a double no-touch
#' digital_option("range", "inside", strike = c(90, 110), maturity = 0.25, steps = 63)
#' @export
digital_option <- function(statistic = c("terminal", "average", "maximum", "minimum", "range"),
                           side = c("above", "below", "inside"), strike, maturity = 1,
                           steps = 252L, monitoring = c("discrete", "continuous"),
                           payment = c("expiry", "hit")) {
  statistic <- match_choice(statistic, "statistic", option_statistics)
  side <- if (missing(side) && statistic == "range") "inside" else match_choice(side, "side", option_sides)
  monitoring <- match_choice(monitoring, "monitoring", option_monitoring)
  payment <- match_choice(payment, "payment", option_payment)
  if (statistic == "range" && side != "inside") {
    fail_argument("side", "\"inside\" for a range digital")
  }
  if (statistic != "range" && side == "inside") {
    fail_argument("side", "\"above\" or \"below\" (\"inside\" is for a range digital)")
  }
  if (missing(strike)) fail_argument("strike", "given")
  strike <- if (statistic == "range") check_range(strike)
            else check_number(strike, "strike", lower = 0, lower_open = TRUE)
  if (monitoring == "continuous" && statistic %in% c("terminal", "average")) {
    fail_argument("monitoring", sprintf("\"discrete\" for a %s digital (only barriers are watched continuously)",
                                        statistic))
  }
  touch <- (statistic == "maximum" && side == "above") || (statistic == "minimum" && side == "below")
  if (payment == "hit" && !touch) {
    fail_argument("payment", "\"expiry\" unless the digital is a one-touch (maximum above or minimum below)")
  }
  structure(list(statistic = statistic, side = side, strike = strike,
                 maturity = check_number(maturity, "maturity", lower = 0, lower_open = TRUE),
                 steps = check_count(steps, "steps"), monitoring = monitoring,
                 payment = payment),
            class = "corvane_option")
}

# The two barriers of a range digital.
check_range <- function(strike) {
  ok <- is.numeric(strike) && length(strike) == 2L && !anyNA(strike) && all(is.finite(strike)) &&
    strike[1] > 0 && strike[1] < strike[2]
  if (!ok) fail_argument("strike", "two finite barriers c(lower, upper) with 0 < lower < upper for a range digital")
  as.double(strike)
}

# The compiled core's option type code: 1 terminal above, 2 terminal below,
# 3 average above, 4 average below, 5 maximum above, 6 minimum below,
# 7 maximum below, 8 minimum above, 9 range inside.
option_type_code <- function(option) {
  above <- option$side == "above"
  switch(option$statistic,
         terminal = if (above) 1L else 2L,
         average = if (above) 3L else 4L,
         maximum = if (above) 5L else 7L,
         minimum = if (above) 8L else 6L,
         range = 9L)
}

# +1 for the above side, -1 for the below side.
side_sign <- function(option) if (option$side == "above") 1 else -1

is_terminal <- function(option) option$statistic == "terminal"

# One-touch: pays once the barrier is crossed (maximum above, minimum below).
is_one_touch <- function(option) option_type_code(option) %in% c(5L, 6L)

# No-touch and double no-touch: pay if no barrier is ever crossed.
is_no_touch <- function(option) option_type_code(option) %in% c(7L, 8L, 9L)

# The digitals that the core routines price: the six of codes 1 to 6,
# watched at the grid dates and paid at maturity.
is_grid_digital <- function(option) {
  option_type_code(option) <= 6L && option$monitoring == "discrete" && option$payment == "expiry"
}

#' @rdname digital_option
#' @export
format.corvane_option <- function(x, ...) {
  x <- check_option(x)
  what <- switch(x$statistic,
                 terminal = "price at maturity",
                 average = "average price",
                 maximum = "maximum price",
                 minimum = "minimum price",
                 range = "price")
  event <- if (x$statistic == "range") {
    sprintf("stays inside (%s, %s)", format(x$strike[1]), format(x$strike[2]))
  } else {
    sprintf("is %s %s", x$side, format(x$strike))
  }
  grid <- if (x$monitoring == "continuous") sprintf("watched continuously, %d simulation steps", x$steps)
          else sprintf("%d steps", x$steps)
  paid <- if (x$payment == "hit") ", paid at hit" else ""
  sprintf("digital paying 1 if the %s %s (maturity %s, %s%s)",
          what, event, format(x$maturity), grid, paid)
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
#' \eqn{dS_t = (r - q) S_t\,dt + \sigma S_t\,dW_t}, simulated by exact
#' log-normal steps. The payoff is discounted at \eqn{r}.
#'
#' `dividend` is the continuous dividend yield \eqn{q} of an equity, or the
#' foreign interest rate of a currency pair (then `spot` is the exchange rate
#' in domestic units per foreign unit and `rate` the domestic rate).
#'
#' @param spot price at time 0, a finite number > 0.
#' @param rate continuously compounded risk-free rate, a finite number.
#' @param sigma volatility, a finite number > 0.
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
  structure(list(spot = check_number(spot, "spot", lower = 0, lower_open = TRUE),
                 rate = check_number(rate, "rate"),
                 sigma = check_number(sigma, "sigma", lower = 0, lower_open = TRUE),
                 dividend = check_number(dividend, "dividend")),
            class = c("corvane_black_scholes", "corvane_model"))
}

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
#' @param v0 variance at time 0, a finite number >= 0.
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
  structure(list(spot = check_number(spot, "spot", lower = 0, lower_open = TRUE),
                 rate = check_number(rate, "rate"),
                 v0 = check_number(v0, "v0", lower = 0),
                 rho = check_number(rho, "rho", lower = -1, upper = 1),
                 scheme = scheme,
                 kappa = check_number(kappa, "kappa", lower = 0, lower_open = TRUE),
                 theta = check_number(theta, "theta", lower = 0, lower_open = TRUE),
                 xi = check_number(xi, "xi", lower = 0, lower_open = TRUE),
                 dividend = check_number(dividend, "dividend")),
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

# The drift of the price under the pricing measure.
model_drift <- function(model) model$rate - model$dividend

# The model as the compiled routines take it: its name, what every model
# has, the volatility of the probability score, and its own parameters.
compiled_model <- function(model, maturity) {
  common <- list(model = compiled_model_name(model), spot = model$spot, rate = model$rate,
                 dividend = model$dividend, score_volatility = score_sigma(model, maturity))
  own <- if (is_heston(model)) model[c("v0", "rho", "kappa", "theta", "xi")]
         else list(sigma = model$sigma)
  c(common, own)
}

compiled_model_name <- function(model) {
  if (is_heston(model)) paste0("heston_", model$scheme) else "black_scholes"
}

# The contract as the compiled routines take it (paths from time 0), on a
# simulation grid of `substeps` steps per monitoring step.
compiled_contract <- function(option, substeps = 1L) {
  list(statistic = option$statistic, side = option$side, strike = option$strike[1],
       upper = if (option$statistic == "range") option$strike[2] else NA_real_,
       maturity = option$maturity, steps = option$steps * substeps, start_step = 0L,
       every = as.integer(substeps), continuous = option$monitoring == "continuous",
       at_hit = option$payment == "hit")
}

# The volatility the probability score uses. Under Heston it is the root of the
# expected average variance over [0, maturity],
# theta + (v0 - theta) (1 - exp(-kappa T)) / (kappa T): the Black-Scholes
# volatility whose terminal variance matches the model's on average.
score_sigma <- function(model, maturity) {
  if (!is_heston(model)) return(model$sigma)
  kT <- model$kappa * maturity
  sqrt(max(0, model$theta + (model$v0 - model$theta) * (-expm1(-kT)) / kT))
}

#' @rdname black_scholes
#' @param x a `corvane_model`.
#' @param ... unused.
#' @export
format.corvane_model <- function(x, ...) {
  x <- check_model(x)
  dividend <- if (x$dividend != 0) sprintf(", dividend %s", format(x$dividend)) else ""
  if (is_heston(x)) {
    scheme <- c(qe = "QE", euler = "Euler", milstein = "Milstein")[[x$scheme]]
    sprintf("Heston (%s scheme): spot %s, rate %s%s, v0 %s, rho %s, kappa %s, theta %s, xi %s",
            scheme, format(x$spot), format(x$rate), dividend, format(x$v0), format(x$rho),
            format(x$kappa), format(x$theta), format(x$xi))
  } else {
    sprintf("Black-Scholes: spot %s, rate %s%s, sigma %s",
            format(x$spot), format(x$rate), dividend, format(x$sigma))
  }
}

#' @rdname black_scholes
#' @export
print.corvane_model <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

# ---- Checks of given objects ---------------------------------------------------

option_fields <- c("statistic", "side", "strike", "maturity", "steps", "monitoring", "payment")

# A contract, checked again with the constructor's own checks: a field edited
# after construction (o$strike <- -5) is refused as the constructor would
# refuse it. Returns the contract as the constructor makes it (absent fields
# take its defaults), which is what the methods then price.
check_option <- function(option) {
  check_class(option, "corvane_option", "option", "a contract made by digital_option()")
  do.call(digital_option, unclass(option)[intersect(names(option), option_fields)])
}

# A model, checked again with its constructor's checks, as check_option().
check_model <- function(model) {
  check_class(model, "corvane_model", "model", "a model made by black_scholes() or heston()")
  make <- if (is_heston(model)) heston
          else if (inherits(model, "corvane_black_scholes")) black_scholes
          else fail_argument("model", "a model made by black_scholes() or heston()")
  do.call(make, unclass(model)[intersect(names(model), names(formals(make)))])
}
