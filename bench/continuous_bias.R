# The bias of continuous monitoring under Heston: continuously watched
# barrier digitals priced by plain Monte Carlo (fast generator, 2 threads) on
# coarse grids of 12, 25 and 50 steps a year against the Heston PDE of
# closed_form() (its own error estimate a thousand times smaller), or with
# --fine against the same contract simulated on 400 steps, whose own bias is
# an order smaller; the relative difference and its standard error. Run by
# hand from the package root (a build's library in CORVANE_LIB measures that
# build):
#   Rscript bench/continuous_bias.R          # 4e6 paths a price (about 15 minutes)
#   Rscript bench/continuous_bias.R --quick  # 1e6
#   Rscript bench/continuous_bias.R --fine   # 400 steps as the reference
source("bench/helpers.R")
source("bench/tables.R")
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
fine <- "--fine" %in% args
n <- if (quick) 1e6 else 4e6
options(width = 200)

models <- list(
  "rho -0.7 xi 0.5" = heston(100, 0.01, v0 = 0.04, rho = -0.7, xi = 0.5),
  "rho -0.7 xi 0.8" = heston(100, 0.01, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.05, xi = 0.8),
  "rho -0.9 xi 1" = heston(100, 0.01, v0 = 0.04, rho = -0.9, xi = 1),
  "rho 0.5 xi 0.8" = heston(100, 0.01, v0 = 0.04, rho = 0.5, xi = 0.8))
contracts <- list(
  "one-touch up 125" = list("maximum", "above", 125, "expiry"),
  "one-touch down 75 at hit" = list("minimum", "below", 75, "hit"),
  "no-touch down 75" = list("minimum", "above", 75, "expiry"),
  "double no-touch 80-120" = list("range", "inside", c(80, 120), "expiry"))

watched <- function(terms, steps) {
  digital_option(terms[[1]], terms[[2]], terms[[3]], 1, steps, monitoring = "continuous",
                 payment = terms[[4]])
}

price_at <- function(terms, model, steps, seed) {
  set.seed(seed)
  price_mc(watched(terms, steps), model, n = n, rng = "fast", threads = 2L)
}

reference <- function(terms, model) {
  if (fine) return(price_at(terms, model, 400L, 1L))
  exact <- closed_form(watched(terms, 12L), model)
  exact$std_error <- 0
  exact
}

rows <- list()
for (m in names(models)) for (k in names(contracts)) {
  ref <- reference(contracts[[k]], models[[m]])
  for (steps in c(12L, 25L, 50L)) {
    coarse <- price_at(contracts[[k]], models[[m]], steps, steps)
    rows[[length(rows) + 1L]] <- data.frame(
      model = m, contract = k, steps = steps, reference = signif(ref$price, 4),
      relative_bias = sprintf("%+.4f", coarse$price / ref$price - 1),
      se = sprintf("%.4f", sqrt(coarse$std_error^2 + ref$std_error^2) / ref$price))
  }
}
cat(sprintf("continuous monitoring: plain Monte Carlo, %.0e paths a price, against %s\n\n", n,
            if (fine) "400 steps" else "the Heston PDE"))
print(save_bench_table(do.call(rbind, rows), "continuous_bias"), row.names = FALSE)
