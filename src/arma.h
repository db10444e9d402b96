// The matrix library, for the sources that take its types. RcppArmadillo
// must come before Rcpp in a translation unit, so this is the first of the
// library's headers wherever it is needed; the others take Rcpp alone,
// which compiles in half the time.
#ifndef CORVANE_ARMA_H
#define CORVANE_ARMA_H

// Error conditions carry no native stack trace (their "cppstack" is NULL):
// Rcpp would otherwise record one for every exception it constructs.
#ifndef RCPP_DEMANGLER_ENABLED
#define RCPP_DEMANGLER_ENABLED 0
#endif

#include <RcppArmadillo.h>

#endif
