# An implied-volatility surface: a grid of quotes (maturities x strikes)
# fitted maturity by maturity by raw SVI on the total implied variance
# w = sigma^2 T in log-moneyness k = log(K / F_T), checked for butterfly and
# calendar arbitrage, and evaluated between the fitted maturities linearly in
# total variance at fixed k.

#' Implied-volatility surface
#'
#' Fits a grid of implied volatilities, one row per maturity and one column
#' per strike, by Gatheral's raw SVI parametrisation of each maturity's total
#' implied variance in log-moneyness \eqn{k = \log(K/F_T)},
#' \deqn{w(k) = a + b\left(\rho(k - m) + \sqrt{(k - m)^2 + s^2}\right),}
#' by least squares on \eqn{w} under the usual constraints \eqn{b \ge 0},
#' \eqn{|\rho| < 1}, \eqn{s > 0} and \eqn{a + b s\sqrt{1 - \rho^2} \ge 0}
#' (the least variance is not negative). The forward is
#' \eqn{F_T = S_0 e^{(r - q)T}}. The optimiser is [stats::nlminb()] from a
#' fixed set of starting points, so a fit is the same on every run and R's
#' random number generator is not touched.
#'
#' @section Arbitrage checks:
#' The checks run on the \emph{check range} of log-moneyness: the range of
#' the quoted \eqn{k} over all maturities, widened by half its width on each
#' side, on 201 points.
#' * Butterfly: Gatheral's density function
#'   \deqn{g(k) = \left(1 - \frac{k w'}{2w}\right)^2 - \frac{w'^2}{4}
#'   \left(\frac1w + \frac14\right) + \frac{w''}{2}}
#'   is at least 0 at every point, so that call prices are convex in the
#'   strike (the terminal density is not negative).
#' * Calendar: the total variance does not decrease from one maturity to the
#'   next at any point, so that calls do not get cheaper with maturity.
#'
#' Quotes whose total variance is below the previous maturity's fitted one at
#' their log-moneyness (by more than 0.1%) are refused as calendar arbitrage.
#' A maturity whose least-squares fit fails a check is fitted again with a
#' penalty on the violation (and lifted by what calendar shortfall the
#' penalty leaves); a surface whose fit still fails is refused.
#' Either message names the maturity and the strike (and log-moneyness)
#' where it fails.
#'
#' @section Interpolation:
#' Between two fitted maturities the total variance is linear in the
#' maturity at fixed log-moneyness; before the first one it is
#' \eqn{w_1(k)\,T/T_1}. Linear interpolation of non-decreasing slices keeps
#' the calendar check. The surface is not extrapolated beyond its last
#' maturity. Quotes by FX delta rather than strike are not taken yet:
#' convert them to strikes first.
#'
#' @param maturities the quoted maturities in years, increasing finite
#'   numbers > 0.
#' @param strikes the quoted strikes: a vector of finite numbers > 0, one
#'   per column of `vols` (the same strikes at every maturity), or a matrix
#'   of the shape of `vols`. At least 5 strikes per maturity.
#' @param vols the implied volatilities, a matrix with one row per maturity
#'   and one column per strike, finite numbers > 0 (0.2 for 20%).
#' @param spot the price at time 0, a finite number > 0.
#' @param rate the continuously compounded rate, a finite number.
#' @param dividend the continuous dividend yield or foreign rate, a finite
#'   number.
#' @return An object of class `corvane_surface`: a list with `maturities`,
#'   `spot`, `rate`, `dividend`, `forwards`, `svi` (a matrix of the SVI
#'   parameters `a`, `b`, `rho`, `m`, `sigma`, one row per maturity),
#'   `quotes` (a data frame of the quotes with their log-moneyness, fitted
#'   volatility and error in vol points), `check_range` and `checks` (the
#'   least \eqn{g} and the least calendar gap of each maturity).
#' @seealso [local_vol()], [predict.corvane_surface()]
#' @references Gatheral, J. and Jacquier, A. (2014). Arbitrage-free SVI
#'   volatility surfaces. Quantitative Finance 14, 59-71.
#' @examples
#' strikes <- c(80, 90, 95, 100, 105, 110, 120)
#' vols <- rbind(c(0.28, 0.24, 0.22, 0.20, 0.19, 0.185, 0.19),
#'               c(0.26, 0.23, 0.215, 0.20, 0.19, 0.185, 0.185))
#' s <- implied_surface(c(0.5, 1), strikes, vols, spot = 100, rate = 0.02)
#' s
#' predict(s, maturity = 0.75, strike = c(85, 100, 115))
#' @export
implied_surface <- function(maturities, strikes, vols, spot, rate = 0, dividend = 0) {
  if (missing(spot)) fail_argument("spot", "given")
  spot <- check_number(spot, "spot", lower = 0, lower_open = TRUE)
  rate <- check_number(rate, "rate")
  dividend <- check_number(dividend, "dividend")
  maturities <- check_maturities(maturities)
  vols <- check_vols(vols, length(maturities))
  strikes <- check_quote_strikes(strikes, vols)
  forwards <- spot * exp((rate - dividend) * maturities)
  k <- log(strikes / forwards)
  w <- vols^2 * maturities
  range <- check_range_of(k)
  svi <- fit_surface(maturities, k, w, range, forwards)
  surface <- structure(list(maturities = maturities, spot = spot, rate = rate, dividend = dividend,
                            forwards = forwards, svi = svi, check_range = range),
                       class = "corvane_surface")
  surface$quotes <- quote_table(surface, strikes, k, vols)
  surface$checks <- surface_checks(surface)
  surface
}

