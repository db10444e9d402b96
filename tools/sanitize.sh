#!/usr/bin/env bash
# Memory checkers: builds corvane with AddressSanitizer and
# UndefinedBehaviorSanitizer into .sanitize/lib against this machine's R, then
# runs the test suite (the harness is compiled with the same flags) and a fuzz
# sample with the sanitizer runtime preloaded into every R process, children
# included. Each process writes its reports to .sanitize/logs. Counted as
# findings: every memory error, every undefined-behaviour report, and every
# leak allocated by the package's code (by one of the first frames above the
# allocator); leaks of other programs (the shell tools R's scripts run) are
# counted apart.
#   bash tools/sanitize.sh [fuzz calls per batch, default 1000]
# Exits non-zero on a finding or a failing test.
set -euo pipefail
cd "$(dirname "$0")/.."
calls="${1:-1000}"
out="$PWD/.sanitize"
rm -rf "$out"
mkdir -p "$out/lib" "$out/logs"
started=$(date +%s)

flags="-g -O1 -fsanitize=address,undefined -fno-omit-frame-pointer"
cat >"$out/Makevars" <<MAKEVARS
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address,undefined
MAKEVARS
# The harness, compiled by the tests with Rcpp::sourceCpp, takes the same flags.
export R_MAKEVARS_USER="$out/Makevars"
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}"
# Loading the library needs the preloaded runtime, so the load test is left to the run.
R CMD INSTALL --preclean --no-test-load --library="$out/lib" . >"$out/install.log" 2>&1 || {
  cat "$out/install.log"
  echo "sanitize: build failed" >&2
  exit 1
}
rm -f src/*.o src/*.so
echo "sanitize: built in $(( $(date +%s) - started )) s"

run_checked() {
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
  ASAN_OPTIONS="log_path=$out/logs/asan:detect_leaks=1:malloc_context_size=30:detect_odr_violation=0" \
  LSAN_OPTIONS="exitcode=0" \
  UBSAN_OPTIONS="log_path=$out/logs/ubsan:halt_on_error=1:print_stacktrace=1" \
  CORVANE_LIB="$out/lib" CORVANE_HARNESS_CACHE="$out/harness" \
  "$@"
}

status=0
phase=$(date +%s)
run_checked Rscript tools/test.R >"$out/test.log" 2>&1 || status=1
tail -n 1 "$out/test.log"
echo "sanitize: test suite in $(( $(date +%s) - phase )) s"
phase=$(date +%s)
run_checked Rscript tools/fuzz.R --lib "$out/lib" --batches 2 --calls "$calls" --seed 4242 \
  >"$out/fuzz.log" 2>&1 || status=1
grep -E "^(calls tried|results|errors|crashes|problems):" "$out/fuzz.log" || true
echo "sanitize: fuzz sample in $(( $(date +%s) - phase )) s"

# Findings, from the reports of every process.
Rscript - "$out/logs" <<'REPORT' || status=1
logs <- list.files(commandArgs(TRUE)[1], full.names = TRUE)
text <- unlist(lapply(logs, readLines, warn = FALSE))
memory_errors <- grep("ERROR: AddressSanitizer", text, value = TRUE)
undefined <- grep("runtime error:", text, value = TRUE)
# A leak record runs from its "Direct/Indirect leak" line to the next blank
# line; it is the package's when a frame just above the allocator (frames #1
# to #6) lies in the package, the harness or the headers compiled into them.
starts <- grep("^(Direct|Indirect) leak of", text)
ours <- "corvane|sourceCpp|/src/[a-z_]+\\.(cpp|h)|harness\\.cpp|RcppArmadillo|Rcpp/include"
package_leaks <- character()
for (s in starts) {
  end <- s
  while (end < length(text) && nzchar(text[end + 1])) end <- end + 1
  top <- grep("^ +#[1-6] ", text[s:end], value = TRUE)
  if (any(grepl(ours, top))) package_leaks <- c(package_leaks, paste(text[s:end], collapse = "\n"))
}
cat(sprintf("sanitize: %d process reports; memory errors %d, undefined behaviour %d, package leaks %d (other leak records: %d)\n",
            length(logs), length(memory_errors), length(undefined), length(package_leaks),
            length(starts) - length(package_leaks)))
for (x in c(head(memory_errors, 5), head(undefined, 5), head(package_leaks, 5))) cat(x, "\n")
quit(status = if (length(memory_errors) + length(undefined) + length(package_leaks) > 0) 1 else 0)
REPORT
echo "sanitize: finished in $(( $(date +%s) - started )) s"
exit $status
