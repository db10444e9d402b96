# The R face of the package: every bad argument refused in R, with a message
# that names it, before any compiled code runs (so R's generator does not
# move); choices matched by match.arg; objects edited after they were made
# checked again and used as edited; the settings a method chose, and the
# default targets; simulated paths.

# ---- Refusals --------------------------------------------------------------------

test_that("bad arguments are refused with a message naming them", {
  opt <- terminal("above", 130)
  mod <- bs_model()
  hes <- heston(spot = 100, rho = -0.5)
  cases <- list(
    list(quote(digital_option("terminal", "above", strike = -1)), "`strike` must be"),
    list(quote(digital_option("terminal", "above", strike = NA_real_)), "`strike` must be"),
    list(quote(digital_option("terminal", "above", strike = Inf)), "`strike` must be"),
    list(quote(digital_option("terminal", "above", strike = c(1, 2))), "`strike` must be"),
    list(quote(digital_option("terminal", "above", strike = "100")), "`strike` must be"),
    list(quote(digital_option("terminal", "above")), "`strike` must be given"),
    list(quote(digital_option("terminal", "above", 100, maturity = 0)), "`maturity` must be"),
    list(quote(digital_option("terminal", "above", 100, maturity = NaN)), "`maturity` must be"),
    list(quote(digital_option("terminal", "above", 100, steps = 0)), "`steps` must be"),
    list(quote(digital_option("terminal", "above", 100, steps = 2.5)), "`steps` must be"),
    list(quote(digital_option("terminal", "above", 100, steps = 3e9)), "`steps` must be"),
    list(quote(digital_option("terminal", "sideways", 100)), "`side` must be one of"),
    list(quote(digital_option("range", "above", c(80, 120))), "`side` must be \"inside\""),
    list(quote(digital_option("maximum", "inside", 100)), "`side` must be \"above\" or \"below\""),
    list(quote(digital_option("range", "inside", 100)), "`strike` must be two finite barriers"),
    list(quote(digital_option("range", "inside", c(120, 80))), "`strike` must be two finite barriers"),
    list(quote(digital_option("terminal", "above", 100, monitoring = "continuous")), "`monitoring` must be \"discrete\""),
    list(quote(digital_option("maximum", "below", 100, payment = "hit")), "`payment` must be \"expiry\""),
    list(quote(digital_option("maximum", "above", 100, payment = "now")), "`payment` must be one of"),
    list(quote(digital_option("median", "above", 100)), "`statistic` must be one of"),
    list(quote(black_scholes(spot = 0, sigma = 0.2)), "`spot` must be"),
    list(quote(black_scholes(spot = 100, sigma = 0)), "`sigma` must be"),
    list(quote(black_scholes(spot = 100, sigma = -0.1)), "`sigma` must be"),
    list(quote(black_scholes(spot = 100, rate = NA, sigma = 0.2)), "`rate` must be"),
    list(quote(black_scholes(spot = 100)), "`sigma` must be given"),
    list(quote(heston(spot = 100)), "`rho` must be given"),
    list(quote(heston(spot = 100, rho = 1.5)), "`rho` must be"),
    list(quote(heston(spot = 100, rho = NaN)), "`rho` must be"),
    list(quote(heston(spot = 100, rho = 0, v0 = -0.01)), "`v0` must be"),
    list(quote(heston(spot = -5, rho = 0)), "`spot` must be"),
    list(quote(heston(spot = 100, rho = 0, scheme = "exact")), "`scheme` must be one of"),
    list(quote(price_ams(mod, opt)), "`option` must be a contract"),
    list(quote(price_ams(opt, list(spot = 100))), "`model` must be a model"),
    list(quote(price_ams(opt, mod, n = 1)), "`n` must be"),
    list(quote(price_ams(opt, mod, n = 100.5)), "`n` must be"),
    list(quote(price_ams(opt, mod, n = 100, K = 0)), "`K` must be .* in \\[1, 99\\]"),
    list(quote(price_ams(opt, mod, n = 100, K = 100)), "`K` must be"),
    list(quote(price_ams(opt, mod, n = 100, score = "payoff")), "`score` must be one of"),
    list(quote(price_ams(opt, mod, n = 100, target = NA)), "`target` must be"),
    list(quote(price_ams(opt, hes, n = 100, target = Inf)), "`target` must be"),
    list(quote(price_mc(opt, mod)), "`n` must be given"),
    list(quote(price_mc(opt, mod, n = 1)), "`n` must be"),
    list(quote(price_mc(opt, mod, n = 100, chunk_size = 0)), "`chunk_size` must be"),
    list(quote(corvane::closed_form(digital_option("average", "above", 130), mod)), "`option` must be a terminal"),
    list(quote(corvane::closed_form(opt, "black-scholes")), "`model` must be"),
    list(quote(simulate_paths(mod, n = 0)), "`n` must be"),
    list(quote(simulate_paths(mod, steps = -1)), "`steps` must be"),
    list(quote(simulate_paths(mod, maturity = Inf)), "`maturity` must be"),
    list(quote(simulate_paths(mod, option = "call")), "`option` must be"),
    list(quote(confint(corvane::closed_form(opt, mod), level = 1.5)), "`level` must be"),
    # requests that could never end or never be met
    list(quote(price_ams(opt, mod, n = 100, target = 2)), "`target` must be at most 1"),
    list(quote(price_mc(opt, mod, n = 1e12)), "`n` must be"),
    list(quote(price_ams(digital_option("average", "above", 75, 80, 1L), black_scholes(100, 0.5, 3),
                         n = 3L, replicates = 3L)), "`model` must be a model whose average's moments"),
    list(quote(price_ams(opt, mod, n = 1e6, substeps = 1e4)), "`n` must be at most a size that fits")
  )
  expect_refused_untouched(cases, seed = 7)
})

