# Fuzzing of every registered routine: random calls with arguments of every
# R type, lengths 0 to 3, with and without attributes, and the numeric edges
# of every parameter; the extension routines' model, contract and generator
# lists with their elements so drawn, left out or the whole list replaced. Each call must end in an R error or a well-formed
# result, never a crash; R's generator state must be written back (a replay
# from the state before the call gives the same outcome and the same state,
# and the generator stays in step with R). Which check fails for which
# arguments is not predicted here: the ordered-check tests do that. Sourced
# by the fuzz test's child processes and by tools/fuzz.R.

fuzz_int_max <- 2147483647L

# R's own messages for a coercion warning that options(warn = 2) turns into
# an error.
fuzz_warnings <- c("imaginary parts discarded in coercion",
                   "NAs introduced by coercion to integer range")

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

# ---- The extension routines ---------------------------------------------------

fuzz_model_names <- c("black_scholes", "heston_qe", "heston_euler", "heston_milstein")

# A list with `fields`, each value drawn by its function; in a rough call an
# element may be left out, or the whole list be a value of any type.
fuzz_list <- function(fields) {
  if (!fuzz_state$calm && runif(1) < 0.03) return(fuzz_wild())
  out <- lapply(fields, function(draw) draw())
  if (!fuzz_state$calm && runif(1) < 0.05) out[[sample.int(length(out), 1)]] <- NULL
  out
}

fuzz_text <- function(values, bad = list()) {
  if (!fuzz_state$calm && runif(1) < 0.05) return(pick(c(bad, list(NA_character_, 1, c("a", "b"), ""))))
  pick(values)
}

fuzz_model_list <- function() {
  name <- pick(fuzz_model_names)
  common <- list(model = function() fuzz_text(name, list("nope")),
                 spot = function() fuzz_value(list(100, 100, 1, 5e-324, 1e300), list(0, -1, NaN, Inf)),
                 rate = function() fuzz_value(list(0.01, 0, -0.5, 0.5), list(Inf, NaN, 1e300)),
                 dividend = function() fuzz_value(list(0, 0.02), list(NaN, -Inf)),
                 score_volatility = function() fuzz_value(list(0.2, 0.2, 1e-300, 3), list(0, -1, NaN)))
  own <- if (name == "black_scholes") {
    list(sigma = function() fuzz_value(list(0.2, 0.2, 1e-300, 5), list(0, -1, NaN, Inf)))
  } else {
    list(v0 = function() fuzz_value(list(0.04, 0, 1e-300, 4), list(-0.1, NaN)),
         rho = function() fuzz_value(list(-0.7, 0, 1, -1, 0.3), list(1.5, NaN, NULL)),
         kappa = function() fuzz_value(list(2, 1e-8, 50), list(0, -1, NaN)),
         theta = function() fuzz_value(list(0.04, 1e-300, 1), list(0, -1)),
         xi = function() fuzz_value(list(0.3, 1e-8, 5), list(0, -1, Inf)))
  }
  fuzz_list(c(common, own))
}

fuzz_statistics <- c("terminal", "average", "maximum", "minimum", "range")

fuzz_contract_list <- function(steps) {
  statistic <- pick(fuzz_statistics)
  fuzz_list(list(
    statistic = function() fuzz_text(statistic, list("median")),
    side = function() fuzz_text(if (statistic == "range") "inside" else c("above", "below"), list("sideways")),
    strike = function() fuzz_value(list(130, 100, 80, 110), list(1e-300, 1e300, NaN, -1, 0)),
    upper = function() fuzz_value(list(if (statistic == "range") 120 else NA_real_), list(90, Inf, NaN)),
    maturity = function() fuzz_value(list(1, 0.5, 1e-300, 30), list(0, -1, NaN, Inf)),
    steps = function() fuzz_value(list(steps), list(0, -1, NA_integer_, fuzz_int_max)),
    start_step = function() fuzz_value(list(0), list(1, -1, steps)),
    every = function() fuzz_value(list(1), list(2, 0, -1)),
    continuous = function() fuzz_value(list(FALSE, statistic %in% c("maximum", "minimum", "range")), list(NA)),
    at_hit = function() fuzz_value(list(FALSE, FALSE, TRUE), list(NA))))
}

