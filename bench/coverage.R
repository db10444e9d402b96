# Coverage of splitting's 95% intervals, normal against log scale, from
# independent runs of price_ams() with its default settings (conditional
# score, K = n / 10) on Black-Scholes (spot 100, rate 0.01, sigma 0.2,
# maturity 1) terminal and one-touch digitals whose probability is 1e-5 or
# 1e-6, on the default 252 steps, and at 1e-5 on 20 steps too. A miss
# "below" is an interval wholly below the true price, "above" one wholly
# above it, "none" a result without an interval (its status not ok); a
# calibrated interval misses 2.5% each way. Single runs are seeds
# 1, 2, ...; replicated results (10 or 30 replicates of n 100, Student t on
# R - 1 df on either scale) are seeds 100001, 100002, ...
# Run by hand after setup, on as many cores as given (default 2):
#   Rscript bench/coverage.R            # the full table: 11 minutes on 2
#                                       # free cores, 29 at a load of 4-8
#   Rscript bench/coverage.R quick      # a tenth of the seeds
#   Rscript bench/coverage.R cores=1
# The spread against the reported error of every method (see below):
#   Rscript bench/coverage.R parts=splitting,sensitivities,ladder,others,targets [quick]
# (targets: price_digital() at 5%, also the last rows of others)
# (quick: about 2 minutes for splitting and 1 for the rest on 2 cores; the
# full splitting part about 15, most of it the n 10000 cells)
.libPaths(c(normalizePath(Sys.getenv("CORVANE_LIB", ".lib")), .libPaths()))
library(corvane)
source("bench/tables.R")
options(width = 120)

model <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
discount <- exp(-model$rate)

# The contract of `statistic` whose undiscounted probability is `p`, with its
# exact price: the closed form for the terminal digital, the discrete
# monitoring recursion for the one-touch.
contract_at <- function(statistic, p, steps = 252L) {
  probability <- function(strike) {
    if (statistic == "terminal") {
      closed_form(digital_option("terminal", "above", strike), model)$details$probability
    } else {
      corvane:::one_touch_discrete_probability(100, strike, model$rate, model$sigma,
                                               maturity = 1, steps = steps)
    }
  }
  log_strike <- stats::uniroot(function(x) log(probability(exp(x))) - log(p),
                               c(log(101), log(1000)), tol = 1e-10)$root
  strike <- exp(log_strike)
  list(label = sprintf("%s %.0e, %d steps", if (statistic == "terminal") "terminal" else "one-touch",
                       p, steps),
       option = digital_option(statistic, "above", strike, steps = steps),
       price = discount * probability(strike))
}

# The table the benchmarks vignette reads: per contract at 252 steps, the
# coverage (%) of one run's normal and log-scale intervals at n 100 with
# their misses below and above, and of 10 and 30 replicates'.
vignette_coverage <- function(table, cases) {
  percent <- function(x) as.numeric(sub("%.*", "", x))
  do.call(rbind, lapply(cases, function(case) {
    contract <- case[[1]]
    rows <- table[table$contract == contract$label & table$n == 100L, ]
    cell <- function(replicates, type) rows[rows$replicates == replicates & rows$interval == type, ]
    single <- function(type) {
      r <- cell(1L, type)
      stats::setNames(c(percent(r$coverage), r$below, r$above),
                      paste0("single_", type, c("", "_below", "_above")))
    }
    replicated <- function(replicates) {
      stats::setNames(c(percent(cell(replicates, "normal")$coverage),
                        percent(cell(replicates, "log")$coverage)),
                      paste0("replicates_", replicates, c("_normal", "_log")))
    }
    data.frame(contract = sub(" .*", "", contract$label),
               P = signif(contract$price / discount, 1),
               as.list(c(single("normal"), single("log"), replicated(10L), replicated(30L))))
  }))
}

