# price_ladder(): one splitting run prices a contract at every strike of a
# ladder, from the particles it removes on the way and its final population.
bs <- bs_model()
rung <- function(option, strike) {
  option$strike <- strike
  option
}

test_that("with the deepest rung's score, the deepest rung is price_ams on that contract", {
  heston_qe <- heston(100, 0.01, v0 = 0.04, rho = -0.7)
  cases <- list(
    list(terminal("above", 150), bs, c(150, 120, 135)),
    list(digital_option("minimum", "below", 80, steps = 30, monitoring = "continuous",
                        payment = "hit"), bs, c(90, 80, 85)),
    list(digital_option("maximum", "below", 110, steps = 25), bs, c(110, 103, 106)),
    list(digital_option("average", "above", 112, steps = 20), heston_qe, c(104, 112, 108)),
    list(terminal("below", 70), heston_qe, c(85, 70)))
  for (case in cases) {
    deepest <- rung(case[[1]], if (case[[1]]$side == "above") max(case[[3]]) else min(case[[3]]))
    ladder_seed <- seed_after(4, ladder <- price_ladder(case[[1]], case[[2]], case[[3]], n = 100,
                                                        score = "conditional"))
    alone_seed <- seed_after(4, alone <- price_ams(deepest, case[[2]], n = 100))
    row <- match(deepest$strike, ladder$strike)
    info <- format(deepest)
    expect_identical(ladder$price[row], alone$price, info = info)
    expect_identical(ladder$std_error[row], alone$std_error, info = info)
    expect_identical(ladder_seed, alone_seed, info = info)
    expect_identical(ladder$strike, case[[3]], info = info)
  }
})

test_that("every rung is unbiased and its reported error matches the spread of runs", {
  cases <- list(
    list(digital_option("maximum", "above", 150, steps = 50), c(118, 130, 142, 155, 170)),
    list(terminal("below", 60), c(80, 72, 64, 57)),
    list(digital_option("minimum", "below", 70, steps = 50, monitoring = "continuous",
                        payment = "hit"), c(85, 77, 70, 64)),
    # a no-touch is likely at any barrier here (P 0.19 to 0.49), where the
    # genealogical error of splitting itself runs some 25% above the spread
    # (the deepest rung is price_ams's estimate): unbiasedness only
    list(digital_option("maximum", "below", 103, steps = 50), c(112, 106, 103), calibrated = FALSE))
  for (case in cases) {
    truth <- vapply(case[[2]], function(k) closed_form(rung(case[[1]], k), bs)$price, numeric(1))
    runs <- vapply(1:200, function(seed) {
      set.seed(seed)
      ladder <- suppressWarnings(price_ladder(case[[1]], bs, case[[2]], n = 200))
      c(ladder$price, ladder$std_error)
    }, numeric(2 * length(truth)))
    rungs <- seq_along(truth)
    for (s in rungs) {
      prices <- runs[s, ]
      info <- sprintf("%s at %g (P %.1e)", format(case[[1]]), case[[2]][s], truth[s])
      expect_lt(abs(z_score(prices, truth[s])), 3, label = info)
      # the spread's own sampling error, from the runs' kurtosis
      kurtosis <- mean((prices - mean(prices))^4) / stats::var(prices)^2
      noise <- sqrt((kurtosis - 1) / (4 * length(prices)))
      ratio <- mean(runs[length(truth) + s, ]) / stats::sd(prices)
      if (!isFALSE(case$calibrated)) expect_lt(abs(ratio - 1), 0.25 + 2 * noise, label = info)
    }
  }
})

test_that("a population that dies out is counted as removed, so shallow rungs stay plain counts", {
  # One step, scored by the deepest rung's payoff: the one iteration removes
  # the paths that miss the deepest rung. Counted at the weight they were
  # removed with, the removed and final paths price each rung as the plain
  # proportion of the initial paths that pay it, also when none pays the
  # deepest rung and the population dies out.
  opt <- digital_option("terminal", "above", 150, steps = 1)
  strikes <- c(105, 120, 150)
  extinct <- 0
  for (seed in 1:12) {
    set.seed(seed)
    last <- .Call("_corvane_paths", corvane:::compiled_model(bs, 1), 30L, 1, 1L,
                  PACKAGE = "corvane")$S[, 2]
    set.seed(seed)
    ladder <- suppressWarnings(price_ladder(opt, bs, strikes, n = 30, score = "conditional",
                                            substeps = 1))
    plain <- exp(-0.01) * vapply(strikes, function(k) mean(last > k), numeric(1))
    expect_equal(ladder$price, plain, tolerance = 1e-14, info = seed)
    if (!any(last > 150)) {
      extinct <- extinct + 1
      expect_identical(ladder$status, c("ok", "ok", "extinct"), info = seed)
    }
  }
  expect_gt(extinct, 3)
})