# A stop file that exists (a run given it stops at its first check) and one
# that does not.
fuzz_stop_files <- local({
  present <- tempfile("fuzz-stop-")
  file.create(present)
  list(present, tempfile("fuzz-no-stop-"))
})

# Seconds of a time limit whose outcome does not depend on the clock: none,
# or one already passed; now and then a stop file, present or not.
fuzz_generator_list <- function() {
  fast <- runif(1) < 0.5
  out <- fuzz_list(list(fast = function() fuzz_value(list(fast), list(NA)),
                        threads = function() fuzz_value(list(if (fast) pick(list(1, 2, 3)) else 1), list(0, 2, -1)),
                        block_paths = function() fuzz_value(list(256, 1, 7), list(0, -1, 1e7, NaN)),
                        seconds = function() fuzz_value(list(Inf, Inf, 0, -1, 1e6), list(NaN))))
  if (is.list(out) && runif(1) < 0.3) {
    out$stop_file <- fuzz_value(fuzz_stop_files, list(NA_character_, 1, c("a", "b"), ""))
  }
  out
}

fuzz_steps <- function() pick(list(1L, 2L, 3L, 5L, 10L, 20L))

fuzz_kind <- function() fuzz_value(list(1, 2, 3), list(0, 4, 5, NA_integer_))

# A vector argument: one of `values` (in a rough call also of `bad`, or a
# value of any type), attributes sometimes.
fuzz_vector <- function(values, bad = list(), wild = 0.05) {
  if (!fuzz_state$calm) {
    if (runif(1) < wild) return(fuzz_wild())
    values <- c(values, bad)
  }
  fuzz_attributes(pick(values))
}

fuzz_shift <- function(steps, may_be_empty) {
  fuzz_vector(c(list(numeric(steps), rep(0.2, steps)), if (may_be_empty) list(numeric(0), numeric(0))),
             list(numeric(steps + 1), rep(NaN, steps), rep(Inf, steps), "a", numeric(0)))
}

