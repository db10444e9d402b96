// The Heston digitals by the backward equation in the log-price relative to
// the spot, x = log(S / S0), and the variance v:
//   u_tau = (mu - v/2) u_x + kappa (theta - v) u_v + v u_xx / 2
//           + rho xi v u_xv + xi^2 v u_vv / 2 - r u,
// tau the time to maturity, solved forward in tau from the payoff by an
// alternating-direction scheme on grids that gather their nodes at the
// spot, the strike or barriers, and at v = 0 and v0.
#include "heston_pde.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The inner loops over a row's nodes are independent from node to node:
// vectorised where OpenMP is there to say so.
#ifdef _OPENMP
#define SIMD_LOOP _Pragma("omp simd")
#else
#define SIMD_LOOP
#endif

namespace backward_equation {

// ===== The model ==============================================================

struct Model {
  double mu, rate, v0, rho, kappa, theta, xi;
};

double named_parameter(ModelParams const& m, const char* name) {
  for (int i = 0; i < m.kind->parameters; ++i) {
    if (std::strcmp(m.kind->parameter_names[i], name) == 0) return m.parameter[i];
  }
  return NAN;
}

const char* const equation_parameters[] = {"v0", "rho", "kappa", "theta", "xi"};

Model model_of(ModelParams const& m) {
  return Model{m.rate - m.dividend,          m.rate,
               named_parameter(m, "v0"),     named_parameter(m, "rho"),
               named_parameter(m, "kappa"),  named_parameter(m, "theta"),
               named_parameter(m, "xi")};
}

// ===== The contract ===========================================================
// Every digital as knock levels in x: a path is knocked when it is below
// `low` or above `high` (a terminal digital: beyond its strike at maturity;
// a one-touch: touched; a no-touch or a range: out). A knocked path pays
// `knocked_pays` (1 for a terminal digital and a one-touch, 0 otherwise),
// at maturity or, a one-touch paid at hit, at the knock; one that is never
// knocked pays `inside_pays` at maturity. The levels are watched at the
// `dates` equal intervals' ends (a terminal digital: at maturity only) or
// continuously, where the domain ends at them.

struct Terms {
  double low = -infinity, high = infinity;
  double knocked_pays = 0.0, inside_pays = 0.0;
  bool at_hit = false, continuous = false;
  int dates = 1;
  double maturity = 1.0, rate = 0.0;
};

Terms terms_of(ModelParams const& m, Contract const& k) {
  Terms t;
  StatisticKind const& s = *k.statistic;
  const double level = std::log(k.strike / m.spot);
  const bool touch = s.terminal || one_touch(s, k.side);
  if (s.two_barriers) {
    t.low = level;
    t.high = std::log(k.upper / m.spot);
  } else if ((s.terminal && k.side == Side::above) || (!s.terminal && s.direction > 0)) {
    t.high = level;
  } else {
    t.low = level;
  }
  t.knocked_pays = touch ? 1.0 : 0.0;
  t.inside_pays = touch ? 0.0 : 1.0;
  t.at_hit = k.at_hit;
  t.continuous = k.continuous;
  t.dates = s.terminal || k.continuous ? 1 : k.steps;
  t.maturity = k.maturity;
  t.rate = m.rate;
  return t;
}

// What a knocked path is worth at time to maturity tau, `since` after the
// last monitoring date passed (a one-touch paid at hit is paid at the date
// that sees it beyond the barrier, or at the barrier itself when watched
// continuously).
double knocked_value(Terms const& t, double tau, double since) {
  if (!t.at_hit) return t.knocked_pays * std::exp(-t.rate * tau);
  return t.continuous ? t.knocked_pays : t.knocked_pays * std::exp(-t.rate * since);
}

double inside_value(Terms const& t, double tau) { return t.inside_pays * std::exp(-t.rate * tau); }

// ===== Grids ==================================================================
// Nodes of an axis that gather at `centres`: uniform in
// xi(x) = sum_c asinh((x - c) / alpha), whose node density falls as one over
// the distance from the nearest centre, so that a wide domain costs few
// nodes. Every point of `points` (the ends among them) is a node: each piece
// between two of them takes `density` intervals per unit of xi (at least
// one), times the refinement, so that the grids of a refinement sequence are
// the same map sampled finer.

struct Gathering {
  std::vector<double> centres;
  double alpha;
};

double gathered(Gathering const& g, double x) {
  double xi = 0.0;
  for (double c : g.centres) xi += std::asinh((x - c) / g.alpha);
  return xi;
}

// x in [a, b] with gathered(x) = target, by bisection (the map increases).
double gathered_inverse(Gathering const& g, double target, double a, double b) {
  for (int i = 0; i < 200 && b - a > 1e-15 * (std::fabs(a) + std::fabs(b) + 1e-300); ++i) {
    const double mid = 0.5 * (a + b);
    if (gathered(g, mid) < target) a = mid; else b = mid;
  }
  return 0.5 * (a + b);
}

std::vector<double> axis_nodes(std::vector<double> const& points, Gathering const& g,
                               double density, int refinement) {
  std::vector<double> nodes{points.front()};
  for (std::size_t q = 0; q + 1 < points.size(); ++q) {
    const double a = points[q], b = points[q + 1];
    const double xa = gathered(g, a), xb = gathered(g, b);
    const int pieces =
        refinement * std::max(1, static_cast<int>(std::lround(density * (xb - xa))));
    for (int i = 1; i < pieces; ++i) {
      nodes.push_back(gathered_inverse(g, xa + (xb - xa) * i / pieces, a, b));
    }
    nodes.push_back(b);
  }
  return nodes;
}

// The points sorted, those within `tolerance` of the one before dropped.
std::vector<double> distinct_points(std::vector<double> points, double tolerance) {
  std::sort(points.begin(), points.end());
  std::vector<double> out;
  for (double p : points) {
    if (out.empty() || p - out.back() > tolerance) out.push_back(p);
  }
  return out;
}

std::size_t node_index(std::vector<double> const& nodes, double x) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    if (std::fabs(nodes[i] - x) < std::fabs(nodes[best] - x)) best = i;
  }
  return best;
}

