# Replicated pricing: each replicate on a stream of its own, results
# identical under every plan and however the work is cut into jobs, the
# combined estimate, rounds to a precision target, tables of contracts,
# combined statuses, refusals, and jobs on a real single-node Slurm through
# future.batchtools (tools/slurm.sh start). Worker failures are in
# test-replication-workers.R.
replicate_prices <- corvane:::replicate_prices
two_contracts <- list(list(mean = 1, sd = 1), list(mean = 5, sd = 2))
call_opt <- terminal("above", 150, steps = 10L)
bs <- bs_model()

# Calls whose results must not depend on the plan or on how the work is
# cut: fixed replicates and rounds of the cheap pricing function, splitting
# replicates, and tables of contracts priced by rounds and by replicates.
replicated_calls <- function() {
  list(fixed = replicate_prices(dummy_price, two_contracts, replicates = 7L),
       rounds = replicate_prices(dummy_price, two_contracts[1], rel_error = 0.05, max_replicates = 40L),
       splitting = price_ams(call_opt, bs, n = 30, replicates = 3),
       table = price_mc(contract_grid(call_opt, strike = c(120, 150)), bs, n = 500,
                        rel_error = 0.1, max_replicates = 20),
       splitting_table = price_ams(contract_grid(call_opt, strike = c(130, 150)), bs, n = 30,
                                   replicates = 3))
}

# ---- Refusals --------------------------------------------------------------------

test_that("bad replication and table arguments are refused before any draw", {
  count <- "`replicates` must be a single whole number in [1, 10000]"
  relative <- "`rel_error` must be NULL or a single finite number > 0"
  cap <- "`max_replicates` must be a single whole number in [2, 10000]"
  seconds <- "`max_time` must be a single number of seconds > 0 (Inf for no limit)"
  latency <- "`corvane.job_latency` must be NULL or a single finite number of seconds >= 0"
  # the replication arguments, each given to price_mc()
  arguments <- list(
    list(list(replicates = 0L), count),
    list(list(replicates = 2.5), count),
    list(list(replicates = NA), count),
    list(list(replicates = c(2L, 3L)), count),
    list(list(replicates = 1e9), count),
    list(list(replicates = 10001), count),
    list(list(rel_error = 0), relative),
    list(list(rel_error = "5%"), relative),
    list(list(rel_error = NaN), relative),
    list(list(rel_error = Inf), relative),
    list(list(max_replicates = 1L), cap),
    list(list(rel_error = 0.1, max_replicates = 1e6), cap),
    list(list(rel_error = 0.1, replicates = 20L, max_replicates = 10L),
         "`max_replicates` must be at least `replicates` when `rel_error` is given"),
    list(list(max_time = 0), seconds),
    list(list(max_time = NA_real_), seconds),
    list(list(max_time = "1 hour"), seconds))
  through_mc <- lapply(arguments, function(case) {
    list(as.call(c(quote(price_mc), quote(call_opt), quote(bs), list(n = 100), case[[1]])), case[[2]])
  })
  # a job latency that is not a number of seconds
  latencies <- lapply(list(-1, "2 s", NA_real_, Inf, c(1, 2)), function(value) {
    list(bquote(withr::with_options(list(corvane.job_latency = .(value)),
                                    price_ams(call_opt, bs, n = 30, replicates = 3))), latency)
  })
  cases <- c(through_mc, latencies, list(
    list(quote(price_ams(call_opt, bs, replicates = 0)), count),
    list(quote(price_ams(call_opt, bs, rel_error = -0.1)), relative),
    list(quote(price_ams(call_opt, bs, rel_error = 0.1, replicates = 20, max_replicates = 10)),
         "`max_replicates` must be at least `replicates` when `rel_error` is given"),
    list(quote(price_ams(call_opt, bs, replicates = 1e9)), count),
    list(quote(price_ams(data.frame(strike = c(120, -1)), bs)),
         "row 2 of `option`: `strike` must be a single finite number > 0"),
    list(quote(price_ams(data.frame(strike = numeric()), bs)),
         "`option` must be a data frame with at least one contract"),
    list(quote(price_ams(data.frame(strike = 120), bs, n = 1)), "`n` must be a single whole number in [2, 2147483647]"),
    list(quote(contract_grid(call_opt, strikes = 1:2)),
         "`...` must be named vectors of contract terms (strike, maturity, steps, statistic, side, monitoring, payment, lower_barrier, upper_barrier)"),
    list(quote(contract_grid(call_opt)),
         "`...` must be named vectors of contract terms (strike, maturity, steps, statistic, side, monitoring, payment, lower_barrier, upper_barrier)")))
  expect_refused_untouched(cases, seed = 1, exact = TRUE)
})

