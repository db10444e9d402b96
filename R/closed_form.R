# Closed-form prices: the continuous-time values of the terminal digitals
# under both models, and of the barrier digitals under Black-Scholes. Each
# model chooses its forms (closed_form_value() in its own file); here are
# what every model shares and the Black-Scholes forms (the Heston transform
# is in R/heston_transform.R).

#' Closed-form price of a digital
#'
#' The exact price of the digitals that have one, with no simulation:
#'
#' * terminal digitals, under Black-Scholes, under Heston (by the
#'   transform), under Merton's jump-diffusion (by the Poisson series) and
#'   under Bates's model (by Heston's transform with the jumps' cumulant
#'   added; see [bates()]);
#' * under Black-Scholes, the one-touch (maximum above, minimum below) and
#'   no-touch (maximum below, minimum above) digitals, watched continuously
#'   or at the grid dates, paid at expiry or, for a one-touch, at hit;
#' * under Black-Scholes, the double no-touch (range) digital watched
#'   continuously;
#' * under Heston, the one-touch, no-touch and double no-touch digitals,
#'   watched continuously or at the grid dates (at most 1000 of them), paid
#'   at expiry or at hit, by the numerical solution of the backward
#'   equation, with an error estimate and a status (see Heston barrier
#'   digitals).
#'
#' Average digitals and, under Black-Scholes, discretely watched range
#' digitals have none and are refused. The drift of the price is
#' \eqn{r - q} (`dividend` \eqn{q}) and payments are discounted at \eqn{r}.
#'
#' @section Terminal digitals:
#' Black-Scholes: \eqn{e^{-rT}\Phi(\pm d_2)},
#' \eqn{d_2 = (\log(S_0/K) + (r - q - \sigma^2/2)T)/(\sigma\sqrt T)}.
#'
#' Heston: \eqn{e^{-rT} P(\pm(\log S_T - \log K) > 0)} by inversion of the
#' moment generating function \eqn{M(z) = E[S_T^z]}, in the form of
#' Albrecher et al. (2007) rewritten so that it stays accurate as \eqn{\xi},
#' \eqn{d} or \eqn{z(z - 1)} go to zero; in that form the principal
#' logarithm is the right one throughout the strip of finite moments (Lord
#' and Kahl, 2010), for every \eqn{\rho} in \eqn{[-1, 1]} and every
#' maturity.
#' The Bromwich integral is taken along the vertical line through the saddle
#' point of \eqn{M(\alpha) K^{-\alpha}/|\alpha|} inside the strip where
#' \eqn{M} is finite at the maturity (bounded by the moment-explosion times
#' of Andersen and Piterbarg, 2007), on the side of the tail asked for. The
#' smaller tail is integrated directly and the other is one minus it, so
#' that the two prices lie in \eqn{[0, e^{-rT}]} and add up to
#' \eqn{e^{-rT}}. Each integral is certified from its own error budget (the
#' quadrature error, the rounding of the oscillating integrand, the tail of
#' the line) to a relative error of 1e-9 of the probability; when the budget
#' is larger, for instance where the integrand decays too slowly along the
#' line, an error names the parameters instead of returning a number.
#'
#' Measured against an independent inversion (the characteristic function
#' by Runge-Kutta integration of the Riccati equations, the trapezoidal rule
#' on another line of the strip), over maturities up to 2 years and
#' \eqn{\rho} from -0.7 to 0.6: on the fat tail (below the strike for
#' \eqn{\rho < 0}, above it for \eqn{\rho > 0}) the relative error is
#' below 2e-13 from P = 1e-2 down to P = 9e-17; on the thin tail it is
#' below 3e-13 down to P = 1.5e-14 and below 1e-12 down to P = 3.6e-17.
#' At a maturity of 30 years (rate 0.3, \eqn{\rho} =
#' -0.9) it is below 1.2e-11 on both tails down to P = 8e-14, the accuracy
#' of the reference there. The Black-Scholes limit \eqn{\xi \to 0} is met
#' to the order of \eqn{\xi^2}. Probabilities whose Chernoff bound
#' \eqn{M(\alpha)K^{-\alpha}} is below the smallest double (about 1e-308)
#' are returned as 0, as is the probability beyond the bound that
#' \eqn{\rho = \pm 1} puts on \eqn{S_T}.
#'
#' The integrand decays along the line too slowly to be integrated where
#' the law of \eqn{\log S_T} comes near an edge or an atom: \eqn{\rho =
#' \pm 1} with \eqn{v_0 + \kappa\theta T} small against \eqn{\xi^2} (or
#' \eqn{\rho = 1} with \eqn{\xi = 2\kappa}, where \eqn{\log S_T} is a
#' constant plus \eqn{V_T/\xi}), or \eqn{v_0} near 0 with
#' \eqn{2\kappa\theta/\xi^2} small. There `closed_form()` stops with an
#' error that names the parameters.
#'
#' Merton: \eqn{e^{-rT}\sum_n e^{-\lambda T}(\lambda T)^n/n!\,\Phi(\pm d_n)},
#' \eqn{d_n = (\log(S_0/K) + (r - q - \sigma^2/2 - \lambda\bar\kappa)T + nm)/\sqrt{\sigma^2T + ns^2}}:
#' given \eqn{n} jumps the log-price is normal. The sum stops at the count
#' whose Poisson upper tail is below 1e-300, so the terms left out add less
#' than that; its sensitivities are differenced as below. Merton's barrier
#' digitals have no closed form here and are refused.
#'
#' Bates: Heston's inversion of \eqn{M(z) = E[S_T^z]}, with
#' \eqn{\log M} Heston's plus \eqn{\lambda T(e^{zm + z^2s^2/2} - 1) -
#' z\lambda\bar\kappa T}, on the same line through the saddle point and
#' certified to the same 1e-9 (the jumps' part is finite for every \eqn{z},
#' so the strip of finite moments is Heston's). Measured against a
#' Gil-Pelaez inversion of the characteristic function in the form of
#' Albrecher et al. on the real line: 1e-8; at \eqn{\xi = 10^{-5}} it is
#' Merton's series to 1e-7 from strike 20 to 140. Its sensitivities are
#' differenced as below; barrier digitals under Bates are refused.
#'
#' @section Barrier digitals:
#' Continuously watched (Black-Scholes, log-price drift
#' \eqn{\nu = r - q - \sigma^2/2}): with \eqn{b} the log-distance to the
#' barrier, the one-touch probability is
#' \eqn{\Phi((-b + \nu T)/(\sigma\sqrt T)) + e^{2\nu b/\sigma^2}\Phi((-b - \nu T)/(\sigma\sqrt T))}
#' (reflection principle, for an upper barrier; a lower one by symmetry).
#' Paid at hit, the price is \eqn{E[e^{-r\tau}; \tau \le T]}, the same
#' formula with \eqn{\nu} replaced by \eqn{\mu = \sqrt{\nu^2 + 2r\sigma^2}}
#' and the factors \eqn{e^{(\nu \mp \mu) b/\sigma^2}}; when
#' \eqn{\nu^2 + 2r\sigma^2 < 0} (negative rates) it is the integral of the
#' discounted first-passage density, taken by quadrature. A no-touch
#' probability is one minus the touch probability when that is at most 1/2,
#' and otherwise the integral of the density of the paths that stay short of
#' the barrier (positive, so small no-touch probabilities keep their
#' relative accuracy). Measured: the touch probability and the at-hit price
#' agree with quadrature of the first-passage density to 5e-12 (the
#' quadrature's own accuracy) for probabilities down to 1e-30, and the
#' no-touch with the double no-touch whose other barrier is out of reach to
#' 3e-13, down to no-touch probabilities of 1e-15.
#'
#' Watched at the grid dates, the probability of a first crossing at each
#' date comes from the exact recursion of
#' `corvane:::one_touch_discrete_probability()` (relative error below 1e-6);
#' paid at hit, each date's crossing is discounted from that date. The
#' no-touch is one minus the touch probability, so its absolute error is
#' below 1e-6. Its cost grows about as `steps^1.5` (about 4 s at 1000 steps);
#' grids of more than 10000 dates are refused.
#'
#' A start already beyond the barrier (strictly; under continuous
#' monitoring a start at it too) is a touch at time 0: the one-touch pays 1
#' at once (at hit) or \eqn{e^{-rT}} (at expiry), the no-touch 0.
#'
#' @section Double no-touch:
#' The probability that the log-price stays strictly between the log-barriers
#' \eqn{l < 0 < u} (width \eqn{w = u - l}) over \eqn{[0, T]}, by one of two
#' series: the eigenfunction (sine) series, whose terms fall as
#' \eqn{e^{-\sigma^2\pi^2 n^2 T/(2w^2)}} and which converges fast for narrow
#' ranges and long maturities, or the image (reflection) series, whose terms
#' fall as \eqn{e^{-2n^2w^2/(\sigma^2 T)}} and which converges fast for wide
#' ones. The faster one is summed, the other as well when the first one's
#' rounding (bounded from the sizes of its terms) exceeds 1e-12 of the sum,
#' and the one with the smaller bound is kept; an error is raised when
#' neither is certified to 1e-10. Deep in a narrow range the sine series'
#' bound stays near 1e-14 of the probability (its first term dominates),
#' where the image series cancels; measured, the two series agree to 1e-14
#' where both are certified (probabilities 1e-2 to 1), and the sine series
#' matches a finite-difference solution at \eqn{P \approx 10^{-6}} to the
#' latter's own accuracy.
#'
#' @section Heston barrier digitals:
#' Under Heston a barrier digital is priced by the backward equation in
#' \eqn{x = \log(S/S_0)} and the variance \eqn{v},
#' \deqn{u_\tau = (r - q - v/2) u_x + \kappa(\theta - v) u_v + v u_{xx}/2 +
#' \rho\xi v u_{xv} + \xi^2 v u_{vv}/2 - r u,}
#' by the modified Craig-Sneyd alternating-direction scheme (Hundsdorfer-Verwer
#' is available internally) on non-uniform grids whose nodes gather at the
#' spot, the barriers, \eqn{v = 0} and \eqn{v_0}. A continuously watched
#' barrier is an edge of the domain, where the one-touch pays (1 at hit,
#' or the discounted 1 at expiry) and the no-touch nothing; barriers watched
#' at the grid dates are applied at each date, each node taking the share
#' of its cell inside the barriers; after the payoff and each date, two
#' implicit half steps damp the discontinuity. The time steps after the
#' payoff gather at its discontinuity; those between the grid dates of a
#' discretely watched barrier are equal. The solution is taken on grids
#' refined in turn (the levels 2, 3, 4, 6 and 8 times a base grid, at
#' most about 3e7 node-steps each, about 1.3 s), and the price is the
#' second-order extrapolation of the two finest.
#'
#' The result's details give `error_estimate`, an estimate of the absolute
#' error: the change of the extrapolations from one pair of levels to the
#' next (and its predicted next change, and the distance to the
#' extrapolation at the order the three finest levels show), plus the
#' change that a domain twice as wide makes. The refinement stops once the
#' estimate meets the target, a relative error of 1e-4 for prices of 1e-4
#' and more and 1e-3 below; also `order` (the observed order of
#' convergence), `grid` (the finest grid, log-price by variance by time
#' steps) and `levels`. Where the grids do not converge at a steady order
#' (between 1.5 and 3) or the estimate misses the target on the finest grid
#' the work allows, the status is `"not_converged"`: the price is kept, the
#' standard error and the interval are `NA`, and a warning says so. For a
#' one-touch paid at hit the detail `probability` is `NA`.
#'
#' The accuracy and time are measured by bench/heston_pde.R against the
#' transform on terminal digitals, against the Black-Scholes closed forms
#' where the variance is constant, against long simulation on skewed
#' barriers and beside QuantLib's finite-difference Heston engines (see the
#' `vignette("benchmarks")`): continuously watched barriers meet the target in
#' about a second down to P of a few 1e-6; the far tail (P near 1e-5 on a
#' terminal digital) and skewed barriers watched at the grid dates may end
#' `"not_converged"` within the work allowed.
#'
#' Sensitivities of a Heston barrier digital are the derivatives of the
#' solution at the start, extrapolated as the price is, and the rate
#' sensitivity by differences of the PDE.
#'
#' @inheritParams price_ams
#' @param option a contract made by [digital_option()], or a data frame of
#'   contracts, one per row (see Tables).
#' @param strike `NULL`, or a vector of strikes (barriers) to price `option`
#'   at, one row each (not for a range digital).
#' @param sensitivities `TRUE` to add delta, gamma, vega (Heston: the
#'   sensitivity to `v0`) and the rate sensitivity (see [sensitivities]):
#'   in closed form for the Black-Scholes terminal digitals, otherwise the
#'   exact price differentiated by extrapolated central differences (about
#'   1e-8 relative).
#' @section Tables:
#' Given a data frame of contracts (as [contract_grid()] makes, see there
#' for the columns) or a vector of `strike`s, `closed_form()` returns a data
#' frame with one row per contract: the contract's columns, then `method`,
#' `price`, `std_error`, `lower`, `upper`, `replicates`, `stop_reason`,
#' `elapsed`, `status`, `probability` and `formula`; its attribute `"results"` holds
#' the [corvane_price] results. A contract without a closed form stops the
#' call with an error that names its row.
#' @return A [corvane_price] with method `"closed form"`, standard error 0,
#'   and details `probability`, the undiscounted probability of the event
#'   (for a one-touch paid at hit, the probability of the touch by the
#'   maturity), and `formula`, which of the forms above gave it
#'   (`"Heston PDE"` with the details of Heston barrier digitals, whose
#'   status may be `"not_converged"`). For a data
#'   frame or a vector of strikes, a data frame (see Tables).
#' @references
#' Albrecher, H., Mayer, P., Schoutens, W. and Tistaert, J. (2007). The
#' little Heston trap. Wilmott Magazine, January, 83-92.
#'
#' Andersen, L. B. G. and Piterbarg, V. V. (2007). Moment explosions in
#' stochastic volatility models. Finance and Stochastics 11, 29-50.
#'
#' Lord, R. and Kahl, C. (2010). Complex logarithms in Heston-like models.
#' Mathematical Finance 20, 671-694.
#'
#' Lee, R. W. (2004). Option pricing by transform methods: extensions,
#' unification, and error control. Journal of Computational Finance 7(3),
#' 51-86.
#'
#' Borodin, A. N. and Salminen, P. (2002). Handbook of Brownian Motion:
#' Facts and Formulae, 2nd ed. Birkhaeuser (first passage and the killed
#' densities on an interval, formulas 1.1.4 and 1.15.4 of part II).
#' @seealso [price_ams()], [price_mc()], [contract_grid()]
#' @examples
#' opt <- digital_option("terminal", "above", strike = 250)
#' closed_form(opt, black_scholes(spot = 100, rate = 0.01, sigma = 0.2))
#' closed_form(opt, heston(spot = 100, rate = 0.01, rho = -0.5))
#' # a Heston double no-touch, by the PDE
#' closed_form(digital_option("range", "inside", strike = c(90, 115), maturity = 0.5,
#'                            monitoring = "continuous"),
#'             heston(spot = 100, rate = 0.01, rho = -0.5))
#' # an FX one-touch paid at hit, and a double no-touch
#' fx <- black_scholes(spot = 1.08, rate = 0.045, sigma = 0.08, dividend = 0.03)
#' closed_form(digital_option("maximum", "above", strike = 1.15, maturity = 0.5,
#'                            monitoring = "continuous", payment = "hit"), fx)
#' closed_form(digital_option("range", "inside", strike = c(1.03, 1.13), maturity = 0.5,
#'                            monitoring = "continuous"), fx)
#' # one row per strike
#' closed_form(opt, black_scholes(spot = 100, rate = 0.01, sigma = 0.2),
#'             strike = c(150, 200, 250))
#' @export
closed_form <- function(option, model, strike = NULL, sensitivities = FALSE) {
  model <- check_model(model)
  sensitivities <- check_flag(sensitivities, "sensitivities")
  if (!is.data.frame(option)) check_arithmetic(check_option(option), model, simulated = FALSE)
  if (is.data.frame(option)) {
    if (!is.null(strike)) fail_argument("strike", "NULL when `option` is a data frame")
    return(closed_form_table(contract_rows(option), model))
  }
  option <- check_option(option)
  if (!is.null(strike)) {
    check_strikes(strike, option)
    return(closed_form_table(contract_rows(contract_grid(option, strike = strike)), model))
  }
  check_closed_form(option, model)
  priced <- price_closed_form(option, model)
  result <- priced$result
  if (sensitivities) result$sensitivities <- closed_form_sensitivities(option, model, priced$value)
  warn_status(result)
}

