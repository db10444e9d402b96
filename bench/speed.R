# Speed of the splitting estimator, printed as three tables in one run:
#   1. the compiled routine _corvane_AMS's time to a 10% relative error
#      against plain Monte Carlo (price_mc()),
#   2. the simulator _corvane_simulate_AMS against the floor of its draws,
#   3. price_ams()'s time against n (fixed K/n and fixed K) and against p,
#      with exponents.
# Ratios are taken within this one process; the machine may be shared, so
# each time is the total over repeated runs and CPU time is shown beside wall
# time. Run by hand from the package root (after tools/setup.sh):
#   Rscript bench/speed.R          # about a minute
#   Rscript bench/speed.R --quick  # about 10 seconds, fewer cases and runs
source("bench/helpers.R")
source("bench/tables.R")
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
options(width = 200)

S0 <- 100; t <- 1; p <- 252L; r <- 0.01; sigma <- 0.2
discount <- exp(-r * t)
bs <- black_scholes(spot = S0, rate = r, sigma = sigma)
qe <- heston(spot = S0, rate = r, v0 = 0.04, rho = -0.7)

# The compiled routine's codes for each contract (model: 1 Black-Scholes,
# 4 Heston QE; type: 1 terminal, 3 Asian, 5 maximum, all above), the same
# contract for the R interface, and three strikes near P 1e-4, 1e-6, 1e-8.
contracts <- list(
  "one-touch BS" = list(model = 1L, type = 5L, rho = NULL, statistic = "maximum", object = bs,
                        strikes = c(215, 258, 305)),
  "Asian BS" = list(model = 1L, type = 3L, rho = NULL, statistic = "average", object = bs,
                    strikes = c(156, 175, 192)),
  "one-touch QE" = list(model = 4L, type = 5L, rho = -0.7, statistic = "maximum", object = qe,
                        strikes = c(172, 200, 225)),
  "terminal BS" = list(model = 1L, type = 1L, rho = NULL, statistic = "terminal", object = bs,
                       strikes = c(208, 256, 304))
)
probability_target <- 0.5   # the probability score's target in table 1
runs <- if (quick) 6L else 20L
levels <- if (quick) 2L else 1:3
n_table1 <- 300L
K_table1 <- 30L

cat(sprintf("corvane speed benchmark (%s mode), S0 %g, t %g, p %d, r %g, sigma %g\n\n",
            if (quick) "quick" else "full", S0, t, p, r, sigma))

# ----- 1. time to a 10% relative error ----------------------------------------
# `score` 2 is the signed statistic (target the strike), 1 the probability.
compiled_args <- function(case, strike, score) {
  target <- if (score == 2L) strike else probability_target
  list(case$model, case$type, score, n_table1, t, p, r, sigma, S0, case$rho, 0L, 0.04,
       target, strike, K_table1)
}

# Independent runs from seeds 1..runs: their prices and the time of one.
independent_runs <- function(args) {
  out <- timed(vapply(seq_len(runs), function(seed) {
    set.seed(seed)
    do.call(.Call, c(list("_corvane_AMS"), args, PACKAGE = "corvane"))$price
  }, numeric(1)))
  list(prices = out$value, cpu = out$cpu / runs)
}

# Plain Monte Carlo's CPU seconds per path, from the package's price_mc() on
# the same contract (whole paths, but only the price at maturity for the
# terminal digital).
mc_seconds_per_path <- function(case) {
  paths <- if (case$type == 1L) 400000L else if (case$model == 4L) 40000L else 100000L
  option <- digital_option(case$statistic, "above", 150, t, p)
  set.seed(1)
  timed(price_mc(option, case$object, n = paths))$cpu / paths
}

table1 <- list()
for (name in names(contracts)) {
  case <- contracts[[name]]
  mc_path <- mc_seconds_per_path(case)
  for (level in levels) {
    strike <- case$strikes[level]
    for (score in 2:1) {
      res <- independent_runs(compiled_args(case, strike, score))
      P <- mean(res$prices) / discount
      rel <- sd(res$prices) / mean(res$prices)
      split_10 <- res$cpu * (rel / 0.1)^2
      mc_10 <- mc_path * (1 - P) / (P * 0.01)
      table1[[length(table1) + 1L]] <- data.frame(
        contract = name, strike = strike, score = if (score == 2L) "statistic" else "probability",
        P = signif(P, 3), rel_err_run = round(rel, 3), cpu_s_run = signif(res$cpu, 3),
        split_s_10pct = signif(split_10, 3), mc_s_10pct = signif(mc_10, 3),
        ratio = signif(mc_10 / split_10, 3),
        mc_baseline = if (case$type == 1L) "terminal only" else "full path")
    }
  }
}
cat(sprintf(paste0("1. CPU time to a 10%% relative standard error (from the spread of %d ",
                   "independent runs; splitting n %d, K %d; probability score to target %g)\n"),
            runs, n_table1, K_table1, probability_target))
