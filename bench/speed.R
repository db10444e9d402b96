# Speed of the splitting estimator, printed as four tables in one run:
#   1. time to a 10% relative error against plain Monte Carlo,
#   2. time over the random-number floor (the draws alone, in compiled code),
#   3. the estimator against the straightforward one of the test harness,
#   4. time against n (fixed K/n and fixed K) and against p, with exponents.
# Ratios are taken within this one process; the machine may be shared, so
# each time is the total over repeated runs and CPU time is shown beside wall
# time. Run by hand from the package root (after tools/setup.sh):
#   Rscript bench/speed.R          # about 10 minutes
#   Rscript bench/speed.R --quick  # about 1 minute, fewer cases and runs
.libPaths(c(normalizePath(".lib"), .libPaths()))
suppressPackageStartupMessages({
  library(corvane)
  library(testthat)
})
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
options(width = 200)
test_path <- function(...) file.path("tests", "testthat", ...)
source(test_path("helper-corvane.R"))
h <- harness()

S0 <- 100; t <- 1; p <- 252L; r <- 0.01; sigma <- 0.2
discount <- exp(-r * t)

# Wall and CPU seconds of `expr`, and its value.
timed <- function(expr) {
  start <- proc.time()
  value <- force(expr)
  used <- proc.time() - start
  list(value = value, wall = used[["elapsed"]], cpu = used[["user.self"]] + used[["sys.self"]])
}

splitting_args <- function(case, strike, n, K, funz = 2L, p_grid = p) {
  target <- if (funz == 2L) strike else case$prob_target
  list(case$model, case$type, funz, as.integer(n), t, as.integer(p_grid), r, sigma, S0,
       case$rho, 0L, 0.04, target, strike, as.integer(K))
}

run_package <- function(args) do.call(.Call, c(list("_corvane_AMS"), args, PACKAGE = "corvane"))

# Independent runs from seeds 1..runs: their prices and the total time.
independent_runs <- function(args, runs) {
  out <- timed(vapply(seq_len(runs), function(seed) {
    set.seed(seed)
    run_package(args)$price
  }, numeric(1)))
  list(prices = out$value, wall = out$wall / runs, cpu = out$cpu / runs)
}

contracts <- list(
  "one-touch BS" = list(model = 1L, type = 5L, rho = NULL, strikes = c(215, 258, 305)),
  "Asian BS" = list(model = 1L, type = 3L, rho = NULL, strikes = c(156, 175, 192)),
  "one-touch QE" = list(model = 4L, type = 5L, rho = -0.7, strikes = c(172, 200, 225)),
  "terminal BS" = list(model = 1L, type = 1L, rho = NULL, strikes = c(208, 256, 304))
)
for (name in names(contracts)) contracts[[name]]$prob_target <- 0.5
n_split <- 1000L
K_split <- 10L
n_table1 <- 300L
K_table1 <- 30L
runs <- if (quick) 6L else 20L
levels <- if (quick) 2L else 1:3

cat(sprintf("corvane speed benchmark (%s mode), S0 %g, t %g, p %d, r %g, sigma %g\n",
            if (quick) "quick" else "full", S0, t, p, r, sigma))
cat(sprintf("splitting in tables 2 to 4: n %d, K %d\n\n", n_split, K_split))

# ----- 1. time to a 10% relative error ----------------------------------------
# Plain Monte Carlo cost per path with the package's simulator and payoff: the
# whole path for path-dependent contracts, the price at maturity alone (one
# normal per path, p = 1) for the terminal digital.
mc_seconds_per_path <- function(case) {
  terminal <- case$type == 1L
  paths <- if (terminal) 400000L else if (case$model == 4L) 20000L else 40000L
  grid <- if (terminal) 1L else p
  set.seed(1)
  out <- timed({
    S <- .Call("_corvane_simulate_AMS", case$model, paths, t, grid, r, sigma, S0, case$rho,
               0L, 0.04, PACKAGE = "corvane")$S
    h$h_payoff(S, 150, case$type)
  })
  c(wall = out$wall / paths, cpu = out$cpu / paths)
}

