# Local volatility: Dupire's local variance of a fitted implied-volatility
# surface (R/implied_surface.R), its constructor and its answers to the
# generic functions of R/models.R. The local variance is evaluated once per
# call on a table of dates and log-prices that the compiled steps read
# (src/local_vol.cpp). Terminal digitals have the smile's own closed form,
# barrier digitals watched continuously the backward equation of
# R/local_vol_pde.R.

#' Local volatility model
#'
#' Dupire's local volatility of an implied-volatility surface:
#' \eqn{dS_t = (r - q) S_t\,dt + \sigma(t, S_t) S_t\,dW_t}, whose terminal
#' prices have the laws the surface's vanillas imply. With
#' \eqn{w(k, T)} the surface's total implied variance at log-moneyness
#' \eqn{k = \log(S/F_T)},
#' \deqn{\sigma^2(T, S) = \frac{\partial_T w}{g(k)},\qquad
#' g(k) = \left(1 - \frac{k\,\partial_k w}{2w}\right)^2 -
#' \frac{(\partial_k w)^2}{4}\left(\frac1w + \frac14\right) +
#' \frac{\partial_k^2 w}{2},}
#' the derivatives in \eqn{k} analytic from each maturity's SVI slice and
#' the one in \eqn{T} that of the surface's interpolation, linear in
#' \eqn{T} (so constant between two quoted maturities).
#'
#' The surface is held in log-moneyness against the forward, so a model at
#' another `spot`, `rate` or `dividend` than the surface's carries the smile
#' along with its own forward \eqn{F_T = S_0 e^{(r - q)T}} (sticky
#' moneyness). Contracts may not outlive the surface's last maturity.
#'
#' @section The table:
#' The local variance is evaluated once, when the model is made (and so once
#' per pricing call, which checks the model by making it again), on a table
#' of dates (every day of 1/365 year, at least 51, from 0 to the surface's
#' last maturity) and 321 log-prices \eqn{\log(S/S_0)} spanning 10 at-the-money
#' standard deviations of the last maturity on either side; between the
#' points it is interpolated linearly in the date and the log-price, and
#' beyond the log-price range it is held at the edge. It is kept within a
#' floor of \eqn{10^{-4}} (a local volatility of 1%) and a cap of 4 (200%),
#' the cap also taken where the smile's density \eqn{g} is not positive (far
#' in a wing beyond the surface's check range); `print()` reports how many
#' table points were held at either.
#'
#' @section Simulation:
#' Each step of \eqn{\Delta t} is a log-Euler step at the local variance of
#' its start, \eqn{v = \sigma^2(t, S_t)}:
#' \eqn{\log S_{t+\Delta t} = \log S_t + (r - q - v/2)\Delta t +
#' \sqrt{v\Delta t}\,Z}. The scheme is not exact: its bias shrinks with the
#' step, so give the contract enough `steps`. A barrier watched
#' continuously is crossed by the Brownian bridge of each step at that same
#' variance. Splitting's conditional score takes a Brownian motion at the
#' surface's at-the-money volatility at the contract's maturity; importance
#' sampling shifts the price's normals along the most likely path of the
#' discretised model, searched through the compiled steps. Sensitivities are
#' not given under this model.
#'
#' @section Measured:
#' `Rscript bench/smile.R` on a stylised equity smile (5 maturities from 1
#' month to 2 years): the quotes repriced by simulation within 0.035 vol
#' points on daily steps from 3 months on (up to 0.25 at 1 month, 21 steps)
#' and within 0.052 on 4 steps a day; terminal digitals below at P = 1e-2 ..
#' 1e-6 within their errors of the closed form on 1008 steps a year, but 4%
#' to 7% low at P = 1e-4 .. 1e-6 on 252 (the step's starting variance lags a
#' falling path's rising local volatility).
#'
#' @section Closed forms:
#' [closed_form()] gives a terminal digital from the smile itself: minus the
#' strike derivative of the call price,
#' \eqn{P(S_T > K) = N(d_2) - \phi(d_2)\,\partial_k w / (2\sqrt w)} with
#' \eqn{d_2 = -k/\sqrt w - \sqrt w/2}, the Black-Scholes digital at the
#' strike's implied volatility less vega times the smile's slope in the
#' strike; and its complement for `"below"`. One-touches, no-touches and
#' double no-touches watched continuously (paid at expiry, or a one-touch at
#' the hit) are solved by the backward equation in the log-price: Crank-
#' Nicolson after four implicit Euler half steps, 400 time steps on 401
#' log-prices gathered near the barriers, at Dupire's local variance (held
#' within the same floor and cap). On a flat surface it meets the
#' Black-Scholes reflection formulas to within 4e-4 of the price at one-touch
#' probabilities down to 5e-3; a solve takes under a second.
#'
#' @param spot price at time 0, a finite number > 0.
#' @param rate continuously compounded risk-free rate, a finite number.
#' @param surface an implied-volatility surface made by [implied_surface()].
#' @param dividend continuous dividend yield or foreign rate, a finite number.
#' @return An object of class `c("corvane_local_vol", "corvane_model")`: a
#'   list with elements `spot`, `rate`, `surface`, `dividend` and `table`
#'   (the grid of the local variance, its values with dates along the
#'   columns of a matrix read by row, and the counts of floored and capped
#'   points).
#' @seealso [implied_surface()], [closed_form()]
#' @examples
#' strikes <- c(70, 80, 90, 100, 110, 120, 130)
#' vols <- rbind(c(0.30, 0.26, 0.23, 0.20, 0.185, 0.18, 0.185),
#'               c(0.28, 0.25, 0.225, 0.20, 0.19, 0.185, 0.185))
#' s <- implied_surface(c(0.5, 1), strikes, vols, spot = 100, rate = 0.02)
#' m <- local_vol(spot = 100, rate = 0.02, surface = s)
#' m
#' closed_form(digital_option("terminal", "below", strike = 60), m)
#' @export
local_vol <- function(spot, rate = 0, surface, dividend = 0) {
  if (missing(spot)) fail_argument("spot", "given")
  if (missing(surface)) fail_argument("surface", "given")
  model <- new_model("corvane_local_vol", spot, rate, list(surface = check_surface(surface)),
                     dividend)
  model$table <- local_variance_table(model)
  model
}

