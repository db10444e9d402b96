test_that("each option type compares its path statistic strictly with the strike", {
  h <- harness()
  # `expected` holds one row per path and one column per option type 1..6:
  # terminal above, terminal below, average above, average below, maximum
  # above, minimum below.
  cases <- list(
    list(name = "one row (90, 100, 110)", K = 100,
         paths = matrix(c(90, 100, 110), nrow = 1),
         expected = rbind(c(1, 0, 0, 0, 1, 1))),
    list(name = "statistics equal to the strike", K = 100,
         paths = rbind(c(100, 100, 100), c(120, 80, 100),
                       c(100, 90, 95), c(110, 100, 105)),
         expected = rbind(c(0, 0, 0, 0, 0, 0), c(0, 0, 0, 0, 1, 1),
                          c(0, 1, 0, 1, 0, 1), c(1, 0, 1, 0, 1, 0))),
    list(name = "one column", K = 100,
         paths = matrix(c(90, 100, 110), ncol = 1),
         expected = rbind(c(0, 1, 0, 1, 0, 1), c(0, 0, 0, 0, 0, 0),
                          c(1, 0, 1, 0, 1, 0))),
    list(name = "NaN in the first column", K = 100,
         paths = rbind(c(NaN, 120, 80), c(NaN, 80, 120)),
         expected = rbind(c(0, 1, 0, 0, 0, 0), c(1, 0, 0, 0, 0, 0))),
    list(name = "NaN in a later column", K = 100,
         paths = rbind(c(90, NaN, 110), c(110, 105, NaN)),
         expected = rbind(c(1, 0, 0, 0, 1, 1), c(0, 0, 0, 0, 1, 0))),
    list(name = "zero strike", K = 0,
         paths = rbind(c(90, 100, 110), c(0.5, 2, 1)),
         expected = rbind(c(1, 0, 1, 0, 1, 0), c(1, 0, 1, 0, 1, 0))),
    list(name = "negative strike", K = -5,
         paths = matrix(c(-10, -4, -6), nrow = 1),
         expected = rbind(c(0, 1, 0, 1, 1, 1)))
  )
  for (case in cases) {
    for (option in 1:6) {
      expect_identical(h$h_payoff(case$paths, case$K, option),
                       case$expected[, option, drop = FALSE],
                       info = paste0(case$name, ", option ", option))
    }
  }
})

test_that("an empty matrix is refused before the strike, the strike before the option", {
  h <- harness()
  one <- matrix(100)
  cases <- list(
    list(paths = matrix(numeric(0), 0, 3), K = NaN, option = 0L,
         message = "paths must have at least one row and one column"),
    list(paths = matrix(numeric(0), 3, 0), K = Inf, option = 7L,
         message = "paths must have at least one row and one column"),
    list(paths = matrix(numeric(0), 0, 0), K = 100, option = 1L,
         message = "paths must have at least one row and one column"),
    list(paths = one, K = NaN, option = 0L, message = "K must be finite"),
    list(paths = one, K = Inf, option = 7L, message = "K must be finite"),
    list(paths = one, K = -Inf, option = 1L, message = "K must be finite"),
    list(paths = one, K = 100, option = 0L, message = "option must be an integer in 1..6"),
    list(paths = one, K = 100, option = 7L, message = "option must be an integer in 1..6"),
    list(paths = one, K = 100, option = -1L, message = "option must be an integer in 1..6")
  )
  for (case in cases) {
    expect_identical(error_message(h$h_payoff(case$paths, case$K, case$option)), case$message,
                     info = sprintf("%d x %d paths, K = %s, option %d", nrow(case$paths),
                                    ncol(case$paths), case$K, case$option))
  }
})
