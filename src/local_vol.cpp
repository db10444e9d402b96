// Local volatility: the price's variance a function of time and price,
// sigma^2(t, S), here Dupire's local variance of a fitted implied-volatility
// surface, evaluated once per call in R (R/local_vol.R) on a table of dates
// t_i = i t_step and log-prices x_j = x_start + j x_step (x = log(S / S0)),
// row i holding date t_i, and read here bilinearly (flat beyond the table).
//
// A step of dt from t is the log-Euler step at the local variance of its
// start, v = sigma^2(t, S_t): log S_{t+dt} = log S_t + (r - q - v / 2) dt +
// sqrt(v dt) Z. The steps are not exact: a finer grid simulates the model
// more closely.
#include "jumps.h"

#include <cmath>

namespace local_vol {

// ===== Parameters ==========================================================

const char* const parameter_names[] = {"x_start", "x_step", "x_points", "t_step", "t_points"};

struct Parameters {
  double x_start, x_step, x_points, t_step, t_points;
};

Parameters parameters(ModelParams const& m) {
  const double* p = m.parameter;
  return Parameters{p[0], p[1], p[2], p[3], p[4]};
}

bool whole_at_least_two(double x) { return R_finite(x) && x >= 2.0 && x == std::floor(x) && x < 1e8; }

bool valid(ModelParams const& m) {
  const Parameters p = parameters(m);
  if (!(R_finite(p.x_start) && finite_above(p.x_step, 0.0) && whole_at_least_two(p.x_points) &&
        finite_above(p.t_step, 0.0) && whole_at_least_two(p.t_points))) {
    return false;
  }
  if (!m.table || static_cast<double>(m.table_size) != p.x_points * p.t_points) return false;
  for (Index i = 0; i < m.table_size; ++i) {
    if (!finite_above(m.table[i], 0.0)) return false;
  }
  return true;
}

double no_variance(ModelParams const&) { return 0.0; }

// ===== The table =============================================================

struct Constants {
  const double* table;
  Index x_points, t_points;
  double x_start, x_step, t_step, log_spot, sqrt_dt;
};

void constants(ModelParams const& m, double dt, StepConstants& c) {
  const Parameters p = parameters(m);
  set_own_constants(c, Constants{m.table, static_cast<Index>(p.x_points),
                                 static_cast<Index>(p.t_points), p.x_start, p.x_step, p.t_step,
                                 std::log(m.spot), std::sqrt(dt)});
}

// Where a coordinate falls between two grid points: the lower one's index
// and the weight of the upper one, held at the ends (a NaN at the first).
struct Between {
  Index at;
  double weight;
  bool inside;
};

inline Between between(double position, Index points) {
  const double last = static_cast<double>(points - 1);
  if (!(position > 0.0)) return Between{0, 0.0, false};
  if (position >= last) return Between{points - 2, 1.0, false};
  const Index at = static_cast<Index>(position);
  return Between{at, position - static_cast<double>(at), true};
}

// A date's row of the table: the two rows about t and the weight of the later.
struct DateRow {
  const double* early;
  const double* late;
  double weight;
};

inline DateRow date_row(Constants const& k, double t) {
  const Between b = between(t / k.t_step, k.t_points);
  const double* early = k.table + b.at * k.x_points;
  return DateRow{early, early + k.x_points, b.weight};
}

// The local variance at log-price x (relative to the spot) on a date's row,
// and its derivative in x (0 beyond the table).
inline double row_variance(Constants const& k, DateRow const& r, double x, double* slope = nullptr) {
  const Between b = between((x - k.x_start) / k.x_step, k.x_points);
  const Index j = b.at;
  const double early = r.early[j] + b.weight * (r.early[j + 1] - r.early[j]);
  const double late = r.late[j] + b.weight * (r.late[j + 1] - r.late[j]);
  if (slope) {
    *slope = b.inside ? ((r.early[j + 1] - r.early[j]) * (1.0 - r.weight) +
                         (r.late[j + 1] - r.late[j]) * r.weight) / k.x_step
                      : 0.0;
  }
  return early + r.weight * (late - early);
}

// ===== Steps ===============================================================

void steps(StepConstants const& c, PathBlock const& b, Index rows, Index start, Index steps,
           StepDraws const& d, double*) {
  Constants const& k = own_constants<Constants>(c);
  for (Index s = 0; s < steps; ++s) {
    if (c.poll) check_interrupt_and_deadline();
    const DateRow r = date_row(k, static_cast<double>(start + s) * c.dt);
    const Index from = (start + s) * b.col_step, to = from + b.col_step;
    for (Index i = 0; i < rows; ++i) {
      const Index row = i * b.row_step;
      const double z = d.normal[0][s * rows + i];
      const double S = b.S[row + from];
      const double v = row_variance(k, r, std::log(S) - k.log_spot);
      b.S[row + to] = S * std::exp((c.mu - v / 2.0) * c.dt + std::sqrt(v) * k.sqrt_dt * z);
    }
  }
}

// The bridge of the step that ends at column j takes the local variance of
// the step's start, as the step does.
StepBridge bridge(StepConstants const& c, double log_before, double, const double*, Index j,
                  Index) {
  Constants const& k = own_constants<Constants>(c);
  const DateRow r = date_row(k, static_cast<double>(j - 1) * c.dt);
  return StepBridge{c.dt, row_variance(k, r, log_before - k.log_spot), 0.0, 0.0};
}

// ===== The conditional score's variance ======================================

// The probability of the event for a Brownian motion of the score's
// volatility (the surface's at the money at maturity, R/local_vol.R).
void score_law(ModelParams const& m, ScoreLaw& law) {
  jumps::whole_variance_law(law, m.score_volatility * m.score_volatility);
}

// ===== The most likely path ================================================

// dx = (mu - v(x) / 2) dt + sqrt(v(x) dt) z at the step's date t_k.
void step_partials(StepConstants const& c, Index step, double x, double, double price_z, double,
                   double, StepPartials& out) {
  Constants const& k = own_constants<Constants>(c);
  const DateRow r = date_row(k, static_cast<double>(step) * c.dt);
  double slope = 0.0;
  const double v = row_variance(k, r, x, &slope);
  const double root = std::sqrt(v);
  out = StepPartials();
  out.dx = (c.mu - v / 2.0) * c.dt + root * k.sqrt_dt * price_z;
  out.h_price = root * k.sqrt_dt;
  out.h_x = slope * (-c.dt / 2.0 + k.sqrt_dt * price_z / (2.0 * root));
}

}  // namespace local_vol

extern const ModelKind local_vol_model = {
    "local_vol",
    local_vol::parameter_names,
    5,                          // parameters: the table's grid
    false,                      // variance_state
    1,                          // normal_blocks: the price's
    0,                          // uniform_blocks
    0,                          // price_normal
    -1,                         // variance_normal: none
    false,                      // exact_steps: log-Euler
    0,                          // work_per_row
    local_vol::valid,           // valid
    local_vol::no_variance,     // start_variance
    local_vol::constants,       // constants
    local_vol::steps,           // steps
    local_vol::bridge,          // bridge
    local_vol::score_law,       // score_law
    nullptr,                    // path_scores: refused (R/local_vol.R)
    local_vol::step_partials,   // step_partials
    nullptr,                    // price_step_law: no variance path to condition on
    nullptr,                    // step_jumps: no jumps
};
