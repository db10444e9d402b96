// What the jump-diffusions (merton.cpp, kou.cpp) share: the Poisson count
// of a step from its uniform, the steps that add each step's log-increment
// to a running sum, the bridge of the diffusion alone, and the conditional
// score's law of a Brownian motion with the model's whole variance.
#ifndef CORVANE_JUMPS_H
#define CORVANE_JUMPS_H

#include "scores.h"

namespace jumps {

// The Poisson(mean) count of uniform u: the least n with F(n) >= u, the
// distribution function summed term by term from its first term exp(-mean)
// (`no_jump`). The sum stops where the terms underflow, so a uniform at 1
// gives a finite count.
inline double poisson_count(double mean, double no_jump, double u) {
  double term = no_jump, cdf = term, n = 0.0;
  while (u > cdf && term > 0.0) {
    n += 1.0;
    term = term * (mean / n);
    cdf = cdf + term;
  }
  return n;
}

// Column start + s + 1 is S(i, start) * exp(L_s), with L_s the running sum
// of the row's log-increments increment(e) (e = s * rows + i, the element of
// the step's draws), one running sum per row in `log_sum`.
template <typename Increment>
void log_sum_steps(StepConstants const& c, PathBlock const& b, Index rows, Index start,
                   Index steps, double* log_sum, Increment increment) {
  for (Index i = 0; i < rows; ++i) log_sum[i] = 0.0;
  for (Index s = 0; s < steps; ++s) {
    if (c.poll) check_interrupt_and_deadline();
    const Index to = (start + s + 1) * b.col_step;
    for (Index i = 0; i < rows; ++i) {
      log_sum[i] += increment(s * rows + i);
      b.S[i * b.row_step + to] = b.S[i * b.row_step + start * b.col_step] * std::exp(log_sum[i]);
    }
  }
}

// A continuous watch takes the Brownian bridge of the step's whole increment
// at the diffusion's variance sigma2: the jumps of a step are not placed in
// time within it, so a barrier crossed by an excursion between a jump and
// the step's end is watched as if the jump had come at an end of the step.
// A step holds a jump with chance about lambda dt; the bias this leaves is
// measured by bench/jumps.R.
inline StepBridge diffusion_bridge(StepConstants const& c, double sigma2) {
  return StepBridge{c.dt, sigma2, 0.0, 0.0};
}

// The conditional score's law: the log-price taken as a Brownian motion of
// the model's whole variance per unit time, jumps included, so that a
// path's chance of the event grows with the jumps it may still make.
inline ColumnLaw whole_variance_at(ScoreLaw const& law, Index j, double, double) {
  return ColumnLaw{law.variance, law.sd[j], law.shift};
}

inline void whole_variance_law(ScoreLaw& law, double variance) {
  law.at = whole_variance_at;
  law.varies = false;
  law.variance = variance;
  law.sd.resize(law.tau.size());
  for (Index j = 0; j < law.tau.size(); ++j) law.sd[j] = std::sqrt(law.variance * law.tau[j]);
  // the continuity correction takes the monitoring step
  law.shift = law.shift_factor * std::sqrt(law.variance * (law.dt * static_cast<double>(law.every)));
}

}  // namespace jumps

#endif
