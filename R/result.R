# The price result that every pricing method returns, and its methods.

#' Price estimates
#'
#' Every pricing method of the package ([price_ams()], [price_mc()], ...)
#' returns an object of class `corvane_price`, made by `new_price_result()`.
#' Printing it shows the contract, the model, the method with its settings,
#' the result's status, the price, its standard error, a 95% confidence
#' interval, the diagnostics that the method reports (the number of splitting
#' iterations and of surviving initial families; the effective sample size
#' and largest weight share of importance sampling), and the time taken.
#'
#' @section Status:
#' A result states whether its method can vouch for it. Its `status` is
#' `"ok"`, or a short snake_case name of what went wrong, with a one-line
#' `reason` and `advice` on what to change. The names in use:
#' `"no_hits"` (no simulated path paid), `"stopped"` (the time limit
#' `max_time` ended the run before it had an estimate), `"extinct"` (the splitting
#' population died out before the target), `"weights_underflow"` (the
#' importance weights underflowed), `"heavy_tail"` (the importance weights
#' are so heavy-tailed that the standard error is not to be trusted) and
#' `"not_converged"` (a numerical solution whose grids did not converge
#' steadily, or whose error estimate misses its target: the Heston PDE of
#' [closed_form()]); a method may report others. A result that is not ok keeps its price, but
#' its standard error is `NA` and its interval is `NA` too, unless the
#' method can bound the price honestly: when the estimate is a binomial
#' proportion (plain Monte Carlo), the interval is the exact one-sided
#' (Clopper-Pearson) upper bound \eqn{[0, D\,u]}{[0, D u]}, where \eqn{D}
#' is the discount factor and \eqn{u} the `level` quantile of the
#' Beta(hits + 1, paths - hits) distribution:
#' with no paying path among \eqn{n}, \eqn{u = 1 - 0.05^{1/n}}{u = 1 - 0.05^(1/n)}
#' at 95%; with a few paying paths (plain Monte Carlo's `"few_hits"`), the
#' exact two-sided (Clopper-Pearson) interval on the proportion, which stays
#' in \eqn{[0, D]}{[0, D]}. The pricing functions warn once, with the reason and the advice,
#' when the result they return is not ok (a warning of class
#' `corvane_status_warning`). Replicates combined take the most severe status
#' among them; see [replicated_estimates].
#'
#' @section Intervals:
#' One splitting run's error is proportional to its estimate, so its
#' interval is taken on the log scale, \eqn{\hat p \exp(\pm z\,
#' \mathrm{se}/\hat p)}{p exp(+-z se / p)}: the normal interval
#' \eqn{\hat p \pm z\,\mathrm{se}}{p +- z se} misses nearly always below the
#' price. Its standard error is a spread between the \eqn{F} families of
#' initial paths that contributed, so \eqn{z} is the Student t quantile on
#' \eqn{F - 1} degrees of freedom (`details$families`, or a ladder rung's
#' `paying_families`). Over independent runs with the default settings on
#' 252 steps the 95% interval on the log scale covers 95-97% at n 100 and
#' 1000, missing on both sides, where the normal interval misses only
#' below; on a coarse grid (20 steps) a run's own error is more optimistic
#' (`Rscript bench/coverage.R`; the figures are in the benchmarks article,
#' `vignette("benchmarks")`). The other methods' intervals are
#' normal. `confint()` gives either (`type`); for replicates combined the
#' quantile is Student t (see
#' [replicated_estimates]).
#'
#' @param price the estimate, a number.
#' @param std_error its standard error, a number >= 0 (0 for a closed form).
#' @param method name of the method, e.g. `"splitting"` or
#'   `"plain Monte Carlo"`.
#' @param option the priced `corvane_option`.
#' @param model the `corvane_model` it was priced under.
#' @param elapsed seconds taken.
#' @param replication `NULL` for one run; for replicates combined, the list
#'   described in [replicated_estimates] (the interval is then Student t).
#' @param details for `new_price_result()`, the named list of
#'   method-specific settings and diagnostics (for splitting: `n`, `K`,
#'   `score`, `target`, `iterations`, `families`; for plain Monte Carlo: `n`,
#'   `chunk_size`, `hits`; for importance sampling see [price_is()]); `NA`
#'   marks a value the method did not report. For `as.data.frame()`, `TRUE`
#'   adds the method's other scalar details as columns; the default `FALSE`
#'   keeps the columns that every method shares, so that results of
#'   different methods can be bound by [rbind()].
#' @param status `"ok"`, or a short snake_case name of what makes the
#'   result unreliable (see Status).
#' @param reason `NULL` for an ok result; otherwise one line saying what
#'   went wrong, e.g. `"no path of the 1000 paid"`.
#' @param advice one line saying what to change; `NULL` for the standard
#'   advice of the names listed under Status (another name needs its own).
#' @param bound `NULL`, or for an estimate `scale * hits / paths` that is a
#'   binomial proportion, `list(hits, paths, scale)`, with `lower_scale`
#'   (the least a paying path pays, by default `scale`) where the payments
#'   differ: a result that is not ok then has the exact upper bound as its
#'   interval when no path paid, and the exact (Clopper-Pearson) two-sided
#'   interval, scaled by `lower_scale` and `scale`, when some did.
#' @param object,x a `corvane_price` (one edited into something a pricing
#'   function does not make is refused, naming the part).
#' @param parm ignored (there is one parameter, the price).
#' @param level confidence level.
#' @param type `"log"` or `"normal"`: the interval on the log scale or the
#'   normal one; by default the method's own (log for splitting).
#' @param row.names,optional ignored.
#' @param digits significant digits shown, a whole number in `[1, 22]`.
#' @param ... unused.
#' @return `new_price_result()` returns a `corvane_price`: a list with
#'   elements `price`, `std_error`, `conf_int` (the 95% interval, with
#'   attributes `conf.level` and `type`: `"log"`, `"normal"`,
#'   `"upper_bound"`, `"exact_binomial"` or `"none"`), `method`, `option`, `model`, `elapsed`,
#'   `details`, `status`, `reason` and `advice` (`NA` when ok), and `bound`
#'   and `replication` where they apply. `confint()` returns a 1 x 2 matrix;
#'   `as.data.frame()` one row with the contract, model, method, price,
#'   standard error, interval (`lower`, `upper`), time, `n`, `iterations`,
#'   `families`, `replicates`, `stop_reason` and `status`; `summary()` a
#'   `summary.corvane_price`.
#' @examples
#' opt <- digital_option("terminal", "above", strike = 130, steps = 20)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' set.seed(1)
#' res <- price_mc(opt, mod, n = 10000)
#' res
#' confint(res, level = 0.99)
#' as.data.frame(res)
#' summary(res)
#'
#' set.seed(1)
#' deep <- price_ams(digital_option("terminal", "above", strike = 200, steps = 20), mod, n = 100)
#' confint(deep)                    # log scale, splitting's default
#' confint(deep, type = "normal")
#'
#' # a result that its method cannot vouch for
#' new_price_result(0, 0, "plain Monte Carlo", opt, mod, status = "no_hits",
#'                  reason = "no path of the 1000 paid",
#'                  bound = list(hits = 0, paths = 1000, scale = exp(-0.01)))
#' @name corvane_price
NULL

