# Simulated paths under every model, and their print and plot methods.
test_that("paths have the grid's shape, start at the spot and follow the seed", {
  opt <- digital_option("minimum", "below", strike = 80, maturity = 0.5, steps = 6)
  models <- list(bs_model(), heston(spot = 100, rho = -0.5, scheme = "euler"),
                 heston(spot = 100, rho = -0.5, scheme = "milstein"),
                 heston(spot = 100, rho = -0.5, scheme = "qe"))
  for (mod in models) {
    set.seed(4)
    p <- simulate_paths(mod, n = 3, option = opt)
    set.seed(4)
    q <- simulate_paths(mod, n = 3, maturity = 0.5, steps = 6)
    expect_identical(p$S, q$S)
    expect_identical(dim(p$S), c(3L, 7L))
    expect_identical(p$S[, 1], rep(100, 3))
    expect_equal(p$time, seq(0, 0.5, by = 0.5 / 6))
    expect_identical(is.null(p$V), !inherits(mod, "corvane_heston"))
  }
})

test_that("print and plot describe the simulation", {
  mod <- heston(spot = 100, rate = 0.01, rho = -0.7)
  set.seed(1)
  p <- simulate_paths(mod, n = 4, option = digital_option("maximum", "above", 400, steps = 10))
  text <- paste(capture.output(print(p)), collapse = "\n")
  expect_match(text, "4 simulated paths on 10 steps over \\[0, 1\\]")
  expect_match(text, "Heston \\(QE scheme\\)")
  expect_match(text, "contract: digital paying 1 if the maximum price is above 400")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(p, paths = 2))
  expect_gte(par("usr")[4], 400)   # the strike line is inside the plot
  expect_invisible(plot(p, variance = TRUE))
  expect_error(plot(simulate_paths(bs_model(), n = 2, steps = 2), variance = TRUE),
               "`variance` must be FALSE")
})
