# Plots of results and tables: each draws on a null device and returns its
# argument invisibly; what they draw from (a splitting run's course, the
# weights' tail, the running estimate) is what the run computed.

plot_model <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
plot_call <- digital_option("terminal", "above", strike = 170, steps = 20)
plot_touch <- digital_option("maximum", "above", strike = 150, steps = 50)

# Draws `expr` on a null device; returns what it returned and whether invisibly.
drawn <- function(expr) {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  withVisible(expr)
}

test_that("every plot of a result draws and returns the result invisibly", {
  set.seed(1)
  splitting <- price_ams(plot_call, plot_model, n = 100)
  set.seed(1)
  importance <- price_is(plot_call, plot_model, n = 3000, sensitivities = TRUE)
  set.seed(1)
  replicated <- price_ams(plot_call, plot_model, n = 50, replicates = 5)
  set.seed(1)
  heston_touch <- price_ams(plot_touch, heston(spot = 100, rate = 0.01, rho = -0.5), n = 50,
                            sensitivities = TRUE)
  cases <- list(
    list(x = splitting, which = NULL),
    list(x = splitting, which = "splitting", args = list(main = "levels", log = "", col = "blue")),
    list(x = importance, which = NULL),
    list(x = importance, which = "sensitivities"),
    list(x = importance, which = "tail", args = list(log = "y", closed_form = FALSE)),
    list(x = replicated, which = NULL),
    list(x = replicated, which = "splitting"),
    list(x = replicated, which = "replicates", args = list(log = "y", pch = 3)),
    list(x = heston_touch, which = "sensitivities", args = list(closed_form = FALSE)))
  for (case in cases) {
    shown <- drawn(do.call(plot, c(list(case$x, which = case$which), case$args)))
    info <- paste(case$x$method, case$which)
    expect_false(shown$visible, info = info)
    expect_identical(shown$value, case$x, info = info)
  }
})

test_that("plot() says which plots a result has, by the argument's name", {
  set.seed(1)
  single_mc <- suppressWarnings(price_mc(plot_call, plot_model, n = 1000))  # few paying paths
  set.seed(1)
  splitting <- price_ams(plot_call, plot_model, n = 50)
  expect_error(drawn(plot(single_mc)), "`x` must be a result with something to plot")
  expect_error(drawn(plot(splitting, which = "tail")),
               "`which` must be one of \"splitting\" for this result \\(it has no importance weights")
  expect_error(drawn(plot(splitting, which = "histogram")), "`which` must be one of \"splitting\", \"tail\"")
  expect_error(drawn(plot(splitting, closed_form = NA)), "`closed_form` must be TRUE or FALSE")
})

test_that("a splitting result keeps its levels, weights and final families as the run made them", {
  # with K = 1 the run takes over a thousand iterations, of which a few hundred are kept
  set.seed(3)
  res <- price_ams(plot_call, plot_model, n = 200, K = 1)
  trace <- res$trace
  iterations <- res$details$iterations
  expect_gt(iterations, 2 * 256)
  expect_lte(length(trace$iteration), 2 * 256 + 1)
  expect_identical(trace$iteration[c(1, length(trace$iteration))], c(1L, iterations))
  expect_true(all(diff(trace$iteration) > 0))
  # kept at an even stride from the first, and the last
  strides <- unique(diff(trace$iteration[-length(trace$iteration)]))
  expect_length(strides, 1L)
  expect_true(all(diff(trace$level) >= 0) && all(trace$level < trace$target))
  # at least one path of 200 removed per iteration, more where scores tie
  expect_true(all(diff(trace$weight) < 0))
  expect_true(all(trace$weight <= (199 / 200)^trace$iteration * (1 + 1e-12)))
  # the final payoffs by family add up to the price at the final weight
  last_weight <- trace$weight[length(trace$weight)]
  expect_equal(trace$payoff_total * last_weight / 200, res$price, tolerance = 1e-12)
  expect_lte(trace$paying_families, res$details$families)
  expect_true(all(diff(trace$family_payoffs) <= 0))
  # a run that its time limit stopped has no course to show
  stopped <- suppressWarnings(price_ams(plot_call, plot_model, n = 200, max_time = 1e-9))
  expect_null(stopped$trace)
})

