# The price result: what print, format, summary, as.data.frame and confint
# show and return, its status and what it says when it is not ok, and runs
# that once passed for prices they were not, now priced or flagged.

# ---- Fixtures --------------------------------------------------------------------

one_touch_260 <- digital_option("maximum", "above", strike = 260, steps = 252)
fixture_result <- function(details = list(n = 1000L, K = 10L, score = "probability",
                                          target = 0.4987, iterations = 812L, families = 37L),
                           method = "splitting", ...) {
  new_price_result(1.25e-6, 2.5e-7, method, one_touch_260, bs_model(), elapsed = 3.456,
                   details = details, ...)
}

# Plain Monte Carlo on 1000 paths of which none paid, with its binomial bound.
no_hits_result <- function() {
  fixture_result(list(n = 1000, chunk_size = 1000, hits = 0), "plain Monte Carlo",
                 status = "no_hits", reason = "no path of the 1000 paid",
                 bound = list(hits = 0, paths = 1000, scale = exp(-0.01)))
}

printed <- function(x) paste(capture.output(print(x)), collapse = "\n")

# ---- Printing and methods --------------------------------------------------------

test_that("print shows contract, model, method, status, price, error, interval, diagnostics and time", {
  text <- printed(fixture_result())
  expect_match(text, "Adaptive multilevel splitting")
  expect_match(text, "contract: +digital paying 1 if the maximum price is above 260 \\(maturity 1, 252 steps\\)")
  expect_match(text, "model: +Black-Scholes: spot 100, rate 0.01, sigma 0.2")
  expect_match(text, "settings: +n = 1000, K = 10, score = probability, target = 0.4987")
  expect_match(text, "\nstatus: +ok\nprice = 1.25e-06, standard error = 2.5e-07")
  # 1.25e-6 * exp(-+ qt(0.975, 36) * 0.2): Student t on the 37 families less one
  expect_match(text, paste0("95 percent confidence interval \\(log scale, Student t on 36 df ",
                            "\\(families - 1\\)\\):\n 8.332e-07 1.875e-06"))
  expect_match(text, "iterations: 812, surviving families: 37")
  expect_match(text, "time: 3.46 s")
  capture.output(expect_invisible(print(fixture_result())))
})

test_that("print leaves out the diagnostics that the method did not report", {
  quiet <- fixture_result(list(n = 1000L, K = 10L, iterations = NA, families = NA))
  expect_false(grepl("iterations|families", printed(quiet)))
  expect_false(grepl("iterations|families", printed(summary(quiet))))
  expect_match(printed(summary(fixture_result())), "iterations")
})

test_that("splitting's interval is on the log scale, the other methods' normal, and confint gives both", {
  # one splitting run's quantile is Student t on its 37 families less one
  quantile <- function(method, p = 0.975) if (method == "splitting") qt(p, 36) else qnorm(p)
  cases <- list(list(method = "splitting", default = "log"),
                list(method = "plain Monte Carlo", default = "normal"),
                list(method = "importance sampling", default = "normal"))
  for (case in cases) {
    z <- quantile(case$method)
    log_ends <- 1.25e-6 * exp(c(-1, 1) * z * 0.2)
    normal_ends <- 1.25e-6 + c(-1, 1) * z * 2.5e-7
    case$default <- if (case$default == "log") log_ends else normal_ends
    res <- fixture_result(method = case$method)
    expect_equal(as.vector(res$conf_int), case$default, label = case$method)
    expect_equal(attr(res$conf_int, "conf.level"), 0.95)
    expect_equal(as.vector(confint(res)), case$default, label = case$method)
    expect_equal(as.vector(confint(res, type = "log")), log_ends, label = case$method)
    expect_equal(as.vector(confint(res, type = "normal")), normal_ends, label = case$method)
  }
  ci <- confint(fixture_result(), level = 0.9, type = "norm")
  expect_identical(dimnames(ci), list("price", c("5 %", "95 %")))
  expect_equal(as.vector(ci), 1.25e-6 + c(-1, 1) * quantile("splitting", 0.95) * 2.5e-7)
  # a closed form has no error: both intervals are the price itself
  exact <- closed_form(terminal("above", 130), bs_model())
  expect_identical(as.vector(confint(exact, type = "log")), rep(exact$price, 2))
  # the log scale has no interval around a price that is not positive
  zero <- new_price_result(0, 1e-3, "splitting", one_touch_260, bs_model())
  expect_identical(as.vector(zero$conf_int), c(NA_real_, NA_real_))
  expect_identical(error_message(confint(fixture_result(), type = "wald")),
                   "`type` must be one of \"log\", \"normal\"")
})

