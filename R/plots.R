# Plots of results, in base graphics: a splitting run's course, the tail of
# importance weights, the running estimate of replicates, sensitivities, and
# prices of a table of contracts against their strike.

#' Plot a price result
#'
#' Draws what a result says about its own reliability:
#'
#' * `"splitting"`: a splitting run's course, in three panels: the level
#'   each iteration culled at (the target dashed), the weight after it (the
#'   price dashed: the weight times the final population's payoff share), and
#'   the final population's payoffs summed by the initial path they descend
#'   from, as shares of the whole. A run whose paying paths come from a few
#'   families has a standard error that is optimistic (see [price_ams()]).
#' * `"tail"`: the largest weighted payoffs of importance sampling above the
#'   next largest (their exceedances, scaled by the largest), against their
#'   rank on log scales, with the generalized Pareto quantiles that the tail
#'   index \eqn{\hat k} of [price_is()] was fitted with. Points that run
#'   above the fitted line at the top, and a \eqn{\hat k} above 0.7, mean a
#'   standard error not to be trusted.
#' * `"replicates"`: the running estimate after each replicate, with its
#'   95% interval as the combined result takes it (Student t, on the log
#'   scale for splitting), the replicates' own prices, and the closed form
#'   where there is one.
#' * `"sensitivities"`: each sensitivity with its 95% interval, in a panel
#'   of its own, and the closed form's value where there is one.
#'
#' By default a replicated result shows its replicates, otherwise a
#' splitting run its course and importance sampling its weights' tail; a
#' result with sensitivities and none of these shows them. For a
#' replicated result, `"splitting"` and `"tail"` show its first replicate.
#'
#' @param x a [corvane_price].
#' @param which `NULL` for the default above, or one of `"splitting"`,
#'   `"tail"`, `"replicates"`, `"sensitivities"`.
#' @param closed_form `TRUE` to draw the closed form where [closed_form()]
#'   has one for the contract (under Heston a barrier's takes a second or
#'   so), `FALSE` for none.
#' @param main the title; `NULL` for one naming the plot and the contract.
#' @param log the axes on a log scale, as [plot.default()] takes it; `NULL`
#'   for the plot's own choice (the levels of a probability score, the
#'   weights and the tail on log scales).
#' @param ... further graphics arguments (`col`, `pch`, `cex`, `xlab`,
#'   `ylim`, ...), passed to the plotting of each panel.
#' @return `x`, invisibly.
#' @seealso [plot.corvane_table()] for tables of contracts and ladders.
#' @examples
#' opt <- digital_option("terminal", "above", strike = 180, steps = 20)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' set.seed(1)
#' plot(price_ams(opt, mod, n = 200))
#' set.seed(1)
#' plot(price_is(opt, mod, n = 5000))
#' set.seed(1)
#' plot(price_ams(opt, mod, n = 100, replicates = 10))
#' set.seed(1)
#' plot(price_is(opt, mod, n = 5000, sensitivities = TRUE), which = "sensitivities")
#' @export
plot.corvane_price <- function(x, which = NULL, closed_form = TRUE, main = NULL, log = NULL, ...) {
  check_price_result(x, "x")
  closed_form <- check_flag(closed_form, "closed_form")
  which <- plot_kind(x, which)
  run <- if (which %in% c("splitting", "tail") && !is.null(x$replication)) {
    x$replication$runs[[1]]
  } else {
    x
  }
  if (is.null(main)) main <- plot_title(x, which)
  switch(which,
         splitting = plot_splitting(run$trace, x$price, main, log, ...),
         tail = plot_tail(run$weight_tail, run$details$k_hat, main, log, ...),
         replicates = plot_replicates(x, if (closed_form) reference_price(x), main, log, ...),
         sensitivities = plot_sensitivities(x, if (closed_form) reference_sensitivities(x),
                                            main, log, ...))
  invisible(x)
}

plot_kinds <- c("splitting", "tail", "replicates", "sensitivities")

