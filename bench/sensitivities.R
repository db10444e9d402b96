# Sensitivities at P near 1e-6: the likelihood-ratio estimates of each
# method against finite differences with common random numbers (the same
# seed for the bumped runs) at the same cost. Efficiency is 1 / (relative
# variance x CPU seconds), from the spread of independent runs.
#   Rscript bench/sensitivities.R [quick]
.libPaths(c(normalizePath(".lib"), .libPaths()))
library(corvane)
source("bench/tables.R")

quick <- "quick" %in% commandArgs(trailingOnly = TRUE)
runs <- if (quick) 8L else 30L

model <- black_scholes(100, 0.01, 0.2)
cases <- list(
  terminal = digital_option("terminal", "above", 260, steps = 50),
  one_touch = digital_option("maximum", "above", 240, steps = 50, monitoring = "continuous"))

methods <- list(
  importance = function(option, model, sens) price_is(option, model, n = 20000, sensitivities = sens),
  splitting = function(option, model, sens) price_ams(option, model, n = 1000, sensitivities = sens),
  plain = function(option, model, sens) price_mc(option, model, n = 1e6, sensitivities = sens))

cpu <- function(expr) {
  started <- proc.time()
  value <- force(expr)
  list(value = value, seconds = sum((proc.time() - started)[c("user.self", "sys.self")]))
}

bumped <- function(model, parameter, h) {
  up <- model; down <- model
  up[[parameter]] <- model[[parameter]] + h
  down[[parameter]] <- model[[parameter]] - h
  list(up = up, down = down)
}

# One finite-difference estimate with common random numbers: the same seed
# for the runs at the bumped parameters (and at the base, for gamma).
finite_difference <- function(method, option, model, seed, parameter, h, second = FALSE) {
  b <- bumped(model, parameter, h)
  price_at <- function(m) { set.seed(seed); method(option, m, FALSE)$price }
  timed <- cpu({
    up <- price_at(b$up); down <- price_at(b$down)
    if (second) (up - 2 * price_at(model) + down) / h^2 else (up - down) / (2 * h)
  })
  timed
}

efficiency <- function(x, seconds) {
  relvar <- stats::var(x) / mean(x)^2
  if (!is.finite(relvar) || relvar == 0) return(NA_real_)
  1 / (relvar * mean(seconds))
}

rows <- list()
for (case_name in names(cases)) {
  option <- cases[[case_name]]
  for (method_name in names(methods)) {
    method <- methods[[method_name]]
    if (method_name == "plain" && quick) next
    lr <- lapply(seq_len(runs), function(seed) {
      set.seed(seed)
      cpu(method(option, model, TRUE))
    })
    seconds <- vapply(lr, `[[`, numeric(1), "seconds")
    table <- do.call(rbind, lapply(lr, function(r) r$value$sensitivities$estimate))
    for (k in 1:3) {
      parameter <- c("delta", "gamma", "vega")[k]
      fd <- lapply(seq_len(runs), function(seed) {
        finite_difference(method, option, model, seed,
                          if (k == 3) "sigma" else "spot", if (k == 3) 0.002 else 1, second = k == 2)
      })
      fd_values <- vapply(fd, `[[`, numeric(1), "value")
      fd_seconds <- vapply(fd, `[[`, numeric(1), "seconds")
      rows[[length(rows) + 1L]] <- data.frame(
        contract = case_name, method = method_name, sensitivity = parameter,
        lr_mean = mean(table[, k]), lr_rel_se = stats::sd(table[, k]) / abs(mean(table[, k])),
        lr_efficiency = efficiency(table[, k], seconds),
        fd_mean = mean(fd_values), fd_rel_se = stats::sd(fd_values) / abs(mean(fd_values)),
        fd_efficiency = efficiency(fd_values, fd_seconds))
    }
  }
}
out <- do.call(rbind, rows)
out$lr_over_fd <- out$lr_efficiency / out$fd_efficiency
save_bench_table(out, "sensitivities")
print(format(out, digits = 3), row.names = FALSE)
