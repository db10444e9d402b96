# Payoffs and scores: the payoff of each option type, the probability and
# statistic scores of the score function, and the conditional score.

# ---- Payoff --------------------------------------------------------------------
test_that("each option type compares its path statistic strictly with the strike", {
  h <- harness()
  # `expected` holds one row per path and one column per option type 1..6:
  # terminal above, terminal below, average above, average below, maximum
  # above, minimum below.
  cases <- list(
    list(name = "one row (90, 100, 110)", K = 100,
         paths = matrix(c(90, 100, 110), nrow = 1),
         expected = rbind(c(1, 0, 0, 0, 1, 1))),
    list(name = "statistics equal to the strike", K = 100,
         paths = rbind(c(100, 100, 100), c(120, 80, 100),
                       c(100, 90, 95), c(110, 100, 105)),
         expected = rbind(c(0, 0, 0, 0, 0, 0), c(0, 0, 0, 0, 1, 1),
                          c(0, 1, 0, 1, 0, 1), c(1, 0, 1, 0, 1, 0))),
    list(name = "one column", K = 100,
         paths = matrix(c(90, 100, 110), ncol = 1),
         expected = rbind(c(0, 1, 0, 1, 0, 1), c(0, 0, 0, 0, 0, 0),
                          c(1, 0, 1, 0, 1, 0))),
    list(name = "NaN in the first column", K = 100,
         paths = rbind(c(NaN, 120, 80), c(NaN, 80, 120)),
         expected = rbind(c(0, 1, 0, 0, 0, 0), c(1, 0, 0, 0, 0, 0))),
    list(name = "NaN in a later column", K = 100,
         paths = rbind(c(90, NaN, 110), c(110, 105, NaN)),
         expected = rbind(c(1, 0, 0, 0, 1, 1), c(0, 0, 0, 0, 1, 0))),
    list(name = "zero strike", K = 0,
         paths = rbind(c(90, 100, 110), c(0.5, 2, 1)),
         expected = rbind(c(1, 0, 1, 0, 1, 0), c(1, 0, 1, 0, 1, 0))),
    list(name = "negative strike", K = -5,
         paths = matrix(c(-10, -4, -6), nrow = 1),
         expected = rbind(c(0, 1, 0, 1, 1, 1)))
  )
  for (case in cases) {
    for (option in 1:6) {
      expect_identical(h$h_payoff(case$paths, case$K, option),
                       case$expected[, option, drop = FALSE],
                       info = paste0(case$name, ", option ", option))
    }
  }
})

test_that("an empty matrix is refused before the strike, the strike before the option", {
  h <- harness()
  one <- matrix(100)
  cases <- list(
    list(paths = matrix(numeric(0), 0, 3), K = NaN, option = 0L,
         message = "paths must have at least one row and one column"),
    list(paths = matrix(numeric(0), 3, 0), K = Inf, option = 7L,
         message = "paths must have at least one row and one column"),
    list(paths = matrix(numeric(0), 0, 0), K = 100, option = 1L,
         message = "paths must have at least one row and one column"),
    list(paths = one, K = NaN, option = 0L, message = "K must be finite"),
    list(paths = one, K = Inf, option = 7L, message = "K must be finite"),
    list(paths = one, K = -Inf, option = 1L, message = "K must be finite"),
    list(paths = one, K = 100, option = 0L, message = "option must be an integer in 1..6"),
    list(paths = one, K = 100, option = 7L, message = "option must be an integer in 1..6"),
    list(paths = one, K = 100, option = -1L, message = "option must be an integer in 1..6")
  )
  for (case in cases) {
    expect_identical(error_message(h$h_payoff(case$paths, case$K, case$option)), case$message,
                     info = sprintf("%d x %d paths, K = %s, option %d", nrow(case$paths),
                                    ncol(case$paths), case$K, case$option))
  }
})


# ---- Score function (probability and statistic scores) -------------------------
# Side sign of an option type: +1 above (1, 3, 5), -1 below (2, 4, 6).
side <- function(option) if (option %% 2 == 1) 1 else -1