check_surface <- function(surface) {
  ok <- inherits(surface, "corvane_surface") && is.numeric(surface$maturities) &&
    is.matrix(surface$svi) && identical(colnames(surface$svi), svi_names) &&
    nrow(surface$svi) == length(surface$maturities) && all(is.finite(surface$svi)) &&
    length(surface$maturities) >= 1L
  if (!ok) fail_argument("surface", "an implied-volatility surface made by implied_surface()")
  surface
}

# The floor and cap of the local variance.
local_variance_floor <- 1e-4
local_variance_cap <- 4

# Dupire's local variance at date t and log-moneyness k (a vector), unheld:
# NaN where the density g is not positive or w is not.
dupire_variance <- function(surface, t, k) {
  # the surface before its first maturity is w_1(k) t / T_1, whose ratio
  # dw/dT / g has a limit at t = 0 that a small t gives
  t <- pmax(t, 1e-6 * surface$maturities[1])
  p <- surface_variance_parts(surface, t, k)
  g <- butterfly_density(k, p$w, p$w1, p$w2)
  ifelse(g > 0 & p$w > 0, p$wt / g, NaN)
}

# The table the compiled steps read: dates t_i = i t_step down the rows,
# log-prices x_j = x_start + j x_step along them, each the local variance at
# k = x - (r - q) t held within the floor and the cap.
local_variance_table <- function(model) {
  surface <- model$surface
  last <- surface$maturities[length(surface$maturities)]
  t_points <- max(51L, as.integer(ceiling(365 * last)) + 1L)
  t_step <- last / (t_points - 1L)
  x_points <- 321L
  reach <- 10 * sqrt(surface_variance_parts(surface, last, 0)$w)
  drift <- model_drift(model) * last
  x_start <- min(0, drift) - reach
  x_step <- (max(0, drift) + reach - x_start) / (x_points - 1L)
  x <- x_start + x_step * (seq_len(x_points) - 1L)
  t <- rep((seq_len(t_points) - 1L) * t_step, each = x_points)
  raw <- dupire_variance(surface, t, rep(x, t_points) - model_drift(model) * t)
  capped <- is.na(raw) | raw > local_variance_cap
  floored <- !capped & raw < local_variance_floor
  variance <- raw
  variance[capped] <- local_variance_cap
  variance[floored] <- local_variance_floor
  list(x_start = x_start, x_step = x_step, x_points = x_points, t_step = t_step,
       t_points = t_points, variance = as.double(variance), floored = sum(floored),
       capped = sum(capped))
}

#' @export
format_model.corvane_local_vol <- function(model, market) {
  s <- model$surface
  table <- model$table
  held <- if (table$floored + table$capped > 0) {
    sprintf("; of %d table points %d held at the floor %g and %d at the cap %g",
            table$x_points * table$t_points, table$floored, local_variance_floor, table$capped,
            local_variance_cap)
  } else {
    ""
  }
  sprintf("Local volatility (Dupire): %s, of a surface of %d maturities to %s%s", market,
          length(s$maturities), format(s$maturities[length(s$maturities)]), held)
}

# The surface's at-the-money-forward implied volatility at `maturity` (held
# within the surface's maturities).
atm_vol <- function(model, maturity) {
  s <- model$surface
  t <- min(max(maturity, 1e-6 * s$maturities[1]), s$maturities[length(s$maturities)])
  sqrt(surface_variance_parts(s, t, 0)$w / t)
}