#' @rdname corvane_price
#' @export
new_price_result <- function(price, std_error, method, option, model, elapsed = NA_real_,
                             details = list(), replication = NULL, status = "ok",
                             reason = NULL, advice = NULL, bound = NULL) {
  check_option(option)
  check_model(model)
  status <- check_status(status)
  ok <- status == "ok"
  bound <- check_bound(bound)
  result <- structure(list(price = as.double(price),
                           std_error = if (ok) as.double(std_error) else NA_real_,
                           conf_int = NULL, method = as.character(method), option = option,
                           model = model, elapsed = as.double(elapsed), details = details,
                           status = status, reason = check_reason(reason, status),
                           advice = check_advice(advice, status)),
                      class = "corvane_price")
  if (!ok) result$bound <- bound
  result$replication <- replication
  result$conf_int <- price_interval(result, 0.95)
  state_watch_bias(result)
}

# ---- Checks of a result --------------------------------------------------------

# A result given to a method, checked as the methods read it: a result
# edited after it was made is refused by the name of the argument, saying
# which part is not what a pricing function makes.
check_price_result <- function(x, name) {
  must <- function(what) {
    fail_argument(name, paste("a price result (corvane_price) as the pricing functions make it:", what))
  }
  if (!(inherits(x, "corvane_price") && is.list(x))) must("a list of class corvane_price")
  one_number <- function(v) is.numeric(v) && length(v) == 1L
  for (part in c("price", "std_error", "elapsed")) {
    if (!one_number(x[[part]])) must(sprintf("its `%s` a single number (NA where there is none)", part))
  }
  if (!is_line(x$method)) must("its `method` one line of text")
  if (!is.list(x$details)) must("its `details` a list")
  for (part in c("option", "model")) {
    checker <- if (part == "option") check_option else check_model
    problem <- tryCatch({
      checker(x[[part]])
      NULL
    }, error = function(e) conditionMessage(e))
    if (!is.null(problem)) must(sprintf("its `%s` as its constructor makes it (%s)", part, problem))
  }
  status_ok <- tryCatch(check_status(x$status), error = function(e) NULL)
  if (is.null(status_ok)) must("its `status` \"ok\" or a short snake_case name")
  for (part in c("reason", "advice")) {
    v <- x[[part]]
    if (!(identical(v, NA_character_) || is_line(v))) must(sprintf("its `%s` NA or one line of text", part))
  }
  if (x$status != "ok" && !is_line(x$reason)) must("its `reason` one line when the status is not \"ok\"")
  if (is.null(tryCatch(list(check_bound(x$bound)), error = function(e) NULL))) {
    must("its `bound` NULL or list(hits, paths, scale) of a binomial proportion")
  }
  check_result_interval(x$conf_int, must)
  check_result_replication(x$replication, must)
  check_result_sensitivities(x$sensitivities, must)
  invisible(x)
}

