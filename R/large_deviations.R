# The most likely path of the discretised model to the event: the
# large-deviation shift of importance sampling for any model and contract.
#
# The simulator is a deterministic map from the driving normals to the path.
# Among the normal vectors z whose path reaches the event, the most likely
# one minimises |z|^2 / 2; shifting the normals by it makes the event common
# at the least cost in the likelihood ratio's second moment. The map is
# written here in R step for step as the compiled core steps it, with its
# derivatives, so that the gradient of the event's statistic comes from one
# backward sweep, and the constrained minimum is found by the Hasofer-Lind
# iteration (the linearised constraint's minimiser) with Anderson mixing.
# Every array holds one column per candidate problem: a one-touch is solved
# for all its candidate hitting dates at once and the cheapest kept.
#
# The normals are named by what they drive, as price_is() shifts them:
# `price` (Black-Scholes Z; Euler and Milstein Z1; QE Z2), `variance`
# (Euler and Milstein Z2; QE Z1) and, under QE, `uniform` (the normal whose
# Phi is the exponential branch's uniform).

# The compiled core's step constants (step_constants() in src/ams.cpp) for
# model code 1..4 on `steps` steps over `maturity`.
ld_plan <- function(model, maturity, steps) {
  dt <- maturity / steps
  mu <- model_drift(model)
  plan <- list(code = model_code(model), steps = steps, dt = dt, mu = mu)
  if (plan$code == 1L) {
    return(c(plan, list(drift = (mu - model$sigma^2 / 2) * dt, vol = model$sigma * sqrt(dt))))
  }
  kappa <- model$kappa; theta <- model$theta; xi <- model$xi; rho <- model$rho
  E <- exp(-kappa * dt)
  cc <- (dt / 2) * (kappa * rho / xi - 0.5)
  c(plan, list(v0 = model$v0, kappa = kappa, theta = theta, xi = xi, rho = rho,
               rho_bar = sqrt(1 - rho * rho), E = E,
               qe_slope = xi^2 * E * (1 - E) / kappa,
               qe_const = theta * xi^2 / (2 * kappa) * (1 - E)^2,
               K0 = -rho * kappa * theta * dt / xi, K1 = cc - rho / xi, K2 = cc + rho / xi,
               K3 = (dt / 2) * (1 - rho * rho)))
}

# The normals each scheme takes at every step.
ld_noise_names <- function(plan) {
  switch(plan$code, "price", c("price", "variance"), c("price", "variance"),
         c("price", "variance", "uniform"))
}

# A zero array of normals: steps x columns for each of the scheme's normals.
ld_zero_noise <- function(plan, columns) {
  z <- matrix(0, plan$steps, columns)
  stats::setNames(rep(list(z), length(ld_noise_names(plan))), ld_noise_names(plan))
}

# One step of every column from variance V and the step's normals (vectors
# over the columns): the log-price increment dx, the new variance Vn, and
# the partial derivatives the backward sweep takes: of Vn in V and in each
# normal (f_V, f_price, f_variance, f_uniform), and of dx in V, in Vn and in
# the price normal (h_V, h_Vn, h_price).
ld_step <- function(plan, V, price, variance, uniform) {
  switch(plan$code,
         ld_black_scholes_step(plan, price),
         ld_euler_milstein_step(plan, V, price, variance),
         ld_euler_milstein_step(plan, V, price, variance),
         ld_qe_step(plan, V, price, variance, uniform))
}

ld_black_scholes_step <- function(plan, price) {
  zero <- 0 * price
  list(dx = plan$drift + plan$vol * price, Vn = zero, f_V = zero, f_price = zero,
       f_variance = zero, f_uniform = zero, h_V = zero, h_Vn = zero, h_price = zero + plan$vol)
}

