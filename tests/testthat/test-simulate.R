# Black-Scholes paths re-computed in R from a vector of normals filled in
# storage order (path i at step k is element k * n + i).
bs_paths <- function(Z, n, t, p, r, sigma, S0, rim = 0L) {
  m <- p - rim
  Z <- matrix(Z, n, m)
  dt <- t / p
  drift <- (r - sigma * sigma / 2) * dt
  vol <- sigma * sqrt(dt)
  S <- matrix(S0, n, m + 1)
  for (i in seq_len(n)) {
    L <- 0
    for (k in seq_len(m)) {
      L <- L + (drift + vol * Z[i, k])
      S[i, k + 1] <- S0 * exp(L)
    }
  }
  S
}

test_that("the arguments are checked in order", {
  cases <- list(
    list(args = list(model = 5L, n = 0L), message = "n must be > 0"),
    list(args = list(n = -1L, p = 0L), message = "n must be > 0"),
    list(args = list(p = 0L, t = 0), message = "p must be > 0"),
    list(args = list(t = -1, rim = -1L), message = "t must be > 0"),
    list(args = list(rim = 10L, model = 0L), message = "rim must be in [0, p)"),
    list(args = list(rim = -1L, S0 = 0), message = "rim must be in [0, p)"),
    list(args = list(model = 5L, S0 = 0), message = "model must be in {1,2,3,4}"),
    list(args = list(S0 = -1, sigma = -1), message = "S0 must be > 0"),
    list(args = list(sigma = -0.1, model = 2L), message = "sigma must be >= 0"),
    list(args = list(sigma = -0.1, model = 4L, rho = 0.5), message = "sigma must be >= 0")
  )
  for (case in cases) {
    cond <- condition_of(do.call(sim, case$args))
    expect_identical(conditionMessage(cond), case$message, info = deparse(case$args))
    expect_s3_class(cond, "Rcpp::exception")
  }
})

test_that("the paths are the exact log-normal steps of the stated normal stream", {
  for (case in list(list(n = 3L, p = 5L, rim = 0L),   # odd count of normals
                    list(n = 4L, p = 6L, rim = 2L),
                    list(n = 2L, p = 7L, rim = 6L))) {
    m <- case$p - case$rim
    set.seed(11)
    out <- sim(n = case$n, p = case$p, rim = case$rim, t = 2, r = 0.03, sigma = 0.25, S0 = 80)
    state_after_call <- .Random.seed
    set.seed(11)
    Z <- polar_normals(case$n * m)
    expect_identical(state_after_call, .Random.seed)
    expected <- bs_paths(Z, case$n, 2, case$p, 0.03, 0.25, 80, case$rim)
    expect_identical(out$S, expected)
  }
})

test_that("the normals can be recovered from the log-increments", {
  set.seed(5)
  out <- sim(n = 50L, p = 12L, t = 0.5, r = 0.02, sigma = 0.3)
  set.seed(5)
  Z <- matrix(polar_normals(50 * 12), 50, 12)
  dt <- 0.5 / 12
  increments <- log(out$S[, -1] / out$S[, -13])
  recovered <- (increments - (0.02 - 0.3^2 / 2) * dt) / (0.3 * sqrt(dt))
  expect_equal(recovered, Z, tolerance = 1e-9)
})

test_that("the path list has exactly its stated shape", {
  out <- sim(n = 4L, p = 6L, rim = 2L)
  expect_identical(names(attributes(out)), "names")
  expect_named(out, "S")
  expect_identical(attributes(out$S), list(dim = c(4L, 5L)))
  expect_identical(out$S[, 1], rep(100, 4))
})

test_that("one step from rim = p - 1", {
  set.seed(2)
  out <- sim(n = 3L, p = 10L, rim = 9L, t = 1, r = 0.01, sigma = 0.2)
  set.seed(2)
  Z <- polar_normals(3)
  dt <- 1 / 10
  expect_identical(dim(out$S), c(3L, 2L))
  expect_identical(out$S[, 2], 100 * exp((0.01 - 0.2 * 0.2 / 2) * dt + 0.2 * sqrt(dt) * Z))
})

test_that("sigma = 0 gives the deterministic path and still draws every normal", {
  state <- seed_after(4, out <- sim(n = 3L, p = 8L, sigma = 0, r = 0.05))
  expect_identical(state, seed_after(4, polar_normals(3 * 8)))
  dt <- 1 / 8
  expected <- matrix(100, 3, 9)
  for (j in 1:8) expected[, j + 1] <- 100 * exp(j * 0.05 * dt)
  expect_equal(out$S, expected, tolerance = 1e-14)
})

test_that("a NaN horizon passes the checks and gives NaN prices after column 0", {
  out <- sim(n = 3L, p = 4L, t = NaN)
  expect_identical(out$S[, 1], rep(100, 3))
  expect_true(all(is.nan(out$S[, -1])))
})

test_that("model 1 ignores rho and V0", {
  set.seed(9)
  reference <- sim(rho = NULL, V0 = 0.04)
  for (changes in list(list(rho = 7, V0 = -3), list(rho = NaN, V0 = NaN), list(rho = "x"))) {
    set.seed(9)
    expect_identical(do.call(sim, changes), reference)
  }
})

test_that("the same seed reproduces the paths; a later rim draws fewer normals", {
  set.seed(42)
  a <- sim(n = 20L, p = 30L)
  set.seed(42)
  b <- sim(n = 20L, p = 30L)
  expect_identical(a, b)
  expect_identical(seed_after(1, sim(n = 20L, p = 30L, rim = 10L)),
                   seed_after(1, polar_normals(20 * 20)))
})

test_that("the generator state is written back when a call fails after drawing", {
  # funz 3 is refused by the score function, after the initial paths were drawn.
  state <- seed_after(8, condition_of(ams(funz = 3L, n = 10L, p = 5L, K = 2L)))
  expect_identical(state, seed_after(8, polar_normals(10 * 5)))
  cond <- condition_of(ams(funz = 3L, n = 10L, p = 5L, K = 2L))
  expect_identical(conditionMessage(cond), "funz must be 1 or 2")
})
