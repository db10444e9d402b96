# The method chosen for the user: unbiased whatever it chooses, never
# importance sampling whose weights are flagged, the closed form on request.

test_that("the chosen method prices without bias on light and heavy cases", {
  cases <- list(
    list(option = digital_option("maximum", "above", 200, steps = 50),
         model = black_scholes(100, 0.01, 0.2)),
    list(option = digital_option("terminal", "below", 35, steps = 50),
         model = heston(100, 0.01, v0 = 0.04, rho = -0.7)))
  for (case in cases) {
    truth <- if (case$option$statistic == "terminal") {
      corvane::closed_form(case$option, case$model)$price
    } else {
      exp(-0.01) * one_touch_discrete_probability(100, 200, 0.01, 0.2, 1, 50L)
    }
    runs <- lapply(1:8, function(seed) {
      set.seed(seed)
      price_digital(case$option, case$model, rel_error = 0.05)
    })
    prices <- vapply(runs, `[[`, numeric(1), "price")
    expect_unbiased(prices, truth, format(case$option))
    expect_true(all(vapply(runs, `[[`, "", "status") == "ok"))
    expect_true(all(vapply(runs, function(r) nzchar(r$details$choice_reason), logical(1))))
  }
})

test_that("importance sampling whose pilot is flagged is never chosen", {
  # a narrow range: a zero shift sees no paying path in its pilot
  range <- digital_option("range", "inside", c(96, 104), 0.5, 50, monitoring = "continuous")
  set.seed(2)
  res <- price_digital(range, black_scholes(100, 0.01, 0.2), rel_error = 0.1)
  expect_identical(res$details$choice, "splitting")
  expect_match(res$details$choice_reason, "importance sampling left out")
})

test_that("the closed form is taken on request where there is one", {
  opt <- digital_option("terminal", "above", 150, steps = 20)
  mod <- black_scholes(100, 0.01, 0.2)
  # with its sensitivities when asked, a dividend's too
  cases <- list(list(option = opt, model = mod),
                list(option = digital_option("terminal", "below", 135.9, maturity = 2, steps = 10),
                     model = black_scholes(50, 0.05, 0.2, dividend = 0.02)))
  for (case in cases) {
    set.seed(1)
    before <- .Random.seed
    exact <- price_digital(case$option, case$model, exact = TRUE, sensitivities = TRUE)
    expect_identical(exact$method, "closed form")
    expect_identical(exact$sensitivities,
                     closed_form(case$option, case$model, sensitivities = TRUE)$sensitivities)
    expect_identical(.Random.seed, before)
  }
  set.seed(1)
  average <- price_digital(digital_option("average", "above", 130, steps = 20), mod,
                           rel_error = 0.1, exact = TRUE)
  expect_match(average$details$choice_reason, "^no closed form for this contract")
  expect_error(price_digital(opt, mod, rel_error = 0), "`rel_error` must be")
  expect_error(price_digital(opt, mod, exact = NA), "`exact` must be TRUE or FALSE")
})

test_that("a ladder of one strike, a target beyond reach and closed forms give the ladder's table", {
  mod <- black_scholes(100, 0.01, 0.2)
  touch <- digital_option("maximum", "above", 140, steps = 20L)
  ladder_columns <- names(price_ladder(touch, mod, strikes = c(130, 150), n = 20))
  # one strike: the pilots' prices stay a rung per row
  set.seed(1)
  one <- price_digital(touch, mod, rel_error = 0.1, strikes = 150)
  expect_identical(names(one), ladder_columns)
  expect_identical(nrow(one), 1L)
  expect_identical(one$status, "ok")
  # the closed forms at several strikes, with their status
  set.seed(1)
  exact <- price_digital(touch, mod, exact = TRUE, strikes = c(130, 150))
  expect_identical(names(exact), ladder_columns)
  expect_identical(exact$status, c("ok", "ok"))
  expect_identical(attr(exact, "results")[[2]]$details$choice, "closed form")
  expect_true("status" %in% names(closed_form(touch, mod, strike = c(140, 160))))
  # a precision no run of any size can reach ends on the time limit with a
  # result of the method chosen, never an argument the caller did not give
  hes <- heston(100, 0.01, 0.04, rho = -0.7)
  cases <- list(digital_option("average", "above", 125, steps = 12L),
                digital_option("range", "inside", c(85, 120), maturity = 0.5, steps = 12L))
  for (option in cases) {
    set.seed(1)
    res <- suppressWarnings(price_digital(option, hes, rel_error = 1e-12, max_time = 0.5,
                                          rng = "fast", threads = 2L))
    expect_s3_class(res, "corvane_price")
    expect_identical(as.data.frame(res)$stop_reason, "max_time", label = format(option))
  }
})

test_that("a method chosen with sensitivities pays as they need, the pilot as the run", {
  # under the QE scheme a terminal digital's importance-sampling pilot would
  # otherwise be conditioned on the variance path, which a run with
  # sensitivities refuses; the choice itself rests on timings, so the run
  # is asked for directly
  option <- digital_option("terminal", "above", 74.08, maturity = 0.25, steps = 5L)
  model <- heston(100, 0, v0 = 0.04, rho = 0.3, kappa = 3, theta = 0.06, xi = 0.2, dividend = 0.02)
  generator <- list(rng = "r", threads = 1L)
  set.seed(1)
  pilots <- suppressWarnings(corvane:::pilot_efficiencies(option, model, generator, sensitivities = TRUE))
  expect_false(pilots$importance_settings$conditional)
  res <- suppressWarnings(corvane:::run_chosen("importance", option, model, pilots, 0.3, 2, TRUE, generator))
  expect_s3_class(res, "corvane_price")
  expect_false(is.null(res$sensitivities))
})
