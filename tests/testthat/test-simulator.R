# The path simulator: simulate_AMS under Black-Scholes and the three Heston
# schemes, its draws and their order.

# ---- Black-Scholes paths and the argument checks -------------------------------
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


# ---- Heston schemes ------------------------------------------------------------
# Heston models of simulate_AMS: 2 = Euler, 3 = Milstein, 4 = quadratic-exponential.

heston_models <- c(euler = 2L, milstein = 3L, qe = 4L)
kappa <- 2
theta <- 0.04
xi <- 0.3

# x when x > 0, else 0 (NaN included).
positive_part <- function(x) ifelse(!is.na(x) & x > 0, x, 0)

# One Euler or Milstein step of every path, from that step's two normals.
euler_step <- function(milstein, dt, r, rho) {
  sqrt_dt <- sqrt(dt)
  rho_bar <- sqrt(1 - rho * rho)
  function(Sk, Vk, Z1, Z2, U) {
    dW1 <- sqrt_dt * Z1
    dW2 <- sqrt_dt * (rho * Z1 + rho_bar * Z2)
    sqrt_V <- sqrt(positive_part(Vk))
    Vn <- Vk + kappa * (theta - Vk) * dt + xi * sqrt_V * dW2
    if (milstein) Vn <- Vn + 0.0225 * (dW2 * dW2 - dt)
    list(S = Sk * exp((r - Vk / 2) * dt + sqrt_V * dW1), V = positive_part(Vn))
  }
}

# One quadratic-exponential step of every path, with the central log-price step.
qe_step <- function(dt, r, rho) {
  E <- exp(-kappa * dt)
  K0 <- -rho * kappa * theta * dt / xi
  c0 <- (dt / 2) * (kappa * rho / xi - 0.5)
  K1 <- c0 - rho / xi
  K2 <- c0 + rho / xi
  K3 <- (dt / 2) * (1 - rho * rho)
  function(Sk, Vk, Z1, Z2, U) {
    M <- pmax(theta + (Vk - theta) * E, 1e-14)
    s2 <- Vk * (0.3 * 0.3) * E * (1 - E) / kappa + 0.0009 * ((1 - E) * (1 - E))
    psi <- s2 / (M * M)
    Vn <- numeric(length(Vk))

    q <- !is.na(psi) & psi <= 1.5
    psi_q <- pmax(psi[q], 1e-14)
    b2 <- pmax(2 / psi_q - 1 + sqrt(2 / psi_q) * sqrt(2 / psi_q - 1), 1e-14)
    root <- sqrt(b2) + Z1[q]
    Vn[q] <- positive_part(M[q] / (1 + b2) * (root * root))

    e <- !q
    pi_e <- pmin((psi[e] - 1) / (psi[e] + 1), 0.99999999999999)
    beta <- 2 / ((psi[e] + 1) * M[e])
    tail <- positive_part(log((1 - pi_e) / pmax(1 - U[e], 1e-14)) / beta)
    Vn[e] <- ifelse(!is.na(pi_e) & U[e] <= pi_e, 0, tail)

    w <- positive_part(K3 * Vk + K3 * Vn)
    list(S = Sk * exp(r * dt + K0 + K1 * Vk + K2 * Vn + sqrt(w) * Z2), V = Vn)
  }
}

# The paths of a Heston model rebuilt from R's generator: the (n*m) x 2 normals,
# column by column, row k*n + i for path i at step k, then (QE) n*m uniforms.
reference_paths <- function(model, n, t, p, r, S0, rho, rim, V0) {
  m <- p - rim
  dt <- t / p
  Z <- matrix(polar_normals(2 * n * m), n * m, 2)
  U <- if (model == 4L) runif(n * m)
  step <- if (model == 4L) qe_step(dt, r, rho) else euler_step(model == 3L, dt, r, rho)
  S <- V <- matrix(0, n, m + 1)
  S[, 1] <- S0
  V[, 1] <- V0
  for (k in seq_len(m)) {
    rows <- (k - 1) * n + seq_len(n)
    nxt <- step(S[, k], V[, k], Z[rows, 1], Z[rows, 2], U[rows])
    S[, k + 1] <- nxt$S
    V[, k + 1] <- nxt$V
  }
  list(S = S, V = V)
}

