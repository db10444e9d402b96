# Fuzzing of the exported functions and of the methods on their results:
# random calls whose arguments are valid values, numeric edges, wrong types,
# abbreviated or wrong choices, extreme models and objects edited after
# construction. A case is the call itself (a language object whose deparse
# replays it) with what the draw made of it: the arguments given a value
# that must be refused, those whose outcome is not predicted ("odd"), and
# the contract and model terms that a result must have priced. Every call is
# checked: an error names the argument it refuses and leaves R's generator
# as it was; a result has a price in [0, discount factor], a standard error
# >= 0 and an ordered interval (or a status that says why not), and its
# methods run; warnings come from the package and say what to do. Sourced by
# the interface fuzz test's child processes and by tools/fuzz_interface.R.

ifuzz_choices <- list(
  statistic = c("terminal", "average", "maximum", "minimum", "range"),
  side = c("above", "below", "inside"),
  monitoring = c("discrete", "continuous"),
  payment = c("expiry", "hit"),
  scheme = c("qe", "euler", "milstein"),
  score = c("probability", "statistic", "conditional")
)

ifuzz_option_fields <- c("statistic", "side", "strike", "maturity", "steps", "monitoring", "payment")

# Children run with their address space capped, so that a request the
# package should have refused fails to allocate instead of taking the
# machine's memory. Valid draws stay far below the cap, oversized ones far
# above the machine's memory.
ifuzz_memory_cap <- 4e9
ifuzz_can_cap_memory <- function() nzchar(Sys.which("prlimit"))

ifuzz_cap_memory <- function() {
  # AddressSanitizer reserves terabytes of address space for its shadow
  # memory and cannot allocate under such a cap; under it, the batch runs
  # uncapped (its own checks stand in for the cap).
  if (grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) return(invisible())
  status <- system2("prlimit", c(paste0("--pid=", Sys.getpid()),
                                 sprintf("--as=%.0f", ifuzz_memory_cap)))
  if (!identical(status, 0L)) stop("prlimit could not cap the memory of the fuzz process")
}

# A call taking longer than this is reported as a hang (valid calls take
# well under a second).
ifuzz_time_limit <- 60

# ---- Drawing ---------------------------------------------------------------------

ifuzz_pick <- function(values) values[[sample.int(length(values), 1L)]]
ifuzz_chance <- function(p) stats::runif(1) < p

# The case being drawn: whether its model and contract values go to their
# edges, the arguments made bad or odd.
ifuzz_state <- new.env()

ifuzz_start_case <- function() {
  ifuzz_state$extreme <- ifuzz_chance(0.5)
  ifuzz_state$bad <- character()
  ifuzz_state$odd <- character()
}

ifuzz_mark <- function(kind, name) ifuzz_state[[kind]] <- union(ifuzz_state[[kind]], name)

# A calm value, or in an extreme case sometimes an edge.
ifuzz_value <- function(calm, edges = NULL) {
  if (ifuzz_state$extreme && length(edges) && ifuzz_chance(0.3)) ifuzz_pick(edges) else ifuzz_pick(calm)
}

# A whole number as an integer or a double.
ifuzz_whole <- function(x) if (abs(x) <= .Machine$integer.max && ifuzz_chance(0.5)) as.integer(x) else as.double(x)

# The marker of an argument left out of the call.
ifuzz_omit <- structure(list(), class = "ifuzz_omit")

ifuzz_wrong_types <- function(null_ok = FALSE) {
  values <- list("a", "", NA_character_, list(1), list(), numeric(0), c(1, 2), c(1, 2, 3),
                 factor("a"), function(x) x, TRUE, NA, 1i, as.raw(1))
  if (null_ok) values else c(values, list(NULL))
}

# Numeric edges that an argument of the kind refuses.
ifuzz_bad_numbers <- list(
  real = list(NA_real_, NaN, Inf, -Inf, NA_integer_),
  positive = list(0, -0, -1, -1e-300, NA_real_, NaN, Inf, -Inf),
  count = list(0, -1, 1.5, 2.5, NA_integer_, NaN, Inf, -Inf, 1e12, 2^31)
)

# A value that an argument of `kind` refuses: a numeric edge, one of
# `extra`, or a value of the wrong type.
ifuzz_bad <- function(kind, extra = list(), null_ok = FALSE) {
  if (ifuzz_chance(0.3)) return(ifuzz_pick(ifuzz_wrong_types(null_ok)))
  ifuzz_pick(c(ifuzz_bad_numbers[[kind]], extra))
}

# A choice spelled in full or abbreviated to a unique prefix.
ifuzz_spell <- function(choice, choices) {
  shortest <- which(vapply(seq_len(nchar(choice)), function(k) {
    sum(startsWith(choices, substr(choice, 1, k))) == 1L
  }, TRUE))[1]
  if (ifuzz_chance(0.6)) return(choice)
  substr(choice, 1, shortest - 1L + sample.int(nchar(choice) - shortest + 1L, 1L))
}

# A choice that a choice argument refuses.
ifuzz_bad_choice <- function(choices, extra = list()) {
  first <- choices[1]
  ifuzz_pick(c(list("", NA_character_, toupper(first), paste0(first, " "), "none",
                    choices[2:1], factor(first), 1, TRUE, character(0), list(first)), extra))
}

# ---- Models and contracts --------------------------------------------------------

# Black-Scholes and Heston mostly, now and then a jump model.
ifuzz_model <- function() {
  if (ifuzz_chance(0.15)) return(ifuzz_pick(list(ifuzz_merton, ifuzz_kou, ifuzz_bates))())
  if (ifuzz_chance(0.5)) ifuzz_black_scholes() else ifuzz_heston()
}

ifuzz_spot <- function() ifuzz_value(c(100, 100, 1, 50, 1000), c(1e-300, 5e-324, 1e300, 1e-8, 1e8))
ifuzz_rate <- function() ifuzz_value(c(0, 0.01, 0.05, -0.01), c(-0.5, 0.5, 2, -2, 1e-300, 10, -10))
ifuzz_dividend <- function() ifuzz_value(c(0, 0, 0.02), c(-0.5, 1, 3, 1e-300))

# The call of a constructor with `terms`, leaving out some terms that equal
# their defaults.
ifuzz_constructor_call <- function(fun, terms, defaults) {
  args <- terms
  for (name in names(defaults)) {
    if (identical(terms[[name]], defaults[[name]]) && ifuzz_chance(0.5)) args[[name]] <- NULL
  }
  as.call(c(as.name(fun), args))
}

ifuzz_black_scholes <- function() {
  terms <- list(spot = ifuzz_spot(), rate = ifuzz_rate(),
                sigma = ifuzz_value(c(0.1, 0.2, 0.2, 0.4), c(1e-300, 1e-8, 3, 10, 50)),
                dividend = ifuzz_dividend())
  list(kind = "black_scholes", terms = terms,
       expr = ifuzz_constructor_call("black_scholes", terms, list(rate = 0, dividend = 0)))
}

# Heston's model, or with `jumps` (terms drawn beside Heston's) the
# constructor `fun` of Heston's terms and those.
ifuzz_heston <- function(fun = "heston", jumps = list()) {
  terms <- c(list(spot = ifuzz_spot(), rate = ifuzz_rate(),
                  v0 = ifuzz_value(c(0.04, 0.02, 0.09), c(0, 1e-300, 1, 4)),
                  rho = ifuzz_value(c(-0.7, -0.3, 0, 0.3), c(-1, 1, -0.999999)),
                  kappa = ifuzz_value(c(1, 2, 3), c(1e-300, 1e-8, 50, 1e4)),
                  theta = ifuzz_value(c(0.04, 0.06), c(1e-300, 1e-8, 1, 4)),
                  xi = ifuzz_value(c(0.2, 0.3, 0.5), c(1e-300, 1e-8, 2, 5, 20))),
             jumps, list(dividend = ifuzz_dividend(), scheme = ifuzz_pick(ifuzz_choices$scheme)))
  call_terms <- terms
  call_terms$scheme <- ifuzz_spell(terms$scheme, ifuzz_choices$scheme)
  list(kind = fun, terms = terms,
       expr = ifuzz_constructor_call(fun, call_terms,
                                     list(rate = 0, v0 = 0.04, kappa = 2, theta = 0.04, xi = 0.3,
                                          dividend = 0, scheme = "qe")))
}

is_ifuzz_heston <- function(model) identical(model$kind, "heston")

# The jump models: a few calm draws each, their jump terms at the edges in
# an extreme case.
ifuzz_jump_terms <- function() {
  list(intensity = ifuzz_value(c(0, 0.5, 2), c(1e-300, 100, 1e4)),
       jump_mean = ifuzz_value(c(-0.2, -0.05, 0.1), c(-5, 3, 1e-300)),
       jump_sd = ifuzz_value(c(0, 0.1, 0.3), c(1e-300, 3)))
}

ifuzz_merton <- function() {
  terms <- c(list(spot = ifuzz_spot(), rate = ifuzz_rate(), sigma = ifuzz_value(c(0.1, 0.2), c(1e-8, 3))),
             ifuzz_jump_terms(), list(dividend = ifuzz_dividend()))
  list(kind = "merton", terms = terms,
       expr = ifuzz_constructor_call("merton", terms, list(rate = 0, dividend = 0)))
}