print(save_bench_table(do.call(rbind, table1), "speed"), row.names = FALSE)
cat("\n")

# ----- 2. the simulator over the floor of its draws ---------------------------
# The fastest of a few calls on a large population, over the fastest time
# that R's rnorm() and runif() take for as many normals and uniforms (two
# normals a step under Heston, and QE's uniform).
simulator_over_floor <- function(model, n, rho, repeats = if (quick) 2L else 3L) {
  normals <- if (model == 1L) n * p else 2 * n * p
  uniforms <- if (model == 4L) n * p else 0
  best <- c(wall = Inf, cpu = Inf)
  floor <- c(wall = Inf, cpu = Inf)
  for (i in seq_len(repeats)) {
    set.seed(i)
    run <- timed(.Call("_corvane_simulate_AMS", model, n, t, p, r, sigma, S0, rho, 0L, 0.04,
                       PACKAGE = "corvane"))
    run$value <- NULL
    invisible(gc())
    best <- pmin(best, c(run$wall, run$cpu))
    draws <- timed({
      stats::rnorm(normals)
      stats::runif(uniforms)
      NULL
    })
    floor <- pmin(floor, c(draws$wall, draws$cpu))
  }
  data.frame(simulator = sprintf("model %d, n %d, p %d", model, n, p),
             run_s = round(best[["wall"]], 3), floor_s = round(floor[["wall"]], 3),
             wall_over_floor = round(best[["wall"]] / floor[["wall"]], 2),
             cpu_over_floor = round(best[["cpu"]] / floor[["cpu"]], 2))
}
cat("2. _corvane_simulate_AMS over rnorm() and runif() for as many draws (fastest of repeats)\n")
print(save_bench_table(rbind(simulator_over_floor(1L, if (quick) 20000L else 100000L, NULL),
            simulator_over_floor(4L, if (quick) 5000L else 20000L, -0.7)), "speed_simulator"), row.names = FALSE)
cat("\n")

# ----- 3. scaling in n and p ---------------------------------------------------
# price_ams() with the statistic score on the terminal digital above 256
# (P near 1e-6): seconds per run and per iteration, over a few seeds.
scaling_row <- function(n, K, steps, seeds) {
  option <- digital_option("terminal", "above", 256, t, steps)
  iterations <- 0
  out <- timed(for (seed in seeds) {
    set.seed(seed)
    fit <- price_ams(option, bs, n = n, K = K, score = "statistic")
    iterations <- iterations + fit$details$iterations
  })
  data.frame(n = n, K = K, p = steps, s_per_run = out$wall / length(seeds),
             ms_per_iteration = 1000 * out$wall / iterations,
             iterations_per_run = iterations / length(seeds))
}
exponent <- function(x, y) unname(coef(lm(log(y) ~ log(x)))[2])
show_scaling <- function(rows) {
  print(transform(rows, s_per_run = signif(s_per_run, 3),
                  ms_per_iteration = signif(ms_per_iteration, 3)), row.names = FALSE)
}
scale_seeds <- if (quick) 1:2 else 1:4
ns <- if (quick) c(250L, 1000L, 4000L) else c(250L, 500L, 1000L, 2000L, 4000L, 8000L)
fixed_ratio <- do.call(rbind, lapply(ns, function(n) scaling_row(n, n %/% 100L, p, scale_seeds)))
fixed_K <- do.call(rbind, lapply(ns, function(n) scaling_row(n, 10L, p, scale_seeds)))
ps <- if (quick) c(63L, 252L) else c(63L, 126L, 252L, 504L)
by_p <- do.call(rbind, lapply(ps, function(steps) scaling_row(1000L, 10L, steps, scale_seeds)))
cat("3. Scaling of price_ams(score = \"statistic\") (terminal digital, strike 256, P near 1e-6)\n")
cat("   fixed K/n = 0.01\n")
show_scaling(fixed_ratio)
cat(sprintf("   time per run ~ n^%.2f\n", exponent(fixed_ratio$n, fixed_ratio$s_per_run)))
cat("   fixed K = 10\n")
show_scaling(fixed_K)
cat(sprintf("   time per iteration ~ n^%.2f\n", exponent(fixed_K$n, fixed_K$ms_per_iteration)))
cat("   n = 1000, K = 10, against p\n")
show_scaling(by_p)
cat(sprintf("   time per run ~ p^%.2f\n", exponent(by_p$p, by_p$s_per_run)))
