// The conditional score (score kind 3): the probability of paying out given
// the state at a grid time.
//
// Column j of a path started at grid index start_step is grid index
// start_step + j, with L_j = steps - start_step - j steps of dt = maturity /
// steps still to come (tau_j = L_j dt). The
// score of a row at column j is the probability, not discounted, that the
// payoff is 1 given the price, the Heston variance and the running state
// at column j, for a price drifting at mu = r - q:
//  - terminal: the digital probability Phi(+-d2) over tau_j (exact under
//    Black-Scholes);
//  - maximum above / minimum below: 1 once the running extreme is strictly
//    beyond the strike, else the probability that the continuous path
//    crosses, within tau_j, the strike; under discrete monitoring the strike
//    shifted by exp(+-0.5826 sigma sqrt(dt)), the continuity correction that
//    makes the continuous crossing probability stand for monitoring at the
//    L_j remaining grid dates;
//  - maximum below / minimum above (no-touch): 0 once crossed, else one minus
//    that crossing probability;
//  - range: 0 once out, else the probability of staying inside the strip
//    (under discrete monitoring widened by the same correction);
//  - average: the sum F of the L_j prices still to come, given the current
//    price, taken as log-normal with F's exact first two moments under
//    Black-Scholes (moment matching); the payoff needs F beyond
//    C * strike - (running sum), C the number of columns.
// Under Heston the variance sigma^2 of these formulas is the expected average
// variance over the remaining time given the current V,
// theta + (V - theta) (1 - exp(-kappa tau)) / (kappa tau); the correlation is
// left out. At the last column the score is the payoff itself, 1 or 0, so
// with target 1 the final population's event {score = 1} contains the
// payoff's. The score only orders paths: its approximations change the
// estimator's variance, never its expectation.
#include "corvane.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

// ===== Constants per column ================================================

namespace {

// Broadie-Glasserman-Kou constant: -zeta(1/2) / sqrt(2 pi).
const double monitoring_shift = 0.5826;
// Terms of the power series in the one-step variance that gives the second
// moment of a Heston remaining sum (truncation error below
// (v tau)^13 / 13! relative).
const int average_series_terms = 12;

// The moments of the remaining sum, from the last column back: with L steps
// left, F_L = e^{X_1} (1 + F'_{L-1}), the one-step log-return X_1 independent
// of F', so E[F_L] = a (1 + E[F']) and E[F_L^2] = a^2 b (1 + 2 E[F'] + E[F'^2])
// with a = e^{mu dt}, b = e^{sigma^2 dt}. Kept as excess over E[F]^2 (no
// cancellation), and for Heston as a power series in beta = sigma^2 dt.
void average_moments(ConditionalScore& cs) {
  const Index C = cs.columns;
  const int N = average_series_terms;
  const double a = std::exp(cs.mu * cs.dt);
  const double a2 = a * a;
  const double b1 = std::expm1(cs.sigma2 * cs.dt);
  cs.log_mean.assign(C, 0.0);
  cs.log_var.assign(C, 0.0);
  if (cs.heston) cs.series.assign(C * N, 0.0);
  std::vector<double> factorial(N + 1, 1.0), next(N + 1), prev(N + 1, 0.0);
  for (int i = 1; i <= N; ++i) factorial[i] = factorial[i - 1] * i;
  double m1 = 0.0, excess = 0.0;  // E[F'], E[F'^2] - E[F']^2
  for (Index L = 1; L < C; ++L) {
    const Index j = C - 1 - L;
    const double m2 = excess + m1 * m1;
    excess = a2 * (b1 * (1.0 + 2.0 * m1 + m2) + excess);
    if (cs.heston) {
      // prev[n]: coefficient of beta^n in E[F'^2]; prev[0] = E[F']^2.
      const double g0 = (1.0 + m1) * (1.0 + m1);
      for (int n = 1; n <= N; ++n) {
        double sum = g0 / factorial[n];
        for (int i = 0; i < n; ++i) sum += prev[n - i] / factorial[i];
        next[n] = a2 * sum;
      }
    }
    m1 = a * (1.0 + m1);
    next[0] = m1 * m1;
    cs.log_mean[j] = std::log(m1);
    cs.log_var[j] = std::log1p(excess / (m1 * m1));
    if (cs.heston) {
      for (int n = 1; n <= N; ++n) cs.series[j * N + (n - 1)] = next[n] / next[0];
      prev = next;
    }
  }
}

// The same moments on a simulation grid finer than the monitoring grid
// (Black-Scholes): the sums of the prices at the remaining monitoring dates,
// every `every` columns apart, seen from column j, which is delta before the
// next of them. With L monitoring dates left, F = e^{X_delta} (1 + F'_{L-1}),
// F' the sum at the monitoring spacing from there on.
void average_moments_between_dates(ConditionalScore& cs) {
  const Index C = cs.columns, every = cs.watch.every;
  const Index dates = cs.watch.monitored - 1;
  const double dt_mon = cs.dt * static_cast<double>(every);
  const double a = std::exp(cs.mu * dt_mon), a2 = a * a, b1 = std::expm1(cs.sigma2 * dt_mon);
  std::vector<double> m1(dates + 1, 0.0), ex(dates + 1, 0.0);
  for (Index L = 1; L <= dates; ++L) {
    const double m2 = ex[L - 1] + m1[L - 1] * m1[L - 1];
    ex[L] = a2 * (b1 * (1.0 + 2.0 * m1[L - 1] + m2) + ex[L - 1]);
    m1[L] = a * (1.0 + m1[L - 1]);
  }
  cs.log_mean.assign(C, 0.0);
  cs.log_var.assign(C, 0.0);
  for (Index j = 0; j + 1 < C; ++j) {
    const Index next = (j / every + 1) * every;
    const Index left = (C - 1 - next) / every;  // monitoring dates after the next one
    const double delta = static_cast<double>(next - j) * cs.dt;
    const double ad = std::exp(cs.mu * delta), bd = std::expm1(cs.sigma2 * delta);
    const double m2 = ex[left] + m1[left] * m1[left];
    const double mean = ad * (1.0 + m1[left]);
    const double excess = ad * ad * (bd * (1.0 + 2.0 * m1[left] + m2) + ex[left]);
    cs.log_mean[j] = std::log(mean);
    cs.log_var[j] = std::log1p(excess / (mean * mean));
  }
}

}  // namespace