test_that("choices are matched by match.arg and abbreviations work", {
  opt <- digital_option("max", "ab", strike = 120)
  expect_identical(opt$statistic, "maximum")
  expect_identical(opt$side, "above")
  expect_identical(heston(spot = 100, rho = 0, scheme = "mil")$scheme, "milstein")
  expect_identical(digital_option(strike = 1)$statistic, "terminal")
})

test_that("edited objects are checked where they are used, and used as edited", {
  o <- digital_option("terminal", "above", 130, steps = 10)
  o$strike <- -5
  expect_error(price_mc(o, bs_model(), n = 100), "`strike` must be")
  m <- bs_model()
  m$sigma <- -0.2
  expect_error(closed_form(digital_option("terminal", "above", 130), m), "`sigma` must be")
  h <- heston(100, 0.01, v0 = 0.04, rho = -0.7)
  h$kappa <- 1.5
  opt <- digital_option("terminal", "above", 150, steps = 20)
  edited <- { set.seed(6); price_mc(opt, h, n = 2000)$price }
  made <- { set.seed(6); price_mc(opt, heston(100, 0.01, v0 = 0.04, rho = -0.7, kappa = 1.5), n = 2000)$price }
  expect_identical(edited, made)
})

test_that("a model is checked by the constructor of its class, and refused when none made it", {
  opt <- terminal("above", 130)
  mod <- bs_model()
  hes <- heston(spot = 100, rho = -0.5)
  made_by <- "`model` must be a model made by black_scholes(), heston(), merton(), kou(), bates() or local_vol()"
  as_class <- function(model, class) structure(unclass(model), class = class)
  cases <- list(
    list(quote(price_mc(opt, as_class(mod, "corvane_model"), n = 100)), made_by),
    list(quote(closed_form(opt, as_class(hes, c("corvane_sabr", "corvane_model")))), made_by),
    list(quote(closed_form(opt, as_class(hes, c("corvane_bates", "corvane_model")))),
         "`intensity` must be given"),
    list(quote(format(as_class(mod, "corvane_model"))), made_by),
    list(quote(price_is(opt, as_class(mod, c("corvane_heston", "corvane_model")), n = 100)),
         "`rho` must be given (the correlation, in [-1, 1])"),
    list(quote(price_ams(opt, as_class(hes, c("corvane_black_scholes", "corvane_model")), n = 100)),
         "`sigma` must be given"))
  expect_refused_untouched(cases, seed = 8, exact = TRUE)
})

# ---- Settings and default targets ------------------------------------------------

test_that("the result carries the settings and the compiled core's diagnostics, and the same seed gives the same result", {
  opt <- digital_option("average", "above", strike = 115, steps = 10)
  mod <- heston(spot = 100, rate = 0.01, rho = -0.3, scheme = "euler")
  set.seed(3)
  a <- price_ams(opt, mod, n = 50, K = 5)
  set.seed(3)
  b <- price_ams(opt, mod, n = 50, K = 5)
  expect_identical(a[c("price", "std_error")], b[c("price", "std_error")])
  expect_s3_class(a, "corvane_price")
  expect_identical(a$method, "splitting")
  expect_identical(a$details[c("n", "K", "score", "target")],
                   list(n = 50L, K = 5L, score = "conditional", target = 1))
  expect_true(a$details$iterations >= 1 && a$details$families >= 1)
  expect_output(print(a), sprintf("iterations: %d, surviving families: %d",
                                  a$details$iterations, a$details$families))
  expect_identical(price_ams(terminal("below", 50), bs_model(), n = 20)$details$score, "conditional")
  expect_identical(price_ams(terminal("below", 50), bs_model(), n = 20)$details$K, 2L)
})

