# The Heston PDE of closed_form() (R/heston_pde.R, src/heston_pde.cpp):
# its error against independent references, its own error estimate and
# status, and its time; beside it QuantLib's finite-difference Heston
# barrier engines (Debian's quantlib-python, through
# bench/heston_pde_quantlib.py; benchmarks only) on the same contracts.
#
#   Rscript bench/heston_pde.R                 # with QuantLib where it is installed
#   Rscript bench/heston_pde.R --quantlib=no
#   Rscript bench/heston_pde.R --quantlib-seconds=20
#   Rscript bench/heston_pde.R --settings      # and equal against graded time steps
#   Rscript bench/heston_pde.R --dense         # and, on barriers watched at 15 dates or
#                                              # more, the time grid fixed by the dates
#                                              # against one refined with the grids
#   Rscript bench/heston_pde.R --simulation    # and long plain Monte Carlo on skewed
#                                              # barriers, kept for the tests
#
# The references: the Heston transform (closed_form() of a terminal
# digital) for the PDE on terminal digitals; the Black-Scholes closed forms
# for barriers under a Heston model whose variance is constant up to
# O(xi^2) (xi 1e-4, rho 0, v0 = theta = 0.2^2), where Heston's own effect
# is of relative size 1e-7 or less. On Heston barriers with a skew (xi 0.5,
# rho -0.7) there is no closed form: the PDE's price is put beside
# QuantLib's finest grid.
#
# QuantLib runs on the grids (t, x, v) = (25, 50, 25) times 1, 2, 4, ...
# (its modified Craig-Sneyd scheme with 2 damping steps) until a grid meets
# the PDE's error or the next one would take more than --quantlib-seconds
# (each grid about 8 times the one before). "QuantLib to match" is the CPU
# time of its first grid whose error is at most the PDE's; where none is,
# the time of its finest grid, with its error, is a lower bound.
source("bench/helpers.R")
source("bench/tables.R")

arguments <- commandArgs(trailingOnly = TRUE)
argument <- function(name, default) {
  given <- sub(sprintf("^--%s=", name), "", grep(sprintf("^--%s=", name), arguments, value = TRUE))
  if (length(given)) given[1] else default
}
python <- Sys.getenv("CORVANE_QUANTLIB_PYTHON", "/usr/bin/python3")
use_quantlib <- argument("quantlib", "yes") != "no" &&
  identical(suppressWarnings(system2(python, c("-c", shQuote("import QuantLib")),
                                     stdout = FALSE, stderr = FALSE)), 0L)
quantlib_seconds <- as.numeric(argument("quantlib-seconds", "20"))
compare_settings <- "--settings" %in% arguments
compare_dense <- "--dense" %in% arguments
simulate <- "--simulation" %in% arguments
options(width = 250)

flat <- heston(spot = 100, rate = 0.02, v0 = 0.04, theta = 0.04, kappa = 2, xi = 1e-4, rho = 0,
               dividend = 0.01)
flat_bs <- black_scholes(spot = 100, rate = 0.02, sigma = 0.2, dividend = 0.01)
skewed <- heston(spot = 100, rate = 0.02, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.05, xi = 0.5,
                 dividend = 0.01)

# A contract: its label, model, option, reference price (NA: none) and its
# form in QuantLib's engines (NA: not priced there).
pde_case <- function(label, model, option, reference, quantlib = NA_character_) {
  list(label = label, model = model, option = option, reference = reference, quantlib = quantlib)
}
continuous <- function(statistic, side, strike, payment = "expiry") {
  digital_option(statistic, side, strike, maturity = 1, monitoring = "continuous", payment = payment)
}
transform_price <- function(option) closed_form(option, skewed)$price
limit_price <- function(option) closed_form(option, flat_bs)$price