interval_kinds <- c("log", "normal", "upper_bound", "exact_binomial", "none")

check_result_interval <- function(ci, must) {
  level <- attr(ci, "conf.level")
  ok <- is.numeric(ci) && length(ci) == 2L && is_number(level) && level > 0 && level < 1 &&
    is.character(attr(ci, "type")) && length(attr(ci, "type")) == 1L &&
    attr(ci, "type") %in% interval_kinds
  if (!ok) {
    must(paste("its `conf_int` two numbers with a `conf.level` in (0, 1) and a `type` among",
               paste0("\"", interval_kinds, "\"", collapse = ", ")))
  }
}

check_result_replication <- function(replication, must) {
  if (is.null(replication)) return(invisible())
  r <- replication
  ok <- is.list(r) && is_number(r$replicates) && r$replicates >= 2 && r$replicates == round(r$replicates) &&
    is_number(r$rounds) && r$rounds >= 1 && is.character(r$stop_reason) && length(r$stop_reason) == 1L &&
    r$stop_reason %in% names(stop_reasons) &&
    (is.null(r$rel_error) || (is_number(r$rel_error) && r$rel_error > 0)) && is.list(r$runs)
  if (!ok) {
    must(paste("its `replication` NULL or a list of `replicates` (at least 2), `rounds`, a",
               "`stop_reason` among", paste0("\"", names(stop_reasons), "\"", collapse = ", "),
               "and the `runs`"))
  }
}

check_result_sensitivities <- function(table, must) {
  if (is.null(table)) return(invisible())
  ok <- is.data.frame(table) && all(c("estimate", "std_error") %in% names(table)) &&
    is.numeric(table$estimate) && is.numeric(table$std_error) && nrow(table) >= 1L
  if (!ok) must("its `sensitivities` NULL or a table of numeric `estimate` and `std_error`")
}

check_price_summary <- function(x) {
  ok <- inherits(x, "summary.corvane_price") && is.list(x) && is_line(x$call_method) &&
    is_line(x$status) && is.data.frame(x$table) && all(vapply(x$table, is.numeric, logical(1))) &&
    is.list(x$details) && is.numeric(x$elapsed) && length(x$elapsed) == 1L &&
    !is.null(tryCatch(list(check_option(x$option), check_model(x$model)), error = function(e) NULL))
  if (!ok) fail_argument("x", "a summary of a price result as summary() makes it")
  invisible(x)
}

# The significant digits a method shows: R's signif() takes 1 to 22.
check_digits <- function(digits) check_count(digits, "digits", lower = 1, upper = 22)

# ---- Status ------------------------------------------------------------------

