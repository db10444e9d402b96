// Sensitivities by the likelihood-ratio method: for a parameter theta of the
// model, d/dtheta E[f] = E[f * d/dtheta log p(path)], p the density of the
// simulated path. The scores d/dtheta log p are recovered from the path
// itself, each model from its own steps (its kind's path_scores), so that
// every estimator that holds a path, weighted or not, can form them.
#ifndef CORVANE_SENSITIVITY_H
#define CORVANE_SENSITIVITY_H

#include "contract.h"

#include <algorithm>

// The likelihood-ratio scores of a path: d log p / dS0 (delta), the second
// derivative of p over p in S0 (gamma), d log p in the model's volatility
// parameter (volatility), d log p / dr (rate, the drift's part; the
// discount's is added where the payment time is known).
struct PathScores {
  double delta = 0.0, gamma = 0.0, volatility = 0.0, rate = 0.0;
};

struct SensitivityPlan {
  ModelParams model;
  Contract contract;
  Watch watch;
  StepConstants steps;
  double dt = 0.0;
};

SensitivityPlan sensitivity_plan(ModelParams const& m, Contract const& k);

// The scores of the path at S (V, U) with `stride` between columns, from its
// first `settled` steps (the steps that settle its payoff).
PathScores path_scores(SensitivityPlan const& plan, const double* S, const double* V,
                       const double* U, Index stride, Index settled);

// Whether the model gives the scores.
inline bool has_sensitivities(ModelParams const& m) { return m.kind->path_scores != nullptr; }

// d/dvol of the log-probabilities of a continuous watch's bridge decisions
// over steps 1..settled, for a model whose bridges take vol^2 per unit time.
double bridge_scores(Watch const& w, StepConstants const& bridges, double vol, const double* S,
                     const double* V, const double* U, Index stride, Index settled);

// Central difference of f at x with a relative step: f smooth, evaluated in
// double precision, so a step near cbrt(epsilon) balances truncation and
// rounding.
template <typename F>
double derivative(F f, double x) {
  const double h = 6e-6 * std::max(std::fabs(x), 1e-8);
  return (f(x + h) - f(x - h)) / (2.0 * h);
}

// Sums over paths of x * score for delta, gamma, volatility and rate (the
// rate's with the discount's part -x * time), and of their squares.
struct SensitivityTotals {
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  double sum_sq[4] = {0.0, 0.0, 0.0, 0.0};
  void add(PathScores const& s, double x, double time);
  void add(SensitivityTotals const& other);  // another block's totals
};

#endif