# Running statistic of each row up to each column: the price (types 1, 2), the
# mean from the first column (3, 4), or the running maximum (5) or minimum (6)
# from -Inf or +Inf, which a NaN never replaces.
running_statistic <- function(S, option) {
  n <- nrow(S)
  acc <- switch(option, NULL, NULL, numeric(n), numeric(n), rep(-Inf, n), rep(Inf, n))
  out <- S
  for (j in seq_len(ncol(S))) {
    x <- S[, j]
    if (option %in% 3:4) {
      acc <- acc + x
      out[, j] <- acc / j
    } else if (option %in% 5:6) {
      take <- !is.na(x) & (if (option == 5) x > acc else x < acc)
      acc[take] <- x[take]
      out[, j] <- acc
    }
  }
  out
}

# Discounted digital probability, operation by operation: time left
# (C - j) / (252 time) at 0-based column j, statistic floored at 1e-300.
digital_score <- function(S, option, strike, r, sigma, time) {
  m <- running_statistic(S, option)
  n_col <- ncol(S)
  mu <- r - (0.5 * sigma) * sigma
  out <- matrix(0, nrow(S), n_col)
  for (j in seq_len(n_col)) {
    tau <- (n_col - (j - 1)) * (1 / (252 * time))
    discount <- exp(tau * (-r))
    den <- sqrt(max(tau, 0)) * sigma
    y <- m[, j]
    y[!is.na(y) & y < 1e-300] <- 1e-300
    z <- ((mu * tau + (log(y) - log(strike))) / den) * side(option)
    out[, j] <- pnorm(z) * discount
  }
  out
}

# Four paths over five time points, around 100, with no random draws.
varied_paths <- function() matrix(100 * exp(sin(1:20) / 5), 4, 5)

test_that("signed-statistic scores follow the running statistic of each type", {
  h <- harness()
  cases <- list(
    list(option = 1, S = rbind(c(3, 1, 4), c(1, 5, 2)),
         expected = rbind(c(3, 1, 4), c(1, 5, 2))),
    list(option = 2, S = matrix(100),
         expected = matrix(-100)),
    list(option = 3, S = rbind(c(90, 100, 110)),
         expected = rbind(c(90, 95, 100))),
    list(option = 3, S = rbind(c(90, 100, 110), c(4, 2, 0)),
         expected = rbind(c(90, 95, 100), c(4, 3, 2))),
    list(option = 4, S = rbind(c(3, 1, 4)),
         expected = rbind(c(-3, -2, -8 / 3))),
    list(option = 5, S = rbind(c(3, 1, 4)),
         expected = rbind(c(3, 3, 4))),
    list(option = 5, S = rbind(c(3, 1, 4), c(1, 5, 2)),
         expected = rbind(c(3, 3, 4), c(1, 5, 5))),
    list(option = 6, S = rbind(c(3, 1, 4)),
         expected = rbind(c(-3, -1, -1))),
    list(option = 5, S = rbind(c(NaN, 2, 1), c(1, NaN, 0)),
         expected = rbind(c(-Inf, 2, 2), c(1, 1, 1))),
    list(option = 6, S = rbind(c(NaN, 2, 3), c(1, NaN, 0)),
         expected = rbind(c(-Inf, -2, -2), c(-1, -1, 0)))
  )
  for (case in cases) {
    expect_identical(h$h_score(case$S, case$option, 2L, 100, 0.05, 0.2, 1), case$expected,
                     info = paste("option", case$option, "on", deparse1(case$S)))
  }
})

test_that("scores of every type and both kinds agree element by element with their formula", {
  h <- harness()
  S <- varied_paths()
  S[2, 3] <- NaN
  S[3, 1] <- NaN
  S[4, 2] <- 0
  for (option in 1:6) {
    expect_identical(h$h_score(S, option, 2L, 100, 0.05, 0.2, 1),
                     running_statistic(S, option) * side(option), info = option)
    for (args in list(c(100, 0.05, 0.2, 1), c(95, 0, 0.3, 0.5), c(110, -0.02, 1.5, 1.3))) {
      expect_identical(h$h_score(S, option, 1L, args[1], args[2], args[3], args[4]),
                       digital_score(S, option, args[1], args[2], args[3], args[4]),
                       info = paste("option", option, "with", toString(args)))
    }
  }
})

