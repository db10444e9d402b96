# Kou's double-exponential jump-diffusion: its constructor and its answers
# to the generic functions of R/models.R. Its steps are exact, its shift is
# the exponential tilt of its whole law (again a Kou model), its terminal
# digitals are priced by inverting the log-price's moment generating
# function along a line through its saddle point, and its continuously
# watched barriers by inverting the first passage's Laplace transform.

#' Kou double-exponential jump-diffusion model
#'
#' The log-price is a Brownian motion with volatility \eqn{\sigma} plus jumps
#' arriving at rate \eqn{\lambda} (`intensity`, per year), each up with
#' probability \eqn{p} (`p_up`) by an exponential size of rate \eqn{\eta_1}
#' (`eta_up`, mean \eqn{1/\eta_1}) and down otherwise by one of rate
#' \eqn{\eta_2} (`eta_down`), under the risk-neutral measure:
#' \deqn{\log S_t = \log S_0 + (r - q - \sigma^2/2 - \lambda\bar\kappa)t +
#' \sigma W_t + \sum_{i \le N_t} J_i,\qquad \bar\kappa = \frac{p\eta_1}{\eta_1 - 1} +
#' \frac{(1 - p)\eta_2}{\eta_2 + 1} - 1,}
#' which needs \eqn{\eta_1 > 1} (a finite mean price).
#'
#' @section Simulation:
#' Each step is exact: the jump count is Poisson from one uniform, the ups
#' among them binomial from a second, and given those counts the sums of the
#' up and of the down sizes are Erlang (gamma) laws, each from one uniform
#' by its inverse distribution function. A continuous watch takes the
#' bridge of each step's whole increment at the diffusion's variance, as
#' under [merton()]: the jumps of a step are not placed in time within it.
#' Against the closed form (`Rscript bench/kou_touch.R`, 12 runs of 20000
#' paths by importance sampling) this leaves -1.2% and -2.9% at 20 steps and
#' -0.7% and -0.4% at 50 on one-touches below 70 and 50 (P 0.095 and 0.012);
#' at 500 steps the runs' means are within 2 of their 0.3% errors. Splitting scores paths by
#' the model's whole variance, \eqn{\sigma^2 + \lambda(2p/\eta_1^2 + 2(1 -
#' p)/\eta_2^2)}. Sensitivities: by [closed_form()] only.
#'
#' @section Importance sampling:
#' The change of measure is the exponential (Esscher) tilt of the whole law,
#' under which Kou's model is Kou's model again: the diffusion drifts
#' \eqn{\theta\sigma^2} more, the jumps come at \eqn{\lambda
#' E[e^{\theta J}]}, up with probability \eqn{p\eta_1/(\eta_1 -
#' \theta)/E[e^{\theta J}]}, at rates \eqn{\eta_1 - \theta} and
#' \eqn{\eta_2 + \theta}. The paths are simulated under that model, its
#' counts and sizes drawn from the same uniforms, and a path settled at
#' \eqn{t} weighs \eqn{e^{-\theta X_t + t\psi(\theta)}}, \eqn{X_t} its
#' log-price's increment and \eqn{\psi(\theta) = b\theta +
#' \sigma^2\theta^2/2 + \lambda(E[e^{\theta J}] - 1)} its cumulant per
#' unit time: a function of where the path is, bounded on the event.
#' \eqn{\theta} solves \eqn{\psi'(\theta)\tau = \log(K/S_0)}, with
#' \eqn{\tau} the maturity or, for a one-touch, the grid date that
#' minimises \eqn{\theta\log(K/S_0) - \tau\psi(\theta)}; the tilt is
#' kept at every step, within \eqn{-\eta_2 < \theta < \eta_1 - 1} (the
#' tilted up jumps keep a finite mean price). [importance_shift()] gives it
#' as `uniform_shift`, one value at every step.
#'
#' @section Measured:
#' `Rscript bench/jumps.R` (its Kou rows), crash digitals below (the
#' example's model, maturity 1, 50 dates, 12 runs of 20000 paths per case,
#' strikes at terminal P = 1e-3 to 1e-7): importance sampling by the tilt is
#' within |z| <= 2 of the transform on the terminal digitals and of
#' importance sampling under 0.8 times the tilt on the discretely watched
#' minimum (and of 4e6 plain Monte Carlo paths at 1e-3, z = -0.6), with a
#' relative spread of 1.1% to 3.6% per run and no run's tail flagged. At
#' P = 1e-6 it is about 3200 to 4900 times as efficient as plain Monte Carlo
#' on the terminal digital and 4e4 to 9e4 times on the minimum (two runs of
#' the bench). The shift of the diffusion alone that it replaced had every
#' run flagged and 0.6 and 2.3 times plain Monte Carlo's efficiency there.
#' Splitting by its default score is 18 and 23 times, and its runs of 1000
#' are skewed on the terminal crash (z = -5.6 at 1e-6): its conditional
#' score takes the jumps as diffusion.
#'
#' @section Closed form:
#' \eqn{P(\log S_T < \log K)} is \eqn{\frac1\pi\int_0^\infty \mathrm{Re}\,
#' \frac{M(c + iu)K^{-(c+iu)}S_0^{c+iu}}{-(c + iu)}\,du} with \eqn{M(z) =
#' E[e^{z(\log S_T - \log S_0)}]} in closed form, taken on the line
#' \eqn{c < 0} (above the strike: \eqn{c > 0}, the integrand's sign
#' reversed) through the saddle point of \eqn{M(c)(K/S_0)^{-c}/|c|} within
#' \eqn{-\eta_2 < c < \eta_1}, so that the tail is integrated directly to a
#' relative accuracy far below the Monte Carlo errors it is compared with.
#'
#' A one-touch or no-touch watched continuously, crossed by the diffusion or
#' by a jump, is priced by the first passage's Laplace transform in maturity
#' (Kou and Wang 2003): for a barrier \eqn{b > 0} above,
#' \deqn{E[e^{-\alpha\tau_b}] = \frac{\eta_1 - \beta_1}{\eta_1}
#' \frac{\beta_2}{\beta_2 - \beta_1}e^{-b\beta_1} + \frac{\beta_2 -
#' \eta_1}{\eta_1}\frac{\beta_1}{\beta_2 - \beta_1}e^{-b\beta_2},}
#' \eqn{\beta_1 < \eta_1 < \beta_2} the positive roots of
#' \eqn{\psi(\beta) = \alpha} (a barrier below is one above for the
#' negated log-price), and \eqn{P(\tau_b \le T)}, whose transform is
#' \eqn{E[e^{-\alpha\tau_b}]/\alpha}, is found by the Euler inversion of
#' Abate and Whitt; paid at hit, \eqn{E[e^{-r\tau_b}; \tau_b \le T]} from
#' \eqn{E[e^{-(\alpha + r)\tau_b}]/\alpha} likewise. `Rscript
#' bench/kou_touch.R` measures it: against the Black-Scholes reflection
#' formulas (intensity \eqn{10^{-12}}) within a relative \eqn{2 \times
#' 10^{-7}} from P = 0.5 down to \eqn{4 \times 10^{-6}} (\eqn{10^{-4}} at
#' \eqn{10^{-9}}, where the root at the pole \eqn{\eta_1} that the
#' formula cancels is found to an absolute \eqn{10^{-14}}); the inversion's
#' settings changed (A from 24 to 44, 20 to 80 terms) move it by under
#' \eqn{3 \times 10^{-8}}; and on the example's model four barriers (a
#' one-touch below 70 and one above 130 paid at expiry, one below 50 paid
#' at hit, a no-touch below 115) are within |z| <= 1.03 of 12 runs of
#' importance sampling on 2000 steps (relative errors 0.12% to 0.4%).
#'
#' @inheritParams merton
#' @param intensity jumps per year, a finite number >= 0.
#' @param p_up probability that a jump is up, in `[0, 1]`.
#' @param eta_up rate of the up jumps' exponential sizes, a finite number > 1.
#' @param eta_down rate of the down jumps' exponential sizes, a finite number > 0.
#' @return An object of class `c("corvane_kou", "corvane_jumps", "corvane_model")`: a list with
#'   elements `spot`, `rate`, `sigma`, `intensity`, `p_up`, `eta_up`,
#'   `eta_down` and `dividend`.
#' @references Kou, S. G. (2002). A jump-diffusion model for option pricing.
#'   Management Science 48, 1086-1101.
#'
#'   Kou, S. G. and Wang, H. (2003). First passage times of a jump diffusion
#'   process. Advances in Applied Probability 35, 504-531.
#'
#'   Abate, J. and Whitt, W. (1995). Numerical inversion of Laplace
#'   transforms of probability distributions. ORSA Journal on Computing 7,
#'   36-43.
#' @seealso [merton()], [closed_form()]
#' @examples
#' k <- kou(spot = 100, rate = 0.01, sigma = 0.15, intensity = 1, p_up = 0.3,
#'          eta_up = 25, eta_down = 8)
#' k
#' closed_form(digital_option("terminal", "below", strike = 60), k)
#' # a crash one-touch, crossed by the diffusion or by a jump
#' closed_form(digital_option("minimum", "below", strike = 50, monitoring = "continuous"), k)
#' # a terminal crash of P about 2e-5 by the exponential tilt
#' set.seed(1)
#' price_is(digital_option("terminal", "below", strike = 20, steps = 20), k, n = 2000)
#' @export
kou <- function(spot, rate = 0, sigma, intensity, p_up, eta_up, eta_down, dividend = 0) {
  check_given(c("spot", "sigma", "intensity", "p_up", "eta_up", "eta_down"),
              c(spot = missing(spot), sigma = missing(sigma), intensity = missing(intensity),
                p_up = missing(p_up), eta_up = missing(eta_up), eta_down = missing(eta_down)))
  new_jump_model("corvane_kou", spot, rate,
            list(sigma = check_number(sigma, "sigma", lower = 0, lower_open = TRUE),
                 intensity = check_number(intensity, "intensity", lower = 0),
                 p_up = check_number(p_up, "p_up", lower = 0, upper = 1),
                 eta_up = check_number(eta_up, "eta_up", lower = 1, lower_open = TRUE),
                 eta_down = check_number(eta_down, "eta_down", lower = 0, lower_open = TRUE)),
            dividend)
}

