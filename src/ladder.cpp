// A ladder: one contract at several strikes (the rungs), priced by one
// splitting run.
//
// The splitting estimator of E[f(X)] for any function f of the path sums,
// over the iterations, that iteration's weight times f over the particles it
// removes, and adds the final weight times f over the final population, all
// over n. A run aimed at the deepest rung passes every level between the
// start and its target, and what it removes on the way are paths whose
// payoff on a shallower rung is known: each removed or final particle is
// priced on every rung. When the population dies out, every particle of that
// iteration is removed at the iteration's weight and the final weight is 0,
// so the last population counts once, as removed.
//
// A rung's standard error is the genealogical one over all its
// contributions: Y_k, the sum of what the family of initial particle k
// contributed, removed or final, gives sqrt(sum_k (Y_k - price)^2 / (n (n - 1))).
#include "splitting.h"

#include <algorithm>
#include <cmath>

// ===== Rungs ===============================================================

struct Ladder {
  Watch watch;  // the contract
  Rungs rungs;
  StepConstants bridges;  // the model's, for a continuous watch
  double r = 0.0, discount = 1.0;  // discount: to maturity
  Index n = 0;
  arma::mat family;                // n x rungs: each family's contributions so far (Y_k)
  std::vector<double> removed;     // per rung: the removed particles' contributions
  std::vector<double> final_mean;  // per rung: the final population's mean contribution
  std::vector<Index> hits;         // per rung: paying contributions of a positive weight
  std::vector<double> removed_so_far;  // `removed` after each iteration's removals, row by row
};

Rungs make_rungs(Contract const& k, std::vector<double> const& strikes) {
  Rungs rungs;
  for (double strike : strikes) {
    Contract rung = k;
    rung.strike = strike;
    rungs.watches.push_back(make_watch(rung));
  }
  rungs.own_walks = k.continuous || k.at_hit;
  if (one_touch(*k.statistic, k.side)) {
    // nearest first in the direction the barriers are crossed
    std::vector<Watch> const& w = rungs.watches;
    const double d = k.statistic->direction;
    rungs.crossing_order.resize(w.size());
    for (Index s = 0; s < w.size(); ++s) rungs.crossing_order[s] = s;
    std::sort(rungs.crossing_order.begin(), rungs.crossing_order.end(),
              [&](Index a, Index b) { return d * w[a].strike < d * w[b].strike; });
  }
  return rungs;
}

namespace {

// (PathOutcome has member initialisers, so C++11 takes no braces for it.)
PathOutcome settled_outcome(bool pays, Index settled) {
  PathOutcome o;
  o.pays = pays;
  o.settled = settled;
  return o;
}

}  // namespace

// Whether a path pays each rung and, for a payment at hit, when: from the
// running statistic formed once through the contract's `watch`, or from each
// rung's own walk (own_walks).
void rung_outcomes(Watch const& watch, Rungs const& rungs, StepConstants const& bridges,
                   const double* S, const double* V, const double* U, PathOutcome* out) {
  std::vector<Watch> const& w = rungs.watches;
  const Index R = w.size();
  if (rungs.own_walks) {
    for (Index s = 0; s < R; ++s) out[s] = watch_path(w[s], bridges, S, V, U, 1);
    return;
  }
  const Index m = watch.columns;
  for (Index s = 0; s < R; ++s) out[s] = settled_outcome(false, m - 1);
  std::vector<Index> const& order = rungs.crossing_order;
  Index next = 0;
  double running = running_start(watch);
  if (!watch.statistic->terminal) {
    for (Index j = 0; j < m; ++j) {
      running = advance_running(watch, bridges, running, S, V, U, j, 1);
      for (; next < order.size() && settled_touch(w[order[next]], running); ++next) {
        out[order[next]] = settled_outcome(true, j);
      }
    }
  }
  if (!order.empty()) return;  // a one-touch: settled at its crossings
  for (Index s = 0; s < R; ++s) out[s].pays = pays_at_end(w[s], running, S[m - 1]);
}