ConditionalScore conditional_score_setup(ModelParams const& m, Contract const& k) {
  ConditionalScore cs;
  cs.option = k.type;
  cs.heston = (m.code != 1);
  cs.watch = make_watch(k, m.code);
  cs.sigma2_bs = m.sigma * m.sigma;
  cs.columns = static_cast<Index>(k.steps - k.start_step + 1);
  cs.strike = k.strike;
  cs.log_strike = std::log(k.strike);
  cs.log_upper = (k.type == 9) ? std::log(k.upper) : 0.0;
  cs.mu = m.rate - m.dividend;
  cs.sigma2 = m.sigma * m.sigma;
  cs.dt = k.maturity / k.steps;
  cs.kappa = m.kappa;
  cs.theta = m.theta;
  cs.shift_factor = k.continuous ? 0.0 : monitoring_shift;
  // the continuity correction takes the monitoring step
  cs.shift = cs.shift_factor * std::sqrt(cs.sigma2 * (cs.dt * static_cast<double>(k.every)));
  cs.tau.resize(cs.columns);
  cs.sd.resize(cs.columns);
  if (cs.heston) cs.var_weight.assign(cs.columns, 1.0);
  for (Index j = 0; j < cs.columns; ++j) {
    cs.tau[j] = static_cast<double>(k.steps - k.start_step - static_cast<int>(j)) * cs.dt;
    cs.sd[j] = std::sqrt(cs.sigma2 * cs.tau[j]);
    if (cs.heston && cs.tau[j] > 0.0) {
      cs.var_weight[j] = -std::expm1(-cs.kappa * cs.tau[j]) / (cs.kappa * cs.tau[j]);
    }
  }
  if (k.type == 3 || k.type == 4) {
    if (k.every == 1) {
      average_moments(cs);
    } else {
      average_moments_between_dates(cs);
    }
  }
  return cs;
}

// ===== The score of one column =============================================

