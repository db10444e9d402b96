// The grid digitals' scores and the dispatch of a row's scoring. A score plan
// holds what every column's score needs; one element's score comes from the
// column's running statistic (the price, or its running average, maximum or
// minimum, formed by the contract's watch) and, for the probability score,
// the column's constants.
#include "scores.h"

#include <limits>

namespace {

// A grid digital's watch is discrete: it never takes a model's bridges.
const StepConstants no_bridges = StepConstants();

}  // namespace

ScorePlan grid_score_plan(Index columns, Contract const& grid, ScoreKind kind, double r,
                          double sigma, double time, double q) {
  if (time <= 0) Rcpp::stop("time must be > 0");
  if (kind == ScoreKind::probability && sigma <= 0) Rcpp::stop("sigma must be > 0 when funz == 1");
  if (kind == ScoreKind::probability && grid.strike <= 0) {
    Rcpp::stop("strike must be > 0 when funz == 1");
  }
  ScorePlan plan;
  plan.kind = kind;
  plan.columns = columns;
  plan.side = (grid.side == Side::above) ? 1.0 : -1.0;
  Contract watched = grid;  // at every column
  watched.maturity = time;
  watched.steps = static_cast<int>(columns - 1);
  watched.start_step = 0;
  watched.every = 1;
  watched.continuous = false;
  watched.at_hit = false;
  plan.watch = make_watch(watched);
  if (plan.kind == ScoreKind::probability) {
    plan.tau.resize(columns);
    plan.discount.resize(columns);
    plan.den.resize(columns);
    const double step = 1.0 / (252.0 * time);
    for (Index j = 0; j < columns; ++j) {
      plan.tau[j] = static_cast<double>(columns - j) * step;
      plan.discount[j] = std::exp(plan.tau[j] * (-r));
      plan.den[j] = std::sqrt(plan.tau[j] > 0.0 ? plan.tau[j] : 0.0) * sigma;
    }
    plan.mu = (r - q) - (0.5 * sigma) * sigma;
    plan.log_strike = std::log(grid.strike);
    for (Index j = 0; j < columns; ++j) {
      if (plan.den[j] == 0.0) Rcpp::stop("denominator is zero; adjust sigma or time/grid");
    }
  }
  return plan;
}

namespace {

// The last logarithm taken: a running maximum or minimum often stays the same
// for many columns, and log of the same value is the same value.
struct LogMemo {
  double y = std::numeric_limits<double>::quiet_NaN();
  double log_y = std::numeric_limits<double>::quiet_NaN();
};

inline double memo_log(LogMemo& memo, double y) {
  if (!(y == memo.y)) {
    memo.y = y;
    memo.log_y = std::log(y);
  }
  return memo.log_y;
}

// The score of column j from its statistic: the switch point of the score kinds.
inline double column_score(ScorePlan const& plan, double stat, Index j, LogMemo& memo) {
  if (plan.kind == ScoreKind::probability) {
    const double y = (stat < 1e-300) ? 1e-300 : stat;  // NaN stays NaN
    const double z =
        ((plan.mu * plan.tau[j] + (memo_log(memo, y) - plan.log_strike)) / plan.den[j]) *
        plan.side;
    return Rf_pnorm5(z, 0.0, 1.0, 1, 0) * plan.discount[j];
  }
  return stat * plan.side;
}

// The running state of a row through column j, advanced by its price there,
// and the statistic of that column.
inline double advance_statistic(Watch const& w, double& running, const double* S, Index j,
                                Index stride) {
  running = advance_running(w, no_bridges, running, S, nullptr, nullptr, j, stride);
  return running_statistic(w, running, S[j * stride], j);
}

}  // namespace

double default_target(ScorePlan const& plan, double strike) {
  if (plan.kind == ScoreKind::conditional || plan.kind == ScoreKind::ladder) return 1.0;
  LogMemo memo;
  return column_score(plan, strike, plan.columns - 1, memo);
}

double grid_column_score(ScorePlan const& plan, double& running, const double* x, Index j) {
  LogMemo memo;
  // column j of the row alone: its price at x whatever j (stride 0)
  const double statistic = advance_statistic(plan.watch, running, x, j, 0);
  return column_score(plan, statistic, j, memo);
}

void score_row(ScorePlan const& plan, const double* S, const double* V, const double* U,
               Index from, double* best) {
  if (plan.kind == ScoreKind::conditional) {
    conditional_best_row(plan.conditional, S, V, U, from, best, plan.first_level);
    return;
  }
  if (plan.kind == ScoreKind::ladder) {
    ladder_best_row(plan, S, V, U, from, best);
    return;
  }
  double running = running_start(plan.watch);
  for (Index j = 0; j < from; ++j) advance_statistic(plan.watch, running, S, j, 1);
  LogMemo memo;
  for (Index j = from; j < plan.columns; ++j) {
    const double score =
        column_score(plan, advance_statistic(plan.watch, running, S, j, 1), j, memo);
    // The row maximum so far, formed as the particle score is: a NaN first
    // column stays, a later NaN never replaces it.
    if (j < plan.first_level) {
      best[j] = -std::numeric_limits<double>::infinity();
    } else {
      best[j] = (j == plan.first_level || score > best[j - 1]) ? score : best[j - 1];
    }
  }
}