# ---- Sensitivities ------------------------------------------------------------------

# The derivatives of the closed form in the spot, the volatility (Heston: v0)
# and the rate. Where the model has no formula for them (a Black-Scholes
# terminal digital has), they are central differences of the exact price,
# extrapolated (Richardson) from steps h and h / 2, so that their error is of
# order h^4 plus the price's own rounding over h: about 1e-8 relative.
#' @export
closed_form_sensitivities.default <- function(option, model, value) {
  exact <- function(parameter, value) {
    bumped <- model
    bumped[[parameter]] <- value
    closed_form_value(option, check_model(bumped))$price
  }
  first <- function(parameter) richardson_first(function(x) exact(parameter, x), model[[parameter]])
  gamma <- richardson_second(function(x) exact("spot", x), model$spot)
  sensitivity_table(c(first("spot"), gamma, first(volatility_parameter(model)), first("rate")),
                    rep(0, 4), model)
}

relative_step <- function(x) 1e-3 * max(abs(x), 1e-4)

richardson_first <- function(f, x) {
  h <- relative_step(x)
  central <- function(h) (f(x + h) - f(x - h)) / (2 * h)
  (4 * central(h / 2) - central(h)) / 3
}

richardson_second <- function(f, x) {
  h <- 10 * relative_step(x)
  f0 <- f(x)
  central <- function(h) (f(x + h) - 2 * f0 + f(x - h)) / h^2
  (4 * central(h / 2) - central(h)) / 3
}

