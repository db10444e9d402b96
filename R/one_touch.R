#' Exact one-touch probability under discrete monitoring
#'
#' The probability that a Black-Scholes price, observed at the start and at
#' the `steps` monitoring dates `k * maturity / steps` (`k = 1, ..., steps`),
#' is strictly beyond `strike` at one of them at least: above it for
#' `side = "above"` (the running maximum of a one-touch), below it for
#' `side = "below"` (the running minimum). Not discounted. This is the
#' reference for the maximum-above and minimum-below digitals of
#' [digital_option()], whose payoff is exactly this event on the simulation
#' grid.
#'
#' The log-price density of the paths that have not crossed yet is carried
#' from one monitoring date to the next on a fine grid whose top node is the
#' barrier (quadrature with fourth-order Gregory end weights at the barrier;
#' the exact Gaussian density after the first step). The mass that crosses at
#' each date is integrated and summed, rather than taken as one minus the
#' surviving mass, so that small probabilities keep their relative accuracy:
#' all terms are positive and the relative error stays below `1e-6` for
#' probabilities down to about `1e-10` (at the default `resolution`).
#'
#' @param spot initial price, positive.
#' @param strike barrier level, positive.
#' @param rate interest rate (the drift of the price under the pricing measure).
#' @param sigma volatility, positive.
#' @param maturity time to the last monitoring date, in years.
#' @param steps number of monitoring dates after the start.
#' @param side `"above"` or `"below"`.
#' @param resolution grid nodes per standard deviation of one step's
#'   log-return.
#' @return The probability, a number in `[0, 1]`.
#' @examples
#' corvane:::one_touch_discrete_probability(100, 120, 0.01, 0.2, maturity = 1, steps = 50)
#' @keywords internal
one_touch_discrete_probability <- function(spot, strike, rate, sigma, maturity = 1,
                                           steps = 252L, side = c("above", "below"),
                                           resolution = 12L) {
  side <- match.arg(side)
  positive <- function(x) is.numeric(x) && length(x) == 1L && is.finite(x) && x > 0
  if (!positive(spot)) stop("spot must be a positive number")
  if (!positive(strike)) stop("strike must be a positive number")
  if (!positive(sigma)) stop("sigma must be a positive number")
  if (!positive(maturity)) stop("maturity must be a positive number")
  if (!(is.numeric(rate) && length(rate) == 1L && is.finite(rate))) {
    stop("rate must be a finite number")
  }
  if (!(positive(steps) && steps == round(steps))) stop("steps must be a positive whole number")
  if (!(positive(resolution) && resolution >= 4)) stop("resolution must be a number >= 4")

  dt <- maturity / steps
  walk <- upward_barrier(spot, strike, rate, sigma, side)
  if (walk$distance < 0) return(1)
  sum(killed_walk_crossing(walk$distance, walk$drift * dt, sigma * sqrt(dt), as.integer(steps),
                           resolution))
}

# The log-price walk seen from the barrier: the log-distance to it and the
# drift of the log-price per unit time, both reflected for a barrier below
# (`side = "below"`), so that the crossing is always upwards. A negative
# distance means the start is already beyond the barrier.
upward_barrier <- function(spot, strike, drift, sigma, side) {
  flip <- if (side == "below") -1 else 1
  list(distance = flip * log(strike / spot), drift = flip * (drift - sigma^2 / 2))
}

# The probabilities that a Gaussian random walk from 0 with steps N(nu, s^2)
# is strictly above b >= 0 for the first time at its positions 1, ..., steps
# (a vector of `steps`; their sum is the probability of a crossing).
max_walk_nodes <- 1e7

killed_walk_crossing <- function(b, nu, s, steps, resolution) {
  crossed <- numeric(steps)
  crossed[1] <- stats::pnorm((b - nu) / s, lower.tail = FALSE)
  if (steps == 1L) return(crossed)
  h <- s / resolution
  # Nodes b, b - h, ..., down to where nothing that returns to the barrier in
  # the remaining steps can still lie (8 standard deviations of the walk).
  bottom <- min(0, steps * nu) - 8 * s * sqrt(steps)
  nodes <- (b - bottom) / h
  if (nodes > max_walk_nodes) {
    fail_argument("model", sprintf(paste(
      "a model whose volatility resolves the barrier on a grid of at most %.0e nodes: this",
      "drift, barrier and step deviation %.3g need %.3g"), max_walk_nodes, s, nodes))
  }
  x <- b - h * (0:ceiling((b - bottom) / h))
  # Quadrature weights: 1 inside, Gregory's fourth-order end weights at the
  # barrier, where the killed density stops without vanishing.
  w <- rep(h, length(x))
  w[1:4] <- h * c(17, 59, 43, 49) / 48
  # The kernel spans 10 step standard deviations about the step's mean, which
  # lies `shift` nodes away.
  half <- ceiling(10 * resolution)
  shift <- round(nu / h)
  kernel <- stats::dnorm((((half:-half) + shift) * h - nu) / s) / s
  # padding that keeps every output read below clear of the filter's ends
  pad <- numeric(2 * half + abs(shift))
  density <- stats::dnorm((x - nu) / s) / s  # after the first step, exactly
  tail_weight <- stats::pnorm((b - x - nu) / s, lower.tail = FALSE)
  for (k in 2:steps) {
    mass <- w * density
    crossed[k] <- sum(mass * tail_weight)
    if (k == steps) break
    density <- killed_walk_step(mass, kernel, shift, half, pad)
    if (!any(density != 0)) break   # all the mass has left the grid
  }
  crossed
}

# The density one step on from the masses on the grid. Grid node i lies at
# b - (i - 1) h, so moving from node l to node i is a log-return of
# (l - i) h; the centred filter read `shift` nodes on sums over l - i in
# shift + (-half:half). Only the nodes that hold mass (the rest of the
# density has underflowed to 0) are filtered, so that a walk drifting far
# from the barrier costs no more than one that stays near it.
killed_walk_step <- function(mass, kernel, shift, half, pad) {
  held <- which(mass != 0)
  density <- numeric(length(mass))
  if (!length(held)) return(density)
  lo <- held[1]; hi <- held[length(held)]
  first <- max(1L, lo - shift - half); last <- min(length(mass), hi - shift + half)
  if (first > last) return(density)
  filtered <- as.numeric(stats::filter(c(pad, mass[lo:hi], pad), kernel, sides = 2L))
  targets <- first:last
  density[targets] <- filtered[targets + shift - lo + 1L + length(pad)]
  density
}
