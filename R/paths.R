# Simulated price paths, for looking at what the pricing methods simulate.

#' Simulate price paths
#'
#' Draws `n` price paths (and, under Heston, variance paths) on `steps` equal
#' steps over `[0, maturity]` with the compiled simulator that the pricing
#' methods use: exact log-normal steps under Black-Scholes, the model's scheme
#' under Heston.
#'
#' @param model a model made by [black_scholes()] or [heston()].
#' @param n number of paths, a whole number >= 1.
#' @param maturity horizon in years; taken from `option` when one is given.
#' @param steps number of steps; taken from `option` when one is given.
#' @param option optional contract made by [digital_option()]: it supplies
#'   `maturity` and `steps`, and `plot()` draws its strike.
#' @param x a `corvane_paths`.
#' @param paths number of paths drawn by `plot()`.
#' @param variance `plot()` draws the variance paths (Heston) instead of the
#'   prices.
#' @param ... further graphical parameters passed to [graphics::matplot()];
#'   unused by `print()`.
#' @return An object of class `corvane_paths`: a list with `S`, the
#'   `n` x `(steps + 1)` price matrix (column 1 the spot), `V`, the variance
#'   matrix under Heston (`NULL` under Black-Scholes), `time`, the grid
#'   times, and the `model` and `option`. A price that underflows (a
#'   log-price below what doubles hold, on too coarse a grid) is 0, with a
#'   warning.
#' @seealso [price_ams()]
#' @examples
#' mod <- heston(spot = 100, rate = 0.01, rho = -0.7)
#' opt <- digital_option("maximum", "above", strike = 130, steps = 50)
#' set.seed(1)
#' p <- simulate_paths(mod, n = 20, option = opt)
#' p
#' plot(p)
#' @export
simulate_paths <- function(model, n = 10L, maturity = 1, steps = 252L, option = NULL) {
  model <- check_model(model)
  n <- check_count(n, "n")
  if (!is.null(option)) {
    option <- check_option(option)
    if (missing(maturity)) maturity <- option$maturity
    if (missing(steps)) steps <- option$steps
  }
  maturity <- check_number(maturity, "maturity", lower = 0, lower_open = TRUE)
  steps <- check_count(steps, "steps")
  check_model_arithmetic(model, maturity)
  check_path_memory(n, steps, if (simulates_variance(model)) 3 else 1)
  out <- .Call("_corvane_paths", compiled_model(model, maturity), n, maturity, steps,
               PACKAGE = "corvane")
  warn_underflowed_prices(out$S, maturity / steps)
  structure(list(S = out$S, V = out$V, time = seq(0, maturity, length.out = steps + 1L),
                 model = model, option = option),
            class = "corvane_paths")
}

# A price below the smallest double is simulated as 0: the path is then no
# path of the model, and says so.
warn_underflowed_prices <- function(S, step) {
  zero <- sum(S[, -1L] == 0)
  if (!zero) return(invisible())
  warning(sprintf(paste(
    "%d of the %d simulated prices underflowed to 0 (a log-price below what doubles hold):",
    "steps of %s years are too coarse for this model; use more `steps`"),
    zero, length(S) - nrow(S), format(signif(step, 3))), call. = FALSE)
}

#' @rdname simulate_paths
#' @export
print.corvane_paths <- function(x, ...) {
  cat(sprintf("%d simulated paths on %d steps over [0, %s]\n", nrow(x$S), ncol(x$S) - 1L,
              format(x$time[length(x$time)])))
  cat("model: ", format(x$model), "\n", sep = "")
  if (!is.null(x$option)) cat("contract: ", format(x$option), "\n", sep = "")
  cat("price at maturity:\n")
  print(summary(x$S[, ncol(x$S)]))
  invisible(x)
}

#' @rdname simulate_paths
#' @export
plot.corvane_paths <- function(x, paths = 10L, variance = FALSE, ...) {
  paths <- check_count(paths, "paths")
  if (variance && is.null(x$V)) fail_argument("variance", "FALSE for a model whose paths carry no variance")
  values <- if (variance) x$V else x$S
  rows <- seq_len(min(paths, nrow(values)))
  strike <- if (!variance && !is.null(x$option)) x$option$strike
  args <- list(...)
  # the strike line is drawn inside the plot even when no path comes near it
  if (is.null(args$ylim)) args$ylim <- range(values[rows, ], strike, finite = TRUE)
  do.call(graphics::matplot,
          c(list(x$time, t(values[rows, , drop = FALSE]), type = "l", lty = 1,
                 col = grDevices::hcl.colors(length(rows), "Dark 3"),
                 xlab = "time (years)", ylab = if (variance) "variance" else "price"),
            args))
  if (!is.null(strike)) graphics::abline(h = strike, lty = 2)
  invisible(x)
}