test_that("discounted digital probabilities take their reference values", {
  h <- harness()
  up <- h$h_score(matrix(100), 1L, 1L, 100, 0.05, 0.2, 1)
  down <- h$h_score(matrix(100), 2L, 1L, 100, 0.05, 0.2, 1)
  expect_equal(c(up, down), c(0.504, 0.496), tolerance = 1e-3)
  expect_equal(c(up + down), exp(-0.05 / 252), tolerance = 1e-15)

  row <- h$h_score(rbind(c(90, 100, 110)), 1L, 1L, 100, 0, 0.2, 1)
  expect_equal(row, rbind(c(6.52e-7, 0.496, 1.0)), tolerance = 1e-3)
})

test_that("the above and below probabilities of one statistic add up to the discount", {
  h <- harness()
  S <- varied_paths()
  time <- 2
  tau <- (ncol(S):1) / (252 * time)
  discount <- matrix(exp(-0.05 * tau), nrow(S), ncol(S), byrow = TRUE)
  for (pair in list(1:2, 3:4)) {
    up <- h$h_score(S, pair[1], 1L, 100, 0.05, 0.2, time)
    down <- h$h_score(S, pair[2], 1L, 100, 0.05, 0.2, time)
    expect_equal(up + down, discount, tolerance = 1e-14, info = toString(pair))
  }
})

test_that("statistics at or below zero are floored without error", {
  h <- harness()
  S <- rbind(c(0, -5, -Inf), c(-10, 5, 5))
  for (option in c(1, 3)) {
    expect_identical(h$h_score(S, option, 1L, 100, 0.05, 0.2, 1), matrix(0, 2, 3))
  }
  down <- h$h_score(S, 2L, 1L, 100, 0.05, 0.2, 1)
  expect_identical(down[1, ], exp((3:1) * (1 / 252) * -0.05))
})

test_that("a zero denominator fails the probability kind only", {
  h <- harness()
  S <- rbind(c(90, 100, 110))
  cases <- list(
    list(sigma = 0.2, time = Inf),
    list(sigma = 0.2, time = 1e307),
    list(sigma = 0.2, time = NaN),
    list(sigma = 5e-324, time = 1),
    list(sigma = 1e-200, time = 1e300)
  )
  for (case in cases) {
    info <- paste("sigma", case$sigma, "time", case$time)
    expect_identical(error_message(h$h_score(S, 1L, 1L, 100, 0.05, case$sigma, case$time)),
                     "denominator is zero; adjust sigma or time/grid", info = info)
    expect_identical(h$h_score(S, 1L, 2L, 100, 0.05, case$sigma, case$time), S, info = info)
  }
})

test_that("the signed statistic ignores strike, rate and volatility", {
  h <- harness()
  S <- varied_paths()
  for (option in 1:6) {
    expected <- h$h_score(S, option, 2L, 100, 0.05, 0.2, 1)
    for (args in list(c(0, 0.05, 0), c(-1, 0.05, -1), c(NaN, NaN, NaN), c(100, Inf, -Inf))) {
      expect_identical(h$h_score(S, option, 2L, args[1], args[2], args[3], 1), expected,
                       info = paste("option", option, "with", toString(args)))
    }
  }
})

test_that("a not-a-number strike or volatility passes the checks and gives NaN scores", {
  h <- harness()
  S <- varied_paths()
  expect_true(all(is.nan(h$h_score(S, 1L, 1L, NaN, 0.05, 0.2, 1))))
  expect_true(all(is.nan(h$h_score(S, 1L, 1L, 100, 0.05, NaN, 1))))
})

