# Jump models measured: unbiasedness of importance sampling and splitting
# on Merton and Bates crash digitals from P = 1e-3 to 1e-7, their efficiency
# against plain Monte Carlo at 1e-6, the same under Kou (its transform and
# its exponential tilt), the bias of the continuous watch (the bridge of each
# step's whole increment), and the crash digitals under Black-Scholes, Merton
# and Bates at the same at-the-money volatility. The crash and
# same-volatility tables are written to inst/benchmarks/ (bench/tables.R)
# for the benchmarks article.
#
#   Rscript bench/jumps.R           # 12 runs per case
#   Rscript bench/jumps.R --quick   # 6 runs per case, fewer paths
#
# The model: spot 100, rate 0.01, sigma 0.15, a jump of mean -0.2 and sd 0.1
# every two years (intensity 0.5), maturity 1, 50 grid dates. Bates: the
# same jumps on Heston's QE scheme with v0 = theta = 0.15^2, kappa 2, xi 0.3
# and rho -0.6.
#
# Terminal digitals are judged against the Merton series or the Bates
# transform (closed_form()):
# z = (mean of the runs - series) / (spread of the runs / sqrt(runs)). A
# discretely watched minimum has no closed form: importance sampling's mean
# is judged against splitting's, z from both spreads. Efficiency is
# 1 / (relative variance of one run x its CPU seconds); plain Monte Carlo's
# is its binomial one, p / ((1 - p) x CPU seconds per path), the seconds
# per path measured by a plain run in the same process.
source("bench/helpers.R")
source("bench/tables.R")

quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
runs <- if (quick) 6L else 12L
n_is <- if (quick) 10000L else 20000L
n_ams <- if (quick) 500L else 1000L
steps <- 50L

crash <- merton(spot = 100, rate = 0.01, sigma = 0.15, intensity = 0.5, jump_mean = -0.2,
                jump_sd = 0.1)
bates_crash <- bates(spot = 100, rate = 0.01, v0 = 0.15^2, theta = 0.15^2, kappa = 2, xi = 0.3,
                     rho = -0.6, intensity = 0.5, jump_mean = -0.2, jump_sd = 0.1)
cpu <- function() sum(proc.time()[1:2])

# The strike whose terminal digital below has probability p under the
# model's closed form.
strike_at <- function(p, model = crash) {
  f <- function(log_k) {
    opt <- digital_option("terminal", "below", exp(log_k), steps = steps)
    log(closed_form(opt, model)$details$probability) - log(p)
  }
  exp(uniroot(f, c(log(1e-3), log(100)), tol = 1e-10)$root)
}

# `runs` runs of a method: their prices, mean CPU seconds and the runs whose
# status is "ok" (splitting by its default score, or by `score`).
run_method <- function(method, opt, model, score = NULL) {
  seconds <- 0
  ok <- 0L
  prices <- vapply(seq_len(runs), function(i) {
    started <- cpu()
    result <- suppressWarnings(switch(method,
      is = price_is(opt, model, n = n_is),
      ams = price_ams(opt, model, n = n_ams, score = score)))
    seconds <<- seconds + cpu() - started
    ok <<- ok + (result$status == "ok")
    result$price
  }, numeric(1))
  list(prices = prices, seconds = seconds / runs, ok = ok)
}

efficiency <- function(r) {
  relative_variance <- var(r$prices) / mean(r$prices)^2
  1 / (relative_variance * r$seconds)
}

# Plain Monte Carlo's CPU seconds per path on the contract.
plain_seconds <- function(opt, model) {
  n <- 2e5
  started <- cpu()
  # no path pays at 1e-6: its time is what counts (that of the payoff
  # itself, not of its probability given a variance path)
  suppressWarnings(price_mc(opt, model, n = n, conditional = FALSE))
  (cpu() - started) / n
}