fuzz_extension_args <- function(routine) {
  steps <- fuzz_steps()
  model <- fuzz_model_list()
  contract <- fuzz_contract_list(steps)
  n <- fuzz_value(list(2, 3, 5, 10, 30), list(1, 0, -1, NA_integer_, fuzz_int_max))
  removals <- fuzz_value(c(list(1, 1, 2), fuzz_near(n, -1)), c(list(0), fuzz_near(n, 0)))
  target <- fuzz_value(list(1, 1, 0.5, 0.1), list(2, 0, NaN, Inf, -Inf))
  first_level <- fuzz_value(list(1, 0), list(-1, 100, NA_integer_))
  sensitivities <- fuzz_value(list(FALSE, FALSE, TRUE), list(NA))
  # the payoff given the variance path: for a terminal digital under the QE scheme
  conditional <- fuzz_value(list(FALSE, FALSE, TRUE), list(NA))
  switch(routine,
    paths = list(model = model, n = n, maturity = fuzz_value(list(1, 0.5, 30), list(0, NaN, -1)),
                 steps = fuzz_value(list(steps), list(0, -1, NA_integer_))),
    levels = list(model = model, contract = contract, kind = fuzz_kind()),
    split = list(model = model, contract = contract, kind = fuzz_kind(), n = n,
                 removals = removals, target = target, first_level = first_level,
                 sensitivities = sensitivities, generator = fuzz_generator_list()),
    sample = list(model = model, contract = contract,
                  n = fuzz_value(list(2, 10, 100, 1000), list(1, 0, -1, 1e20, NaN, 2.5)),
                  shift = fuzz_shift(steps, FALSE), variance_shift = fuzz_shift(steps, TRUE),
                  uniform_shift = fuzz_shift(steps, TRUE),
                  chunk_size = fuzz_value(list(1, 3, 256, 10000), list(0, -1, NA_integer_)),
                  sensitivities = sensitivities, conditional = conditional,
                  generator = fuzz_generator_list()),
    mc = list(model = model, contract = contract,
              n = fuzz_value(list(2, 10, 100, 1000), list(1, 0, -1, 1e20, NaN, 2.5)),
              chunk_size = fuzz_value(list(1, 3, 256, 10000), list(0, -1, NA_integer_)),
              sensitivities = sensitivities, conditional = conditional,
              generator = fuzz_generator_list()),
    ladder = list(model = model, contract = contract,
                  strikes = fuzz_vector(list(c(120, 130), 130, c(140, 110, 125)),
                                        list(numeric(0), NaN, c(1, -1), "a", Inf)),
                  kind = fuzz_value(list(4, 1, 2, 3), list(0, 5, NA_integer_)), n = n,
                  removals = removals, target = target, first_level = first_level,
                  generator = fuzz_generator_list()),
    most_likely = list(model = model, contract = contract),
    pde = list(model = model, contract = contract, grid = fuzz_pde_grid()),
    log_paths = {
      rows <- steps * pick(list(1L, 2L, 3L))
      columns <- pick(list(1L, 2L, 3L))
      list(model = model, contract = contract,
           normals = fuzz_vector(list(matrix(stats::rnorm(rows * columns), rows, columns)),
                                 list(matrix(0, rows + 1L, 1L), matrix(0, 0, 0), stats::rnorm(rows),
                                      matrix("a", rows, 1L))))
    })
}

# The backward equation's grids: the package's own, coarse refinements, a
# field now and then out of its range.
fuzz_pde_grid <- function() {
  settings <- corvane:::pde_settings
  fields <- lapply(names(settings), function(name) {
    value <- settings[[name]]
    function() fuzz_value(list(value), list(-value, NaN, 0, 1e6))
  })
  names(fields) <- names(settings)
  fields$refinements <- function() {
    fuzz_vector(list(1, c(1, 2), 2), list(0, 1.5, -1, NaN, numeric(0), "a", 65))
  }
  fuzz_list(fields)
}

# ---- Calls too large to run ----------------------------------------------------

# A size argument as the routine's conversion reads it when it is one number,
# else NA (such a call fails on its conversion).
fuzz_size <- function(x) {
  if (is.function(x) || is.environment(x) || is.symbol(x) || is.language(x) ||
      length(unclass(x)) != 1L || !typeof(x) %in% c("logical", "integer", "double", "complex", "raw")) {
    return(NA_real_)
  }
  suppressWarnings(as.double(as.integer(unclass(x))))
}

# A number argument as a double where it is one number, else NA.
fuzz_double <- function(x) {
  if (is.complex(x) && length(x) == 1L) x <- Re(x)
  if (is.na(fuzz_size(x)) && !(is.numeric(x) && length(x) == 1L)) return(NA_real_)
  suppressWarnings(as.double(unclass(x))[1])
}

# Whether a call may allocate more than a few megabytes or, for the estimator,
# iterate long enough to slow the batch; refused sizes beyond a matrix's 2^32
# elements fail before allocating and are kept.
fuzz_too_big <- function(routine, args) {
  if (!routine %in% c("sim", "ams")) return(fuzz_extension_too_big(routine, args))
  n <- fuzz_size(args$n)
  p <- fuzz_size(args$p)
  rim <- fuzz_size(args$rim)
  if (anyNA(c(n, p, rim)) || n <= 0 || p <= 0) return(FALSE)
  cells <- n * (p - min(max(rim, 0), p - 1) + 1)
  if (cells > 2e6 && cells <= 4294967295) return(TRUE)
  routine == "ams" && (n > 12 || p - rim > 25)
}

