# The conditional score: the probability of paying out given the state at each
# grid time, scored row by row from a start column.

# Paths of every model from grid index `rim`, with their variance (an empty
# matrix for Black-Scholes).
model_paths <- function(model, n, p, rim, seed = 1, S0 = 100, V0 = 0.04) {
  set.seed(seed)
  out <- sim(model = model, n = n, p = p, rim = rim, S0 = S0, V0 = V0,
             rho = if (model == 1L) NULL else -0.5)
  list(S = out$S, V = if (model == 1L) matrix(0, 0, 0) else out$V)
}

conditional <- function(paths, model, option, strike, p, rim = 0L, r = 0.01, sigma = 0.2, t = 1) {
  harness()$h_conditional_score(paths$S, paths$V, model, option, strike, r, sigma, t, p, rim)
}

test_that("at the last column the score is the payoff: 1 exactly when the path pays", {
  h <- harness()
  for (model in 1:4) {
    for (rim in c(0L, 7L)) {
      paths <- model_paths(model, 200L, 12L, rim, seed = model + rim)
      for (option in 1:6) {
        # strikes that split the paths at maturity into payers and the rest
        statistic <- switch(option, paths$S[, 13 - rim], paths$S[, 13 - rim], rowMeans(paths$S),
                            rowMeans(paths$S), apply(paths$S, 1, max), apply(paths$S, 1, min))
        strike <- unname(quantile(statistic, if (option %% 2 == 1) 0.7 else 0.3))
        score <- conditional(paths, model, option, strike, 12L, rim)
        pays <- as.numeric(h$h_payoff(paths$S, strike, option))
        info <- paste("model", model, "option", option, "rim", rim)
        expect_identical(score[, ncol(score)], pays, info = info)
        expect_true(any(pays == 1) && any(pays == 0), info = info)
        expect_true(all(score >= 0 & score <= 1), info = info)
      }
    }
  }
})

test_that("a row scored from a start column continues the whole row's scores", {
  h <- harness()
  for (model in c(1L, 4L)) {
    paths <- model_paths(model, 30L, 20L, 3L, seed = 3)
    from <- rep_len(c(0L, 1L, 9L, 16L, 17L), 30L)
    for (option in 1:6) {
      strike <- if (option %% 2 == 1) 105 else 95
      whole <- conditional(paths, model, option, strike, 20L, 3L)
      part <- h$h_conditional_score_from(paths$S, paths$V, from, model, option, strike, 0.01,
                                          0.2, 1, 20L, 3L)
      later <- col(whole) > from
      expect_identical(part[later], whole[later], info = paste(model, option))
      expect_true(all(is.na(part[!later])))
    }
  }
})

test_that("terminal scores are the digital probabilities over the grid's remaining time", {
  paths <- model_paths(1L, 5L, 40L, 15L, seed = 5)
  for (case in list(list(option = 1L, s = 1), list(option = 2L, s = -1))) {
    score <- conditional(paths, 1L, case$option, 104, 40L, 15L, r = 0.03, sigma = 0.25, t = 2)
    tau <- (40 - 15 - (0:24)) * (2 / 40)
    d2 <- (log(paths$S[, 1:25] / 104) + rep((0.03 - 0.25^2 / 2) * tau, each = 5)) /
      rep(0.25 * sqrt(tau), each = 5)
    expect_equal(score[, 1:25], pnorm(case$s * d2), tolerance = 1e-13)
  }
})

test_that("one-touch scores are close to the exact discretely monitored probability", {
  for (case in list(list(p = 50L, side = "above", strike = 160),
                    list(p = 50L, side = "above", strike = 200),
                    list(p = 252L, side = "above", strike = 200),
                    list(p = 50L, side = "below", strike = 60),
                    list(p = 252L, side = "below", strike = 50))) {
    option <- if (case$side == "above") 5L else 6L
    start <- list(S = matrix(100, 1, case$p + 1), V = matrix(0, 0, 0))
    score <- conditional(start, 1L, option, case$strike, case$p)[1, 1]
    exact <- one_touch_discrete_probability(100, case$strike, 0.01, 0.2, 1, case$p, case$side)
    expect_lt(abs(score / exact - 1), 0.04)
  }
})