set.seed(20261218)
probabilities <- c(1e-3, 1e-4, 1e-5, 1e-6, 1e-7)
# The rows of the crash table under `model` (`name` in its first column),
# and the row of splitting by the statistic score at 1e-6.
crash_rows <- function(model, name) {
  rows <- list()
  for (p in probabilities) {
    K <- strike_at(p, model)
    for (statistic in c("terminal", "minimum")) {
      opt <- digital_option(statistic, "below", K, steps = steps)
      is <- run_method("is", opt, model)
      ams <- run_method("ams", opt, model)
      se <- function(r) sd(r$prices) / sqrt(runs)
      if (statistic == "terminal") {
        reference <- closed_form(opt, model)$price
        z_is <- (mean(is$prices) - reference) / se(is)
        z_ams <- (mean(ams$prices) - reference) / se(ams)
      } else {
        reference <- NA
        z_is <- (mean(is$prices) - mean(ams$prices)) / sqrt(se(is)^2 + se(ams)^2)
        z_ams <- NA
      }
      row <- data.frame(model = name, statistic = statistic, strike = signif(K, 5), p_terminal = p,
                        closed_form_price = signif(reference, 4), is_mean = signif(mean(is$prices), 4),
                        z_is = round(z_is, 2), ams_mean = signif(mean(ams$prices), 4),
                        z_ams = round(z_ams, 2), is_rel_sd = signif(sd(is$prices) / mean(is$prices), 3),
                        ams_rel_sd = signif(sd(ams$prices) / mean(ams$prices), 3),
                        is_ok_runs = is$ok)
      if (p == 1e-6) {
        per_path <- plain_seconds(opt, model)
        price <- mean(is$prices) * exp(model$rate)
        plain <- price / ((1 - price) * per_path)
        row$is_vs_mc <- signif(efficiency(is) / plain, 3)
        row$ams_vs_mc <- signif(efficiency(ams) / plain, 3)
        if (statistic == "terminal") {
          by_statistic <- run_method("ams", opt, model, score = "statistic")
          statistic_row <- data.frame(model = name, p = p, mean = signif(mean(by_statistic$prices), 4),
                                      z = round((mean(by_statistic$prices) - reference) /
                                                  (sd(by_statistic$prices) / sqrt(runs)), 2),
                                      rel_sd = signif(sd(by_statistic$prices) / mean(by_statistic$prices), 3),
                                      vs_mc = signif(efficiency(by_statistic) / plain, 3))
        }
      } else {
        row$is_vs_mc <- row$ams_vs_mc <- NA
      }
      rows[[length(rows) + 1L]] <- row
    }
  }
  list(rows = do.call(rbind, rows), statistic_row = statistic_row)
}

merton_crash <- crash_rows(crash, "merton")
cat(sprintf("Merton crash digitals, %d grid dates, %d runs per case (IS n = %d, splitting n = %d)\n",
            steps, runs, n_is, n_ams))
cat("(minimum rows: z_is compares importance sampling with splitting)\n")
print(merton_crash$rows, row.names = FALSE)
cat("\nSplitting by the statistic score (the running minimum), terminal below at 1e-6:\n")
print(merton_crash$statistic_row, row.names = FALSE)

# Bates: the same jumps on a stochastic variance. Importance sampling
# conditions a terminal digital on the variance path (the price's normals
# and the jumps integrated out, the variance's noise not shifted) and, on the
# minimum, tilts the jumps exactly and shifts the price's own noise; the
# variance's noise is not shifted, which the tail diagnostic shows.
bates_crash_rows <- crash_rows(bates_crash, "bates")
cat(sprintf("\nBates crash digitals (QE), %d grid dates, %d runs per case\n", steps, runs))
print(bates_crash_rows$rows, row.names = FALSE)
cat("\nSplitting by the statistic score under Bates, terminal below at 1e-6:\n")
print(bates_crash_rows$statistic_row, row.names = FALSE)
save_bench_table(rbind(merton_crash$rows, bates_crash_rows$rows), "jumps_crash")

