// The average statistic: the arithmetic mean of the prices at the monitoring
// dates (the start included), above or below the strike.
//
// Its conditional score takes the sum F of the prices still to come, given
// the current price, as log-normal with F's exact first two moments under a
// constant variance (moment matching); the payoff needs F beyond
// C * strike - (running sum), C the number of monitoring dates. Where the
// variance varies with the path, the second moment is a power series in the
// one-step variance, evaluated at each column's variance.
#include "scores.h"

#include <algorithm>
#include <vector>

namespace average_statistic {

double start(Watch const&) { return 0.0; }

double see(Watch const&, double running, double x) { return running + x; }

// The average of the dates seen through column j.
double value(Watch const& w, double running, double, Index j) {
  return running / static_cast<double>(j / w.every + 1);
}

// ===== The moments of the remaining sum ======================================
// Per column j, in cs.moments: log E[F] / S_j at j, log E[F^2] / E[F]^2 at
// columns + j (a constant variance), and (a varying one) the coefficients of
// that ratio - 1 in the one-step variance at 2 columns + j N + n.

// Terms of the power series in the one-step variance that gives the second
// moment of the remaining sum (truncation error below (v tau)^13 / 13!
// relative).
const int series_terms = 12;

inline double log_mean(ConditionalScore const& cs, Index j) { return cs.moments[j]; }
inline double log_var(ConditionalScore const& cs, Index j) { return cs.moments[cs.columns + j]; }
inline const double* series(ConditionalScore const& cs, Index j) {
  return &cs.moments[2 * cs.columns + j * series_terms];
}

// From the last column back: with L steps left, F_L = e^{X_1} (1 + F'_{L-1}),
// the one-step log-return X_1 independent of F', so E[F_L] = a (1 + E[F']) and
// E[F_L^2] = a^2 b (1 + 2 E[F'] + E[F'^2]) with a = e^{mu dt}, b =
// e^{sigma^2 dt}. Kept as excess over E[F]^2 (no cancellation), and where
// the variance varies as a power series in beta = sigma^2 dt.
void grid_moments(ConditionalScore& cs) {
  const Index C = cs.columns;
  const int N = series_terms;
  const bool varies = cs.law.varies;
  const double a = std::exp(cs.mu * cs.dt);
  const double a2 = a * a;
  const double b1 = std::expm1(cs.law.variance * cs.dt);
  cs.moments.assign(2 * C + (varies ? C * N : 0), 0.0);
  std::vector<double> factorial(N + 1, 1.0), next(N + 1), prev(N + 1, 0.0);
  for (int i = 1; i <= N; ++i) factorial[i] = factorial[i - 1] * i;
  double m1 = 0.0, excess = 0.0;  // E[F'], E[F'^2] - E[F']^2
  for (Index L = 1; L < C; ++L) {
    const Index j = C - 1 - L;
    const double m2 = excess + m1 * m1;
    excess = a2 * (b1 * (1.0 + 2.0 * m1 + m2) + excess);
    if (varies) {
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
    cs.moments[j] = std::log(m1);
    cs.moments[C + j] = std::log1p(excess / (m1 * m1));
    if (varies) {
      for (int n = 1; n <= N; ++n) cs.moments[2 * C + j * N + (n - 1)] = next[n] / next[0];
      prev = next;
    }
  }
}

// The same moments on a simulation grid finer than the monitoring grid (a
// constant variance): the sums of the prices at the remaining monitoring
// dates, every `every` columns apart, seen from column j, which is delta
// before the next of them. With L monitoring dates left, F = e^{X_delta}
// (1 + F'_{L-1}), F' the sum at the monitoring spacing from there on.
void moments_between_dates(ConditionalScore& cs) {
  const Index C = cs.columns, every = cs.watch.every;
  const Index dates = cs.watch.monitored - 1;
  const double sigma2 = cs.law.variance;
  const double dt_mon = cs.dt * static_cast<double>(every);
  const double a = std::exp(cs.mu * dt_mon), a2 = a * a, b1 = std::expm1(sigma2 * dt_mon);
  std::vector<double> m1(dates + 1, 0.0), ex(dates + 1, 0.0);
  for (Index L = 1; L <= dates; ++L) {
    const double m2 = ex[L - 1] + m1[L - 1] * m1[L - 1];
    ex[L] = a2 * (b1 * (1.0 + 2.0 * m1[L - 1] + m2) + ex[L - 1]);
    m1[L] = a * (1.0 + m1[L - 1]);
  }
  cs.moments.assign(2 * C, 0.0);
  for (Index j = 0; j + 1 < C; ++j) {
    const Index next = (j / every + 1) * every;
    const Index left = (C - 1 - next) / every;  // monitoring dates after the next one
    const double delta = static_cast<double>(next - j) * cs.dt;
    const double ad = std::exp(cs.mu * delta), bd = std::expm1(sigma2 * delta);
    const double m2 = ex[left] + m1[left] * m1[left];
    const double mean = ad * (1.0 + m1[left]);
    const double excess = ad * ad * (bd * (1.0 + 2.0 * m1[left] + m2) + ex[left]);
    cs.moments[j] = std::log(mean);
    cs.moments[C + j] = std::log1p(excess / (mean * mean));
  }
}

void conditional_setup(ConditionalScore& cs) {
  if (cs.watch.every == 1) {
    grid_moments(cs);
  } else {
    moments_between_dates(cs);
  }
}

// ===== The score ===========================================================

double conditional(ConditionalScore const& cs, Index j, double x, ColumnLaw const& law,
                   double running) {
  const Watch& w = cs.watch;
  const bool above = (w.side == Side::above);
  const double C = static_cast<double>(w.monitored);
  if (j + 1 == cs.columns) {
    return (above ? running / C > w.strike : running / C < w.strike) ? 1.0 : 0.0;
  }
  const double gap = C * w.strike - running;  // what the remaining sum must beat
  if (!(gap > 0.0)) return above ? 1.0 : 0.0;
  double ratio;  // log E[F^2] / E[F]^2
  if (cs.law.varies) {
    const int N = series_terms;
    const double beta = law.v * cs.dt;
    const double* e = series(cs, j);
    double poly = e[N - 1];
    for (int n = N - 2; n >= 0; --n) poly = e[n] + beta * poly;
    ratio = std::log1p(beta * poly);
  } else {
    ratio = log_var(cs, j);
  }
  const double z = (std::log(x / gap) + log_mean(cs, j) - 0.5 * ratio) / std::sqrt(ratio);
  return normal_cdf(above ? z : -z);
}

// ===== The most likely path ================================================

// The log of the average of the prices at every date, formed from the
// largest log-price so that no exponential overflows.
double event_margin(PathEvent const& e, std::vector<double> const& x, std::vector<double>& dg) {
  const Index last = x.size() - 1;
  dg.assign(x.size(), 0.0);
  const double top = *std::max_element(x.begin(), x.end());
  double sum = 0.0;
  for (Index j = 0; j <= last; ++j) {
    dg[j] = std::exp(x[j] - top);
    sum += dg[j];
  }
  const double G = top + std::log(sum / static_cast<double>(x.size()));
  for (Index j = 0; j <= last; ++j) dg[j] = e.side * (dg[j] / sum);
  return e.side * (G - e.level);
}

}  // namespace average_statistic

// A conditional score with per-call moments and no bound.
extern const StatisticKind average_kind = strike_statistic(
    "average", false, average_statistic::start, average_statistic::see, average_statistic::value,
    average_statistic::conditional_setup, average_statistic::conditional, nullptr,
    average_statistic::event_margin);
