# Steps of the library against the step written out in R (helper-reference.R).

# Runs the library's step and the reference from the same seed.
run_both <- function(S, V, scores, K, seed = 1, model = 1L, rho = NULL) {
  ps <- reference_particle_scores(scores)
  ranking <- order(ps) - 1L
  level <- ps[ranking[K] + 1L]
  set.seed(seed)
  got <- harness()$h_step(S, V, scores, ranking, level, model, 1, ncol(S) - 1L,
                          0.01, 0.2, rho, 0L, seq_len(nrow(S)) - 1L)
  got_state <- .Random.seed
  set.seed(seed)
  want <- reference_step(S, V, scores, K, model = model, rho = rho)
  list(got = got, want = want, same_draws = identical(got_state, .Random.seed))
}

expect_same_step <- function(both, info = NULL) {
  expect_identical(both$got$S, both$want$S, info = info)
  expect_identical(both$got$V, both$want$V, info = info)
  expect_identical(as.integer(both$got$ancestor), both$want$ancestor - 1L, info = info)
  expect_identical(both$got$removed, as.numeric(both$want$removed), info = info)
  expect_true(both$same_draws, info = info)
}

bs_population <- function(n, p, seed = 100) {
  set.seed(seed)
  sim(n = n, p = p)$S
}

test_that("a step matches the step written out in R, draw for draw", {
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
    both <- run_both(S, matrix(0, 0, 0), case$scores, case$K, seed = nchar(name))
    expect_same_step(both, info = name)
    expect_identical(both$got$removed, case$removed, info = name)
    expect_identical(as.integer(both$got$branch),
                     ifelse(is.na(both$want$branch), -1L, both$want$branch - 1L), info = name)
  }
  cycle <- run_both(S, matrix(0, 0, 0), cases$parents_cycle$scores, 4L)
  expect_identical(cycle$want$parents[1:2], cycle$want$parents[3:4])
  expect_setequal(cycle$want$parents, c(4L, 6L))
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
  both <- run_both(S, matrix(0, 0, 0), scores, 2L)
  # ranking: rows 2, 4, 3, 1 (1-based); rows 3 and 1 survive, in that order
  expect_identical(both$got$S[3:4, ], S[c(3, 1), ])
  expect_identical(both$want$survivors, c(3L, 1L))
  # branch column 1: the new rows copy column 0..1 of their parents
  expect_true(all(both$got$S[1:2, 1:2] == S[both$want$parents, 1:2]))
  expect_identical(as.integer(both$got$ancestor), c(both$want$parents, 3L, 1L) - 1L)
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
  both <- run_both(pop$S, pop$V, scores, 2L, model = 3L, rho = -0.5)
  expect_same_step(both)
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
