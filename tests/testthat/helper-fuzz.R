# Fuzzing of the two registered routines: random calls with arguments of every
# R type, lengths 0 to 3, with and without attributes, and the numeric edges
# of every parameter. Each call is checked against the outcome predicted from
# the conversion and validation rules (the first failing check, by message)
# and, past them, against the shape of a result or the library's own
# messages; R's generator state is checked after every call. Sourced by the
# fuzz test's child processes and by tools/fuzz.R.

fuzz_int_max <- 2147483647L

# Messages the library raises, and R's own for a coercion warning that
# options(warn = 2) turns into an error.
fuzz_messages <- c(
  "n must be > 0", "p must be > 0", "t must be > 0", "rim must be in [0, p)",
  "model must be in {1,2,3,4}", "S0 must be > 0", "sigma must be >= 0",
  "rho is required for Heston models", "rho must be finite and in [-1,1]",
  "n must be > 1", "K must be in [1, n-1]", "rim must satisfy 0 <= rim < p",
  "strike must be finite and > 0", "sigma must be finite and > 0 when funz==1",
  "type must be in {1..6}", "rho is required for Heston models (2..4)",
  "simulate_AMS returned unexpected number of columns", "sort_index(): detected NaN",
  "S_paths must be non-empty", "option must be in 1..6", "funz must be 1 or 2",
  "time must be > 0", "sigma must be > 0 when funz == 1", "strike must be > 0 when funz == 1",
  "denominator is zero; adjust sigma or time/grid",
  "paths must have at least one row and one column", "K must be finite",
  "option must be an integer in 1..6",
  "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD",
  "std::bad_alloc"
)
fuzz_message_patterns <- c(
  "^Expecting a single value: \\[extent=[0-9]+\\]\\.$",
  "^Not compatible with requested type: \\[type=[a-z]+; target=(integer|double)\\]\\.$",
  "^target .* not reached after [0-9]+ iterations: the weight underflowed to 0; target must be a level the scores can reach$"
)
fuzz_warnings <- c("imaginary parts discarded in coercion",
                   "NAs introduced by coercion to integer range")

fuzz_known_message <- function(msg) {
  msg %in% fuzz_messages || any(vapply(fuzz_message_patterns, grepl, TRUE, x = msg)) ||
    msg %in% paste("(converted from warning)", fuzz_warnings)
}

# ---- Argument generation ------------------------------------------------------

pick <- function(values, prob = NULL) values[[sample.int(length(values), 1, prob = prob)]]

# A value of any R type, of length 0 to 3.
fuzz_wild <- function() {
  fresh_env <- function(k) {
    e <- new.env()
    for (i in seq_len(k)) assign(paste0("v", i), i, envir = e)
    e
  }
  doubles <- c(NA, NaN, Inf, -Inf, -0, 0, 1, 2.9, -1, 1e308, 1e-308, 5e-324, 2^31, -2^31,
               2^32, 0.5, 100)
  x <- switch(sample.int(12, 1),
    NULL,
    sample(c(TRUE, FALSE, NA), sample(0:3, 1), replace = TRUE),
    sample(c(0L, 1L, 2L, -1L, NA, fuzz_int_max, -fuzz_int_max), sample(0:3, 1), replace = TRUE),
    sample(doubles, sample(0:3, 1), replace = TRUE),
    sample(doubles, 1),
    sample(c(1 + 0i, 1 + 1i, NA_complex_, complex(real = NaN), 0i, complex(real = 3e9),
             complex(real = 100, imaginary = -1)), sample(0:3, 1), replace = TRUE),
    as.raw(sample(c(0, 1, 2, 255), sample(0:3, 1), replace = TRUE)),
    sample(c("1", "a", NA, "", "2.5"), sample(0:3, 1), replace = TRUE),
    pick(list(list(), list(1), list(1, 2), list(NULL), list("a", 2L, 3))),
    pick(list(function(x) x, sum, identity)),
    fresh_env(sample(0:3, 1)),
    pick(list(quote(x), quote(f(1)), as.name("y")))
  )
  fuzz_attributes(x)
}

# Names, dim or class, sometimes, where the value can carry them.
fuzz_attributes <- function(x) {
  if (runif(1) > 0.25 || is.null(x) || is.environment(x) || is.primitive(x) ||
      is.symbol(x) || is.language(x)) return(x)
  n <- length(x)
  switch(sample.int(3, 1),
    if (n > 0 && !is.function(x)) names(x) <- letters[seq_len(n)],
    if (n > 0 && !is.function(x)) dim(x) <- if (n == 1) c(1L, 1L) else n,
    class(x) <- "fuzz_class"
  )
  x
}