# ---- Checks of the quotes ----------------------------------------------------------

check_maturities <- function(maturities) {
  ok <- is.numeric(maturities) && length(maturities) >= 1L && all(is.finite(maturities)) &&
    all(maturities > 0) && !is.unsorted(maturities, strictly = TRUE)
  if (!ok) fail_argument("maturities", "increasing finite numbers > 0")
  as.double(maturities)
}

check_vols <- function(vols, rows) {
  if (is.numeric(vols) && is.null(dim(vols)) && rows == 1L) vols <- matrix(vols, nrow = 1L)
  ok <- is.numeric(vols) && is.matrix(vols) && nrow(vols) == rows && ncol(vols) >= 5L &&
    all(is.finite(vols)) && all(vols > 0)
  if (!ok) {
    fail_argument("vols", sprintf(
      "a matrix of finite numbers > 0 with one row per maturity (%d) and at least 5 columns", rows))
  }
  storage.mode(vols) <- "double"
  vols
}

check_quote_strikes <- function(strikes, vols) {
  if (is.numeric(strikes) && is.null(dim(strikes)) && length(strikes) == ncol(vols)) {
    strikes <- matrix(strikes, nrow(vols), ncol(vols), byrow = TRUE)
  }
  ok <- is.numeric(strikes) && identical(dim(strikes), dim(vols)) && all(is.finite(strikes)) &&
    all(strikes > 0) && all(apply(strikes, 1L, function(x) !is.unsorted(x, strictly = TRUE)))
  if (!ok) {
    fail_argument("strikes", sprintf(paste(
      "increasing finite numbers > 0, one per column of `vols` (%d), or a matrix of the shape",
      "of `vols`"), ncol(vols)))
  }
  storage.mode(strikes) <- "double"
  strikes
}

# The log-moneyness range the arbitrage checks cover: the quoted range widened
# by half its width on each side.
check_range_of <- function(k) {
  width <- diff(range(k))
  range(k) + c(-1, 1) * width / 2
}

check_points <- function(range) seq(range[1], range[2], length.out = 201L)

# ---- Raw SVI ------------------------------------------------------------------------

svi_names <- c("a", "b", "rho", "m", "sigma")

svi_total_variance <- function(p, k) {
  d <- k - p[["m"]]
  p[["a"]] + p[["b"]] * (p[["rho"]] * d + sqrt(d * d + p[["sigma"]]^2))
}

svi_slope <- function(p, k) {
  d <- k - p[["m"]]
  p[["b"]] * (p[["rho"]] + d / sqrt(d * d + p[["sigma"]]^2))
}

svi_curvature <- function(p, k) {
  d <- k - p[["m"]]
  s2 <- p[["sigma"]]^2
  p[["b"]] * s2 / (d * d + s2)^1.5
}

# Gatheral's g from the total variance and its first two derivatives in k.
butterfly_density <- function(k, w, w1, w2) {
  (1 - k * w1 / (2 * w))^2 - w1^2 / 4 * (1 / w + 1 / 4) + w2 / 2
}

# The fit's free coordinates: the least variance v = a + b s sqrt(1 - rho^2)
# (>= 0), b, rho, m and s, each within a box, so that every point nlminb
# tries is an SVI slice that satisfies the constraints.
svi_from_free <- function(x) {
  c(a = x[[1]] - x[[2]] * x[[5]] * sqrt(1 - x[[3]]^2), b = x[[2]], rho = x[[3]], m = x[[4]],
    sigma = x[[5]])
}

svi_box <- function(k, w) {
  list(lower = c(0, 0, -0.999, min(k) - 1, 1e-4),
       upper = c(max(w), 4, 0.999, max(k) + 1, 10))
}

