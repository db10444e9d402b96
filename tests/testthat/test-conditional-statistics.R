# Statistical checks of splitting with the conditional score near probability
# 1e-5, over independent seeds: the mean against the exact value within the
# spread of the runs, and the spread against splitting's ideal
# sqrt(-log P / n).

conditional_runs <- function(type, strike, p, n = 100L, K = 10L, seeds = 1:400,
                             S0 = 100, r = 0.01, sigma = 0.2, t = 1) {
  vapply(seeds, function(seed) {
    set.seed(seed)
    .Call("_corvane_split", model_list(1L, S0, r, sigma), contract_list(type, strike, t, p),
          3L, n, K, 1, 1L, FALSE, generator_list(), PACKAGE = "corvane")$price
  }, numeric(1))
}

expect_unbiased_and_ideal <- function(prices, truth, n, info) {
  se <- sd(prices) / sqrt(length(prices))
  expect_lt(abs(mean(prices) - truth) / se, 3.5, label = paste(info, "z"))
  ideal <- sqrt(-log(truth / exp(-0.01)) / n)
  spread <- sd(prices) / truth
  # a score that misjudges the event (the running statistic, say) spreads two
  # to three times as far; on 50 steps this one comes within 1.1 to 1.3
  expect_lt(spread / ideal, 1.5, label = paste(info, "spread over ideal"))
  expect_gt(spread / ideal, 0.8, label = paste(info, "spread over ideal"))
}

test_that("terminal digitals near 1e-5 are unbiased at about the ideal spread", {
  cases <- list(list(type = 1L, strike = 230), list(type = 2L, strike = 42))
  for (case in cases) {
    truth <- bs_digital_price(case$type, 100, case$strike, 0.01, 0.2, 1)
    prices <- conditional_runs(case$type, case$strike, p = 50L)
    expect_unbiased_and_ideal(prices, truth, 100L, paste("type", case$type))
  }
})

test_that("one-touch digitals near 1e-5 match the exact discrete probability", {
  cases <- list(list(type = 5L, side = "above", strike = 235),
                list(type = 6L, side = "below", strike = 41))
  for (case in cases) {
    truth <- exp(-0.01) * one_touch_discrete_probability(100, case$strike, 0.01, 0.2, 1, 50L,
                                                         case$side)
    prices <- conditional_runs(case$type, case$strike, p = 50L)
    expect_unbiased_and_ideal(prices, truth, 100L, paste("type", case$type))
  }
})
