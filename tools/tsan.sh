#!/usr/bin/env bash
# ThreadSanitizer over the threaded code: builds corvane with clang's
# -fsanitize=thread against LLVM's OpenMP runtime (Debian's clang and
# libomp, installed when missing) into .tsan/lib, then runs the tests of the
# threads (tests/testthat/test-generators.R) and every threaded method on
# several threads, in R started by a front end of R's own (R's main, built
# here with -fsanitize=thread: the TSan runtime must start with the process,
# and preloaded into R it crashes at start on this kernel), with Archer, the
# OpenMP tool that tells TSan OpenMP's own synchronisation. GCC's OpenMP
# runtime is not built for TSan: its fork and join would be reported as
# races, which is why this build takes clang's and LLVM's runtime. The
# processes write their reports to .tsan/logs; every data race is a finding.
# Tests that start child R processes skip (a plain R cannot load the
# instrumented library).
#   bash tools/tsan.sh
# Exits non-zero on a finding or a failing test.
set -euo pipefail
cd "$(dirname "$0")/.."
out="$PWD/.tsan"
rm -rf "$out"
mkdir -p "$out/lib" "$out/logs"
started=$(date +%s)

# clang, its runtimes (libclang-rt-dev holds the shared TSan runtime) and
# LLVM's OpenMP with Archer
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/libarcher.so >/dev/null 2>&1 ||
   [ ! -f "$(clang++ -print-resource-dir 2>/dev/null)/lib/linux/libclang_rt.tsan-x86_64.so" ]; then
  echo "tsan: installing clang, libclang-rt-dev and libomp-dev"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq clang libclang-rt-dev libomp-dev >/dev/null
fi
archer=$(ls /usr/lib/llvm-*/lib/libarcher.so | sort -V | tail -n 1)

# R's main, with the TSan runtime linked in
cat >"$out/front_end.c" <<'FRONT'
#include <Rinterface.h>
int main(int argc, char **argv) {
  Rf_initialize_R(argc, argv);
  setup_Rmainloop();
  run_Rmainloop();
  return 0;
}
FRONT
rhome=$(R RHOME)
clang -fsanitize=thread -g -O1 -w -I"$(Rscript -e 'cat(R.home("include"))')" "$out/front_end.c" \
  -o "$out/R" -L"$rhome/lib" -lR -Wl,-rpath,"$rhome/lib"

