// What every source file of the library shares: Rcpp, R's random-number
// scope, the guard against R errors jumping over C++ frames,
// the index type, the argument assertion of the extension routines, the
// parallel loop and the normal distribution function.
#ifndef CORVANE_BASE_H
#define CORVANE_BASE_H

// Error conditions carry no native stack trace (their "cppstack" is NULL):
// Rcpp would otherwise record one for every exception it constructs.
#ifndef RCPP_DEMANGLER_ENABLED
#define RCPP_DEMANGLER_ENABLED 0
#endif

#include <Rcpp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// Counts and indices of the computational core: 64-bit, so that no product of
// sizes (n * m, k * n + i) can wrap.
typedef std::uint64_t Index;

// The extension routines' assertion: the R functions check and name every
// argument, and a routine asserts with one call that what they guarantee
// holds.
void require_arguments(bool ok, const char* routine);

inline bool finite_above(double x, double lower) { return R_finite(x) && x > lower; }

// The entry of a registry (a table of kinds, each with a `name`) of that name,
// or null.
template <typename Kind, std::size_t N>
const Kind* find_named(const Kind* const (&table)[N], const char* name) {
  for (const Kind* kind : table) {
    if (std::strcmp(kind->name, name) == 0) return kind;
  }
  return nullptr;
}

// The memory in bytes that the process can still get: the least of the
// system's available memory and what its address-space limit leaves; 0
// where the platform says neither.
Index memory_within_reach();

// An uninitialised R numeric matrix; R's own allocation error, which would
// jump over the C++ frames, becomes std::bad_alloc.
Rcpp::NumericMatrix r_matrix(int rows, int cols);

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

// The standard normal density.
inline double normal_density(double z) { return 0.39894228040143267794 * std::exp(-0.5 * z * z); }

// x when x > 0, else 0 (a NaN gives 0).
inline double positive_part(double x) { return x > 0.0 ? x : 0.0; }

#endif
