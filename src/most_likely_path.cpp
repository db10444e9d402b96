// The most likely path of the discretised model to a contract's event.
//
// The simulator is a deterministic map from the driving normals to the path.
// Among the normal vectors z whose path reaches the event, the most likely
// one minimises |z|^2 / 2; shifting the normals by it makes the event common
// at the least cost in the likelihood ratio's second moment. Each scheme's
// step is evaluated here with the simulator's own arithmetic together with
// its partial derivatives, so that the gradient of the event's margin comes
// from one backward sweep; the constrained minimum is found by the
// Hasofer-Lind iteration (the linearised constraint's minimiser) with
// Anderson mixing. A one-touch is solved for a set of candidate hitting
// dates and the cheapest kept; the event at a date depends on the steps up
// to it only, so each date is a problem of that many steps.
#include "most_likely_path.h"

#include <algorithm>
#include <cmath>
#include <limits>

int search_normals(ModelKind const& kind) {
  return 1 + (kind.variance_normal >= 0 ? 1 : 0) + kind.uniform_blocks;
}

namespace {

// The discretised model of a search: its step, constants, starting
// variance and the places of its normals in a stacked column (-1: none).
struct SearchModel {
  void (*step)(StepConstants const& c, Index k, double x, double V, double price_z,
               double variance_z, double uniform_z, StepPartials& out);
  StepConstants c;
  double v0;
  int normals, variance_at, uniform_at;
};

SearchModel search_model(ModelParams const& m, Contract const& k) {
  ModelKind const& kind = *m.kind;
  const int variance_at = kind.variance_normal >= 0 ? 1 : -1;
  const int uniform_at = kind.uniform_blocks > 0 ? (variance_at > 0 ? 2 : 1) : -1;
  return SearchModel{kind.step_partials, step_constants(m, k.maturity / k.steps),
                     kind.variance_state ? kind.start_variance(m) : 0.0, search_normals(kind),
                     variance_at, uniform_at};
}

// ===== Forward and backward passes ============================================

// A path and its steps' partials.
struct PathWork {
  std::vector<double> x, V;  // dates 0..steps: log-price relative to the spot, variance
  std::vector<StepPartials> partials;
};

// The path of the stacked normals z over `steps` steps.
void forward_pass(SearchModel const& s, Index steps, const double* z, PathWork& w) {
  w.x.resize(steps + 1);
  w.V.resize(steps + 1);
  w.partials.resize(steps);
  const double* variance = s.variance_at > 0 ? z + s.variance_at * steps : nullptr;
  const double* uniform = s.uniform_at > 0 ? z + s.uniform_at * steps : nullptr;
  w.x[0] = 0.0;
  w.V[0] = s.v0;
  for (Index k = 0; k < steps; ++k) {
    StepPartials& d = w.partials[k];
    s.step(s.c, k, w.x[k], w.V[k], z[k], variance ? variance[k] : 0.0,
           uniform ? uniform[k] : 0.0, d);
    w.x[k + 1] = w.x[k] + d.dx;
    w.V[k + 1] = d.Vn;
  }
}

// The gradient in the stacked normals of a statistic of the log-path whose
// derivatives in x are dG (dates 0..steps), by the backward sweep.
void backward_pass(SearchModel const& s, Index steps, PathWork const& w,
                   std::vector<double> const& dG, std::vector<double>& gradient) {
  gradient.resize(steps * s.normals);
  double lambda_x = dG[steps], lambda_V = 0.0;
  for (Index k = steps; k-- > 0;) {
    StepPartials const& d = w.partials[k];
    const double through_Vn = lambda_x * d.h_Vn + lambda_V;
    gradient[k] = lambda_x * d.h_price + through_Vn * d.f_price;
    if (s.variance_at > 0) gradient[s.variance_at * steps + k] = through_Vn * d.f_variance;
    if (s.uniform_at > 0) gradient[s.uniform_at * steps + k] = through_Vn * d.f_uniform;
    // x_k reaches the statistic through x_{k+1} = x_k + dx and through Vn
    const double through_x = lambda_x + (lambda_x * d.h_x + through_Vn * d.f_x);
    lambda_V = lambda_x * d.h_V + through_Vn * d.f_V;
    lambda_x = through_x + dG[k];
  }
}

// ===== The event ==============================================================

// The event of a contract: its side and the log of its strike over the
// spot, its margin the statistic's; a one-touch's date is searched.
struct Event {
  PathEvent at;
  double (*margin)(PathEvent const& e, std::vector<double> const& x, std::vector<double>& dg);
  bool dated;
};

Event contract_event(ModelParams const& m, Contract const& k) {
  const PathEvent at{k.side == Side::above ? 1.0 : -1.0, std::log(k.strike / m.spot)};
  return Event{at, k.statistic->event_margin, one_touch(*k.statistic, k.side)};
}

double event_margin(Event const& e, std::vector<double> const& x, std::vector<double>& dg) {
  return e.margin(e.at, x, dg);
}

// A whole path's margin: a one-touch's is the largest over the dates 1..steps.
double path_margin(Event const& e, std::vector<double> const& x) {
  if (!e.dated) {
    std::vector<double> unused;
    return event_margin(e, x, unused);
  }
  double best = -std::numeric_limits<double>::infinity();
  for (Index j = 1; j < x.size(); ++j) best = std::max(best, e.at.side * (x[j] - e.at.level));
  return best;
}

// The margin at the stacked normals v of a problem of `steps` steps, with
// its gradient; the path stays in `w`.
struct ConstraintWork {
  PathWork path;
  std::vector<double> dg, gradient;
};

double constraint_at(SearchModel const& s, Event const& e, Index steps,
                     std::vector<double> const& v, ConstraintWork& w) {
  forward_pass(s, steps, v.data(), w.path);
  const double g = event_margin(e, w.path.x, w.dg);
  backward_pass(s, steps, w.path, w.dg, w.gradient);
  return g;
}

double dot(std::vector<double> const& a, std::vector<double> const& b) {
  double sum = 0.0;
  for (Index i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

// ===== Least squares ==========================================================

namespace {

// sums[g] += a[g][i] * y[g][i] over the rows from..n for G columns, the G
// sums formed together in one pass, each in row order.
template <int G>
void add_products(const double* const* a, const double* const* y, Index from, Index n,
                  double* sums) {
  const double* ag[G];
  const double* yg[G];
  double s[G];
  for (int g = 0; g < G; ++g) {
    ag[g] = a[g];
    yg[g] = y[g];
    s[g] = sums[g];
  }
  for (Index i = from; i < n; ++i) {
    for (int g = 0; g < G; ++g) s[g] += ag[g][i] * yg[g][i];
  }
  for (int g = 0; g < G; ++g) sums[g] = s[g];
}

// add_products for `count` columns, four, two or one at a time.
void add_products(const double* const* a, const double* const* y, int count, Index from, Index n,
                  double* sums) {
  for (int c = 0; c < count;) {
    if (count - c >= 4) {
      add_products<4>(a + c, y + c, from, n, sums + c);
      c += 4;
    } else if (count - c >= 2) {
      add_products<2>(a + c, y + c, from, n, sums + c);
      c += 2;
    } else {
      add_products<1>(a + c, y + c, from, n, sums + c);
      c += 1;
    }
  }
}

}  // namespace

// The reflections are those of R's qr() (LINPACK's dqrdc2), with its rank
// rule and its norm downdating: after each reflection the norm of a later
// column's rows below is its norm less the reduced row, computed anew where
// that cancels.
std::vector<double> least_squares(std::vector<double>& A, Index n, int m, std::vector<double> b,
                                  double tol) {
  require_arguments(m >= 0 && m < least_squares_columns, "least_squares");
  double* y[least_squares_columns];  // the columns, and b as column m
  const double* a_of[least_squares_columns];
  for (int j = 0; j < m; ++j) y[j] = A.data() + static_cast<Index>(j) * n;
  y[m] = b.data();
  // each column's norm over the rows not yet reduced
  double norm[least_squares_columns] = {0.0};
  add_products(y, y, m, 0, n, norm);
  double scale[least_squares_columns];
  for (int j = 0; j < m; ++j) {
    norm[j] = std::sqrt(norm[j]);
    scale[j] = norm[j] > 0.0 ? norm[j] : 1.0;  // a zero column is dropped
  }
  std::vector<int> kept;
  double t[least_squares_columns];
  for (int j = 0; j < m; ++j) {
    const Index l = kept.size();  // rows reduced so far
    double* a = y[j];
    if (l >= n || !(norm[j] >= tol * scale[j])) continue;
    // the reflection I - 2 r r' / (r' r) that takes a[l..n) onto alpha e_l,
    // r = a - alpha e_l, applied to the later columns and to b
    const double alpha = a[l] > 0.0 ? -norm[j] : norm[j];
    const double r_l = a[l] - alpha;
    const double rr = 2.0 * norm[j] * (norm[j] + std::fabs(a[l]));
    const int later = m - j;
    for (int c = 0; c < later; ++c) {
      a_of[c] = a;
      t[c] = r_l * y[j + 1 + c][l];
    }
    add_products(a_of, y + j + 1, later, l + 1, n, t);
    for (int c = 0; c < later; ++c) {
      double* column = y[j + 1 + c];
      const double factor = 2.0 * t[c] / rr;
      column[l] -= factor * r_l;
      for (Index i = l + 1; i < n; ++i) column[i] -= factor * a[i];
    }
    for (int c = j + 1; c < m; ++c) {
      if (norm[c] == 0.0) continue;
      const double ratio = std::fabs(y[c][l]) / norm[c];
      const double remaining_share = std::max(1.0 - ratio * ratio, 0.0);
      if (remaining_share < 1e-6) {
        norm[c] = 0.0;
        add_products(y + c, y + c, 1, l + 1, n, norm + c);
        norm[c] = std::sqrt(norm[c]);
      } else {
        norm[c] = norm[c] * std::sqrt(remaining_share);
      }
    }
    a[l] = alpha;
    kept.push_back(j);
  }
  // back substitution: R gamma = (Q' b) on the kept columns
  std::vector<double> gamma(m, 0.0);
  for (Index r = kept.size(); r-- > 0;) {
    double sum = b[r];
    for (Index s = r + 1; s < kept.size(); ++s) sum -= y[kept[s]][r] * gamma[kept[s]];
    gamma[kept[r]] = sum / y[kept[r]][r];
  }
  return gamma;
}

namespace {

// ===== Hasofer-Lind iteration with Anderson mixing ============================
// The Hasofer-Lind map takes v to the minimiser of |v|^2 / 2 subject to the
// constraint linearised at v, lambda * gradient; its fixed points are the
// stationary points of the constrained problem. Its plain form oscillates
// where the constraint curves (the variance's part of a Heston event), so
// it is accelerated by Anderson mixing of the last `anderson_memory` steps.

const int anderson_memory = 5;
const double settled_tol = 1e-10;
const int max_iterations = 100;
const double rank_tol = 1e-12;

// The Hasofer-Lind step f from v: the linearised minimiser less v.
void hasofer_lind_step(double g, std::vector<double> const& gradient,
                       std::vector<double> const& v, std::vector<double>& f) {
  double grad_sq = 0.0, grad_v = 0.0;
  for (Index i = 0; i < v.size(); ++i) {
    grad_sq += gradient[i] * gradient[i];
    grad_v += gradient[i] * v[i];
  }
  const double lambda = (grad_v - g) / std::max(grad_sq, 1e-300);
  f.resize(v.size());
  for (Index i = 0; i < v.size(); ++i) f[i] = lambda * gradient[i] - v[i];
}

// The largest |f_i|; a NaN anywhere gives NaN.
double largest_magnitude(std::vector<double> const& f) {
  double largest = 0.0;
  for (double fi : f) {
    if (std::isnan(fi)) return fi;
    largest = std::max(largest, std::fabs(fi));
  }
  return largest;
}

// The differences of the last anderson_memory + 1 consecutive iterates and
// steps, oldest first: of the steps (dF) and of the iterates plus the steps
// (dXF), each with whether it is finite; the last iterate and step; and the
// smallest step since the last restart. The differences are held in a ring.
struct AndersonHistory {
  bool started = false;
  std::vector<double> last_v, last_f;
  std::vector<std::vector<double>> dF, dXF;
  std::vector<char> finite;
  int first = 0, count = 0;  // the ring's oldest slot and its differences
  double best = std::numeric_limits<double>::infinity();
  std::vector<double> columns;  // the differences of the steps as one matrix, for a solve

  AndersonHistory() : dF(anderson_memory), dXF(anderson_memory), finite(anderson_memory) {}
  void restart() {
    started = false;
    first = count = 0;
    best = std::numeric_limits<double>::infinity();
  }
  int slot(int j) const { return (first + j) % anderson_memory; }
};

// The differences from the last iterate and step to v and f, replacing
// the oldest beyond the memory.
void remember(AndersonHistory& h, std::vector<double> const& v, std::vector<double> const& f) {
  if (h.started) {
    int at;
    if (h.count < anderson_memory) {
      at = h.slot(h.count++);
    } else {
      at = h.first;
      h.first = (h.first + 1) % anderson_memory;
    }
    const Index d = v.size();
    std::vector<double>& dF = h.dF[at];
    std::vector<double>& dXF = h.dXF[at];
    dF.resize(d);
    dXF.resize(d);
    bool finite = true;
    for (Index i = 0; i < d; ++i) {
      dF[i] = f[i] - h.last_f[i];
      dXF[i] = (v[i] - h.last_v[i]) + dF[i];
      finite = finite && std::isfinite(dF[i]);
    }
    h.finite[at] = finite;
  }
  h.last_v = v;
  h.last_f = f;
  h.started = true;
}

// The least-squares coefficients of f on the m differences of the steps dF.
// Rows where f and every difference are zero add nothing to the fit and
// are left out (the uniform's rows under QE while no step takes the exponential
// branch); `columns` holds the rest as one matrix.
std::vector<double> mixing_coefficients(const double* const* dF, int m,
                                        std::vector<double> const& f,
                                        std::vector<double>& columns) {
  const Index d = f.size();
  std::vector<Index> rows;
  rows.reserve(d);
  for (Index i = 0; i < d; ++i) {
    bool zero = (f[i] == 0.0);
    for (int j = 0; j < m && zero; ++j) zero = (dF[j][i] == 0.0);
    if (!zero) rows.push_back(i);
  }
  const Index n = rows.size();
  columns.resize(n * m);
  std::vector<double> b(n);
  for (Index r = 0; r < n; ++r) b[r] = f[rows[r]];
  for (int j = 0; j < m; ++j) {
    for (Index r = 0; r < n; ++r) columns[j * n + r] = dF[j][rows[r]];
  }
  return least_squares(columns, n, m, b, rank_tol);
}

// v moved by its Anderson-mixed step f: v + f less the combination of the
// differences of iterates and steps that best cancels f. Steps that stopped
// changing, or whose differences are not finite, leave nothing to mix: the
// plain step is taken.
void anderson_step(AndersonHistory& h, std::vector<double>& v, std::vector<double> const& f) {
  remember(h, v, f);
  const Index d = v.size();
  const int m = h.count;
  const double* dF[anderson_memory];
  const double* dXF[anderson_memory];
  bool finite = true;
  for (int j = 0; j < m; ++j) {
    dF[j] = h.dF[h.slot(j)].data();
    dXF[j] = h.dXF[h.slot(j)].data();
    finite = finite && h.finite[h.slot(j)];
  }
  std::vector<double> gamma(m, 0.0);
  if (m > 0 && finite) gamma = mixing_coefficients(dF, m, f, h.columns);
  // each element's combination summed over the differences in order, the
  // elements side by side
  std::vector<double> mix(d, 0.0);
  for (int j = 0; j < m; ++j) {
    for (Index i = 0; i < d; ++i) mix[i] += dXF[j][i] * gamma[j];
  }
  for (Index i = 0; i < d; ++i) v[i] = v[i] + f[i] - mix[i];
}

// Whether the iteration stops: the step and the margin both below the
// tolerance, or either gone to NaN while the other gives no reason to go on.
bool iteration_settled(double step, double g) {
  const bool step_large = !std::isnan(step) && !(step < settled_tol);
  const bool margin_large = !std::isnan(g) && !(std::fabs(g) < settled_tol);
  return !step_large && !margin_large;
}

// The design point of a problem: the minimiser of |v|^2 / 2 subject to
// margin(v) = 0, with its cost, margin and stationarity residual |v - (v . n) n|
// for the unit gradient n (zero at a constrained optimum).
struct DesignPoint {
  std::vector<double> v;
  double cost = 0.0, margin = 0.0, residual = 0.0;
};

DesignPoint design_point(SearchModel const& s, Event const& e, Index steps) {
  DesignPoint out;
  out.v.assign(steps * s.normals, 0.0);
  ConstraintWork w;
  AndersonHistory h;
  std::vector<double> f;
  for (int iteration = 0; iteration < max_iterations; ++iteration) {
    const double g = constraint_at(s, e, steps, out.v, w);
    hasofer_lind_step(g, w.gradient, out.v, f);
    const double step = largest_magnitude(f);
    // a step grown tenfold past the smallest since the restart restarts the memory
    if (!std::isfinite(step) || step > 10.0 * h.best) h.restart();
    if (step < h.best) h.best = step;
    anderson_step(h, out.v, f);
    if (iteration_settled(step, g)) break;
  }
  out.margin = constraint_at(s, e, steps, out.v, w);
  out.cost = dot(out.v, out.v) / 2.0;
  const double along = dot(out.v, w.gradient) / std::max(dot(w.gradient, w.gradient), 1e-300);
  double residual_sq = 0.0;
  for (Index i = 0; i < out.v.size(); ++i) {
    const double r = out.v[i] - along * w.gradient[i];
    residual_sq += r * r;
  }
  out.residual = std::sqrt(residual_sq);
  return out;
}

// ===== The hitting date =======================================================

// The design point at a date: the event there depends on the steps up to it only.
struct DatedPoint {
  Index date = 0;
  DesignPoint point;
};

// A design point that settled on the event is a candidate.
bool on_event(DesignPoint const& p) { return std::fabs(p.margin) < 1e-6 && !std::isnan(p.cost); }

// The cheapest candidate among `dates` into `best`; false when none settled.
bool cheapest_of(SearchModel const& s, Event const& e, std::vector<Index> const& dates,
                 DatedPoint& best) {
  bool found = false;
  for (Index date : dates) {
    Rcpp::checkUserInterrupt();
    DesignPoint p = design_point(s, e, date);
    if (on_event(p) && (!found || p.cost < best.point.cost)) {
      best.date = date;
      best.point = std::move(p);
      found = true;
    }
  }
  return found;
}

// The design point of the cheapest candidate date (the last date unless a
// one-touch): on a long grid a coarse set of dates first, then every date
// between the best one's coarse neighbours.
const Index coarse_dates = 24;

bool cheapest_date(SearchModel const& s, Event const& e, Index steps, DatedPoint& best) {
  if (!e.dated) return cheapest_of(s, e, {steps}, best);
  std::vector<Index> tried;
  for (Index i = 0; i < std::min(steps, coarse_dates); ++i) {
    // evenly spaced from the first date to the last, rounded
    const double at = steps <= coarse_dates
                          ? static_cast<double>(i + 1)
                          : 1.0 + static_cast<double>(i) * (static_cast<double>(steps - 1) /
                                                            static_cast<double>(coarse_dates - 1));
    const Index date = static_cast<Index>(std::llround(at));
    if (tried.empty() || tried.back() != date) tried.push_back(date);
  }
  if (!cheapest_of(s, e, tried, best)) return false;
  if (tried.size() == steps) return true;
  const Index at = std::find(tried.begin(), tried.end(), best.date) - tried.begin();
  const Index from = tried[at == 0 ? 0 : at - 1];
  const Index to = tried[std::min<Index>(at + 1, tried.size() - 1)];
  std::vector<Index> between;
  for (Index date = from; date <= to; ++date) {
    if (std::find(tried.begin(), tried.end(), date) == tried.end()) between.push_back(date);
  }
  DatedPoint finer;
  if (!between.empty() && cheapest_of(s, e, between, finer) &&
      finer.point.cost < best.point.cost) {
    best = std::move(finer);
  }
  return true;
}

// The normals of a problem of `date` steps padded with zeros to `steps` steps.
std::vector<double> padded_normals(std::vector<double> const& v, int normals, Index date,
                                   Index steps) {
  std::vector<double> out(steps * normals, 0.0);
  for (int part = 0; part < normals; ++part) {
    std::copy(v.begin() + part * date, v.begin() + (part + 1) * date, out.begin() + part * steps);
  }
  return out;
}

// The stacked normals in the form importance sampling takes them.
void set_shift_form(std::vector<double> const& z, SearchModel const& s, Index steps,
                    MostLikelyPath& out) {
  auto part = [&](int at) { return z.begin() + static_cast<Index>(at) * steps; };
  out.shift.assign(z.begin(), z.begin() + steps);
  out.variance_shift.clear();
  out.uniform_shift.clear();
  if (s.variance_at > 0) out.variance_shift.assign(part(s.variance_at), part(s.variance_at + 1));
  if (s.uniform_at > 0) {
    const bool shifted = std::any_of(part(s.uniform_at), part(s.uniform_at + 1),
                                     [](double u) { return u != 0.0; });
    if (shifted) out.uniform_shift.assign(part(s.uniform_at), part(s.uniform_at + 1));
  }
}

bool valid_search(ModelParams const& m, Contract const& k) {
  return valid_model(m) && valid_contract(k) && k.statistic->event_margin &&
         k.statistic->grid_scored(k.side) && k.start_step == 0 && k.every == 1;
}

}  // namespace

// ===== The most likely path ===================================================

Constraint event_constraint(ModelParams const& m, Contract const& k, Index date,
                            std::vector<double> const& normals) {
  const SearchModel s = search_model(m, k);
  const Event e = contract_event(m, k);
  require_arguments(valid_search(m, k) && date >= 1 && date <= static_cast<Index>(k.steps) &&
                        (e.dated || date == static_cast<Index>(k.steps)) &&
                        normals.size() == date * s.normals,
                    "event_constraint");
  ConstraintWork w;
  Constraint out;
  out.margin = constraint_at(s, e, date, normals, w);
  out.gradient = w.gradient;
  out.log_path = w.path.x;
  out.variance = w.path.V;
  return out;
}

MostLikelyPath most_likely_path(ModelParams const& m, Contract const& k) {
  require_arguments(valid_search(m, k), "most_likely_path");
  const SearchModel s = search_model(m, k);
  const Event e = contract_event(m, k);
  const Index steps = static_cast<Index>(k.steps);
  MostLikelyPath out;
  PathWork path;
  std::vector<double> z(steps * s.normals, 0.0);
  forward_pass(s, steps, z.data(), path);
  if (path_margin(e, path.x) >= 0.0) {  // events that the zero normals reach need no shift
    out.found = true;
    out.margin = std::numeric_limits<double>::quiet_NaN();
    set_shift_form(z, s, steps, out);
    out.log_path = path.x;
    return out;
  }
  DatedPoint best;
  if (!cheapest_date(s, e, steps, best)) return out;
  z = padded_normals(best.point.v, s.normals, best.date, steps);
  forward_pass(s, steps, z.data(), path);
  out.found = true;
  out.date = best.date;
  out.cost = best.point.cost;
  out.margin = best.point.margin;
  out.residual = best.point.residual;
  set_shift_form(z, s, steps, out);
  out.log_path = path.x;
  return out;
}

LogPaths log_paths(ModelParams const& m, Contract const& k, const double* normals,
                   Index columns) {
  require_arguments(valid_search(m, k), "log_paths");
  const SearchModel s = search_model(m, k);
  const Event e = contract_event(m, k);
  const Index steps = static_cast<Index>(k.steps), d = steps * s.normals;
  LogPaths out;
  out.log_path.resize((steps + 1) * columns);
  out.margin.resize(columns);
  PathWork path;
  for (Index j = 0; j < columns; ++j) {
    if (j % 1024 == 0) Rcpp::checkUserInterrupt();
    forward_pass(s, steps, normals + j * d, path);
    std::copy(path.x.begin(), path.x.end(), out.log_path.begin() + j * (steps + 1));
    out.margin[j] = path_margin(e, path.x);
  }
  return out;
}