table1 <- list()
for (name in names(contracts)) {
  case <- contracts[[name]]
  mc <- mc_seconds_per_path(case)
  for (level in levels) {
    strike <- case$strikes[level]
    for (funz in 2:1) {
      res <- independent_runs(splitting_args(case, strike, n_table1, K_table1, funz), runs)
      P <- mean(res$prices) / discount
      rel <- sd(res$prices) / mean(res$prices)
      split_10 <- res$cpu * (rel / 0.1)^2
      mc_10 <- mc[["cpu"]] * (1 - P) / (P * 0.01)
      table1[[length(table1) + 1L]] <- data.frame(
        contract = name, strike = strike, score = if (funz == 2L) "statistic" else "probability",
        P = signif(P, 3), rel_err_run = round(rel, 3), cpu_s_run = signif(res$cpu, 3),
        split_s_10pct = signif(split_10, 3), mc_s_10pct = signif(mc_10, 3),
        ratio = signif(mc_10 / split_10, 3),
        mc_baseline = if (case$type == 1L) "terminal only" else "full path")
    }
  }
}
cat(sprintf(paste0("1. CPU time to a 10%% relative standard error (from the spread of %d ",
                   "independent runs; splitting n %d, K %d; probability score to target %g)\n"),
            runs, n_table1, K_table1, contracts[[1]]$prob_target))
print(do.call(rbind, table1), row.names = FALSE)
cat("\n")

# ----- 2. wall time over the random-number floor ------------------------------
# One run per seed through the harness's view of the same estimator, which
# also reports the draws the run consumed; the floor draws exactly those.
over_floor <- function(args, seeds) {
  total <- c(wall = 0, cpu = 0)
  floor <- c(wall = 0, cpu = 0)
  for (seed in seeds) {
    set.seed(seed)
    run <- timed(do.call(h$h_splitting, args))
    total <- total + c(run$wall, run$cpu)
    d <- run$value
    floor <- floor + h$h_draw_floor(d$normal_pairs, d$single_normals, d$uniforms,
                                    d$order_uniforms)
  }
  c(run_s = total[["wall"]], floor_s = floor[["wall"]], wall_ratio = total[["wall"]] / floor[["wall"]],
    cpu_ratio = total[["cpu"]] / floor[["cpu"]])
}

floor_seeds <- if (quick) 1:2 else 1:4
table2 <- list()
for (name in names(contracts)) {
  case <- contracts[[name]]
  strike <- case$strikes[if (quick) 2L else 2L]
  for (funz in 2:1) {
    f <- over_floor(splitting_args(case, strike, n_split, K_split, funz), floor_seeds)
    table2[[length(table2) + 1L]] <- data.frame(
      contract = name, strike = strike, score = if (funz == 2L) "statistic" else "probability",
      run_s = round(f[["run_s"]], 3), floor_s = round(f[["floor_s"]], 3),
      wall_over_floor = round(f[["wall_ratio"]], 2), cpu_over_floor = round(f[["cpu_ratio"]], 2))
  }
}
# simulate_AMS alone on large populations: the fastest of a few calls, and the
# fastest floor of its draws
sim_floor <- function(model, n, rho, repeats = if (quick) 2L else 3L) {
  normals <- if (model == 1L) n * p else 2 * n * p
  best <- c(wall = Inf, cpu = Inf)
  floor <- c(wall = Inf, cpu = Inf)
  for (i in seq_len(repeats)) {
    set.seed(i)
    run <- timed(.Call("_corvane_simulate_AMS", model, n, t, p, r, sigma, S0, rho, 0L, 0.04,
                       PACKAGE = "corvane"))
    run$value <- NULL
    invisible(gc())
    best <- pmin(best, c(run$wall, run$cpu))
    floor <- pmin(floor, h$h_draw_floor(normals %/% 2, normals %% 2,
                                        if (model == 4L) n * p else 0, 0))
  }
  data.frame(contract = sprintf("simulate_AMS model %d, n %d", model, n), strike = NA,
             score = "-", run_s = round(best[["wall"]], 3), floor_s = round(floor[["wall"]], 3),
             wall_over_floor = round(best[["wall"]] / floor[["wall"]], 2),
             cpu_over_floor = round(best[["cpu"]] / floor[["cpu"]], 2))
}
table2[[length(table2) + 1L]] <- sim_floor(1L, if (quick) 20000L else 100000L, NULL)
table2[[length(table2) + 1L]] <- sim_floor(4L, if (quick) 5000L else 20000L, -0.7)
cat(sprintf("2. Time over the random-number floor (%d seeds per row; P near 1e-6)\n",
            length(floor_seeds)))
