// Declarations shared by the R entry layer and the computational code.
#ifndef CORVANE_H
#define CORVANE_H

// Error conditions carry no native stack trace (their "cppstack" is NULL):
// Rcpp would otherwise record one for every exception it constructs.
#ifndef RCPP_DEMANGLER_ENABLED
#define RCPP_DEMANGLER_ENABLED 0
#endif

#include <RcppArmadillo.h>
#include <boost/random/normal_distribution.hpp>
#include <xoshiro.h>

#include <cmath>
#include <cstdint>
#include <exception>
#include <vector>

// Runs `f`, whose R calls may raise an R error (a coercion warning turned into
// an error by options(warn = 2), an allocation beyond R's memory limit), so
// that the error unwinds the C++ frames between here and the entry routine as
// an Rcpp::LongjumpException instead of jumping over their destructors: every
// random-number scope is left (R's generator state written back) and every
// matrix released, and the entry routine then resumes the R error. An
// exception that `f` throws passes through unchanged. `f` returns a value
// (a scalar, or an R object as a SEXP) that needs no destructor.
template <typename F>
auto without_longjmp(F f) -> decltype(f()) {
  decltype(f()) value{};
  std::exception_ptr failure;
  Rcpp::unwindProtect([&]() -> SEXP {
    try {
      value = f();
    } catch (...) {
      failure = std::current_exception();
    }
    return R_NilValue;
  });
  if (failure) std::rethrow_exception(failure);
  return value;
}

// R's random-number scope, nestable. Rcpp's own scope re-reads R's generator
// state on every entry and writes it back on every exit, so an inner scope
// would rewind the draws its caller has made since entering. This one reads
// the state only at the outermost entry and writes it back only at the
// outermost exit (also when an exception unwinds), keeping every draw of a
// call in one continuous stream.
class RngScope {
 public:
  RngScope() = default;
  RngScope(RngScope const&) = delete;
  RngScope& operator=(RngScope const&) = delete;

 private:
  Rcpp::RNGScope scope_;                             // reads the state (outermost only)
  Rcpp::SuspendRNGSynchronizationScope suspended_;  // makes inner scopes no-ops
};

// Simulates n price paths (and variance paths for the Heston models) on the
// grid of p steps over [0, t], from grid index rim to p. Returns the path list.
Rcpp::List simulate_AMS(int model, int n, double t, int p, double r,
                        double sigma, double S0, Rcpp::Nullable<double> rho,
                        int rim, double V0);

// Digital payoff (1.0 or 0.0) of each row of `paths` for option type 1..6.
arma::vec payoff(arma::Mat<double> const& paths, double K, int option);

// Score matrix of a price path matrix: discounted digital probability
// (funz 1) or signed running statistic (funz 2).
Rcpp::NumericMatrix function_AMS_Cpp(Rcpp::Matrix<14, Rcpp::PreserveStorage> const& S_paths,
                                     int option, int funz, double strike,
                                     double r, double sigma, double time);

// Adaptive multilevel splitting estimate of a digital option price.
Rcpp::List AMS(int model, int type, int funz, int n, double t, int p,
               double r, double sigma, double S0, Rcpp::Nullable<double> rho,
               int rim, double V0, double target, double strike, int K);

// The standard error of a splitting estimate that accounts for the shared
// ancestry of its particles, from the sums Y[k] of what each initial
// particle's family contributed: sqrt(sum_k (Y_k - price)^2 / (n (n - 1))).
double family_std(arma::vec const& Y, double price);

// ----- Simulator core --------------------------------------------------------
// Counts and indices of the computational core: 64-bit, so that no product of
// sizes (n * m, k * n + i) can wrap.
typedef std::uint64_t Index;

// A model with every parameter, named as the R interface names them: the
// model code 1..4 as simulate_AMS takes it, spot, rate, dividend or foreign
// rate (the price drifts at rate - dividend and is discounted at rate), the
// Black-Scholes volatility (under Heston the volatility of the probability
// score), the starting variance v0, the correlation and the Heston variance
// process's kappa, theta and xi.
struct ModelParams {
  int code = 1;
  double spot = 100.0, rate = 0.0, dividend = 0.0, sigma = 0.0, v0 = 0.0, rho = 0.0;
  double kappa = 2.0, theta = 0.04, xi = 0.3;
};

