# The Heston digitals by the backward equation (src/heston_pde.cpp): the
# price on grids refined in turn, extrapolated, with an error estimate from
# the refinement and from a widened domain, and a status that says whether
# the estimate meets the target.

# The grids of the coarsest level, in which every level's sizes are
# multiples: node densities (intervals per unit of the stretched
# coordinate) in x and in v, time steps over the maturity (at least one per
# monitoring interval); the domain's reach, `width` times sqrt(max(v0,
# theta) T) beyond the spot and the levels in x and `variance_top` times
# max(v0, theta) in v; the widths over which the nodes gather at the spot,
# the levels, 0 and v0; two damping steps after each discontinuity. The
# scheme is the modified Craig-Sneyd one (`scheme` 1; 0 is
# Hundsdorfer-Verwer) and the top of the variance takes u_v = 0
# (`far_variance` 0; 1 is u_vv = 0). The time steps after the payoff
# gather at its discontinuity (`grading` 2 up to the `knee`, a tenth of
# the interval; equal steps, 1, left skewed continuously watched barriers
# converging at no steady order and once "ok" at an error 28 times its
# estimate), but those of barriers watched at the grid dates are equal
# (`date_grading` 1: graded steps there left 12 and 52 dates converging at
# no steady order, "not_converged" at errors of 2e-5 to 4e-5, against 1e-6
# to 4e-6 and "ok" with equal steps); bench/heston_pde.R --settings
# compares them.
#
# Dense dates (at least t / date_steps of them, so that the refinement's
# steps per interval would stay at one or two) fix the time grid instead:
# each interval takes `date_steps` steps on every grid (or more, so that
# the maturity takes `dense_steps` at least), its first one by
# `date_damping` implicit steps; the nodes gather closer to the spot and
# the levels (`date_x_concentration`: with the usual 0.2, the space
# refinement under rho -0.7 converged at order 1.7 and the one-touch up
# 130 at 252 dates was estimated at 6e-4); and the refinement is in space
# alone. The time grid's own error, of second order in the steps per
# interval and nearly the same on every grid, is corrected by the solve
# with twice the steps on the coarsest grid (pde_time_correction(),
# through `date_factor`). Refined in space and time together, the two
# errors had opposite signs and cancelled to leave no steady order: 252
# dates ended "not_converged" after 2.8 s.
pde_settings <- list(x = 4, v = 1.5, t = 30, width = 10, variance_top = 200,
                     x_concentration = 0.2, v_concentration = 0.2, grading = 2, knee = 0.1,
                     date_grading = 1,
                     domain_scale = 1, damping = 2L, scheme = 1L, far_variance = 0L,
                     date_steps = 2L, dense_steps = 250, date_factor = 1, date_damping = 4L,
                     date_x_concentration = 0.1)

# The refinement levels in the order they are tried, the node-steps one
# grid may take at the most (about 1.3 s on the machine of the measurements),
# and the widening of the domain whose price measures the truncation.
pde_levels <- c(2, 3, 4, 6, 8)
pde_max_work <- 3e7
pde_domain_scale <- 2

# The monitoring dates of a discretely watched barrier at the most: each
# interval takes two steps or more on every grid, so the work grows with the
# dates (about 2 s at 252 dates).
pde_max_dates <- 1000L

# The log-price's spread sqrt(max(v0, theta) maturity) and the variance's
# size max(v0, theta) below which the grids, which scale with them, collapse
# onto the start.
pde_least_spread <- 1e-6
pde_least_variance <- 1e-10

# The relative error the estimate must meet: 1e-4 for prices of 1e-4 and
# more, 1e-3 below.
pde_target <- function(price) if (abs(price) >= 1e-4) 1e-4 else 1e-3

# The orders of convergence the scheme is taken to show (it is of second
# order in space and time).
pde_orders <- c(1.5, 3)

# The price on the grid of one level, its derivatives at the start in
# x = log(S / S0) and in v, and the grid's size.
pde_solve <- function(option, model, level, settings) {
  settings$refinements <- level
  if (!is_terminal(option) && option$monitoring == "discrete") settings$grading <- settings$date_grading
  if (pde_dense_dates(option, settings)) {
    settings$damping <- settings$date_damping
    settings$x_concentration <- settings$date_x_concentration
    per_date <- max(settings$date_steps, ceiling(settings$dense_steps / option$steps))
    settings$date_steps <- as.integer(per_date * settings$date_factor)
  } else {
    settings$date_steps <- 0L
  }
  settings[c("date_grading", "date_damping", "dense_steps", "date_factor", "date_x_concentration")] <- NULL
  out <- .Call("_corvane_heston_pde", compiled_model(model, option$maturity),
               compiled_contract(option), settings)
  list(price = out$price, slope = out$slope, curvature = out$curvature,
       variance_slope = out$variance_slope, nodes = c(out$x_nodes, out$v_nodes, out$t_steps),
       work = out$x_nodes * out$v_nodes * out$t_steps)
}