test_that("rho is checked for the Heston models only", {
  invalid <- "rho must be finite and in [-1,1]"
  cases <- list(
    list(rho = NULL, class = "Rcpp::exception", message = "rho is required for Heston models"),
    list(rho = "0.5", class = "Rcpp::not_compatible",
         message = "Not compatible with requested type: [type=character; target=double]."),
    list(rho = c(0.1, 0.2), class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=2]."),
    list(rho = numeric(0), class = "Rcpp::not_compatible",
         message = "Expecting a single value: [extent=0]."),
    list(rho = NaN, class = "Rcpp::exception", message = invalid),
    list(rho = Inf, class = "Rcpp::exception", message = invalid),
    list(rho = -Inf, class = "Rcpp::exception", message = invalid),
    list(rho = NA, class = "Rcpp::exception", message = invalid),
    list(rho = NA_real_, class = "Rcpp::exception", message = invalid),
    list(rho = 1 + 1e-12, class = "Rcpp::exception", message = invalid),
    list(rho = -1 - 1e-12, class = "Rcpp::exception", message = invalid)
  )
  for (case in cases) {
    for (model in heston_models) {
      err <- condition_of(sim(model = model, rho = case$rho))
      expect_identical(class(err), c(case$class, "C++Error", "error", "condition"))
      expect_identical(conditionMessage(err), case$message)
    }
    expect_no_error(sim(model = 1L, rho = case$rho))
  }
})

test_that("a failed rho check draws nothing", {
  untouched <- seed_after(3, NULL)
  for (model in heston_models) {
    for (rho in list(NULL, "0.5", NaN)) {
      expect_identical(seed_after(3, condition_of(sim(model = model, rho = rho))), untouched)
    }
  }
})

test_that("an unassigned rho is reported by the optional itself", {
  h <- harness()
  for (model in heston_models) {
    expect_error(h$h_simulate_unset_rho(model), "Not initialized", fixed = TRUE)
  }
  expect_named(h$h_simulate_unset_rho(1L), "S")
})

test_that("the general argument checks come before the rho checks", {
  cases <- list(
    list(args = list(n = 0L), message = "n must be > 0"),
    list(args = list(p = 0L), message = "p must be > 0"),
    list(args = list(t = 0), message = "t must be > 0"),
    list(args = list(rim = 10L), message = "rim must be in [0, p)"),
    list(args = list(S0 = 0), message = "S0 must be > 0"),
    list(args = list(sigma = -1), message = "sigma must be >= 0")
  )
  for (case in cases) {
    for (model in heston_models) {
      for (rho in list(NULL, "0.5", NaN)) {
        err <- condition_of(do.call(sim, c(list(model = model, rho = rho), case$args)))
        expect_identical(conditionMessage(err), case$message)
      }
    }
  }
})

test_that("the path list holds S and V, and the QE label for model 4", {
  for (model in heston_models) {
    out <- sim(model = model, n = 3L, p = 6L, rim = 2L, S0 = 101.3, rho = 0.2, V0 = 0.0512)
    expected_names <- if (model == 4L) c("S", "V", "scheme") else c("S", "V")
    expect_identical(names(attributes(out)), "names")
    expect_identical(names(out), expected_names)
    for (x in out[c("S", "V")]) {
      expect_true(is.double(x))
      expect_identical(dim(x), c(3L, 5L))
    }
    expect_identical(out$S[, 1], rep(101.3, 3))
    expect_identical(out$V[, 1], rep(0.0512, 3))
    if (model == 4L) expect_identical(out$scheme, "QE")
  }
})

test_that("sigma plays no part in the Heston paths", {
  for (model in heston_models) {
    runs <- lapply(c(0, 0.2, 7), function(sigma) {
      set.seed(11)
      sim(model = model, n = 4L, p = 5L, sigma = sigma, rho = -0.4)
    })
    expect_identical(runs[[2]], runs[[1]])
    expect_identical(runs[[3]], runs[[1]])
  }
})

test_that("a zero start variance gives a deterministic first Euler step", {
  set.seed(4)
  dt <- 1 / 8
  out <- sim(model = 2L, n = 4L, t = 1, p = 8L, r = 0.05, S0 = 100, rho = -0.3, V0 = 0)
  expect_identical(out$V[, 2], rep(0.08 * dt, 4))
  expect_identical(out$S[, 2], rep(100 * exp(0.05 * dt), 4))
})

test_that("a NaN start variance truncates to zero and leaves NaN prices", {
  for (model in heston_models) {
    set.seed(9)
    out <- sim(model = model, n = 3L, p = 5L, rho = 0.5, V0 = NaN)
    expect_identical(out$V[, 2], rep(0, 3))
    expect_true(all(is.nan(out$S[, -1])))
    expect_true(all(is.finite(out$V[, -1]) & out$V[, -1] >= 0))
  }
})

