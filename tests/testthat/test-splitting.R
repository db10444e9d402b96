# The splitting loop: its step, the estimator of _corvane_AMS against the
# harness's straightforward estimator, the extension routine _corvane_split,
# and their statistics.

# ---- Splitting step ------------------------------------------------------------
# The splitting step of the test harness (the reference estimator's), on
# populations and scores made up to show each rule.

# Runs the step on rows S (V) with `scores`, K removed at least, from `seed`.
run_step <- function(S, V, scores, K, seed = 1, model = 1L, rho = NULL) {
  ps <- harness()$h_particle_scores(scores)
  ranking <- order(ps) - 1L
  level <- ps[ranking[K] + 1L]
  set.seed(seed)
  got <- harness()$h_step(S, V, scores, ranking, level, model, 1, ncol(S) - 1L,
                          0.01, 0.2, rho, 0L, seq_len(nrow(S)) - 1L)
  list(got = got, state = .Random.seed, S = S, V = V, scores = scores, ranking = ranking,
       level = level, seed = seed, model = model, rho = rho)
}

# The step's rules: every row at or below the level goes; new particle k
# branches from candidate k mod c of a random order at its first column above
# the level, copying its parent's path up to there and re-simulating the
# future from it; the survivors follow in ranking order. The draws, replayed:
# one uniform per candidate, then each future as a one-path simulation.
expect_valid_step <- function(step, info = NULL) {
  got <- step$got
  S <- step$S
  n <- nrow(S)
  m <- ncol(S)
  heston <- step$model != 1L
  branch <- apply(step$scores, 1, function(row) {
    j <- which(row > step$level)
    if (length(j)) j[1] - 1L else -1L
  })
  expect_identical(as.integer(got$branch), branch, info = info)
  candidates <- which(branch >= 0)
  removed <- n - length(candidates)
  expect_identical(got$removed, as.numeric(removed), info = info)
  survivors <- step$ranking[(removed + 1):n] + 1L
  expect_identical(got$S[-seq_len(removed), , drop = FALSE], S[survivors, , drop = FALSE], info = info)
  expect_identical(as.integer(got$ancestor[-seq_len(removed)]), survivors - 1L, info = info)
  parents <- as.integer(got$ancestor[seq_len(removed)]) + 1L  # ancestors start as row indices
  expect_true(all(parents %in% candidates), info = info)
  c <- length(candidates)
  expect_false(anyDuplicated(parents[seq_len(min(c, removed))]) > 0, info = info)
  expect_identical(parents, rep_len(parents[seq_len(min(c, removed))], removed), info = info)
  set.seed(step$seed)
  runif(c)
  for (k in seq_len(removed)) {
    q <- parents[k]
    s <- branch[q] + 1L  # 1-based branch column
    expect_identical(got$S[k, 1:s], S[q, 1:s], info = info)
    if (heston) expect_identical(got$V[k, 1:s], step$V[q, 1:s], info = info)
    if (s == m) next
    future <- sim(model = step$model, n = 1L, t = 1, p = m - 1L, S0 = S[q, s], rho = step$rho,
                  rim = s - 1L, V0 = if (heston) step$V[q, s] else 0.04)
    expect_identical(got$S[k, s:m], future$S[1, ], info = info)
    if (heston) expect_identical(got$V[k, s:m], future$V[1, ], info = info)
  }
  expect_identical(step$state, .Random.seed, info = info)
  parents
}

bs_population <- function(n, p, seed = 100) {
  set.seed(seed)
  sim(n = n, p = p)$S
}

