# Fault runs, each in child R processes started here: an interrupt at a
# random moment early in a replicated call (sequential and multisession),
# a worker killed under a call, what the surviving workers do after the
# caller ended, a single-node Slurm with its slurmd dead or restarted under
# a call (tools/slurm.sh), requests beyond an address-space limit, and
# threads under a CPU affinity. Prints one table row per measurement.
#   Rscript tools/fault_runs.R [--kinds interrupts,workers,slurm,memory,threads] [--trials N]
# The Slurm runs need `bash tools/slurm.sh start` first (they stop and start
# its daemons, and leave them running); the others need callr, prlimit and
# taskset.
source("tools/campaign.R")
kinds <- strsplit(option("--kinds", "interrupts,workers,memory,threads"), ",")[[1]]
trials <- as.integer(option("--trials", "20"))
libs <- .libPaths()

rows <- list()
report <- function(kind, case, measured, expected) {
  rows[[length(rows) + 1L]] <<- data.frame(kind = kind, case = case, measured = measured,
                                           expected = expected, stringsAsFactors = FALSE)
  cat(sprintf("%-10s %-46s %-44s (%s)\n", kind, case, measured, expected))
}

# CPU share of each process over `seconds`, from its ticks in /proc; NA for
# one that is gone.
cpu_share <- function(pids, seconds = 2) {
  ticks <- function(pid) {
    file <- sprintf("/proc/%d/stat", pid)
    stat <- if (file.exists(file)) tryCatch(readLines(file, warn = FALSE), error = function(e) NA) else NA
    if (is.na(stat[1])) return(NA_real_)
    fields <- strsplit(sub("^.*\\) ", "", stat), " ")[[1]]
    sum(as.numeric(fields[12:13]))
  }
  before <- vapply(pids, ticks, 0)
  Sys.sleep(seconds)
  after <- vapply(pids, ticks, 0)
  (after - before) / (100 * seconds)
}

# The calls the faults strike: 40 splitting replicates of some 0.2 s each,
# or 4 plain Monte Carlo replicates of a minute or more each.
replicated_call <- function() {
  opt <- corvane::digital_option("maximum", "above", 170, steps = 100L)
  mod <- corvane::black_scholes(100, 0.01, 0.2)
  set.seed(1)
  corvane::price_ams(opt, mod, n = 3000, replicates = 40)
}

long_call <- function() {
  opt <- corvane::digital_option("maximum", "above", 300, steps = 252L)
  set.seed(1)
  corvane::price_mc(opt, corvane::black_scholes(100, 0.01, 0.2), n = 2e7, replicates = 4)
}

shown_cpu <- function(shares) {
  alive <- shares[!is.na(shares)]
  sprintf("CPU at most %.0f%%, %d of %d gone", 100 * max(c(0, alive)), sum(is.na(shares)), length(shares))
}

# A child that sets the plan, notes its workers' processes in `ready`, then
# makes the call; it ends with how the call ended.
start_child <- function(plan, ready, call = replicated_call) {
  callr::r_bg(function(plan, ready, replicated_call) {
    library(corvane)
    pids <- integer()
    if (plan == "multisession") {
      future::plan(future::multisession, workers = 2L)
      pids <- unique(unlist(future.apply::future_lapply(1:4, function(i) {
        Sys.sleep(0.3)
        Sys.getpid()
      })))
    }
    writeLines(as.character(pids), ready)
    started <- proc.time()[["elapsed"]]
    ending <- tryCatch({
      replicated_call()
      "finished"
    }, interrupt = function(i) "interrupted", error = function(e) paste(class(e)[1], conditionMessage(e)))
    list(ending = ending, seconds = proc.time()[["elapsed"]] - started)
  }, list(plan = plan, ready = ready, replicated_call = call), libpath = libs,
  supervise = TRUE)
}

wait_for_file <- function(path, timeout = 60) {
  limit <- proc.time()[["elapsed"]] + timeout
  while (!file.exists(path)) {
    if (proc.time()[["elapsed"]] > limit) stop("the child did not start")
    Sys.sleep(0.002)
  }
  Sys.sleep(0.001)
  as.integer(readLines(path, warn = FALSE))
}

# ---- Interrupts -------------------------------------------------------------------

