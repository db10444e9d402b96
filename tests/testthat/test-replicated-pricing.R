# Replicated pricing through price_ams() and price_mc(), and tables of contracts.
call_opt <- terminal("above", 150, steps = 10L)
bs <- bs_model()

test_that("replicates combine into a price result with the runs inside", {
  set.seed(11)
  res <- price_ams(call_opt, bs, n = 40, replicates = 5)
  prices <- vapply(res$replication$runs, `[[`, numeric(1), "price")
  expect_s3_class(res, "corvane_price")
  expect_length(res$replication$runs, 5L)
  expect_identical(res$price, mean(prices))
  expect_identical(res$std_error, sd(prices) / sqrt(5))
  expect_equal(unname(confint(res, level = 0.8, type = "normal")[1, ]),
               res$price + c(-1, 1) * qt(0.9, 4) * res$std_error)
  expect_equal(unname(confint(res, level = 0.8, type = "log")[1, ]),
               res$price * exp(c(-1, 1) * qt(0.9, 4) * res$std_error / res$price))
  expect_identical(res$replication$stop_reason, "replicates")
  expect_output(print(res), "replicates: 5 independent runs in 1 round; stopped on the requested number")
  expect_output(print(res), "Student t on 4 df\\):\n")
  expect_identical(as.data.frame(res)[c("replicates", "stop_reason")],
                   data.frame(replicates = 5L, stop_reason = "replicates"))
  # one run stays the plain result
  set.seed(11)
  expect_null(price_ams(call_opt, bs, n = 40)$replication)
})

test_that("a table of contracts gives one row per contract, each on its own streams", {
  strikes <- c(150, 130, 170)
  table <- contract_grid(call_opt, strike = strikes)
  set.seed(5)
  rows <- price_ams(table, bs, n = 40, replicates = 3)
  set.seed(5)
  alone <- price_ams(call_opt, bs, n = 40, replicates = 3)
  expect_identical(nrow(rows), 3L)
  expect_identical(rows$strike, strikes)
  expect_identical(rows$price[1], alone$price)
  expect_identical(rows$std_error[1], alone$std_error)
  expect_identical(rows$replicates, rep(3L, 3))
  expect_true(all(diff(rows$price[c(2, 1, 3)]) < 0))   # deeper strikes are cheaper
  expect_identical(lapply(attr(rows, "results"), `[[`, "price"), as.list(rows$price))
  # columns absent from a data frame take the contract defaults; others stay
  set.seed(5)
  plain <- price_mc(data.frame(id = c("a", "b"), strike = c(90, 110), steps = 5L), bs, n = 1000)
  expect_identical(plain$id, c("a", "b"))
  expect_identical(plain$statistic, c("terminal", "terminal"))
  expect_identical(plain$replicates, c(1L, 1L))
  expect_true(all(plain$std_error > 0))
})

test_that("the combined error of price_ams matches the spread of independent combined runs", {
  combined <- vapply(1:80, function(seed) {
    set.seed(seed)
    res <- price_ams(call_opt, bs, n = 30, replicates = 6)
    c(res$price, res$std_error)
  }, numeric(2))
  # the sd of 80 runs is known to about 8%; allow four of those, plus the
  # bias of the mean of sd over sqrt(R) for R = 6 replicates (c4 = 0.95)
  expect_lt(abs(mean(combined[2, ]) / (0.95 * sd(combined[1, ])) - 1), 4 / sqrt(2 * 79))
})

test_that("plain Monte Carlo replicates reach a precision target or report the cap", {
  set.seed(2)
  reached <- price_mc(call_opt, bs, n = 2000, rel_error = 0.05)
  expect_identical(reached$replication$stop_reason, "rel_error")
  expect_lte(reached$std_error / reached$price, 0.05)
  expect_output(print(reached), "stopped on relative error target 0.05 reached")
  set.seed(2)
  capped <- price_mc(call_opt, bs, n = 2000, rel_error = 0.001, max_replicates = 12)
  expect_identical(capped$replication$stop_reason, "max_replicates")
  expect_identical(capped$replication$replicates, 12L)
  expect_output(print(capped), "replicate cap reached before the relative error target 0.001")
})

test_that("bad replication and table arguments are refused before any draw", {
  cases <- list(
    list(quote(price_ams(call_opt, bs, replicates = 0)), "`replicates` must be a single whole number in [1, 10000]"),
    list(quote(price_mc(call_opt, bs, n = 100, replicates = 1.5)), "`replicates` must be a single whole number in [1, 10000]"),
    list(quote(price_ams(call_opt, bs, rel_error = -0.1)), "`rel_error` must be NULL or a single finite number > 0"),
    list(quote(price_ams(call_opt, bs, rel_error = 0.1, replicates = 20, max_replicates = 10)),
         "`max_replicates` must be at least `replicates` when `rel_error` is given"),
    list(quote(price_ams(call_opt, bs, replicates = 1e9)),
         "`replicates` must be a single whole number in [1, 10000]"),
    list(quote(price_mc(call_opt, bs, n = 100, max_time = -1)),
         "`max_time` must be a single number of seconds > 0 (Inf for no limit)"),
    list(quote(price_ams(data.frame(strike = c(120, -1)), bs)),
         "row 2 of `option`: `strike` must be a single finite number > 0"),
    list(quote(price_ams(data.frame(strike = numeric()), bs)),
         "`option` must be a data frame with at least one contract"),
    list(quote(price_ams(data.frame(strike = 120), bs, n = 1)), "`n` must be a single whole number >= 2"),
    list(quote(contract_grid(call_opt, strikes = 1:2)),
         "`...` must be named vectors of contract terms (strike, maturity, steps, statistic, side, monitoring, payment, lower_barrier, upper_barrier)"),
    list(quote(contract_grid(call_opt)),
         "`...` must be named vectors of contract terms (strike, maturity, steps, statistic, side, monitoring, payment, lower_barrier, upper_barrier)")
  )
  for (case in cases) {
    set.seed(1)
    before <- .Random.seed
    expect_identical(error_message(eval(case[[1]])), case[[2]], label = deparse(case[[1]]))
    expect_identical(.Random.seed, before, label = deparse(case[[1]]))
  }
})

