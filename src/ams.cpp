// Path simulation, payoffs, scores and the adaptive multilevel splitting
// estimator, in the order the data flows through them.
#include "corvane.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <unistd.h>

// ===== Simulator core ======================================================
// Draws are made separately from the stepping: a block of `rows` paths over
// `steps` steps takes its normals (and uniforms) in the order simulate_AMS
// draws them, element (i, k) at k * rows + i, and a stepping function then
// advances given rows from a start column using such a block. Nothing here
// builds an R object.

namespace {

// The variance process that simulate_AMS simulates: speed of mean reversion,
// long-run variance and volatility of variance. The derived constants
// xi^2 / 4 = 0.0225 and theta xi^2 / (2 kappa) = 0.0009 come out of
// step_constants() exactly as these literals.
const double core_kappa = 2.0;
const double core_theta = 0.04;
const double core_xi = 0.3;

// x when x > 0, else 0 (a NaN gives 0).
inline double positive_part(double x) { return x > 0.0 ? x : 0.0; }

// Armadillo fills in chunks that its 32-bit element count can hold; an even
// chunk keeps the pairs of the polar method where one fill would put them.
// A polling fill is made in even blocks of this many values (a few
// milliseconds of draws), with a check for a user interrupt before each.
const Index fill_chunk = Index(1) << 30;
const Index poll_chunk = Index(1) << 18;

void fill_normals(double* out, Index count, bool poll) {
  const Index chunk = poll ? poll_chunk : fill_chunk;
  while (count > chunk) {
    if (poll) Rcpp::checkUserInterrupt();
    arma::arma_rng::randn<double>::fill(out, static_cast<arma::uword>(chunk));
    out += chunk;
    count -= chunk;
  }
  if (poll) Rcpp::checkUserInterrupt();
  arma::arma_rng::randn<double>::fill(out, static_cast<arma::uword>(count));
}

}  // namespace

void draw_normals(double* first, Index first_count, double* second, Index second_count,
                  bool poll) {
  if (first_count % 2 == 0) {
    fill_normals(first, first_count, poll);
    fill_normals(second, second_count, poll);
    return;
  }
  // The pair of the polar method that straddles the two destinations.
  fill_normals(first, first_count - 1, poll);
  if (second_count == 0) {
    first[first_count - 1] = arma::arma_rng_alt::randn_val();
    return;
  }
  arma::arma_rng_alt::randn_dual_val(first[first_count - 1], second[0]);
  fill_normals(second + 1, second_count - 1, poll);
}

void draw_uniforms(double* out, Index count, bool poll) {
  for (Index e = 0; e < count; ++e) {
    if (poll && e % poll_chunk == 0) Rcpp::checkUserInterrupt();
    out[e] = Rf_runif(0.0, 1.0);
  }
}

namespace {

// All draws of `rows` paths over `steps` steps, in simulate_AMS's order;
// with `poll`, a user interrupt is answered between blocks of draws.
void draw_steps(int model, Index rows, Index steps, StepDraws const& d, bool poll) {
  const Index count = rows * steps;
  if (model == 1) {
    draw_normals(d.z1, count, nullptr, 0, poll);
    return;
  }
  draw_normals(d.z1, count, d.z2, count, poll);
  if (model == 4) draw_uniforms(d.u, count, poll);
}

// The draws of a block from R's generator (stream null) or a fast stream.
void draw_steps_from(FastStream* stream, int model, Index rows, Index steps, StepDraws const& d,
                     bool poll) {
  if (stream) {
    fast_draw_steps(*stream, model, rows, steps, d);
  } else {
    draw_steps(model, rows, steps, d, poll);
  }
}

void draw_uniforms_from(FastStream* stream, double* out, Index count) {
  if (stream) {
    fast_uniforms(*stream, out, count);
  } else {
    draw_uniforms(out, count);
  }
}

}  // namespace

// The model that simulate_AMS simulates: no dividend and the fixed Heston
// variance constants.
ModelParams core_model(int model, double S0, double r, double sigma, double rho, double V0) {
  ModelParams m;
  m.code = model;
  m.spot = S0;
  m.rate = r;
  m.dividend = 0.0;
  m.sigma = sigma;
  m.v0 = V0;
  m.rho = rho;
  m.kappa = core_kappa;
  m.theta = core_theta;
  m.xi = core_xi;
  return m;
}

StepConstants step_constants(ModelParams const& m, double dt) {
  StepConstants c;
  const double rho = m.rho, kappa = m.kappa, theta = m.theta, xi = m.xi;
  c.model = m.code;
  c.dt = dt;
  c.r = m.rate;
  c.mu = m.rate - m.dividend;
  c.rho = rho;
  c.kappa = kappa;
  c.theta = theta;
  c.xi = xi;
  c.xi2 = xi * xi;
  c.milstein_coef = c.xi2 / 4.0;
  c.qe_var_const = theta * c.xi2 / (2.0 * kappa);
  c.drift = (c.mu - m.sigma * m.sigma / 2.0) * dt;
  c.vol = m.sigma * std::sqrt(dt);
  c.sqrt_dt = std::sqrt(dt);
  c.rho_bar = std::sqrt(1.0 - rho * rho);
  c.E = std::exp(-kappa * dt);
  c.K0 = -rho * kappa * theta * dt / xi;
  const double cc = (dt / 2.0) * (kappa * rho / xi - 0.5);
  c.K1 = cc - rho / xi;
  c.K2 = cc + rho / xi;
  c.K3 = (dt / 2.0) * (1.0 - rho * rho);
  return c;
}


