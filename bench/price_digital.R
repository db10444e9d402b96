# Every method and price_digital() side by side near P = 1e-6, with the winner
# of each row: Black-Scholes terminal, one-touch and Asian digitals, a
# short-dated digital on a coarse grid (1e-8), Heston QE (rho -0.7) cases
# driven by the variance, and a calibrated high-xi Heston model.
#
# Per method: the mean of independent runs against the reference (z from
# their spread), the relative spread of one run, CPU seconds per run and the
# efficiency 1 / (relative variance x CPU seconds). Plain Monte Carlo's
# relative variance is the binomial one at the reference, with its measured
# time per path. price_digital() is run to its default 1% target, its pilots counted
# in its time. References: the closed form (terminal), the exact discrete
# one-touch (Black-Scholes), else the mean of long splitting runs, whose own
# standard error enters z.
#   Rscript bench/price_digital.R [quick]
.libPaths(c(normalizePath(".lib"), .libPaths()))
suppressPackageStartupMessages(library(corvane))

quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
runs <- if (quick) 4L else 12L
reference_runs <- if (quick) 3L else 12L

bs <- black_scholes(100, 0.01, 0.2)
qe <- heston(100, 0.01, v0 = 0.04, rho = -0.7)
hxi <- heston(100, 0.01, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.06, xi = 0.8)
cases <- list(
  list(label = "BS terminal 256.1", option = digital_option("terminal", "above", 256.1, steps = 50), model = bs),
  list(label = "BS one-touch 260 (252 steps)", option = digital_option("maximum", "above", 260, steps = 252), model = bs),
  list(label = "BS Asian 177.5", option = digital_option("average", "above", 177.5, steps = 50), model = bs),
  list(label = "BS terminal 128.5, T 0.05, 10 steps", option = digital_option("terminal", "above", 128.5, 0.05, 10), model = bs),
  list(label = "QE one-touch 200", option = digital_option("maximum", "above", 200, steps = 50), model = qe),
  list(label = "QE terminal below 15.88", option = digital_option("terminal", "below", 15.88, steps = 50), model = qe),
  list(label = "QE minimum below 15.3", option = digital_option("minimum", "below", 15.3, steps = 50), model = qe),
  list(label = "QE average above 150", option = digital_option("average", "above", 150, steps = 50), model = qe),
  list(label = "high-xi terminal below 1.96", option = digital_option("terminal", "below", 1.96, steps = 50), model = hxi),
  list(label = "high-xi one-touch 270", option = digital_option("maximum", "above", 270, steps = 50), model = hxi))

cpu <- function(expr) {
  started <- proc.time()
  value <- suppressWarnings(force(expr))
  list(value = value, seconds = sum((proc.time() - started)[c("user.self", "sys.self")]))
}

# The reference price and its standard error (0 for exact values).
reference <- function(case) {
  o <- case$option
  if (o$statistic == "terminal") return(list(price = closed_form(o, case$model)$price, se = 0))
  if (!inherits(case$model, "corvane_heston") && o$statistic == "maximum") {
    return(list(price = closed_form(o, case$model)$price, se = 0))
  }
  runs <- vapply(seq_len(reference_runs), function(seed) {
    set.seed(10000 + seed)
    price_ams(o, case$model, n = if (quick) 1000L else 4000L)$price
  }, numeric(1))
  list(price = mean(runs), se = stats::sd(runs) / sqrt(length(runs)))
}

row_of <- function(label, method, ref, prices, seconds) {
  truth <- ref$price
  relvar <- stats::var(prices) / mean(prices)^2
  se <- sqrt(stats::var(prices) / length(prices) + ref$se^2)
  data.frame(case = label, method = method, reference = signif(truth, 4),
             mean = signif(mean(prices), 4),
             z = round((mean(prices) - truth) / se, 2),
             rel_spread = signif(sqrt(relvar), 3), seconds = signif(mean(seconds), 3),
             efficiency = signif(1 / (relvar * mean(seconds)), 3))
}

methods <- list(
  "importance sampling" = function(o, m) price_is(o, m, n = 20000),
  splitting = function(o, m) price_ams(o, m, n = 1000),
  price_digital = function(o, m) price_digital(o, m))

rows <- list()
choices <- character()
for (case in cases) {
  ref <- reference(case)
  truth <- ref$price
  for (name in names(methods)) {
    timed <- lapply(seq_len(runs), function(seed) {
      set.seed(seed)
      cpu(methods[[name]](case$option, case$model))
    })
    prices <- vapply(timed, function(t) t$value$price, numeric(1))
    seconds <- vapply(timed, `[[`, numeric(1), "seconds")
    rows[[length(rows) + 1L]] <- row_of(case$label, name, ref, prices, seconds)
    if (name == "price_digital") {
      picked <- table(vapply(timed, function(t) t$value$details$choice, ""))
      choices[case$label] <- paste(sprintf("%s x%d", names(picked), picked), collapse = ", ")
    }
  }
  plain <- cpu(price_mc(case$option, case$model, n = 20000))
  p <- truth / exp(-case$model$rate * case$option$maturity)
  rows[[length(rows) + 1L]] <- data.frame(
    case = case$label, method = "plain Monte Carlo (binomial)", reference = signif(truth, 4),
    mean = NA, z = NA, rel_spread = signif(sqrt((1 - p) / (p * 20000)), 3),
    seconds = signif(plain$seconds, 3),
    efficiency = signif(1 / ((1 - p) / (p * 20000) * plain$seconds), 3))
}
table <- do.call(rbind, rows)
options(width = 200)
print(table, row.names = FALSE)

cat("\nwinner of each row (highest efficiency among the methods other than price_digital),\n",
    "price_digital's efficiency over it, and what price_digital chose:\n", sep = "")
for (label in unique(table$case)) {
  t <- table[table$case == label, ]
  others <- t[t$method != "price_digital", ]
  best <- others[which.max(others$efficiency), ]
  digital <- t[t$method == "price_digital", ]
  cat(sprintf("  %-38s %-28s %8.3g  price_digital %.2f  chose %s\n", label, best$method,
              best$efficiency, digital$efficiency / best$efficiency, choices[[label]]))
}
