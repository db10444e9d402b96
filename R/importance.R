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

# The strike's distance from the spot in log-price (negative below it).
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
    # A strike that no path's average can pass on this grid (an average
    # below S0 / (steps + 1), say) has no most likely path: no shift.
    for (doubling in 1:64) if (sign(f(hi)) != sign(side)) hi <- 2 * hi else break
    if (sign(f(hi)) != sign(side)) return(numeric(p))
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

# The shifts for model code 1..4 (Black-Scholes, Heston Euler, Milstein, QE)
# and option type code 1..6, as list(shift, variance_shift). Under Heston,
# `sigma` is the volatility that the variance is expected to average over
# [0, t] (score_sigma()).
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
shift_for_codes <- function(model, type, S0, strike, r, sigma, t, p, rho = 0) {
  if (model == 1L) {
    return(list(shift = black_scholes_shift(type, S0, strike, r, sigma, t, p),
                variance_shift = numeric()))
  }
  a <- black_scholes_shift(type, S0, strike, r, sigma, t, p)
  rho_bar <- sqrt(1 - rho * rho)
  if (rho_bar < 1e-8) {
    shift <- if (model == 4L) numeric(p) else a
    return(list(shift = shift, variance_shift = numeric()))
  }
  if (model == 4L) return(list(shift = a / rho_bar, variance_shift = numeric()))
  list(shift = a, variance_shift = -rho * a / rho_bar)
}

#' Change of measure for importance sampling
#'
#' The per-step shifts of the driving normals that [price_is()] uses by
#' default, computed from the most likely path to the event (large
#' deviations). Under Black-Scholes the shift is the smallest, in sum of
#' squares, that carries the mean log-price path onto the event: for terminal
#' digitals the straight line to the strike at maturity; for one-touch
#' digitals the straight line to the barrier at maturity, or at the cheaper
#' grid time \eqn{|\log(B/S_0)/\mu|} when the drift
#' \eqn{\mu = r - \sigma^2/2} points away from the barrier; for average
#' digitals the optimal path of the averaged price, found numerically (each
#' step's shift is proportional to the sum of the mean path's later prices).
#' Events that the drift alone reaches get no shift.
#'
#' Under Heston the Black-Scholes shift is taken with the volatility that the
#' variance is expected to average over the life of the contract,
#' \eqn{\sqrt{\theta + (v_0 - \theta)(1 - e^{-\kappa T})/(\kappa T)}}, and
#' applied to the part of the price's noise that is independent of the
#' variance, so that the variance keeps its law: the QE scheme's price normal
#' carries \eqn{a/\sqrt{1-\rho^2}}, the Euler and Milstein schemes shift the
#' price normal by \eqn{a} and the variance normal by
#' \eqn{-\rho a/\sqrt{1-\rho^2}}. Measured alternatives (the price normal
#' alone, the variance pushed up or down) were no better under QE and far
#' worse under Euler. The weights remain heavy-tailed deep out of the money,
#' which [price_is()] reports.
#'
#' @inheritParams price_is
#' @return A list with `shift` (length `steps`: the mean of the price's normal
#'   at each step) and `variance_shift` (length `steps` for the Heston Euler
#'   and Milstein schemes, else empty), the form that `price_is(shift = )`
#'   takes.
#' @seealso [price_is()]
#' @examples
#' opt <- digital_option("maximum", "above", strike = 250, steps = 50)
#' importance_shift(opt, black_scholes(spot = 100, rate = 0.01, sigma = 0.2))$shift[1:3]
#' @export
importance_shift <- function(option, model) {
  option <- check_option(option)
  model <- check_model(model)
  check_arithmetic(option, model)
  check_path_memory(1, option$steps, 8, "option")
  if (is_no_touch(option)) return(list(shift = numeric(option$steps), variance_shift = numeric()))
  shift_for_codes(model_code(model), option_type_code(option), model$spot, option$strike,
                  model_drift(model), score_sigma(model, option$maturity), option$maturity,
                  option$steps, if (is_heston(model)) model$rho else 0)
}

