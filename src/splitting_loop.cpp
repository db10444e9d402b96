// The splitting loop and its estimate: the population culled at adaptive
// score levels and replenished by branches, the weight that the culling
// accumulates, and the final estimate with its genealogical standard error.
#include "splitting.h"

#include <algorithm>

void score_particles(Particles& pop, ScorePlan const& plan, int threads) {
  const Index n = pop.n, m = pop.m;
  pop.best.resize(n * m);
  pop.score.resize(n);
  parallel_for(n, threads, [&](Index i, int) {
    score_row(plan, pop.S_row(i), pop.V_row(i), pop.U_row(i), 0, pop.best.data() + i * m);
    pop.score[i] = pop.best[i * m + m - 1];
  });
}

// ===== Weights =============================================================

namespace {

// The weight after an iteration that removed `removed` of the n particles.
inline double weight_after(double w, int n, arma::uword removed) {
  const double q = static_cast<double>(n - static_cast<int>(removed)) / static_cast<double>(n);
  return w * q;
}

// A weight that has underflowed to 0, or to the smallest subnormal where
// multiplying by q > 1/2 rounds back to itself, can no longer change.
inline bool weight_stuck(double w, double next) { return next == 0.0 || next == w; }

}  // namespace

double next_weight(double w, int n, arma::uword removed, double target, long iterations) {
  const double next = weight_after(w, n, removed);
  if (weight_stuck(w, next)) {
    Rcpp::stop("target %g not reached after %d iterations: the weight underflowed to 0; "
               "target must be a level the scores can reach",
               target, iterations);
  }
  return next;
}

// ===== The run's course ====================================================

void SplittingTrace::add(long k, double culled_at, double w) {
  auto on_grid = [this](double kept) { return (static_cast<long>(kept) - 1) % stride == 0; };
  // the previous iteration, kept only as the run's last so far, gives way
  if (!iteration.empty() && !on_grid(iteration.back())) {
    iteration.pop_back();
    level.pop_back();
    weight.pop_back();
  }
  if (iteration.size() == 2 * capacity) {
    // every other one, those at 1, 1 + 2s, 1 + 4s, ...
    std::size_t kept = 0;
    for (std::size_t i = 0; i < iteration.size(); i += 2, ++kept) {
      iteration[kept] = iteration[i];
      level[kept] = level[i];
      weight[kept] = weight[i];
    }
    iteration.resize(kept);
    level.resize(kept);
    weight.resize(kept);
    stride *= 2;
  }
  iteration.push_back(static_cast<double>(k));
  level.push_back(culled_at);
  weight.push_back(w);
}

// ===== Standard errors =====================================================

// With Y_k the sum of x over the final particles descending from initial
// particle k, sqrt(sum_k (Y_k - price)^2 / (n (n - 1))). Without any
// iteration every Y_k is one x_k and this is the plain standard error.
double genealogical_std(arma::vec const& x, arma::uvec const& ancestor, double price) {
  const arma::uword n = x.n_elem;
  arma::vec Y(n, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) Y[ancestor[i]] += x[i];
  return family_std(Y, price);
}

double family_std(arma::vec const& Y, double price) {
  const arma::uword n = Y.n_elem;
  double sum_sq = 0.0;
  for (arma::uword k = 0; k < n; ++k) sum_sq += (Y[k] - price) * (Y[k] - price);
  return std::sqrt(sum_sq / (static_cast<double>(n) * static_cast<double>(n - 1)));
}

// ===== The final estimate ==================================================

