// The most likely path of the discretised model to a contract's event: the
// large-deviation shift of importance sampling (most_likely_path.cpp).
#ifndef CORVANE_MOST_LIKELY_PATH_H
#define CORVANE_MOST_LIKELY_PATH_H

#include "corvane.h"

#include <vector>

// ----- One step with its partial derivatives ---------------------------------
// The normals of a step are named by what they drive, as importance sampling
// shifts them: `price` (Black-Scholes Z; Euler and Milstein Z1; QE Z2),
// `variance` (Euler and Milstein Z2; QE Z1) and, under QE, `uniform` (the
// normal whose Phi is the exponential branch's uniform).
//
// A step from variance V: the log-price increment dx and the new variance
// Vn as the simulator computes them, and the partial derivatives of Vn in V
// and in each normal (f_V, f_price, f_variance, f_uniform) and of dx in V,
// in Vn and in the price's normal (h_V, h_Vn, h_price).
struct StepPartials {
  double dx = 0.0, Vn = 0.0;
  double f_V = 0.0, f_price = 0.0, f_variance = 0.0, f_uniform = 0.0;
  double h_V = 0.0, h_Vn = 0.0, h_price = 0.0;
};

// A scheme's step with its partials; the normals a scheme does not take are
// not read.
typedef void (*StepPartialsFunction)(StepConstants const& c, double V, double price_z,
                                     double variance_z, double uniform_z, StepPartials& out);

void black_scholes_step_partials(StepConstants const& c, double V, double price_z,
                                 double variance_z, double uniform_z, StepPartials& out);
void euler_step_partials(StepConstants const& c, double V, double price_z, double variance_z,
                         double uniform_z, StepPartials& out);
void milstein_step_partials(StepConstants const& c, double V, double price_z,
                            double variance_z, double uniform_z, StepPartials& out);
void qe_step_partials(StepConstants const& c, double V, double price_z, double variance_z,
                      double uniform_z, StepPartials& out);

// The step function of model code 1..4, and the normals its step takes.
StepPartialsFunction step_partials_function(int model);
int normals_per_step(int model);

// ----- Least squares -----------------------------------------------------------
// The coefficients of the least-squares fit of b (n values) by the m columns
// of A (column-major n x m; overwritten), by Householder reflections. A
// column whose part orthogonal to the columns kept before it is below `tol`
// times its own norm depends on them: it is dropped and its coefficient is 0.
// At most least_squares_columns - 1 columns.
const int least_squares_columns = 8;
std::vector<double> least_squares(std::vector<double>& A, Index n, int m, std::vector<double> b,
                                  double tol);

// ----- The search ------------------------------------------------------------
// The stacked normals of a path over `steps` steps: the price's at [0,
// steps), then the variance's at [steps, 2 steps) and the uniform's at
// [2 steps, 3 steps), as far as the model takes them.

// The event's margin of the path of the stacked normals over the first
// `date` steps of contract k (terminal and one-touch: at that date; average:
// date is the contract's steps), its gradient in those normals, and the
// path: the log-prices relative to the spot and the variances at dates 0..date.
struct Constraint {
  double margin = 0.0;
  std::vector<double> gradient, log_path, variance;
};
Constraint event_constraint(ModelParams const& m, Contract const& k, Index date,
                            std::vector<double> const& normals);

// The most likely path to the event of contract k (type 1..6, paths from
// time 0): its normals in the form importance sampling takes them (shift:
// the price's; variance_shift: the variance's, empty under Black-Scholes;
// uniform_shift: the uniform's under QE, empty unless shifted), zero after
// a one-touch's hitting date, with the cost |z|^2 / 2, the margin, the
// stationarity residual, the hitting date and the log-path. Date 0: the path
// of zero normals already reaches the event, and the shift is zero. Not
// found: the iteration settled on the event at no date.
struct MostLikelyPath {
  bool found = false;
  Index date = 0;
  double cost = 0.0, margin = 0.0, residual = 0.0;
  std::vector<double> shift, variance_shift, uniform_shift, log_path;
};
MostLikelyPath most_likely_path(ModelParams const& m, Contract const& k);

// The log-paths (column-major, dates 0..steps, relative to the spot) of
// `columns` stacked normal vectors (column-major) over contract k's grid,
// and each path's margin of the event (a one-touch's: the largest over the
// dates).
struct LogPaths {
  std::vector<double> log_path, margin;
};
LogPaths log_paths(ModelParams const& m, Contract const& k, const double* normals, Index columns);

#endif