#' Price a digital option by importance sampling
#'
#' Simulates `n` paths under a changed measure, in which the normal that
#' drives the price at each step has the mean given by the shift, and weights
#' each path by its likelihood ratio \eqn{\prod_k \exp(a_k^2/2 - a_k Y_k)},
#' \eqn{Y_k} being the shifted normal; the estimate is the mean weighted,
#' discounted payoff. For one-touch digitals the ratio stops at the first
#' monitoring date beyond the barrier, where the payoff is settled (this
#' alone cut the variance about sevenfold on a Black-Scholes one-touch). With a
#' good shift the event becomes common and the weights nearly constant: the
#' method to beat where the most likely path to the event is known, as under
#' Black-Scholes. Under stochastic volatility the weights become heavy-tailed
#' and the estimate unreliable; see below.
#'
#' By default the shift is the large-deviation one of [importance_shift()].
#' The paths are simulated `chunk_size` at a time with the library's
#' simulator, so memory stays bounded, and a zero shift gives plain Monte
#' Carlo on exactly the simulator's paths.
#'
#' @section When a run is no price: The estimate rests on the paying paths'
#'   weighted payoffs \eqn{x_i}, and their tail is judged by the tail index
#'   \eqn{\hat k} of Pareto-smoothed importance sampling, fitted as \pkg{loo}
#'   fits it to the largest \eqn{\min(0.2 S, 3\sqrt S)} of the \eqn{S}
#'   paying paths. Below 0.5 the weights have a finite variance and the
#'   normal interval holds; above 0.7 the variance is infinite in practice:
#'   the sample variance understates the error and the estimate is most often
#'   far too low. Such a run (status `"heavy_tail"`) warns and reports the
#'   estimate as computed with no standard error (`NA`, and so an `NA`
#'   interval); so does a run in which no path paid (`"no_hits"`, estimate
#'   0), too few paid to judge the tail (fewer than 21, `"few_hits"`), or the
#'   mean weighted payoff is below the smallest normal double
#'   (`"weights_underflow"`, estimate `NA`: the shift is far too large). The
#'   warning, also kept as the detail `reason`, says what to change:
#'   splitting with [price_ams()], more paths, or another shift. The estimate,
#'   effective sample size and shares are computed from log-scale totals, so
#'   they do not underflow with the weights.
#'
#'   Measured by `bench/diagnostics.R` (200 independent runs of 20000 paths
#'   for each contract): under Heston QE with \eqn{\rho = -0.7} deep below
#'   the spot (terminal below 15.88 or 50, minimum below 15.3) \eqn{\hat k}
#'   was 1.4 to 4.4 and every run was flagged, rightly: their intervals
#'   covered the truth in 0%, 40% and 0% of the runs. Black-Scholes one-touch
#'   and terminal digitals near \eqn{10^{-6}} gave \eqn{\hat k} about -0.5
#'   and -0.9, no run flagged, 94% and 96% coverage. Heston QE one-touch
#'   digitals at \eqn{P} = 1.9e-7, 1.4e-6 and 1.3e-4 gave \eqn{\hat k} about
#'   0.5, 0.5 and 0.4, and 4%, 0 and 0 of the runs flagged; the runs kept
#'   were unbiased within 1%, but their normal intervals covered only about
#'   90% at the two rarer ones (96% at 1.3e-4). The earlier rule, the largest
#'   \eqn{x_i} above 10% of \eqn{\sum x_i^2}, flagged 45% to 92% of those
#'   one-touch runs, whose intervals covered, and kept the runs that had
#'   missed the large weights: 1% to 5% low.
#'
#' @inheritParams price_ams
#' @param n number of paths, a whole number >= 2.
#' @param shift `NULL` for the computed shift, a number or a numeric vector
#'   of length `steps` for the mean of the price's normal at each step, or a
#'   list with elements `shift` and `variance_shift` as [importance_shift()]
#'   returns (`variance_shift` empty, or of length `steps` under the Heston
#'   Euler and Milstein schemes, where it shifts the variance's own normal,
#'   and under QE, where it shifts the variance's normal). Each element at
#'   most 40 in absolute value: a larger shift on one step alone puts the
#'   typical weight below the smallest double.
#' @param chunk_size number of paths simulated at once, a whole number >= 1.
#' @param sensitivities `TRUE` to estimate the sensitivities in the same run
#'   (see [sensitivities]).
#' @inheritParams replicated_estimates
#' @return A [corvane_price] with method `"importance sampling"` and details
#'   `n`, `chunk_size`, `shift` (`"large deviations"` or `"user"`), `hits`
#'   (paying paths), `ess` (the effective sample size of the weighted payoffs,
#'   \eqn{(\sum x_i)^2/\sum x_i^2}: as many equally weighted paying paths
#'   would give the same relative error), `max_share` (the largest weight
#'   share: the largest path's share of the estimate, \eqn{\max x_i/\sum
#'   x_i}), `max_square_share` (its share of \eqn{\sum x_i^2}), `k_hat`
#'   (the Pareto tail index above; `NA` with fewer than 21 paying paths,
#'   `-Inf` when the largest \eqn{x_i} are all equal, as under a zero shift),
#'   `status` (`"ok"`, `"heavy_tail"`, `"weights_underflow"`, `"no_hits"` or
#'   `"few_hits"`) and `reason` (`""` when ok, else what went wrong and what
#'   to change). The weights of the paths that do not pay play no part in the
#'   estimate, so no effective sample size of all weights is given: under a
#'   shift towards a rare event it is tiny however good the estimate.
#' @seealso [importance_shift()], [price_ams()], [price_mc()]
#' @examples
#' opt <- digital_option("maximum", "above", strike = 250, steps = 50)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' set.seed(1)
#' price_is(opt, mod, n = 5000)
#' @export
price_is <- function(option, model, n = 20000L, shift = NULL, chunk_size = 10000L,
                     sensitivities = FALSE, replicates = 1L, rel_error = NULL,
                     max_replicates = 100L, max_time = Inf) {
  if (!is.data.frame(option)) option <- check_option(option)
  model <- check_model(model)
  n <- check_whole(n, "n", lower = 2, upper = max_paths)
  chunk_size <- check_count(chunk_size, "chunk_size")
  sensitivities <- check_sensitivities(sensitivities, model)
  replication <- check_replication(replicates, rel_error, max_replicates, max_time)
  settings_of <- function(option) {
    importance_settings(option, model, n, shift, chunk_size, sensitivities)
  }
  if (is_single_run(option, replication)) return(run_is(option, model, settings_of(option)))
  price_replicated(option, model, settings_of, run_is, replication)
}

