# The Heston terminal digital by inversion of the moment generating function
# of the log-price, along a line through the saddle point of the integrand.

# Relative error that every Heston probability is certified to (checked on
# each integral from its own error budget; see heston_probability()).
heston_rel_tol <- 1e-9

# ---- Complex helpers ------------------------------------------------------------

# exp(z) - 1 without cancellation for small z.
complex_expm1 <- function(z) {
  x <- Re(z)
  y <- Im(z)
  complex(real = expm1(x) * cos(y) - 2 * sin(y / 2)^2, imaginary = exp(x) * sin(y))
}

# Principal log(1 + w) without cancellation for small w.
complex_log1p <- function(w) {
  x <- Re(w)
  y <- Im(w)
  complex(real = 0.5 * log1p(2 * x + x * x + y * y), imaginary = atan2(y, 1 + x))
}

# (1 - exp(-x)) / x, by its series near 0.
one_minus_exp_ratio <- function(x) {
  small <- Mod(x) < 1e-4
  out <- -complex_expm1(-x) / ifelse(small, 1, x)
  out[small] <- (1 - x / 2 * (1 - x / 3 * (1 - x / 4)))[small]
  out
}

# log(1 + y) / y, 1 at y = 0.
log1p_ratio <- function(y) {
  out <- complex_log1p(y) / ifelse(y == 0, 1, y)
  out[y == 0] <- 1
  out
}

# ---- The moment generating function ---------------------------------------------

# log E[exp(z log S_T)] for complex z (vectorised), with
# b = kappa - rho xi z, d = sqrt(b^2 - xi^2 (z^2 - z)) (Re d >= 0):
#   z (log S0 + (r - q) T) + kappa theta (m T - 2 L / xi^2) + v0 (z^2 - z) s / (1 + xi^2 m s),
# where m = (b - d) / xi^2, s = (1 - exp(-dT)) / (2d) and L = log(1 + xi^2 m s)
# is the logarithm of q(t) = 1 + xi^2 m s(t) followed continuously from
# q(0) = 1 along t in [0, T]: the solution of the Riccati equations of the
# affine model (Albrecher et al., 2007, in a form whose every quantity stays
# accurate as xi, d or the distance to z = 0, 1 go to zero).
# m is taken from whichever of b + d and b - d is the larger, with
# (b + d) (b - d) = xi^2 (z^2 - z), so that neither cancels.
heston_log_mgf <- function(z, model, maturity) {
  z <- as.complex(z)
  kappa <- model$kappa; xi <- model$xi; T <- maturity
  zz <- z * z - z
  b <- kappa - model$rho * xi * z
  d <- sqrt(b * b - xi^2 * zz)
  plus <- b + d
  minus <- b - d
  direct <- Mod(minus) > Mod(plus)
  minus[!direct] <- xi^2 * zz[!direct] / plus[!direct]
  plus[direct] <- xi^2 * zz[direct] / minus[direct]
  m <- minus / xi^2
  s <- T / 2 * one_minus_exp_ratio(d * T)
  y <- xi^2 * m * s
  turns <- branch_turns(d, minus / plus, T, y)
  variance_term <- zz * s / (1 + y)
  level_term <- m * T - 2 * m * s * log1p_ratio(y) - 4i * pi * turns / xi^2
  z * (log(model$spot) + (model$rate - model$dividend) * T) +
    model$kappa * model$theta * level_term + model$v0 * variance_term
}

# The whole turns to add to the principal log(1 + y) = log q(T) so that it is
# the logarithm followed continuously along t in [0, T] (Kahl and Jaeckel's
# rotation count). q(t) / q(inf) = w(t) = 1 - g exp(-dt), g = (b - d)/(b + d),
# winds round 1 on a spiral of radius |g| exp(-Re(d) t) and angle
# arg(-g) - Im(d) t; it crosses the cut of the logarithm, the negative reals,
# only where that angle passes pi while the radius exceeds 1, which happens
# for t below log|g| / Re d and only when |g| > 1.
branch_turns <- function(d, g, T, y) {
  out <- numeric(length(d))
  spiral <- Mod(g) > 1 & Re(d) > 0
  if (!any(spiral)) return(out)
  d <- d[spiral]; g <- g[spiral]
  reach <- pmin(T, log(Mod(g)) / Re(d))
  start <- Arg(-g)
  omega <- Im(d)
  edge <- (start - omega * reach - pi) / (2 * pi)
  crossings <- ifelse(omega > 0, -pmax(0, -1 - floor(edge)), pmax(0, ceiling(edge)))
  # log w(T) - log w(0), followed along t, against the principal log q(T)
  followed <- Arg(1 - g * exp(-d * T)) - Arg(1 - g) + 2 * pi * crossings
  out[spiral] <- round((followed - Im(complex_log1p(y[spiral]))) / (2 * pi))
  out
}

# ---- The strip of finite moments -------------------------------------------------

# The time at which E[S_t^a] becomes infinite, for real a outside [0, 1]
# (Andersen and Piterbarg, 2007): with b = kappa - rho xi a and
# D = b^2 - xi^2 a (a - 1), infinite when D >= 0 and b > 0; otherwise
# log((-b + g)/(-b - g)) / g with g = sqrt(D) when D > 0,
# 2 / (-b) when D = 0, and 2 atan2(g, -b) / g with g = sqrt(-D) when D < 0.
moment_explosion_time <- function(a, model) {
  xi <- model$xi
  b <- model$kappa - model$rho * xi * a
  D <- b * b - xi^2 * a * (a - 1)
  if (D >= 0 && b > 0) return(Inf)
  if (D > 0) {
    g <- sqrt(D)
    return(log1p(2 * g / (-b - g)) / g)
  }
  if (D == 0) return(2 / -b)
  g <- sqrt(-D)
  2 * atan2(g, -b) / g
}

