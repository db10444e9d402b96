// Importance sampling and plain Monte Carlo for any contract.
//
// Paths are simulated in chunks by simulate_block: each chunk takes its
// draws as a simulate_AMS call for the chunk would (draw_steps), then its
// bridge uniforms (continuous monitoring), then the normal that drives the
// price at step k is shifted by shift[k] (and, in a model with a variance
// noise of its own, that normal by variance_shift[k]) before the rows are
// stepped. Under the
// sampling measure a shifted normal Y = Z + a is N(a, 1); the model needs
// N(0, 1), so each shifted step multiplies the path's likelihood ratio by
// phi(Y) / phi(Y - a) = exp(a^2 / 2 - a * Y). For the one-touch types the
// payoff is settled at the first grid point beyond the strike (or the step
// whose bridge crossed), so the ratio stops there: what the path does
// afterwards cannot change its payoff, and the ratio up to that stopping time
// is the exact density of the settled part of the path.
//
// The totals are kept both plainly and on the log scale, so that weights far
// below the smallest double still give their sum's logarithm, and the
// largest log weighted payoffs are kept for the tail diagnostics.
//
// With no shift at all the same loop is plain Monte Carlo: every likelihood
// ratio is 1.
//
// In a model whose uniform is a step's Poisson jump count (step_jumps), the
// uniform shift is instead the factor rho_k that tilts step k's mean count
// m = lambda dt: the count N is drawn Poisson(rho_k m) and the uniform
// placed uniformly in the model's interval of N, so that the step's ratio
// is exp((rho_k - 1) m) rho_k^-N; the jump sizes' normal (the model's
// variance normal: Merton's second, Bates's third; the sum of N jumps is
// drawn as sqrt(N) of one normal) is shifted by sqrt(N) times its shift,
// each jump's size by the same amount, and not at all at a step without
// jumps, where it is not read. The counts' uniform is the model's first; a
// model with more (Bates's QE, whose second is its variance's) draws the
// others unshifted. A mean shift of the normal behind the count's uniform
// would cost its exp(c^2) in the second moment at every step, jump or not.
//
// In a model whose exponentially tilted law is the same model with other
// parameters (esscher), the uniform shift is instead the tilt theta, the
// same at every step: the paths are simulated under the tilted model,
// whose steps draw the counts and sizes of the tilted law from the
// model's own uniforms, and a path settled at t weighs exp(-theta X_t +
// t psi(theta)), X_t its log-price's increment, times the ratio of any
// shift of its normals. On the event of a terminal digital below (above)
// the weight is then bounded by its value at the strike.
//
// Conditioned on the variance path, a terminal digital pays with a
// probability in closed form where the model's log-price is normal given its
// variances (price_step_law): the price's normals are integrated out, and a
// path contributes its weight (over the variance's normals) times that
// probability, a smooth function of the path where the payoff jumps.
#include "sampling.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

// ===== Totals ==============================================================

