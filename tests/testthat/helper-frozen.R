# A frozen table of results: every method, model and contract at fixed seeds,
# whose prices, errors and intervals must stay identical() through any
# reorganisation of the code. tools/freeze.R wrote fixtures/frozen.rds from
# the code before the model and contract interfaces; a value is written again
# only by a change of results made on purpose (tools/freeze.R --only=...),
# whose commit names the cases it moved and why.

frozen_models <- function() {
  list(
    bs = black_scholes(100, 0.01, 0.2),
    fx = black_scholes(100, 0.045, 0.12, dividend = 0.03),
    qe = heston(100, 0.01, v0 = 0.04, rho = -0.7),
    calibrated = heston(100, 0.02, v0 = 0.05, rho = -0.65, kappa = 1.5, theta = 0.06, xi = 0.5,
                        dividend = 0.01),
    euler = heston(100, 0.01, v0 = 0.04, rho = -0.5, scheme = "euler"),
    milstein = heston(100, 0.01, v0 = 0.04, rho = 0.3, scheme = "milstein"))
}

frozen_contracts <- function(steps = 20L) {
  d <- function(statistic, side, strike, ...) {
    digital_option(statistic, side, strike, maturity = 1, steps = steps, ...)
  }
  cont <- "continuous"
  list(
    terminal_above = d("terminal", "above", 150),
    terminal_below = d("terminal", "below", 70),
    average_above = d("average", "above", 125),
    average_below = d("average", "below", 80),
    touch_up = d("maximum", "above", 150),
    touch_down = d("minimum", "below", 70),
    no_touch_up = d("maximum", "below", 140),
    no_touch_down = d("minimum", "above", 75),
    range = d("range", "inside", c(80, 125)),
    touch_up_cont = d("maximum", "above", 150, monitoring = cont),
    touch_down_cont = d("minimum", "below", 70, monitoring = cont),
    no_touch_up_cont = d("maximum", "below", 140, monitoring = cont),
    no_touch_down_cont = d("minimum", "above", 75, monitoring = cont),
    range_cont = d("range", "inside", c(80, 125), monitoring = cont),
    touch_up_hit = d("maximum", "above", 150, payment = "hit"),
    touch_down_cont_hit = d("minimum", "below", 70, monitoring = cont, payment = "hit"))
}

# The numbers of a result that must not move: price, standard error and
# interval of a price; every numeric column but the times of a table (a
# ladder, a table of contracts, closed forms); the matrices of simulated paths or a core
# routine's list.
frozen_values <- function(x) {
  if (inherits(x, "corvane_price")) {
    out <- list(price = x$price, std_error = x$std_error, interval = unname(c(confint(x))))
    if (!is.null(x$sensitivities)) {
      out$sensitivities <- x$sensitivities[vapply(x$sensitivities, is.numeric, logical(1))]
    }
    return(out)
  }
  if (is.data.frame(x)) {
    timed <- names(x) %in% c("elapsed", "efficiency")  # seconds of this machine
    return(as.list(x[vapply(x, is.numeric, logical(1)) & !timed]))
  }
  if (inherits(x, "corvane_paths")) return(list(S = x$S, V = x$V))
  x
}

