// The core routines: the path simulator, the payoff and score functions and
// the splitting estimator of the grid digitals, for model code 1..4 (1
// Black-Scholes, 2..4 Heston with the Euler, Milstein and QE schemes and the
// fixed variance constants) and option type 1..6 (terminal, average, maximum
// above / minimum below; above for odd types, below for even). They keep
// their own arguments, checks and messages, and run on the library's models,
// contracts and splitting loop.
#ifndef CORVANE_AMS_H
#define CORVANE_AMS_H

#include "arma.h"
#include "splitting.h"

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

// The model of a core routine: model code 1..4 with the fixed Heston
// variance constants and no dividend.
ModelParams core_model(int model, double S0, double r, double sigma, double rho, double V0);

// The contract of option type 1..6 at a strike, watched at every grid date.
Contract core_contract(int type, double strike);

// AMS's arguments, and its estimate with what it reports beyond price and
// std, AMS's argument checks made (within the caller's random-number scope).
struct AmsArgs {
  int model, type, funz, n;
  double t;
  int p;
  double r, sigma, S0;
  int rim;
  double V0, target, strike;
  int K;
};

SplittingResult ams_estimate(AmsArgs const& a, Rcpp::Nullable<double> const& rho);

#endif