# The edge of the strip of finite moments at the maturity on the side `side`
# (+1 beyond 1, -1 below 0): where the explosion time, decreasing away from
# [0, 1], falls to the maturity. Found by bisection on a bracket grown by
# doubling.
moment_strip_edge <- function(model, maturity, side) {
  inner <- if (side > 0) 1 else 0
  finite <- function(a) moment_explosion_time(a, model) > maturity
  step <- 1
  while (finite(inner + side * step)) {
    step <- 2 * step
    if (step > 1e100) return(side * Inf)
  }
  low <- step / 2; high <- step
  if (step == 1) low <- 0
  for (i in 1:200) {
    mid <- (low + high) / 2
    if (mid == low || mid == high) break
    if (finite(inner + side * mid)) low <- mid else high <- mid
  }
  inner + side * low
}

# ---- The inversion ---------------------------------------------------------------

# The undiscounted probability of a Heston terminal digital's event: the
# smaller of the two tails by its own integral, the other as one minus it.
heston_terminal_probability <- function(option, model) {
  above <- heston_tail(option, model, +1)
  if (above <= 0.5) return(if (option$side == "above") above else 1 - above)
  below <- heston_tail(option, model, -1)
  if (option$side == "below") below else 1 - below
}

# P(s (log S_T - log K) > 0) by the Bromwich integral along Re z = alpha, with
# alpha of the sign s:
#   (1 / pi) int_0^Inf Re[s M(alpha + iu) e^{-(alpha + iu) k} / (alpha + iu)] du.
# alpha minimises the integrand at u = 0 over the strip, where the integrand
# is then largest and does not oscillate; it is scaled to 1 there, so that a
# probability of any size is integrated as a number of order one rather than
# as a difference of two numbers near 1/2.
heston_tail <- function(option, model, side) {
  T <- option$maturity
  k <- log(option$strike)
  exponent <- function(z) heston_log_mgf(z, model, T) - z * k
  alpha <- heston_saddle(exponent, moment_strip_edge(model, T, side), side)
  scale <- Re(exponent(alpha))
  integrand <- function(u) {
    z <- complex(real = alpha, imaginary = u)
    exp(exponent(z) - scale) * alpha / z
  }
  integral <- heston_line_integral(integrand, option, model)
  exp(scale) * integral / (pi * abs(alpha))
}

# The minimiser of Re(exponent(alpha)) - log|alpha| over the open interval
# between 0 and `edge`, searched on log|alpha| (the function is convex in
# alpha, so unimodal in log|alpha|). The search stays a millionth inside the
# edge, where the moment generating function is still evaluated accurately.
heston_saddle <- function(exponent, edge, side) {
  top <- log(min(abs(edge) * (1 - 1e-6), 1e12))
  height <- function(t) Re(exponent(side * exp(t))) - t
  t <- stats::optimize(height, c(-20, top), tol = 1e-7)$minimum
  side * exp(t)
}

# int_0^Inf Re(integrand(u)) du, the integrand being 1 at u = 0 and of
# modulus at most about 1, on panels that double in width from the scale on
# which the integrand's modulus first halves. The integral is accepted only
# when its error budget is below heston_rel_tol of its value: the panels'
# quadrature errors, the rounding of an integrand whose modulus integrates to
# `mass` (the cancellation of its oscillation), and the tail beyond the last
# panel, bounded by the modulus there decaying at least geometrically per
# panel. Otherwise an error says what failed.
heston_line_integral <- function(integrand, option, model) {
  modulus <- function(u) Mod(integrand(u))
  probe <- 2^(-30:60)
  start <- probe[which(modulus(probe) < 0.5)[1]]
  if (is.na(start)) heston_failure(option, model, "the integrand does not decay")
  bounds <- c(0, start * 2^(0:80))
  total <- 0; error <- 0; mass <- 0; last <- Inf
  for (j in seq_len(length(bounds) - 1L)) {
    lo <- bounds[j]; hi <- bounds[j + 1L]
    panel_mass <- stats::integrate(modulus, lo, hi, rel.tol = 1e-6, subdivisions = 1000L,
                                   stop.on.error = FALSE)$value
    panel <- stats::integrate(function(u) Re(integrand(u)), lo, hi, rel.tol = 1e-13,
                              abs.tol = 1e-15 * max(mass, panel_mass), subdivisions = 2000L,
                              stop.on.error = FALSE)
    if (!panel$message %in% c("OK", "roundoff error was detected")) {
      heston_failure(option, model, paste("the quadrature failed:", panel$message))
    }
    total <- total + panel$value
    error <- error + panel$abs.error
    mass <- mass + panel_mass
    if (j > 2L && panel_mass < 0.25 * last && panel_mass < 1e-3 * heston_rel_tol * abs(total)) {
      budget <- error + 1e-14 * mass + panel_mass
      if (total > 0 && budget <= heston_rel_tol * total) return(total)
      heston_failure(option, model, sprintf(
        "the integral's error budget %.2g exceeds %.0e of its value %.3g (the integrand's modulus integrates to %.3g)",
        budget, heston_rel_tol, total, mass))
    }
    last <- panel_mass
  }
  heston_failure(option, model, "the integrand decays too slowly along the line of integration")
}

heston_failure <- function(option, model, why) {
  stop(sprintf(paste("the Heston closed form cannot certify the probability at strike %s,",
                     "maturity %s (v0 %s, rho %s, kappa %s, theta %s, xi %s, rate %s, dividend %s):",
                     "%s"),
               format(option$strike), format(option$maturity), format(model$v0),
               format(model$rho), format(model$kappa), format(model$theta), format(model$xi),
               format(model$rate), format(model$dividend), why), call. = FALSE)
}