ld_euler_milstein_step <- function(plan, V, price, variance) {
  dt <- plan$dt; xi <- plan$xi; root_dt <- sqrt(dt)
  sv <- sqrt(pmax.int(V, 0))
  dsv <- (V > 0) * 0.5 / pmax.int(sv, 1e-300)
  dW1 <- root_dt * price
  dW2 <- root_dt * (plan$rho * price + plan$rho_bar * variance)
  raw <- V + plan$kappa * (plan$theta - V) * dt + xi * sv * dW2
  raw_dW2 <- xi * sv
  if (plan$code == 3L) {
    raw <- raw + xi^2 / 4 * (dW2 * dW2 - dt)
    raw_dW2 <- raw_dW2 + xi^2 / 2 * dW2
  }
  on <- raw > 0
  list(dx = (plan$mu - V / 2) * dt + sv * dW1, Vn = pmax.int(raw, 0),
       f_V = on * (1 - plan$kappa * dt + xi * dW2 * dsv),
       f_price = on * raw_dW2 * root_dt * plan$rho,
       f_variance = on * raw_dW2 * root_dt * plan$rho_bar, f_uniform = 0 * V,
       h_V = -dt / 2 + dW1 * dsv, h_Vn = 0 * V, h_price = sv * root_dt)
}

# Andersen's quadratic-exponential step with the switching value 1.5, and
# the central log-price step, as qe_steps() in src/ams.cpp.
ld_qe_step <- function(plan, V, price, variance, uniform) {
  M <- plan$theta + (V - plan$theta) * plan$E
  Mp <- pmax.int(M, 1e-14)
  dMp <- plan$E * (M > 1e-14)
  s2 <- V * plan$qe_slope + plan$qe_const
  psi <- s2 / Mp^2
  dpsi <- plan$qe_slope / Mp^2 - 2 * s2 * dMp / Mp^3
  step <- ld_qe_quadratic(Mp, dMp, psi, dpsi, variance)
  step$f_uniform <- 0 * V
  exponential <- which(!(psi <= 1.5))                          # NaN as in qe_steps()
  if (length(exponential)) {
    e <- ld_qe_exponential(Mp[exponential], dMp[exponential], psi[exponential],
                           dpsi[exponential], uniform[exponential])
    step$Vn[exponential] <- e$Vn
    step$f_V[exponential] <- e$f_V
    step$f_variance[exponential] <- 0
    step$f_uniform[exponential] <- e$f_uniform
  }
  Vn <- step$Vn
  w <- pmax.int(plan$K3 * (V + Vn), 0)
  root_w <- sqrt(w)
  dw <- (w > 0) * plan$K3 * price / (2 * pmax.int(root_w, 1e-300))
  list(dx = plan$mu * plan$dt + plan$K0 + plan$K1 * V + plan$K2 * Vn + root_w * price, Vn = Vn,
       f_V = step$f_V, f_price = 0 * V, f_variance = step$f_variance, f_uniform = step$f_uniform,
       h_V = plan$K1 + dw, h_Vn = plan$K2 + dw, h_price = root_w)
}

# The quadratic branch: Vn = a (sqrt(b2) + Z)^2.
ld_qe_quadratic <- function(Mp, dMp, psi, dpsi, z) {
  psip <- pmax.int(psi, 1e-14)
  q <- 2 / psip
  dq <- (psi > 1e-14) * -2 / psip^2 * dpsi
  root_q1 <- sqrt(pmax.int(q - 1, 0))
  b2 <- q - 1 + sqrt(q) * root_q1
  db2 <- (1 + root_q1 / (2 * sqrt(q)) + sqrt(q) / (2 * pmax.int(root_q1, 1e-300))) * dq
  db2 <- (b2 > 1e-14) * db2
  b2p <- pmax.int(b2, 1e-14)
  a <- Mp / (1 + b2p)
  da <- dMp / (1 + b2p) - Mp * db2 / (1 + b2p)^2
  root <- sqrt(b2p) + z
  list(Vn = pmax.int(a * root^2, 0), f_V = da * root^2 + a * root * db2 / sqrt(b2p),
       f_variance = 2 * a * root)
}

