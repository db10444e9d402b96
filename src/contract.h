// A contract as the rest of the library sees it: the statistic of the path
// (a kind: a small table of the statistic's functions, one per statistic in
// a file of its own and listed in statistics.cpp), the side of its barrier,
// the barriers, the monitoring and the payment. The watch of a path, its
// settlement and the conditional score ask the statistic; none of them asks
// which statistic it holds.
#ifndef CORVANE_CONTRACT_H
#define CORVANE_CONTRACT_H

#include "model.h"

#include <limits>

struct StatisticKind;
struct ConditionalScore;
struct ColumnLaw;

// Where the statistic must end: above or below the strike, or (a range)
// inside (strike, upper).
enum class Side { above = 1, below = -1, inside = 0 };

// A contract on the simulation grid of `steps` steps over [0, maturity],
// paths starting at grid index start_step, watched at every `every`-th grid
// date (the monitoring dates; steps a multiple of every) or continuously,
// paid at maturity or, a one-touch, at hit.
struct Contract {
  const StatisticKind* statistic = nullptr;
  Side side = Side::above;
  double strike = 0.0, upper = 0.0, maturity = 1.0;
  int steps = 1, start_step = 0, every = 1;
  bool continuous = false, at_hit = false;
};

// How a contract watches a path: its statistic and side, its barriers, the
// grid, and whether it is a one-touch (settled once its barrier is crossed).
struct Watch {
  const StatisticKind* statistic = nullptr;
  Side side = Side::above;
  bool continuous = false, at_hit = false, touch = false;
  double strike = 0.0, upper = 0.0, log_strike = 0.0, log_upper = 0.0;
  double dt = 0.0, first_time = 0.0;
  Index columns = 0;
  Index every = 1;      // columns per monitoring step (discrete monitoring)
  Index monitored = 0;  // monitoring dates, the start included
};

// The event of a most likely path: side * (G - level) >= 0 for a statistic
// G of the log-path relative to the spot, level the log of the strike over
// the spot.
struct PathEvent {
  double side, level;
};

// What a statistic states about itself. `running` is the state a path's walk
// carries from column to column: the statistic's own (a sum, an extreme, a
// range's 0 inside and 1 once out). Functions a statistic does not need are
// null. A statistic's file writes its kind as an aggregate, a line for each
// group of fields below.
struct StatisticKind {
  const char* name;     // as the compiled contract list names it
  bool terminal;        // the last price alone decides the payoff
  bool two_barriers;    // a range: inside (strike, upper)
  bool barrier;         // may be watched continuously
  int direction;        // +1 (-1): its barrier is crossed upwards (downwards); 0: none
  // the sides it takes, and those the probability and statistic scores take
  bool (*takes_side)(Side side);
  bool (*grid_scored)(Side side);
  // the running state before column 0
  double (*start)(Watch const& w);
  // the state after the price x of a monitoring date
  double (*see)(Watch const& w, double running, double x);
  // the state after a continuous watch's bridge over the step that ends at
  // column j > 0, decided by the bridge uniform U[j]: the crossing
  // probability of the bridge of the log-price between the step's ends,
  // with the variance the model's bridge takes (null: not a barrier)
  double (*cross)(Watch const& w, StepConstants const& bridges, double seen, const double* S,
                  const double* V, const double* U, Index j, Index stride);
  // the statistic at column j (running: the state through j)
  double (*value)(Watch const& w, double running, double last, Index j);
  // whether the final state pays (null: the statistic beyond the strike on
  // the contract's side)
  bool (*pays)(Watch const& w, double running, double last);
  // whether a one-touch's state has crossed its barrier
  bool (*crossed)(Watch const& w, double running);
  // the probability, at the bridge variance vh, that the bridge of the
  // log-price from a to b crosses a barrier (the sensitivities' bridge scores)
  double (*bridge_probability)(Watch const& w, double a, double b, double vh);
  // whether price x is at or beyond a barrier
  bool (*beyond)(Watch const& w, double x);
  // the conditional score's per-call constants (null: none), its score at
  // column j and an upper bound of it, far cheaper (null: 1)
  void (*conditional_setup)(ConditionalScore& cs);
  double (*conditional)(ConditionalScore const& cs, Index j, double x, ColumnLaw const& law,
                        double running);
  double (*conditional_bound)(ConditionalScore const& cs, Index j, double x,
                              ColumnLaw const& law, double running);
  // the most likely path's event: the margin of the log-path x (dates 0 to
  // its last, relative to the spot) at its last date, with its derivatives in
  // x into dg (a one-touch's date is searched); null where the event is a
  // confinement, which no displacement of the path reaches
  double (*event_margin)(PathEvent const& e, std::vector<double> const& x,
                         std::vector<double>& dg);
};

