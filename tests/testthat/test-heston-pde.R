# The Heston backward equation (R/heston_pde.R, src/heston_pde.cpp) against
# prices computed without it: the transform on terminal digitals, and the
# Black-Scholes closed forms on barriers in the limit where the variance is
# a constant (xi -> 0 with rho = 0, v0 = theta, where Heston differs from
# Black-Scholes by O(xi^2)). The grids are the small ones of the levels
# 1, 2 and 4, so that each solve takes a fraction of a second.

pde_small_levels <- c(1, 2, 4)

# closed_form() with the refinement levels replaced for the duration of
# `code` (the default ones take a second or two a contract).
with_pde_levels <- function(levels, code, max_work = NULL) {
  old_levels <- get("pde_levels", asNamespace("corvane"))
  old_work <- get("pde_max_work", asNamespace("corvane"))
  on.exit({
    utils::assignInNamespace("pde_levels", old_levels, "corvane")
    utils::assignInNamespace("pde_max_work", old_work, "corvane")
  })
  utils::assignInNamespace("pde_levels", levels, "corvane")
  if (!is.null(max_work)) utils::assignInNamespace("pde_max_work", max_work, "corvane")
  code
}

pde_value <- function(option, model, levels = pde_small_levels) {
  corvane:::heston_pde_value(option, model, levels = levels)
}

# A Heston model that is Black-Scholes with sigma 0.2 up to O(xi^2) = 1e-8.
flat_heston <- function() {
  heston(spot = 100, rate = 0.02, v0 = 0.04, theta = 0.04, kappa = 2, xi = 1e-4, rho = 0,
         dividend = 0.01)
}
flat_black_scholes <- function() black_scholes(spot = 100, rate = 0.02, sigma = 0.2, dividend = 0.01)

# The PDE's price is within its own error estimate of the reference, and an
# "ok" status means that estimate meets the target.
expect_within_estimate <- function(value, reference, info) {
  estimate <- value$details$error_estimate
  expect_lte(abs(value$price - reference), estimate, label = paste(info, "error"))
  if (value$status == "ok") {
    expect_lte(estimate, corvane:::pde_target(value$price) * abs(value$price), label = paste(info, "estimate"))
  }
}

test_that("the PDE prices terminal digitals as the transform does, within its error estimate", {
  skewed <- heston(spot = 100, rate = 0.02, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.05, xi = 0.5)
  positive <- heston(spot = 100, rate = 0.01, v0 = 0.09, rho = 0.5, kappa = 2, theta = 0.06, xi = 0.6)
  cases <- list(list(terminal("below", 60), skewed, "ok"),
                list(terminal("above", 150), skewed, NA),
                list(terminal("above", 130), positive, "ok"))
  for (case in cases) {
    info <- paste(case[[1]]$side, case[[1]]$strike)
    value <- pde_value(case[[1]], case[[2]])
    reference <- corvane::closed_form(case[[1]], case[[2]])$price
    expect_within_estimate(value, reference, info)
    if (!is.na(case[[3]])) expect_identical(value$status, case[[3]], info = info)
    expect_equal(value$price, reference, tolerance = 1e-3, info = info)
  }
})

test_that("closed_form() prices Heston barriers by the PDE: the Black-Scholes limit", {
  bs <- flat_black_scholes()
  hes <- flat_heston()
  cases <- list(
    digital_option("maximum", "above", 160, monitoring = "continuous", payment = "hit"),
    digital_option("maximum", "above", 130, monitoring = "continuous"),
    digital_option("minimum", "below", 60, monitoring = "continuous", payment = "hit"),
    digital_option("minimum", "above", 80, monitoring = "continuous"),
    digital_option("range", "inside", c(85, 120), monitoring = "continuous"),
    digital_option("maximum", "above", 130, steps = 12),
    digital_option("minimum", "below", 75, steps = 12, payment = "hit"))
  with_pde_levels(pde_small_levels, for (option in cases) {
    info <- paste(option$statistic, option$side, paste(option$strike, collapse = "-"),
                  option$monitoring, option$payment)
    value <- suppressWarnings(corvane::closed_form(option, hes))
    expect_identical(value$method, "closed form")
    expect_identical(value$details$formula, "Heston PDE", info = info)
    reference <- corvane::closed_form(option, bs)$price
    expect_within_estimate(value, reference, info)
    # the discretely watched ones converge more slowly and may say so
    if (option$monitoring == "continuous") expect_identical(value$status, "ok", info = info)
  })
})

test_that("barriers watched at 252 dates meet the Black-Scholes recursion, status ok", {
  # the dates fix the time grid there: the refinement is in space, the time
  # grid's error corrected apart; both must be right for the estimate to hold
  cases <- list(digital_option("maximum", "above", 130, steps = 252),
                digital_option("minimum", "above", 80, steps = 252))
  for (option in cases) {
    info <- paste(option$statistic, option$strike)
    value <- corvane::closed_form(option, flat_heston())
    reference <- corvane::closed_form(option, flat_black_scholes())$price
    expect_identical(value$status, "ok", info = info)
    expect_within_estimate(value, reference, info)
    expect_lte(abs(value$price / reference - 1), 1e-4, label = info)
  }
})

test_that("a start beyond the barrier is priced as a touch at time 0, without a grid", {
  hes <- flat_heston()
  at_hit <- corvane::closed_form(digital_option("maximum", "above", 100, monitoring = "continuous",
                                                payment = "hit"), hes)
  expect_identical(at_hit$price, 1)
  expect_identical(at_hit$details$formula, "knocked at the start")
  expect_identical(corvane::closed_form(digital_option("minimum", "below", 110, steps = 4), hes)$price,
                   exp(-0.02))
  expect_identical(corvane::closed_form(digital_option("range", "inside", c(100, 120),
                                                       monitoring = "continuous"), hes)$price, 0)
})