namespace {

// The ranking positions from `first` on whose particle score is at or below
// the level, counted from 0: the number of particles the step removes.
Index removed_count(Particles const& pop, std::vector<Index> const& ranking, Index first,
                    double level) {
  const auto at_or_below = std::partition_point(
      ranking.begin() + first, ranking.end(),
      [&pop, level](Index row) { return !(pop.score[row] > level); });
  return static_cast<Index>(at_or_below - ranking.begin());
}

// The sensitivities from the final population: the weighted payoffs x times
// each path's likelihood-ratio scores (the rate's with the discount's part),
// with the same genealogical standard errors as the price.
void final_sensitivities(Particles const& pop, std::vector<Index> const& logical,
                         arma::vec const& x, arma::uvec const& ancestor,
                         SensitivityPlan const& plan, SplittingResult& out) {
  const Index n = pop.n;
  arma::mat xs(n, 4, arma::fill::zeros);
  for (Index i = 0; i < n; ++i) {
    if (!(x[i] > 0.0)) continue;
    const Index row = logical[i];
    const double* S = pop.S_row(row);
    const double* V = pop.V_row(row);
    const double* U = pop.U_row(row);
    const PathOutcome o = watch_path(plan.watch, plan.steps, S, V, U, 1);
    const PathScores s = path_scores(plan, S, V, U, 1, o.settled);
    xs(i, 0) = x[i] * s.delta;
    xs(i, 1) = x[i] * s.gamma;
    xs(i, 2) = x[i] * s.volatility;
    xs(i, 3) = x[i] * s.rate - x[i] * o.time;
  }
  for (int k = 0; k < 4; ++k) {
    const arma::vec v = xs.col(k);
    out.sensitivity[k] = arma::mean(v);
    out.sensitivity_std[k] = genealogical_std(v, ancestor, out.sensitivity[k]);
  }
}

// The final estimate from the population in logical order.
SplittingResult final_estimate(Particles const& pop, std::vector<Index> const& logical,
                               double w, SplittingArgs const& a) {
  const Index n = pop.n;
  arma::vec pay, d;
  a.payoffs(pop, logical, a.payoff_data, pay, d);
  arma::vec x(n);
  arma::uvec ancestor(n);
  std::vector<char> seen(n, 0);
  std::vector<double> family_paid(n, 0.0);
  SplittingResult out;
  for (Index i = 0; i < n; ++i) {
    x[i] = (pay[i] * w) * d[i];
    if (pay[i] > 0.0) ++out.hits;
    ancestor[i] = static_cast<arma::uword>(pop.ancestor[logical[i]]);
    family_paid[ancestor[i]] += pay[i] * d[i];
    if (!seen[ancestor[i]]) {
      seen[ancestor[i]] = 1;
      ++out.families;
    }
  }
  for (Index k = 0; k < n; ++k) {
    if (family_paid[k] > 0.0) out.family_payoffs.push_back(family_paid[k]);
  }
  out.price = arma::mean(x);
  out.std = genealogical_std(x, ancestor, out.price);
  if (a.sensitivity) final_sensitivities(pop, logical, x, ancestor, *a.sensitivity, out);
  return out;
}

// ===== The loop ============================================================

// The branches of one iteration from fast streams, new particle k on slot k's
// stream: their parents are candidates and their rows removed particles, so
// no branch reads a row that another writes, and each slot's draws depend on
// its own branches only.
template <typename Parent>
void branch_in_parallel(Particles& pop, std::vector<Index> const& ranking, Index removed,
                        double level, StepConstants const& c, ScorePlan const& plan,
                        SplittingStreams& streams, std::vector<Workspace>& workers,
                        Parent parent_of) {
  streams.ensure_slots(removed);
  std::vector<Index> parents(removed);
  for (Index k = 0; k < removed; ++k) parents[k] = parent_of(k);
  std::vector<char> refused(removed, 0);
  parallel_for(removed, streams.threads, [&](Index k, int thread) {
    if (!branch_particle(pop, parents[k], ranking[k], level, c, plan, workers[thread],
                         &streams.slots[k])) {
      refused[k] = 1;
    }
  });
  for (Index k = 0; k < removed; ++k) {
    if (refused[k]) Rcpp::stop("S0 must be > 0");
  }
}

}  // namespace

