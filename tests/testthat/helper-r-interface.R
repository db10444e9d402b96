# Contracts and models shared by the tests of the R interface.
bs_model <- function(sigma = 0.2) corvane::black_scholes(spot = 100, rate = 0.01, sigma = sigma)

terminal <- function(side, strike, steps = 20L) {
  corvane::digital_option("terminal", side, strike = strike, maturity = 1, steps = steps)
}

# Prices of independent runs of `price` (a function of no arguments), one per seed.
independent_prices <- function(seeds, price) {
  vapply(seeds, function(seed) {
    set.seed(seed)
    price()$price
  }, numeric(1))
}

# How many standard errors of the runs' own spread their mean lies from `truth`.
z_score <- function(prices, truth) {
  (mean(prices) - truth) / (sd(prices) / sqrt(length(prices)))
}

# The mean of independent runs within `limit` standard errors (from their
# spread) of the reference.
expect_unbiased <- function(prices, truth, info, limit = 3) {
  z <- z_score(prices, truth)
  expect_lt(abs(z), limit, label = paste(info, "z =", format(z, digits = 3)))
}

# Each case, list(call, message), is refused with its message (a pattern, or
# with `exact` the whole message) and leaves R's generator where it was; the
# calls are evaluated where the test made them.
expect_refused_untouched <- function(cases, seed, env = parent.frame(), exact = FALSE) {
  for (case in cases) {
    info <- deparse1(case[[1]])
    set.seed(seed)
    before <- get(".Random.seed", envir = globalenv())
    if (exact) {
      expect_identical(error_message(eval(case[[1]], env)), case[[2]], info = info)
    } else {
      expect_error(eval(case[[1]], env), case[[2]], info = info)
    }
    expect_identical(get(".Random.seed", envir = globalenv()), before, info = info)
  }
}
