// Adaptive multilevel splitting: the population, one step of branching, the
// loop and its estimate, the extension routine for any model and contract,
// and the ladder that prices several strikes from one run.
#ifndef CORVANE_SPLITTING_H
#define CORVANE_SPLITTING_H

#include "arma.h"
#include "scores.h"
#include "sensitivity.h"
#include "simulator.h"

// ----- The population ------------------------------------------------------------
// Row-major n x m: prices, variances (models with a variance state), running
// maxima of the scores; per row the particle score and the initial particle
// it descends from.
struct Particles {
  Index n = 0, m = 0;
  std::vector<double> S, V, best;
  std::vector<double> U;  // bridge uniforms (continuous monitoring), column 0 unused
  std::vector<double> score;
  std::vector<Index> ancestor;

  // Row i's prices, variances and bridge uniforms (null where there are none).
  const double* S_row(Index i) const { return S.data() + i * m; }
  const double* V_row(Index i) const { return V.empty() ? nullptr : V.data() + i * m; }
  const double* U_row(Index i) const { return U.empty() ? nullptr : U.data() + i * m; }
};

// The stable ascending order of the particle scores ("sort_index(): detected
// NaN" when one is NaN).
arma::uvec stable_ranking(arma::vec const& particle_score);

// The scoring of a whole population from column 0.
void score_particles(Particles& pop, ScorePlan const& plan, int threads = 1);

// ----- The splitting step --------------------------------------------------------
// The fast streams of a splitting run: the candidates' order, and one stream
// per branching slot (slot k makes new particle k of every iteration), added
// as the slots are first needed; the threads the branches are spread over.
struct SplittingStreams {
  int threads = 1;
  FastStream order;
  FastStream next_slot;  // the start of the next slot's stream
  std::vector<FastStream> slots;
  void ensure_slots(Index count);
};

// Working storage of the loop, allocated once per run: the draws of a branch
// that do not go into its row, and its steps' working storage.
struct Workspace {
  std::vector<double> spare_draws;
  std::vector<double> step_work;
  bool zero_prices = false;  // a branch may start from a price that underflowed to 0
};

Workspace make_workspace(ModelKind const& kind, Index columns, bool zero_prices);

// The first `wanted` positions of the candidates' random order, as keys in
// `keys` (the position in the low 32 bits): all c draws are made, in
// position order, from R's generator (stream null) or a fast stream.
void leading_candidate_order(Index c, Index wanted, std::vector<std::uint64_t>& keys,
                             FastStream* stream = nullptr);

inline Index key_position(std::uint64_t key) { return key & 0xffffffffu; }

// New particle in row `dst`: the parent's row up to its branch column (the
// first whose score is above the level), then a future re-simulated from
// there. False, with nothing drawn, when the branch would start from a
// price the simulator refuses.
bool branch_particle(Particles& pop, Index parent, Index dst, double level,
                     StepConstants const& c, ScorePlan const& plan, Workspace& work,
                     FastStream* stream = nullptr);

// ----- The loop ------------------------------------------------------------------
struct Ladder;

// Each final particle's payoff (1 or 0) and the discount factor of its
// payment, in logical order, given `data`.
typedef void (*FinalPayoffs)(Particles const& pop, std::vector<Index> const& logical,
                             void const* data, arma::vec& pay, arma::vec& discount);

struct SplittingArgs {
  int n = 0;
  int removals = 1;  // the particles removed per iteration, at least
  double target = 0.0;
  FinalPayoffs payoffs = nullptr;
  void const* payoff_data = nullptr;
  bool report_underflow = false;  // an underflowed weight reported, not raised
  SensitivityPlan const* sensitivity = nullptr;  // null: no sensitivities
  SplittingStreams* streams = nullptr;           // null: R's generator
  Ladder* ladder = nullptr;                      // null: no ladder
};

// A run's course, for a look at it afterwards: the level that each
// iteration culled at and the weight after it, kept for iterations
// 1, 1 + s, 1 + 2s, ... and the last, the stride s doubling whenever twice
// `capacity` are kept, so that a run of any length keeps a few hundred.
struct SplittingTrace {
  static constexpr std::size_t capacity = 256;
  std::vector<double> iteration, level, weight;
  long stride = 1;
  void add(long k, double culled_at, double w);
};

struct SplittingResult {
  double price = 0.0;
  double std = 0.0;
  long iterations = 0;
  Index families = 0;  // distinct initial ancestors in the final population
  Index hits = 0;      // paying particles in the final population
  bool extinct = false;    // every particle was removed: nothing above a level
  bool underflow = false;  // the weight underflowed before the target
  double sensitivity[4] = {0.0, 0.0, 0.0, 0.0};      // delta, gamma, volatility, rate
  double sensitivity_std[4] = {0.0, 0.0, 0.0, 0.0};  // their genealogical standard errors
  SplittingTrace trace;
  // the final particles' discounted payoffs summed by the initial particle
  // they descend from, for the families that pay, in ancestor order
  std::vector<double> family_payoffs;
  // The particles each completed iteration removed, in order: what a
  // variance estimator needs to know of how the parents were drawn.
  std::vector<double> removed;
};