// A contract on the simulation grid of `steps` steps over [0, maturity],
// paths starting at grid index start_step: option type 1..9 (1..6 as payoff
// takes them, 7 maximum below, 8 minimum above, 9 range inside (strike,
// upper)), watched at every `every`-th grid date (the monitoring dates;
// steps a multiple of every) or continuously, paid at maturity or at hit.
struct Contract {
  int type = 1;
  double strike = 0.0, upper = 0.0, maturity = 1.0;
  int steps = 1, start_step = 0, every = 1;
  bool continuous = false, at_hit = false;
};

// The draws for `rows` paths over some steps, element (i, k) at k * rows + i:
// the price normals z1, the variance normals z2 (Heston) and the uniforms u
// (QE). Writable, as they are drawn into place (possibly into the path
// memory itself, which each step reads before it writes).
struct StepDraws {
  double* z1;
  double* z2;
  double* u;
};

// Path rows in memory: element (i, j) of the prices at S[i * row_step +
// j * col_step], of the variances (Heston; else null) at V likewise.
struct PathBlock {
  double* S;
  double* V;
  Index row_step;
  Index col_step;
};

// The step arithmetic's constants, each computed once as the formulas read.
struct StepConstants {
  int model;
  double dt, r, mu, rho;                // mu = r - q, the price's drift
  double kappa, theta, xi, xi2;         // Heston variance process, xi2 = xi * xi
  double milstein_coef, qe_var_const;   // xi^2 / 4, theta xi^2 / (2 kappa)
  double drift, vol;                    // Black-Scholes
  double sqrt_dt, rho_bar;              // Euler and Milstein
  double E, K0, K1, K2, K3;             // QE
  bool poll = false;                    // answer a user interrupt while stepping
};

StepConstants step_constants(ModelParams const& m, double dt);

// Draws the normals of two destinations as one Armadillo fill of
// first_count + second_count values would (the polar pairs kept), and
// `count` uniforms by Rf_runif(0, 1); with `poll`, a user interrupt is
// answered between blocks of draws.
void draw_normals(double* first, Index first_count, double* second, Index second_count,
                  bool poll = false);
void draw_uniforms(double* out, Index count, bool poll = false);

// Every matrix and block of draws of a simulation of `rows` paths over
// `steps` steps, checked before the first is allocated: within the matrix
// library's 32-bit element count (its own message) and, together, the
// physical memory (std::bad_alloc, before filling them makes the system kill
// the process instead).
void check_path_sizes(int model, Index rows, Index steps);

// The machine's physical memory in bytes, or 0 where the platform does not say.
Index physical_memory();

// An uninitialised R numeric matrix; R's own allocation error, which would
// jump over the C++ frames, becomes std::bad_alloc.
Rcpp::NumericMatrix r_matrix(int rows, int cols);

// ----- Fast generator and threads ------------------------------------------
// A method draws either from R's generator (every draw in one stream, on the
// calling thread) or from the fast generator: xoshiro256+ streams, seeded
// from one draw of R's generator, each owned by one block of paths or one
// branching slot of the splitting loop. A path's draws then depend only on
// its block or slot, not on the thread that makes them, so results are the
// same for any number of threads.

// The generator settings of a call: fast or R's, the threads that the fast
// generator's work is spread over, and the paths of a block (the unit that
// owns a stream).
struct Generator {
  bool fast = false;
  int threads = 1;
  Index block_paths = 256;
};