# delta = s D phi(d2) / (S sigma sqrt(T)), gamma = -s D phi(d2) d1 /
# (S^2 sigma^2 T), vega = -s D phi(d2) d1 / sigma, rate = -T price +
# s D phi(d2) sqrt(T) / sigma, with s the side's sign and d1 = d2 + sigma sqrt(T).
bs_terminal_sensitivities <- function(option, model, price) {
  T <- option$maturity
  sigma <- model$sigma
  S <- model$spot
  s <- side_sign(option)
  D <- exp(-model$rate * T)
  d2 <- (log(S / option$strike) + (model_drift(model) - sigma^2 / 2) * T) / (sigma * sqrt(T))
  d1 <- d2 + sigma * sqrt(T)
  density <- D * stats::dnorm(d2)
  sensitivity_table(c(s * density / (S * sigma * sqrt(T)),
                      -s * density * d1 / (S^2 * sigma^2 * T),
                      -s * density * d1 / sigma,
                      -T * price + s * density * sqrt(T) / sigma),
                    rep(0, 4), model)
}

check_strikes <- function(strike, option) {
  if (option$statistic == "range") {
    fail_argument("strike", "NULL for a range digital (price several ranges as a data frame of contracts)")
  }
  if (!(is.numeric(strike) && length(strike) >= 1L && !anyNA(strike) && all(is.finite(strike)) &&
        all(strike > 0))) {
    fail_argument("strike", "NULL or a vector of finite strikes > 0")
  }
}

