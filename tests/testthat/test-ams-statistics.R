# Statistical checks against the Black-Scholes closed form, over independent
# seeds, with bounds from the spread of the runs themselves.
test_that("terminal digitals near probability 1e-3 are unbiased, above and below", {
  above <- calibrate(100L, 10L, 185, type = 1L, seeds = 1:200)
  below <- calibrate(100L, 10L, 53, type = 2L, seeds = 1:200)
  expect_lt(abs(above$z), 4)
  expect_lt(abs(below$z), 4)
})