// The sides of a statistic of one strike.
inline bool above_or_below(Side side) { return side != Side::inside; }

// The kind of a statistic of one strike watched at the monitoring dates only,
// with no barrier to cross, paid beyond the strike, on either side, both of
// which the grid scores take.
constexpr StatisticKind strike_statistic(
    const char* name, bool terminal, double (*start)(Watch const&),
    double (*see)(Watch const&, double, double),
    double (*value)(Watch const&, double, double, Index),
    void (*conditional_setup)(ConditionalScore&),
    double (*conditional)(ConditionalScore const&, Index, double, ColumnLaw const&, double),
    double (*conditional_bound)(ConditionalScore const&, Index, double, ColumnLaw const&, double),
    double (*event_margin)(PathEvent const&, std::vector<double> const&, std::vector<double>&)) {
  return StatisticKind{name,          terminal,          false,       false,
                       0,             above_or_below,    above_or_below, start,
                       see,           nullptr,           value,       nullptr,
                       nullptr,       nullptr,           nullptr,     conditional_setup,
                       conditional,   conditional_bound, event_margin};
}

// The statistic of the compiled contract list's name, or null (statistics.cpp).
const StatisticKind* find_statistic(const char* name);

bool valid_contract(Contract const& k);

// Whether the contract is one that the probability and statistic scores
// price: watched at every grid date and paid at maturity.
bool grid_digital(Contract const& k);

Watch make_watch(Contract const& k);

inline bool one_touch(StatisticKind const& s, Side side) {
  return s.direction != 0 && static_cast<int>(side) == s.direction;
}

// Whether column j is a monitoring date: every column under continuous
// monitoring, every `every`-th under discrete.
inline bool monitoring_date(Watch const& w, Index j) {
  return w.every == 1 || w.continuous || j % w.every == 0;
}

// The running state through column j of a path whose prices, variances
// (models with a variance state) and bridge uniforms (continuous monitoring)
// are at j * stride: the price of column j seen at a monitoring date, and
// under continuous monitoring the crossing within the step before j through
// the model's bridges. Inline, as every path-step of the watch takes it.
inline double advance_running(Watch const& w, StepConstants const& bridges, double running,
                              const double* S, const double* V, const double* U, Index j,
                              Index stride) {
  const double seen = monitoring_date(w, j) ? w.statistic->see(w, running, S[j * stride]) : running;
  if (!w.continuous || j == 0) return seen;
  return w.statistic->cross(w, bridges, seen, S, V, U, j, stride);
}

inline double running_start(Watch const& w) { return w.statistic->start(w); }

inline double running_statistic(Watch const& w, double running, double last, Index j) {
  return w.statistic->value(w, running, last, j);
}

// Whether a one-touch's running state has crossed its barrier.
inline bool settled_touch(Watch const& w, double running) {
  return w.touch && w.statistic->crossed(w, running);
}

// Whether the contract pays from its final running state and last price.
bool pays_at_end(Watch const& w, double running, double last);

// What a path pays (1 or 0), the time its payment is discounted from, and
// the number of steps whose draws settle it (for a one-touch, the steps up
// to its crossing).
struct PathOutcome {
  bool pays = false;
  double time = 0.0;
  Index settled = 0;
};

PathOutcome watch_path(Watch const& w, StepConstants const& bridges, const double* S,
                       const double* V, const double* U, Index stride);

// The event margin of the log-price at the last date.
double last_date_margin(PathEvent const& e, std::vector<double> const& x, std::vector<double>& dg);

// ----- Barrier probabilities (barrier.cpp) -----------------------------------
// Crossing probability of a Brownian bridge from a to b, with variance vh
// over the step, of a level c above both; and of leaving the strip (lo, hi).
double bridge_crossing_up(double a, double b, double c, double vh);
double bridge_exit(double a, double b, double lo, double hi, double vh);

// The same for a model's step bridge (model.h): from a to b with the level c
// above both, all three taken in the direction the barrier is crossed
// (d = -1: negated, the bridge oriented alike); and of leaving (lo, hi).
double step_crossing(StepBridge const& bridge, int d, double a, double b, double c);
double step_exit(StepBridge const& bridge, double a, double b, double lo, double hi);

// Probability that a log-price with drift nu and variance v per unit time,
// now b > 0 below a barrier, reaches it within tau (sd = sqrt(v tau)).
double crossing_probability(double b, double nu, double v, double sd, double tau);

// Probability that a log-price with drift nu and variance v per unit time,
// y above the lower edge of a strip of width d, stays inside for tau.
double strip_survival(double y, double d, double nu, double v, double tau);

const double infinity = std::numeric_limits<double>::infinity();

#endif
