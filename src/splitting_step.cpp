// One step of the splitting loop: the ranking of the particles, the random
// order of the candidates, and the branching of a new particle.
//
// The population lives in place: row-major rows of prices, variances and the
// running maximum of the scores, overwritten as particles are replaced. Its
// logical order (the order a population rebuilt as [new particles; survivors]
// would have) is the previous ranking: new particle k is written into the row
// of the particle at ranking position k, which it removes, and the survivors
// keep their ranking positions.
#include "splitting.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

// ===== Ranking =============================================================

arma::uvec stable_ranking(arma::vec const& particle_score) {
  if (particle_score.has_nan()) throw std::logic_error("sort_index(): detected NaN");
  return arma::stable_sort_index(particle_score, "ascend");
}

namespace {

// A candidate's draw and position in one key: ascending keys are the
// candidates' random order (by draw, ties by position).
inline std::uint64_t order_key(int draw, Index position) {
  return (static_cast<std::uint64_t>(draw) << 32) | static_cast<std::uint64_t>(position);
}

}  // namespace

// Only the `wanted` smallest keys are kept (a max-heap), and only they are
// sorted.
void leading_candidate_order(Index c, Index wanted, std::vector<std::uint64_t>& keys,
                             FastStream* stream) {
  keys.clear();
  for (Index d = 0; d < c; ++d) {
    const int draw = stream ? static_cast<int>(32767.0 * stream->uniform())
                            : static_cast<int>(Rf_runif(0, 32767));
    const std::uint64_t key = order_key(draw, d);
    if (keys.size() < wanted) {
      keys.push_back(key);
      if (keys.size() == wanted) std::make_heap(keys.begin(), keys.end());
    } else if (key < keys.front()) {
      std::pop_heap(keys.begin(), keys.end());
      keys.back() = key;
      std::push_heap(keys.begin(), keys.end());
    }
  }
  std::sort(keys.begin(), keys.end());
}

// ===== Branching ===========================================================

Workspace make_workspace(ModelKind const& kind, Index columns, bool zero_prices) {
  Workspace work;
  const int in_place = kind.variance_state ? 2 : 1;
  const int spare = std::max(kind.normal_blocks - in_place, 0) + kind.uniform_blocks;
  work.spare_draws.resize(static_cast<Index>(spare) * columns);
  work.step_work.resize(kind.work_per_row);
  work.zero_prices = zero_prices;
  return work;
}

namespace {

inline double* row_of(std::vector<double>& x, Index row, Index m) { return x.data() + row * m; }

// The first column whose running score maximum is strictly above the level:
// the first column whose score is (a NaN score never is).
inline Index branch_column(Particles const& pop, Index row, double level) {
  const double* best = pop.best.data() + row * pop.m;
  return static_cast<Index>(std::upper_bound(best, best + pop.m, level) - best);
}

}  // namespace

// Nothing is drawn at the last column; the draws come from R's generator
// (stream null) or a fast stream.
bool branch_particle(Particles& pop, Index parent, Index dst, double level,
                     StepConstants const& c, ScorePlan const& plan, Workspace& work,
                     FastStream* stream) {
  const Index m = pop.m;
  const bool variance = !pop.V.empty();
  const bool bridges = !pop.U.empty();
  const Index s = branch_column(pop, parent, level);
  double* S = row_of(pop.S, dst, m);
  double* V = variance ? row_of(pop.V, dst, m) : nullptr;
  double* U = bridges ? row_of(pop.U, dst, m) : nullptr;
  double* best = row_of(pop.best, dst, m);
  std::memcpy(S, row_of(pop.S, parent, m), (s + 1) * sizeof(double));
  if (variance) std::memcpy(V, row_of(pop.V, parent, m), (s + 1) * sizeof(double));
  if (bridges) std::memcpy(U, row_of(pop.U, parent, m), (s + 1) * sizeof(double));
  std::memcpy(best, row_of(pop.best, parent, m), (s + 1) * sizeof(double));
  pop.ancestor[dst] = pop.ancestor[parent];
  if (s == m - 1) {
    pop.score[dst] = pop.score[parent];  // first above the level at maturity: an exact copy
    return true;
  }
  // the simulator's own check of a start price; the extension routines let a
  // price that underflowed to 0 carry on at 0
  if (S[s] <= 0 && !(work.zero_prices && S[s] == 0)) return false;

  const Index steps = m - 1 - s;
  const StepDraws d =
      in_place_draws(*c.kind, S + s + 1, variance ? V + s + 1 : nullptr, work.spare_draws, steps);
  draw_steps(*c.kind, 1, steps, d, stream, false);
  if (bridges) {
    if (stream) {
      fast_uniforms(*stream, U + s + 1, steps);
    } else {
      draw_uniforms(U + s + 1, steps);
    }
  }
  step_paths(c, PathBlock{S, V, m, 1}, 1, s, steps, d, work.step_work.data());
  score_row(plan, S, V, U, s + 1, best);
  pop.score[dst] = best[m - 1];
  return true;
}

void SplittingStreams::ensure_slots(Index count) {
  while (slots.size() < count) {
    slots.push_back(next_slot);
    next_slot.jump();
  }
}