namespace {

// Exact log-normal steps: column start + k + 1 is S(i, start) * exp(L_k), with
// L_k the running sum of the row's log-increments. `log_sum` holds one running
// sum per row.
void black_scholes_steps(StepConstants const& c, PathBlock const& b, Index rows,
                         Index start, Index steps, StepDraws const& d, double* log_sum) {
  for (Index i = 0; i < rows; ++i) log_sum[i] = 0.0;
  for (Index k = 0; k < steps; ++k) {
    if (c.poll) Rcpp::checkUserInterrupt();
    const Index to = (start + k + 1) * b.col_step;
    for (Index i = 0; i < rows; ++i) {
      const double z = d.z1[k * rows + i];
      log_sum[i] += c.drift + c.vol * z;
      b.S[i * b.row_step + to] = b.S[i * b.row_step + start * b.col_step] * std::exp(log_sum[i]);
    }
  }
}

void euler_milstein_steps(StepConstants const& c, PathBlock const& b, Index rows,
                          Index start, Index steps, StepDraws const& d) {
  const bool milstein = (c.model == 3);
  const double dt = c.dt, kappa = c.kappa, theta = c.theta, xi = c.xi;
  for (Index k = 0; k < steps; ++k) {
    if (c.poll) Rcpp::checkUserInterrupt();
    const Index from = (start + k) * b.col_step, to = from + b.col_step;
    for (Index i = 0; i < rows; ++i) {
      const Index e = k * rows + i, row = i * b.row_step;
      const double Z1 = d.z1[e], Z2 = d.z2[e];
      const double Vk = b.V[row + from], Sk = b.S[row + from];
      const double dW1 = c.sqrt_dt * Z1;
      const double dW2 = c.sqrt_dt * (c.rho * Z1 + c.rho_bar * Z2);
      const double sqrt_V = std::sqrt(positive_part(Vk));
      double Vn = Vk + kappa * (theta - Vk) * dt + xi * sqrt_V * dW2;
      if (milstein) Vn = Vn + c.milstein_coef * (dW2 * dW2 - dt);
      b.V[row + to] = positive_part(Vn);
      b.S[row + to] = Sk * std::exp((c.mu - Vk / 2.0) * dt + sqrt_V * dW1);
    }
  }
}

// Andersen's quadratic-exponential variance step (switching value 1.5) with
// the central discretisation of the log-price.
void qe_steps(StepConstants const& c, PathBlock const& b, Index rows, Index start,
              Index steps, StepDraws const& d) {
  const double E = c.E, dt = c.dt, kappa = c.kappa, theta = c.theta;
  const double xi2 = c.xi2, qe_var_const = c.qe_var_const;
  for (Index k = 0; k < steps; ++k) {
    if (c.poll) Rcpp::checkUserInterrupt();
    const Index from = (start + k) * b.col_step, to = from + b.col_step;
    for (Index i = 0; i < rows; ++i) {
      const Index e = k * rows + i, row = i * b.row_step;
      const double Z1 = d.z1[e], Z2 = d.z2[e];  // read first: the block may alias the paths
      const double Vk = b.V[row + from], Sk = b.S[row + from];
      const double M = theta + (Vk - theta) * E;
      const double Mp = std::max(M, 1e-14);
      const double s2 = Vk * xi2 * E * (1.0 - E) / kappa + qe_var_const * ((1.0 - E) * (1.0 - E));
      const double psi = s2 / (Mp * Mp);
      double Vn;
      if (psi <= 1.5) {
        const double psip = std::max(psi, 1e-14);
        const double b2 = 2.0 / psip - 1.0 + std::sqrt(2.0 / psip) * std::sqrt(2.0 / psip - 1.0);
        const double b2p = std::max(b2, 1e-14);
        const double a = Mp / (1.0 + b2p);
        const double root = std::sqrt(b2p) + Z1;
        Vn = positive_part(a * (root * root));
      } else {
        const double pi = (psi - 1.0) / (psi + 1.0);
        const double pip = std::min(pi, 0.99999999999999);  // NaN stays NaN
        const double u = d.u[e];
        if (u <= pip) {
          Vn = 0.0;
        } else {
          const double beta = 2.0 / ((psi + 1.0) * Mp);
          Vn = positive_part(std::log((1.0 - pip) / std::max(1.0 - u, 1e-14)) / beta);
        }
      }
      const double w = positive_part(c.K3 * Vk + c.K3 * Vn);
      b.V[row + to] = Vn;
      b.S[row + to] = Sk * std::exp(c.mu * dt + c.K0 + c.K1 * Vk + c.K2 * Vn + std::sqrt(w) * Z2);
    }
  }
}

}  // namespace

// Steps `rows` rows from column `start` by `steps` steps using the draws `d`
// (`log_sum`: one double per row of working storage, Black-Scholes only).
void step_paths(StepConstants const& c, PathBlock const& b, Index rows, Index start,
                Index steps, StepDraws const& d, double* log_sum) {
  if (c.model == 1) {
    black_scholes_steps(c, b, rows, start, steps, d, log_sum);
  } else if (c.model == 4) {
    qe_steps(c, b, rows, start, steps, d);
  } else {
    euler_milstein_steps(c, b, rows, start, steps, d);
  }
}

namespace {

// The Heston correlation: present (else `missing_message`), one number, finite
// and in [-1, 1]. The simulator and the estimator word a missing rho apart.
double heston_rho(Rcpp::Nullable<double> const& rho, const char* missing_message) {
  if (rho.isNull()) Rcpp::stop(missing_message);
  // Only a coercion can raise an R error (a warning under options(warn = 2)).
  const SEXP x = rho.get();
  const double value = TYPEOF(x) == REALSXP
                           ? Rcpp::as<double>(x)
                           : without_longjmp([x]() { return Rcpp::as<double>(x); });
  if (!R_finite(value) || value < -1.0 || value > 1.0) {
    Rcpp::stop("rho must be finite and in [-1,1]");
  }
  return value;
}

// The matrix library's 32-bit limit on element counts, with its message.
void check_elements(Index count) {
  if (count > 0xffffffffu) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
  }
}

}  // namespace

// The machine's physical memory in bytes, or 0 where the platform does not say.
Index physical_memory() {
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) return static_cast<Index>(pages) * static_cast<Index>(page_size);
#endif
  return 0;
}

