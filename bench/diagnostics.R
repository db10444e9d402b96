# Which diagnostic tells an importance-sampling run that can be trusted from
# one that cannot: independent runs of price_is() (n 20000, the computed
# shift) on contracts where it works (Black-Scholes) and where it fails
# (Heston QE, rho -0.7, deep out of the money), each run judged by
#   share  the largest weighted payoff's share of their sum of squares > 10%,
#          from the plain sums as price_is() computed it before the log totals
#   k0.7   the Pareto tail index k-hat of the weighted payoffs > 0.7 (loo's)
#   k0.5   the same > 0.5
#   status the status that price_is() reports (k0.7, underflow, no or few hits)
# For each case and rule: the share of runs flagged, the coverage of the 95%
# interval (estimate and standard error as computed) among flagged and among
# unflagged runs, and the mean relative bias of the unflagged runs against the
# reference: the closed form for terminal digitals, the exact discrete
# one-touch under Black-Scholes, else the mean of long splitting runs
# (price_ams, n 5000). Run after installing into .lib:
#   Rscript bench/diagnostics.R         # 200 runs a case (about 12 minutes)
#   Rscript bench/diagnostics.R quick   # 20 runs a case (about a minute)
source("bench/helpers.R")
source("bench/tables.R")
ns <- corvane_ns

quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
runs <- if (quick) 20L else 200L
splitting_runs <- if (quick) 10L else 100L
n <- 20000L

qe <- sampling_models$QE
bs <- sampling_models$BS
by_splitting <- splitting_reference(splitting_runs, n = 5000, first_seed = 100000)

cases <- c(
  sampling_cases(c("qe_terminal_15.88", "qe_minimum_15.3", "qe_terminal_50", "qe_touch_213",
                   "qe_touch_200", "qe_touch_172", "bs_touch_260", "bs_terminal_260"),
                 by_splitting, runs = runs),
  list(bench_case("BS terminal above 260 (252 steps), shift 30", bs, "terminal", "above", 260,
                  252, closed_reference, shift = 30, runs = 5L))
)

# One run's totals from the compiled sampler, as price_is() draws them.
sample_totals <- function(option, model, shift) {
  shifts <- if (is.null(shift)) importance_shift(option, model) else ns$user_shift(shift, option, model)
  .Call("_corvane_sample", ns$compiled_model(model, option$maturity),
        ns$compiled_contract(option), n, shifts$shift, shifts$variance_shift,
        if (is.null(shifts$uniform_shift)) numeric() else shifts$uniform_shift, 10000L, FALSE,
        FALSE, ns$compiled_generator(list(rng = "r")), PACKAGE = "corvane")
}

run_case <- function(cs, first_seed) {
  seeds <- first_seed + seq_len(cs$runs)
  rows <- lapply(seeds, function(seed) {
    set.seed(seed)
    out <- sample_totals(cs$option, cs$model, cs$shift)
    v <- ns$importance_status(out, n)
    plain_share <- if (out$sum_sq > 0) (out$max_share * out$sum)^2 / out$sum_sq else 0
    data.frame(price = v$price, std_error = v$std_error, share = plain_share,
               k_hat = v$k_hat, status = v$status)
  })
  do.call(rbind, rows)
}

separation <- function(cs, r, reference) {
  truth <- reference[1]
  covers <- !is.na(r$price) & abs(r$price - truth) <= qnorm(0.975) * r$std_error
  rules <- list(share = r$share > 0.1, k0.7 = !is.na(r$k_hat) & r$k_hat > 0.7,
                k0.5 = !is.na(r$k_hat) & r$k_hat > 0.5, status = r$status != "ok")
  rows <- lapply(names(rules), function(rule) {
    flagged <- rules[[rule]]
    kept <- r$price[!flagged]
    bias <- if (length(kept)) 100 * (mean(kept) / truth - 1) else NA
    bias_se <- if (length(kept) > 1) {
      100 * sqrt(var(kept) / length(kept) + reference[2]^2) / truth
    } else NA
    data.frame(case = cs$label, reference = signif(truth, 4),
               ref_se_pct = round(100 * reference[2] / truth, 2), runs = nrow(r),
               median_k = round(median(r$k_hat, na.rm = TRUE), 2),
               median_share = round(median(r$share), 3), rule = rule,
               flagged = round(mean(flagged), 3),
               cover_flagged = if (any(flagged)) round(mean(covers[flagged]), 3) else NA,
               cover_unflagged = if (any(!flagged)) round(mean(covers[!flagged]), 3) else NA,
               bias_unflagged_pct = round(bias, 2), bias_se_pct = round(bias_se, 2))
  })
  do.call(rbind, rows)
}

# price_is() reports what importance_status() says of the same draws.
check_price_is <- function() {
  opt <- cases[[1]]$option
  set.seed(1)
  totals <- ns$importance_status(sample_totals(opt, qe, NULL), n)
  set.seed(1)
  res <- suppressWarnings(price_is(opt, qe, n = n))
  stopifnot(identical(res$price, totals$price), identical(res$status, totals$status))
}

if (sys.nframe() == 0L) {
  check_price_is()
  started <- proc.time()[["elapsed"]]
  table <- do.call(rbind, lapply(seq_along(cases), function(i) {
    cs <- cases[[i]]
    reference <- cs$reference(cs$option, cs$model)
    separation(cs, run_case(cs, 1000L * i), reference)
  }))
  options(width = 200)
  print(save_bench_table(table, "diagnostics"), row.names = FALSE)
  cat(sprintf("\n%s mode, n = %d paths a run, %.0f s\n", if (quick) "quick" else "full", n,
              proc.time()[["elapsed"]] - started))
}
