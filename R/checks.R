# Argument checks shared by the constructors and the pricing functions. Each
# failure is an R error whose message names the argument and says what it must
# be; the call is left out so that the message reads the same wherever it comes
# from.

fail_argument <- function(name, must) {
  stop(sprintf("`%s` must be %s", name, must), call. = FALSE)
}

is_number <- function(x) {
  is.numeric(x) && length(x) == 1L && !is.na(x)
}

check_number <- function(x, name, lower = -Inf, upper = Inf, lower_open = FALSE,
                         must = NULL) {
  ok <- is_number(x) && is.finite(x) &&
    (if (lower_open) x > lower else x >= lower) && x <= upper
  if (!ok) {
    if (is.null(must)) {
      must <- "a single finite number"
      if (is.finite(lower)) must <- paste(must, if (lower_open) ">" else ">=", format(lower))
      if (is.finite(upper)) must <- paste(must, if (is.finite(lower)) "and <=" else "<=", format(upper))
    }
    fail_argument(name, must)
  }
  as.double(x)
}

check_count <- function(x, name, lower = 1, upper = .Machine$integer.max) {
  ok <- is_number(x) && is.finite(x) && x == round(x) && x >= lower && x <= upper
  if (!ok) {
    range <- if (upper < .Machine$integer.max) sprintf("in [%d, %d]", as.integer(lower), as.integer(upper))
             else sprintf(">= %d", as.integer(lower))
    fail_argument(name, paste("a single whole number", range))
  }
  as.integer(x)
}

check_class <- function(x, class, name, what) {
  if (!inherits(x, class)) fail_argument(name, what)
  invisible(x)
}

# match.arg() for a choice argument, refused with a message that names it.
match_choice <- function(arg, name, choices) {
  tryCatch(match.arg(arg, choices), error = function(e) {
    fail_argument(name, paste("one of", paste0("\"", choices, "\"", collapse = ", ")))
  })
}