struct Mesh {
  std::vector<double> x, v;
  std::size_t spot = 0, start_variance = 0;
};

// The log-price's scale length over the maturity.
double scale_length(Model const& p, Terms const& t) {
  return std::sqrt(std::max(p.v0, p.theta) * t.maturity);
}

// The x domain's ends at `reach` beyond the spot and the levels, or at a
// continuously watched level.
struct Span {
  double low, high;
};

Span x_span(Terms const& t, std::vector<double> const& levels, double reach) {
  const double low = t.continuous && std::isfinite(t.low)
                         ? t.low
                         : *std::min_element(levels.begin(), levels.end()) - reach;
  const double high = t.continuous && std::isfinite(t.high)
                          ? t.high
                          : *std::max_element(levels.begin(), levels.end()) + reach;
  return Span{low, high};
}

// The mesh of a refinement; with grid.domain_scale > 1, the domain widened
// by that factor in x and in v, the ends of the usual one kept as nodes, so
// that the two meshes share every node of the usual one.
Mesh mesh_of(Model const& p, Terms const& t, PdeGrid const& grid, int refinement) {
  const double s = scale_length(p, t);
  std::vector<double> levels{0.0};
  if (std::isfinite(t.low)) levels.push_back(t.low);
  if (std::isfinite(t.high)) levels.push_back(t.high);
  const double reach = grid.width * s;
  const double tolerance = 1e-12 * std::max(1.0, reach);
  std::vector<double> x_points = levels;
  for (double scale : {1.0, grid.domain_scale}) {
    const Span span = x_span(t, levels, reach * scale);
    x_points.push_back(span.low);
    x_points.push_back(span.high);
  }
  Mesh mesh;
  mesh.x = axis_nodes(distinct_points(x_points, tolerance),
                      Gathering{distinct_points(levels, tolerance), grid.x_concentration * s},
                      grid.x, refinement);
  mesh.spot = node_index(mesh.x, 0.0);

  const double v_scale = std::max(p.v0, p.theta);
  const double top = grid.variance_top * v_scale;
  std::vector<double> v_centres{0.0};
  if (p.v0 > 0.0) v_centres.push_back(p.v0);
  std::vector<double> v_points = v_centres;
  v_points.push_back(top);
  v_points.push_back(top * grid.domain_scale);
  mesh.v = axis_nodes(distinct_points(v_points, 1e-12 * top),
                      Gathering{distinct_points(v_centres, 1e-12 * top),
                                grid.v_concentration * v_scale},
                      grid.v, refinement);
  mesh.start_variance = node_index(mesh.v, p.v0);
  return mesh;
}

// ===== Difference weights on a non-uniform axis ====================================
// At node i, with h = x_i - x_{i-1} and k = x_{i+1} - x_i, the central
// second-order weights of u_{i-1}, u_i and u_{i+1}.

struct Weights {
  double before, at, after;
};

Weights first_derivative(double h, double k) {
  return Weights{-k / (h * (h + k)), (k - h) / (h * k), h / (k * (h + k))};
}

Weights second_derivative(double h, double k) {
  return Weights{2.0 / (h * (h + k)), -2.0 / (h * k), 2.0 / (k * (h + k))};
}

// One-sided second-order first derivative at an end from the end's node and
// the next two, h and k the two spacings going inwards (as seen from the
// end; the sign is that of the derivative along the inward direction).
Weights one_sided_first(double h, double k) {
  return Weights{-(2.0 * h + k) / (h * (h + k)), (h + k) / (h * k), -h / (k * (h + k))};
}

// ===== The operators ==========================================================
// The equation's right side split as A = A0 + A1 + A2: the mixed term, the
// x terms with half the discounting, the v terms with the other half. Node
// (i, j) of the grid is element j nx + i. Rows i = 0 and nx - 1 are the
// Dirichlet ends in x; the row v = 0 is the degenerate equation
// u_tau = mu u_x + kappa theta u_v - r u, with the one-sided u_v; the top row
// in v takes u_v = 0 (or u_vv = 0 with the one-sided u_v).