# The plot asked for, or the default, refused by name where the result has
# nothing to draw it from.
plot_kind <- function(x, which) {
  run <- if (is.null(x$replication)) x else x$replication$runs[[1]]
  has <- c(replicates = !is.null(x$replication), splitting = !is.null(run$trace),
           tail = !is.null(run$weight_tail), sensitivities = !is.null(x$sensitivities))
  if (is.null(which)) {
    drawn <- names(has)[has][1]
    if (is.na(drawn)) {
      fail_argument("x", paste("a result with something to plot: the course of a splitting run,",
                               "importance weights, replicates or sensitivities (a single run of",
                               "this method has none; ask for `replicates` or `sensitivities`, or",
                               "plot a table of contracts)"))
    }
    return(drawn)
  }
  which <- match_choice(which, "which", plot_kinds)
  if (!has[[which]]) {
    fail_argument("which", sprintf("one of %s for this result (it has no %s to plot)",
                                   paste0("\"", names(has)[has], "\"", collapse = ", "),
                                   c(splitting = "splitting run", tail = "importance weights",
                                     replicates = "replicates",
                                     sensitivities = "sensitivities")[[which]]))
  }
  which
}

plot_title <- function(x, which) {
  what <- c(splitting = "Splitting run", tail = "Tail of the importance weights",
            replicates = sprintf("Running estimate of %d replicates", replicate_count(x)),
            sensitivities = "Sensitivities")[[which]]
  if (which %in% c("splitting", "tail") && !is.null(x$replication)) {
    what <- sprintf("%s (replicate 1 of %d)", what, replicate_count(x))
  }
  # a plot of panels is wide enough for one line
  paste0(what, if (which %in% c("splitting", "sensitivities")) ": " else "\n", format(x$option))
}

# ---- Graphics helpers ---------------------------------------------------------

# Calls a graphics function with the plot's own arguments, those the caller
# gave in `...` taking their place.
draw <- function(f, own, ...) {
  given <- list(...)
  own[names(given)] <- given
  do.call(f, own)
}

# Runs `panels` with the device split into `rows` x `cols` panels and the
# title `main` above them all, the graphics settings put back afterwards.
in_panels <- function(rows, cols, main, panels) {
  old <- graphics::par(mfrow = c(rows, cols), oma = c(0, 0, if (nzchar(main)) 2 else 0, 0),
                       mar = c(4, 4, 2.5, 1))
  on.exit(graphics::par(old))
  panels()
  if (nzchar(main)) graphics::mtext(main, outer = TRUE, font = 2, line = 0.5)
}

# Error bars from lo to hi at x; none where the ends meet or one is missing.
# A bar too short to see (within its point, on a log scale) is left out by
# arrows() with a warning that says nothing to the reader, so it is muffled.
error_bars <- function(x, lo, hi, ...) {
  drawn <- is.finite(lo) & is.finite(hi) & hi > lo
  if (any(drawn)) {
    suppressWarnings(graphics::arrows(x[drawn], lo[drawn], x[drawn], hi[drawn], angle = 90,
                                      code = 3, length = 0.03, ...))
  }
}

# The lowest value a log axis shows, for ends and prices at or below 0.
log_floor <- function(axis = "y") {
  usr <- graphics::par("usr")
  10^(if (axis == "y") usr[3] else usr[1])
}

is_log_axis <- function(log, axis) !is.null(log) && grepl(axis, log, fixed = TRUE)

# ---- A splitting run -----------------------------------------------------------

plot_splitting <- function(trace, price, main, log, ...) {
  probability <- trace$score != "statistic" && all(trace$level > 0)
  level_log <- if (is.null(log)) (if (probability) "y" else "") else log
  in_panels(1L, 3L, main, function() {
    plot_levels(trace, level_log, ...)
    plot_weights(trace, price, ...)
    plot_families(trace, ...)
  })
}

plot_levels <- function(trace, log, ...) {
  if (!length(trace$iteration)) return(empty_panel("Levels", "no iteration: the first level was the target"))
  draw(graphics::plot, list(trace$iteration, trace$level, type = "s", log = log,
                            ylim = range(trace$level, trace$target, finite = TRUE),
                            xlab = "iteration", ylab = "level culled at", main = "Levels"), ...)
  graphics::abline(h = trace$target, lty = 2)
}

plot_weights <- function(trace, price, ...) {
  positive <- trace$weight > 0
  if (!any(positive)) return(empty_panel("Weight", "the weight underflowed at once"))
  shown <- c(trace$weight[positive], if (isTRUE(price > 0)) price)
  draw(graphics::plot, list(trace$iteration[positive], trace$weight[positive], type = "l",
                            log = "y", ylim = range(shown), xlab = "iteration", ylab = "weight",
                            main = "Weight"), ...)
  if (isTRUE(price > 0)) {
    graphics::abline(h = price, lty = 2)
    graphics::legend("topright", "price", lty = 2, bty = "n")
  }
}