namespace {

// Probability that a log-price with drift nu and variance v per unit time,
// now b > 0 below a barrier, reaches it within tau (sd = sqrt(v tau)).
double crossing_probability(double b, double nu, double v, double sd, double tau) {
  if (!(b < std::numeric_limits<double>::infinity())) return 0.0;
  const double direct = normal_cdf((-b + nu * tau) / sd);
  // exp(2 nu b / v) Phi(...); formed in logs where the factor would overflow
  const double exponent = 2.0 * nu * b / v;
  const double z = (-b - nu * tau) / sd;
  const double reflected = exponent < 700.0
                               ? std::exp(exponent) * normal_cdf(z)
                               : std::exp(exponent + Rf_pnorm5(z, 0.0, 1.0, 1, 1));
  return std::min(direct + reflected, 1.0);
}

// What column j's formulas take of the variance: the variance v, the
// standard deviation sd of the log-price over the time left, and the
// continuity correction's shift; under Heston from the row's variance at j
// (variance_now), under Black-Scholes the run's constants.
struct ColumnLaw {
  double v, sd, shift;
};

inline ColumnLaw column_law(ConditionalScore const& cs, Index j, double variance_now) {
  if (!cs.heston) return ColumnLaw{cs.sigma2, cs.sd[j], cs.shift};
  // (the expected variance is never below min(theta, V); rounding aside)
  const double v = std::max(cs.theta + (variance_now - cs.theta) * cs.var_weight[j], 1e-300);
  return ColumnLaw{v, std::sqrt(v * cs.tau[j]), cs.shift_factor * std::sqrt(v * cs.dt)};
}

// Score at column j of a row whose price is x, column law `law` and running
// state (through column j) running.
double conditional_score_at(ConditionalScore const& cs, Index j, double x, ColumnLaw const& law,
                            double running) {
  const bool above = (cs.option % 2 == 1);
  const bool last = (j + 1 == cs.columns);
  const double tau = cs.tau[j];
  const double v = law.v, sd = law.sd, shift = law.shift;
  switch (cs.option) {
    case 1:
    case 2: {
      if (last) return (above ? x > cs.strike : x < cs.strike) ? 1.0 : 0.0;
      const double z = (std::log(x) - cs.log_strike + (cs.mu - 0.5 * v) * tau) / sd;
      return normal_cdf(above ? z : -z);
    }
    case 3:
    case 4: {
      const double C = static_cast<double>(cs.watch.monitored);
      if (last) return (above ? running / C > cs.strike : running / C < cs.strike) ? 1.0 : 0.0;
      const double gap = C * cs.strike - running;  // what the remaining sum must beat
      if (!(gap > 0.0)) return above ? 1.0 : 0.0;
      double log_var;
      if (cs.heston) {
        const int N = average_series_terms;
        const double beta = v * cs.dt;
        const double* e = &cs.series[j * N];
        double poly = e[N - 1];
        for (int n = N - 2; n >= 0; --n) poly = e[n] + beta * poly;
        log_var = std::log1p(beta * poly);
      } else {
        log_var = cs.log_var[j];
      }
      const double z = (std::log(x / gap) + cs.log_mean[j] - 0.5 * log_var) / std::sqrt(log_var);
      return normal_cdf(above ? z : -z);
    }
    case 5: {
      if (running > cs.strike) return 1.0;
      if (last) return 0.0;
      const double b = cs.log_strike + shift - std::log(x);
      return crossing_probability(b, cs.mu - 0.5 * v, v, sd, tau);
    }
    case 6: {
      if (running < cs.strike) return 1.0;
      if (last) return 0.0;
      const double b = std::log(x) - (cs.log_strike - shift);
      return crossing_probability(b, -(cs.mu - 0.5 * v), v, sd, tau);
    }
    case 7: {
      if (!(running < cs.strike)) return 0.0;
      if (last) return 1.0;
      const double b = cs.log_strike + shift - std::log(x);
      return 1.0 - crossing_probability(b, cs.mu - 0.5 * v, v, sd, tau);
    }
    case 8: {
      if (!(running > cs.strike)) return 0.0;
      if (last) return 1.0;
      const double b = std::log(x) - (cs.log_strike - shift);
      return 1.0 - crossing_probability(b, -(cs.mu - 0.5 * v), v, sd, tau);
    }
    default: {
      if (running != 0.0) return 0.0;
      if (last) return 1.0;
      const double lo = cs.log_strike - shift, hi = cs.log_upper + shift;
      return strip_survival(std::log(x) - lo, hi - lo, cs.mu - 0.5 * v, v, tau);
    }
  }
}

// An upper bound of the score conditional_score_at gives at column j, far
// cheaper than the score where it is not simply 1: every score is a
// probability, at most 1, and for the terminal and one-touch digitals away
// from their strike the normal tail's Mills bound Phi(-y) <= phi(y) / y
// bounds it by one exponential (for the one-touch's reflected term with the
// identity exp(2 nu b / v) phi(x2) = phi(x1)). The bound is widened by a
// relative 1e-9, above the rounding of both sides, and kept at least 1e-300,
// above what the scores' tails round to when the bound underflows.
double conditional_score_bound(ConditionalScore const& cs, Index j, double x,
                               ColumnLaw const& law, double running) {
  const bool last = (j + 1 == cs.columns);
  if (last) return 1.0;
  const double tau = cs.tau[j];
  const double v = law.v, sd = law.sd, shift = law.shift;
  const double inv_sqrt_2pi = 0.39894228040143267794;
  auto mills = [&](double density_at, double first, double second) {
    const double bound = density_at * (1.0 / first + (second > 0.0 ? 1.0 / second : 0.0));
    return std::max(bound * (1.0 + 1e-9), 1e-300);
  };
  switch (cs.option) {
    case 1:
    case 2: {
      const double z = (std::log(x) - cs.log_strike + (cs.mu - 0.5 * v) * tau) / sd;
      const double y = (cs.option == 1) ? -z : z;  // the score is Phi(-y)
      if (!(y > 1.0)) return 1.0;
      return mills(inv_sqrt_2pi * std::exp(-0.5 * y * y), y, 0.0);
    }
    case 5:
    case 6: {
      const bool above = (cs.option == 5);
      if (above ? running > cs.strike : running < cs.strike) return 1.0;
      const double b = above ? cs.log_strike + shift - std::log(x)
                             : std::log(x) - (cs.log_strike - shift);
      const double nu = above ? cs.mu - 0.5 * v : -(cs.mu - 0.5 * v);
      const double x1 = (b - nu * tau) / sd, x2 = (b + nu * tau) / sd;
      if (!(x1 > 1.0 && x2 > 1.0)) return 1.0;
      return mills(inv_sqrt_2pi * std::exp(-0.5 * x1 * x1), x1, x2);
    }
    default:
      return 1.0;
  }
}

}  // namespace

