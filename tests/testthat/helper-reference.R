# The splitting estimator written out in R, for draw-for-draw comparison with
# the library. Futures are re-simulated through the registered simulator and
# scores and payoffs come from the test harness, so every random draw is made
# in the same order as in the library.

# Row maxima that skip NaN after the first column (a NaN first column stays).
reference_particle_scores <- function(scores) {
  best <- scores[, 1]
  for (j in seq_len(ncol(scores))[-1]) {
    up <- !is.na(scores[, j] > best) & scores[, j] > best
    best[up] <- scores[up, j]
  }
  best
}

# One step: every particle at or below the level is removed; new particle k
# branches from the candidate at position k mod c of the candidates' random
# order. `ancestor` is 1-based here.
reference_step <- function(S, V, scores, K, ancestor = seq_len(nrow(S)), model = 1L,
                           t = 1, p = ncol(S) - 1L, r = 0.01, sigma = 0.2,
                           rho = NULL, rim = 0L) {
  n <- nrow(S)
  m <- ncol(S)
  ps <- reference_particle_scores(scores)
  ranking <- order(ps)                        # stable: ties by row
  level <- ps[ranking[K]]
  branch <- apply(scores, 1, function(row) {
    j <- which(row > level)
    if (length(j)) j[1] else NA_integer_
  })
  candidates <- which(!is.na(branch))
  c <- length(candidates)
  removed <- n - c
  if (c == 0) return(list(S = S, V = V, ancestor = ancestor, removed = n, parents = integer()))
  draws <- as.integer(runif(c, 0, 32767))
  parents <- candidates[order(draws)][(seq_len(removed) - 1L) %% c + 1L]
  heston <- model != 1L
  S_new <- matrix(0, removed, m)
  V_new <- matrix(0, removed, m)
  for (k in seq_len(removed)) {
    q <- parents[k]
    s <- branch[q]
    S_new[k, 1:s] <- S[q, 1:s]
    if (heston) V_new[k, 1:s] <- V[q, 1:s]
    if (s == m) next
    future <- sim(model = model, n = 1L, t = t, p = p, r = r, sigma = sigma,
                  S0 = S[q, s], rho = rho, rim = rim + s - 1L,
                  V0 = if (heston) V[q, s] else 0.04)
    S_new[k, s:m] <- future$S[1, ]
    if (heston) V_new[k, s:m] <- future$V[1, ]
  }
  survivors <- ranking[(removed + 1):n]
  list(S = rbind(S_new, S[survivors, , drop = FALSE]),
       V = if (heston) rbind(V_new, V[survivors, , drop = FALSE]) else V,
       ancestor = c(ancestor[parents], ancestor[survivors]),
       removed = removed, parents = parents, survivors = survivors, branch = branch)
}

reference_ams <- function(model = 1L, type = 1L, funz = 2L, n = 100L, t = 1, p = 20L,
                          r = 0.01, sigma = 0.2, S0 = 100, rho = NULL, rim = 0L,
                          V0 = 0.04, target = 130, strike = 130, K = 10L) {
  h <- harness()
  init <- sim(model, n, t, p, r, sigma, S0, rho, rim, V0)
  S <- init$S
  V <- if (model == 1L) matrix(0, 0, 0) else init$V
  ancestor <- seq_len(n)
  level_of <- function(S) {
    scores <- h$h_score(S, type, funz, strike, r, sigma, t)
    ps <- reference_particle_scores(scores)
    list(scores = scores, level = ps[order(ps)[K]])
  }
  ranked <- level_of(S)
  w <- 1
  factors <- numeric()
  while (isTRUE(target > ranked$level)) {
    step <- reference_step(S, V, ranked$scores, K, ancestor, model, t, p, r, sigma, rho, rim)
    if (step$removed == n) {
      w <- 0
      break
    }
    S <- step$S
    V <- step$V
    ancestor <- step$ancestor
    ranked <- level_of(S)
    factors <- c(factors, (n - step$removed) / n)
    w <- w * ((n - step$removed) / n)
  }
  x <- (as.numeric(h$h_payoff(S, strike, type)) * w) * exp((-r) * t)
  price <- mean(x)
  Y <- vapply(seq_len(n), function(k) sum(x[ancestor == k]), numeric(1))
  list(price = price, std = sqrt(sum((Y - price)^2) / (n * (n - 1))),
       factors = factors, ancestor = ancestor)
}

# Splitting cases of the compiled routines under the fixed constants: both
# score kinds, terminal, barrier and Asian contracts, Black-Scholes and Heston.
splitting_cases <- list(
  list(model = 1L, type = 1L, funz = 1L, target = 0.3, strike = 130),
  list(model = 1L, type = 5L, funz = 2L, target = 140, strike = 140, rim = 5L),
  list(model = 4L, type = 6L, funz = 2L, target = -80, strike = 80, rho = -0.7),
  list(model = 2L, type = 3L, funz = 1L, target = 0.2, strike = 110, rho = 0.3, n = 10L,
       K = 6L)
)
