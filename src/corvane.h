// Declarations shared by the R entry layer and the computational code.
#ifndef CORVANE_H
#define CORVANE_H

// Error conditions carry no native stack trace (their "cppstack" is NULL):
// Rcpp would otherwise record one for every exception it constructs.
#ifndef RCPP_DEMANGLER_ENABLED
#define RCPP_DEMANGLER_ENABLED 0
#endif

#include <RcppArmadillo.h>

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

// The weight after an iteration that removed `removed` of n particles:
// w * ((n - removed) / n). Fails, naming the target, once the weight has
// underflowed so far that it can no longer change.
double next_weight(double w, int n, arma::uword removed, double target, long iterations);

// The random order of c candidate positions: one (int) Rf_runif(0, 32767)
// draw per position, positions sorted by ascending draw, ties by position.
arma::uvec random_candidate_order(arma::uword c);

// Particle scores (row maxima, NaN in column 0 kept) and their stable
// ascending ranking.
arma::vec particle_scores(arma::mat const& scores);
arma::uvec stable_ranking(arma::vec const& particle_score);

// Standard error of the final weighted payoffs x that accounts for their
// shared ancestry (ancestor[i]: the initial particle that particle i descends from).
double genealogical_std(arma::vec const& x, arma::uvec const& ancestor, double price);

// ----- Simulator core --------------------------------------------------------
// Counts and indices of the computational core: 64-bit, so that no product of
// sizes (n * m, k * n + i) can wrap.
typedef std::uint64_t Index;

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
  double dt, r, rho;
  double drift, vol;                    // Black-Scholes
  double sqrt_dt, rho_bar;              // Euler and Milstein
  double E, K0, K1, K2, K3;             // QE
};

StepConstants step_constants(int model, double dt, double r, double sigma, double rho);

// Draws the normals of two destinations as one Armadillo fill of
// first_count + second_count values would (the polar pairs kept), and
// `count` uniforms by Rf_runif(0, 1).
void draw_normals(double* first, Index first_count, double* second, Index second_count);
void draw_uniforms(double* out, Index count);

// All draws of `rows` paths over `steps` steps, in simulate_AMS's order.
void draw_steps(int model, Index rows, Index steps, StepDraws const& d);

// Steps `rows` rows from column `start` by `steps` steps using the draws `d`
// (`log_sum`: one double per row of working storage, Black-Scholes only).
void step_paths(StepConstants const& c, PathBlock const& b, Index rows, Index start,
                Index steps, StepDraws const& d, double* log_sum);

// ----- Score -----------------------------------------------------------------
// What every score of a path with `columns` columns needs; built once, with
// the score function's argument checks.
struct ScorePlan {
  int option = 1;
  int funz = 2;
  Index columns = 0;
  double side = 1.0;
  double running_start = 0.0;
  std::vector<double> tau, discount, den;  // probability score only
  double mu = 0.0, log_strike = 0.0;
};

ScorePlan score_plan(Index columns, int option, int funz, double strike, double r,
                     double sigma, double time);

// Scores one row of prices S from column `from` on, writing the running
// maximum of its scores into best[from..columns-1] (best[0..from-1] given).
void score_row(ScorePlan const& plan, const double* S, Index from, double* best);

// ----- Ranking ---------------------------------------------------------------
// The first `wanted` positions of the random order of c candidates (all c
// draws made), as keys: draw in the high, position in the low 32 bits.
void leading_candidate_order(Index c, Index wanted, std::vector<std::uint64_t>& keys);

// ----- Splitting step --------------------------------------------------------
// The population of the splitting loop, row-major n x m: prices, variances
// (Heston), running maxima of the scores; per row the particle score and the
// initial particle it descends from.
struct Particles {
  Index n = 0, m = 0;
  std::vector<double> S, V, best;
  std::vector<double> score;
  std::vector<Index> ancestor;
};

// Random draws a run consumed: polar pairs, single-value normals, uniforms of
// the QE paths and the uniforms of the candidates' order.
struct DrawCounts {
  std::uint64_t normal_pairs = 0, single_normals = 0, uniforms = 0, order_uniforms = 0;
};

void count_step_draws(DrawCounts& draws, int model, Index count);

// Working storage of the loop, allocated once per run.
struct Workspace {
  std::vector<double> uniforms;  // one row's QE uniforms
  double log_sum = 0.0;
  DrawCounts draws;
};

// Replaces the particle in row `dst` by a branch of row `parent` at its first
// column above the level, re-simulated and scored from there.
void branch_particle(Particles& pop, Index parent, Index dst, double level,
                     StepConstants const& c, ScorePlan const& plan, Workspace& work);

// ----- Estimator -------------------------------------------------------------
struct SplittingArgs {
  int model, type, funz, n;
  double t;
  int p;
  double r, sigma, S0;
  int rim;
  double V0, target, strike;
  int K;
};

struct SplittingResult {
  double price = 0.0;
  double std = 0.0;
  long iterations = 0;
  Index families = 0;  // distinct initial ancestors in the final population
  DrawCounts draws;
};

// The initial population, simulated by simulate_AMS (not yet scored), and
// the scoring of a whole population from column 0.
Particles initial_particles(SplittingArgs const& a, Rcpp::Nullable<double> const& rho);
void score_particles(Particles& pop, ScorePlan const& plan);

// The splitting loop on `pop` (in place) and the final estimate.
SplittingResult run_splitting(Particles& pop, SplittingArgs const& a, ScorePlan const& plan,
                              StepConstants const& c);

// The whole estimator with AMS's argument checks (within the caller's
// random-number scope).
SplittingResult splitting_estimate(SplittingArgs const& a, Rcpp::Nullable<double> const& rho);

#endif