cases <- list()
for (spec in list(list("above", 130), list("above", 150), list("above", 200), list("below", 60),
                  list("below", 40))) {
  option <- digital_option("terminal", spec[[1]], spec[[2]], maturity = 1)
  cases[[length(cases) + 1]] <- pde_case(sprintf("terminal %s %g", spec[[1]], spec[[2]]), skewed,
                                         option, transform_price(option))
}
limit_cases <- list(
  list("one-touch up 160, at hit", continuous("maximum", "above", 160, "hit"), "touch_hit_up"),
  list("one-touch up 250, at hit", continuous("maximum", "above", 250, "hit"), "touch_hit_up"),
  list("one-touch down 60, at hit", continuous("minimum", "below", 60, "hit"), "touch_hit_down"),
  list("no-touch down 80", continuous("minimum", "above", 80), "no_touch_down"),
  list("double no-touch 85-120", continuous("range", "inside", c(85, 120)), "range"),
  list("double no-touch 95-105", continuous("range", "inside", c(95, 105)), "range"),
  list("one-touch up 130, 12 dates", digital_option("maximum", "above", 130, 1, 12), NA),
  list("no-touch down 80, 52 dates", digital_option("minimum", "above", 80, 1, 52), NA),
  list("one-touch up 130, 252 dates", digital_option("maximum", "above", 130, 1, 252), NA),
  list("no-touch down 80, 252 dates", digital_option("minimum", "above", 80, 1, 252), NA))
for (spec in limit_cases) {
  cases[[length(cases) + 1]] <- pde_case(paste("BS limit", spec[[1]]), flat, spec[[2]],
                                         limit_price(spec[[2]]), spec[[3]])
}
skewed_cases <- list(
  list("one-touch up 160, at hit", continuous("maximum", "above", 160, "hit"), "touch_hit_up"),
  list("one-touch down 50, at hit", continuous("minimum", "below", 50, "hit"), "touch_hit_down"),
  list("no-touch down 80", continuous("minimum", "above", 80), "no_touch_down"),
  list("double no-touch 85-120", continuous("range", "inside", c(85, 120)), "range"),
  list("one-touch up 130, 52 dates", digital_option("maximum", "above", 130, 1, 52), NA),
  list("one-touch up 130, 252 dates", digital_option("maximum", "above", 130, 1, 252), NA),
  list("no-touch down 80, 252 dates", digital_option("minimum", "above", 80, 1, 252), NA))
for (spec in skewed_cases) {
  cases[[length(cases) + 1]] <- pde_case(paste("Heston", spec[[1]]), skewed, spec[[2]], NA_real_,
                                         spec[[3]])
}

# ----- the PDE -------------------------------------------------------------------
pde_row <- function(case) {
  run <- timed(suppressWarnings(if (case$option$statistic == "terminal") {
    corvane_ns$heston_pde_value(case$option, case$model)
  } else {
    closed_form(case$option, case$model)
  }))
  value <- run$value
  list(price = value$price, estimate = value$details$error_estimate, status = value$status,
       grid = value$details$grid, cpu = run$cpu)
}

# ----- QuantLib ----------------------------------------------------------------------
quantlib_solve <- function(case, size) {
  model <- case$model
  barriers <- if (case$option$statistic == "range") case$option$strike
              else if (case$option$statistic == "maximum") c(0, case$option$strike)
              else c(case$option$strike, 0)
  row <- data.frame(id = 1, kind = case$quantlib, lower = barriers[1], upper = barriers[2],
                    maturity = case$option$maturity, spot = model$spot, rate = model$rate,
                    dividend = model$dividend, v0 = model$v0, kappa = model$kappa,
                    theta = model$theta, xi = model$xi, rho = model$rho,
                    t = size[1], x = size[2], v = size[3])
  input <- tempfile(fileext = ".csv")
  on.exit(unlink(input))
  utils::write.csv(row, input, row.names = FALSE, quote = FALSE)
  out <- system2(python, "bench/heston_pde_quantlib.py", stdin = input, stdout = TRUE)
  utils::read.csv(text = out)
}

# QuantLib's grids for a case until one meets `error` against `reference`
# or the next would take too long.
quantlib_rows <- function(case, reference, error) {
  solves <- list()
  for (k in 2^(0:5)) {
    solve <- quantlib_solve(case, c(25, 50, 25) * k)
    solves[[length(solves) + 1]] <- solve
    if (!is.na(reference) && !is.na(error) && abs(solve$price - reference) <= error) break
    if (solve$seconds * 8 > quantlib_seconds) break
  }
  do.call(rbind, solves)
}

format_error <- function(x) ifelse(is.na(x), "", formatC(x, format = "e", digits = 1))