struct Operators {
  std::size_t nx = 0, nv = 0;
  // A1 at (i, j): the drift (mu - v_j / 2) times u_x, the diffusion v_j / 2
  // times u_xx, less half the discounting; u_x and u_xx by the weights of
  // (i - 1, j), (i, j) and (i + 1, j), as u_x enters the mixed term too
  std::vector<Weights> dx, dxx;
  std::vector<double> x_drift, x_diffusion;
  double half_rate = 0.0;
  // A2 by row j: the weights of (i, j - 1), (i, j), (i, j + 1); the first
  // row's weight of (i, 2), the last row's of (i, nv - 3)
  std::vector<double> v_before, v_at, v_after;
  double v_first_extra = 0.0, v_last_extra = 0.0;
  // A0: rho xi v_j times the v weights of u_x at (i, j - 1), (i, j), (i, j + 1)
  std::vector<Weights> dv;
  std::vector<double> mixed;  // rho xi v_j, zero where the row has no mixed term
};

Operators operators_of(Model const& p, Mesh const& mesh, int far_variance) {
  Operators op;
  const std::size_t nx = mesh.x.size(), nv = mesh.v.size();
  op.nx = nx;
  op.nv = nv;
  op.dx.assign(nx, Weights{0.0, 0.0, 0.0});
  op.dxx.assign(nx, Weights{0.0, 0.0, 0.0});
  for (std::size_t i = 1; i + 1 < nx; ++i) {
    const double h = mesh.x[i] - mesh.x[i - 1], k = mesh.x[i + 1] - mesh.x[i];
    op.dx[i] = first_derivative(h, k);
    op.dxx[i] = second_derivative(h, k);
  }
  op.x_drift.resize(nv);
  op.x_diffusion.resize(nv);
  for (std::size_t j = 0; j < nv; ++j) {
    op.x_drift[j] = p.mu - mesh.v[j] / 2.0;
    op.x_diffusion[j] = mesh.v[j] / 2.0;
  }
  op.half_rate = p.rate / 2.0;

  op.v_before.assign(nv, 0.0);
  op.v_at.assign(nv, 0.0);
  op.v_after.assign(nv, 0.0);
  op.dv.assign(nv, Weights{0.0, 0.0, 0.0});
  op.mixed.assign(nv, 0.0);
  {
    const Weights w = one_sided_first(mesh.v[1] - mesh.v[0], mesh.v[2] - mesh.v[1]);
    const double drift = p.kappa * p.theta;
    op.v_at[0] = drift * w.before - p.rate / 2.0;
    op.v_after[0] = drift * w.at;
    op.v_first_extra = drift * w.after;
  }
  for (std::size_t j = 1; j + 1 < nv; ++j) {
    const double v = mesh.v[j];
    const double h = v - mesh.v[j - 1], k = mesh.v[j + 1] - v;
    const Weights d = first_derivative(h, k), dd = second_derivative(h, k);
    const double drift = p.kappa * (p.theta - v), diffusion = p.xi * p.xi * v / 2.0;
    op.v_before[j] = drift * d.before + diffusion * dd.before;
    op.v_at[j] = drift * d.at + diffusion * dd.at - p.rate / 2.0;
    op.v_after[j] = drift * d.after + diffusion * dd.after;
    op.dv[j] = d;
    op.mixed[j] = p.rho * p.xi * v;
  }
  {
    const std::size_t j = nv - 1;
    const double v = mesh.v[j], h = v - mesh.v[j - 1];
    const double drift = p.kappa * (p.theta - v), diffusion = p.xi * p.xi * v / 2.0;
    if (far_variance == 0) {
      // u_v = 0: the reflected node u_{nv} = u_{nv-2} in the second difference
      op.v_before[j] = 2.0 * diffusion / (h * h);
      op.v_at[j] = -2.0 * diffusion / (h * h) - p.rate / 2.0;
    } else {
      // u_vv = 0 with the one-sided u_v (measured inwards, so its sign flips)
      const Weights w = one_sided_first(h, mesh.v[j - 1] - mesh.v[j - 2]);
      op.v_at[j] = -drift * w.before - p.rate / 2.0;
      op.v_before[j] = -drift * w.at;
      op.v_last_extra = -drift * w.after;
    }
  }
  return op;
}

// A1's weights at (i, j) of the nodes (i - 1, j), (i, j), (i + 1, j).
inline Weights x_weights(Operators const& op, std::size_t i, std::size_t j) {
  const Weights d = op.dx[i], dd = op.dxx[i];
  const double drift = op.x_drift[j], diffusion = op.x_diffusion[j];
  return Weights{drift * d.before + diffusion * dd.before,
                 drift * d.at + diffusion * dd.at - op.half_rate,
                 drift * d.after + diffusion * dd.after};
}