# Misses and widths of both interval types of one result; a result that is
# not ok has no interval, which counts as `none` (and as a miss).
interval_record <- function(result, truth) {
  unlist(lapply(c(normal = "normal", log = "log"), function(type) {
    ci <- confint(result, type = type)
    c(below = isTRUE(ci[2] < truth), above = isTRUE(ci[1] > truth), none = anyNA(ci),
      width = (ci[2] - ci[1]) / truth)
  }))
}

# Coverage of both interval types over `seeds`, one price_ams() call each.
coverage <- function(contract, seeds, n, replicates, cores) {
  records <- parallel::mclapply(seeds, function(seed) {
    set.seed(seed)
    interval_record(price_ams(contract$option, model, n = n, replicates = replicates),
                    contract$price)
  }, mc.cores = cores)
  records <- do.call(rbind, records)
  do.call(rbind, lapply(c("normal", "log"), function(type) {
    below <- sum(records[, paste0(type, ".below")])
    above <- sum(records[, paste0(type, ".above")])
    none <- sum(records[, paste0(type, ".none")])
    covered <- 1 - (below + above + none) / length(seeds)
    data.frame(contract = contract$label, n = n, replicates = replicates,
               runs = length(seeds), interval = type,
               coverage = sprintf("%.1f%% +- %.1f", 100 * covered,
                                  100 * sqrt(covered * (1 - covered) / length(seeds))),
               below = below, above = above, none = none,
               width = signif(mean(records[, paste0(type, ".width")], na.rm = TRUE), 2))
  }))
}

# ---- Spread against reported error, every method -------------------------------
# Each cell: independent runs (seeds first, first + 1, ...) of one call; for
# each result its estimate, reported standard error and 95% interval (the
# method's own). spread/se is the standard deviation of the estimates over
# the mean reported standard error (1 when the error is right), coverage the
# share of intervals holding the true price, and the misses below:above. For
# splitting the genealogical standard error (details) gives a second row,
# "genealogical", with the log-scale interval it would have had. `skewed` is
# the share of results flagged "skewed" (a ladder rung whose price rests on
# paths that fell back from deeper rungs, see price_ladder()); coverage
# counts them as misses (no interval), spread/se leaves them out.

# The figures of one cell from a list of results (corvane_price) and the truth.
cell_figures <- function(label, results, truth, value = function(r) r$price,
                         error = function(r) r$std_error, interval = function(r) r$conf_int) {
  estimate <- vapply(results, value, numeric(1))
  se <- vapply(results, error, numeric(1))
  ends <- vapply(results, function(r) as.numeric(interval(r)), numeric(2))
  below <- sum(ends[2, ] < truth, na.rm = TRUE)
  above <- sum(ends[1, ] > truth, na.rm = TRUE)
  none <- sum(is.na(ends[1, ]))
  runs <- length(results)
  covered <- 1 - (below + above + none) / runs
  row <- data.frame(cell = label, runs = runs,
             spread_se = signif(stats::sd(estimate) / mean(se, na.rm = TRUE), 3),
             coverage = sprintf("%.1f%% +- %.1f", 100 * covered, 100 * sqrt(covered * (1 - covered) / runs)),
             misses = sprintf("%d:%d", below, above), none = none,
             bias_se = signif((mean(estimate) - truth) / (stats::sd(estimate) / sqrt(runs)), 2),
             skewed = sprintf("%.1f%%", 100 * mean(vapply(results, function(r) {
               identical(r$status, "skewed")
             }, logical(1)))))
  message(paste(format(row), collapse = "  "))  # progress, as each cell ends
  row
}

# Splitting's three rows: the reported (corrected) error, the same scaled by
# F / (F - 1) for its F families (a small-sample variant, measured and not
# adopted: it brings spread/se at n 100 to 1 but, with the interval's t on
# F - 1 df, over-covers), and the genealogical one.
splitting_rows <- function(label, results, truth) {
  genealogical <- function(r) r$details$genealogical_std_error
  scaled <- function(r) {
    families <- families_of(r)
    r$std_error * if (is.na(families) || families < 2) 1 else sqrt(families / (families - 1))
  }
  rbind(cell_figures(paste(label, "corrected"), results, truth),
        cell_figures(paste(label, "corrected x sqrt(F / (F - 1))"), results, truth, error = scaled,
                     interval = t_log_interval(scaled)),
        cell_figures(paste(label, "genealogical"), results, truth, error = genealogical,
                     interval = function(r) corvane:::log_scale_ends(r$price, 1.959964 * genealogical(r))))
}