# ----- Kou's double-exponential jumps ------------------------------------------------
# Terminal and minimum digitals below from P = 1e-3 to 1e-7 (the strike of
# the terminal digital's P, both at it): importance sampling by the
# exponential tilt of the whole law (the default) and, for the record, by
# the diffusion's Black-Scholes shift alone that it replaced, both with
# their tail diagnostic's flag rate; splitting by its default score. The
# terminal rows are judged against the transform. The minimum rows (a
# discrete watch, no closed form) judge the tilt against importance sampling
# under a tilt of 0.8 times it (another estimator, whose weights differ
# path by path), splitting against the tilt, and at 1e-3 the tilt against
# one long plain Monte Carlo run.
kou_crash <- kou(spot = 100, rate = 0.01, sigma = 0.15, intensity = 1, p_up = 0.3, eta_up = 25,
                 eta_down = 8)
kou_strike_at <- function(p) {
  f <- function(log_k) {
    opt <- digital_option("terminal", "below", exp(log_k), steps = steps)
    log(closed_form(opt, kou_crash)$details$probability) - log(p)
  }
  exp(uniroot(f, c(log(1), log(100)), tol = 1e-10)$root)
}
# `runs` importance-sampling runs under `shift` (NULL: the default): their
# prices, mean CPU seconds and the share of runs whose tail was flagged.
kou_is_runs <- function(opt, shift = NULL) {
  seconds <- 0
  fits <- lapply(seq_len(runs), function(i) {
    started <- cpu()
    fit <- suppressWarnings(price_is(opt, kou_crash, n = n_is, shift = shift))
    seconds <<- seconds + cpu() - started
    fit
  })
  list(prices = vapply(fits, function(f) f$price, numeric(1)), seconds = seconds / runs,
       flagged = mean(vapply(fits, function(f) f$status == "heavy_tail", logical(1))))
}
set.seed(20261219)
kou_rows <- list()
for (p in probabilities) {
  K <- kou_strike_at(p)
  for (statistic in c("terminal", "minimum")) {
    opt <- digital_option(statistic, "below", K, steps = steps)
    tilt <- kou_is_runs(opt)
    diffusion <- kou_is_runs(opt, shift = list(
      shift = corvane:::contract_black_scholes_shift(opt, kou_crash, kou_crash$sigma),
      variance_shift = numeric()))
    ams <- run_method("ams", opt, kou_crash)
    se <- function(r) sd(r$prices) / sqrt(runs)
    if (statistic == "terminal") {
      reference <- closed_form(opt, kou_crash)$price
      z_is <- (mean(tilt$prices) - reference) / se(tilt)
      z_ams <- (mean(ams$prices) - reference) / se(ams)
    } else {
      reference <- NA
      smaller <- importance_shift(opt, kou_crash)
      smaller$uniform_shift <- 0.8 * smaller$uniform_shift
      other <- kou_is_runs(opt, shift = smaller)
      z_is <- (mean(tilt$prices) - mean(other$prices)) / sqrt(se(tilt)^2 + se(other)^2)
      z_ams <- (mean(ams$prices) - mean(tilt$prices)) / sqrt(se(tilt)^2 + se(ams)^2)
      if (p == 1e-3) {
        plain <- price_mc(opt, kou_crash, n = 4e6, rng = "fast", threads = 2L)
        kou_plain <- sprintf(paste("Minimum below %.5g at 1e-3: plain Monte Carlo (4e6 paths) %.4g",
                                   "+- %.2g, the tilt's 12 runs %.4g +- %.2g (z = %.2f)"),
                             K, plain$price, plain$std_error, mean(tilt$prices), se(tilt),
                             (mean(tilt$prices) - plain$price) / sqrt(se(tilt)^2 + plain$std_error^2))
      }
    }
    row <- data.frame(statistic = statistic, strike = signif(K, 5), p_terminal = p,
                      transform_price = signif(reference, 4),
                      is_mean = signif(mean(tilt$prices), 4), z_is = round(z_is, 2),
                      is_rel_sd = signif(sd(tilt$prices) / mean(tilt$prices), 3),
                      is_flagged = tilt$flagged, diffusion_shift_flagged = diffusion$flagged,
                      diffusion_shift_rel_sd = signif(sd(diffusion$prices) / mean(diffusion$prices), 3),
                      ams_mean = signif(mean(ams$prices), 4), z_ams = round(z_ams, 2),
                      ams_rel_sd = signif(sd(ams$prices) / mean(ams$prices), 3))
    if (p == 1e-6) {
      per_path <- plain_seconds(opt, kou_crash)
      price <- mean(tilt$prices) * exp(kou_crash$rate)
      plain <- price / ((1 - price) * per_path)
      row$is_vs_mc <- signif(efficiency(tilt) / plain, 3)
      row$diffusion_shift_vs_mc <- signif(efficiency(diffusion) / plain, 3)
      row$ams_vs_mc <- signif(efficiency(ams) / plain, 3)
    } else {
      row$is_vs_mc <- row$diffusion_shift_vs_mc <- row$ams_vs_mc <- NA
    }
    kou_rows[[length(kou_rows) + 1L]] <- row
  }
}
cat(sprintf(paste("\nKou (sigma 0.15, 1 jump a year, 30%% up of mean 4%%, 70%% down of mean 12.5%%),",
                  "%d grid dates, %d runs per case (IS n = %d, splitting n = %d)\n"),
            steps, runs, n_is, n_ams))
