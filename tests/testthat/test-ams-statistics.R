# Statistical checks against the Black-Scholes closed form, over independent
# seeds, with bounds from the spread of the runs themselves.
test_that("terminal digitals near probability 1e-3 are unbiased, above and below", {
  above <- calibrate(100L, 10L, 185, type = 1L, seeds = 1:200)
  below <- calibrate(100L, 10L, 53, type = 2L, seeds = 1:200)
  expect_lt(abs(above$z), 4)
  expect_lt(abs(below$z), 4)
})

test_that("removing more than half per iteration leaves the estimate unbiased", {
  # K > n - K: every survivor is branched more than once
  case <- calibrate(10L, 6L, 130, seeds = 1:2000)
  expect_lt(abs(case$z), 3)
})

test_that("the reported standard error matches the spread of independent runs", {
  case <- calibrate(100L, 10L, 185, seeds = 1:400)
  expect_lt(abs(case$z), 3)
  expect_lt(abs(1 / case$spread_over_std - 1), 0.25)
})
