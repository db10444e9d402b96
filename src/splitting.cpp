// The extension routines' splitting: a model with every parameter and a
// contract of any statistic, the initial population from either generator,
// the score targets, and split_contract. With the fixed Heston constants, no
// dividend and a grid digital they draw and compute exactly as the core
// routines do. Nothing here builds an R object: the entry layer converts
// arguments and results.
#include "splitting.h"

#include <algorithm>
#include <limits>

// ===== Arguments ===========================================================
// The R functions check every argument and name it; the routines only assert
// that what the R layer guarantees holds.

void require_arguments(bool ok, const char* routine) {
  if (!ok) Rcpp::stop("%s: invalid arguments (the R functions check them)", routine);
}

bool valid_splitting(ModelParams const& m, Contract const& k, ScoreKind kind, int n,
                     int removals, double target, int first_level) {
  const bool grid_score = (kind == ScoreKind::probability || kind == ScoreKind::statistic);
  const int code = static_cast<int>(kind);
  return code >= 1 && code <= 4 && valid_model(m) && valid_contract(k) &&
         (!grid_score || grid_digital(k)) && n > 1 && removals >= 1 && removals < n &&
         !std::isnan(target) && (first_level == 0 || first_level == 1) &&
         (kind != ScoreKind::probability || m.score_volatility > 0) &&
         (k.every == 1 || m.kind->exact_steps);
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
  const bool variance = mp.kind->variance_state;
  Particles pop;
  pop.n = n;
  pop.m = m;
  pop.S.resize(n * m);
  if (variance) pop.V.resize(n * m);
  if (k.continuous) pop.U.assign(n * m, 0.0);
  pop.ancestor.resize(n);
  const double v0 = variance ? mp.kind->start_variance(mp) : 0.0;
  for (Index i = 0; i < n; ++i) {
    pop.ancestor[i] = i;
    pop.S[i * m] = mp.spot;
    if (variance) pop.V[i * m] = v0;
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
    check_population_sizes(*mp.kind, n, steps, k.continuous);
    Particles pop = empty_population(mp, k, n);
    c.poll = true;
    BlockDraws draws;
    simulate_rows(pop, c, 0, n, nullptr, true, draws);
    return pop;
  }
  const std::uint64_t seed = fast_seed();
  check_population_sizes(*mp.kind, std::min(n, g.block_paths), steps, k.continuous);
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
    check_interrupt_and_deadline();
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
                       : grid_score_plan(columns, k, kind, mp.rate, mp.score_volatility,
                                         k.maturity, mp.dividend);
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

ContractPayoffs contract_payoffs(ModelParams const& mp, Contract const& k) {
  ContractPayoffs p;
  p.watch = make_watch(k);
  p.bridges = step_constants(mp, k.maturity / k.steps);
  p.rate = mp.rate;
  p.maturity = k.maturity;
  return p;
}

namespace {

// The contract's payoffs read along each particle's row: for the six grid
// digitals the same payoffs as payoff()'s, without a transposed copy of the
// population.
void pay_by_watch(Particles const& pop, std::vector<Index> const& logical, void const* data,
                  arma::vec& pay, arma::vec& discount) {
  ContractPayoffs const& p = *static_cast<ContractPayoffs const*>(data);
  const Index n = pop.n;
  discount.set_size(n);
  discount.fill(std::exp((-p.rate) * p.maturity));
  pay.set_size(n);
  for (Index i = 0; i < n; ++i) {
    const Index row = logical[i];
    const PathOutcome o = watch_path(p.watch, p.bridges, pop.S_row(row), pop.V_row(row),
                                     pop.U_row(row), 1);
    pay[i] = o.pays ? 1.0 : 0.0;
    if (p.watch.at_hit) discount[i] = std::exp((-p.rate) * o.time);
  }
}

}  // namespace

SplittingArgs contract_splitting_args(ContractPayoffs const& payoffs, int n, int removals,
                                      double target) {
  SplittingArgs a;
  a.n = n;
  a.removals = removals;
  a.target = target;
  a.payoffs = pay_by_watch;
  a.payoff_data = &payoffs;
  a.report_underflow = true;
  return a;
}

// Levels are taken from column first_level on: with 1, the starting score
// that every path shares is no level, so a first level cannot tie the whole
// population.
SplittingResult split_contract(ModelParams const& mp, Contract const& k, ScoreKind kind, int n,
                               int removals, double target, int first_level, bool sensitivities,
                               Generator const& g) {
  RngScope rng_scope;
  require_arguments(valid_splitting(mp, k, kind, n, removals, target, first_level) &&
                        kind != ScoreKind::ladder && valid_generator(g) &&
                        (!sensitivities || has_sensitivities(mp)),
                    "split_contract");
  const ContractPayoffs payoffs = contract_payoffs(mp, k);
  SplittingArgs a = contract_splitting_args(payoffs, n, removals, target);
  const SensitivityPlan sensitivity = sensitivity_plan(mp, k);
  if (sensitivities) a.sensitivity = &sensitivity;
  SplittingStreams streams;
  Particles pop = splitting_population(mp, k, static_cast<Index>(n), g, streams);
  if (g.fast) a.streams = &streams;
  const ScorePlan plan = contract_score_plan(mp, k, kind, first_level);
  score_particles(pop, plan, g.fast ? g.threads : 1);
  return splitting_loop(pop, a, plan, step_constants(mp, k.maturity / k.steps));
}