#' @export
format_model.corvane_kou <- function(model, market) {
  sprintf("Kou jump-diffusion: %s, sigma %s, intensity %s, p_up %s, eta_up %s, eta_down %s",
          market, format(model$sigma), format(model$intensity), format(model$p_up),
          format(model$eta_up), format(model$eta_down))
}

kou_variance <- function(model) {
  model$sigma^2 + model$intensity *
    (2 * model$p_up / model$eta_up^2 + 2 * (1 - model$p_up) / model$eta_down^2)
}

# The log-price's drift per unit time, the compensator's kappa = E[e^J] - 1
# taken out.
kou_log_drift <- function(model) {
  kappa <- model$p_up * model$eta_up / (model$eta_up - 1) +
    (1 - model$p_up) * model$eta_down / (model$eta_down + 1) - 1
  model_drift(model) - model$sigma^2 / 2 - model$intensity * kappa
}

# The log-price's cumulant per unit time, log E[e^{z X_1}], for complex z
# with -eta_down < Re z < eta_up.
kou_cumulant <- function(model, z) {
  b <- kou_log_drift(model)
  b * z + model$sigma^2 * z^2 / 2 +
    model$intensity * (model$p_up * model$eta_up / (model$eta_up - z) +
                         (1 - model$p_up) * model$eta_down / (model$eta_down + z) - 1)
}