# A splitting result's families: a ladder rung's paying ones, else the
# surviving ones.
families_of <- function(r) {
  if (is.null(r$details$paying_families)) r$details$families else r$details$paying_families
}

# The reported interval's form (log scale, Student t on the families less
# one) around another standard error.
t_log_interval <- function(error) {
  function(r) {
    families <- families_of(r)
    z <- if (is.na(families) || families < 2) stats::qnorm(0.975) else stats::qt(0.975, families - 1)
    corvane:::log_scale_ends(r$price, z * error(r))
  }
}

runs_of <- function(seeds, cores, call) {
  parallel::mclapply(seeds, function(seed) {
    set.seed(seed)
    suppressWarnings(call())
  }, mc.cores = cores)
}

# Single splitting runs at n and K / n over a grid, on the terminal and the
# one-touch at 1e-5, the three scores on the terminal digital, and the
# double no-touch.
splitting_cells <- function(share, cores) {
  terminal <- contract_at("terminal", 1e-5)
  touch <- contract_at("maximum", 1e-5)
  grid <- expand.grid(n = c(100L, 1000L), kappa = c(0.01, 0.1, 0.5), stringsAsFactors = FALSE)
  grid <- rbind(grid, data.frame(n = 10000L, kappa = 0.1))
  rows <- NULL
  for (contract in list(terminal, touch)) {
    for (i in seq_len(nrow(grid))) {
      n <- grid$n[i]
      K <- max(1L, as.integer(round(grid$kappa[i] * n)))
      runs <- ceiling(share * if (n >= 10000L) 100 else if (n >= 1000L) 300 else 1000)
      results <- runs_of(seq_len(runs), cores, function() price_ams(contract$option, model, n = n, K = K))
      rows <- rbind(rows, splitting_rows(sprintf("%s n %d K %d", contract$label, n, K), results,
                                         contract$price))
    }
  }
  for (score in c("probability", "statistic")) {
    results <- runs_of(seq_len(ceiling(share * 1000)), cores,
                       function() price_ams(terminal$option, model, n = 100L, score = score))
    rows <- rbind(rows, splitting_rows(sprintf("%s n 100 %s score", terminal$label, score),
                                       results, terminal$price))
  }
  range <- digital_option("range", strike = c(94.25, 106.10), monitoring = "continuous")
  range_price <- closed_form(range, model)$price
  results <- runs_of(seq_len(ceiling(share * 300)), cores,
                     function() price_ams(range, model, n = 1000L))
  rows <- rbind(rows, splitting_rows("double no-touch 94.25/106.10 n 1000", results, range_price))
  rows
}

# Splitting's delta and vega on the terminal digital at 1e-5 against the
# closed form's.
sensitivity_cells <- function(share, cores) {
  terminal <- contract_at("terminal", 1e-5)
  exact <- closed_form(terminal$option, model, sensitivities = TRUE)$sensitivities
  results <- runs_of(seq_len(ceiling(share * 400)), cores,
                     function() price_ams(terminal$option, model, n = 1000L, sensitivities = TRUE))
  do.call(rbind, lapply(c("delta", "vega"), function(name) {
    row <- match(name, rownames(exact))
    if (is.na(row)) row <- if (name == "delta") 1L else 3L
    value <- function(r) r$sensitivities$estimate[row]
    error <- function(r) r$sensitivities$std_error[row]
    genealogical <- function(r) r$sensitivities$genealogical_std_error[row]
    normal <- function(se) function(r) value(r) + c(-1, 1) * 1.959964 * se(r)
    rbind(cell_figures(paste(terminal$label, name, "n 1000 corrected"), results,
                       exact$estimate[row], value, error, normal(error)),
          cell_figures(paste(terminal$label, name, "n 1000 genealogical"), results,
                       exact$estimate[row], value, genealogical, normal(genealogical)))
  }))
}