// One stream: xoshiro256+ with Boost's ziggurat normals, and uniforms on
// (0, 1) from the top 53 bits of a draw.
class FastStream {
 public:
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type(0); }

  FastStream() = default;
  explicit FastStream(std::uint64_t seed) : core_(seed) {}

  // The word the ziggurat reads: it takes its layer from the low byte and its
  // uniform from the top 56 bits. xoshiro256+'s lowest three bits are its
  // weakest, so the low byte gets bits 3..10 and the top keeps bits 11..63.
  result_type operator()() {
    const std::uint64_t x = core_();
    return ((x >> 11) << 11) | ((x >> 3) & 0xffu);
  }
  double normal() { return normal_(*this); }
  double uniform() { return (static_cast<double>(core_() >> 11) + 0.5) * 0x1p-53; }
  // 2^128 draws ahead: the next stream of a family.
  void jump() { core_.jump(); }
  // 2^192 draws ahead: the next family of streams.
  void long_jump() { core_.long_jump(); }

 private:
  dqrng::xoshiro256plus core_;
  boost::random::normal_distribution<double> normal_;
};

// The families of streams of one call; stream i of a family is i jumps from
// its start.
enum class StreamFamily { order = 0, blocks = 1, slots = 2 };

// The seed of a call's fast streams: one draw of R's generator.
std::uint64_t fast_seed();

// The first stream of a family.
FastStream family_start(std::uint64_t seed, StreamFamily family);

// The draws of `rows` paths over `steps` steps from a fast stream, in the
// layout of draw_steps; and `count` normals or uniforms.
void fast_draw_steps(FastStream& g, int model, Index rows, Index steps, StepDraws const& d);
void fast_normals(FastStream& g, double* out, Index count);
void fast_uniforms(FastStream& g, double* out, Index count);

// A block's draws kept apart from its paths, element (i, k) at k * rows + i,
// for a caller that changes them before the steps or reads them after.
struct BlockDraws {
  std::vector<double> z1, z2, u;
};

// What a caller may change in simulate_block: the step draws made in place
// of draw_steps' (`draw`, null for those), and a change to them before the
// steps (`adjust`: a shift of the normals), each given `data`.
struct BlockHooks {
  void (*draw)(StepDraws const& d, Index rows, Index steps, FastStream* stream, bool poll,
               void* data) = nullptr;
  void (*adjust)(StepDraws const& d, Index rows, void* data) = nullptr;
  void* data = nullptr;
};

// Simulates `rows` paths of `steps` steps into `b`, whose column 0 the caller
// set, from R's generator (stream null; with `poll` a user interrupt is
// answered while drawing) or a fast stream: the step draws as simulate_AMS
// makes them, then under continuous monitoring (U not null) the bridge
// uniforms into U, laid out as the prices (column 0 unused), then the steps.
// The draws go into `kept` when given (and `hooks` may change them),
// else into the path memory itself, which must then be column-major
// (b.row_step 1, b.col_step rows). This is the simulator of every routine.
void simulate_block(StepConstants const& c, PathBlock const& b, double* U, Index rows,
                    Index steps, FastStream* stream, bool poll, BlockDraws* kept = nullptr,
                    BlockHooks const& hooks = BlockHooks());

// The index of the calling thread within a parallel loop (0 outside one).
int thread_index();

