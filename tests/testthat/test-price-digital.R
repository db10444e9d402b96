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
      price_digital(case$option, case$model, rel_error = 0.05, exact = FALSE)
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
  res <- price_digital(range, black_scholes(100, 0.01, 0.2), rel_error = 0.1, exact = FALSE)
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
  expect_error(price_digital(opt, mod, exact = NA), "`exact` must be NULL, TRUE or FALSE")
})

test_that("a ladder of one strike, a target beyond reach and closed forms give the ladder's table", {
  mod <- black_scholes(100, 0.01, 0.2)
  touch <- digital_option("maximum", "above", 140, steps = 20L)
  ladder_columns <- names(price_ladder(touch, mod, strikes = c(130, 150), n = 20))
  # one strike: the pilots' prices stay a rung per row
  set.seed(1)
  one <- price_digital(touch, mod, rel_error = 0.1, strikes = 150, exact = FALSE)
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
    res <- suppressWarnings(suppressMessages(
      price_digital(option, hes, rel_error = 1e-12, max_time = 0.5, exact = FALSE, rng = "fast",
                    threads = 2L)))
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

test_that("a book prices each row by its closed form or its chosen method, reproducibly", {
  bs <- black_scholes(100, 0.01, 0.2)
  hes <- heston(100, 0.01, v0 = 0.04, rho = -0.7)
  book <- contract_grid(digital_option("terminal", "above", 130, steps = 10),
                        strike = c(130, 160), statistic = c("terminal", "average"))
  book <- rbind(book, book)
  book$model <- rep(list(bs, hes), each = 4)
  set.seed(4)
  priced <- price_digital(book, rel_error = 0.1)
  expect_s3_class(priced, "corvane_book")
  expect_identical(nrow(priced), 8L)
  expect_identical(priced$model, rep(1:2, each = 4))
  terminal <- priced$statistic == "terminal"
  expect_identical(unique(priced$method[terminal]), "closed form")
  expect_identical(priced$reason[terminal], rep("exact", 4))
  expect_false(any(priced$method[!terminal] == "closed form"))
  expect_true(all(priced$status == "ok"))
  expect_true(all(priced$std_error[!terminal] / priced$price[!terminal] <= 0.1))
  # the second average row of each model reuses the first one's choice
  expect_identical(priced$reason[!terminal], rep(c("pilots", "pilots of its kind"), 2))
  expect_identical(attr(priced, "results")[[2]]$price, priced$price[2])
  set.seed(4)
  expect_identical(price_digital(book, rel_error = 0.1)$price, priced$price)
  # one model for every row, given as the argument
  set.seed(4)
  same <- price_digital(book[1:2, c("statistic", "strike", "steps")], bs, rel_error = 0.1)
  expect_null(same$model)
  shown <- format(priced)
  expect_match(shown[1], "^A book of 8 contracts priced to a relative error of 0.1: 4 by closed form")
  expect_match(shown[3], "^model 2: Heston")
  expect_output(print(priced), "reason")
  expect_output(print(summary(priced)), "status:  ok 8")
})

test_that("a book with a bad model or contract is refused by row before any draw", {
  bs <- black_scholes(100, 0.01, 0.2)
  book <- contract_grid(digital_option("terminal", "above", 130), strike = c(130, 160))
  with_column <- book
  with_column$model <- list(bs, "heston")
  bad_strike <- book
  bad_strike$strike[2] <- -1
  expect_refused_untouched(list(
    list(quote(price_digital(with_column)), "^row 2 of the `model` column: `model` must be a model"),
    list(quote(price_digital(with_column, bs)), "^`model` must be NULL when `option` has a `model` column"),
    list(quote(price_digital(book, list(bs))), "^`model` must be a model or a list of 2 models"),
    list(quote(price_digital(book)), "^`model` must be a model, a list of them"),
    list(quote(price_digital(bad_strike, bs)), "^row 2 of `option`: `strike` must be"),
    list(quote(price_digital(book, bs, strikes = c(1, 2))), "^`strikes` must be NULL when `option` is a data frame"),
    list(quote(price_digital(book, bs, sensitivities = NA)), "^`sensitivities` must be TRUE or FALSE")),
    seed = 5)
})

test_that("a closed form is the answer where it is exact or certified, and labelled so", {
  bs <- black_scholes(100, 0.01, 0.2)
  touch <- digital_option("maximum", "above", 150, steps = 50)
  set.seed(1)
  before <- .Random.seed
  exact <- price_digital(touch, bs)
  expect_identical(.Random.seed, before)
  expect_identical(exact$method, "closed form")
  expect_identical(exact$price, closed_form(touch, bs)$price)
  expect_identical(exact$details$choice, "closed form")
  expect_match(exact$details$choice_reason, "exact closed form")
  expect_false(price_digital(touch, bs, rel_error = 0.2, exact = FALSE)$method == "closed form")
  # an error estimate certifies the form only when ok and within the target
  pde <- function(estimate, status = "ok") {
    list(price = 1e-3, status = status, reason = if (status != "ok") "no steady order",
         details = list(formula = "Heston PDE", error_estimate = estimate))
  }
  cases <- list(list(pde(1e-7), 0.01, TRUE, "certified to a relative error of 1e-04"),
                list(pde(2e-5), 0.01, FALSE, "a relative 0.02 above the target 0.01"),
                list(pde(1e-7, "not_converged"), 0.01, FALSE, "status not_converged"),
                list(pde(0), 1e-9, TRUE, "exact closed form"))
  for (case in cases) {
    trust <- corvane:::closed_form_trust(case[[1]], case[[2]])
    expect_identical(trust$ok, case[[3]])
    expect_match(trust$reason, case[[4]], fixed = TRUE)
  }
})

test_that("a flagged run is run again by the next method, and the result warns once", {
  option <- digital_option("average", "above", 140, steps = 10)
  model <- black_scholes(100, 0.01, 0.2)
  request <- list(rel_error = 0.1, max_time = 60, exact = FALSE, sensitivities = FALSE,
                  generator = list(rng = "r", threads = 1L))
  set.seed(3)
  pilots <- suppressWarnings(corvane:::pilot_efficiencies(option, model, request$generator))
  # importance sampling's run flagged, as a heavy tail flags it
  flagging <- function(method, ...) {
    result <- corvane:::run_chosen(method, ...)
    if (method != "importance") return(result)
    result$status <- "heavy_tail"
    result$reason <- "the largest weight is most of the sum"
    result
  }
  # a pilot of the replicates' size is the first of them
  loose <- corvane:::run_chosen("importance", option, model, pilots, 0.2, 60, FALSE, request$generator)
  expect_identical(loose$replication$runs[[1]], pilots$importance)
  expect_identical(loose$replication$replicates, 10L)
  outcome <- corvane:::run_until_ok("importance", option, model, pilots, request, run = flagging)
  expect_false(outcome$method == "importance")
  expect_identical(outcome$result$status, "ok")
  expect_identical(outcome$result$replication$stop_reason, "rel_error")
  expect_identical(outcome$rejected[[1]][c("method", "status")],
                   list(method = "importance sampling", status = "heavy_tail"))
  # nothing to measure in any method: one warning, and status and stop reason agree
  knocked_out <- digital_option("maximum", "below", 95.12, 0.5, steps = 1)
  warnings <- list()
  set.seed(2)
  res <- withCallingHandlers(
    price_digital(knocked_out, heston(100, 0.01, rho = 0, kappa = 3, xi = 0.2), rel_error = 0.05,
                  exact = FALSE),
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  expect_length(warnings, 1L)
  expect_false(res$status == "ok")
  expect_true(res$replication$stop_reason %in% c("no_error", "failed"))
  expect_match(conditionMessage(warnings[[1]]), res$status, fixed = TRUE)
})

test_that("a run that cannot finish in max_time says so before it draws", {
  option <- digital_option("average", "above", 150, steps = 20)
  model <- black_scholes(100, 0.01, 0.2)
  set.seed(1)
  expect_message(suppressWarnings(price_digital(option, model, rel_error = 1e-3, max_time = 0.2,
                                                exact = FALSE)),
                 "cannot finish within max_time = 0.2 seconds.*relative error of about")
  set.seed(1)
  expect_message(price_mc(option, model, n = 1e9, max_time = 0.2),
                 "^price_mc\\(\\) with n = 1,000,000,000, 1 run, is expected to take about")
  # the block timed first leaves the caller's generator as it was
  set.seed(1)
  before <- .Random.seed
  corvane:::keeping_seed(stats::runif(3))
  expect_identical(.Random.seed, before)
})
