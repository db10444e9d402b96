// Importance sampling and plain Monte Carlo for any model and contract.
#ifndef CORVANE_SAMPLING_H
#define CORVANE_SAMPLING_H

#include "arma.h"
#include "sensitivity.h"
#include "simulator.h"

// What importance sampling and plain Monte Carlo return: the sums of the
// weighted discounted payoffs x, of their squares, of the likelihood ratios
// and of their squares, the largest path's share of the payoff sum, the
// number of paths that paid, the logs of the sums of x and x^2, the largest
// log x (ascending; about 3 sqrt(n) of them, importance sampling only), the
// sensitivities' sums, and the paths they total: all n, or fewer when the
// run's time limit stopped it.
struct SampleTotals {
  double sum = 0.0, sum_sq = 0.0, weight_sum = 0.0, weight_sq_sum = 0.0;
  double max_share = 0.0, hits = 0.0, paths = 0.0;
  double log_sum = 0.0, log_sum_sq = 0.0;
  std::vector<double> log_tail;
  SensitivityTotals sensitivities;
};

// Importance sampling: n paths in chunks of at most chunk_size, the price's
// normal at step k shifted by shift[k] (and the variance's own normal by
// variance_shift[k] unless that is empty; the uniforms of the model, the QE
// exponential branch's, drawn as Phi of normals shifted by uniform_shift[k]
// unless that is empty, else drawn as uniforms). With `conditional`, a
// terminal digital's payoff is its probability given the variance path
// (the model's log-price normal given its variances; no sensitivities).
SampleTotals importance(ModelParams const& m, Contract const& k, double n, arma::vec const& shift,
                        arma::vec const& variance_shift, arma::vec const& uniform_shift,
                        int chunk_size, bool sensitivities, bool conditional, Generator const& g);

// Plain Monte Carlo in blocks of g.block_paths paths.
SampleTotals monte_carlo(ModelParams const& m, Contract const& k, double n, int chunk_size,
                         bool sensitivities, bool conditional, Generator const& g);

#endif
