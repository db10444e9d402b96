// R entry layer: the registered .Call routines and their registration.
//
// Each routine opens R's random-number scope before it looks at any argument,
// converts the arguments from the last position to the first (so that with
// several bad arguments the one with the highest position is reported), calls
// its function and returns the list unchanged. Exceptions become R error
// conditions through Rcpp's BEGIN_RCPP / END_RCPP; the scope is left while the
// exception unwinds, so R's generator state is written back on failure too.
// The routine's scope is the outermost one: the functions it calls open
// nested scopes that share its stream of draws.
#include "corvane.h"

#include <R_ext/Rdynload.h>

namespace {

// The call sequence both routines share. `body` converts the arguments and
// calls the function; each routine instantiates this template with its own
// lambda, and so holds its own first-use `stop` symbol. The list is moved into
// `result` while still protected by the function's own hold on it.
template <typename Body>
SEXP run_routine(Body body) {
  BEGIN_RCPP
  Rcpp::RObject result;
  RngScope rng_scope;
  result = body();
  return result;
  END_RCPP
}

// The path arguments that both routines take, in the same relative order
// (n, t, p, r, sigma, S0, rho, rim, V0), converted from V0 back to n; rho is
// only wrapped.
struct PathArgs {
  int n;
  double t;
  int p;
  double r;
  double sigma;
  double S0;
  Rcpp::Nullable<double> rho;
  int rim;
  double V0;
};

// Rcpp's scalar conversion. A coercion that warns (a complex with an imaginary
// part, a double beyond the int range) raises an R error under
// options(warn = 2); it reaches R only after the scope has been left.
template <typename T>
T scalar(SEXP x) {
  return without_longjmp([x]() { return Rcpp::as<T>(x); });
}

PathArgs convert_path_args(SEXP n, SEXP t, SEXP p, SEXP r, SEXP sigma, SEXP S0,
                           SEXP rho, SEXP rim, SEXP V0) {
  PathArgs a;
  a.V0 = scalar<double>(V0);
  a.rim = scalar<int>(rim);
  a.rho = Rcpp::Nullable<double>(rho);
  a.S0 = scalar<double>(S0);
  a.sigma = scalar<double>(sigma);
  a.r = scalar<double>(r);
  a.p = scalar<int>(p);
  a.t = scalar<double>(t);
  a.n = scalar<int>(n);
  return a;
}

}  // namespace

extern "C" SEXP _corvane_simulate_AMS(SEXP modelSEXP, SEXP nSEXP, SEXP tSEXP,
                                      SEXP pSEXP, SEXP rSEXP, SEXP sigmaSEXP,
                                      SEXP S0SEXP, SEXP rhoSEXP, SEXP rimSEXP,
                                      SEXP V0SEXP) {
  return run_routine([&]() -> Rcpp::List {
    const PathArgs a = convert_path_args(nSEXP, tSEXP, pSEXP, rSEXP, sigmaSEXP, S0SEXP,
                                         rhoSEXP, rimSEXP, V0SEXP);
    const int model = scalar<int>(modelSEXP);
    return simulate_AMS(model, a.n, a.t, a.p, a.r, a.sigma, a.S0, a.rho, a.rim, a.V0);
  });
}

namespace {

// The signature that both estimator routines call.
using Estimator = Rcpp::List (*)(int model, int type, int funz, int n, double t, int p,
                                 double r, double sigma, double S0,
                                 Rcpp::Nullable<double> rho, int rim, double V0,
                                 double target, double strike, int K);

// The estimator routines' call sequence: the 15 arguments converted from K
// back to model, then `estimator` called with them in position order. Each
// instantiation holds its own lambda, so each routine keeps its own first-use
// `stop` symbol.
template <Estimator estimator>
SEXP run_estimator(SEXP modelSEXP, SEXP typeSEXP, SEXP funzSEXP, SEXP nSEXP, SEXP tSEXP,
                   SEXP pSEXP, SEXP rSEXP, SEXP sigmaSEXP, SEXP S0SEXP, SEXP rhoSEXP,
                   SEXP rimSEXP, SEXP V0SEXP, SEXP targetSEXP, SEXP strikeSEXP,
                   SEXP KSEXP) {
  return run_routine([&]() -> Rcpp::List {
    const int K = scalar<int>(KSEXP);
    const double strike = scalar<double>(strikeSEXP);
    const double target = scalar<double>(targetSEXP);
    const PathArgs a = convert_path_args(nSEXP, tSEXP, pSEXP, rSEXP, sigmaSEXP, S0SEXP,
                                         rhoSEXP, rimSEXP, V0SEXP);
    const int funz = scalar<int>(funzSEXP);
    const int type = scalar<int>(typeSEXP);
    const int model = scalar<int>(modelSEXP);
    return estimator(model, type, funz, a.n, a.t, a.p, a.r, a.sigma, a.S0, a.rho, a.rim,
                     a.V0, target, strike, K);
  });
}

}  // namespace

