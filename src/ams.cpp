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

}  // namespace

void draw_normals(double* first, Index first_count, double* second, Index second_count) {
  draw_normals(first, first_count, second, second_count, false);
}

void draw_uniforms(double* out, Index count) { draw_uniforms(out, count, false); }

void draw_steps(int model, Index rows, Index steps, StepDraws const& d, bool poll) {
  const Index count = rows * steps;
  if (model == 1) {
    draw_normals(d.z1, count, nullptr, 0, poll);
    return;
  }
  draw_normals(d.z1, count, d.z2, count, poll);
  if (model == 4) draw_uniforms(d.u, count, poll);
}

ModelParams core_model(int model, double S0, double r, double sigma, double rho, double V0) {
  ModelParams m;
  m.model = model;
  m.S0 = S0;
  m.r = r;
  m.q = 0.0;
  m.sigma = sigma;
  m.V0 = V0;
  m.rho = rho;
  m.kappa = core_kappa;
  m.theta = core_theta;
  m.xi = core_xi;
  return m;
}

StepConstants step_constants(ModelParams const& m, double dt) {
  StepConstants c;
  const double rho = m.rho, kappa = m.kappa, theta = m.theta, xi = m.xi;
  c.model = m.model;
  c.dt = dt;
  c.r = m.r;
  c.mu = m.r - m.q;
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

StepConstants step_constants(int model, double dt, double r, double sigma, double rho) {
  return step_constants(core_model(model, 0.0, r, sigma, rho, 0.0), dt);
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

SEXP allocate_matrix(void* dims) {
  const int* d = static_cast<const int*>(dims);
  return Rf_allocMatrix(REALSXP, d[0], d[1]);
}

SEXP allocation_failed(SEXP, void*) { return R_NilValue; }

// An uninitialised R numeric matrix. R's own allocation error would jump over
// the C++ frames (and the random-number scope); it becomes std::bad_alloc.
Rcpp::NumericMatrix r_matrix(int rows, int cols) {
  int dims[2] = {rows, cols};
  SEXP x = R_tryCatchError(allocate_matrix, dims, allocation_failed, nullptr);
  if (x == R_NilValue) throw std::bad_alloc();
  return Rcpp::NumericMatrix(x);
}

}  // namespace

// Simulates `rows` paths of `steps` steps into column-major price (and
// variance) memory whose column 0 is set: the normals are drawn straight into
// the columns their steps fill (the price normals into S, the variance
// normals into V), and each is read once before its element is overwritten
// by the step. With c.poll, a user interrupt is answered throughout.
void simulate_columns(StepConstants const& c, Index rows, Index steps, double* S, double* V) {
  const bool heston = (c.model != 1);
  std::vector<double> log_sum(heston ? 0 : rows);
  std::vector<double> uniforms(c.model == 4 ? rows * steps : 0);
  const StepDraws d{S + rows, heston ? V + rows : nullptr, uniforms.data()};
  draw_steps(c.model, rows, steps, d, c.poll);
  step_paths(c, PathBlock{S, heston ? V : nullptr, 1, rows}, rows, 0, steps, d, log_sum.data());
}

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
  const StepConstants c = step_constants(model, t / p, r, sigma, rho_value);

  check_path_sizes(model, rows, steps);
  const int columns = static_cast<int>(steps + 1);
  Rcpp::NumericMatrix S = r_matrix(n, columns);
  Rcpp::NumericMatrix V = heston ? r_matrix(n, columns) : Rcpp::NumericMatrix(0, 0);
  std::fill(S.begin(), S.begin() + rows, S0);
  if (heston) std::fill(V.begin(), V.begin() + rows, V0);
  simulate_columns(c, rows, steps, S.begin(), heston ? V.begin() : nullptr);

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
  grid.t = time;
  grid.p = static_cast<int>(columns - 1);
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
      score[k] = column_score(plan, advance_statistic(plan.watch, running[k], x + k, j, 0), j, memo);
    }
  }
  return out;
}

// ===== Conditional score ===================================================
// The probability of paying out given the state at a grid time.
//
// Column j of a path started at grid index rim is grid index rim + j, with
// L_j = p - rim - j steps of dt = t / p still to come (tau_j = L_j dt). The
// score of a row at column j is the probability, not discounted, that the
// payoff is 1 given the price, the Heston variance and the running state
// at column j, for a price drifting at mu = r - q:
//  - terminal: the digital probability Phi(+-d2) over tau_j (exact under
//    Black-Scholes);
//  - maximum above / minimum below: 1 once the running extreme is strictly
//    beyond the strike, else the probability that the continuous path
//    crosses, within tau_j, the strike; under discrete monitoring the strike
//    shifted by exp(+-0.5826 sigma sqrt(dt)), the continuity correction that
//    makes the continuous crossing probability stand for monitoring at the
//    L_j remaining grid dates;
//  - maximum below / minimum above (no-touch): 0 once crossed, else one minus
//    that crossing probability;
//  - range: 0 once out, else the probability of staying inside the strip
//    (under discrete monitoring widened by the same correction);
//  - average: the sum F of the L_j prices still to come, given the current
//    price, taken as log-normal with F's exact first two moments under
//    Black-Scholes (moment matching); the payoff needs F beyond
//    C * strike - (running sum), C the number of columns.
// Under Heston the variance sigma^2 of these formulas is the expected average
// variance over the remaining time given the current V,
// theta + (V - theta) (1 - exp(-kappa tau)) / (kappa tau); the correlation is
// left out. At the last column the score is the payoff itself, 1 or 0, so
// with target 1 the final population's event {score = 1} contains the
// payoff's. The score only orders paths: its approximations change the
// estimator's variance, never its expectation.

