// The time limit of a run. A routine given a limit stops at the first check
// after it has passed, at the points where its loops answer a user
// interrupt, and reports what it has done: the sampling loops the paths
// finished so far, the splitting loop that it stopped with no estimate.
#ifndef CORVANE_DEADLINE_H
#define CORVANE_DEADLINE_H

#include <chrono>

// The limit of the running routine for the scope's lifetime: `seconds` from
// now, none when infinite. The routine's own scope is the only one; an inner
// one would replace the limit until it ends.
class DeadlineScope {
 public:
  explicit DeadlineScope(double seconds);
  ~DeadlineScope();
  DeadlineScope(DeadlineScope const&) = delete;
  DeadlineScope& operator=(DeadlineScope const&) = delete;

 private:
  bool limited_before_;
  std::chrono::steady_clock::time_point at_before_;
};

// Whether the running routine's time is up (never without a limit).
bool deadline_passed();

// What a check throws once the time is up; the loop that can stop with what
// it has catches it, else the routine does.
struct DeadlinePassed {};

// A user interrupt answered, then DeadlinePassed thrown if the time is up.
void check_interrupt_and_deadline();

#endif
