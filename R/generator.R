# The random-number generators the pricing methods draw from, and the threads
# the fast one spreads its work over.

#' Random-number generators and threads
#'
#' Every simulation method ([price_ams()], [price_is()], [price_mc()],
#' [price_digital()]) draws from one of two generators, chosen by its `rng`
#' argument; both reproduce a result exactly after [set.seed()].
#'
#' @section R's generator (`rng = "r"`, the default):
#' Every number comes from R's own generator ([RNGkind()]), in one stream, on
#' one thread: the normals by the polar method on R's uniforms, as the
#' package has always drawn them.
#'
#' @section The fast generator (`rng = "fast"`):
#' The xoshiro256+ generator (as \pkg{dqrng} ships it) with the ziggurat
#' normals of Boost.Random, seeded from one draw of R's generator, so that
#' [set.seed()] still fixes every result. The paths are cut into blocks of
#' 256 (the paths of plain Monte Carlo and importance sampling, and
#' splitting's initial population), and each block draws from its own
#' stream, 2^128 draws from the next. Splitting gives every branching slot
#' (the k-th new particle of each iteration) a stream of its own, and the
#' random order of the parents its own stream. What a path draws therefore
#' never depends on which thread simulates it: results are `identical()`
#' for any number of threads, and for any `chunk_size`. They differ from
#' those of R's generator after the same seed, but agree with them in
#' distribution (the same price within the standard errors, and the same
#' spread over independent runs; tested on each method).
#'
#' @section Threads:
#' With the fast generator, the blocks of plain Monte Carlo and importance
#' sampling, and the branches of each splitting iteration (and the scoring
#' of its initial population), run on `threads` threads (OpenMP). The
#' default is `getOption("corvane.threads", 1L)`. R's generator is not
#' thread-safe, so with `rng = "r"` everything runs on one thread, and an
#' explicit `threads` above 1 is refused.
#'
#' A call uses at most as many threads as [future::availableCores()] reports
#' where it runs, and never more than the CPUs the process may run on (its
#' affinity, as `taskset` or a scheduler sets it). That is the rule that keeps threads and the replicate
#' processes of [replicated_estimates] from oversubscribing the cores: the
#' workers of a `multisession`, `multicore` or `cluster` plan report one
#' core (the future framework sets them so), a Slurm job the CPUs it was
#' given (`--cpus-per-task`, the `ncpus` resource of the package's job
#' template), and the calling R session the cores it may use. To give each of `w` local workers `k` threads, have `w * k` at most
#' the machine's cores and set the workers' available cores (for instance
#' with `R_PARALLELLY_AVAILABLECORES_FALLBACK` or `mc.cores` in the
#' workers). Since the thread count changes no result, this cap never
#' changes a price, only the time it takes.
#'
#' @name generators
NULL

generator_kinds <- c("r", "fast")

# The paths of one block of the fast generator (and of plain Monte Carlo's
# draws from R's generator): the unit that owns a stream, and so part of
# every result drawn from it.
paths_per_block <- 256L

# The most threads one call asks for.
max_threads <- 256L

# The generator settings of a call, checked: `threads_given` says whether the
# caller named `threads` (rather than taking the option's default).
check_generator <- function(rng, threads, threads_given) {
  rng <- match_choice(rng, "rng", generator_kinds)
  threads <- check_count(threads, "threads", lower = 1, upper = max_threads)
  if (rng == "r" && threads > 1L) {
    if (threads_given) {
      fail_argument("threads", paste("1 with rng = \"r\": R's generator runs on one thread;",
                                     "use rng = \"fast\" to spread the work over threads"))
    }
    threads <- 1L
  }
  list(rng = rng, threads = threads)
}

# The threads a run takes: at most the cores available where it runs (see
# ?generators), so that replicates in worker processes do not oversubscribe.
# The count is asked for without the "nproc" method, which starts a process
# (some 15 ms a call against 1 ms without it).
threads_to_use <- function(threads) {
  if (threads <= 1L) return(1L)
  as.integer(max(1L, min(threads, future::availableCores(methods = core_count_methods),
                         affinity_cores())))
}

# The CPUs this process may run on (its affinity, as taskset or a scheduler
# sets it), which the "nproc" method would report; read from the kernel's
# status of the process, without starting one. Inf where the system does not
# say.
affinity_cores <- function() {
  status <- tryCatch(readLines("/proc/self/status", warn = FALSE), error = function(e) character())
  line <- grep("^Cpus_allowed_list:", status, value = TRUE)
  if (length(line) != 1L) return(Inf)
  count_cpu_list(sub("^Cpus_allowed_list:\\s*", "", line))
}

# The CPUs of a list such as "0-3,6": 5.
count_cpu_list <- function(list) {
  ranges <- strsplit(strsplit(trimws(list), ",", fixed = TRUE)[[1]], "-", fixed = TRUE)
  ends <- lapply(ranges, function(r) suppressWarnings(as.integer(r)))
  if (!length(ends) || any(vapply(ends, function(e) anyNA(e) || !length(e) %in% 1:2, logical(1)))) {
    return(Inf)
  }
  sum(vapply(ends, function(e) e[length(e)] - e[1] + 1, numeric(1)))
}

core_count_methods <- c("system", "cgroups.cpuset", "cgroups.cpuquota", "cgroups2.cpu.max",
                        "mc.cores", "_R_CHECK_LIMIT_CORES_", "Slurm", "PBS", "SGE", "LSF", "PJM",
                        "fallback", "custom")

# The generator settings as the compiled routines take them, with the
# seconds left before the run's deadline and the file that stops it (see
# R/time_limit.R).
compiled_generator <- function(settings) {
  fast <- identical(settings$rng, "fast")
  c(list(fast = fast, threads = if (fast) threads_to_use(settings$threads) else 1L,
         block_paths = as.double(paths_per_block), seconds = seconds_left(settings$deadline)),
    if (!is.null(settings$stop_file)) list(stop_file = settings$stop_file))
}

# The generator's part of a result's details: the thread count only where
# threads are used.
generator_details <- function(settings, compiled = compiled_generator(settings)) {
  if (!compiled$fast) return(list(rng = "r"))
  list(rng = "fast", threads = compiled$threads)
}
