// The terminal statistic: the price at maturity, above or below the strike.
// Its conditional score is the digital probability Phi(+-d2) over the time
// left (exact under Black-Scholes).
#include "scores.h"

namespace terminal_statistic {

double start(Watch const&) { return 0.0; }

double see(Watch const&, double running, double) { return running; }

double value(Watch const&, double, double last, Index) { return last; }

double conditional(ConditionalScore const& cs, Index j, double x, ColumnLaw const& law,
                   double) {
  const Watch& w = cs.watch;
  const bool above = (w.side == Side::above);
  if (j + 1 == cs.columns) return (above ? x > w.strike : x < w.strike) ? 1.0 : 0.0;
  const double z = (std::log(x) - w.log_strike + (cs.mu - 0.5 * law.v) * cs.law.tau[j]) / law.sd;
  return normal_cdf(above ? z : -z);
}

// Away from the strike the score is one normal tail.
double conditional_bound(ConditionalScore const& cs, Index j, double x, ColumnLaw const& law,
                         double) {
  const Watch& w = cs.watch;
  const double z = (std::log(x) - w.log_strike + (cs.mu - 0.5 * law.v) * cs.law.tau[j]) / law.sd;
  const double y = (w.side == Side::above) ? -z : z;  // the score is Phi(-y)
  if (!(y > 1.0)) return 1.0;
  return mills_bound(inv_sqrt_2pi * std::exp(-0.5 * y * y), y, 0.0);
}

}  // namespace terminal_statistic

// The last price alone decides; the event at maturity.
extern const StatisticKind terminal_kind = strike_statistic(
    "terminal", true, terminal_statistic::start, terminal_statistic::see,
    terminal_statistic::value, nullptr, terminal_statistic::conditional,
    terminal_statistic::conditional_bound, last_date_margin);
