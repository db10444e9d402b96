// The Heston backward equation for the digitals, solved on grids refined in
// turn: the price on each, from which the R layer takes its extrapolation
// and its error estimate.
#ifndef CORVANE_HESTON_PDE_H
#define CORVANE_HESTON_PDE_H

#include "contract.h"

// The grids of one solve: the intervals in the log-price, in the variance
// and the time steps over the maturity on the coarsest grid, multiplied by
// each of `refinements` in turn; the x domain spans `width` scale lengths
// sqrt(max(v0, theta) T) beyond the spot and the levels, the variance runs
// to `variance_top` times max(v0, theta); nodes gather at the spot and the
// levels (widths `x_concentration` scale lengths) and at 0 and v0 (widths
// `v_concentration` times max(v0, theta)); after the payoff and each
// monitoring date, `damping` implicit steps replace the first step. With
// `date_steps` > 0, each interval between the dates of a discretely watched
// barrier takes that many steps on every grid (the dates fix the time grid
// and the refinement is in space alone); 0 multiplies the interval's steps
// by the refinement as well.
struct PdeGrid {
  double x = 0.0, v = 0.0;
  int t = 0;
  std::vector<double> refinements;
  double width = 0.0, variance_top = 0.0, x_concentration = 0.0, v_concentration = 0.0;
  double domain_scale = 1.0;
  int damping = 0;
  double grading = 1.0, knee = 1.0;
  int scheme = 0, far_variance = 0;
  int date_steps = 0;
};

// On each grid: the price at the spot and v0 and its derivatives there in
// x = log(S / S0) (first and second) and in v, and the grid's sizes.
struct PdePrices {
  std::vector<double> price, slope, curvature, variance_slope;
  std::vector<double> x_nodes, v_nodes, t_steps;
};

PdePrices heston_pde(ModelParams const& m, Contract const& k, PdeGrid const& grid);

#endif