test_that("a price near 0 stays at 0 or above, where the extrapolation would fall below", {
  # a barrier 1% away over a maturity of 1e-6: the prices of the levels fall
  # from 4e-46 to 2e-94, and their extrapolation below 0
  model <- heston(spot = 100, rate = -0.01, v0 = 0.04, rho = 0, kappa = 1, theta = 1, xi = 1e-8)
  option <- digital_option("maximum", "above", 101, maturity = 1e-6, monitoring = "continuous")
  value <- pde_value(option, model, levels = c(1, 2, 3))
  expect_identical(value$price, 0)
  expect_identical(value$probability, 0)
})

test_that("a grid that cannot reach the target says not_converged, without a standard error", {
  skewed <- heston(spot = 100, rate = 0.02, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.05, xi = 0.5)
  far <- digital_option("maximum", "above", 200, monitoring = "continuous")
  # the refinement stops at the work cap: the coarse levels alone do not meet 1e-3 at P ~ 1e-5
  with_pde_levels(c(1, 2, 3), max_work = 1, expect_warning(
    result <- corvane::closed_form(far, skewed), "status not_converged .*check it by simulation"))
  expect_identical(result$status, "not_converged")
  expect_match(result$reason, "exceeds the target 1e-03")
  expect_true(is.na(result$std_error))
  expect_gt(result$details$error_estimate, 1e-3 * result$price)
  expect_gt(result$price, 0)
  # a table says so in its status column
  table <- with_pde_levels(c(1, 2, 3), max_work = 1, suppressWarnings(
    corvane::closed_form(data.frame(statistic = c("terminal", "maximum"), side = "above",
                                    strike = 200, monitoring = c("discrete", "continuous")), skewed)))
  expect_identical(table$status, c("ok", "not_converged"))
})

test_that("the PDE's sensitivities are those of the Black-Scholes limit", {
  option <- digital_option("maximum", "above", 130, monitoring = "continuous", payment = "hit")
  pde <- with_pde_levels(pde_small_levels,
                         corvane::closed_form(option, flat_heston(), sensitivities = TRUE)$sensitivities)
  exact <- corvane::closed_form(option, flat_black_scholes(), sensitivities = TRUE)$sensitivities
  expect_equal(pde$estimate[c(1, 2, 4)], exact$estimate[c(1, 2, 4)], tolerance = 1e-5)
  # v0 moves the variance only until it relaxes to theta: below the full vega / (2 sigma)
  expect_lt(pde$estimate[3], exact$estimate[3] / 0.4)
  expect_gt(pde$estimate[3], 0)
})

test_that("the PDE refuses what it cannot price, before any draw and by name", {
  hes <- flat_heston()
  cases <- list(
    list(quote(corvane::closed_form(digital_option("maximum", "above", 120, steps = 1001), hes)),
         paste("`steps` must be at most 1000 for the Heston PDE of a barrier watched at the grid dates",
               "(1001 given); price it with monitoring = \"continuous\" or by simulation")),
    list(quote(corvane::closed_form(digital_option("average", "above", 120), hes)),
         "`option` must be a terminal, one-touch, no-touch or range digital (an average digital has no closed form)"),
    # grids that scale with the spread would collapse onto the spot
    list(quote(corvane::closed_form(digital_option("maximum", "above", 120, maturity = 1e-12), hes)),
         paste("`model` must be a Heston model whose max(v0, theta) is at least 1e-10 and",
               "sqrt(max(v0, theta) * maturity) at least 1e-06 for the PDE of a barrier digital")))
  expect_refused_untouched(cases, seed = 1, exact = TRUE)
  # the compiled routine checks its grid itself
  option <- digital_option("maximum", "above", 120, monitoring = "continuous")
  bad <- corvane:::pde_settings
  bad$x <- -1
  expect_error(corvane:::pde_solve(option, hes, 1, bad), "heston_pde")
  bad <- corvane:::pde_settings
  expect_error(corvane:::pde_solve(option, hes, 1.5, bad), "heston_pde")
  # and the spread its grids scale with (a tiny maturity once crashed it)
  tiny <- digital_option("maximum", "below", 100, maturity = 1e-300, steps = 1)
  expect_error(.Call("_corvane_heston_pde", corvane:::compiled_model(hes, 1e-300),
                     corvane:::compiled_contract(tiny), utils::modifyList(bad, list(refinements = 1))),
               "heston_pde")
})

test_that("the PDE meets long plain Monte Carlo on skewed barriers watched at 52 dates", {
  # written by bench/heston_pde.R --simulation: 2e7 paths of the QE scheme each
  reference <- readRDS(test_path("fixtures", "heston_pde_simulation.rds"))
  model <- do.call(heston, attr(reference, "model")[c("spot", "rate", "v0", "rho", "kappa", "theta",
                                                      "xi", "dividend")])
  for (k in seq_len(nrow(reference))) {
    row <- reference[k, ]
    strike <- if (row$statistic == "range") c(row$lower, row$upper) else row$lower
    option <- digital_option(row$statistic, row$side, strike, maturity = 1, steps = row$steps,
                             payment = row$payment)
    value <- pde_value(option, model, levels = c(1, 2, 3))
    # the simulation's error and the PDE's own estimate on these small grids
    expect_lte(abs(value$price - row$mc), 4 * row$mc_se + value$details$error_estimate,
               label = row$contract)
  }
})
