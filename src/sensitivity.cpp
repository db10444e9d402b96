// Sensitivities by the likelihood-ratio method: for a parameter theta of the
// model, d/dtheta E[f] = E[f * d/dtheta log p(path)], p the density of the
// simulated path. The scores d/dtheta log p are recovered from the path
// itself (its log-price increments, and its variances under Heston), so that
// every estimator that holds a path, weighted or not, can form them: plain
// Monte Carlo, importance sampling (f times the importance weight) and the
// final population of splitting.
//
// Black-Scholes, step k of length dt: X_k - X_{k-1} = m dt + s Z_k with
// m = r - q - sigma^2 / 2 and s = sigma sqrt(dt). The spot enters the first
// step only: d log p / dS0 = Z_1 / (S0 s), and the second derivative of p
// over p is ((Z_1^2 - 1) / s^2 - Z_1 / s) / S0^2. Each step gives
// d log p / dsigma = (Z^2 - 1) / sigma - Z sqrt(dt) and
// d log p / dr = Z sqrt(dt) / sigma.
//
// Heston QE: given the two variances of a step, the log-price step is normal
// with mean mu dt + K0 + K1 V_k + K2 V_{k+1} and variance w = K3 (V_k +
// V_{k+1}), so with Z its standardised value the spot gives
// Z / (S0 sqrt(w)) and ((Z^2 - 1) / w - Z / sqrt(w)) / S0^2, the rate
// Z dt / sqrt(w) per step. The starting variance enters the first step only,
// through that price density (Z K1 / sqrt(w) + (Z^2 - 1) K3 / (2 w)) and
// through the law of the first variance step, whose log-density is
// differentiated numerically (it is a smooth function of v0).
//
// Under continuous monitoring each step's crossing, decided by a uniform
// against the bridge's crossing probability, adds d/dsigma of the log of that
// probability (or of its complement), differentiated numerically in the
// bridge variance.
#include "corvane.h"

#include <cmath>
#include <limits>

namespace {

// Log-density of the first QE variance step V1 given V0 under the moment
// matching of the scheme (quadratic branch: V1 = a (b + Z)^2; exponential:
// a mass at 0 and an exponential tail).
double qe_variance_log_density(StepConstants const& c, double V0, double V1) {
  const double E = c.E;
  const double M = std::max(c.theta + (V0 - c.theta) * E, 1e-14);
  const double s2 = V0 * c.xi2 * E * (1.0 - E) / c.kappa + c.qe_var_const * ((1.0 - E) * (1.0 - E));
  const double psi = s2 / (M * M);
  if (psi <= 1.5) {
    const double psip = std::max(psi, 1e-14);
    const double b2 = std::max(2.0 / psip - 1.0 + std::sqrt(2.0 / psip) * std::sqrt(2.0 / psip - 1.0),
                               1e-14);
    const double a = M / (1.0 + b2), b = std::sqrt(b2);
    if (!(V1 > 0.0)) return -std::numeric_limits<double>::infinity();
    const double root = std::sqrt(V1 / a);
    const double phi_plus = std::exp(-0.5 * (root - b) * (root - b));
    const double phi_minus = std::exp(-0.5 * (root + b) * (root + b));
    return std::log((phi_plus + phi_minus) / (2.0 * std::sqrt(2.0 * 3.14159265358979323846 * a * V1)));
  }
  const double pi = std::min((psi - 1.0) / (psi + 1.0), 0.99999999999999);
  const double beta = 2.0 / ((psi + 1.0) * M);
  if (!(V1 > 0.0)) return std::log(pi);
  return std::log((1.0 - pi) * beta) - beta * V1;
}

// Central difference of f at x with a relative step: f smooth, evaluated in
// double precision, so a step near cbrt(epsilon) balances truncation and
// rounding.
template <typename F>
double derivative(F f, double x) {
  const double h = 6e-6 * std::max(std::fabs(x), 1e-8);
  return (f(x + h) - f(x - h)) / (2.0 * h);
}

// d/dsigma of the log-probability of a continuous watch's decision in the
// step that ends at column j: crossed (for a range, out) through the bridge,
// or not.
double bridge_sigma_score(Watch const& w, double sigma, const double* S, Index j, Index stride,
                          bool crossed) {
  const double a = std::log(S[(j - 1) * stride]), b = std::log(S[j * stride]);
  auto log_probability = [&](double vol) {
    const double vh = vol * vol * w.dt;
    double p;
    if (w.type == 9) {
      p = bridge_exit(a, b, w.log_strike, w.log_upper, vh);
    } else if (w.type == 5 || w.type == 7) {
      p = bridge_crossing_up(a, b, w.log_strike, vh);
    } else {
      p = bridge_crossing_up(-a, -b, -w.log_strike, vh);
    }
    return crossed ? std::log(p) : std::log1p(-p);
  };
  return derivative(log_probability, sigma);
}

// Whether price x is at or beyond a barrier of the watch.
bool beyond_barrier(Watch const& w, double x) {
  if (w.type == 9) return !(x > w.strike && x < w.upper);
  if (w.type == 5 || w.type == 7) return !(x < w.strike);
  return !(x > w.strike);
}

// The bridges' part of the volatility score, steps 1..settled: each step
// until the first crossing adds the score of its decision; a step whose end
// point is beyond the barrier crossed for sure and adds nothing.
double bridge_scores(Watch const& w, double sigma, const double* S, const double* V,
                     const double* U, Index stride, Index settled) {
  double total = 0.0;
  if (beyond_barrier(w, S[0])) return total;
  double running = advance_running(w, sigma * sigma, running_start(w.type), S, V, U, 0, stride);
  for (Index j = 1; j <= settled; ++j) {
    if (beyond_barrier(w, S[j * stride])) break;
    const double before = running;
    running = advance_running(w, sigma * sigma, running, S, V, U, j, stride);
    const bool crossed = (running != before) && (std::isinf(running) || w.type == 9);
    total += bridge_sigma_score(w, sigma, S, j, stride, crossed);
    if (crossed) break;
  }
  return total;
}

}  // namespace