cat(sprintf("Heston PDE (closed_form()), %s; QuantLib %s\n\n", format(Sys.time(), "%Y-%m-%d"),
            if (use_quantlib) "FdHestonBarrierEngine / FdHestonDoubleBarrierEngine (modified Craig-Sneyd)"
            else "not run"))
rows <- list()
for (case in cases) {
  pde <- pde_row(case)
  error <- if (is.na(case$reference)) NA_real_ else abs(pde$price - case$reference) / case$reference
  ql <- NULL
  if (use_quantlib && !is.na(case$quantlib)) {
    reference <- if (is.na(case$reference)) NA_real_ else case$reference
    ql <- quantlib_rows(case, reference, abs(pde$price - reference))
  }
  ql_finest <- if (is.null(ql)) NULL else ql[nrow(ql), ]
  ql_error <- if (is.null(ql) || is.na(case$reference)) NA_real_
              else abs(ql_finest$price - case$reference) / case$reference
  matched <- !is.na(ql_error) && ql_error <= error
  ql_time <- if (is.null(ql)) NA_real_ else ql_finest$seconds
  rows[[length(rows) + 1]] <- data.frame(
    contract = case$label, P = signif(pde$price, 4),
    pde_error = format_error(error), pde_estimate = format_error(pde$estimate / pde$price),
    status = pde$status, pde_seconds = round(pde$cpu, 2), pde_grid = pde$grid,
    ql_grid = if (is.null(ql)) "" else sprintf("%dx%dx%d", ql_finest$t, ql_finest$x, ql_finest$v),
    ql_error = format_error(ql_error),
    ql_vs_pde = if (is.null(ql) || !is.na(case$reference)) "" else
      format_error(abs(ql_finest$price - pde$price) / pde$price),
    ql_seconds = if (is.null(ql)) "" else sprintf("%s%.2f", if (matched || is.na(case$reference)) "" else ">", ql_time),
    time_ratio = if (is.null(ql) || is.na(case$reference)) "" else
      sprintf("%s%.0f", if (matched) "" else ">", ql_time / pde$cpu),
    stringsAsFactors = FALSE)
  print(rows[[length(rows)]], row.names = FALSE)
  flush.console()
}
table <- do.call(rbind, rows)
cat("\n")
print(save_bench_table(table, "heston_pde"), row.names = FALSE)
cat(paste0("\npde_error: |PDE - reference| / reference; pde_estimate: the PDE's own relative error estimate;\n",
           "ql_error: QuantLib's finest grid's relative error; ql_vs_pde: its relative distance to the PDE's\n",
           "price where there is no reference; ql_seconds: CPU seconds of QuantLib's grid that matched the\n",
           "PDE's error (\">\": its finest grid, which did not); time_ratio: ql_seconds / pde_seconds.\n"))

# ----- equal against graded time steps ------------------------------------------------
# The time steps after the payoff gathered at its start (grading 2 up to a
# tenth of the interval) or equal (grading 1): the default grades them for
# terminal digitals and continuously watched barriers and keeps them equal
# between the dates of barriers watched at the grid dates (date_grading 1);
# here each of those contracts with the other choice as well.
if (compare_settings) {
  cat("\nGraded (2) against equal (1) time steps\n")
  setting_rows <- list()
  chosen <- grepl("dates|^Heston", vapply(cases, `[[`, "", "label"))
  for (case in cases[chosen]) {
    discrete <- case$option$monitoring == "discrete"
    for (grading in c(2, 1)) {
      settings <- corvane_ns$pde_settings
      if (discrete) settings$date_grading <- grading else settings$grading <- grading
      run <- timed(corvane_ns$heston_pde_value(case$option, case$model, settings = settings))
      value <- run$value
      setting_rows[[length(setting_rows) + 1]] <- data.frame(
        contract = case$label, grading = grading,
        default = grading == if (discrete) corvane_ns$pde_settings$date_grading else corvane_ns$pde_settings$grading,
        P = signif(value$price, 7),
        error = if (is.na(case$reference)) "" else format_error(abs(value$price - case$reference) / case$reference),
        estimate = format_error(value$details$error_estimate / value$price),
        status = value$status, levels = value$details$levels, seconds = round(run$cpu, 2))
    }
  }
  print(save_bench_table(do.call(rbind, setting_rows), "heston_pde_settings"), row.names = FALSE)
}