# The terminal ladder 157.7 ... 280.1 on 252 steps (P 1e-2 ... 1e-7), one
# run and ten replicates.
ladder_cells <- function(share, cores) {
  strikes <- c(157.7, 186.5, 213.9, 240.6, 266.9, 280.1)
  option <- digital_option("terminal", "above", max(strikes))
  truth <- vapply(strikes, function(k) {
    closed_form(digital_option("terminal", "above", k), model)$price
  }, numeric(1))
  rows <- NULL
  for (replicates in c(1L, 10L)) {
    runs <- ceiling(share * if (replicates == 1L) 400 else 200)
    ladders <- runs_of(seq_len(runs) + if (replicates == 1L) 0L else 100000L, cores, function() {
      price_ladder(option, model, strikes = strikes, n = if (replicates == 1L) 1000L else 100L,
                   replicates = replicates)
    })
    for (s in seq_along(strikes)) {
      rungs <- lapply(ladders, function(l) attr(l, "results")[[s]])
      label <- sprintf("ladder rung %.1f, %d replicate%s", strikes[s], replicates,
                       if (replicates == 1L) "" else "s")
      rows <- rbind(rows, if (replicates == 1L) splitting_rows(label, rungs, truth[s])
                          else cell_figures(label, rungs, truth[s]))
    }
  }
  # the one-touch ladder 140 ... 220 on 50 steps (P 7e-2 ... 5e-5), one run of n 100
  touch_strikes <- c(140, 160, 180, 200, 220)
  touch <- digital_option("maximum", "above", max(touch_strikes), steps = 50L)
  touch_truth <- discount * vapply(touch_strikes, function(k) {
    corvane:::one_touch_discrete_probability(100, k, model$rate, model$sigma, maturity = 1, steps = 50L)
  }, numeric(1))
  ladders <- runs_of(seq_len(ceiling(share * 400)), cores, function() {
    price_ladder(touch, model, strikes = touch_strikes, n = 100L)
  })
  for (s in seq_along(touch_strikes)) {
    rungs <- lapply(ladders, function(l) attr(l, "results")[[s]])
    rows <- rbind(rows, splitting_rows(sprintf("one-touch ladder rung %g (50 steps), n 100", touch_strikes[s]),
                                       rungs, touch_truth[s]))
  }
  rows
}

# Plain Monte Carlo (an ordinary cell and one with a handful of hits),
# importance sampling, and price_digital() at a 5% target.
other_cells <- function(share, cores) {
  terminal <- contract_at("terminal", 1e-5)
  shallow <- digital_option("terminal", "above", 130)
  shallow_price <- closed_form(shallow, model)$price
  few <- digital_option("terminal", "above", 200)
  few_price <- closed_form(few, model)$price
  rbind(
    cell_figures("plain MC terminal 130, n 1e4", runs_of(seq_len(ceiling(share * 1000)), cores,
                 function() price_mc(shallow, model, n = 1e4)), shallow_price),
    cell_figures("plain MC terminal 200 (about 3 hits), n 1e5",
                 runs_of(seq_len(ceiling(share * 1000)), cores, function() price_mc(few, model, n = 1e5)),
                 few_price),
    cell_figures("importance sampling terminal 1e-5, n 2e4",
                 runs_of(seq_len(ceiling(share * 1000)), cores,
                         function() price_is(terminal$option, model, n = 2e4)), terminal$price),
    target_cells(share, cores, terminal))
}

