// The running routine's limit, read on R's thread only (the checks are
// where the loops answer user interrupts, outside their parallel regions).
#include "deadline.h"

#include <Rcpp.h>

#include <cmath>
#include <unistd.h>

namespace {

// The stop file is looked for at most this often: a look at the clock costs
// nanoseconds, one at the file system a system call.
const std::chrono::milliseconds file_interval(50);

RunLimit limit;

}  // namespace

DeadlineScope::DeadlineScope(double seconds, std::string const& stop_file) : before_(limit) {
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
