# Every result of the frozen table (helper-frozen.R) as it was when the table
# was made: price, standard error and interval of every method, model and
# contract at its seed, identical to the last bit.

test_that("every result of the frozen table is reproduced to the last bit", {
  frozen <- readRDS(test_path("fixtures", "frozen.rds"))
  cases <- frozen_cases(frozen$shifts)
  expect_setequal(names(cases), names(frozen$values))
  changed <- Filter(function(name) !identical(frozen_run(cases[[name]]), frozen$values[[name]]),
                    names(cases))
  expect_identical(changed, character(), label = "the cases whose results changed")
})