# Whether the contract's dates fix the time grid: a barrier watched at so
# many dates that `date_steps` steps each are at least the coarsest grid's
# steps over the maturity.
pde_dense_dates <- function(option, settings) {
  !is_terminal(option) && option$monitoring == "discrete" &&
    option$steps * settings$date_steps >= settings$t
}

# The time grid's error on dense dates: the change from the coarsest
# grid's solve (`coarse`, its price) to the one with twice the steps per
# interval, extrapolated at the time steps' order 2 (`correction`, to add
# to the price), and its estimate, the correction's change from the grid
# below (it is nearly the same on every grid) and its distance to the
# extrapolation at the order that the steps' next doubling shows there.
pde_time_correction <- function(option, model, settings, level, coarse) {
  doubled <- function(times) utils::modifyList(settings, list(date_factor = times))
  price_at <- function(level, times) pde_solve(option, model, level, doubled(times))$price
  correction <- (price_at(level, 2) - coarse) * 4 / 3
  below <- max(1, level - 1)
  u <- c(price_at(below, 1), price_at(below, 2), price_at(below, 4))
  below_correction <- (u[2] - u[1]) * 4 / 3
  order <- observed_order(u, c(1, 2, 4))
  remainder <- if (is.na(order)) abs(below_correction) else
    abs(extrapolated(u[1:2], c(1, 2), order) - u[1] - below_correction)
  list(correction = correction, estimate = abs(correction - below_correction) + remainder)
}

# The closed-form value of a Heston barrier (or terminal) digital by the
# backward equation, as closed_form_value() returns it, with its status,
# the details of the refinement, the levels it took and the price's
# derivatives at the start (extrapolated as the price is).
heston_pde_value <- function(option, model, settings = pde_settings, levels = pde_levels,
                             max_work = pde_max_work) {
  started <- pde_start_value(option, model)
  if (!is.null(started)) return(started)
  wide <- settings
  wide$domain_scale <- pde_domain_scale
  beyond <- NULL
  if (pde_dense_dates(option, settings)) {
    # every solve takes the same time steps: the time grid's error and the
    # domain's truncation, nearly the same on every grid, on the coarsest
    first <- pde_solve(option, model, levels[1], settings)
    time <- pde_time_correction(option, model, settings, levels[1], first$price)
    truncation <- abs(pde_solve(option, model, levels[1], wide)$price - first$price)
    beyond <- list(first = first, estimate = truncation + time$estimate,
                   correction = time$correction)
  }
  run <- pde_refinement(option, model, settings, levels, max_work, beyond)
  if (is.null(beyond)) {
    middle <- length(run$levels) - 1
    truncation <- abs(pde_solve(option, model, run$levels[middle], wide)$price - run$prices[middle])
    beyond <- list(estimate = truncation, correction = 0)
  }
  verdict <- pde_verdict(run, beyond$estimate, beyond$correction)
  verdict$price <- pde_clamped(verdict$price, option, model)
  finer <- length(run$levels) - 1:0
  probability <- if (option$payment == "hit") NA_real_ else verdict$price * exp(model$rate * option$maturity)
  at_finer <- function(name) {
    extrapolated(vapply(run$solves[finer], `[[`, numeric(1), name), run$levels[finer], 2)
  }
  list(price = verdict$price, probability = probability, formula = "Heston PDE",
       status = verdict$status, reason = verdict$reason,
       details = list(error_estimate = verdict$estimate, order = verdict$order,
                      grid = paste(run$nodes, collapse = " x "),
                      levels = paste(verdict$levels, collapse = ", ")),
       levels = verdict$levels,
       derivatives = list(slope = at_finer("slope"), curvature = at_finer("curvature"),
                          variance_slope = at_finer("variance_slope")))
}

# The price within what the contract can be worth: at least 0 (the
# extrapolation of prices near 0 may fall a rounding below it) and at most
# the discount factor, or the larger of it and 1 for a payment at hit.
pde_clamped <- function(price, option, model) {
  discount <- exp(-model$rate * option$maturity)
  most <- if (option$payment == "hit") max(1, discount) else discount
  min(max(price, 0), most)
}

# The extrapolated price on three given levels (the rate sensitivity's
# bumped prices, on the levels of the price).
pde_price_at_levels <- function(option, model, levels, settings = pde_settings) {
  prices <- vapply(levels, function(level) pde_solve(option, model, level, settings)$price, numeric(1))
  time <- if (pde_dense_dates(option, settings)) {
    pde_time_correction(option, model, settings, levels[1], prices[1])$correction
  } else {
    0
  }
  extrapolated(prices[2:3], levels[2:3], 2) + time
}

