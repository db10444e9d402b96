// The extreme statistics: the running maximum and the running minimum of the
// monitored prices. Beyond the strike on the side their barrier is crossed
// towards (a maximum above, a minimum below) they are one-touch digitals,
// settled once the barrier is crossed; on the other side no-touch digitals,
// paid if it never is. Both are written once, for the direction d in which
// the barrier is crossed: +1 for the maximum, -1 for the minimum, whose
// formulas are the maximum's of the negated log-price.
//
// The conditional score is 1 once the running extreme is strictly beyond
// the strike (a no-touch: 0), else the probability that the continuous path
// crosses, within the time left, the strike; under discrete monitoring the
// strike shifted by exp(+-0.5826 sigma sqrt(dt)), the continuity correction
// that makes the continuous crossing probability stand for monitoring at the
// remaining grid dates.
#include "scores.h"

namespace extreme_statistic {

// x as seen in the direction d (exact: a sign change).
template <int d>
inline double toward(double x) {
  return d > 0 ? x : -x;
}

template <int d>
bool one_touch_side(Side side) {
  return static_cast<int>(side) == d;
}

template <int d>
double start(Watch const&) {
  return toward<d>(-infinity);
}

// A strict comparison never takes a NaN.
template <int d>
double see(Watch const&, double running, double x) {
  return toward<d>(x) > toward<d>(running) ? x : running;
}

template <int d>
double cross(Watch const& w, StepConstants const& bridges, double seen, const double* S,
             const double* V, const double* U, Index j, Index stride) {
  if (toward<d>(seen) > toward<d>(w.strike)) return seen;
  const double before = std::log(S[(j - 1) * stride]), after = std::log(S[j * stride]);
  const StepBridge bridge = bridges.kind->bridge(bridges, before, after, V, j, stride);
  const double p =
      step_crossing(bridge, d, toward<d>(before), toward<d>(after), toward<d>(w.log_strike));
  return U[j * stride] < p ? toward<d>(infinity) : seen;
}

double value(Watch const&, double running, double, Index) { return running; }

template <int d>
bool crossed(Watch const& w, double running) {
  return toward<d>(running) > toward<d>(w.strike);
}

template <int d>
double bridge_probability(Watch const& w, double a, double b, double vh) {
  return bridge_crossing_up(toward<d>(a), toward<d>(b), toward<d>(w.log_strike), vh);
}

template <int d>
bool beyond(Watch const& w, double x) {
  return !(toward<d>(x) < toward<d>(w.strike));
}

// ===== The conditional score ===============================================

// The log distance b > 0 of the price x from its (shifted) barrier and the
// drift nu of the log-price towards it.
struct Approach {
  double b, nu;
};

template <int d>
inline Approach approach(ConditionalScore const& cs, double x, ColumnLaw const& law) {
  return Approach{toward<d>(cs.watch.log_strike + toward<d>(law.shift) - std::log(x)),
                  toward<d>(cs.mu - 0.5 * law.v)};
}

template <int d>
double conditional(ConditionalScore const& cs, Index j, double x, ColumnLaw const& law,
                   double running) {
  const Watch& w = cs.watch;
  const bool last = (j + 1 == cs.columns);
  if (w.touch) {
    if (toward<d>(running) > toward<d>(w.strike)) return 1.0;
    if (last) return 0.0;
  } else {
    if (!(toward<d>(running) < toward<d>(w.strike))) return 0.0;
    if (last) return 1.0;
  }
  const Approach a = approach<d>(cs, x, law);
  const double crossing = crossing_probability(a.b, a.nu, law.v, law.sd, cs.law.tau[j]);
  return w.touch ? crossing : 1.0 - crossing;
}

// A one-touch away from its barrier: the crossing probability's two normal
// tails, bounded by one exponential through the identity
// exp(2 nu b / v) phi(x2) = phi(x1).
template <int d>
double conditional_bound(ConditionalScore const& cs, Index j, double x, ColumnLaw const& law,
                         double running) {
  const Watch& w = cs.watch;
  if (!w.touch || toward<d>(running) > toward<d>(w.strike)) return 1.0;
  const double tau = cs.law.tau[j];
  const Approach a = approach<d>(cs, x, law);
  const double x1 = (a.b - a.nu * tau) / law.sd, x2 = (a.b + a.nu * tau) / law.sd;
  if (!(x1 > 1.0 && x2 > 1.0)) return 1.0;
  return mills_bound(inv_sqrt_2pi * std::exp(-0.5 * x1 * x1), x1, x2);
}

// The kind of the extreme in direction d.
template <int d>
constexpr StatisticKind kind(const char* name) {
  // one barrier, which may be watched continuously; the grid scores take the
  // one-touch; paid beyond the strike; the event at the hitting date
  return StatisticKind{name, false, false, true, d,
                       above_or_below, one_touch_side<d>,
                       start<d>, see<d>, cross<d>, value,
                       nullptr, crossed<d>, bridge_probability<d>, beyond<d>,
                       nullptr, conditional<d>, conditional_bound<d>,
                       last_date_margin};
}

}  // namespace extreme_statistic

extern const StatisticKind maximum_kind = extreme_statistic::kind<1>("maximum");
extern const StatisticKind minimum_kind = extreme_statistic::kind<-1>("minimum");