# Refuses the contracts that have no closed form here, naming those that do.
check_closed_form <- function(option, model) {
  if (option$statistic == "average") {
    fail_argument("option", "a terminal, one-touch, no-touch or range digital (an average digital has no closed form)")
  }
  check_own_closed_form(option, model)
}

# The result of a closed form and the value it was made from (which the
# sensitivities take, so that a numerical solution is not solved again); a
# form that can fail to meet its accuracy (the Heston PDE) gives its status,
# reason and details of its own.
price_closed_form <- function(option, model) {
  started <- proc.time()[["elapsed"]]
  value <- closed_form_value(option, model)
  elapsed <- proc.time()[["elapsed"]] - started
  result <- new_price_result(value$price, 0, "closed form", option, model, elapsed,
                             details = c(list(probability = value$probability,
                                              formula = value$formula),
                                         value$details),
                             status = if (is.null(value$status)) "ok" else value$status,
                             reason = value$reason)
  list(result = result, value = value)
}

# Every row is checked to have a closed form before the first is priced.
closed_form_table <- function(rows, model) {
  by_contract_row(rows$options, function(option) check_closed_form(option, model))
  results <- by_contract_row(rows$options, function(option) price_closed_form(option, model)$result)
  warn_status(contract_table(rows$frame, results, details = c("probability", "formula")))
}