// ----- A applied row by row -----------------------------------------------------
// The parts of A u are taken a row j at a time into buffers of a row each
// (the nodes inside the x ends): F0, F1 and F2, and u_x of the rows j - 1, j
// and j + 1, whose v difference is the mixed term. A step then keeps of
// them only what its stages read again, which spares the memory traffic of
// whole-grid arrays.

struct RowParts {
  std::vector<double> mixed, x, v;
  std::vector<double> slope[3];
};

RowParts row_parts_of(Operators const& op) {
  const std::vector<double> row(op.nx, 0.0);
  RowParts p;
  p.mixed = p.x = p.v = row;
  for (auto& slope : p.slope) slope = row;
  return p;
}

void row_slope(Operators const& op, const double* u, double* slope) {
  const std::size_t nx = op.nx;
  SIMD_LOOP
  for (std::size_t i = 1; i < nx - 1; ++i) {
    const Weights d = op.dx[i];
    slope[i] = d.before * u[i - 1] + d.at * u[i] + d.after * u[i + 1];
  }
}

// Calls use(j, p) for every row j with p holding the parts of A u on it.
template <typename Use>
void each_row_parts(Operators const& op, std::vector<double> const& u, RowParts& p, Use use) {
  const std::size_t nx = op.nx, nv = op.nv;
  double* below = p.slope[2].data();
  double* here = p.slope[0].data();
  double* above = p.slope[1].data();
  row_slope(op, u.data(), here);
  row_slope(op, u.data() + nx, above);
  for (std::size_t j = 0; j < nv; ++j) {
    const double* row = u.data() + j * nx;
    const double drift = op.x_drift[j], diffusion = op.x_diffusion[j], half_rate = op.half_rate;
    double* fx = p.x.data();
    SIMD_LOOP
    for (std::size_t i = 1; i < nx - 1; ++i) {
      const Weights dd = op.dxx[i];
      const double uxx = dd.before * row[i - 1] + dd.at * row[i] + dd.after * row[i + 1];
      fx[i] = drift * here[i] + diffusion * uxx - half_rate * row[i];
    }
    const double vb = op.v_before[j], va = op.v_at[j], vf = op.v_after[j];
    double* fv = p.v.data();
    if (j == 0) {
      const double first_extra = op.v_first_extra;
      SIMD_LOOP
      for (std::size_t i = 1; i < nx - 1; ++i) {
        fv[i] = va * row[i] + vf * row[i + nx] + first_extra * row[i + 2 * nx];
      }
    } else if (j + 1 == nv) {
      const double last_extra = op.v_last_extra;
      SIMD_LOOP
      for (std::size_t i = 1; i < nx - 1; ++i) {
        fv[i] = vb * row[i - nx] + va * row[i] + last_extra * row[i - 2 * nx];
      }
    } else {
      SIMD_LOOP
      for (std::size_t i = 1; i < nx - 1; ++i) {
        fv[i] = vb * row[i - nx] + va * row[i] + vf * row[i + nx];
      }
    }
    double* fm = p.mixed.data();
    const double mixed = op.mixed[j];
    const Weights dv = op.dv[j];
    SIMD_LOOP
    for (std::size_t i = 1; i < nx - 1; ++i) {
      fm[i] = mixed == 0.0 ? 0.0 : mixed * (dv.before * below[i] + dv.at * here[i] + dv.after * above[i]);
    }
    use(j, p);
    double* spare = below;
    below = here;
    here = above;
    above = spare;
    if (j + 2 < nv) row_slope(op, u.data() + (j + 2) * nx, above);
  }
}

// ===== Implicit solves ==========================================================

// (I - w A1) on every row, factored by Thomas's elimination once for each
// step size: the weights of the node before, the inverse pivots and the
// eliminated weights of the node after, node by node of the grid.
struct XSolver {
  std::vector<double> lower, inverse_pivot, upper;
};

XSolver x_solver(Operators const& op, double w) {
  const std::size_t nx = op.nx, nv = op.nv;
  XSolver s;
  s.lower.assign(nx * nv, 0.0);
  s.inverse_pivot.assign(nx * nv, 0.0);
  s.upper.assign(nx * nv, 0.0);
  for (std::size_t j = 0; j < nv; ++j) {
    for (std::size_t i = 1; i + 1 < nx; ++i) {
      const std::size_t e = j * nx + i;
      const Weights a = x_weights(op, i, j);
      const double lower = -w * a.before;
      const double inverse = 1.0 / (1.0 - w * a.at - lower * s.upper[e - 1]);
      s.lower[e] = lower;
      s.inverse_pivot[e] = inverse;
      s.upper[e] = -w * a.after * inverse;
    }
  }
  return s;
}

// Solves (I - w A1) y = base - w f for every row j, y's x ends set to
// `low` and `high`. The rows are swept a few at a time, node i of each in
// turn, so that no row waits on its own recurrence.
const std::size_t rows_together = 8;