// Every matrix and block of draws of a simulate_AMS call, checked before the
// first is allocated: the paths S (and V), the normals and the QE uniforms
// within the 32-bit element count, the column count within R's int
// dimensions. Together beyond the physical memory they fail as an allocation
// would, before filling them makes the system kill the process instead.
void check_path_sizes(int model, Index rows, Index steps) {
  const Index paths = rows * (steps + 1);
  const Index normals = (model == 1 ? 1 : 2) * rows * steps;
  const Index uniforms = (model == 4) ? rows * steps : 0;
  const Index widest = static_cast<Index>(std::numeric_limits<int>::max());
  check_elements(steps + 1 <= widest ? paths : ~Index(0));  // wider counts as too large
  check_elements(normals);
  check_elements(uniforms);
  const Index bytes = sizeof(double) * ((model == 1 ? 1 : 2) * paths + normals + uniforms);
  const Index memory = physical_memory();
  if (memory > 0 && bytes > memory) throw std::bad_alloc();
}

namespace {

SEXP allocate_matrix(void* dims) {
  const int* d = static_cast<const int*>(dims);
  return Rf_allocMatrix(REALSXP, d[0], d[1]);
}

SEXP allocation_failed(SEXP, void*) { return R_NilValue; }

}  // namespace

// An uninitialised R numeric matrix. R's own allocation error would jump over
// the C++ frames (and the random-number scope); it becomes std::bad_alloc.
Rcpp::NumericMatrix r_matrix(int rows, int cols) {
  int dims[2] = {rows, cols};
  SEXP x = R_tryCatchError(allocate_matrix, dims, allocation_failed, nullptr);
  if (x == R_NilValue) throw std::bad_alloc();
  return Rcpp::NumericMatrix(x);
}

// A block of paths: the step draws, then the bridge uniforms, then the steps.
// Drawn in place, the normals go straight into the columns their steps fill
// (the price normals into S, the variance normals into V), each read once
// before the step overwrites its element.
void simulate_block(StepConstants const& c, PathBlock const& b, double* U, Index rows,
                    Index steps, FastStream* stream, bool poll, BlockDraws* kept,
                    BlockHooks const& hooks) {
  const bool heston = (c.model != 1);
  std::vector<double> log_sum(heston ? 0 : rows);
  std::vector<double> in_place_uniforms;
  StepDraws d;
  if (kept) {
    kept->z1.resize(rows * steps);
    kept->z2.resize(heston ? rows * steps : 0);
    kept->u.resize(c.model == 4 ? rows * steps : 0);
    d = StepDraws{kept->z1.data(), heston ? kept->z2.data() : nullptr, kept->u.data()};
  } else {
    in_place_uniforms.resize(c.model == 4 ? rows * steps : 0);
    d = StepDraws{b.S + rows, heston ? b.V + rows : nullptr, in_place_uniforms.data()};
  }
  if (hooks.draw) {
    hooks.draw(d, rows, steps, stream, poll, hooks.data);
  } else {
    draw_steps_from(stream, c.model, rows, steps, d, poll);
  }
  if (U) {
    for (Index k = 0; k < steps; ++k) {
      if (poll) Rcpp::checkUserInterrupt();
      for (Index i = 0; i < rows; ++i) {
        U[i * b.row_step + (k + 1) * b.col_step] = stream ? stream->uniform() : Rf_runif(0.0, 1.0);
      }
    }
  }
  if (hooks.adjust) hooks.adjust(d, rows, hooks.data);
  step_paths(c, b, rows, 0, steps, d, log_sum.data());
}

// ===== Path simulator ======================================================

Rcpp::List simulate_AMS(int model, int n, double t, int p, double r,
                        double sigma, double S0, Rcpp::Nullable<double> rho,
                        int rim, double V0) {
  RngScope rng_scope;
  if (n <= 0) Rcpp::stop("n must be > 0");
  if (p <= 0) Rcpp::stop("p must be > 0");
  if (t <= 0) Rcpp::stop("t must be > 0");
  if (rim < 0 || rim >= p) Rcpp::stop("rim must be in [0, p)");
  if (model < 1 || model > 4) Rcpp::stop("model must be in {1,2,3,4}");
  if (S0 <= 0) Rcpp::stop("S0 must be > 0");
  if (sigma < 0) Rcpp::stop("sigma must be >= 0");

  const bool heston = (model != 1);
  const double rho_value = heston ? heston_rho(rho, "rho is required for Heston models") : 0.0;
  const Index rows = static_cast<Index>(n);
  const Index steps = static_cast<Index>(p) - static_cast<Index>(rim);
  const StepConstants c = step_constants(core_model(model, S0, r, sigma, rho_value, V0), t / p);

  check_path_sizes(model, rows, steps);
  const int columns = static_cast<int>(steps + 1);
  Rcpp::NumericMatrix S = r_matrix(n, columns);
  Rcpp::NumericMatrix V = heston ? r_matrix(n, columns) : Rcpp::NumericMatrix(0, 0);
  std::fill(S.begin(), S.begin() + rows, S0);
  if (heston) std::fill(V.begin(), V.begin() + rows, V0);
  simulate_block(c, PathBlock{S.begin(), heston ? V.begin() : nullptr, 1, rows}, nullptr, rows,
                 steps, nullptr, false);

  if (model == 1) return Rcpp::List::create(Rcpp::Named("S") = S);
  if (model == 4) {
    return Rcpp::List::create(Rcpp::Named("S") = S, Rcpp::Named("V") = V,
                              Rcpp::Named("scheme") = "QE");
  }
  return Rcpp::List::create(Rcpp::Named("S") = S, Rcpp::Named("V") = V);
}

// ===== Payoff ==============================================================

