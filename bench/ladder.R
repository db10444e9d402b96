# A ladder of ten rungs, from P about 1e-2 to 1e-8, priced three ways:
#   ladder     one price_ladder() run for all ten rungs, with the ladder score
#              (the default) and with the deepest rung's conditional score
#   separate   ten price_ams() runs, one per rung, each with its own
#              conditional score
#   IS         ten price_is() runs, one per rung (the shift computed in each)
# on the Black-Scholes one-touch (maximum above, 252 steps, discrete) and the
# Heston QE terminal digital below (rho -0.7, v0 0.04, 50 steps).
#
# From independent runs (never the reported error), per rung and way:
#   relsd   relative standard deviation of one run's price (sd / P)
#   z       (mean of the runs - reference) / (their sd / sqrt(runs)); the
#           reference is the closed form: the exact discretely watched
#           one-touch, and for Heston the continuous model's price, which
#           the 50-step QE grid sits about 1.5% below
#   eff     1 / (relsd^2 x CPU seconds of the run that priced the rung): a
#           ladder run prices every rung, so its rungs share its time
# and for the whole ladder, 1 / (worst rung's relsd^2 x the CPU seconds of
# everything that priced the ten rungs): one ladder run, or the ten runs of
# the other two ways; "over separate" divides by the separate runs' figure,
# the ratio of the two ways' times to the same worst-rung error.
# Run by hand: Rscript bench/ladder.R          (about 10 minutes)
#              Rscript bench/ladder.R quick    (fewer runs; about 3 minutes)
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(corvane)
source("bench/tables.R")

quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
runs <- if (quick) 20L else 60L
n <- 300L               # particles of every splitting run
is_paths <- 5000L       # paths of every importance-sampling run
probabilities <- 10^-seq(2, 8, length.out = 10)

with_strike <- function(option, strike) {
  option$strike <- strike
  option
}

# The strike at which the contract's closed form, undiscounted, is P.
strike_at <- function(option, model, P, interval) {
  undiscounted <- function(strike) {
    closed_form(with_strike(option, strike), model)$price * exp(model$rate * option$maturity)
  }
  exp(uniroot(function(x) log(undiscounted(exp(x))) - log(P), log(interval), tol = 1e-10)$root)
}

cpu_seconds <- function(expr) {
  started <- proc.time()
  value <- force(expr)
  used <- proc.time() - started
  list(value = value, seconds = sum(used[c("user.self", "sys.self")]))
}

# `price(seed)` over the runs: per rung the prices (rungs x runs) and the
# mean CPU seconds of one call.
independent_runs <- function(price) {
  calls <- lapply(seq_len(runs), function(seed) {
    set.seed(seed)
    cpu_seconds(suppressWarnings(price()))
  })
  list(prices = vapply(calls, function(call) call$value, numeric(length(calls[[1]]$value))),
       seconds = mean(vapply(calls, `[[`, numeric(1), "seconds")))
}

# Each rung's row of one way: relsd, z, eff.
way_rows <- function(way, label, truth, seconds) {
  relsd <- apply(way$prices, 1, sd) / truth
  z <- (rowMeans(way$prices) - truth) / (apply(way$prices, 1, sd) / sqrt(runs))
  data.frame(way = label, rung = seq_along(truth), P = signif(truth, 2), relsd = round(relsd, 3),
             z = round(z, 2), eff = signif(1 / (relsd^2 * seconds), 3))
}

bench_ladder <- function(name, file, option, model, interval) {
  strikes <- vapply(probabilities, function(P) strike_at(option, model, P, interval), numeric(1))
  truth <- vapply(strikes, function(k) closed_form(with_strike(option, k), model)$price, numeric(1))
  ladder <- function(score) independent_runs(function() {
    price_ladder(option, model, strikes, n = n, score = score)$price
  })
  # each rung's runs on seeds of their own, one call per rung and seed
  per_rung <- function(price_one) {
    rungs <- lapply(strikes, function(k) independent_runs(function() price_one(with_strike(option, k))$price))
    list(prices = do.call(rbind, lapply(rungs, `[[`, "prices")),
         seconds = vapply(rungs, `[[`, numeric(1), "seconds"))
  }
  ways <- list(`ladder (ladder score)` = ladder("ladder"),
               `ladder (deepest rung's score)` = ladder("conditional"),
               separate = per_rung(function(o) price_ams(o, model, n = n)),
               IS = per_rung(function(o) price_is(o, model, n = is_paths)))
  rows <- do.call(rbind, Map(function(way, label) way_rows(way, label, truth, way$seconds),
                             ways, names(ways)))
  whole <- vapply(ways, function(way) {
    1 / (max((apply(way$prices, 1, sd) / truth)^2) * sum(way$seconds))
  }, numeric(1))
  cat(sprintf("\n== %s: strikes %s\n", name, paste(signif(strikes, 5), collapse = ", ")))
  print(save_bench_table(rows, file), row.names = FALSE)
  cat("\nwhole ladder (worst rung, all the time spent on the ten rungs):\n")
  print(save_bench_table(data.frame(way = names(ways),
                   seconds = signif(vapply(ways, function(way) sum(way$seconds), numeric(1)), 3),
                   worst_relsd = round(vapply(ways, function(way) max(apply(way$prices, 1, sd) / truth),
                                              numeric(1)), 3),
                   eff = signif(whole, 3), over_separate = round(whole / whole[["separate"]], 2)), paste0(file, "_whole")),
        row.names = FALSE)
}

cat(sprintf("%d runs per way, splitting n %d (K n/10), importance sampling %d paths; CPU seconds\n",
            runs, n, is_paths))
bench_ladder("Black-Scholes one-touch, maximum above, 252 steps", "ladder_touch",
             digital_option("maximum", "above", 150, steps = 252L),
             black_scholes(spot = 100, rate = 0.01, sigma = 0.2), c(101, 1000))
bench_ladder("Heston QE terminal below, 50 steps", "ladder_heston",
             digital_option("terminal", "below", 50, steps = 50L),
             heston(spot = 100, rate = 0.01, v0 = 0.04, rho = -0.7), c(1, 99))
