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
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(corvane)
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

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  share <- if ("quick" %in% args) 0.1 else 1
  cores <- as.integer(sub("cores=", "", grep("^cores=", args, value = TRUE)))
  if (!length(cores)) cores <- 2L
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
}
