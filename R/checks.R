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

# A count held as an R integer: the message states both ends of the range,
# the largest integer R holds (2147483647) included, since that is the limit
# a count of 1e12 meets.
check_count <- function(x, name, lower = 1, upper = .Machine$integer.max) {
  ok <- is_number(x) && is.finite(x) && x == round(x) && x >= lower && x <= upper
  if (!ok) {
    fail_argument(name, sprintf("a single whole number in [%d, %d]", as.integer(lower),
                                as.integer(upper)))
  }
  as.integer(x)
}

# A volatility above 3 (300% a year) is almost always a percentage typed as a
# number (sigma = 20 for 20%). The model is kept as given, with one warning
# naming each such parameter; `volatility` holds the volatility each named
# argument means, and the arguments in `variance` are variances (the
# volatility is their square root). The warning has its own class, so that
# check_model() can rebuild a model without repeating it.
max_plausible_volatility <- 3

warn_percentage_volatility <- function(volatility, variance = character()) {
  large <- volatility[is.finite(volatility) & volatility > max_plausible_volatility]
  if (length(large) == 0L) return(invisible())
  parts <- vapply(names(large), function(name) {
    v <- large[[name]]
    if (name %in% variance) {
      sprintf("`%s` = %s (a volatility of %s%%; %s is a volatility of %s%%)", name, format(v^2),
              format(100 * v), format((v / 100)^2), format(v))
    } else {
      sprintf("`%s` = %s (%s%%; %s is %s%%)", name, format(v), format(100 * v), format(v / 100),
              format(v))
    }
  }, character(1))
  warning(warningCondition(
    sprintf(paste("%s: a volatility above %d (%d%% a year) looks like a percentage typed as a",
                  "number; the model is priced as given (give volatilities as fractions, 0.2 for 20%%)"),
            paste(parts, collapse = ", "), max_plausible_volatility, 100 * max_plausible_volatility),
    class = "corvane_percentage_warning"))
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

# ---- Work the arithmetic and the memory can hold -------------------------------

# Models whose arithmetic leaves what doubles hold are refused before any
# draw, naming what to change. A price above exp(709) overflows: the
# log-price must stay below 700 within ten standard deviations of a rising
# drift (no path of any size strays further), and so must the discount
# factor's exponent. A volatility that resolves nothing over the contract
# (sigma sqrt(T) below 1e-8) leaves the scores 0 / 0. The average digitals'
# conditional score takes the moments of the remaining sum, which grow as
# exp((sigma^2 + 2 |r - q|) T). `sigma` is the model's volatility bound,
# model_volatility().
max_log_price <- 700

check_model_arithmetic <- function(model, maturity, simulated = TRUE) {
  sigma <- model_volatility(model, maturity)
  drift <- model$rate - model$dividend
  if (abs(log(model$spot)) > max_log_price - 10) {
    fail_argument("model", sprintf("a model whose spot is within exp(+-%d)", max_log_price - 10))
  }
  highest <- log(model$spot) + max(drift, 0) * maturity + 10 * sigma * sqrt(maturity)
  if (highest > max_log_price) {
    fail_argument("model", sprintf(paste(
      "a model whose prices stay below exp(%d) over the contract: with this spot, rate, dividend,",
      "%s and maturity %s they may reach exp(%.0f)"), max_log_price, volatility_words(model),
      format(maturity), highest))
  }
  if (abs(model$rate) * maturity > max_log_price) {
    fail_argument("model", sprintf(paste(
      "a model whose discount factor exp(-rate * maturity) stays within what doubles hold:",
      "|rate| * maturity must be at most %d"), max_log_price))
  }
  check_own_arithmetic(model, maturity, simulated)
}

volatility_resolves <- function(model, maturity) {
  model_volatility(model, maturity) * sqrt(maturity) >= 1e-8
}

# `also` names what else the model must resolve over the contract.
fail_unresolved_volatility <- function(model, also = "") {
  fail_argument("model", sprintf(
    "a model whose volatility over the contract is at least 1e-8 (%s times sqrt(maturity))%s",
    volatility_words(model), also))
}

check_arithmetic <- function(option, model, simulated = TRUE) {
  T <- option$maturity
  check_model_arithmetic(model, T, simulated)
  if (max(abs(log(option$strike / model$spot))) > max_log_price) {
    fail_argument("option", sprintf("a contract whose strike is within exp(+-%d) of the spot",
                                    max_log_price))
  }
  sigma <- model_volatility(model, T)
  moments <- (sigma^2 + 2 * abs(model$rate - model$dividend)) * T
  if (option$statistic == "average" && moments > max_log_price) {
    fail_argument("model", sprintf(paste(
      "a model whose average's moments stay finite: (sigma^2 + 2 |rate - dividend|) * maturity",
      "must be at most %d, and with these %s and maturity %s it is %.0f"),
      max_log_price, volatility_words(model), format(T), moments))
  }
}

# The memory in bytes this process can still get: the least of the system's
# available memory (MemAvailable: free memory and the caches it can drop)
# and what the process's address-space limit (ulimit -v, RLIMIT_AS) leaves
# beyond its current size. Each is Inf where the system does not say.
memory_within_reach <- function() {
  min(available_memory(), address_space_left())
}

available_memory <- function() {
  kb <- proc_number("/proc/meminfo", "^MemAvailable:\\s+([0-9]+) kB")
  if (is.finite(kb)) kb * 1024 else Inf
}

address_space_left <- function() {
  limit <- proc_number("/proc/self/limits", "^Max address space\\s+([0-9]+)\\s")
  if (!is.finite(limit)) return(Inf)
  used_kb <- proc_number("/proc/self/status", "^VmSize:\\s+([0-9]+) kB")
  max(0, limit - if (is.finite(used_kb)) used_kb * 1024 else 0)
}

# The number that `pattern`'s group captures in a line of a /proc file; Inf
# where there is no such file or line (or the limit is "unlimited").
proc_number <- function(file, pattern) {
  lines <- tryCatch(readLines(file, warn = FALSE), error = function(e) character())
  line <- grep(pattern, lines, value = TRUE)
  if (length(line) != 1L) return(Inf)
  as.numeric(sub(paste0(pattern, ".*$"), "\\1", line))
}

format_bytes <- function(bytes) {
  units <- c("bytes", "kB", "MB", "GB", "TB", "PB")
  power <- min(max(0, floor(log(bytes, 1024))), length(units) - 1)
  sprintf("%.3g %s", bytes / 1024^power, units[power + 1])
}

# `rows` paths of `steps` steps held at once, `copies` doubles per path value
# (prices, variances, scores, bridge uniforms, their copies): refused before
# any compiled code runs when one matrix of them passes the matrix library's
# 32-bit element count or all of them pass the memory the process can still
# get.
check_path_memory <- function(rows, steps, copies, rows_name = "n") {
  values <- rows * (steps + 1)
  bytes <- 8 * copies * values
  memory <- memory_within_reach()
  if (values > 4294967295 || bytes > memory) {
    fail_argument(rows_name, sprintf(paste(
      "at most a size that fits: %.0f paths of %.0f steps hold %.4g path values,",
      "%s of memory%s; use fewer paths or steps"), rows, steps, values,
      format_bytes(bytes),
      if (values > 4294967295) ", beyond one matrix's 2^32 elements"
      else sprintf(", more than the %s this process can still get (the memory available, within its address-space limit)",
                   format_bytes(memory))))
  }
}

# Doubles held per path value by a population of the model (prices, and
# variances where the model has them, in column and row order, the score
# maxima, and under continuous monitoring the bridge uniforms and their copy).
population_copies <- function(model, option) {
  (if (simulates_variance(model)) 4 else 2) + 1 + (if (option$monitoring == "continuous") 2 else 0)
}

check_flag <- function(x, name) {
  if (!(is.logical(x) && length(x) == 1L && !is.na(x))) fail_argument(name, "TRUE or FALSE")
  x
}