# The closed form of a payment of 1 at maturity if the event, of this
# probability, happens (closed_form_value() of R/models.R), with the name of
# the formula.
paid_at_expiry <- function(probability, formula, option, model) {
  list(price = exp(-model$rate * option$maturity) * probability, probability = probability,
       formula = formula)
}

bs_terminal_probability <- function(option, model) {
  T <- option$maturity
  sigma <- model$sigma
  d2 <- (log(model$spot / option$strike) + (model_drift(model) - sigma^2 / 2) * T) / (sigma * sqrt(T))
  stats::pnorm(d2, lower.tail = option$side == "above")
}

# ---- Single barriers under Black-Scholes ------------------------------------------

# The barrier of a maximum digital is crossed upwards, of a minimum downwards.
barrier_walk <- function(option, model) {
  upward_barrier(model$spot, option$strike, model_drift(model), model$sigma,
                 if (option$statistic == "maximum") "above" else "below")
}

bs_continuous_barrier <- function(option, model, discount) {
  walk <- barrier_walk(option, model)
  sigma <- model$sigma; T <- option$maturity
  touch <- if (walk$distance <= 0) 1 else continuous_touch(walk$distance, walk$drift, sigma, T)
  if (is_no_touch(option)) {
    none <- if (touch <= 0.5 || walk$distance <= 0) 1 - touch
            else continuous_no_touch(walk$distance, walk$drift, sigma, T)
    return(list(price = discount * none, probability = none, formula = "reflection"))
  }
  if (option$payment == "expiry") {
    return(list(price = discount * touch, probability = touch, formula = "reflection"))
  }
  price <- if (walk$distance <= 0) 1 else continuous_touch_at_hit(walk$distance, walk$drift, sigma, T, model$rate)
  list(price = price, probability = touch, formula = "reflection")
}

