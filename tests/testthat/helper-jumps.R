# What the jump models' tests share: every pricing method and the paths on a
# model, each called twice from the same seed.

# Each method's price on `model` (a continuously watched minimum below 60 on
# 10 dates, the ladder on terminal digitals), twice from set.seed(9): the
# pairs that differ fail, named by their method.
expect_methods_repeat <- function(model) {
  opt <- digital_option("minimum", "below", 60, steps = 10, monitoring = "continuous")
  calls <- list(
    mc = function() price_mc(opt, model, n = 2000),
    fast = function() price_mc(opt, model, n = 2000, rng = "fast", threads = 2),
    is = function() suppressWarnings(price_is(opt, model, n = 1000)),
    # (kou(): splitting's runs are flagged skewed, see test-jumps.R)
    ams = function() suppressWarnings(price_ams(opt, model, n = 100)),
    replicates = function() suppressWarnings(price_ams(opt, model, n = 50, replicates = 3)),
    ladder = function() price_ladder(digital_option("terminal", "below", 60, steps = 10), model,
                                     strikes = c(50, 60, 70), n = 100),
    digital = function() suppressWarnings(price_digital(opt, model, rel_error = 0.2)),
    paths = function() simulate_paths(model, n = 3, steps = 5))
  for (name in names(calls)) {
    set.seed(9)
    first <- calls[[name]]()
    set.seed(9)
    second <- calls[[name]]()
    expect_identical(first$price, second$price, info = name)
  }
}

# Each case's arguments to `make` refused naming case$name, R's generator
# as it was before the call.
expect_refused_by_name <- function(make, cases) {
  for (case in cases) {
    before <- seed_after(1, NULL)
    after <- seed_after(1, expect_error(do.call(make, case$args), sprintf("`%s` must be", case$name)))
    expect_identical(after, before)
  }
}
