# What a user is told: volatilities that look like percentages, the limits
# a refused size meets, the sensitivity table's rows, and a round that runs
# in the calling session because jobs would be slower.

# The messages of the percentage warnings `expr` gives (its other warnings,
# and its error if any, set aside) and its value.
percentage_warnings <- function(expr) {
  caught <- list()
  value <- tryCatch(withCallingHandlers(expr, corvane_percentage_warning = function(w) {
    caught[[length(caught) + 1L]] <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }, warning = function(w) invokeRestart("muffleWarning")), error = function(e) NULL)
  list(value = value, messages = unlist(caught))
}

test_that("a volatility above 3 warns once, naming the parameter; a pricing call does not repeat it", {
  option <- digital_option("terminal", "above", 150, steps = 10)
  cases <- list(
    list(quote(black_scholes(100, 0.01, sigma = 20)), "`sigma` = 20 \\(2000%; 0.2 is 20%\\)"),
    list(quote(heston(100, 0.01, v0 = 400, rho = -0.5)), "`v0` = 400 \\(a volatility of 2000%"),
    list(quote(heston(100, 0.01, v0 = 0.04, rho = -0.5, theta = 10)), "`theta` = 10"),
    list(quote(heston(100, 0.01, v0 = 16, rho = -0.5, theta = 25, xi = 30)), "`v0` = 16 .*`theta` = 25"),
    list(quote(black_scholes(100, 0.01, sigma = 3)), NULL),
    list(quote(heston(100, 0.01, v0 = 9, rho = -0.5, theta = 0.04)), NULL),
    list(quote(black_scholes(100, 0.01, sigma = 0.2)), NULL))
  for (case in cases) {
    info <- deparse1(case[[1]])
    made <- percentage_warnings(eval(case[[1]]))
    if (is.null(case[[2]])) {
      expect_length(made$messages, 0L)
    } else {
      expect_length(made$messages, 1L)
      expect_match(made$messages, case[[2]], info = info)
      expect_match(made$messages, "looks like a percentage", info = info)
    }
    # every method rebuilds the model through its constructor: no second warning
    for (price in list(closed_form, function(o, m) price_mc(o, m, n = 100))) {
      set.seed(1)
      expect_length(percentage_warnings(price(option, made$value))$messages, 0L)
    }
    expect_length(percentage_warnings(format(made$value))$messages, 0L)
  }
  # the model is priced as given
  expect_identical(suppressWarnings(black_scholes(100, 0.01, sigma = 20))$sigma, 20)
})

test_that("a refused size states the limit it passed", {
  bs <- black_scholes(100, 0.01, sigma = 0.2)
  opt <- digital_option("terminal", "above", 150, steps = 10)
  cases <- list(
    list(quote(price_ams(opt, bs, n = 1e12)), "`n` must be a single whole number in [2, 2147483647]"),
    list(quote(price_ams(opt, bs, n = 1)), "`n` must be a single whole number in [2, 2147483647]"),
    list(quote(price_mc(opt, bs, n = 1e12)), "`n` must be a single whole number in [2, 1e+10]"),
    list(quote(digital_option("terminal", "above", 150, steps = 1e12)),
         "`steps` must be a single whole number in [1, 2147483647]"),
    list(quote(simulate_paths(bs, n = 1e12, steps = 10)),
         "`n` must be a single whole number in [1, 2147483647]"),
    list(quote(price_ams(opt, bs, replicates = 1e6)),
         "`replicates` must be a single whole number in [1, 10000]"))
  expect_refused_untouched(cases, seed = 4, exact = TRUE)
  expect_error(price_ams(opt, bs, n = 1e9), "1000000000 paths of .* beyond one matrix's 2\\^32 elements")
})