# Least squares of one maturity's total variances, plus `penalty`(p), the
# squared violations of the checks (NULL: none). The starting points are
# fixed: the flat slice at the mean variance, and SVI smiles of either skew;
# the best fit is kept, the flat one when no other does better.
fit_svi_slice <- function(k, w, penalty = NULL, starts = svi_starts(w)) {
  objective <- function(x) {
    p <- svi_from_free(x)
    value <- sum((svi_total_variance(p, k) - w)^2)
    if (!is.null(penalty)) value <- value + penalty(p)
    if (is.finite(value)) value else 1e10
  }
  box <- svi_box(k, w)
  flat <- c(mean(w), 0, 0, 0, 0.1)
  best <- list(par = flat, objective = objective(flat))
  for (start in starts) {
    start <- pmin(pmax(start, box$lower), box$upper)
    fit <- stats::nlminb(start, objective, lower = box$lower, upper = box$upper,
                         control = list(eval.max = 2000, iter.max = 1000, rel.tol = 1e-14))
    if (fit$objective < best$objective) best <- fit
  }
  svi_from_free(best$par)
}

svi_starts <- function(w) {
  list(c(min(w), 0.1, -0.5, 0, 0.1), c(min(w), 0.1, 0.5, 0, 0.1), c(min(w), 0.5, -0.7, 0.1, 0.3),
       c(min(w) / 2, 0.05, 0, 0, 0.5))
}

# The fit's free coordinates of slice p.
svi_free <- function(p) {
  c(p[["a"]] + p[["b"]] * p[["sigma"]] * sqrt(1 - p[["rho"]]^2), p[["b"]], p[["rho"]], p[["m"]],
    p[["sigma"]])
}

# The squared shortfalls below 0 of g and of the gap to the previous
# maturity's slice (NULL: the first maturity), on the check points, times
# `weight`.
violation_penalty <- function(points, previous, weight) {
  function(p) {
    w <- svi_total_variance(p, points)
    g <- butterfly_density(points, w, svi_slope(p, points), svi_curvature(p, points))
    gap <- if (is.null(previous)) 0 else w - svi_total_variance(previous, points)
    weight * (sum(pmin(g, 0)^2) + sum(pmin(gap, 0)^2))
  }
}

# The least g and least calendar gap of slice p on the check points, with
# where they are.
slice_checks <- function(p, previous, points) {
  w <- svi_total_variance(p, points)
  g <- butterfly_density(points, w, svi_slope(p, points), svi_curvature(p, points))
  gap <- if (is.null(previous)) rep(Inf, length(points)) else w - svi_total_variance(previous, points)
  list(g = min(g), g_at = points[which.min(g)], gap = min(gap), gap_at = points[which.min(gap)])
}

# Allowed rounding in the checks.
arbitrage_tolerance <- 1e-10

fit_surface <- function(maturities, k, w, range, forwards) {
  points <- check_points(range)
  svi <- matrix(NA_real_, length(maturities), 5L, dimnames = list(NULL, svi_names))
  previous <- NULL
  for (i in seq_along(maturities)) {
    if (!is.null(previous)) fail_calendar_quotes(previous, k[i, ], w[i, ], maturities[i - 1:0], forwards[i])
    p <- fit_svi_slice(k[i, ], w[i, ])
    checks <- slice_checks(p, previous, points)
    if (checks$g < -arbitrage_tolerance || checks$gap < -arbitrage_tolerance) {
      # from the plain fit, under a penalty weighed more at each pass
      for (weight in 10^c(2, 4, 6)) {
        p <- fit_svi_slice(k[i, ], w[i, ], violation_penalty(points, previous, weight),
                           list(svi_free(p)))
      }
      checks <- slice_checks(p, previous, points)
      # the penalty leaves a shortfall where it balances the least squares:
      # lifting the slice by it closes the calendar gap
      if (checks$gap < 0) {
        p[["a"]] <- p[["a"]] - checks$gap * (1 + 1e-6) + 1e-12
        checks <- slice_checks(p, previous, points)
      }
    }
    fail_arbitrage(checks, maturities[i], maturities[i - 1L], forwards[i])
    svi[i, ] <- p
    previous <- p
  }
  svi
}

# Quotes whose total variance is below the previous maturity's fitted one
# at their log-moneyness by more than `quote_calendar_tolerance` of it: no
# fit of theirs is free of calendar arbitrage near them.
quote_calendar_tolerance <- 1e-3