test_that("the paths equal an R re-computation from the same draws", {
  cases <- list(
    list(model = 2L, rho = -0.7, V0 = 0.04, t = 1, rim = 0L),
    list(model = 3L, rho = -0.7, V0 = 0.04, t = 1, rim = 0L),
    list(model = 4L, rho = -0.7, V0 = 0.04, t = 1, rim = 0L),
    list(model = 2L, rho = 0.3, V0 = -0.01, t = 2, rim = 0L),
    list(model = 3L, rho = 0.3, V0 = -0.01, t = 2, rim = 0L),
    list(model = 4L, rho = 0.3, V0 = -0.01, t = 2, rim = 0L),
    list(model = 2L, rho = 1, V0 = 0.09, t = 2, rim = 0L),
    list(model = 3L, rho = -1, V0 = 0.09, t = 2, rim = 0L),
    list(model = 4L, rho = 1, V0 = 0.09, t = 2, rim = 0L),
    list(model = 3L, rho = 0.5, V0 = 0.02, t = 1, rim = 2L),
    list(model = 4L, rho = 0.5, V0 = 0.02, t = 1, rim = 2L),
    list(model = 4L, rho = -0.2, V0 = NaN, t = 1, rim = 0L)
  )
  n <- 3L
  r <- 0.02
  S0 <- 100
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    p <- 4L + case$rim
    set.seed(100 + i)
    out <- sim(model = case$model, n = n, t = case$t, p = p, r = r, S0 = S0,
               rho = case$rho, rim = case$rim, V0 = case$V0)
    set.seed(100 + i)
    expected <- reference_paths(case$model, n, case$t, p, r, S0, case$rho, case$rim, case$V0)
    expect_identical(out$S, expected$S, label = sprintf("S of case %d", i))
    expect_identical(out$V, expected$V, label = sprintf("V of case %d", i))
  }
})

test_that("each call draws 2*n*m normals, then n*m uniforms under QE", {
  n <- 3L
  p <- 5L
  for (model in heston_models) {
    for (rim in c(0L, 3L)) {
      m <- p - rim
      expected <- seed_after(7, {
        polar_normals(2 * n * m)
        if (model == 4L) runif(n * m)
      })
      for (V0 in c(0.04, NaN)) {
        drawn <- seed_after(7, sim(model = model, n = n, p = p, rim = rim, rho = 0.5, V0 = V0))
        expect_identical(drawn, expected)
      }
    }
  }
})

test_that("Euler and Milstein share their normals and differ in the variance step", {
  runs <- lapply(c(2L, 3L), function(model) {
    set.seed(21)
    sim(model = model, n = 5L, p = 4L, rho = -0.5, V0 = 0.04)
  })
  expect_identical(runs[[1]]$S[, 1:2], runs[[2]]$S[, 1:2])
  expect_true(all(runs[[1]]$V[, 2] != runs[[2]]$V[, 2]))
})

test_that("with rho = +/-1 Euler and Milstein drive price and variance by one normal", {
  n <- 40L
  p <- 8L
  r <- 0.02
  dt <- 1 / p
  for (model in c(2L, 3L)) {
    for (rho in c(-1, 1)) {
      set.seed(31)
      out <- sim(model = model, n = n, t = 1, p = p, r = r, rho = rho, V0 = 0.04)
      for (k in seq_len(p)) {
        Vk <- out$V[, k]
        live <- Vk > 1e-10
        # sqrt(Vk) * dW1, read off the price step
        shock <- log(out$S[live, k + 1] / out$S[live, k]) - (r - Vk[live] / 2) * dt
        Vn <- Vk[live] + kappa * (theta - Vk[live]) * dt + xi * rho * shock
        if (model == 3L) Vn <- Vn + 0.0225 * (shock * shock / Vk[live] - dt)
        expect_equal(out$V[live, k + 1], pmax(Vn, 0), tolerance = 1e-9)
      }
    }
  }
})

test_that("with rho = +/-1 the QE price step has no noise term", {
  n <- 6L
  p <- 5L
  r <- 0.03
  dt <- 1 / p
  for (rho in c(-1, 1)) {
    set.seed(41)
    out <- sim(model = 4L, n = n, t = 1, p = p, r = r, rho = rho, V0 = 0.06)
    K0 <- -rho * kappa * theta * dt / xi
    c0 <- (dt / 2) * (kappa * rho / xi - 0.5)
    for (k in seq_len(p)) {
      drift <- r * dt + K0 + (c0 - rho / xi) * out$V[, k] + (c0 + rho / xi) * out$V[, k + 1]
      expect_identical(out$S[, k + 1], out$S[, k] * exp(drift))
    }
  }
})

