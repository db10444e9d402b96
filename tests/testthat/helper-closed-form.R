# Independent references for the closed forms.

# log E[exp(z log S_T)] under Heston by classical Runge-Kutta integration of
# the Riccati equations B' = (z^2 - z)/2 - (kappa - rho xi z) B + xi^2 B^2 / 2,
# A' = kappa theta B (no closed form, no complex logarithm).
riccati_log_mgf <- function(z, model, maturity, steps = 1000L) {
  z <- as.complex(z)
  quadratic <- (z * z - z) / 2
  b <- model$kappa - model$rho * model$xi * z
  slope <- function(B) quadratic - b * B + model$xi^2 * B^2 / 2
  A <- B <- 0 * z
  h <- maturity / steps
  for (i in seq_len(steps)) {
    k1 <- slope(B); k2 <- slope(B + h / 2 * k1); k3 <- slope(B + h / 2 * k2); k4 <- slope(B + h * k3)
    # A' = kappa theta B, integrated as part of the same Runge-Kutta system
    A <- A + model$kappa * model$theta * h / 6 *
      (B + 2 * (B + h / 2 * k1) + 2 * (B + h / 2 * k2) + (B + h * k3))
    B <- B + h / 6 * (k1 + 2 * k2 + 2 * k3 + k4)
  }
  z * (log(model$spot) + (model$rate - model$dividend) * maturity) + A + model$v0 * B
}

# P(s (log S_T - log K) > 0) by the trapezoidal rule with step h on the line
# Re z = alpha (of the sign s), out to u = h * nodes.
riccati_tail <- function(model, strike, maturity, alpha, h, nodes = 600L) {
  u <- h * (0:nodes)
  z <- complex(real = alpha, imaginary = u)
  f <- Re(sign(alpha) * exp(riccati_log_mgf(z, model, maturity) - z * log(strike)) / z)
  h * (sum(f) - f[1] / 2) / pi
}

# P(first passage of nu t + sigma W_t at b > 0 by T), and discounted at rate r
# from the passage, by quadrature of the first-passage (inverse Gaussian)
# density in time.
first_passage_integral <- function(b, nu, sigma, T, rate = 0) {
  density <- function(t) b / (sigma * sqrt(2 * pi * t^3)) * exp(-(b - nu * t)^2 / (2 * sigma^2 * t) - rate * t)
  integrate(density, 0, T, rel.tol = 1e-12, subdivisions = 1000L)$value
}

# P(l < nu t + sigma W_t < u for all t <= T), from 0, by finite differences:
# the backward equation's generator on `nodes` interior points (central
# differences, zero at the barriers), exponentiated exactly in time through
# its eigendecomposition, read off at the start.
range_finite_difference <- function(lower, upper, nu, sigma, T, nodes = 400L) {
  h <- (upper - lower) / (nodes + 1)
  x <- lower + h * seq_len(nodes)
  diffusion <- sigma^2 / (2 * h^2)
  advection <- nu / (2 * h)
  G <- diag(-2 * diffusion, nodes)
  G[cbind(1:(nodes - 1), 2:nodes)] <- diffusion + advection
  G[cbind(2:nodes, 1:(nodes - 1))] <- diffusion - advection
  e <- eigen(G)
  survival <- Re(e$vectors %*% (exp(e$values * T) * solve(e$vectors, rep(1, nodes))))
  stats::approx(x, survival, xout = 0)$y
}
