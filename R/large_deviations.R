# The most likely path of the discretised model to the event: the
# large-deviation shift of importance sampling for any model and contract.
#
# The simulator is a deterministic map from the driving normals to the path.
# Among the normal vectors z whose path reaches the event, the most likely
# one minimises |z|^2 / 2; shifting the normals by it makes the event common
# at the least cost in the likelihood ratio's second moment. The search runs
# in the compiled core (src/most_likely_path.cpp) over the simulator's own
# steps: a backward sweep through the steps' derivatives gives the gradient
# of the event's margin, and the Hasofer-Lind iteration (the linearised
# constraint's minimiser) with Anderson mixing finds the constrained minimum;
# a one-touch is solved for its candidate hitting dates and the cheapest kept.
#
# The normals are named by what they drive, as price_is() shifts them:
# `price` (Black-Scholes Z; Euler and Milstein Z1; QE Z2), `variance`
# (Euler and Milstein Z2; QE Z1) and, under QE, `uniform` (the normal whose
# Phi is the exponential branch's uniform). A path's normals are stacked in
# one column in that order, `steps` of each, as the compiled routines take them.

# The most likely path's normals for a contract of type 1..6 under `model`,
# as list(shift, variance_shift, uniform_shift) in the form price_is()
# takes, with the optimiser's cost, margin, stationarity residual, hitting
# date and log-path as the attribute "design"; NULL when the iteration
# settles on the event at no date. Events that the path of zero normals
# reaches need no shift (the routine's date 0), and carry no design.
large_deviation_shift <- function(option, model) {
  out <- .Call("_corvane_most_likely_path", compiled_model(model, option$maturity),
               compiled_contract(option), PACKAGE = "corvane")
  if (!out$found) return(NULL)
  shift <- out[c("shift", "variance_shift", "uniform_shift")]
  if (out$date > 0L) attr(shift, "design") <- out[c("cost", "margin", "residual", "date", "log_path")]
  shift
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

# The normals the model takes at every step, in their stacked order.
ld_noise_names <- function(model) c("price", sub("_shift$", "", shift_parts(model)))

# A stacked column of normals as the shifts of price_is(): the variance's
# normal empty under Black-Scholes, the uniforms' empty unless shifted.
ld_shift_form <- function(model, steps, theta) {
  names <- ld_noise_names(model)
  part <- function(name) {
    at <- match(name, names)
    if (is.na(at)) numeric() else theta[(at - 1L) * steps + seq_len(steps)]
  }
  uniform <- part("uniform")
  if (all(uniform == 0)) uniform <- numeric()
  list(shift = part("price"), variance_shift = part("variance"), uniform_shift = uniform)
}

# The shifted normals' mean after `rounds` pilot rounds of `pilots` paths
# from the shift `start` (a list as large_deviation_shift() returns; zero
# when NULL), in the same form.
cross_entropy_shift <- function(option, model, start = NULL, pilots = 5000L, rounds = 3L,
                                elite = 0.1) {
  steps <- option$steps
  theta <- matrix(0, steps * length(ld_noise_names(model)), 1L)
  if (!is.null(start)) theta <- ld_stack_shift(model, steps, start)
  for (round in seq_len(rounds)) theta <- ld_cross_entropy_round(option, model, theta, pilots, elite)
  ld_shift_form(model, steps, drop(theta))
}

# A shift list as one stacked column (empty parts are zero).
ld_stack_shift <- function(model, steps, shift) {
  parts <- list(price = shift$shift, variance = shift$variance_shift, uniform = shift$uniform_shift)
  z <- lapply(parts[ld_noise_names(model)], function(a) if (length(a)) a else numeric(steps))
  matrix(unlist(z), ncol = 1L)
}

# One round: the new stacked shift from `pilots` paths under `theta`, their
# log-paths and margins of the event (a one-touch's: the largest over the
# dates) from the compiled simulator's steps.
ld_cross_entropy_round <- function(option, model, theta, pilots, elite) {
  d <- nrow(theta)
  y <- matrix(stats::rnorm(d * pilots), d, pilots) + drop(theta)
  paths <- .Call("_corvane_log_paths", compiled_model(model, option$maturity),
                 compiled_contract(option), y, PACKAGE = "corvane")
  level <- min(0, stats::quantile(paths$margin, 1 - elite, names = FALSE))
  kept <- which(paths$margin >= level)
  settled <- if (is_one_touch(option)) {
    ld_first_date(option, model, paths$log_path[, kept, drop = FALSE], level)
  } else {
    rep(option$steps, length(kept))
  }
  live <- ld_live_rows(option$steps, d, settled)           # steps up to settlement
  yk <- y[, kept, drop = FALSE] * live
  log_w <- colSums(live * (drop(theta)^2 / 2 - drop(theta) * y[, kept, drop = FALSE]))
  w <- exp(log_w - max(log_w))
  yk %*% (w / sum(w))
}

# The first date at which each one-touch path's margin, side * (log-price -
# log barrier), reaches `level`.
ld_first_date <- function(option, model, x, level) {
  margin <- side_sign(option) * (x[-1L, , drop = FALSE] - log(option$strike[1] / model$spot))
  apply(margin >= level, 2, function(hit) which(hit)[1])
}

# 1 for the rows of the stacked normals at steps up to each path's date, else 0.
ld_live_rows <- function(steps, d, dates) {
  step <- rep(seq_len(steps), d / steps)
  outer(step, dates, "<=") * 1
}