SensitivityPlan sensitivity_plan(ModelParams const& m, Contract const& k) {
  SensitivityPlan plan;
  plan.model = m;
  plan.contract = k;
  plan.watch = make_watch(k, m.code);
  plan.steps = step_constants(m, k.maturity / k.steps);
  plan.dt = k.maturity / k.steps;
  return plan;
}

PathScores path_scores(SensitivityPlan const& plan, const double* S, const double* V,
                       const double* U, Index stride, Index settled) {
  PathScores out;
  const ModelParams& m = plan.model;
  const StepConstants& c = plan.steps;
  const double dt = plan.dt;
  if (settled == 0) return out;
  if (m.code == 1) {
    // A terminal digital depends on the last price alone, whose density is
    // that of one step to maturity: its scores are far less noisy than the
    // first step's and the sum over all steps.
    const bool terminal = (plan.contract.type <= 2);
    const Index last = plan.watch.columns - 1;
    const double h = terminal ? dt * static_cast<double>(last) : dt;
    const double s = m.sigma * std::sqrt(h);
    const double mdt = (c.mu - m.sigma * m.sigma / 2.0) * h;
    const Index through = terminal ? 1 : settled;
    for (Index k = 1; k <= through; ++k) {
      const double from = terminal ? S[0] : S[(k - 1) * stride];
      const double to = terminal ? S[last * stride] : S[k * stride];
      const double Z = (std::log(to / from) - mdt) / s;
      if (k == 1) {
        out.delta = Z / (m.spot * s);
        out.gamma = ((Z * Z - 1.0) / (s * s) - Z / s) / (m.spot * m.spot);
      }
      out.volatility += (Z * Z - 1.0) / m.sigma - Z * std::sqrt(h);
      out.rate += Z * std::sqrt(h) / m.sigma;
    }
  } else {
    for (Index k = 1; k <= settled; ++k) {
      const double Vk = V[(k - 1) * stride], Vn = V[k * stride];
      const double w = std::max(c.K3 * Vk + c.K3 * Vn, 0.0);
      if (!(w > 0.0)) continue;
      const double mean = c.mu * dt + c.K0 + c.K1 * Vk + c.K2 * Vn;
      const double Z = (std::log(S[k * stride] / S[(k - 1) * stride]) - mean) / std::sqrt(w);
      if (k == 1) {
        out.delta = Z / (m.spot * std::sqrt(w));
        out.gamma = ((Z * Z - 1.0) / w - Z / std::sqrt(w)) / (m.spot * m.spot);
        const double price_part = Z * c.K1 / std::sqrt(w) + (Z * Z - 1.0) * c.K3 / (2.0 * w);
        const double variance_part =
            derivative([&](double v0) { return qe_variance_log_density(c, v0, Vn); }, m.v0);
        out.volatility = price_part + variance_part;
      }
      out.rate += Z * dt / std::sqrt(w);
    }
  }
  // the bridges' decisions under continuous monitoring (Black-Scholes vega)
  if (m.code == 1 && plan.watch.continuous && U) {
    out.volatility += bridge_scores(plan.watch, m.sigma, S, V, U, stride, settled);
  }
  return out;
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