cat("(flagged: share of runs whose weights' tail index flagged them heavy-tailed; minimum rows:\n")
cat(" z_is against the tilt of 0.8 times it, z_ams splitting against the tilt)\n")
print(do.call(rbind, kou_rows), row.names = FALSE)
cat(kou_plain, "\n")

# ----- the continuous watch -------------------------------------------------------
# The bridge of each step's whole increment against a grid ten times finer,
# where a step holds a jump ten times less often; importance sampling at
# both, the same number of runs.
cat("\nContinuous watch: minimum below, the bridge of each step's increment\n")
watch_rows <- list()
for (K in c(70, 50)) {
  prices <- lapply(c(20L, 50L, 500L), function(p) {
    opt <- digital_option("minimum", "below", K, steps = p, monitoring = "continuous")
    vapply(seq_len(runs), function(i) suppressWarnings(price_is(opt, crash, n = n_is))$price, numeric(1))
  })
  fine <- prices[[3]]
  for (j in 1:2) {
    coarse <- prices[[j]]
    difference <- mean(coarse) - mean(fine)
    se <- sqrt(var(coarse) / runs + var(fine) / runs)
    watch_rows[[length(watch_rows) + 1L]] <- data.frame(
      strike = K, steps = c(20L, 50L)[j], price = signif(mean(coarse), 4),
      price_500_steps = signif(mean(fine), 4), relative_bias = signif(difference / mean(fine), 3),
      z = round(difference / se, 2))
  }
}
print(do.call(rbind, watch_rows), row.names = FALSE)