arma::vec payoff(arma::Mat<double> const& paths, double K, int option) {
  if (paths.n_rows == 0 || paths.n_cols == 0) {
    Rcpp::stop("paths must have at least one row and one column");
  }
  if (!std::isfinite(K)) Rcpp::stop("K must be finite");
  if (option < 1 || option > 6) Rcpp::stop("option must be an integer in 1..6");

  const bool above = (option % 2 == 1);
  arma::uvec flags;
  if (option <= 2) {
    const auto terminal = paths.col(paths.n_cols - 1);
    flags = above ? arma::uvec(terminal > K) : arma::uvec(terminal < K);
  } else if (option <= 4) {
    const arma::vec average = arma::mean(paths, 1);
    flags = above ? arma::uvec(average > K) : arma::uvec(average < K);
  } else {
    // Running extreme formed column by column; strict comparisons never take a NaN.
    arma::vec extreme = paths.col(0);
    const arma::uword N = paths.n_rows;
    for (arma::uword c = 1; c < paths.n_cols; ++c) {
      const double* x = paths.colptr(c);
      for (arma::uword i = 0; i < N; ++i) {
        if (above ? (x[i] > extreme[i]) : (x[i] < extreme[i])) extreme[i] = x[i];
      }
    }
    flags = above ? arma::uvec(extreme > K) : arma::uvec(extreme < K);
  }
  return arma::conv_to<arma::vec>::from(flags);
}

// ===== Score ===============================================================
// A score plan holds what every column's score needs; one element's score
// comes from the column's running statistic (the price, or its running
// average, maximum or minimum, formed by the contract's watch) and, for the
// probability score, the column's constants.

ScorePlan score_plan(Index columns, int option, int funz, double strike, double r,
                     double sigma, double time, double q) {
  if (option < 1 || option > 6) Rcpp::stop("option must be in 1..6");
  if (funz != 1 && funz != 2) Rcpp::stop("funz must be 1 or 2");
  if (time <= 0) Rcpp::stop("time must be > 0");
  if (funz == 1 && sigma <= 0) Rcpp::stop("sigma must be > 0 when funz == 1");
  if (funz == 1 && strike <= 0) Rcpp::stop("strike must be > 0 when funz == 1");

  ScorePlan plan;
  plan.kind = static_cast<ScoreKind>(funz);
  plan.columns = columns;
  plan.side = (option % 2 == 1) ? 1.0 : -1.0;
  Contract grid;  // watched at every column
  grid.type = option;
  grid.strike = strike;
  grid.maturity = time;
  grid.steps = static_cast<int>(columns - 1);
  plan.watch = make_watch(grid, 1);
  if (plan.kind == ScoreKind::probability) {
    plan.tau.resize(columns);
    plan.discount.resize(columns);
    plan.den.resize(columns);
    const double step = 1.0 / (252.0 * time);
    for (Index j = 0; j < columns; ++j) {
      plan.tau[j] = static_cast<double>(columns - j) * step;
      plan.discount[j] = std::exp(plan.tau[j] * (-r));
      plan.den[j] = std::sqrt(plan.tau[j] > 0.0 ? plan.tau[j] : 0.0) * sigma;
    }
    plan.mu = (r - q) - (0.5 * sigma) * sigma;
    plan.log_strike = std::log(strike);
    for (Index j = 0; j < columns; ++j) {
      if (plan.den[j] == 0.0) Rcpp::stop("denominator is zero; adjust sigma or time/grid");
    }
  }
  return plan;
}

namespace {

// The last logarithm taken: a running maximum or minimum often stays the same
// for many columns, and log of the same value is the same value.
struct LogMemo {
  double y = std::numeric_limits<double>::quiet_NaN();
  double log_y = std::numeric_limits<double>::quiet_NaN();
};

inline double memo_log(LogMemo& memo, double y) {
  if (!(y == memo.y)) {
    memo.y = y;
    memo.log_y = std::log(y);
  }
  return memo.log_y;
}

// The score of column j from its statistic: the switch point of the score kinds.
inline double column_score(ScorePlan const& plan, double stat, Index j, LogMemo& memo) {
  if (plan.kind == ScoreKind::probability) {
    const double y = (stat < 1e-300) ? 1e-300 : stat;  // NaN stays NaN
    const double z =
        ((plan.mu * plan.tau[j] + (memo_log(memo, y) - plan.log_strike)) / plan.den[j]) *
        plan.side;
    return Rf_pnorm5(z, 0.0, 1.0, 1, 0) * plan.discount[j];
  }
  return stat * plan.side;
}

// The running state of a row through column j, advanced by its price there,
// and the statistic of that column.
inline double advance_statistic(Watch const& w, double& running, const double* S, Index j,
                                Index stride) {
  running = advance_running(w, 0.0, running, S, nullptr, nullptr, j, stride);
  return running_statistic(w, running, S[j * stride], j);
}

}  // namespace

double default_target(ScorePlan const& plan, double strike) {
  if (plan.kind == ScoreKind::conditional || plan.kind == ScoreKind::ladder) return 1.0;
  LogMemo memo;
  return column_score(plan, strike, plan.columns - 1, memo);
}

// Scores one row of prices S (and Heston variances V, else null; bridge
// uniforms U under continuous monitoring, else null) from column `from` on,
// writing the running maximum of its scores into best[from..columns-1]
// (best[0..from-1] given).
void score_row(ScorePlan const& plan, const double* S, const double* V, const double* U,
               Index from, double* best) {
  if (plan.kind == ScoreKind::conditional) {
    conditional_best_row(plan.conditional, S, V, U, from, best, plan.first_level);
    return;
  }
  if (plan.kind == ScoreKind::ladder) {
    ladder_best_row(plan, S, V, U, from, best);
    return;
  }
  double running = running_start(plan.watch.type);
  for (Index j = 0; j < from; ++j) advance_statistic(plan.watch, running, S, j, 1);
  LogMemo memo;
  for (Index j = from; j < plan.columns; ++j) {
    const double score =
        column_score(plan, advance_statistic(plan.watch, running, S, j, 1), j, memo);
    // The row maximum so far, formed as the particle score is: a NaN first
    // column stays, a later NaN never replaces it.
    if (j < plan.first_level) {
      best[j] = -std::numeric_limits<double>::infinity();
    } else {
      best[j] = (j == plan.first_level || score > best[j - 1]) ? score : best[j - 1];
    }
  }
}

