// The extension routines' splitting: a model with every parameter
// (ModelParams) and a contract of any type (Contract), the paths of
// simulate_model, the initial population from either generator, the score
// targets, and split_contract. With the fixed Heston constants, no dividend
// and a grid digital they draw and compute exactly as the core routines
// do. Nothing here builds an R object: the entry layer converts arguments
// and results.
#include "corvane.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

// ===== Arguments ===========================================================
// The R functions check every argument and name it; the routines only assert
// that what the R layer guarantees holds.

void require_arguments(bool ok, const char* routine) {
  if (!ok) Rcpp::stop("%s: invalid arguments (the R functions check them)", routine);
}

namespace {

bool finite_above(double x, double lower) { return R_finite(x) && x > lower; }

// Whether the contract is one of the six that payoff() prices: watched at
// every grid date and paid at maturity.
bool grid_digital(Contract const& k) {
  return k.type <= 6 && !k.continuous && !k.at_hit && k.every == 1;
}

}  // namespace

bool valid_model(ModelParams const& m) {
  if (m.code < 1 || m.code > 4 || !finite_above(m.spot, 0.0) || !R_finite(m.rate) ||
      !R_finite(m.dividend)) {
    return false;
  }
  if (m.code == 1) return finite_above(m.sigma, 0.0);
  return R_finite(m.sigma) && m.sigma >= 0 && R_finite(m.v0) && m.v0 >= 0 &&
         R_finite(m.rho) && m.rho >= -1.0 && m.rho <= 1.0 && finite_above(m.kappa, 0.0) &&
         finite_above(m.theta, 0.0) && finite_above(m.xi, 0.0);
}

bool valid_contract(Contract const& k) {
  const bool barrier = (k.type >= 5);
  const bool touch = (k.type == 5 || k.type == 6);
  const bool grid = k.steps > 0 && k.start_step >= 0 && k.start_step < k.steps &&
                    k.every >= 1 && k.steps % k.every == 0 &&
                    (k.every == 1 || k.start_step == 0);
  return k.type >= 1 && k.type <= 9 && finite_above(k.strike, 0.0) &&
         (k.type != 9 || finite_above(k.upper, k.strike)) && finite_above(k.maturity, 0.0) &&
         grid && (!k.continuous || barrier) && (!k.at_hit || touch);
}

bool valid_generator(Generator const& g) {
  return g.threads >= 1 && (g.fast || g.threads == 1) && g.block_paths >= 1;
}

bool valid_splitting(ModelParams const& m, Contract const& k, ScoreKind kind, int n,
                     int removals, double target, int first_level) {
  const bool grid_score = (kind == ScoreKind::probability || kind == ScoreKind::statistic);
  const int code = static_cast<int>(kind);
  return code >= 1 && code <= 4 && valid_model(m) && valid_contract(k) &&
         (!grid_score || grid_digital(k)) && n > 1 && removals >= 1 && removals < n &&
         !std::isnan(target) &&
         (first_level == 0 || first_level == 1) &&
         (kind != ScoreKind::probability || m.sigma > 0) && (k.every == 1 || m.code == 1);
}

// ===== Paths ===============================================================

void check_population_sizes(int model, Index rows, Index steps, bool continuous) {
  check_path_sizes(model, rows, steps);
  const Index cells = rows * (steps + 1);
  const Index copies = (model == 1 ? 2 : 4) + 1 + (continuous ? 2 : 0);
  const Index memory = physical_memory();
  if (memory > 0 && cells > memory / (sizeof(double) * copies)) throw std::bad_alloc();
}

void simulate_model(ModelParams const& mp, int n, double maturity, int steps, double* S,
                    double* V) {
  RngScope rng_scope;
  require_arguments(valid_model(mp) && n > 0 && finite_above(maturity, 0.0) && steps > 0,
                    "simulate_model");
  const Index rows = static_cast<Index>(n);
  StepConstants c = step_constants(mp, maturity / steps);
  c.poll = true;
  std::fill(S, S + rows, mp.spot);
  if (V) std::fill(V, V + rows, mp.v0);
  simulate_block(c, PathBlock{S, V, 1, rows}, nullptr, rows, static_cast<Index>(steps), nullptr,
                 true);
}

// ===== Initial population ==================================================
// Row by row, as the splitting loop holds it: each block of paths simulated
// straight into its rows. From R's generator the population is one block, its
// draws made as a simulate_AMS call for n paths makes them (a user interrupt
// answered throughout); from the fast generator, block b of g.block_paths
// rows draws from stream b of the blocks family, `g.threads` blocks at a
// time, an interrupt answered between rounds of blocks.

namespace {

Particles empty_population(ModelParams const& mp, Contract const& k, Index n) {
  const Index m = static_cast<Index>(k.steps) - static_cast<Index>(k.start_step) + 1;
  Particles pop;
  pop.n = n;
  pop.m = m;
  pop.S.resize(n * m);
  if (mp.code != 1) pop.V.resize(n * m);
  if (k.continuous) pop.U.assign(n * m, 0.0);
  pop.ancestor.resize(n);
  for (Index i = 0; i < n; ++i) {
    pop.ancestor[i] = i;
    pop.S[i * m] = mp.spot;
    if (mp.code != 1) pop.V[i * m] = mp.v0;
  }
  return pop;
}

// Rows first .. first + rows - 1 of the population, drawn from `stream`
// (null: R's generator).
void simulate_rows(Particles& pop, StepConstants const& c, Index first, Index rows,
                   FastStream* stream, bool poll, BlockDraws& draws) {
  const Index m = pop.m;
  const PathBlock b{pop.S.data() + first * m, pop.V.empty() ? nullptr : pop.V.data() + first * m,
                    m, 1};
  double* U = pop.U.empty() ? nullptr : pop.U.data() + first * m;
  simulate_block(c, b, U, rows, m - 1, stream, poll, &draws);
}

}  // namespace