# The target that price_ams() chose for `score`, from a short run.
chosen_target <- function(option, model, score) {
  suppressWarnings(price_ams(option, model, n = 10L, score = score))$details$target
}

test_that("a path at the strike at maturity scores exactly the default probability target", {
  h <- harness()
  # the six grid digitals as the core score function takes them, by type 1..6
  cases <- list(list("terminal", "above"), list("terminal", "below"),
                list("average", "above"), list("average", "below"),
                list("maximum", "above"), list("minimum", "below"))
  for (type in seq_along(cases)) for (rate in c(0.01, 0.07)) {
    case <- cases[[type]]
    opt <- digital_option(case[[1]], case[[2]], strike = 123.4, maturity = 0.7, steps = 3L)
    target <- chosen_target(opt, black_scholes(100, rate, 0.3), "probability")
    # every running statistic is the strike at the last column
    path <- matrix(123.4, nrow = 1, ncol = 4)
    scores <- h$h_score(path, type, 1L, 123.4, rate, 0.3, 0.7)
    expect_identical(scores[1, 4], target, info = paste(case, collapse = " "))
  }
})

test_that("the default targets are the strike on the option's side for the statistic score", {
  expect_identical(chosen_target(terminal("above", 130), bs_model(), "statistic"), 130)
  expect_identical(chosen_target(terminal("below", 70), bs_model(), "statistic"), -70)
  expect_identical(chosen_target(terminal("below", 70), bs_model(), "conditional"), 1)
})

# ---- Paths -----------------------------------------------------------------------

test_that("paths have the grid's shape, start at the spot and follow the seed", {
  opt <- digital_option("minimum", "below", strike = 80, maturity = 0.5, steps = 6)
  models <- list(bs_model(), heston(spot = 100, rho = -0.5, scheme = "euler"),
                 heston(spot = 100, rho = -0.5, scheme = "milstein"),
                 heston(spot = 100, rho = -0.5, scheme = "qe"))
  for (mod in models) {
    set.seed(4)
    p <- simulate_paths(mod, n = 3, option = opt)
    set.seed(4)
    q <- simulate_paths(mod, n = 3, maturity = 0.5, steps = 6)
    expect_identical(p$S, q$S)
    expect_identical(dim(p$S), c(3L, 7L))
    expect_identical(p$S[, 1], rep(100, 3))
    expect_equal(p$time, seq(0, 0.5, by = 0.5 / 6))
    expect_identical(is.null(p$V), !inherits(mod, "corvane_heston"))
  }
})

test_that("print and plot describe the simulation", {
  mod <- heston(spot = 100, rate = 0.01, rho = -0.7)
  set.seed(1)
  p <- simulate_paths(mod, n = 4, option = digital_option("maximum", "above", 400, steps = 10))
  text <- paste(capture.output(print(p)), collapse = "\n")
  expect_match(text, "4 simulated paths on 10 steps over \\[0, 1\\]")
  expect_match(text, "Heston \\(QE scheme\\)")
  expect_match(text, "contract: digital paying 1 if the maximum price is above 400")
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(p, paths = 2))
  expect_gte(par("usr")[4], 400)   # the strike line is inside the plot
  expect_invisible(plot(p, variance = TRUE))
  expect_error(plot(simulate_paths(bs_model(), n = 2, steps = 2), variance = TRUE),
               "`variance` must be FALSE")
})

test_that("terms that are not vectors and tables where one contract is taken are refused by name", {
  opt <- terminal("above", 130)
  mod <- bs_model()
  range <- digital_option("range", "inside", c(90, 110))
  grid <- contract_grid(opt, strike = c(140, 150))
  cases <- list(
    list(quote(contract_grid(opt, maturity = function() 1)), "^`maturity` must be a vector of at least one value"),
    list(quote(contract_grid(opt, steps = quote(x))), "^`steps` must be a vector of at least one value"),
    list(quote(contract_grid(range, lower_barrier = NA_integer_, side = y ~ x)), "^`side` must be a vector"),
    list(quote(contract_grid(opt, strike = list(140, 150))), "^`strike` must be a vector"),
    list(quote(importance_shift(grid, mod)), "^`option` must be one contract made by digital_option\\(\\), not a table")
  )
  expect_refused_untouched(cases, seed = 8)
})

test_that("prices that underflow to 0 on too coarse a grid come with a warning", {
  crash <- heston(100, -0.5, 4, rho = -0.999999, kappa = 50, theta = 0.04, xi = 0.3)
  set.seed(1)
  expect_warning(paths <- simulate_paths(crash, n = 5L, maturity = 30, steps = 1L),
                 "5 of the 5 simulated prices underflowed to 0 .* use more `steps`")
  expect_true(all(paths$S[, 2] == 0))
  set.seed(1)
  expect_no_warning(simulate_paths(bs_model(), n = 5L, maturity = 30, steps = 1L))
})