flags="-g -O1 -fsanitize=thread -fno-omit-frame-pointer"
cat >"$out/Makevars" <<MAKEVARS
CXX = clang++
CXX11 = clang++
CXX14 = clang++
CXX17 = clang++
CXXFLAGS = $flags
CXX11FLAGS = $flags
CXX14FLAGS = $flags
CXX17FLAGS = $flags
SHLIB_OPENMP_CXXFLAGS = -fopenmp=libomp
LDFLAGS = -fsanitize=thread
MAKEVARS
# The harness, compiled by the tests with Rcpp::sourceCpp, takes the same flags.
export R_MAKEVARS_USER="$out/Makevars"
export MAKEFLAGS="${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}"
R CMD INSTALL --preclean --no-test-load --library="$out/lib" . >"$out/install.log" 2>&1 || {
  tail -n 40 "$out/install.log"
  echo "tsan: build failed" >&2
  exit 1
}
rm -f src/*.o src/*.so
echo "tsan: built in $(( $(date +%s) - started )) s"

# Debian's libomp is not itself built with TSan: its own memory (its
# allocator's memset and free of a thread's blocks, its mutexes) reaches TSan
# only through the interceptors, without the runtime's ordering, and would be
# reported as races inside libomp. As Archer asks, accesses from modules not
# built with TSan are ignored; every access of the package's code stays
# checked, and Archer orders the OpenMP constructs around it.
# R code run in the front end (R's own script sets only R_HOME for it here)
run_checked() {
  R_HOME="$rhome" OMP_TOOL_LIBRARIES="$archer" ARCHER_OPTIONS="verbose=1" \
  TSAN_OPTIONS="log_path=$out/logs/tsan:halt_on_error=0:report_signal_unsafe=0:history_size=4:ignore_noninstrumented_modules=1:exitcode=0" \
  CORVANE_LIB="$out/lib" CORVANE_HARNESS_CACHE="$out/harness" CORVANE_TSAN=true \
  "$out/R" --no-echo --no-restore -e "$1"
}

status=0
run_checked '
  .libPaths(c(Sys.getenv("CORVANE_LIB"), .libPaths()))
  library(testthat)
  r <- as.data.frame(test_file("tests/testthat/test-generators.R", package = "corvane",
                               load_package = "installed", reporter = "summary"))
  failed <- sum(r$failed) + sum(r$error)
  cat(sprintf("\ntsan: threads tests %d passed, %d failed\n", sum(r$nb) - sum(r$failed), failed))
  quit(status = if (failed) 1 else 0)' >"$out/test.log" 2>&1 || status=1
grep "^tsan:" "$out/test.log" || tail -n 20 "$out/test.log"

# every threaded method on four threads, on each model kind and watch
run_checked '
  .libPaths(c(Sys.getenv("CORVANE_LIB"), .libPaths()))
  library(corvane)
  models <- list(black_scholes(100, 0.01, 0.2), heston(100, 0.01, rho = -0.7),
                 heston(100, 0.01, rho = -0.3, scheme = "euler"))
  options <- list(digital_option("maximum", "above", 150, steps = 50L),
                  digital_option("average", "below", 80, steps = 20L),
                  digital_option("range", "inside", c(80, 120), steps = 20L, monitoring = "continuous"))
  for (model in models) for (option in options) {
    set.seed(1)
    suppressWarnings({
      price_mc(option, model, n = 20000, rng = "fast", threads = 4L, sensitivities = inherits(model, "corvane_black_scholes"))
      if (option$statistic != "range") price_is(option, model, n = 20000, rng = "fast", threads = 4L)
      price_ams(option, model, n = 2000, rng = "fast", threads = 4L)
      if (option$statistic != "range") price_ladder(option, model, strikes = option$strike * c(0.9, 1), n = 1000, rng = "fast", threads = 4L)
    })
  }
  cat("tsan: every threaded method ran\n")' >"$out/methods.log" 2>&1 || status=1
grep "^tsan:" "$out/methods.log" || tail -n 20 "$out/methods.log"

Rscript - "$out" <<'REPORT' || status=1
out <- commandArgs(TRUE)[1]
logs <- list.files(file.path(out, "logs"), full.names = TRUE)
text <- unlist(lapply(logs, readLines, warn = FALSE))
races <- grep("WARNING: ThreadSanitizer: data race", text)
other <- grep("WARNING: ThreadSanitizer: (?!data race)", text, value = TRUE, perl = TRUE)
# ignoring the uninstrumented modules leaves their threads (cli's, testthat's
# progress) ending "with ignores enabled": a note of the option, no race
ignores <- length(grep("finished with ignores enabled", text))
archer <- any(grepl("Archer detected OpenMP application with TSan",
                    unlist(lapply(file.path(out, c("test.log", "methods.log")), readLines, warn = FALSE))))
cat(sprintf("tsan: %d process reports; data races %d, other reports %d; Archer %s; threads of uninstrumented modules ending with ignores %d\n",
            length(logs), length(races), length(other), if (archer) "active" else "NOT active", ignores))
# each race by the first frame of each of its two accesses
for (r in head(races, 10)) cat(paste(text[r:min(length(text), r + 24)], collapse = "\n"), "\n\n")
for (x in head(other, 5)) cat(x, "\n")
quit(status = if (length(races) + length(other) > 0 || !archer) 1 else 0)
REPORT
echo "tsan: finished in $(( $(date +%s) - started )) s"
exit $status