# A call is either calm (only edge values that pass the checks) or rough
# (failing edges and values of any type too).
fuzz_state <- new.env()
fuzz_state$calm <- FALSE

# An edge value of a parameter from `edges` (or, in a rough call, from `bad`
# too), as an integer or a double, with attributes sometimes; in a rough call
# a value of any type sometimes.
fuzz_value <- function(edges, bad = list(), wild = 0.03) {
  if (!fuzz_state$calm) {
    if (runif(1) < wild) return(fuzz_wild())
    edges <- c(edges, bad)
  }
  v <- pick(edges)
  if (is.numeric(v) && !is.na(v) && v == trunc(v) && abs(v) <= fuzz_int_max) {
    v <- if (runif(1) < 0.7) as.integer(v) else as.double(v)
  }
  fuzz_attributes(v)
}

fuzz_near <- function(x, offsets) {
  x <- tryCatch(as.double(unclass(x))[1], error = function(e) NA, warning = function(w) NA)
  if (length(x) != 1 || is.na(x)) x <- 2
  as.list(x + offsets)
}

fuzz_sim_args <- function() {
  p <- fuzz_value(list(1, 2, 2, 3, 3, 5, 10, fuzz_int_max), list(0, -1, NA_integer_))
  list(
    model = fuzz_value(list(1, 2, 3, 4), list(0, 5, -1, NA_integer_, fuzz_int_max)),
    n = fuzz_value(list(1, 2, 2, 3, 3, 5, 2.9, fuzz_int_max), list(0, -1, NA_integer_)),
    t = fuzz_value(list(1, 1, 1, 0.5, 1e-300, 5e-324, 1e300, Inf, NaN, NA), list(0, -1)),
    p = p,
    r = fuzz_value(list(0.01, 0.01, 0.01, 0, -0.5, Inf, -Inf, NaN, 1e300, -0)),
    sigma = fuzz_value(list(0.2, 0.2, 0.2, 0, 5e-324, 1e-300, Inf, NaN, 1e300, -0), list(-0.1)),
    S0 = fuzz_value(list(100, 100, 100, 1, 5e-324, 1e-300, 1e300, Inf, NaN), list(0, -1, -0)),
    rho = fuzz_value(list(0, 0, 0.5, -0.9, 1, -1),
                     list(NULL, 1 + 2^-52, -1 - 2^-52, NaN, Inf, NA)),
    rim = fuzz_value(c(list(0, 0, 0, 1), fuzz_near(p, c(-1, -1, -2))),
                     c(list(-1, NA_integer_), fuzz_near(p, 0))),
    V0 = fuzz_value(list(0.04, 0.04, 0.04, 0, -0.1, NaN, Inf, 1e300, 5e-324))
  )
}

fuzz_ams_args <- function() {
  s <- fuzz_sim_args()
  n <- fuzz_value(list(2, 2, 3, 3, 5, 10, fuzz_int_max), list(1, 0, NA_integer_))
  list(model = s$model,
       type = fuzz_value(list(1, 2, 3, 4, 5, 6), list(0, 7, NA_integer_)),
       funz = fuzz_value(list(1, 2), list(0, 3, NA_integer_)),
       n = n, t = s$t, p = s$p, r = s$r, sigma = s$sigma, S0 = s$S0, rho = s$rho,
       rim = s$rim, V0 = s$V0,
       target = fuzz_value(list(0.5, 0.5, 0.9, 0.999, 105, 105, 110, 130, -90, -Inf, Inf, NaN,
                                0, 1e300)),
       strike = fuzz_value(list(100, 100, 110, 110, 130, 90, 5e-324, 1e300),
                           list(0, -1, Inf, NaN)),
       K = fuzz_value(c(list(1, 1, 2), fuzz_near(n, -1)), c(list(0), fuzz_near(n, 0))))
}

# ---- Prediction of the conversions and checks --------------------------------