test_that("format, as.data.frame and summary keep the price, error, interval and status", {
  res <- fixture_result()
  expect_identical(format(res), "1.25e-06 (standard error 2.5e-07)")
  df <- as.data.frame(res)
  expect_identical(nrow(df), 1L)
  expect_identical(df$method, "splitting")
  expect_equal(df[c("price", "std_error", "lower", "upper", "iterations", "families", "status")],
               data.frame(price = 1.25e-6, std_error = 2.5e-7, lower = res$conf_int[1],
                          upper = res$conf_int[2], iterations = 812L, families = 37L,
                          status = "ok"))
  both <- rbind(df, as.data.frame(no_hits_result()),
                as.data.frame(closed_form(terminal("above", 130), bs_model())))
  expect_identical(both$status, c("ok", "no_hits", "ok"))
  expect_match(printed(summary(res)), "status: +ok")
})

# ---- Statuses --------------------------------------------------------------------

test_that("a result that is not ok shows no precise-looking error or interval", {
  extinct <- fixture_result(status = "extinct", reason = "the population died out")
  expect_identical(extinct$std_error, NA_real_)
  expect_identical(as.vector(extinct$conf_int), c(NA_real_, NA_real_))
  expect_identical(as.vector(confint(extinct, level = 0.8, type = "normal")), c(NA_real_, NA_real_))
  expect_identical(extinct$price, 1.25e-6)
  text <- printed(extinct)
  expect_match(text, paste0("\nstatus: +extinct \\(the population died out\\); use a larger `n`",
                            " or more `steps`, or price_is\\(\\)\n"))
  expect_match(text, "standard error = NA\n95 percent confidence interval: none while the status is not ok\n")
  expect_identical(format(extinct), "1.25e-06 (standard error NA, status extinct)")
  expect_identical(as.data.frame(extinct)[c("std_error", "lower", "upper", "status")],
                   data.frame(std_error = NA_real_, lower = NA_real_, upper = NA_real_,
                              status = "extinct"))
  summary_text <- printed(summary(extinct))
  expect_match(summary_text, "status: +extinct \\(the population died out\\)")
  expect_match(summary_text, "relative_error +lower +upper\nprice +1.25e-06 +NA +NA +NA +NA")
})

test_that("no paying path gives the exact one-sided binomial bound at every level", {
  res <- no_hits_result()
  discount <- exp(-0.01)
  expect_identical(res$std_error, NA_real_)
  expect_equal(as.vector(res$conf_int), c(0, discount * (1 - 0.05^(1 / 1000))))
  ci <- confint(res, level = 0.99)
  expect_identical(dimnames(ci), list("price", c("0 %", "99 %")))
  expect_equal(as.vector(ci), c(0, discount * (1 - 0.01^(1 / 1000))))
  # with paying paths, Clopper-Pearson's two-sided interval, scaled by the
  # least and the most a paying path pays
  few <- fixture_result(status = "few_hits", reason = "3 of 50 paths paid",
                        advice = "use more paths", bound = list(hits = 3, paths = 50, scale = 1))
  expect_equal(as.vector(confint(few, level = 0.9)),
               as.vector(binom.test(3, 50, conf.level = 0.9)$conf.int))
  expect_identical(attr(few$conf_int, "type"), "exact_binomial")
  graded <- fixture_result(status = "few_hits", reason = "3 of 50 paths paid", advice = "use more paths",
                           bound = list(hits = 3, paths = 50, scale = 1, lower_scale = 0.5))
  expect_equal(as.vector(graded$conf_int),
               c(0.5, 1) * as.vector(binom.test(3, 50)$conf.int))
  expect_match(printed(res), paste0("\nstatus: +no_hits \\(no path of the 1000 paid\\); use more paths",
                                    ".*\n95 percent upper bound \\(one-sided, exact binomial: 0 ",
                                    "paying paths of 1000\\):\n 0 0.002961\n"))
})

