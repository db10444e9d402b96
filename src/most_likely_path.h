// The most likely path of the discretised model to a contract's event: the
// large-deviation shift of importance sampling (most_likely_path.cpp).
#ifndef CORVANE_MOST_LIKELY_PATH_H
#define CORVANE_MOST_LIKELY_PATH_H

#include "contract.h"

#include <vector>

// ----- The normals of a search ------------------------------------------------
// A path's normals are stacked, `steps` of each, in the order importance
// sampling names them: the price's, then the variance's own (a model with
// one), then the normal whose Phi is the model's uniform (a model with one):
// the normals that the model's step_partials takes.
int search_normals(ModelKind const& kind);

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

// The most likely path to the event of contract k (a statistic with an event
// margin, on the side the grid scores take; paths from time 0): its normals
// in the form importance sampling takes them (shift: the price's;
// variance_shift: the variance's, empty without one; uniform_shift: the
// uniform's, empty unless shifted), zero after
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