// The ladder of contract k at `strikes` under model m, for n particles.
Ladder make_ladder(ModelParams const& m, Contract const& k, std::vector<double> const& strikes,
                   Index n) {
  Ladder l;
  l.watch = make_watch(k);
  l.rungs = make_rungs(k, strikes);
  l.bridges = step_constants(m, k.maturity / k.steps);
  l.r = m.rate;
  l.discount = std::exp((-m.rate) * k.maturity);
  l.n = n;
  const Index R = strikes.size();
  l.family.zeros(n, R);
  l.removed.assign(R, 0.0);
  l.final_mean.assign(R, 0.0);
  l.hits.assign(R, 0);
  return l;
}

// ===== Contributions =======================================================

namespace {

// The contributions w * pay * discount of the path in `row` on every rung,
// into x[s * stride], formed as the final estimate forms a payoff, and added
// to the path's family.
void add_contributions(Ladder& l, Particles const& pop, Index row, double w,
                       std::vector<PathOutcome>& outcome, double* x, Index stride) {
  rung_outcomes(l.watch, l.rungs, l.bridges, pop.S_row(row), pop.V_row(row), pop.U_row(row),
                outcome.data());
  for (Index s = 0; s < l.rungs.watches.size(); ++s) {
    const double d = l.watch.at_hit ? std::exp((-l.r) * outcome[s].time) : l.discount;
    const double v = ((outcome[s].pays ? 1.0 : 0.0) * w) * d;
    x[s * stride] = v;
    l.family(pop.ancestor[row], s) += v;
    if (v > 0.0) ++l.hits[s];
  }
}

}  // namespace

void ladder_removed(Ladder& l, Particles const& pop, Index const* rows, Index count, double w) {
  std::vector<PathOutcome> outcome(l.rungs.watches.size());
  std::vector<double> x(l.rungs.watches.size());
  for (Index i = 0; i < count; ++i) {
    add_contributions(l, pop, rows[i], w, outcome, x.data(), 1);
    for (Index s = 0; s < x.size(); ++s) l.removed[s] += x[s];
  }
  l.removed_so_far.insert(l.removed_so_far.end(), l.removed.begin(), l.removed.end());
}

// The final population at weight w; nothing when w is 0 (the population died
// out, and was counted as removed, or the weight underflowed).
void ladder_final(Ladder& l, Particles const& pop, std::vector<Index> const& logical, double w) {
  if (!(w > 0.0)) return;
  const Index n = pop.n, R = l.rungs.watches.size();
  std::vector<PathOutcome> outcome(R);
  arma::mat x(n, R);
  for (Index i = 0; i < n; ++i) add_contributions(l, pop, logical[i], w, outcome, x.memptr() + i, n);
  for (Index s = 0; s < R; ++s) {
    const arma::vec rung = x.col(s);  // the final estimate's mean, to the last bit
    l.final_mean[s] = arma::mean(rung);
  }
}

// ===== Estimate ============================================================
// Each rung's price and standard error.

double ladder_price(Ladder const& l, Index rung) {
  return l.removed[rung] / static_cast<double>(l.n) + l.final_mean[rung];
}

double ladder_std(Ladder const& l, Index rung) {
  const arma::vec Y = l.family.col(rung);
  return family_std(Y, ladder_price(l, rung));
}

// How many families a rung's estimate rests on, (sum Y_k)^2 / sum Y_k^2: n
// when every family contributed alike, near 1 when one family's sum
// outweighs the rest, as on a heavy-tailed rung.
double ladder_effective_families(Ladder const& l, Index rung) {
  const arma::vec Y = l.family.col(rung);
  const double total = arma::accu(Y), squares = arma::accu(Y % Y);
  return squares > 0.0 ? total * total / squares : 0.0;
}

// ===== Ladder score ========================================================

namespace {

// The conditional score of contract k at its first column: every path starts
// from the same price and variance, and the score of column 0 reads only
// column 0.
double starting_score(ModelParams const& m, Contract const& k) {
  const ConditionalScore cs = conditional_score_setup(m, k);
  const Index columns = cs.columns;
  std::vector<double> S(columns, m.spot), V(columns, m.kind->start_variance(m)), U(columns, 1.0);
  std::vector<double> score(columns);
  double running = running_start(cs.watch);
  conditional_score_row(cs, S.data(), V.data(), U.data(), 1, 0, running, score.data(), 1);
  return score[0];
}

}  // namespace