# ---- What the checks ask ---------------------------------------------------------

#' @export
model_volatility.corvane_kou <- function(model, maturity) sqrt(kou_variance(model))

#' @export
volatility_words.corvane_kou <- function(model) "`sigma`, `intensity`, `eta_up` and `eta_down`"

# ---- The compiled form -------------------------------------------------------------

#' @export
score_sigma.corvane_kou <- function(model, maturity) sqrt(kou_variance(model))

# Splitting's scores take the jumps as diffusion, which Kou's exponential
# down-jumps are not: measured over 20 seeds of n = 500 (50 dates), the runs
# on a terminal crash below 45 (P 4.1e-3) had a median of 0.79 of the
# closed form and 60% of their intervals covered it; a minimum below 45,
# 85%.
#' @export
splitting_caveat.corvane_kou <- function(model) {
  paste("under kou() splitting's scores take the jumps as diffusion, and its runs on rare",
        "moves are skewed low (20 runs at P 4e-3: median 0.79 of the closed form, 60% of",
        "intervals covering), so its error cannot be vouched for")
}

#' @export
compiled_name.corvane_kou <- function(model) "kou"

#' @export
compiled_parameters.corvane_kou <- function(model) {
  list(sigma = model$sigma, intensity = model$intensity, p_up = model$p_up,
       eta_up = model$eta_up, eta_down = model$eta_down)
}