// Runs body(i, thread) for every i in [0, count) on up to `threads` threads,
// in index order when there is one. The body must not call R. When bodies
// throw, the exception of the lowest index is rethrown once all have ended,
// so that a failure does not depend on the number of threads either.
template <typename Body>
void parallel_for(Index count, int threads, Body body) {
  if (threads <= 1 || count <= 1) {
    for (Index i = 0; i < count; ++i) body(i, 0);
    return;
  }
  std::exception_ptr failure;
  Index failed_at = count;
  const std::int64_t total = static_cast<std::int64_t>(count);
#ifdef _OPENMP
#pragma omp parallel for num_threads(threads) schedule(dynamic)
#endif
  for (std::int64_t i = 0; i < total; ++i) {
    try {
      body(static_cast<Index>(i), thread_index());
    } catch (...) {
#ifdef _OPENMP
#pragma omp critical(corvane_parallel_failure)
#endif
      if (static_cast<Index>(i) < failed_at) {
        failed_at = static_cast<Index>(i);
        failure = std::current_exception();
      }
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// The standard normal distribution function through the complementary error
// function: relative accuracy near 1e-14 in both tails, and less than half
// the time of R's pnorm, which matters at one or two calls per element.
inline double normal_cdf(double z) { return 0.5 * std::erfc(-z * 0.70710678118654752440); }

// ----- Barrier contracts -----------------------------------------------------
// How a contract watches a path: its barriers (strike, and upper for a
// range), the grid, and the variance the Brownian bridge of a step takes.
struct Watch {
  int type = 1, model = 1;
  bool continuous = false, at_hit = false;
  double strike = 0.0, upper = 0.0, log_strike = 0.0, log_upper = 0.0;
  double dt = 0.0, first_time = 0.0;
  Index columns = 0;
  Index every = 1;      // columns per monitoring step (discrete monitoring)
  Index monitored = 0;  // monitoring dates, the start included
};

Watch make_watch(Contract const& k, int model);

// What a path pays (1 or 0), the time its payment is discounted from, and
// the number of steps whose draws settle it (for a one-touch, the steps up
// to its crossing).
struct PathOutcome {
  bool pays = false;
  double time = 0.0;
  Index settled = 0;
};

// The running state of a path before its first column: the sum (averages),
// maximum (5, 7) or minimum (6, 8), or for a range 0 (inside; 1 once out).
double running_start(int type);

// The running state through column j of a path whose prices, variances
// (Heston) and bridge uniforms (continuous monitoring) are at j * stride:
// a continuous crossing in the step before j sets a maximum to +Inf, a
// minimum to -Inf and a range to 1. sigma2 is the Black-Scholes variance.
// The price of column j seen at a monitoring date (every column under
// continuous monitoring): it adds to a sum, raises a maximum, lowers a
// minimum, or takes a range out; between the dates of a discrete watch
// nothing is seen. Inline, as every path-step of the watch takes it.
inline double running_after_date(Watch const& w, double running, double x, Index j) {
  if (w.every > 1 && !w.continuous && j % w.every != 0) return running;
  switch (w.type) {
    case 3:
    case 4:
      return running + x;
    case 5:
    case 7:
      return x > running ? x : running;
    case 6:
    case 8:
      return x < running ? x : running;
    case 9:
      if (running != 0.0) return running;
      return (x > w.strike && x < w.upper) ? 0.0 : 1.0;
    default:
      return running;
  }
}

// The continuous watch's crossing within the step that ends at column j > 0,
// applied to the running state `seen` after the column's own price.
double running_after_bridge(Watch const& w, double sigma2, double seen, const double* S,
                            const double* V, const double* U, Index j, Index stride);

inline double advance_running(Watch const& w, double sigma2, double running, const double* S,
                              const double* V, const double* U, Index j, Index stride) {
  const double seen = running_after_date(w, running, S[j * stride], j);
  if (!w.continuous || j == 0) return seen;
  return running_after_bridge(w, sigma2, seen, S, V, U, j, stride);
}

// Whether a one-touch's running state has crossed its barrier.
bool settled_touch(Watch const& w, double running);

// The statistic of column j from the running state through j and the
// column's price: the price (terminal), the average of the dates seen so
// far, or the running state itself.
double running_statistic(Watch const& w, double running, double last, Index j);

// Whether the contract pays from its final running state and last price.
bool pays_at_end(Watch const& w, double running, double last);

// The outcome of one path.
PathOutcome watch_path(Watch const& w, double sigma2, const double* S, const double* V,
                       const double* U, Index stride);

// Crossing probability of a Brownian bridge from a to b, with variance vh
// over the step, of a level c above both; and of leaving the strip (lo, hi).
double bridge_crossing_up(double a, double b, double c, double vh);
double bridge_exit(double a, double b, double lo, double hi, double vh);

// Probability that a log-price with drift nu and variance v per unit time,
// y above the lower edge of a strip of width d, stays inside for tau.
double strip_survival(double y, double d, double nu, double v, double tau);

// ----- Sensitivities ---------------------------------------------------------
// The likelihood-ratio scores of a path: d log p / dS0 (delta), the second
// derivative of p over p in S0 (gamma), d log p / dsigma under Black-Scholes
// or d log p / dv0 under Heston QE (volatility), d log p / dr (rate, the
// drift's part; the discount's is added where the payment time is known).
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

// Sums over paths of x * score for delta, gamma, volatility and rate (the
// rate's with the discount's part -x * time), and of their squares.
struct SensitivityTotals {
  double sum[4] = {0.0, 0.0, 0.0, 0.0};
  double sum_sq[4] = {0.0, 0.0, 0.0, 0.0};
  void add(PathScores const& s, double x, double time);
  void add(SensitivityTotals const& other);  // another block's totals
};

// ----- Score -----------------------------------------------------------------
// The score kinds, as the R interface names them: the discounted digital
// probability, the signed running statistic, the conditional probability of
// paying out, and the ladder's lift of it.
enum class ScoreKind { probability = 1, statistic = 2, conditional = 3, ladder = 4 };

// The conditional score's per-call constants (score kind 3, the probability
// of paying out given the state at each grid time), per column j where they
// vary.
struct ConditionalScore {
  int option = 1;
  bool heston = false;
  Watch watch;                     // barriers and bridges of the running state
  double sigma2_bs = 0.0;          // Black-Scholes variance for the bridges
  Index columns = 0;
  double strike = 0.0, log_strike = 0.0, log_upper = 0.0, mu = 0.0, sigma2 = 0.0, dt = 0.0;
  double kappa = 2.0, theta = 0.04;  // Heston variance process
  double shift = 0.0;              // Black-Scholes: log barrier shift 0.5826 sigma sqrt(dt)
  double shift_factor = 0.0;       // 0.5826 under discrete monitoring, 0 under continuous
  std::vector<double> tau;         // remaining time
  std::vector<double> sd;          // Black-Scholes: sigma sqrt(tau)
  std::vector<double> var_weight;  // Heston: (1 - exp(-kappa tau)) / (kappa tau)
  std::vector<double> log_mean;    // average: log E[F] / S_j
  std::vector<double> log_var;     // average, Black-Scholes: log E[F^2] / E[F]^2
  std::vector<double> series;      // average, Heston: coefficients of that ratio - 1
};

// What every score of a path with `columns` columns needs; built once, with
// the score function's argument checks. Scores before column first_level
// are no levels (their running maximum starts there).
//
// A ladder's rungs (the contract at each strike) are watched with the
// contract's own running statistic unless the watch is continuous or the
// payment at hit (own_walks: each rung walks the path, as its crossings or
// their times depend on its barrier); a one-touch's running extreme crosses
// their barriers in crossing_order, nearest first.
struct Rungs {
  std::vector<Watch> watches;
  bool own_walks = false;
  std::vector<Index> crossing_order;  // one-touch only
};

struct ScorePlan {
  ScoreKind kind = ScoreKind::statistic;
  Index columns = 0;
  Index first_level = 0;
  double side = 1.0;
  Watch watch;                             // probability and statistic scores: the statistic
  std::vector<double> tau, discount, den;  // probability score only
  double mu = 0.0, log_strike = 0.0;
  ConditionalScore conditional;            // conditional score only
  Rungs rungs;                             // ladder score only: the rungs,
  std::vector<double> rung_score;          // and the last score of a path that pays each
};

// The probability and statistic scores' plan, with the score function's
// argument checks; q is the dividend (0 for the score function).
ScorePlan score_plan(Index columns, int option, int funz, double strike, double r,
                     double sigma, double time, double q = 0.0);

// The level that every paying path is sure to exceed: 1 for the conditional
// and ladder scores, the strike on the option's side for the statistic score,
// and for the probability score the score of a path whose statistic is the
// strike at the last column.
double default_target(ScorePlan const& plan, double strike);

// The conditional score's constants for a model and contract.
ConditionalScore conditional_score_setup(ModelParams const& m, Contract const& k);

// The plan of the conditional score.
ScorePlan conditional_plan(ModelParams const& m, Contract const& k);

// The conditional scores of one row (S, V, U at its column 0, `stride` between
// columns) from column `from` on into out[j * out_stride], `running` holding
// the running state through column from - 1 and ending as the last column's.
void conditional_score_row(ConditionalScore const& cs, double const* S, double const* V,
                           double const* U, Index stride, Index from, double& running,
                           double* out, Index out_stride);

// A value that the score of one column is raised to (a ladder rung's score
// where the rung settles); lifts are given in ascending column order.
struct ScoreLift {
  Index column;
  double value;
};

// score_row for the conditional score, with the scores of some columns
// raised by `lifts`.
void conditional_best_row(ConditionalScore const& cs, const double* S, const double* V,
                          const double* U, Index from, double* best, Index first_level,
                          std::vector<ScoreLift> const& lifts = std::vector<ScoreLift>());

// ----- Splitting step --------------------------------------------------------
// The population of the splitting loop, row-major n x m: prices, variances
// (Heston), running maxima of the scores; per row the particle score and the
// initial particle it descends from.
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

// Random draws a run consumed: polar pairs, single-value normals, uniforms of
// the QE paths and the uniforms of the candidates' order.
struct DrawCounts {
  std::uint64_t normal_pairs = 0, single_normals = 0, uniforms = 0, order_uniforms = 0;
};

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

// ----- Estimator -------------------------------------------------------------
struct Ladder;  // see below

struct SplittingArgs {
  int model, type, funz, n;
  double t;
  int p;
  double r, sigma, S0;
  int rim;
  double V0, target, strike;
  int removals;  // AMS's K: the particles removed per iteration, at least
  // Beyond the core estimator (left out of a brace initialisation, they
  // are null and false): the contract's watch for the final estimate (null:
  // payoff() at maturity, as for the six grid digitals), and an underflowed
  // weight reported in the result instead of raised.
  Watch const* watch;
  bool report_underflow;
  SensitivityPlan const* sensitivity;  // null: no sensitivities
  SplittingStreams* streams;           // null: R's generator
  Ladder* ladder;                      // null: no ladder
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
  DrawCounts draws;
};

// The scoring of a whole population from column 0.
void score_particles(Particles& pop, ScorePlan const& plan, int threads = 1);

// The splitting loop on `pop` (in place) and the final estimate.
SplittingResult splitting_loop(Particles& pop, SplittingArgs const& a, ScorePlan const& plan,
                               StepConstants const& c);

// AMS's estimate with what it reports beyond price and std, AMS's argument
// checks made (within the caller's random-number scope).
SplittingResult ams_estimate(SplittingArgs const& a, Rcpp::Nullable<double> const& rho);

// ----- Extension splitting -----------------------------------------------------
// n paths of the contract's grid, row by row, as split_contract's initial
// population (bridge uniforms under continuous monitoring): from R's
// generator, or with g.fast from fast streams, which are set up in `streams`
// for the run's branches.
Particles splitting_population(ModelParams const& m, Contract const& k, Index n,
                               Generator const& g, SplittingStreams& streams);

// The estimator's arguments for contract k under a model with every
// parameter, watched by `watch` (which must outlive them), an underflowed
// weight reported rather than raised.
SplittingArgs contract_splitting_args(ModelParams const& m, Contract const& k, ScoreKind kind,
                                      int n, int removals, double target, Watch const& watch);

// The score plan of the probability, statistic or conditional score for
// contract k, levels from column first_level on.
ScorePlan contract_score_plan(ModelParams const& m, Contract const& k, ScoreKind kind,
                              int first_level);

// ----- Ladder ----------------------------------------------------------------
// One contract at several strikes (the rungs), priced by one splitting run.
// The splitting estimator is unbiased for the expectation of any function of
// the path: each particle that an iteration removes contributes its value
// times that iteration's weight, each particle of the final population its
// value times the final weight, all over n. Every removed particle is thus
// a path priced on every rung, and one run aimed at the deepest rung prices
// them all. The standard error groups every contribution, removed or final,
// by the initial particle it descends from. (ladder.cpp)
struct Ladder;

// The contributions at weight w of the `count` particles in rows[0..count-1]
// (an iteration's removed particles, or all of them when the population died
// out), and those of the final population (logical order) at the final weight.
void ladder_removed(Ladder& l, Particles const& pop, Index const* rows, Index count, double w);
void ladder_final(Ladder& l, Particles const& pop, std::vector<Index> const& logical, double w);

// The ladder score's best row (score kind 4, see ladder_score_plan).
void ladder_best_row(ScorePlan const& plan, const double* S, const double* V, const double* U,
                     Index from, double* best);

// Splitting on contract k (the deepest rung) aimed by a score kind as
// split_contract takes it or by the ladder score, pricing every rung: per
// rung the price, standard error, paying contributions and paying families;
// the run's iterations, surviving families, extinction and underflow.
struct LadderResult {
  std::vector<double> price, std, hits, families;
  SplittingResult run;
};
LadderResult ladder_contract(ModelParams const& m, Contract const& k,
                             std::vector<double> const& strikes, ScoreKind kind, int n,
                             int removals, double target, int first_level, Generator const& g);

// ----- Extension routines ----------------------------------------------------
// The estimators for a model with every parameter and a contract of any
// type. The R functions check and name every argument; each routine asserts
// with require_arguments that what they guarantee holds.
void require_arguments(bool ok, const char* routine);
bool valid_model(ModelParams const& m);
bool valid_contract(Contract const& k);
bool valid_generator(Generator const& g);
bool valid_splitting(ModelParams const& m, Contract const& k, ScoreKind kind, int n,
                     int removals, double target, int first_level);

// The memory of `rows` paths over `steps` steps held at once (a splitting
// population, a chunk or block of sampled paths), checked before any of it
// is allocated: the path matrices as simulate_AMS checks them, and within the
// physical memory with what the routines hold beside them (the draws or the
// variances, the score maxima, the bridge uniforms).
void check_population_sizes(int model, Index rows, Index steps, bool continuous);

// n paths from time 0 over `steps` steps to `maturity`, answering a user
// interrupt, into column-major prices S and (Heston) variances V of n rows
// and steps + 1 columns, which the caller allocated (check_path_sizes first).
void simulate_model(ModelParams const& m, int n, double maturity, int steps, double* S,
                    double* V);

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

// What importance sampling and plain Monte Carlo return: the sums of the
// weighted discounted payoffs x, of their squares, of the likelihood ratios
// and of their squares, the largest path's share of the payoff sum, the
// number of paths that paid, the logs of the sums of x and x^2, the largest
// log x (ascending; about 3 sqrt(n) of them, importance sampling only) and
// the sensitivities' sums.
struct SampleTotals {
  double sum = 0.0, sum_sq = 0.0, weight_sum = 0.0, weight_sq_sum = 0.0;
  double max_share = 0.0, hits = 0.0;
  double log_sum = 0.0, log_sum_sq = 0.0;
  std::vector<double> log_tail;
  SensitivityTotals sensitivities;
};

// Importance sampling: n paths in chunks of at most chunk_size, the price's
// normal at step k shifted by shift[k] (and, under Heston, the variance's own
// normal by variance_shift[k] unless that is empty; under QE the uniforms of
// the exponential branch drawn as Phi of normals shifted by uniform_shift[k]
// unless that is empty, else drawn as uniforms).
SampleTotals importance(ModelParams const& m, Contract const& k, double n, arma::vec const& shift,
                        arma::vec const& variance_shift, arma::vec const& uniform_shift,
                        int chunk_size, bool sensitivities, Generator const& g);

// Plain Monte Carlo in blocks of g.block_paths paths.
SampleTotals monte_carlo(ModelParams const& m, Contract const& k, double n, int chunk_size,
                         bool sensitivities, Generator const& g);

#endif