namespace {

struct ImportanceArgs {
  ModelParams model;
  Contract contract;
  Watch watch;
  arma::vec shift;           // empty: no shift (plain Monte Carlo)
  arma::vec variance_shift;  // empty: the variance's normal is not shifted
  arma::vec uniform_shift;   // QE: empty, or the uniforms drawn as Phi of normals so shifted
  bool conditional;          // a terminal digital's payoff given the variance path
  // the counts' tilt (models with jump counts and a uniform shift): the
  // model's mean count of a step
  bool jump_tilt;
  double mean_count;
  // the exponential tilt (models with esscher and a uniform shift): theta,
  // the cumulant psi(theta) per unit time and the tilted model
  bool esscher;
  double theta, cumulant;
  ModelParams tilted;
};

// The tilted model of a uniform shift under a model with esscher, whose
// elements must all be one tilt theta of a tilted law; false otherwise.
bool set_esscher(ImportanceArgs& a) {
  if (!a.model.kind->esscher || a.uniform_shift.is_empty()) return true;
  a.theta = a.uniform_shift[0];
  if (arma::any(a.uniform_shift != a.theta)) return false;
  a.esscher = a.model.kind->esscher(a.model, a.theta, a.tilted, a.cumulant);
  return a.esscher;
}

// The model whose steps the paths take: the tilted one under the tilt.
ModelParams const& simulated_model(ImportanceArgs const& a) {
  return a.esscher ? a.tilted : a.model;
}

void set_jump_tilt(ImportanceArgs& a, StepConstants const& c) {
  if (!a.model.kind->step_jumps || a.uniform_shift.is_empty()) return;
  a.jump_tilt = true;
  a.mean_count = a.model.kind->step_jumps(c);
}

// The Poisson(mean) distribution function summed term by term as the model
// sums it, up to the least count whose value reaches `until` (or whose
// terms underflow), or to the count `last`: the count, and the function at
// it and before it.
struct PoissonCell {
  double n = 0.0, before = 0.0, at = 0.0;
};

inline PoissonCell poisson_cell(double mean, double until, double last) {
  PoissonCell cell;
  double term = std::exp(-mean);
  cell.at = term;
  while (cell.n < last && until > cell.at && term > 0.0) {
    cell.n += 1.0;
    term = term * (mean / cell.n);
    cell.before = cell.at;
    cell.at = cell.at + term;
  }
  return cell;
}

// log(exp(a) + exp(b)) without overflow; -Inf is the log of 0.
inline double log_add(double a, double b) {
  if (a == -std::numeric_limits<double>::infinity()) return b;
  if (b == -std::numeric_limits<double>::infinity()) return a;
  const double hi = std::max(a, b), lo = std::min(a, b);
  return hi + std::log1p(std::exp(lo - hi));
}

// Running totals over the paths simulated so far; x is a path's weighted,
// discounted payoff and w its likelihood ratio.
struct WeightedTotals {
  double sum = 0.0;            // sum of x
  double sum_sq = 0.0;         // sum of x^2
  double weight_sum = 0.0;     // sum of w
  double weight_sq_sum = 0.0;  // sum of w^2
  double largest = 0.0;        // largest x
  double hits = 0.0;           // paths with payoff 1
  double log_sum = -std::numeric_limits<double>::infinity();     // log sum of x
  double log_sum_sq = -std::numeric_limits<double>::infinity();  // log sum of x^2
  std::vector<double> tail;    // the largest log x, a min-heap of at most tail_size
  Index tail_size = 0;
  SensitivityTotals sensitivities;
  Index paths = 0;  // paths in the totals (the run's, not a block's)
};

void keep_in_tail(WeightedTotals& t, double log_x) {
  if (t.tail_size == 0) return;
  auto greater = std::greater<double>();
  if (t.tail.size() < t.tail_size) {
    t.tail.push_back(log_x);
    std::push_heap(t.tail.begin(), t.tail.end(), greater);
  } else if (log_x > t.tail.front()) {
    std::pop_heap(t.tail.begin(), t.tail.end(), greater);
    t.tail.back() = log_x;
    std::push_heap(t.tail.begin(), t.tail.end(), greater);
  }
}

// The totals of the blocks before `block` and of `block` itself.
void add_totals(WeightedTotals& t, WeightedTotals const& block) {
  t.sum += block.sum;
  t.sum_sq += block.sum_sq;
  t.weight_sum += block.weight_sum;
  t.weight_sq_sum += block.weight_sq_sum;
  if (block.largest > t.largest) t.largest = block.largest;
  t.hits += block.hits;
  t.log_sum = log_add(t.log_sum, block.log_sum);
  t.log_sum_sq = log_add(t.log_sum_sq, block.log_sum_sq);
  for (double log_x : block.tail) keep_in_tail(t, log_x);
  t.sensitivities.add(block.sensitivities);
}

// ===== Paths of a chunk ====================================================

// A chunk's paths and the draws that drove them, shifted; element
// k * rows + i of each block of draws belongs to path i at step k.
struct ShiftedChunk {
  arma::mat S, V, U;               // rows x (p + 1); V with a variance state, U when watched continuously
  BlockDraws draws;
  std::vector<double> z3;          // with uniform_shift: the normals behind the uniforms
  std::vector<double> counts;      // under the counts' tilt: each path-step's jump count
  const double* price_normals;     // the model's price normals
  const double* variance_normals;  // the variance's own when shifted, else null
  const double* uniform_normals;   // the normals behind the uniforms when shifted, else null
};

void add_shift(double* normals, Index rows, arma::vec const& shift) {
  for (Index k = 0; k < shift.n_elem; ++k) {
    for (Index i = 0; i < rows; ++i) normals[k * rows + i] += shift[k];
  }
}

struct ChunkDraws {
  ImportanceArgs const* args;
  ShiftedChunk* chunk;
};

// The counts' tilt: each uniform v gives the tilted count N and is moved to
// the same place within the model's interval of N, and the jump sizes'
// normal is shifted by sqrt(N) times its shift.
void tilt_counts(ImportanceArgs const& a, StepDraws const& d, Index rows, double* sizes,
                 std::vector<double>& counts) {
  const Index steps = a.uniform_shift.n_elem;
  const double inf = std::numeric_limits<double>::infinity();
  counts.assign(steps * rows, 0.0);
  double* u = d.uniform[0];
  for (Index k = 0; k < steps; ++k) {
    const double tilted_mean = a.uniform_shift[k] * a.mean_count;
    for (Index i = 0; i < rows; ++i) {
      const Index e = k * rows + i;
      const PoissonCell tilted = poisson_cell(tilted_mean, u[e], inf);
      const PoissonCell model = poisson_cell(a.mean_count, inf, tilted.n);
      const double within = std::min((u[e] - tilted.before) / (tilted.at - tilted.before), 1.0);
      double placed = model.before + (model.at - model.before) * within;
      // the model's count of the placed uniform is N: above the interval's start
      if (!(placed > model.before)) placed = std::nextafter(model.before, 1.0);
      u[e] = std::min(placed, model.at);
      counts[e] = tilted.n;
      if (!a.variance_shift.is_empty()) sizes[e] += std::sqrt(tilted.n) * a.variance_shift[k];
    }
  }
}

// The normal block of a model with normal jumps (jump_law) that drives its
// variance: the one that is neither the price's nor the jump sizes' (the
// model's variance normal); -1 where there is none.
int diffusion_variance_normal(ModelKind const& kind) {
  for (int b = 0; b < kind.normal_blocks; ++b) {
    if (b != kind.price_normal && b != kind.variance_normal) return b;
  }
  return -1;
}

// The normal block that a variance shift moves: conditioned on the variance
// path under normal jumps, whose sizes are integrated out, the variance's
// own; else the model's variance normal (a jump model's: the sizes').
int shifted_variance_normal(ImportanceArgs const& a) {
  ModelKind const& kind = *a.model.kind;
  return a.conditional && kind.jump_law ? diffusion_variance_normal(kind) : kind.variance_normal;
}

// The price's (and variance's) normals shifted before the steps.
void shift_draws(StepDraws const& d, Index rows, void* data) {
  ChunkDraws const& cd = *static_cast<ChunkDraws*>(data);
  ImportanceArgs const& a = *cd.args;
  ModelKind const& kind = *a.model.kind;
  double* price = d.normal[kind.price_normal];
  const int variance_block = shifted_variance_normal(a);
  double* variance = variance_block >= 0 ? d.normal[variance_block] : nullptr;
  add_shift(price, rows, a.shift);
  if (a.jump_tilt) {
    tilt_counts(a, d, rows, variance, cd.chunk->counts);
  } else if (!a.variance_shift.is_empty()) {
    add_shift(variance, rows, a.variance_shift);
  }
  cd.chunk->price_normals = price;
  cd.chunk->variance_normals = a.variance_shift.is_empty() ? nullptr : variance;
}

// With uniform_shift the model's uniforms (the QE exponential branch's) are
// drawn as Phi of normals, which can be shifted: the model's normals, then
// those normals, each in one fill.
void draw_shifted_uniforms(StepDraws const& d, Index rows, Index steps, FastStream* stream,
                           bool poll, void* data) {
  ChunkDraws const& cd = *static_cast<ChunkDraws*>(data);
  std::vector<double>& z3 = cd.chunk->z3;
  const Index count = rows * steps;
  z3.resize(count);
  ModelKind const& kind = *cd.args->model.kind;
  double* behind_uniforms[] = {z3.data()};
  if (stream) {
    for (int b = 0; b < kind.normal_blocks; ++b) fast_normals(*stream, d.normal[b], count);
    fast_normals(*stream, z3.data(), count);
  } else {
    draw_normals(d.normal, kind.normal_blocks, count, poll);
    draw_normals(behind_uniforms, 1, count, poll);
  }
  add_shift(z3.data(), rows, cd.args->uniform_shift);
  for (Index e = 0; e < count; ++e) d.uniform[0][e] = normal_cdf(z3[e]);
}

void simulate_shifted_chunk(ImportanceArgs const& a, StepConstants const& c, Index rows,
                            ShiftedChunk& out, FastStream* stream) {
  const bool variance = a.model.kind->variance_state;
  const Index steps = static_cast<Index>(a.contract.steps);
  out.S.set_size(rows, steps + 1);
  out.S.col(0).fill(a.model.spot);
  if (variance) {
    out.V.set_size(rows, steps + 1);
    out.V.col(0).fill(a.model.kind->start_variance(a.model));
  }
  if (a.contract.continuous) {
    out.U.set_size(rows, steps + 1);
    out.U.col(0).zeros();
  }
  out.price_normals = out.variance_normals = out.uniform_normals = nullptr;
  ChunkDraws data{&a, &out};
  BlockHooks hooks;
  hooks.draw =
      a.uniform_shift.is_empty() || a.jump_tilt || a.esscher ? nullptr : draw_shifted_uniforms;
  hooks.adjust = shift_draws;
  hooks.data = &data;
  const PathBlock block{out.S.memptr(), variance ? out.V.memptr() : nullptr, 1, rows};
  simulate_block(c, block, a.contract.continuous ? out.U.memptr() : nullptr, rows, steps, stream,
                 stream == nullptr, &out.draws, hooks);
  if (!a.uniform_shift.is_empty() && !a.jump_tilt && !a.esscher) out.uniform_normals = out.z3.data();
}

// Log likelihood ratio of path i: the sum over its settling steps of
// a^2 / 2 - a * Y for each shifted normal Y, price before variance at a step;
// under the exponential tilt, -theta X_t + t psi(theta) first, X_t the
// log-price's increment up to the settling step's end t.
double log_likelihood_ratio(ShiftedChunk const& chunk, Index rows, Index i, Index settled,
                            ImportanceArgs const& a) {
  double lw = 0.0;
  if (a.esscher) {
    const double t = a.contract.maturity / a.contract.steps * static_cast<double>(settled);
    const double x = std::log(chunk.S[settled * rows + i] / a.model.spot);
    lw = -a.theta * x + t * a.cumulant;
  }
  for (Index k = 0; k < settled && k < a.shift.n_elem; ++k) {
    const double s = a.shift[k];
    lw += (s * s) / 2.0 - s * chunk.price_normals[k * rows + i];
    if (a.jump_tilt) {
      const double count = chunk.counts[k * rows + i], tilt = a.uniform_shift[k];
      lw += (tilt - 1.0) * a.mean_count - count * std::log(tilt);
      if (count > 0.0 && chunk.variance_normals) {
        const double v = std::sqrt(count) * a.variance_shift[k];
        lw += (v * v) / 2.0 - v * chunk.variance_normals[k * rows + i];
      }
      continue;
    }
    if (chunk.variance_normals) {
      const double v = a.variance_shift[k];
      lw += (v * v) / 2.0 - v * chunk.variance_normals[k * rows + i];
    }
    if (chunk.uniform_normals) {
      const double c = a.uniform_shift[k];
      lw += (c * c) / 2.0 - c * chunk.uniform_normals[k * rows + i];
    }
  }
  return lw;
}

// The log of the probability that a normal log(S_T / K) of that mean and
// variance lies on the contract's side.
double log_normal_side(ImportanceArgs const& a, double mean, double variance) {
  const double toward = (a.contract.side == Side::above) ? mean : -mean;
  if (!(variance > 0.0)) return toward > 0.0 ? 0.0 : -std::numeric_limits<double>::infinity();
  return Rf_pnorm5(toward / std::sqrt(variance), 0.0, 1.0, 1, 1);
}

// With normal jumps (jump_law) the total count n over the steps is
// Poisson(steps x the step's mean count) and independent of the variances,
// and given n the log-price is normal with n jumps' mean and variance added:
// the probability is the Poisson mixture of those normal ones, summed from
// n = 0 on the log scale. Past the mean count the Poisson terms fall at
// least geometrically, by mean / (n + 1) < 1, and no normal probability
// exceeds 1, so the terms left sum to at most term / (1 - mean / (n + 1)):
// the sum stops once that is below 1e-17 of it.
double log_paying_with_jumps(ImportanceArgs const& a, StepConstants const& c, double gap,
                             double variance) {
  double jump_mean, jump_variance;
  a.model.kind->jump_law(c, jump_mean, jump_variance);
  const double mean_count = a.model.kind->step_jumps(c) * a.contract.steps;
  const double log_mean_count = std::log(mean_count);
  const double ninf = -std::numeric_limits<double>::infinity();
  double log_p = ninf, log_term = -mean_count;  // log of the Poisson term at n
  for (double n = 0.0;; n += 1.0) {
    if (n > 0.0) log_term += log_mean_count - std::log(n);
    log_p = log_add(log_p, log_term + log_normal_side(a, gap + n * jump_mean,
                                                      variance + n * jump_variance));
    // (or below the smallest double's logarithm, where nothing is left
    // to add)
    const double fall = mean_count / (n + 1.0);
    const double rest = log_term - std::log1p(-fall);
    if (mean_count == 0.0 || (fall < 1.0 && (rest < log_p - 39.2 || rest < -800.0))) break;
  }
  return log_p;
}

// The log of the probability that a terminal digital pays given the
// variances of the path at V (`stride` between columns): the log-price at
// maturity is normal with the steps' conditional means and variances summed.
double log_paying_probability(ImportanceArgs const& a, StepConstants const& c, const double* V,
                              Index stride) {
  double mean = 0.0, variance = 0.0;
  for (Index k = 0; k < static_cast<Index>(a.contract.steps); ++k) {
    double step_mean, step_variance;
    a.model.kind->price_step_law(c, V[k * stride], V[(k + 1) * stride], step_mean, step_variance);
    mean += step_mean;
    variance += step_variance;
  }
  const double gap = std::log(a.model.spot / a.contract.strike) + mean;  // E log(S_T / K)
  if (a.model.kind->jump_law) return log_paying_with_jumps(a, c, gap, variance);
  return log_normal_side(a, gap, variance);
}

// Adds a path that pays x = w * discount (w its likelihood ratio times, under
// conditioning, its paying probability), log_x its logarithm.
void add_paying_path(WeightedTotals& totals, double x, double log_x) {
  totals.sum += x;
  totals.sum_sq += x * x;
  if (x > totals.largest) totals.largest = x;
  totals.hits += 1.0;
  totals.log_sum = log_add(totals.log_sum, log_x);
  totals.log_sum_sq = log_add(totals.log_sum_sq, 2.0 * log_x);
  keep_in_tail(totals, log_x);
}

void accumulate_chunk(ImportanceArgs const& a, StepConstants const& c, Index rows,
                      ShiftedChunk& chunk, WeightedTotals& totals,
                      SensitivityPlan const* sensitivity, FastStream* stream) {
  simulate_shifted_chunk(a, c, rows, chunk, stream);
  const double maturity_discount = std::exp((-a.model.rate) * a.contract.maturity);
  const double log_maturity_discount = std::log(maturity_discount);
  for (Index i = 0; i < rows; ++i) {
    const double* S = chunk.S.memptr() + i;
    const double* V = chunk.V.is_empty() ? nullptr : chunk.V.memptr() + i;
    const double* U = chunk.U.is_empty() ? nullptr : chunk.U.memptr() + i;
    if (a.conditional) {
      const double lw = log_likelihood_ratio(chunk, rows, i, a.contract.steps, a);
      const double w = std::exp(lw);
      totals.weight_sum += w;
      totals.weight_sq_sum += w * w;
      const double log_p = log_paying_probability(a, c, V, rows);
      if (log_p == -std::numeric_limits<double>::infinity()) continue;
      add_paying_path(totals, std::exp(lw + log_p) * maturity_discount,
                      lw + log_p + log_maturity_discount);
      continue;
    }
    const PathOutcome o = watch_path(a.watch, c, S, V, U, rows);
    const double lw = log_likelihood_ratio(chunk, rows, i, o.settled, a);
    const double w = std::exp(lw);
    totals.weight_sum += w;
    totals.weight_sq_sum += w * w;
    if (!o.pays) continue;
    const double discount =
        a.contract.at_hit ? std::exp((-a.model.rate) * o.time) : maturity_discount;
    const double x = w * discount;
    add_paying_path(totals, x, lw + std::log(discount));
    if (sensitivity) {
      const PathScores s = path_scores(*sensitivity, S, V, U, rows, o.settled);
      totals.sensitivities.add(s, x, a.contract.at_hit ? o.time : a.contract.maturity);
    }
  }
}

// ===== Sampling ============================================================

// The totals of `total` paths. From R's generator: chunks of `r_rows` paths
// one after another, each path added to the totals in turn, with a user
// interrupt answered between and within chunks. From the fast generator:
// blocks of g.block_paths paths, block b on stream b of the blocks family,
// simulated `g.threads` at a time in rounds of about `chunk_size` paths (an
// interrupt is answered between rounds); each block keeps its own totals,
// which are added to the run's in block order. Neither the chunk size nor the
// number of threads then changes a result. Once the run's time limit has
// passed, the totals of the chunks or rounds finished are returned. After
// each, the paths done and planned are reported as the run's progress.
WeightedTotals sample_paths(ImportanceArgs const& a, Index total, Index r_rows, Index chunk_size,
                            Generator const& g, SensitivityPlan const* sensitivity,
                            Index tail_size) {
  const StepConstants c =
      step_constants(simulated_model(a), a.contract.maturity / a.contract.steps);
  WeightedTotals totals;
  totals.tail_size = tail_size;
  if (!g.fast) {
    ShiftedChunk chunk;  // storage reused by every chunk
    for (Index done = 0; done < total;) {
      Rcpp::checkUserInterrupt();
      if (deadline_passed()) break;
      const Index rows = std::min<Index>(r_rows, total - done);
      try {
        accumulate_chunk(a, c, rows, chunk, totals, sensitivity, nullptr);
      } catch (DeadlinePassed const&) {
        break;  // stopped while drawing the chunk, before any of it was added
      }
      done += rows;
      totals.paths = done;
      report_progress({static_cast<double>(done), static_cast<double>(total)});
    }
    return totals;
  }
  const Index block = g.block_paths;
  const Index blocks = (total + block - 1) / block;
  const Index per_round =
      std::max<Index>(static_cast<Index>(g.threads), (chunk_size + block - 1) / block);
  FastStream next = family_start(fast_seed(), StreamFamily::blocks);
  std::vector<ShiftedChunk> storage(static_cast<std::size_t>(g.threads));
  std::vector<FastStream> streams;
  std::vector<WeightedTotals> parts;
  for (Index first = 0; first < blocks;) {
    Rcpp::checkUserInterrupt();
    if (deadline_passed()) break;
    const Index count = std::min<Index>(per_round, blocks - first);
    streams.resize(count);
    parts.assign(count, WeightedTotals());
    for (Index i = 0; i < count; ++i) {
      streams[i] = next;
      next.jump();
      parts[i].tail_size = tail_size;
    }
    parallel_for(count, g.threads, [&](Index i, int thread) {
      const Index start = (first + i) * block;
      const Index rows = std::min<Index>(block, total - start);
      accumulate_chunk(a, c, rows, storage[thread], parts[i], sensitivity, &streams[i]);
    });
    for (Index i = 0; i < count; ++i) add_totals(totals, parts[i]);
    first += count;
    totals.paths = std::min<Index>(total, first * block);
    report_progress({static_cast<double>(totals.paths), static_cast<double>(total)});
  }
  return totals;
}

}  // namespace