# The importance-sampling settings for `option`, checked, with the shift
# computed unless the user gave one.
importance_settings <- function(option, model, n, shift, chunk_size, sensitivities) {
  check_arithmetic(option, model)
  # a chunk holds its prices, variances and bridge uniforms and the draws
  check_path_memory(min(chunk_size, n), option$steps, 2 * population_copies(model, option),
                    "chunk_size")
  shifts <- if (is.null(shift)) importance_shift(option, model) else user_shift(shift, option, model)
  if (!is.null(shift)) check_shift_bound(shifts)
  list(n = n, chunk_size = chunk_size, shift = if (is.null(shift)) "large deviations" else "user",
       shifts = shifts, sensitivities = sensitivities)
}

# One importance-sampling run with checked settings.
run_is <- function(option, model, settings) {
  n <- settings$n
  shifts <- settings$shifts
  started <- proc.time()[["elapsed"]]
  out <- .Call("_corvane_sample", compiled_model(model, option$maturity),
               compiled_contract(option), n, shifts$shift, shifts$variance_shift,
               if (is.null(shifts$uniform_shift)) numeric() else shifts$uniform_shift,
               settings$chunk_size, settings$sensitivities, PACKAGE = "corvane")
  elapsed <- proc.time()[["elapsed"]] - started
  verdict <- importance_status(out, n)
  discount <- exp(-model$rate * option$maturity)
  if (verdict$status == "ok" && verdict$price > max(discount, 1) * (1 + 1e-12)) {
    verdict$status <- "beyond_bound"
    verdict$reason <- sprintf(paste(
      "the estimate %s exceeds what the contract can pay (%s): the weights are unreliable;",
      "use more paths, another shift or price_ams()"), format(signif(verdict$price, 4)),
      format(signif(max(discount, 1), 4)))
  }
  ok <- verdict$status == "ok"
  if (!ok) warning(verdict$reason, call. = FALSE)
  result <- new_price_result(verdict$price, if (ok) verdict$std_error else NA_real_,
                             "importance sampling", option, model, elapsed,
                             details = c(list(n = n, chunk_size = settings$chunk_size,
                                              shift = settings$shift, hits = out$hits),
                                         verdict[c("ess", "max_share", "max_square_share",
                                                   "k_hat", "status", "reason")]))
  if (settings$sensitivities) result$sensitivities <- sensitivities_from_sums(out$sensitivities, model, n)
  result
}

# A user's shift in the form the compiled routine takes, checked.
user_shift <- function(shift, option, model) {
  steps <- option$steps
  if (is.list(shift)) {
    if (!all(c("shift", "variance_shift") %in% names(shift))) {
      fail_argument("shift", "a numeric vector or a list with elements `shift` and `variance_shift`")
    }
    variance <- shift$variance_shift
    shift <- shift$shift
  } else {
    variance <- numeric()
  }
  finite_vector <- function(x) is.numeric(x) && !anyNA(x) && all(is.finite(x))
  if (!finite_vector(shift) || !length(shift) %in% c(1L, steps)) {
    fail_argument("shift", sprintf("a finite number or a finite numeric vector of length steps (%d)", steps))
  }
  if (!finite_vector(variance) || !length(variance) %in% c(0L, steps) ||
      (length(variance) > 0L && !is_heston(model))) {
    fail_argument("shift$variance_shift",
                  sprintf("empty, or under Heston a finite numeric vector of length steps (%d)", steps))
  }
  list(shift = rep_len(as.double(shift), steps), variance_shift = as.double(variance))
}