void solve_x(XSolver const& s, std::size_t nx, std::size_t nv, double w,
             std::vector<double> const& base, std::vector<double> const& f, double low,
             double high, std::vector<double>& y) {
  const double* lower = s.lower.data();
  const double* inverse = s.inverse_pivot.data();
  const double* upper = s.upper.data();
  for (std::size_t first = 0; first < nv; first += rows_together) {
    const std::size_t rows = std::min(nv - first, rows_together);
    for (std::size_t r = 0; r < rows; ++r) {
      const std::size_t row = (first + r) * nx;
      y[row] = low;
      y[row + nx - 1] = high;
    }
    for (std::size_t i = 1; i + 1 < nx; ++i) {
      for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t e = (first + r) * nx + i;
        y[e] = (base[e] - w * f[e] - lower[e] * y[e - 1]) * inverse[e];
      }
    }
    for (std::size_t i = nx - 2; i >= 1; --i) {
      for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t e = (first + r) * nx + i;
        y[e] -= upper[e] * y[e + 1];
      }
    }
  }
}

// (I - w A2), the same on every v line, factored by Thomas's elimination
// (the multipliers of the rows below, the inverse pivots and the eliminated
// upper weights), the extra weight of the first and last rows eliminated
// with the row next to them.
struct VSolver {
  std::vector<double> lower, inverse_pivot, upper;
  double first_factor = 0.0, last_factor = 0.0;
};

VSolver v_solver(Operators const& op, double w) {
  const std::size_t nv = op.nv;
  std::vector<double> a(nv), b(nv), c(nv);
  for (std::size_t j = 0; j < nv; ++j) {
    a[j] = -w * op.v_before[j];
    b[j] = 1.0 - w * op.v_at[j];
    c[j] = -w * op.v_after[j];
  }
  VSolver s;
  s.first_factor = -w * op.v_first_extra / c[1];
  b[0] -= s.first_factor * a[1];
  c[0] -= s.first_factor * b[1];
  s.last_factor = -w * op.v_last_extra / a[nv - 2];
  a[nv - 1] -= s.last_factor * b[nv - 2];
  b[nv - 1] -= s.last_factor * c[nv - 2];
  s.lower = a;
  s.inverse_pivot.assign(nv, 0.0);
  s.upper.assign(nv, 0.0);
  for (std::size_t j = 0; j < nv; ++j) {
    const double pivot = b[j] - (j == 0 ? 0.0 : a[j] * s.upper[j - 1]);
    s.inverse_pivot[j] = 1.0 / pivot;
    s.upper[j] = c[j] / pivot;
  }
  return s;
}

// Solves (I - w A2) y = r - w f in place along every x line inside the
// ends (which keep their values); `line` holds a row of the right side.
void solve_v(VSolver const& s, std::size_t nx, std::size_t nv, std::vector<double> const& f,
             double w, std::vector<double>& r, std::vector<double>& line) {
  const std::size_t next_to_last = (nv - 2) * nx;
  SIMD_LOOP
  for (std::size_t i = 1; i < nx - 1; ++i) {
    line[i] = r[next_to_last + i] - w * f[next_to_last + i];
  }
  const double first_factor = s.first_factor, first_inverse = s.inverse_pivot[0];
  SIMD_LOOP
  for (std::size_t i = 1; i < nx - 1; ++i) {
    const double first = r[i] - w * f[i], second = r[nx + i] - w * f[nx + i];
    r[i] = (first - first_factor * second) * first_inverse;
  }
  for (std::size_t j = 1; j < nv; ++j) {
    const std::size_t row = j * nx;
    const double lower = s.lower[j], inverse = s.inverse_pivot[j];
    const double extra = j + 1 == nv ? s.last_factor : 0.0;
    SIMD_LOOP
    for (std::size_t i = 1; i < nx - 1; ++i) {
      const double rhs = r[row + i] - w * f[row + i] - extra * line[i];
      r[row + i] = (rhs - lower * r[row - nx + i]) * inverse;
    }
  }
  for (std::size_t j = nv - 1; j-- > 0;) {
    const std::size_t row = j * nx;
    const double upper = s.upper[j];
    SIMD_LOOP
    for (std::size_t i = 1; i < nx - 1; ++i) r[row + i] -= upper * r[row + nx + i];
  }
}

// ===== Time steps ===============================================================
// A step takes u (its x ends at the values of its time) to the next time,
// whose x end values are `ends`. Its stages: the explicit predictor
// y0 = u + dt A u, keeping F1 u and F2 u for the implicit corrections and
// g = c0 F0 u + c F u for the second stage; the corrections
// y = (I - w A2)^{-1} ((I - w A1)^{-1} (y0 - w F1) - w F2), w = theta dt;
// then, but for the damped steps, y0 += dt (c0 F0 y + c F y - g) and the
// corrections again (modified Craig-Sneyd: c0 = theta, c = 1/2 - theta, the
// corrections with F1 u and F2 u; Hundsdorfer-Verwer: c0 = 0, c = 1/2, the
// corrections with F1 y and F2 y).

struct Ends {
  double low, high;
};