ifuzz_kou <- function() {
  terms <- list(spot = ifuzz_spot(), rate = ifuzz_rate(), sigma = ifuzz_value(c(0.1, 0.2), c(1e-8, 3)),
                intensity = ifuzz_value(c(0, 1, 3), c(1e-300, 100)),
                p_up = ifuzz_value(c(0.3, 0.5), c(0, 1)), eta_up = ifuzz_value(c(10, 25), c(1 + 1e-9, 1e4)),
                eta_down = ifuzz_value(c(5, 10), c(1e-3, 1e4)), dividend = ifuzz_dividend())
  list(kind = "kou", terms = terms,
       expr = ifuzz_constructor_call("kou", terms, list(rate = 0, dividend = 0)))
}

ifuzz_bates <- function() ifuzz_heston("bates", ifuzz_jump_terms())

is_ifuzz_jumps <- function(model) model$kind %in% c("merton", "kou", "bates")

# The models with a variance path (the Heston parameters and schemes), and
# those whose importance shift takes a second normal's.
is_ifuzz_stochastic_variance <- function(model) model$kind %in% c("heston", "bates")
ifuzz_takes_variance_shift <- function(model) model$kind %in% c("heston", "merton", "bates")

# Each jump model's own parameters, with values its constructor refuses.
ifuzz_jump_bads <- function(model) {
  real <- function(...) function() ifuzz_bad("real", list(...))
  positive <- function(...) function() ifuzz_bad("positive", list(...))
  jumps <- list(intensity = real(-1, ifuzz_omit), jump_mean = real(60, ifuzz_omit),
                jump_sd = real(-0.1, ifuzz_omit))
  switch(model$kind,
    merton = c(list(sigma = positive(ifuzz_omit)), jumps),
    kou = list(sigma = positive(ifuzz_omit), intensity = real(-1, ifuzz_omit), p_up = real(1.5, -0.1),
               eta_up = positive(1, 0.5), eta_down = positive(ifuzz_omit)),
    bates = jumps)
}

ifuzz_valid_strike <- function(x) length(x) == 1L && is.finite(x) && x > 0

# A strike some standard deviations from the spot, or an edge.
ifuzz_strike <- function(spot) {
  if (ifuzz_state$extreme && ifuzz_chance(0.1)) return(ifuzz_pick(c(1e-300, 1e300, 5e-324)))
  strike <- spot * exp(ifuzz_value(c(-1, -0.3, -0.05, 0.05, 0.3, 1), c(-30, -3, 0, 3, 30)))
  if (ifuzz_valid_strike(strike)) strike else 1
}

ifuzz_range_strike <- function(spot) {
  if (ifuzz_state$extreme && ifuzz_chance(0.1)) return(c(1e-300, 1e300))
  barriers <- spot * exp(c(-1, 1) * c(ifuzz_value(c(0.05, 0.3, 1), c(1e-6, 5)),
                                      ifuzz_value(c(0.05, 0.3, 1), c(1e-6, 5))))
  if (all(is.finite(barriers)) && barriers[1] > 0 && barriers[1] < barriers[2]) barriers else c(1e-300, 1e300)
}

is_ifuzz_touch <- function(terms) {
  (terms$statistic == "maximum" && terms$side == "above") ||
    (terms$statistic == "minimum" && terms$side == "below")
}

is_ifuzz_grid_digital <- function(terms) {
  terms$statistic != "range" && !is_ifuzz_no_touch(terms) && terms$monitoring == "discrete" &&
    terms$payment == "expiry"
}

is_ifuzz_no_touch <- function(terms) {
  terms$statistic == "range" ||
    (terms$statistic == "maximum" && terms$side == "below") ||
    (terms$statistic == "minimum" && terms$side == "above")
}

# The terms of a valid contract. `huge_steps` allows a grid far beyond the
# machine's memory where every use of it holds many doubles per step.
ifuzz_contract_terms <- function(spot, huge_steps = FALSE, statistics = ifuzz_choices$statistic) {
  statistic <- ifuzz_pick(statistics)
  side <- if (statistic == "range") "inside" else ifuzz_pick(c("above", "below"))
  terms <- list(statistic = statistic, side = side,
                strike = if (statistic == "range") ifuzz_range_strike(spot) else ifuzz_strike(spot),
                maturity = ifuzz_value(c(0.25, 0.5, 1, 1, 2), c(1e-300, 1e-6, 30, 100, 1e4)),
                steps = ifuzz_value(c(1, 2, 5, 10, 20), c(1, 50, 252, if (huge_steps) 2e9)),
                monitoring = "discrete", payment = "expiry")
  if (statistic %in% c("maximum", "minimum", "range") && ifuzz_chance(0.3)) terms$monitoring <- "continuous"
  if (is_ifuzz_touch(terms) && ifuzz_chance(0.3)) terms$payment <- "hit"
  terms
}

ifuzz_option_call <- function(terms) {
  args <- list(statistic = ifuzz_spell(terms$statistic, ifuzz_choices$statistic),
               side = ifuzz_spell(terms$side, ifuzz_choices$side), strike = terms$strike,
               maturity = terms$maturity, steps = ifuzz_whole(terms$steps),
               monitoring = ifuzz_spell(terms$monitoring, ifuzz_choices$monitoring),
               payment = ifuzz_spell(terms$payment, ifuzz_choices$payment))
  defaults <- list(maturity = 1, steps = 252, monitoring = "discrete", payment = "expiry")
  for (name in names(defaults)) {
    if (terms[[name]] == defaults[[name]] && ifuzz_chance(0.5)) args[[name]] <- NULL
  }
  as.call(c(quote(digital_option), args))
}

# `expr` with one element replaced (NULL removes it) after construction.
ifuzz_edit <- function(expr, field, value) {
  bquote(local({
    x <- .(expr)
    x[[.(field)]] <- .(value)
    x
  }))
}

ifuzz_reclass <- function(expr, class) {
  bquote(local({
    x <- .(expr)
    class(x) <- .(class)
    x
  }))
}

# A contract argument: list(expr, terms) for one contract (terms NULL when
# not predicted), or list(expr, rows) for a table of contracts.
ifuzz_contract <- function(model, tables = FALSE, huge_steps = FALSE) {
  if (tables && ifuzz_chance(0.15)) return(ifuzz_table(model))
  terms <- ifuzz_contract_terms(model$terms$spot, huge_steps)
  contract <- list(expr = ifuzz_option_call(terms), terms = terms)
  if (ifuzz_chance(0.1)) contract <- ifuzz_edited_contract(contract)
  contract
}

# A contract edited after construction to another valid contract, or in a
# way whose outcome is not predicted.
ifuzz_edited_contract <- function(contract) {
  terms <- contract$terms
  if (ifuzz_chance(0.6)) {
    field <- ifuzz_pick(c("maturity", "steps", "extra", if (terms$statistic != "range") "strike"))
    value <- switch(field, maturity = 0.5, steps = 3L, extra = "note", strike = terms$strike * 1.1)
    if (field == "strike" && !ifuzz_valid_strike(value)) value <- terms$strike
    if (field != "extra") terms[[field]] <- value
    return(list(expr = ifuzz_edit(contract$expr, field, value), terms = terms))
  }
  ifuzz_mark("odd", "option")
  expr <- switch(sample.int(3, 1),
    ifuzz_edit(contract$expr, ifuzz_pick(ifuzz_option_fields), NULL),
    bquote(structure(list(strike = .(terms$strike[1])), class = "corvane_option")),
    ifuzz_reclass(contract$expr, c("corvane_option", "list")))
  list(expr = expr, terms = NULL)
}

# A table of contracts: a grid from a contract, or a data frame by hand.
ifuzz_table <- function(model) {
  spot <- model$terms$spot
  if (ifuzz_chance(0.6)) return(ifuzz_grid(ifuzz_contract_terms(spot)))
  count <- sample(1:3, 1)
  rows <- lapply(seq_len(count), function(i) {
    ifuzz_contract_terms(spot, statistics = c("terminal", "average", "maximum", "minimum"))
  })
  rows <- lapply(rows, function(terms) modifyList(terms, list(monitoring = "discrete", payment = "expiry")))
  columns <- lapply(c(statistic = "statistic", side = "side", strike = "strike",
                      maturity = "maturity", steps = "steps"),
                    function(field) vapply(rows, function(terms) terms[[field]], rows[[1]][[field]]))
  columns$label <- letters[seq_len(count)]
  expr <- as.call(c(quote(data.frame), columns, list(stringsAsFactors = ifuzz_chance(0.3))))
  list(expr = expr, rows = rows)
}

# contract_grid() of `terms` varying some of them; the rows as the base
# contract with the varied terms replaced, the first varying fastest.
ifuzz_grid <- function(terms) {
  pool <- list(maturity = c(0.5, 1, 2)[seq_len(sample(1:3, 1))],
               steps = c(2L, 5L)[seq_len(sample(1:2, 1))])
  if (terms$statistic != "range") {
    strikes <- terms$strike * c(1, 1.2, 0.8)[seq_len(sample(1:3, 1))]
    if (all(is.finite(strikes) & strikes > 0)) pool$strike <- strikes
  }
  if (is_ifuzz_grid_digital(terms)) {
    pool$statistic <- c("terminal", "maximum")
    pool$side <- c("above", "below")
  }
  varying <- pool[sample(names(pool), sample(1:min(2, length(pool)), 1))]
  grid <- expand.grid(varying, KEEP.OUT.ATTRS = FALSE, stringsAsFactors = FALSE)
  rows <- lapply(seq_len(nrow(grid)), function(i) modifyList(terms, as.list(grid[i, , drop = FALSE])))
  list(expr = as.call(c(quote(contract_grid), list(ifuzz_option_call(terms)), varying)),
       rows = rows, base = terms, varying = varying)
}