# Replicates of known statuses: a run of each status in `statuses`, ok runs
# priced 1e-3 and the others 0, with a binomial bound on 100 paths when asked.
status_runs <- function(statuses, bound = FALSE) {
  lapply(statuses, function(status) {
    if (status == "ok") return(new_price_result(1e-3, 1e-4, "plain Monte Carlo", call_opt, bs))
    new_price_result(0, 0, "plain Monte Carlo", call_opt, bs, status = status,
                     reason = paste("replicate", status), advice = paste("cure", status),
                     bound = if (bound) list(hits = 0, paths = 100, scale = 0.99))
  })
}

combine_statuses <- function(runs) {
  combined <- c(corvane:::combined_runs(runs),
                list(replicates = length(runs), rounds = 1L, stop_reason = "replicates", runs = runs))
  corvane:::replicated_result(list(option = call_opt, settings = list()), bs, combined,
                              corvane:::check_replication(length(runs), NULL, 100, Inf))
}

test_that("replicates combined take the most severe status, with the count of each", {
  cases <- list(
    list(statuses = c("ok", "ok", "ok"), status = "ok", reason = NA_character_),
    list(statuses = c("ok", "no_hits", "ok", "no_hits"), status = "no_hits",
         reason = "no_hits in 2 of 4 replicates; the first no_hits: replicate no_hits"),
    list(statuses = c("heavy_tail", "extinct", "ok", "extinct"), status = "extinct",
         reason = "extinct in 2, heavy_tail in 1 of 4 replicates; the first extinct: replicate extinct"),
    # a status the package does not know ranks first
    list(statuses = c("extinct", "stalled"), status = "stalled",
         reason = "stalled in 1, extinct in 1 of 2 replicates; the first stalled: replicate stalled"))
  for (case in cases) {
    res <- combine_statuses(status_runs(case$statuses))
    label <- paste(case$statuses, collapse = " ")
    expect_identical(res$status, case$status, label = label)
    expect_identical(res$reason, case$reason, label = label)
    ok <- case$status == "ok"
    expect_identical(is.na(res$std_error), !ok, label = label)
    expect_identical(anyNA(res$conf_int), !ok, label = label)
    if (!ok) expect_identical(res$advice, paste("cure", case$status), label = label)
  }
  # replicates that each have a binomial bound pool it: 0 hits in 300 paths
  pooled <- combine_statuses(status_runs(rep("no_hits", 3), bound = TRUE))
  expect_equal(as.vector(pooled$conf_int), c(0, 0.99 * (1 - 0.05^(1 / 300))))
  # an ok replicate has no bound, and then the pooled paths have none either
  partial <- combine_statuses(status_runs(c("no_hits", "ok"), bound = TRUE))
  expect_identical(as.vector(partial$conf_int), c(NA_real_, NA_real_))
})

test_that("a replicated call warns once, and a table carries each contract's status", {
  # ok below a strike of 150, no paying path above it
  run_one <- function(option, model, settings) {
    status_runs(if (option$strike < 150) "ok" else "no_hits", bound = TRUE)[[1]]
  }
  price <- function(option, replicates) {
    corvane:::price_replicated(option, bs, function(option) list(), run_one,
                               corvane:::check_replication(replicates, NULL, 100, Inf))
  }
  caught <- list()
  collect <- function(expr) withCallingHandlers(expr, warning = function(w) {
    caught[[length(caught) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  single <- collect(price(call_opt, 5))
  expect_length(caught, 1L)
  expect_match(conditionMessage(caught[[1]]), "status no_hits \\(no_hits in 5 of 5 replicates")
  expect_equal(as.vector(single$conf_int), c(0, 0.99 * (1 - 0.05^(1 / 500))))
  caught <- list()
  table <- collect(price(contract_grid(call_opt, strike = c(120, 160, 170)), 3))
  expect_length(caught, 1L)
  expect_match(conditionMessage(caught[[1]]),
               "^2 of 3 contracts are not ok \\(see the `status` column\\); row 2: Plain Monte Carlo")
  expect_identical(table$status, c("ok", "no_hits", "no_hits"))
  expect_identical(vapply(attr(table, "results"), `[[`, "", "status"), table$status)
  expect_identical(table$lower, c(table$lower[1], 0, 0))
  expect_silent(price(terminal("above", 120, steps = 10L), 2))
})