# The value when the start is already beyond a barrier (strictly, or at it
# under continuous monitoring): a one-touch pays 1 at once (at hit) or
# exp(-r T) at expiry, a no-touch nothing. NULL otherwise.
pde_start_value <- function(option, model) {
  if (is_terminal(option)) return(NULL)
  spot <- model$spot
  barrier <- option$strike
  continuous <- option$monitoring == "continuous"
  beyond <- function(outside) if (continuous) outside >= 0 else outside > 0
  knocked <- switch(option$statistic,
                    maximum = beyond(spot - barrier),
                    minimum = beyond(barrier - spot),
                    range = beyond(barrier[1] - spot) || beyond(spot - barrier[2]))
  if (!knocked) return(NULL)
  touch <- is_one_touch(option)
  price <- if (!touch) 0 else if (option$payment == "hit") 1 else exp(-model$rate * option$maturity)
  list(price = price, probability = if (touch) 1 else 0, formula = "knocked at the start",
       status = "ok", reason = NULL, details = list(error_estimate = 0))
}

# The solves of the levels (at least three), refined until the estimate of
# the last three meets the target or the next level would take more than
# `max_work` node-steps: the levels, their solves and prices, and the
# finest grid's size. On dense dates `beyond` has the first level's solve,
# the time correction and the estimate of what the refinement does not
# see, which the target counts; there the work grows with the nodes alone.
pde_refinement <- function(option, model, settings, levels = pde_levels, max_work = pde_max_work,
                           beyond = NULL) {
  solves <- list()
  growth <- if (is.null(beyond)) 3 else 2
  for (k in seq_along(levels)) {
    solves[[k]] <- if (k == 1 && !is.null(beyond)) beyond$first else
      pde_solve(option, model, levels[k], settings)
    if (k < 3) next
    run <- list(levels = levels[1:k], solves = solves,
                prices = vapply(solves, `[[`, numeric(1), "price"), nodes = solves[[k]]$nodes)
    verdict <- if (is.null(beyond)) pde_verdict(run, 0) else
      pde_verdict(run, beyond$estimate, beyond$correction)
    if (verdict$status == "ok") return(run)
    if (k == length(levels) ||
        solves[[k]]$work * (levels[k + 1] / levels[k])^growth > max_work) {
      return(run)
    }
  }
}

# The decay, from one pair of levels to the next, of the error of the
# prices extrapolated at order 2 when what is left is of order 3 (about
# 0.36 for the level ratios of pde_levels).
pde_remainder_decay <- 0.36

# The price and its error estimate from the levels of a run: the price
# extrapolated at the scheme's order 2 from the two finest levels; the
# estimate the largest of its change from the extrapolation of the two
# levels before, of that change as the change before it predicts (which
# keeps a stall of the extrapolations between two levels from passing for
# convergence), and of its distance to the extrapolation at the order the
# three finest levels show; plus `beyond` (the change that the widened
# domain makes, and the time correction's estimate on dense dates). The
# price takes the time grid's `correction`.
pde_verdict <- function(run, beyond, correction = 0) {
  n <- length(run$levels)
  last <- (n - 2):n
  u <- run$prices[last]
  m <- run$levels[last]
  pairs <- lapply(2:n, function(k) extrapolated(run$prices[(k - 1):k], run$levels[(k - 1):k], 2))
  extrapolations <- unlist(pairs)
  price <- extrapolations[n - 1] + correction
  changes <- abs(diff(extrapolations))
  order <- observed_order(u, m)
  settled <- all(abs(diff(u)) <= 8 * .Machine$double.eps * max(abs(u)))
  refinement <- changes[length(changes)]
  if (length(changes) > 1) refinement <- max(refinement, pde_remainder_decay * changes[length(changes) - 1])
  if (!is.na(order)) {
    refinement <- max(refinement, abs(extrapolations[n - 1] - extrapolated(u[2:3], m[2:3], order)))
  }
  estimate <- refinement + beyond
  target <- pde_target(price)
  steady <- settled || (!is.na(order) && order >= pde_orders[1] && order <= pde_orders[2])
  reason <- if (!steady) {
    sprintf("the grids do not converge at a steady order (observed %s, levels %s)",
            if (is.na(order)) "none" else format(signif(order, 3)), paste(m, collapse = ", "))
  } else if (!(estimate <= target * abs(price))) {
    sprintf("the estimated relative error %.2g exceeds the target %.0e on the finest grid the work allows (%s)",
            estimate / abs(price), target, paste(run$nodes, collapse = " x "))
  }
  list(price = price, estimate = estimate, order = order, levels = m,
       status = if (is.null(reason)) "ok" else "not_converged", reason = reason)
}

# The extrapolation of the prices u of two levels m at order p.
extrapolated <- function(u, m, p) u[2] + (u[2] - u[1]) / ((m[2] / m[1])^p - 1)

# The order p at which the three prices' differences fall, from
# (m1^-p - m2^-p) / (m2^-p - m3^-p) = (u2 - u1) / (u3 - u2); NA where they
# change sign or no order in (0.1, 12) fits.
observed_order <- function(u, m) {
  ratio <- (u[2] - u[1]) / (u[3] - u[2])
  if (!(is.finite(ratio) && ratio > 0)) return(NA_real_)
  gap <- function(p) log((m[1]^-p - m[2]^-p) / (m[2]^-p - m[3]^-p)) - log(ratio)
  if (gap(0.1) * gap(12) > 0) return(NA_real_)
  stats::uniroot(gap, c(0.1, 12), tol = 1e-10)$root
}
