# Merton's jump-diffusion: its constructor and its answers to the generic
# functions of R/models.R. Its steps are exact, its shift is the exponential
# tilt of the log-price (the large-deviation optimum of a process with
# independent increments) carried by the diffusion's noise, the jump sizes'
# and the jump counts', and its terminal digitals are a Poisson-weighted sum
# of Black-Scholes ones.

#' Merton jump-diffusion model
#'
#' The log-price is a Brownian motion with volatility \eqn{\sigma} plus
#' normal jumps \eqn{J \sim N(m, s^2)} arriving at rate \eqn{\lambda}
#' (`intensity`, per year), under the risk-neutral measure:
#' \deqn{\log S_t = \log S_0 + (r - q - \sigma^2/2 - \lambda\bar\kappa)t +
#' \sigma W_t + \sum_{i \le N_t} J_i,\qquad \bar\kappa = e^{m + s^2/2} - 1,}
#' the compensator \eqn{\lambda\bar\kappa} keeping the price's drift at
#' \eqn{r - q}. Payoffs are discounted at \eqn{r}; `dividend` is the
#' dividend yield or foreign rate, as in [black_scholes()].
#'
#' @section Simulation:
#' Each step of \eqn{\Delta t} is exact: the jump count is Poisson with mean
#' \eqn{\lambda\Delta t}, drawn from one uniform by its inverse distribution
#' function, and given \eqn{n} jumps their sum is
#' \eqn{nm + \sqrt n\,s Z'}, one normal; so a step draws two normals and a
#' uniform, and a finer grid (`substeps`) simulates the same model. A
#' barrier watched continuously is crossed by the Brownian bridge of each
#' step's whole log-price increment at the diffusion's variance
#' \eqn{\sigma^2}: the jumps inside a step are not placed in time, which
#' treats an excursion between a jump and the step's end as one of the
#' bridge. A step holds a jump with probability about \eqn{\lambda\Delta t};
#' `bench/jumps.R` measures the bias this leaves against a grid ten times
#' finer.
#'
#' @section Methods:
#' Splitting orders paths by the probability of the event for a Brownian
#' motion with the model's whole variance per unit time,
#' \eqn{\sigma^2 + \lambda(m^2 + s^2)}. Importance sampling shifts the three
#' noises of a step by the exponential (Esscher) tilt of the log-price that
#' carries its mean onto the event, \eqn{\theta} solving
#' \eqn{\psi'(\theta)\tau = \log(K/S_0)} for the cumulant
#' \eqn{\psi(\theta) = b\theta + \sigma^2\theta^2/2 + \lambda(e^{\theta m +
#' \theta^2 s^2/2} - 1)}: the diffusion's normal by \eqn{\theta\sigma\sqrt{\Delta t}},
#' each jump's size by \eqn{\theta s^2} (the normal of a step's \eqn{n}
#' jumps by \eqn{\sqrt n\,\theta s}), and the jump counts, drawn at the
#' tilted intensity \eqn{\lambda e^{\theta m + \theta^2 s^2/2}} (the
#' likelihood ratio of each step's count in closed form). This is the
#' exponential tilt exactly, so the weight of a path is a function of its
#' last log-price alone, bounded on the event of a terminal digital. A one-touch takes the tilt to the cheapest hitting date,
#' \eqn{\tau} minimising \eqn{\theta\log(K/S_0) - \tau\psi(\theta)}.
#' Sensitivities are given by [closed_form()] only: the simulation methods
#' refuse `sensitivities = TRUE` under this model.
#'
#' @section Measured:
#' `Rscript bench/jumps.R` on crash digitals (the example's model, maturity
#' 1, 50 dates; 12 runs per case): importance sampling's mean is within
#' |z| <= 0.9 of the series on terminal digitals below from P = 1e-3 to
#' 1e-7, with a relative spread of 1.3% to 2.5% per run of 20000 paths, and
#' agrees with splitting on the discretely watched minimum (|z| <= 2.7). At
#' P = 1e-6 importance sampling is about 1750 times as efficient as plain
#' Monte Carlo on the terminal digital and 1e5 times on the minimum;
#' splitting, unbiased too, is 640 times on the minimum but under 10 times on
#' the terminal digital, whose conditional score takes the jumps as
#' diffusion (the statistic score does better there, see the bench). The
#' continuous watch, against 500 steps: -0.5% to -1.2% at 50 steps, -1.5%
#' to -3% at 20, on one-touches below 70 and 50 (P about 0.1 and 0.01).
#'
#' @param spot price at time 0, a finite number > 0.
#' @param rate continuously compounded risk-free rate, a finite number.
#' @param sigma volatility of the diffusion, a finite number > 0.
#' @param intensity jumps per year, a finite number >= 0.
#' @param jump_mean mean of a log-jump, a finite number (a crash: < 0).
#' @param jump_sd standard deviation of a log-jump, a finite number >= 0.
#' @param dividend continuous dividend yield or foreign rate, a finite number.
#' @return An object of class `c("corvane_merton", "corvane_jumps", "corvane_model")`: a list
#'   with elements `spot`, `rate`, `sigma`, `intensity`, `jump_mean`,
#'   `jump_sd` and `dividend`.
#' @references Merton, R. C. (1976). Option pricing when underlying stock
#'   returns are discontinuous. Journal of Financial Economics 3, 125-144.
#' @seealso [black_scholes()], [closed_form()], [price_is()]
#' @examples
#' # one crash of about 20% every two years
#' m <- merton(spot = 100, rate = 0.01, sigma = 0.15, intensity = 0.5,
#'             jump_mean = -0.2, jump_sd = 0.1)
#' m
#' closed_form(digital_option("terminal", "below", strike = 60), m)
#' @export
merton <- function(spot, rate = 0, sigma, intensity, jump_mean, jump_sd, dividend = 0) {
  check_given(c("spot", "sigma", "intensity", "jump_mean", "jump_sd"),
              c(spot = missing(spot), sigma = missing(sigma), intensity = missing(intensity),
                jump_mean = missing(jump_mean), jump_sd = missing(jump_sd)))
  parameters <- list(sigma = check_number(sigma, "sigma", lower = 0, lower_open = TRUE),
                     intensity = check_number(intensity, "intensity", lower = 0),
                     jump_mean = check_number(jump_mean, "jump_mean"),
                     jump_sd = check_number(jump_sd, "jump_sd", lower = 0))
  check_jump_factor(parameters$jump_mean, parameters$jump_sd)
  new_jump_model("corvane_merton", spot, rate, parameters, dividend)
}