# An extension routine's work in path-steps, from the sizes its lists and
# arguments give where they are numbers (a size that does not convert fails
# before any work): sampling beyond 2e5, splitting beyond 1e4, a search
# beyond 50 steps and paths beyond 2e6 values are left out, with those whose
# matrices are refused for passing 2^32 elements kept.
fuzz_extension_too_big <- function(routine, args) {
  steps <- if (routine == "paths") fuzz_size(args$steps)
           else if (is.list(args$contract)) fuzz_size(args$contract$steps) else NA
  n <- fuzz_size(args$n)
  # sampling takes n as a double: 2^32 paths are a valid, hours-long run
  if (routine %in% c("sample", "mc")) n <- fuzz_double(args$n)
  if (is.na(steps) || steps <= 0) return(FALSE)
  switch(routine,
    paths = !is.na(n) && n > 0 && n * (steps + 1) > 2e6 && n * (steps + 1) <= 4294967295,
    split = , ladder = !is.na(n) && n > 0 && n * steps > 1e4,
    sample = , mc = !is.na(n) && n > 0 && n * steps > 2e5,
    most_likely = , log_paths = steps > 50,
    pde = fuzz_pde_too_big(args$grid, steps),
    FALSE)
}

# A backward-equation call whose grids would take more than a second or so:
# more nodes than the package's coarse grids at refinement 2, or many dates.
fuzz_pde_too_big <- function(grid, steps) {
  if (!is.list(grid)) return(FALSE)
  sizes <- vapply(c("x", "v", "t", "width", "variance_top", "domain_scale"),
                  function(name) fuzz_double(grid[[name]]), numeric(1))
  refinements <- grid$refinements
  refinement <- if (is.numeric(refinements)) suppressWarnings(max(unclass(refinements))) else NA
  if (anyNA(sizes) || is.na(refinement)) return(FALSE)
  sizes[["x"]] > 8 || sizes[["v"]] > 3 || sizes[["t"]] > 60 || sizes[["width"]] > 20 ||
    sizes[["variance_top"]] > 400 || sizes[["domain_scale"]] > 2 || refinement > 2 || steps > 60
}

fuzz_routines <- c("sim", "ams", "paths", "levels", "split", "sample", "mc", "ladder", "most_likely",
                   "log_paths", "pde")

# One call description: the routine and its arguments.
fuzz_spec <- function(warn2) {
  for (attempt in 1:50) {
    routine <- pick(fuzz_routines)
    fuzz_state$calm <- runif(1) < 0.5
    args <- switch(routine, sim = fuzz_sim_args(), ams = fuzz_ams_args(), fuzz_extension_args(routine))
    if (!fuzz_too_big(routine, args)) break
  }
  list(routine = routine, args = args)
}

# ---- Running and checking -----------------------------------------------------

fuzz_routine_name <- c(sim = "_corvane_simulate_AMS", ams = "_corvane_AMS", paths = "_corvane_paths",
                       levels = "_corvane_score_levels", split = "_corvane_split",
                       sample = "_corvane_sample", mc = "_corvane_monte_carlo",
                       ladder = "_corvane_ladder", most_likely = "_corvane_most_likely_path",
                       log_paths = "_corvane_log_paths", pde = "_corvane_heston_pde")