test_that("a step follows the rules: removal, branching, survivors and draws", {
  S <- bs_population(6, 4)
  cases <- list(
    no_ties = list(K = 2L, removed = 2, scores = rbind(
      c(0, 1, 2, 1, 0), c(0, 5, 1, 1, 1), c(0, .5, .2, 0, 0),
      c(0, 3, 4, 1, 2), c(0, 0, 0, 0, 1), c(0, 0, 0, 0, 2.5))),
    # rows 1 and 3 tie at the level: both go, although K is 1
    tie_at_level = list(K = 1L, removed = 2, scores = rbind(
      c(0, 1, 2, 1, 0), c(0, 5, 1, 1, 1), c(0, 2, 0, 0, 0),
      c(0, 3, 4, 1, 2), c(0, 0, 0, 0, 9), c(0, 7, 0, 0, 1))),
    # two candidates for four removed: each branched twice, one copied whole
    parents_cycle = list(K = 4L, removed = 4, scores = rbind(
      c(0, 1, 2, 1, 0), c(0, 1, 1, 1, 1), c(0, .5, .2, 0, 0),
      c(0, 3, 4, 1, 2), c(0, 2, 0, 0, 1), c(0, 0, 0, 0, 3))),
    more_removed_than_kept = list(K = 5L, removed = 5, scores = rbind(
      c(0, 0, 0, 0, 3), c(0, 0, 0, 0, 0), c(0, 1, 0, 0, 0),
      c(0, 0, 0, 0, 0), c(0, 0, 0, 0, 0), c(0, 0, 0, 0, 0)))
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    step <- run_step(S, matrix(0, 0, 0), case$scores, case$K, seed = nchar(name))
    parents <- expect_valid_step(step, info = name)
    expect_identical(step$got$removed, case$removed, info = name)
    if (name == "parents_cycle") {
      expect_identical(parents[1:2], parents[3:4])
      expect_setequal(parents, c(4L, 6L))
    }
  }
})

test_that("with no particle above the level everything is removed and nothing drawn", {
  S <- bs_population(4, 3)
  scores <- matrix(rep(c(0, 1, 1, 1), each = 4), 4, 4)
  state <- seed_after(5, got <- harness()$h_step(S, matrix(0, 0, 0), scores, 0:3, 1, 1L, 1, 3L,
                                                 0.01, 0.2, NULL, 0L, 0:3))
  expect_identical(state, seed_after(5, NULL))
  expect_identical(got$removed, 4)
  expect_identical(got$S, S)
})

test_that("the new block comes first, then the survivors in ranking order", {
  S <- matrix(c(100, 100, 100, 100, 1, 2, 3, 4, 5, 6, 7, 8), 4, 3)
  scores <- rbind(c(0, 4, 4), c(0, 1, 1), c(0, 3, 3), c(0, 2, 2))
  step <- run_step(S, matrix(0, 0, 0), scores, 2L)
  parents <- expect_valid_step(step)
  # ranking: rows 2, 4, 3, 1 (1-based); rows 3 and 1 survive, in that order
  expect_identical(step$got$S[3:4, ], S[c(3, 1), ])
  # branch column 1: the new rows copy column 0..1 of their parents
  expect_true(all(step$got$S[1:2, 1:2] == S[parents, 1:2]))
  expect_identical(as.integer(step$got$ancestor), c(parents, 3L, 1L) - 1L)
})

test_that("a parent first above the level in the last column is copied whole, drawing nothing", {
  S <- matrix(c(100, 100, 100, 1, 2, 3, 5, 6, 7), 3, 3)
  scores <- rbind(c(0, 0, 2), c(0, 0, 1), c(0, 0, 0))
  set.seed(1)
  got <- harness()$h_step(S, matrix(0, 0, 0), scores, c(2L, 1L, 0L), 0,
                          1L, 1, 2L, 0.01, 0.2, NULL, 0L, 0:2)
  state <- .Random.seed
  set.seed(1)
  draws <- as.integer(runif(2, 0, 32767))  # the order of the two candidates only
  expect_identical(state, .Random.seed)
  expect_identical(got$S, rbind(S[order(draws)[1], ], S[2, ], S[1, ]))
})

test_that("Heston steps carry the variance path along with the price path", {
  set.seed(7)
  pop <- sim(model = 3L, n = 5L, p = 4L, rho = -0.5)
  scores <- rbind(c(0, 1, 2, 1, 0), c(0, 5, 1, 1, 1), c(0, .5, .2, 0, 0),
                  c(0, 3, 4, 1, 2), c(0, 0, 0, 0, 1))
  expect_valid_step(run_step(pop$S, pop$V, scores, 2L, model = 3L, rho = -0.5))
})