# The mean jump factor E[e^J] = exp(jump_mean + jump_sd^2 / 2) enters the
# drift; it is kept within exp(50), far from overflow.
max_jump_exponent <- 50

check_jump_factor <- function(jump_mean, jump_sd) {
  if (!(jump_mean + jump_sd^2 / 2 <= max_jump_exponent)) {
    fail_argument("jump_mean", sprintf(
      "such that jump_mean + jump_sd^2 / 2 is at most %d (the mean jump factor exp(%s) overflows the drift)",
      max_jump_exponent, format(jump_mean + jump_sd^2 / 2)))
  }
}

#' @export
format_model.corvane_merton <- function(model, market) {
  sprintf("Merton jump-diffusion: %s, sigma %s, intensity %s, jump_mean %s, jump_sd %s",
          market, format(model$sigma), format(model$intensity), format(model$jump_mean),
          format(model$jump_sd))
}

# The compensator lambda (E[e^J] - 1) and the log-price's drift and variance
# per unit time.
merton_compensator <- function(model) model$intensity * expm1(model$jump_mean + model$jump_sd^2 / 2)

merton_log_drift <- function(model) model_drift(model) - model$sigma^2 / 2 - merton_compensator(model)

merton_variance <- function(model) {
  model$sigma^2 + model$intensity * (model$jump_mean^2 + model$jump_sd^2)
}

# ---- What the checks ask ---------------------------------------------------------

# The log-price's standard deviation per root year, jumps included.
#' @export
model_volatility.corvane_merton <- function(model, maturity) sqrt(merton_variance(model))

#' @export
volatility_words.corvane_merton <- function(model) "`sigma`, `intensity`, `jump_mean` and `jump_sd`"

# ---- The compiled form -------------------------------------------------------------

#' @export
score_sigma.corvane_merton <- function(model, maturity) sqrt(merton_variance(model))

#' @export
compiled_name.corvane_merton <- function(model) "merton"

#' @export
compiled_parameters.corvane_merton <- function(model) {
  list(sigma = model$sigma, intensity = model$intensity, jump_mean = model$jump_mean,
       jump_sd = model$jump_sd)
}

# ---- Importance sampling ----------------------------------------------------------

#' @export
default_shift.corvane_merton <- function(option, model) merton_tilt_shift(option, model)

# The jump sizes' normal rides in the place of a variance's; the uniform
# shift is the factor of each step's intensity (importance.cpp).
#' @export
shift_parts.corvane_merton <- function(model) c("variance_shift", "uniform_shift", "jump_tilt")

# ---- Closed forms --------------------------------------------------------------------

#' @export
closed_form_value.corvane_merton <- function(option, model) {
  paid_at_expiry(merton_terminal_probability(option, model), "Merton series", option, model)
}