extern "C" SEXP _corvane_AMS(SEXP modelSEXP, SEXP typeSEXP, SEXP funzSEXP,
                             SEXP nSEXP, SEXP tSEXP, SEXP pSEXP, SEXP rSEXP,
                             SEXP sigmaSEXP, SEXP S0SEXP, SEXP rhoSEXP,
                             SEXP rimSEXP, SEXP V0SEXP, SEXP targetSEXP,
                             SEXP strikeSEXP, SEXP KSEXP) {
  return run_estimator<AMS>(modelSEXP, typeSEXP, funzSEXP, nSEXP, tSEXP, pSEXP, rSEXP,
                            sigmaSEXP, S0SEXP, rhoSEXP, rimSEXP, V0SEXP, targetSEXP,
                            strikeSEXP, KSEXP);
}

// The splitting estimator with every score kind (1 and 2 as _corvane_AMS, 3
// the conditional probability of paying out), reporting its iterations and
// the surviving initial families too. Same arguments as _corvane_AMS.
extern "C" SEXP _corvane_splitting_estimate(SEXP modelSEXP, SEXP typeSEXP, SEXP funzSEXP,
                                            SEXP nSEXP, SEXP tSEXP, SEXP pSEXP, SEXP rSEXP,
                                            SEXP sigmaSEXP, SEXP S0SEXP, SEXP rhoSEXP,
                                            SEXP rimSEXP, SEXP V0SEXP, SEXP targetSEXP,
                                            SEXP strikeSEXP, SEXP KSEXP) {
  return run_estimator<splitting_estimate>(modelSEXP, typeSEXP, funzSEXP, nSEXP, tSEXP,
                                           pSEXP, rSEXP, sigmaSEXP, S0SEXP, rhoSEXP,
                                           rimSEXP, V0SEXP, targetSEXP, strikeSEXP, KSEXP);
}

extern "C" SEXP _corvane_importance(SEXP modelSEXP, SEXP typeSEXP, SEXP nSEXP,
                                    SEXP tSEXP, SEXP pSEXP, SEXP rSEXP, SEXP sigmaSEXP,
                                    SEXP S0SEXP, SEXP rhoSEXP, SEXP V0SEXP,
                                    SEXP strikeSEXP, SEXP shiftSEXP,
                                    SEXP variance_shiftSEXP, SEXP chunk_sizeSEXP) {
  return run_routine([&]() -> Rcpp::List {
    const int chunk_size = scalar<int>(chunk_sizeSEXP);
    const arma::vec variance_shift = Rcpp::as<arma::vec>(variance_shiftSEXP);
    const arma::vec shift = Rcpp::as<arma::vec>(shiftSEXP);
    const double strike = scalar<double>(strikeSEXP);
    const double V0 = scalar<double>(V0SEXP);
    const Rcpp::Nullable<double> rho(rhoSEXP);
    const double S0 = scalar<double>(S0SEXP);
    const double sigma = scalar<double>(sigmaSEXP);
    const double r = scalar<double>(rSEXP);
    const int p = scalar<int>(pSEXP);
    const double t = scalar<double>(tSEXP);
    const double n = scalar<double>(nSEXP);
    const int type = scalar<int>(typeSEXP);
    const int model = scalar<int>(modelSEXP);
    return importance(model, type, n, t, p, r, sigma, S0, rho, V0, strike, shift,
                      variance_shift, chunk_size);
  });
}

static const R_CallMethodDef call_entries[] = {
    {"_corvane_simulate_AMS", (DL_FUNC)&_corvane_simulate_AMS, 10},
    {"_corvane_AMS", (DL_FUNC)&_corvane_AMS, 15},
    {"_corvane_splitting_estimate", (DL_FUNC)&_corvane_splitting_estimate, 15},
    {"_corvane_importance", (DL_FUNC)&_corvane_importance, 14},
    {NULL, NULL, 0}};

extern "C" void R_init_corvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
