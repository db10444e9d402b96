# Books: a data frame of contracts priced by price_digital(), one answer a
# row, the method chosen per kind of contract kept within the book.

# The models of a book, one per row: one model for every row, a list with
# one per row, or the book's list column `model`. Each is checked here,
# before any row is priced.
book_models <- function(book, model) {
  count <- nrow(book)
  if (!is.null(book$model)) {
    if (!is.null(model)) fail_argument("model", "NULL when `option` has a `model` column")
    model <- book$model
    name <- "the `model` column"
  } else {
    if (is.null(model)) fail_argument("model", paste("a model, a list of them (one per row of",
                                                     "`option`) or NULL with a `model` column"))
    if (inherits(model, "corvane_model")) return(rep(list(check_model(model)), count))
    name <- "`model`"
  }
  if (!is.list(model) || inherits(model, "corvane_model") || length(model) != count) {
    fail_argument("model", sprintf("a model or a list of %d models, one per row of `option`", count))
  }
  lapply(seq_len(count), function(i) {
    tryCatch(check_model(model[[i]]), error = function(e) {
      stop(sprintf("row %d of %s: %s", i, name, conditionMessage(e)), call. = FALSE)
    })
  })
}

# The kind of a contract under its model, under which the book keeps the
# method chosen: contracts of one kind differ only in strike and maturity,
# and the methods' efficiencies compare alike across them.
contract_kind <- function(option, model_index) {
  paste(model_index, option$statistic, option$side, option$steps, option$monitoring,
        option$payment, sep = "|")
}

price_digital_book <- function(book, model, request) {
  rows <- contract_rows(book)
  models <- book_models(book, model)
  distinct <- unique(models)
  model_index <- match(models, distinct)
  # every row is checked before the first draws
  by_contract_row(seq_along(rows$options), function(i) {
    check_sensitivities(request$sensitivities, models[[i]])
    check_arithmetic(rows$options[[i]], models[[i]])
  })
  choices <- new.env(parent = emptyenv())
  results <- lapply(seq_along(rows$options), function(i) {
    memory <- list(choices = choices, kind = contract_kind(rows$options[[i]], model_index[i]))
    digital_answer(rows$options[[i]], models[[i]], request, memory)
  })
  frame <- rows$frame
  frame$model <- NULL
  if (length(distinct) > 1L) frame$model <- model_index
  table <- contract_table(frame, results)
  table$reason <- vapply(results, book_reason, "")
  table <- structure(table, class = c("corvane_book", "data.frame"), models = distinct,
                     rel_error = request$rel_error)
  warn_status(table)
}

# A row's reason in short: why the row is not ok, or how its method came.
book_reason <- function(result) {
  if (result$status != "ok") return(result$reason)
  details <- result$details
  if (identical(details$choice, "closed form")) {
    return(if (is.null(details$error_estimate) || details$error_estimate == 0) "exact"
           else "certified by its error estimate")
  }
  reason <- if (grepl("earlier contract of this kind", details$choice_reason, fixed = TRUE)) {
    "pilots of its kind"
  } else "pilots"
  if (grepl("closed form was not taken", details$choice_reason, fixed = TRUE)) {
    reason <- paste("closed form not certified;", reason)
  }
  if (length(details$rejected)) {
    reason <- paste0(reason, "; after ", paste(vapply(details$rejected, function(r) {
      sprintf("%s (%s)", r$method, r$status)
    }, ""), collapse = ", "))
  }
  reason
}

#' Books of contracts priced by price_digital()
#'
#' The result of [price_digital()] for a data frame of contracts: a data
#' frame of class `corvane_book`, one row per contract (see Books in
#' [price_digital()]). `format()` gives the lines `print()` shows: a header,
#' the legend of the models when there are several, and the contracts with
#' their method, price and error (to four significant digits), status and
#' reason; the intervals, replicates, stop reasons and seconds are in the
#' data frame. `summary()` counts the
#' rows by method and by status, with the worst relative error and the
#' seconds of work.
#'
#' @param x,object a `corvane_book`.
#' @param ... passed to [format.data.frame()] (`format()`), unused
#'   otherwise.
#' @return `format()` a character vector of lines; `print()` its argument,
#'   invisibly; `summary()` a `summary.corvane_book`, a list with `rows`,
#'   `methods` and `statuses` (tables of counts), `worst_rel_error` and
#'   `elapsed`.
#' @examples
#' mod <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
#' book <- contract_grid(digital_option("terminal", "above", 130), strike = c(130, 150))
#' priced <- price_digital(book, mod)
#' priced
#' summary(priced)
#' @name corvane_book
NULL

#' @rdname corvane_book
#' @export
format.corvane_book <- function(x, ...) {
  # the interval, replicates, stop reason and seconds stay in the data frame
  columns <- setdiff(names(x), c("lower", "upper", "replicates", "stop_reason", "elapsed"))
  shown <- as.data.frame(unclass(x)[columns], stringsAsFactors = FALSE)
  for (column in intersect(c("price", "std_error"), names(shown))) {
    shown[[column]] <- signif(shown[[column]], 4)
  }
  table <- utils::capture.output(print(format(shown, ...), row.names = FALSE))
  summary <- summary(x)
  target <- if (is.na(summary$rel_error)) "" else
    sprintf(" priced to a relative error of %s", format(summary$rel_error))
  header <- sprintf("A book of %d contract%s%s: %s", nrow(x), if (nrow(x) == 1L) "" else "s",
                    target, paste(sprintf("%s by %s", summary$methods, names(summary$methods)),
                                  collapse = ", "))
  bad <- sum(x$status != "ok")
  if (bad) header <- paste0(header, sprintf("; %d not ok (see `status` and `reason`)", bad))
  models <- attr(x, "models")
  legend <- if (!is.null(x$model) && length(models) > 1L) {
    sprintf("model %d: %s", seq_along(models), vapply(models, format, ""))
  }
  c(header, legend, table)
}

#' @rdname corvane_book
#' @export
print.corvane_book <- function(x, ...) {
  cat(format(x), sep = "\n")
  invisible(x)
}

#' @rdname corvane_book
#' @export
summary.corvane_book <- function(object, ...) {
  relative <- ifelse(object$price > 0, object$std_error / object$price, NA_real_)
  worst <- suppressWarnings(max(relative, na.rm = TRUE))
  structure(list(rows = nrow(object), methods = table(object$method),
                 statuses = table(object$status),
                 worst_rel_error = if (is.finite(worst)) worst else NA_real_,
                 elapsed = sum(object$elapsed),
                 rel_error = if (is.null(attr(object, "rel_error"))) NA else attr(object, "rel_error")),
            class = "summary.corvane_book")
}

#' @export
print.summary.corvane_book <- function(x, ...) {
  cat(sprintf("%d contracts, %s seconds of work\n", x$rows, format(signif(x$elapsed, 3))))
  cat("methods: ", paste(sprintf("%s %d", names(x$methods), x$methods), collapse = ", "), "\n",
      sep = "")
  cat("status:  ", paste(sprintf("%s %d", names(x$statuses), x$statuses), collapse = ", "), "\n",
      sep = "")
  cat(sprintf("worst relative error: %s (target %s)\n", format(signif(x$worst_rel_error, 3)),
              format(x$rel_error)))
  invisible(x)
}