# The problems a result can report instead of "ok", most severe first, each
# with the change that usually cures it. A method may report another short
# snake_case name with advice of its own; a name not listed here ranks as the
# most severe, since nothing is known of it.
status_advice <- c(
  stopped = "allow more time (`max_time`), or use a smaller `n`",
  weights_underflow = "use fewer steps or a smaller shift, or price_ams()",
  beyond_bound = "use more paths (`n`) or another shift, or price_ams()",
  extinct = "use a larger `n` or more `steps`, or price_is()",
  one_family = "use a larger `n` or replicates",
  no_hits = "use more paths (`n`), or price_ams() or price_is(), which are made for rare events",
  few_hits = "use more paths (`n`), or price_ams()",
  heavy_tail = "use more paths (`n`), or compare with price_ams()",
  not_converged = "check it by simulation (price_ams(), price_is() or price_mc())")

check_status <- function(status) {
  ok <- is.character(status) && length(status) == 1L && !is.na(status) &&
    nchar(status) <= 32L && grepl("^[a-z][a-z0-9]*(_[a-z0-9]+)*$", status)
  if (!ok) fail_argument("status", "\"ok\" or a short snake_case name such as \"no_hits\"")
  status
}

is_line <- function(x) {
  is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x) && !grepl("\n", x, fixed = TRUE)
}

check_reason <- function(reason, status) {
  if (is.null(reason) && status == "ok") return(NA_character_)
  if (!is_line(reason)) {
    fail_argument("reason", if (status == "ok") "NULL or one line of text"
                            else "one line of text saying why the status is not \"ok\"")
  }
  reason
}

# What to change: the caller's, else the listed status's own.
check_advice <- function(advice, status) {
  if (status == "ok") return(NA_character_)
  if (is.null(advice)) advice <- unname(status_advice[status])
  if (!is_line(advice)) {
    fail_argument("advice", sprintf("one line saying what to change, for a status not among %s",
                                     paste0("\"", names(status_advice), "\"", collapse = ", ")))
  }
  advice
}

# A bound that the method can vouch for when the estimate is a scaled
# binomial proportion, scale * hits / paths.
check_bound <- function(bound) {
  if (is.null(bound)) return(NULL)
  whole <- function(x) is_number(x) && is.finite(x) && x >= 0 && x == round(x)
  ok <- is.list(bound) && all(c("hits", "paths", "scale") %in% names(bound)) &&
    whole(bound$hits) && whole(bound$paths) && bound$paths >= 1 && bound$hits <= bound$paths &&
    is_number(bound$scale) && is.finite(bound$scale) && bound$scale > 0 &&
    (is.null(bound$lower_scale) || (is_number(bound$lower_scale) && bound$lower_scale >= 0 &&
                                    bound$lower_scale <= bound$scale))
  if (!ok) {
    fail_argument("bound", paste("NULL or list(hits, paths, scale[, lower_scale]): whole numbers",
                                 "0 <= hits <= paths, paths >= 1, a finite scale > 0 and a",
                                 "lower_scale in [0, scale]"))
  }
  lapply(bound[intersect(c("hits", "paths", "scale", "lower_scale"), names(bound))], as.double)
}

# The most severe of some statuses; unlisted ones first, ties in their order.
most_severe <- function(statuses) {
  rank <- match(statuses, names(status_advice), nomatch = 0L)
  statuses[order(rank)[1L]]
}

# Warns, once, when a result (or a table of contracts) is not ok: with the
# reason, what is shown instead of an interval, and what to change. Returns
# its argument, so that a method can end with `warn_status(result)`.
warn_status <- function(x) {
  if (is.data.frame(x)) {
    results <- attr(x, "results")
    bad <- which(x$status != "ok")
    if (length(bad)) {
      warn_unvouched(sprintf("%d of %d contracts are not ok (see the `status` column); row %d: %s",
                             length(bad), nrow(x), bad[1L], status_message(results[[bad[1L]]])),
                     results[[bad[1L]]])
    }
  } else {
    if (x$status != "ok") warn_unvouched(status_message(x), x)
    warn_unestimated_sensitivities(x)
  }
  x
}

warn_unvouched <- function(message, result) {
  warning(structure(class = c("corvane_status_warning", "warning", "condition"),
                    list(message = message, call = NULL, status = result$status,
                         reason = result$reason)))
}