# ---- Bad objects ---------------------------------------------------------------

# A refused value where a contract or a model belongs: a valid object edited
# to refused terms (`bad_edit()`), a value of a wrong type, the other kind of
# object, an empty list of the right class, or nothing.
ifuzz_bad_object <- function(bad_edit, other, class) {
  switch(sample.int(6, 1), bad_edit(), bad_edit(), ifuzz_pick(ifuzz_wrong_types()), other,
         bquote(structure(list(), class = .(class))), ifuzz_omit)
}

ifuzz_bad_option <- function(contract, model) {
  ifuzz_bad_object(function() ifuzz_bad_edit_option(contract), model$expr, "corvane_option")
}

# A valid contract edited after construction to terms its constructor refuses.
ifuzz_bad_edit_option <- function(contract) {
  # an edited contract's terms are not known: only edits bad for every
  # contract are drawn for it
  known <- !is.null(contract$terms)
  terms <- contract$terms
  if (!known) terms <- list(statistic = "terminal", side = "above", strike = 100)
  range <- terms$statistic == "range"
  field <- ifuzz_pick(ifuzz_option_fields)
  value <- switch(field,
    statistic = ifuzz_pick(c(list("mean", 5, NA_character_, c("terminal", "average")),
                             if (known) list(if (range) "terminal" else "range"))),
    side = ifuzz_pick(c(list("sideways", NA_character_, 1), if (known) list(if (range) "above" else "inside"))),
    strike = if (range) ifuzz_pick(list(rev(terms$strike), -5, c(0, 1), NA_real_, c(1, Inf)))
             else ifuzz_pick(c(list(-5, 0, NA_real_, "100", Inf, NULL), if (known) list(c(1, 2)))),
    maturity = ifuzz_pick(list(0, -1, NA_real_, "1", Inf)),
    steps = ifuzz_pick(list(0, 2.5, -3, NA_integer_, "10", 1e12)),
    monitoring = ifuzz_pick(list("sometimes", 1, NA_character_)),
    payment = ifuzz_pick(list("never", NA_character_, 2)))
  if (field == "monitoring" && known && terms$statistic %in% c("terminal", "average") && ifuzz_chance(0.5)) {
    value <- "continuous"
  }
  if (field == "payment" && known && !range && !is_ifuzz_touch(terms) && ifuzz_chance(0.5)) value <- "hit"
  ifuzz_edit(contract$expr, field, value)
}

ifuzz_bad_model <- function(model, contract) {
  ifuzz_bad_object(function() ifuzz_bad_edit_model(model), contract$expr, "corvane_model")
}

ifuzz_bad_edit_model <- function(model) {
  fields <- if (is_ifuzz_stochastic_variance(model)) c("spot", "rate", "v0", "rho", "kappa", "theta", "xi",
                                                        "dividend", "scheme", "class")
            else c("spot", "rate", "sigma", "dividend", "class")
  if (is_ifuzz_jumps(model)) fields <- c(setdiff(fields, "sigma"), "intensity")
  field <- ifuzz_pick(fields)
  if (field == "class" && is_ifuzz_jumps(model)) return(ifuzz_reclass(model$expr, "corvane_model"))
  if (field == "class") {
    other <- if (is_ifuzz_heston(model)) "corvane_black_scholes" else "corvane_heston"
    return(ifuzz_reclass(model$expr, ifuzz_pick(list("corvane_model", c(other, "corvane_model")))))
  }
  value <- switch(field,
    spot = ifuzz_pick(list(-1, 0, NA_real_, "100", Inf, NULL)),
    rate = ifuzz_pick(list(NA_real_, "a", Inf, c(0.01, 0.02))),
    sigma = ifuzz_pick(list(-0.2, 0, NA_real_, "a", NULL, Inf)),
    dividend = ifuzz_pick(list(NA_real_, "a", -Inf)),
    v0 = ifuzz_pick(list(-0.01, NA_real_, "a", Inf)),
    rho = ifuzz_pick(list(1.5, -1.01, NA_real_, NULL, "a")),
    kappa = ifuzz_pick(list("a", 0, -1, Inf, NA_real_)),
    theta = ifuzz_pick(list(0, -0.04, NA_real_, Inf)),
    xi = ifuzz_pick(list(0, -1, NA_real_, "a")),
    scheme = ifuzz_pick(list("rk4", NA_character_, 1, c("qe", "euler"))),
    intensity = ifuzz_pick(list(-1, NA_real_, "a", Inf)))
  ifuzz_edit(model$expr, field, value)
}

# A model edited after construction to another valid model.
ifuzz_edited_model <- function(model) {
  terms <- model$terms
  field <- if (is_ifuzz_stochastic_variance(model)) ifuzz_pick(c("rho", "extra")) else ifuzz_pick(c("sigma", "extra"))
  value <- switch(field, rho = 0, sigma = 0.3, extra = "note")
  if (field != "extra") terms[[field]] <- value
  list(kind = model$kind, terms = terms, expr = ifuzz_edit(model$expr, field, value))
}

# ---- Cases -----------------------------------------------------------------------

# Arguments that get a refused value: none, one or two of those in `bads`
# (functions drawing a refused value for their argument).
ifuzz_corrupt <- function(args, bads) {
  count <- ifuzz_pick(c(0, 0, 0, 0, 0, 1, 1, 1, 1, 2))
  chosen <- if (count) sample(names(bads), min(count, length(bads))) else character()
  for (name in chosen) {
    value <- bads[[name]]()
    if (inherits(value, "ifuzz_omit")) args[[name]] <- NULL else args[name] <- list(value)
    ifuzz_mark("bad", name)
  }
  args
}

# Sets optional argument `name` to `value()` with probability `p`.
ifuzz_maybe <- function(args, name, p, value) {
  if (ifuzz_chance(p)) args[name] <- list(value())
  args
}

ifuzz_new_case <- function(fun, args, contract = NULL, model = NULL, extra = list()) {
  c(list(fun = fun, call = as.call(c(as.name(fun), args)), bad = ifuzz_state$bad,
         odd = ifuzz_state$odd, terms = contract$terms, rows = contract$rows,
         model_terms = if (!"model" %in% ifuzz_state$odd) model$terms,
         context = ifuzz_context(contract, model)), extra)
}

# What the known faults are recognised by: the model's kind and some of its
# terms, and the longest maturity of the contracts.
ifuzz_context <- function(contract, model) {
  rows <- if (is.null(contract$rows)) list(contract$terms) else contract$rows
  maturities <- unlist(lapply(rows, `[[`, "maturity"))
  list(kind = model$kind, spot = model$terms$spot, rate = model$terms$rate, kappa = model$terms$kappa,
       maturity = if (length(maturities)) max(maturities))
}

ifuzz_objects <- function(tables = FALSE, huge_steps = FALSE) {
  model <- ifuzz_model()
  if (ifuzz_chance(0.05)) model <- ifuzz_edited_model(model)
  list(model = model, contract = ifuzz_contract(model, tables, huge_steps))
}

# Refused values for the contract and model arguments of a pricing call.
ifuzz_object_bads <- function(contract, model) {
  list(option = function() ifuzz_bad_option(contract, model),
       model = function() ifuzz_bad_model(model, contract))
}

ifuzz_replication_args <- function(args, tables) {
  args <- ifuzz_maybe(args, "replicates", 0.1, function() ifuzz_whole(if (tables) 2 else ifuzz_pick(c(1, 2, 3))))
  if (ifuzz_chance(0.04)) {
    args$rel_error <- ifuzz_pick(c(0.5, 1e-9, 10))
    args$max_replicates <- ifuzz_whole(max(2, if (is.null(args$replicates)) 1 else args$replicates))
    args <- ifuzz_maybe(args, "max_time", 0.5, function() ifuzz_pick(c(Inf, 60, 1e-9)))
  }
  args
}

# Refused values for the replication, sensitivity and generator arguments
# that price_ams() and price_mc() share.
ifuzz_method_bads <- function(args) {
  c(ifuzz_replication_bads(args), list(sensitivities = ifuzz_bad_flag), ifuzz_generator_bads(args))
}

ifuzz_replication_bads <- function(args) {
  list(replicates = function() ifuzz_bad("count"),
       rel_error = function() ifuzz_bad("positive", null_ok = TRUE),
       max_replicates = function() ifuzz_bad("count", list(1)),
       max_time = function() ifuzz_pick(list(0, -1, NA_real_, NaN, -Inf, "10", c(1, 2), NULL)))
}

