# The bias of continuous monitoring under Heston: continuously watched
# barrier digitals priced by plain Monte Carlo (fast generator, 4 threads) on
# coarse grids of 12, 25 and 50 steps a year against the same contract on 400
# steps, whose own bias is an order smaller; the relative difference and its
# standard error. Run by hand from the package root (a build's library in
# CORVANE_LIB measures that build):
#   Rscript bench/continuous_bias.R          # 4e6 paths a price (about 15 minutes)
#   Rscript bench/continuous_bias.R --quick  # 5e5
source("bench/helpers.R")
source("bench/tables.R")
quick <- "--quick" %in% commandArgs(trailingOnly = TRUE)
n <- if (quick) 5e5 else 4e6
options(width = 200)

models <- list(
  "rho -0.7 xi 0.5" = heston(100, 0.01, v0 = 0.04, rho = -0.7, xi = 0.5),
  "rho -0.7 xi 0.8" = heston(100, 0.01, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.05, xi = 0.8),
  "rho -0.9 xi 1" = heston(100, 0.01, v0 = 0.04, rho = -0.9, xi = 1),
  "rho 0.5 xi 0.8" = heston(100, 0.01, v0 = 0.04, rho = 0.5, xi = 0.8))
contracts <- list(
  "one-touch up 125" = list("maximum", "above", 125, "expiry"),
  "one-touch down 75 at hit" = list("minimum", "below", 75, "hit"),
  "double no-touch 80-120" = list("range", "inside", c(80, 120), "expiry"))

price_at <- function(terms, model, steps, seed) {
  option <- digital_option(terms[[1]], terms[[2]], terms[[3]], 1, steps,
                           monitoring = "continuous", payment = terms[[4]])
  set.seed(seed)
  price_mc(option, model, n = n, rng = "fast", threads = 4L)
}

rows <- list()
for (m in names(models)) for (k in names(contracts)) {
  fine <- price_at(contracts[[k]], models[[m]], 400L, 1L)
  for (steps in c(12L, 25L, 50L)) {
    coarse <- price_at(contracts[[k]], models[[m]], steps, steps)
    rows[[length(rows) + 1L]] <- data.frame(
      model = m, contract = k, steps = steps, price_400 = signif(fine$price, 4),
      relative_bias = sprintf("%+.4f", coarse$price / fine$price - 1),
      se = sprintf("%.4f", sqrt(coarse$std_error^2 + fine$std_error^2) / fine$price))
  }
}
cat(sprintf("continuous monitoring: plain Monte Carlo, %.0e paths a price, against 400 steps\n\n", n))
print(save_bench_table(do.call(rbind, rows), "continuous_bias"), row.names = FALSE)
