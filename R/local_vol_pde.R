# Barrier digitals watched continuously under local volatility by the
# backward equation in the log-price x = log(S / S0),
#   u_t + (r - q - v / 2) u_x + v / 2 u_xx - r u = 0,   v = sigma^2(t, S),
# on the region between the barriers (or between a barrier and a far
# boundary 8 standard deviations away), solved by Crank-Nicolson after four
# implicit Euler half steps (Rannacher's start, which damps the payoff's jump
# at the barrier) on a grid of log-prices that gathers near the barriers.

# Grid sizes: log-prices and time steps.
lv_pde_points <- 401L
lv_pde_steps <- 400L

# The price of a continuously watched one-touch, no-touch or double no-touch
# under `model` (a local_vol()), paid at expiry, or at the hit (one-touch;
# `at_hit`), as list(price, probability).
lv_barrier_pde <- function(option, model) {
  b <- log(option$strike / model$spot)
  T <- option$maturity
  discount <- exp(-model$rate * T)
  if (option$statistic == "range") {
    if (b[1] >= 0 || b[2] <= 0) return(list(price = 0, probability = 0))
    p <- lv_pde_solve(model, T, lv_pde_grid(b[1], b[2], "both"), c(0, 0), inside = 1, hit = FALSE)
    return(list(price = p, probability = p / discount))
  }
  up <- option$statistic == "maximum"
  touched <- if (up) b[1] <= 0 else b[1] >= 0
  one_touch <- is_one_touch(option)
  if (touched) {
    if (!one_touch) return(list(price = 0, probability = 0))
    return(list(price = if (option$payment == "hit") 1 else discount, probability = 1))
  }
  reach <- 8 * sqrt(surface_variance_parts(model$surface, T, 0)$w) + abs(model_drift(model)) * T
  far <- if (up) min(0, b[1]) - reach else max(0, b[1]) + reach
  grid <- if (up) lv_pde_grid(far, b[1], "upper") else lv_pde_grid(b[1], far, "lower")
  # the values at the ends: the barrier's (1 for a one-touch, 0 for a
  # no-touch) and the far boundary's (0 for a one-touch, 1 for a no-touch)
  ends <- if (one_touch) c(1, 0) else c(0, 1)
  if (up) ends <- rev(ends)
  solve <- function(hit) lv_pde_solve(model, T, grid, ends, inside = if (one_touch) 0 else 1, hit = hit)
  price <- solve(one_touch && option$payment == "hit")
  probability <- if (one_touch && option$payment == "hit") solve(FALSE) / discount else price / discount
  list(price = price, probability = probability)
}

# Log-prices from `low` to `high` gathered near the barrier end(s) ("lower",
# "upper" or "both") by a sinh stretch, with a node at 0, the spot.
lv_pde_grid <- function(low, high, gather) {
  n <- lv_pde_points
  u <- seq(0, 1, length.out = n)
  stretch <- 4
  s <- switch(gather,
              lower = sinh(stretch * u) / sinh(stretch),
              upper = 1 - sinh(stretch * (1 - u)) / sinh(stretch),
              both = 0.5 + sinh(stretch * (u - 0.5)) / (2 * sinh(stretch / 2)))
  x <- low + (high - low) * s
  inner <- seq(2L, n - 1L)
  x[inner[which.min(abs(x[inner]))]] <- 0
  x
}

# Backward from maturity to time 0 on grid x: u = `inside` at maturity
# inside the region, Dirichlet values `ends` at its two ends (each paid at
# expiry, so discounted from maturity, or at the hit when `hit`, so not);
# returns u(0, 0).
lv_pde_solve <- function(model, T, x, ends, inside, hit) {
  n <- length(x)
  r <- model$rate
  mu <- model_drift(model)
  hm <- diff(x)[-(n - 1L)]
  hp <- diff(x)[-1L]
  xi <- x[-c(1L, n)]
  # first and second derivative weights on the uneven grid
  d1 <- cbind(-hp / (hm * (hm + hp)), (hp - hm) / (hm * hp), hm / (hp * (hm + hp)))
  d2 <- cbind(2 / (hm * (hm + hp)), -2 / (hm * hp), 2 / (hp * (hm + hp)))
  operator <- function(t) {
    v <- lv_pde_variance(model, t, xi)
    L <- (mu - v / 2) * d1 + (v / 2) * d2
    L[, 2] <- L[, 2] - r
    L
  }
  u <- rep(inside, n - 2L)
  boundary <- function(t) if (hit) ends else ends * exp(-r * (T - t))
  dt <- T / lv_pde_steps
  # four implicit Euler half steps, then Crank-Nicolson
  schedule <- c(rep(dt / 2, 4), rep(dt, lv_pde_steps - 2L))
  t <- T
  for (h in schedule) {
    theta <- if (h < dt) 1 else 0.5
    L <- operator(t - h / 2)
    before <- boundary(t)
    after <- boundary(t - h)
    explicit <- u + (1 - theta) * h * (L[, 2] * u + L[, 1] * c(before[1], u[-length(u)]) +
                                         L[, 3] * c(u[-1L], before[2]))
    explicit[1] <- explicit[1] + theta * h * L[1, 1] * after[1]
    last <- length(u)
    explicit[last] <- explicit[last] + theta * h * L[last, 3] * after[2]
    u <- tridiagonal_solve(-theta * h * L[, 1], 1 - theta * h * L[, 2], -theta * h * L[, 3], explicit)
    t <- t - h
  }
  u[which(xi == 0)]
}

# The local variance at the grid's log-prices on date t, held within the
# floor and cap as the simulation's table is.
lv_pde_variance <- function(model, t, x) {
  v <- dupire_variance(model$surface, t, x - model_drift(model) * t)
  v[is.na(v) | v > local_variance_cap] <- local_variance_cap
  pmax(v, local_variance_floor)
}

# The solution of the tridiagonal system with sub-, main and super-diagonals
# a, b, c (a[1] and c[n] unused) and right side d, by Thomas' elimination.
tridiagonal_solve <- function(a, b, c, d) {
  n <- length(d)
  for (i in seq_len(n - 1L) + 1L) {
    w <- a[i] / b[i - 1L]
    b[i] <- b[i] - w * c[i - 1L]
    d[i] <- d[i] - w * d[i - 1L]
  }
  x <- numeric(n)
  x[n] <- d[n] / b[n]
  for (i in rev(seq_len(n - 1L))) x[i] <- (d[i] - c[i] * x[i + 1L]) / b[i]
  x
}