namespace {

// Broadie-Glasserman-Kou constant: -zeta(1/2) / sqrt(2 pi).
const double monitoring_shift = 0.5826;
// Terms of the power series in the one-step variance that gives the second
// moment of a Heston remaining sum (truncation error below
// (v tau)^13 / 13! relative).
const int average_series_terms = 12;

// The moments of the remaining sum, from the last column back: with L steps
// left, F_L = e^{X_1} (1 + F'_{L-1}), the one-step log-return X_1 independent
// of F', so E[F_L] = a (1 + E[F']) and E[F_L^2] = a^2 b (1 + 2 E[F'] + E[F'^2])
// with a = e^{mu dt}, b = e^{sigma^2 dt}. Kept as excess over E[F]^2 (no
// cancellation), and for Heston as a power series in beta = sigma^2 dt.
void average_moments(ConditionalScore& cs) {
  const Index C = cs.columns;
  const int N = average_series_terms;
  const double a = std::exp(cs.mu * cs.dt);
  const double a2 = a * a;
  const double b1 = std::expm1(cs.sigma2 * cs.dt);
  cs.log_mean.assign(C, 0.0);
  cs.log_var.assign(C, 0.0);
  if (cs.heston) cs.series.assign(C * N, 0.0);
  std::vector<double> factorial(N + 1, 1.0), next(N + 1), prev(N + 1, 0.0);
  for (int i = 1; i <= N; ++i) factorial[i] = factorial[i - 1] * i;
  double m1 = 0.0, excess = 0.0;  // E[F'], E[F'^2] - E[F']^2
  for (Index L = 1; L < C; ++L) {
    const Index j = C - 1 - L;
    const double m2 = excess + m1 * m1;
    excess = a2 * (b1 * (1.0 + 2.0 * m1 + m2) + excess);
    if (cs.heston) {
      // prev[n]: coefficient of beta^n in E[F'^2]; prev[0] = E[F']^2.
      const double g0 = (1.0 + m1) * (1.0 + m1);
      for (int n = 1; n <= N; ++n) {
        double sum = g0 / factorial[n];
        for (int i = 0; i < n; ++i) sum += prev[n - i] / factorial[i];
        next[n] = a2 * sum;
      }
    }
    m1 = a * (1.0 + m1);
    next[0] = m1 * m1;
    cs.log_mean[j] = std::log(m1);
    cs.log_var[j] = std::log1p(excess / (m1 * m1));
    if (cs.heston) {
      for (int n = 1; n <= N; ++n) cs.series[j * N + (n - 1)] = next[n] / next[0];
      prev = next;
    }
  }
}

// The same moments on a simulation grid finer than the monitoring grid
// (Black-Scholes): the sums of the prices at the remaining monitoring dates,
// every `every` columns apart, seen from column j, which is delta before the
// next of them. With L monitoring dates left, F = e^{X_delta} (1 + F'_{L-1}),
// F' the sum at the monitoring spacing from there on.
void average_moments_between_dates(ConditionalScore& cs) {
  const Index C = cs.columns, every = cs.watch.every;
  const Index dates = cs.watch.monitored - 1;
  const double dt_mon = cs.dt * static_cast<double>(every);
  const double a = std::exp(cs.mu * dt_mon), a2 = a * a, b1 = std::expm1(cs.sigma2 * dt_mon);
  std::vector<double> m1(dates + 1, 0.0), ex(dates + 1, 0.0);
  for (Index L = 1; L <= dates; ++L) {
    const double m2 = ex[L - 1] + m1[L - 1] * m1[L - 1];
    ex[L] = a2 * (b1 * (1.0 + 2.0 * m1[L - 1] + m2) + ex[L - 1]);
    m1[L] = a * (1.0 + m1[L - 1]);
  }
  cs.log_mean.assign(C, 0.0);
  cs.log_var.assign(C, 0.0);
  for (Index j = 0; j + 1 < C; ++j) {
    const Index next = (j / every + 1) * every;
    const Index left = (C - 1 - next) / every;  // monitoring dates after the next one
    const double delta = static_cast<double>(next - j) * cs.dt;
    const double ad = std::exp(cs.mu * delta), bd = std::expm1(cs.sigma2 * delta);
    const double m2 = ex[left] + m1[left] * m1[left];
    const double mean = ad * (1.0 + m1[left]);
    const double excess = ad * ad * (bd * (1.0 + 2.0 * m1[left] + m2) + ex[left]);
    cs.log_mean[j] = std::log(mean);
    cs.log_var[j] = std::log1p(excess / (mean * mean));
  }
}

}  // namespace

ConditionalScore conditional_score_setup(ModelParams const& m, Contract const& k) {
  ConditionalScore cs;
  cs.option = k.type;
  cs.heston = (m.model != 1);
  cs.watch = make_watch(k, m.model);
  cs.sigma2_bs = m.sigma * m.sigma;
  cs.columns = static_cast<Index>(k.p - k.rim + 1);
  cs.strike = k.strike;
  cs.log_strike = std::log(k.strike);
  cs.log_upper = (k.type == 9) ? std::log(k.upper) : 0.0;
  cs.mu = m.r - m.q;
  cs.sigma2 = m.sigma * m.sigma;
  cs.dt = k.t / k.p;
  cs.kappa = m.kappa;
  cs.theta = m.theta;
  cs.shift_factor = k.continuous ? 0.0 : monitoring_shift;
  // the continuity correction takes the monitoring step
  cs.shift = cs.shift_factor * std::sqrt(cs.sigma2 * (cs.dt * static_cast<double>(k.every)));
  cs.tau.resize(cs.columns);
  cs.sd.resize(cs.columns);
  if (cs.heston) cs.var_weight.assign(cs.columns, 1.0);
  for (Index j = 0; j < cs.columns; ++j) {
    cs.tau[j] = static_cast<double>(k.p - k.rim - static_cast<int>(j)) * cs.dt;
    cs.sd[j] = std::sqrt(cs.sigma2 * cs.tau[j]);
    if (cs.heston && cs.tau[j] > 0.0) {
      cs.var_weight[j] = -std::expm1(-cs.kappa * cs.tau[j]) / (cs.kappa * cs.tau[j]);
    }
  }
  if (k.type == 3 || k.type == 4) {
    if (k.every == 1) {
      average_moments(cs);
    } else {
      average_moments_between_dates(cs);
    }
  }
  return cs;
}

namespace {

// Probability that a log-price with drift nu and variance v per unit time,
// now b > 0 below a barrier, reaches it within tau (sd = sqrt(v tau)).
double crossing_probability(double b, double nu, double v, double sd, double tau) {
  if (!(b < std::numeric_limits<double>::infinity())) return 0.0;
  const double direct = normal_cdf((-b + nu * tau) / sd);
  // exp(2 nu b / v) Phi(...); formed in logs where the factor would overflow
  const double exponent = 2.0 * nu * b / v;
  const double z = (-b - nu * tau) / sd;
  const double reflected = exponent < 700.0
                               ? std::exp(exponent) * normal_cdf(z)
                               : std::exp(exponent + Rf_pnorm5(z, 0.0, 1.0, 1, 1));
  return std::min(direct + reflected, 1.0);
}

// Score at column j of a row whose price is x, Heston variance variance_now
// and running state (through column j) running.
double conditional_score_at(ConditionalScore const& cs, Index j, double x,
                            double variance_now, double running) {
  const bool above = (cs.option % 2 == 1);
  const bool last = (j + 1 == cs.columns);
  const double tau = cs.tau[j];
  // (the expected variance is never below min(theta, V); rounding aside)
  const double v = cs.heston
                       ? std::max(cs.theta + (variance_now - cs.theta) * cs.var_weight[j], 1e-300)
                       : cs.sigma2;
  const double sd = cs.heston ? std::sqrt(v * tau) : cs.sd[j];
  const double shift =
      cs.heston ? cs.shift_factor * std::sqrt(v * cs.dt) : cs.shift;
  switch (cs.option) {
    case 1:
    case 2: {
      if (last) return (above ? x > cs.strike : x < cs.strike) ? 1.0 : 0.0;
      const double z = (std::log(x) - cs.log_strike + (cs.mu - 0.5 * v) * tau) / sd;
      return normal_cdf(above ? z : -z);
    }
    case 3:
    case 4: {
      const double C = static_cast<double>(cs.watch.monitored);
      if (last) return (above ? running / C > cs.strike : running / C < cs.strike) ? 1.0 : 0.0;
      const double gap = C * cs.strike - running;  // what the remaining sum must beat
      if (!(gap > 0.0)) return above ? 1.0 : 0.0;
      double log_var;
      if (cs.heston) {
        const int N = average_series_terms;
        const double beta = v * cs.dt;
        const double* e = &cs.series[j * N];
        double poly = e[N - 1];
        for (int n = N - 2; n >= 0; --n) poly = e[n] + beta * poly;
        log_var = std::log1p(beta * poly);
      } else {
        log_var = cs.log_var[j];
      }
      const double z = (std::log(x / gap) + cs.log_mean[j] - 0.5 * log_var) / std::sqrt(log_var);
      return normal_cdf(above ? z : -z);
    }
    case 5: {
      if (running > cs.strike) return 1.0;
      if (last) return 0.0;
      const double b = cs.log_strike + shift - std::log(x);
      return crossing_probability(b, cs.mu - 0.5 * v, v, sd, tau);
    }
    case 6: {
      if (running < cs.strike) return 1.0;
      if (last) return 0.0;
      const double b = std::log(x) - (cs.log_strike - shift);
      return crossing_probability(b, -(cs.mu - 0.5 * v), v, sd, tau);
    }
    case 7: {
      if (!(running < cs.strike)) return 0.0;
      if (last) return 1.0;
      const double b = cs.log_strike + shift - std::log(x);
      return 1.0 - crossing_probability(b, cs.mu - 0.5 * v, v, sd, tau);
    }
    case 8: {
      if (!(running > cs.strike)) return 0.0;
      if (last) return 1.0;
      const double b = std::log(x) - (cs.log_strike - shift);
      return 1.0 - crossing_probability(b, -(cs.mu - 0.5 * v), v, sd, tau);
    }
    default: {
      if (running != 0.0) return 0.0;
      if (last) return 1.0;
      const double lo = cs.log_strike - shift, hi = cs.log_upper + shift;
      return strip_survival(std::log(x) - lo, hi - lo, cs.mu - 0.5 * v, v, tau);
    }
  }
}

// An upper bound of the score conditional_score_at gives at column j, far
// cheaper than the score where it is not simply 1: every score is a
// probability, at most 1, and for the terminal and one-touch digitals away
// from their strike the normal tail's Mills bound Phi(-y) <= phi(y) / y
// bounds it by one exponential (for the one-touch's reflected term with the
// identity exp(2 nu b / v) phi(x2) = phi(x1)). The bound is widened by a
// relative 1e-9, above the rounding of both sides, and kept at least 1e-300,
// above what the scores' tails round to when the bound underflows.
double conditional_score_bound(ConditionalScore const& cs, Index j, double x,
                               double variance_now, double running) {
  const bool last = (j + 1 == cs.columns);
  if (last) return 1.0;
  const double tau = cs.tau[j];
  const double v = cs.heston
                       ? std::max(cs.theta + (variance_now - cs.theta) * cs.var_weight[j], 1e-300)
                       : cs.sigma2;
  const double sd = cs.heston ? std::sqrt(v * tau) : cs.sd[j];
  const double shift = cs.heston ? cs.shift_factor * std::sqrt(v * cs.dt) : cs.shift;
  const double inv_sqrt_2pi = 0.39894228040143267794;
  auto mills = [&](double density_at, double first, double second) {
    const double bound = density_at * (1.0 / first + (second > 0.0 ? 1.0 / second : 0.0));
    return std::max(bound * (1.0 + 1e-9), 1e-300);
  };
  switch (cs.option) {
    case 1:
    case 2: {
      const double z = (std::log(x) - cs.log_strike + (cs.mu - 0.5 * v) * tau) / sd;
      const double y = (cs.option == 1) ? -z : z;  // the score is Phi(-y)
      if (!(y > 1.0)) return 1.0;
      return mills(inv_sqrt_2pi * std::exp(-0.5 * y * y), y, 0.0);
    }
    case 5:
    case 6: {
      const bool above = (cs.option == 5);
      if (above ? running > cs.strike : running < cs.strike) return 1.0;
      const double b = above ? cs.log_strike + shift - std::log(x)
                             : std::log(x) - (cs.log_strike - shift);
      const double nu = above ? cs.mu - 0.5 * v : -(cs.mu - 0.5 * v);
      const double x1 = (b - nu * tau) / sd, x2 = (b + nu * tau) / sd;
      if (!(x1 > 1.0 && x2 > 1.0)) return 1.0;
      return mills(inv_sqrt_2pi * std::exp(-0.5 * x1 * x1), x1, x2);
    }
    default:
      return 1.0;
  }
}

}  // namespace

