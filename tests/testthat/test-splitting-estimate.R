# The routine _corvane_split: _corvane_AMS's estimator for a model with every
# parameter and any contract, with the conditional score as a third kind,
# reporting iterations, families and how the run ended.

splitting <- function(model = 1L, type = 1L, funz = 3L, n = 100L, t = 1, p = 20L, r = 0.01,
                      sigma = 0.2, S0 = 100, rho = NULL, rim = 0L, V0 = 0.04, target = 1,
                      strike = 130, K = 10L, first_level = 0L) {
  .Call("_corvane_split", model_list(model, S0, r, sigma, rho, V0),
        contract_list(type, strike, t, p, rim), funz, n, K, target, first_level, FALSE,
        generator_list(), PACKAGE = "corvane")
}

test_that("score kinds 1 and 2 give _corvane_AMS's price, std and generator state", {
  cases <- c(splitting_cases, list(
    list(model = 3L, type = 2L, funz = 2L, target = -85, strike = 85, rho = 0)
  ))
  for (case in cases) {
    ams_seed <- seed_after(7, ams_out <- do.call(ams, case))
    new_seed <- seed_after(7, new_out <- do.call(splitting, case))
    info <- deparse1(case)
    expect_identical(new_out[c("price", "std")], ams_out, info = info)
    expect_identical(new_seed, ams_seed, info = info)
    expect_named(new_out, c("price", "std", "iterations", "families", "hits", "extinct",
                            "underflow"))
  }
})

test_that("the conditional score runs every model and type and reports its genealogy", {
  for (model in 1:4) {
    for (type in 1:6) {
      strike <- if (type %% 2 == 1) 125 else 80
      set.seed(model * 10 + type)
      out <- splitting(model = model, type = type, n = 50L, K = 5L, strike = strike,
                       rho = if (model == 1L) NULL else -0.5, rim = 3L)
      info <- paste("model", model, "type", type)
      expect_true(out$price > 0 && out$price < exp(-0.01), info = info)
      expect_true(out$iterations >= 1, info = info)
      expect_true(out$families >= 1 && out$families <= 50, info = info)
    }
  }
})

test_that("the conditional score's fast loop repeats the straightforward one draw for draw", {
  h <- harness()
  cases <- list(
    list(model = 1L, type = 5L, strike = 150, n = 40L, K = 4L, p = 30L),
    list(model = 1L, type = 2L, strike = 75, n = 20L, K = 12L, p = 12L, rim = 4L),
    list(model = 4L, type = 3L, strike = 118, n = 30L, K = 1L, p = 25L, rho = -0.7),
    list(model = 2L, type = 6L, strike = 70, n = 25L, K = 3L, p = 16L, rho = 0.2),
    # deep in the tail, where most columns' scores are bounded far below the
    # maxima and are not computed
    list(model = 1L, type = 5L, strike = 190, n = 60L, K = 6L, p = 60L),
    list(model = 1L, type = 1L, strike = 170, n = 50L, K = 5L, p = 40L),
    list(model = 4L, type = 6L, strike = 62, n = 50L, K = 5L, p = 40L, rho = -0.7),
    list(model = 4L, type = 2L, strike = 65, n = 50L, K = 5L, p = 40L, rho = -0.7)
  )
  for (case in cases) {
    case <- utils::modifyList(list(rho = NULL, rim = 0L), case)
    fast_seed <- seed_after(3, fast <- do.call(splitting, case))
    slow_seed <- seed_after(3, slow <- h$h_reference_ams(
      case$model, case$type, 3L, case$n, 1, case$p, 0.01, 0.2, 100, case$rho, case$rim, 0.04, 1,
      case$strike, case$K))
    info <- deparse1(case)
    expect_identical(fast$price, slow$price, info = info)
    expect_identical(fast$std, slow$std, info = info)
    expect_identical(as.numeric(fast$iterations), slow$iterations, info = info)
    expect_identical(fast_seed, slow_seed, info = info)
  }
})

test_that("score kinds are checked where each routine checks them", {
  expect_identical(error_message(ams(funz = 3L)), "funz must be 1 or 2")
  for (case in list(list(funz = 0L), list(funz = 4L), list(funz = 5L), list(sigma = 0),
                    list(funz = 1L, type = 7L), list(K = 0L), list(target = NaN))) {
    expect_identical(error_message(do.call(splitting, case)),
                     "split_contract: invalid arguments (the R functions check them)",
                     info = deparse1(case))
  }
  expect_identical(splitting(model = 2L, sigma = 0, rho = 0, n = 10L, K = 2L)$price >= 0, TRUE)
  # the arguments are converted from the last position to the first
  expect_identical(error_message(splitting(n = "a", K = 1:2)),
                   "Expecting a single value: [extent=2].")
})