// The ladder score (score kind 4): the conditional score of contract k (the
// deepest rung), except that at the last column a path that pays rung s
// scores at least c_k(0) / c_s(0), the ratio of the two contracts' starting
// scores (their probabilities, as the score sees them). Splitting with a
// good score reaches level L with a weight near c_k(0) / L, so every path
// that pays rung s is kept until the weight has fallen to about rung s's
// probability, whenever it paid: the deepest rung's own score would drop a
// path that touched a shallow barrier late, or fell back before maturity,
// at a weight far from that rung's probability.
ScorePlan ladder_score_plan(ModelParams const& m, Contract const& k,
                            std::vector<double> const& strikes) {
  ScorePlan plan = conditional_plan(m, k);
  plan.kind = ScoreKind::ladder;
  plan.rungs = make_rungs(k, strikes);
  const double deepest = starting_score(m, k);
  for (double strike : strikes) {
    Contract rung = k;
    rung.strike = strike;
    const double start = starting_score(m, rung);
    plan.rung_score.push_back(start > 0.0 ? std::min(deepest / start, 1.0) : 0.0);
  }
  return plan;
}

void ladder_best_row(ScorePlan const& plan, const double* S, const double* V, const double* U,
                     Index from, double* best) {
  ConditionalScore const& cs = plan.conditional;
  // a rung settled before `from` is in the parent's maxima already
  std::vector<PathOutcome> outcome(plan.rungs.watches.size());
  rung_outcomes(cs.watch, plan.rungs, cs.bridges, S, V, U, outcome.data());
  std::vector<ScoreLift> lifts;
  for (Index s = 0; s < plan.rungs.watches.size(); ++s) {
    const Index j = outcome[s].settled;
    if (outcome[s].pays && j >= from) lifts.push_back(ScoreLift{j, plan.rung_score[s]});
  }
  std::stable_sort(lifts.begin(), lifts.end(),
                   [](ScoreLift const& a, ScoreLift const& b) { return a.column < b.column; });
  conditional_best_row(cs, S, V, U, from, best, plan.first_level, lifts);
}

// ===== Routine =============================================================

LadderResult ladder_contract(ModelParams const& mp, Contract const& k,
                             std::vector<double> const& strikes, ScoreKind kind, int n,
                             int removals, double target, int first_level, Generator const& g) {
  RngScope rng_scope;
  // a range has two barriers per rung
  bool rungs_ok = (k.statistic && !k.statistic->two_barriers) && !strikes.empty();
  for (double strike : strikes) rungs_ok = rungs_ok && R_finite(strike) && strike > 0;
  // the ladder score is a conditional score, and needs what that score needs
  const ScoreKind aimed = (kind == ScoreKind::ladder) ? ScoreKind::conditional : kind;
  require_arguments(valid_splitting(mp, k, aimed, n, removals, target, first_level) && rungs_ok &&
                        valid_generator(g),
                    "ladder_contract");

  const ContractPayoffs payoffs = contract_payoffs(mp, k);
  SplittingArgs a = contract_splitting_args(payoffs, n, removals, target);
  Ladder ladder = make_ladder(mp, k, strikes, static_cast<Index>(n));
  a.ladder = &ladder;
  SplittingStreams streams;
  Particles pop = splitting_population(mp, k, static_cast<Index>(n), g, streams);
  if (g.fast) a.streams = &streams;
  ScorePlan plan = (kind == ScoreKind::ladder) ? ladder_score_plan(mp, k, strikes)
                                               : contract_score_plan(mp, k, kind, first_level);
  plan.first_level = static_cast<Index>(first_level);
  score_particles(pop, plan, g.fast ? g.threads : 1);
  const StepConstants c = step_constants(mp, k.maturity / k.steps);
  const SplittingResult est = splitting_loop(pop, a, plan, c);

  const Index R = strikes.size();
  LadderResult out;
  out.run = est;
  out.removed_so_far = ladder.removed_so_far;
  for (Index s = 0; s < R; ++s) {
    out.price.push_back(ladder_price(ladder, s));
    out.std.push_back(ladder_std(ladder, s));
    out.hits.push_back(static_cast<double>(ladder.hits[s]));
    out.families.push_back(static_cast<double>(arma::accu(ladder.family.col(s) > 0.0)));
    out.effective_families.push_back(ladder_effective_families(ladder, s));
  }
  return out;
}