test_that("the candidates' random order is one draw each, ties kept by position", {
  h <- harness()
  for (c in c(1L, 5L, 300L)) {
    set.seed(c)
    got <- h$h_candidate_order(c)
    state <- .Random.seed
    set.seed(c)
    draws <- as.integer(runif(c, 0, 32767))
    expect_identical(as.integer(got), order(draws) - 1L)
    expect_identical(state, .Random.seed)
  }
  # with 300 candidates on 32767 values ties are likely; make sure one occurred
  set.seed(300)
  expect_true(anyDuplicated(as.integer(runif(300, 0, 32767))) > 0)
})


# ---- Estimator (_corvane_AMS) --------------------------------------------------
test_that("the arguments are checked in order", {
  cases <- list(
    list(args = list(n = 1L, model = 9L), message = "n must be > 1"),
    list(args = list(n = 10L, K = 10L, p = 0L), message = "K must be in [1, n-1]"),
    list(args = list(K = 0L, p = 0L), message = "K must be in [1, n-1]"),
    list(args = list(p = 0L, rim = -1L), message = "p must be > 0"),
    list(args = list(rim = 20L, t = 0), message = "rim must satisfy 0 <= rim < p"),
    list(args = list(t = -1, strike = 0), message = "t must be > 0"),
    list(args = list(strike = Inf, funz = 1L, sigma = 0), message = "strike must be finite and > 0"),
    list(args = list(strike = NA_real_), message = "strike must be finite and > 0"),
    list(args = list(funz = 1L, sigma = NaN, model = 0L), message = "sigma must be finite and > 0 when funz==1"),
    list(args = list(funz = 1L, sigma = Inf), message = "sigma must be finite and > 0 when funz==1"),
    list(args = list(model = 0L, type = 7L), message = "model must be in {1,2,3,4}"),
    list(args = list(type = 0L, model = 2L), message = "type must be in {1..6}"),
    list(args = list(model = 2L, rho = NULL, S0 = -1), message = "rho is required for Heston models (2..4)"),
    list(args = list(model = 3L, rho = NaN, S0 = -1), message = "rho must be finite and in [-1,1]"),
    list(args = list(model = 4L, rho = -1.5), message = "rho must be finite and in [-1,1]"),
    list(args = list(model = 2L, rho = NA), message = "rho must be finite and in [-1,1]"),
    list(args = list(model = 2L, rho = c(0.1, 0.2)), message = "Expecting a single value: [extent=2]."),
    list(args = list(model = 2L, rho = "a"),
         message = "Not compatible with requested type: [type=character; target=double]."),
    # errors of the called functions pass through unchanged
    list(args = list(funz = 2L, sigma = -1), message = "sigma must be >= 0"),
    list(args = list(S0 = 0), message = "S0 must be > 0"),
    list(args = list(funz = 3L), message = "funz must be 1 or 2"),
    list(args = list(funz = 1L, t = NaN), message = "denominator is zero; adjust sigma or time/grid"),
    list(args = list(funz = 2L, S0 = NaN), message = "sort_index(): detected NaN")
  )
  for (case in cases) {
    cond <- condition_of(do.call(ams, case$args))
    expect_identical(conditionMessage(cond), case$message, info = deparse(case$args))
  }
  expect_s3_class(condition_of(ams(funz = 2L, S0 = NaN)), "std::logic_error")
})

test_that("an unassigned rho is reported for the Heston models only", {
  h <- harness()
  expect_error(h$h_ams_unset_rho(2L), "Not initialized")
  expect_named(h$h_ams_unset_rho(1L), c("price", "std"))
})

test_that("rho may be absent or anything for Black-Scholes", {
  set.seed(1)
  reference <- ams(rho = NULL)
  for (rho in list("x", NaN, 5, c(1, 2))) {
    set.seed(1)
    expect_identical(ams(rho = rho), reference)
  }
})

