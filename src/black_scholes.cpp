// The Black-Scholes model: the log-price a Brownian motion with drift
// r - q - sigma^2 / 2 and volatility sigma, simulated by exact log-normal
// steps, so a step of any size is exact.
#include "scores.h"
#include "sensitivity.h"

namespace black_scholes {

// ===== Parameters ==========================================================

const char* const parameter_names[] = {"sigma"};

struct Parameters {
  double sigma;
};

Parameters parameters(ModelParams const& m) { return Parameters{m.parameter[0]}; }

bool valid(ModelParams const& m) { return finite_above(parameters(m).sigma, 0.0); }

double no_variance(ModelParams const&) { return 0.0; }

// ===== Steps ===============================================================

// One step of the log-price: drift + vol * Z; the bridge's variance per
// unit time is sigma^2.
struct Constants {
  double drift, vol, sigma2;
};

void constants(ModelParams const& m, double dt, StepConstants& c) {
  const double sigma = parameters(m).sigma;
  set_own_constants(c, Constants{(c.mu - sigma * sigma / 2.0) * dt, sigma * std::sqrt(dt),
                                 sigma * sigma});
}

// Column start + k + 1 is S(i, start) * exp(L_k), with L_k the running sum of
// the row's log-increments, one running sum per row in `log_sum`.
void steps(StepConstants const& c, PathBlock const& b, Index rows, Index start, Index steps,
           StepDraws const& d, double* log_sum) {
  Constants const& k = own_constants<Constants>(c);
  for (Index i = 0; i < rows; ++i) log_sum[i] = 0.0;
  for (Index s = 0; s < steps; ++s) {
    if (c.poll) check_interrupt_and_deadline();
    const Index to = (start + s + 1) * b.col_step;
    for (Index i = 0; i < rows; ++i) {
      const double z = d.normal[0][s * rows + i];
      log_sum[i] += k.drift + k.vol * z;
      b.S[i * b.row_step + to] = b.S[i * b.row_step + start * b.col_step] * std::exp(log_sum[i]);
    }
  }
}

// The exact bridge: a constant variance.
StepBridge bridge(StepConstants const& c, double, double, const double*, Index, Index) {
  return StepBridge{c.dt, own_constants<Constants>(c).sigma2, 0.0, 0.0};
}

// ===== The conditional score's variance ======================================

ColumnLaw constant_law(ScoreLaw const& law, Index j, double, double) {
  return ColumnLaw{law.variance, law.sd[j], law.shift};
}

void score_law(ModelParams const& m, ScoreLaw& law) {
  const double sigma = parameters(m).sigma;
  law.at = constant_law;
  law.varies = false;
  law.variance = sigma * sigma;
  law.sd.resize(law.tau.size());
  for (Index j = 0; j < law.tau.size(); ++j) law.sd[j] = std::sqrt(law.variance * law.tau[j]);
  // the continuity correction takes the monitoring step
  law.shift = law.shift_factor * std::sqrt(law.variance * (law.dt * static_cast<double>(law.every)));
}

// ===== Sensitivities =======================================================
// Step k of length dt: X_k - X_{k-1} = m dt + s Z_k with m = r - q -
// sigma^2 / 2 and s = sigma sqrt(dt). The spot enters the first step only:
// d log p / dS0 = Z_1 / (S0 s), and the second derivative of p over p is
// ((Z_1^2 - 1) / s^2 - Z_1 / s) / S0^2. Each step gives d log p / dsigma =
// (Z^2 - 1) / sigma - Z sqrt(dt) and d log p / dr = Z sqrt(dt) / sigma. A
// terminal digital depends on the last price alone, whose density is that of
// one step to maturity: its scores are far less noisy than the first step's
// and the sum over all steps. Under continuous monitoring each bridge
// decision adds its own score in sigma.
void path_scores(SensitivityPlan const& plan, const double* S, const double* V,
                 const double* U, Index stride, Index settled, PathScores& out) {
  const ModelParams& m = plan.model;
  const StepConstants& c = plan.steps;
  const double sigma = parameters(m).sigma;
  const bool terminal = plan.watch.statistic->terminal;
  const Index last = plan.watch.columns - 1;
  const double h = terminal ? plan.dt * static_cast<double>(last) : plan.dt;
  const double s = sigma * std::sqrt(h);
  const double mdt = (c.mu - sigma * sigma / 2.0) * h;
  const Index through = terminal ? 1 : settled;
  for (Index k = 1; k <= through; ++k) {
    const double from = terminal ? S[0] : S[(k - 1) * stride];
    const double to = terminal ? S[last * stride] : S[k * stride];
    const double Z = (std::log(to / from) - mdt) / s;
    if (k == 1) {
      out.delta = Z / (m.spot * s);
      out.gamma = ((Z * Z - 1.0) / (s * s) - Z / s) / (m.spot * m.spot);
    }
    out.volatility += (Z * Z - 1.0) / sigma - Z * std::sqrt(h);
    out.rate += Z * std::sqrt(h) / sigma;
  }
  if (plan.watch.continuous && U) {
    out.volatility += bridge_scores(plan.watch, c, sigma, S, V, U, stride, settled);
  }
}

// ===== The most likely path ================================================

void step_partials(StepConstants const& c, Index, double, double, double price_z, double, double,
                   StepPartials& out) {
  Constants const& k = own_constants<Constants>(c);
  out = StepPartials();
  out.dx = k.drift + k.vol * price_z;
  out.h_price = k.vol;
}

}  // namespace black_scholes

extern const ModelKind black_scholes_model = {
    "black_scholes",
    black_scholes::parameter_names,
    1,                               // parameters
    false,                           // variance_state
    1,                               // normal_blocks: the price's
    0,                               // uniform_blocks
    0,                               // price_normal
    -1,                              // variance_normal: none
    true,                            // exact_steps
    1,                               // work_per_row: a running log-sum
    black_scholes::valid,            // valid
    black_scholes::no_variance,      // start_variance
    black_scholes::constants,        // constants
    black_scholes::steps,            // steps
    black_scholes::bridge,           // bridge
    black_scholes::score_law,        // score_law
    black_scholes::path_scores,      // path_scores
    black_scholes::step_partials,    // step_partials
    nullptr,                         // price_step_law: no variance path to condition on
    nullptr,                         // step_jumps: no jumps
};
