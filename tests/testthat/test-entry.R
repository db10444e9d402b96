good_sim_args <- list(1L, 3L, 1, 4L, 0.01, 0.2, 100, NULL, 0L, 0.04)
good_ams_args <- list(1L, 1L, 2L, 20L, 1, 4L, 0.01, 0.2, 100, NULL, 0L, 0.04,
                      0, 100, 2L)

call_routine <- function(name, args) {
  do.call(".Call", c(list(name), args, list(PACKAGE = "corvane")))
}

with_args <- function(args, changes) {
  for (pos in names(changes)) {
    args[as.integer(pos)] <- list(changes[[pos]])
  }
  args
}

test_that("arguments are converted from the last position to the first", {
  cases <- list(
    list(name = "_corvane_simulate_AMS", args = good_sim_args,
         changes = list("2" = "a", "9" = c(1, 2)),
         message = "Expecting a single value: [extent=2]."),
    list(name = "_corvane_simulate_AMS", args = good_sim_args,
         changes = list("1" = "a", "10" = NULL),
         message = "Expecting a single value: [extent=0]."),
    list(name = "_corvane_AMS", args = good_ams_args,
         changes = list("4" = "a", "15" = c(1, 2)),
         message = "Expecting a single value: [extent=2]."),
    list(name = "_corvane_AMS", args = good_ams_args,
         changes = list("1" = c(1L, 2L), "14" = "x"),
         message = "Not compatible with requested type: [type=character; target=double].")
  )
  for (case in cases) {
    cond <- condition_of(call_routine(case$name, with_args(case$args, case$changes)))
    expect_identical(conditionMessage(cond), case$message)
    expect_s3_class(cond, "Rcpp::not_compatible")
  }
})

test_that("every converted position refuses NULL, empty and non-numeric values", {
  routines <- list(list(name = "_corvane_simulate_AMS", args = good_sim_args, rho = 8),
                   list(name = "_corvane_AMS", args = good_ams_args, rho = 10))
  for (routine in routines) {
    for (pos in setdiff(seq_along(routine$args), routine$rho)) {
      target <- if (is.integer(routine$args[[pos]])) "integer" else "double"
      for (bad in list(NULL, integer(0))) {
        cond <- condition_of(call_routine(routine$name, with_args(routine$args, setNames(list(bad), pos))))
        expect_identical(conditionMessage(cond), "Expecting a single value: [extent=0].")
      }
      cond <- condition_of(call_routine(routine$name, with_args(routine$args, setNames(list("a"), pos))))
      expect_identical(
        conditionMessage(cond),
        sprintf("Not compatible with requested type: [type=character; target=%s].", target)
      )
      expect_identical(class(cond), c("Rcpp::not_compatible", "C++Error", "error", "condition"))
    }
  }
})

test_that("scalars are coerced the way R coerces vectors", {
  expect_identical(nrow(sim(n = 2.9)$S), 2L)
  expect_identical(nrow(sim(n = TRUE)$S), 1L)
  expect_identical(nrow(sim(n = as.raw(3))$S), 3L)
  expect_identical(nrow(sim(n = c(a = 2L))$S), 2L)
  expect_identical(nrow(sim(n = matrix(4L))$S), 4L)
  expect_identical(conditionMessage(condition_of(sim(n = NA))), "n must be > 0")
  expect_identical(conditionMessage(condition_of(sim(n = NA_real_))), "n must be > 0")
  expect_identical(ncol(sim(p = 3.7, rim = 1L)$S), 3L)
})

test_that("rho is handed on unconverted", {
  expect_silent(sim(model = 1L, rho = "not a number"))
  expect_silent(sim(model = 1L, rho = list(1, 2)))
  expect_silent(ams(model = 1L, rho = "x", n = 10L, K = 1L, target = 0))
  cond <- condition_of(sim(model = 2L, rho = "x"))
  expect_identical(conditionMessage(cond),
                   "Not compatible with requested type: [type=character; target=double].")
  expect_s3_class(cond, "Rcpp::not_compatible")
  expect_identical(conditionMessage(condition_of(sim(model = 2L, rho = NULL))),
                   "rho is required for Heston models")
  expect_identical(conditionMessage(condition_of(ams(model = 2L, rho = NULL))),
                   "rho is required for Heston models (2..4)")
})

test_that("failures arrive as R conditions of the documented classes", {
  cond <- condition_of(sim(n = 0L))
  expect_identical(class(cond), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(names(unclass(cond)), c("message", "call", "cppstack"))
  expect_identical(conditionMessage(cond), "n must be > 0")
  expect_null(cond$cppstack)

  cond <- condition_of(ams(n = 1L))
  expect_identical(class(cond), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cond), "n must be > 1")

  cond <- condition_of(sim(n = 100000L, p = 100000L))
  expect_identical(class(cond), c("std::logic_error", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cond),
                   "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD")
  # R carries on normally afterwards.
  expect_identical(dim(sim()$S), c(5L, 11L))
})

test_that("an allocation the machine cannot satisfy is an R error, not a crash", {
  # 65535 x 65536 normals take 32 GiB: within the 32-bit element count, but
  # more than this machine can allocate (checked, so a larger one skips).
  meminfo <- if (file.exists("/proc/meminfo")) readLines("/proc/meminfo") else character()
  total_kb <- as.numeric(sub("^MemTotal: *([0-9]+) kB$", "\\1", grep("^MemTotal", meminfo, value = TRUE)))
  skip_if(length(total_kb) != 1 || total_kb > 30 * 1024^2, "needs a machine with < 30 GiB of memory")
  cond <- condition_of(sim(n = 65535L, p = 65536L))
  expect_identical(class(cond), c("std::bad_alloc", "C++Error", "error", "condition"))
})

test_that("R checks the argument counts of the registered routines", {
  expect_error(call_routine("_corvane_simulate_AMS", good_sim_args[-10]),
               "Incorrect number of arguments \\(9\\), expecting 10")
  expect_error(call_routine("_corvane_simulate_AMS", c(good_sim_args, 1)),
               "Incorrect number of arguments \\(11\\), expecting 10")
  expect_error(call_routine("_corvane_AMS", good_ams_args[-15]),
               "Incorrect number of arguments \\(14\\), expecting 15")
  expect_error(call_routine("_corvane_AMS", c(good_ams_args, 1)),
               "Incorrect number of arguments \\(16\\), expecting 15")
})

test_that("the routines are reachable by name and as registered objects only", {
  ns <- asNamespace("corvane")
  set.seed(3)
  by_name <- call_routine("_corvane_simulate_AMS", good_sim_args)
  set.seed(3)
  by_object <- do.call(".Call", c(list(get("_corvane_simulate_AMS", ns)), good_sim_args))
  expect_identical(by_name, by_object)
  expect_named(ams(), c("price", "std"))
  set.seed(3)
  by_object <- do.call(".Call", c(list(get("_corvane_AMS", ns)), good_ams_args))
  expect_named(by_object, c("price", "std"))
  expect_error(.Call("simulate_AMS", PACKAGE = "corvane"))
  expect_error(.Call("AMS", PACKAGE = "corvane"))
})

test_that("the random-number scope is entered and left even when conversion fails", {
  if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  condition_of(sim(n = "a"))
  expect_true(exists(".Random.seed", envir = globalenv()))
  if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
  condition_of(ams(K = "a"))
  expect_true(exists(".Random.seed", envir = globalenv()))
})
