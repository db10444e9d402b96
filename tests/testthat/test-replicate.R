# Replicated estimates: streams, combination, rounds to a precision, progress.
replicate_prices <- corvane:::replicate_prices
two_contracts <- list(list(mean = 1, sd = 1), list(mean = 5, sd = 2))

test_that("the same seed gives identical results under every plan and worker count", {
  option <- terminal("above", 150, steps = 10L)
  cases <- function() {
    list(fixed = replicate_prices(dummy_price, two_contracts, replicates = 3L),
         rounds = replicate_prices(dummy_price, two_contracts[1], rel_error = 0.05,
                                   max_replicates = 40L),
         splitting = price_ams(option, bs_model(), n = 30, replicates = 3),
         table = price_mc(contract_grid(option, strike = c(120, 150)), bs_model(), n = 500,
                          rel_error = 0.1, max_replicates = 20))
  }
  runs <- under_plans(42, cases)
  expect_identical(runs$multisession, runs$sequential)
  expect_identical(runs$cluster, runs$sequential)
  # the rounds ran several times, and the caller's generator moved by one draw per call
  expect_gt(runs$sequential$value$rounds$contracts[[1]]$rounds, 1L)
  expect_identical(runs$sequential$rng,
                   seed_after(42, replicate(4L, sample.int(.Machine$integer.max, 1L))))
})

test_that("fast replicates are identical under every plan, with one thread in each worker", {
  option <- terminal("above", 150, steps = 10L)
  runs <- under_plans(42, function() {
    price_is(option, bs_model(), n = 600, replicates = 3, rng = "fast", threads = 2L)
  }, plans = c("sequential", "multisession"))
  estimate <- function(run) run$value[c("price", "std_error", "conf_int")]
  expect_identical(estimate(runs$multisession), estimate(runs$sequential))
  threads <- function(run) vapply(run$value$replication$runs, function(r) r$details$threads, 1L)
  # workers of a multisession plan report one core, the calling session more
  expect_identical(threads(runs$multisession), rep(1L, 3))
  expect_identical(threads(runs$sequential), rep(min(2L, as.integer(future::availableCores())), 3))
})

test_that("a replicate's stream depends on its contract and position only", {
  set.seed(7)
  fixed <- replicate_prices(dummy_price, two_contracts, replicates = 12L)
  set.seed(7)
  rounds <- replicate_prices(dummy_price, two_contracts, rel_error = 1e-6,
                             max_replicates = 25L)
  set.seed(7)
  alone <- replicate_prices(dummy_price, two_contracts[1], replicates = 12L)
  prices <- function(x, j) vapply(x$contracts[[j]]$runs, `[[`, numeric(1), "price")
  expect_identical(prices(rounds, 1)[1:12], prices(fixed, 1))
  expect_identical(prices(rounds, 2)[1:12], prices(fixed, 2))
  expect_identical(prices(alone, 1), prices(fixed, 1))
  # replicates and contracts are independent streams, not repeats
  expect_false(anyDuplicated(c(prices(rounds, 1), prices(rounds, 2) - 4)) > 0)
})

test_that("the combined error and interval match the spread of independent combined runs", {
  contract <- list(list(mean = 0, sd = 1))   # replicate sd 1/sqrt(20)
  combined <- vapply(1:150, function(seed) {
    set.seed(seed)
    out <- replicate_prices(dummy_price, contract, replicates = 10L)$contracts[[1]]
    c(out$price, out$std_error, out$conf_int)
  }, numeric(4))
  spread <- sd(combined[1, ])
  # the sd of 150 runs is known to about 6%: allow four of those
  expect_lt(abs(mean(combined[2, ]) / spread - 1), 4 / sqrt(2 * 149))
  # expected 1/sqrt(20 * 10) = 0.0707
  expect_lt(abs(spread / (1 / sqrt(200)) - 1), 4 / sqrt(2 * 149))
  covered <- mean(combined[3, ] <= 0 & 0 <= combined[4, ])
  expect_lt(abs(covered - 0.95), 3 * sqrt(0.95 * 0.05 / 150))
})

test_that("replicates are added until the precision target or a cap, and the result says which", {
  set.seed(3)
  reached <- replicate_prices(dummy_price, two_contracts, rel_error = 0.05)$contracts
  for (out in reached) {
    expect_identical(out$stop_reason, "rel_error")
    expect_lte(out$std_error / out$price, 0.05)
    expect_gte(out$replicates, 10L)
    expect_length(out$runs, out$replicates)
  }
  # contract 1 needs about (0.224 / 0.05)^2 = 20 replicates, contract 2 fewer
  expect_gt(reached[[1]]$replicates, reached[[2]]$replicates - 1L)
  zero <- list(list(mean = 0, sd = 1))    # relative error never settles
  set.seed(3)
  capped <- replicate_prices(dummy_price, zero, rel_error = 0.01, max_replicates = 17L)$contracts[[1]]
  expect_identical(capped$stop_reason, "max_replicates")
  expect_identical(capped$replicates, 17L)
  set.seed(3)
  timed <- replicate_prices(dummy_price, zero, rel_error = 0.01, max_time = 1e-9)$contracts[[1]]
  expect_identical(timed$stop_reason, "max_time")
  expect_identical(timed$replicates, 10L)   # the first round always completes
  set.seed(3)
  expect_identical(replicate_prices(dummy_price, zero, replicates = 4L)$contracts[[1]]$stop_reason,
                   "replicates")
})

test_that("progress is signalled once per replicate and printed only under a handler", {
  withr::local_options(progressr.enable = TRUE)   # progressr's default is interactive()
  updates <- 0
  expect_silent(withCallingHandlers(
    replicate_prices(dummy_price, two_contracts, replicates = 3L),
    progression = function(cond) {
      if (identical(cond$type, "update")) updates <<- updates + cond$amount
    }))
  expect_identical(updates, 6)
})

test_that("bad replication arguments are refused with a message naming them", {
  count <- "`replicates` must be a single whole number in [1, 10000]"
  relative <- "`rel_error` must be NULL or a single finite number > 0"
  seconds <- "`max_time` must be a single number of seconds > 0 (Inf for no limit)"
  cases <- list(
    list(list(replicates = 0L), count),
    list(list(replicates = 2.5), count),
    list(list(replicates = NA), count),
    list(list(replicates = c(2L, 3L)), count),
    list(list(replicates = 1e9), count),
    list(list(replicates = 10001), count),
    list(list(rel_error = 0), relative),
    list(list(rel_error = "5%"), relative),
    list(list(rel_error = NaN), relative),
    list(list(rel_error = Inf), relative),
    list(list(max_replicates = 1L), "`max_replicates` must be a single whole number in [2, 10000]"),
    list(list(rel_error = 0.1, max_replicates = 1e6),
         "`max_replicates` must be a single whole number in [2, 10000]"),
    list(list(rel_error = 0.1, replicates = 20L, max_replicates = 10L),
         "`max_replicates` must be at least `replicates` when `rel_error` is given"),
    list(list(max_time = 0), seconds),
    list(list(max_time = NA_real_), seconds),
    list(list(max_time = "1 hour"), seconds)
  )
  for (case in cases) {
    args <- c(list(dummy_price, two_contracts), case[[1]])
    expect_identical(error_message(do.call(replicate_prices, args)), case[[2]],
                     label = deparse(case[[1]]))
  }
})
