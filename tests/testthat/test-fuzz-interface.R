# Random calls of the exported functions and of the methods on their results
# (helper-fuzz-interface.R), in batches, each batch in a child process with
# its memory capped, so that a crash, a hang or a runaway allocation fails
# this test instead of ending the run. Two batches have fixed seeds, one a
# seed new on every run; the message of a failing batch names its seed and
# the command that replays it.

ifuzz_run_batch <- function(seed, calls) {
  progress <- tempfile("fuzz-interface-progress")
  on.exit(unlink(progress))
  got <- in_child(function(helper, seed, calls, progress) {
    library(corvane)
    source(helper)
    ifuzz_batch(seed, calls, progress)
  }, list(helper = normalizePath(test_path("helper-fuzz-interface.R")), seed = seed,
          calls = calls, progress = progress), timeout = 600)
  # A process that ends without handing back its batch died as surely as one
  # that crashed.
  if (!got$crashed && is.null(got$value)) {
    got <- list(crashed = TRUE, message = "the process ended without a result", stderr = "")
  }
  if (got$crashed) {
    at <- if (file.exists(progress)) trimws(readLines(progress, warn = FALSE)[1]) else "?"
    return(list(calls = 0, problems = list(list(call = at, problem = paste("crash:", got$message),
                                                outcome = got$stderr, code = ""))))
  }
  got$value
}

test_that("random calls of the exported functions give a sound result or refuse an argument by name", {
  skip_if_not(ifuzz_can_cap_memory(), "prlimit is needed to cap the memory of the fuzz processes")
  calls <- as.integer(Sys.getenv("CORVANE_FUZZ_INTERFACE_CALLS", "300"))
  fresh <- as.integer(Sys.time()) %% 100000L
  tried <- 0
  for (seed in c(21L, 22L, 1000000L + fresh)) {
    result <- ifuzz_run_batch(seed, calls)
    tried <- tried + result$calls
    problems <- Filter(Negate(is_ifuzz_known_fault), result$problems)
    shown <- vapply(utils::head(problems, 3), function(p) {
      sprintf("call %s: %s [%s]\n  %s", p$call, p$problem, substr(p$outcome, 1, 200), substr(p$code, 1, 400))
    }, "")
    expect(length(problems) == 0,
           sprintf("interface fuzz batch with seed %d: %d problem(s); replay with Rscript tools/fuzz_interface.R --seed %d\n%s",
                   seed, length(problems), seed, paste(shown, collapse = "\n")))
  }
  expect_equal(tried, 3 * calls)
})

# Faults the fuzzer found, shown by the calls that found them: these fail
# until the package is fixed.

test_that("a grid of contracts keeps the terms it does not vary", {
  touch <- digital_option("maximum", "above", strike = 120, maturity = 0.5, steps = 10,
                          monitoring = "continuous", payment = "hit")
  range <- digital_option("range", "inside", strike = c(90, 110), maturity = 0.5, steps = 10)
  # a touch's monitoring and payment over its strikes, a range's two barriers over maturities
  cases <- list(list(base = touch, grid = contract_grid(touch, strike = c(120, 130)),
                     kept = c("monitoring", "payment")),
                list(base = range, grid = contract_grid(range, maturity = c(0.5, 1)), kept = "strike"))
  for (case in cases) {
    set.seed(1)
    priced <- price_mc(case$grid, bs_model(), n = 2000)  # enough paying paths to be ok
    expect_equal(nrow(priced), 2)
    for (result in attr(priced, "results")) {
      expect_identical(result$option[case$kept], case$base[case$kept], label = format(case$base))
    }
  }
})

test_that("Heston closed forms give a price within the discount factor or say why not", {
  calls <- list(
    quote(closed_form(digital_option("terminal", "above", strike = 18.39, maturity = 10000, steps = 10),
                      heston(spot = 50, rate = -0.01, v0 = 0.09, rho = 1, kappa = 50, theta = 4,
                             xi = 0.5, dividend = 0.02))),
    quote(closed_form(digital_option("terminal", "below", strike = 95.12, maturity = 100, steps = 1),
                      heston(spot = 100, rate = -0.5, v0 = 0.02, rho = -0.7, kappa = 3, theta = 0.06,
                             xi = 1e-08, dividend = 3))),
    quote(closed_form(digital_option("terminal", "above", strike = 2.718, steps = 10),
                      heston(spot = 1, v0 = 0.02, rho = -0.999999, kappa = 1, theta = 1e-300, xi = 1e-300))))
  for (call in calls) {
    case <- list(fun = "closed_form", call = call, bad = character(), level = 0.95)
    expect_length(ifuzz_check_case(case)$problems, 0)
  }
})

test_that("a precision target that no replicate can measure stops after the first round", {
  knocked_out <- digital_option("maximum", "below", 95, steps = 5)   # the start is above it
  set.seed(1)
  plain <- suppressWarnings(price_mc(knocked_out, bs_model(), n = 1000, rel_error = 0.1))
  expect_identical(plain$replication$stop_reason, "no_error")
  expect_identical(plain$replication$replicates, 10L)
  expect_identical(plain$status, "no_hits")
  expect_output(print(plain), "cannot be measured")
  # the method chosen for the user has no pilot to size its runs by, and ends
  set.seed(2)
  chosen <- suppressWarnings(price_digital(digital_option("maximum", "below", 95.12, 0.5, steps = 1),
                                           heston(100, 0.01, rho = 0, kappa = 3, xi = 0.2),
                                           rel_error = 0.05, exact = FALSE))
  expect_identical(chosen$replication$stop_reason, "no_error")
  expect_false(chosen$status == "ok")
})

test_that("the most likely path is found past steps too degenerate to mix", {
  # every price step is all but deterministic: the Anderson differences are singular
  touch <- digital_option("minimum", "below", 9.36e-12, maturity = 0.25, steps = 20L,
                          monitoring = "continuous", payment = "hit")
  degenerate <- heston(100, 10, v0 = 0.02, rho = -1, kappa = 1e-8, theta = 0.06, xi = 0.2,
                       scheme = "euler")
  shift <- importance_shift(touch, degenerate)
  expect_length(shift$shift, 20L)
  expect_true(all(is.finite(shift$shift)))
})

test_that("a likelihood-ratio score that is not a number leaves the sensitivity NA, with a warning", {
  # v0 near 0: the first steps' prices have almost no noise of their own
  still <- heston(100, 0.01, v0 = 1e-300, rho = -0.3, kappa = 2, theta = 4, xi = 5)
  opt <- digital_option("average", "below", 74.08, maturity = 2, steps = 50L)
  set.seed(1)
  expect_warning(res <- price_is(opt, still, n = 1000L, shift = 0.2, sensitivities = TRUE),
                 "estimates of delta, gamma, vega in v0, rate are not a finite number")
  expect_true(all(is.na(unlist(res$sensitivities[c("estimate", "std_error")]))))
  expect_output(print(res), "sensitivities")
})