# ---- Streams and plans -----------------------------------------------------------

test_that("the same seed gives identical results under every plan and worker count", {
  runs <- under_plans(42, replicated_calls)
  expect_identical(runs$multisession, runs$sequential)
  expect_identical(runs$cluster, runs$sequential)
  # the rounds ran several times, and the caller's generator moved by one draw per call
  expect_gt(runs$sequential$value$rounds$contracts[[1]]$rounds, 1L)
  expect_identical(runs$sequential$rng,
                   seed_after(42, replicate(5L, sample.int(.Machine$integer.max, 1L))))
})

test_that("fast replicates are identical under every plan, with one thread in each worker", {
  runs <- under_plans(42, function() {
    price_is(call_opt, bs, n = 600, replicates = 3, rng = "fast", threads = 2L)
  }, plans = c("sequential", "multisession"))
  estimate <- function(run) run$value[c("price", "std_error", "conf_int")]
  expect_identical(estimate(runs$multisession), estimate(runs$sequential))
  threads <- function(run) vapply(run$value$replication$runs, function(r) r$details$threads, 1L)
  # workers of a multisession plan report one core, the calling session more
  expect_identical(threads(runs$multisession), rep(1L, 3))
  expect_identical(threads(runs$sequential), rep(min(2L, as.integer(future::availableCores())), 3))
})

test_that("a replicate's stream depends on its contract and position only", {
  set.seed(7)
  fixed <- replicate_prices(dummy_price, two_contracts, replicates = 12L)
  set.seed(7)
  rounds <- replicate_prices(dummy_price, two_contracts, rel_error = 1e-6,
                             max_replicates = 25L)
  set.seed(7)
  alone <- replicate_prices(dummy_price, two_contracts[1], replicates = 12L)
  prices <- function(x, j) vapply(x$contracts[[j]]$runs, `[[`, numeric(1), "price")
  expect_identical(prices(rounds, 1)[1:12], prices(fixed, 1))
  expect_identical(prices(rounds, 2)[1:12], prices(fixed, 2))
  expect_identical(prices(alone, 1), prices(fixed, 1))
  # replicates and contracts are independent streams, not repeats
  expect_false(anyDuplicated(c(prices(rounds, 1), prices(rounds, 2) - 4)) > 0)
})

# ---- Combination -----------------------------------------------------------------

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