# The exponential branch: a mass (psi - 1) / (psi + 1) at zero and an
# exponential tail, the uniform drawn as Phi of the normal z. On the mass
# the variance does not move with z or V; there it is given the tail's
# slope in z all the same, so that the iteration sees the way off the mass
# (the derivatives are exact wherever the path is off it).
ld_qe_exponential <- function(Mp, dMp, psi, dpsi, z) {
  pip <- pmin.int((psi - 1) / (psi + 1), 0.99999999999999)
  tail_u <- pmax.int(stats::pnorm(z, lower.tail = FALSE), 1e-14)    # 1 - u
  A <- (psi + 1) * Mp / 2                                       # 1 / beta
  log_ratio <- log(1 - pip) - log(tail_u)
  dA <- (dpsi * Mp + (psi + 1) * dMp) / 2
  dlog_ratio <- -2 * dpsi / ((psi + 1)^2 * (1 - pip)) * (pip < 0.99999999999999)
  free <- stats::pnorm(z, lower.tail = FALSE) > 1e-14
  above <- stats::pnorm(z) > pip
  list(Vn = above * pmax.int(A * log_ratio, 0),
       f_V = above * (dA * log_ratio + A * dlog_ratio),
       f_uniform = free * A * stats::dnorm(z) / tail_u)
}

# The paths of all columns: log-prices relative to the spot (rows 0..steps)
# and variances, with each step's partial derivatives when `derivatives`.
ld_forward <- function(plan, noise, derivatives = TRUE) {
  p <- plan$steps
  columns <- ncol(noise$price)
  x <- matrix(0, p + 1L, columns)
  V <- matrix(if (plan$code == 1L) 0 else plan$v0, p + 1L, columns)
  names <- c("f_V", "f_price", "f_variance", "f_uniform", "h_V", "h_Vn", "h_price")
  partials <- if (derivatives) stats::setNames(rep(list(matrix(0, p, columns)), 7L), names)
  for (k in seq_len(p)) {
    s <- ld_step(plan, V[k, ], noise$price[k, ], noise$variance[k, ], noise$uniform[k, ])
    x[k + 1L, ] <- x[k, ] + s$dx
    V[k + 1L, ] <- s$Vn
    if (derivatives) for (name in names) partials[[name]][k, ] <- s[[name]]
  }
  list(x = x, V = V, partials = partials)
}

# The gradient of a statistic of the log-path in every normal, by the
# backward sweep; `dG_dx` holds the statistic's derivatives in x (rows
# 0..steps, one column per problem).
ld_backward <- function(plan, forward, dG_dx) {
  d <- forward$partials
  p <- plan$steps
  lambda_x <- dG_dx[p + 1L, ]
  lambda_V <- 0 * lambda_x
  gradient <- ld_zero_noise(plan, ncol(dG_dx))
  for (k in rev(seq_len(p))) {
    through_Vn <- lambda_x * d$h_Vn[k, ] + lambda_V
    gradient$price[k, ] <- lambda_x * d$h_price[k, ] + through_Vn * d$f_price[k, ]
    if (!is.null(gradient$variance)) gradient$variance[k, ] <- through_Vn * d$f_variance[k, ]
    if (!is.null(gradient$uniform)) gradient$uniform[k, ] <- through_Vn * d$f_uniform[k, ]
    lambda_V <- lambda_x * d$h_V[k, ] + through_Vn * d$f_V[k, ]
    lambda_x <- lambda_x + dG_dx[k, ]
  }
  gradient
}

# The event as a signed margin side * (G - level) >= 0 of a statistic G of
# the log-path: the log-price at a date (`dates`, one per column), or the
# log of the average of the prices at dates 0..steps. Returns the margin
# and its derivatives in x.
ld_margin <- function(event, x) {
  if (event$statistic == "average") {
    top <- apply(x, 2, max)
    e <- exp(sweep(x, 2, top))
    G <- top + log(colMeans(e))
    dG <- sweep(e, 2, colSums(e), "/")
  } else {
    at <- cbind(rep_len(event$dates, ncol(x)) + 1L, seq_len(ncol(x)))
    G <- x[at]
    dG <- matrix(0, nrow(x), ncol(x))
    dG[at] <- 1
  }
  list(g = event$side * (G - event$level), dg = event$side * dG)
}