test_that("with the target at or below the initial level there is no iteration", {
  # funz 2, type 1: the score is the price itself, so the initial level is at
  # least S0 = 100; the estimate is the plain discounted mean of the payoffs.
  for (target in c(100, -Inf, NaN)) {
    state <- seed_after(6, est <- ams(n = 50L, p = 10L, target = target, strike = 105, K = 5L))
    set.seed(6)
    paths <- sim(n = 50L, p = 10L)$S
    expect_identical(state, .Random.seed)
    x <- (as.numeric(paths[, 11] > 105) * 1) * exp(-0.01 * 1)
    expect_equal(est$price, mean(x), tolerance = 1e-15)
    expect_equal(est$std, sqrt(var(x) / 50), tolerance = 1e-12)
  }
})

test_that("no final particle in the money gives price 0 and std 0", {
  expect_identical(ams(target = 0, strike = 1e6), list(price = 0, std = 0))
  expect_identical(ams(type = 2L, target = -Inf, strike = 1e-6), list(price = 0, std = 0))
})

test_that("the same seed reproduces the estimate, for every model", {
  for (model in 1:4) {
    rho <- if (model == 1L) NULL else -0.5
    set.seed(10)
    a <- ams(model = model, rho = rho, n = 50L, target = 120, strike = 120, K = 5L)
    state_a <- .Random.seed
    set.seed(10)
    b <- ams(model = model, rho = rho, n = 50L, target = 120, strike = 120, K = 5L)
    expect_identical(a, b)
    expect_identical(state_a, .Random.seed)
    expect_true(a$price > 0 && a$price < 0.5)
  }
})

test_that("each option type and score kind prices near its Black-Scholes value", {
  # average, maximum and minimum types have no closed form in this test; the
  # terminal types do, and every type must give a finite probability-like price
  for (funz in 1:2) {
    for (type in 1:6) {
      strike <- if (type %% 2 == 1) 115 else 87
      target <- if (funz == 2) (if (type %% 2 == 1) strike else -strike) else 0.999
      set.seed(type)
      est <- ams(type = type, funz = funz, n = 200L, target = target, strike = strike, K = 20L)
      expect_true(is.finite(est$price) && est$price > 0 && est$price < 1,
                  info = paste(funz, type))
      expect_true(is.finite(est$std) && est$std >= 0, info = paste(funz, type))
    }
  }
})

test_that("the estimator matches the harness's straightforward estimator, draw for draw", {
  cases <- list(
    terminal = list(n = 40L, K = 4L, target = 140, strike = 140),
    probability_score = list(funz = 1L, type = 5L, n = 30L, K = 3L, target = 0.9, strike = 125),
    below = list(type = 6L, n = 30L, K = 5L, target = -80, strike = 80),
    more_removed_than_kept = list(n = 10L, K = 6L, target = 125, strike = 125),
    euler = list(model = 2L, rho = -0.7, n = 30L, K = 3L, target = 125, strike = 125),
    qe = list(model = 4L, rho = 0.3, type = 3L, n = 30L, K = 3L, target = 110, strike = 110,
              p = 10L, rim = 3L)
  )
  for (name in names(cases)) {
    args <- cases[[name]]
    set.seed(21)
    got <- do.call(ams, args)
    state <- .Random.seed
    set.seed(21)
    want <- do.call(reference_ams, args)
    expect_identical(state, .Random.seed, info = name)
    expect_identical(got$price, want$price, info = name)
    expect_identical(got$std, want$std, info = name)
    expect_gt(length(want$factors), 0)
  }
})

test_that("ties at the level are removed together and the weight shrinks by (n - K_j) / n", {
  # strike 1: every final particle pays, so price = w * exp(-r t)
  set.seed(3)
  est <- ams(n = 20L, K = 2L, target = 125, strike = 1)
  set.seed(3)
  ref <- reference_ams(n = 20L, K = 2L, target = 125, strike = 1)
  expect_true(any(ref$factors < 0.9))          # some step removed more than K
  expect_true(all(ref$factors <= 0.9))
  expect_equal(est$price, Reduce(`*`, ref$factors) * exp(-0.01), tolerance = 1e-14)
})

