# A fuzz campaign by hand over the exported functions and the methods on
# their results (tests/testthat/helper-fuzz-interface.R): batches of random
# calls, each batch in a child R process with its memory capped, with counts
# of calls, results, errors by message, refusals of calls drawn valid,
# crashes and problems. Uses the package installed in .lib/ (tools/setup.sh)
# when there is one.
#   Rscript tools/fuzz_interface.R [--batches B] [--calls N] [--seed S] [--call I] [--save F]
# Batch b has seed S + b - 1. With --call, call I of batch S is shown, run and
# checked on its own (in this process, memory capped too); --save writes the
# records of every call and the problems to the .rds file F.
source("tools/campaign.R")
calls <- as.integer(option("--calls", "500"))
replay_call <- as.integer(option("--call", NA))
save_to <- option("--save", "")

helper <- normalizePath("tests/testthat/helper-fuzz-interface.R")
source(helper)
if (!ifuzz_can_cap_memory()) stop("prlimit is needed to cap the memory of the fuzz processes")

if (!is.na(replay_call)) {
  library(corvane)
  ifuzz_cap_memory()
  replayed <- ifuzz_replay(seed, replay_call)
  cat(sprintf("seed %d call %d (%s): %s\noutcome: %s\n", seed, replay_call, replayed$kind,
              replayed$code, replayed$outcome))
  cat(sprintf("problem: %s\n", replayed$problems), sep = "")
  quit(status = if (length(replayed$problems)) 1 else 0)
}

# Messages and problems grouped with their numbers left out.
shape <- function(text) gsub("[-+]?[0-9]*\\.?[0-9]+([eE][-+]?[0-9]+)?", "#", text)

show_groups <- function(texts, limit = Inf) {
  if (!length(texts)) return(invisible())
  groups <- split(texts, shape(texts))
  counts <- sort(lengths(groups), decreasing = TRUE)
  for (key in utils::head(names(counts), limit)) {
    cat(sprintf("%8d  %s\n", counts[[key]], substr(groups[[key]][1], 1, 300)))
  }
}

records <- NULL
problems <- list()
crashes <- 0
started <- Sys.time()
for (b in seq_len(batches)) {
  batch_seed <- seed + b - 1L
  progress <- tempfile("fuzz-interface-progress")
  result <- tryCatch(
    callr::r(function(helper, seed, calls, progress) {
      library(corvane)
      source(helper)
      ifuzz_batch(seed, calls, progress)
    }, list(helper, batch_seed, calls, progress), libpath = .libPaths(),
    stdout = NULL, stderr = "2>&1", timeout = 60 + calls * 2),
    error = function(e) {
      at <- if (file.exists(progress)) trimws(readLines(progress, warn = FALSE)[1]) else "?"
      cat(sprintf("CRASH in batch %d (seed %d) at call %s:\n%s\n", b, batch_seed, at,
                  conditionMessage(e)))
      NULL
    })
  if (is.null(result)) {
    crashes <- crashes + 1
    next
  }
  records <- rbind(records, cbind(seed = batch_seed, call = seq_len(nrow(result$records)), result$records))
  problems <- c(problems, result$problems)
}

if (nzchar(save_to)) saveRDS(list(records = records, problems = problems), save_to)
results <- records$outcome == "result"
cat(sprintf("calls tried: %d in %d batches from seed %d (%.0f s)\n", nrow(records), batches, seed,
            as.numeric(Sys.time() - started, units = "secs")))
cat("calls by function and draw (valid, odd, bad) -> results / errors:\n")
by_fun <- table(records$fun, records$kind, ifelse(results, "result", "error"))
for (fun in rownames(by_fun)) {
  cells <- vapply(c("valid", "odd", "bad"), function(kind) {
    sprintf("%s %d/%d", kind, by_fun[fun, kind, "result"], by_fun[fun, kind, "error"])
  }, "")
  cat(sprintf("  %-16s %s\n", fun, paste(cells, collapse = "   ")))
}
cat(sprintf("results: %d\n", sum(results)))
cat(sprintf("errors: %d, in %d distinct messages (%d shapes):\n", sum(!results),
            length(unique(records$outcome[!results])), length(unique(shape(records$outcome[!results])))))
show_groups(records$outcome[!results])
valid_refused <- records$outcome[!results & records$kind == "valid"]
cat(sprintf("refusals of calls drawn valid: %d\n", length(valid_refused)))
show_groups(valid_refused)
single <- !results & records$kind == "bad" & !grepl(",", records$bad)
cat(sprintf("calls with one bad argument refused naming it: %d of %d; naming another:\n",
            sum(single & records$named == records$bad, na.rm = TRUE), sum(single)))
other <- single & (is.na(records$named) | records$named != records$bad)
print(utils::head(sort(table(paste(records$bad[other], "->", records$named[other])), decreasing = TRUE), 30))
cat(sprintf("crashes: %d\n", crashes))
known <- vapply(problems, ifuzz_known_fault, "")
cat(sprintf("problems: %d (%d calls), of known faults: %d\n", length(problems),
            length(unique(vapply(problems, function(p) paste(p$seed, p$call), ""))), sum(!is.na(known))))
print(table(known[!is.na(known)]))
cat("problems of no known fault:\n")
problems <- problems[is.na(known)]
if (length(problems)) {
  keys <- vapply(problems, function(p) shape(paste(p$fun, "|", p$problem)), "")
  for (key in names(sort(table(keys), decreasing = TRUE))) {
    first <- problems[[which(keys == key)[1]]]
    cat(sprintf("%6d  %s: %s\n        e.g. seed %d call %d (Rscript tools/fuzz_interface.R --seed %d --call %d): %s\n        -> %s\n",
                sum(keys == key), first$fun, first$problem, first$seed, first$call, first$seed,
                first$call, substr(first$code, 1, 600), substr(first$outcome, 1, 200)))
  }
}
quit(status = if (crashes + length(problems) > 0) 1 else 0)  # known faults do not count
