# Importance sampling: the change of measure, computed from the most likely
# path to the event (large deviations), and the pricing method built on it.
#
# A shift vector holds, for each of the p steps, the mean that the normal
# driving the price is given under the sampling measure. Under Black-Scholes
# with a per-step shift a, the log-price moves by (r - sigma^2/2) dt +
# sigma sqrt(dt) a on average, and the likelihood ratio costs exp(sum a^2 / 2)
# in the second moment, so the best deterministic shift is the smallest
# (in sum of squares) that carries the mean log-path onto the event: the
# rate function's minimiser.

# The per-step shift that moves the log-price along the straight line from 0
# to `level` over the first `steps` steps and leaves it to its own drift
# afterwards.
straight_line_shift <- function(level, steps, mu, sigma, t, p) {
  dt <- t / p
  tau <- steps * dt
  rate <- (level - mu * tau) / (sigma * tau)      # shift of the Brownian motion per unit time
  c(rep(rate * sqrt(dt), steps), numeric(p - steps))
}

# The event's distance in log-price and its direction: +1 when the event lies
# above the current price (above types), -1 below.
log_distance <- function(S0, strike) log(strike / S0)

# Terminal types: the straight line to the strike at maturity, or no shift
# when the drift alone reaches the strike's side.
terminal_shift <- function(side, S0, strike, mu, sigma, t, p) {
  level <- log_distance(S0, strike)
  if (side * (level - mu * t) <= 0) return(numeric(p))
  straight_line_shift(level, p, mu, sigma, t, p)
}

# One-touch types (maximum above, minimum below): the cost of reaching the
# barrier at time tau, (level - mu tau)^2 / tau, is smallest at
# tau = |level / mu| when the drift points away from the barrier, else at
# maturity. The path is monitored on the grid, so tau is taken at the
# cheaper of the grid points around it. A barrier that the drift alone
# reaches before maturity needs no shift.
touch_shift <- function(side, S0, strike, mu, sigma, t, p) {
  level <- log_distance(S0, strike)
  if (side * level <= 0) return(numeric(p))
  if (side * mu > 0 && level / mu <= t) return(numeric(p))
  dt <- t / p
  steps <- p
  if (side * mu < 0 && abs(level / mu) < t) {
    steps_to_tau <- abs(level / mu) / dt
    around <- unique(pmin(pmax(c(floor(steps_to_tau), ceiling(steps_to_tau)), 1), p))
    cost <- (level - mu * around * dt)^2 / (around * dt)
    steps <- around[which.min(cost)]
  }
  straight_line_shift(level, steps, mu, sigma, t, p)
}

# Average types: the shift that minimises sum(a^2) / 2 subject to the mean
# path's average price (grid points 0..p, as the payoff averages them) equal
# to the strike. Stationarity gives a_j proportional to the sum of the mean
# path's prices after step j; this fixed point is iterated, each time
# scaling the current shape so that the constraint holds exactly.
average_shift <- function(side, S0, strike, mu, sigma, t, p, tol = 1e-12, max_iter = 200L) {
  dt <- t / p
  drift <- mu * dt
  vol <- sigma * sqrt(dt)
  target <- log(strike / S0)
  log_average <- function(a) {
    x <- c(0, cumsum(drift + vol * a))
    m <- max(x)
    m + log(mean(exp(x - m)))
  }
  if (side * (log_average(numeric(p)) - target) >= 0) return(numeric(p))
  later_sums <- function(a) {
    e <- exp(c(0, cumsum(drift + vol * a)))
    rev(cumsum(rev(e[-1])))
  }
  shape <- rep(1, p)
  a <- numeric(p)
  for (iter in seq_len(max_iter)) {
    shape <- shape / sqrt(sum(shape^2))
    f <- function(scale) log_average(scale * shape) - target
    hi <- side
    while (sign(f(hi)) != sign(side)) hi <- 2 * hi
    scale <- stats::uniroot(f, sort(c(0, hi)), tol = 1e-14)$root
    a_new <- scale * shape
    if (max(abs(a_new - a)) < tol) return(a_new)
    a <- a_new
    shape <- later_sums(a)
  }
  a
}

# Black-Scholes shift for option type code 1..6 (terminal, average, one-touch;
# above for odd codes, below for even).
black_scholes_shift <- function(type, S0, strike, r, sigma, t, p) {
  side <- if (type %% 2L == 1L) 1 else -1
  mu <- r - sigma^2 / 2
  if (sigma <= 0) return(numeric(p))
  switch(as.character((type + 1L) %/% 2L),
         "1" = terminal_shift(side, S0, strike, mu, sigma, t, p),
         "2" = average_shift(side, S0, strike, mu, sigma, t, p),
         "3" = touch_shift(side, S0, strike, mu, sigma, t, p))
}

# Heston: the volatility that the variance is expected to average over
# [0, t], sqrt(E[(1/t) int V ds]) = sqrt(theta + (v0 - theta)(1 - e^(-kappa t)) / (kappa t)).
heston_effective_sigma <- function(v0, t, kappa = 2, theta = 0.04) {
  sqrt(theta + (v0 - theta) * (1 - exp(-kappa * t)) / (kappa * t))
}

# The shifts for model code 1..4 (Black-Scholes, Heston Euler, Milstein, QE)
# and option type code 1..6, as list(shift, variance_shift).
#
# Under Heston the price is shifted as under Black-Scholes with the volatility
# that the variance is expected to average over the life of the contract,
# along the part of the price's noise that is independent of the variance, so
# that the variance process keeps its law. The QE step drives the price by
# that independent part alone (weight sqrt(1 - rho^2)), so its normal carries
# shift / sqrt(1 - rho^2); the Euler and Milstein steps drive the price by the
# first normal and the variance by rho Z1 + sqrt(1 - rho^2) Z2, so the second
# normal carries -rho shift / sqrt(1 - rho^2) to cancel the first one's. (Leaving
# the variance's noise to follow the price's shift through rho, as shifting
# the Euler price normal alone does, pushes the variance down when rho < 0
# and gave weights so heavy-tailed that the estimate failed deep out of the
# money; shifting the variance up or down on top of the independent shift
# measured no better.) With |rho| = 1 the price has no independent noise:
# Euler and Milstein then shift the common normal, QE nothing.
importance_shift <- function(model, type, S0, strike, r, sigma, t, p, v0 = 0.04, rho = 0) {
  if (model == 1L) {
    return(list(shift = black_scholes_shift(type, S0, strike, r, sigma, t, p),
                variance_shift = numeric()))
  }
  a <- black_scholes_shift(type, S0, strike, r, heston_effective_sigma(v0, t), t, p)
  rho_bar <- sqrt(1 - rho * rho)
  if (rho_bar < 1e-8) {
    shift <- if (model == 4L) numeric(p) else a
    return(list(shift = shift, variance_shift = numeric()))
  }
  if (model == 4L) return(list(shift = a / rho_bar, variance_shift = numeric()))
  list(shift = a, variance_shift = -rho * a / rho_bar)
}
