# The standard error of one splitting run, corrected for how its parents are
# drawn.
#
# The genealogical variance, sum_k (Y_k - Z)^2 / (n (n - 1)) over the sums
# Y_k of what each initial particle's family contributed, counts every
# change in a family's size as noise of the estimate. Part of that change is
# the draw of the parents: an iteration keeps its n - K survivors and gives
# the K removed particles' places to copies of survivors drawn uniformly,
# each survivor getting floor(K / (n - K)) copies or one more. Which
# survivor gets the extra copy moves the families' sizes but not, on
# average over what the copies do next, the estimate. To first order in 1/n
# that draw adds
#   Z_t^2 r_t / n,   r_t = (n - K_t) / n * f_t (1 - f_t),  f_t = frac(K_t / (n - K_t)),
# to the genealogical variance and nothing to the estimator's, Z_t being
# the part of the estimate contributed after iteration t (the whole
# estimate for a price paid by the final population; a ladder's rung also
# has the contributions of the particles removed on the way). The pair
# (family, parent draw) is uniform whatever the paths are, so the term is
# the same for every contract and score. It is the counterpart, for this
# way of drawing parents, of the term that makes the genealogical estimator
# consistent when every iteration resamples the whole population (one
# Z^2 / n per resampling, Lee and Whiteley 2018): there r_t would be 1.
#
# With the ideal score (the exact conditional probability) the estimator's
# variance is Z^2 sum_t K_t / (n (n - K_t)) and the genealogical one exceeds
# it by the parent draws' term: at K = n / 10 the genealogical standard error
# is 1.35 times the spread of independent runs, as measured on every default
# cell. The corrected variance is never taken below that ideal share of the
# genealogical one (a score that is not ideal only adds variance), which
# also keeps it positive when the subtraction is noisy.

# The parent draws' variance share r_t of each iteration that removed
# `removed` of `n` particles.
parent_draw_shares <- function(removed, n) {
  survivors <- n - removed
  copies <- removed / survivors
  extra <- copies - floor(copies)
  survivors / n * extra * (1 - extra)
}

# The ideal score's variance shares, K_t / (n - K_t) each.
ideal_shares <- function(removed, n) removed / (n - removed)

# The corrected standard error of an estimate whose genealogical standard
# error is `std`, `later[t]` being the part of the estimate contributed after
# iteration t (a single number: the same at every iteration).
corrected_std <- function(std, later, removed, n) {
  if (!length(removed) || !is.finite(std) || std == 0) return(std)
  shares <- parent_draw_shares(removed, n)
  draws <- sum(shares * later^2) / n
  if (!(draws > 0)) return(std)
  ideal <- sum(ideal_shares(removed, n))
  floor <- std^2 * ideal / (ideal + sum(shares))
  sqrt(max(std^2 - draws, floor))
}

# The corrected standard errors of a ladder's rungs: a rung's estimate after
# iteration t is its price less what the particles removed up to t gave.
rung_corrected_std <- function(out, n) {
  rungs <- length(out$price)
  iterations <- length(out$removed)
  if (!iterations) return(out$std)
  so_far <- matrix(out$removed_so_far[seq_len(iterations * rungs)], nrow = iterations,
                   byrow = TRUE) / n
  vapply(seq_len(rungs), function(s) {
    corrected_std(out$std[s], out$price[s] - so_far[, s], out$removed, n)
  }, numeric(1))
}