// Scores one row from column `from` to the last: S, V and U point at the
// row's column 0 (V unused under Black-Scholes, U unless watched
// continuously) with `stride` between columns, `running` holds the running
// state through column from - 1 (the start value when from is 0) and ends
// as that of the last column; score j goes to out[j * out_stride].
void conditional_score_row(ConditionalScore const& cs, double const* S, double const* V,
                           double const* U, Index stride, Index from, double& running,
                           double* out, Index out_stride) {
  for (Index j = from; j < cs.columns; ++j) {
    const double x = S[j * stride];
    running = advance_running(cs.watch, cs.sigma2_bs, running, S, V, U, j, stride);
    out[j * out_stride] = conditional_score_at(cs, j, x, cs.heston ? V[j * stride] : 0.0, running);
  }
}

// The running state of a row through column `upto` - 1.
double conditional_running_through(ConditionalScore const& cs, double const* S,
                                   double const* V, double const* U, Index stride,
                                   Index upto) {
  double running = running_start(cs.option);
  for (Index j = 0; j < upto; ++j) {
    running = advance_running(cs.watch, cs.sigma2_bs, running, S, V, U, j, stride);
  }
  return running;
}

// The score matrix of a whole population (column-major).
arma::mat conditional_scores(ConditionalScore const& cs, arma::mat const& S, arma::mat const& V,
                             arma::mat const& U) {
  arma::mat out(S.n_rows, S.n_cols);
  for (Index i = 0; i < S.n_rows; ++i) {
    double running = running_start(cs.option);
    conditional_score_row(cs, S.memptr() + i, cs.heston ? V.memptr() + i : nullptr,
                          U.is_empty() ? nullptr : U.memptr() + i, S.n_rows, 0, running,
                          out.memptr() + i, out.n_rows);
  }
  return out;
}

ScorePlan conditional_plan(ModelParams const& m, Contract const& k) {
  ScorePlan plan;
  plan.kind = ScoreKind::conditional;
  plan.columns = static_cast<Index>(k.p - k.rim + 1);
  plan.conditional = conditional_score_setup(m, k);
  return plan;
}

// The running maximum of the scores, each raised by the lifts of its column,
// formed as the particle score is; columns before first_level are no levels.
// A column whose score's bound is at most the maximum so far cannot raise it,
// so its score is not computed (only its lifts can): the maxima are those of
// every score computed.
void conditional_best_row(ConditionalScore const& cs, const double* S, const double* V,
                          const double* U, Index from, double* best, Index first_level,
                          std::vector<ScoreLift> const& lifts) {
  const double below_all = -std::numeric_limits<double>::infinity();
  double running = conditional_running_through(cs, S, V, U, 1, from);
  auto lift = lifts.begin();
  for (Index j = from; j < cs.columns; ++j) {
    const double x = S[j];
    running = advance_running(cs.watch, cs.sigma2_bs, running, S, V, U, j, 1);
    const double variance_now = cs.heston ? V[j] : 0.0;
    const bool bounded =
        j > first_level && conditional_score_bound(cs, j, x, variance_now, running) <= best[j - 1];
    double value = bounded ? below_all : conditional_score_at(cs, j, x, variance_now, running);
    for (; lift != lifts.end() && lift->column == j; ++lift) {
      if (lift->value > value) value = lift->value;
    }
    if (j < first_level) {
      best[j] = below_all;
    } else {
      best[j] = (j == first_level || value > best[j - 1]) ? value : best[j - 1];
    }
  }
}

// ===== Ranking =============================================================

arma::vec particle_scores(arma::mat const& scores) {
  arma::vec best = scores.col(0);
  for (arma::uword c = 1; c < scores.n_cols; ++c) {
    const double* x = scores.colptr(c);
    for (arma::uword i = 0; i < scores.n_rows; ++i) {
      if (x[i] > best[i]) best[i] = x[i];
    }
  }
  return best;
}

arma::uvec stable_ranking(arma::vec const& particle_score) {
  if (particle_score.has_nan()) throw std::logic_error("sort_index(): detected NaN");
  return arma::stable_sort_index(particle_score, "ascend");
}