fail_calendar_quotes <- function(previous, k, w, maturities, forward) {
  below <- w < svi_total_variance(previous, k) * (1 - quote_calendar_tolerance)
  if (!any(below)) return(invisible())
  j <- which(below)[1]
  stop(sprintf(paste(
    "`vols` has calendar arbitrage at maturity %s: the quote at strike %s (log-moneyness %s)",
    "has a total variance below that of maturity %s there"), format(maturities[2]),
    format(signif(forward * exp(k[j]), 6)), format(signif(k[j], 4)), format(maturities[1])),
    call. = FALSE)
}

fail_arbitrage <- function(checks, maturity, previous_maturity, forward) {
  where <- function(k) sprintf("log-moneyness %s (strike %s)", format(signif(k, 4)),
                               format(signif(forward * exp(k), 4)))
  if (checks$g < -arbitrage_tolerance) {
    stop(sprintf(paste(
      "`vols` cannot be fitted free of butterfly arbitrage at maturity %s: the fitted smile's",
      "density g is %s < 0 at %s"), format(maturity), format(signif(checks$g, 3)),
      where(checks$g_at)), call. = FALSE)
  }
  if (checks$gap < -arbitrage_tolerance) {
    stop(sprintf(paste(
      "`vols` cannot be fitted free of calendar arbitrage at maturity %s: its total variance is",
      "%s below that of maturity %s at %s"), format(maturity), format(signif(-checks$gap, 3)),
      format(previous_maturity), where(checks$gap_at)), call. = FALSE)
  }
}

# ---- Evaluation ------------------------------------------------------------------------

# The total variance at maturities t and log-moneyness k (recycled to a
# common length; t at most the last maturity), with its derivatives in k
# (w1, w2) and in t (wt), from the two slices each t lies between: before the
# first maturity, the first slice and a zero one.
surface_variance_parts <- function(surface, t, k) {
  n <- max(length(t), length(k))
  t <- rep_len(t, n)
  k <- rep_len(k, n)
  T <- surface$maturities
  segment <- pmin(findInterval(t, T, left.open = TRUE), length(T) - 1L)
  out <- list(w = numeric(n), w1 = numeric(n), w2 = numeric(n), wt = numeric(n))
  for (i in unique(segment)) {
    at <- which(segment == i)
    out_at <- segment_variance_parts(surface, i, t[at], k[at])
    for (part in names(out)) out[[part]][at] <- out_at[[part]]
  }
  out
}

# The parts on segment i, between maturities i and i + 1 (i = 0: before
# the first).
segment_variance_parts <- function(surface, i, t, k) {
  T <- c(0, surface$maturities)
  slice <- function(row) {
    if (row == 0L) return(list(0 * k, 0 * k, 0 * k))
    p <- surface$svi[row, ]
    list(svi_total_variance(p, k), svi_slope(p, k), svi_curvature(p, k))
  }
  low <- slice(i)
  high <- slice(i + 1L)
  span <- T[i + 2L] - T[i + 1L]
  weight <- (t - T[i + 1L]) / span
  mix <- function(j) (1 - weight) * low[[j]] + weight * high[[j]]
  list(w = mix(1), w1 = mix(2), w2 = mix(3), wt = (high[[1]] - low[[1]]) / span)
}

check_surface_maturity <- function(surface, maturity, name = "maturity") {
  last <- surface$maturities[length(surface$maturities)]
  ok <- is.numeric(maturity) && length(maturity) >= 1L && all(is.finite(maturity)) &&
    all(maturity > 0) && all(maturity <= last)
  if (!ok) {
    fail_argument(name, sprintf("finite numbers > 0 and at most the surface's last maturity %s",
                                format(last)))
  }
  as.double(maturity)
}

#' Evaluate an implied-volatility surface
#'
#' The implied volatility or total implied variance of a fitted surface at
#' maturities and strikes, interpolated between maturities linearly in total
#' variance at fixed log-moneyness (see [implied_surface()]).
#'
#' @param object a `corvane_surface`.
#' @param maturity maturities in years, finite numbers > 0 and at most the
#'   surface's last maturity.
#' @param strike strikes, finite numbers > 0; `maturity` and `strike` are
#'   recycled to a common length.
#' @param type `"vol"` for the implied volatility, `"total_variance"` for
#'   \eqn{\sigma^2 T}.
#' @param ... unused.
#' @return A numeric vector.
#' @examples
#' strikes <- c(80, 90, 95, 100, 105, 110, 120)
#' s <- implied_surface(1, strikes, c(0.28, 0.24, 0.22, 0.20, 0.19, 0.185, 0.19),
#'                      spot = 100)
#' predict(s, maturity = 1, strike = strikes)
#' @export
predict.corvane_surface <- function(object, maturity, strike, type = c("vol", "total_variance"),
                                    ...) {
  type <- match_choice(type, "type", c("vol", "total_variance"))
  maturity <- check_surface_maturity(object, maturity)
  ok <- is.numeric(strike) && length(strike) >= 1L && all(is.finite(strike)) && all(strike > 0)
  if (!ok) fail_argument("strike", "finite numbers > 0")
  n <- max(length(maturity), length(strike))
  maturity <- rep_len(maturity, n)
  strike <- rep_len(as.double(strike), n)
  k <- log(strike / surface_forward(object, maturity))
  w <- surface_variance_parts(object, maturity, k)$w
  if (type == "vol") sqrt(w / maturity) else w
}