# Rcpp's scalar conversion as R performs it: length first, then type, then
# R's coercion (whose warnings are reported).
fuzz_convert <- function(x, target) {
  len <- if (is.function(x) || is.symbol(x)) 1L else if (is.environment(x)) length(x) else length(unclass(x))
  if (len != 1L) return(list(error = sprintf("Expecting a single value: [extent=%d].", len)))
  type <- typeof(x)
  if (!type %in% c("logical", "integer", "double", "complex", "raw")) {
    return(list(error = sprintf("Not compatible with requested type: [type=%s; target=%s].",
                                type, target)))
  }
  warned <- NULL
  value <- withCallingHandlers(
    if (target == "integer") as.integer(unclass(x))[1] else as.double(unclass(x))[1],
    warning = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
  list(value = value, warning = warned)
}

# The converted values of `args` in descending position order (rho only
# wrapped), or the first conversion error.
fuzz_convert_all <- function(args, targets, warn2) {
  values <- vector("list", length(args))
  for (pos in rev(seq_along(args))) {
    if (is.na(targets[pos])) next
    cv <- fuzz_convert(args[[pos]], targets[pos])
    if (!is.null(cv$error)) return(list(error = cv$error))
    if (warn2 && !is.null(cv$warning)) {
      return(list(error = paste("(converted from warning)", cv$warning)))
    }
    values[pos] <- list(cv$value)
  }
  names(values) <- names(args)
  list(values = values)
}

fuzz_int <- function(x) if (is.na(x)) -2147483648 else as.double(x)  # NA is INT_MIN
is_le <- function(a, b) isTRUE(a <= b)  # C comparisons: false on NaN
is_lt <- function(a, b) isTRUE(a < b)

# The simulator's checks after the conversions: the first failing message or NULL.
fuzz_sim_checks <- function(v, rho, warn2, rho_message = "rho is required for Heston models") {
  n <- fuzz_int(v$n); p <- fuzz_int(v$p); rim <- fuzz_int(v$rim); model <- fuzz_int(v$model)
  if (n <= 0) return("n must be > 0")
  if (p <= 0) return("p must be > 0")
  if (is_le(v$t, 0)) return("t must be > 0")
  if (rim < 0 || rim >= p) return("rim must be in [0, p)")
  if (!model %in% 1:4) return("model must be in {1,2,3,4}")
  if (is_le(v$S0, 0)) return("S0 must be > 0")
  if (is_lt(v$sigma, 0)) return("sigma must be >= 0")
  if (model != 1) {
    rho_error <- fuzz_rho_check(rho, warn2, rho_message)
    if (!is.null(rho_error)) return(rho_error)
  }
  fuzz_size_check(model, n, p - rim)
}

fuzz_rho_check <- function(rho, warn2, missing_message) {
  if (is.null(rho)) return(missing_message)
  cv <- fuzz_convert(rho, "double")
  if (!is.null(cv$error)) return(cv$error)
  if (warn2 && !is.null(cv$warning)) return(paste("(converted from warning)", cv$warning))
  if (!is.finite(cv$value) || cv$value < -1 || cv$value > 1) return("rho must be finite and in [-1,1]")
  NULL
}

fuzz_physical_memory <- function() {
  info <- if (file.exists("/proc/meminfo")) readLines("/proc/meminfo") else character()
  kb <- as.numeric(sub("^MemTotal: *([0-9]+) kB$", "\\1", grep("^MemTotal", info, value = TRUE)))
  if (length(kb) == 1) kb * 1024 else NA
}

# The size check; a call that passes it but would allocate more than
# `fuzz_max_bytes` is marked "too big" and never run.
fuzz_max_bytes <- 200e6
fuzz_size_check <- function(model, n, m) {
  paths <- n * (m + 1)
  normals <- (if (model == 1) 1 else 2) * n * m
  uniforms <- if (model == 4) n * m else 0
  if (paths > 4294967295 || normals > 4294967295 || m + 1 > fuzz_int_max) {
    return("Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
  }
  bytes <- 8 * ((if (model == 1) 1 else 2) * paths + normals + uniforms)
  memory <- fuzz_physical_memory()
  if (!is.na(memory) && bytes > 4 * memory) return("std::bad_alloc")  # refused before allocating
  if (bytes > fuzz_max_bytes) return("too big")
  NULL
}

# The predicted outcome of a call: list(error = <message>) for a failure of the
# conversions or checks, else list(error = NULL, ...) with the converted sizes.
fuzz_predict <- function(routine, args, warn2) {
  if (routine == "sim") {
    targets <- c("integer", "integer", "double", "integer", "double", "double", "double", NA,
                 "integer", "double")
    cv <- fuzz_convert_all(args, targets, warn2)
    if (!is.null(cv$error)) return(list(error = cv$error))
    err <- fuzz_sim_checks(cv$values, args$rho, warn2)
    return(list(error = err, values = cv$values))
  }
  targets <- c("integer", "integer", "integer", "integer", "double", "integer", "double",
               "double", "double", NA, "integer", "double", "double", "double", "integer")
  cv <- fuzz_convert_all(args, targets, warn2)
  if (!is.null(cv$error)) return(list(error = cv$error))
  v <- cv$values
  n <- fuzz_int(v$n); K <- fuzz_int(v$K); p <- fuzz_int(v$p); rim <- fuzz_int(v$rim)
  model <- fuzz_int(v$model); type <- fuzz_int(v$type); funz <- fuzz_int(v$funz)
  err <- if (n <= 1) "n must be > 1"
    else if (K <= 0 || K >= n) "K must be in [1, n-1]"
    else if (p <= 0) "p must be > 0"
    else if (rim < 0 || rim >= p) "rim must satisfy 0 <= rim < p"
    else if (is_le(v$t, 0)) "t must be > 0"
    else if (is_le(v$strike, 0) || !is.finite(v$strike)) "strike must be finite and > 0"
    else if (funz == 1 && (is_le(v$sigma, 0) || !is.finite(v$sigma))) {
      "sigma must be finite and > 0 when funz==1"
    } else if (!model %in% 1:4) "model must be in {1,2,3,4}"
    else if (!type %in% 1:6) "type must be in {1..6}"
    else if (model != 1) fuzz_rho_check(args$rho, warn2, "rho is required for Heston models (2..4)")
  if (is.null(err)) err <- fuzz_sim_checks(v, args$rho, warn2)
  # The loop rescoring the population runs up to ~745 n / K times.
  if (is.null(err) && (n > 12 || p - rim > 25)) err <- "too big"
  list(error = err, values = v)
}

# One call description: the routine, its arguments and the predicted outcome.
fuzz_spec <- function(warn2) {
  for (attempt in 1:50) {
    routine <- if (runif(1) < 0.5) "sim" else "ams"
    fuzz_state$calm <- runif(1) < 0.5
    args <- if (routine == "sim") fuzz_sim_args() else fuzz_ams_args()
    pred <- fuzz_predict(routine, args, warn2)
    if (!identical(pred$error, "too big")) break
  }
  list(routine = routine, args = args, pred = pred)
}

# ---- Running and checking -----------------------------------------------------

fuzz_routine_name <- c(sim = "_corvane_simulate_AMS", ams = "_corvane_AMS")

fuzz_invoke <- function(call_case, warn2) {
  warned <- character()
  call <- function() {
    tryCatch(list(value = do.call(".Call", c(unname(fuzz_routine_name[call_case$routine]),
                                              unname(call_case$args), PACKAGE = "corvane"),
                                  quote = TRUE)),
             error = function(e) list(error = e))
  }
  if (warn2) {
    old <- options(warn = 2)
    on.exit(options(old))
    out <- call()
  } else {
    out <- withCallingHandlers(call(), warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  }
  out$warnings <- warned
  out
}

fuzz_set_seed_state <- function(state) assign(".Random.seed", state, envir = globalenv())

# NULL when the result has the documented shape, else what is wrong with it.
fuzz_result_problem <- function(call_case, value) {
  v <- call_case$pred$values
  if (call_case$routine == "ams") {
    if (!identical(names(value), c("price", "std")) || !identical(names(attributes(value)), "names")) {
      return("estimate list malformed")
    }
    for (x in value) {
      if (!is.double(x) || length(x) != 1 || !is.null(attributes(x))) return("estimate not a number")
      if (!is.nan(x) && !is.na(x) && x < 0) return("negative price or std")
    }
    return(NULL)
  }
  model <- v$model; n <- v$n; cols <- v$p - v$rim + 1L
  expected <- switch(model, "S", c("S", "V"), c("S", "V"), c("S", "V", "scheme"))
  if (!is.list(value) || !identical(names(value), expected) ||
      !identical(names(attributes(value)), "names")) return("path list malformed")
  for (name in intersect(c("S", "V"), expected)) {
    x <- value[[name]]
    if (!is.double(x) || !identical(attributes(x), list(dim = c(n, cols)))) {
      return(paste(name, "has the wrong shape"))
    }
    start <- if (name == "S") v$S0 else v$V0
    if (!identical(x[, 1], rep(start, n))) return(paste("column 0 of", name, "is not the start value"))
  }
  if (model > 1) {
    later <- value$V[, -1]
    if (anyNA(later) || any(later < 0)) return("a simulated variance is negative or NaN")
  }
  if (model == 4 && !identical(value$scheme, "QE")) return("scheme is not QE")
  NULL
}

# Runs one call and checks it; returns list(outcome = <message or "result">,
# problem = NULL or a description).
fuzz_check_call <- function(call_case, warn2) {
  before <- .Random.seed
  out <- fuzz_invoke(call_case, warn2)
  after <- .Random.seed
  problem <- NULL
  unknown_warnings <- setdiff(out$warnings, fuzz_warnings)
  if (length(unknown_warnings)) problem <- paste("unexpected warning:", unknown_warnings[1])
  predicted <- call_case$pred$error
  if (is.null(out$error)) {
    outcome <- "result"
    if (!is.null(predicted)) problem <- paste0("returned a result where '", predicted, "' was expected")
    else problem <- c(problem, fuzz_result_problem(call_case, out$value))
  } else {
    outcome <- conditionMessage(out$error)
    library_class <- identical(utils::tail(class(out$error), 3), c("C++Error", "error", "condition"))
    if (!fuzz_known_message(outcome)) problem <- c(problem, "unknown message")
    else if (!startsWith(outcome, "(converted") && !library_class) problem <- c(problem, "not a C++Error condition")
    if (!is.null(predicted)) {
      if (!identical(outcome, predicted)) problem <- c(problem, paste0("expected '", predicted, "'"))
      if (!identical(after, before)) problem <- c(problem, "generator advanced before the checks")
    } else if (call_case$routine == "sim") {
      problem <- c(problem, "the simulator failed after its checks")
    } else if (identical(after, before)) {
      # past its checks the estimator has drawn the initial paths
      problem <- c(problem, "generator state not written back")
    }
  }
  # A replay from the same state gives the same outcome and the same state.
  if (is.null(predicted)) {
    fuzz_set_seed_state(before)
    again <- fuzz_invoke(call_case, warn2)
    same <- if (is.null(out$error)) identical(again$value, out$value)
            else !is.null(again$error) && identical(conditionMessage(again$error), outcome)
    if (!same || !identical(.Random.seed, after)) problem <- c(problem, "replay differs")
  }
  list(outcome = outcome, problem = if (length(problem)) paste(problem, collapse = "; "))
}

# The generator is still read and written back by the routines.
fuzz_generator_probe <- function() {
  set.seed(20261216)
  list(.Call("_corvane_simulate_AMS", 2L, 2L, 1, 3L, 0.01, 0.2, 100, 0, 0L, 0.04,
             PACKAGE = "corvane"), runif(1))
}

# A batch of `calls` calls from `seed`; `warn2` runs them under
# options(warn = 2). The index of the call under way is written to `progress`
# so that a crash can be traced to it. Returns the counts and any problems.
fuzz_batch <- function(seed, calls, warn2 = FALSE, progress = NULL) {
  set.seed(seed)
  specs <- lapply(seq_len(calls), function(i) fuzz_spec(warn2))
  reference <- fuzz_generator_probe()
  set.seed(seed)
  outcomes <- character(calls)
  problems <- list()
  for (i in seq_len(calls)) {
    if (!is.null(progress)) cat(i, "\n", file = progress)
    checked <- fuzz_check_call(specs[[i]], warn2)
    outcomes[i] <- checked$outcome
    if (!is.null(checked$problem)) {
      problems[[length(problems) + 1]] <- list(
        call = i, problem = checked$problem, outcome = checked$outcome,
        routine = specs[[i]]$routine, args = paste(deparse(specs[[i]]$args), collapse = " "))
    }
    if (i %% 100 == 0 || i == calls) {
      state <- .Random.seed
      if (!identical(fuzz_generator_probe(), reference)) {
        problems[[length(problems) + 1]] <- list(call = i, problem = "generator no longer synchronised")
      }
      fuzz_set_seed_state(state)
    }
  }
  list(seed = seed, warn2 = warn2, calls = calls, outcomes = table(outcomes),
       routines = table(vapply(specs, `[[`, "", "routine")), problems = problems)
}

# The call `index` of batch `seed`, for replaying a crash.
fuzz_call_of <- function(seed, index, warn2 = FALSE) {
  set.seed(seed)
  specs <- lapply(seq_len(index), function(i) fuzz_spec(warn2))
  specs[[index]]
}
