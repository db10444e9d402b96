# price_is: the importance-sampling method of the R interface.

bs_model <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
qe_model <- heston(spot = 100, rate = 0.01, v0 = 0.04, rho = -0.7, scheme = "qe")

is_runs <- function(option, model, n, seeds, shift = NULL) {
  t(vapply(seeds, function(seed) {
    set.seed(seed)
    res <- suppressWarnings(price_is(option, model, n = n, shift = shift))
    c(res$price, res$std_error)
  }, numeric(2)))
}

test_that("the result is a price of the package's class with the weight diagnostics", {
  option <- digital_option("maximum", "above", strike = 200, steps = 20)
  set.seed(1)
  res <- price_is(option, bs_model, n = 2000, chunk_size = 700)
  expect_s3_class(res, "corvane_price")
  expect_identical(res$method, "importance sampling")
  expect_named(res$details, c("n", "chunk_size", "shift", "hits", "rng", "ess", "max_share",
                              "max_square_share", "k_hat"))
  expect_identical(res$status, "ok")
  expect_gt(res$details$hits, 500)
  expect_lt(res$details$max_share, 0.01)
  expect_output(print(res), "Importance sampling")
  expect_output(print(res), "effective sample size: [0-9.]+, largest weight share: ")
  # the same seed reproduces the result whatever else changes
  set.seed(1)
  again <- price_is(option, bs_model, n = 2000, chunk_size = 700)
  expect_identical(again$price, res$price)
})

test_that("a zero shift is plain Monte Carlo on the simulator's paths", {
  option <- digital_option("minimum", "below", strike = 90, steps = 12)
  for (model in list(bs_model, qe_model)) {
    set.seed(2)
    res <- price_is(option, model, n = 50, shift = 0, chunk_size = 20)
    set.seed(2)
    hits <- sum(vapply(c(20L, 20L, 10L), function(c) {
      S <- sim(model = if (inherits(model, "corvane_heston")) 4L else 1L, n = c, p = 12L,
               rho = model$rho)$S
      sum(apply(S, 1, min) < 90)
    }, numeric(1)))
    expect_identical(res$details$hits, hits)
    expect_equal(res$price, exp(-0.01) * hits / 50, tolerance = 1e-15)
    expect_equal(res$details$ess, hits)
  }
})

test_that("prices are unbiased against the closed form and the discrete one-touch", {
  cases <- list(
    list(option = digital_option("terminal", "above", strike = 200, steps = 10),
         truth = function(o) closed_form(o, bs_model)$price),
    list(option = digital_option("average", "below", strike = 70, steps = 10), truth = NULL),
    list(option = digital_option("maximum", "above", strike = 190, steps = 25), truth = NULL)
  )
  one_touch <- if (exists("one_touch_discrete_probability", asNamespace("corvane"))) {
    get("one_touch_discrete_probability", asNamespace("corvane"))
  }
  for (case in cases) {
    runs <- is_runs(case$option, bs_model, n = 1500, seeds = 1:80)
    truth <- if (!is.null(case$truth)) {
      case$truth(case$option)
    } else if (case$option$statistic == "maximum" && !is.null(one_touch)) {
      exp(-0.01) * one_touch(100, case$option$strike, 0.01, 0.2, 1, case$option$steps)
    } else {
      # no exact value: a zero-shift run of as many paths is the reference
      zero <- is_runs(case$option, bs_model, n = 3e5, seeds = 99, shift = 0)
      c(zero[1, 1], zero[1, 2])
    }
    spread_se <- sd(runs[, 1]) / sqrt(nrow(runs))
    reference_se <- if (length(truth) == 2L) truth[2] else 0
    expect_lt(abs(mean(runs[, 1]) - truth[1]), 3 * sqrt(spread_se^2 + reference_se^2),
              label = format(case$option))
    # where no heavy-tail warning is raised, the reported error matches the spread
    expect_lt(abs(mean(runs[, 2]) / sd(runs[, 1]) - 1), 0.25, label = format(case$option))
  }
})

test_that("Heston QE one-touch prices agree with plain Monte Carlo on the same simulator", {
  option <- digital_option("maximum", "above", strike = 150, steps = 20)
  shifted <- is_runs(option, qe_model, n = 3000, seeds = 1:30)
  zero <- is_runs(option, qe_model, n = 2e5, seeds = 77, shift = 0)
  expect_gt(mean(shifted[, 1]), 1e-3)
  expect_lt(abs(mean(shifted[, 1]) - zero[1, 1]),
            3 * sqrt(var(shifted[, 1]) / 30 + zero[1, 2]^2))
})

