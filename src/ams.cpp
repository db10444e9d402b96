// The core routines (simulate_AMS, payoff, function_AMS_Cpp, AMS) on the
// library's models, contracts and splitting loop, in the order the data
// flows through them: each checks its own arguments in its own order with its
// own messages, then hands the work to the model's simulator, the contract's
// scores and the loop.
#include "ams.h"

#include <algorithm>
#include <limits>

// ===== The core's models and contracts ======================================

namespace {

// Model codes 1..4 as the library names the models, and the scheme a path
// list names.
struct CoreModel {
  const char* name;
  const char* scheme;  // null: none named
};

const CoreModel core_models[] = {{"black_scholes", nullptr},
                                 {"heston_euler", nullptr},
                                 {"heston_milstein", nullptr},
                                 {"heston_qe", "QE"}};

// The variance process of the core's Heston models: speed of mean reversion,
// long-run variance and volatility of variance. The derived constants
// xi^2 / 4 = 0.0225 and theta xi^2 / (2 kappa) = 0.0009 come out of the step
// constants exactly as these literals.
const double core_kappa = 2.0;
const double core_theta = 0.04;
const double core_xi = 0.3;

}  // namespace

ModelParams core_model(int model, double S0, double r, double sigma, double rho, double V0) {
  ModelParams m;
  m.kind = find_model(core_models[model - 1].name);
  m.spot = S0;
  m.rate = r;
  m.dividend = 0.0;
  m.score_volatility = sigma;
  set_parameter(m, "sigma", sigma);
  set_parameter(m, "v0", V0);
  set_parameter(m, "rho", rho);
  set_parameter(m, "kappa", core_kappa);
  set_parameter(m, "theta", core_theta);
  set_parameter(m, "xi", core_xi);
  return m;
}

Contract core_contract(int type, double strike) {
  const char* statistic[] = {"terminal", "terminal", "average", "average", "maximum", "minimum"};
  Contract k;
  k.statistic = find_statistic(statistic[type - 1]);
  k.side = (type % 2 == 1) ? Side::above : Side::below;
  k.strike = strike;
  return k;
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

}  // namespace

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

  check_path_sizes(*c.kind, rows, steps);
  const int columns = static_cast<int>(steps + 1);
  Rcpp::NumericMatrix S = r_matrix(n, columns);
  Rcpp::NumericMatrix V = heston ? r_matrix(n, columns) : Rcpp::NumericMatrix(0, 0);
  std::fill(S.begin(), S.begin() + rows, S0);
  if (heston) std::fill(V.begin(), V.begin() + rows, V0);
  simulate_block(c, PathBlock{S.begin(), heston ? V.begin() : nullptr, 1, rows}, nullptr, rows,
                 steps, nullptr, false);

  if (!heston) return Rcpp::List::create(Rcpp::Named("S") = S);
  const char* scheme = core_models[model - 1].scheme;
  if (scheme) {
    return Rcpp::List::create(Rcpp::Named("S") = S, Rcpp::Named("V") = V,
                              Rcpp::Named("scheme") = scheme);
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

namespace {

// The score plan of option type 1..6 and score kind funz 1 or 2, with the
// score function's argument checks in their order.
ScorePlan core_score_plan(Index columns, int option, int funz, double strike, double r,
                          double sigma, double time) {
  if (option < 1 || option > 6) Rcpp::stop("option must be in 1..6");
  if (funz != 1 && funz != 2) Rcpp::stop("funz must be 1 or 2");
  return grid_score_plan(columns, core_contract(option, strike), static_cast<ScoreKind>(funz), r,
                         sigma, time, 0.0);
}

}  // namespace

Rcpp::NumericMatrix function_AMS_Cpp(Rcpp::Matrix<14, Rcpp::PreserveStorage> const& S_paths,
                                     int option, int funz, double strike,
                                     double r, double sigma, double time) {
  const int N = S_paths.nrow();
  const int C = S_paths.ncol();
  if (N < 1 || C < 1) Rcpp::stop("S_paths must be non-empty");
  const ScorePlan plan =
      core_score_plan(static_cast<Index>(C), option, funz, strike, r, sigma, time);

  Rcpp::NumericMatrix out(N, C);
  std::vector<double> running(N, running_start(plan.watch));
  for (Index j = 0; j < static_cast<Index>(C); ++j) {
    const double* x = S_paths.begin() + j * static_cast<Index>(N);
    double* score = out.begin() + j * static_cast<Index>(N);
    for (int k = 0; k < N; ++k) score[k] = grid_column_score(plan, running[k], x + k, j);
  }
  return out;
}

// ===== Estimator ===========================================================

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

// The initial population of the estimator, simulated by simulate_AMS (with
// its argument checks) and laid out row by row; not yet scored.
Particles initial_particles(AmsArgs const& a, Rcpp::Nullable<double> const& rho) {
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

// The final population pays by payoff() at maturity, discounted from there.
void pay_at_maturity(Particles const& pop, std::vector<Index> const& logical, void const* data,
                     arma::vec& pay, arma::vec& discount) {
  AmsArgs const& a = *static_cast<AmsArgs const*>(data);
  const Index n = pop.n, m = pop.m;
  discount.set_size(n);
  discount.fill(std::exp((-a.r) * a.t));
  arma::mat S(n, m);
  double* out_S = S.memptr();
  for (Index i = 0; i < n; ++i) {
    const double* row = pop.S.data() + logical[i] * m;
    for (Index j = 0; j < m; ++j) out_S[j * n + i] = row[j];
  }
  pay = payoff(S, a.strike, a.type);
}

}  // namespace

SplittingResult ams_estimate(AmsArgs const& a, Rcpp::Nullable<double> const& rho) {
  const double rho_value =
      validate_ams(a.model, a.type, a.funz, a.n, a.t, a.p, a.sigma, rho, a.rim, a.strike, a.K);
  Particles pop = initial_particles(a, rho);
  const ScorePlan plan = core_score_plan(pop.m, a.type, a.funz, a.strike, a.r, a.sigma, a.t);
  score_particles(pop, plan);
  SplittingArgs loop;
  loop.n = a.n;
  loop.removals = a.K;
  loop.target = a.target;
  loop.payoffs = pay_at_maturity;
  loop.payoff_data = &a;
  const ModelParams model = core_model(a.model, a.S0, a.r, a.sigma, rho_value, a.V0);
  return splitting_loop(pop, loop, plan, step_constants(model, a.t / a.p));
}

Rcpp::List AMS(int model, int type, int funz, int n, double t, int p,
               double r, double sigma, double S0, Rcpp::Nullable<double> rho,
               int rim, double V0, double target, double strike, int K) {
  RngScope rng_scope;
  const AmsArgs a{model, type, funz, n, t, p, r, sigma, S0, rim, V0, target, strike, K};
  const SplittingResult est = ams_estimate(a, rho);
  return Rcpp::List::create(Rcpp::Named("price") = est.price, Rcpp::Named("std") = est.std);
}