if ("interrupts" %in% kinds) {
  for (plan in c("sequential", "multisession")) {
    endings <- character()
    answered <- numeric()
    worker_cpu <- numeric()
    for (t in seq_len(trials)) {
      ready <- tempfile("fault-ready-")
      child <- start_child(plan, ready)
      pids <- wait_for_file(ready)
      Sys.sleep(stats::runif(1, 0.02, 0.08))
      signalled <- proc.time()[["elapsed"]]
      child$interrupt()
      child$wait(120000)
      answered <- c(answered, proc.time()[["elapsed"]] - signalled)
      result <- tryCatch(child$get_result(), error = function(e) list(ending = "died"))
      endings <- c(endings, result$ending)
      if (length(pids)) worker_cpu <- c(worker_cpu, cpu_share(pids, 2))
      unlink(ready)
    }
    report("interrupt", sprintf("%s, SIGINT 20-80 ms in (%d runs)", plan, trials),
           sprintf("%d interrupted, %d lost; answered in %.2f s at most", sum(endings == "interrupted"),
                   sum(endings == "finished"), max(answered)),
           "every one interrupted")
    if (length(worker_cpu)) {
      report("interrupt", "multisession workers 0-2 s after the caller ended", shown_cpu(worker_cpu),
             "idle or gone")
    }
  }
}

# ---- Workers after an interrupt or a killed worker ----------------------------------

# Replicates of a minute or more under way on both workers, struck 3 s into
# the call: the caller interrupted, or one worker killed. What the workers
# do 1-3 s after the caller ended.
if ("workers" %in% kinds) {
  for (fault in c("interrupt", "kill")) {
    endings <- character()
    cpu <- numeric()
    answered <- numeric()
    for (t in seq_len(max(3L, trials %/% 6L))) {
      ready <- tempfile("fault-ready-")
      child <- start_child("multisession", ready, long_call)
      pids <- wait_for_file(ready)
      Sys.sleep(3)
      struck <- proc.time()[["elapsed"]]
      if (fault == "interrupt") child$interrupt() else tools::pskill(pids[1], tools::SIGKILL)
      child$wait(300000)
      answered <- c(answered, proc.time()[["elapsed"]] - struck)
      result <- tryCatch(child$get_result(), error = function(e) list(ending = "died"))
      endings <- c(endings, sub(" .*$", "", result$ending))
      Sys.sleep(1)
      cpu <- c(cpu, cpu_share(if (fault == "kill") pids[-1] else pids, 2))
      unlink(ready)
    }
    case <- if (fault == "interrupt") "interrupted 3 s into minute-long replicates"
            else "a worker killed 3 s into minute-long replicates"
    report("worker", sprintf("%s (%d runs)", case, length(endings)),
           sprintf("%s; the call ended %.1f s after at most", paste(names(table(endings)), table(endings),
                                                                   collapse = ", "), max(answered)),
           if (fault == "interrupt") "interrupted" else "corvane_worker_error")
    report("worker", sprintf("%s: the workers 1-3 s after", if (fault == "interrupt") "interrupt" else "kill"),
           shown_cpu(cpu), "idle or gone")
  }
}

# ---- Slurm ------------------------------------------------------------------------

# A replicated call of 9 splitting runs of `n` particles (10 000: some 0.8 s
# each) through Slurm jobs, waiting `wait` s beyond their measured work.
slurm_call <- function(wait, n = 10000) {
  callr::r_bg(function(wait, n, libs) {
    library(corvane)
    if (!nzchar(Sys.getenv("USER"))) Sys.setenv(USER = Sys.info()[["effective_user"]])
    options(corvane.job_wait = wait, future.cache.path = tempfile("fault-batchtools-"))
    future::plan(future.batchtools::batchtools_slurm,
                 template = system.file("templates", "slurm.tmpl", package = "corvane"),
                 workers = 2L, resources = list(walltime = 600, memory = 512, ncpus = 1))
    opt <- digital_option("maximum", "above", 170, steps = 100L)
    started <- proc.time()[["elapsed"]]
    ending <- tryCatch({
      set.seed(1)
      price_ams(opt, black_scholes(100, 0.01, 0.2), n = n, replicates = 9)
      "finished"
    }, error = function(e) paste0(class(e)[1], ": ", conditionMessage(e)))
    list(ending = ending, seconds = proc.time()[["elapsed"]] - started)
  }, list(wait = wait, n = n, libs = libs), libpath = libs, supervise = TRUE)
}