test_that("arguments are checked in order", {
  h <- harness()
  one <- matrix(100)
  base <- list(S = one, option = 1L, funz = 1L, strike = 100, r = 0.05, sigma = 0.2, time = 1)
  cases <- list(
    list(args = list(S = matrix(numeric(0), 0, 3), option = 7L),
         message = "S_paths must be non-empty"),
    list(args = list(S = matrix(numeric(0), 3, 0), funz = 3L),
         message = "S_paths must be non-empty"),
    list(args = list(option = 7L, funz = 3L), message = "option must be in 1..6"),
    list(args = list(option = 0L, time = 0), message = "option must be in 1..6"),
    list(args = list(funz = 3L, time = 0), message = "funz must be 1 or 2"),
    list(args = list(funz = 0L, sigma = -1), message = "funz must be 1 or 2"),
    list(args = list(time = 0, sigma = 0), message = "time must be > 0"),
    list(args = list(time = -Inf, funz = 2L), message = "time must be > 0"),
    list(args = list(sigma = 0, strike = 0), message = "sigma must be > 0 when funz == 1"),
    list(args = list(sigma = -Inf), message = "sigma must be > 0 when funz == 1"),
    list(args = list(strike = 0), message = "strike must be > 0 when funz == 1"),
    list(args = list(strike = -1, r = NaN), message = "strike must be > 0 when funz == 1")
  )
  for (case in cases) {
    args <- utils::modifyList(base, case$args)
    expect_identical(error_message(do.call(h$h_score, unname(args))), case$message,
                     info = deparse1(case$args))
  }
  expect_identical(error_message(h$h_score(c(90, 100, 110), 1L, 2L, 100, 0.05, 0.2, 1)),
                   "Not a matrix.")
})

test_that("the result is a plain matrix of the input's shape and the input is untouched", {
  h <- harness()
  shapes <- list(matrix(100), matrix(c(90, 100, 110), nrow = 1), matrix(c(90, 100, 110), ncol = 1))
  for (S in shapes) {
    dimnames(S) <- list(paste0("path", seq_len(nrow(S))), paste0("t", seq_len(ncol(S))))
    attr(S, "origin") <- "simulated"
    before <- S + 0
    for (funz in 1:2) {
      out <- h$h_score(S, 5L, funz, 100, 0.05, 0.2, 1)
      expect_identical(attributes(out), list(dim = dim(S)))
    }
    expect_identical(S, before)
  }
})


# ---- Conditional score ---------------------------------------------------------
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


# ---- Splitting with the conditional score: statistics --------------------------
# Statistical checks of splitting with the conditional score near probability
# 1e-5, over independent seeds: the mean against the exact value within the
# spread of the runs, and the spread against splitting's ideal
# sqrt(-log P / n).

conditional_runs <- function(type, strike, p, n = 100L, K = 10L, seeds = 1:400,
                             S0 = 100, r = 0.01, sigma = 0.2, t = 1) {
  vapply(seeds, function(seed) {
    set.seed(seed)
    .Call("_corvane_split", model_list(1L, S0, r, sigma), contract_list(type, strike, t, p),
          3L, n, K, 1, 1L, FALSE, generator_list(), PACKAGE = "corvane")$price
  }, numeric(1))
}

expect_unbiased_and_ideal <- function(prices, truth, n, info) {
  se <- sd(prices) / sqrt(length(prices))
  expect_lt(abs(mean(prices) - truth) / se, 3.5, label = paste(info, "z"))
  ideal <- sqrt(-log(truth / exp(-0.01)) / n)
  spread <- sd(prices) / truth
  # a score that misjudges the event (the running statistic, say) spreads two
  # to three times as far; on 50 steps this one comes within 1.1 to 1.3
  expect_lt(spread / ideal, 1.5, label = paste(info, "spread over ideal"))
  expect_gt(spread / ideal, 0.8, label = paste(info, "spread over ideal"))
}

test_that("terminal digitals near 1e-5 are unbiased at about the ideal spread", {
  cases <- list(list(type = 1L, strike = 230), list(type = 2L, strike = 42))
  for (case in cases) {
    truth <- bs_digital_price(case$type, 100, case$strike, 0.01, 0.2, 1)
    prices <- conditional_runs(case$type, case$strike, p = 50L)
    expect_unbiased_and_ideal(prices, truth, 100L, paste("type", case$type))
  }
})

test_that("one-touch digitals near 1e-5 match the exact discrete probability", {
  cases <- list(list(type = 5L, side = "above", strike = 235),
                list(type = 6L, side = "below", strike = 41))
  for (case in cases) {
    truth <- exp(-0.01) * one_touch_discrete_probability(100, case$strike, 0.01, 0.2, 1, 50L,
                                                         case$side)
    prices <- conditional_runs(case$type, case$strike, p = 50L)
    expect_unbiased_and_ideal(prices, truth, 100L, paste("type", case$type))
  }
})