Rcpp::NumericMatrix function_AMS_Cpp(Rcpp::Matrix<14, Rcpp::PreserveStorage> const& S_paths,
                                     int option, int funz, double strike,
                                     double r, double sigma, double time) {
  const int N = S_paths.nrow();
  const int C = S_paths.ncol();
  if (N < 1 || C < 1) Rcpp::stop("S_paths must be non-empty");
  const ScorePlan plan = score_plan(static_cast<Index>(C), option, funz, strike, r, sigma, time);

  Rcpp::NumericMatrix out(N, C);
  std::vector<double> running(N, running_start(option));
  for (Index j = 0; j < static_cast<Index>(C); ++j) {
    const double* x = S_paths.begin() + j * static_cast<Index>(N);
    double* score = out.begin() + j * static_cast<Index>(N);
    for (int k = 0; k < N; ++k) {
      LogMemo memo;
      // column j of row k alone: its price at x + k whatever j (stride 0)
      const double statistic = advance_statistic(plan.watch, running[k], x + k, j, 0);
      score[k] = column_score(plan, statistic, j, memo);
    }
  }
  return out;
}

// ===== Ranking =============================================================

arma::uvec stable_ranking(arma::vec const& particle_score) {
  if (particle_score.has_nan()) throw std::logic_error("sort_index(): detected NaN");
  return arma::stable_sort_index(particle_score, "ascend");
}

namespace {

// A candidate's draw and position in one key: ascending keys are the
// candidates' random order (by draw, ties by position).
inline std::uint64_t order_key(int draw, Index position) {
  return (static_cast<std::uint64_t>(draw) << 32) | static_cast<std::uint64_t>(position);
}

inline Index key_position(std::uint64_t key) { return key & 0xffffffffu; }

}  // namespace

// The first `wanted` positions of the candidates' random order, as keys in
// `keys`: all c draws are made, in position order, but only the `wanted`
// smallest keys are kept (a max-heap), and only they are sorted.
// The draws come from R's generator (stream null) or a fast stream.
void leading_candidate_order(Index c, Index wanted, std::vector<std::uint64_t>& keys,
                             FastStream* stream = nullptr) {
  keys.clear();
  for (Index d = 0; d < c; ++d) {
    const int draw = stream ? static_cast<int>(32767.0 * stream->uniform())
                            : static_cast<int>(Rf_runif(0, 32767));
    const std::uint64_t key = order_key(draw, d);
    if (keys.size() < wanted) {
      keys.push_back(key);
      if (keys.size() == wanted) std::make_heap(keys.begin(), keys.end());
    } else if (key < keys.front()) {
      std::pop_heap(keys.begin(), keys.end());
      keys.back() = key;
      std::push_heap(keys.begin(), keys.end());
    }
  }
  std::sort(keys.begin(), keys.end());
}

// ===== Splitting step ======================================================
// The population lives in place: row-major rows of prices, variances and the
// running maximum of the scores, overwritten as particles are replaced. Its
// logical order (the order a population rebuilt as [new particles; survivors]
// would have) is the previous ranking: new particle k is written into the row
// of the particle at ranking position k, which it removes, and the survivors
// keep their ranking positions.

namespace {

inline double* row_of(std::vector<double>& x, Index row, Index m) { return x.data() + row * m; }

// The first column whose running score maximum is strictly above the level:
// the first column whose score is (a NaN score never is).
inline Index branch_column(Particles const& pop, Index row, double level) {
  const double* best = pop.best.data() + row * pop.m;
  return static_cast<Index>(std::upper_bound(best, best + pop.m, level) - best);
}

}  // namespace

// Random draws a run consumed, counted as they are made.
void count_step_draws(DrawCounts& draws, int model, Index count) {
  const Index normals = (model == 1) ? count : 2 * count;
  draws.normal_pairs += normals / 2;
  draws.single_normals += normals % 2;
  if (model == 4) draws.uniforms += count;
}

// Working storage of the loop, allocated once per run.
struct Workspace {
  std::vector<double> uniforms;  // one row's QE uniforms
  double log_sum = 0.0;
  DrawCounts draws;
  bool zero_prices = false;  // a branch may start from a price that underflowed to 0
};

// New particle in row `dst`: the parent's row up to its branch column, then a
// future re-simulated from there (nothing is drawn at the last column), drawn
// from R's generator (stream null) or a fast stream. False, with nothing
// drawn, when the branch would start from a price the simulator refuses.
bool branch_particle(Particles& pop, Index parent, Index dst, double level,
                     StepConstants const& c, ScorePlan const& plan, Workspace& work,
                     FastStream* stream = nullptr) {
  const Index m = pop.m;
  const bool heston = (c.model != 1);
  const bool bridges = !pop.U.empty();
  const Index s = branch_column(pop, parent, level);
  double* S = row_of(pop.S, dst, m);
  double* V = heston ? row_of(pop.V, dst, m) : nullptr;
  double* U = bridges ? row_of(pop.U, dst, m) : nullptr;
  double* best = row_of(pop.best, dst, m);
  std::memcpy(S, row_of(pop.S, parent, m), (s + 1) * sizeof(double));
  if (heston) std::memcpy(V, row_of(pop.V, parent, m), (s + 1) * sizeof(double));
  if (bridges) std::memcpy(U, row_of(pop.U, parent, m), (s + 1) * sizeof(double));
  std::memcpy(best, row_of(pop.best, parent, m), (s + 1) * sizeof(double));
  pop.ancestor[dst] = pop.ancestor[parent];
  if (s == m - 1) {
    pop.score[dst] = pop.score[parent];  // first above the level at maturity: an exact copy
    return true;
  }
  // the simulator's own check of a start price; the extension routines let a
  // price that underflowed to 0 carry on at 0
  if (S[s] <= 0 && !(work.zero_prices && S[s] == 0)) return false;

  const Index steps = m - 1 - s;
  const StepDraws d{S + s + 1, heston ? V + s + 1 : nullptr, work.uniforms.data()};
  draw_steps_from(stream, c.model, 1, steps, d, false);
  count_step_draws(work.draws, c.model, steps);
  if (bridges) {
    draw_uniforms_from(stream, U + s + 1, steps);
    work.draws.uniforms += steps;
  }
  step_paths(c, PathBlock{S, V, m, 1}, 1, s, steps, d, &work.log_sum);
  score_row(plan, S, V, U, s + 1, best);
  pop.score[dst] = best[m - 1];
  return true;
}