# Given n jumps by maturity the log-price is normal with mean
# log S0 + b T + n m and variance sigma^2 T + n s^2, so the probability is
# the Poisson(lambda T) mixture of Black-Scholes ones. The series stops at
# the count whose Poisson upper tail is below 1e-300: the terms left out are
# probabilities weighted by that tail, so they add less than 1e-300.
merton_terminal_probability <- function(option, model) {
  T <- option$maturity
  n <- 0:merton_last_count(model$intensity * T)
  weight <- stats::dpois(n, model$intensity * T)
  mean <- log(model$spot / option$strike) + merton_log_drift(model) * T + n * model$jump_mean
  sd <- sqrt(model$sigma^2 * T + n * model$jump_sd^2)
  sum(weight * stats::pnorm(mean / sd, lower.tail = option$side == "above"))
}

# The count past which the Poisson(mean) law has less than 1e-300 left.
merton_last_count <- function(mean) {
  if (mean == 0) return(0L)
  as.integer(stats::qpois(-300 * log(10), mean, lower.tail = FALSE, log.p = TRUE))
}

# ---- The exponential tilt ------------------------------------------------------------

# The log-price's cumulant per unit time, psi(theta) = log E[e^{theta X_1}],
# and its derivative, the tilted drift.
# Without jumps the jumps' terms are 0, also where a far tilt makes their
# exponential overflow (0 times Inf would be NaN).
merton_cumulant <- function(model, theta) {
  b <- merton_log_drift(model)
  jumps <- if (model$intensity == 0) 0 else
    model$intensity * expm1(theta * model$jump_mean + theta^2 * model$jump_sd^2 / 2)
  b * theta + model$sigma^2 * theta^2 / 2 + jumps
}

merton_tilted_drift <- function(model, theta) {
  jumps <- if (model$intensity == 0) 0 else
    model$intensity * (model$jump_mean + theta * model$jump_sd^2) *
      exp(theta * model$jump_mean + theta^2 * model$jump_sd^2 / 2)
  merton_log_drift(model) + model$sigma^2 * theta + jumps
}

# The tilt whose drift carries the log-price to `level` over tau: the
# tilted drift increases in theta (the cumulant is convex), so the root is
# bracketed by doubling from 0 toward the level's side.
merton_tilt <- function(model, level, tau) {
  f <- function(theta) merton_tilted_drift(model, theta) * tau - level
  direction <- sign(level - merton_tilted_drift(model, 0) * tau)
  if (direction == 0) return(0)
  far <- direction
  for (doubling in 1:60) if (sign(f(far)) == -direction) far <- 2 * far else break
  stats::uniroot(f, sort(c(0, far)), tol = 1e-13)$root
}

# The cost of reaching `level` at tau under the tilt, the large-deviation
# rate theta level - tau psi(theta).
merton_tilt_cost <- function(model, level, tau) {
  theta <- merton_tilt(model, level, tau)
  theta * level - tau * merton_cumulant(model, theta)
}

# What tilts a step by theta: the shift of the diffusion's normal, that of
# each jump's size (theta jump_sd, on its standard normal), and the factor
# E[e^{theta J}] of the intensity, kept within [1e-6, 1e6] (a tilt that far
# makes counts that no path of the event needs).
merton_step_shifts <- function(model, theta, dt) {
  factor <- exp(theta * model$jump_mean + theta^2 * model$jump_sd^2 / 2)
  c(price = theta * model$sigma * sqrt(dt), size = theta * model$jump_sd,
    intensity = min(max(factor, 1e-6), 1e6))
}

# The shift of a terminal or one-touch digital: the tilt to the strike at
# maturity, or for a one-touch at the cheapest grid date, and none after it;
# none when the mean path already reaches the event. An average digital
# takes the Black-Scholes shift at the model's whole volatility on the
# diffusion's noise.
merton_tilt_shift <- function(option, model) {
  p <- option$steps
  dt <- option$maturity / p
  level <- log(option$strike / model$spot)
  jump_model_shift(option, model, merton_variance(model), merton_tilted_drift(model, 0),
                   function(tau) merton_tilt_cost(model, level, tau), function(steps) {
    a <- merton_step_shifts(model, merton_tilt(model, level, steps * dt), dt)
    along <- function(x, after = 0) c(rep(x, steps), rep(after, p - steps))
    if (model$intensity == 0) return(list(shift = along(a[["price"]]), variance_shift = numeric(),
                                          uniform_shift = numeric()))
    list(shift = along(a[["price"]]), variance_shift = along(a[["size"]]),
         uniform_shift = along(a[["intensity"]], 1))
  })
}