slurm <- function(...) system2("bash", c("tools/slurm.sh", ...), stdout = FALSE, stderr = FALSE)
slurmd_pid <- function() as.integer(readLines("/var/lib/corvane-slurm/slurmd.pid", warn = FALSE))

if ("slurm" %in% kinds) {
  stopifnot(slurm("start") == 0L)
  # no slurmd: the jobs stay pending
  tools::pskill(slurmd_pid(), tools::SIGTERM)
  Sys.sleep(2)
  child <- slurm_call(wait = 20)
  child$wait(600000)
  got <- child$get_result()
  report("slurm", "slurmd dead, corvane.job_wait = 20 s",
         sprintf("%s after %.0f s", substr(got$ending, 1, 120), got$seconds),
         "fails in about the wait, saying why and how to recover")
  stopifnot(slurm("start") == 0L)
  # the controller and node restarted while the jobs run (replicates of
  # some 3 s, so that the jobs are under way 8 s in)
  child <- slurm_call(wait = 60, n = 40000)
  Sys.sleep(8)
  slurm("stop")
  slurm("start")
  child$wait(600000)
  got <- child$get_result()
  report("slurm", "tools/slurm.sh stop; start 8 s into the call",
         sprintf("%s after %.0f s", substr(got$ending, 1, 120), got$seconds),
         "a result, or corvane_worker_error saying what to do")
  stopifnot(slurm("start") == 0L)
  # the jobs cancelled from outside while they run
  child <- slurm_call(wait = 60, n = 40000)
  Sys.sleep(8)
  user <- Sys.getenv("USER", Sys.info()[["effective_user"]])
  jobs <- system2("squeue", c("-h", "-u", user, "-o", "%i"), stdout = TRUE)
  system2("scancel", jobs)
  child$wait(600000)
  got <- child$get_result()
  report("slurm", sprintf("its %d running job(s) cancelled 8 s into the call", length(jobs)),
         sprintf("%s after %.0f s", substr(got$ending, 1, 120), got$seconds),
         "corvane_worker_error saying what to do")
}

# ---- Memory limits ---------------------------------------------------------------

capped <- function(bytes, expr) {
  callr::r(function(bytes, expr) {
    library(corvane)
    stopifnot(system2("prlimit", c(paste0("--pid=", Sys.getpid()), sprintf("--as=%.0f", bytes))) == 0L)
    started <- proc.time()[["elapsed"]]
    ending <- tryCatch({
      eval(expr)
      "result"
    }, error = function(e) paste0(class(e)[1], ": ", conditionMessage(e)))
    list(ending = ending, seconds = proc.time()[["elapsed"]] - started)
  }, list(bytes = bytes, expr = expr), libpath = libs)
}

if ("memory" %in% kinds) {
  cases <- list(
    list("price_ams(n = 1e6, 1000 steps) under ulimit -v 8 GB", 8e9,
         quote(price_ams(digital_option("terminal", "above", 130, steps = 1000L),
                         black_scholes(100, 0.01, 0.2), n = 1e6))),
    list("simulate_paths(n = 1e8, 20 steps) under ulimit -v 16 GB", 16e9,
         quote(simulate_paths(black_scholes(100, 0.01, 0.2), n = 1e8, steps = 20L))))
  for (case in cases) {
    got <- capped(case[[2]], case[[3]])
    report("memory", case[[1]], sprintf("%s in %.2f s", substr(got$ending, 1, 90), got$seconds),
           "refused naming `n` before allocating")
  }
}

# ---- Threads under an affinity ------------------------------------------------------

if ("threads" %in% kinds && nzchar(Sys.which("taskset"))) {
  script <- tempfile(fileext = ".R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(libs), collapse = "")), "library(corvane)",
               "set.seed(1)",
               "res <- price_is(digital_option('maximum', 'above', 200, steps = 252L),",
               "                black_scholes(100, 0.01, 0.2), n = 2e5, rng = 'fast', threads = 8L)",
               "cat(res$details$threads, future::availableCores(), '\\n')"), script)
  out <- system2("taskset", c("-c", "2", file.path(R.home("bin"), "Rscript"), script), stdout = TRUE)
  parts <- strsplit(trimws(out[length(out)]), " ")[[1]]
  report("threads", "price_is(threads = 8) under taskset -c 2",
         sprintf("%s thread(s); availableCores() %s", parts[1], parts[2]), "1 thread")
}

saveRDS(do.call(rbind, rows), file.path(tempdir(), "fault_runs.rds"))