plot_families <- function(trace, ...) {
  if (!trace$paying_families) return(empty_panel("Final population", "no final path pays"))
  shares <- trace$family_payoffs / trace$payoff_total
  shown <- length(shares)
  xlab <- if (shown < trace$paying_families) {
    sprintf("family (largest %d of %d)", shown, trace$paying_families)
  } else {
    "family"
  }
  draw(graphics::plot, list(seq_len(shown), shares, type = "h", lwd = 2, ylim = c(0, max(shares)),
                            xlab = xlab, ylab = "share of the final payoffs",
                            main = sprintf("%d of %d final paths pay, %d families",
                                           trace$hits, trace$n, trace$paying_families)), ...)
}

empty_panel <- function(title, text) {
  graphics::plot.new()
  graphics::title(main = title)
  graphics::text(0.5, 0.5, text)
}

# ---- Importance weights ----------------------------------------------------------

plot_tail <- function(tail, k_hat, main, log, ...) {
  size <- psis_tail_size(tail$hits)
  if (size < min_tail_size || length(tail$log_tail) < size + 1L) {
    graphics::plot.new()
    graphics::title(main = main)
    return(graphics::text(0.5, 0.5, sprintf("%.0f paying paths: too few to fit their tail (%d needed)",
                                            tail$hits, min_hits_for_tail())))
  }
  exceedances <- rev(tail_exceedances(tail$log_tail, size))
  rank <- seq_along(exceedances)
  drawn <- exceedances > 0
  if (!any(drawn)) {
    graphics::plot.new()
    graphics::title(main = main)
    return(graphics::text(0.5, 0.5, "the largest weighted payoffs are all equal: no tail"))
  }
  fit <- loo::gpdfit(rev(exceedances), sort_x = FALSE)
  fitted <- gpd_quantile(1 - (rank - 0.5) / size, fit$k, fit$sigma)
  keep <- fitted > 0 & is.finite(fitted)
  draw(graphics::plot, list(rank[drawn], exceedances[drawn], log = if (is.null(log)) "xy" else log,
                            ylim = range(exceedances[drawn], fitted[keep]),
                            xlab = "rank among the largest weighted payoffs",
                            ylab = "excess over the cutoff, share of the largest", main = main),
       ...)
  graphics::lines(rank[keep], fitted[keep], col = "firebrick", lwd = 2)
  verdict <- if (k_hat > heavy_tail_k) "heavy: not to be trusted" else if (k_hat > 0.5) "tolerable"
             else "light: finite variance"
  graphics::legend("bottomleft", bty = "n", pch = c(1, NA), lty = c(NA, 1), lwd = c(NA, 2),
                   col = c("black", "firebrick"),
                   c(sprintf("the %d largest of %.0f paying paths", size, tail$hits),
                     sprintf("generalized Pareto, k-hat = %.2f (%s)", k_hat, verdict)))
}

# The generalized Pareto quantile at probability p (k = 0: the exponential).
gpd_quantile <- function(p, k, sigma) {
  if (abs(k) < 1e-12) return(-sigma * log1p(-p))
  sigma / k * ((1 - p)^(-k) - 1)
}

# ---- Replicates -------------------------------------------------------------------

# The combined estimate and interval after each of the first r replicates,
# r = 2, ..., R, as the combined result takes them.
running_estimate <- function(x) {
  prices <- replicate_values(x$replication$runs)
  r <- seq_along(prices)[-1]
  mean_r <- cumsum(prices)[r] / r
  se_r <- vapply(r, function(k) stats::sd(prices[seq_len(k)]), numeric(1)) / sqrt(r)
  half <- stats::qt(0.975, df = r - 1) * se_r
  ends <- if (default_interval_type(x$method) == "log") {
    t(vapply(seq_along(r), function(i) log_scale_ends(mean_r[i], half[i]), numeric(2)))
  } else {
    cbind(mean_r - half, mean_r + half)
  }
  list(replicates = r, prices = prices, price = mean_r, lower = ends[, 1], upper = ends[, 2])
}