# `sensitivities = TRUE` now and then, marked as a value to refuse where the
# model's noises leave no likelihood ratio (Heston Euler and Milstein, rho
# of -1 or 1); an edited model's terms are not known, so it is not marked.
ifuzz_sensitivity_args <- function(args, model) {
  args <- ifuzz_maybe(args, "sensitivities", 0.15, function() ifuzz_pick(c(TRUE, FALSE)))
  terms <- model$terms
  if (isTRUE(args$sensitivities) && is_ifuzz_heston(model) && !"model" %in% ifuzz_state$odd &&
      (terms$scheme != "qe" || abs(terms$rho) == 1)) {
    ifuzz_mark("bad", "sensitivities")
  }
  # the jump models' simulations refuse them, their closed forms give them
  if (isTRUE(args$sensitivities) && is_ifuzz_jumps(model)) ifuzz_mark("odd", "sensitivities")
  args
}

ifuzz_bad_flag <- function() ifuzz_pick(list(NA, "yes", c(TRUE, FALSE), 1, NULL, logical(0)))

# The fast generator now and then, on one to three threads.
ifuzz_generator_args <- function(args) {
  if (!ifuzz_chance(0.2)) return(args)
  args$rng <- ifuzz_spell("fast", c("r", "fast"))
  ifuzz_maybe(args, "threads", 0.7, function() ifuzz_whole(ifuzz_pick(c(1, 2, 3))))
}

# More than one thread is refused with R's generator.
ifuzz_generator_bads <- function(args) {
  list(rng = function() ifuzz_bad_choice(c("r", "fast")),
       threads = function() ifuzz_bad("count", c(list(0, 257), if (is.null(args$rng)) list(2))))
}

ifuzz_case_price_ams <- function() {
  objects <- ifuzz_objects(tables = TRUE, huge_steps = TRUE)
  model <- objects$model
  contract <- objects$contract
  rows <- if (is.null(contract$rows)) list(contract$terms) else contract$rows
  n <- ifuzz_value(c(10, 20, 30), c(2, 3, 5))
  args <- list(option = contract$expr, model = model$expr, n = ifuzz_whole(n))
  if (ifuzz_chance(0.03)) {
    args$n <- NULL
    n <- 1000
  }
  args <- ifuzz_maybe(args, "K", 0.3, function() ifuzz_pick(list(NULL, 1L, n - 1, max(1, n %/% 3))))
  grid <- all(vapply(rows, function(terms) !is.null(terms) && is_ifuzz_grid_digital(terms), TRUE))
  # an edited object's terms are not known here: no score counts as refused for it
  known <- !any(vapply(rows, is.null, TRUE))
  score <- if (grid) ifuzz_pick(ifuzz_choices$score) else "conditional"
  args <- ifuzz_maybe(args, "score", 0.4, function() ifuzz_spell(score, ifuzz_choices$score))
  if (is.null(args$score)) score <- "conditional"
  args <- ifuzz_maybe(args, "target", 0.1, function() {
    switch(score, conditional = ifuzz_pick(c(1, 0.5)), probability = 0,
           statistic = 0.9 * rows[[1]]$strike[1] * (if (rows[[1]]$side == "above") 1 else -1))
  })
  heston <- is_ifuzz_stochastic_variance(model)
  args <- ifuzz_maybe(args, "substeps", 0.2, function() {
    ifuzz_whole(if (heston || is_ifuzz_jumps(model) || score != "conditional") 1 else ifuzz_pick(c(1, 2, 3)))
  })
  tables <- !is.null(contract$rows)
  args <- ifuzz_replication_args(args, tables)
  args <- ifuzz_sensitivity_args(args, model)
  args <- ifuzz_generator_args(args)
  bads <- c(ifuzz_object_bads(contract, model),
            list(n = function() ifuzz_bad("count", list(1, 1e9)),
                 K = function() ifuzz_bad("count", list(n, n + 1), null_ok = TRUE),
                 score = function() ifuzz_bad_choice(ifuzz_choices$score,
                                                     if (known && !grid) list("probability", "stat")),
                 target = function() ifuzz_bad("real", if (score == "conditional") list(1.5, 2), null_ok = TRUE),
                 substeps = function() ifuzz_bad("count", c(list(2e9), if (heston || score != "conditional") list(2)),
                                                 null_ok = TRUE)),
            ifuzz_method_bads(args))
  if (tables) bads$option <- function() ifuzz_bad_table(contract)
  ifuzz_new_case("price_ams", ifuzz_corrupt(args, bads), contract, model)
}

# A table with a row its contract constructor refuses, no rows, or no strike.
ifuzz_bad_table <- function(contract) {
  ifuzz_pick(list(quote(data.frame()),
                  quote(data.frame(statistic = "terminal", side = "above", strike = c(100, -1))),
                  quote(data.frame(x = 1)),
                  quote(data.frame(strike = "100")),
                  quote(data.frame(statistic = c("terminal", "range"), side = "above", strike = 100))))
}

# A ladder of one to three strikes around the contract's; a range digital has
# two barriers per rung and is refused.
ifuzz_case_price_ladder <- function() {
  objects <- ifuzz_objects(huge_steps = TRUE)
  model <- objects$model
  contract <- objects$contract
  terms <- contract$terms
  strike <- if (is.null(terms)) 100 else terms$strike[1]
  strikes <- ifuzz_pick(list(strike, strike * c(0.9, 1), strike * c(1, 1.1, 1.25), strike * c(1.2, 0.8)))
  n <- ifuzz_value(c(10, 20, 30), c(2, 3, 5))
  args <- list(option = contract$expr, model = model$expr, strikes = strikes, n = ifuzz_whole(n))
  if (!is.null(terms) && identical(terms$statistic, "range")) ifuzz_mark("bad", "option")
  args <- ifuzz_maybe(args, "score", 0.2, function() ifuzz_pick(c("ladder", "conditional")))
  args <- ifuzz_replication_args(args, FALSE)
  args <- ifuzz_generator_args(args)
  bads <- c(ifuzz_object_bads(contract, model),
            list(strikes = function() ifuzz_pick(list(NA_real_, -1, c(strike, strike), "100", numeric(0),
                                                      ifuzz_omit, c(strike, Inf), c(strike, -strike))),
                 n = function() ifuzz_bad("count", list(1, 1e9))),
            ifuzz_replication_bads(args), ifuzz_generator_bads(args))
  rungs <- lapply(strikes, function(k) if (!is.null(terms)) utils::modifyList(terms, list(strike = k)))
  case <- ifuzz_new_case("price_ladder", ifuzz_corrupt(args, bads), contract, model)
  case$rows <- rungs
  case
}

ifuzz_case_price_mc <- function() {
  objects <- ifuzz_objects(tables = TRUE, huge_steps = TRUE)
  model <- objects$model
  contract <- objects$contract
  args <- list(option = contract$expr, model = model$expr,
               n = ifuzz_whole(ifuzz_value(c(10, 100, 1000), c(2, 3))))
  args <- ifuzz_maybe(args, "chunk_size", 0.3, function() ifuzz_whole(ifuzz_pick(c(1, 3, 64, 1e6, 1e12))))
  tables <- !is.null(contract$rows)
  args <- ifuzz_replication_args(args, tables)
  args <- ifuzz_sensitivity_args(args, model)
  args <- ifuzz_generator_args(args)
  bads <- c(ifuzz_object_bads(contract, model),
            list(n = function() {
                   value <- ifuzz_bad("count", list(1, 1e11, ifuzz_omit))
                   if (identical(value, 2^31)) 1e12 else value  # 2^31 paths are a valid, long run
                 },
                 chunk_size = function() {
                   value <- ifuzz_bad("count", list(0.5))
                   if (identical(value, 1e12) || identical(value, 2^31)) 1e17 else value  # valid chunks
                 }),
            ifuzz_method_bads(args))
  if (tables) bads$option <- function() ifuzz_bad_table(contract)
  ifuzz_new_case("price_mc", ifuzz_corrupt(args, bads), contract, model)
}

ifuzz_case_price_is <- function() {
  objects <- ifuzz_objects(huge_steps = TRUE)
  model <- objects$model
  contract <- objects$contract
  steps <- if (is.null(contract$terms)) 1 else contract$terms$steps
  small <- steps <= 1000
  args <- list(option = contract$expr, model = model$expr,
               n = ifuzz_whole(ifuzz_value(c(10, 100, 1000), c(2, 3))))
  args <- ifuzz_maybe(args, "chunk_size", 0.3, function() ifuzz_whole(ifuzz_pick(c(1, 3, 64, 1e6))))
  args <- ifuzz_maybe(args, "shift", 0.4, function() {
    ifuzz_pick(c(list(NULL, 0, 0.3, -0.3, ifuzz_value(0.5, c(10, 40))),
                 if (small) list(rep(0.2, steps), bquote(importance_shift(.(args$option), .(args$model))),
                                 list(shift = 0.1, variance_shift = numeric())),
                 if (small && ifuzz_takes_variance_shift(model)) list(list(shift = 0, variance_shift = rep(0.1, steps)))))
  })
  args <- ifuzz_sensitivity_args(args, model)
  args <- ifuzz_generator_args(args)
  bads <- c(ifuzz_object_bads(contract, model),
            list(sensitivities = ifuzz_bad_flag,
                 n = function() {
                   value <- ifuzz_bad("count", list(1, 1e17))
                   if (identical(value, 1e12) || identical(value, 2^31)) 1e17 else value  # valid, long runs
                 },
                 chunk_size = function() ifuzz_bad("count", list(0.5, 2^31)),
                 shift = function() ifuzz_bad_shift(model, steps)),
            ifuzz_generator_bads(args))
  ifuzz_new_case("price_is", ifuzz_corrupt(args, bads), contract, model)
}

