# Contracts: the values that every pricing method takes with a model
# (R/models.R), and their checks, which every method runs again on what it
# is given.

option_statistics <- c("terminal", "average", "maximum", "minimum", "range")
option_sides <- c("above", "below", "inside")
option_monitoring <- c("discrete", "continuous")
option_payment <- c("expiry", "hit")

#' Digital option contract
#'
#' Describes a cash-or-nothing digital option that pays 1 when a statistic of
#' the price path ends strictly beyond the strike: the price at maturity
#' (`"terminal"`), the arithmetic average of the monitored prices
#' (`"average"`, the starting price included), their maximum (`"maximum"`)
#' or their minimum (`"minimum"`), or, for `"range"`, when the whole path
#' stays strictly inside an interval.
#'
#' The barrier digitals:
#'
#' * maximum above and minimum below are the one-touch digitals (up-and-in,
#'   down-and-in): they pay once the barrier `strike` is crossed;
#' * maximum below and minimum above are the no-touch digitals: they pay if
#'   the barrier is never reached;
#' * range inside, with `strike = c(lower, upper)`, is the double no-touch:
#'   it pays if the path stays strictly between the two barriers.
#'
#' The path is watched at the `steps` equal steps over `[0, maturity]`
#' (`monitoring = "discrete"`, the starting price included), or at every
#' instant (`"continuous"`, barrier digitals only): between the grid dates the
#' simulations then draw whether the path crossed a barrier from its
#' Brownian bridge given the step's end points, so `steps` is only the
#' simulation grid. Under Black-Scholes the bridge is exact; under Heston its
#' variance moves with the price as the correlation makes it (by
#' \eqn{\rho\xi} for a unit rise of the log-price), so that a coarse grid
#' prices nearly as a fine one (see the benchmarks article, `vignette("benchmarks")`). A
#' one-touch pays at maturity (`payment = "expiry"`) or at
#' the moment it is hit (`"hit"`), discounted from then: at the first grid
#' date beyond the barrier under discrete monitoring, and at the middle of
#' the step in which the bridge crossed under continuous monitoring.
#'
#' @param statistic path statistic compared with the strike: one of
#'   `"terminal"`, `"average"`, `"maximum"`, `"minimum"`, `"range"`.
#' @param side `"above"` (pays when the statistic is greater than the
#'   strike), `"below"` (smaller), or `"inside"` (the range digital, and only
#'   it).
#' @param strike strike or barrier, a finite number > 0; for a range digital
#'   the two barriers `c(lower, upper)`, with `0 < lower < upper`.
#' @param maturity time to maturity in years, a finite number > 0.
#' @param steps number of monitoring (and simulation) steps, a whole number >= 1.
#' @param monitoring `"discrete"` (at the grid dates) or `"continuous"`
#'   (maximum, minimum and range digitals).
#' @param payment `"expiry"` (paid at maturity) or `"hit"` (paid when the
#'   barrier is first crossed; one-touch digitals only).
#' @param x a `corvane_option`.
#' @param ... unused.
#' @return An object of class `corvane_option`: a list with elements
#'   `statistic`, `side`, `strike`, `maturity`, `steps`, `monitoring` and
#'   `payment`.
#' @seealso [black_scholes()], [heston()], [price_ams()], [price_mc()],
#'   [closed_form()].
#' @examples
#' digital_option("terminal", "above", strike = 150)
#' digital_option("maximum", "above", strike = 260, maturity = 1, steps = 252)
#' digital_option("minimum", "below", strike = 60, maturity = 0.5, steps = 126)
#' # an FX one-touch, watched continuously and paid when hit
#' digital_option("maximum", "above", strike = 1.25, maturity = 0.5, steps = 126,
#'                monitoring = "continuous", payment = "hit")
#' # a double no-touch
#' digital_option("range", "inside", strike = c(90, 110), maturity = 0.25, steps = 63)
#' @export
digital_option <- function(statistic = c("terminal", "average", "maximum", "minimum", "range"),
                           side = c("above", "below", "inside"), strike, maturity = 1,
                           steps = 252L, monitoring = c("discrete", "continuous"),
                           payment = c("expiry", "hit")) {
  statistic <- match_choice(statistic, "statistic", option_statistics)
  side <- if (missing(side) && statistic == "range") "inside" else match_choice(side, "side", option_sides)
  monitoring <- match_choice(monitoring, "monitoring", option_monitoring)
  payment <- match_choice(payment, "payment", option_payment)
  if (statistic == "range" && side != "inside") {
    fail_argument("side", "\"inside\" for a range digital")
  }
  if (statistic != "range" && side == "inside") {
    fail_argument("side", "\"above\" or \"below\" (\"inside\" is for a range digital)")
  }
  if (missing(strike)) fail_argument("strike", "given")
  strike <- if (statistic == "range") check_range(strike)
            else check_number(strike, "strike", lower = 0, lower_open = TRUE)
  if (monitoring == "continuous" && statistic %in% c("terminal", "average")) {
    fail_argument("monitoring", sprintf("\"discrete\" for a %s digital (only barriers are watched continuously)",
                                        statistic))
  }
  if (payment == "hit" && !is_one_touch(list(statistic = statistic, side = side))) {
    fail_argument("payment", "\"expiry\" unless the digital is a one-touch (maximum above or minimum below)")
  }
  structure(list(statistic = statistic, side = side, strike = strike,
                 maturity = check_number(maturity, "maturity", lower = 0, lower_open = TRUE),
                 steps = check_count(steps, "steps"), monitoring = monitoring,
                 payment = payment),
            class = "corvane_option")
}