# price_digital() at a 5% target as a simulation (exact = FALSE: these cells
# have closed forms): the Black-Scholes terminal at 1e-5, the high-xi Heston
# terminal below 1.96 on 50 steps (its reference the mean of 20 long
# importance-sampling runs on the same grid, seed 777) and the EUR/USD
# one-touch paid at hit.
target_cells <- function(share, cores, terminal) {
  hxi <- heston(spot = 100, rate = 0.01, v0 = 0.05, kappa = 1.5, theta = 0.06, xi = 0.8, rho = -0.7)
  crash <- digital_option("terminal", "below", 1.96, steps = 50L)
  set.seed(777)
  crash_price <- price_is(crash, hxi, n = 2e5, replicates = 20L)$price
  eurusd <- black_scholes(1.08, rate = 0.045, sigma = 0.07, dividend = 0.03)
  fx <- digital_option("maximum", "above", 1.38, maturity = 0.5, steps = 63L,
                       monitoring = "continuous", payment = "hit")
  cells <- list(list("Black-Scholes terminal 1e-5", terminal$option, model, terminal$price),
                list("high-xi Heston terminal below 1.96, 50 steps", crash, hxi, crash_price),
                list("FX one-touch 1.38 at hit", fx, eurusd, closed_form(fx, eurusd)$price))
  do.call(rbind, lapply(cells, function(cell) {
    cell_figures(paste("price_digital", cell[[1]], "rel_error 0.05"),
                 runs_of(seq_len(ceiling(share * 300)), cores,
                         function() price_digital(cell[[2]], cell[[3]], rel_error = 0.05, exact = FALSE)),
                 cell[[4]])
  }))
}

error_table <- function(parts, share, cores) {
  makers <- list(splitting = splitting_cells, sensitivities = sensitivity_cells,
                 ladder = ladder_cells, others = other_cells,
                 targets = function(share, cores) target_cells(share, cores, contract_at("terminal", 1e-5)))
  do.call(rbind, lapply(parts, function(part) makers[[part]](share, cores)))
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  share <- if ("quick" %in% args) 0.1 else 1
  cores <- as.integer(sub("cores=", "", grep("^cores=", args, value = TRUE)))
  if (!length(cores)) cores <- 2L
  parts <- grep("^parts=", args, value = TRUE)
  if (length(parts)) {
    started <- proc.time()[["elapsed"]]
    table <- error_table(strsplit(sub("parts=", "", parts), ",")[[1]], share, cores)
    print(table, row.names = FALSE)
    cat(sprintf("\n%.0f s on %d cores\n", proc.time()[["elapsed"]] - started, cores))
    quit(save = "no")
  }
  single <- data.frame(n = c(100L, 200L), replicates = 1L, runs = c(2000L, 1000L), first = 1L)
  replicated <- data.frame(n = 100L, replicates = c(10L, 30L), runs = c(400L, 200L),
                           first = 100001L)
  cases <- list(list(contract_at("terminal", 1e-5), rbind(single, replicated)),
                list(contract_at("maximum", 1e-5), rbind(single, replicated)),
                list(contract_at("terminal", 1e-6), rbind(single, replicated)),
                list(contract_at("maximum", 1e-6), rbind(single, replicated)),
                list(contract_at("terminal", 1e-5, steps = 20L), single),
                list(contract_at("maximum", 1e-5, steps = 20L), single))
  started <- proc.time()[["elapsed"]]
  table <- NULL
  for (case in cases) {
    contract <- case[[1]]
    plan <- case[[2]]
    cat(sprintf("%s: strike %.2f, price %.4g\n", contract$label, contract$option$strike,
                contract$price))
    for (i in seq_len(nrow(plan))) {
      seeds <- plan$first[i] - 1L + seq_len(ceiling(share * plan$runs[i]))
      table <- rbind(table, coverage(contract, seeds, plan$n[i], plan$replicates[i], cores))
    }
  }
  cat("\n")
  print(table, row.names = FALSE)
  cat(sprintf("\n%.0f s on %d cores\n", proc.time()[["elapsed"]] - started, cores))
  if (share == 1) save_bench_table(vignette_coverage(table, cases[1:4]), "coverage")
}