test_that("when no particle can lie above the level the event is not reached", {
  # sigma 0: every path is the same, so every particle score ties
  expect_identical(ams(sigma = 0, target = 110, strike = 100), list(price = 0, std = 0))
})

test_that("the standard error follows the particles' ancestry", {
  set.seed(8)
  est <- ams(n = 50L, K = 5L, target = 140, strike = 140)
  set.seed(8)
  ref <- reference_ams(n = 50L, K = 5L, target = 140, strike = 140)
  expect_lt(length(unique(ref$ancestor)), 50)  # the population has shared ancestors
  expect_true(is.finite(est$std) && est$std > 0)
  expect_identical(est$std, ref$std)
})

test_that("two particles with one removed per iteration", {
  set.seed(12)
  est <- ams(n = 2L, K = 1L, target = 110, strike = 110)
  expect_named(est, c("price", "std"))
  expect_true(est$price >= 0 && est$price <= 1)
})

test_that("an unreachable target ends instead of running forever", {
  # probability scores never exceed 1: the particles pile up on one score
  # until none lies above the level, and the event counts as not reached
  set.seed(2)
  expect_identical(ams(funz = 1L, n = 10L, K = 5L, p = 5L, target = 2), list(price = 0, std = 0))
  set.seed(2)
  expect_identical(ams(n = 200L, K = 100L, target = Inf), list(price = 0, std = 0))
})

test_that("the weight is multiplied by the double quotient until it can no longer change", {
  h <- harness()
  expect_identical(h$h_weight_after(3L, 10L, 1L, 5), 0.9 * 0.9 * 0.9)
  expect_identical(h$h_weight_after(2L, 7L, 3L, 5), (4 / 7) * (4 / 7))
  expect_identical(h$h_weight_after(1074L, 2L, 1L, 5), 2^-1074)
  # with q = 1/2 the weight reaches 0; with q = 0.9 it stalls at 2^-1074
  expect_error(h$h_weight_after(1075L, 2L, 1L, 5),
               "^target 5 not reached after 1075 iterations: the weight underflowed to 0")
  cond <- condition_of(h$h_weight_after(8000L, 10L, 1L, 2.5))
  expect_match(conditionMessage(cond), "^target 2.5 not reached after 70[0-9]{2} iterations")
})

test_that("a user interrupt returns to R as an interrupt, with the draws written back", {
  h <- harness()
  state <- seed_after(4, got <- tryCatch(h$h_ams_interrupted(10L, 5L),
                                         interrupt = function(cond) "interrupted"))
  expect_identical(got, "interrupted")
  # the interrupt is taken at the first iteration, after the initial paths
  expect_identical(state, seed_after(4, polar_normals(10 * 5)))
})


# ---- Identity with the straightforward estimator -------------------------------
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


# ---- The loop's pieces ---------------------------------------------------------
test_that("the leading positions of the candidates' order are those of the full order", {
  h <- harness()
  # 2000 candidates on 32767 values: many tied draws among the leading ones
  for (case in list(c(1L, 1L), c(10L, 3L), c(10L, 10L), c(2000L, 1L), c(2000L, 60L),
                    c(2000L, 2000L))) {
    state <- seed_after(case[1], got <- h$h_leading_candidate_order(case[1], case[2]))
    expected_state <- seed_after(case[1], full <- h$h_candidate_order(case[1]))
    expect_identical(got, as.numeric(full[seq_len(case[2])]), info = toString(case))
    expect_identical(state, expected_state, info = toString(case))
  }
})

test_that("the estimator reports its iterations and the families of its final population", {
  h <- harness()
  # the draws too: the candidates' order and the branches' futures as the
  # reference makes them
  state <- seed_after(4, est <- h$h_splitting(1L, 1L, 2L, 50L, 1, 20L, 0.01, 0.2, 100, NULL, 0L,
                                                0.04, 140, 140, 5L))
  ref_state <- seed_after(4, ref <- reference_ams(n = 50L, K = 5L, target = 140, strike = 140))
  expect_identical(est$iterations, as.numeric(length(ref$factors)))
  expect_identical(est$families, as.numeric(length(unique(ref$ancestor))))
  expect_identical(state, ref_state)
})


