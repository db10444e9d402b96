# The generator choice: the fast generator's results do not depend on the
# number of threads or the chunk size, are fixed by set.seed(), and agree in
# distribution with those of R's generator.

bs <- black_scholes(spot = 100, rate = 0.01, sigma = 0.2)
qe <- heston(spot = 100, rate = 0.01, v0 = 0.04, rho = -0.7, kappa = 1.5, theta = 0.05, xi = 0.6)
euler <- heston(spot = 100, rate = 0.01, v0 = 0.04, rho = -0.5, scheme = "euler")

# What a result (or a table's rows) says apart from how long it took and how
# many threads ran.
estimate_of <- function(result) {
  if (is.data.frame(result)) return(result[c("price", "std_error", "lower", "upper", "status")])
  result[c("price", "std_error", "conf_int", "status")]
}

seeded <- function(seed, expr) {
  set.seed(seed)
  suppressWarnings(expr)
}

test_that("fast results are identical for any number of threads and any chunk size", {
  touch <- digital_option("maximum", "above", strike = 150, steps = 40)
  crash <- digital_option("terminal", "below", strike = 70, steps = 30)
  range <- digital_option("range", "inside", strike = c(85, 118), maturity = 0.5, steps = 25,
                          monitoring = "continuous")
  runs <- list(
    function(threads, chunk) price_ams(touch, bs, n = 300, rng = "fast", threads = threads),
    function(threads, chunk) price_ams(crash, qe, n = 300, rng = "fast", threads = threads),
    function(threads, chunk) price_ams(range, bs, n = 300, rng = "fast", threads = threads,
                                       sensitivities = TRUE),
    function(threads, chunk) price_ams(range, euler, n = 300, rng = "fast", threads = threads),
    function(threads, chunk) price_ladder(touch, bs, strikes = c(120, 135, 150), n = 300,
                                          rng = "fast", threads = threads),
    function(threads, chunk) price_is(touch, bs, n = 3000, chunk_size = chunk, rng = "fast",
                                      threads = threads, sensitivities = TRUE),
    function(threads, chunk) price_is(crash, qe, n = 3000, chunk_size = chunk, rng = "fast",
                                      threads = threads),
    function(threads, chunk) price_mc(range, euler, n = 3000, chunk_size = chunk, rng = "fast",
                                      threads = threads),
    function(threads, chunk) price_mc(touch, bs, n = 3000, chunk_size = chunk, rng = "fast",
                                      threads = threads, sensitivities = TRUE)
  )
  for (i in seq_along(runs)) {
    one <- seeded(7, runs[[i]](1L, 10000L))
    for (setting in list(c(2L, 10000L), c(3L, 700L), c(4L, 1L))) {
      other <- seeded(7, runs[[i]](setting[1], setting[2]))
      expect_identical(estimate_of(other), estimate_of(one), info = paste(i, setting))
      expect_identical(other$sensitivities, one$sensitivities, info = paste(i, setting))
    }
    # another seed, another result (a splitting price alone may repeat: it takes few values)
    expect_false(identical(estimate_of(seeded(8, runs[[i]](2L, 10000L))), estimate_of(one)),
                 info = i)
  }
})

test_that("plain Monte Carlo from R's generator is identical for any chunk size", {
  opt <- digital_option("minimum", "below", strike = 80, steps = 30, monitoring = "continuous")
  first <- seeded(3, price_mc(opt, qe, n = 2100))
  for (chunk in c(1, 255, 5000)) {
    expect_identical(estimate_of(seeded(3, price_mc(opt, qe, n = 2100, chunk_size = chunk))),
                     estimate_of(first))
  }
})

test_that("a fast run takes one draw of R's generator, and several threads take no more", {
  opt <- digital_option("maximum", "above", strike = 140, steps = 20)
  set.seed(11)
  runif(1)
  after_one <- .Random.seed
  for (run in list(function() price_is(opt, bs, n = 600, rng = "fast", threads = 2L),
                   function() price_mc(opt, bs, n = 600, rng = "fast", threads = 2L),
                   function() price_ams(opt, bs, n = 100, rng = "fast", threads = 2L))) {
    set.seed(11)
    run()
    expect_identical(.Random.seed, after_one)
  }
})

test_that("the fast generator's normals and uniforms have their distributions", {
  h <- harness()
  draws <- h$h_fast_draws(12345, 3L, 200000L)
  z <- draws$normals
  u <- draws$uniforms
  expect_lt(abs(mean(z)), 4 / sqrt(length(z)))
  expect_lt(abs(var(z) - 1), 4 * sqrt(2 / length(z)))
  expect_gt(suppressWarnings(ks.test(z, "pnorm"))$p.value, 1e-4)
  # the ziggurat's tail beyond its last layer (about 3.44)
  tail <- mean(abs(z) > 3.5)
  expect_lt(abs(tail - 2 * pnorm(-3.5)), 5 * sqrt(2 * pnorm(-3.5) / length(z)))
  expect_true(all(u > 0 & u < 1))
  expect_gt(suppressWarnings(ks.test(u, "punif"))$p.value, 1e-4)
  # neighbouring streams are not the same numbers
  expect_false(isTRUE(all.equal(h$h_fast_draws(12345, 4L, 100L)$normals, z[1:100])))
})