# P(max_{t <= T} (nu t + sigma W_t) >= b) for b > 0.
continuous_touch <- function(b, nu, sigma, T) {
  s <- sigma * sqrt(T)
  stats::pnorm((nu * T - b) / s) +
    exp(2 * nu * b / sigma^2 + stats::pnorm((-b - nu * T) / s, log.p = TRUE))
}

# P(max_{t <= T} (nu t + sigma W_t) < b) for b > 0: the integral over the end
# point, y = (b - X_T) / (sigma sqrt T) > 0, of its normal density times the
# probability 1 - exp(-2 beta y) that the bridge to it stays below b,
# beta = b / (sigma sqrt T). The normal density is factored as
# dnorm(x1) exp(x1 y - y^2 / 2), x1 = (b - nu T) / (sigma sqrt T).
continuous_no_touch <- function(b, nu, sigma, T) {
  s <- sigma * sqrt(T)
  x1 <- (b - nu * T) / s
  beta <- b / s
  integrand <- function(y) exp(x1 * y - y^2 / 2) * -expm1(-2 * beta * y)
  stats::dnorm(x1) * positive_integral(integrand, 1 / (abs(x1) + 1))
}

# E[exp(-r tau); tau <= T] for the first passage tau of nu t + sigma W_t at
# b > 0: by the change of drift to mu = sqrt(nu^2 + 2 r sigma^2), under which
# exp(-r tau) is the likelihood ratio; when nu^2 + 2 r sigma^2 < 0, by
# quadrature of the discounted first-passage density
# b / (sigma sqrt(2 pi t^3)) exp(-(b - nu t)^2 / (2 sigma^2 t) - r t).
continuous_touch_at_hit <- function(b, nu, sigma, T, rate) {
  square <- nu^2 + 2 * rate * sigma^2
  s <- sigma * sqrt(T)
  if (square >= 0) {
    mu <- sqrt(square)
    return(exp((nu - mu) * b / sigma^2 + stats::pnorm((mu * T - b) / s, log.p = TRUE)) +
             exp((nu + mu) * b / sigma^2 + stats::pnorm((-b - mu * T) / s, log.p = TRUE)))
  }
  density <- function(t) {
    b / (sigma * sqrt(2 * pi * t^3)) * exp(-(b - nu * t)^2 / (2 * sigma^2 * t) - rate * t)
  }
  positive_integral(density, min(T, (b / sigma)^2), upper = T)
}