test_that("warn_status warns once with the reason and what to change, and passes the result on", {
  expect_silent(ok <- corvane:::warn_status(fixture_result()))
  expect_identical(ok, fixture_result())
  warned <- tryCatch(corvane:::warn_status(no_hits_result()), warning = function(w) w)
  expect_s3_class(warned, "corvane_status_warning")
  expect_identical(warned$status, "no_hits")
  expect_identical(conditionMessage(warned), paste(
    "Plain Monte Carlo: status no_hits (no path of the 1000 paid), so only a one-sided upper",
    "bound is given; use more paths (`n`), or price_ams() or price_is(), which are made for",
    "rare events"))
  own <- fixture_result(status = "stalled", reason = "the level stopped rising",
                        advice = "use another `score`")
  expect_warning(expect_identical(corvane:::warn_status(own), own),
                 "status stalled \\(the level stopped rising\\), so no standard error or interval is given; use another `score`$")
})

test_that("a status, reason, advice or bound that is not well formed is refused", {
  statuses <- "`status` must be \"ok\" or a short snake_case name such as \"no_hits\""
  cases <- list(
    list(list(status = "No hits"), statuses),
    list(list(status = "no hits"), statuses),
    list(list(status = c("ok", "ok")), statuses),
    list(list(status = NA_character_), statuses),
    list(list(status = strrep("a", 33)), statuses),
    list(list(status = "no_hits"), "`reason` must be one line of text saying why the status is not \"ok\""),
    list(list(status = "no_hits", reason = "one\ntwo"),
         "`reason` must be one line of text saying why the status is not \"ok\""),
    list(list(reason = 1), "`reason` must be NULL or one line of text"),
    list(list(status = "stalled", reason = "stuck"),
         paste("`advice` must be one line saying what to change, for a status not among",
               "\"stopped\", \"weights_underflow\", \"beyond_bound\", \"extinct\", \"one_family\", \"no_hits\", \"few_hits\", \"heavy_tail\",",
               "\"not_converged\"")),
    list(list(status = "no_hits", reason = "none", bound = list(hits = 5, paths = 4, scale = 1)),
         paste("`bound` must be NULL or list(hits, paths, scale[, lower_scale]): whole numbers 0 <= hits <=",
               "paths, paths >= 1, a finite scale > 0 and a lower_scale in [0, scale]")),
    list(list(status = "no_hits", reason = "none", bound = c(hits = 0, paths = 4, scale = 1)),
         paste("`bound` must be NULL or list(hits, paths, scale[, lower_scale]): whole numbers 0 <= hits <=",
               "paths, paths >= 1, a finite scale > 0 and a lower_scale in [0, scale]")),
    list(list(status = "few_hits", reason = "none", bound = list(hits = 1, paths = 4, scale = 1, lower_scale = 2)),
         paste("`bound` must be NULL or list(hits, paths, scale[, lower_scale]): whole numbers 0 <= hits <=",
               "paths, paths >= 1, a finite scale > 0 and a lower_scale in [0, scale]"))
  )
  for (case in cases) {
    expect_identical(error_message(do.call(fixture_result, case[[1]])), case[[2]],
                     label = deparse(case[[1]]))
  }
})

