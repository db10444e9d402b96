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
