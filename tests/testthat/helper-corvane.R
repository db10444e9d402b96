# Shorthands for the registered routines, with the arguments named.
sim <- function(model = 1L, n = 5L, t = 1, p = 10L, r = 0.01, sigma = 0.2,
                S0 = 100, rho = NULL, rim = 0L, V0 = 0.04) {
  .Call("_corvane_simulate_AMS", model, n, t, p, r, sigma, S0, rho, rim, V0,
        PACKAGE = "corvane")
}

ams <- function(model = 1L, type = 1L, funz = 2L, n = 100L, t = 1, p = 20L,
                r = 0.01, sigma = 0.2, S0 = 100, rho = NULL, rim = 0L, V0 = 0.04,
                target = 130, strike = 130, K = 10L) {
  .Call("_corvane_AMS", model, type, funz, n, t, p, r, sigma, S0, rho, rim,
        V0, target, strike, K, PACKAGE = "corvane")
}

# The error condition raised by `expr`.
condition_of <- function(expr) {
  tryCatch({
    expr
    NULL
  }, error = function(e) e)
}

# The message of the error that `expr` raises, or NA when it raises none.
error_message <- function(expr) {
  cond <- condition_of(expr)
  if (is.null(cond)) NA_character_ else conditionMessage(cond)
}

# R's generator state after `expr`, starting from `seed`.
seed_after <- function(seed, expr) {
  set.seed(seed)
  force(expr)
  get(".Random.seed", envir = globalenv())
}

# Standard normals as the R-backed Armadillo generator fills a vector of `n`:
# the polar method in pairs on runif(0, RAND_MAX) scaled back to (0, 1), and an
# odd last value by the single-value form on runif(0, 1). Written against the
# generator of RcppArmadillo 0.12.0.1.0 (Debian's r-cran-rcpparmadillo).
polar_normals <- function(n) {
  rand_max <- 2147483647
  out <- numeric(n)
  i <- 1L
  while (i + 1L <= n) {
    repeat {
      a <- 2 * runif(1, 0, rand_max) * (1 / rand_max) - 1
      b <- 2 * runif(1, 0, rand_max) * (1 / rand_max) - 1
      w <- a * a + b * b
      if (w < 1) break
    }
    k <- sqrt((-2 * log(w)) / w)
    out[i] <- a * k
    out[i + 1L] <- b * k
    i <- i + 2L
  }
  if (i <= n) {
    repeat {
      a <- 2 * runif(1) - 1
      b <- 2 * runif(1) - 1
      w <- a * a + b * b
      if (w < 1) break
    }
    out[i] <- a * sqrt((-2 * log(w)) / w)
  }
  out
}

# The test harness: internal C++ functions compiled from the source tree.
# Under R CMD check the sources are not beside the tests, so those tests skip,
# unless CORVANE_REQUIRE_HARNESS is set (as in CI), where they fail instead.
harness_env <- new.env()

harness <- function() {
  if (!is.null(harness_env$h)) return(harness_env$h)
  src <- normalizePath(file.path(test_path(), "..", "..", "src"), mustWork = FALSE)
  if (!file.exists(file.path(src, "ams.cpp"))) {
    if (nzchar(Sys.getenv("CORVANE_REQUIRE_HARNESS"))) {
      stop("the test harness needs the package sources at ", src)
    }
    skip("test harness needs the package source tree")
  }
  # The digest line makes a cached build go stale when the library changes.
  # every computational source; the entry layer's registration stays out
  computation <- setdiff(sort(list.files(src, pattern = "[.]cpp$")), "entry.cpp")
  sources <- file.path(src, c(computation, list.files(src, pattern = "[.]h$")))
  code <- c(sprintf("// library sources: %s", paste(tools::md5sum(sources), collapse = " ")),
            sprintf('#include "%s"', file.path(src, computation)),
            readLines(test_path("harness", "harness.cpp")))
  # Given as code, a build is found again in the cache by its content.
  cache <- Sys.getenv("CORVANE_HARNESS_CACHE", file.path(tempdir(), "corvane_harness_cache"))
  # Under a preloaded sanitizer runtime (tools/sanitize.sh) only this process
  # loads it: the compiler would run slowly and report its own leaks.
  preload <- Sys.getenv("LD_PRELOAD", NA)
  if (!is.na(preload)) {
    Sys.unsetenv("LD_PRELOAD")
    on.exit(Sys.setenv(LD_PRELOAD = preload))
  }
  env <- new.env()
  Rcpp::sourceCpp(code = paste(code, collapse = "\n"), env = env, cacheDir = cache,
                  showOutput = FALSE)
  harness_env$h <- env
  env
}

# The model and contract lists that the extension routines take, with the
# arguments named as the core routines name them: model code 1..4 and option
# type 1..9 (1..6 as the core takes them, 7 maximum below, 8 minimum above,
# 9 range inside (strike, upper)).
model_list <- function(model = 1L, S0 = 100, r = 0.01, sigma = 0.2, rho = NULL, V0 = 0.04,
                       dividend = 0, kappa = 2, theta = 0.04, xi = 0.3) {
  name <- c("black_scholes", "heston_euler", "heston_milstein", "heston_qe")[model]
  common <- list(model = name, spot = S0, rate = r, dividend = dividend, score_volatility = sigma)
  if (model == 1L) return(c(common, list(sigma = sigma)))
  c(common, list(v0 = V0, rho = rho, kappa = kappa, theta = theta, xi = xi))
}

# The generator settings that the extension routines take.
generator_list <- function(rng = "r", threads = 1L) {
  corvane:::compiled_generator(list(rng = rng, threads = threads))
}

contract_list <- function(type = 1L, strike = 130, t = 1, p = 20L, rim = 0L, upper = NA_real_,
                          continuous = FALSE, at_hit = FALSE, every = 1L) {
  statistic <- c("terminal", "terminal", "average", "average", "maximum", "minimum", "maximum",
                 "minimum", "range")[type]
  side <- c("above", "below", "above", "below", "above", "below", "below", "above", "inside")[type]
  list(statistic = statistic, side = side, strike = strike, upper = upper, maturity = t, steps = p,
       start_step = rim, every = every, continuous = continuous, at_hit = at_hit)
}

# The straightforward estimator of the test harness (the bit-exact reference
# of the library's), with the arguments and defaults of ams(): price, std,
# iterations, each iteration's kept share `factors` and each final
# particle's initial ancestor (1-based).
reference_ams <- function(...) {
  args <- formals(ams)
  given <- list(...)
  args[names(given)] <- given
  do.call(harness()$h_reference_ams,
          unname(lapply(args[c("model", "type", "funz", "n", "t", "p", "r", "sigma", "S0", "rho",
                               "rim", "V0", "target", "strike", "K")], eval)))
}

# Splitting cases of the compiled routines under the fixed constants: both
# score kinds, terminal, barrier and Asian contracts, Black-Scholes and Heston.
splitting_cases <- list(
  list(model = 1L, type = 1L, funz = 1L, target = 0.3, strike = 130),
  list(model = 1L, type = 5L, funz = 2L, target = 140, strike = 140, rim = 5L),
  list(model = 4L, type = 6L, funz = 2L, target = -80, strike = 80, rho = -0.7),
  list(model = 2L, type = 3L, funz = 1L, target = 0.2, strike = 110, rho = 0.3, n = 10L,
       K = 6L)
)
