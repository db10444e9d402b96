# Kou's continuously watched one-touch and no-touch digitals by their closed
# form (the Laplace transform of the first passage inverted numerically)
# against a fine-step simulation, the inversion's accuracy against the
# Black-Scholes limit and against itself at other settings, and the bias
# of the simulation's continuous watch (the bridge of each step's whole
# increment, its jumps not placed in time) against the closed form.
#
#   Rscript bench/kou_touch.R               # the comparisons
#   Rscript bench/kou_touch.R --simulation  # also simulates the reference and
#                                           # writes tests/testthat/fixtures/kou_touch_simulation.rds
#
# The simulation: importance sampling (the exponential tilt) on 2000 steps,
# watched continuously by the bridge of each step's increment (a step holds
# a jump with chance 5e-4), 12 independent runs of 20000 paths per case; its
# standard error is the spread of the runs over sqrt(12).
source("bench/helpers.R")

simulate <- "--simulation" %in% commandArgs(trailingOnly = TRUE)
model <- kou(spot = 100, rate = 0.01, sigma = 0.15, intensity = 1, p_up = 0.3, eta_up = 25,
             eta_down = 8)
cases <- list(
  list(statistic = "minimum", side = "below", strike = 70, payment = "expiry"),
  list(statistic = "minimum", side = "below", strike = 50, payment = "hit"),
  list(statistic = "maximum", side = "above", strike = 130, payment = "expiry"),
  list(statistic = "maximum", side = "below", strike = 115, payment = "expiry"))
contract <- function(case, steps = 1L) {
  digital_option(case$statistic, case$side, case$strike, maturity = 1, steps = steps,
                 monitoring = "continuous", payment = case$payment)
}

# ----- the inversion against the Black-Scholes limit -------------------------------------
cat("Euler inversion against Black-Scholes' reflection formula (intensity 1e-12)\n")
limit <- kou(spot = 100, rate = 0.01, sigma = 0.15, intensity = 1e-12, p_up = 0.3, eta_up = 25,
             eta_down = 8)
bs <- black_scholes(spot = 100, rate = 0.01, sigma = 0.15)
limit_rows <- lapply(c(90, 70, 50, 40, 130, 200), function(K) {
  side <- if (K < 100) "below" else "above"
  statistic <- if (K < 100) "minimum" else "maximum"
  do.call(rbind, lapply(c("expiry", "hit"), function(payment) {
    opt <- digital_option(statistic, side, K, monitoring = "continuous", payment = payment)
    exact <- closed_form(opt, bs)$price
    data.frame(strike = K, payment = payment, black_scholes = signif(exact, 6),
               relative_error = signif(closed_form(opt, limit)$price / exact - 1, 2))
  }))
})
print(do.call(rbind, limit_rows), row.names = FALSE)

cat("\nThe inversion at other settings (A, terms), one-touch below 50 under the model\n")
walk <- corvane:::kou_walk(model, up = FALSE)
at <- function(A, n) {
  corvane:::euler_inversion(function(a) corvane:::kou_passage_transform(walk, log(2), a) / a, 1,
                            A = A, n = n)
}
base <- at(36, 40L)
settings <- expand.grid(A = c(24, 30, 36, 44), n = c(20L, 40L, 80L))
settings$relative_difference <- signif(mapply(at, settings$A, settings$n) / base - 1, 2)
print(settings, row.names = FALSE)

# ----- the fine-step simulation -------------------------------------------------------------
if (simulate) {
  runs <- 12L
  rows <- lapply(seq_along(cases), function(k) {
    case <- cases[[k]]
    opt <- contract(case, 2000L)
    set.seed(20261218 + k)
    prices <- vapply(seq_len(runs), function(i) {
      price_is(opt, model, n = 20000L, rng = "fast", threads = 2L)$price
    }, numeric(1))
    data.frame(statistic = case$statistic, side = case$side, strike = case$strike,
               payment = case$payment, steps = 2000L, simulated = mean(prices),
               simulated_se = sd(prices) / sqrt(runs), runs = runs, stringsAsFactors = FALSE)
  })
  reference <- do.call(rbind, rows)
  attr(reference, "model") <- unclass(model)
  saveRDS(reference, "tests/testthat/fixtures/kou_touch_simulation.rds")
  cat("\nwritten: tests/testthat/fixtures/kou_touch_simulation.rds\n")
}
reference <- readRDS("tests/testthat/fixtures/kou_touch_simulation.rds")
reference$closed_form <- vapply(seq_len(nrow(reference)), function(k) {
  closed_form(contract(reference[k, ]), model)$price
}, numeric(1))
reference$z <- round((reference$simulated - reference$closed_form) / reference$simulated_se, 2)
cat("\nClosed form against the simulation on 2000 steps\n")
print(reference, row.names = FALSE)

# ----- the continuous watch's bias ------------------------------------------------------
# Importance sampling at 20, 50 and 500 steps, 12 runs of 20000 paths each,
# against the closed form: the bias of the bridge of each step's whole
# increment, which treats an excursion between a jump and the step's end
# as one of the bridge.
cat("\nThe continuous watch's bias against the closed form (12 runs of 20000 per row)\n")
set.seed(20261220)
watch_rows <- list()
for (K in c(70, 50)) {
  exact <- closed_form(digital_option("minimum", "below", K, monitoring = "continuous"), model)$price
  for (steps in c(20L, 50L, 500L)) {
    opt <- digital_option("minimum", "below", K, steps = steps, monitoring = "continuous")
    prices <- vapply(1:12, function(i) price_is(opt, model, n = 20000L)$price, numeric(1))
    se <- sd(prices) / sqrt(12)
    watch_rows[[length(watch_rows) + 1L]] <- data.frame(
      strike = K, steps = steps, closed_form = signif(exact, 5), simulated = signif(mean(prices), 5),
      relative_bias = signif(mean(prices) / exact - 1, 3), relative_se = signif(se / exact, 2),
      z = round((mean(prices) - exact) / se, 2))
  }
}
print(do.call(rbind, watch_rows), row.names = FALSE)