// The splitting loop on `pop` (in place) and the final estimate.
SplittingResult splitting_loop(Particles& pop, SplittingArgs const& a, ScorePlan const& plan,
                               StepConstants const& c);

// The weight after `iterations`, raised when it underflows before the target.
double next_weight(double w, int n, arma::uword removed, double target, long iterations);

// The standard error of a splitting estimate that accounts for the shared
// ancestry of its particles, from the sums Y[k] of what each initial
// particle's family contributed: sqrt(sum_k (Y_k - price)^2 / (n (n - 1))).
double family_std(arma::vec const& Y, double price);
double genealogical_std(arma::vec const& x, arma::uvec const& ancestor, double price);

// ----- For any model and contract ------------------------------------------------
bool valid_splitting(ModelParams const& m, Contract const& k, ScoreKind kind, int n,
                     int removals, double target, int first_level);

// n paths of the contract's grid, row by row, as split_contract's initial
// population (bridge uniforms under continuous monitoring): from R's
// generator, or with g.fast from fast streams, which are set up in `streams`
// for the run's branches.
Particles splitting_population(ModelParams const& m, Contract const& k, Index n,
                               Generator const& g, SplittingStreams& streams);

// How a contract pays its final population: its watch along each particle's
// row through the model's bridges, discounted from the payment time.
struct ContractPayoffs {
  Watch watch;
  StepConstants bridges;
  double rate = 0.0, maturity = 0.0;
};

ContractPayoffs contract_payoffs(ModelParams const& m, Contract const& k);

// The estimator's arguments for contract k, paid by `payoffs` (which must
// outlive them), an underflowed weight reported rather than raised.
SplittingArgs contract_splitting_args(ContractPayoffs const& payoffs, int n, int removals,
                                      double target);

// The score plan of the probability, statistic or conditional score for
// contract k, levels from column first_level on.
ScorePlan contract_score_plan(ModelParams const& m, Contract const& k, ScoreKind kind,
                              int first_level);

// The default target of a score kind for contract k (default_target) and
// the highest score the kind reaches (1 for a probability, the largest
// discount for the probability score, +Inf for the statistic).
struct ScoreLevels {
  double target = 0.0, highest = 0.0;
};
ScoreLevels score_levels(ModelParams const& m, Contract const& k, ScoreKind kind);

// Splitting with the probability or statistic score (grid digitals) or the
// conditional score, levels from column first_level (0 or 1) on.
SplittingResult split_contract(ModelParams const& m, Contract const& k, ScoreKind kind, int n,
                               int removals, double target, int first_level, bool sensitivities,
                               Generator const& g);

// ----- Ladder (ladder.cpp) -------------------------------------------------------
// One contract at several strikes (the rungs), priced by one splitting run.
// The splitting estimator is unbiased for the expectation of any function of
// the path: each particle that an iteration removes contributes its value
// times that iteration's weight, each particle of the final population its
// value times the final weight, all over n. Every removed particle is thus
// a path priced on every rung, and one run aimed at the deepest rung prices
// them all. The standard error groups every contribution, removed or final,
// by the initial particle it descends from.

// The contributions at weight w of the `count` particles in rows[0..count-1]
// (an iteration's removed particles, or all of them when the population died
// out), and those of the final population (logical order) at the final weight.
void ladder_removed(Ladder& l, Particles const& pop, Index const* rows, Index count, double w);
void ladder_final(Ladder& l, Particles const& pop, std::vector<Index> const& logical, double w);

Rungs make_rungs(Contract const& k, std::vector<double> const& strikes);

// Whether a path pays each rung and, for a payment at hit, when.
void rung_outcomes(Watch const& watch, Rungs const& rungs, StepConstants const& bridges,
                   const double* S, const double* V, const double* U, PathOutcome* out);

// Splitting on contract k (the deepest rung) aimed by a score kind as
// split_contract takes it or by the ladder score, pricing every rung: per
// rung the price, standard error, paying contributions and paying families;
// the run's iterations, surviving families, extinction and underflow.
struct LadderResult {
  std::vector<double> price, std, hits, families;
  // per completed iteration (row-major, a row of rungs each), the removed
  // particles' contributions so far, summed as the price sums them
  std::vector<double> removed_so_far;
  // per rung, (sum_k Y_k)^2 / sum_k Y_k^2 over the families' sums: how many
  // families the rung's estimate effectively rests on (0 when none paid)
  std::vector<double> effective_families;
  SplittingResult run;
};
LadderResult ladder_contract(ModelParams const& m, Contract const& k,
                             std::vector<double> const& strikes, ScoreKind kind, int n,
                             int removals, double target, int first_level, Generator const& g);

#endif
