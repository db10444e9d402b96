# Plain Monte Carlo pricing, as the baseline the splitting estimator is
# measured against.

#' Price a digital option by plain Monte Carlo
#'
#' Simulates `n` independent paths under the model and averages the
#' discounted payoffs. The paths are simulated `chunk_size` at a time, so the
#' memory used is bounded whatever `n` is; only the count of paying paths is
#' kept between chunks.
#'
#' The draws are laid out path by path, so that the result is the same for
#' every `chunk_size` after the same [set.seed()]: under Black-Scholes a
#' terminal digital draws only the price at maturity (one normal per path,
#' exact log-normal), and the path-dependent digitals draw each path's
#' `steps` normals in turn (exact log-normal steps); under Heston each path is
#' one call of the compiled simulator with the model's scheme.
#'
#' @inheritParams price_ams
#' @param n number of paths, a whole number >= 2.
#' @param chunk_size number of paths simulated at once, a whole number >= 1.
#' @inheritParams replicated_estimates
#' @return A [corvane_price] with method `"plain Monte Carlo"` and details
#'   `n`, `chunk_size` and `hits` (the number of paying paths). The standard
#'   error is the binomial one, \eqn{e^{-rT}\sqrt{\hat p(1-\hat p)/(n-1)}}.
#'   With `replicates > 1` or `rel_error`, the replicates combined (see
#'   [replicated_estimates]); for a data frame of contracts, a data frame with
#'   one row per contract.
#' @seealso [price_ams()], [closed_form()]
#' @examples
#' opt <- digital_option("terminal", "below", strike = 80)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' set.seed(1)
#' price_mc(opt, mod, n = 1e5)
#' closed_form(opt, mod)
#' @export
price_mc <- function(option, model, n, chunk_size = 10000L,
                     replicates = 1L, rel_error = NULL, max_replicates = 100L, max_time = Inf) {
  if (!is.data.frame(option)) option <- check_option(option)
  model <- check_model(model)
  if (missing(n)) fail_argument("n", "given")
  if (!is.data.frame(option)) check_grid_digital(option, model)
  settings <- list(n = check_whole(n, "n", lower = 2),
                   chunk_size = check_whole(chunk_size, "chunk_size", lower = 1))
  replication <- check_replication(replicates, rel_error, max_replicates, max_time)
  if (is_single_run(option, replication)) return(run_mc(option, model, settings))
  price_replicated(option, model, function(option) settings, run_mc, replication)
}

# One plain Monte Carlo run with checked settings.
run_mc <- function(option, model, settings) {
  n <- settings$n
  chunk_size <- settings$chunk_size
  started <- proc.time()[["elapsed"]]
  hits <- 0
  done <- 0
  while (done < n) {
    size <- min(chunk_size, n - done)
    hits <- hits + sum(pays(path_statistics(option, model, size), option))
    done <- done + size
  }
  elapsed <- proc.time()[["elapsed"]] - started
  discount <- exp(-model$rate * option$maturity)
  p_hat <- hits / n
  new_price_result(discount * p_hat, discount * sqrt(p_hat * (1 - p_hat) / (n - 1)),
                   "plain Monte Carlo", option, model, elapsed,
                   details = list(n = n, chunk_size = chunk_size, hits = hits))
}

# A whole number kept as a double, so that plain Monte Carlo may use more
# paths than an integer holds.
check_whole <- function(x, name, lower = 1, upper = 2^53) {
  ok <- is_number(x) && is.finite(x) && x == round(x) && x >= lower && x <= upper
  if (!ok) fail_argument(name, sprintf("a single whole number >= %d", as.integer(lower)))
  as.double(x)
}

pays <- function(statistic, option) {
  if (option$side == "above") statistic > option$strike else statistic < option$strike
}

# The option's statistic on `size` fresh paths.
path_statistics <- function(option, model, size) {
  if (is_heston(model)) return(heston_statistics(option, model, size))
  if (is_terminal(option)) return(bs_terminal_prices(model, option$maturity, size))
  bs_path_statistics(option, model, size)
}

bs_terminal_prices <- function(model, maturity, size) {
  sigma <- model$sigma
  model$spot * exp((model$rate - sigma^2 / 2) * maturity + sigma * sqrt(maturity) * stats::rnorm(size))
}

# Exact log-normal steps; row i of the normals is path i's, drawn in turn, and
# the statistic is carried along the columns so that no path matrix is kept.
bs_path_statistics <- function(option, model, size) {
  steps <- option$steps
  dt <- option$maturity / steps
  drift <- (model$rate - model$sigma^2 / 2) * dt
  vol <- model$sigma * sqrt(dt)
  Z <- matrix(stats::rnorm(size * steps), nrow = size, byrow = TRUE)
  log_price <- numeric(size)
  running <- rep(model$spot, size)
  for (j in seq_len(steps)) {
    log_price <- log_price + (drift + vol * Z[, j])
    price <- model$spot * exp(log_price)
    running <- switch(option$statistic,
                      terminal = price,
                      average = running + price,
                      maximum = pmax(running, price),
                      minimum = pmin(running, price))
  }
  if (option$statistic == "average") running / (steps + 1) else running
}

# One call of the compiled simulator per path, so that each path's draws are
# consecutive whatever the chunk.
heston_statistics <- function(option, model, size) {
  code <- model_code(model)
  sigma <- score_sigma(model, option$maturity)
  vapply(seq_len(size), function(i) {
    S <- .Call("_corvane_simulate_AMS", code, 1L, option$maturity, option$steps, model$rate,
               sigma, model$spot, model$rho, 0L, model$v0, PACKAGE = "corvane")$S
    path_statistic(S[1, ], option$statistic)
  }, numeric(1))
}

path_statistic <- function(path, statistic) {
  switch(statistic,
         terminal = path[length(path)],
         average = mean(path),
         maximum = max(path),
         minimum = min(path))
}
