# A splitting step written out in R: branch columns, survivors, parents from
# the candidates' random order (or the K highest-ranked when there are fewer
# candidates than K), and futures re-simulated through the registered
# simulator, so draws come in the same order as in the library.
reference_step <- function(S, V, scores, K, model = 1L, t = 1, p = ncol(S) - 1L,
                           r = 0.01, sigma = 0.2, rho = NULL, rim = 0L) {
  n <- nrow(S)
  m <- ncol(S)
  ps <- apply(scores, 1, max)
  ranking <- order(ps)                        # stable: ties by row
  level <- ps[ranking[K]]
  branch <- apply(scores, 1, function(row) {
    j <- which(row > level)
    if (length(j)) j[1] else NA_integer_
  })
  candidates <- which(!is.na(branch))
  if (length(candidates) >= K) {
    draws <- as.integer(runif(length(candidates), 0, 32767))
    parents <- candidates[order(draws)][seq_len(K)]
  } else {
    parents <- ranking[(n - K + 1):n]
  }
  S_new <- matrix(0, K, m)
  V_new <- matrix(0, K, m)
  for (k in seq_len(K)) {
    q <- parents[k]
    s <- if (is.na(branch[q])) 1L else branch[q]
    S_new[k, 1:s] <- S[q, 1:s]
    if (model != 1L) V_new[k, 1:s] <- V[q, 1:s]
    if (!is.na(branch[q]) && s == m) next
    v0 <- if (model == 1L) 0.04 else V[q, s]
    future <- sim(model = model, n = 1L, t = t, p = p, r = r, sigma = sigma,
                  S0 = S[q, s], rho = rho, rim = rim + s - 1L, V0 = v0)
    S_new[k, s:m] <- future$S[1, ]
    if (model != 1L) V_new[k, s:m] <- future$V[1, ]
  }
  survivors <- ranking[(K + 1):n]
  list(S = rbind(S_new, S[survivors, , drop = FALSE]),
       V = if (model == 1L) matrix(0, 0, 0) else rbind(V_new, V[survivors, , drop = FALSE]),
       parents = parents, survivors = survivors, branch = branch)
}

# Runs the library's step and the reference from the same seed.
run_both <- function(S, V, scores, K, seed = 1, ...) {
  h <- harness()
  args <- list(...)
  model <- if (is.null(args$model)) 1L else args$model
  ranking <- order(apply(scores, 1, max)) - 1L
  level <- apply(scores, 1, max)[ranking[K] + 1L]
  set.seed(seed)
  got <- h$h_step(S, V, scores, ranking, level, K, model,
                  if (is.null(args$t)) 1 else args$t, ncol(S) - 1L,
                  0.01, 0.2, args$rho, 0L, seq_len(nrow(S)) - 1L)
  got_state <- .Random.seed
  set.seed(seed)
  want <- reference_step(S, V, scores, K, ...)
  list(got = got, want = want, same_draws = identical(got_state, .Random.seed))
}

bs_population <- function(n, p, seed = 100) {
  set.seed(seed)
  sim(n = n, p = p)$S
}

test_that("a step matches the step written out in R, draw for draw", {
  S <- bs_population(6, 4)
  cases <- list(
    # c = K: both candidates become parents; only their order is drawn
    list(scores = rbind(c(0, 1, 2, 1, 0), c(0, 5, 1, 1, 1), c(0, .5, .2, 0, 0),
                        c(0, 3, 4, 1, 2), c(0, 0, 0, 0, 1), c(0, 0, 0, 0, 2)), K = 4L),
    # c > K, with a tie at the level that survives but is no candidate
    list(scores = rbind(c(0, 1, 2, 1, 0), c(0, 5, 1, 1, 1), c(0, 2, 0, 0, 0),
                        c(0, 3, 4, 1, 2), c(0, 0, 0, 0, 9), c(0, 7, 0, 0, 1)), K = 1L),
    # c < K and K > n - K: restarted parents, some of them removed particles
    list(scores = rbind(c(0, 1, 2, 1, 0), c(0, 1, 1, 1, 1), c(0, .5, .2, 0, 0),
                        c(0, 3, 4, 1, 2), c(0, 2, 0, 0, 1), c(0, 0, 0, 0, 1)), K = 4L),
    # a parent first above the level in the last column is copied whole
    list(scores = rbind(c(0, 0, 0, 0, 3), c(0, 0, 0, 0, 0), c(0, 1, 0, 0, 0),
                        c(0, 0, 0, 0, 0), c(0, 0, 0, 0, 0), c(0, 0, 0, 0, 0)), K = 5L)
  )
  for (i in seq_along(cases)) {
    both <- run_both(S, matrix(0, 0, 0), cases[[i]]$scores, cases[[i]]$K, seed = i)
    expect_identical(both$got$S, both$want$S, info = i)
    expect_true(both$same_draws, info = i)
    expect_identical(as.integer(both$got$branch),
                     ifelse(is.na(both$want$branch), -1L, both$want$branch - 1L), info = i)
  }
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
  got <- harness()$h_step(S, matrix(0, 0, 0), scores, c(2L, 1L, 0L), 0, 1L,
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
  expect_identical(both$got$S, both$want$S)
  expect_identical(both$got$V, both$want$V)
  expect_true(both$same_draws)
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