void SplittingStreams::ensure_slots(Index count) {
  while (slots.size() < count) {
    slots.push_back(next_slot);
    next_slot.jump();
  }
}


// ===== Estimator ===========================================================

namespace {

// The weight after an iteration that removed `removed` of the n particles.
inline double weight_after(double w, int n, arma::uword removed) {
  const double q = static_cast<double>(n - static_cast<int>(removed)) / static_cast<double>(n);
  return w * q;
}

// A weight that has underflowed to 0, or to the smallest subnormal where
// multiplying by q > 1/2 rounds back to itself, can no longer change.
inline bool weight_stuck(double w, double next) { return next == 0.0 || next == w; }

}  // namespace

double next_weight(double w, int n, arma::uword removed, double target, long iterations) {
  const double next = weight_after(w, n, removed);
  if (weight_stuck(w, next)) {
    Rcpp::stop("target %g not reached after %d iterations: the weight underflowed to 0; "
               "target must be a level the scores can reach",
               target, iterations);
  }
  return next;
}

// Standard error that accounts for the shared ancestry of the particles:
// with Y_k the sum of x over the final particles descending from initial
// particle k, sqrt(sum_k (Y_k - price)^2 / (n (n - 1))). Without any
// iteration every Y_k is one x_k and this is the plain standard error.
double genealogical_std(arma::vec const& x, arma::uvec const& ancestor, double price) {
  const arma::uword n = x.n_elem;
  arma::vec Y(n, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) Y[ancestor[i]] += x[i];
  return family_std(Y, price);
}

double family_std(arma::vec const& Y, double price) {
  const arma::uword n = Y.n_elem;
  double sum_sq = 0.0;
  for (arma::uword k = 0; k < n; ++k) sum_sq += (Y[k] - price) * (Y[k] - price);
  return std::sqrt(sum_sq / (static_cast<double>(n) * static_cast<double>(n - 1)));
}

