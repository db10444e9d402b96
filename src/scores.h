// The scores that order the paths of the splitting loop: the discounted
// digital probability and the signed running statistic of the grid digitals,
// the conditional probability of paying out, and the ladder's lift of it.
#ifndef CORVANE_SCORES_H
#define CORVANE_SCORES_H

#include "contract.h"

#include <algorithm>

// The score kinds, as the R interface names them.
enum class ScoreKind { probability = 1, statistic = 2, conditional = 3, ladder = 4 };

// ----- The conditional score's law of the variance --------------------------
// What column j's formulas take of the variance: the variance v per unit
// time, the standard deviation sd of the log-price over the time left, and
// the continuity correction's shift of a barrier's log.
struct ColumnLaw {
  double v, sd, shift;
};

// The model's part of the conditional score: the variance per unit time
// expected over the time left at each column, given the path's price and
// (where it varies with the path) its variance there. The model sets `at`,
// `varies` and what `at` reads; the rest is the contract's grid.
struct ScoreLaw {
  ColumnLaw (*at)(ScoreLaw const& law, Index j, double price, double variance_now) = nullptr;
  bool varies = false;         // with the path's variance at the column
  StepConstants steps;         // the model's step constants, for its own `at`
  double shift_factor = 0.0;   // the continuity correction's factor (0: continuous)
  double dt = 0.0;             // the simulation step
  Index every = 1;             // simulation steps per monitoring step
  std::vector<double> tau;     // the time left at each column
  // a variance that does not vary: per unit time, its sd over each column's
  // time left, and the correction's shift
  double variance = 0.0, shift = 0.0;
  std::vector<double> sd;
  // one that varies: mean + (variance_now - mean) * weight[j]
  double mean = 0.0;
  std::vector<double> weight;
};

inline ColumnLaw column_law(ScoreLaw const& law, Index j, double price, double variance_now) {
  return law.at(law, j, price, variance_now);
}

// ----- The conditional score -------------------------------------------------
// The probability of paying out given the state at each column (score kind
// 3), with its per-call constants: the watch, the model's bridges and law,
// and the statistic's own per-column constants (`moments`).
struct ConditionalScore {
  Watch watch;
  StepConstants bridges;
  ScoreLaw law;
  Index columns = 0;
  double mu = 0.0, dt = 0.0;
  std::vector<double> moments;
};

ConditionalScore conditional_score_setup(ModelParams const& m, Contract const& k);

// The conditional scores of one row (S, V, U at its column 0, `stride` between
// columns) from column `from` on into out[j * out_stride], `running` holding
// the running state through column from - 1 and ending as the last column's.
void conditional_score_row(ConditionalScore const& cs, double const* S, double const* V,
                           double const* U, Index stride, Index from, double& running,
                           double* out, Index out_stride);

// The running state of a row through column `upto` - 1.
double conditional_running_through(ConditionalScore const& cs, double const* S,
                                   double const* V, double const* U, Index stride,
                                   Index upto);

// A value that the score of one column is raised to (a ladder rung's score
// where the rung settles); lifts are given in ascending column order.
struct ScoreLift {
  Index column;
  double value;
};

// The running maximum of a row's conditional scores from column `from` on
// (best[0..from-1] given), with the scores of some columns raised by `lifts`.
void conditional_best_row(ConditionalScore const& cs, const double* S, const double* V,
                          const double* U, Index from, double* best, Index first_level,
                          std::vector<ScoreLift> const& lifts = std::vector<ScoreLift>());

// The normal tail's Mills bound Phi(-y) <= phi(y) / y, for an upper bound of
// a score of one or two such tails (second 0: one), the density taken at the
// first: widened by a relative 1e-9, above the rounding of both sides, and
// kept at least 1e-300, above what the scores' tails round to when the bound
// underflows.
inline double mills_bound(double density_at, double first, double second) {
  const double bound = density_at * (1.0 / first + (second > 0.0 ? 1.0 / second : 0.0));
  return std::max(bound * (1.0 + 1e-9), 1e-300);
}

const double inv_sqrt_2pi = 0.39894228040143267794;

// ----- Score plans -------------------------------------------------------------
// What every score of a path with `columns` columns needs; built once. Scores
// before column first_level are no levels (their running maximum starts
// there).
//
// A ladder's rungs (the contract at each strike) are watched with the
// contract's own running statistic unless the watch is continuous or the
// payment at hit (own_walks: each rung walks the path, as its crossings or
// their times depend on its barrier); a one-touch's running extreme crosses
// their barriers in crossing_order, nearest first.
struct Rungs {
  std::vector<Watch> watches;
  bool own_walks = false;
  std::vector<Index> crossing_order;  // one-touch only
};

struct ScorePlan {
  ScoreKind kind = ScoreKind::statistic;
  Index columns = 0;
  Index first_level = 0;
  double side = 1.0;
  Watch watch;                             // probability and statistic scores: the statistic
  std::vector<double> tau, discount, den;  // probability score only
  double mu = 0.0, log_strike = 0.0;
  ConditionalScore conditional;            // conditional score only
  Rungs rungs;                             // ladder score only: the rungs,
  std::vector<double> rung_score;          // and the last score of a path that pays each
};

// The probability (kind 1) or statistic (kind 2) score's plan for a grid
// digital whose statistic is watched at every one of `columns` columns, the
// probability score at volatility sigma for a price drifting at r - q.
// Refuses with a message what the probability score cannot take.
ScorePlan grid_score_plan(Index columns, Contract const& grid, ScoreKind kind, double r,
                          double sigma, double time, double q);

// The level that every paying path is sure to exceed: 1 for the conditional
// and ladder scores, the strike on the option's side for the statistic score,
// and for the probability score the score of a path whose statistic is the
// strike at the last column.
double default_target(ScorePlan const& plan, double strike);

// The plan of the conditional score.
ScorePlan conditional_plan(ModelParams const& m, Contract const& k);

// Scores one row of prices S (and variances V, else null; bridge uniforms U
// under continuous monitoring, else null) from column `from` on, writing the
// running maximum of its scores into best[from..columns-1] (best[0..from-1]
// given).
void score_row(ScorePlan const& plan, const double* S, const double* V, const double* U,
               Index from, double* best);

// The ladder score's best row (score kind 4, ladder.cpp).
void ladder_best_row(ScorePlan const& plan, const double* S, const double* V, const double* U,
                     Index from, double* best);

// The grid score of column j of one row alone: its statistic advanced from
// `running` by its price at x (scores.cpp; the core score function's column).
double grid_column_score(ScorePlan const& plan, double& running, const double* x, Index j);

#endif
