// Barrier contracts: what a path pays and when, watched at the grid dates or
// continuously, and the probabilities of crossing or staying inside barriers
// that the continuous watch and the conditional score use.
//
// Under continuous monitoring a path is simulated on the grid and, for each
// step, one uniform U decides whether the path crossed a barrier between the
// step's end points: it did when U is below the crossing probability of the
// Brownian bridge of the log-price between them. That probability is exact
// under Black-Scholes; under Heston the bridge takes the step's variance
// (the start variance for the Euler and Milstein steps, which hold it over
// the step, the mean of the two end variances for QE), an approximation.
#include "corvane.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

const double inf = std::numeric_limits<double>::infinity();

}  // namespace

// ===== Bridge crossing =====================================================

// A Brownian bridge with variance v per unit time from a to b (log-prices)
// over a time h: the probability that it reaches the level c above both.
double bridge_crossing_up(double a, double b, double c, double vh) {
  if (!(a < c && b < c)) return 1.0;
  if (!(vh > 0.0)) return 0.0;
  return std::exp(-2.0 * (c - a) * (c - b) / vh);
}

// The probability that the bridge from a to b leaves the strip (lo, hi):
// one minus the image series of its survival,
// sum_k exp(-2 k d (k d + b - a) / vh) - exp(-2 (k d + a') (k d + b') / vh)
// with d = hi - lo, a' = a - lo, b' = b - lo, summed from k = 0 outwards.
double bridge_exit(double a, double b, double lo, double hi, double vh) {
  if (!(a > lo && a < hi && b > lo && b < hi)) return 1.0;
  if (!(vh > 0.0)) return 0.0;
  const double d = hi - lo, ap = a - lo, bp = b - lo;
  double stay = 1.0 - std::exp(-2.0 * ap * bp / vh);
  for (int k = 1; k <= 50; ++k) {
    double term = 0.0;
    for (int sign = -1; sign <= 1; sign += 2) {
      const double kd = sign * k * d;
      term += std::exp(-2.0 * kd * (kd + bp - ap) / vh) - std::exp(-2.0 * (kd + ap) * (kd + bp) / vh);
    }
    stay += term;
    if (std::fabs(term) < 1e-17) break;
  }
  return std::min(1.0, std::max(0.0, 1.0 - stay));
}

// ===== Staying inside a strip ==============================================

// Probability that a log-price with drift nu and variance v per unit time,
// now y above the lower barrier of a strip of width d, stays strictly inside
// for a time tau. For short times (sqrt(v tau) below d / 2) by the method of
// images, each image term integrated in closed form against the drift's
// density factor; otherwise by the eigenfunction (sine) series, which then
// converges in a few terms and keeps small probabilities accurate.
double strip_survival(double y, double d, double nu, double v, double tau) {
  if (!(y > 0.0 && y < d)) return 0.0;
  if (!(v > 0.0 && tau > 0.0)) return 1.0;
  const double s = std::sqrt(v * tau), m = nu * tau, c = nu / v;
  double total = 0.0;
  if (s < 0.5 * d) {
    for (int k = 0; k <= 50; ++k) {
      double term = 0.0;
      for (int sign = (k == 0 ? 1 : -1); sign <= 1; sign += 2) {
        const double kd2 = 2.0 * sign * k * d;
        term += std::exp(c * kd2) *
                    (normal_cdf((d - y - kd2 - m) / s) - normal_cdf((-y - kd2 - m) / s)) -
                std::exp(c * (kd2 - 2.0 * y)) *
                    (normal_cdf((d + y - kd2 - m) / s) - normal_cdf((y - kd2 - m) / s));
      }
      total += term;
      if (k > 0 && std::fabs(term) < 1e-17 * std::max(total, 1e-300)) break;
    }
  } else {
    const double pi = 3.14159265358979323846;
    const double drift_factor = std::exp(-nu * nu * tau / (2.0 * v));
    const double flip = std::exp(c * (d - y));
    const double rate1 = v * pi * pi * tau / (2.0 * d * d);
    for (int n = 1; n <= 1000; ++n) {
      const double w = n * pi / d;
      const double decay = std::exp(-rate1 * n * n);
      const double edge = (n % 2 == 0) ? (std::exp(-c * y) - flip) : (std::exp(-c * y) + flip);
      total += std::sin(w * y) * decay * w * edge / (c * c + w * w);
      if (rate1 * (n * n - 1.0) > 45.0) break;
    }
    total *= (2.0 / d) * drift_factor;
  }
  return std::min(1.0, std::max(0.0, total));
}

// ===== The running statistic and the watch of a path ======================