# The cases: a name, a seed and a call (a function of no argument). Heston
# importance sampling takes the shift recorded with the table
# (frozen_shifts), so that its sampling is pinned whatever finds the shift.
frozen_cases <- function(shifts = NULL) {
  models <- frozen_models()
  contracts <- frozen_contracts()
  cases <- list()
  add <- function(name, seed, f) cases[[name]] <<- list(seed = seed, call = f)
  grid <- names(contracts)[1:6]
  heston_names <- c("qe", "calibrated", "euler", "milstein")
  for (m in names(models)) {
    model <- models[[m]]
    for (o in names(contracts)) {
      option <- contracts[[o]]
      local({
        model <- model
        option <- option
        add(paste("ams", m, o, sep = "/"), 1L, function() price_ams(option, model, n = 200L))
        # conditioning on the variance path, which came later, left out
        add(paste("mc", m, o, sep = "/"), 2L,
            function() price_mc(option, model, n = 4000L, conditional = FALSE))
        add(paste("mc_fast", m, o, sep = "/"), 3L,
            function() price_mc(option, model, n = 4000L, conditional = FALSE, rng = "fast",
                                threads = 2L))
      })
    }
  }
  # importance sampling: Black-Scholes with its closed-form shifts, Heston
  # with the recorded most-likely-path shifts
  for (m in names(models)) {
    for (o in c(grid, "touch_up_cont", "touch_down_cont_hit", "no_touch_up")) {
      local({
        model <- models[[m]]
        option <- contracts[[o]]
        key <- paste(m, o, sep = "/")
        if (m %in% heston_names) {
          add(paste("is", key, sep = "/"), 4L,
              function() price_is(option, model, n = 4000L, shift = shifts[[key]]))
        } else {
          add(paste("is", key, sep = "/"), 4L, function() price_is(option, model, n = 4000L))
          add(paste("is_fast", key, sep = "/"), 5L,
              function() price_is(option, model, n = 4000L, rng = "fast", threads = 2L))
        }
      })
    }
  }
  # splitting: the grid scores, the fast generator, sensitivities, substeps
  for (m in c("bs", "qe", "euler")) {
    for (o in grid) {
      for (score in c("probability", "statistic")) {
        local({
          model <- models[[m]]
          option <- contracts[[o]]
          score <- score
          add(paste("ams", score, m, o, sep = "/"), 6L,
              function() price_ams(option, model, n = 200L, score = score))
        })
      }
    }
  }
  for (m in c("bs", "calibrated")) {
    for (o in names(contracts)) {
      local({
        model <- models[[m]]
        option <- contracts[[o]]
        add(paste("ams_fast", m, o, sep = "/"), 7L,
            function() price_ams(option, model, n = 300L, rng = "fast", threads = 2L))
      })
    }
  }
  for (m in c("bs", "qe", "calibrated")) {
    for (o in c("terminal_above", "touch_up", "touch_down_cont", "average_below", "range")) {
      local({
        model <- models[[m]]
        option <- contracts[[o]]
        add(paste("ams_sens", m, o, sep = "/"), 8L,
            function() price_ams(option, model, n = 300L, sensitivities = TRUE))
        add(paste("mc_sens", m, o, sep = "/"), 9L,
            function() price_mc(option, model, n = 3000L, sensitivities = TRUE))
      })
    }
  }
  for (o in c("terminal_above", "touch_up", "touch_down_cont_hit")) {
    local({
      option <- contracts[[o]]
      add(paste("is_sens/bs", o, sep = "/"), 10L,
          function() price_is(option, models$bs, n = 3000L, sensitivities = TRUE))
    })
  }
  coarse <- digital_option("terminal", "above", 130, maturity = 0.5, steps = 5L)
  add("ams_substeps/bs/coarse", 11L, function() price_ams(coarse, models$bs, n = 200L))
  add("ams_substeps3/bs/coarse", 11L, function() price_ams(coarse, models$bs, n = 200L,
                                                            substeps = 3L))
  # ladders
  ladder_cases <- list(
    list(m = "bs", o = "terminal_above", strikes = c(120, 135, 150)),
    list(m = "bs", o = "touch_up", strikes = c(125, 140, 150)),
    list(m = "bs", o = "touch_up_hit", strikes = c(130, 150)),
    list(m = "fx", o = "touch_down_cont", strikes = c(85, 70)),
    list(m = "bs", o = "no_touch_up", strikes = c(130, 140)),
    list(m = "qe", o = "terminal_below", strikes = c(85, 70)),
    list(m = "calibrated", o = "touch_up_cont", strikes = c(130, 150)),
    list(m = "euler", o = "average_above", strikes = c(110, 125)))
  for (l in ladder_cases) {
    local({
      l <- l
      add(paste("ladder", l$m, l$o, sep = "/"), 12L,
          function() price_ladder(contracts[[l$o]], models[[l$m]], strikes = l$strikes,
                                  n = 300L))
      add(paste("ladder_fast", l$m, l$o, sep = "/"), 13L,
          function() price_ladder(contracts[[l$o]], models[[l$m]], strikes = l$strikes,
                                  n = 300L, rng = "fast", threads = 2L))
    })
  }
  # replicates
  add("ams_replicates/bs/touch_up", 14L,
      function() price_ams(contracts$touch_up, models$bs, n = 100L, replicates = 3L))
  add("mc_replicates/qe/terminal_below", 15L,
      function() price_mc(contracts$terminal_below, models$qe, n = 2000L, conditional = FALSE,
                          replicates = 3L))
  add("is_replicates/bs/average_above", 16L,
      function() price_is(contracts$average_above, models$bs, n = 2000L, replicates = 3L))
  # closed forms
  for (o in setdiff(names(contracts), c("average_above", "average_below", "range"))) {
    local({
      option <- contracts[[o]]
      add(paste("closed", "bs", o, sep = "/"), 17L, function() closed_form(option, models$bs))
      add(paste("closed", "fx", o, sep = "/"), 17L, function() closed_form(option, models$fx))
    })
  }
  for (m in c("qe", "calibrated")) {
    for (o in c("terminal_above", "terminal_below")) {
      local({
        model <- models[[m]]
        option <- contracts[[o]]
        add(paste("closed", m, o, sep = "/"), 17L, function() closed_form(option, model))
      })
    }
  }
  add("closed_sens/bs/touch_up_cont", 17L,
      function() closed_form(contracts$touch_up_cont, models$bs, sensitivities = TRUE))
  add("closed_sens/qe/terminal_below", 17L,
      function() closed_form(contracts$terminal_below, models$qe, sensitivities = TRUE))
  add("closed_strikes/bs/terminal_above", 17L,
      function() closed_form(contracts$terminal_above, models$bs, strike = c(120, 140)))
  # a table of contracts
  add("table/ams/bs", 18L, function() {
    price_ams(contract_grid(contracts$touch_up, strike = c(130, 150), maturity = c(0.5, 1)),
              models$bs, n = 100L)
  })
  # paths and the core routines
  for (m in names(models)) {
    local({
      model <- models[[m]]
      add(paste("paths", m, sep = "/"), 19L,
          function() simulate_paths(model, n = 3L, maturity = 0.5, steps = 6L))
    })
  }
  for (model in 1:4) {
    local({
      model <- model
      rho <- if (model == 1L) NULL else -0.5
      add(paste0("core/simulate_AMS/", model), 20L, function() {
        .Call("_corvane_simulate_AMS", model, 4L, 1, 5L, 0.01, 0.2, 100, rho, 1L, 0.04,
              PACKAGE = "corvane")
      })
      for (type in c(1L, 4L, 5L)) {
        local({
          type <- type
          add(paste0("core/AMS/", model, "/", type), 21L, function() {
            strike <- c(130, 0, 0, 85, 140)[type]
            .Call("_corvane_AMS", model, type, 2L, 100L, 1, 20L, 0.01, 0.2, 100, rho, 0L, 0.04,
                  if (type %% 2L == 1L) strike else -strike, strike, 10L, PACKAGE = "corvane")
          })
        })
      }
    })
  }
  cases
}

# The result of a case, from its seed.
frozen_run <- function(case) {
  set.seed(case$seed)
  frozen_values(suppressWarnings(case$call()))
}

# The Heston shifts that the table's importance sampling takes, as the
# search found them when the table was made.
frozen_shift_keys <- function() {
  contracts <- c("terminal_above", "terminal_below", "average_above", "average_below",
                 "touch_up", "touch_down", "touch_up_cont", "touch_down_cont_hit",
                 "no_touch_up")
  as.vector(outer(c("qe", "calibrated", "euler", "milstein"), contracts, paste, sep = "/"))
}
