// The range statistic: whether the path has stayed strictly inside the strip
// (strike, upper), the double no-touch digital. Its running state is 0 while
// inside and 1 once out. The conditional score is 0 once out, else the
// probability of staying inside the strip for the time left (under discrete
// monitoring widened by the continuity correction).
#include "scores.h"

namespace range_statistic {

bool inside(Side side) { return side == Side::inside; }

bool never(Side) { return false; }

double start(Watch const&) { return 0.0; }

double see(Watch const& w, double running, double x) {
  if (running != 0.0) return running;
  return (x > w.strike && x < w.upper) ? 0.0 : 1.0;
}

double cross(Watch const& w, StepConstants const& bridges, double seen, const double* S,
             const double* V, const double* U, Index j, Index stride) {
  if (seen != 0.0) return seen;
  const double before = std::log(S[(j - 1) * stride]), after = std::log(S[j * stride]);
  const StepBridge bridge = bridges.kind->bridge(bridges, before, after, V, j, stride);
  const double p = step_exit(bridge, before, after, w.log_strike, w.log_upper);
  return U[j * stride] < p ? 1.0 : 0.0;
}

double value(Watch const&, double running, double, Index) { return running; }

bool pays(Watch const&, double running, double) { return running == 0.0; }

double bridge_probability(Watch const& w, double a, double b, double vh) {
  return bridge_exit(a, b, w.log_strike, w.log_upper, vh);
}

bool beyond(Watch const& w, double x) { return !(x > w.strike && x < w.upper); }

double conditional(ConditionalScore const& cs, Index j, double x, ColumnLaw const& law,
                   double running) {
  if (running != 0.0) return 0.0;
  if (j + 1 == cs.columns) return 1.0;
  const double lo = cs.watch.log_strike - law.shift, hi = cs.watch.log_upper + law.shift;
  return strip_survival(std::log(x) - lo, hi - lo, cs.mu - 0.5 * law.v, law.v, cs.law.tau[j]);
}

}  // namespace range_statistic

// Two barriers, which may be watched continuously, crossed in no one
// direction; paid if never out, never a one-touch; the conditional score with
// no bound; no most likely path, the event being a confinement.
extern const StatisticKind range_kind = {
    "range", false, true, true, 0,
    range_statistic::inside, range_statistic::never,
    range_statistic::start, range_statistic::see, range_statistic::cross, range_statistic::value,
    range_statistic::pays, nullptr, range_statistic::bridge_probability, range_statistic::beyond,
    nullptr, range_statistic::conditional, nullptr,
    nullptr};