# The integral of a positive integrand over [0, upper], split at `knee` (the
# scale on which it lives), to a relative error near 1e-13.
positive_integral <- function(integrand, knee, upper = Inf) {
  knee <- min(knee, upper)
  pieces <- list(c(0, knee), c(knee, upper))
  sum(vapply(pieces, function(piece) {
    if (piece[1] >= piece[2]) return(0)
    stats::integrate(integrand, piece[1], piece[2], rel.tol = 1e-13, abs.tol = 0,
                     subdivisions = 1000L, stop.on.error = FALSE)$value
  }, numeric(1)))
}

# The recursion's cost grows about as steps^1.5 (4 s at 1000 steps, 12 s at
# 2000 on the machine it was measured on); beyond this it would run for hours
# and hold a vector of every date's crossing.
discrete_barrier_max_steps <- 10000L

bs_discrete_barrier <- function(option, model, discount) {
  steps <- option$steps
  if (steps > discrete_barrier_max_steps) {
    fail_argument("steps", sprintf(paste0(
      "at most %d for the exact price of a barrier watched at the grid dates (%s given); ",
      "price it with monitoring = \"continuous\" or by simulation"),
      discrete_barrier_max_steps, format(steps)))
  }
  walk <- barrier_walk(option, model)
  if (walk$distance < 0) {
    crossings <- c(1, numeric(steps))   # at the start date
  } else {
    dt <- option$maturity / steps
    crossings <- c(0, killed_walk_crossing(walk$distance, walk$drift * dt, model$sigma * sqrt(dt),
                                           steps, resolution = 12L))
  }
  touch <- min(sum(crossings), 1)
  formula <- "discrete monitoring recursion"
  if (is_no_touch(option)) return(list(price = discount * (1 - touch), probability = 1 - touch, formula = formula))
  if (option$payment == "expiry") return(list(price = discount * touch, probability = touch, formula = formula))
  dates <- (0:steps) * option$maturity / steps
  list(price = sum(exp(-model$rate * dates) * crossings), probability = touch, formula = formula)
}

# ---- The double no-touch ---------------------------------------------------------

# Relative rounding a range series is trusted to, and the error it must meet.
range_trusted_rounding <- 1e-12
range_rel_tol <- 1e-10

bs_range_probability <- function(option, model) {
  lower <- log(option$strike[1] / model$spot)
  upper <- log(option$strike[2] / model$spot)
  if (lower >= 0 || upper <= 0) return(0)
  sigma <- model$sigma; T <- option$maturity
  range <- list(lower = lower, upper = upper, width = upper - lower, sigma = sigma, T = T,
                nu = model_drift(model) - sigma^2 / 2)
  narrow <- sigma^2 * T / range$width^2 > 2 / pi   # where the sine terms fall the faster
  series <- if (narrow) list(range_sine_series, range_image_series) else list(range_image_series, range_sine_series)
  best <- series[[1]](range)
  if (best$rounding > range_trusted_rounding * best$value) {
    other <- series[[2]](range)
    if (other$rounding < best$rounding) best <- other
  }
  # (a series whose every term underflows is certified to be 0)
  if (!(best$value >= 0 && best$rounding <= range_rel_tol * best$value)) {
    stop(sprintf(paste("the double no-touch series cannot certify the probability of staying in",
                       "(%s, %s) (spot %s, sigma %s, drift %s, maturity %s): its rounding %.2g",
                       "exceeds %.0e of its value %.3g"),
                 format(option$strike[1]), format(option$strike[2]), format(model$spot),
                 format(sigma), format(model_drift(model)), format(T), best$rounding,
                 range_rel_tol, best$value), call. = FALSE)
  }
  min(best$value, 1)
}