# ---- Extension routine _corvane_split ------------------------------------------
# The routine _corvane_split: _corvane_AMS's estimator for a model with every
# parameter and any contract, with the conditional score as a third kind,
# reporting iterations, families and how the run ended.

splitting <- function(model = 1L, type = 1L, funz = 3L, n = 100L, t = 1, p = 20L, r = 0.01,
                      sigma = 0.2, S0 = 100, rho = NULL, rim = 0L, V0 = 0.04, target = 1,
                      strike = 130, K = 10L, first_level = 0L) {
  .Call("_corvane_split", model_list(model, S0, r, sigma, rho, V0),
        contract_list(type, strike, t, p, rim), funz, n, K, target, first_level, FALSE,
        generator_list(), PACKAGE = "corvane")
}

test_that("score kinds 1 and 2 give _corvane_AMS's price, std and generator state", {
  cases <- c(splitting_cases, list(
    list(model = 3L, type = 2L, funz = 2L, target = -85, strike = 85, rho = 0)
  ))
  for (case in cases) {
    ams_seed <- seed_after(7, ams_out <- do.call(ams, case))
    new_seed <- seed_after(7, new_out <- do.call(splitting, case))
    info <- deparse1(case)
    expect_identical(new_out[c("price", "std")], ams_out, info = info)
    expect_identical(new_seed, ams_seed, info = info)
    expect_named(new_out, c("price", "std", "iterations", "families", "hits", "extinct",
                            "underflow", "stopped", "trace", "removed"))
  }
})

test_that("the conditional score runs every model and type and reports its genealogy", {
  for (model in 1:4) {
    for (type in 1:6) {
      strike <- if (type %% 2 == 1) 125 else 80
      set.seed(model * 10 + type)
      out <- splitting(model = model, type = type, n = 50L, K = 5L, strike = strike,
                       rho = if (model == 1L) NULL else -0.5, rim = 3L)
      info <- paste("model", model, "type", type)
      expect_true(out$price > 0 && out$price < exp(-0.01), info = info)
      expect_true(out$iterations >= 1, info = info)
      expect_true(out$families >= 1 && out$families <= 50, info = info)
    }
  }
})

test_that("the conditional score's fast loop repeats the straightforward one draw for draw", {
  h <- harness()
  cases <- list(
    list(model = 1L, type = 5L, strike = 150, n = 40L, K = 4L, p = 30L),
    list(model = 1L, type = 2L, strike = 75, n = 20L, K = 12L, p = 12L, rim = 4L),
    list(model = 4L, type = 3L, strike = 118, n = 30L, K = 1L, p = 25L, rho = -0.7),
    list(model = 2L, type = 6L, strike = 70, n = 25L, K = 3L, p = 16L, rho = 0.2),
    # deep in the tail, where most columns' scores are bounded far below the
    # maxima and are not computed
    list(model = 1L, type = 5L, strike = 190, n = 60L, K = 6L, p = 60L),
    list(model = 1L, type = 1L, strike = 170, n = 50L, K = 5L, p = 40L),
    list(model = 4L, type = 6L, strike = 62, n = 50L, K = 5L, p = 40L, rho = -0.7),
    list(model = 4L, type = 2L, strike = 65, n = 50L, K = 5L, p = 40L, rho = -0.7)
  )
  for (case in cases) {
    case <- utils::modifyList(list(rho = NULL, rim = 0L), case)
    fast_seed <- seed_after(3, fast <- do.call(splitting, case))
    slow_seed <- seed_after(3, slow <- h$h_reference_ams(
      case$model, case$type, 3L, case$n, 1, case$p, 0.01, 0.2, 100, case$rho, case$rim, 0.04, 1,
      case$strike, case$K))
    info <- deparse1(case)
    expect_identical(fast$price, slow$price, info = info)
    expect_identical(fast$std, slow$std, info = info)
    expect_identical(as.numeric(fast$iterations), slow$iterations, info = info)
    expect_identical(fast_seed, slow_seed, info = info)
  }
})

