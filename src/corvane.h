// Declarations shared by the R entry layer and the computational code.
#ifndef CORVANE_H
#define CORVANE_H

// Error conditions carry no native stack trace (their "cppstack" is NULL):
// Rcpp would otherwise record one for every exception it constructs.
#ifndef RCPP_DEMANGLER_ENABLED
#define RCPP_DEMANGLER_ENABLED 0
#endif

#include <RcppArmadillo.h>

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

// Importance sampling: n paths from time 0, simulated in chunks of at most
// chunk_size, with the price's normal at step k shifted by shift[k] (and,
// under Heston, the variance's own normal by variance_shift[k] unless that is
// empty). Returns the sums of the weighted discounted payoffs, of their
// squares, of the likelihood ratios and of their squares, the largest
// path's share of the payoff sum, the number of paths that paid and n.
Rcpp::List importance(int model, int type, double n, double t, int p, double r,
                      double sigma, double S0, Rcpp::Nullable<double> rho, double V0,
                      double strike, arma::vec const& shift,
                      arma::vec const& variance_shift, int chunk_size);

// The model and grid arguments that every re-simulation of a branch needs.
struct SimulationArgs {
  int model;
  double t;
  int p;
  double r;
  double sigma;
  Rcpp::Nullable<double> rho;
  int rim;
};

// The population of the splitting loop: price paths, variance paths (empty
// for Black-Scholes) and, per particle, the index of the initial particle it
// descends from.
struct Population {
  arma::mat S;
  arma::mat V;
  arma::uvec ancestor;
};

// One splitting step: removes every particle whose particle score is at or
// below `level` (the particle score at ranking position K - 1, so the K
// lowest-ranked and any later-ranked tie with the level) and replaces each by
// a branch of a particle above the level, with a re-simulated future. `branch` is working storage of one entry per particle.
// Returns the number of particles removed; when that is the whole population
// (no particle above the level) nothing is drawn and `pop` is left unchanged.
arma::uword splitting_step(Population& pop, arma::mat const& scores,
                           arma::uvec const& ranking, double level,
                           arma::ivec& branch, SimulationArgs const& sim);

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

#endif