Watch make_watch(Contract const& k, int model) {
  Watch w;
  w.type = k.type;
  w.model = model;
  w.continuous = k.continuous;
  w.at_hit = k.at_hit;
  w.strike = k.strike;
  w.upper = k.upper;
  w.log_strike = std::log(k.strike);
  w.log_upper = (k.type == 9) ? std::log(k.upper) : 0.0;
  w.dt = k.maturity / k.steps;
  w.columns = static_cast<Index>(k.steps - k.start_step + 1);
  w.every = static_cast<Index>(k.every);
  w.monitored = (w.columns - 1) / w.every + 1;
  w.first_time = k.start_step * w.dt;
  return w;
}

double running_start(int type) {
  if (type == 5 || type == 7) return -inf;
  if (type == 6 || type == 8) return inf;
  return 0.0;
}

// The bridge variance over the step that ends at column j, times the step.
inline double bridge_variance(Watch const& w, double sigma2, const double* V, Index j,
                              Index stride) {
  if (w.model == 1) return sigma2 * w.dt;
  const double before = V[(j - 1) * stride] > 0.0 ? V[(j - 1) * stride] : 0.0;
  if (w.model != 4) return before * w.dt;
  const double after = V[j * stride] > 0.0 ? V[j * stride] : 0.0;
  return 0.5 * (before + after) * w.dt;
}

double running_after_bridge(Watch const& w, double sigma2, double seen, const double* S,
                            const double* V, const double* U, Index j, Index stride) {
  const double before = S[(j - 1) * stride], after = S[j * stride];
  switch (w.type) {
    case 5:
    case 7: {
      if (seen > w.strike) return seen;
      const double p = bridge_crossing_up(std::log(before), std::log(after), w.log_strike,
                                          bridge_variance(w, sigma2, V, j, stride));
      return U[j * stride] < p ? inf : seen;
    }
    case 6:
    case 8: {
      if (seen < w.strike) return seen;
      const double p = bridge_crossing_up(-std::log(before), -std::log(after), -w.log_strike,
                                          bridge_variance(w, sigma2, V, j, stride));
      return U[j * stride] < p ? -inf : seen;
    }
    case 9: {
      if (seen != 0.0) return seen;
      const double p = bridge_exit(std::log(before), std::log(after), w.log_strike, w.log_upper,
                                   bridge_variance(w, sigma2, V, j, stride));
      return U[j * stride] < p ? 1.0 : 0.0;
    }
    default:
      return seen;
  }
}

bool settled_touch(Watch const& w, double running) {
  return (w.type == 5 && running > w.strike) || (w.type == 6 && running < w.strike);
}

double running_statistic(Watch const& w, double running, double last, Index j) {
  switch (w.type) {
    case 1:
    case 2:
      return last;
    case 3:
    case 4:
      return running / static_cast<double>(j / w.every + 1);  // the dates seen through j
    default:
      return running;
  }
}

bool pays_at_end(Watch const& w, double running, double last) {
  if (w.type == 9) return running == 0.0;
  const double statistic = running_statistic(w, running, last, w.columns - 1);
  const bool above = (w.type == 1 || w.type == 3 || w.type == 5 || w.type == 8);
  return above ? statistic > w.strike : statistic < w.strike;
}

// The time from which a payment at hit in column j is discounted: the grid
// date under discrete monitoring, the middle of the step that crossed under
// continuous monitoring (the start when the path starts beyond the barrier).
inline double hit_time(Watch const& w, Index j) {
  if (!w.continuous || j == 0) return w.first_time + static_cast<double>(j) * w.dt;
  return w.first_time + (static_cast<double>(j) - 0.5) * w.dt;
}

PathOutcome watch_path(Watch const& w, double sigma2, const double* S, const double* V,
                       const double* U, Index stride) {
  double running = running_start(w.type);
  PathOutcome out;
  out.time = w.first_time + static_cast<double>(w.columns - 1) * w.dt;
  out.settled = w.columns - 1;
  const double last = S[(w.columns - 1) * stride];
  if (w.type == 1 || w.type == 2) {  // the last price alone
    out.pays = pays_at_end(w, running, last);
    return out;
  }
  for (Index j = 0; j < w.columns; ++j) {
    running = advance_running(w, sigma2, running, S, V, U, j, stride);
    if ((w.type == 5 || w.type == 6) && settled_touch(w, running)) {
      out.pays = true;
      out.settled = j;
      if (w.at_hit) out.time = hit_time(w, j);
      return out;
    }
  }
  out.pays = pays_at_end(w, running, last);
  return out;
}