test_that("a rung without a paying contribution says so, and the table warns", {
  opt <- digital_option("maximum", "above", 200, steps = 20)
  set.seed(2)
  # a target every starting path exceeds: no iteration, and the deep rung unseen
  expect_warning(ladder <- price_ladder(opt, bs, c(110, 250), n = 50, target = 1e-300),
                 "1 of 2 contracts are not ok")
  expect_identical(ladder$status, c("ok", "no_hits"))
  expect_true(is.na(ladder$std_error[2]))
  deep <- attr(ladder, "results")[[2]]
  expect_match(deep$reason, "no path paid this rung")
  expect_identical(deep$details$hits, 0)
})

test_that("a precision target is reached on every rung, reproducibly", {
  opt <- digital_option("maximum", "above", 150, steps = 20)
  strikes <- c(115, 130, 150)
  set.seed(8)
  a <- price_ladder(opt, bs, strikes, n = 100, rel_error = 0.08)
  set.seed(8)
  b <- price_ladder(opt, bs, strikes, n = 100, rel_error = 0.08)
  expect_identical(a$price, b$price)
  expect_identical(a$std_error, b$std_error)
  expect_identical(a$stop_reason, rep("rel_error", 3))
  expect_true(all(a$std_error / a$price <= 0.08))
  # the rungs share their replicates: the deepest decides how many
  expect_identical(length(unique(a$replicates)), 1L)
  runs <- attr(a, "results")[[2]]$replication$runs
  expect_identical(vapply(runs, function(run) run$option$strike, numeric(1)), rep(130, a$replicates[1]))
})

test_that("the shared running statistic gives each rung what its own walk gives", {
  h <- harness()
  set.seed(5)
  paths <- .Call("_corvane_paths", corvane:::compiled_model(bs, 1), 30L, 1, 40L,
                 PACKAGE = "corvane")$S
  strikes <- c(92, 97, 100, 103, 108, 115)
  for (type in 1:8) {
    for (i in seq_len(nrow(paths))) {
      U <- numeric(ncol(paths))
      shared <- h$h_rung_outcomes(paths[i, ], U, type, strikes, FALSE, FALSE, 0.2, 1)
      own <- h$h_rung_outcomes(paths[i, ], U, type, strikes, FALSE, TRUE, 0.2, 1)
      expect_identical(shared, own, info = sprintf("type %d, path %d", type, i))
    }
  }
})

test_that("bad ladders are refused by name before any draw", {
  opt <- digital_option("maximum", "above", 150, steps = 20)
  dnt <- digital_option("range", "inside", strike = c(90, 110))
  cases <- list(
    list(quote(price_ladder(opt, bs)), "`strikes` must be given"),
    list(quote(price_ladder(opt, bs, c(120, NA))), "`strikes` must be a vector of distinct finite numbers > 0"),
    list(quote(price_ladder(opt, bs, c(120, 120))), "`strikes` must be a vector of distinct finite numbers > 0"),
    list(quote(price_ladder(opt, bs, "120")), "`strikes` must be a vector of distinct finite numbers > 0"),
    list(quote(price_ladder(opt, bs, c(120, -1))), "`strikes` must be a vector of distinct finite numbers > 0"),
    list(quote(price_ladder(opt, bs, c(120, 1e307))), "`strikes` must be within exp\\(\\+-700\\) of the spot"),
    list(quote(price_ladder(dnt, bs, c(120, 130))), "`option` must be a contract with one barrier"),
    list(quote(price_ladder(opt, bs, c(120, 130), score = "best")),
         "`score` must be one of \"ladder\", \"probability\", \"statistic\", \"conditional\""),
    list(quote(price_ladder(opt, bs, c(120, 130), n = 1)), "`n` must be a single whole number in \\[2, 2147483647\\]"),
    list(quote(price_ladder(opt, bs, c(120, 130), rel_error = 0)), "`rel_error` must be NULL"),
    list(quote(price_ladder(digital_option("maximum", "above", 150, payment = "hit"), bs, c(120, 130),
                            score = "statistic")), "`score` must be \"conditional\""),
    list(quote(price_ladder(opt, "bs", c(120, 130))), "`model` must be a model"))
  expect_refused_untouched(cases, seed = 3)
})