namespace {

// AMS's argument checks, in order; returns the Heston correlation (0 for
// Black-Scholes, which never reads it).
double validate_ams(int model, int type, int funz, int n, double t, int p,
                  double sigma, Rcpp::Nullable<double> const& rho, int rim,
                  double strike, int K) {
  if (n <= 1) Rcpp::stop("n must be > 1");
  if (K <= 0 || K >= n) Rcpp::stop("K must be in [1, n-1]");
  if (p <= 0) Rcpp::stop("p must be > 0");
  if (rim < 0 || rim >= p) Rcpp::stop("rim must satisfy 0 <= rim < p");
  if (t <= 0) Rcpp::stop("t must be > 0");
  if (strike <= 0 || !R_finite(strike)) Rcpp::stop("strike must be finite and > 0");
  if (funz == 1 && (sigma <= 0 || !R_finite(sigma))) {
    Rcpp::stop("sigma must be finite and > 0 when funz==1");
  }
  if (model < 1 || model > 4) Rcpp::stop("model must be in {1,2,3,4}");
  if (type < 1 || type > 6) Rcpp::stop("type must be in {1..6}");
  return model != 1 ? heston_rho(rho, "rho is required for Heston models (2..4)") : 0.0;
}

// Row-major copy of a column-major n x m matrix.
void rows_from_matrix(const double* x, Index n, Index m, std::vector<double>& out) {
  out.resize(n * m);
  for (Index j = 0; j < m; ++j) {
    for (Index i = 0; i < n; ++i) out[i * m + j] = x[j * n + i];
  }
}

// The ranking positions from `first` on whose particle score is at or below
// the level, counted from 0: the number of particles the step removes.
Index removed_count(Particles const& pop, std::vector<Index> const& ranking, Index first,
                    double level) {
  const auto at_or_below = std::partition_point(
      ranking.begin() + first, ranking.end(),
      [&pop, level](Index row) { return !(pop.score[row] > level); });
  return static_cast<Index>(at_or_below - ranking.begin());
}

// Each final particle's payoff and discount factor, in logical order: by
// payoff() at maturity (the core estimator), or by the contract's watch
// read along each particle's row, discounted from the payment time (for the
// six grid digitals the same payoffs as payoff()'s, without a transposed
// copy of the population).
void final_values(Particles const& pop, std::vector<Index> const& logical,
                  SplittingArgs const& a, arma::vec& pay, arma::vec& discount) {
  const Index n = pop.n, m = pop.m;
  const double d = std::exp((-a.r) * a.t);
  discount.set_size(n);
  discount.fill(d);
  if (!a.watch) {
    arma::mat S(n, m);
    double* out_S = S.memptr();
    for (Index i = 0; i < n; ++i) {
      const double* row = pop.S.data() + logical[i] * m;
      for (Index j = 0; j < m; ++j) out_S[j * n + i] = row[j];
    }
    pay = payoff(S, a.strike, a.type);
    return;
  }
  pay.set_size(n);
  const double sigma2 = a.sigma * a.sigma;
  for (Index i = 0; i < n; ++i) {
    const Index row = logical[i];
    const PathOutcome o =
        watch_path(*a.watch, sigma2, pop.S_row(row), pop.V_row(row), pop.U_row(row), 1);
    pay[i] = o.pays ? 1.0 : 0.0;
    if (a.watch->at_hit) discount[i] = std::exp((-a.r) * o.time);
  }
}

// The sensitivities from the final population: the weighted payoffs x times
// each path's likelihood-ratio scores (the rate's with the discount's part),
// with the same genealogical standard errors as the price.
void final_sensitivities(Particles const& pop, std::vector<Index> const& logical,
                         arma::vec const& x, arma::uvec const& ancestor, SplittingArgs const& a,
                         SplittingResult& out) {
  const Index n = pop.n;
  const Watch& w = a.sensitivity->watch;
  const double sigma2 = a.sigma * a.sigma;
  arma::mat xs(n, 4, arma::fill::zeros);
  for (Index i = 0; i < n; ++i) {
    if (!(x[i] > 0.0)) continue;
    const Index row = logical[i];
    const double* S = pop.S_row(row);
    const double* V = pop.V_row(row);
    const double* U = pop.U_row(row);
    const PathOutcome o = watch_path(w, sigma2, S, V, U, 1);
    const PathScores s = path_scores(*a.sensitivity, S, V, U, 1, o.settled);
    xs(i, 0) = x[i] * s.delta;
    xs(i, 1) = x[i] * s.gamma;
    xs(i, 2) = x[i] * s.volatility;
    xs(i, 3) = x[i] * s.rate - x[i] * o.time;
  }
  for (int k = 0; k < 4; ++k) {
    const arma::vec v = xs.col(k);
    out.sensitivity[k] = arma::mean(v);
    out.sensitivity_std[k] = genealogical_std(v, ancestor, out.sensitivity[k]);
  }
}

// The final estimate from the population in logical order.
SplittingResult final_estimate(Particles const& pop, std::vector<Index> const& logical,
                               double w, SplittingArgs const& a) {
  const Index n = pop.n;
  arma::vec pay, d;
  final_values(pop, logical, a, pay, d);
  arma::vec x(n);
  arma::uvec ancestor(n);
  std::vector<char> seen(n, 0);
  SplittingResult out;
  for (Index i = 0; i < n; ++i) {
    x[i] = (pay[i] * w) * d[i];
    if (pay[i] > 0.0) ++out.hits;
    ancestor[i] = static_cast<arma::uword>(pop.ancestor[logical[i]]);
    if (!seen[ancestor[i]]) {
      seen[ancestor[i]] = 1;
      ++out.families;
    }
  }
  out.price = arma::mean(x);
  out.std = genealogical_std(x, ancestor, out.price);
  if (a.sensitivity) final_sensitivities(pop, logical, x, ancestor, a, out);
  return out;
}

void add_draws(DrawCounts& into, DrawCounts const& more) {
  into.normal_pairs += more.normal_pairs;
  into.single_normals += more.single_normals;
  into.uniforms += more.uniforms;
  into.order_uniforms += more.order_uniforms;
}

// The branches of one iteration from fast streams, new particle k on slot k's
// stream: their parents are candidates and their rows removed particles, so
// no branch reads a row that another writes, and each slot's draws depend on
// its own branches only.
template <typename Parent>
void branch_in_parallel(Particles& pop, std::vector<Index> const& ranking, Index removed,
                        double level, StepConstants const& c, ScorePlan const& plan,
                        SplittingStreams& streams, std::vector<Workspace>& workers,
                        Parent parent_of) {
  streams.ensure_slots(removed);
  std::vector<Index> parents(removed);
  for (Index k = 0; k < removed; ++k) parents[k] = parent_of(k);
  std::vector<char> refused(removed, 0);
  parallel_for(removed, streams.threads, [&](Index k, int thread) {
    if (!branch_particle(pop, parents[k], ranking[k], level, c, plan, workers[thread],
                         &streams.slots[k])) {
      refused[k] = 1;
    }
  });
  for (Index k = 0; k < removed; ++k) {
    if (refused[k]) Rcpp::stop("S0 must be > 0");
  }
}

}  // namespace