Particles splitting_population(ModelParams const& mp, Contract const& k, Index n,
                               Generator const& g, SplittingStreams& streams) {
  const Index steps = static_cast<Index>(k.steps) - static_cast<Index>(k.start_step);
  StepConstants c = step_constants(mp, k.maturity / k.steps);
  if (!g.fast) {
    check_population_sizes(mp.code, n, steps, k.continuous);
    Particles pop = empty_population(mp, k, n);
    c.poll = true;
    BlockDraws draws;
    simulate_rows(pop, c, 0, n, nullptr, true, draws);
    return pop;
  }
  const std::uint64_t seed = fast_seed();
  check_population_sizes(mp.code, std::min(n, g.block_paths), steps, k.continuous);
  streams.threads = g.threads;
  streams.order = family_start(seed, StreamFamily::order);
  streams.next_slot = family_start(seed, StreamFamily::slots);
  Particles pop = empty_population(mp, k, n);
  const Index block = g.block_paths, blocks = (n + block - 1) / block;
  std::vector<FastStream> block_streams(blocks);
  FastStream next = family_start(seed, StreamFamily::blocks);
  for (Index b = 0; b < blocks; ++b) {
    block_streams[b] = next;
    next.jump();
  }
  std::vector<BlockDraws> draws(static_cast<std::size_t>(g.threads));
  const Index per_round = 4 * static_cast<Index>(g.threads);
  for (Index first = 0; first < blocks; first += per_round) {
    Rcpp::checkUserInterrupt();
    const Index count = std::min(per_round, blocks - first);
    parallel_for(count, g.threads, [&](Index i, int thread) {
      const Index b = first + i, row = b * block;
      simulate_rows(pop, c, row, std::min(block, n - row), &block_streams[b], false, draws[thread]);
    });
  }
  return pop;
}

// ===== Scores and targets ==================================================

ScorePlan contract_score_plan(ModelParams const& mp, Contract const& k, ScoreKind kind,
                              int first_level) {
  const Index columns = static_cast<Index>(k.steps) - static_cast<Index>(k.start_step) + 1;
  ScorePlan plan = (kind == ScoreKind::conditional)
                       ? conditional_plan(mp, k)
                       : score_plan(columns, k.type, static_cast<int>(kind), k.strike, mp.rate,
                                    mp.sigma, k.maturity, mp.dividend);
  plan.first_level = static_cast<Index>(first_level);
  return plan;
}

ScoreLevels score_levels(ModelParams const& mp, Contract const& k, ScoreKind kind) {
  require_arguments(valid_model(mp) && valid_contract(k) &&
                        (kind == ScoreKind::conditional || kind == ScoreKind::ladder ||
                         grid_digital(k)),
                    "score_levels");
  ScoreLevels out;
  if (kind == ScoreKind::conditional || kind == ScoreKind::ladder) {
    out.target = 1.0;
    out.highest = 1.0;  // a probability
    return out;
  }
  const ScorePlan plan = contract_score_plan(mp, k, kind, 0);
  out.target = default_target(plan, k.strike);
  out.highest = (kind == ScoreKind::statistic)
                    ? std::numeric_limits<double>::infinity()
                    : *std::max_element(plan.discount.begin(), plan.discount.end());
  return out;
}

// ===== Splitting ===========================================================

SplittingArgs contract_splitting_args(ModelParams const& mp, Contract const& k, ScoreKind kind,
                                      int n, int removals, double target, Watch const& watch) {
  SplittingArgs a{mp.code, k.type, static_cast<int>(kind), n, k.maturity, k.steps, mp.rate,
                  mp.sigma, mp.spot, k.start_step, mp.v0, target, k.strike, removals};
  a.watch = &watch;
  a.report_underflow = true;
  return a;
}

// The splitting estimator for any contract: the probability and statistic
// scores (grid digitals only) and the conditional score. Levels are taken
// from column first_level on: with 1, the starting score that every path
// shares is no level, so a first level cannot tie the whole population.
SplittingResult split_contract(ModelParams const& mp, Contract const& k, ScoreKind kind, int n,
                               int removals, double target, int first_level, bool sensitivities,
                               Generator const& g) {
  RngScope rng_scope;
  require_arguments(valid_splitting(mp, k, kind, n, removals, target, first_level) &&
                        kind != ScoreKind::ladder && valid_generator(g),
                    "split_contract");
  const Watch watch = make_watch(k, mp.code);
  SplittingArgs a = contract_splitting_args(mp, k, kind, n, removals, target, watch);
  const SensitivityPlan sensitivity = sensitivity_plan(mp, k);
  if (sensitivities) a.sensitivity = &sensitivity;
  SplittingStreams streams;
  Particles pop = splitting_population(mp, k, static_cast<Index>(n), g, streams);
  if (g.fast) a.streams = &streams;
  const ScorePlan plan = contract_score_plan(mp, k, kind, first_level);
  score_particles(pop, plan, g.fast ? g.threads : 1);
  return splitting_loop(pop, a, plan, step_constants(mp, k.maturity / k.steps));
}