test_that("heavy-tailed weights are reported, light-tailed ones are not", {
  # Heston QE deep below the spot: 7.8e-22 +- 7.2e-22 was once reported
  # against the closed form 9.9e-7
  # (the shift along the price's independent noise; the default shift now
  # follows the most likely path of both noises)
  deep <- digital_option("terminal", "below", strike = 15.88, steps = 50)
  set.seed(3)
  expect_warning(res <- price_is(deep, qe_model, n = 20000,
                                 shift = independent_noise_shift(deep, qe_model)),
                 "heavy-tailed.*price_ams\\(\\)")
  expect_identical(res$status, "heavy_tail")
  expect_gt(res$details$k_hat, 0.7)
  expect_gt(res$details$max_square_share, 0.1)
  expect_true(is.na(res$std_error) && all(is.na(res$conf_int)))
  expect_lt(res$price, closed_form(deep, qe_model)$price / 1e3)
  # a Black-Scholes one-touch as rare is light-tailed and priced
  touch <- digital_option("maximum", "above", strike = 233, steps = 50)
  set.seed(3)
  expect_no_warning(res <- price_is(touch, bs_model, n = 5000))
  expect_identical(res$status, "ok")
  expect_lt(res$details$k_hat, 0.5)
  expect_gt(res$std_error, 0)
})

test_that("a run with no paying path, underflowed weights or too few hits is no price", {
  option <- digital_option("terminal", "above", strike = 150, steps = 10)
  cases <- list(
    list(n = 2000, shift = -3, status = "no_hits", warning = "no path of 2000 paid", price = 0),
    # every path pays, with a weight near exp(-4500): once 0 +- 0 and no warning
    list(n = 2000, shift = 30, status = "weights_underflow", warning = "underflowed", price = NA),
    list(n = 30, shift = NULL, status = "few_hits", warning = "too few", price = NULL)
  )
  for (case in cases) {
    set.seed(5)
    expect_warning(res <- price_is(option, bs_model, n = case$n, shift = case$shift),
                   case$warning)
    expect_identical(res$status, case$status)
    expect_match(res$reason, case$warning)
    expect_true(is.na(res$std_error))
    if (!is.null(case$price)) expect_identical(res$price, as.double(case$price))
  }
})

test_that("a user's shift is checked and used", {
  option <- digital_option("terminal", "above", strike = 150, steps = 4)
  expect_error(price_is(option, bs_model, n = 10, shift = c(1, 2)), "`shift` must be")
  expect_error(price_is(option, bs_model, n = 10, shift = c(NA, 1, 1, 1)), "`shift` must be")
  expect_error(price_is(option, bs_model, n = 10, shift = list(shift = 1)), "`shift` must be")
  expect_error(price_is(option, bs_model, n = 10,
                        shift = list(shift = 1, variance_shift = rep(0, 4))),
               "`shift\\$variance_shift` must be")
  # shifts whose weights no double holds are refused before anything is drawn
  for (shift in list(1e155, c(0, 0, -41, 0), list(shift = rep(45, 4), variance_shift = numeric()))) {
    set.seed(6)
    before <- .Random.seed
    expect_error(price_is(option, bs_model, n = 10, shift = shift), "`shift` must be at most 40")
    expect_identical(.Random.seed, before)
  }
  expect_error(price_is(option, qe_model, n = 10, shift = list(shift = 1, variance_shift = rep(-50, 4))),
               "`shift\\$variance_shift` must be at most 40")
  expect_error(price_is(option, bs_model, n = 1), "`n` must be")
  expect_error(price_is(option, bs_model, n = 10, chunk_size = 0), "`chunk_size` must be")
  expect_error(price_is(option, bs_model, n = 1e10, chunk_size = 1e9),
               "`chunk_size` must be at most a size that fits: 1000000000 paths of 4 steps")
  expect_error(price_is("a", bs_model), "`option` must be")
  computed <- importance_shift(option, bs_model)
  set.seed(4)
  a <- price_is(option, bs_model, n = 100, shift = computed)
  set.seed(4)
  b <- price_is(option, bs_model, n = 100)
  expect_identical(a$price, b$price)
  expect_identical(a$details$shift, "user")
})