status_message <- function(result) {
  shown <- if (is.null(result$bound)) "no standard error or interval is given"
           else if (result$bound$hits == 0) "only a one-sided upper bound is given"
           else "only the exact binomial (Clopper-Pearson) interval is given"
  sprintf("%s: status %s (%s), so %s; %s", price_title(result$method), result$status,
          result$reason, shown, result$advice)
}

format_status <- function(x) {
  if (x$status == "ok") "ok" else sprintf("%s (%s); %s", x$status, x$reason, x$advice)
}

# ---- Intervals ---------------------------------------------------------------

interval_types <- c("log", "normal")

# A splitting run's error is proportional to its estimate, so the normal
# interval misses nearly always below the price; the interval on the log
# scale misses less often, and on both sides (bench/coverage.R). The other
# methods keep the normal interval.
default_interval_type <- function(method) {
  if (identical(method, "splitting")) "log" else "normal"
}

# The interval of a result at `level`. A result that is not ok has its
# method's bound or none; otherwise the normal or log-scale interval, on the
# normal quantile for one run and Student t on R - 1 degrees of freedom for R
# replicates combined.
price_interval <- function(result, level, type = default_interval_type(result$method)) {
  if (result$status != "ok") return(bound_interval(result$bound, level))
  half <- interval_quantile(result, level) * result$std_error
  ends <- switch(type,
                 normal = result$price + c(-half, half),
                 log = log_scale_ends(result$price, half))
  structure(ends, conf.level = level, type = type)
}

interval_quantile <- function(result, level) {
  p <- 1 - (1 - level) / 2
  if (!is.null(result$replication)) return(stats::qt(p, df = result$replication$replicates - 1L))
  families <- splitting_families(result)
  if (is.na(families)) stats::qnorm(p) else stats::qt(p, df = families - 1L)
}

# One splitting run's standard error is a spread between the families of
# initial paths that contributed (their sums Y_k): with F of them it is
# known as a sample variance of F values is, so its quantile is Student t
# on F - 1 degrees of freedom. With the default n 100 a run ends with a few
# dozen families, and the normal quantile left the log-scale interval
# missing 8% of the time (bench/coverage.R). NA for other methods, and for
# a single family (no spread, status one_family).
splitting_families <- function(result) {
  if (!identical(result$method, "splitting")) return(NA_integer_)
  families <- result$details$paying_families
  if (is.null(families)) families <- result$details$families
  if (!is_number(families) || is.na(families) || families < 2) return(NA_integer_)
  as.integer(families)
}

# price * exp(-+ half / price); undefined for a price that is not positive.
log_scale_ends <- function(price, half) {
  if (isTRUE(half == 0)) return(c(price, price))
  if (!isTRUE(price > 0)) return(c(NA_real_, NA_real_))
  price * exp(c(-half, half) / price)
}

# The exact (Clopper-Pearson) one-sided upper bound on scale * p for a
# binomial count: with no hit in n paths, scale * (1 - (1 - level)^(1/n)).
# The price cannot be negative, so [0, upper] covers it at `level` or more.
#
# With paying paths, the exact (Clopper-Pearson) two-sided interval on the
# proportion instead, scaled by the least and the most that a paying path
# pays (`lower_scale`, by default `scale`): it stays in [0, scale], and
# covers at `level` or more however few paths paid, where the normal
# interval on a handful of hits reaches below 0.
bound_interval <- function(bound, level) {
  if (is.null(bound)) return(structure(c(NA_real_, NA_real_), conf.level = level, type = "none"))
  hits <- bound$hits
  paths <- bound$paths
  if (hits == 0) {
    upper <- bound$scale * stats::qbeta(level, hits + 1, paths - hits)
    return(structure(c(0, upper), conf.level = level, type = "upper_bound"))
  }
  tail <- (1 - level) / 2
  lower_scale <- if (is.null(bound$lower_scale)) bound$scale else bound$lower_scale
  ends <- c(lower_scale * stats::qbeta(tail, hits, paths - hits + 1),
            if (hits == paths) bound$scale else bound$scale * stats::qbeta(1 - tail, hits + 1, paths - hits))
  structure(ends, conf.level = level, type = "exact_binomial")
}