// ===== Rows ================================================================

// Scores one row from column `from` to the last: S, V and U point at the
// row's column 0 (V unused under Black-Scholes, U unless watched
// continuously) with `stride` between columns, `running` holds the running
// state through column from - 1 (the start value when from is 0) and ends
// as that of the last column; score j goes to out[j * out_stride].
void conditional_score_row(ConditionalScore const& cs, double const* S, double const* V,
                           double const* U, Index stride, Index from, double& running,
                           double* out, Index out_stride) {
  for (Index j = from; j < cs.columns; ++j) {
    const double x = S[j * stride];
    running = advance_running(cs.watch, cs.sigma2_bs, running, S, V, U, j, stride);
    const ColumnLaw law = column_law(cs, j, cs.heston ? V[j * stride] : 0.0);
    out[j * out_stride] = conditional_score_at(cs, j, x, law, running);
  }
}

// The running state of a row through column `upto` - 1.
double conditional_running_through(ConditionalScore const& cs, double const* S,
                                   double const* V, double const* U, Index stride,
                                   Index upto) {
  double running = running_start(cs.option);
  for (Index j = 0; j < upto; ++j) {
    running = advance_running(cs.watch, cs.sigma2_bs, running, S, V, U, j, stride);
  }
  return running;
}

ScorePlan conditional_plan(ModelParams const& m, Contract const& k) {
  ScorePlan plan;
  plan.kind = ScoreKind::conditional;
  plan.columns = static_cast<Index>(k.steps - k.start_step + 1);
  plan.conditional = conditional_score_setup(m, k);
  return plan;
}

// The running maximum of the scores, each raised by the lifts of its column,
// formed as the particle score is; columns before first_level are no levels.
// A column whose score's bound is at most the maximum so far cannot raise it,
// so its score is not computed (only its lifts can): the maxima are those of
// every score computed.
void conditional_best_row(ConditionalScore const& cs, const double* S, const double* V,
                          const double* U, Index from, double* best, Index first_level,
                          std::vector<ScoreLift> const& lifts) {
  const double below_all = -std::numeric_limits<double>::infinity();
  double running = conditional_running_through(cs, S, V, U, 1, from);
  auto lift = lifts.begin();
  for (Index j = from; j < cs.columns; ++j) {
    const double x = S[j];
    running = advance_running(cs.watch, cs.sigma2_bs, running, S, V, U, j, 1);
    const ColumnLaw law = column_law(cs, j, cs.heston ? V[j] : 0.0);
    const bool bounded =
        j > first_level && conditional_score_bound(cs, j, x, law, running) <= best[j - 1];
    double value = bounded ? below_all : conditional_score_at(cs, j, x, law, running);
    for (; lift != lifts.end() && lift->column == j; ++lift) {
      if (lift->value > value) value = lift->value;
    }
    if (j < first_level) {
      best[j] = below_all;
    } else {
      best[j] = (j == first_level || value > best[j - 1]) ? value : best[j - 1];
    }
  }
}
