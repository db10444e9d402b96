// Bates's model: Heston's stochastic variance with Merton's normal jumps in
// the log-price, N(jump_mean, jump_sd^2) at intensity lambda, independent of
// the diffusion, the compensator lambda (E[e^J] - 1) in the drift so that the
// price drifts at r - q.
//
// A step is Heston's step of the chosen scheme (heston.cpp, whose kinds are
// called as they are: their parameters are the first five of Bates's, in the
// same order) times the step's jump factor exp(N jump_mean + sqrt(N) jump_sd
// Zj - lambda kappa dt), the count N drawn from the step's first uniform by
// the inverse Poisson distribution function and the sum of its log-jumps
// from the step's third normal, as Merton's steps draw them (jumps.h). The
// diffusion's step is independent of the price's level, so the jump factors
// are applied after the diffusion's steps, as a running sum per row.
#include "jumps.h"

#include <stdexcept>

extern const ModelKind heston_euler_model;
extern const ModelKind heston_milstein_model;
extern const ModelKind heston_qe_model;

namespace bates {

// ===== Parameters ==========================================================

const char* const parameter_names[] = {"v0",        "rho",       "kappa",  "theta",
                                       "xi",        "intensity", "jump_mean", "jump_sd"};

struct Jumps {
  double intensity, jump_mean, jump_sd;
};

Jumps jump_parameters(ModelParams const& m) {
  const double* p = m.parameter;
  return Jumps{p[5], p[6], p[7]};
}

bool valid_jumps(ModelParams const& m) {
  const Jumps p = jump_parameters(m);
  return R_finite(p.intensity) && p.intensity >= 0 && R_finite(p.jump_mean) &&
         R_finite(p.jump_sd) && p.jump_sd >= 0 &&
         R_finite(std::expm1(p.jump_mean + p.jump_sd * p.jump_sd / 2.0));
}

// The jumps' second moment per unit time, which the conditional score adds
// to the diffusion's expected variance.
double jump_variance(Jumps const& p) {
  return p.intensity * (p.jump_mean * p.jump_mean + p.jump_sd * p.jump_sd);
}

// ===== Step constants ========================================================
// The diffusion's constants are Heston's, where its kinds read them (at the
// start of c.own); the jumps' stand at the end of c.own, past them.

struct JumpConstants {
  double mean_count, no_jump, jump_mean, jump_sd, compensation;  // compensation: lambda kappa dt
};

const std::size_t jump_offset = sizeof(StepConstants::own) - sizeof(JumpConstants);

inline JumpConstants const& jump_constants(StepConstants const& c) {
  return *reinterpret_cast<JumpConstants const*>(c.own + jump_offset);
}

template <ModelKind const& diffusion>
void constants(ModelParams const& m, double dt, StepConstants& c) {
  // Heston's constants must leave the jumps' place alone: checked by a
  // pattern that they would overwrite
  const unsigned char mark = 0xa5;
  for (std::size_t b = jump_offset; b < sizeof(c.own); ++b) c.own[b] = mark;
  diffusion.constants(m, dt, c);
  for (std::size_t b = jump_offset; b < sizeof(c.own); ++b) {
    if (c.own[b] != mark) throw std::logic_error("Heston's step constants overlap Bates's jumps");
  }
  const Jumps p = jump_parameters(m);
  const double mean_count = p.intensity * dt;
  const double compensator = p.intensity * std::expm1(p.jump_mean + p.jump_sd * p.jump_sd / 2.0);
  new (c.own + jump_offset) JumpConstants{mean_count, std::exp(-mean_count), p.jump_mean,
                                          p.jump_sd, compensator * dt};
}

// ===== Steps ===============================================================

// The step's log jump factor from its count uniform u and jump normal zj.
inline double log_jump_factor(JumpConstants const& k, double zj, double u) {
  const double n = k.mean_count > 0.0 ? jumps::poisson_count(k.mean_count, k.no_jump, u) : 0.0;
  return (n * k.jump_mean + std::sqrt(n) * k.jump_sd * zj) - k.compensation;
}

// Bates's draws: Heston's two normals in the scheme's order, the jump sizes'
// normal third; the jump counts' uniform first, then (QE) the exponential
// branch's, which Heston's QE step reads as its first.
template <ModelKind const& diffusion>
void steps(StepConstants const& c, PathBlock const& b, Index rows, Index start, Index steps,
           StepDraws const& d, double* log_sum) {
  StepDraws heston_draws = d;
  if (diffusion.uniform_blocks > 0) heston_draws.uniform[0] = d.uniform[1];
  diffusion.steps(c, b, rows, start, steps, heston_draws, nullptr);
  JumpConstants const& k = jump_constants(c);
  for (Index i = 0; i < rows; ++i) log_sum[i] = 0.0;
  for (Index s = 0; s < steps; ++s) {
    if (c.poll) check_interrupt_and_deadline();
    const Index to = (start + s + 1) * b.col_step;
    for (Index i = 0; i < rows; ++i) {
      const Index e = s * rows + i;
      log_sum[i] += log_jump_factor(k, d.normal[2][e], d.uniform[0][e]);
      b.S[i * b.row_step + to] = b.S[i * b.row_step + to] * std::exp(log_sum[i]);
    }
  }
}

// The bridge is Heston's over the step's whole increment: the jumps of a
// step are not placed in time within it, as under Merton (jumps.h).
template <ModelKind const& diffusion>
StepBridge bridge(StepConstants const& c, double log_before, double log_after, const double* V,
                  Index j, Index stride) {
  return diffusion.bridge(c, log_before, log_after, V, j, stride);
}

// ===== The conditional score's variance ======================================
// Heston's expected average variance over the time left, plus the jumps'
// second moment per unit time (law.variance).

ColumnLaw reverting_with_jumps(ScoreLaw const& law, Index j, double, double variance_now) {
  const double diffusion = std::max(law.mean + (variance_now - law.mean) * law.weight[j], 1e-300);
  const double v = diffusion + law.variance;
  return ColumnLaw{v, std::sqrt(v * law.tau[j]), law.shift_factor * std::sqrt(v * law.dt)};
}

void score_law(ModelParams const& m, ScoreLaw& law) {
  heston_qe_model.score_law(m, law);
  law.at = reverting_with_jumps;
  law.variance = jump_variance(jump_parameters(m));
}

bool valid(ModelParams const& m) { return heston_qe_model.valid(m) && valid_jumps(m); }

double start_variance(ModelParams const& m) { return heston_qe_model.start_variance(m); }

// The mean count of a step, lambda dt.
double step_jumps(StepConstants const& c) { return jump_constants(c).mean_count; }

// ===== The price given the variance path (QE) =================================
// Heston's QE log-price step given its two variances is normal (heston.cpp)
// and the jump factor is independent of it: given the variances and the
// step's count n the step is normal still, Heston's law less the
// compensation plus n jumps of N(jump_mean, jump_sd^2) (jump_law). The
// compensation enters the law of every step, the jumps that of the count.
void qe_price_step_law(StepConstants const& c, double V, double Vn, double& mean,
                       double& variance) {
  heston_qe_model.price_step_law(c, V, Vn, mean, variance);
  mean -= jump_constants(c).compensation;
}

void jump_law(StepConstants const& c, double& mean, double& variance) {
  JumpConstants const& k = jump_constants(c);
  mean = k.jump_mean;
  variance = k.jump_sd * k.jump_sd;
}

using PriceStepLaw = void (*)(StepConstants const&, double, double, double&, double&);
using JumpLaw = void (*)(StepConstants const&, double&, double&);

// Euler and Milstein draw no uniform of their own; QE one, after the counts.
template <ModelKind const& diffusion>
constexpr ModelKind scheme(const char* name, int uniform_blocks, int price_normal,
                           PriceStepLaw price_step_law = nullptr, JumpLaw jumps = nullptr) {
  return ModelKind{name,
                   parameter_names,
                   8,                 // parameters
                   true,              // variance_state
                   3,                 // normal_blocks: Heston's two and the jump sizes'
                   uniform_blocks,    // the jump counts' (and QE's own)
                   price_normal,      // price_normal
                   2,                 // variance_normal: the jump sizes', as Merton's
                   false,             // exact_steps: Heston's schemes are not
                   1,                 // work_per_row: a running log jump sum
                   valid,
                   start_variance,
                   constants<diffusion>,
                   steps<diffusion>,
                   bridge<diffusion>,
                   score_law,
                   nullptr,  // path_scores: the counts are not kept beside the path
                   nullptr,  // step_partials: the count is not differentiable
                   price_step_law,  // QE: normal given the variances and the counts
                   step_jumps,
                   nullptr,  // esscher: no tilted law is a Bates model
                   jumps};
}

}  // namespace bates

// Importance sampling shifts the price's normal and, in the place of a
// variance's, the jump sizes', and tilts the counts' intensity, as under
// Merton (importance.cpp); the variance's own normal is not shifted. Under
// QE a terminal digital may instead be conditioned on the variance path,
// the price's normals, the counts and the sizes integrated out.
extern const ModelKind bates_euler_model =
    bates::scheme<heston_euler_model>("bates_euler", 1, 0);
extern const ModelKind bates_milstein_model =
    bates::scheme<heston_milstein_model>("bates_milstein", 1, 0);
extern const ModelKind bates_qe_model = bates::scheme<heston_qe_model>(
    "bates_qe", 2, 1, bates::qe_price_step_law, bates::jump_law);