# The interval's heading and its ends, as printed.
format_interval <- function(ci, result, digits) {
  percent <- format(100 * attr(ci, "conf.level"))
  type <- attr(ci, "type")
  if (type == "none") {
    return(sprintf("%s percent confidence interval: none while the status is not ok", percent))
  }
  heading <- if (type == "upper_bound") {
    sprintf("%s percent upper bound (one-sided, exact binomial: %.0f paying paths of %.0f):",
            percent, result$bound$hits, result$bound$paths)
  } else if (type == "exact_binomial") {
    sprintf("%s percent interval (exact binomial, Clopper-Pearson: %.0f paying paths of %.0f):",
            percent, result$bound$hits, result$bound$paths)
  } else {
    sprintf("%s percent confidence interval (%s):", percent, interval_basis(result, type))
  }
  ends <- if (type == "upper_bound") c("0", format(signif(ci[2], digits)))
          else format(signif(ci, digits))
  c(heading, paste0(" ", paste(ends, collapse = " ")))
}

interval_basis <- function(result, type) {
  scale <- if (type == "log") "log scale" else "normal"
  if (is.null(result$replication)) {
    families <- splitting_families(result)
    if (is.na(families)) return(scale)
    return(sprintf("%s, Student t on %d df (families - 1)", scale, families - 1L))
  }
  t <- sprintf("Student t on %d df", result$replication$replicates - 1L)
  if (type == "log") paste0(scale, ", ", t) else t
}

# ---- Methods -----------------------------------------------------------------

# A detail of the result, NA when the method does not report it.
detail <- function(x, name) {
  value <- x$details[[name]]
  if (is.null(value)) NA else value
}

#' @rdname corvane_price
#' @export
format.corvane_price <- function(x, digits = 4L, ...) {
  check_price_result(x, "x")
  digits <- check_digits(digits)
  price <- format(signif(x$price, digits))
  if (x$status != "ok") return(sprintf("%s (standard error NA, status %s)", price, x$status))
  sprintf("%s (standard error %s)", price, format(signif(x$std_error, 2L)))
}

# The method's settings in one line, e.g. "n = 1000, K = 10, score = probability".
format_settings <- function(x, digits) {
  # shown on lines of their own, or too long for this one
  keep <- setdiff(names(x$details), c(names(diagnostic_labels), "max_square_share",
                                      "sensitivities", "choice_reason", "watch_bias"))
  parts <- vapply(keep, function(name) {
    value <- x$details[[name]]
    if (length(value) != 1L || is.list(value)) return(NA_character_)
    if (is.numeric(value)) value <- format(signif(value, digits))
    paste(name, "=", value)
  }, character(1))
  paste(parts[!is.na(parts)], collapse = ", ")
}

#' @rdname corvane_price
#' @export
print.corvane_price <- function(x, digits = 4L, ...) {
  check_price_result(x, "x")
  digits <- check_digits(digits)
  cat("\n\t", price_title(x$method), "\n\n", sep = "")
  cat("contract:  ", format(x$option), "\n", sep = "")
  cat("model:     ", format(x$model), "\n", sep = "")
  settings <- format_settings(x, digits)
  if (nzchar(settings)) cat("settings:  ", settings, "\n", sep = "")
  if (!is.null(x$replication)) cat(format_replication(x$replication), sep = "\n")
  cat("status:    ", format_status(x), "\n", sep = "")
  cat("price = ", format(signif(x$price, digits)), ", standard error = ",
      format(signif(x$std_error, 2L)), "\n", sep = "")
  cat(format_interval(x$conf_int, x, digits), sep = "\n")
  diagnostics <- vapply(names(diagnostic_labels), function(name) {
    value <- detail(x, name)
    if (is.na(value)) return(NA_character_)
    format(if (value == round(value)) value else signif(value, digits))
  }, character(1))
  names(diagnostics) <- diagnostic_labels
  diagnostics <- diagnostics[!is.na(diagnostics)]
  if (length(diagnostics)) {
    cat(paste(names(diagnostics), diagnostics, sep = ": ", collapse = ", "), "\n", sep = "")
  }
  if (!is.null(x$sensitivities)) cat(format_sensitivities(x$sensitivities, digits), "\n", sep = "")
  if (!is.null(x$details$watch_bias)) cat(format_watch_bias(x), "\n", sep = "")
  if (!is.null(x$details$choice_reason)) cat("chosen because: ", x$details$choice_reason, "\n", sep = "")
  if (!is.na(x$elapsed)) cat("time: ", format(round(x$elapsed, 2L), nsmall = 2L), " s\n", sep = "")
  cat("\n")
  invisible(x)
}