# The normals as one matrix, a column per problem (the rows of each normal
# stacked in the order of ld_noise_names()), and back.
ld_flatten <- function(z) do.call(rbind, z)
ld_split <- function(plan, v) {
  names <- ld_noise_names(plan)
  p <- plan$steps
  stats::setNames(lapply(seq_along(names), function(i) v[(i - 1L) * p + seq_len(p), , drop = FALSE]),
                  names)
}

# The margin and its gradient at the stacked normals v.
ld_constraint <- function(plan, event, v) {
  forward <- ld_forward(plan, ld_split(plan, v))
  m <- ld_margin(event, forward$x)
  list(g = m$g, gradient = ld_flatten(ld_backward(plan, forward, m$dg)), x = forward$x)
}

# The Hasofer-Lind map: the minimiser of |v|^2 / 2 subject to the
# constraint linearised at v, lambda * gradient. Its fixed points are the
# stationary points of the constrained problem.
ld_linearised_minimiser <- function(at, v) {
  grad_sq <- pmax.int(colSums(at$gradient^2), 1e-300)
  lambda <- (colSums(at$gradient * v) - at$g) / grad_sq
  sweep(at$gradient, 2, lambda, "*")
}

# The minimiser of |v|^2 / 2 subject to margin(v) = 0, for every column: the
# Hasofer-Lind iteration, whose plain form oscillates where the constraint
# curves (the variance's part of a Heston event), accelerated by Anderson
# mixing of the last `memory` steps, each column on its own. A column whose
# step grows tenfold past its smallest restarts its memory. Returns the
# stacked normals, the cost |v|^2 / 2, the margin, the last step's size and
# the stationarity residual per column.
ld_design_point <- function(plan, event, columns, tol = 1e-10, max_iter = 100L, memory = 5L) {
  d <- plan$steps * length(ld_noise_names(plan))
  v <- matrix(0, d, columns)
  history <- replicate(columns, list(X = NULL, F = NULL, best = Inf), simplify = FALSE)
  step_size <- rep(Inf, columns)
  active <- seq_len(columns)
  for (iter in seq_len(max_iter)) {
    at <- ld_constraint(plan, ld_event_columns(event, active), v[, active, drop = FALSE])
    f <- ld_linearised_minimiser(at, v[, active, drop = FALSE]) - v[, active, drop = FALSE]
    for (i in seq_along(active)) {
      j <- active[i]
      step_size[j] <- max(abs(f[, i]))
      if (!is.finite(step_size[j]) || step_size[j] > 10 * history[[j]]$best) {
        history[[j]] <- list(X = NULL, F = NULL, best = Inf)
      }
      history[[j]]$best <- min(history[[j]]$best, step_size[j])
      mixed <- ld_anderson_step(history[[j]], v[, j], f[, i], memory)
      history[[j]] <- mixed$history
      v[, j] <- mixed$v
    }
    done <- step_size[active] < tol & abs(at$g) < tol
    done[is.na(done)] <- TRUE                      # a column gone to NaN is given up
    active <- active[!done]
    if (!length(active)) break
  }
  final <- ld_constraint(plan, event, v)
  list(v = v, cost = colSums(v^2) / 2, g = final$g, step = step_size, x = final$x,
       residual = ld_stationarity(v, final$gradient))
}

# The event restricted to some of its columns (the one-touch's dates).
ld_event_columns <- function(event, columns) {
  if (length(event$dates) > 1L) event$dates <- event$dates[columns]
  event
}