test_that("the combined error and interval match the spread of independent combined runs", {
  contract <- list(list(mean = 0, sd = 1))   # replicate sd 1/sqrt(20)
  combined <- vapply(1:150, function(seed) {
    set.seed(seed)
    out <- replicate_prices(dummy_price, contract, replicates = 10L)$contracts[[1]]
    c(out$price, out$std_error, out$conf_int)
  }, numeric(4))
  spread <- sd(combined[1, ])
  # the sd of 150 runs is known to about 6%: allow four of those
  expect_lt(abs(mean(combined[2, ]) / spread - 1), 4 / sqrt(2 * 149))
  # expected 1/sqrt(20 * 10) = 0.0707
  expect_lt(abs(spread / (1 / sqrt(200)) - 1), 4 / sqrt(2 * 149))
  covered <- mean(combined[3, ] <= 0 & 0 <= combined[4, ])
  expect_lt(abs(covered - 0.95), 3 * sqrt(0.95 * 0.05 / 150))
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

# ---- Rounds to a precision target, and progress ----------------------------------

test_that("replicates are added until the precision target or a cap, and the result says which", {
  set.seed(3)
  reached <- replicate_prices(dummy_price, two_contracts, rel_error = 0.05)$contracts
  for (out in reached) {
    expect_identical(out$stop_reason, "rel_error")
    expect_lte(out$std_error / out$price, 0.05)
    expect_gte(out$replicates, 10L)
    expect_length(out$runs, out$replicates)
  }
  # contract 1 needs about (0.224 / 0.05)^2 = 20 replicates, contract 2 fewer
  expect_gt(reached[[1]]$replicates, reached[[2]]$replicates - 1L)
  zero <- list(list(mean = 0, sd = 1))    # relative error never settles
  set.seed(3)
  capped <- replicate_prices(dummy_price, zero, rel_error = 0.01, max_replicates = 17L)$contracts[[1]]
  expect_identical(capped$stop_reason, "max_replicates")
  expect_identical(capped$replicates, 17L)
  set.seed(3)
  timed <- replicate_prices(dummy_price, zero, rel_error = 0.01, max_time = 1e-9)$contracts[[1]]
  expect_identical(timed$stop_reason, "max_time")
  expect_identical(timed$replicates, 10L)   # the first round always completes
  set.seed(3)
  expect_identical(replicate_prices(dummy_price, zero, replicates = 4L)$contracts[[1]]$stop_reason,
                   "replicates")
  # a replicate that is not ok leaves the combined result without an error
  # however many follow: the first round ends the call (it once ran on to
  # the cap of 10 000 replicates)
  flaky <- function(contract) {
    out <- dummy_price(contract)
    out$status <- if (stats::runif(1) < 0.3) "extinct" else "ok"
    out
  }
  set.seed(3)
  failed <- replicate_prices(flaky, zero, rel_error = 0.01)$contracts[[1]]
  expect_identical(failed$stop_reason, "failed")
  expect_identical(failed$replicates, 10L)
})

test_that("plain Monte Carlo replicates with few paying paths each pool them toward a target", {
  # about 8 paying paths a replicate: each is few_hits, their pool is not,
  # so more replicates bring the target closer and the rounds go on
  rare <- digital_option("terminal", "above", 160, steps = 10)
  set.seed(1)
  pooled <- suppressWarnings(price_mc(rare, bs, n = 1000, rel_error = 0.05))
  statuses <- vapply(pooled$replication$runs, `[[`, "", "status")
  expect_true(all(statuses == "few_hits"))
  expect_identical(pooled$status, "ok")
  expect_identical(pooled$replication$stop_reason, "rel_error")
  expect_gt(pooled$replication$replicates, 10L)
  expect_lte(pooled$std_error / pooled$price, 0.05)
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

test_that("a time limit already passed stops every method's runs with what they have, and says so", {
  cases <- list(
    mc = quote(price_mc(call_opt, bs, n = 1e5, max_time = 1e-9)),
    is = quote(price_is(call_opt, bs, n = 1e5, max_time = 1e-9)),
    ams = quote(price_ams(call_opt, bs, n = 200, max_time = 1e-9)),
    mc_target = quote(price_mc(call_opt, bs, n = 1000, rel_error = 0.01, max_time = 1e-9)),
    ams_fixed = quote(price_ams(call_opt, bs, n = 200, replicates = 4, max_time = 1e-9)),
    is_fast = quote(price_is(call_opt, bs, n = 1e5, max_time = 1e-9, rng = "fast", threads = 2L)),
    ams_fast = quote(price_ams(call_opt, bs, n = 2000, max_time = 1e-9, rng = "fast", threads = 2L)))
  for (name in names(cases)) {
    set.seed(1)
    expect_warning(res <- eval(cases[[name]]), "status stopped \\(the time limit \\(`max_time`\\) ended the run",
                   label = name)
    expect_identical(res$status, "stopped", label = name)
    expect_true(is.na(res$price) && is.na(res$std_error), label = name)
    expect_identical(as.data.frame(res)$stop_reason, "max_time", label = name)
  }
  set.seed(1)
  ladder <- suppressWarnings(price_ladder(call_opt, bs, strikes = c(130, 150), n = 200, max_time = 1e-9))
  expect_identical(ladder$status, c("stopped", "stopped"))
  expect_identical(ladder$stop_reason, c("max_time", "max_time"))
  # a limit the run stays within changes no draw
  for (call in list(quote(price_mc(call_opt, bs, n = 2000, max_time = MAX)),
                    quote(price_ams(call_opt, bs, n = 50, replicates = 3, max_time = MAX)),
                    quote(price_is(call_opt, bs, n = 2000, max_time = MAX, rng = "fast")))) {
    runs <- lapply(c(Inf, 600), function(limit) {
      set.seed(2)
      eval(do.call(substitute, list(call, list(MAX = limit))))
    })
    expect_identical(runs[[1]][c("price", "std_error", "status")], runs[[2]][c("price", "std_error", "status")],
                     label = deparse1(call))
  }
})

test_that("a run far longer than its time limit stops near it, priced on the paths it finished", {
  deep <- digital_option("maximum", "above", 300, steps = 252L)
  started <- proc.time()[["elapsed"]]
  set.seed(1)
  res <- suppressWarnings(price_mc(deep, bs, n = 1e9, max_time = 0.5))
  # hours of paths; the generous bound only says the limit stopped the run
  expect_lt(proc.time()[["elapsed"]] - started, 30)
  expect_true(res$details$time_limited)
  expect_identical(res$details$n_planned, 1e9)
  expect_gt(res$details$n, 0)
  expect_lt(res$details$n, 1e9)
  expect_identical(as.data.frame(res)$stop_reason, "max_time")
})

test_that("progress is signalled once per replicate and printed only under a handler", {
  withr::local_options(progressr.enable = TRUE)   # progressr's default is interactive()
  updates <- 0
  expect_silent(withCallingHandlers(
    replicate_prices(dummy_price, two_contracts, replicates = 3L),
    progression = function(cond) {
      if (identical(cond$type, "update")) updates <<- updates + cond$amount
    }))
  expect_identical(updates, 6)
})

# ---- Tables of contracts ---------------------------------------------------------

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

# ---- Statuses --------------------------------------------------------------------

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

# ---- Jobs for a batch scheduler --------------------------------------------------

test_that("jobs balance their added latency against their length, one per worker at most", {
  per_job <- corvane:::replicates_per_job
  cases <- list(
    # no latency: future.apply's own scheduling
    list(tasks = 100, workers = 4, latency = 0, time = 0.01, expected = NULL),
    # a book of 10 000 contracts x 10 replicates of 0.2 s: sqrt(1e5 * 0.2 / 1.5) =
    # 115 jobs of 870 replicates, or 100 of 1000 where 100 workers take them
    list(tasks = 1e5, workers = Inf, latency = 1.5, time = 0.2, expected = 870L),
    list(tasks = 1e5, workers = 100, latency = 1.5, time = 0.2, expected = 1000L),
    # 2000 replicates of 0.065 s: 9 jobs, fewer than the 100 workers
    list(tasks = 2000, workers = 100, latency = 1.5, time = 0.065, expected = 223L),
    list(tasks = 7, workers = 2, latency = 1.5, time = 1, expected = 4L),
    # a replicate too fast to time: one job
    list(tasks = 50, workers = Inf, latency = 1.5, time = 0, expected = 50L),
    # replicates long beside the latency: one a job
    list(tasks = 10, workers = 100, latency = 1.5, time = 60, expected = 1L))
  for (case in cases) {
    expect_identical(per_job(case$tasks, case$workers, case$latency, case$time), case$expected,
                     label = paste(names(case), case, collapse = " "))
  }
})

test_that("rounds cut into jobs give the results and generator state of uncut ones", {
  plans <- c("sequential", "multisession")
  uncut <- under_plans(42, replicated_calls, "sequential")
  # a latency times the first replicate here; one this long beside the
  # replicates then sends the others out in one future, not one a worker
  cut <- withr::with_options(list(corvane.job_latency = 100, corvane.run_here = FALSE),
                             under_plans(42, replicated_calls, plans))
  expect_identical(cut$sequential, uncut$sequential)
  expect_identical(cut$multisession, uncut$sequential)
  expect_gt(cut$sequential$value$rounds$contracts[[1]]$rounds, 1L)
})

# ---- On Slurm --------------------------------------------------------------------

# Whether a Slurm controller answers with a node that takes jobs. Without a
# configuration file Slurm's commands would look the controller up in the DNS.
slurm_ready <- function() {
  conf <- Sys.getenv("SLURM_CONF", "/etc/slurm/slurm.conf")
  if (!file.exists(conf) || !nzchar(Sys.which("sinfo"))) return(FALSE)
  states <- suppressWarnings(system2("sinfo", c("-h", "-N", "-o", "%T"), stdout = TRUE,
                                     stderr = FALSE, timeout = 30))
  any(states %in% c("idle", "mixed", "allocated"))
}

# Skips without Slurm, and fails instead where CORVANE_REQUIRE_SLURM is true
# (CI, which starts it). Under the sanitizers' preloaded runtime it skips:
# the jobs and Slurm's own commands would run under it too, while the code
# they run is the one the rest of the suite checks there.
skip_unless_slurm <- function() {
  if (grepl("libasan", Sys.getenv("LD_PRELOAD"), fixed = TRUE)) {
    skip("Slurm jobs do not run under the sanitizers' preloaded runtime")
  }
  if (slurm_ready() && requireNamespace("future.batchtools", quietly = TRUE)) return(invisible())
  if (identical(tolower(Sys.getenv("CORVANE_REQUIRE_SLURM")), "true")) {
    stop("CORVANE_REQUIRE_SLURM is true, but there is no Slurm node taking jobs (or no ",
         "future.batchtools): start one with `bash tools/slurm.sh start`")
  }
  skip("no Slurm node taking jobs here (`bash tools/slurm.sh start` brings one up)")
}

# The jobs that future.batchtools submitted: one registry each, kept in `root`.
submitted_jobs <- function(root) {
  length(list.dirs(list.dirs(root, recursive = FALSE), recursive = FALSE))
}

test_that("replicates and a table priced through Slurm jobs are identical to sequential ones", {
  skip_unless_slurm()
  option <- terminal("above", 150, steps = 10L)
  model <- bs_model()
  replicates <- function() price_ams(option, model, n = 40, replicates = 6)
  table <- function() {
    price_ams(contract_grid(option, strike = c(130, 150, 170)), model, n = 100, replicates = 3)
  }
  set.seed(9)
  sequential <- without_timings(list(replicates(), table()))

  # batchtools finds its jobs by `squeue --user=$USER`, which lists none
  # where no login set USER
  if (!nzchar(Sys.getenv("USER"))) withr::local_envvar(USER = Sys.info()[["effective_user"]])
  root <- withr::local_tempdir("corvane-batchtools-")
  # registries kept to count the jobs; no finalizers, which would clean up a
  # future whose result came back once more and print an error
  # jobs even where running here would be quicker, as for these small calls
  withr::local_options(future.cache.path = root, future.delete = FALSE, future.finalize = FALSE,
                       corvane.run_here = FALSE)
  withr::defer(future::plan(future::sequential))
  template <- system.file("templates", "slurm.tmpl", package = "corvane")
  future::plan(future.batchtools::batchtools_slurm, template = template, workers = 2L,
               resources = list(walltime = 600, memory = 512, ncpus = 1))
  expect_identical(corvane:::job_latency(), corvane:::batch_job_latency)
  set.seed(9)
  # the first replicate of each call runs here, timed; the other 5 take one
  # job at the measured latency, the table's 8 at a latency far below their
  # time a job for each of the two workers
  alone <- without_timings(replicates())
  jobs_alone <- submitted_jobs(root)
  grid <- withr::with_options(list(corvane.job_latency = 1e-6), without_timings(table()))
  expect_identical(list(alone, grid), sequential)
  expect_identical(grid$status, rep("ok", 3))
  expect_identical(c(jobs_alone, submitted_jobs(root)), c(1L, 3L))
})

test_that("jobs that Slurm cannot start end the call in the stated wait, saying why, with the jobs cancelled", {
  skip_unless_slurm()
  if (!nzchar(Sys.getenv("USER"))) withr::local_envvar(USER = Sys.info()[["effective_user"]])
  node <- system2("sinfo", c("-h", "-N", "-o", "%N"), stdout = TRUE)[1]
  # a drained node takes no job: the jobs stay pending, as with its slurmd dead
  system2("scontrol", c("update", paste0("nodename=", node), "state=drain", "reason=corvane-test"))
  withr::defer(system2("scontrol", c("update", paste0("nodename=", node), "state=resume")))
  root <- withr::local_tempdir("corvane-batchtools-")
  withr::local_options(future.cache.path = root, future.delete = FALSE, future.finalize = FALSE,
                       corvane.job_wait = 5, corvane.run_here = FALSE)
  withr::defer(future::plan(future::sequential))
  future::plan(future.batchtools::batchtools_slurm,
               template = system.file("templates", "slurm.tmpl", package = "corvane"), workers = 2L,
               resources = list(walltime = 600, memory = 512, ncpus = 1))
  set.seed(9)
  ending <- tryCatch(price_ams(terminal("above", 150, steps = 10L), bs_model(), n = 40, replicates = 4),
                     error = identity)
  expect_s3_class(ending, "corvane_worker_error")
  expect_match(conditionMessage(ending), paste("^1 job of the round had not started [0-9.]+ s after submission",
                                               "\\(Slurm: .*DRAINED.*\\).*its 1 job left in the queue was cancelled"))
  queued <- system2("squeue", c("-h", "-u", Sys.getenv("USER"), "-o", "%o"), stdout = TRUE)
  expect_false(any(startsWith(queued, normalizePath(root))))
})
