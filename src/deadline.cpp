// The running routine's time limit, read on R's thread only (the checks are
// where the loops answer user interrupts, outside their parallel regions).
#include "deadline.h"

#include <Rcpp.h>

#include <cmath>

namespace {

bool limited = false;
std::chrono::steady_clock::time_point limit_at;

}  // namespace

DeadlineScope::DeadlineScope(double seconds) : limited_before_(limited), at_before_(limit_at) {
  if (std::isinf(seconds) && seconds > 0) {
    limited = false;
    return;
  }
  // a limit already passed (zero or negative seconds) stops at the first check
  const double ahead = std::fmax(0.0, std::fmin(seconds, 1e9));
  limited = true;
  limit_at = std::chrono::steady_clock::now() +
             std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                 std::chrono::duration<double>(ahead));
}

DeadlineScope::~DeadlineScope() {
  limited = limited_before_;
  limit_at = at_before_;
}

bool deadline_passed() { return limited && std::chrono::steady_clock::now() >= limit_at; }

void check_interrupt_and_deadline() {
  Rcpp::checkUserInterrupt();
  if (deadline_passed()) throw DeadlinePassed();
}