plot_replicates <- function(x, reference, main, log, ...) {
  run <- running_estimate(x)
  log <- if (is.null(log)) "" else log
  # the interval of the first two or three replicates, on a t quantile of 12.7
  # or 4.3, would dwarf the rest: it runs off the plot
  later <- run$replicates > min(3L, max(run$replicates) - 1L)
  shown <- c(run$prices, run$lower[later], run$upper[later], reference)
  if (is_log_axis(log, "y")) shown <- shown[shown > 0]
  everything <- seq_along(run$prices)
  draw(graphics::plot, list(everything, run$prices, type = "n", log = log,
                            ylim = range(shown, finite = TRUE), xlab = "replicates",
                            ylab = "price", main = main), ...)
  band <- is.finite(run$lower) & is.finite(run$upper)
  if (any(band)) {
    graphics::polygon(c(run$replicates[band], rev(run$replicates[band])),
                      c(run$lower[band], rev(run$upper[band])),
                      col = grDevices::adjustcolor("steelblue", 0.25), border = NA)
  }
  graphics::points(everything, run$prices, pch = 20, col = "grey50")
  graphics::lines(run$replicates, run$price, lwd = 2, col = "steelblue4")
  if (!is.null(reference)) graphics::abline(h = reference, lty = 2, col = "firebrick")
  graphics::legend("topright", bty = "n",
                   c("replicate", "running estimate", "95% interval",
                     if (!is.null(reference)) "closed form"),
                   pch = c(20, NA, 15, if (!is.null(reference)) NA),
                   lty = c(NA, 1, NA, if (!is.null(reference)) 2),
                   lwd = c(NA, 2, NA, if (!is.null(reference)) 1),
                   col = c("grey50", "steelblue4", grDevices::adjustcolor("steelblue", 0.25),
                           if (!is.null(reference)) "firebrick"))
}

# The closed form of the result's contract, or NULL where there is none.
reference_price <- function(x) {
  if (identical(x$method, "closed form")) return(NULL)
  exact <- tryCatch(suppressWarnings(closed_form(x$option, x$model)), error = function(e) NULL)
  if (is.null(exact) || exact$status != "ok") NULL else exact$price
}

# ---- Sensitivities ----------------------------------------------------------------

reference_sensitivities <- function(x) {
  if (identical(x$method, "closed form")) return(NULL)
  exact <- tryCatch(suppressWarnings(closed_form(x$option, x$model, sensitivities = TRUE)),
                    error = function(e) NULL)
  if (is.null(exact) || exact$status != "ok") NULL else exact$sensitivities$estimate
}

plot_sensitivities <- function(x, reference, main, log, ...) {
  table <- x$sensitivities
  z <- stats::qnorm(0.975)
  labels <- rownames(table)
  # the parameter a row moves, where the table names it
  if (!is.null(table$parameter)) labels <- paste0(labels, " (", table$parameter, ")")
  in_panels(2L, ceiling(nrow(table) / 2), main, function() {
    for (i in seq_len(nrow(table))) {
      estimate <- table$estimate[i]
      ends <- estimate + c(-z, z) * table$std_error[i]
      exact <- if (!is.null(reference)) reference[i]
      shown <- c(estimate, ends, exact)
      if (!any(is.finite(shown))) {
        empty_panel(labels[i], "not estimated")
        next
      }
      draw(graphics::plot, list(1, estimate, xlim = c(0.5, 1.5), ylim = range(shown, finite = TRUE),
                                xaxt = "n", xlab = "", ylab = "estimate", main = labels[i], pch = 19,
                                log = if (is.null(log)) "" else log), ...)
      error_bars(1, ends[1], ends[2])
      # whether the interval tells the sensitivity from none
      graphics::abline(h = 0, col = "grey70")
      if (!is.null(exact)) graphics::abline(h = exact, lty = 2, col = "firebrick")
      if (i == 1L) {
        exact_shown <- !is.null(exact)
        graphics::legend("topright", c("estimate, 95% interval", if (exact_shown) "closed form"),
                         pch = c(19, if (exact_shown) NA), lty = c(0, if (exact_shown) 2),
                         col = c("black", if (exact_shown) "firebrick"), bty = "n")
      }
    }
  })
}

# ---- Tables of contracts ----------------------------------------------------------

