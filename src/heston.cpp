// The Heston model: the price's variance the square-root process
// dV = kappa (theta - V) dt + xi sqrt(V) dB, correlated rho with the price's
// noise, simulated by one of three schemes: Euler or Milstein variance steps
// truncated at zero with an Euler log-price step, or Andersen's
// quadratic-exponential (QE) variance step with the central log-price step.
#include "scores.h"
#include "sensitivity.h"

#include <algorithm>

namespace heston {

// ===== Parameters ==========================================================

const char* const parameter_names[] = {"v0", "rho", "kappa", "theta", "xi"};

struct Parameters {
  double v0, rho, kappa, theta, xi;
};

Parameters parameters(ModelParams const& m) {
  const double* p = m.parameter;
  return Parameters{p[0], p[1], p[2], p[3], p[4]};
}

bool valid(ModelParams const& m) {
  const Parameters p = parameters(m);
  return R_finite(p.v0) && p.v0 >= 0 && R_finite(p.rho) && p.rho >= -1.0 && p.rho <= 1.0 &&
         finite_above(p.kappa, 0.0) && finite_above(p.theta, 0.0) && finite_above(p.xi, 0.0);
}

double start_variance(ModelParams const& m) { return parameters(m).v0; }

// ===== Steps ===============================================================

struct Constants {
  double rho, kappa, theta, xi, xi2;    // xi2 = xi * xi
  double milstein_coef, qe_var_const;   // xi^2 / 4, theta xi^2 / (2 kappa)
  double sqrt_dt, rho_bar;              // Euler and Milstein
  double E, K0, K1, K2, K3;             // QE
};

void constants(ModelParams const& m, double dt, StepConstants& c) {
  const Parameters p = parameters(m);
  const double rho = p.rho, kappa = p.kappa, theta = p.theta, xi = p.xi;
  Constants k;
  k.rho = rho;
  k.kappa = kappa;
  k.theta = theta;
  k.xi = xi;
  k.xi2 = xi * xi;
  k.milstein_coef = k.xi2 / 4.0;
  k.qe_var_const = theta * k.xi2 / (2.0 * kappa);
  k.sqrt_dt = std::sqrt(dt);
  k.rho_bar = std::sqrt(1.0 - rho * rho);
  k.E = std::exp(-kappa * dt);
  k.K0 = -rho * kappa * theta * dt / xi;
  const double cc = (dt / 2.0) * (kappa * rho / xi - 0.5);
  k.K1 = cc - rho / xi;
  k.K2 = cc + rho / xi;
  k.K3 = (dt / 2.0) * (1.0 - rho * rho);
  set_own_constants(c, k);
}

// The Euler and Milstein steps: normal blocks Z1 (the price's) and Z2 (the
// variance's own, correlated through rho Z1 + rho_bar Z2).
template <bool milstein>
void euler_milstein_steps(StepConstants const& c, PathBlock const& b, Index rows, Index start,
                          Index steps, StepDraws const& d) {
  Constants const& h = own_constants<Constants>(c);
  const double dt = c.dt, kappa = h.kappa, theta = h.theta, xi = h.xi;
  each_path_step(c, b, rows, start, steps, [&](Index e, Index from, Index to) {
    const double Z1 = d.normal[0][e], Z2 = d.normal[1][e];
    const double Vk = b.V[from], Sk = b.S[from];
    const double dW1 = h.sqrt_dt * Z1;
    const double dW2 = h.sqrt_dt * (h.rho * Z1 + h.rho_bar * Z2);
    const double sqrt_V = std::sqrt(positive_part(Vk));
    double Vn = Vk + kappa * (theta - Vk) * dt + xi * sqrt_V * dW2;
    if (milstein) Vn = Vn + h.milstein_coef * (dW2 * dW2 - dt);
    b.V[to] = positive_part(Vn);
    b.S[to] = Sk * std::exp((c.mu - Vk / 2.0) * dt + sqrt_V * dW1);
  });
}

void euler_steps(StepConstants const& c, PathBlock const& b, Index rows, Index start,
                 Index steps, StepDraws const& d, double*) {
  euler_milstein_steps<false>(c, b, rows, start, steps, d);
}

void milstein_steps(StepConstants const& c, PathBlock const& b, Index rows, Index start,
                    Index steps, StepDraws const& d, double*) {
  euler_milstein_steps<true>(c, b, rows, start, steps, d);
}

// The QE step's moment matching of the next variance given V: its mean
// (floored) Mp and psi = s^2 / Mp^2, and of each branch its law: the
// quadratic branch V' = a (sqrt(b2) + Z)^2, the exponential one a mass pi at
// zero and an exponential tail of rate beta.
struct QeMoments {
  double M, Mp, s2, psi;
};

inline QeMoments qe_moments(Constants const& h, double V) {
  const double E = h.E;
  const double M = h.theta + (V - h.theta) * E;
  const double Mp = std::max(M, 1e-14);
  const double s2 = V * h.xi2 * E * (1.0 - E) / h.kappa + h.qe_var_const * ((1.0 - E) * (1.0 - E));
  return QeMoments{M, Mp, s2, s2 / (Mp * Mp)};
}

struct QeQuadratic {
  double a, b2;
};

inline QeQuadratic qe_quadratic(QeMoments const& q) {
  const double psip = std::max(q.psi, 1e-14);
  const double b2 = 2.0 / psip - 1.0 + std::sqrt(2.0 / psip) * std::sqrt(2.0 / psip - 1.0);
  const double b2p = std::max(b2, 1e-14);
  return QeQuadratic{q.Mp / (1.0 + b2p), b2p};
}

// The exponential branch's mass at zero (NaN stays NaN) and tail rate.
inline double qe_mass(QeMoments const& q) {
  const double pi = (q.psi - 1.0) / (q.psi + 1.0);
  return std::min(pi, 0.99999999999999);
}

inline double qe_rate(QeMoments const& q) { return 2.0 / ((q.psi + 1.0) * q.Mp); }

// Andersen's switching value between the branches.
const double qe_switch = 1.5;

// Normal blocks Z1 (the variance's, in its quadratic branch) and Z2 (the
// price's), and a uniform block (the exponential branch).
void qe_steps(StepConstants const& c, PathBlock const& b, Index rows, Index start, Index steps,
              StepDraws const& d, double*) {
  Constants const& h = own_constants<Constants>(c);
  const double dt = c.dt;
  each_path_step(c, b, rows, start, steps, [&](Index e, Index from, Index to) {
    // read first: the block may alias the paths
    const double Z1 = d.normal[0][e], Z2 = d.normal[1][e];
    const double Vk = b.V[from], Sk = b.S[from];
    const QeMoments q = qe_moments(h, Vk);
    double Vn;
    if (q.psi <= qe_switch) {
      const QeQuadratic quadratic = qe_quadratic(q);
      const double root = std::sqrt(quadratic.b2) + Z1;
      Vn = positive_part(quadratic.a * (root * root));
    } else {
      const double pip = qe_mass(q);
      const double u = d.uniform[0][e];
      if (u <= pip) {
        Vn = 0.0;
      } else {
        Vn = positive_part(std::log((1.0 - pip) / std::max(1.0 - u, 1e-14)) / qe_rate(q));
      }
    }
    const double w = positive_part(h.K3 * Vk + h.K3 * Vn);
    b.V[to] = Vn;
    b.S[to] = Sk * std::exp(c.mu * dt + h.K0 + h.K1 * Vk + h.K2 * Vn + std::sqrt(w) * Z2);
  });
}

// The bridge of a step takes the step's variance: the start variance for the
// Euler and Milstein steps, which hold it over the step, the mean of the two
// end variances for QE. Within the step the variance moves with the price:
// given a rise dx of the log-price it rises by rho xi dx on average (dV =
// xi sqrt(V) dB, dx = sqrt(V) dW, d<W, B> = rho dt), so the bridge's
// variance is taken linear in the log-price with that slope, which is what
// a path near a barrier sees (the price and its variance at the barrier are
// correlated); with rho 0 it is the step's variance throughout.
//
// What the price's path leaves of the variance's noise, (1 - rho^2) xi^2 V
// per unit time, pinned at the step's ends, moves the variance at the step's
// middle by a variance (1 - rho^2) xi^2 V h / 4: relative to V^2 the
// bridge's spread (held at most 1 where V nears zero). Without it the
// bridge's variance falls to zero a fixed rise of the price away (rho < 0),
// a level that no path crosses, and a coarse grid misses crossings (-2% at
// 12 steps a year on rho -0.7, xi 0.8); measured in bench/continuous_bias.R,
// the variance at the middle rather than the step's average (h / 12) is
// what takes that bias out.
inline double variance_spread(Constants const& h, double dt, double v) {
  if (!(v > 0.0)) return 0.0;
  return std::min(1.0, (1.0 - h.rho * h.rho) * h.xi2 * dt / (4.0 * v));
}

StepBridge start_bridge(StepConstants const& c, double log_before, double log_after,
                        const double* V, Index j, Index stride) {
  Constants const& h = own_constants<Constants>(c);
  const double before = positive_part(V[(j - 1) * stride]);
  return StepBridge{c.dt, before, h.rho * h.xi, 0.5 * (log_before + log_after),
                    variance_spread(h, c.dt, before)};
}

StepBridge mean_bridge(StepConstants const& c, double log_before, double log_after,
                       const double* V, Index j, Index stride) {
  Constants const& h = own_constants<Constants>(c);
  const double before = positive_part(V[(j - 1) * stride]);
  const double after = positive_part(V[j * stride]);
  const double v = 0.5 * (before + after);
  return StepBridge{c.dt, v, h.rho * h.xi, 0.5 * (log_before + log_after),
                    variance_spread(h, c.dt, v)};
}

// ===== The conditional score's variance ======================================
// The expected average variance over the remaining time tau given the
// current V, theta + (V - theta) (1 - exp(-kappa tau)) / (kappa tau); the
// correlation is left out.

ColumnLaw reverting_law(ScoreLaw const& law, Index j, double, double variance_now) {
  // (the expected variance is never below min(theta, V); rounding aside)
  const double v = std::max(law.mean + (variance_now - law.mean) * law.weight[j], 1e-300);
  return ColumnLaw{v, std::sqrt(v * law.tau[j]), law.shift_factor * std::sqrt(v * law.dt)};
}

void score_law(ModelParams const& m, ScoreLaw& law) {
  const Parameters p = parameters(m);
  law.at = reverting_law;
  law.varies = true;
  law.mean = p.theta;
  law.weight.assign(law.tau.size(), 1.0);
  for (Index j = 0; j < law.tau.size(); ++j) {
    if (law.tau[j] > 0.0) law.weight[j] = -std::expm1(-p.kappa * law.tau[j]) / (p.kappa * law.tau[j]);
  }
}

// ===== Sensitivities (QE) ==================================================
// Given the two variances of a step, the log-price step is normal with mean
// mu dt + K0 + K1 V_k + K2 V_{k+1} and variance w = K3 (V_k + V_{k+1}), so
// with Z its standardised value the spot gives Z / (S0 sqrt(w)) and
// ((Z^2 - 1) / w - Z / sqrt(w)) / S0^2, the rate Z dt / sqrt(w) per step.
// The starting variance enters the first step only, through that price
// density (Z K1 / sqrt(w) + (Z^2 - 1) K3 / (2 w)) and through the law of the
// first variance step, whose log-density is differentiated numerically (it
// is a smooth function of v0).

// Log-density of the first variance step V1 given V0 under the scheme's
// moment matching.
double qe_variance_log_density(Constants const& h, double V0, double V1) {
  const QeMoments q = qe_moments(h, V0);
  if (q.psi <= qe_switch) {
    const QeQuadratic quadratic = qe_quadratic(q);
    const double a = quadratic.a, b = std::sqrt(quadratic.b2);
    if (!(V1 > 0.0)) return -std::numeric_limits<double>::infinity();
    const double root = std::sqrt(V1 / a);
    const double phi_plus = std::exp(-0.5 * (root - b) * (root - b));
    const double phi_minus = std::exp(-0.5 * (root + b) * (root + b));
    return std::log((phi_plus + phi_minus) / (2.0 * std::sqrt(2.0 * 3.14159265358979323846 * a * V1)));
  }
  const double pi = qe_mass(q);
  const double beta = qe_rate(q);
  if (!(V1 > 0.0)) return std::log(pi);
  return std::log((1.0 - pi) * beta) - beta * V1;
}

void qe_path_scores(SensitivityPlan const& plan, const double* S, const double* V,
                    const double*, Index stride, Index settled, PathScores& out) {
  const ModelParams& m = plan.model;
  const StepConstants& c = plan.steps;
  Constants const& h = own_constants<Constants>(c);
  const double dt = plan.dt;
  for (Index k = 1; k <= settled; ++k) {
    const double Vk = V[(k - 1) * stride], Vn = V[k * stride];
    const double w = std::max(h.K3 * Vk + h.K3 * Vn, 0.0);
    if (!(w > 0.0)) continue;
    const double mean = c.mu * dt + h.K0 + h.K1 * Vk + h.K2 * Vn;
    const double Z = (std::log(S[k * stride] / S[(k - 1) * stride]) - mean) / std::sqrt(w);
    if (k == 1) {
      out.delta = Z / (m.spot * std::sqrt(w));
      out.gamma = ((Z * Z - 1.0) / w - Z / std::sqrt(w)) / (m.spot * m.spot);
      const double price_part = Z * h.K1 / std::sqrt(w) + (Z * Z - 1.0) * h.K3 / (2.0 * w);
      const double variance_part = derivative(
          [&](double v0) { return qe_variance_log_density(h, v0, Vn); }, parameters(m).v0);
      out.volatility = price_part + variance_part;
    }
    out.rate += Z * dt / std::sqrt(w);
  }
}

// ===== The most likely path ================================================

// d sqrt(V) / dV at V > 0; zero where the variance is held at zero.
inline double root_slope(double V, double root_V) {
  return V > 0.0 ? 0.5 / std::max(root_V, 1e-300) : 0.0;
}

// The Euler step, with Milstein's correction xi^2 / 4 (dW2^2 - dt) to the
// variance when `milstein`.
template <bool milstein>
void euler_milstein_partials(StepConstants const& c, Index, double, double V, double Z1,
                             double Z2, double, StepPartials& out) {
  Constants const& h = own_constants<Constants>(c);
  const double dt = c.dt, kappa = h.kappa, theta = h.theta, xi = h.xi;
  const double dW1 = h.sqrt_dt * Z1;
  const double dW2 = h.sqrt_dt * (h.rho * Z1 + h.rho_bar * Z2);
  const double sqrt_V = std::sqrt(positive_part(V));
  double raw = V + kappa * (theta - V) * dt + xi * sqrt_V * dW2;
  double raw_dW2 = xi * sqrt_V;
  if (milstein) {
    raw = raw + h.milstein_coef * (dW2 * dW2 - dt);
    raw_dW2 = raw_dW2 + 2.0 * h.milstein_coef * dW2;
  }
  const double dsqrt_V = root_slope(V, sqrt_V);
  const double on = raw > 0.0 ? 1.0 : 0.0;  // the variance moves unless floored at zero
  out.dx = (c.mu - V / 2.0) * dt + sqrt_V * dW1;
  out.Vn = positive_part(raw);
  out.f_V = on * (1.0 - kappa * dt + xi * dW2 * dsqrt_V);
  out.f_price = on * raw_dW2 * h.sqrt_dt * h.rho;
  out.f_variance = on * raw_dW2 * h.sqrt_dt * h.rho_bar;
  out.f_uniform = 0.0;
  out.h_V = -dt / 2.0 + dW1 * dsqrt_V;
  out.h_Vn = 0.0;
  out.h_price = sqrt_V * h.sqrt_dt;
}

// The QE step's new variance with its derivatives in V and in the branch's
// normal; the derivatives in V go through the conditional mean M and psi =
// s^2 / M^2.
struct QeVariance {
  double Vn = 0.0, f_V = 0.0, f_variance = 0.0, f_uniform = 0.0;
};

// The quadratic branch: Vn = a (sqrt(b2) + Z)^2, b2 = q - 1 + sqrt(q)
// sqrt(q - 1) with q = 2 / psi (q - 1 >= 1/3 on this branch).
QeVariance qe_quadratic_partials(QeMoments const& m, double dMp, double dpsi, double z) {
  const double psip = std::max(m.psi, 1e-14);
  const double q = 2.0 / psip;
  const double root_q = std::sqrt(q), root_q1 = std::sqrt(q - 1.0);
  const double b2 = q - 1.0 + root_q * root_q1;
  const double b2p = std::max(b2, 1e-14);
  const double a = m.Mp / (1.0 + b2p);
  const double root = std::sqrt(b2p) + z;
  const double dq = m.psi > 1e-14 ? -2.0 / (psip * psip) * dpsi : 0.0;
  const double db2 =
      b2 > 1e-14 ? (1.0 + root_q1 / (2.0 * root_q) + root_q / (2.0 * root_q1)) * dq : 0.0;
  const double da = dMp / (1.0 + b2p) - m.Mp * db2 / ((1.0 + b2p) * (1.0 + b2p));
  QeVariance out;
  out.Vn = positive_part(a * (root * root));
  out.f_V = da * (root * root) + a * root * db2 / std::sqrt(b2p);
  out.f_variance = 2.0 * a * root;
  return out;
}

// The exponential branch, the uniform drawn as Phi of the normal z. On the
// mass at zero the variance does not move with z or V; there it is given the
// tail's slope in z all the same, so that the search sees the way off the
// mass (the derivatives are exact wherever the path is off it).
QeVariance qe_exponential_partials(QeMoments const& m, double dMp, double dpsi, double z) {
  const double psi = m.psi;
  const double pip = qe_mass(m);
  const double u = normal_cdf(z);
  const double tail = std::max(1.0 - u, 1e-14);
  const double log_ratio = std::log((1.0 - pip) / tail);
  const double A = (psi + 1.0) * m.Mp / 2.0;  // 1 / beta
  const double dA = (dpsi * m.Mp + (psi + 1.0) * dMp) / 2.0;
  const double dlog_ratio =
      pip < 0.99999999999999 ? -2.0 * dpsi / ((psi + 1.0) * (psi + 1.0) * (1.0 - pip)) : 0.0;
  QeVariance out;
  if (!(u <= pip)) {
    out.Vn = positive_part(log_ratio / qe_rate(m));
    out.f_V = dA * log_ratio + A * dlog_ratio;
  }
  out.f_uniform = 1.0 - u > 1e-14 ? A * normal_density(z) / tail : 0.0;
  return out;
}

// ===== The price given the variance path (QE) =============================
// The central log-price step takes the price's normal Z2 alone, which no
// variance step reads: given the step's two variances it is normal.
void qe_price_step_law(StepConstants const& c, double V, double Vn, double& mean,
                       double& variance) {
  Constants const& h = own_constants<Constants>(c);
  mean = c.mu * c.dt + h.K0 + h.K1 * V + h.K2 * Vn;
  variance = positive_part(h.K3 * V + h.K3 * Vn);
}

void qe_partials(StepConstants const& c, Index, double, double V, double price_z,
                 double variance_z, double uniform_z, StepPartials& out) {
  Constants const& h = own_constants<Constants>(c);
  const double E = h.E;
  const QeMoments m = qe_moments(h, V);
  const double dMp = m.M > 1e-14 ? E : 0.0;
  const double ds2 = h.xi2 * E * (1.0 - E) / h.kappa;
  const double dpsi = ds2 / (m.Mp * m.Mp) - 2.0 * m.s2 * dMp / (m.Mp * m.Mp * m.Mp);
  const QeVariance next = m.psi <= qe_switch ? qe_quadratic_partials(m, dMp, dpsi, variance_z)
                                             : qe_exponential_partials(m, dMp, dpsi, uniform_z);
  const double Vn = next.Vn;
  const double w = positive_part(h.K3 * V + h.K3 * Vn);
  const double root_w = std::sqrt(w);
  const double dw = w > 0.0 ? h.K3 * price_z / (2.0 * std::max(root_w, 1e-300)) : 0.0;
  out.dx = c.mu * c.dt + h.K0 + h.K1 * V + h.K2 * Vn + root_w * price_z;
  out.Vn = Vn;
  out.f_V = next.f_V;
  out.f_price = 0.0;
  out.f_variance = next.f_variance;
  out.f_uniform = next.f_uniform;
  out.h_V = h.K1 + dw;
  out.h_Vn = h.K2 + dw;
  out.h_price = root_w;
}

// ===== The schemes ============================================================
// The three share the parameters, the constants and the score law, and draw
// two normals a step. Euler and Milstein truncate the variance, which leaves
// no density to differentiate: they give no sensitivities.

typedef void (*Steps)(StepConstants const&, PathBlock const&, Index, Index, Index,
                      StepDraws const&, double*);
typedef StepBridge (*Bridge)(StepConstants const&, double, double, const double*, Index, Index);
typedef void (*PathScoresOf)(SensitivityPlan const&, const double*, const double*,
                             const double*, Index, Index, PathScores&);
typedef void (*Partials)(StepConstants const&, Index, double, double, double, double, double,
                         StepPartials&);
typedef void (*PriceStepLaw)(StepConstants const&, double, double, double&, double&);

constexpr ModelKind scheme(const char* name, int uniform_blocks, int price_normal,
                           int variance_normal, Steps steps, Bridge bridge,
                           PathScoresOf scores, Partials partials, PriceStepLaw price_law) {
  return ModelKind{name,     parameter_names, 5,         true,   2,        uniform_blocks,
                   price_normal, variance_normal, false, 0,      valid,    start_variance,
                   constants, steps,          bridge,    score_law, scores, partials,
                   price_law, nullptr};
}

}  // namespace heston

// Euler and Milstein: Z1 the price's normal, Z2 the variance's own; the
// variance step reads Z1 too, so the price is not normal given the variances.
extern const ModelKind heston_euler_model =
    heston::scheme("heston_euler", 0, 0, 1, heston::euler_steps, heston::start_bridge,
                   nullptr, heston::euler_milstein_partials<false>, nullptr);
extern const ModelKind heston_milstein_model =
    heston::scheme("heston_milstein", 0, 0, 1, heston::milstein_steps,
                   heston::start_bridge, nullptr, heston::euler_milstein_partials<true>,
                   nullptr);
// QE: Z1 the variance's normal, Z2 the price's, and a uniform for the
// exponential branch.
extern const ModelKind heston_qe_model =
    heston::scheme("heston_qe", 1, 1, 0, heston::qe_steps, heston::mean_bridge,
                   heston::qe_path_scores, heston::qe_partials, heston::qe_price_step_law);