// ===== Routines ============================================================

namespace {

bool valid_paths(double n, int chunk_size, Generator const& g) {
  return n >= 1.0 && n <= 9007199254740992.0 && n == std::floor(n) && chunk_size >= 1 &&
         valid_generator(g);
}

bool valid_shift(arma::vec const& x, int p, bool may_be_empty) {
  return (may_be_empty && x.is_empty()) ||
         (x.n_elem == static_cast<arma::uword>(p) && x.is_finite());
}

// The memory of a chunk or block of at most `chunk_rows` of n paths.
void check_chunk_sizes(ModelParams const& m, Contract const& k, double n, Index chunk_rows) {
  const Index rows = static_cast<Index>(std::min<double>(static_cast<double>(chunk_rows), n));
  check_population_sizes(*m.kind, rows, static_cast<Index>(k.steps), k.continuous);
}

SampleTotals sample_totals(WeightedTotals& totals) {
  SampleTotals out;
  out.sum = totals.sum;
  out.sum_sq = totals.sum_sq;
  out.weight_sum = totals.weight_sum;
  out.weight_sq_sum = totals.weight_sq_sum;
  out.max_share = (totals.sum > 0.0) ? totals.largest / totals.sum : 0.0;
  out.hits = totals.hits;
  out.paths = static_cast<double>(totals.paths);
  out.log_sum = totals.log_sum;
  out.log_sum_sq = totals.log_sum_sq;
  std::sort(totals.tail.begin(), totals.tail.end());
  out.log_tail = totals.tail;
  out.sensitivities = totals.sensitivities;
  return out;
}

// Whether the payoff can be conditioned on the variance path.
bool conditional_ok(ModelParams const& m, Contract const& k, bool sensitivities) {
  return m.kind->price_step_law && m.kind->variance_state && k.statistic->terminal &&
         !sensitivities;
}

}  // namespace

