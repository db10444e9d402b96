# The estimator against the straightforward estimator of the test harness
# (which rescores, re-sorts and rebuilds the whole population every iteration
# and re-simulates each branch through simulate_AMS): price, std and the
# generator state after the run must be identical, not merely close.

# Runs both estimators from `seed`; the reference's iteration count tells
# what the case exercised.
run_both_estimators <- function(args, seed) {
  set.seed(seed)
  got <- do.call(ams, args)
  got_state <- .Random.seed
  set.seed(seed)
  want <- do.call(reference_ams, args)
  list(got = got, want = want, same_state = identical(got_state, .Random.seed))
}

expect_identical_estimates <- function(args, seed, info) {
  both <- run_both_estimators(args, seed)
  expect_identical(both$got$price, both$want$price, info = info)
  expect_identical(both$got$std, both$want$std, info = info)
  expect_true(both$same_state, info = info)
  both$want
}

# A random case: any model, type and score kind, population and grid, start
# index and a strike in the tail on the type's side.
random_case <- function() {
  model <- sample(4L, 1)
  type <- sample(6L, 1)
  funz <- sample(2L, 1)
  n <- sample(8:60, 1)
  p <- sample(4:30, 1)
  above <- type %% 2L == 1L
  strike <- 100 * exp((if (above) 1 else -1) * runif(1, 0.05, 0.3))
  list(model = model, type = type, funz = funz, n = n, K = sample(max(1L, (3L * n) %/% 4L), 1),
       p = p, rim = sample(0:(p %/% 2L), 1), rho = if (model > 1L) runif(1, -0.9, 0.9),
       strike = strike,
       target = if (funz == 1L) runif(1, 0.5, 0.95) else if (above) strike else -strike)
}

test_that("random cases give identical estimates and generator states", {
  set.seed(2024)
  cases <- replicate(40, random_case(), simplify = FALSE)
  iterations <- numeric(length(cases))
  for (i in seq_along(cases)) {
    want <- expect_identical_estimates(cases[[i]], seed = i, info = deparse(cases[[i]]))
    iterations[i] <- want$iterations
  }
  field <- function(name) vapply(cases, function(case) case[[name]], integer(1))
  expect_setequal(field("model"), 1:4)
  expect_setequal(field("type"), 1:6)
  expect_setequal(field("funz"), 1:2)
  expect_true(any(field("rim") > 0))
  expect_true(any(field("K") > field("n") - field("K")))
  expect_gt(sum(iterations > 0), 30)
})

test_that("the edge cases of the splitting step give identical estimates", {
  cases <- list(
    # running maxima sit on S0 for every path that starts downwards: the level
    # ties with many particles, so more than K are removed at once
    ties_at_level = list(type = 5L, n = 40L, K = 2L, p = 12L, target = 130, strike = 130),
    ties_below = list(type = 6L, model = 3L, rho = -0.4, n = 40L, K = 3L, p = 12L,
                      target = -75, strike = 75),
    ties_probability = list(funz = 1L, type = 5L, n = 30L, K = 3L, target = 0.9, strike = 125),
    more_removed_than_kept = list(n = 10L, K = 6L, target = 125, strike = 125),
    candidates_equal_removed = list(n = 20L, K = 10L, target = 150, strike = 150),
    one_of_two = list(n = 2L, K = 1L, target = 115, strike = 115),
    extinct_all_equal = list(sigma = 0, target = 110, strike = 100),
    extinct_unreachable = list(funz = 1L, n = 10L, K = 5L, p = 5L, target = 2),
    late_start_qe = list(model = 4L, rho = -0.7, type = 3L, n = 30L, K = 4L, p = 16L,
                         rim = 9L, target = 108, strike = 108),
    hundreds_of_iterations = list(n = 50L, K = 1L, p = 20L, target = 175, strike = 175),
    no_iteration = list(target = 90, strike = 105)
  )
  iterations <- vapply(names(cases), function(name) {
    expect_identical_estimates(cases[[name]], seed = nchar(name), info = name)$iterations
  }, numeric(1))
  expect_gt(iterations[["hundreds_of_iterations"]], 200)
  expect_identical(iterations[["no_iteration"]], 0)
})

test_that("ties at the level remove more than K, and the fast estimator sees it too", {
  # strike 1: every final particle pays, so price = weight * exp(-r t); with
  # only K removed per iteration the weight would be 0.95^iterations
  set.seed(5)
  est <- harness()$h_splitting(1L, 5L, 2L, 40L, 1, 12L, 0.01, 0.2, 100, NULL, 0L, 0.04,
                               130, 1, 2L)
  expect_lt(est$price, 0.95^est$iterations * exp(-0.01) * (1 - 1e-12))
  expect_true(est$families >= 1 && est$families <= 40)
})

test_that("degenerate inputs end the same way: same estimate or same error, same draws", {
  outcome <- function(f, args) tryCatch(f(args), error = function(e) conditionMessage(e))
  cases <- list(
    infinite_sigma = list(sigma = Inf),                  # NaN prices after column 0
    nan_horizon = list(t = NaN),
    nan_variance = list(model = 2L, rho = 0.5, V0 = NaN),
    negative_variance = list(model = 4L, rho = 0.5, V0 = -1, target = 115, strike = 115),
    weight_underflow = list(r = 50, target = 1e300, strike = 130, n = 20L, K = 2L)
  )
  for (name in names(cases)) {
    args <- cases[[name]]
    state <- seed_after(9, got <- outcome(function(a) do.call(ams, a), args))
    want_state <- seed_after(9, want <- outcome(function(a) {
      do.call(reference_ams, a)[c("price", "std")]
    }, args))
    expect_identical(got, want, info = name)
    expect_identical(state, want_state, info = name)
  }
})
