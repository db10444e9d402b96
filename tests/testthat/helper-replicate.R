# Fixtures for replicated pricing: a cheap pricing function that draws from
# R's generator, and the future plans the results must not depend on.

# Replicate price: the mean of 20 normal draws. Its environment is the global
# one, so workers receive the function without the test's frames.
dummy_price <- local(function(contract) {
  draws <- stats::rnorm(20, mean = contract$mean, sd = contract$sd)
  list(price = mean(draws), std_error = stats::sd(draws) / sqrt(20))
}, envir = globalenv())

# The replicated result without its timings, which no seed reproduces.
without_timings <- function(x) {
  if (!is.list(x)) return(x)
  if ("elapsed" %in% names(x)) x[["elapsed"]] <- NULL
  x[] <- lapply(x, without_timings)
  if (!is.null(attr(x, "results"))) attr(x, "results") <- without_timings(attr(x, "results"))
  x
}

# The plans: sequential, two local sessions, and a two-node socket cluster on
# the loopback address (started once per test run). Workers load corvane from
# this session's library paths.
worker_pools <- new.env()

plan_workers <- function(kind = c("sequential", "multisession", "cluster")) {
  switch(match.arg(kind),
    sequential = future::plan(future::sequential),
    multisession = future::plan(future::multisession, workers = 2L),
    cluster = {
      if (is.null(worker_pools$cluster)) {
        worker_pools$cluster <- future::makeClusterPSOCK(c("127.0.0.1", "127.0.0.1"),
                                                         rscript_libs = .libPaths())
        withr::defer(parallel::stopCluster(worker_pools$cluster), teardown_env())
      }
      future::plan(future::cluster, workers = worker_pools$cluster)
    })
}

# `cases()` (a function returning a list of results) evaluated from `seed`
# under each plan in turn, with the caller's generator state after it.
under_plans <- function(seed, cases, plans = c("sequential", "multisession", "cluster")) {
  on.exit(future::plan(future::sequential), add = TRUE)
  lapply(stats::setNames(plans, plans), function(kind) {
    plan_workers(kind)
    set.seed(seed)
    value <- cases()
    list(value = without_timings(value), rng = get(".Random.seed", envir = globalenv()))
  })
}