ifuzz_bad_shift <- function(model, steps) {
  ifuzz_pick(c(list(NA_real_, Inf, "a", numeric(0), list(shift = 0.1), list(0.1, numeric()),
                    list(a = 1, b = 2), function(x) x, TRUE, -Inf, list(shift = NA, variance_shift = numeric())),
               if (steps <= 1000) list(rep(0.1, steps + 1), list(shift = 0.1, variance_shift = rep(NaN, steps))),
               if (steps <= 1000 && !ifuzz_takes_variance_shift(model)) list(list(shift = 0.1, variance_shift = rep(0.1, steps)))))
}

# The method chosen for the user, kept short: a loose precision target and,
# mostly, a time cap (the pilots come on top of it).
ifuzz_case_price_digital <- function() {
  objects <- ifuzz_objects()
  model <- objects$model
  contract <- objects$contract
  args <- list(option = contract$expr, model = model$expr, rel_error = ifuzz_pick(c(0.05, 0.1, 0.3)))
  # the default limit (600 s) outlasts the fuzz's own, so a call that the
  # pilots find cannot finish would run there as a hang
  args$max_time <- if (ifuzz_chance(0.9)) ifuzz_pick(c(0.2, 1, 2)) else 20
  # a precision no run reaches, which the time limit ends
  if (ifuzz_chance(0.1)) {
    args$rel_error <- ifuzz_pick(c(1e-6, 1e-12))
    args$max_time <- ifuzz_pick(c(0.2, 0.5))
  }
  terms <- contract$terms
  ladder <- !is.null(terms) && terms$statistic != "range" && ifuzz_chance(0.2)
  if (ladder) {
    args$strikes <- terms$strike * ifuzz_pick(list(1, c(1, 1.1), c(0.9, 1, 1.2)))
    contract$rows <- lapply(args$strikes, function(k) utils::modifyList(terms, list(strike = k)))
  }
  args <- ifuzz_maybe(args, "exact", 0.3, function() ifuzz_pick(c(TRUE, FALSE)))
  args <- ifuzz_sensitivity_args(args, model)
  args <- ifuzz_generator_args(args)
  if (ladder && isTRUE(args$sensitivities)) ifuzz_mark("bad", "sensitivities")
  bads <- c(ifuzz_object_bads(contract, model),
            list(rel_error = function() ifuzz_bad("positive"),
                 max_time = function() ifuzz_pick(list(0, -1, NA_real_, NaN, -Inf, "10", c(1, 2), NULL)),
                 exact = function() ifuzz_pick(list(NA, "yes", c(TRUE, FALSE), 1, logical(0))),
                 sensitivities = ifuzz_bad_flag),
            ifuzz_generator_bads(args))
  ifuzz_new_case("price_digital", ifuzz_corrupt(args, bads), contract, model)
}

ifuzz_case_closed_form <- function() {
  objects <- ifuzz_objects(huge_steps = TRUE)
  model <- objects$model
  contract <- objects$contract
  if (ifuzz_chance(0.7)) {
    contract$terms <- ifuzz_contract_terms(model$terms$spot, TRUE, "terminal")
    contract$expr <- ifuzz_option_call(contract$terms)
  }
  args <- list(option = contract$expr, model = model$expr)
  # closed forms: terminal digitals and the barrier digitals, but for a
  # range watched at the grid dates under Black-Scholes (under Heston the
  # PDE prices it); under the jump models terminal digitals only, and under
  # Kou the one-touch and no-touch watched continuously
  terms <- contract$terms
  if (!is.null(terms)) {
    touch <- terms$statistic %in% c("maximum", "minimum")
    closed <- terms$statistic == "terminal" ||
      (!is_ifuzz_jumps(model) && (touch || terms$statistic == "range") &&
         !(!is_ifuzz_heston(model) && terms$statistic == "range" && terms$monitoring == "discrete")) ||
      (model$kind == "kou" && touch && terms$monitoring == "continuous")
    if (!closed) ifuzz_mark("bad", "option")
  }
  ifuzz_new_case("closed_form", ifuzz_corrupt(args, ifuzz_object_bads(contract, model)), contract, model)
}

ifuzz_case_importance_shift <- function() {
  objects <- ifuzz_objects(huge_steps = TRUE)
  args <- list(option = objects$contract$expr, model = objects$model$expr)
  bads <- ifuzz_object_bads(objects$contract, objects$model)
  bad_option <- bads$option
  bads$option <- function() if (ifuzz_chance(0.3)) ifuzz_table(objects$model)$expr else bad_option()
  ifuzz_new_case("importance_shift", ifuzz_corrupt(args, bads), objects$contract, objects$model)
}

# Path requests: small valid ones, and oversized ones (more path values than
# one matrix holds) that must be refused before anything runs.
ifuzz_case_simulate_paths <- function() {
  objects <- ifuzz_objects()
  model <- objects$model
  contract <- objects$contract
  args <- list(model = model$expr, n = ifuzz_whole(ifuzz_pick(c(1, 2, 5))),
               maturity = ifuzz_value(c(0.5, 1, 2), c(1e-300, 1e-6, 30, 100)),
               steps = ifuzz_whole(ifuzz_pick(c(1, 5, 20))))
  if (ifuzz_chance(0.3)) {
    args$option <- contract$expr
    if (ifuzz_chance(0.5)) args$maturity <- NULL
    if (ifuzz_chance(0.5)) args$steps <- NULL
  }
  if (ifuzz_chance(0.05)) {
    size <- ifuzz_pick(list(c(1e9, 10), c(1e5, 1e6), c(3e9, 1)))
    args$n <- size[1]
    args$steps <- size[2]
    ifuzz_mark("bad", "n")
  }
  bads <- list(model = function() ifuzz_bad_model(model, contract),
               n = function() ifuzz_bad("count"),
               maturity = function() ifuzz_bad("positive"),
               steps = function() ifuzz_bad("count"),
               option = function() ifuzz_pick(list(ifuzz_bad_edit_option(contract), "a", list(), model$expr,
                                                   ifuzz_table(model)$expr)))
  args <- ifuzz_corrupt(args, bads)
  expect <- list(n = args$n, steps = if (is.null(args$steps)) contract$terms$steps else args$steps)
  ifuzz_new_case("simulate_paths", args, if (!is.null(args$option)) contract, model, list(paths = expect))
}

ifuzz_case_contract_grid <- function() {
  model <- ifuzz_model()
  grid <- ifuzz_grid(ifuzz_contract_terms(model$terms$spot))
  base <- list(expr = grid$expr[[2]], terms = grid$base)
  args <- c(list(base$expr), grid$varying)
  bads <- list(option = function() ifuzz_bad_option(base, model),
               varying = function() ifuzz_omit)
  chosen <- ifuzz_corrupt(list(option = base$expr, varying = TRUE), bads)
  if (!"option" %in% names(chosen)) args <- args[-1] else args[[1]] <- chosen$option
  if ("varying" %in% ifuzz_state$bad) {
    args <- c(args[1], ifuzz_pick(list(list(), list(c(100, 120)), list(monitoring = "sometimes"),
                                       list(strike = c(100, -1)), list(strike = numeric(0)),
                                       list(strike = "a"), list(maturity = 1, maturity = 2),
                                       list(statistic = "mean"), list(steps = c(5, 2.5)),
                                       # terms that are no vectors of values
                                       list(maturity = quote(function() 1)), list(steps = quote(quote(x))),
                                       list(side = quote(y ~ x)), list(strike = quote(list(140, 150))),
                                       list(lower_barrier = NA_integer_, side = quote(y ~ x)),
                                       list(strike = quote(matrix(1:4, 2))))))
  }
  ifuzz_new_case("contract_grid", args, grid, model)
}

ifuzz_case_digital_option <- function() {
  terms <- ifuzz_contract_terms(ifuzz_spot())
  call <- ifuzz_option_call(terms)
  args <- as.list(call)[-1]
  range <- terms$statistic == "range"
  bads <- list(statistic = function() ifuzz_bad_choice(ifuzz_choices$statistic, list("m", "med")),
               side = function() ifuzz_bad_choice(ifuzz_choices$side, list(if (range) "above" else "inside")),
               strike = function() if (range) ifuzz_pick(list(100, c(2, 1), c(0, 1), c(1, NA), c(1, 2, 3), ifuzz_omit))
                                   else ifuzz_bad("positive", list(c(1, 2), ifuzz_omit)),
               maturity = function() ifuzz_bad("positive"),
               steps = function() ifuzz_bad("count", list(3e9)),
               monitoring = function() ifuzz_bad_choice(ifuzz_choices$monitoring,
                                                        if (terms$statistic %in% c("terminal", "average")) list("continuous")),
               payment = function() ifuzz_bad_choice(ifuzz_choices$payment,
                                                     if (!is_ifuzz_touch(terms)) list("hit")))
  ifuzz_new_case("digital_option", ifuzz_corrupt(args, bads), list(terms = terms))
}

