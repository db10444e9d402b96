# The extension routines take every model parameter and contract term; at the
# fixed Heston constants, without dividend and for the six grid digitals
# they draw and compute exactly what the specified routines do.

test_that("paths under the fixed constants are the specified simulator's, draw for draw", {
  for (model in 1:4) {
    rho <- if (model == 1L) NULL else c(-0.7, 0.3, 1)[model - 1L]
    spec <- seed_after(model, sim(model = model, n = 7L, p = 13L, rho = rho, V0 = 0.05))
    spec_out <- { set.seed(model); sim(model = model, n = 7L, p = 13L, rho = rho, V0 = 0.05) }
    ext <- seed_after(model, .Call("_corvane_paths", model_list(model, rho = rho, V0 = 0.05),
                                   7L, 1, 13L, PACKAGE = "corvane"))
    ext_out <- { set.seed(model); .Call("_corvane_paths", model_list(model, rho = rho, V0 = 0.05),
                                        7L, 1, 13L, PACKAGE = "corvane") }
    expect_identical(ext_out, spec_out[intersect(names(spec_out), c("S", "V"))], info = model)
    expect_identical(ext, spec, info = model)
  }
})

test_that("splitting under the fixed constants repeats _corvane_AMS for both score kinds", {
  cases <- c(splitting_cases, list(
    list(model = 3L, type = 4L, funz = 1L, target = 0.3, strike = 95, rho = -0.2),
    list(model = 4L, type = 2L, funz = 1L, target = 0.25, strike = 85, rho = 0.5, V0 = 0.09)
  ))
  for (case in cases) {
    case <- utils::modifyList(list(n = 60L, K = 6L, rim = 0L, rho = NULL, V0 = 0.04), case)
    spec_seed <- seed_after(11, spec <- ams(model = case$model, type = case$type, funz = case$funz,
                                            n = case$n, rho = case$rho, rim = case$rim,
                                            V0 = case$V0, target = case$target,
                                            strike = case$strike, K = case$K))
    ext_seed <- seed_after(11, ext <- .Call(
      "_corvane_split", model_list(case$model, rho = case$rho, V0 = case$V0),
      contract_list(case$type, case$strike, rim = case$rim), case$funz, case$n, case$K,
      case$target, 0L, FALSE, generator_list(), PACKAGE = "corvane"))
    expect_identical(ext[c("price", "std")], spec, info = deparse1(case))
    expect_identical(ext_seed, spec_seed, info = deparse1(case))
  }
})

test_that("the R interface at the default Heston constants is the fixed model", {
  opt <- digital_option("maximum", "above", 125, steps = 20)
  spelled <- heston(100, 0.01, v0 = 0.05, rho = -0.6, kappa = 2, theta = 0.04, xi = 0.3,
                    dividend = 0)
  implied <- heston(100, 0.01, v0 = 0.05, rho = -0.6)
  for (price in list(function(m) price_ams(opt, m, n = 200),
                     function(m) price_mc(opt, m, n = 500),
                     function(m) price_is(opt, m, n = 500))) {
    a <- { set.seed(3); price(spelled) }
    b <- { set.seed(3); price(implied) }
    expect_identical(a[c("price", "std_error")], b[c("price", "std_error")])
  }
})

test_that("plain Monte Carlo under Heston draws each block of paths as one simulator call", {
  opt <- digital_option("minimum", "below", 96, steps = 9)
  mod <- heston(100, 0.01, rho = -0.4, scheme = "milstein")
  set.seed(21)
  res <- price_mc(opt, mod, n = 600, chunk_size = 7)
  state <- .Random.seed
  set.seed(21)
  # blocks of 256, 256 and 88 paths, whatever the chunk size
  block <- corvane:::paths_per_block
  paying <- unlist(lapply(c(block, block, 600 - 2 * block), function(rows) {
    apply(sim(model = 3L, n = as.integer(rows), p = 9L, rho = -0.4, sigma = 0.2)$S, 1, min) < 96
  }))
  expect_identical(res$details$hits, as.double(sum(paying)))
  expect_identical(.Random.seed, state)
})