# ---- What the checks ask ---------------------------------------------------------

# The largest local volatility of the table bounds the log-price's moves.
#' @export
model_volatility.corvane_local_vol <- function(model, maturity) sqrt(max(model$table$variance))

#' @export
volatility_words.corvane_local_vol <- function(model) "the local volatility"

#' @export
check_own_arithmetic.corvane_local_vol <- function(model, maturity, simulated) {
  last <- model$surface$maturities[length(model$surface$maturities)]
  if (maturity > last) {
    fail_argument("option", sprintf(
      "a contract whose maturity (%s) is at most the surface's last maturity %s",
      format(maturity), format(last)))
  }
  NextMethod()
}

# ---- The compiled form -------------------------------------------------------------

#' @export
score_sigma.corvane_local_vol <- function(model, maturity) atm_vol(model, maturity)

#' @export
compiled_name.corvane_local_vol <- function(model) "local_vol"

#' @export
compiled_parameters.corvane_local_vol <- function(model) {
  t <- model$table
  list(x_start = t$x_start, x_step = t$x_step, x_points = t$x_points, t_step = t$t_step,
       t_points = t$t_points, table = t$variance)
}

# ---- Simulation ----------------------------------------------------------------------

#' @export
simulates_variance.corvane_local_vol <- function(model) FALSE

#' @export
inexact_steps.corvane_local_vol <- function(model) {
  "under local volatility, whose log-Euler steps would simulate the model more closely on a finer grid (give the contract more steps)"
}

#' @export
price_normal_given_variance.corvane_local_vol <- function(model) FALSE

#' @export
variance_reaches_zero.corvane_local_vol <- function(model) FALSE

# ---- Importance sampling ----------------------------------------------------------

# The most likely path of the discretised model (R/large_deviations.R); where
# it is not found, the Black-Scholes shift at the surface's at-the-money
# volatility.
#' @export
default_shift.corvane_local_vol <- function(option, model) {
  shift <- large_deviation_shift(option, model)
  if (!is.null(shift)) {
    attr(shift, "design") <- NULL
    return(shift)
  }
  list(shift = contract_black_scholes_shift(option, model, atm_vol(model, option$maturity)),
       variance_shift = numeric(), uniform_shift = numeric())
}

#' @export
shift_parts.corvane_local_vol <- function(model) character()

# ---- Sensitivities -----------------------------------------------------------------

#' @export
volatility_parameter.corvane_local_vol <- function(model) "surface"

# The log-Euler steps' density has the local variance's derivative in the
# price, which the table does not carry.
#' @export
check_own_sensitivities.corvane_local_vol <- function(model) {
  fail_argument("sensitivities", "FALSE under local volatility")
}

# ---- Closed forms --------------------------------------------------------------------

# Terminal digitals from the smile itself; barrier digitals watched
# continuously by the backward equation (R/local_vol_pde.R).
#' @export
check_own_closed_form.corvane_local_vol <- function(option, model) {
  if (!is_terminal(option) && option$monitoring == "discrete") {
    fail_argument("option", paste(
      "a terminal digital or a barrier digital watched continuously under local volatility",
      "(a barrier watched at the grid dates has no closed form there)"))
  }
}

#' @export
closed_form_value.corvane_local_vol <- function(option, model) {
  if (!is_terminal(option)) {
    value <- lv_barrier_pde(option, model)
    return(c(value, list(formula = "local-volatility PDE (Crank-Nicolson)")))
  }
  paid_at_expiry(smile_terminal_probability(option, model), "smile (strike derivative of the call)",
                 option, model)
}

#' @export
closed_form_sensitivities.corvane_local_vol <- function(option, model, value) {
  fail_argument("sensitivities", "FALSE under local volatility")
}

# The smile's digital: minus the strike derivative of the undiscounted call
# F N(d1) - K N(d2) at the total variance w(k) of the strike's log-moneyness
# k, P(S_T > K) = N(d2) - phi(d2) w'(k) / (2 sqrt(w)) with
# d2 = -k / sqrt(w) - sqrt(w) / 2 (the Black-Scholes digital less vega times
# the slope of the smile in the strike), and its complement for "below",
# each side formed on its own so that a small probability keeps its digits.
smile_terminal_probability <- function(option, model) {
  T <- option$maturity
  k <- log(option$strike / (model$spot * exp(model_drift(model) * T)))
  p <- surface_variance_parts(model$surface, T, k)
  root <- sqrt(p$w)
  d2 <- -k / root - root / 2
  skew <- stats::dnorm(d2) * p$w1 / (2 * root)
  if (option$side == "above") stats::pnorm(d2) - skew else stats::pnorm(-d2) + skew
}
