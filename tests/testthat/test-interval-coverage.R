# Coverage of splitting's default interval over independent runs (the
# replicates of one call, each with its own interval), at probability 1e-5
# with n 100 on the default 252 steps, where bench/coverage.R measured 98%
# for the log scale (misses 1.3% below and 0.7% above) against 94-95% for the
# normal interval, whose misses all fall below the price (5.45-6%).
#
# Neither tail may miss more often than a calibrated interval's 2.5% allows
# among 1000 runs; fewer misses (the slight over-coverage measured) are no
# fault. The normal interval fails this below the price.
test_that("splitting's default interval misses no more often than nominal on either side", {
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
    expect_gt(sum(ends[4, ] < truth), limit, label = paste(label, "normal, below"))
  }
})
