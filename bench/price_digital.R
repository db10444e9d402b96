# Every method and price_digital() side by side near P = 1e-6, with the winner
# of each row: Black-Scholes terminal, one-touch and Asian digitals, a
# short-dated digital on a coarse grid (1e-8), Heston QE (rho -0.7) cases
# driven by the variance, and a calibrated high-xi Heston model.
#
# Per method: the mean of independent runs against the reference (z from
# their spread), the relative spread of one run, CPU seconds per run and the
# efficiency 1 / (relative variance x CPU seconds). Plain Monte Carlo's
# relative variance is the binomial one at the reference, with its measured
# time per path. price_digital() is run to 1% and to 5% as a simulation
# (exact = FALSE; by default the terminal and Black-Scholes one-touch cells take
# their closed forms, in milliseconds), its pilots counted in its time. The
# targets: its CPU time to the target within 1.25x of the best single method's
# at 1% and within 2x at 5% on every cell (time to a target = 1 / (efficiency x
# target^2)). Last, a book of 100 mixed contracts (Black-Scholes and Heston,
# terminal and path digitals, P from 1e-1 to 1e-7) priced to 1% with the
# defaults, against a target of 30 s on one core. References: the closed form (terminal), the exact discrete
# one-touch (Black-Scholes), else the mean of long splitting runs, whose own
# standard error enters z.
#   Rscript bench/price_digital.R [quick] [book]   (book: the book only)
.libPaths(c(normalizePath(Sys.getenv("CORVANE_LIB", ".lib")), .libPaths()))
suppressPackageStartupMessages(library(corvane))
source("bench/tables.R")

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

# The table the benchmarks vignette reads: a row per contract, each method's
# z and efficiency, and price_digital()'s time to 1% over the best method's.
vignette_table <- function(table, cases) {
  do.call(rbind, lapply(cases, function(case) {
    t <- table[table$case == case$label, ]
    at <- function(method, column) t[t$method == method, column]
    single <- t[!t$method %in% digital_methods, ]
    best <- max(single$efficiency)
    model <- if (inherits(case$model, "corvane_heston")) "Heston QE" else "Black-Scholes"
    data.frame(contract = case$label, model = model,
               P = signif(at("importance sampling", "reference") /
                            exp(-case$model$rate * case$option$maturity), 3),
               is_z = at("importance sampling", "z"),
               is_efficiency = at("importance sampling", "efficiency"),
               splitting_z = at("splitting", "z"), splitting_efficiency = at("splitting", "efficiency"),
               mc_efficiency = at("plain Monte Carlo (binomial)", "efficiency"),
               price_digital_z = at("price_digital 1%", "z"),
               price_digital_efficiency = at("price_digital 1%", "efficiency"),
               over_best = round(at("price_digital 1%", "efficiency") / best, 2))
  }))
}

methods <- list(
  "importance sampling" = function(o, m) price_is(o, m, n = 20000),
  splitting = function(o, m) price_ams(o, m, n = 1000),
  "price_digital 1%" = function(o, m) price_digital(o, m, rel_error = 0.01, exact = FALSE),
  "price_digital 5%" = function(o, m) price_digital(o, m, rel_error = 0.05, exact = FALSE))
digital_methods <- c("price_digital 1%", "price_digital 5%")
book_only <- "book" %in% commandArgs(trailingOnly = TRUE)

rows <- list()
choices <- character()
for (case in if (book_only) list() else cases) {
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
    if (name %in% digital_methods) {
      picked <- table(vapply(timed, function(t) t$value$details$choice, ""))
      choices[paste(case$label, name)] <- paste(sprintf("%s x%d", names(picked), picked), collapse = ", ")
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
if (length(rows)) {
  table <- do.call(rbind, rows)
  options(width = 200)
  print(table, row.names = FALSE)
  cat("\nbest single method of each row (highest efficiency), and price_digital's CPU time to\n",
      "its target over that method's (1 / (efficiency x target^2)); targets 1.25 at 1%, 2 at 5%:\n",
      sep = "")
  for (label in unique(table$case)) {
    t <- table[table$case == label, ]
    others <- t[!t$method %in% digital_methods, ]
    best <- others[which.max(others$efficiency), ]
    for (name in digital_methods) {
      digital <- t[t$method == name, ]
      cat(sprintf("  %-38s %-28s %8.3g  %s time ratio %.2f  (mean %.2f s) chose %s\n", label,
                  best$method, best$efficiency, name, best$efficiency / digital$efficiency,
                  digital$seconds, choices[[paste(label, name)]]))
    }
  }
  if (!quick) save_bench_table(vignette_table(table, cases), "price_digital")
}

# ---- A book of 100 mixed contracts to 1% -------------------------------------------
terms <- expand.grid(kind = c("terminal above", "terminal below", "maximum above", "minimum below",
                              "average above"),
                     model = c("bs", "qe"), depth = 1:10, stringsAsFactors = FALSE)
strike_at <- function(kind, model, depth) {
  # from about P = 1e-1 (depth 1) to 1e-7 (depth 10) for each kind
  z <- stats::qnorm(10^-(1 + 6 * (depth - 1) / 9), lower.tail = FALSE)
  vol <- if (model == "bs") 0.2 else 0.2 * if (grepl("below", kind)) 1.3 else 0.9
  scale <- if (grepl("average", kind)) 0.58 else 1
  sign <- if (grepl("below", kind)) -1 else 1
  signif(100 * exp(sign * z * vol * scale), 4)
}
book <- data.frame(
  statistic = sub(" .*", "", terms$kind), side = sub(".* ", "", terms$kind),
  strike = mapply(strike_at, terms$kind, terms$model, terms$depth), maturity = 1, steps = 50L,
  stringsAsFactors = FALSE)
book$model <- lapply(terms$model, function(m) if (m == "bs") bs else qe)
set.seed(1)
priced <- cpu(price_digital(book, rel_error = 0.01))
cat(sprintf("\nbook of %d contracts to 1%%: %.1f CPU seconds (target 30)\n", nrow(book),
            priced$seconds))
print(summary(priced$value))
probability <- priced$value$price / exp(-0.01)
cat(sprintf("P from %.2g to %.2g; rows without an error or a closed form: %d\n",
            max(probability), min(probability),
            sum(!(is.finite(priced$value$std_error) | priced$value$method == "closed form"))))
by_method <- tapply(priced$value$elapsed, priced$value$method, sum)
print(round(by_method, 2))