# A sum of terms given as sign * exp(log_size), with the rounding bound of
# the summation.
signed_sum <- function(sign, log_size) {
  size <- exp(log_size)
  list(value = sum(sign * size), rounding = 8 * .Machine$double.eps * length(size) * sum(size))
}

# Eigenfunction series, with a = nu / sigma^2, y0 = -lower, k_n = n pi / w:
#   sum_n 2 k_n sin(k_n y0) / (w (a^2 + k_n^2)) (e^{-a y0} - (-1)^n e^{a (w - y0)})
#         e^{-sigma^2 (a^2 + k_n^2) T / 2},
# summed until the factor e^{-sigma^2 k_n^2 T / 2} has fallen by e^{-46}.
range_sine_series <- function(range) {
  with(range, {
    s2 <- sigma^2 * T
    terms <- ceiling(sqrt(1 + 92 * width^2 / (pi^2 * s2)))
    if (terms > 1e6) return(list(value = NA_real_, rounding = Inf))
    n <- seq_len(terms)
    k <- n * pi / width
    a <- nu / sigma^2
    y0 <- -lower
    weight <- 2 * k * sine_at_start(n, lower, upper) / (width * (a^2 + k^2))
    decay <- -(a^2 + k^2) * s2 / 2
    signed_sum(c(sign(weight), -(-1)^n * sign(weight)),
               c(log(abs(weight)) - a * y0 + decay, log(abs(weight)) + a * (width - y0) + decay))
  })
}

# sin(n pi y0 / w), y0 = -lower, from the barrier nearer the start: near the
# upper barrier it is -(-1)^n sin(n pi upper / w), so that the argument is
# reduced exactly (sinpi) from a fraction taken without cancellation.
sine_at_start <- function(n, lower, upper) {
  width <- upper - lower
  if (-lower <= upper) sinpi(n * (-lower / width)) else -(-1)^n * sinpi(n * (upper / width))
}

# Image series: the killed density of the driftless walk as images of the
# normal density reflected in both barriers, times the drift's likelihood
# ratio e^{a x - a^2 sigma^2 T / 2}, integrated over (lower, upper):
#   sum_n e^{2 n w a} D(lower - 2 n w, upper - 2 n w)
#       - e^{2 a (upper - n w)} D(lower - 2 upper + 2 n w, -upper + 2 n w),
# D(x, y) = Phi((y - nu T) / s) - Phi((x - nu T) / s), s = sigma sqrt T.
range_image_series <- function(range) {
  with(range, {
    s <- sigma * sqrt(T)
    reach <- ceiling((width + abs(nu * T) + s * sqrt(92)) / (2 * width)) + 1
    n <- -reach:reach
    a <- nu / sigma^2
    shift <- nu * T
    direct <- log_pnorm_between((lower - 2 * n * width - shift) / s, (upper - 2 * n * width - shift) / s)
    image <- log_pnorm_between((lower - 2 * upper + 2 * n * width - shift) / s,
                               (2 * n * width - upper - shift) / s)
    signed_sum(rep(c(1, -1), each = length(n)),
               c(2 * n * width * a + direct, 2 * a * (upper - n * width) + image))
  })
}

# log(Phi(y) - Phi(x)) for x < y, from the tail on the side of the interval.
log_pnorm_between <- function(x, y) {
  out <- numeric(length(x))
  right <- x >= 0
  left <- y <= 0
  middle <- !right & !left
  tail_x <- stats::pnorm(x[right], lower.tail = FALSE, log.p = TRUE)
  tail_y <- stats::pnorm(y[right], lower.tail = FALSE, log.p = TRUE)
  out[right] <- tail_x + log(-expm1(tail_y - tail_x))
  head_y <- stats::pnorm(y[left], log.p = TRUE)
  head_x <- stats::pnorm(x[left], log.p = TRUE)
  out[left] <- head_y + log(-expm1(head_x - head_y))
  out[middle] <- log1p(-(stats::pnorm(y[middle], lower.tail = FALSE) + stats::pnorm(x[middle])))
  out
}