# The two barriers of a range digital.
check_range <- function(strike) {
  ok <- is.numeric(strike) && length(strike) == 2L && !anyNA(strike) && all(is.finite(strike)) &&
    strike[1] > 0 && strike[1] < strike[2]
  if (!ok) fail_argument("strike", "two finite barriers c(lower, upper) with 0 < lower < upper for a range digital")
  as.double(strike)
}

# +1 for the above side, -1 for the below side.
side_sign <- function(option) if (option$side == "above") 1 else -1

is_terminal <- function(option) option$statistic == "terminal"

# One-touch: pays once the barrier is crossed (maximum above, minimum below).
is_one_touch <- function(option) {
  (option$statistic == "maximum" && option$side == "above") ||
    (option$statistic == "minimum" && option$side == "below")
}

# No-touch and double no-touch: pay if no barrier is ever crossed.
is_no_touch <- function(option) {
  option$statistic %in% c("maximum", "minimum", "range") && !is_one_touch(option)
}

# The digitals that the core routines price, on which the probability and
# statistic scores work: terminal, average and one-touch, watched at the
# grid dates and paid at maturity.
is_grid_digital <- function(option) {
  (option$statistic %in% c("terminal", "average") || is_one_touch(option)) &&
    option$monitoring == "discrete" && option$payment == "expiry"
}

#' @rdname digital_option
#' @export
format.corvane_option <- function(x, ...) {
  x <- check_option(x)
  what <- switch(x$statistic,
                 terminal = "price at maturity",
                 average = "average price",
                 maximum = "maximum price",
                 minimum = "minimum price",
                 range = "price")
  event <- if (x$statistic == "range") {
    sprintf("stays inside (%s, %s)", format(x$strike[1]), format(x$strike[2]))
  } else {
    sprintf("is %s %s", x$side, format(x$strike))
  }
  grid <- if (x$monitoring == "continuous") sprintf("watched continuously, %d simulation steps", x$steps)
          else sprintf("%d steps", x$steps)
  paid <- if (x$payment == "hit") ", paid at hit" else ""
  sprintf("digital paying 1 if the %s %s (maturity %s, %s%s)",
          what, event, format(x$maturity), grid, paid)
}

#' @rdname digital_option
#' @export
print.corvane_option <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  invisible(x)
}

# The contract as the compiled routines take it (paths from time 0), on a
# simulation grid of `substeps` steps per monitoring step.
compiled_contract <- function(option, substeps = 1L) {
  list(statistic = option$statistic, side = option$side, strike = option$strike[1],
       upper = if (option$statistic == "range") option$strike[2] else NA_real_,
       maturity = option$maturity, steps = option$steps * substeps, start_step = 0L,
       every = as.integer(substeps), continuous = option$monitoring == "continuous",
       at_hit = option$payment == "hit")
}

# ---- Checks of a given contract --------------------------------------------------

option_fields <- c("statistic", "side", "strike", "maturity", "steps", "monitoring", "payment")

# A contract where only one is taken: a table of them is refused saying why.
check_one_contract <- function(option, why) {
  if (is.data.frame(option)) {
    fail_argument("option", sprintf("one contract made by digital_option(), not a table: %s", why))
  }
  check_option(option)
}

# A contract, checked again with the constructor's own checks: a field edited
# after construction (o$strike <- -5) is refused as the constructor would
# refuse it. Returns the contract as the constructor makes it (absent fields
# take its defaults), which is what the methods then price.
check_option <- function(option) {
  check_class(option, "corvane_option", "option", "a contract made by digital_option()")
  do.call(digital_option, unclass(option)[intersect(names(option), option_fields)])
}