# Details printed as diagnostics rather than settings, with their labels.
diagnostic_labels <- c(iterations = "iterations", families = "surviving families",
                       ess = "effective sample size", max_share = "largest weight share",
                       k_hat = "tail index",
                       genealogical_std_error = "genealogical standard error")

price_title <- function(method) {
  switch(method,
         splitting = "Adaptive multilevel splitting",
         `plain Monte Carlo` = "Plain Monte Carlo",
         `closed form` = "Closed form",
         `importance sampling` = "Importance sampling",
         method)
}

#' @rdname corvane_price
#' @export
confint.corvane_price <- function(object, parm, level = 0.95, type = c("log", "normal"), ...) {
  check_price_result(object, "object")
  level <- check_number(level, "level", must = "a single number in (0, 1)",
                        lower = 0, lower_open = TRUE, upper = 1 - 1e-12)
  type <- if (missing(type)) default_interval_type(object$method)
          else match_choice(type, "type", interval_types)
  ci <- price_interval(object, level, type)
  tails <- if (attr(ci, "type") == "upper_bound") c(0, level) else c((1 - level) / 2, 1 - (1 - level) / 2)
  percent <- paste(format(100 * tails, trim = TRUE, scientific = FALSE, digits = 3L), "%")
  matrix(as.vector(ci), nrow = 1L, dimnames = list("price", percent))
}

#' @rdname corvane_price
#' @export
as.data.frame.corvane_price <- function(x, row.names = NULL, optional = FALSE, ...,
                                        details = FALSE) {
  check_price_result(x, "x")
  details <- check_flag(details, "details")
  out <- data.frame(contract = format(x$option), model = format(x$model),
                    method = x$method, price = x$price, std_error = x$std_error,
                    lower = x$conf_int[1], upper = x$conf_int[2], elapsed = x$elapsed,
                    n = as.double(detail(x, "n")),
                    iterations = as.integer(detail(x, "iterations")),
                    families = as.integer(detail(x, "families")),
                    replicates = replicate_count(x), stop_reason = stop_reason(x),
                    status = x$status, stringsAsFactors = FALSE)
  # one column per sensitivity and its standard error, when the run has them
  if (!is.null(x$sensitivities)) out <- cbind(out, sensitivity_columns(x$sensitivities))
  if (details) {
    others <- x$details[setdiff(names(x$details), c("n", "iterations", "families"))]
    scalars <- Filter(function(v) length(v) == 1L && is.atomic(v), others)
    if (length(scalars)) out <- cbind(out, as.data.frame(scalars, stringsAsFactors = FALSE))
  }
  out
}

#' @rdname corvane_price
#' @export
summary.corvane_price <- function(object, ...) {
  check_price_result(object, "object")
  table <- data.frame(estimate = object$price, std_error = object$std_error,
                      relative_error = object$std_error / abs(object$price),
                      lower = object$conf_int[1], upper = object$conf_int[2],
                      row.names = "price")
  structure(list(call_method = object$method, option = object$option, model = object$model,
                 status = format_status(object), table = table, details = object$details,
                 elapsed = object$elapsed),
            class = "summary.corvane_price")
}

#' @rdname corvane_price
#' @export
print.summary.corvane_price <- function(x, digits = 4L, ...) {
  check_price_summary(x)
  digits <- check_digits(digits)
  cat(price_title(x$call_method), "\n", sep = "")
  cat("contract: ", format(x$option), "\n", sep = "")
  cat("model:    ", format(x$model), "\n", sep = "")
  cat("status:   ", x$status, "\n\n", sep = "")
  print(signif(x$table, digits))
  reported <- Filter(function(v) !(length(v) == 1L && is.atomic(v) && is.na(v)), x$details)
  if (length(reported)) {
    cat("\ndetails:\n")
    shown <- vapply(reported, function(v) {
      if (length(v) == 1L && is.atomic(v)) format(if (is.numeric(v)) signif(v, digits) else v)
      else NA_character_
    }, character(1))
    shown <- shown[!is.na(shown)]
    print(noquote(shown))
  }
  if (!is.na(x$elapsed)) cat("\ntime: ", format(round(x$elapsed, 2L), nsmall = 2L), " s\n", sep = "")
  invisible(x)
}
