# Closed-form prices of the terminal digitals: the continuous-time values that
# the discretised simulations converge to.

#' Closed-form price of a terminal digital
#'
#' The price of the cash-or-nothing digital that pays 1 when the price at
#' maturity is above (or below) the strike, in continuous time:
#'
#' * Black-Scholes: \eqn{e^{-rT}\Phi(\pm d_2)} with
#'   \eqn{d_2 = (\log(S_0/K) + (r - \sigma^2/2)T)/(\sigma\sqrt T)}.
#' * Heston: \eqn{e^{-rT} P(\pm(\log S_T - \log K) > 0)} from the
#'   characteristic function of \eqn{\log S_T}, in the form of Albrecher,
#'   Mayer, Schoutens and Tistaert (2007) that stays on the principal branch
#'   of the complex logarithm. The inversion integral is taken along a line
#'   shifted into the strip where the moment generating function is finite,
#'   at the saddle point of \eqn{M(\alpha) e^{-\alpha \log K}}, so that a
#'   small probability is integrated directly rather than obtained as the
#'   difference of two numbers near 1/2; it stays accurate to probabilities
#'   far below 1e-10.
#'
#' The simulated prices are of a discretised model (the Heston schemes
#' especially), so they converge to these values as `steps` grows; the
#' monitoring grid plays no part in a terminal digital under Black-Scholes,
#' whose simulation is exact.
#'
#' @inheritParams price_ams
#' @param option a terminal contract made by [digital_option()].
#' @return A [corvane_price] with method `"closed form"`, standard error 0,
#'   and detail `probability`, the undiscounted probability of the event.
#' @references Albrecher, H., Mayer, P., Schoutens, W. and Tistaert, J. (2007).
#'   The little Heston trap. Wilmott Magazine, January, 83-92.
#' @seealso [price_ams()], [price_mc()]
#' @examples
#' opt <- digital_option("terminal", "above", strike = 250)
#' closed_form(opt, black_scholes(spot = 100, rate = 0.01, sigma = 0.2))
#' closed_form(opt, heston(spot = 100, rate = 0.01, rho = -0.5))
#' @export
closed_form <- function(option, model) {
  option <- check_option(option)
  model <- check_model(model)
  if (!is_terminal(option)) {
    fail_argument("option", "a terminal digital (closed forms exist only for those)")
  }
  started <- proc.time()[["elapsed"]]
  probability <- if (is_heston(model)) heston_probability(option, model)
                 else bs_probability(option, model)
  elapsed <- proc.time()[["elapsed"]] - started
  new_price_result(exp(-model$rate * option$maturity) * probability, 0, "closed form",
                   option, model, elapsed, details = list(probability = probability))
}

bs_probability <- function(option, model) {
  T <- option$maturity
  sigma <- model$sigma
  d2 <- (log(model$spot / option$strike) + (model$rate - sigma^2 / 2) * T) / (sigma * sqrt(T))
  stats::pnorm(d2, lower.tail = option$side == "above")
}

# log E[exp(z log S_T)] for complex z, in the form whose complex logarithm
# stays continuous: with b = kappa - rho xi z and
# d = sqrt(b^2 - xi^2 (z^2 - z)), g = (b - d) / (b + d),
# z (log S0 + r T) + kappa theta / xi^2 ((b - d) T - 2 log((1 - g e^{-dT}) / (1 - g)))
#   + v0 / xi^2 (b - d) (1 - e^{-dT}) / (1 - g e^{-dT}).
heston_log_mgf <- function(z, model, maturity) {
  kappa <- model$kappa; theta <- model$theta; xi <- model$xi
  b <- kappa - model$rho * xi * z
  d <- sqrt(b^2 - xi^2 * (z^2 - z))
  g <- (b - d) / (b + d)
  e <- exp(-d * maturity)
  z * (log(model$spot) + model$rate * maturity) +
    kappa * theta / xi^2 * ((b - d) * maturity - 2 * log((1 - g * e) / (1 - g))) +
    model$v0 / xi^2 * (b - d) * (1 - e) / (1 - g * e)
}

# The real moments E[S_T^a] are finite for every maturity while
# b(a) > 0 and b(a)^2 - xi^2 (a^2 - a) >= 0; the strip used stays inside
# nine tenths of that interval around 0 on the side asked for.
heston_moment_bound <- function(model, side) {
  kappa <- model$kappa; xi <- model$xi; rho <- model$rho
  # discriminant: kappa^2 + (xi^2 - 2 kappa rho xi) a - xi^2 (1 - rho^2) a^2
  A <- -xi^2 * (1 - rho^2); B <- xi^2 - 2 * kappa * rho * xi; C <- kappa^2
  roots <- if (abs(A) < 1e-14) -C / B else (-B + c(-1, 1) * sqrt(B^2 - 4 * A * C)) / (2 * A)
  if (rho != 0) roots <- c(roots, kappa / (rho * xi))
  bound <- if (side > 0) min(c(roots[roots > 0], 50)) else max(c(roots[roots < 0], -50))
  0.9 * bound
}

# P(s (log S_T - log K) > 0) by the Bromwich integral along Re z = alpha, with
# alpha of the sign s: (s / pi) int_0^Inf Re[M(alpha + iu) e^{-(alpha + iu) k} /
# (alpha + iu)] du. The integrand is scaled by its value at u = 0 so that the
# quadrature works on numbers of order one.
heston_probability <- function(option, model) {
  T <- option$maturity
  k <- log(option$strike)
  s <- side_sign(option)
  exponent <- function(alpha) Re(heston_log_mgf(complex(real = alpha), model, T)) - alpha * k
  bound <- heston_moment_bound(model, s)
  edge <- 0.05 * bound
  alpha <- stats::optimize(exponent, sort(c(edge, bound)))$minimum
  scale <- exponent(alpha)
  integrand <- function(u) {
    z <- complex(real = alpha, imaginary = u)
    Re(exp(heston_log_mgf(z, model, T) - z * k - scale) / z)
  }
  # A roundoff report means the quadrature reached the rounding level of the
  # integrand, which is all the accuracy there is to have.
  quadrature <- stats::integrate(integrand, 0, Inf, rel.tol = 1e-8, subdivisions = 1000L,
                                 stop.on.error = FALSE)
  if (!quadrature$message %in% c("OK", "roundoff error was detected")) {
    stop("the Heston inversion integral failed: ", quadrature$message, call. = FALSE)
  }
  s * exp(scale) * quadrature$value / pi
}