# The elements of each extension routine's result list, in order; those
# that the sensitivities add come last.
fuzz_result_names <- list(
  paths = list(c("S"), c("S", "V")),
  levels = list(c("target", "highest")),
  split = list(c("price", "std", "iterations", "families", "hits", "extinct", "underflow", "stopped",
                 "trace", "removed"),
               c("price", "std", "iterations", "families", "hits", "extinct", "underflow", "stopped",
                 "trace", "removed", "sensitivities", "sensitivity_std")),
  sample = list(c("sum", "sum_sq", "weight_sum", "weight_sq_sum", "max_share", "hits", "n", "paths",
                  "log_sum", "log_sum_sq", "log_tail"),
                c("sum", "sum_sq", "weight_sum", "weight_sq_sum", "max_share", "hits", "n", "paths",
                  "log_sum", "log_sum_sq", "log_tail", "sensitivities")),
  mc = list(c("sum", "sum_sq", "hits", "n", "paths"), c("sum", "sum_sq", "hits", "n", "paths", "sensitivities")),
  ladder = list(c("price", "std", "hits", "families", "iterations", "survivors", "extinct", "underflow",
                  "stopped", "removed", "removed_so_far", "effective_families")),
  most_likely = list(c("found", "shift", "variance_shift", "uniform_shift", "cost", "margin", "residual",
                       "date", "log_path")),
  log_paths = list(c("log_path", "margin")),
  pde = list(c("price", "slope", "curvature", "variance_slope", "x_nodes", "v_nodes", "t_steps")))

# An extension routine's result: a plain named list of the listed elements,
# each numbers or flags (a list of them for the sensitivities' sums and a
# splitting run's course), and
# the paths of a time-limited run no more than asked for.
fuzz_extension_problem <- function(routine, value) {
  if (!is.list(value) || !identical(names(attributes(value)), "names") ||
      !any(vapply(fuzz_result_names[[routine]], identical, TRUE, names(value)))) {
    return(paste(routine, "result list malformed"))
  }
  atomic <- function(x) (is.double(x) || is.logical(x) || is.integer(x)) && !is.object(x)
  for (name in names(value)) {
    x <- value[[name]]
    ok <- if (name %in% c("sensitivities", "trace") && is.list(x)) all(vapply(x, atomic, TRUE))
          else atomic(x)
    if (!ok) return(paste(routine, "result element", name, "is not numeric"))
  }
  if (routine %in% c("sample", "mc") && !isTRUE(value$paths <= value$n)) {
    return(paste(routine, "reports more paths than it was asked for"))
  }
  NULL
}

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
  if (!call_case$routine %in% c("sim", "ams")) return(fuzz_extension_problem(call_case$routine, value))
  a <- call_case$args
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
  number <- function(x) suppressWarnings(as.double(unclass(x))[1])
  model <- fuzz_size(a$model); n <- fuzz_size(a$n); cols <- fuzz_size(a$p) - fuzz_size(a$rim) + 1
  expected <- switch(model, "S", c("S", "V"), c("S", "V"), c("S", "V", "scheme"))
  if (!is.list(value) || !identical(names(value), expected) ||
      !identical(names(attributes(value)), "names")) return("path list malformed")
  for (name in intersect(c("S", "V"), expected)) {
    x <- value[[name]]
    if (!is.double(x) || !identical(attributes(x), list(dim = as.integer(c(n, cols))))) {
      return(paste(name, "has the wrong shape"))
    }
    start <- number(if (name == "S") a$S0 else a$V0)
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
  if (is.null(out$error)) {
    outcome <- "result"
    problem <- c(problem, fuzz_result_problem(call_case, out$value))
  } else {
    outcome <- conditionMessage(out$error)
    library_class <- identical(utils::tail(class(out$error), 3), c("C++Error", "error", "condition"))
    converted <- startsWith(outcome, "(converted from warning)")
    if (!nzchar(outcome)) problem <- c(problem, "empty message")
    if (!converted && !library_class) problem <- c(problem, "not a C++Error condition")
  }
  # A replay from the same state gives the same outcome and the same state.
  fuzz_set_seed_state(before)
  again <- fuzz_invoke(call_case, warn2)
  same <- if (is.null(out$error)) identical(again$value, out$value)
          else !is.null(again$error) && identical(conditionMessage(again$error), outcome)
  if (!same || !identical(.Random.seed, after)) problem <- c(problem, "replay differs")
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

# The .Call routines the package registers, by name.
registered_routines <- function() {
  names(getDLLRegisteredRoutines(getLoadedDLLs()[["corvane"]])$.Call)
}
