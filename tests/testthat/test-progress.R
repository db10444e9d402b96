# Progress of single runs: the compiled loops report through progressr to a
# handler that listens, and a run reports or not, whatever the handler does,
# with the same result and the same generator state after it.

progress_model <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
progress_touch <- digital_option("maximum", "above", strike = 160, steps = 50)

# The progression conditions signalled while `expr` runs, and its value; the
# handler draws from R's generator as it records them, as a careless one
# might. Outside an interactive session progressr signals nothing unless
# its option says so.
with_recorded_progress <- function(expr) {
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  seen <- list()
  value <- withCallingHandlers(expr, progression = function(p) {
    stats::runif(1)
    seen[[length(seen) + 1L]] <<- p
  })
  list(value = value, progressions = seen)
}

without_time <- function(result) {
  result$elapsed <- NULL
  result
}

# A size of `run` that takes about `seconds` here, from pilots growing from
# n0 until one takes a quarter of that, after one untimed (a first call's
# setup, such as starting threads, makes a short pilot misleading): long
# enough for the reports, which start 0.2 s into a run, on any machine. Each
# pilot is timed twice and the faster kept, so that a pilot slowed by a busy
# machine does not size a run that then ends before its first report.
sized_for <- function(run, n0, seconds = 0.8) {
  run(n0)
  n <- n0
  repeat {
    set.seed(1)
    pilot <- min(system.time(run(n))[["elapsed"]], system.time(run(n))[["elapsed"]])
    if (pilot >= seconds / 4) break
    n <- 4 * n
  }
  max(n, round(n * seconds / pilot))
}

test_that("long single runs report their progress and give the same result with it as without", {
  runs <- list(
    `plain Monte Carlo` = function(n) suppressWarnings(price_mc(progress_touch, progress_model, n = n)),
    `importance sampling` = function(n) price_is(progress_touch, progress_model, n = n, chunk_size = 2000),
    splitting = function(n) price_ams(progress_touch, progress_model, n = n),
    `fast importance sampling` = function(n) price_is(progress_touch, progress_model, n = n,
                                                      rng = "fast", threads = 2))
  pilots <- c(`plain Monte Carlo` = 2e4, `importance sampling` = 2e4, splitting = 200,
              `fast importance sampling` = 2e4)
  for (name in names(runs)) {
    run <- runs[[name]]
    n <- sized_for(run, pilots[[name]])
    quiet_seed <- seed_after(11, quiet <- run(n))
    reported_seed <- seed_after(11, reported <- with_recorded_progress(run(n)))
    expect_identical(without_time(reported$value), without_time(quiet), label = name)
    expect_identical(reported_seed, quiet_seed, label = name)
    types <- vapply(reported$progressions, function(p) p$type, character(1))
    expect_identical(types[c(1, length(types))], c("initiate", "finish"), label = name)
    updates <- Filter(function(p) p$type == "update", reported$progressions)
    expect_gt(length(updates), 0)
    amounts <- vapply(updates, function(p) p$amount, numeric(1))
    expect_true(all(amounts >= 0) && sum(amounts) <= 1000, label = name)
    pattern <- if (grepl("splitting", name)) "^splitting iteration [0-9,]+, level .* of 1$"
               else sprintf("^[0-9,]+ of %s paths$", format(n, big.mark = ",", scientific = FALSE))
    expect_match(updates[[length(updates)]]$message, pattern, label = name)
  }
})

test_that("a short run, replicates and the option corvane.progress = FALSE report nothing of their own", {
  short <- with_recorded_progress(suppressWarnings(price_mc(progress_touch, progress_model, n = 1000)))
  expect_length(short$progressions, 0L)
  n <- sized_for(function(n) price_is(progress_touch, progress_model, n = n), 2e4)
  old <- options(corvane.progress = FALSE)
  on.exit(options(old))
  off <- with_recorded_progress(price_is(progress_touch, progress_model, n = n))
  expect_length(off$progressions, 0L)
  # replicates report one step each, from the rounds
  replicated <- with_recorded_progress(price_mc(progress_touch, progress_model, n = 1000,
                                                replicates = 3))
  steps <- Filter(function(p) p$type == "initiate", replicated$progressions)
  expect_identical(vapply(steps, function(p) p$steps, numeric(1)), 3)
})

test_that("a ladder reports its splitting run's progress", {
  run <- function(n) price_ladder(progress_touch, progress_model, strikes = c(130, 160), n = n)
  n <- sized_for(run, 200)
  reported <- with_recorded_progress(run(n))
  updates <- Filter(function(p) p$type == "update", reported$progressions)
  expect_gt(length(updates), 0)
  expect_match(updates[[1]]$message, "^splitting iteration")
})