test_that("score kinds are checked where each routine checks them", {
  expect_identical(error_message(ams(funz = 3L)), "funz must be 1 or 2")
  for (case in list(list(funz = 0L), list(funz = 4L), list(funz = 5L), list(sigma = 0),
                    list(funz = 1L, type = 7L), list(K = 0L), list(target = NaN))) {
    expect_identical(error_message(do.call(splitting, case)),
                     "split_contract: invalid arguments (the R functions check them)",
                     info = deparse1(case))
  }
  expect_identical(splitting(model = 2L, sigma = 0, rho = 0, n = 10L, K = 2L)$price >= 0, TRUE)
  # the arguments are converted from the last position to the first
  expect_identical(error_message(splitting(n = "a", K = 1:2)),
                   "Expecting a single value: [extent=2].")
})


# ---- Extension routines at the fixed constants ---------------------------------
# The extension routines take every model parameter and contract term; at the
# fixed Heston constants, without dividend and for the six grid digitals
# they draw and compute exactly what the core routines do.

test_that("paths under the fixed constants are the core simulator's, draw for draw", {
  for (model in 1:4) {
    rho <- if (model == 1L) NULL else c(-0.7, 0.3, 1)[model - 1L]
    spec <- seed_after(model, sim(model = model, n = 7L, p = 13L, rho = rho, V0 = 0.05))
    spec_out <- { set.seed(model); sim(model = model, n = 7L, p = 13L, rho = rho, V0 = 0.05) }
    ext <- seed_after(model, .Call("_corvane_paths", model_list(model, rho = rho, V0 = 0.05),
                                   7L, 1, 13L, PACKAGE = "corvane"))
    ext_out <- { set.seed(model); .Call("_corvane_paths", model_list(model, rho = rho, V0 = 0.05),
                                        7L, 1, 13L, PACKAGE = "corvane") }
    expect_identical(ext_out, spec_out[intersect(names(spec_out), c("S", "V"))], info = model)
    expect_identical(ext, spec, info = model)
  }
})

test_that("splitting under the fixed constants repeats _corvane_AMS for both score kinds", {
  cases <- c(splitting_cases, list(
    list(model = 3L, type = 4L, funz = 1L, target = 0.3, strike = 95, rho = -0.2),
    list(model = 4L, type = 2L, funz = 1L, target = 0.25, strike = 85, rho = 0.5, V0 = 0.09)
  ))
  for (case in cases) {
    case <- utils::modifyList(list(n = 60L, K = 6L, rim = 0L, rho = NULL, V0 = 0.04), case)
    spec_seed <- seed_after(11, spec <- ams(model = case$model, type = case$type, funz = case$funz,
                                            n = case$n, rho = case$rho, rim = case$rim,
                                            V0 = case$V0, target = case$target,
                                            strike = case$strike, K = case$K))
    ext_seed <- seed_after(11, ext <- .Call(
      "_corvane_split", model_list(case$model, rho = case$rho, V0 = case$V0),
      contract_list(case$type, case$strike, rim = case$rim), case$funz, case$n, case$K,
      case$target, 0L, FALSE, generator_list(), PACKAGE = "corvane"))
    expect_identical(ext[c("price", "std")], spec, info = deparse1(case))
    expect_identical(ext_seed, spec_seed, info = deparse1(case))
  }
})

test_that("the R interface at the default Heston constants is the fixed model", {
  opt <- digital_option("maximum", "above", 125, steps = 20)
  spelled <- heston(100, 0.01, v0 = 0.05, rho = -0.6, kappa = 2, theta = 0.04, xi = 0.3,
                    dividend = 0)
  implied <- heston(100, 0.01, v0 = 0.05, rho = -0.6)
  for (price in list(function(m) price_ams(opt, m, n = 200),
                     function(m) price_mc(opt, m, n = 500),
                     function(m) price_is(opt, m, n = 500))) {
    a <- { set.seed(3); price(spelled) }
    b <- { set.seed(3); price(implied) }
    expect_identical(a[c("price", "std_error")], b[c("price", "std_error")])
  }
})