#' Plot the prices of a table of contracts
#'
#' Draws the prices of a priced table of contracts (from [price_ams()],
#' [price_mc()], [price_is()] or [closed_form()] given a data frame, or
#' [price_ladder()]) against the term that varies from row to row (the
#' strike, a barrier, the maturity or the steps), on a log scale, with
#' their 95% intervals and the closed form where [closed_form()] has one.
#' Rows whose status is not ok are marked (see [corvane_price]): their price
#' as it is (at the bottom edge where it is 0), and the one-sided upper bound
#' of plain Monte Carlo without a paying path as an arrow down from it.
#' Where the table varies other terms too, each combination of them has its
#' own colour.
#'
#' @param x a priced table of contracts.
#' @param closed_form `TRUE` to draw the closed form where there is one: a
#'   curve where it is fast, else its value at each row (under Heston a
#'   barrier's takes about a second a row); `FALSE` for none.
#' @param add `TRUE` to add the rows to the current plot (for instance a
#'   second method's prices of the same contracts).
#' @param legend where to put the legend, a keyword of
#'   [graphics::legend()] such as `"topright"`, or `FALSE` for none.
#' @param main the title; `NULL` for one naming the method.
#' @param log the axes on a log scale, as [plot.default()] takes it
#'   (`"y"`: the prices).
#' @param ... further graphics arguments (`col`, `pch`, `cex`, `xlab`,
#'   `ylim`, ...) for the points.
#' @return `x`, invisibly.
#' @seealso [plot.corvane_price()]
#' @examples
#' touch <- digital_option("maximum", "above", strike = 150, steps = 50)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' set.seed(1)
#' ladder <- price_ladder(touch, mod, strikes = c(120, 140, 160, 180, 200), n = 200)
#' plot(ladder)
#' # a second method on the same axes
#' set.seed(1)
#' mc <- suppressWarnings(price_mc(contract_grid(touch, strike = c(120, 140, 160, 180, 200)),
#'                                 mod, n = 2000))
#' plot(mc, add = TRUE, closed_form = FALSE, pch = 1, col = "darkorange")
#' @export
plot.corvane_table <- function(x, closed_form = TRUE, add = FALSE,
                               legend = if (add) FALSE else "topright", main = NULL, log = "y",
                               ...) {
  needed <- c("price", "lower", "upper", "status", "method")
  if (!all(needed %in% names(x)) || !nrow(x)) return(NextMethod())
  closed_form <- check_flag(closed_form, "closed_form")
  add <- check_flag(add, "add")
  if (!(isFALSE(legend) || is_line(legend))) fail_argument("legend", "a legend position such as \"topright\", or FALSE")
  term <- varying_term(x)
  groups <- table_groups(x, term)
  colours <- if (length(groups) > 1L) grDevices::hcl.colors(length(groups), "Dark 3") else "black"
  # the caller's colours colour the whole of each series
  if (!is.null(list(...)$col)) colours <- rep_len(list(...)$col, length(groups))
  exact <- if (closed_form && !all(x$method == "closed form")) table_closed_form(x, term, groups, log)
  if (!add) {
    shown <- c(x$price, x$lower, x$upper, unlist(lapply(exact, `[[`, "price")))
    if (is_log_axis(log, "y")) shown <- shown[shown > 0]
    methods <- unique(x$method)
    draw(graphics::plot, list(range(x[[term]], unlist(lapply(exact, `[[`, "at"))),
                              range(shown, finite = TRUE), type = "n", log = log,
                              xlab = term_label(term), ylab = "price",
                              main = if (is.null(main)) paste("Prices by", paste(methods, collapse = ", ")) else main),
         ...)
  }
  for (g in seq_along(groups)) {
    rows <- groups[[g]]
    if (!is.null(exact[[g]])) graphics::lines(exact[[g]]$at, exact[[g]]$price, col = colours[g])
    table_points(x[rows, , drop = FALSE], term, tint = colours[g], log_axes = log, ...)
  }
  if (!isFALSE(legend)) {
    table_legend(x, names(groups), series_tints = colours, has_exact = !is.null(unlist(exact)),
                 position = legend, ...)
  }
  invisible(x)
}

# The terms a table may vary, in the order in which one is taken as the x axis.
plotted_terms <- c("strike", "upper_barrier", "lower_barrier", "maturity", "steps")

varying_term <- function(x) {
  present <- intersect(plotted_terms, names(x))
  varies <- present[vapply(present, function(t) length(unique(x[[t]][!is.na(x[[t]])])) > 1L, logical(1))]
  if (length(varies)) return(varies[1])
  finite <- present[vapply(present, function(t) all(is.finite(x[[t]])), logical(1))]
  if (!length(finite)) fail_argument("x", "a table with a strike, barrier, maturity or steps column")
  finite[1]
}

term_label <- function(term) {
  c(strike = "strike", upper_barrier = "upper barrier", lower_barrier = "lower barrier",
    maturity = "maturity (years)", steps = "steps")[[term]]
}