test_that("the sensitivity table has the same rows under every model, with the parameter each differentiates", {
  option <- digital_option("terminal", "above", 150, steps = 10)
  models <- list(sigma = black_scholes(100, 0.01, sigma = 0.2),
                 v0 = heston(100, 0.01, v0 = 0.04, rho = -0.5))
  rows <- c("delta", "gamma", "vega", "rate")
  columns <- NULL
  for (volatility in names(models)) {
    model <- models[[volatility]]
    set.seed(1)
    tables <- list(closed = closed_form(option, model, sensitivities = TRUE),
                   simulated = price_mc(option, model, n = 5000, sensitivities = TRUE))
    for (result in tables) {
      expect_identical(rownames(result$sensitivities), rows)
      expect_identical(result$sensitivities$parameter, c("spot", "spot", volatility, "rate"))
      expect_true(is.finite(result$sensitivities["vega", "estimate"]))
      expect_output(print(result), if (volatility == "v0") "vega in v0" else "vega -?[0-9]")
      found <- names(as.data.frame(result))
      if (is.null(columns)) columns <- found
      expect_identical(found, columns, info = volatility)
    }
  }
})

test_that("a round whose jobs would take longer than this session runs here, saying so", {
  cases <- data.frame(
    tasks = c(40, 2000, 40, 40, 100, 0),
    workers = c(8, 8, 1, 8, 8, 8),
    latency = c(1.5, 1.5, 1.5, 0, 1.5, 1.5),
    seconds = c(1.37 / 40, 0.042, 10, 1, 2, 1),
    here = c(TRUE, FALSE, TRUE, FALSE, FALSE, FALSE))
  for (i in seq_len(nrow(cases))) {
    with(cases[i, ], expect_identical(corvane:::runs_here(tasks, workers, latency, seconds), here,
                                      info = paste("case", i)))
  }
  # one worker with latency: every replicate runs in this session, with the
  # results it gives without latency
  opt <- digital_option("terminal", "above", 150, steps = 10)
  bs <- black_scholes(100, 0.01, sigma = 0.2)
  set.seed(5)
  plain <- price_ams(opt, bs, n = 100, replicates = 4)
  withr_latency <- options(corvane.job_latency = 1.5)
  on.exit(options(withr_latency))
  set.seed(5)
  expect_message(here <- price_ams(opt, bs, n = 100, replicates = 4),
                 "3 replicates of .* s each run in this session: as 1 job of the plan")
  expect_identical(here$price, plain$price)
  expect_identical(here$std_error, plain$std_error)
  options(corvane.run_here = "no")
  on.exit(options(corvane.run_here = NULL), add = TRUE)
  expect_refused_untouched(list(list(quote(price_ams(opt, bs, n = 100, replicates = 4)),
                                     "`corvane.run_here` must be TRUE or FALSE")), seed = 6, exact = TRUE)
})

test_that("a round's watcher marks the round abandoned when the calling session is killed, and only then", {
  skip_if_not_installed("callr")
  skip_if(.Platform$OS.type != "unix", "the watcher is a POSIX shell loop")
  skip_if(nzchar(Sys.getenv("CORVANE_TSAN")), "child processes do not run under the TSan front end")
  # the watcher's `ps` inherits the preloaded AddressSanitizer runtime and hangs there
  skip_if(grepl("asan", Sys.getenv("LD_PRELOAD"), fixed = TRUE),
          "the watcher's ps does not run under the sanitizers' preloaded runtime")
  wait_for <- function(ready, seconds = 10) {
    until <- Sys.time() + seconds
    while (!ready() && Sys.time() < until) Sys.sleep(0.1)
    ready()
  }
  killed <- tempfile("corvane-abandoned-", tmpdir = dirname(tempdir()))
  caller <- callr::r_bg(function(stop_file) {
    corvane:::watch_caller(stop_file)
    Sys.sleep(60)
  }, list(killed), libpath = .libPaths())
  on.exit(caller$kill(), add = TRUE)
  expect_true(wait_for(function() file.exists(paste0(killed, "-running"))))
  caller$kill()   # SIGKILL: no exit code of the session runs
  expect_true(wait_for(function() file.exists(killed)))
  expect_true(wait_for(function() !file.exists(paste0(killed, "-running"))))
  unlink(killed)
  # a round that ends marks nothing, and its watcher ends
  ended <- tempfile("corvane-abandoned-", tmpdir = dirname(tempdir()))
  running <- corvane:::watch_caller(ended)
  expect_true(file.exists(running))
  corvane:::stop_watching(running)
  Sys.sleep(1.2)
  expect_false(file.exists(ended))
})