test_that("an importance-sampling result keeps the tail its k-hat was fitted to", {
  touch <- digital_option("maximum", "above", strike = 200, steps = 20)
  for (n in c(30, 4000)) {
    set.seed(2)
    res <- suppressWarnings(price_is(touch, plot_model, n = n))
    tail <- res$weight_tail
    expect_identical(tail$hits, res$details$hits, info = n)
    expect_identical(corvane:::pareto_k_hat(tail$log_tail, tail$hits), res$details$k_hat, info = n)
    expect_lte(length(tail$log_tail), corvane:::psis_tail_size(tail$hits) + 1)
    expect_false(drawn(plot(res))$visible, label = n)
  }
})

test_that("the running estimate of replicates ends at the combined estimate and interval", {
  for (method in c("splitting", "plain Monte Carlo")) {
    set.seed(4)
    res <- if (method == "splitting") price_ams(plot_call, plot_model, n = 50, replicates = 6)
           else price_mc(plot_touch, plot_model, n = 2000, replicates = 6)
    run <- corvane:::running_estimate(res)
    last <- length(run$price)
    expect_identical(run$replicates, 2:6, info = method)
    expect_equal(run$price[last], res$price, tolerance = 1e-14, info = method)
    expect_equal(c(run$lower[last], run$upper[last]), as.vector(res$conf_int), tolerance = 1e-12,
                 info = method)
  }
})

test_that("tables and ladders plot against the term they vary, with their statuses", {
  set.seed(5)
  ladder <- price_ladder(plot_touch, plot_model, strikes = c(120, 150, 180), n = 100)
  exact <- closed_form(plot_call, plot_model, strike = c(150, 200, 250))
  grid <- contract_grid(plot_call, strike = c(150, 250), maturity = c(0.5, 1))
  set.seed(5)
  mc <- suppressWarnings(price_mc(grid, plot_model, n = 500))
  expect_true(any(mc$status == "no_hits"))
  for (table in list(ladder, exact, mc)) {
    expect_s3_class(table, c("corvane_table", "data.frame"))
    shown <- drawn(plot(table, main = "prices", col = "grey40"))
    expect_false(shown$visible)
    expect_identical(shown$value, table)
  }
  expect_identical(corvane:::varying_term(mc), "strike")
  expect_named(corvane:::table_groups(mc, "strike"), c("maturity = 0.5", "maturity = 1.0"))
  # a second table on the same axes, and one by maturity with no closed form drawn
  grDevices::pdf(NULL)
  plot(ladder, legend = "bottomleft")
  expect_invisible(plot(ladder, add = TRUE, closed_form = FALSE, pch = 1))
  grDevices::dev.off()
  set.seed(5)
  by_maturity <- price_ams(contract_grid(plot_call, maturity = c(0.5, 1, 2)), plot_model, n = 50)
  expect_identical(corvane:::varying_term(by_maturity), "maturity")
  expect_false(drawn(plot(by_maturity, closed_form = FALSE, log = "xy"))$visible)
  # columns picked out of a table leave a plain data frame's plot
  expect_silent(drawn(plot(ladder[c("strike", "price")])))
  expect_error(drawn(plot(ladder, legend = 3)), "`legend` must be a legend position")
})

test_that("a table's closed form is drawn where there is one, on a fine grid where it is fast", {
  set.seed(6)
  table <- price_ams(contract_grid(plot_call, strike = c(150, 200)), plot_model, n = 50)
  groups <- corvane:::table_groups(table, "strike")
  curve <- corvane:::table_closed_form(table, "strike", groups, "y")[[1]]
  expect_gt(length(curve$at), 50)
  expect_equal(curve$price[curve$at == 200], closed_form(plot_call, plot_model, strike = 200)$price)
  average <- digital_option("average", "above", strike = 120, steps = 20)
  set.seed(6)
  asian <- price_ams(contract_grid(average, strike = c(120, 140)), plot_model, n = 50)
  expect_null(corvane:::table_closed_form(asian, "strike", corvane:::table_groups(asian, "strike"),
                                          "y")[[1]])
})
