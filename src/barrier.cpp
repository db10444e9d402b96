// The probabilities of crossing or staying inside barriers that the
// continuous watch, the conditional score and the sensitivities use.
//
// Under continuous monitoring a path is simulated on the grid and, for each
// step, one uniform U decides whether the path crossed a barrier between the
// step's end points: it did when U is below the crossing probability of the
// Brownian bridge of the log-price between them, with the variance that the
// model's bridge takes over the step (exact under Black-Scholes).
#include "contract.h"

#include <algorithm>
#include <cmath>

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

// ===== A model's step bridge ================================================
// With a variance linear in the log-price, sigma^2(x) = vbar + slope (x -
// middle), the bridge is a unit one, over the step's time, in the coordinate
// y(x) = integral of dx / sigma(x), 2 (sigma(x) - sqrt(vbar)) / slope
// (Lamperti's transform); a level beyond which sigma^2 would fall to 0
// cannot be reached within the step.

namespace {

inline double unit_coordinate(StepBridge const& bridge, double x) {
  const double at = bridge.vbar + bridge.slope * (x - bridge.middle);
  return 2.0 * (std::sqrt(positive_part(at)) - std::sqrt(bridge.vbar)) / bridge.slope;
}

inline bool reachable(StepBridge const& bridge, double level) {
  return bridge.vbar + bridge.slope * (level - bridge.middle) > 0.0;
}

}  // namespace

// ===== The spread of the step's variance ====================================
// Given the price's ends, the step's total variance still varies with the
// variance's own noise; a crossing probability exp(-K / g) in the total
// variance's ratio g to its centre is convex in g for the K of the steps that
// matter, so holding g at 1 gives too few crossings. The probability is
// averaged over g log-normal with mean 1 and relative variance `spread`, by
// Gauss-Hermite quadrature on 9 nodes (where even the widest node leaves a
// crossing below 1e-17, g = 1 alone).

namespace {

const double spread_nodes[4] = {1.0232556637891326, 2.0768479786778289, 3.2054290028564669,
                                4.5127458633997804};
const double spread_weights[5] = {0.40634920634920635, 0.24409750289493870,
                                  0.049916406765217947, 0.0027891413212317701,
                                  2.2345844007746409e-05};

// The mean of probability(g) over the log-normal g of relative variance spread.
template <class Probability>
double over_spread(double spread, Probability probability) {
  const double centre = probability(1.0);
  if (!(spread > 0.0)) return centre;
  const double s2 = std::log1p(spread), s = std::sqrt(s2);
  const double widest = probability(std::exp(s * spread_nodes[3] - 0.5 * s2));
  if (!(widest > 1e-17)) return centre;
  double total = spread_weights[0] * probability(std::exp(-0.5 * s2));
  for (int i = 0; i < 4; ++i) {
    const double up = i == 3 ? widest : probability(std::exp(s * spread_nodes[i] - 0.5 * s2));
    const double down = probability(std::exp(-s * spread_nodes[i] - 0.5 * s2));
    total += spread_weights[i + 1] * (up + down);
  }
  return std::min(1.0, total);
}

}  // namespace

double step_crossing(StepBridge const& bridge, int d, double a, double b, double c) {
  if (bridge.slope == 0.0) {
    return over_spread(bridge.spread, [&](double g) {
      return bridge_crossing_up(a, b, c, g * (bridge.vbar * bridge.h));
    });
  }
  if (!(a < c && b < c)) return 1.0;
  // in the crossing's direction y = d x: sigma^2 = vbar + d slope (y - d middle)
  const StepBridge toward{bridge.h, bridge.vbar, d * bridge.slope, d * bridge.middle};
  return over_spread(bridge.spread, [&](double g) {
    const StepBridge moved{toward.h, g * toward.vbar, toward.slope, toward.middle};
    if (!reachable(moved, c)) return 0.0;
    return bridge_crossing_up(unit_coordinate(moved, a), unit_coordinate(moved, b),
                              unit_coordinate(moved, c), moved.h);
  });
}

namespace {

// The exit probability of a bridge whose variance is linear in the
// log-price, its spread left out.
double unspread_exit(StepBridge const& bridge, double a, double b, double lo, double hi) {
  const bool low = reachable(bridge, lo), high = reachable(bridge, hi);
  if (!low && !high) return 0.0;
  const StepBridge one{bridge.h, bridge.vbar, bridge.slope, bridge.middle};
  if (!low) return step_crossing(one, 1, a, b, hi);
  if (!high) return step_crossing(one, -1, -a, -b, -lo);
  return bridge_exit(unit_coordinate(bridge, a), unit_coordinate(bridge, b),
                     unit_coordinate(bridge, lo), unit_coordinate(bridge, hi), bridge.h);
}

}  // namespace

double step_exit(StepBridge const& bridge, double a, double b, double lo, double hi) {
  if (bridge.slope == 0.0) {
    return over_spread(bridge.spread, [&](double g) {
      return bridge_exit(a, b, lo, hi, g * (bridge.vbar * bridge.h));
    });
  }
  if (!(a > lo && a < hi && b > lo && b < hi)) return 1.0;
  return over_spread(bridge.spread, [&](double g) {
    const StepBridge moved{bridge.h, g * bridge.vbar, bridge.slope, bridge.middle};
    return unspread_exit(moved, a, b, lo, hi);
  });
}

// ===== Crossing one barrier ==============================================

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
