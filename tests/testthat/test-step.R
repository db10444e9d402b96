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