ifuzz_case_model <- function() {
  model <- ifuzz_model()
  args <- as.list(model$expr)[-1]
  fields <- if (is_ifuzz_stochastic_variance(model)) c("v0", "rho", "kappa", "theta", "xi")
            else if (!is_ifuzz_jumps(model)) "sigma"
  number_bads <- lapply(setNames(fields, fields), function(field) {
    function() ifuzz_bad(if (field %in% c("v0", "rho")) "real" else "positive",
                         switch(field, v0 = list(-1e-300), rho = list(1 + 1e-12, -2, ifuzz_omit),
                                sigma = list(ifuzz_omit), list()))
  })
  bads <- c(list(spot = function() ifuzz_bad("positive", list(ifuzz_omit)),
                 rate = function() ifuzz_bad("real"),
                 dividend = function() ifuzz_bad("real")),
            number_bads, if (is_ifuzz_jumps(model)) ifuzz_jump_bads(model),
            if (is_ifuzz_stochastic_variance(model)) list(scheme = function() ifuzz_bad_choice(ifuzz_choices$scheme, list("exact"))))
  fun <- as.character(model$expr[[1]])
  ifuzz_new_case(fun, ifuzz_corrupt(args, bads), NULL, model)
}

# format() or print() of a contract or model, edited or not.
ifuzz_case_show <- function() {
  objects <- ifuzz_objects()
  object <- ifuzz_pick(list(objects$contract$expr, objects$model$expr,
                            ifuzz_bad_edit_option(objects$contract), ifuzz_bad_edit_model(objects$model)))
  ifuzz_mark("odd", "x")
  ifuzz_new_case(ifuzz_pick(c("format", "print")), list(object))
}

# A method on a result with hostile arguments, or on a result edited after
# it was made. The result is one that draws nothing (a closed form, or one
# made by new_price_result()), so that a refusal leaves R's generator as it
# was.
ifuzz_case_result_method <- function() {
  result <- ifuzz_fixed_result()
  method <- ifuzz_pick(c("print", "format", "summary", "confint", "as.data.frame", "print_summary"))
  object <- if (method %in% c("summary", "confint")) "object" else "x"
  if (ifuzz_chance(0.3)) {
    edited <- ifuzz_edited_result(result)
    result <- edited$expr
    ifuzz_mark(if (edited$refused) "bad" else "odd", object)
  }
  args <- list(result)
  if (method %in% c("print", "format", "print_summary") && ifuzz_chance(0.6)) {
    args["digits"] <- list(ifuzz_pick(list(2L, 7, 22, 0, 23, -1, 2.5, NA, NA_character_, "4", c(2, 3), NULL, Inf)))
    if (!ifuzz_is_valid_digits(args$digits)) ifuzz_mark("bad", "digits")
  }
  if (method == "confint") {
    if (ifuzz_chance(0.5)) {
      args["type"] <- list(ifuzz_pick(list("log", "normal", "no", NA_character_, 1, character(0), c("normal", "log"))))
      if (!ifuzz_is_valid_type(args$type)) ifuzz_mark("bad", "type")
    }
    if (ifuzz_chance(0.5)) {
      args["level"] <- list(ifuzz_level())
      if (!ifuzz_is_valid_level(args$level)) ifuzz_mark("bad", "level")
    }
  }
  if (method == "as.data.frame" && ifuzz_chance(0.5)) {
    args["details"] <- list(ifuzz_pick(list(TRUE, FALSE, NA, "yes", c(TRUE, TRUE), 1)))
    if (!(is.logical(args$details) && length(args$details) == 1L && !is.na(args$details))) {
      ifuzz_mark("bad", "details")
    }
  }
  if (method == "print_summary") {
    args[[1]] <- as.call(list(quote(summary), args[[1]]))
    if ("x" %in% ifuzz_state$bad) ifuzz_state$bad <- union(setdiff(ifuzz_state$bad, "x"), "object")
    method <- "print"
  }
  ifuzz_new_case(method, args)
}

ifuzz_is_valid_digits <- function(x) is.numeric(x) && length(x) == 1L && isTRUE(x >= 1 && x <= 22 && x == round(x))
# A type match.arg() takes: a unique prefix of one of the two, or both as the
# default gives them.
ifuzz_is_valid_type <- function(x) {
  choices <- c("log", "normal")
  identical(x, choices) ||
    (is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x) && sum(startsWith(choices, x)) == 1L)
}

# The call of a result that draws nothing.
ifuzz_fixed_result <- function() {
  option <- quote(digital_option("terminal", "above", 130, steps = 20L))
  model <- quote(black_scholes(100, 0.01, 0.2))
  switch(sample.int(4, 1),
    bquote(closed_form(.(option), .(model))),
    bquote(closed_form(digital_option("maximum", "above", 150, monitoring = "continuous"), .(model))),
    bquote(new_price_result(0, 0, "plain Monte Carlo", .(option), .(model), status = "no_hits",
                            reason = "no path of the 1000 paid",
                            bound = list(hits = 0, paths = 1000, scale = exp(-0.01)))),
    bquote(new_price_result(1e-4, 2e-5, "splitting", .(option), .(model), elapsed = 0.5,
                            details = list(n = 100L, iterations = 40L, families = 12L))))
}

# A result with one part edited into something no pricing function makes.
ifuzz_edited_result <- function(result) {
  field <- ifuzz_pick(c("price", "std_error", "conf_int", "method", "option", "model", "status",
                        "reason", "details", "elapsed", "replication", "sensitivities", "bound", "class"))
  # a class vector that still says what the result is leaves it a result
  if (field == "class") {
    return(list(expr = ifuzz_reclass(result, ifuzz_pick(list("corvane_price", c("corvane_price", "list")))),
                refused = FALSE))
  }
  value <- switch(field,
    price = ifuzz_pick(list("a", NULL, c(1, 2), list(1))),
    std_error = ifuzz_pick(list("a", NULL, c(1, 2))),
    conf_int = ifuzz_pick(list(1, c(0, 1), "a", NULL)),
    method = ifuzz_pick(list(NA_character_, 1, c("a", "b"), NULL)),
    option = ifuzz_pick(list(list(), "terminal", NULL, quote(black_scholes(100, 0.01, 0.2)))),
    model = ifuzz_pick(list(list(), NULL, quote(digital_option("terminal", "above", 130)))),
    status = ifuzz_pick(list(NA, "Not OK", 1, NULL, c("ok", "ok"))),
    reason = ifuzz_pick(list(1, c("a", "b"), "two\nlines")),
    details = ifuzz_pick(list("a", 1, NULL)),
    elapsed = ifuzz_pick(list("a", c(1, 2), NULL)),
    replication = ifuzz_pick(list(list(replicates = 1), "a", list(replicates = 5, rounds = 1, stop_reason = "tired", runs = list()))),
    sensitivities = ifuzz_pick(list("delta", data.frame(a = 1), 1)),
    bound = ifuzz_pick(list(list(hits = 5, paths = 1, scale = 1), "a", list(hits = 0))))
  list(expr = ifuzz_edit(result, field, value), refused = TRUE)
}

ifuzz_case_makers <- list(
  price_ams = ifuzz_case_price_ams, price_mc = ifuzz_case_price_mc, price_is = ifuzz_case_price_is,
  closed_form = ifuzz_case_closed_form, importance_shift = ifuzz_case_importance_shift,
  simulate_paths = ifuzz_case_simulate_paths, contract_grid = ifuzz_case_contract_grid,
  digital_option = ifuzz_case_digital_option, model = ifuzz_case_model, show = ifuzz_case_show,
  price_digital = ifuzz_case_price_digital, price_ladder = ifuzz_case_price_ladder,
  result_method = ifuzz_case_result_method)
ifuzz_case_weights <- c(22, 16, 14, 12, 7, 9, 6, 6, 5, 3, 6, 6, 8)

ifuzz_case <- function() {
  ifuzz_start_case()
  maker <- ifuzz_case_makers[[sample.int(length(ifuzz_case_makers), 1L, prob = ifuzz_case_weights)]]
  maker()
}

# The confidence level a result's confint() is asked for: valid, or refused.
ifuzz_level <- function() {
  ifuzz_pick(list(0.95, 0.5, 0.99, 1e-6, 1 - 1e-6, 0, 1, 1.5, -0.5, NA, "0.9", c(0.9, 0.95), NULL))
}

ifuzz_is_valid_level <- function(level) is.numeric(level) && length(level) == 1L && isTRUE(level > 0 && level < 1)

# ---- Running and checking --------------------------------------------------------

# Runs `thunk()` under a time limit, its printing swallowed and its warnings
# collected: list(value = ) or list(error = ), and `warnings`.
ifuzz_run <- function(thunk, time_limit = Inf) {
  warnings <- list()
  if (is.finite(time_limit)) {
    setTimeLimit(elapsed = time_limit)
    on.exit(setTimeLimit(elapsed = Inf))
  }
  out <- tryCatch(withCallingHandlers({
    utils::capture.output(value <- thunk())
    list(value = value)
  }, warning = function(w) {
    warnings[[length(warnings) + 1L]] <<- w
    invokeRestart("muffleWarning")
  }), error = function(e) list(error = e),
  interrupt = function(e) list(error = simpleError("reached elapsed time limit (interrupted)")))
  out$warnings <- warnings
  out
}

