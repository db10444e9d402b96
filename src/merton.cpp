// Merton's jump-diffusion: the log-price a Brownian motion with volatility
// sigma plus a compound Poisson process of intensity lambda whose jumps are
// normal, N(jump_mean, jump_sd^2), with the compensator in the drift so that
// the price drifts at r - q: the log-price drifts at r - q - sigma^2 / 2 -
// lambda kappa, kappa = E[e^J] - 1 = exp(jump_mean + jump_sd^2 / 2) - 1.
//
// A step of dt is exact: its jump count N is Poisson(lambda dt), drawn from
// the step's uniform by the inverse distribution function, and given N the
// sum of its log-jumps is normal, N jump_mean + sqrt(N) jump_sd Zj, drawn
// from the step's second normal. A finer grid simulates the same model.
#include "jumps.h"

namespace merton {

// ===== Parameters ==========================================================

const char* const parameter_names[] = {"sigma", "intensity", "jump_mean", "jump_sd"};

struct Parameters {
  double sigma, intensity, jump_mean, jump_sd;
};

Parameters parameters(ModelParams const& m) {
  const double* p = m.parameter;
  return Parameters{p[0], p[1], p[2], p[3]};
}

bool valid(ModelParams const& m) {
  const Parameters p = parameters(m);
  return finite_above(p.sigma, 0.0) && R_finite(p.intensity) && p.intensity >= 0 &&
         R_finite(p.jump_mean) && R_finite(p.jump_sd) && p.jump_sd >= 0 &&
         R_finite(std::expm1(p.jump_mean + p.jump_sd * p.jump_sd / 2.0));
}

double no_variance(ModelParams const&) { return 0.0; }

// The variance per unit time of the log-price: the diffusion's and the
// jumps' second moment times their intensity.
double total_variance(Parameters const& p) {
  return p.sigma * p.sigma + p.intensity * (p.jump_mean * p.jump_mean + p.jump_sd * p.jump_sd);
}

// ===== Steps ===============================================================

// One step of the log-price: drift + vol Z + N jump_mean + sqrt(N) jump_sd Zj
// with N = F^{-1}(U) for F the Poisson(lambda dt) distribution function,
// whose first term is exp(-lambda dt); the bridge's variance per unit time
// is the diffusion's, sigma^2.
struct Constants {
  double drift, vol, sigma2, mean_count, no_jump, jump_mean, jump_sd;
};

void constants(ModelParams const& m, double dt, StepConstants& c) {
  const Parameters p = parameters(m);
  const double compensator = p.intensity * std::expm1(p.jump_mean + p.jump_sd * p.jump_sd / 2.0);
  const double mean_count = p.intensity * dt;
  set_own_constants(c, Constants{(c.mu - p.sigma * p.sigma / 2.0 - compensator) * dt,
                                 p.sigma * std::sqrt(dt), p.sigma * p.sigma, mean_count,
                                 std::exp(-mean_count), p.jump_mean, p.jump_sd});
}

// The step's log-price increment from its price normal z, jump normal zj
// and count uniform u.
inline double log_step(Constants const& k, double z, double zj, double u) {
  const double n = k.mean_count > 0.0 ? jumps::poisson_count(k.mean_count, k.no_jump, u) : 0.0;
  return k.drift + k.vol * z + (n * k.jump_mean + std::sqrt(n) * k.jump_sd * zj);
}

void steps(StepConstants const& c, PathBlock const& b, Index rows, Index start, Index steps,
           StepDraws const& d, double* log_sum) {
  Constants const& k = own_constants<Constants>(c);
  jumps::log_sum_steps(c, b, rows, start, steps, log_sum, [&](Index e) {
    return log_step(k, d.normal[0][e], d.normal[1][e], d.uniform[0][e]);
  });
}

StepBridge bridge(StepConstants const& c, double, double, const double*, Index, Index) {
  return jumps::diffusion_bridge(c, own_constants<Constants>(c).sigma2);
}

// ===== The conditional score's variance ======================================

void score_law(ModelParams const& m, ScoreLaw& law) {
  jumps::whole_variance_law(law, total_variance(parameters(m)));
}

// The mean count of a step, lambda dt.
double step_jumps(StepConstants const& c) { return own_constants<Constants>(c).mean_count; }

}  // namespace merton

// Normal blocks: the price's diffusion and the sum of the step's log-jumps;
// a uniform block: the step's jump count. Importance sampling shifts the
// first normal (the diffusion) and the second (the jump sizes) in place of
// a variance's, and tilts the counts' intensity (importance.cpp).
extern const ModelKind merton_model = {
    "merton",
    merton::parameter_names,
    4,                    // parameters
    false,                // variance_state
    2,                    // normal_blocks: the diffusion's and the jump sizes'
    1,                    // uniform_blocks: the jump counts
    0,                    // price_normal
    1,                    // variance_normal: the jump sizes' normal
    true,                 // exact_steps
    1,                    // work_per_row: a running log-sum
    merton::valid,        // valid
    merton::no_variance,  // start_variance
    merton::constants,    // constants
    merton::steps,        // steps
    merton::bridge,       // bridge
    merton::score_law,    // score_law
    nullptr,              // path_scores: the count is not kept beside the path
    nullptr,              // step_partials: the count is not differentiable (R/merton.R tilts)
    nullptr,              // price_step_law: no variance path to condition on
    merton::step_jumps,   // step_jumps: the uniform is the step's Poisson count
};