# ----- dense dates: the time grid fixed by the dates or refined -------------------------
# On barriers watched at dense dates (date_steps times the dates at least
# the coarsest grid's steps) the default fixes each interval's steps and
# refines in space alone, correcting the time grid's error apart;
# date_steps 0 refines the steps per interval with the grids, as before.
if (compare_dense) {
  cat("\nDense dates: time grid fixed by the dates (default) against refined with the grids\n")
  dense_rows <- list()
  chosen <- vapply(cases, function(case) {
    corvane_ns$pde_dense_dates(case$option, corvane_ns$pde_settings)
  }, logical(1))
  for (case in cases[chosen]) {
    for (date_steps in c(0L, corvane_ns$pde_settings$date_steps)) {
      settings <- utils::modifyList(corvane_ns$pde_settings, list(date_steps = date_steps))
      run <- timed(corvane_ns$heston_pde_value(case$option, case$model, settings = settings))
      value <- run$value
      dense_rows[[length(dense_rows) + 1]] <- data.frame(
        contract = case$label, time_grid = if (date_steps == 0) "refined" else "fixed",
        P = signif(value$price, 7),
        error = if (is.na(case$reference)) "" else format_error(abs(value$price - case$reference) / case$reference),
        estimate = format_error(value$details$error_estimate / value$price),
        status = value$status, order = signif(value$details$order, 3),
        levels = value$details$levels, grid = value$details$grid, seconds = round(run$cpu, 2))
      print(dense_rows[[length(dense_rows)]], row.names = FALSE)
      flush.console()
    }
  }
  print(save_bench_table(do.call(rbind, dense_rows), "heston_pde_dense"), row.names = FALSE)
}

# ----- long simulation on skewed barriers ------------------------------------------------
# Plain Monte Carlo of the QE scheme on the dates of barriers watched at 52
# dates (the scheme steps from date to date), 2e7 paths each: a reference
# independent of any grid, to its standard error (about 0.1% relative),
# kept in tests/testthat/fixtures/heston_pde_simulation.rds for the tests.
if (simulate) {
  paths <- as.numeric(argument("paths", "2e7"))
  simulated <- list(
    list(label = "Heston one-touch up 130, 52 dates",
         option = digital_option("maximum", "above", 130, maturity = 1, steps = 52)),
    list(label = "Heston one-touch down 60, 52 dates, at hit",
         option = digital_option("minimum", "below", 60, maturity = 1, steps = 52, payment = "hit")),
    list(label = "Heston double no-touch 80-125, 52 dates",
         option = digital_option("range", "inside", c(80, 125), maturity = 1, steps = 52)))
  cat(sprintf("\nPlain Monte Carlo (QE, %g paths) against the PDE on skewed barriers at 52 dates\n", paths))
  sim_rows <- list()
  for (k in seq_along(simulated)) {
    case <- simulated[[k]]
    set.seed(20261217 + k)
    mc <- timed(price_mc(case$option, skewed, n = paths, rng = "fast", threads = 4L))
    pde <- timed(suppressWarnings(closed_form(case$option, skewed)))
    sim_rows[[k]] <- data.frame(
      contract = case$label, statistic = case$option$statistic, side = case$option$side,
      lower = case$option$strike[1], upper = case$option$strike[length(case$option$strike)],
      steps = case$option$steps, payment = case$option$payment,
      mc = mc$value$price, mc_se = mc$value$std_error, mc_seconds = round(mc$wall, 1),
      pde = pde$value$price, pde_estimate = pde$value$details$error_estimate,
      pde_status = pde$value$status, pde_seconds = round(pde$cpu, 2),
      gap_in_se = round((pde$value$price - mc$value$price) / mc$value$std_error, 2),
      stringsAsFactors = FALSE)
    print(sim_rows[[k]][, c("contract", "mc", "mc_se", "pde", "pde_estimate", "pde_status",
                            "gap_in_se", "mc_seconds", "pde_seconds")], row.names = FALSE)
  }
  reference <- do.call(rbind, sim_rows)
  reference$paths <- paths
  attr(reference, "model") <- unclass(skewed)
  saveRDS(reference, "tests/testthat/fixtures/heston_pde_simulation.rds")
  cat("written: tests/testthat/fixtures/heston_pde_simulation.rds\n")
}
