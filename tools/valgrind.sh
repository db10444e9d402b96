#!/usr/bin/env bash
# valgrind's memcheck over a handful of calls of both routines: results of
# every model, the estimator's loop, and failures at every stage (conversion,
# checks, size, an R error raised inside the library, errors after draws).
# Uses the package installed in .lib/ (tools/setup.sh), or in CORVANE_LIB.
# Counted as findings: invalid reads and writes, uses of uninitialised values
# and definite leaks whose stack passes through the package.
#   bash tools/valgrind.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out="$PWD/.valgrind"
rm -rf "$out"
mkdir -p "$out"
started=$(date +%s)

cat >"$out/calls.R" <<'CALLS'
.libPaths(c(normalizePath(Sys.getenv("CORVANE_LIB", ".lib")), .libPaths()))
library(corvane)
sim <- function(model = 1L, n = 5L, t = 1, p = 10L, r = 0.01, sigma = 0.2, S0 = 100,
                rho = NULL, rim = 0L, V0 = 0.04) {
  .Call("_corvane_simulate_AMS", model, n, t, p, r, sigma, S0, rho, rim, V0, PACKAGE = "corvane")
}
ams <- function(model = 1L, type = 1L, funz = 2L, n = 50L, t = 1, p = 10L, r = 0.01,
                sigma = 0.2, S0 = 100, rho = NULL, rim = 0L, V0 = 0.04, target = 115,
                strike = 115, K = 5L) {
  .Call("_corvane_AMS", model, type, funz, n, t, p, r, sigma, S0, rho, rim, V0, target,
        strike, K, PACKAGE = "corvane")
}
try_all <- function(...) {
  for (e in as.list(substitute(list(...)))[-1]) {
    got <- tryCatch(eval(e), error = function(cond) conditionMessage(cond))
    cat(deparse(e)[1], "->", if (is.character(got)) got else "result", "\n")
  }
}
set.seed(1)
try_all(
  sim(), sim(rim = 9L), sim(model = 2L, rho = -0.5), sim(model = 3L, rho = 1, V0 = -0.1),
  sim(model = 4L, rho = 0.3, V0 = NaN), sim(model = 4L, n = 1L, p = 1L, rho = -1),
  ams(), ams(type = 5L, funz = 1L, target = 0.9), ams(model = 2L, rho = -0.3, type = 3L),
  ams(model = 3L, rho = 0.2, n = 10L, K = 7L), ams(model = 4L, rho = 0.5, type = 6L, strike = 90,
                                                   target = -90),
  sim(n = "a", rim = c(1, 2)), sim(n = 0L), sim(model = 2L), ams(K = 50L), ams(funz = 3L),
  sim(model = 4L, n = 10L, t = NA_integer_, p = 2147483647L, r = -Inf, S0 = 1, rho = -0.5),
  sim(model = 3L, n = 2147483647L, p = 2147483647L, rho = 0),
  sim(model = 2L, n = 1L, p = 2147483647L, rim = 1L, rho = 0),
  ams(S0 = NaN), ams(n = 2L, K = 1L, target = 1e300),
  local({ old <- options(warn = 2); on.exit(options(old)); sim(S0 = 1 + 1i) }),
  local({ old <- options(warn = 2); on.exit(options(old)); ams(model = 2L, rho = 1i) })
)
CALLS

R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite --track-origins=yes --error-limit=no --log-file=$out/memcheck.%p.log" \
  --vanilla --no-echo -f "$out/calls.R" >"$out/calls.log" 2>&1 || true
cat "$out/calls.log"

Rscript - "$out" <<'REPORT'
logs <- list.files(commandArgs(TRUE)[1], pattern = "^memcheck", full.names = TRUE)
text <- unlist(lapply(logs, readLines, warn = FALSE))
text <- sub("^==[0-9]+== ?", "", text)
# An error record runs from its first line to the next blank line.
heads <- grep("^(Invalid (read|write|free)|Conditional jump|Use of uninitialised|Syscall param|Mismatched free|[0-9,]+ bytes in [0-9,]+ blocks are definitely lost)", text)
kind <- function(line) {
  if (grepl("^Invalid (read|write)", line)) "invalid read/write"
  else if (grepl("definitely lost", line)) "definite leak"
  else if (grepl("^(Conditional jump|Use of uninitialised|Syscall param)", line)) "uninitialised value"
  else "other"
}
found <- list()
for (h in heads) {
  end <- h
  while (end < length(text) && nzchar(text[end + 1])) end <- end + 1
  record <- text[h:end]
  found[[length(found) + 1]] <- list(kind = kind(text[h]), ours = any(grepl("corvane", record)),
                                     record = paste(record, collapse = "\n"))
}
kinds <- vapply(found, `[[`, "", "kind")
ours <- vapply(found, `[[`, TRUE, "ours")
summary_line <- grep("ERROR SUMMARY", text, value = TRUE)
cat(sprintf("valgrind: %d log(s); %s\n", length(logs), paste(summary_line, collapse = " | ")))
for (k in c("invalid read/write", "uninitialised value", "definite leak", "other")) {
  cat(sprintf("  %-20s package %d, elsewhere %d\n", k, sum(kinds == k & ours), sum(kinds == k & !ours)))
}
for (f in found[ours]) cat(f$record, "\n\n")
quit(status = if (any(ours)) 1 else 0)
REPORT
echo "valgrind: finished in $(( $(date +%s) - started )) s"
