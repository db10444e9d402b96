# The price result: what print shows and what the methods return.
fixture_result <- function(details = list(n = 1000L, K = 10L, score = "probability",
                                          target = 0.4987, iterations = 812L, families = 37L)) {
  new_price_result(1.25e-6, 2.5e-7, "splitting",
                   digital_option("maximum", "above", strike = 260, steps = 252),
                   black_scholes(spot = 100, rate = 0.01, sigma = 0.2), elapsed = 3.456,
                   details = details)
}

test_that("print shows contract, model, method, price, error, interval, diagnostics and time", {
  out <- capture.output(print(fixture_result()))
  text <- paste(out, collapse = "\n")
  expect_match(text, "Adaptive multilevel splitting")
  expect_match(text, "contract: +digital paying 1 if the maximum price is above 260 \\(maturity 1, 252 steps\\)")
  expect_match(text, "model: +Black-Scholes: spot 100, rate 0.01, sigma 0.2")
  expect_match(text, "settings: +n = 1000, K = 10, score = probability, target = 0.4987")
  expect_match(text, "price = 1.25e-06, standard error = 2.5e-07")
  expect_match(text, "95 percent confidence interval:\n 7.6[0-9e-]* 1.7[0-9e-]*")
  expect_match(text, "iterations: 812, surviving families: 37")
  expect_match(text, "time: 3.46 s")
  capture.output(expect_invisible(print(fixture_result())))
})

test_that("print leaves out the diagnostics that the method did not report", {
  quiet <- fixture_result(list(n = 1000L, K = 10L, iterations = NA, families = NA))
  text <- paste(capture.output(print(quiet)), collapse = "\n")
  expect_false(grepl("iterations|families", text))
  summary_text <- paste(capture.output(print(summary(quiet))), collapse = "\n")
  expect_false(grepl("iterations|families", summary_text))
  expect_match(paste(capture.output(print(summary(fixture_result()))), collapse = "\n"),
               "iterations")
})

test_that("interval, confint, format and as.data.frame agree", {
  res <- fixture_result()
  half <- qnorm(0.975) * 2.5e-7
  expect_equal(as.vector(res$conf_int), 1.25e-6 + c(-half, half))
  expect_equal(attr(res$conf_int, "conf.level"), 0.95)
  ci <- confint(res, level = 0.9)
  expect_identical(dimnames(ci), list("price", c("5 %", "95 %")))
  expect_equal(as.vector(ci), 1.25e-6 + c(-1, 1) * qnorm(0.95) * 2.5e-7)
  expect_identical(format(res), "1.25e-06 (standard error 2.5e-07)")
  df <- as.data.frame(res)
  expect_identical(nrow(df), 1L)
  expect_identical(df$method, "splitting")
  expect_equal(df[c("price", "std_error", "lower", "upper", "iterations", "families")],
               data.frame(price = 1.25e-6, std_error = 2.5e-7, lower = res$conf_int[1],
                          upper = res$conf_int[2], iterations = 812L, families = 37L))
  both <- rbind(df, as.data.frame(corvane::closed_form(terminal("above", 130), bs_model())))
  expect_identical(nrow(both), 2L)
})

test_that("the result of splitting shows the compiled core's diagnostics when it has them", {
  run <- corvane:::run_splitting(model_list(), contract_list(strike = 110, p = 5L), 2L, 20L, 2L, 110)
  expect_named(run, c("price", "std", "iterations", "families", "hits", "extinct", "underflow"))
})