test_that("average scores are close to the simulated probability of paying", {
  set.seed(11)
  paths <- sim(n = 100000L, p = 20L)$S
  for (case in list(list(option = 3L, strike = 112), list(option = 4L, strike = 92))) {
    start <- list(S = paths[1:2, ], V = matrix(0, 0, 0))
    score <- conditional(start, 1L, case$option, case$strike, 20L)[1, 1]
    simulated <- mean(harness()$h_payoff(paths, case$strike, case$option))
    expect_lt(abs(score / simulated - 1), 0.05)
  }
})

test_that("Heston scores at the long-run variance are the Black-Scholes scores", {
  paths <- model_paths(1L, 6L, 30L, 4L, seed = 7)
  flat <- list(S = paths$S, V = matrix(0.04, 6, 27))
  for (option in 1:6) {
    strike <- if (option %% 2 == 1) 110 else 90
    expect_equal(conditional(flat, 2L, option, strike, 30L, 4L),
                 conditional(paths, 1L, option, strike, 30L, 4L), tolerance = 1e-12,
                 info = option)
  }
})

test_that("Heston scores take the expected average variance over the remaining time", {
  paths <- model_paths(3L, 4L, 10L, 0L, seed = 9)
  score <- conditional(paths, 3L, 1L, 110, 10L)
  tau <- (10:1) / 10
  weight <- rep((1 - exp(-2 * tau)) / (2 * tau), each = 4)
  v <- 0.04 + (paths$V[, 1:10] - 0.04) * weight
  d2 <- (log(paths$S[, 1:10] / 110) + (0.01 - v / 2) * rep(tau, each = 4)) /
    sqrt(v * rep(tau, each = 4))
  expect_equal(score[, 1:10], pnorm(d2), tolerance = 1e-13)
})

test_that("the exact one-touch probability matches direct integration and simulation", {
  b <- log(110 / 100)
  s <- 0.2 * sqrt(1 / 2)
  nu <- (0.01 - 0.02) / 2
  two_dates <- pnorm((b - nu) / s, lower.tail = FALSE) +
    integrate(function(x) dnorm((x - nu) / s) / s * pnorm((b - x - nu) / s, lower.tail = FALSE),
              -Inf, b, rel.tol = 1e-12)$value
  expect_equal(one_touch_discrete_probability(100, 110, 0.01, 0.2, 1, 2L), two_dates,
               tolerance = 1e-7)
  expect_equal(one_touch_discrete_probability(100, 110, 0.01, 0.2, 1, 1L),
               pnorm((b - (0.01 - 0.02)) / 0.2, lower.tail = FALSE), tolerance = 1e-14)

  set.seed(3)
  S <- sim(n = 200000L, p = 10L)$S
  for (case in list(list(strike = 120, side = "above", option = 5L),
                    list(strike = 85, side = "below", option = 6L))) {
    simulated <- mean(harness()$h_payoff(S, case$strike, case$option))
    se <- sqrt(simulated * (1 - simulated) / nrow(S))
    exact <- one_touch_discrete_probability(100, case$strike, 0.01, 0.2, 1, 10L, case$side)
    expect_lt(abs(simulated - exact), 4 * se)
  }
  # far out, the crossing masses keep their relative accuracy
  far <- vapply(c(8L, 12L, 24L), function(res) {
    one_touch_discrete_probability(100, 380, 0.01, 0.2, 1, 50L, resolution = res)
  }, numeric(1))
  expect_lt(far[3], 1e-10)
  expect_lt(abs(far[2] / far[3] - 1), 1e-6)
  expect_identical(one_touch_discrete_probability(100, 90, 0.01, 0.2), 1)
  expect_identical(one_touch_discrete_probability(100, 110, 0.01, 0.2, side = "below"), 1)
})