# Independent runs of a method under each generator: the same price within
# three standard errors of the difference of their means, a spread that an
# F test at the 0.1% level does not tell apart, and a mean within three
# standard errors of the closed form.
agree_in_distribution <- function(run, exact, runs = 40L) {
  prices <- lapply(c("r", "fast"), function(rng) {
    vapply(seq_len(runs), function(i) seeded(1000L + i, run(rng))$price, numeric(1))
  })
  spread <- vapply(prices, stats::var, numeric(1))
  difference <- mean(prices[[1]]) - mean(prices[[2]])
  expect_lt(abs(difference), 3 * sqrt(sum(spread) / runs))
  ratio <- spread[1] / spread[2]
  expect_gt(ratio, stats::qf(0.0005, runs - 1, runs - 1))
  expect_lt(ratio, stats::qf(0.9995, runs - 1, runs - 1))
  expect_lt(abs(mean(prices[[2]]) - exact), 3 * sqrt(spread[2] / runs))
}

test_that("the two generators agree in distribution on every method", {
  touch <- digital_option("maximum", "above", strike = 160, steps = 50)
  terminal <- digital_option("terminal", "above", strike = 170, steps = 50)
  crash <- digital_option("terminal", "below", strike = 75, steps = 20)
  agree_in_distribution(function(rng) price_ams(touch, bs, n = 200, rng = rng),
                        closed_form(touch, bs)$price)
  agree_in_distribution(function(rng) price_is(terminal, bs, n = 1000, rng = rng),
                        closed_form(terminal, bs)$price)
  agree_in_distribution(function(rng) price_mc(crash, qe, n = 4000, rng = rng),
                        closed_form(crash, qe)$price)
})

test_that("replicates of fast runs are fixed by the seed whatever the threads", {
  opt <- digital_option("terminal", "above", strike = 150, steps = 20)
  one <- seeded(5, price_ams(opt, bs, n = 100, replicates = 4, rng = "fast", threads = 1L))
  two <- seeded(5, price_ams(opt, bs, n = 100, replicates = 4, rng = "fast", threads = 3L))
  expect_identical(estimate_of(two), estimate_of(one))
  expect_identical(one$replication$replicates, 4L)
})

test_that("generator arguments are checked by name", {
  opt <- digital_option("terminal", "above", strike = 150, steps = 10)
  expect_error(price_ams(opt, bs, n = 50, rng = "mersenne"), "`rng` must be one of \"r\", \"fast\"")
  expect_error(price_mc(opt, bs, n = 50, rng = "fast", threads = 0), "`threads` must be a single whole number in \\[1, 256\\]")
  expect_error(price_is(opt, bs, n = 50, rng = "fast", threads = 1.5), "`threads` must be")
  expect_error(price_ams(opt, bs, n = 50, threads = 2), "`threads` must be 1 with rng = \"r\"")
  expect_error(price_digital(opt, bs, threads = 2), "`threads` must be 1 with rng = \"r\"")
  # the option's default applies where it can, and R's generator takes one thread
  withr_threads <- options(corvane.threads = 3L)
  on.exit(options(withr_threads))
  r_run <- seeded(2, price_ams(opt, bs, n = 50))
  expect_identical(r_run$details$rng, "r")
  fast_run <- seeded(2, price_ams(opt, bs, n = 50, rng = "fast"))
  expect_identical(fast_run$details$rng, "fast")
  expect_identical(estimate_of(fast_run), estimate_of(seeded(2, price_ams(opt, bs, n = 50, rng = "fast",
                                                                         threads = 1L))))
})

test_that("a call takes no more threads than the CPUs the process may run on", {
  count <- corvane:::count_cpu_list
  cases <- list(list("0-7", 8), list("2", 1), list("0-3,6", 5), list("0,2,4-5\n", 4),
                list("", Inf), list("a-b", Inf))
  for (case in cases) expect_identical(count(case[[1]]), case[[2]], label = deparse1(case[[1]]))
  skip_if_not(nzchar(Sys.which("taskset")), "taskset is needed to set the affinity")
  got <- in_child(function() {
    system2("taskset", c("-p", "-c", "0", Sys.getpid()), stdout = FALSE)
    c(affinity = corvane:::affinity_cores(), threads = corvane:::threads_to_use(8L),
      compiled = corvane:::compiled_generator(list(rng = "fast", threads = 8L))$threads)
  })
  expect_false(got$crashed, info = got$stderr)
  expect_identical(unname(got$value), c(1, 1, 1))
})
