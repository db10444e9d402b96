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

extern "C" SEXP _corvane_simulate_AMS(SEXP modelSEXP, SEXP nSEXP, SEXP tSEXP,
                                      SEXP pSEXP, SEXP rSEXP, SEXP sigmaSEXP,
                                      SEXP S0SEXP, SEXP rhoSEXP, SEXP rimSEXP,
                                      SEXP V0SEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  RngScope rng_scope;
  const double V0 = Rcpp::as<double>(V0SEXP);
  const int rim = Rcpp::as<int>(rimSEXP);
  const Rcpp::Nullable<double> rho(rhoSEXP);
  const double S0 = Rcpp::as<double>(S0SEXP);
  const double sigma = Rcpp::as<double>(sigmaSEXP);
  const double r = Rcpp::as<double>(rSEXP);
  const int p = Rcpp::as<int>(pSEXP);
  const double t = Rcpp::as<double>(tSEXP);
  const int n = Rcpp::as<int>(nSEXP);
  const int model = Rcpp::as<int>(modelSEXP);
  result = simulate_AMS(model, n, t, p, r, sigma, S0, rho, rim, V0);
  return result;
  END_RCPP
}

extern "C" SEXP _corvane_AMS(SEXP modelSEXP, SEXP typeSEXP, SEXP funzSEXP,
                             SEXP nSEXP, SEXP tSEXP, SEXP pSEXP, SEXP rSEXP,
                             SEXP sigmaSEXP, SEXP S0SEXP, SEXP rhoSEXP,
                             SEXP rimSEXP, SEXP V0SEXP, SEXP targetSEXP,
                             SEXP strikeSEXP, SEXP KSEXP) {
  BEGIN_RCPP
  Rcpp::RObject result;
  RngScope rng_scope;
  const int K = Rcpp::as<int>(KSEXP);
  const double strike = Rcpp::as<double>(strikeSEXP);
  const double target = Rcpp::as<double>(targetSEXP);
  const double V0 = Rcpp::as<double>(V0SEXP);
  const int rim = Rcpp::as<int>(rimSEXP);
  const Rcpp::Nullable<double> rho(rhoSEXP);
  const double S0 = Rcpp::as<double>(S0SEXP);
  const double sigma = Rcpp::as<double>(sigmaSEXP);
  const double r = Rcpp::as<double>(rSEXP);
  const int p = Rcpp::as<int>(pSEXP);
  const double t = Rcpp::as<double>(tSEXP);
  const int n = Rcpp::as<int>(nSEXP);
  const int funz = Rcpp::as<int>(funzSEXP);
  const int type = Rcpp::as<int>(typeSEXP);
  const int model = Rcpp::as<int>(modelSEXP);
  result = AMS(model, type, funz, n, t, p, r, sigma, S0, rho, rim, V0, target, strike, K);
  return result;
  END_RCPP
}

static const R_CallMethodDef call_entries[] = {
    {"_corvane_simulate_AMS", (DL_FUNC)&_corvane_simulate_AMS, 10},
    {"_corvane_AMS", (DL_FUNC)&_corvane_AMS, 15},
    {NULL, NULL, 0}};

extern "C" void R_init_corvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