// The factored implicit solves of one step size and weight.
struct Factors {
  double dt = 0.0, theta = 0.0;
  XSolver x;
  VSolver v;
};

struct Stepper {
  Operators const* op = nullptr;
  int scheme = 1;
  double dt = 0.0, theta = 0.0;
  // the factors of the step sizes in use (a damped and a regular one
  // after each monitoring date), `current` the one of dt and theta
  std::vector<Factors> factors;
  std::size_t current = 0;
  RowParts parts;
  std::vector<double> fx, fv, g, y0, y, line;
};

Stepper stepper_of(Operators const& op, int scheme) {
  const std::size_t n = op.nx * op.nv;
  Stepper s;
  s.op = &op;
  s.scheme = scheme;
  s.parts = row_parts_of(op);
  s.fx = s.fv = s.g = s.y0 = s.y = std::vector<double>(n, 0.0);
  s.line.assign(op.nx, 0.0);
  return s;
}

// Sets the stepper to steps of dt with weight theta, factoring the solves
// anew only for a size not seen before (sizes that differ by rounding
// alone are the same step).
void tune(Stepper& s, double dt, double theta) {
  s.theta = theta;
  for (std::size_t k = 0; k < s.factors.size(); ++k) {
    Factors const& f = s.factors[k];
    if (f.theta == theta && std::fabs(f.dt - dt) <= 1e-12 * dt) {
      s.current = k;
      s.dt = f.dt;
      return;
    }
  }
  if (s.factors.size() >= 4) s.factors.erase(s.factors.begin());
  Factors f;
  f.dt = dt;
  f.theta = theta;
  f.x = x_solver(*s.op, theta * dt);
  f.v = v_solver(*s.op, theta * dt);
  s.factors.push_back(std::move(f));
  s.current = s.factors.size() - 1;
  s.dt = dt;
}

void corrections(Stepper& s, std::vector<double> const& base, Ends const& ends,
                 std::vector<double>& out) {
  Operators const& op = *s.op;
  const double w = s.theta * s.dt;
  Factors const& f = s.factors[s.current];
  solve_x(f.x, op.nx, op.nv, w, base, s.fx, ends.low, ends.high, out);
  solve_v(f.v, op.nx, op.nv, s.fv, w, out, s.line);
}

void predictor(Stepper& s, std::vector<double> const& u, double c0, double c) {
  const std::size_t nx = s.op->nx;
  const double dt = s.dt;
  each_row_parts(*s.op, u, s.parts, [&](std::size_t j, RowParts const& p) {
    const std::size_t row = j * nx;
    SIMD_LOOP
    for (std::size_t i = 1; i < nx - 1; ++i) {
      const std::size_t e = row + i;
      const double all = p.mixed[i] + p.x[i] + p.v[i];
      s.fx[e] = p.x[i];
      s.fv[e] = p.v[i];
      s.y0[e] = u[e] + dt * all;
      s.g[e] = c0 * p.mixed[i] + c * all;
    }
  });
}

void second_stage(Stepper& s, std::vector<double> const& y, double c0, double c, bool own_parts) {
  const std::size_t nx = s.op->nx;
  const double dt = s.dt;
  each_row_parts(*s.op, y, s.parts, [&](std::size_t j, RowParts const& p) {
    const std::size_t row = j * nx;
    SIMD_LOOP
    for (std::size_t i = 1; i < nx - 1; ++i) {
      const std::size_t e = row + i;
      const double all = p.mixed[i] + p.x[i] + p.v[i];
      s.y0[e] += dt * (c0 * p.mixed[i] + c * all - s.g[e]);
    }
    if (!own_parts) return;
    for (std::size_t i = 1; i < nx - 1; ++i) {
      s.fx[row + i] = p.x[i];
      s.fv[row + i] = p.v[i];
    }
  });
}

// One step of the Douglas scheme with theta = 1 (implicit Euler in each
// direction, the mixed term explicit), which damps the discontinuities of
// the payoff and of the monitoring.
void damped_step(Stepper& s, std::vector<double>& u, Ends const& after) {
  predictor(s, u, 0.0, 0.0);
  corrections(s, s.y0, after, u);
}

// One step of the modified Craig-Sneyd scheme (scheme 1) or of the
// Hundsdorfer-Verwer scheme (scheme 0).
void adi_step(Stepper& s, std::vector<double>& u, Ends const& after) {
  const bool craig_sneyd = s.scheme == 1;
  const double c0 = craig_sneyd ? s.theta : 0.0, c = craig_sneyd ? 0.5 - s.theta : 0.5;
  predictor(s, u, c0, c);
  corrections(s, s.y0, after, s.y);
  second_stage(s, s.y, c0, c, !craig_sneyd);
  corrections(s, s.y0, after, u);
}

// ===== One grid ===================================================================