// Per iteration the work is in the new particles: their rows are copied,
// re-simulated and scored from the branch column on, and merged into the
// ranking; the survivors' rows, scores and order are left as they are.
SplittingResult splitting_loop(Particles& pop, SplittingArgs const& a, ScorePlan const& plan,
                               StepConstants const& c) {
  const Index n = pop.n, m = pop.m;
  const Index least = static_cast<Index>(a.removals);  // removed per iteration at least

  Workspace work = make_workspace(*c.kind, m, a.report_underflow);
  std::vector<Workspace> workers(a.streams ? static_cast<std::size_t>(a.streams->threads) : 0,
                                 work);

  // Initial ranking; logical order is the row order.
  std::vector<Index> ranking(n), logical(n), merged(n), head(n), fresh(n);
  {
    arma::vec ps(n);
    for (Index i = 0; i < n; ++i) ps[i] = pop.score[i];
    const arma::uvec order = stable_ranking(ps);
    for (Index i = 0; i < n; ++i) {
      ranking[i] = order[i];
      logical[i] = i;
    }
  }
  std::vector<std::uint64_t> keys;
  keys.reserve(n);
  Index unsorted = n;  // logical positions before this one are not in score order

  double level = pop.score[ranking[least - 1]];
  const double first_level = level;
  double w = 1.0;
  long iterations = 0;
  bool extinct = false, underflow = false;
  SplittingTrace trace;
  std::vector<double> removed_counts;
  while (a.target > level) {
    check_interrupt_and_deadline();
    report_progress({static_cast<double>(iterations), level, w, first_level});
    const Index removed = removed_count(pop, ranking, least, level);
    if (a.ladder) ladder_removed(*a.ladder, pop, ranking.data(), removed, w);
    const Index cands = n - removed;
    if (cands == 0) {
      w = 0.0;  // no particle lies above the level: the event was not reached
      extinct = true;
      break;
    }

    // Candidates in ascending logical position: the leading new particles
    // above the level, then the tail of the survivors (in score order).
    Index h = 0;
    for (Index i = 0; i < unsorted; ++i) {
      if (pop.score[logical[i]] > level) head[h++] = logical[i];
    }
    const Index tail = static_cast<Index>(
        std::partition_point(logical.begin() + unsorted, logical.end(),
                             [&pop, level](Index row) { return !(pop.score[row] > level); }) -
        logical.begin());
    auto candidate = [&](Index position) {
      return position < h ? head[position] : logical[tail + (position - h)];
    };

    // New particle k branches from the candidate at position k mod c of the
    // random order, and replaces the particle at ranking position k.
    leading_candidate_order(cands, std::min(removed, cands), keys,
                            a.streams ? &a.streams->order : nullptr);
    if (!a.streams) {
      for (Index k = 0; k < removed; ++k) {
        const Index parent = candidate(key_position(keys[k % cands]));
        if (!branch_particle(pop, parent, ranking[k], level, c, plan, work, nullptr)) {
          Rcpp::stop("S0 must be > 0");
        }
      }
    } else {
      branch_in_parallel(pop, ranking, removed, level, c, plan, *a.streams, workers,
                         [&](Index k) { return candidate(key_position(keys[k % cands])); });
    }

    // New ranking: the new particles sorted by score (ties in k order)
    // merged before equal survivors, which keep their order.
    for (Index k = 0; k < removed; ++k) fresh[k] = k;
    std::sort(fresh.begin(), fresh.begin() + removed, [&](Index x, Index y) {
      const double sx = pop.score[ranking[x]], sy = pop.score[ranking[y]];
      return sx < sy || (sx == sy && x < y);
    });
    for (Index k = 0; k < removed; ++k) fresh[k] = ranking[fresh[k]];
    std::merge(fresh.begin(), fresh.begin() + removed, ranking.begin() + removed, ranking.end(),
               merged.begin(),
               [&pop](Index x, Index y) { return pop.score[x] < pop.score[y]; });
    std::swap(logical, ranking);  // the old ranking is the new logical order
    std::swap(ranking, merged);
    unsorted = removed;

    ++iterations;
    removed_counts.push_back(static_cast<double>(removed));
    if (a.report_underflow && weight_stuck(w, weight_after(w, a.n, removed))) {
      underflow = true;
      w = 0.0;
      trace.add(iterations, level, w);
      break;
    }
    w = next_weight(w, a.n, removed, a.target, iterations);
    trace.add(iterations, level, w);
    level = pop.score[ranking[least - 1]];
  }

  SplittingResult out = final_estimate(pop, logical, w, a);
  out.trace = std::move(trace);
  if (a.ladder) ladder_final(*a.ladder, pop, logical, w);
  out.iterations = iterations;
  out.extinct = extinct;
  out.underflow = underflow;
  out.removed = std::move(removed_counts);
  return out;
}