# The argument an error names: `name` must ..., row i of `option`: `name`
# must ..., or R's own message for a missing argument; NA for none.
ifuzz_named_argument <- function(message) {
  for (pattern in c("^(row [0-9]+ of `option`: )?`([^`]+)` must ", '^()argument "([^"]+)" is missing, with no default')) {
    found <- regmatches(message, regexec(pattern, message))[[1]]
    if (length(found)) return(found[3])
  }
  NA_character_
}

ifuzz_argument_names <- function() {
  exported <- getNamespaceExports("corvane")
  formal_names <- unlist(lapply(exported, function(f) names(formals(getExportedValue("corvane", f)))))
  # the result methods' arguments, and the terms contract_grid() takes in `...`
  unique(c(formal_names, "level", "details", "paths", "variance", "shift$variance_shift", "digits",
           "type", "object", "x", "lower_barrier", "upper_barrier"))
}

# The closed forms may fail for a reason they state.
ifuzz_stated_reasons <- c("^the Heston inversion integral failed: ", "^the Heston closed form cannot ",
                          "^the Heston inversion cannot price this contract",
                          "^the Bates inversion cannot price this contract")

ifuzz_error_problem <- function(message, case) {
  if (grepl("time limit", message)) return(sprintf("over the time limit of %d s (a hang)", ifuzz_time_limit))
  name <- ifuzz_named_argument(message)
  if (is.na(name)) {
    if (case$fun == "closed_form" && any(vapply(ifuzz_stated_reasons, grepl, TRUE, x = message))) return(NULL)
    return(paste("error naming no argument:", message))
  }
  if (!name %in% ifuzz_argument_names()) return(sprintf("error naming `%s`, which no function takes: %s", name, message))
  NULL
}

# Warnings come from the package (no call attached) and say what to do.
ifuzz_advice <- "\\b(use|compare|increase|raise|reduce|lower|try|choose|give|set|prefer|check|see|pass|add|run)\\b"

ifuzz_warning_problem <- function(w) {
  if (inherits(w, "corvane_status_warning")) return(NULL)
  message <- conditionMessage(w)
  if (!is.null(conditionCall(w))) return(paste("warning from R, not from the package:", message))
  if (!grepl(ifuzz_advice, message, ignore.case = TRUE)) return(paste("warning not saying what to do:", message))
  NULL
}

ifuzz_warning_problems <- function(warnings) unlist(lapply(warnings, ifuzz_warning_problem))

ifuzz_is_number <- function(x) is.numeric(x) && length(x) == 1L && !is.na(x)
ifuzz_is_text <- function(x) is.character(x) && length(x) == 1L && !is.na(x) && nzchar(x)
ifuzz_ordered <- function(ci) is.numeric(ci) && length(ci) == 2L && (anyNA(ci) || ci[1] <= ci[2])

ifuzz_same <- function(a, b) {
  if (is.numeric(a) && is.numeric(b)) return(length(a) == length(b) && isTRUE(all(a == b)))
  identical(a, b)
}

# The terms of `object` that differ from those the call gave.
ifuzz_terms_problems <- function(object, terms, where) {
  if (is.null(terms)) return(NULL)
  wrong <- Filter(function(field) !ifuzz_same(object[[field]], terms[[field]]), names(terms))
  if (!length(wrong)) return(NULL)
  sprintf("%s: %s is %s where the call gave %s", where, wrong[1], deparse1(object[[wrong[1]]]),
          deparse1(terms[[wrong[1]]]))
}

# A payment at maturity is worth at most the discount factor, one at hit at
# most the larger of it and 1.
ifuzz_price_bound <- function(option, model) {
  discount <- exp(-model$rate * option$maturity)
  if (identical(option$payment, "hit")) max(1, discount) else discount
}

ifuzz_price_value_problems <- function(x, where) {
  status <- if (is.null(x$status)) "ok" else x$status
  if (!ifuzz_is_text(status)) return(paste0(where, ": status is not a string"))
  problems <- character()
  if (status == "ok") {
    bound <- ifuzz_price_bound(x$option, x$model)
    if (!ifuzz_is_number(x$price) || x$price < 0 || x$price > bound * (1 + 1e-9)) {
      problems <- sprintf("%s: price %s outside [0, %s] with status ok", where, format(x$price), format(bound))
    }
    if (!ifuzz_is_number(x$std_error) || x$std_error < 0) {
      problems <- c(problems, sprintf("%s: standard error %s with status ok", where, format(x$std_error)))
    }
  } else {
    if (!ifuzz_is_text(x$reason)) problems <- sprintf("%s: status %s without a reason", where, status)
    # a price above what the contract can pay is none, and the status must say so
    bound <- ifuzz_price_bound(x$option, x$model)
    if (status != "beyond_bound" && isTRUE(x$price > bound * (1 + 1e-9) || x$price < 0)) {
      problems <- c(problems, sprintf("%s: price %s outside [0, %s] with status %s", where,
                                      format(x$price), format(bound), status))
    }
  }
  if (!ifuzz_ordered(x$conf_int)) {
    problems <- c(problems, sprintf("%s: interval (%s) not ordered", where, paste(format(x$conf_int), collapse = ", ")))
  }
  problems
}

# Sensitivities asked for come as a table of finite estimates (or NA where
# the run cannot tell) with standard errors >= 0.
ifuzz_sensitivity_problems <- function(x, case) {
  if (!isTRUE(as.list(case$call)$sensitivities)) return(NULL)
  table <- x$sensitivities
  if (!is.data.frame(table) || !all(c("estimate", "std_error") %in% names(table)) || nrow(table) == 0L) {
    return("sensitivities asked for but no table of them in the result")
  }
  if (any(is.infinite(table$estimate)) || any(is.infinite(table$std_error)) ||
      isTRUE(any(table$std_error < 0))) {
    return(sprintf("sensitivities with an infinite value or a negative error: %s",
                   paste(format(unlist(table)), collapse = ", ")))
  }
  NULL
}

# Every method on a result runs without an error or a warning from R, and
# confint() takes a valid `level` and refuses an invalid one by name.
ifuzz_method_problems <- function(x, level) {
  checks <- list(
    format = function() if (!ifuzz_is_text(format(x))) "format() did not give one string",
    print = function() if (!identical(print(x), x)) "print() did not return its argument",
    summary = function() {
      print(summary(x))
      NULL
    },
    confint = function() {
      ci <- confint(x)
      if (!(is.matrix(ci) && identical(dim(ci), c(1L, 2L)) && ifuzz_ordered(ci[1, ]))) "confint() is not an ordered 1 x 2 matrix"
    },
    as.data.frame = function() {
      if (nrow(as.data.frame(x)) != 1L || nrow(as.data.frame(x, details = TRUE)) != 1L) "as.data.frame() is not one row"
    })
  problems <- unlist(lapply(names(checks), function(name) {
    out <- ifuzz_run(checks[[name]])
    c(if (!is.null(out$error)) sprintf("%s() failed: %s", name, conditionMessage(out$error)) else out$value,
      ifuzz_warning_problems(out$warnings))
  }))
  c(problems, ifuzz_level_problems(x, level))
}

ifuzz_level_problems <- function(x, level) {
  out <- ifuzz_run(function() confint(x, level = level))
  if (!ifuzz_is_valid_level(level)) {
    if (is.null(out$error)) return(sprintf("confint() took level = %s", deparse1(level)))
    if (!identical(ifuzz_named_argument(conditionMessage(out$error)), "level")) {
      return(paste("confint() refused a level without naming it:", conditionMessage(out$error)))
    }
    return(NULL)
  }
  if (!is.null(out$error)) return(sprintf("confint(level = %s) failed: %s", deparse1(level), conditionMessage(out$error)))
  if (!ifuzz_ordered(out$value[1, ])) return(sprintf("confint(level = %s) is not ordered", deparse1(level)))
  ifuzz_warning_problems(out$warnings)
}

ifuzz_price_problems <- function(x, case) {
  if (!inherits(x, "corvane_price")) return(paste(case$fun, "did not give a corvane_price"))
  c(ifuzz_price_value_problems(x, "result"), ifuzz_sensitivity_problems(x, case),
    ifuzz_terms_problems(x$option, case$terms, "priced contract"),
    ifuzz_terms_problems(x$model, case$model_terms, "priced model"), ifuzz_method_problems(x, case$level))
}

# A table of contracts gives one row per contract, each the contract of its
# row, with the price, error and interval of its own result.
ifuzz_table_problems <- function(frame, case) {
  if (!is.data.frame(frame)) return(paste(case$fun, "of a table did not give a data frame"))
  rows <- case$rows
  if (nrow(frame) != length(rows)) return(sprintf("%d rows for %d contracts", nrow(frame), length(rows)))
  absent <- setdiff(c("price", "std_error", "lower", "upper"), names(frame))
  if (length(absent)) return(paste("table without column", absent[1]))
  results <- attr(frame, "results")
  if (length(results) != nrow(frame) || !all(vapply(results, inherits, TRUE, "corvane_price"))) {
    return("the table's results are not one corvane_price per row")
  }
  problems <- unlist(lapply(seq_along(rows), function(i) {
    where <- sprintf("row %d", i)
    result <- results[[i]]
    same <- identical(frame$price[i], result$price) && identical(frame$std_error[i], result$std_error) &&
      identical(c(frame$lower[i], frame$upper[i]), as.vector(result$conf_int))
    c(ifuzz_price_value_problems(result, where), ifuzz_terms_problems(result$option, rows[[i]], where),
      if (!same) paste0(where, ": price, error or interval differ from its result"))
  }))
  c(problems, ifuzz_terms_problems(results[[1]]$model, case$model_terms, "priced model"),
    ifuzz_method_problems(results[[1]], case$level))
}