# ----- the same at-the-money volatility ---------------------------------------------
# Merton's at-the-money call by its series, and the Black-Scholes volatility
# that prices it; Bates's variance (v0 = theta) set so that its at-the-money
# call is that price too: the three models then agree at the money and
# differ in the tail. The touches are simulated on 252 steps watched
# continuously, Merton's by importance sampling, Bates's by splitting.
bs_call <- function(S, K, r, sigma, T) {
  d1 <- (log(S / K) + (r + sigma^2 / 2) * T) / (sigma * sqrt(T))
  S * pnorm(d1) - K * exp(-r * T) * pnorm(d1 - sigma * sqrt(T))
}
merton_call <- function(model, K, T) {
  kappa <- exp(model$jump_mean + model$jump_sd^2 / 2) - 1
  n <- 0:200
  w <- dpois(n, model$intensity * (1 + kappa) * T)
  sigma_n <- sqrt(model$sigma^2 + n * model$jump_sd^2 / T)
  r_n <- model$rate - model$intensity * kappa + n * log(1 + kappa) / T
  sum(w * vapply(seq_along(n), function(i) bs_call(model$spot, K, r_n[i], sigma_n[i], T), numeric(1)))
}
# Bates's call e^{-rT} (M(1) P1 - K P2) by the Gil-Pelaez inversion of
# M(z) = E[S_T^z], P2 = P(S_T > K) and P1 the same under the share measure.
bates_call <- function(model, K, T) {
  M <- function(z) exp(corvane:::bates_log_mgf(z, model, T))
  forward <- Re(M(1))
  tail <- function(shift) {
    f <- function(u) Re(exp(-1i * u * log(K)) * M(shift + 1i * u) / (1i * u)) / (if (shift) forward else 1)
    0.5 + integrate(f, 0, Inf, rel.tol = 1e-10, subdivisions = 2000L)$value / pi
  }
  exp(-model$rate * T) * (forward * tail(1) - K * tail(0))
}
atm <- uniroot(function(s) bs_call(100, 100, 0.01, s, 1) - merton_call(crash, 100, 1),
               c(0.01, 1), tol = 1e-12)$root
bs <- black_scholes(spot = 100, rate = 0.01, sigma = atm)
bates_at <- function(v) modifyList(bates_crash, list(v0 = v, theta = v))
bates_v <- uniroot(function(v) bates_call(bates_at(v), 100, 1) - bs_call(100, 100, 0.01, atm, 1),
                   c(1e-4, 0.2), tol = 1e-12)$root
bates_same <- bates_at(bates_v)
cat(sprintf(paste("\nThe same at-the-money volatility: Black-Scholes at %.4f, Merton's ATM implied;",
                  "Bates with v0 = theta = %.5f (sqrt %.4f)\n"), atm, bates_v, sqrt(bates_v)))
same_rows <- list()
for (K in c(80, 70, 60, 50)) {
  terminal <- digital_option("terminal", "below", K, steps = 252)
  touch <- digital_option("minimum", "below", K, steps = 252, monitoring = "continuous")
  touch_merton <- vapply(seq_len(runs), function(i) suppressWarnings(price_is(touch, crash, n = n_is))$price,
                         numeric(1))
  touch_bates <- vapply(seq_len(runs), function(i) price_ams(touch, bates_same, n = n_ams)$price,
                        numeric(1))
  same_rows[[length(same_rows) + 1L]] <- data.frame(
    strike = K, terminal_bs = signif(closed_form(terminal, bs)$price, 4),
    terminal_merton = signif(closed_form(terminal, crash)$price, 4),
    terminal_bates = signif(closed_form(terminal, bates_same)$price, 4),
    touch_bs = signif(closed_form(touch, bs)$price, 4),
    touch_merton = signif(mean(touch_merton), 4),
    touch_merton_se = signif(sd(touch_merton) / sqrt(runs), 2),
    touch_bates = signif(mean(touch_bates), 4),
    touch_bates_se = signif(sd(touch_bates) / sqrt(runs), 2))
}
out <- do.call(rbind, same_rows)
out$terminal_ratio <- signif(out$terminal_merton / out$terminal_bs, 3)
out$touch_ratio <- signif(out$touch_merton / out$touch_bs, 3)
out$terminal_ratio_bates <- signif(out$terminal_bates / out$terminal_bs, 3)
out$touch_ratio_bates <- signif(out$touch_bates / out$touch_bs, 3)
print(out, row.names = FALSE)
save_bench_table(out, "jumps_same_atm")
