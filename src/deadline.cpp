// The running routine's limit, read on R's thread only (the checks are
// where the loops answer user interrupts, outside their parallel regions).
#include "deadline.h"

#include <algorithm>
#include <cmath>
#include <unistd.h>

namespace {

// The stop file is looked for at most this often: a look at the clock costs
// nanoseconds, one at the file system a system call.
const std::chrono::milliseconds file_interval(50);

// Progress is reported at most this often: often enough for a bar to move
// smoothly, seldom enough that calling R costs nothing next to the run.
const std::chrono::milliseconds progress_interval(200);

RunLimit limit;

}  // namespace

DeadlineScope::DeadlineScope(double seconds, std::string const& stop_file, SEXP progress)
    : before_(limit) {
  const auto now = std::chrono::steady_clock::now();
  limit = RunLimit();
  limit.timed = !(std::isinf(seconds) && seconds > 0);
  if (limit.timed) {
    // a limit already passed (zero or negative seconds) stops at the first check
    const double ahead = std::fmax(0.0, std::fmin(seconds, 1e9));
    limit.at = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(ahead));
  }
  limit.stop_file = stop_file;
  limit.file_checked = now - file_interval;
  limit.progress = (progress == R_NilValue) ? nullptr : progress;
  limit.progress_due = now + progress_interval;
}

DeadlineScope::~DeadlineScope() { limit = before_; }

bool deadline_passed() {
  if (!limit.timed && limit.stop_file.empty()) return false;
  const auto now = std::chrono::steady_clock::now();
  if (limit.timed && now >= limit.at) return true;
  if (!limit.stop_file.empty() && !limit.file_seen && now - limit.file_checked >= file_interval) {
    limit.file_checked = now;
    limit.file_seen = access(limit.stop_file.c_str(), F_OK) == 0;
  }
  return limit.file_seen;
}

void check_interrupt_and_deadline() {
  Rcpp::checkUserInterrupt();
  if (deadline_passed()) throw DeadlinePassed();
}

namespace {

// The R function called on the report, with R's generator state as the
// routine has drawn it written out first and put back afterwards: whatever
// the function (or a progress handler it signals) draws or resets, the
// routine's next draw is the one it would have made without it.
void call_progress(SEXP report, std::initializer_list<double> values) {
  PutRNGstate();
  const SEXP seed_name = Rf_install(".Random.seed");
  SEXP seed = Rf_findVarInFrame(R_GlobalEnv, seed_name);
  const bool has_seed = seed != R_UnboundValue;
  PROTECT(seed = has_seed ? Rf_duplicate(seed) : R_NilValue);
  SEXP numbers = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(values.size())));
  std::copy(values.begin(), values.end(), REAL(numbers));
  SEXP call = PROTECT(Rf_lang2(report, numbers));
  Rcpp::Rcpp_fast_eval(call, R_GlobalEnv);
  if (has_seed) Rf_defineVar(seed_name, seed, R_GlobalEnv);
  UNPROTECT(3);
  GetRNGstate();
}

}  // namespace

void report_progress(std::initializer_list<double> values) {
  if (!limit.progress) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < limit.progress_due) return;
  call_progress(limit.progress, values);
  // the interval counts from the end of the report, however long it took
  limit.progress_due = std::chrono::steady_clock::now() + progress_interval;
}