# ---- Importance sampling ----------------------------------------------------------

#' @export
default_shift.corvane_kou <- function(option, model) kou_tilt_shift(option, model)

# The exponential tilt theta rides as the uniform shift, the same at every
# step: the paths are those of the tilted Kou model (importance.cpp).
#' @export
shift_parts.corvane_kou <- function(model) c("uniform_shift", "esscher")

# ---- The exponential tilt ------------------------------------------------------------

# The tilted drift psi'(theta), increasing in theta on (-eta_down, eta_up).
kou_tilted_drift <- function(model, theta) {
  kou_log_drift(model) + model$sigma^2 * theta +
    model$intensity * (model$p_up * model$eta_up / (model$eta_up - theta)^2 -
                         (1 - model$p_up) * model$eta_down / (model$eta_down + theta)^2)
}

# The tilts the simulation takes: the tilted model's up jumps keep a finite
# mean price, eta_up - theta > 1.
kou_tilt_range <- function(model) c(-model$eta_down, model$eta_up - 1) * (1 - 1e-9)

# The tilt whose drift carries the log-price to `level` over tau, or the
# nearer end of the tilts taken when the root lies beyond it.
kou_tilt <- function(model, level, tau) {
  f <- function(theta) kou_tilted_drift(model, theta) * tau - level
  range <- kou_tilt_range(model)
  if (f(range[1]) >= 0) return(range[1])
  if (f(range[2]) <= 0) return(range[2])
  stats::uniroot(f, range, tol = 1e-13)$root
}

kou_tilt_cost <- function(model, level, tau) {
  theta <- kou_tilt(model, level, tau)
  theta * level - tau * Re(kou_cumulant(model, theta))
}

# The shift of a terminal or one-touch digital: the tilt to the strike at
# maturity or, for a one-touch, at the cheapest grid date, kept at every
# step (with the tilt at that date psi(theta) is 0 where the date is
# inside the contract's life, or >= 0 at maturity, so the weight of a
# later hit stays bounded by that at the cheapest date); none when the mean
# path already reaches the event. An average digital takes the
# Black-Scholes shift at the model's whole volatility on the diffusion's
# noise.
kou_tilt_shift <- function(option, model) {
  p <- option$steps
  level <- log(option$strike / model$spot)
  jump_model_shift(option, model, kou_variance(model), kou_tilted_drift(model, 0),
                   function(tau) kou_tilt_cost(model, level, tau), function(steps) {
    theta <- kou_tilt(model, level, steps * option$maturity / p)
    list(shift = numeric(p), variance_shift = numeric(), uniform_shift = rep(theta, p))
  })
}

