# Every bad argument is refused in R, with a message that names it, before any
# compiled code runs (so R's generator does not move).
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
    list(quote(confint(corvane::closed_form(opt, mod), level = 1.5)), "`level` must be")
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
