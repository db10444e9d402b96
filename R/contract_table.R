# Tables of contracts: a data frame with one contract per row, the form in
# which the pricing functions take many contracts and return their prices.

# The columns of a contract, named as the arguments of digital_option(); a
# range digital has its two barriers in columns of their own instead of the
# strike.
contract_fields <- c("statistic", "side", "strike", "maturity", "steps", "monitoring", "payment")
range_fields <- c("lower_barrier", "upper_barrier")
text_fields <- c("statistic", "side", "monitoring", "payment")
# The terms a grid varies, in the order its error message lists them.
grid_terms <- c("strike", "maturity", "steps", "statistic", "side", "monitoring", "payment",
                range_fields)

#' A table of contracts varying one or more terms
#'
#' Every combination of the given values, the other terms taken from
#' `option`, as a data frame of contracts that [price_ams()], [price_mc()]
#' and [closed_form()] price one row each (see [replicated_estimates]).
#'
#' A table has a column per argument of [digital_option()]: `statistic`,
#' `side`, `strike`, `maturity`, `steps`, `monitoring` and `payment`; a
#' table given to a pricing function may leave any of them out, which then
#' take that function's defaults. A range digital has two barriers: its row
#' gives them in the columns `lower_barrier` and `upper_barrier` and leaves
#' `strike` `NA` (the other rows leave the barrier columns `NA`). The
#' barrier columns are there only in a table with a range row.
#'
#' @param option a contract made by [digital_option()].
#' @param ... named vectors of contract terms: `strike`, `maturity`, `steps`,
#'   `statistic`, `side`, `monitoring`, `payment`, or for a range digital
#'   `lower_barrier` and `upper_barrier`.
#' @return A data frame with the contract columns above, the first named
#'   term varying fastest.
#' @examples
#' opt <- digital_option("terminal", "above", strike = 150, steps = 20)
#' contract_grid(opt, strike = c(150, 200, 250), maturity = c(0.5, 1))
#' dnt <- digital_option("range", "inside", strike = c(90, 110), monitoring = "continuous")
#' contract_grid(dnt, upper_barrier = c(110, 120))
#' @export
contract_grid <- function(option, ...) {
  option <- check_option(option)
  varying <- list(...)
  if (!length(varying) || is.null(names(varying)) || !all(names(varying) %in% grid_terms) ||
      anyDuplicated(names(varying))) {
    fail_argument("...", paste0("named vectors of contract terms (",
                                paste(grid_terms, collapse = ", "), ")"))
  }
  # only plain vectors of values are varied (a function, a formula or a list is not one)
  unvaried <- names(varying)[!vapply(varying, is_term_values, logical(1))]
  if (length(unvaried)) fail_argument(unvaried[1], "a vector of at least one value to vary")
  # the contract's own terms are checked before the varied ones meet them
  for (name in intersect(names(varying), c("statistic", "side", "monitoring", "payment"))) {
    for (value in varying[[name]]) {
      match_choice(value, name, get(paste0("option_", c(statistic = "statistics", side = "sides",
                                                        monitoring = "monitoring",
                                                        payment = "payment")[[name]])))
    }
  }
  grid <- expand.grid(varying, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
  row <- contract_columns(option)
  fixed <- row[setdiff(names(row), names(varying))]
  table <- cbind(grid, as.data.frame(fixed, stringsAsFactors = FALSE))
  table <- table[intersect(c(contract_fields, range_fields), names(table))]
  contract_rows(table)$frame
}

is_term_values <- function(x) is.atomic(x) && length(x) > 0L && is.null(dim(x))

# A contract as the cells of its row.
contract_columns <- function(option) {
  row <- unclass(option)[contract_fields]
  if (option$statistic != "range") return(row)
  row$strike <- NA_real_
  c(row, list(lower_barrier = option$strike[1], upper_barrier = option$strike[2]))
}

# The contracts of a data frame: the options row by row, and the frame with
# absent contract columns filled in.
contract_rows <- function(table) {
  if (!is.data.frame(table) || !nrow(table)) {
    fail_argument("option", "a data frame with at least one contract")
  }
  options <- by_contract_row(seq_len(nrow(table)), function(i) row_option(table[i, , drop = FALSE]))
  columns <- lapply(options, contract_columns)
  fields <- contract_fields
  if (any(vapply(options, function(o) o$statistic == "range", logical(1)))) fields <- c(fields, range_fields)
  frame <- table
  for (field in setdiff(fields, names(table))) {
    frame[[field]] <- vapply(columns, function(row) if (is.null(row[[field]])) NA_real_ else row[[field]],
                             if (field %in% text_fields) "" else numeric(1))
  }
  frame$steps <- as.integer(frame$steps)
  list(options = options, frame = frame)
}

# f applied to the items of a table's rows in turn, an error naming the row.
by_contract_row <- function(items, f) {
  lapply(seq_along(items), function(i) {
    tryCatch(f(items[[i]]), error = function(e) {
      stop(sprintf("row %d of `option`: %s", i, conditionMessage(e)), call. = FALSE)
    })
  })
}

# The contract of one row; NA cells are absent terms.
row_option <- function(row) {
  terms <- lapply(row[intersect(names(row), c(contract_fields, range_fields))],
                  function(value) if (is.factor(value)) as.character(value) else value)
  terms <- Filter(function(value) !(length(value) == 1L && is.na(value)), terms)
  barriers <- terms[intersect(range_fields, names(terms))]
  terms[range_fields] <- NULL
  if (identical(terms$statistic, "range")) {
    if (!is.null(terms$strike)) {
      fail_argument("strike", "NA in a range row (its barriers are lower_barrier and upper_barrier)")
    }
    for (field in range_fields) {
      if (is.null(barriers[[field]])) fail_argument(field, "given in a range row")
    }
    terms$strike <- c(barriers$lower_barrier, barriers$upper_barrier)
  } else if (length(barriers)) {
    fail_argument(names(barriers)[1], "NA unless the row is a range digital")
  }
  do.call(digital_option, terms)
}

# The priced table: the contracts' columns, then the shared result columns
# (each contract's status among them) and the named details of each result.
contract_table <- function(frame, results, details = character()) {
  shown <- c("method", "price", "std_error", "lower", "upper", "replicates", "stop_reason",
             "elapsed", "status")
  out <- frame
  out[shown] <- do.call(rbind, lapply(results, function(result) as.data.frame(result)[shown]))
  for (name in details) {
    out[[name]] <- unlist(lapply(results, function(result) result$details[[name]]))
  }
  rownames(out) <- NULL
  attr(out, "results") <- results
  # a data frame still, with a plot() of its own
  class(out) <- unique(c("corvane_table", class(out)))
  out
}
