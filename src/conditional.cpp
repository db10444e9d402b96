// The conditional score (score kind 3): the probability of paying out given
// the state at a grid time.
//
// Column j of a path started at grid index start_step is grid index
// start_step + j, with L_j = steps - start_step - j steps of dt = maturity /
// steps still to come (tau_j = L_j dt). The score of a row at column j is the
// probability, not discounted, that the payoff is 1 given the price, the
// model's state and the running state at column j, for a price drifting at
// mu = r - q: the statistic gives the formula (terminal.cpp, average.cpp,
// extreme.cpp, range.cpp), the model the variance it takes (its score law:
// the constant variance, or the variance expected over the time left given
// the path's). At the last column the score is the payoff itself, 1 or 0, so
// with target 1 the final population's event {score = 1} contains the
// payoff's. The score only orders paths: its approximations change the
// estimator's variance, never its expectation.
#include "scores.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Broadie-Glasserman-Kou constant: -zeta(1/2) / sqrt(2 pi).
const double monitoring_shift = 0.5826;

// An upper bound of the score at column j, far cheaper than the score where
// it is not simply 1 (every score is a probability, at most 1).
inline double conditional_score_bound(ConditionalScore const& cs, Index j, double x,
                                      ColumnLaw const& law, double running) {
  if (j + 1 == cs.columns || !cs.watch.statistic->conditional_bound) return 1.0;
  return cs.watch.statistic->conditional_bound(cs, j, x, law, running);
}

inline double variance_at(ConditionalScore const& cs, const double* V, Index j, Index stride) {
  return cs.law.varies ? V[j * stride] : 0.0;
}

}  // namespace

ConditionalScore conditional_score_setup(ModelParams const& m, Contract const& k) {
  ConditionalScore cs;
  cs.watch = make_watch(k);
  cs.bridges = step_constants(m, k.maturity / k.steps);
  cs.columns = static_cast<Index>(k.steps - k.start_step + 1);
  cs.mu = m.rate - m.dividend;
  cs.dt = k.maturity / k.steps;
  ScoreLaw& law = cs.law;
  law.steps = cs.bridges;
  law.shift_factor = k.continuous ? 0.0 : monitoring_shift;
  law.dt = cs.dt;
  law.every = static_cast<Index>(k.every);
  law.tau.resize(cs.columns);
  for (Index j = 0; j < cs.columns; ++j) {
    law.tau[j] = static_cast<double>(k.steps - k.start_step - static_cast<int>(j)) * cs.dt;
  }
  m.kind->score_law(m, law);
  if (k.statistic->conditional_setup) k.statistic->conditional_setup(cs);
  return cs;
}

// ===== Rows ================================================================

// Scores one row from column `from` to the last: S, V and U point at the
// row's column 0 (V unused unless the variance varies, U unless watched
// continuously) with `stride` between columns, `running` holds the running
// state through column from - 1 (the start value when from is 0) and ends
// as that of the last column; score j goes to out[j * out_stride].
void conditional_score_row(ConditionalScore const& cs, double const* S, double const* V,
                           double const* U, Index stride, Index from, double& running,
                           double* out, Index out_stride) {
  StatisticKind const& statistic = *cs.watch.statistic;
  for (Index j = from; j < cs.columns; ++j) {
    const double x = S[j * stride];
    running = advance_running(cs.watch, cs.bridges, running, S, V, U, j, stride);
    const ColumnLaw law = column_law(cs.law, j, x, variance_at(cs, V, j, stride));
    out[j * out_stride] = statistic.conditional(cs, j, x, law, running);
  }
}

double conditional_running_through(ConditionalScore const& cs, double const* S,
                                   double const* V, double const* U, Index stride,
                                   Index upto) {
  double running = running_start(cs.watch);
  for (Index j = 0; j < upto; ++j) {
    running = advance_running(cs.watch, cs.bridges, running, S, V, U, j, stride);
  }
  return running;
}

ScorePlan conditional_plan(ModelParams const& m, Contract const& k) {
  ScorePlan plan;
  plan.kind = ScoreKind::conditional;
  plan.columns = static_cast<Index>(k.steps - k.start_step + 1);
  plan.conditional = conditional_score_setup(m, k);
  return plan;
}

// The running maximum of the scores, each raised by the lifts of its column,
// formed as the particle score is; columns before first_level are no levels.
// A column whose score's bound is at most the maximum so far cannot raise it,
// so its score is not computed (only its lifts can): the maxima are those of
// every score computed.
void conditional_best_row(ConditionalScore const& cs, const double* S, const double* V,
                          const double* U, Index from, double* best, Index first_level,
                          std::vector<ScoreLift> const& lifts) {
  StatisticKind const& statistic = *cs.watch.statistic;
  const double below_all = -std::numeric_limits<double>::infinity();
  double running = conditional_running_through(cs, S, V, U, 1, from);
  auto lift = lifts.begin();
  for (Index j = from; j < cs.columns; ++j) {
    const double x = S[j];
    running = advance_running(cs.watch, cs.bridges, running, S, V, U, j, 1);
    const ColumnLaw law = column_law(cs.law, j, x, variance_at(cs, V, j, 1));
    const bool bounded =
        j > first_level && conditional_score_bound(cs, j, x, law, running) <= best[j - 1];
    double value = bounded ? below_all : statistic.conditional(cs, j, x, law, running);
    for (; lift != lifts.end() && lift->column == j; ++lift) {
      if (lift->value > value) value = lift->value;
    }
    if (j < first_level) {
      best[j] = below_all;
    } else {
      best[j] = (j == first_level || value > best[j - 1]) ? value : best[j - 1];
    }
  }
}