surface_forward <- function(surface, maturity) {
  surface$spot * exp((surface$rate - surface$dividend) * maturity)
}

# ---- What the fit reports ---------------------------------------------------------------

quote_table <- function(surface, strikes, k, vols) {
  rows <- lapply(seq_along(surface$maturities), function(i) {
    T <- surface$maturities[i]
    fitted <- sqrt(svi_total_variance(surface$svi[i, ], k[i, ]) / T)
    data.frame(maturity = T, strike = strikes[i, ], log_moneyness = k[i, ], vol = vols[i, ],
               fitted = fitted, error_points = 100 * (fitted - vols[i, ]))
  })
  do.call(rbind, rows)
}

surface_checks <- function(surface) {
  points <- check_points(surface$check_range)
  rows <- lapply(seq_along(surface$maturities), function(i) {
    previous <- if (i > 1L) surface$svi[i - 1L, ] else NULL
    checks <- slice_checks(surface$svi[i, ], previous, points)
    data.frame(maturity = surface$maturities[i], least_g = checks$g,
               least_calendar_gap = if (i > 1L) checks$gap else NA_real_)
  })
  do.call(rbind, rows)
}

#' @rdname implied_surface
#' @param x,object a `corvane_surface`.
#' @param ... unused.
#' @export
format.corvane_surface <- function(x, ...) {
  errors <- abs(x$quotes$error_points)
  c(sprintf("Implied-volatility surface: spot %s, rate %s, dividend %s; %d maturities (%s to %s), %d quotes",
            format(x$spot), format(x$rate), format(x$dividend), length(x$maturities),
            format(x$maturities[1]), format(x$maturities[length(x$maturities)]), nrow(x$quotes)),
    sprintf("raw SVI per maturity: fit error %.3g vol points at most, %.3g root mean square",
            max(errors), sqrt(mean(errors^2))),
    sprintf("free of butterfly and calendar arbitrage on log-moneyness [%s, %s]",
            format(signif(x$check_range[1], 3)), format(signif(x$check_range[2], 3))))
}

#' @rdname implied_surface
#' @export
print.corvane_surface <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}

#' @rdname implied_surface
#' @export
summary.corvane_surface <- function(object, ...) {
  by_maturity <- split(object$quotes$error_points, object$quotes$maturity)
  table <- data.frame(object$svi, check.names = FALSE)
  table <- cbind(maturity = object$maturities, table,
                 atm_vol = sqrt(object$svi[, "a"] + object$svi[, "b"] *
                                  (object$svi[, "rho"] * -object$svi[, "m"] +
                                     sqrt(object$svi[, "m"]^2 + object$svi[, "sigma"]^2))) /
                   sqrt(object$maturities),
                 max_error_points = vapply(by_maturity, function(e) max(abs(e)), numeric(1)),
                 least_g = object$checks$least_g,
                 least_calendar_gap = object$checks$least_calendar_gap)
  rownames(table) <- NULL
  structure(list(surface = format(object), maturities = table),
            class = "summary.corvane_surface")
}

#' @export
print.summary.corvane_surface <- function(x, ...) {
  cat(x$surface, sep = "\n")
  print(x$maturities, digits = 4)
  invisible(x)
}

#' @rdname implied_surface
#' @param y unused.
#' @export
plot.corvane_surface <- function(x, y, ...) {
  q <- x$quotes
  maturities <- unique(q$maturity)
  colours <- grDevices::hcl.colors(length(maturities), "Dark 3")
  limit <- max(abs(q$error_points), 1e-3)
  graphics::plot(q$log_moneyness, q$error_points, col = colours[match(q$maturity, maturities)],
                 pch = 19, ylim = c(-limit, limit), xlab = "log-moneyness log(K / F)",
                 ylab = "fit error (vol points)", main = "SVI fit errors by quote", ...)
  graphics::abline(h = 0, lty = 2)
  graphics::legend("topright", legend = format(maturities), col = colours, pch = 19,
                   title = "maturity", bty = "n")
  invisible(x)
}