// The splitting loop on an initial population in place. Per iteration the
// work is in the new particles: their rows are copied, re-simulated and
// scored from the branch column on, and merged into the ranking; the
// survivors' rows, scores and order are left as they are.
SplittingResult splitting_loop(Particles& pop, SplittingArgs const& a, ScorePlan const& plan,
                              StepConstants const& c) {
  const Index n = pop.n, m = pop.m;
  const Index least = static_cast<Index>(a.removals);  // removed per iteration at least

  Workspace work;
  work.uniforms.resize(c.model == 4 ? m : 0);
  work.zero_prices = a.report_underflow;
  std::vector<Workspace> workers(a.streams ? static_cast<std::size_t>(a.streams->threads) : 0,
                                 work);

  // Initial ranking; logical order is the row order.
  std::vector<Index> ranking(n), logical(n), merged(n), head(n), fresh(n);
  {
    arma::vec ps(n);
    for (Index i = 0; i < n; ++i) ps[i] = pop.score[i];
    const arma::uvec order = stable_ranking(ps);
    for (Index i = 0; i < n; ++i) {
      ranking[i] = order[i];
      logical[i] = i;
    }
  }
  std::vector<std::uint64_t> keys;
  keys.reserve(n);
  Index unsorted = n;  // logical positions before this one are not in score order

  double level = pop.score[ranking[least - 1]];
  double w = 1.0;
  long iterations = 0;
  bool extinct = false, underflow = false;
  while (a.target > level) {
    Rcpp::checkUserInterrupt();
    const Index removed = removed_count(pop, ranking, least, level);
    if (a.ladder) ladder_removed(*a.ladder, pop, ranking.data(), removed, w);
    const Index cands = n - removed;
    if (cands == 0) {
      w = 0.0;  // no particle lies above the level: the event was not reached
      extinct = true;
      break;
    }

    // Candidates in ascending logical position: the leading new particles
    // above the level, then the tail of the survivors (in score order).
    Index h = 0;
    for (Index i = 0; i < unsorted; ++i) {
      if (pop.score[logical[i]] > level) head[h++] = logical[i];
    }
    const Index tail = static_cast<Index>(
        std::partition_point(logical.begin() + unsorted, logical.end(),
                             [&pop, level](Index row) { return !(pop.score[row] > level); }) -
        logical.begin());
    auto candidate = [&](Index position) {
      return position < h ? head[position] : logical[tail + (position - h)];
    };

    // New particle k branches from the candidate at position k mod c of the
    // random order, and replaces the particle at ranking position k.
    leading_candidate_order(cands, std::min(removed, cands), keys,
                            a.streams ? &a.streams->order : nullptr);
    work.draws.order_uniforms += cands;
    if (!a.streams) {
      for (Index k = 0; k < removed; ++k) {
        const Index parent = candidate(key_position(keys[k % cands]));
        if (!branch_particle(pop, parent, ranking[k], level, c, plan, work, nullptr)) {
          Rcpp::stop("S0 must be > 0");
        }
      }
    } else {
      branch_in_parallel(pop, ranking, removed, level, c, plan, *a.streams, workers,
                         [&](Index k) { return candidate(key_position(keys[k % cands])); });
    }

    // New ranking: the new particles sorted by score (ties in k order)
    // merged before equal survivors, which keep their order.
    for (Index k = 0; k < removed; ++k) fresh[k] = k;
    std::sort(fresh.begin(), fresh.begin() + removed, [&](Index x, Index y) {
      const double sx = pop.score[ranking[x]], sy = pop.score[ranking[y]];
      return sx < sy || (sx == sy && x < y);
    });
    for (Index k = 0; k < removed; ++k) fresh[k] = ranking[fresh[k]];
    std::merge(fresh.begin(), fresh.begin() + removed, ranking.begin() + removed, ranking.end(),
               merged.begin(),
               [&pop](Index x, Index y) { return pop.score[x] < pop.score[y]; });
    std::swap(logical, ranking);  // the old ranking is the new logical order
    std::swap(ranking, merged);
    unsorted = removed;

    ++iterations;
    if (a.report_underflow && weight_stuck(w, weight_after(w, a.n, removed))) {
      underflow = true;
      w = 0.0;
      break;
    }
    w = next_weight(w, a.n, removed, a.target, iterations);
    level = pop.score[ranking[least - 1]];
  }

  SplittingResult out = final_estimate(pop, logical, w, a);
  if (a.ladder) ladder_final(*a.ladder, pop, logical, w);
  out.iterations = iterations;
  out.extinct = extinct;
  out.underflow = underflow;
  out.draws = work.draws;
  for (Workspace const& worker : workers) add_draws(out.draws, worker.draws);
  return out;
}

// The initial population of the estimator, simulated by simulate_AMS (with
// its argument checks) and laid out row by row; not yet scored.
Particles initial_particles(SplittingArgs const& a, Rcpp::Nullable<double> const& rho) {
  const Index n = static_cast<Index>(a.n);
  const Index m = static_cast<Index>(a.p) - static_cast<Index>(a.rim) + 1;
  Particles pop;
  pop.n = n;
  pop.m = m;
  Rcpp::List init = simulate_AMS(a.model, a.n, a.t, a.p, a.r, a.sigma, a.S0, rho, a.rim, a.V0);
  Rcpp::NumericMatrix S = init["S"];
  if (static_cast<Index>(S.ncol()) != m) {
    Rcpp::stop("simulate_AMS returned unexpected number of columns");
  }
  rows_from_matrix(S.begin(), n, m, pop.S);
  if (a.model != 1) {
    rows_from_matrix(Rcpp::as<Rcpp::NumericMatrix>(init["V"]).begin(), n, m, pop.V);
  }
  pop.ancestor.resize(n);
  for (Index i = 0; i < n; ++i) pop.ancestor[i] = i;
  return pop;
}

void score_particles(Particles& pop, ScorePlan const& plan, int threads) {
  const Index n = pop.n, m = pop.m;
  pop.best.resize(n * m);
  pop.score.resize(n);
  parallel_for(n, threads, [&](Index i, int) {
    score_row(plan, pop.S_row(i), pop.V_row(i), pop.U_row(i), 0, pop.best.data() + i * m);
    pop.score[i] = pop.best[i * m + m - 1];
  });
}

namespace {

// The estimator from its initial population and score plan.
SplittingResult splitting_from(Particles& pop, SplittingArgs const& a, ScorePlan const& plan,
                               double rho_value) {
  score_particles(pop, plan);
  const ModelParams model = core_model(a.model, a.S0, a.r, a.sigma, rho_value, a.V0);
  const StepConstants c = step_constants(model, a.t / a.p);
  SplittingResult out = splitting_loop(pop, a, plan, c);
  // the initial population's draws: one simulate_AMS call for n paths
  const Index steps = static_cast<Index>(a.p) - static_cast<Index>(a.rim);
  count_step_draws(out.draws, a.model, steps * static_cast<Index>(a.n));
  return out;
}

}  // namespace

SplittingResult ams_estimate(SplittingArgs const& a, Rcpp::Nullable<double> const& rho) {
  const double rho_value =
      validate_ams(a.model, a.type, a.funz, a.n, a.t, a.p, a.sigma, rho, a.rim, a.strike,
                   a.removals);
  Particles pop = initial_particles(a, rho);
  const ScorePlan plan = score_plan(pop.m, a.type, a.funz, a.strike, a.r, a.sigma, a.t);
  return splitting_from(pop, a, plan, rho_value);
}

Rcpp::List AMS(int model, int type, int funz, int n, double t, int p,
               double r, double sigma, double S0, Rcpp::Nullable<double> rho,
               int rim, double V0, double target, double strike, int K) {
  RngScope rng_scope;
  const SplittingArgs a{model, type, funz, n, t, p, r, sigma, S0, rim, V0, target, strike, K};
  const SplittingResult est = ams_estimate(a, rho);
  return Rcpp::List::create(Rcpp::Named("price") = est.price, Rcpp::Named("std") = est.std);
}