// The share of node i's cell (between the midpoints to its neighbours) that
// lies inside (low, high).
double inside_share(std::vector<double> const& x, std::size_t i, double low, double high) {
  const double left = i == 0 ? x[0] : 0.5 * (x[i - 1] + x[i]);
  const double right = i + 1 == x.size() ? x[i] : 0.5 * (x[i] + x[i + 1]);
  if (right <= left) return (x[i] > low && x[i] < high) ? 1.0 : 0.0;
  const double overlap = std::min(right, high) - std::max(left, low);
  return std::max(0.0, std::min(1.0, overlap / (right - left)));
}

// Values at a monitoring date (and at maturity): each node's cell averaged
// between the value inside the levels and the knocked value.
void monitor(std::vector<double>& u, Mesh const& mesh, Terms const& t, double knocked) {
  const std::size_t nx = mesh.x.size(), nv = mesh.v.size();
  for (std::size_t i = 0; i < nx; ++i) {
    const double share = inside_share(mesh.x, i, t.low, t.high);
    if (share == 1.0) continue;
    for (std::size_t j = 0; j < nv; ++j) {
      double& value = u[j * nx + i];
      value = share * value + (1.0 - share) * knocked;
    }
  }
}

void set_ends(std::vector<double>& u, std::size_t nx, std::size_t nv, Ends const& b) {
  for (std::size_t j = 0; j < nv; ++j) {
    u[j * nx] = b.low;
    u[j * nx + nx - 1] = b.high;
  }
}

// The x ends' values: a continuously watched level is knocked there; a far
// end has the value of the side it lies on.
Ends ends_at(Terms const& t, Mesh const& mesh, double tau, double since) {
  auto value = [&](double x) {
    return (x <= t.low || x >= t.high) ? knocked_value(t, tau, since) : inside_value(t, tau);
  };
  return Ends{value(mesh.x.front()), value(mesh.x.back())};
}

const double hundsdorfer_verwer_theta = 0.5 + 1.7320508075688772 / 6.0;
const double craig_sneyd_theta = 1.0 / 3.0;

// The times of one monitoring interval's n steps: tau_k = L h(k / n) / h(1),
// with h(s) = s^grading up to the knee s0 and its tangent beyond, so that
// the first steps gather at the interval's start (the discontinuity of the
// payoff or of the monitoring) and the others are nearly uniform (where a
// rare event's price keeps changing fast relative to its size).
std::vector<double> interval_times(double length, int n, double grading, double knee) {
  auto h = [&](double x) {
    if (x <= knee) return std::pow(x, grading);
    return std::pow(knee, grading) + grading * std::pow(knee, grading - 1.0) * (x - knee);
  };
  std::vector<double> tau(n + 1);
  for (int k = 0; k <= n; ++k) tau[k] = length * h(static_cast<double>(k) / n) / h(1.0);
  tau[n] = length;
  return tau;
}

int steps_per_date(PdeGrid const& grid, Terms const& t, int refinement) {
  if (grid.date_steps > 0 && t.dates > 1) return grid.date_steps;
  return refinement * std::max(1, static_cast<int>(std::lround(static_cast<double>(grid.t) / t.dates)));
}

// The solution at the spot and v0 with its derivatives there.
struct AtStart {
  double price, slope, curvature, variance_slope;
};

AtStart at_start(Operators const& op, Mesh const& mesh, std::vector<double> const& u) {
  const std::size_t nx = op.nx, i = mesh.spot, j = mesh.start_variance, e = j * nx + i;
  const Weights d = op.dx[i], dd = op.dxx[i];
  AtStart a;
  a.price = u[e];
  a.slope = d.before * u[e - 1] + d.at * u[e] + d.after * u[e + 1];
  a.curvature = dd.before * u[e - 1] + dd.at * u[e] + dd.after * u[e + 1];
  const Weights dv = j == 0 ? one_sided_first(mesh.v[1] - mesh.v[0], mesh.v[2] - mesh.v[1])
                            : op.dv[j];
  a.variance_slope = j == 0 ? dv.before * u[e] + dv.at * u[e + nx] + dv.after * u[e + 2 * nx]
                            : dv.before * u[e - nx] + dv.at * u[e] + dv.after * u[e + nx];
  return a;
}

AtStart solve_grid(Model const& p, Terms const& t, PdeGrid const& grid, Mesh const& mesh,
                   int refinement) {
  const Operators op = operators_of(p, mesh, grid.far_variance);
  const std::size_t nx = op.nx, nv = op.nv;
  const int per_date = steps_per_date(grid, t, refinement);
  const double interval = t.maturity / t.dates;
  const std::vector<double> times = interval_times(interval, per_date, grid.grading, grid.knee);
  const int damping = grid.damping;
  const double theta = grid.scheme == 0 ? hundsdorfer_verwer_theta : craig_sneyd_theta;
  Stepper step = stepper_of(op, grid.scheme);
  const double first = times[1] - times[0];
  std::vector<double> u(nx * nv, inside_value(t, 0.0));
  monitor(u, mesh, t, knocked_value(t, 0.0, 0.0));
  set_ends(u, nx, nv, ends_at(t, mesh, 0.0, 0.0));
  for (int d = 0; d < t.dates; ++d) {
    const double start = d * interval;
    int done = 0;
    if (damping > 0) {
      for (int k = 1; k <= damping; ++k) {
        const double since = first * k / damping;
        tune(step, first / damping, 1.0);
        damped_step(step, u, ends_at(t, mesh, start + since, since));
      }
      done = 1;
    }
    for (int k = done + 1; k <= per_date; ++k) {
      const double since = times[k];
      tune(step, times[k] - times[k - 1], theta);
      adi_step(step, u, ends_at(t, mesh, start + since, since));
    }
    if (d + 1 < t.dates) {
      monitor(u, mesh, t, knocked_value(t, start + interval, 0.0));
      set_ends(u, nx, nv, ends_at(t, mesh, start + interval, 0.0));
    }
    Rcpp::checkUserInterrupt();
  }
  return at_start(op, mesh, u);
}

