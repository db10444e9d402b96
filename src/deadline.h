// The time limit of a run, and the file that calls it off. A routine given
// either stops at the first check after its time has passed or the file has
// appeared, at the points where its loops answer a user interrupt, and
// reports what it has done: the sampling loops the paths finished so far,
// the splitting loop that it stopped with no estimate. The same scope
// carries the R function, if any, that the loops report their progress to.
#ifndef CORVANE_DEADLINE_H
#define CORVANE_DEADLINE_H

#include <Rcpp.h>

#include <chrono>
#include <initializer_list>
#include <string>

// The limit of the running routine for the scope's lifetime: `seconds` from
// now (none when infinite), and `stop_file` (none when empty), whose
// appearance stops the run as its time would: the mark of a call that was
// abandoned (interrupted, or ended by an error) while this run went on in
// another process. The routine's own scope is the only one; an inner one
// would replace the limit until it ends.
struct RunLimit {
  bool timed = false;
  std::chrono::steady_clock::time_point at;
  std::string stop_file;
  std::chrono::steady_clock::time_point file_checked;
  bool file_seen = false;
  SEXP progress = nullptr;  // the R function given the reports; null: none
  std::chrono::steady_clock::time_point progress_due;
};

class DeadlineScope {
 public:
  // `progress`: an R function of one numeric vector, or null or R_NilValue
  // for none (the caller keeps it protected for the scope's lifetime).
  DeadlineScope(double seconds, std::string const& stop_file, SEXP progress = nullptr);
  ~DeadlineScope();
  DeadlineScope(DeadlineScope const&) = delete;
  DeadlineScope& operator=(DeadlineScope const&) = delete;

 private:
  RunLimit before_;
};

// Whether the running routine's time is up or its call abandoned (never
// without a limit).
bool deadline_passed();

// What a check throws once the time is up; the loop that can stop with what
// it has catches it, else the routine does.
struct DeadlinePassed {};

// A user interrupt answered, then DeadlinePassed thrown if the time is up.
void check_interrupt_and_deadline();

// Reports how far the running routine has come, as numbers that its R
// function reads (the paths done and planned, or a splitting iteration and
// its level): at most every 0.2 s, and not at all without a function, so a
// loop may call it at every block or iteration boundary. Only on R's thread,
// outside parallel regions. The function cannot move the routine's draws:
// R's generator state is put back as it was after the call.
void report_progress(std::initializer_list<double> values);

#endif