test_that("price_digital prices several strikes as a ladder by the method its pilots choose", {
  opt <- digital_option("maximum", "above", 150, steps = 20)
  strikes <- c(125, 140, 155)
  set.seed(1)
  chosen <- price_digital(opt, bs, rel_error = 0.1, strikes = strikes, exact = FALSE)
  results <- attr(chosen, "results")
  expect_identical(chosen$strike, strikes)
  expect_true(all(chosen$std_error / chosen$price <= 0.1))
  choice <- unique(vapply(results, function(r) r$details$choice, character(1)))
  expect_length(choice, 1L)
  expect_identical(unique(chosen$method), choice)
  expect_match(results[[1]]$details$choice_reason, "for the whole ladder")
  expect_named(results[[1]]$details$pilot_efficiency, c("importance", "splitting", "plain"))
  # the ladder's own branch, sized from its pilots' worst rung
  set.seed(1)
  ladder <- corvane:::run_chosen_ladder("splitting", opt, bs, strikes,
                                        list(splitting_relvar = c(0.2, 0.5, 0.9)), 0.1, Inf)
  expect_identical(ladder$stop_reason, rep("rel_error", 3))
  # the worst rung sizes the runs: 0.9 x 100 pilot particles over 8 replicates at 0.1^2
  expect_identical(attr(ladder, "results")[[1]]$details$n, 1125L)
  # closed forms on request, one row per strike
  exact <- price_digital(opt, bs, exact = TRUE, strikes = strikes)
  expect_identical(exact$price, closed_form(opt, bs, strike = strikes)$price)
  expect_refused_untouched(list(
    list(quote(price_digital(opt, bs, sensitivities = TRUE, strikes = strikes)),
         "`sensitivities` must be FALSE when `strikes` are given"),
    list(quote(price_digital(opt, bs, strikes = c(125, 0))),
         "`strikes` must be a vector of distinct finite numbers > 0")), seed = 2)
})

test_that("a rung paid at maturity that rests on paths fallen back from deeper rungs is skewed", {
  # The terminal ladder's shallow rungs (P 1e-2 ... 1e-5) take their price
  # largely from paths removed far below it; a one-touch ladder's rungs are
  # settled at their crossing and stay ok, as does the terminal's deepest.
  cases <- list(
    list(terminal("above", 280.1, steps = 50), c(157.7, 213.9, 266.9, 280.1),
         c("skewed", "skewed", "ok", "ok")),
    list(digital_option("maximum", "above", 220, steps = 50), c(140, 180, 220), rep("ok", 3)))
  for (case in cases) {
    for (seed in 1:3) {
      set.seed(seed)
      warned <- 0
      ladder <- withCallingHandlers(price_ladder(case[[1]], bs, case[[2]], n = 100),
                                    warning = function(w) {
                                      warned <<- warned + 1
                                      invokeRestart("muffleWarning")
                                    })
      info <- sprintf("%s, seed %d", format(case[[1]]), seed)
      expect_identical(ladder$status, case[[3]], info = info)
      skewed <- ladder$status == "skewed"
      expect_identical(is.na(ladder$std_error), skewed, info = info)
      expect_identical(warned, as.numeric(any(skewed)), info = info)
      for (r in attr(ladder, "results")[skewed]) {
        expect_match(r$reason, "fell back", info = info)
        expect_match(r$advice, "own run", info = info)
      }
    }
  }
})

test_that("price_digital prices a skewed ladder rung by its own run", {
  opt <- terminal("above", 280.1, steps = 50)
  strikes <- c(186.5, 280.1)
  set.seed(3)
  ladder <- suppressWarnings(price_ladder(opt, bs, strikes, n = 100))
  expect_identical(ladder$status, c("skewed", "ok"))
  request <- list(rel_error = 0.2, max_time = 60, exact = FALSE, sensitivities = FALSE,
                  generator = list(rng = "r", threads = 1L))
  mended <- corvane:::own_runs_for_skewed(ladder, opt, bs, strikes, request)
  expect_identical(mended$status, c("ok", "ok"))
  expect_identical(mended$price[2], ladder$price[2])
  own <- attr(mended, "results")[[1]]
  expect_match(own$details$ladder_status, "not taken")
  truth <- closed_form(rung(opt, 186.5), bs)$price
  expect_lt(abs(own$price - truth), 4 * own$std_error)
})

test_that("a replicated ladder's precision target is met on the rungs that are not skewed", {
  opt <- terminal("above", 280.1, steps = 50)
  set.seed(1)
  ladder <- suppressWarnings(price_ladder(opt, bs, c(186.5, 240.6, 280.1), n = 100, rel_error = 0.2))
  expect_identical(ladder$status, c("skewed", "skewed", "ok"))
  expect_identical(ladder$stop_reason, rep("rel_error", 3))
  expect_lte(ladder$std_error[3] / ladder$price[3], 0.2)
  expect_match(attr(ladder, "results")[[1]]$reason, "skewed in 10 of 10 replicates")
})
