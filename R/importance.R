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

# Black-Scholes shift of a terminal, average or one-touch digital (maximum
# above, minimum below) on `side` of the strike.
black_scholes_shift <- function(statistic, side, S0, strike, r, sigma, t, p) {
  direction <- if (side == "above") 1 else -1
  mu <- r - sigma^2 / 2
  if (sigma <= 0) return(numeric(p))
  shift <- switch(statistic, terminal = terminal_shift, average = average_shift,
                  maximum = , minimum = touch_shift)
  shift(direction, S0, strike, mu, sigma, t, p)
}

# The Black-Scholes shift of a grid digital from the model's spot and drift
# at volatility `sigma`: the default shift under Black-Scholes, and the
# fallback of models whose most likely path is not found.
contract_black_scholes_shift <- function(option, model, sigma) {
  black_scholes_shift(option$statistic, option$side, model$spot, option$strike,
                      model_drift(model), sigma, option$maturity, option$steps)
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
#' Under Heston the shift is found numerically for the discretised model
#' itself. The scheme's step (QE, Euler or Milstein, as the simulator takes
#' it, with the dividend and the model's \eqn{\kappa, \theta, \xi}) makes
#' the path a deterministic function of all the driving normals: the price's,
#' the variance's and, under QE, the normal whose \eqn{\Phi} is the
#' exponential branch's uniform. Among the normal vectors \eqn{z} whose path
#' reaches the event, the shift is the most likely one, the minimiser of
#' \eqn{|z|^2/2} (the large-deviation rate of the discretised model). It is
#' found by the Hasofer-Lind iteration (the minimiser of the constraint
#' linearised at the current point), accelerated by Anderson mixing of the
#' last five steps, since the plain iteration oscillates where the
#' constraint curves through the variance; the gradient of the path's
#' statistic comes from one backward sweep through the steps' derivatives.
#' A one-touch is solved for every candidate hitting date at once (on grids
#' of more than 24 steps, 24 dates and then every date around the best) and
#' the cheapest date kept; after it the shift is zero. The variance is
#' pushed as well as the price: deep out of the money below, with
#' \eqn{\rho < 0}, the most likely path raises the variance and lowers the
#' price. Under Black-Scholes the same optimiser reproduces the closed forms
#' above to rounding. Where the iteration settles on the event at no date
#' (a QE variance held at its point mass at zero, where the path does not
#' move with the normals), the Black-Scholes shift at the volatility the
#' variance is expected to average,
#' \eqn{\sqrt{\theta + (v_0 - \theta)(1 - e^{-\kappa T})/(\kappa T)}},
#' is applied to the price's noise independent of the variance instead.
#'
#' Under Merton's jump-diffusion the shift is the exponential (Esscher) tilt
#' of the log-price that carries its mean onto the event (see [merton()]):
#' the diffusion's normal, each jump's size and the jump counts' intensity
#' are tilted together, the weights then a function of the last log-price
#' alone. Under Kou's the tilt \eqn{\theta} is that of the whole law (see
#' [kou()]): the paths are those of the tilted Kou model, and a path settled
#' at \eqn{t} weighs \eqn{e^{-\theta X_t + t\psi(\theta)}}.
#'
#' Under Bates's model (see [bates()]) the jumps are tilted as under Merton,
#' by the tilt of the Merton model whose volatility is the root of the
#' variance's expected average, and the price's own normal carries that
#' tilt's diffusion part; the variance's own normal is not shifted. Where the
#' stochastic variance carries much of the event the weights are then
#' heavy-tailed (the tail diagnostic of [price_is()] says so) and splitting
#' is the better method.
#'
#' No-touch and range digitals get no shift: their rarity is confinement,
#' not displacement. A shift of one's own can still be given to
#' `price_is(shift = )`.
#'
#' @section Measured: `Rscript bench/shifts.R` prices terminal, minimum and
#'   one-touch digitals near \eqn{10^{-6}} under Black-Scholes and Heston
#'   (QE, and a high \eqn{\xi}) by independent runs against their closed or
#'   exact forms; the figures are in the benchmarks article, `vignette("benchmarks")`. The
#'   runs' means sit within their errors of the reference on every case. The
#'   shift along the price's noise alone, which an earlier version used
#'   under Heston, missed the events that the variance drives by many orders
#'   of magnitude. Cross-entropy refinement of the shift was never more
#'   efficient once its pilot paths were counted, so it is not used. On the
#'   one-touch digitals above under Heston, where the most likely path lowers
#'   the variance, the weights stay heavy-tailed in most runs (the tail
#'   diagnostic of [price_is()] flags them). The search itself, compiled over
#'   the model's own steps, is a small part of a run even for a one-touch on
#'   252 steps (`bench/shift_search.R`; figures in `vignette("benchmarks")`).
#'
#' @inheritParams price_is
#' @param option a contract made by [digital_option()]: one contract, not a
#'   table of them.
#' @return A list with `shift` (length `steps`: the mean of the price's normal
#'   at each step), `variance_shift` (length `steps` under Heston: the mean of
#'   the variance's own normal; under Merton and Bates the shift of each
#'   jump's standard normal size; else empty) and `uniform_shift` (under QE,
#'   the mean of the normals behind the exponential branch's uniforms when
#'   the most likely path takes that branch; under Merton and Bates the
#'   factor of each step's jump intensity, > 0; under Kou the tilt
#'   \eqn{\theta}, the same at every step; else empty), the form that
#'   `price_is(shift = )` takes.
#' @seealso [price_is()]
#' @examples
#' opt <- digital_option("maximum", "above", strike = 250, steps = 50)
#' importance_shift(opt, black_scholes(spot = 100, rate = 0.01, sigma = 0.2))$shift[1:3]
#' # under Heston the variance is pushed up on the way down
#' low <- digital_option("terminal", "below", strike = 40, steps = 20)
#' s <- importance_shift(low, heston(spot = 100, rate = 0.01, v0 = 0.04, rho = -0.7))
#' round(rbind(price = s$shift, variance = s$variance_shift)[, 1:5], 3)
#' @export
importance_shift <- function(option, model) {
  option <- check_one_contract(option, "the shift is that of one contract")
  model <- check_model(model)
  check_arithmetic(option, model)
  check_path_memory(1, option$steps, 8, "option")
  if (is_no_touch(option)) {
    return(list(shift = numeric(option$steps), variance_shift = numeric(), uniform_shift = numeric()))
  }
  default_shift(option, model)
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
#' Black-Scholes. Under Heston the shift follows the most likely path of the
#' price's and the variance's noises together, which prices events driven by
#' the variance (a crash, a deep minimum); the weights of a one-touch above
#' with a negative correlation stay heavy-tailed more often, and the tail
#' diagnostic below says when a run is not to be trusted (see
#' [importance_shift()] and the benchmarks article, `vignette("benchmarks")`).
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
#'   Measured by `bench/diagnostics.R` over independent runs (figures in
#'   the benchmarks article, `vignette("benchmarks")`): deep below the spot under Heston
#'   with a strongly negative correlation \eqn{\hat k} is far above 0.7 and
#'   every run is flagged, rightly, for their intervals mostly miss the
#'   truth; Black-Scholes digitals near \eqn{10^{-6}} give a negative
#'   \eqn{\hat k}, no run flagged and about nominal coverage; Heston
#'   one-touch digitals give \eqn{\hat k} near 0.5, a few runs flagged, and
#'   intervals that cover a little below their nominal level. A rule on the
#'   largest \eqn{x_i} alone flagged most of those one-touch runs, whose
#'   intervals covered, and kept the runs that had missed the large weights.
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
#' @param chunk_size number of paths simulated at once from R's generator, a
#'   whole number >= 1 (their draws are laid out chunk by chunk, so the result
#'   depends on it); with `rng = "fast"` the paths are simulated in blocks of
#'   256, each on its own stream, and `chunk_size` only sets how many come
#'   between two checks for an interrupt: the result does not depend on it.
#' @param sensitivities `TRUE` to estimate the sensitivities in the same run
#'   (see [sensitivities]).
#' @param conditional `NULL` to condition a terminal digital's payoff on the
#'   variance path wherever that can be done (see [conditioning]), `TRUE` to
#'   ask for it, `FALSE` for none.
#' @inheritParams replicated_estimates
#' @return A [corvane_price] with method `"importance sampling"` and details
#'   `n`, `chunk_size`, `shift` (`"large deviations"` or `"user"`),
#'   `conditional` (whether the payoff was conditioned on the variance path),
#'   `hits` (paying paths; conditioned, the paths of a positive probability),
#'   `ess` (the effective sample size of the weighted payoffs,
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
                     sensitivities = FALSE, conditional = NULL, replicates = 1L,
                     rel_error = NULL, max_replicates = 100L, max_time = Inf,
                     rng = c("r", "fast"), threads = getOption("corvane.threads", 1L)) {
  if (!is.data.frame(option)) option <- check_option(option)
  model <- check_model(model)
  n <- check_whole(n, "n", lower = 2, upper = max_paths)
  chunk_size <- check_count(chunk_size, "chunk_size")
  sensitivities <- check_sensitivities(sensitivities, model)
  replication <- check_replication(replicates, rel_error, max_replicates, max_time)
  generator <- check_generator(rng, threads, !missing(threads))
  settings_of <- function(option) {
    c(importance_settings(option, model, n, shift, chunk_size, sensitivities, conditional),
      generator)
  }
  announce_run_time("price_is()", option, model, n, replication, settings_of, run_is, 2000L)
  if (is_single_run(option, replication)) {
    settings <- with_deadline(settings_of(option), deadline_after(replication$max_time))
    return(warn_status(run_is(option, model, settings, progress = TRUE)))
  }
  price_replicated(option, model, settings_of, run_is, replication)
}

# The importance-sampling settings for `option`, checked, with the shift
# computed unless the user gave one. Conditioned on the variance path, the
# price's normals are integrated out: the computed shift leaves them alone,
# and a user's must.
importance_settings <- function(option, model, n, shift, chunk_size, sensitivities,
                                conditional = NULL) {
  check_arithmetic(option, model)
  # a chunk holds its prices, variances and bridge uniforms and the draws
  check_path_memory(min(chunk_size, n), option$steps, 2 * population_copies(model, option),
                    "chunk_size")
  conditional <- check_conditional(conditional, option, model, sensitivities, weighted = TRUE,
                                   user_shift = !is.null(shift))
  shifts <- if (is.null(shift)) importance_shift(option, model) else user_shift(shift, option, model)
  if (!is.null(shift)) check_shift_bound(shifts)
  if (conditional && is.null(shift)) shifts <- conditioned_shift(shifts, option, model)
  if (conditional && any(shifts$shift != 0)) {
    fail_argument("shift", "zero in the price's normals when `conditional` is TRUE")
  }
  if (conditional) check_conditioned_jumps(shifts, model)
  list(n = n, chunk_size = chunk_size, shift = if (is.null(shift)) "large deviations" else "user",
       shifts = shifts, sensitivities = sensitivities, conditional = conditional)
}

# One importance-sampling run with checked settings; with `progress`, it
# reports the paths done (see progress).
run_is <- function(option, model, settings, progress = FALSE) {
  shifts <- settings$shifts
  generator <- compiled_generator(settings)
  if (progress) generator <- with_progress_report(generator, sampling_progress)
  started <- proc.time()[["elapsed"]]
  out <- .Call("_corvane_sample", compiled_model(model, option$maturity),
               compiled_contract(option), settings$n, shifts$shift, shifts$variance_shift,
               if (is.null(shifts$uniform_shift)) numeric() else shifts$uniform_shift,
               settings$chunk_size, settings$sensitivities, settings$conditional, generator,
               PACKAGE = "corvane")
  elapsed <- proc.time()[["elapsed"]] - started
  # the paths the time limit left, which the estimate rests on
  n <- out$paths
  if (n < 2) return(stopped_sampling("importance sampling", option, model, elapsed, settings, n))
  verdict <- importance_status(out, n)
  discount <- exp(-model$rate * option$maturity)
  # a payment at hit is discounted from an earlier time: by at most 1 for a positive rate
  most <- if (option$payment == "hit") max(discount, 1) else discount
  # whatever else is wrong with the run, a price above the bound is none
  if (isTRUE(verdict$price > most * (1 + 1e-12))) {
    also <- if (verdict$status != "ok") paste0("; also ", verdict$status, ": ", verdict$reason) else ""
    verdict$status <- "beyond_bound"
    verdict$reason <- sprintf(paste0(
      "the estimate %s exceeds what the contract can pay (%s): the weights are unreliable;",
      " use more paths, another shift or price_ams()%s"), format(signif(verdict$price, 4)),
      format(signif(most, 4)), also)
  }
  result <- new_price_result(verdict$price, verdict$std_error, "importance sampling", option, model,
                             elapsed,
                             details = c(list(n = n, chunk_size = settings$chunk_size,
                                              shift = settings$shift,
                                              conditional = settings$conditional, hits = out$hits),
                                         generator_details(settings, generator),
                                         verdict[c("ess", "max_share", "max_square_share", "k_hat")],
                                         time_limited(n, settings$n)),
                             status = verdict$status,
                             reason = if (verdict$status != "ok") verdict$reason)
  if (settings$sensitivities) result$sensitivities <- sensitivities_from_sums(out$sensitivities, model, n)
  result$weight_tail <- fitted_log_tail(out$log_tail, out$hits)
  result
}

# A user's shift in the form the compiled routine takes, checked.
user_shift <- function(shift, option, model) {
  steps <- option$steps
  uniform <- numeric()
  if (is.list(shift)) {
    if (!all(c("shift", "variance_shift") %in% names(shift))) {
      fail_argument("shift", "a numeric vector or a list with elements `shift` and `variance_shift`")
    }
    variance <- shift$variance_shift
    if (!is.null(shift$uniform_shift)) uniform <- shift$uniform_shift
    shift <- shift$shift
  } else {
    variance <- numeric()
  }
  finite_vector <- function(x) is.numeric(x) && !anyNA(x) && all(is.finite(x))
  if (!finite_vector(shift) || !length(shift) %in% c(1L, steps)) {
    fail_argument("shift", sprintf("a finite number or a finite numeric vector of length steps (%d)", steps))
  }
  parts <- shift_parts(model)
  if (!finite_vector(variance) || !length(variance) %in% c(0L, steps) ||
      (length(variance) > 0L && !"variance_shift" %in% parts)) {
    fail_argument("shift$variance_shift", sprintf(
      "empty, or under Heston or Merton a finite numeric vector of length steps (%d)", steps))
  }
  if (!finite_vector(uniform) || !length(uniform) %in% c(0L, steps) ||
      (length(uniform) > 0L && !"uniform_shift" %in% parts)) {
    fail_argument("shift$uniform_shift", sprintf(paste(
      "empty, or under the Heston QE scheme, Merton or Kou a finite numeric vector of length",
      "steps (%d)"), steps))
  }
  if (length(uniform) > 0L && "esscher" %in% parts) check_kou_tilt(uniform, model)
  if (length(uniform) > 0L && "jump_tilt" %in% parts && !all(uniform > 0)) {
    fail_argument("shift$uniform_shift",
                  "under Merton the factors of each step's jump intensity, each > 0")
  }
  list(shift = rep_len(as.double(shift), steps), variance_shift = as.double(variance),
       uniform_shift = as.double(uniform))
}