ifuzz_shift_problems <- function(value, case) {
  ok <- is.list(value) && is.numeric(value$shift) && is.numeric(value$variance_shift) &&
    all(is.finite(value$shift)) && all(is.finite(value$variance_shift))
  if (!ok) return("importance_shift() did not give finite numeric shift and variance_shift")
  steps <- case$terms$steps
  if (!is.null(steps) && (length(value$shift) != steps || !length(value$variance_shift) %in% c(0, steps))) {
    return(sprintf("importance_shift() gave %d and %d shifts for %d steps", length(value$shift),
                   length(value$variance_shift), steps))
  }
  NULL
}

ifuzz_paths_problems <- function(value, case) {
  if (!inherits(value, "corvane_paths")) return("simulate_paths() did not give corvane_paths")
  S <- value$S
  size <- c(case$paths$n, case$paths$steps + 1)
  if (!is.matrix(S) || (length(size) == 2L && !all(dim(S) == size))) return("the price matrix has the wrong size")
  problems <- character()
  spot <- case$model_terms$spot
  if (!is.null(spot) && !all(S[, 1] == spot)) problems <- "the paths do not start at the spot"
  if (anyNA(S) || any(S < 0) || any(is.infinite(S))) problems <- c(problems, "a simulated price is NaN, negative or infinite")
  warned <- vapply(case$warnings, function(w) grepl("underflowed to 0", conditionMessage(w)), TRUE)
  if (!anyNA(S) && any(S[, -1] == 0) && !any(warned)) {
    problems <- c(problems, "a simulated price underflowed to 0 without a warning")
  }
  if (!is.null(value$V) && (anyNA(value$V) || any(value$V < 0))) problems <- c(problems, "a simulated variance is NaN or negative")
  shown <- ifuzz_run(function() print(value))
  if (!is.null(shown$error)) problems <- c(problems, paste("print() of the paths failed:", conditionMessage(shown$error)))
  problems <- c(problems, ifuzz_warning_problems(shown$warnings))
  c(problems, ifuzz_terms_problems(value$model, case$model_terms, "simulated model"))
}

ifuzz_grid_problems <- function(value, case) {
  if (!is.data.frame(value)) return("contract_grid() did not give a data frame")
  rows <- case$rows
  if (nrow(value) != length(rows)) return(sprintf("contract_grid() gave %d rows for %d combinations", nrow(value), length(rows)))
  fields <- c("statistic", "side", "strike", "maturity", "steps")
  unlist(lapply(seq_along(rows), function(i) {
    row <- as.list(value[i, intersect(c(fields, "lower_barrier", "upper_barrier"), names(value)),
                         drop = FALSE])
    # a range row gives its two barriers in their own columns
    if (identical(row$statistic, "range")) row$strike <- c(row$lower_barrier, row$upper_barrier)
    ifuzz_terms_problems(row[fields], rows[[i]][fields], sprintf("grid row %d", i))
  }))
}

ifuzz_object_problems <- function(value, class, terms) {
  if (!inherits(value, class)) return(paste("the constructor did not give a", class))
  shown <- ifuzz_run(function() c(format(value), print(value)))
  c(ifuzz_terms_problems(value, terms, "constructed"),
    if (!is.null(shown$error)) paste("showing the object failed:", conditionMessage(shown$error)),
    ifuzz_warning_problems(shown$warnings))
}

ifuzz_result_problems <- function(case, value) {
  switch(case$fun,
    price_ams = , price_mc = if (is.null(case$rows)) ifuzz_price_problems(value, case) else ifuzz_table_problems(value, case),
    price_ladder = ifuzz_table_problems(value, case),
    price_is = , closed_form = ifuzz_price_problems(value, case),
    price_digital = if (is.null(case$rows)) ifuzz_price_problems(value, case) else ifuzz_table_problems(value, case),
    importance_shift = ifuzz_shift_problems(value, case),
    simulate_paths = ifuzz_paths_problems(value, case),
    contract_grid = ifuzz_grid_problems(value, case),
    digital_option = ifuzz_object_problems(value, "corvane_option", case$terms),
    black_scholes = , heston = , merton = , kou = , bates = ifuzz_object_problems(value, "corvane_model", case$model_terms),
    format = if (!ifuzz_is_text(value)) "format() did not give one string",
    print = NULL,
    summary = if (!inherits(value, "summary.corvane_price")) "summary() did not give a summary.corvane_price",
    confint = if (!(is.matrix(value) && identical(dim(value), c(1L, 2L)) && ifuzz_ordered(value[1, ]))) {
      "confint() is not an ordered 1 x 2 matrix"
    },
    as.data.frame = if (!(is.data.frame(value) && nrow(value) == 1L)) "as.data.frame() is not one row")
}

# Runs one case and checks it: list(outcome = "result" or the error message,
# named = the argument the error names, problems).
ifuzz_check_case <- function(case) {
  before <- get(".Random.seed", envir = globalenv())
  out <- ifuzz_run(function() eval(case$call, globalenv()), ifuzz_time_limit)
  problems <- ifuzz_warning_problems(out$warnings)
  if (!is.null(out$error)) {
    outcome <- conditionMessage(out$error)
    problems <- c(problems, ifuzz_error_problem(outcome, case))
    if (!identical(get(".Random.seed", envir = globalenv()), before)) {
      problems <- c(problems, "R's generator moved before the error")
    }
    return(list(outcome = outcome, named = ifuzz_named_argument(outcome), problems = unique(problems)))
  }
  case$warnings <- out$warnings
  problems <- c(problems, if (length(case$bad)) {
    sprintf("a result although %s had a value to refuse", paste0("`", case$bad, "`", collapse = " and "))
  } else tryCatch(ifuzz_result_problems(case, out$value),
                  error = function(e) paste("checking the result failed:", conditionMessage(e))))
  list(outcome = "result", named = NA_character_, problems = unique(problems))
}

ifuzz_kind <- function(case) if (length(case$bad)) "bad" else if (length(case$odd)) "odd" else "valid"

ifuzz_code <- function(case) paste(deparse(case$call, width.cutoff = 500L), collapse = " ")

# ---- Batches ---------------------------------------------------------------------

# Each call of a batch starts from a seed of its own, so that one call
# replays alone.
ifuzz_call_seed <- function(seed, index) as.integer((seed * 1009 + index) %% .Machine$integer.max)

ifuzz_cases <- function(seed, calls) {
  set.seed(seed)
  lapply(seq_len(calls), function(i) {
    case <- ifuzz_case()
    case$level <- ifuzz_level()
    case
  })
}

# A batch of `calls` calls from `seed`, with the memory capped; the index of the call under way is written to `progress`
# so that a crash can be traced to it. Returns one record per call and the
# problems found.
ifuzz_batch <- function(seed, calls, progress = NULL) {
  ifuzz_cap_memory()
  cases <- ifuzz_cases(seed, calls)
  records <- data.frame(fun = vapply(cases, `[[`, "", "fun"), kind = vapply(cases, ifuzz_kind, ""),
                        bad = vapply(cases, function(case) paste(case$bad, collapse = ","), ""),
                        outcome = NA_character_, named = NA_character_, stringsAsFactors = FALSE)
  problems <- list()
  for (i in seq_len(calls)) {
    if (!is.null(progress)) cat(i, "\n", file = progress)
    set.seed(ifuzz_call_seed(seed, i))
    checked <- ifuzz_check_case(cases[[i]])
    records$outcome[i] <- checked$outcome
    records$named[i] <- checked$named
    for (problem in checked$problems) {
      problems[[length(problems) + 1L]] <- list(seed = seed, call = i, fun = cases[[i]]$fun, problem = problem,
                                                outcome = checked$outcome, code = ifuzz_code(cases[[i]]),
                                                context = cases[[i]]$context)
    }
  }
  list(seed = seed, calls = calls, records = records, problems = problems)
}

# Call `index` of batch `seed`, run and checked again as in the batch.
ifuzz_replay <- function(seed, index) {
  case <- ifuzz_cases(seed, index)[[index]]
  set.seed(ifuzz_call_seed(seed, index))
  c(list(code = ifuzz_code(case), kind = ifuzz_kind(case)), ifuzz_check_case(case))
}

# ---- Known faults ------------------------------------------------------------------

# Faults of the package that the fuzzer has found and that are not fixed yet,
# each with what recognises its problems. The test leaves them out, so that
# it fails on new faults only; tools/fuzz_interface.R counts them apart.
# Remove an entry once its fault is fixed.
ifuzz_known_faults <- list()

ifuzz_known_fault <- function(problem) {
  for (name in names(ifuzz_known_faults)) if (ifuzz_known_faults[[name]](problem)) return(name)
  NA_character_
}

is_ifuzz_known_fault <- function(problem) !is.na(ifuzz_known_fault(problem))
