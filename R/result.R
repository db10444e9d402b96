# The price result that every pricing method returns, and its methods.

#' Price estimates
#'
#' Every pricing method of the package ([price_ams()], [price_mc()], ...)
#' returns an object of class `corvane_price`, made by `new_price_result()`.
#' Printing it shows the contract, the model, the method with its settings,
#' the price, its standard error, a 95% confidence interval (normal
#' approximation), the diagnostics that the method reports (the number of
#' splitting iterations and of surviving initial families; the effective
#' sample size and largest weight share of importance sampling), and the
#' time taken.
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
#' @param details named list of method-specific settings and diagnostics
#'   (for splitting: `n`, `K`, `score`, `target`, `iterations`, `families`;
#'   for plain Monte Carlo: `n`, `chunk_size`; for importance sampling see
#'   [price_is()]). `NA` marks a value the method
#'   did not report.
#' @param object,x a `corvane_price`.
#' @param parm ignored (there is one parameter, the price).
#' @param level confidence level.
#' @param row.names,optional ignored.
#' @param details `as.data.frame()` adds the method's other scalar details
#'   as columns; the default keeps the columns that every method shares, so
#'   that results of different methods can be bound by [rbind()].
#' @param digits significant digits shown.
#' @param ... unused.
#' @return `new_price_result()` returns a `corvane_price`: a list with
#'   elements `price`, `std_error`, `conf_int` (the 95% interval, with
#'   attribute `conf.level`), `method`, `option`, `model`, `elapsed` and
#'   `details`. `confint()` returns a 1 x 2 matrix; `as.data.frame()` one row
#'   with the contract, model, method, price, standard error, interval
#'   (`lower`, `upper`), time, `n`, `iterations` and `families`; `summary()` a `summary.corvane_price`.
#' @examples
#' opt <- digital_option("terminal", "above", strike = 130, steps = 20)
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' set.seed(1)
#' res <- price_mc(opt, mod, n = 10000)
#' res
#' confint(res, level = 0.99)
#' as.data.frame(res)
#' summary(res)
#' @name corvane_price
NULL

#' @rdname corvane_price
#' @export
new_price_result <- function(price, std_error, method, option, model, elapsed = NA_real_,
                             details = list(), replication = NULL) {
  check_option(option)
  check_model(model)
  result <- structure(list(price = as.double(price), std_error = as.double(std_error),
                           conf_int = NULL, method = as.character(method), option = option,
                           model = model, elapsed = as.double(elapsed), details = details),
                      class = "corvane_price")
  result$replication <- replication
  result$conf_int <- price_interval(result, 0.95)
  result
}

normal_interval <- function(price, std_error, level) {
  half <- stats::qnorm(1 - (1 - level) / 2) * std_error
  structure(c(price - half, price + half), conf.level = level)
}

# A detail of the result, NA when the method does not report it.
detail <- function(x, name) {
  value <- x$details[[name]]
  if (is.null(value)) NA else value
}

#' @rdname corvane_price
#' @export
format.corvane_price <- function(x, digits = 4L, ...) {
  sprintf("%s (standard error %s)", format(signif(x$price, digits)),
          format(signif(x$std_error, 2L)))
}

# The method's settings in one line, e.g. "n = 1000, K = 10, score = probability".
format_settings <- function(x, digits) {
  keep <- setdiff(names(x$details), c(names(diagnostic_labels), "max_square_share"))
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
  cat("\n\t", price_title(x$method), "\n\n", sep = "")
  cat("contract:  ", format(x$option), "\n", sep = "")
  cat("model:     ", format(x$model), "\n", sep = "")
  settings <- format_settings(x, digits)
  if (nzchar(settings)) cat("settings:  ", settings, "\n", sep = "")
  if (!is.null(x$replication)) cat(format_replication(x$replication), sep = "\n")
  cat("price = ", format(signif(x$price, digits)), ", standard error = ",
      format(signif(x$std_error, 2L)), "\n", sep = "")
  cat(format(100 * attr(x$conf_int, "conf.level")), " percent confidence interval:\n",
      sep = "")
  cat(" ", paste(format(signif(x$conf_int, digits)), collapse = " "), "\n", sep = "")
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
  if (!is.na(x$elapsed)) cat("time: ", format(round(x$elapsed, 2L), nsmall = 2L), " s\n", sep = "")
  cat("\n")
  invisible(x)
}

# Details printed as diagnostics rather than settings, with their labels.
diagnostic_labels <- c(iterations = "iterations", families = "surviving families",
                       ess = "effective sample size", max_share = "largest weight share")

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
confint.corvane_price <- function(object, parm, level = 0.95, ...) {
  level <- check_number(level, "level", must = "a single number in (0, 1)",
                        lower = 0, lower_open = TRUE, upper = 1 - 1e-12)
  ci <- price_interval(object, level)
  percent <- paste(format(100 * c((1 - level) / 2, 1 - (1 - level) / 2),
                          trim = TRUE, scientific = FALSE, digits = 3L), "%")
  matrix(ci, nrow = 1L, dimnames = list("price", percent))
}

#' @rdname corvane_price
#' @export
as.data.frame.corvane_price <- function(x, row.names = NULL, optional = FALSE, ...,
                                        details = FALSE) {
  out <- data.frame(contract = format(x$option), model = format(x$model),
                    method = x$method, price = x$price, std_error = x$std_error,
                    lower = x$conf_int[1], upper = x$conf_int[2], elapsed = x$elapsed,
                    n = as.double(detail(x, "n")),
                    iterations = as.integer(detail(x, "iterations")),
                    families = as.integer(detail(x, "families")),
                    replicates = replicate_count(x), stop_reason = stop_reason(x),
                    stringsAsFactors = FALSE)
  if (isTRUE(details)) {
    others <- x$details[setdiff(names(x$details), c("n", "iterations", "families"))]
    scalars <- Filter(function(v) length(v) == 1L && is.atomic(v), others)
    if (length(scalars)) out <- cbind(out, as.data.frame(scalars, stringsAsFactors = FALSE))
  }
  out
}

#' @rdname corvane_price
#' @export
summary.corvane_price <- function(object, ...) {
  table <- data.frame(estimate = object$price, std_error = object$std_error,
                      relative_error = object$std_error / abs(object$price),
                      lower = object$conf_int[1], upper = object$conf_int[2],
                      row.names = "price")
  structure(list(call_method = object$method, option = object$option, model = object$model,
                 table = table, details = object$details, elapsed = object$elapsed),
            class = "summary.corvane_price")
}

#' @rdname corvane_price
#' @export
print.summary.corvane_price <- function(x, digits = 4L, ...) {
  cat(price_title(x$call_method), "\n", sep = "")
  cat("contract: ", format(x$option), "\n", sep = "")
  cat("model:    ", format(x$model), "\n\n", sep = "")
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