print(do.call(rbind, table2), row.names = FALSE)
cat("\n")

# ----- 3. against the straightforward estimator -------------------------------
versus_reference <- function(label, case, strike, n, K, funz = 2L, seed = 1) {
  args <- splitting_args(case, strike, n, K, funz)
  set.seed(seed)
  fast <- timed(run_package(args))
  fast_state <- .Random.seed
  set.seed(seed)
  ref <- timed(do.call(h$h_reference_ams, args))
  same <- identical(fast$value$price, ref$value$price) && identical(fast$value$std, ref$value$std) &&
    identical(fast_state, .Random.seed)
  data.frame(case = label, n = n, K = K, score = if (funz == 2L) "statistic" else "probability",
             iterations = ref$value$iterations, fast_s = round(fast$wall, 3),
             straightforward_s = round(ref$wall, 2), speedup = round(ref$wall / fast$wall, 1),
             identical = same)
}
terminal <- contracts[["terminal BS"]]
touch <- contracts[["one-touch BS"]]
table3 <- if (quick) {
  list(versus_reference("terminal 250", terminal, 250, 250L, 10L),
       versus_reference("terminal 250", terminal, 250, 1000L, 10L))
} else {
  list(versus_reference("terminal 250", terminal, 250, 250L, 10L),
       versus_reference("terminal 250", terminal, 250, 1000L, 10L),
       versus_reference("one-touch 258", touch, 258, 1000L, 10L),
       versus_reference("one-touch 258", touch, 258, 1000L, 10L, funz = 1L))
}
cat("3. Against the straightforward estimator (same seed; identical = price, std and seed)\n")
print(do.call(rbind, table3), row.names = FALSE)
cat("\n")

# ----- 4. scaling in n and p ---------------------------------------------------
scaling_row <- function(n, K, p_grid, seeds) {
  args <- splitting_args(terminal, 256, n, K, 2L, p_grid)
  iterations <- 0
  out <- timed(for (seed in seeds) {
    set.seed(seed)
    iterations <- iterations + do.call(h$h_splitting, args)$iterations
  })
  data.frame(n = n, K = K, p = p_grid, s_per_run = out$wall / length(seeds),
             ms_per_iteration = 1000 * out$wall / iterations,
             iterations_per_run = iterations / length(seeds))
}
exponent <- function(x, y) unname(coef(lm(log(y) ~ log(x)))[2])
scale_seeds <- if (quick) 1:2 else 1:4
ns <- if (quick) c(250L, 1000L, 4000L) else c(250L, 500L, 1000L, 2000L, 4000L, 8000L)
fixed_ratio <- do.call(rbind, lapply(ns, function(n) scaling_row(n, n %/% 100L, p, scale_seeds)))
fixed_K <- do.call(rbind, lapply(ns, function(n) scaling_row(n, 10L, p, scale_seeds)))
ps <- if (quick) c(63L, 252L) else c(63L, 126L, 252L, 504L)
by_p <- do.call(rbind, lapply(ps, function(pp) scaling_row(1000L, 10L, pp, scale_seeds)))
cat("4. Scaling (terminal digital, strike 256, P near 1e-6)\n")
cat("   fixed K/n = 0.01\n")
print(transform(fixed_ratio, s_per_run = signif(s_per_run, 3),
                ms_per_iteration = signif(ms_per_iteration, 3)), row.names = FALSE)
cat(sprintf("   time per run ~ n^%.2f\n", exponent(fixed_ratio$n, fixed_ratio$s_per_run)))
cat("   fixed K = 10\n")
print(transform(fixed_K, s_per_run = signif(s_per_run, 3),
                ms_per_iteration = signif(ms_per_iteration, 3)), row.names = FALSE)
cat(sprintf("   time per iteration ~ n^%.2f\n", exponent(fixed_K$n, fixed_K$ms_per_iteration)))
cat("   n = 1000, K = 10, against p\n")
print(transform(by_p, s_per_run = signif(s_per_run, 3),
                ms_per_iteration = signif(ms_per_iteration, 3)), row.names = FALSE)
cat(sprintf("   time per run ~ p^%.2f\n", exponent(by_p$p, by_p$s_per_run)))
