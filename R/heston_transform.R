# The Heston terminal digital by inversion of the moment generating function
# of the log-price, along a line through the saddle point of the integrand.

# Relative error that every Heston probability is certified to (checked on
# each integral from its own error budget; see heston_line_integral()).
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
# where m = (b - d) / xi^2, s = (1 - exp(-dT)) / (2d) and L = log(1 + xi^2 m s):
# the solution of the Riccati equations of the affine model in the form of
# Albrecher et al. (2007), rewritten so that every quantity stays accurate as
# xi, d or the distance to z = 0, 1 go to zero. In that form the principal
# logarithm is the one followed continuously in time for every z whose real
# part lies in the strip of finite moments (Lord and Kahl, 2010), which is
# where it is evaluated.
# Where b - d is the smaller of b + d and b - d, it is taken as
# xi^2 (z^2 - z) / (b + d), so that it does not cancel.
heston_log_mgf <- function(z, model, maturity) {
  z <- as.complex(z)
  kappa <- model$kappa; xi <- model$xi; T <- maturity
  zz <- z * z - z
  b <- kappa - model$rho * xi * z
  d <- sqrt(b * b - xi^2 * zz)
  plus <- b + d
  minus <- b - d
  cancels <- Mod(minus) <= Mod(plus)
  minus[cancels] <- xi^2 * zz[cancels] / plus[cancels]
  m <- minus / xi^2
  s <- T / 2 * one_minus_exp_ratio(d * T)
  y <- xi^2 * m * s
  variance_term <- zz * s / (1 + y)
  level_term <- m * T - 2 * m * s * log1p_ratio(y)
  z * (log(model$spot) + (model$rate - model$dividend) * T) +
    model$kappa * model$theta * level_term + model$v0 * variance_term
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
# `log_mgf` is log E[S_T^z]: Heston's, or one with Heston's strip of finite
# moments (Bates's, R/bates.R).
heston_terminal_probability <- function(option, model, log_mgf = heston_log_mgf) {
  above <- heston_tail(option, model, +1, log_mgf)
  if (above <= 0.5) return(if (option$side == "above") above else 1 - above)
  below <- heston_tail(option, model, -1, log_mgf)
  # Each tail is certified to heston_rel_tol, so both cannot exceed 1/2 by more.
  if (below > 0.5 * (1 + 2 * heston_rel_tol)) {
    heston_failure(option, model, sprintf("the two tails %.10g and %.10g both exceed 1/2", above, below))
  }
  below <- min(below, 0.5)
  if (option$side == "below") below else 1 - below
}

# P(s (log S_T - log K) > 0) by the Bromwich integral along Re z = alpha, with
# alpha of the sign s:
#   (1 / pi) int_0^Inf Re[s M(alpha + iu) e^{-(alpha + iu) k} / (alpha + iu)] du.
# alpha minimises the integrand at u = 0 over the strip, where the integrand
# is then largest and does not oscillate; it is scaled to 1 there, so that a
# probability of any size is integrated as a number of order one rather than
# as a difference of two numbers near 1/2.
heston_tail <- function(option, model, side, log_mgf = heston_log_mgf) {
  T <- option$maturity
  k <- log(option$strike)
  exponent <- function(z) log_mgf(z, model, T) - z * k
  alpha <- heston_saddle(exponent, moment_strip_edge(model, T, side), side)
  scale <- Re(exponent(alpha))
  integrand <- function(u) {
    z <- complex(real = alpha, imaginary = u)
    exp(exponent(z) - scale) * alpha / z
  }
  # The rate at which the integrand's phase turns: d/du Im(exponent) is the
  # real derivative of Re(exponent), plus at most 1/|z| from the factor 1/z.
  frequency <- function(u) {
    z <- complex(real = alpha, imaginary = u)
    step <- 1e-6 * Mod(z)
    abs(Re(exponent(z + step) - exponent(z)) / step) + 1 / Mod(z)
  }
  # Chernoff: the probability is at most exp(scale); below the smallest
  # double it is 0.
  if (scale < log(.Machine$double.xmin)) return(0)
  integral <- heston_line_integral(integrand, frequency, option, model)
  exp(scale) * integral / (pi * abs(alpha))
}

# The minimiser of Re(exponent(alpha)) - log|alpha| over the open interval
# between 0 and `edge`, searched on log|alpha| (the function is convex in
# alpha, so unimodal in log|alpha|). The search stays a millionth inside the
# edge, where the moment generating function is still evaluated accurately.
heston_saddle <- function(exponent, edge, side) {
  top <- log(min(abs(edge) * (1 - 1e-6), 1e12))
  height <- function(t) Re(exponent(side * exp(t))) - t
  t <- stats::optimize(height, c(min(-20, top - 20), top), tol = 1e-7)$minimum
  side * exp(t)
}

# The Gauss-Kronrod 7-15 rule on [-1, 1] (Piessens et al., QUADPACK): the
# nodes, the Kronrod weights and the Gauss weights (0 at the nodes that only
# the Kronrod rule uses), symmetric about 0.
gauss_kronrod <- local({
  half_nodes <- c(0.991455371120812639, 0.949107912342758525, 0.864864423359769073,
                  0.741531185599394440, 0.586087235467691130, 0.405845151377397167,
                  0.207784955007898468)
  half_kronrod <- c(0.022935322010529225, 0.063092092629978553, 0.104790010322250184,
                    0.140653259715525919, 0.169004726639267903, 0.190350578064785410,
                    0.204432940075298892)
  half_gauss <- c(0, 0.129484966168869693, 0, 0.279705391489276668, 0, 0.381830050505118945, 0)
  list(nodes = c(-half_nodes, 0, rev(half_nodes)),
       kronrod = c(half_kronrod, 0.209482141084727828, rev(half_kronrod)),
       gauss = c(half_gauss, 0.417959183673469388, rev(half_gauss)))
})

# int_0^Inf Re(integrand(u)) du, the integrand being 1 at u = 0 and of
# modulus at most about 1. The line is cut into intervals short against
# everything the integrand varies on (a quarter of its local period of
# oscillation, the scale on which its modulus first halves, a twentieth of
# the distance from 0), which are integrated by the Gauss-Kronrod 7-15 rule
# a thousand at a time; an integrand that decays slowly while it oscillates
# (correlation near +-1, a small variance) is so integrated in full rather
# than left to an adaptive rule that runs out of subdivisions. The integral
# is accepted only when its error budget is below heston_rel_tol of its
# value: the Gauss-Kronrod error estimates, the rounding of an integrand whose
# modulus integrates to `mass` (the cancellation of its oscillation), and
# the tail beyond the last batch, bounded by the modulus there decaying at
# least geometrically from batch to batch. Otherwise an error says what
# failed.
heston_line_integral <- function(integrand, frequency, option, model) {
  probe <- 2^(-40:60)
  start <- probe[which(Mod(integrand(probe)) < 0.5)[1]]
  if (is.na(start)) heston_failure(option, model, slow_decay)
  # The curvature at u = 0 (the variance of the tilted law) can set a much
  # narrower scale than the half-width when that law has a wide component.
  step <- 1e-3 * start
  curvature <- 2 * (1 - Re(integrand(step))) / step^2
  start <- min(start, 1 / sqrt(max(curvature, 0)))
  rule <- gauss_kronrod
  count <- 1000L
  u <- 0; total <- 0; error <- 0; mass <- 0; last <- Inf; evaluations <- 0
  while (evaluations < 3e6) {
    ahead <- u + c(0, 0.5, 1, 2, 4) * (u + start)
    width <- min(pi / (2 * max(frequency(ahead))), start / 4 + u / 20)
    lo <- u + width * (seq_len(count) - 1)
    mid <- lo + width / 2
    nodes <- outer(rule$nodes * width / 2, mid, "+")
    values <- integrand(as.vector(nodes))
    evaluations <- evaluations + length(values)
    real <- matrix(Re(values), nrow = length(rule$nodes))
    kronrod <- colSums(rule$kronrod * real) * width / 2
    batch_mass <- sum(rule$kronrod * Mod(values)) * width / 2
    total <- total + sum(kronrod)
    error <- error + sum(kronrod_error(real, kronrod, width, rule))
    mass <- mass + batch_mass
    u <- u + count * width
    if (batch_mass < 0.25 * last && batch_mass < 1e-3 * heston_rel_tol * abs(total)) {
      budget <- error + 1e-14 * mass + batch_mass
      if (total > 0 && budget <= heston_rel_tol * total) return(total)
      heston_failure(option, model, sprintf(
        "the integral's error budget %.2g exceeds %.0e of its value %.3g (the integrand's modulus integrates to %.3g)",
        budget, heston_rel_tol, total, mass))
    }
    last <- batch_mass
  }
  heston_failure(option, model, slow_decay)
}

# QUADPACK's error estimate of each interval's Kronrod value from its
# difference to the Gauss value, relative to the integrand's variation
# over the interval (the estimate that stats::integrate() reports).
kronrod_error <- function(real, kronrod, width, rule) {
  gauss <- colSums(rule$gauss * real) * width / 2
  spread <- colSums(rule$kronrod * abs(real - rep(kronrod / width, each = nrow(real)))) * width / 2
  ratio <- ifelse(spread > 0, 200 * abs(kronrod - gauss) / spread, 0)
  spread * pmin(1, ratio^1.5)
}

slow_decay <- paste("the integrand decays too slowly along the line of integration",
                    "(the law of log S_T is near one with an edge or an atom: a correlation",
                    "near -1 or 1, or a variance that stays near 0, as with v0 near 0 and",
                    "2 kappa theta / xi^2 small)")

heston_failure <- function(option, model, why) {
  stop(sprintf(paste("the Heston closed form cannot certify the probability at strike %s,",
                     "maturity %s (v0 %s, rho %s, kappa %s, theta %s, xi %s, rate %s, dividend %s):",
                     "%s"),
               format(option$strike), format(option$maturity), format(model$v0),
               format(model$rho), format(model$kappa), format(model$theta), format(model$xi),
               format(model$rate), format(model$dividend), why), call. = FALSE)
}