SampleTotals importance(ModelParams const& m, Contract const& k, double n,
                        arma::vec const& shift, arma::vec const& variance_shift,
                        arma::vec const& uniform_shift, int chunk_size, bool sensitivities,
                        bool conditional, Generator const& g) {
  RngScope rng_scope;
  require_arguments(valid_model(m) && valid_contract(k) && k.start_step == 0 &&
                        valid_paths(n, chunk_size, g) && valid_shift(shift, k.steps, false) &&
                        valid_shift(variance_shift, k.steps, true) &&
                        (m.kind->variance_normal >= 0 || variance_shift.is_empty()) &&
                        (!conditional || !m.kind->jump_law || variance_shift.is_empty() ||
                         diffusion_variance_normal(*m.kind) >= 0) &&
                        valid_shift(uniform_shift, k.steps, true) &&
                        (m.kind->uniform_blocks == 1 || m.kind->step_jumps || m.kind->esscher ||
                         uniform_shift.is_empty()) &&
                        (!sensitivities || has_sensitivities(m)) &&
                        (!conditional || conditional_ok(m, k, sensitivities)),
                    "importance");
  require_arguments(!m.kind->step_jumps || uniform_shift.is_empty() || uniform_shift.min() > 0.0,
                    "importance");
  check_chunk_sizes(m, k, n, g.fast ? g.block_paths : static_cast<Index>(chunk_size));
  ImportanceArgs a{m, k, make_watch(k), shift, variance_shift, uniform_shift, conditional, false,
                   0.0, false, 0.0, 0.0, ModelParams()};
  set_jump_tilt(a, step_constants(m, k.maturity / k.steps));
  require_arguments(set_esscher(a), "importance");
  const SensitivityPlan plan = sensitivity_plan(m, k);
  const Index tail_size = static_cast<Index>(std::ceil(3.0 * std::sqrt(n))) + 2;
  WeightedTotals totals =
      sample_paths(a, static_cast<Index>(n), static_cast<Index>(chunk_size),
                   static_cast<Index>(chunk_size), g, sensitivities ? &plan : nullptr, tail_size);
  return sample_totals(totals);
}