# The rows of each combination of the other contract terms that vary, named
# by them ("" for a table that varies one term only).
table_groups <- function(x, term) {
  others <- setdiff(intersect(c(contract_fields, range_fields), names(x)), term)
  others <- others[vapply(others, function(t) length(unique(x[[t]])) > 1L, logical(1))]
  if (!length(others)) return(list(` ` = seq_len(nrow(x))))
  key <- do.call(paste, c(lapply(others, function(t) paste(t, "=", format(x[[t]], trim = TRUE))),
                          sep = ", "))
  split(seq_len(nrow(x)), factor(key, levels = unique(key)))
}

# Each group's closed form: on a fine grid of its term where one price is
# fast, else at its rows; NULL where the contract has none.
table_closed_form <- function(x, term, groups, log) {
  results <- attr(x, "results")
  if (!length(results)) return(NULL)
  model <- results[[1]]$model
  lapply(groups, function(rows) {
    at <- sort(unique(x[[term]][rows]))
    frame <- x[rep(rows[1], length(at)), intersect(c(contract_fields, range_fields), names(x)), drop = FALSE]
    frame <- as.data.frame(unclass(frame), stringsAsFactors = FALSE)
    priced <- function(at) {
      frame <- frame[rep(1L, length(at)), , drop = FALSE]
      frame[[term]] <- if (term == "steps") as.integer(at) else at
      out <- tryCatch(suppressWarnings(closed_form(frame, model)), error = function(e) NULL)
      if (is.null(out)) return(NULL)
      ok <- out$status == "ok"
      list(at = at[ok], price = out$price[ok], seconds = max(out$elapsed))
    }
    first <- priced(at[1])
    if (is.null(first)) return(NULL)
    fine <- term != "steps" && first$seconds < 0.02 && length(at) > 1L
    if (!fine) return(priced(at))
    grid <- if (is_log_axis(log, "x")) exp(seq(log(min(at)), log(max(at)), length.out = 101))
            else seq(min(at), max(at), length.out = 101)
    priced(sort(unique(c(grid, at))))
  })
}

# The rows' points and intervals in colour `tint`; formals that no graphics
# argument in `...` abbreviates.
table_points <- function(rows, term, tint, log_axes, ...) {
  at <- rows[[term]]
  ok <- rows$status == "ok"
  low <- if (is_log_axis(log_axes, "y")) log_floor() else -Inf
  floor_at <- function(v) ifelse(is.finite(v) & v > low, v, low)
  error_bars(at[ok], floor_at(rows$lower[ok]), rows$upper[ok], col = tint)
  draw(graphics::points, list(at[ok], rows$price[ok], pch = 19, col = tint), ...)
  if (any(!ok)) {
    bad <- rows[!ok, , drop = FALSE]
    bound <- is.finite(bad$upper) & bad$upper > 0
    if (any(bound)) {
      # a ceiling at the bound, and a dotted line down to the price
      # (a bound at the axis' floor has no length: arrows() warns, muffled)
      suppressWarnings(graphics::arrows(at[!ok][bound], bad$upper[bound], at[!ok][bound], low,
                                        length = 0.05, angle = 90, code = 1, col = tint, lty = 3))
    }
    graphics::points(at[!ok], floor_at(bad$price), pch = 4, cex = 1.3, lwd = 2, col = "firebrick")
  }
}

# Formals that no graphics argument in `...` abbreviates.
table_legend <- function(x, group_names, series_tints, has_exact, position, pch = 19, ...) {
  bad <- unique(x$status[x$status != "ok"])
  bound <- any(x$status != "ok" & is.finite(x$upper) & x$upper > 0)
  estimate <- paste0(paste(unique(x$method), collapse = ", "), ", 95% interval")
  labels <- c(if (length(group_names) > 1L) group_names else estimate,
              if (has_exact) "closed form",
              if (length(bad)) paste("status", paste(bad, collapse = ", ")),
              if (bound) "upper bound (no paying path)")
  many <- length(group_names) > 1L
  graphics::legend(position, labels, bty = "n",
                   pch = c(rep(pch[1], if (many) length(group_names) else 1L), if (has_exact) NA,
                           if (length(bad)) 4, if (bound) NA),
                   lty = c(rep(0, if (many) length(group_names) else 1L), if (has_exact) 1,
                           if (length(bad)) 0, if (bound) 3),
                   col = c(if (many) series_tints else series_tints[1], if (has_exact) "black",
                           if (length(bad)) "firebrick", if (bound) "black"))
}
