// Sensitivities by the likelihood-ratio method: what every model shares. Each
// model forms the scores of its own steps (its kind's path_scores); under
// continuous monitoring each step's crossing, decided by a uniform against
// the bridge's crossing probability, adds d/dvol of the log of that
// probability (or of its complement), differentiated numerically in the
// bridge's variance.
#include "sensitivity.h"

#include <cmath>
#include <limits>

SensitivityPlan sensitivity_plan(ModelParams const& m, Contract const& k) {
  SensitivityPlan plan;
  plan.model = m;
  plan.contract = k;
  plan.watch = make_watch(k);
  plan.steps = step_constants(m, k.maturity / k.steps);
  plan.dt = k.maturity / k.steps;
  return plan;
}

PathScores path_scores(SensitivityPlan const& plan, const double* S, const double* V,
                       const double* U, Index stride, Index settled) {
  PathScores out;
  if (settled == 0) return out;
  plan.model.kind->path_scores(plan, S, V, U, stride, settled, out);
  return out;
}

namespace {

// d/dvol of the log-probability of a continuous watch's decision in the
// step that ends at column j: crossed (for a range, out) through the bridge,
// or not.
double bridge_vol_score(Watch const& w, double vol, const double* S, Index j, Index stride,
                        bool crossed) {
  const double a = std::log(S[(j - 1) * stride]), b = std::log(S[j * stride]);
  auto log_probability = [&](double v) {
    const double vh = v * v * w.dt;
    const double p = w.statistic->bridge_probability(w, a, b, vh);
    return crossed ? std::log(p) : std::log1p(-p);
  };
  return derivative(log_probability, vol);
}

}  // namespace

// Each step until the first crossing adds the score of its decision; a step
// whose end point is beyond the barrier crossed for sure and adds nothing.
double bridge_scores(Watch const& w, StepConstants const& bridges, double vol, const double* S,
                     const double* V, const double* U, Index stride, Index settled) {
  double total = 0.0;
  StatisticKind const& statistic = *w.statistic;
  if (statistic.beyond(w, S[0])) return total;
  double running = advance_running(w, bridges, running_start(w), S, V, U, 0, stride);
  for (Index j = 1; j <= settled; ++j) {
    if (statistic.beyond(w, S[j * stride])) break;
    const double seen = statistic.see(w, running, S[j * stride]);
    running = statistic.cross(w, bridges, seen, S, V, U, j, stride);
    const bool crossed = !(running == seen) && !std::isnan(running);
    total += bridge_vol_score(w, vol, S, j, stride, crossed);
    if (crossed) break;
  }
  return total;
}

// ===== Accumulating =========================================================

void SensitivityTotals::add(PathScores const& s, double x, double time) {
  const double v[4] = {x * s.delta, x * s.gamma, x * s.volatility,
                       x * s.rate - x * time};
  for (int i = 0; i < 4; ++i) {
    sum[i] += v[i];
    sum_sq[i] += v[i] * v[i];
  }
}

void SensitivityTotals::add(SensitivityTotals const& other) {
  for (int i = 0; i < 4; ++i) {
    sum[i] += other.sum[i];
    sum_sq[i] += other.sum_sq[i];
  }
}