// Plain Monte Carlo: the importance-sampling loop with no shift, in blocks of
// g.block_paths paths whatever the chunk size: from R's generator each block
// takes its draws as a simulate_AMS call for the block would, so that the
// result does not depend on how many paths a chunk holds. A terminal digital
// under a model whose steps are exact at any size draws only the price at
// maturity: one step.
SampleTotals monte_carlo(ModelParams const& m, Contract const& k, double n, int chunk_size,
                         bool sensitivities, bool conditional, Generator const& g) {
  RngScope rng_scope;
  require_arguments(valid_model(m) && valid_contract(k) && k.start_step == 0 &&
                        valid_paths(n, chunk_size, g) && (!sensitivities || has_sensitivities(m)) &&
                        (!conditional || conditional_ok(m, k, sensitivities)),
                    "monte_carlo");
  const bool terminal_only = m.kind->exact_steps && k.statistic->terminal;
  Contract simulated = k;
  if (terminal_only) simulated.steps = 1;
  check_chunk_sizes(m, simulated, n, g.block_paths);
  const ImportanceArgs a{m, simulated, make_watch(simulated), arma::vec(), arma::vec(),
                         arma::vec(), conditional, false, 0.0, false, 0.0, 0.0, ModelParams()};
  const SensitivityPlan plan = sensitivity_plan(m, simulated);
  WeightedTotals totals =
      sample_paths(a, static_cast<Index>(n), g.block_paths, static_cast<Index>(chunk_size), g,
                   sensitivities ? &plan : nullptr, 0);
  return sample_totals(totals);
}
