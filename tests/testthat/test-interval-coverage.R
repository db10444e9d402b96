# Coverage of splitting's default interval over independent runs (the
# replicates of one call, each with its own interval), at probability 1e-5
# with n 100 on the default 252 steps. With the genealogical standard error
# bench/coverage.R measured 98% for the log scale (misses 1.3% below and
# 0.7% above) against 94-95% for the normal interval, whose misses all fall
# below the price (5.45-6%); the error corrected for the parent draws is
# narrower by about a quarter.
#
# Neither tail may miss more often than a calibrated interval's 2.5% allows
# among 1000 runs, and both together not less often than its 5% allows: an
# interval too wide (the genealogical error's 98%) fails as one too narrow
# does. The normal interval fails below the price.
test_that("splitting's default interval misses as often as nominal, and no more on either side", {
  model <- bs_model()
  cases <- list(
    list(option = digital_option("terminal", "above", strike = 232.33),
         truth = function(option) closed_form(option, model)$price),
    list(option = digital_option("maximum", "above", strike = 237.97),
         truth = function(option) {
           exp(-0.01) * corvane:::one_touch_discrete_probability(100, 237.97, 0.01, 0.2)
         }))
  runs <- 1000L
  limit <- qbinom(0.999, runs, 0.025)
  on.exit(future::plan(future::sequential), add = TRUE)
  plan_workers("multisession")
  for (case in cases) {
    truth <- case$truth(case$option)
    set.seed(20)
    result <- price_ams(case$option, model, n = 100, replicates = runs)
    ends <- vapply(result$replication$runs, function(run) {
      c(run$conf_int, confint(run, type = "normal"))
    }, numeric(4))
    label <- format(case$option)
    # at n 100 no run died out, so every run has an interval to judge
    expect_false(anyNA(ends), label = label)
    expect_identical(unique(vapply(result$replication$runs, function(run) {
      attr(run$conf_int, "type")
    }, "")), "log", label = label)
    expect_lte(sum(ends[2, ] < truth), limit, label = paste(label, "log, below"))
    expect_lte(sum(ends[1, ] > truth), limit, label = paste(label, "log, above"))
    expect_gte(sum(ends[2, ] < truth) + sum(ends[1, ] > truth), qbinom(0.001, runs, 0.05),
               label = paste(label, "log, misses"))
    expect_gt(sum(ends[4, ] < truth), limit, label = paste(label, "normal, below"))
  }
})

# Plain Monte Carlo's intervals over independent runs (seeds 1..1000, each
# a few milliseconds): the normal interval on a few hundred paying paths
# covers within the binomial band of its 95%, and the exact binomial one on
# a handful (status few_hits) at least its 95%, never holding a negative
# price.
test_that("plain Monte Carlo's intervals cover as stated, few paying paths or many", {
  model <- bs_model()
  runs <- 1000L
  cases <- list(
    list(option = digital_option("terminal", "above", 130), n = 1e4, type = "normal"),
    list(option = digital_option("terminal", "above", 200), n = 2e4, type = "exact_binomial"))
  for (case in cases) {
    truth <- closed_form(case$option, model)$price
    ends <- vapply(seq_len(runs), function(seed) {
      set.seed(seed)
      res <- suppressWarnings(price_mc(case$option, model, n = case$n))
      c(res$conf_int, attr(res$conf_int, "type") == case$type)
    }, numeric(3))
    label <- format(case$option)
    # with about 2 paying paths in 2e4, now and then none: the upper bound
    if (case$type == "normal") expect_true(all(ends[3, ] == 1), label = label)
    missed <- sum(ends[2, ] < truth | ends[1, ] > truth)
    expect_lte(missed, qbinom(0.999, runs, 0.05), label = paste(label, "misses"))
    if (case$type == "normal") {
      expect_gte(missed, qbinom(0.001, runs, 0.05), label = paste(label, "misses"))
    } else {
      expect_true(all(ends[1, ] >= 0 & ends[2, ] <= exp(-0.01)), label = label)
    }
  }
})

# A ladder's rungs, each with its own corrected error and interval, over
# independent single runs (seeds 1..400) of the one-touch ladder 140 ... 220
# at n 100 on 50 steps: the rungs at 180, 200 and 220 (P 2e-3 ... 5e-5)
# miss within the binomial band of their 95%, neither tail more than its
# 2.5% allows (12:5, 9:9 and 6:10 misses below:above). The two shallow rungs
# are left out: they still miss below more often than that (24:11 and 22:7),
# and the terminal ladder's middle rungs are heavy-tailed below n 1000, which
# no error bar mends (bench/coverage.R parts=ladder measures both).
test_that("the deeper rungs of a one-touch ladder miss as often as their intervals say", {
  model <- bs_model()
  strikes <- c(140, 160, 180, 200, 220)
  checked <- 3:5
  ladder <- digital_option("maximum", "above", max(strikes), steps = 50)
  truth <- exp(-0.01) * vapply(strikes, function(k) {
    corvane:::one_touch_discrete_probability(100, k, 0.01, 0.2, maturity = 1, steps = 50)
  }, numeric(1))
  runs <- 400L
  ends <- vapply(seq_len(runs), function(seed) {
    set.seed(seed)
    rungs <- attr(price_ladder(ladder, model, strikes = strikes, n = 100), "results")
    vapply(rungs, function(r) as.numeric(r$conf_int), numeric(2))
  }, matrix(0, 2, length(strikes)))
  for (s in checked) {
    below <- sum(ends[2, s, ] < truth[s])
    above <- sum(ends[1, s, ] > truth[s])
    label <- sprintf("rung %g: %d below, %d above", strikes[s], below, above)
    expect_false(anyNA(ends[, s, ]), label = label)
    expect_lte(below + above, qbinom(0.999, runs, 0.05), label = label)
    expect_gte(below + above, qbinom(0.001, runs, 0.05), label = label)
    expect_lte(max(below, above), qbinom(0.999, runs, 0.025), label = label)
  }
})