# A user's tilt under Kou: one theta at every step, within the tilts taken.
check_kou_tilt <- function(uniform, model) {
  range <- kou_tilt_range(model) / (1 - 1e-9)
  if (!all(uniform == uniform[1]) || !(uniform[1] > range[1] && uniform[1] < range[2])) {
    fail_argument("shift$uniform_shift", sprintf(paste(
      "under Kou the exponential tilt of the log-price, one value at every step, above",
      "-eta_down (%s) and below eta_up - 1 (%s)"), format(range[1]), format(range[2])))
  }
}

# ---- Closed forms --------------------------------------------------------------------

# Terminal digitals, and the one-touch and no-touch digitals watched
# continuously.
#' @export
check_own_closed_form.corvane_kou <- function(option, model) {
  barrier <- option$statistic %in% c("maximum", "minimum") && option$monitoring == "continuous"
  if (!is_terminal(option) && !barrier) {
    fail_argument("option", paste(
      "a terminal digital, or a one-touch or no-touch watched continuously, under Kou (its",
      "other barrier digitals have no closed form)"))
  }
}

#' @export
closed_form_value.corvane_kou <- function(option, model) {
  if (is_terminal(option)) {
    return(paid_at_expiry(kou_terminal_probability(option, model), "Kou transform", option, model))
  }
  kou_continuous_barrier(option, model)
}

# The tail asked for, integrated along the line Re z = c through the saddle
# point of M(c) (K / S0)^-c / |c| on the tail's side of 0.
kou_terminal_probability <- function(option, model) {
  T <- option$maturity
  x <- log(option$strike / model$spot)
  above <- option$side == "above"
  log_bound <- function(c) T * Re(kou_cumulant(model, c)) - c * x - log(abs(c))
  edge <- if (above) model$eta_up else model$eta_down
  range <- if (above) c(1e-9, 0.999 * edge) else c(-0.999 * edge, -1e-9)
  c <- stats::optimize(log_bound, range, tol = 1e-10)$minimum
  sign <- if (above) 1 else -1
  integrand <- function(u) {
    z <- complex(real = c, imaginary = u)
    Re(exp(T * kou_cumulant(model, z) - z * x) / (sign * z))
  }
  scale <- exp(T * Re(kou_cumulant(model, c)) - c * x)
  value <- stats::integrate(function(u) integrand(u) / scale, 0, Inf, rel.tol = 1e-10,
                            subdivisions = 2000L)$value * scale / pi
  min(max(value, 0), 1)
}

# ---- First passage ---------------------------------------------------------------

# A continuously watched barrier, crossed by the diffusion or by a jump: the
# Laplace transform in maturity of the first passage's law (Kou and Wang
# 2003) inverted numerically. A barrier below is one above for the mirrored
# model (the log-price negated: p_up and 1 - p_up, eta_up and eta_down
# exchanged, the drift negated). A no-touch pays when the one-touch does not.
kou_continuous_barrier <- function(option, model) {
  T <- option$maturity
  up <- option$statistic == "maximum"
  b <- (if (up) 1 else -1) * log(option$strike / model$spot)
  walk <- kou_walk(model, up)
  touch <- if (b <= 0) 1 else min(max(kou_touch_probability(walk, b, T), 0), 1)
  discount <- exp(-model$rate * T)
  formula <- "Kou first passage"
  if (is_no_touch(option)) {
    return(list(price = discount * (1 - touch), probability = 1 - touch, formula = formula))
  }
  price <- if (option$payment == "expiry") discount * touch
           else if (b <= 0) 1 else kou_touch_at_hit(walk, b, T, model$rate)
  list(price = price, probability = touch, formula = formula)
}