# Euler and Milstein revert by (1 - kappa*dt) per step, not exp(-kappa*dt): at
# 100 steps their mean variance lies about half a standard error low.
test_that("each scheme matches the mean variance and the discounted mean price", {
  n <- 20000L
  t <- 1
  p <- 100L
  r <- 0.03
  S0 <- 100
  V0 <- 0.09
  mean_V <- theta + (V0 - theta) * exp(-kappa * t)
  for (model in heston_models) {
    set.seed(2000 + model)
    out <- sim(model = model, n = n, t = t, p = p, r = r, S0 = S0, rho = -0.7, V0 = V0)
    V_T <- out$V[, p + 1]
    S_T <- exp(-r * t) * out$S[, p + 1]
    z_V <- (mean(V_T) - mean_V) / (sd(V_T) / sqrt(n))
    z_S <- (mean(S_T) - S0) / (sd(S_T) / sqrt(n))
    expect_lt(abs(z_V), 4)
    expect_lt(abs(z_S), 4)
  }
})

expect_size_refused <- function(n, p) {
  untouched <- seed_after(5, NULL)
  seed <- seed_after(5, err <- condition_of(sim(model = 2L, n = n, p = p, rho = 0)))
  expect_s3_class(err, "std::logic_error")
  expect_identical(conditionMessage(err),
                   "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
  expect_identical(seed, untouched)
  expect_named(sim(model = 2L, rho = 0), c("S", "V"))
}

test_that("paths beyond the 32-bit element count are refused and R carries on", {
  expect_size_refused(n = 100000L, p = 50000L)
})

# The 3e9-element path matrices fit the count, the 6e9 normals do not: the
# call is refused before any of them is allocated.
test_that("normals beyond the 32-bit element count are refused and R carries on", {
  expect_size_refused(n = 100000L, p = 30000L)
})


# ---- Draws ---------------------------------------------------------------------
# The normals as the estimator's core draws them, against the draws they stand for.

test_that("normals drawn into several places are one fill of all, polar pairs kept", {
  h <- harness()
  # blocks x count: odd blocks share a pair across their ends, the last odd
  # value takes the single-value form
  for (sizes in list(c(1L, 4L), c(1L, 5L), c(2L, 4L), c(2L, 5L), c(3L, 3L), c(4L, 1L),
                     c(2L, 0L))) {
    state <- seed_after(3, got <- h$h_draw_normals(sizes[1], sizes[2]))
    expected_state <- seed_after(3, want <- polar_normals(prod(sizes)))
    expect_identical(got, want, info = toString(sizes))
    expect_identical(state, expected_state, info = toString(sizes))
  }
})


# ---- Continuous monitoring under stochastic volatility --------------------------
# The bridge of a step sees the variance move with the price. Measured on the
# same paths: the dates of a fine path, watched continuously by the bridges
# between them, against the fine path watched by its own.

test_that("continuous one-touches under Heston hardly depend on the grid", {
  h <- harness()
  model <- heston(100, 0.01, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.05, xi = 0.8)
  compiled <- corvane:::compiled_model(model, 1)
  set.seed(11)
  fine <- simulate_paths(model, n = 40000, maturity = 1, steps = 400)
  # the probability of touching: 1 once a date is beyond, else that of a bridge
  touch <- function(keep, strike, direction) {
    S <- fine$S[, keep]
    p <- h$h_step_crossings(compiled, S, fine$V[, keep], 1, strike, direction)
    beyond <- apply(direction * log(S / strike) >= 0, 1, any)
    ifelse(beyond, 1, 1 - apply(1 - p, 1, prod))
  }
  for (barrier in list(c(125, 1), c(75, -1))) {
    reference <- touch(seq_len(401), barrier[1], barrier[2])
    for (dates in c(25L, 50L)) {
      coarse <- touch(seq(1, 401, by = 400 / dates), barrier[1], barrier[2])
      d <- coarse - reference
      info <- sprintf("barrier %g, %d dates: relative difference %.4f", barrier[1], dates,
                      mean(d) / mean(reference))
      # the bridge that held the step's variance was 1-5% off here
      expect_lt(abs(mean(d)), 3 * sd(d) / sqrt(length(d)) + 0.004 * mean(reference),
                label = info)
    }
  }
})