arma::uvec random_candidate_order(arma::uword c) {
  std::vector<int> draw(c);
  for (arma::uword d = 0; d < c; ++d) draw[d] = static_cast<int>(Rf_runif(0, 32767));
  arma::uvec order(c);
  for (arma::uword d = 0; d < c; ++d) order[d] = d;
  std::stable_sort(order.begin(), order.end(),
                   [&draw](arma::uword a, arma::uword b) { return draw[a] < draw[b]; });
  return order;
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
void leading_candidate_order(Index c, Index wanted, std::vector<std::uint64_t>& keys,
                             FastStream* stream) {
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

// New particle in row `dst`: the parent's row up to its branch column, then a
// future re-simulated from there (nothing is drawn at the last column), drawn
// from R's generator (stream null) or a fast stream. False, with nothing
// drawn, when the branch would start from a price the simulator refuses.
bool branch_particle(Particles& pop, Index parent, Index dst, double level,
                     StepConstants const& c, ScorePlan const& plan, Workspace& work,
                     FastStream* stream) {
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

void count_step_draws(DrawCounts& draws, int model, Index count) {
  const Index normals = (model == 1) ? count : 2 * count;
  draws.normal_pairs += normals / 2;
  draws.single_normals += normals % 2;
  if (model == 4) draws.uniforms += count;
}

// ===== Estimator ===========================================================

double next_weight(double w, int n, arma::uword removed, double target, long iterations) {
  const double q = static_cast<double>(n - static_cast<int>(removed)) / static_cast<double>(n);
  const double next = w * q;
  // A weight that has underflowed to 0, or to the smallest subnormal where
  // multiplying by q > 1/2 rounds back to itself, can no longer change.
  if (next == 0.0 || next == w) {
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
// payoff() at maturity (the specified estimator), or by the contract's watch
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
    const Index row = logical[i] * m;
    const PathOutcome o =
        watch_path(*a.watch, sigma2, pop.S.data() + row, pop.V.empty() ? nullptr : pop.V.data() + row,
                   pop.U.empty() ? nullptr : pop.U.data() + row, 1);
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
  const Index n = pop.n, m = pop.m;
  const Watch& w = a.sensitivity->watch;
  const double sigma2 = a.sigma * a.sigma;
  arma::mat xs(n, 4, arma::fill::zeros);
  for (Index i = 0; i < n; ++i) {
    if (!(x[i] > 0.0)) continue;
    const Index row = logical[i] * m;
    const double* S = pop.S.data() + row;
    const double* V = pop.V.empty() ? nullptr : pop.V.data() + row;
    const double* U = pop.U.empty() ? nullptr : pop.U.data() + row;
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
SplittingResult run_splitting(Particles& pop, SplittingArgs const& a, ScorePlan const& plan,
                              StepConstants const& c) {
  const Index n = pop.n, m = pop.m;
  const Index K = static_cast<Index>(a.K);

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

  double level = pop.score[ranking[K - 1]];
  double w = 1.0;
  long iterations = 0;
  bool extinct = false, underflow = false;
  while (a.target > level) {
    Rcpp::checkUserInterrupt();
    const Index removed = removed_count(pop, ranking, K, level);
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
    if (a.report_underflow) {
      const double next = w * (static_cast<double>(a.n - static_cast<int>(removed)) /
                               static_cast<double>(a.n));
      if (next == 0.0 || next == w) {
        underflow = true;
        w = 0.0;
        break;
      }
    }
    w = next_weight(w, a.n, removed, a.target, iterations);
    level = pop.score[ranking[K - 1]];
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
    score_row(plan, pop.S.data() + i * m, pop.V.empty() ? nullptr : pop.V.data() + i * m,
              pop.U.empty() ? nullptr : pop.U.data() + i * m, 0, pop.best.data() + i * m);
    pop.score[i] = pop.best[i * m + m - 1];
  });
}

namespace {

// The estimator from its initial population and score plan.
SplittingResult splitting_from(Particles& pop, SplittingArgs const& a, ScorePlan const& plan,
                               double rho_value) {
  score_particles(pop, plan);
  const StepConstants c = step_constants(a.model, a.t / a.p, a.r, a.sigma, rho_value);
  SplittingResult out = run_splitting(pop, a, plan, c);
  // the initial population's draws: one simulate_AMS call for n paths
  const Index steps = static_cast<Index>(a.p) - static_cast<Index>(a.rim);
  count_step_draws(out.draws, a.model, steps * static_cast<Index>(a.n));
  return out;
}

}  // namespace

SplittingResult splitting_estimate(SplittingArgs const& a, Rcpp::Nullable<double> const& rho) {
  const double rho_value =
      validate_ams(a.model, a.type, a.funz, a.n, a.t, a.p, a.sigma, rho, a.rim, a.strike, a.K);
  Particles pop = initial_particles(a, rho);
  const ScorePlan plan = score_plan(pop.m, a.type, a.funz, a.strike, a.r, a.sigma, a.t);
  return splitting_from(pop, a, plan, rho_value);
}

Rcpp::List AMS(int model, int type, int funz, int n, double t, int p,
               double r, double sigma, double S0, Rcpp::Nullable<double> rho,
               int rim, double V0, double target, double strike, int K) {
  RngScope rng_scope;
  const SplittingArgs a{model, type, funz, n, t, p, r, sigma, S0, rim, V0, target, strike, K};
  const SplittingResult est = splitting_estimate(a, rho);
  return Rcpp::List::create(Rcpp::Named("price") = est.price, Rcpp::Named("std") = est.std);
}

// ===== Extension routines: every parameter ================================
// The estimators for a model with every parameter (ModelParams) and a
// contract of any type (Contract). With the fixed Heston constants, no
// dividend and a grid digital they draw and compute exactly as the specified
// routines do.

namespace {

void check_finite(double x, bool ok, const char* message) {
  if (!R_finite(x) || !ok) Rcpp::stop(message);
}

}  // namespace

void validate_model(ModelParams const& m) {
  if (m.model < 1 || m.model > 4) Rcpp::stop("model code must be in {1,2,3,4}");
  check_finite(m.S0, m.S0 > 0, "spot must be finite and > 0");
  check_finite(m.r, true, "rate must be finite");
  check_finite(m.q, true, "dividend must be finite");
  if (m.model == 1) {
    check_finite(m.sigma, m.sigma > 0, "sigma must be finite and > 0");
    return;
  }
  check_finite(m.sigma, m.sigma >= 0, "sigma must be finite and >= 0");
  check_finite(m.V0, m.V0 >= 0, "v0 must be finite and >= 0");
  check_finite(m.rho, m.rho >= -1.0 && m.rho <= 1.0, "rho must be finite and in [-1,1]");
  check_finite(m.kappa, m.kappa > 0, "kappa must be finite and > 0");
  check_finite(m.theta, m.theta > 0, "theta must be finite and > 0");
  check_finite(m.xi, m.xi > 0, "xi must be finite and > 0");
}

void validate_contract(Contract const& k) {
  if (k.type < 1 || k.type > 9) Rcpp::stop("type must be in {1..9}");
  check_finite(k.strike, k.strike > 0, "strike must be finite and > 0");
  if (k.type == 9) check_finite(k.upper, k.upper > k.strike, "upper must be finite and > strike");
  check_finite(k.t, k.t > 0, "maturity must be finite and > 0");
  if (k.p <= 0) Rcpp::stop("steps must be > 0");
  if (k.rim < 0 || k.rim >= k.p) Rcpp::stop("rim must satisfy 0 <= rim < steps");
  if (k.every < 1 || k.p % k.every != 0) Rcpp::stop("steps must be a multiple of every >= 1");
  if (k.every > 1 && k.rim != 0) Rcpp::stop("rim must be 0 when every > 1");
  if (k.continuous && k.type < 5) Rcpp::stop("continuous monitoring needs a barrier (type 5..9)");
  if (k.at_hit && k.type != 5 && k.type != 6) Rcpp::stop("payment at hit needs a one-touch (type 5 or 6)");
}

namespace {

// A population's memory, checked before any of it is allocated: the path
// matrices as simulate_AMS checks them, and all the copies the estimator
// holds (column and row prices and variances, score maxima, bridge uniforms)
// within the physical memory.
void check_population_sizes(int model, Index rows, Index steps, bool continuous) {
  check_path_sizes(model, rows, steps);
  const Index cells = rows * (steps + 1);
  const Index copies = (model == 1 ? 2 : 4) + 1 + (continuous ? 2 : 0);
  const Index memory = physical_memory();
  if (memory > 0 && cells > memory / (sizeof(double) * copies)) throw std::bad_alloc();
}

}  // namespace

// A population of n paths: simulated into column-major memory with the
// specified simulator's draws and arithmetic, answering a user interrupt,
// with the bridge uniforms drawn after (n per step, in the same layout), and
// laid out row by row.
Particles simulate_population(ModelParams const& mp, Contract const& k, Index n) {
  const Index steps = static_cast<Index>(k.p) - static_cast<Index>(k.rim), m = steps + 1;
  const bool heston = (mp.model != 1);
  check_population_sizes(mp.model, n, steps, k.continuous);
  std::vector<double> S(n * m), V(heston ? n * m : 0);
  std::fill(S.begin(), S.begin() + n, mp.S0);
  if (heston) std::fill(V.begin(), V.begin() + n, mp.V0);
  StepConstants c = step_constants(mp, k.t / k.p);
  c.poll = true;
  simulate_columns(c, n, steps, S.data(), heston ? V.data() : nullptr);

  Particles pop;
  pop.n = n;
  pop.m = m;
  rows_from_matrix(S.data(), n, m, pop.S);
  std::vector<double>().swap(S);
  if (heston) rows_from_matrix(V.data(), n, m, pop.V);
  if (k.continuous) {
    std::vector<double> u(n * steps);
    draw_uniforms(u.data(), n * steps, true);
    pop.U.assign(n * m, 0.0);
    for (Index kk = 0; kk < steps; ++kk) {
      for (Index i = 0; i < n; ++i) pop.U[i * m + kk + 1] = u[kk * n + i];
    }
  }
  pop.ancestor.resize(n);
  for (Index i = 0; i < n; ++i) pop.ancestor[i] = i;
  return pop;
}

namespace {

// A population of n paths from fast streams: block b of g.block_paths rows
// on stream b of the blocks family (its step draws, then its bridge
// uniforms), `g.threads` blocks at a time, with a user interrupt answered
// between rounds of blocks.
Particles fast_population(ModelParams const& mp, Contract const& k, Index n, Generator const& g,
                          std::uint64_t seed) {
  const Index steps = static_cast<Index>(k.p) - static_cast<Index>(k.rim), m = steps + 1;
  const bool heston = (mp.model != 1);
  check_population_sizes(mp.model, std::min(n, g.block_paths), steps, k.continuous);
  Particles pop;
  pop.n = n;
  pop.m = m;
  pop.S.resize(n * m);
  if (heston) pop.V.resize(n * m);
  if (k.continuous) pop.U.assign(n * m, 0.0);
  pop.ancestor.resize(n);
  for (Index i = 0; i < n; ++i) pop.ancestor[i] = i;

  const StepConstants c = step_constants(mp, k.t / k.p);
  const Index block = g.block_paths, blocks = (n + block - 1) / block;
  std::vector<FastStream> streams(blocks);
  FastStream next = family_start(seed, StreamFamily::blocks);
  for (Index b = 0; b < blocks; ++b) {
    streams[b] = next;
    next.jump();
  }
  // column-major working storage of one block per thread: prices, variances
  // and the draws
  struct BlockStorage {
    std::vector<double> S, V, z1, z2, u, log_sum;
  };
  std::vector<BlockStorage> storage(static_cast<std::size_t>(g.threads));
  auto simulate_block = [&](Index b, int thread) {
    BlockStorage& w = storage[thread];
    const Index first = b * block, rows = std::min(block, n - first);
    w.S.resize(rows * m);
    w.z1.resize(rows * steps);
    w.log_sum.resize(rows);
    if (heston) {
      w.V.resize(rows * m);
      w.z2.resize(rows * steps);
    }
    w.u.resize(mp.model == 4 ? rows * steps : 0);
    std::fill(w.S.begin(), w.S.begin() + rows, mp.S0);
    if (heston) std::fill(w.V.begin(), w.V.begin() + rows, mp.V0);
    const StepDraws d{w.z1.data(), heston ? w.z2.data() : nullptr, w.u.data()};
    fast_draw_steps(streams[b], mp.model, rows, steps, d);
    step_paths(c, PathBlock{w.S.data(), heston ? w.V.data() : nullptr, 1, rows}, rows, 0, steps,
               d, w.log_sum.data());
    for (Index i = 0; i < rows; ++i) {
      double* S = pop.S.data() + (first + i) * m;
      double* V = heston ? pop.V.data() + (first + i) * m : nullptr;
      for (Index j = 0; j < m; ++j) {
        S[j] = w.S[j * rows + i];
        if (heston) V[j] = w.V[j * rows + i];
      }
    }
    if (k.continuous) {
      for (Index kk = 0; kk < steps; ++kk) {
        for (Index i = 0; i < rows; ++i) pop.U[(first + i) * m + kk + 1] = streams[b].uniform();
      }
    }
  };
  const Index per_round = 4 * static_cast<Index>(g.threads);
  for (Index first = 0; first < blocks; first += per_round) {
    Rcpp::checkUserInterrupt();
    const Index count = std::min(per_round, blocks - first);
    parallel_for(count, g.threads, [&](Index i, int thread) { simulate_block(first + i, thread); });
  }
  return pop;
}

}  // namespace

// The initial population of a splitting run: from R's generator, or with
// g.fast from fast streams, which are set up in `streams` for the run's
// branches to draw from.
Particles splitting_population(ModelParams const& mp, Contract const& k, Index n,
                               Generator const& g, SplittingStreams& streams) {
  if (!g.fast) return simulate_population(mp, k, n);
  const std::uint64_t seed = fast_seed();
  streams.threads = g.threads;
  streams.order = family_start(seed, StreamFamily::order);
  streams.next_slot = family_start(seed, StreamFamily::slots);
  return fast_population(mp, k, n, g, seed);
}

Rcpp::List simulate_model(ModelParams const& mp, int n, double t, int p) {
  RngScope rng_scope;
  validate_model(mp);
  if (n <= 0) Rcpp::stop("n must be > 0");
  if (!(t > 0) || !R_finite(t)) Rcpp::stop("maturity must be finite and > 0");
  if (p <= 0) Rcpp::stop("steps must be > 0");
  const bool heston = (mp.model != 1);
  const Index rows = static_cast<Index>(n), steps = static_cast<Index>(p);
  check_path_sizes(mp.model, rows, steps);
  StepConstants c = step_constants(mp, t / p);
  c.poll = true;
  Rcpp::NumericMatrix S = r_matrix(n, p + 1);
  Rcpp::NumericMatrix V = heston ? r_matrix(n, p + 1) : Rcpp::NumericMatrix(0, 0);
  std::fill(S.begin(), S.begin() + rows, mp.S0);
  if (heston) std::fill(V.begin(), V.begin() + rows, mp.V0);
  simulate_columns(c, rows, steps, S.begin(), heston ? V.begin() : nullptr);
  if (!heston) return Rcpp::List::create(Rcpp::Named("S") = S);
  return Rcpp::List::create(Rcpp::Named("S") = S, Rcpp::Named("V") = V);
}

// split_contract's checks, which the ladder shares.
void validate_splitting(ModelParams const& mp, Contract const& k, int funz, int n, int K,
                        double target, int first_level) {
  validate_model(mp);
  validate_contract(k);
  if (funz < 1 || funz > 3) Rcpp::stop("funz must be 1, 2 or 3");
  if (funz != 3 && !grid_digital(k)) {
    Rcpp::stop("score kinds 1 and 2 price the grid digitals (types 1..6, discrete, at expiry) only");
  }
  if (n <= 1) Rcpp::stop("n must be > 1");
  if (K <= 0 || K >= n) Rcpp::stop("K must be in [1, n-1]");
  if (std::isnan(target)) Rcpp::stop("target must not be NaN");
  if (first_level < 0 || first_level > 1) Rcpp::stop("first_level must be 0 or 1");
  if (funz == 1 && mp.sigma <= 0) Rcpp::stop("sigma must be > 0 for the probability score");
  if (k.every > 1 && mp.model != 1) {
    Rcpp::stop("a simulation grid finer than the monitoring grid needs Black-Scholes (model 1)");
  }
}

ScorePlan contract_score_plan(ModelParams const& mp, Contract const& k, int funz, int first_level) {
  const Index columns = static_cast<Index>(k.p) - static_cast<Index>(k.rim) + 1;
  ScorePlan plan = (funz == 3) ? conditional_plan(mp, k)
                               : score_plan(columns, k.type, funz, k.strike, mp.r, mp.sigma, k.t, mp.q);
  plan.first_level = static_cast<Index>(first_level);
  return plan;
}

SplittingArgs contract_splitting_args(ModelParams const& mp, Contract const& k, int funz, int n,
                                      int K, double target, Watch const& watch) {
  SplittingArgs a{mp.model, k.type, funz, n, k.t, k.p, mp.r, mp.sigma, mp.S0, k.rim, mp.V0,
                  target, k.strike, K};
  a.watch = &watch;
  a.report_underflow = true;
  return a;
}

// The splitting estimator for any contract: score kinds 1 and 2 (grid
// digitals only) and 3, the conditional score. Levels are taken from column
// first_level on: with 1, the starting score that every path shares is no
// level, so a first level cannot tie the whole population.
Rcpp::List split_contract(ModelParams const& mp, Contract const& k, int funz, int n, int K,
                          double target, int first_level, bool sensitivities,
                          Generator const& g) {
  RngScope rng_scope;
  validate_splitting(mp, k, funz, n, K, target, first_level);
  validate_generator(g);
  const Watch watch = make_watch(k, mp.model);
  SplittingArgs a = contract_splitting_args(mp, k, funz, n, K, target, watch);
  const SensitivityPlan sensitivity = sensitivity_plan(mp, k);
  if (sensitivities) a.sensitivity = &sensitivity;
  SplittingStreams streams;
  Particles pop = splitting_population(mp, k, static_cast<Index>(n), g, streams);
  if (g.fast) a.streams = &streams;
  const ScorePlan plan = contract_score_plan(mp, k, funz, first_level);
  score_particles(pop, plan, g.fast ? g.threads : 1);
  const SplittingResult est = run_splitting(pop, a, plan, step_constants(mp, k.t / k.p));
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("price") = est.price, Rcpp::Named("std") = est.std,
      Rcpp::Named("iterations") = static_cast<double>(est.iterations),
      Rcpp::Named("families") = static_cast<double>(est.families),
      Rcpp::Named("hits") = static_cast<double>(est.hits), Rcpp::Named("extinct") = est.extinct,
      Rcpp::Named("underflow") = est.underflow);
  if (sensitivities) {
    const double* e = est.sensitivity;
    const double* d = est.sensitivity_std;
    out["sensitivities"] = Rcpp::NumericVector::create(e[0], e[1], e[2], e[3]);
    out["sensitivity_std"] = Rcpp::NumericVector::create(d[0], d[1], d[2], d[3]);
  }
  return out;
}

// ===== Importance sampling =================================================
//
// Paths are simulated in chunks from the simulator core: each chunk takes its
// draws as a simulate_AMS call for the chunk would (draw_steps), then its
// bridge uniforms (continuous monitoring), then the normal that drives the
// price at step k is shifted by shift[k] (and, under Heston, the variance's
// own normal by variance_shift[k]) before the rows are stepped. Under the
// sampling measure a shifted normal Y = Z + a is N(a, 1); the model needs
// N(0, 1), so each shifted step multiplies the path's likelihood ratio by
// phi(Y) / phi(Y - a) = exp(a^2 / 2 - a * Y). For the one-touch types the
// payoff is settled at the first grid point beyond the strike (or the step
// whose bridge crossed), so the ratio stops there: what the path does
// afterwards cannot change its payoff, and the ratio up to that stopping time
// is the exact density of the settled part of the path.
//
// The totals are kept both plainly and on the log scale, so that weights far
// below the smallest double still give their sum's logarithm, and the
// largest log weighted payoffs are kept for the tail diagnostics.
//
// With no shift at all the same loop is plain Monte Carlo: every likelihood
// ratio is 1.

namespace {

struct ImportanceArgs {
  ModelParams model;
  Contract contract;
  Watch watch;
  arma::vec shift;           // empty: no shift (plain Monte Carlo)
  arma::vec variance_shift;  // empty: the variance's normal is not shifted
  arma::vec uniform_shift;   // QE: empty, or the uniforms drawn as Phi of normals so shifted
};

// log(exp(a) + exp(b)) without overflow; -Inf is the log of 0.
inline double log_add(double a, double b) {
  if (a == -std::numeric_limits<double>::infinity()) return b;
  if (b == -std::numeric_limits<double>::infinity()) return a;
  const double hi = std::max(a, b), lo = std::min(a, b);
  return hi + std::log1p(std::exp(lo - hi));
}

// Running totals over the paths simulated so far; x is a path's weighted,
// discounted payoff and w its likelihood ratio.
struct WeightedTotals {
  double sum = 0.0;            // sum of x
  double sum_sq = 0.0;         // sum of x^2
  double weight_sum = 0.0;     // sum of w
  double weight_sq_sum = 0.0;  // sum of w^2
  double largest = 0.0;        // largest x
  double hits = 0.0;           // paths with payoff 1
  double log_sum = -std::numeric_limits<double>::infinity();     // log sum of x
  double log_sum_sq = -std::numeric_limits<double>::infinity();  // log sum of x^2
  std::vector<double> tail;    // the largest log x, a min-heap of at most tail_size
  Index tail_size = 0;
  SensitivityTotals sensitivities;
};

void keep_in_tail(WeightedTotals& t, double log_x) {
  if (t.tail_size == 0) return;
  auto greater = std::greater<double>();
  if (t.tail.size() < t.tail_size) {
    t.tail.push_back(log_x);
    std::push_heap(t.tail.begin(), t.tail.end(), greater);
  } else if (log_x > t.tail.front()) {
    std::pop_heap(t.tail.begin(), t.tail.end(), greater);
    t.tail.back() = log_x;
    std::push_heap(t.tail.begin(), t.tail.end(), greater);
  }
}

// The totals of the blocks before `block` and of `block` itself.
void add_totals(WeightedTotals& t, WeightedTotals const& block) {
  t.sum += block.sum;
  t.sum_sq += block.sum_sq;
  t.weight_sum += block.weight_sum;
  t.weight_sq_sum += block.weight_sq_sum;
  if (block.largest > t.largest) t.largest = block.largest;
  t.hits += block.hits;
  t.log_sum = log_add(t.log_sum, block.log_sum);
  t.log_sum_sq = log_add(t.log_sum_sq, block.log_sum_sq);
  for (double log_x : block.tail) keep_in_tail(t, log_x);
  t.sensitivities.add(block.sensitivities);
}

// A chunk's paths and the draws that drove them, shifted; element
// k * rows + i of each block belongs to path i at step k.
struct ShiftedChunk {
  arma::mat S, V, U;               // rows x (p + 1); V under Heston, U when watched continuously
  std::vector<double> z1, z2, u, z3;
  const double* price_normals;     // z1 (Black-Scholes, Euler, Milstein) or z2 (QE)
  const double* variance_normals;  // the other block when shifted, else null
  const double* uniform_normals;   // QE: the normals behind the uniforms when shifted, else null
};

void add_shift(double* normals, Index rows, arma::vec const& shift) {
  for (Index k = 0; k < shift.n_elem; ++k) {
    for (Index i = 0; i < rows; ++i) normals[k * rows + i] += shift[k];
  }
}

// The chunk's draws, from R's generator (stream null; a user interrupt is
// answered while drawing) or from a fast stream.
void draw_chunk(ImportanceArgs const& a, Index rows, ShiftedChunk& out, FastStream* stream) {
  const int model = a.model.model;
  const bool heston = (model != 1);
  const Index steps = static_cast<Index>(a.contract.p);
  out.z1.resize(rows * steps);
  out.z2.resize(heston ? rows * steps : 0);
  out.u.resize(model == 4 ? rows * steps : 0);
  const StepDraws d{out.z1.data(), heston ? out.z2.data() : nullptr, out.u.data()};
  const Index count = rows * steps;
  if (a.uniform_shift.is_empty()) {
    draw_steps_from(stream, model, rows, steps, d, true);
    out.uniform_normals = nullptr;
  } else {
    // the exponential branch's uniforms as Phi of normals, which can be shifted
    out.z3.resize(count);
    if (stream) {
      fast_normals(*stream, d.z1, count);
      fast_normals(*stream, d.z2, count);
      fast_normals(*stream, out.z3.data(), count);
    } else {
      draw_normals(d.z1, count, d.z2, count, true);
      draw_normals(out.z3.data(), count, nullptr, 0, true);
    }
    add_shift(out.z3.data(), rows, a.uniform_shift);
    for (Index e = 0; e < count; ++e) out.u[e] = normal_cdf(out.z3[e]);
    out.uniform_normals = out.z3.data();
  }
  if (a.contract.continuous) {
    out.U.set_size(rows, steps + 1);
    out.U.col(0).zeros();
    if (stream) {
      fast_uniforms(*stream, out.U.memptr() + rows, rows * steps);
    } else {
      std::vector<double> bridge(rows * steps);
      draw_uniforms(bridge.data(), rows * steps, true);
      std::copy(bridge.begin(), bridge.end(), out.U.memptr() + rows);
    }
  }
}

void simulate_shifted_chunk(ImportanceArgs const& a, StepConstants const& c, Index rows,
                            ShiftedChunk& out, FastStream* stream) {
  const int model = a.model.model;
  const bool heston = (model != 1);
  const Index steps = static_cast<Index>(a.contract.p);
  draw_chunk(a, rows, out, stream);
  const StepDraws d{out.z1.data(), heston ? out.z2.data() : nullptr, out.u.data()};
  double* price = (model == 4) ? out.z2.data() : out.z1.data();
  double* variance = heston ? ((model == 4) ? out.z1.data() : out.z2.data()) : nullptr;
  add_shift(price, rows, a.shift);
  if (!a.variance_shift.is_empty()) add_shift(variance, rows, a.variance_shift);
  out.price_normals = price;
  out.variance_normals = a.variance_shift.is_empty() ? nullptr : variance;

  out.S.set_size(rows, steps + 1);
  out.S.col(0).fill(a.model.S0);
  if (heston) {
    out.V.set_size(rows, steps + 1);
    out.V.col(0).fill(a.model.V0);
  }
  std::vector<double> log_sum(heston ? 0 : rows);
  const PathBlock block{out.S.memptr(), heston ? out.V.memptr() : nullptr, 1, rows};
  step_paths(c, block, rows, 0, steps, d, log_sum.data());
}

// Log likelihood ratio of path i: the sum over its settling steps of
// a^2 / 2 - a * Y for each shifted normal Y, price before variance at a step.
double log_likelihood_ratio(ShiftedChunk const& chunk, Index rows, Index i, Index settled,
                            ImportanceArgs const& a) {
  double lw = 0.0;
  for (Index k = 0; k < settled && k < a.shift.n_elem; ++k) {
    const double s = a.shift[k];
    lw += (s * s) / 2.0 - s * chunk.price_normals[k * rows + i];
    if (chunk.variance_normals) {
      const double v = a.variance_shift[k];
      lw += (v * v) / 2.0 - v * chunk.variance_normals[k * rows + i];
    }
    if (chunk.uniform_normals) {
      const double c = a.uniform_shift[k];
      lw += (c * c) / 2.0 - c * chunk.uniform_normals[k * rows + i];
    }
  }
  return lw;
}

void accumulate_chunk(ImportanceArgs const& a, StepConstants const& c, Index rows,
                      ShiftedChunk& chunk, WeightedTotals& totals,
                      SensitivityPlan const* sensitivity, FastStream* stream) {
  simulate_shifted_chunk(a, c, rows, chunk, stream);
  const double sigma2 = a.model.sigma * a.model.sigma;
  const double maturity_discount = std::exp((-a.model.r) * a.contract.t);
  for (Index i = 0; i < rows; ++i) {
    const PathOutcome o =
        watch_path(a.watch, sigma2, chunk.S.memptr() + i,
                   chunk.V.is_empty() ? nullptr : chunk.V.memptr() + i,
                   chunk.U.is_empty() ? nullptr : chunk.U.memptr() + i, rows);
    const double lw = log_likelihood_ratio(chunk, rows, i, o.settled, a);
    const double w = std::exp(lw);
    totals.weight_sum += w;
    totals.weight_sq_sum += w * w;
    if (!o.pays) continue;
    const double discount = a.contract.at_hit ? std::exp((-a.model.r) * o.time) : maturity_discount;
    const double x = w * discount;
    totals.sum += x;
    totals.sum_sq += x * x;
    if (x > totals.largest) totals.largest = x;
    totals.hits += 1.0;
    const double log_x = lw + std::log(discount);
    totals.log_sum = log_add(totals.log_sum, log_x);
    totals.log_sum_sq = log_add(totals.log_sum_sq, 2.0 * log_x);
    keep_in_tail(totals, log_x);
    if (sensitivity) {
      const PathScores s = path_scores(*sensitivity, chunk.S.memptr() + i,
                                       chunk.V.is_empty() ? nullptr : chunk.V.memptr() + i,
                                       chunk.U.is_empty() ? nullptr : chunk.U.memptr() + i, rows,
                                       o.settled);
      totals.sensitivities.add(s, x, a.contract.at_hit ? o.time : a.contract.t);
    }
  }
}

// The totals of `total` paths. From R's generator: chunks of `r_rows` paths
// one after another, each path added to the totals in turn, with a user
// interrupt answered between and within chunks. From the fast generator:
// blocks of g.block_paths paths, block b on stream b of the blocks family,
// simulated `g.threads` at a time in rounds of about `chunk_size` paths (an
// interrupt is answered between rounds); each block keeps its own totals,
// which are added to the run's in block order. Neither the chunk size nor the
// number of threads then changes a result.
WeightedTotals sample_paths(ImportanceArgs const& a, Index total, Index r_rows, Index chunk_size,
                            Generator const& g, SensitivityPlan const* sensitivity,
                            Index tail_size) {
  const StepConstants c = step_constants(a.model, a.contract.t / a.contract.p);
  WeightedTotals totals;
  totals.tail_size = tail_size;
  if (!g.fast) {
    ShiftedChunk chunk;  // storage reused by every chunk
    for (Index done = 0; done < total;) {
      Rcpp::checkUserInterrupt();
      const Index rows = std::min<Index>(r_rows, total - done);
      accumulate_chunk(a, c, rows, chunk, totals, sensitivity, nullptr);
      done += rows;
    }
    return totals;
  }
  const Index block = g.block_paths;
  const Index blocks = (total + block - 1) / block;
  const Index per_round =
      std::max<Index>(static_cast<Index>(g.threads), (chunk_size + block - 1) / block);
  FastStream next = family_start(fast_seed(), StreamFamily::blocks);
  std::vector<ShiftedChunk> storage(static_cast<std::size_t>(g.threads));
  std::vector<FastStream> streams;
  std::vector<WeightedTotals> parts;
  for (Index first = 0; first < blocks;) {
    Rcpp::checkUserInterrupt();
    const Index count = std::min<Index>(per_round, blocks - first);
    streams.resize(count);
    parts.assign(count, WeightedTotals());
    for (Index i = 0; i < count; ++i) {
      streams[i] = next;
      next.jump();
      parts[i].tail_size = tail_size;
    }
    parallel_for(count, g.threads, [&](Index i, int thread) {
      const Index start = (first + i) * block;
      const Index rows = std::min<Index>(block, total - start);
      accumulate_chunk(a, c, rows, storage[thread], parts[i], sensitivity, &streams[i]);
    });
    for (Index i = 0; i < count; ++i) add_totals(totals, parts[i]);
    first += count;
  }
  return totals;
}

// The matrix library's 32-bit element count bounds a chunk's price paths,
// rows * (p + 1) elements (the draws are held in 64-bit counts).
const Index max_matrix_elements = 4294967295ULL;

void validate_shift(arma::vec const& x, int p, bool may_be_empty, const char* message) {
  if (may_be_empty && x.is_empty()) return;
  if (x.n_elem != static_cast<arma::uword>(p) || !x.is_finite()) Rcpp::stop(message);
}

void validate_paths(double n, int chunk_size, Generator const& g) {
  if (!(n >= 1.0 && n <= 9007199254740992.0 && n == std::floor(n))) {
    Rcpp::stop("n must be a whole number in [1, 2^53]");
  }
  if (chunk_size < 1) Rcpp::stop("chunk_size must be >= 1");
  validate_generator(g);
}

// The rows a chunk or block of at most `chunk_rows` of n paths holds, within
// one matrix and, with what a simulate_AMS call for it would allocate, the
// physical memory (beyond it the call fails as an allocation).
void check_chunk_rows(ModelParams const& m, Contract const& k, double n, Index chunk_rows) {
  const Index rows = static_cast<Index>(std::min<double>(static_cast<double>(chunk_rows), n));
  if (rows * (static_cast<Index>(k.p) + 1) > max_matrix_elements) {
    Rcpp::stop("chunk_size * steps is too large for one matrix: use a smaller chunk_size");
  }
  check_population_sizes(m.model, rows, static_cast<Index>(k.p), k.continuous);
}

// The rows one chunk or block holds at a time.
Index held_rows(int chunk_size, Generator const& g, bool r_chunks) {
  return (r_chunks && !g.fast) ? static_cast<Index>(chunk_size) : g.block_paths;
}

void validate_importance(ModelParams const& m, Contract const& k, double n, int chunk_size,
                         arma::vec const& shift, arma::vec const& variance_shift,
                         arma::vec const& uniform_shift, Generator const& g) {
  validate_model(m);
  validate_contract(k);
  if (k.rim != 0) Rcpp::stop("rim must be 0 for importance sampling");
  validate_paths(n, chunk_size, g);
  validate_shift(shift, k.p, false, "shift must be a finite numeric vector of length steps");
  validate_shift(variance_shift, k.p, true,
                 "variance_shift must be empty or a finite numeric vector of length steps");
  if (m.model == 1 && !variance_shift.is_empty()) {
    Rcpp::stop("variance_shift must be empty under Black-Scholes (model 1)");
  }
  validate_shift(uniform_shift, k.p, true,
                 "uniform_shift must be empty or a finite numeric vector of length steps");
  if (m.model != 4 && !uniform_shift.is_empty()) {
    Rcpp::stop("uniform_shift must be empty except under the QE scheme (model 4)");
  }
  check_chunk_rows(m, k, n, held_rows(chunk_size, g, true));
}

}  // namespace

void validate_generator(Generator const& g) {
  if (g.threads < 1) Rcpp::stop("threads must be >= 1");
  if (g.threads > 1 && !g.fast) Rcpp::stop("threads must be 1 with R's generator");
  if (g.block_paths < 1) Rcpp::stop("block_paths must be >= 1");
}

Rcpp::List importance(ModelParams const& m, Contract const& k, double n, arma::vec const& shift,
                      arma::vec const& variance_shift, arma::vec const& uniform_shift,
                      int chunk_size, bool sensitivities, Generator const& g) {
  RngScope rng_scope;
  validate_importance(m, k, n, chunk_size, shift, variance_shift, uniform_shift, g);
  const ImportanceArgs a{m, k, make_watch(k, m.model), shift, variance_shift, uniform_shift};
  const SensitivityPlan plan = sensitivity_plan(m, k);
  const Index tail_size = static_cast<Index>(std::ceil(3.0 * std::sqrt(n))) + 2;
  WeightedTotals totals =
      sample_paths(a, static_cast<Index>(n), static_cast<Index>(chunk_size),
                   static_cast<Index>(chunk_size), g, sensitivities ? &plan : nullptr, tail_size);
  const double max_share = (totals.sum > 0.0) ? totals.largest / totals.sum : 0.0;
  std::sort(totals.tail.begin(), totals.tail.end());
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("sum") = totals.sum, Rcpp::Named("sum_sq") = totals.sum_sq,
      Rcpp::Named("weight_sum") = totals.weight_sum,
      Rcpp::Named("weight_sq_sum") = totals.weight_sq_sum,
      Rcpp::Named("max_share") = max_share, Rcpp::Named("hits") = totals.hits,
      Rcpp::Named("n") = n, Rcpp::Named("log_sum") = totals.log_sum,
      Rcpp::Named("log_sum_sq") = totals.log_sum_sq,
      Rcpp::Named("log_tail") = Rcpp::NumericVector(totals.tail.begin(), totals.tail.end()));
  if (sensitivities) out["sensitivities"] = totals.sensitivities.as_list();
  return out;
}

// ===== Plain Monte Carlo ===================================================
// The importance-sampling loop with no shift, in blocks of g.block_paths
// paths whatever the chunk size: from R's generator each block takes its
// draws as a simulate_AMS call for the block would, so that the result does
// not depend on how many paths a chunk holds. A Black-Scholes terminal
// digital draws only the price at maturity: one exact step, one normal per
// path.

Rcpp::List monte_carlo(ModelParams const& m, Contract const& k, double n, int chunk_size,
                       bool sensitivities, Generator const& g) {
  RngScope rng_scope;
  validate_model(m);
  validate_contract(k);
  if (k.rim != 0) Rcpp::stop("rim must be 0 for plain Monte Carlo");
  validate_paths(n, chunk_size, g);
  const bool terminal_only = (m.model == 1 && (k.type == 1 || k.type == 2));
  Contract simulated = k;
  if (terminal_only) simulated.p = 1;
  check_chunk_rows(m, simulated, n, held_rows(chunk_size, g, false));
  const ImportanceArgs a{m, simulated, make_watch(simulated, m.model), arma::vec(), arma::vec(),
                         arma::vec()};
  const SensitivityPlan plan = sensitivity_plan(m, simulated);
  const WeightedTotals totals =
      sample_paths(a, static_cast<Index>(n), g.block_paths, static_cast<Index>(chunk_size), g,
                   sensitivities ? &plan : nullptr, 0);
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("sum") = totals.sum,
                                      Rcpp::Named("sum_sq") = totals.sum_sq,
                                      Rcpp::Named("hits") = totals.hits, Rcpp::Named("n") = n);
  if (sensitivities) out["sensitivities"] = totals.sensitivities.as_list();
  return out;
}