# The log-price as a walk that crosses its barrier upwards: its drift,
# sigma, intensity and the up jumps' probability and rates.
kou_walk <- function(model, up) {
  drift <- kou_log_drift(model)
  if (up) {
    return(list(drift = drift, sigma = model$sigma, intensity = model$intensity,
                p_up = model$p_up, eta_up = model$eta_up, eta_down = model$eta_down))
  }
  list(drift = -drift, sigma = model$sigma, intensity = model$intensity, p_up = 1 - model$p_up,
       eta_up = model$eta_down, eta_down = model$eta_up)
}

# E[exp(-alpha tau)] for the first passage tau of the walk above b > 0, at
# complex alpha with Re alpha > 0 (Kou and Wang 2003, Theorem 3.1):
# ((eta_up - beta1) beta2 exp(-b beta1) + (beta2 - eta_up) beta1 exp(-b beta2))
# / (eta_up (beta2 - beta1)), with beta1, beta2 the roots of the cumulant
# G(x) = alpha with a positive real part, beta1 the one below eta_up.
kou_passage_transform <- function(walk, b, alpha) {
  beta <- kou_positive_roots(walk, alpha)
  b1 <- beta[1]; b2 <- beta[2]; eta <- walk$eta_up
  ((eta - b1) * b2 * exp(-b * b1) + (b2 - eta) * b1 * exp(-b * b2)) / (eta * (b2 - b1))
}

# G(x) - alpha times (eta_up - x)(eta_down + x) is a quartic, whose roots
# are those of G(x) = alpha (and, without up jumps or jumps at all, the
# pole's own x = eta_up, where the formula's second term vanishes): the two
# of a positive real part, ordered by it.
kou_positive_roots <- function(walk, alpha) {
  e1 <- walk$eta_up; e2 <- walk$eta_down; lambda <- walk$intensity
  a <- c(-(lambda + alpha), walk$drift, walk$sigma^2 / 2)  # G's polynomial part, less alpha
  poles <- c(e1 * e2, e1 - e2, -1)                         # (eta_up - x)(eta_down + x)
  quartic <- c(a[1] * poles, 0, 0) + c(0, a[2] * poles, 0) + c(0, 0, a[3] * poles)
  quartic[1:2] <- quartic[1:2] + lambda * walk$p_up * e1 * c(e2, 1) +
    lambda * (1 - walk$p_up) * e2 * c(e1, -1)
  roots <- polyroot(quartic)
  positive <- roots[Re(roots) > 0]
  positive[order(Re(positive))][1:2]
}

# The Euler inversion of Abate and Whitt (1995) of the Laplace transform F
# at t: the trapezoidal rule on the Bromwich line Re s = A / (2 t) with the
# alternating series' partial sums n..n + m averaged binomially (Euler
# summation). A = 36 keeps the aliasing error of a function bounded by 1
# below e^-36 = 2e-16; the terms scale by e^(A/2) / t, and their rounding
# error stays relative to the transform, itself small where the event is
# rare (bench/kou_touch.R measures the inversion).
euler_inversion <- function(F, t, A = 36, n = 40L, m = 15L) {
  k <- 0:(n + m)
  s <- complex(real = A, imaginary = 2 * pi * k) / (2 * t)
  terms <- vapply(s, function(z) Re(F(z)), numeric(1)) * (-1)^k
  terms[1] <- terms[1] / 2
  partial <- cumsum(terms)[n + 1L + 0:m]
  exp(A / 2) / t * sum(stats::dbinom(0:m, m, 0.5) * partial)
}

# P(tau <= T), whose transform in T is E[exp(-alpha tau)] / alpha.
kou_touch_probability <- function(walk, b, T) {
  euler_inversion(function(alpha) kou_passage_transform(walk, b, alpha) / alpha, T)
}

# E[exp(-r tau); tau <= T], whose transform in T is E[exp(-(alpha + r) tau)] /
# alpha (the line of the inversion keeps Re(alpha) + r > 0 for r > -A / (2 T)).
kou_touch_at_hit <- function(walk, b, T, rate) {
  euler_inversion(function(alpha) kou_passage_transform(walk, b, alpha + rate) / alpha, T)
}
