// The watch of a contract: its running state along a path, what the path
// pays and when, watched at the grid dates or continuously through the
// model's bridges.
#include "contract.h"

bool valid_contract(Contract const& k) {
  StatisticKind const* s = k.statistic;
  if (!s || !s->takes_side(k.side)) return false;
  const bool grid = k.steps > 0 && k.start_step >= 0 && k.start_step < k.steps &&
                    k.every >= 1 && k.steps % k.every == 0 &&
                    (k.every == 1 || k.start_step == 0);
  return finite_above(k.strike, 0.0) && (!s->two_barriers || finite_above(k.upper, k.strike)) &&
         finite_above(k.maturity, 0.0) && grid && (!k.continuous || s->barrier) &&
         (!k.at_hit || one_touch(*s, k.side));
}

bool grid_digital(Contract const& k) {
  return k.statistic->grid_scored(k.side) && !k.continuous && !k.at_hit && k.every == 1;
}

Watch make_watch(Contract const& k) {
  Watch w;
  w.statistic = k.statistic;
  w.side = k.side;
  w.continuous = k.continuous;
  w.at_hit = k.at_hit;
  w.touch = one_touch(*k.statistic, k.side);
  w.strike = k.strike;
  w.upper = k.upper;
  w.log_strike = std::log(k.strike);
  w.log_upper = k.statistic->two_barriers ? std::log(k.upper) : 0.0;
  w.dt = k.maturity / k.steps;
  w.columns = static_cast<Index>(k.steps - k.start_step + 1);
  w.every = static_cast<Index>(k.every);
  w.monitored = (w.columns - 1) / w.every + 1;
  w.first_time = k.start_step * w.dt;
  return w;
}

bool pays_at_end(Watch const& w, double running, double last) {
  if (w.statistic->pays) return w.statistic->pays(w, running, last);
  const double statistic = running_statistic(w, running, last, w.columns - 1);
  return w.side == Side::above ? statistic > w.strike : statistic < w.strike;
}

namespace {

// The time from which a payment at hit in column j is discounted: the grid
// date under discrete monitoring, the middle of the step that crossed under
// continuous monitoring (the start when the path starts beyond the barrier).
inline double hit_time(Watch const& w, Index j) {
  if (!w.continuous || j == 0) return w.first_time + static_cast<double>(j) * w.dt;
  return w.first_time + (static_cast<double>(j) - 0.5) * w.dt;
}

}  // namespace

double last_date_margin(PathEvent const& e, std::vector<double> const& x,
                        std::vector<double>& dg) {
  const Index last = x.size() - 1;
  dg.assign(x.size(), 0.0);
  dg[last] = e.side;
  return e.side * (x[last] - e.level);
}

PathOutcome watch_path(Watch const& w, StepConstants const& bridges, const double* S,
                       const double* V, const double* U, Index stride) {
  double running = running_start(w);
  PathOutcome out;
  out.time = w.first_time + static_cast<double>(w.columns - 1) * w.dt;
  out.settled = w.columns - 1;
  const double last = S[(w.columns - 1) * stride];
  if (w.statistic->terminal) {  // the last price alone
    out.pays = pays_at_end(w, running, last);
    return out;
  }
  for (Index j = 0; j < w.columns; ++j) {
    running = advance_running(w, bridges, running, S, V, U, j, stride);
    if (settled_touch(w, running)) {
      out.pays = true;
      out.settled = j;
      if (w.at_hit) out.time = hit_time(w, j);
      return out;
    }
  }
  out.pays = pays_at_end(w, running, last);
  return out;
}