# One Anderson-mixed step from v with Hasofer-Lind step f, keeping the last
# `memory` differences of iterates and steps.
ld_anderson_step <- function(h, v, f, memory) {
  h$X <- cbind(h$X, v)
  h$F <- cbind(h$F, f)
  if (ncol(h$X) > memory + 1L) {
    h$X <- h$X[, -1L, drop = FALSE]
    h$F <- h$F[, -1L, drop = FALSE]
  }
  if (ncol(h$X) == 1L) return(list(v = v + f, history = h))
  dX <- h$X[, -1L, drop = FALSE] - h$X[, -ncol(h$X), drop = FALSE]
  dF <- h$F[, -1L, drop = FALSE] - h$F[, -ncol(h$F), drop = FALSE]
  # steps that stopped changing, or whose differences are too degenerate to
  # solve for, leave nothing to mix: the plain step is taken
  plain <- list(v = v + f, history = h)
  if (!all(is.finite(dF))) return(plain)
  gamma <- tryCatch(qr.coef(qr(dF, tol = 1e-12), f), error = function(e) NULL)
  if (is.null(gamma)) return(plain)
  gamma[is.na(gamma)] <- 0                       # differences the others already span
  list(v = v + f - drop((dX + dF) %*% gamma), history = h)
}

# |v - (v . n) n| for the unit gradient n: zero at a constrained optimum.
ld_stationarity <- function(v, gradient) {
  along <- colSums(v * gradient) / pmax.int(colSums(gradient^2), 1e-300)
  sqrt(colSums((v - sweep(gradient, 2, along, "*"))^2))
}

# The event of a contract in the terms of the optimiser, with the candidate
# hitting dates of a one-touch (all grid dates).
ld_event <- function(option, model) {
  steps <- option$steps
  type <- option_type_code(option)
  list(statistic = c("terminal", "terminal", "average", "average", "touch", "touch")[type],
       side = if (type %% 2L == 1L) 1 else -1, level = log(option$strike[1] / model$spot),
       dates = if (type >= 5L) seq_len(steps) else steps)
}

# The most likely path's normals for a contract of type 1..6 under `model`,
# as list(shift, variance_shift, uniform_shift) in the form price_is()
# takes, with the optimiser's cost, margin, stationarity residual, hitting
# date and log-path as the attribute "design"; NULL when the iteration
# settles on the event at no date. Events that the path of zero normals
# reaches need no shift.
large_deviation_shift <- function(option, model) {
  plan <- ld_plan(model, option$maturity, option$steps)
  event <- ld_event(option, model)
  zero <- ld_forward(plan, ld_zero_noise(plan, 1L), derivatives = FALSE)$x
  margins <- ld_margin(event, zero[, rep(1L, length(event$dates)), drop = FALSE])$g
  if (any(margins >= 0)) return(ld_shift_form(plan, ld_zero_noise(plan, 1L), 1L))
  solved <- ld_cheapest_date(plan, event)
  if (is.null(solved)) return(NULL)
  shift <- ld_shift_form(plan, ld_split(plan, solved$v), 1L)
  attr(shift, "design") <- solved[c("cost", "margin", "residual", "date", "log_path")]
  shift
}

# The design point of the cheapest candidate date (the only date unless a
# one-touch): on a long grid a coarse set of dates first, then every date
# between the best one's coarse neighbours. A date whose iteration did not
# settle on the event is no candidate; NULL when none did.
ld_cheapest_date <- function(plan, event, coarse = 24L) {
  dates <- event$dates
  tried <- if (length(dates) <= coarse) dates else unique(round(seq(1, max(dates), length.out = coarse)))
  best <- ld_best_of(plan, event, tried)
  if (is.null(best) || length(tried) == length(dates)) return(best)
  around <- tried[pmin.int(pmax.int(match(best$date, tried) + c(-1L, 1L), 1L), length(tried))]
  between <- setdiff(seq(min(around), max(around)), tried)
  if (!length(between)) return(best)
  finer <- ld_best_of(plan, event, between)
  if (!is.null(finer) && finer$cost < best$cost) finer else best
}

ld_best_of <- function(plan, event, dates) {
  event$dates <- as.integer(dates)
  solved <- ld_design_point(plan, event, length(dates))
  cost <- ifelse(abs(solved$g) < 1e-6, solved$cost, Inf)
  if (!any(is.finite(cost))) return(NULL)
  j <- which.min(cost)
  list(v = solved$v[, j, drop = FALSE], cost = solved$cost[j], margin = solved$g[j],
       residual = solved$residual[j], date = dates[j], log_path = solved$x[, j])
}