// ===== What the routine takes ==================================================

// A model whose kind has a variance state and the equation's parameters.
bool heston_parameters_known(ModelParams const& m) {
  if (!valid_model(m) || !m.kind->variance_state) return false;
  for (const char* name : equation_parameters) {
    if (std::isnan(named_parameter(m, name))) return false;
  }
  return true;
}

// A terminal or barrier digital from time 0 watched at every grid date or
// continuously, the spot strictly inside continuously watched levels and
// not beyond discretely watched ones.
bool pde_contract(ModelParams const& m, Contract const& k) {
  if (!valid_contract(k) || k.start_step != 0 || k.every != 1) return false;
  if (!k.statistic->terminal && !k.statistic->barrier) return false;
  const Terms t = terms_of(m, k);
  if (k.statistic->terminal) return true;
  return t.continuous ? (t.low < 0.0 && t.high > 0.0) : (t.low <= 0.0 && t.high >= 0.0);
}

const int most_intervals = 100000;
const double most_refinement = 64.0;

bool pde_grid(PdeGrid const& g) {
  bool ok = finite_above(g.x, 0.0) && g.x <= most_intervals && finite_above(g.v, 0.0) &&
            g.v <= most_intervals &&
            g.t >= 1 && g.t <= most_intervals && !g.refinements.empty() &&
            finite_above(g.width, 0.0) && finite_above(g.variance_top, 1.0) &&
            R_finite(g.domain_scale) && g.domain_scale >= 1.0 && g.domain_scale <= 16.0 &&
            R_finite(g.grading) && g.grading >= 1.0 && g.grading <= 4.0 && finite_above(g.knee, 0.0) &&
            g.knee <= 1.0 &&
            finite_above(g.x_concentration, 0.0) && finite_above(g.v_concentration, 0.0) &&
            g.damping >= 0 && g.damping <= 16 && (g.scheme == 0 || g.scheme == 1) &&
            (g.far_variance == 0 || g.far_variance == 1) && g.date_steps >= 0 &&
            g.date_steps <= most_intervals;
  for (double r : g.refinements) {
    ok = ok && r >= 1.0 && r <= most_refinement && r == std::floor(r);
  }
  return ok;
}

// The grids scale with the log-price's spread sqrt(max(v0, theta) T) and
// the variance's size max(v0, theta): below these they collapse onto the
// start (the R layer refuses such models by the same bounds).
const double least_spread = 1e-6;
const double least_variance = 1e-10;

bool pde_resolves(Model const& p, Terms const& t) {
  return scale_length(p, t) >= least_spread && std::max(p.v0, p.theta) >= least_variance;
}

// The start must be an interior node in x (its derivatives are central) and
// a node below the variance's top.
bool mesh_spans_start(Mesh const& mesh) {
  return mesh.x.size() >= 3 && mesh.spot >= 1 && mesh.spot + 1 < mesh.x.size() &&
         mesh.v.size() >= 3 && mesh.start_variance + 1 < mesh.v.size();
}

}  // namespace backward_equation

PdePrices heston_pde(ModelParams const& m, Contract const& k, PdeGrid const& grid) {
  using namespace backward_equation;
  require_arguments(heston_parameters_known(m) && pde_contract(m, k) && pde_grid(grid),
                    "heston_pde");
  const Model p = model_of(m);
  const Terms t = terms_of(m, k);
  require_arguments(pde_resolves(p, t), "heston_pde");
  PdePrices out;
  for (double r : grid.refinements) {
    const int refinement = static_cast<int>(r);
    const Mesh mesh = mesh_of(p, t, grid, refinement);
    require_arguments(mesh_spans_start(mesh), "heston_pde");
    const AtStart a = solve_grid(p, t, grid, mesh, refinement);
    out.price.push_back(a.price);
    out.slope.push_back(a.slope);
    out.curvature.push_back(a.curvature);
    out.variance_slope.push_back(a.variance_slope);
    out.x_nodes.push_back(static_cast<double>(mesh.x.size()));
    out.v_nodes.push_back(static_cast<double>(mesh.v.size()));
    out.t_steps.push_back(static_cast<double>(t.dates) * steps_per_date(grid, t, refinement));
  }
  return out;
}
