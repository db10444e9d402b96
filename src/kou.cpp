// Kou's double-exponential jump-diffusion: the log-price a Brownian motion
// with volatility sigma plus a compound Poisson process of intensity lambda
// whose jumps are up, Exp(eta_up), with probability p_up and down,
// -Exp(eta_down), otherwise, with the compensator in the drift: the
// log-price drifts at r - q - sigma^2 / 2 - lambda kappa, kappa = E[e^J] - 1
// = p_up eta_up / (eta_up - 1) + (1 - p_up) eta_down / (eta_down + 1) - 1.
//
// A step of dt is exact: its jump count N is Poisson(lambda dt) from the
// step's first uniform, the number of up jumps among them binomial(N, p_up)
// from its second, and given those counts the sums of the up and of the down
// sizes are gamma (Erlang) laws, each from one uniform by its inverse
// distribution function. A finer grid simulates the same model.
#include "jumps.h"

#include <algorithm>

namespace kou {

// ===== Parameters ==========================================================

const char* const parameter_names[] = {"sigma", "intensity", "p_up", "eta_up", "eta_down"};

struct Parameters {
  double sigma, intensity, p_up, eta_up, eta_down;
};

Parameters parameters(ModelParams const& m) {
  const double* p = m.parameter;
  return Parameters{p[0], p[1], p[2], p[3], p[4]};
}

bool valid(ModelParams const& m) {
  const Parameters p = parameters(m);
  return finite_above(p.sigma, 0.0) && R_finite(p.intensity) && p.intensity >= 0 &&
         R_finite(p.p_up) && p.p_up >= 0 && p.p_up <= 1 && finite_above(p.eta_up, 1.0) &&
         finite_above(p.eta_down, 0.0);
}

double no_variance(ModelParams const&) { return 0.0; }

// The log-price's variance per unit time: the diffusion's and the jumps'
// second moment, 2 p / eta_up^2 + 2 (1 - p) / eta_down^2, times their rate.
double total_variance(Parameters const& p) {
  return p.sigma * p.sigma +
         p.intensity * (2.0 * p.p_up / (p.eta_up * p.eta_up) +
                        2.0 * (1.0 - p.p_up) / (p.eta_down * p.eta_down));
}

// ===== Draws given the counts ================================================

// The least k in 0..n with the binomial(n, p) distribution function at k at
// least u, summed term by term.
inline double binomial_count(double n, double p, double u) {
  if (p >= 1.0) return n;
  if (p <= 0.0) return 0.0;
  double term = std::pow(1.0 - p, n), cdf = term, k = 0.0;
  const double odds = p / (1.0 - p);
  while (u > cdf && k < n) {
    term = term * ((n - k) / (k + 1.0)) * odds;
    k += 1.0;
    cdf = cdf + term;
  }
  return k;
}

// The Erlang(k, 1) distribution function, 1 - e^-x sum_{i<k} x^i / i!, and
// its density x^(k-1) e^-x / (k-1)!.
inline double erlang_cdf(double k, double x) {
  double term = std::exp(-x), sum = term;
  for (double i = 1.0; i < k; i += 1.0) {
    term = term * (x / i);
    sum = sum + term;
  }
  return 1.0 - sum;
}

inline double erlang_density(double k, double x) {
  return std::exp((k - 1.0) * std::log(x) - x - std::lgamma(k));
}

// The Erlang(k, 1) quantile of u: Newton steps kept inside a bracket that
// bisection shrinks, to a relative 1e-14.
inline double erlang_quantile(double k, double u) {
  if (k <= 0.0) return 0.0;
  double lo = 0.0, hi = std::max(2.0 * k, 1.0);
  while (erlang_cdf(k, hi) < u && hi < 1e6) hi *= 2.0;
  double x = k;
  for (int iteration = 0; iteration < 200; ++iteration) {
    const double f = erlang_cdf(k, x) - u;
    if (f < 0.0) lo = x; else hi = x;
    const double density = erlang_density(k, x);
    double next = density > 0.0 ? x - f / density : 0.5 * (lo + hi);
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (std::fabs(next - x) <= 1e-14 * x || hi - lo <= 1e-14 * hi) return next;
    x = next;
  }
  return x;
}

// ===== Steps ===============================================================

struct Constants {
  double drift, vol, sigma2, mean_count, no_jump, p_up, eta_up, eta_down;
};

// E[e^{theta J}] of a jump, for -eta_down < theta < eta_up.
inline double jump_factor(Parameters const& p, double theta) {
  return p.p_up * p.eta_up / (p.eta_up - theta) + (1.0 - p.p_up) * p.eta_down / (p.eta_down + theta);
}

// The compensator's kappa = E[e^J] - 1.
inline double kappa(Parameters const& p) { return jump_factor(p, 1.0) - 1.0; }

void constants(ModelParams const& m, double dt, StepConstants& c) {
  const Parameters p = parameters(m);
  const double kappa = kou::kappa(p);
  const double mean_count = p.intensity * dt;
  set_own_constants(c, Constants{(c.mu - p.sigma * p.sigma / 2.0 - p.intensity * kappa) * dt,
                                 p.sigma * std::sqrt(dt), p.sigma * p.sigma, mean_count,
                                 std::exp(-mean_count), p.p_up, p.eta_up, p.eta_down});
}

// The step's jumps from its four uniforms: the count, the ups among them,
// the up sizes' sum and the down sizes' sum.
inline double jump_sum(Constants const& k, double count_u, double up_u, double up_size_u,
                       double down_size_u) {
  if (!(k.mean_count > 0.0)) return 0.0;
  const double n = jumps::poisson_count(k.mean_count, k.no_jump, count_u);
  if (n == 0.0) return 0.0;
  const double ups = binomial_count(n, k.p_up, up_u);
  return erlang_quantile(ups, up_size_u) / k.eta_up -
         erlang_quantile(n - ups, down_size_u) / k.eta_down;
}

void steps(StepConstants const& c, PathBlock const& b, Index rows, Index start, Index steps,
           StepDraws const& d, double* log_sum) {
  Constants const& k = own_constants<Constants>(c);
  jumps::log_sum_steps(c, b, rows, start, steps, log_sum, [&](Index e) {
    return k.drift + k.vol * d.normal[0][e] +
           jump_sum(k, d.uniform[0][e], d.uniform[1][e], d.uniform[2][e], d.uniform[3][e]);
  });
}

StepBridge bridge(StepConstants const& c, double, double, const double*, Index, Index) {
  return jumps::diffusion_bridge(c, own_constants<Constants>(c).sigma2);
}

void score_law(ModelParams const& m, ScoreLaw& law) {
  jumps::whole_variance_law(law, total_variance(parameters(m)));
}

// ===== The exponential tilt ==================================================

// Tilted by e^{theta X_t - t psi(theta)}, Kou's law is Kou's law again: the
// diffusion keeps sigma and drifts theta sigma^2 more, the jumps come at
// lambda E[e^{theta J}], up with probability p eta_up / (eta_up - theta) /
// E[e^{theta J}], at rates eta_up - theta and eta_down + theta. The tilted
// model takes its extra drift through its dividend, since its own
// compensator differs; it needs eta_up - theta > 1 (a finite mean price).
// psi(theta) = b theta + sigma^2 theta^2 / 2 + lambda (E[e^{theta J}] - 1),
// b the model's log drift.
bool esscher(ModelParams const& m, double theta, ModelParams& tilted, double& cumulant) {
  const Parameters p = parameters(m);
  if (!(R_finite(theta) && theta > -p.eta_down && theta < p.eta_up - 1.0)) return false;
  const double sigma2 = p.sigma * p.sigma;
  const double b = (m.rate - m.dividend) - sigma2 / 2.0 - p.intensity * kappa(p);
  const double factor = jump_factor(p, theta);
  cumulant = b * theta + sigma2 * theta * theta / 2.0 + p.intensity * (factor - 1.0);
  const Parameters q{p.sigma, p.intensity * factor, p.p_up * p.eta_up / (p.eta_up - theta) / factor,
                     p.eta_up - theta, p.eta_down + theta};
  tilted = m;
  double* t = tilted.parameter;
  t[1] = q.intensity;
  t[2] = std::min(std::max(q.p_up, 0.0), 1.0);
  t[3] = q.eta_up;
  t[4] = q.eta_down;
  // the tilted log drift b + theta sigma^2 = (rate - dividend) - sigma^2 / 2
  // - lambda' kappa'
  tilted.dividend = m.rate - (b + theta * sigma2 + sigma2 / 2.0 + q.intensity * kappa(q));
  return valid(tilted) && R_finite(tilted.dividend) && R_finite(cumulant);
}

}  // namespace kou

// One normal block (the diffusion's) and four uniform blocks (the count,
// the ups among them, the up and the down sizes' sums). Importance sampling
// simulates the exponentially tilted model, which draws the counts and sizes
// of its own law from the same uniforms (importance.cpp).
extern const ModelKind kou_model = {
    "kou",
    kou::parameter_names,
    5,                  // parameters
    false,              // variance_state
    1,                  // normal_blocks: the diffusion's
    4,                  // uniform_blocks: count, ups, up sizes, down sizes
    0,                  // price_normal
    -1,                 // variance_normal: none
    true,               // exact_steps
    1,                  // work_per_row: a running log-sum
    kou::valid,         // valid
    kou::no_variance,   // start_variance
    kou::constants,     // constants
    kou::steps,         // steps
    kou::bridge,        // bridge
    kou::score_law,     // score_law
    nullptr,            // path_scores
    nullptr,            // step_partials
    nullptr,            // price_step_law
    nullptr,            // step_jumps: the tilt is the model's own (esscher)
    kou::esscher,       // esscher
};