# Column `j` of the normals as the shifts of price_is(): the variance's
# normal empty under Black-Scholes, the uniforms' empty unless shifted.
ld_shift_form <- function(plan, z, j) {
  pick <- function(name) if (is.null(z[[name]])) numeric() else z[[name]][, j]
  uniform <- pick("uniform")
  if (all(uniform == 0)) uniform <- numeric()
  list(shift = pick("price"), variance_shift = pick("variance"), uniform_shift = uniform)
}

# ---- Cross-entropy adaptation ------------------------------------------------
# The shift is refined on pilot paths simulated here from rnorm(): sample
# under the current shift, keep the elite paths (the top fraction by the
# event's margin, or every paying path once that fraction pays), and move
# the shift to their likelihood-ratio-weighted mean normals, the member of
# the shifted normal family nearest (in cross-entropy) to the law of the
# normals given the event. Past a one-touch's settlement the normals do not
# touch the payoff: there they count at their mean under the model, zero,
# and the ratio stops, as in price_is().

# The shifted normals' mean after `rounds` pilot rounds of `pilots` paths
# from the shift `start` (a list as large_deviation_shift() returns; zero
# when NULL), in the same form.
cross_entropy_shift <- function(option, model, start = NULL, pilots = 5000L, rounds = 3L,
                                elite = 0.1) {
  plan <- ld_plan(model, option$maturity, option$steps)
  event <- ld_event(option, model)
  theta <- ld_flatten(ld_zero_noise(plan, 1L))
  if (!is.null(start)) theta <- ld_stack_shift(plan, start)
  for (round in seq_len(rounds)) theta <- ld_cross_entropy_round(plan, event, theta, pilots, elite)
  ld_shift_form(plan, ld_split(plan, theta), 1L)
}

# A shift list as one stacked column (empty parts are zero).
ld_stack_shift <- function(plan, shift) {
  parts <- list(price = shift$shift, variance = shift$variance_shift, uniform = shift$uniform_shift)
  z <- lapply(parts[ld_noise_names(plan)], function(a) if (length(a)) a else numeric(plan$steps))
  matrix(unlist(z), ncol = 1L)
}

# One round: the new stacked shift from `pilots` paths under `theta`.
ld_cross_entropy_round <- function(plan, event, theta, pilots, elite) {
  d <- nrow(theta)
  y <- matrix(stats::rnorm(d * pilots), d, pilots) + drop(theta)
  x <- ld_forward(plan, ld_split(plan, y), derivatives = FALSE)$x
  scored <- ld_pilot_margins(event, x)
  level <- min(0, stats::quantile(scored$margin, 1 - elite, names = FALSE))
  kept <- which(scored$margin >= level)
  settled <- if (event$statistic == "touch") ld_first_date(event, x[, kept, drop = FALSE], level)
             else rep(plan$steps, length(kept))
  live <- ld_live_rows(plan, d, settled)                   # steps up to settlement
  yk <- y[, kept, drop = FALSE] * live
  log_w <- colSums(live * (drop(theta)^2 / 2 - drop(theta) * y[, kept, drop = FALSE]))
  w <- exp(log_w - max(log_w))
  yk %*% (w / sum(w))
}

# The event's margin of every pilot path: for a one-touch the largest over
# the dates.
ld_pilot_margins <- function(event, x) {
  if (event$statistic != "touch") return(list(margin = ld_margin(event, x)$g))
  list(margin = apply(event$side * (x[-1L, , drop = FALSE] - event$level), 2, max))
}

# The first date at which each path's margin reaches `level`.
ld_first_date <- function(event, x, level) {
  apply(event$side * (x[-1L, , drop = FALSE] - event$level) >= level, 2, function(hit) which(hit)[1])
}

# 1 for the rows of the stacked normals at steps up to each path's date, else 0.
ld_live_rows <- function(plan, d, dates) {
  step <- rep(seq_len(plan$steps), d / plan$steps)
  outer(step, dates, "<=") * 1
}
