test_that("the harness compiles from the source tree", {
  h <- harness()
  expect_true(is.function(h$h_payoff))
})
