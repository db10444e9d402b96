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

test_that("the compiled search finds the Heston shifts the table recorded", {
  # recorded from a search of its own (the steps written again in R, in
  # long-double sums): the two meet within the iteration's tolerance
  frozen <- readRDS(test_path("fixtures", "frozen.rds"))
  models <- frozen_models()
  contracts <- frozen_contracts()
  for (key in names(frozen$shifts)) {
    parts <- strsplit(key, "/")[[1]]
    found <- importance_shift(contracts[[parts[2]]], models[[parts[1]]])
    expect_equal(found, frozen$shifts[[key]], tolerance = 1e-9, info = key)
  }
})