test_that("the methods refuse hostile arguments and results edited after they were made, by name", {
  res <- closed_form(terminal("above", 130), bs_model())
  edited <- function(field, value) {
    x <- res
    x[field] <- list(value)
    x
  }
  cases <- list(
    list(quote(print(res, digits = NA_character_)), "^`digits` must be a single whole number in \\[1, 22\\]"),
    list(quote(format(res, digits = 0)), "^`digits` must be"),
    list(quote(print(summary(res), digits = "4")), "^`digits` must be"),
    list(quote(as.data.frame(res, details = NA)), "^`details` must be TRUE or FALSE"),
    list(quote(confint(res, type = NA_character_)), "^`type` must be one of"),
    list(quote(confint(res, level = NA)), "^`level` must be"),
    list(quote(print(edited("price", "a"))), "^`x` must be a price result .*`price`"),
    list(quote(format(edited("status", NA))), "^`x` must be a price result .*`status`"),
    list(quote(confint(edited("conf_int", 1))), "^`object` must be a price result .*`conf_int`"),
    list(quote(summary(edited("option", list()))), "^`object` must be a price result .*`option`"),
    list(quote(as.data.frame(edited("model", NULL))), "^`x` must be a price result .*`model`"),
    list(quote(print(edited("replication", list(replicates = 1)))), "^`x` must be a price result .*`replication`"),
    list(quote(print(edited("sensitivities", "delta"))), "^`x` must be a price result .*`sensitivities`"),
    list(quote(print(structure(list(), class = "corvane_price"))), "^`x` must be a price result"),
    list(quote(print(structure(list(table = 1), class = "summary.corvane_price"))), "^`x` must be a summary")
  )
  expect_refused_untouched(cases, seed = 8)
})

# ---- Runs that once passed for prices they were not ------------------------------

# Each is the call as a user made it, and what it must give now: a price its
# error vouches for, or a status that says why not.

# A result that is either not ok (with a reason) or ok with a positive error.
vouched_or_flagged <- function(res) {
  (res$status != "ok" && nzchar(res$reason)) ||
    (res$status == "ok" && res$price > 0 && is.finite(res$std_error) && res$std_error > 0)
}

test_that("splitting that could not branch is priced or flagged", {
  set.seed(1)
  one_step <- price_ams(digital_option("terminal", "above", 200, 1, steps = 1L), bs_model(), n = 1000L)
  expect_identical(one_step$status, "ok")
  expect_gt(one_step$price, 0)    # was 0 +- 0 against 2.17e-4
  for (sigma in c(25, 35, 50)) {
    set.seed(sigma)
    res <- suppressWarnings(price_ams(digital_option("maximum", "above", 150, 1, 20), bs_model(sigma),
                                      n = 1000L))
    expect_true(vouched_or_flagged(res), info = sigma)
  }
})

test_that("importance sampling no longer hands back a price that excludes the truth", {
  qe <- heston(100, 0.01, v0 = 0.04, rho = -0.7)
  deep <- digital_option("terminal", "below", 15.88, steps = 50)
  truth <- closed_form(deep, qe)$price
  set.seed(2)
  res <- price_is(deep, qe)     # was 7.8e-22 +- 7.2e-22 against 9.9e-7
  expect_identical(res$status, "ok")
  expect_lt(abs(res$price - truth), 4 * res$std_error)
  # a shift that puts every weight below the smallest double is not a price
  set.seed(3)
  expect_warning(flat <- price_is(digital_option("terminal", "above", 130, steps = 20), bs_model(),
                                  n = 2000, shift = 30), "status")
  expect_false(flat$status == "ok")
  expect_true(is.na(flat$std_error))
  expect_error(price_is(deep, qe, shift = 1e155), "`shift` must be at most 40")
  # an event no path can reach on the grid ends, without a price
  set.seed(4)
  impossible <- suppressWarnings(price_is(digital_option("average", "below", 40, steps = 1L), bs_model(),
                                          n = 1000))
  expect_identical(impossible$status, "no_hits")
})

test_that("importance sampling above what the contract can pay says so, whatever else is wrong", {
  touch <- digital_option("maximum", "above", 100, steps = 20L, monitoring = "continuous")
  wild <- heston(100, 0.5, 4, rho = 1, dividend = 0.05, scheme = "euler")
  set.seed(1000)
  expect_warning(res <- price_is(touch, wild, n = 3, chunk_size = 1L, rng = "fast", threads = 2L),
                 "status beyond_bound")
  # three paying paths are also too few to judge the tail: both are said
  expect_gt(res$price, exp(-0.5))
  expect_identical(res$status, "beyond_bound")
  expect_match(res$reason, "exceeds what the contract can pay \\(0.6065\\).*also few_hits")
  expect_true(is.na(res$std_error))
  expect_true(all(is.na(res$conf_int)))
})