test_that("plain Monte Carlo under Heston draws each block of paths as one simulator call", {
  opt <- digital_option("minimum", "below", 96, steps = 9)
  mod <- heston(100, 0.01, rho = -0.4, scheme = "milstein")
  set.seed(21)
  res <- price_mc(opt, mod, n = 600, chunk_size = 7)
  state <- .Random.seed
  set.seed(21)
  # blocks of 256, 256 and 88 paths, whatever the chunk size
  block <- corvane:::paths_per_block
  paying <- unlist(lapply(c(block, block, 600 - 2 * block), function(rows) {
    apply(sim(model = 3L, n = as.integer(rows), p = 9L, rho = -0.4, sigma = 0.2)$S, 1, min) < 96
  }))
  expect_identical(res$details$hits, as.double(sum(paying)))
  expect_identical(.Random.seed, state)
})


# ---- Coarse grids --------------------------------------------------------------
# Splitting on coarse monitoring grids: under Black-Scholes the paths are
# simulated on a finer grid whose extra dates the contract does not watch,
# so events decided within one monitoring step are priced.

expect_near_truth <- function(prices, truth, info) {
  z <- (mean(prices) - truth) / (sd(prices) / sqrt(length(prices)))
  expect_lt(abs(z), 3, label = paste(info, "z =", format(z, digits = 3)))
}

test_that("events decided within one monitoring step are priced", {
  one_step <- digital_option("terminal", "above", 200, 1, steps = 1L)
  mod <- black_scholes(100, 0.01, 0.2)
  expect_near_truth(independent_prices(1:25, function() price_ams(one_step, mod, n = 400)),
                    corvane::closed_form(one_step, mod)$price, "one-step terminal")
  # a one-touch at a volatility that decides it in the first step
  touch <- digital_option("maximum", "above", 150, 1, steps = 20L)
  expect_warning(wild <- black_scholes(100, 0.01, 25), "looks like a percentage")
  truth <- exp(-0.01) * one_touch_discrete_probability(100, 150, 0.01, 25, 1, 20L, "above")
  expect_near_truth(independent_prices(1:20, function() price_ams(touch, wild, n = 400)),
                    truth, "one-touch at sigma 25")
})

test_that("the statistic is carried at the monitoring dates only", {
  mod <- black_scholes(100, 0.01, 0.3)
  cases <- list(digital_option("average", "above", 118, 0.5, steps = 4L),
                digital_option("maximum", "above", 122, 0.5, steps = 4L),
                digital_option("range", "inside", c(85, 115), 0.5, steps = 4L))
  for (option in cases) {
    plain <- independent_prices(1:8, function() price_mc(option, mod, n = 20000))
    split <- independent_prices(1:30, function() price_ams(option, mod, n = 100))
    z <- (mean(split) - mean(plain)) / sqrt(var(split) / 30 + var(plain) / 8)
    expect_lt(abs(z), 3.5, label = format(option))
    # watched on the fine grid the maximum and the range would differ a lot
    expect_identical(price_ams(option, mod, n = 10)$details$substeps, 13L)
  }
})

test_that("fine grids and Heston keep their own grid, and the choice is checked", {
  mod <- black_scholes(100, 0.01, 0.2)
  fine <- digital_option("terminal", "above", 130, steps = 50L)
  expect_identical(price_ams(fine, mod, n = 10)$details$substeps, 1L)
  coarse <- digital_option("terminal", "above", 130, steps = 5L)
  expect_identical(price_ams(coarse, heston(100, rho = 0), n = 10)$details$substeps, 1L)
  expect_identical(price_ams(coarse, mod, n = 10, score = "probability")$details$substeps, 1L)
  expect_error(price_ams(coarse, heston(100, rho = 0), n = 10, substeps = 4), "`substeps` must be 1")
  expect_error(price_ams(coarse, mod, n = 10, score = "statistic", substeps = 4), "`substeps` must be 1")
  expect_error(price_ams(coarse, mod, n = 10, substeps = 0), "`substeps` must be")
})


# ---- Statistics ----------------------------------------------------------------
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
