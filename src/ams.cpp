// Path simulation, payoffs, scores and the adaptive multilevel splitting
// estimator.
#include "corvane.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Heston variance process: speed of mean reversion, long-run variance and
// volatility of variance, with the derived constants used as such.
const double kappa = 2.0;
const double theta = 0.04;
const double xi = 0.3;
const double milstein_coef = 0.0225;   // xi^2 / 4
const double qe_var_const = 0.0009;    // theta * xi^2 / (2 * kappa)

// x when x > 0, else 0 (a NaN gives 0).
inline double positive_part(double x) { return x > 0.0 ? x : 0.0; }

Rcpp::NumericMatrix to_r_matrix(arma::mat const& x) {
  Rcpp::NumericMatrix out(static_cast<int>(x.n_rows), static_cast<int>(x.n_cols));
  std::copy(x.begin(), x.end(), out.begin());
  return out;
}

Rcpp::List path_list(int model, arma::mat const& S, arma::mat const& V) {
  if (model == 1) {
    return Rcpp::List::create(Rcpp::Named("S") = to_r_matrix(S));
  }
  if (model == 4) {
    return Rcpp::List::create(Rcpp::Named("S") = to_r_matrix(S),
                              Rcpp::Named("V") = to_r_matrix(V),
                              Rcpp::Named("scheme") = "QE");
  }
  return Rcpp::List::create(Rcpp::Named("S") = to_r_matrix(S),
                            Rcpp::Named("V") = to_r_matrix(V));
}

// Exact log-normal steps: column j is S0 * exp(j * drift + vol * (Z_0 + ... + Z_{j-1})).
arma::mat black_scholes_paths(int n, int m, double dt, double r, double sigma, double S0) {
  arma::mat Z = arma::randn<arma::mat>(n, m);
  const double drift = (r - sigma * sigma / 2.0) * dt;
  const double vol = sigma * std::sqrt(dt);
  arma::mat S(n, m + 1);
  S.col(0).fill(S0);
  for (int i = 0; i < n; ++i) {
    double L = 0.0;  // running sum of the row's log-increments
    for (int k = 0; k < m; ++k) {
      L += drift + vol * Z(i, k);
      S(i, k + 1) = S0 * std::exp(L);
    }
  }
  return S;
}

struct HestonDraws {
  arma::mat Z;  // (n*m) x 2 normals; row k*n + i belongs to path i at step k
  arma::vec U;  // n*m uniforms, QE only
};

HestonDraws heston_draws(int model, int n, int m) {
  HestonDraws d;
  // n * m fits the index type here: the n x (m + 1) path matrices exist already.
  const arma::uword rows = static_cast<arma::uword>(n) * static_cast<arma::uword>(m);
  d.Z = arma::randn<arma::mat>(rows, 2);
  if (model == 4) {
    d.U.set_size(rows);
    for (arma::uword e = 0; e < rows; ++e) d.U[e] = Rf_runif(0.0, 1.0);
  }
  return d;
}

void euler_milstein_steps(bool milstein, HestonDraws const& d, double dt, double r,
                          double rho, arma::mat& S, arma::mat& V) {
  const arma::uword n = S.n_rows, m = S.n_cols - 1;
  const double sqrt_dt = std::sqrt(dt);
  const double rho_bar = std::sqrt(1.0 - rho * rho);
  for (arma::uword k = 0; k < m; ++k) {
    for (arma::uword i = 0; i < n; ++i) {
      const double Z1 = d.Z(k * n + i, 0), Z2 = d.Z(k * n + i, 1);
      const double Vk = V(i, k), Sk = S(i, k);
      const double dW1 = sqrt_dt * Z1;
      const double dW2 = sqrt_dt * (rho * Z1 + rho_bar * Z2);
      const double sqrt_V = std::sqrt(positive_part(Vk));
      double Vn = Vk + kappa * (theta - Vk) * dt + xi * sqrt_V * dW2;
      if (milstein) Vn = Vn + milstein_coef * (dW2 * dW2 - dt);
      V(i, k + 1) = positive_part(Vn);
      S(i, k + 1) = Sk * std::exp((r - Vk / 2.0) * dt + sqrt_V * dW1);
    }
  }
}

// Andersen's quadratic-exponential variance step (switching value 1.5) with
// the central discretisation of the log-price.
void qe_steps(HestonDraws const& d, double dt, double r, double rho,
              arma::mat& S, arma::mat& V) {
  const arma::uword n = S.n_rows, m = S.n_cols - 1;
  const double E = std::exp(-kappa * dt);
  const double K0 = -rho * kappa * theta * dt / xi;
  const double c = (dt / 2.0) * (kappa * rho / xi - 0.5);
  const double K1 = c - rho / xi;
  const double K2 = c + rho / xi;
  const double K3 = (dt / 2.0) * (1.0 - rho * rho);
  const double xi2 = xi * xi;
  for (arma::uword k = 0; k < m; ++k) {
    for (arma::uword i = 0; i < n; ++i) {
      const arma::uword e = k * n + i;
      const double Vk = V(i, k), Sk = S(i, k);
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
        const double root = std::sqrt(b2p) + d.Z(e, 0);
        Vn = positive_part(a * (root * root));
      } else {
        const double pi = (psi - 1.0) / (psi + 1.0);
        const double pip = std::min(pi, 0.99999999999999);  // NaN stays NaN
        const double u = d.U[e];
        if (u <= pip) {
          Vn = 0.0;
        } else {
          const double beta = 2.0 / ((psi + 1.0) * Mp);
          Vn = positive_part(std::log((1.0 - pip) / std::max(1.0 - u, 1e-14)) / beta);
        }
      }
      const double w = positive_part(K3 * Vk + K3 * Vn);
      V(i, k + 1) = Vn;
      S(i, k + 1) = Sk * std::exp(r * dt + K0 + K1 * Vk + K2 * Vn + std::sqrt(w) * d.Z(e, 1));
    }
  }
}

// The Heston correlation: present (else `missing_message`), one number, finite
// and in [-1, 1]. The simulator and the estimator word a missing rho apart.
double heston_rho(Rcpp::Nullable<double> const& rho, const char* missing_message) {
  if (rho.isNull()) Rcpp::stop(missing_message);
  const double value = Rcpp::as<double>(rho.get());
  if (!R_finite(value) || value < -1.0 || value > 1.0) {
    Rcpp::stop("rho must be finite and in [-1,1]");
  }
  return value;
}

Rcpp::List heston_paths(int model, int n, int m, double dt, double r, double S0,
                        double rho, double V0) {
  arma::mat S(n, m + 1, arma::fill::zeros);
  arma::mat V(n, m + 1, arma::fill::zeros);
  S.col(0).fill(S0);
  V.col(0).fill(V0);
  const HestonDraws d = heston_draws(model, n, m);
  if (model == 4) {
    qe_steps(d, dt, r, rho, S, V);
  } else {
    euler_milstein_steps(model == 3, d, dt, r, rho, S, V);
  }
  return path_list(model, S, V);
}

}  // namespace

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

  const int m = p - rim;
  const double dt = t / p;
  if (model == 1) {
    return path_list(model, black_scholes_paths(n, m, dt, r, sigma, S0), arma::mat());
  }
  const double rho_value = heston_rho(rho, "rho is required for Heston models");
  return heston_paths(model, n, m, dt, r, S0, rho_value, V0);
}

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

Rcpp::NumericMatrix function_AMS_Cpp(Rcpp::Matrix<14, Rcpp::PreserveStorage> const& S_paths,
                                     int option, int funz, double strike,
                                     double r, double sigma, double time) {
  const int N = S_paths.nrow();
  const int C = S_paths.ncol();
  if (N < 1 || C < 1) Rcpp::stop("S_paths must be non-empty");
  if (option < 1 || option > 6) Rcpp::stop("option must be in 1..6");
  if (funz != 1 && funz != 2) Rcpp::stop("funz must be 1 or 2");
  if (time <= 0) Rcpp::stop("time must be > 0");
  if (funz == 1 && sigma <= 0) Rcpp::stop("sigma must be > 0 when funz == 1");
  if (funz == 1 && strike <= 0) Rcpp::stop("strike must be > 0 when funz == 1");

  Rcpp::NumericMatrix out(N, C);
  const double s = (option % 2 == 1) ? 1.0 : -1.0;
  const bool probability = (funz == 1);

  std::vector<double> tau, D, den;
  double mu = 0.0, log_strike = 0.0;
  if (probability) {
    tau.resize(C);
    D.resize(C);
    den.resize(C);
    const double step = 1.0 / (252.0 * time);
    for (int j = 0; j < C; ++j) {
      tau[j] = static_cast<double>(C - j) * step;
      D[j] = std::exp(tau[j] * (-r));
      den[j] = std::sqrt(tau[j] > 0.0 ? tau[j] : 0.0) * sigma;
    }
    mu = r - (0.5 * sigma) * sigma;
    log_strike = std::log(strike);
  }

  std::vector<double> running;
  if (option == 3 || option == 4) running.assign(N, 0.0);
  if (option == 5) running.assign(N, -std::numeric_limits<double>::infinity());
  if (option == 6) running.assign(N, std::numeric_limits<double>::infinity());

  for (int j = 0; j < C; ++j) {
    if (probability && den[j] == 0.0) {
      Rcpp::stop("denominator is zero; adjust sigma or time/grid");
    }
    const double* x = S_paths.begin() + static_cast<R_xlen_t>(j) * N;
    double* score = out.begin() + static_cast<R_xlen_t>(j) * N;
    for (int k = 0; k < N; ++k) {
      double stat;
      switch (option) {
        case 3:
        case 4:
          running[k] = running[k] + x[k];
          stat = running[k] / static_cast<double>(j + 1);
          break;
        case 5:
          if (x[k] > running[k]) running[k] = x[k];
          stat = running[k];
          break;
        case 6:
          if (x[k] < running[k]) running[k] = x[k];
          stat = running[k];
          break;
        default:
          stat = x[k];
      }
      if (probability) {
        const double y = (stat < 1e-300) ? 1e-300 : stat;  // NaN stays NaN
        const double z = ((mu * tau[j] + (std::log(y) - log_strike)) / den[j]) * s;
        score[k] = Rf_pnorm5(z, 0.0, 1.0, 1, 0) * D[j];
      } else {
        score[k] = stat * s;
      }
    }
  }
  return out;
}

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

// First column whose score is strictly above the level, or -1.
void find_branch_columns(arma::mat const& scores, double level, arma::ivec& branch) {
  for (arma::uword i = 0; i < scores.n_rows; ++i) {
    branch[i] = -1;
    for (arma::uword j = 0; j < scores.n_cols; ++j) {
      if (scores(i, j) > level) {
        branch[i] = static_cast<int>(j);
        break;
      }
    }
  }
}

// Row k of the new block: the parent's path up to column s, then a future
// re-simulated from there (nothing is drawn when s is the last column).
void branch_particle(Population const& pop, arma::uword q, arma::uword s,
                     arma::uword k, SimulationArgs const& sim,
                     arma::mat& S_new, arma::mat& V_new) {
  const bool heston = (sim.model != 1);
  const arma::uword m = pop.S.n_cols;
  S_new(k, arma::span(0, s)) = pop.S(q, arma::span(0, s));
  if (heston) V_new(k, arma::span(0, s)) = pop.V(q, arma::span(0, s));
  if (s == m - 1) return;  // first above the level at maturity: an exact copy

  const double v = heston ? pop.V(q, s) : 0.04;
  Rcpp::List future = simulate_AMS(sim.model, 1, sim.t, sim.p, sim.r, sim.sigma,
                                   pop.S(q, s), sim.rho, sim.rim + static_cast<int>(s), v);
  Rcpp::NumericMatrix fs = future["S"];
  for (arma::uword c = 1; c < m - s; ++c) S_new(k, s + c) = fs[c];
  if (heston) {
    Rcpp::NumericMatrix fv = future["V"];
    for (arma::uword c = 1; c < m - s; ++c) V_new(k, s + c) = fv[c];
  }
}

}  // namespace

arma::uword splitting_step(Population& pop, arma::mat const& scores,
                           arma::uvec const& ranking, double level,
                           arma::ivec& branch, SimulationArgs const& sim) {
  const arma::uword n = pop.S.n_rows, m = pop.S.n_cols;
  const bool heston = (sim.model != 1);
  find_branch_columns(scores, level, branch);

  // The candidates are exactly the particles above the level; every other
  // one is removed, ties at the level included (at least the K lowest-ranked).
  const arma::uvec candidates = arma::find(branch >= 0);
  const arma::uword c = candidates.n_elem;
  const arma::uword removed = n - c;
  if (c == 0) return removed;

  // New particle k branches from the candidate at position k mod c of the
  // random order: distinct parents when c >= removed, else every candidate
  // branched floor or ceil of removed / c times.
  const arma::uvec order = random_candidate_order(c);
  arma::mat S_new(removed, m, arma::fill::zeros);
  arma::mat V_new;
  if (heston) V_new.zeros(removed, m);
  arma::uvec ancestor_new(removed);
  for (arma::uword k = 0; k < removed; ++k) {
    const arma::uword q = candidates[order[k % c]];
    const arma::uword s = static_cast<arma::uword>(branch[q]);
    branch_particle(pop, q, s, k, sim, S_new, V_new);
    ancestor_new[k] = pop.ancestor[q];
  }

  const arma::uvec survivors = ranking.subvec(removed, n - 1);
  pop.S = arma::join_cols(S_new, pop.S.rows(survivors));
  if (heston) pop.V = arma::join_cols(V_new, pop.V.rows(survivors));
  pop.ancestor = arma::join_cols(ancestor_new, pop.ancestor.elem(survivors));
  return removed;
}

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

namespace {

void validate_ams(int model, int type, int funz, int n, double t, int p,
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
  if (model != 1) heston_rho(rho, "rho is required for Heston models (2..4)");
}

// Standard error that accounts for the shared ancestry of the particles:
// with Y_k the sum of x over the final particles descending from initial
// particle k, sqrt(sum_k (Y_k - price)^2 / (n (n - 1))). Without any
// iteration every Y_k is one x_k and this is the plain standard error.
double genealogical_std(arma::vec const& x, arma::uvec const& ancestor, double price) {
  const arma::uword n = x.n_elem;
  arma::vec Y(n, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) Y[ancestor[i]] += x[i];
  double sum_sq = 0.0;
  for (arma::uword k = 0; k < n; ++k) sum_sq += (Y[k] - price) * (Y[k] - price);
  return std::sqrt(sum_sq / (static_cast<double>(n) * static_cast<double>(n - 1)));
}

struct Ranked {
  arma::mat scores;
  arma::uvec ranking;
  double level;
};

Ranked rank_population(arma::mat const& S, int type, int funz, double strike,
                       double r, double sigma, double t, int K) {
  Ranked out;
  out.scores = Rcpp::as<arma::mat>(function_AMS_Cpp(to_r_matrix(S), type, funz, strike, r, sigma, t));
  const arma::vec ps = particle_scores(out.scores);
  out.ranking = stable_ranking(ps);
  out.level = ps[out.ranking[K - 1]];
  return out;
}

}  // namespace

Rcpp::List AMS(int model, int type, int funz, int n, double t, int p,
               double r, double sigma, double S0, Rcpp::Nullable<double> rho,
               int rim, double V0, double target, double strike, int K) {
  RngScope rng_scope;
  validate_ams(model, type, funz, n, t, p, sigma, rho, rim, strike, K);

  const int m = p - rim + 1;
  Population pop;
  {
    Rcpp::List init = simulate_AMS(model, n, t, p, r, sigma, S0, rho, rim, V0);
    pop.S = Rcpp::as<arma::mat>(init["S"]);
    if (pop.S.n_cols != static_cast<arma::uword>(m)) {
      Rcpp::stop("simulate_AMS returned unexpected number of columns");
    }
    if (model != 1) pop.V = Rcpp::as<arma::mat>(init["V"]);
  }
  pop.ancestor = arma::regspace<arma::uvec>(0, 1, n - 1);

  const SimulationArgs sim{model, t, p, r, sigma, rho, rim};
  arma::ivec branch(n, arma::fill::zeros);
  Ranked ranked = rank_population(pop.S, type, funz, strike, r, sigma, t, K);
  double w = 1.0;
  long iterations = 0;
  while (target > ranked.level) {
    Rcpp::checkUserInterrupt();
    const arma::uword removed =
        splitting_step(pop, ranked.scores, ranked.ranking, ranked.level, branch, sim);
    if (removed == static_cast<arma::uword>(n)) {
      w = 0.0;  // no particle lies above the level: the event was not reached
      break;
    }
    ranked = rank_population(pop.S, type, funz, strike, r, sigma, t, K);
    ++iterations;
    w = next_weight(w, n, removed, target, iterations);
  }

  const double d = std::exp((-r) * t);
  const arma::vec pay = payoff(pop.S, strike, type);
  arma::vec x(n);
  for (int i = 0; i < n; ++i) x[i] = (pay[i] * w) * d;
  const double price = arma::mean(x);
  const double std_err = genealogical_std(x, pop.ancestor, price);
  return Rcpp::List::create(Rcpp::Named("price") = price, Rcpp::Named("std") = std_err);
}

// ---------------------------------------------------------------------------
// Importance sampling
//
// Paths are simulated in chunks with the simulator's draws (the same randn
// and runif calls, in the same order, as a simulate_AMS call for the chunk),
// after which the normal that drives the price at step k is shifted by
// shift[k] (and, under Heston, the variance's own normal by
// variance_shift[k]). Under the sampling measure a shifted normal Y = Z + a
// is N(a, 1); the model needs N(0, 1), so each shifted step multiplies the
// path's likelihood ratio by phi(Y) / phi(Y - a) = exp(a^2 / 2 - a * Y).
// For the one-touch types the payoff is settled at the first grid point
// beyond the strike, so the ratio stops there: what the path does afterwards
// cannot change its payoff, and the ratio up to that stopping time is the
// exact density of the settled part of the path.
// ---------------------------------------------------------------------------
namespace {

// Every argument of an importance-sampling run that the chunks share.
struct ImportanceArgs {
  int model;
  int type;
  double t;
  int p;
  double r;
  double sigma;
  double S0;
  double rho;
  double V0;
  double strike;
  arma::vec shift;
  arma::vec variance_shift;  // empty: the variance's normal is not shifted
};

// Running totals over the paths simulated so far; x is a path's weighted,
// discounted payoff and w its likelihood ratio.
struct WeightedTotals {
  double sum = 0.0;            // sum of x
  double sum_sq = 0.0;         // sum of x^2
  double weight_sum = 0.0;     // sum of w
  double weight_sq_sum = 0.0;  // sum of w^2
  double largest = 0.0;        // largest x
  double hits = 0.0;           // paths with payoff 1
};

// A chunk's price paths and the normals that drove them, shifted: element
// k * c + i of each normal block belongs to path i at step k.
struct ShiftedChunk {
  arma::mat S;
  arma::mat price_normals;     // c x m
  arma::mat variance_normals;  // c x m, Heston only
};

void add_shift(arma::mat& normals, arma::vec const& shift) {
  for (arma::uword k = 0; k < normals.n_cols; ++k) normals.col(k) += shift[k];
}

ShiftedChunk simulate_shifted_chunk(ImportanceArgs const& a, arma::uword c) {
  const int m = a.p;
  const double dt = a.t / a.p;
  ShiftedChunk out;
  if (a.model == 1) {
    out.price_normals = arma::randn<arma::mat>(c, m);
    add_shift(out.price_normals, a.shift);
    const double drift = (a.r - a.sigma * a.sigma / 2.0) * dt;
    const double vol = a.sigma * std::sqrt(dt);
    out.S.set_size(c, m + 1);
    out.S.col(0).fill(a.S0);
    for (arma::uword i = 0; i < c; ++i) {
      double L = 0.0;
      for (int k = 0; k < m; ++k) {
        L += drift + vol * out.price_normals(i, k);
        out.S(i, k + 1) = a.S0 * std::exp(L);
      }
    }
    return out;
  }
  HestonDraws d = heston_draws(a.model, static_cast<int>(c), m);
  // Euler and Milstein drive the price with the first normal, QE with the second.
  const arma::uword price_col = (a.model == 4) ? 1 : 0;
  arma::mat price(d.Z.colptr(price_col), c, m, false, true);
  arma::mat variance(d.Z.colptr(1 - price_col), c, m, false, true);
  add_shift(price, a.shift);
  if (!a.variance_shift.is_empty()) add_shift(variance, a.variance_shift);
  out.S.zeros(c, m + 1);
  arma::mat V(c, m + 1, arma::fill::zeros);
  out.S.col(0).fill(a.S0);
  V.col(0).fill(a.V0);
  if (a.model == 4) {
    qe_steps(d, dt, a.r, a.rho, out.S, V);
  } else {
    euler_milstein_steps(a.model == 3, d, dt, a.r, a.rho, out.S, V);
  }
  out.price_normals = price;
  if (!a.variance_shift.is_empty()) out.variance_normals = variance;
  return out;
}

// The number of steps whose draws settle each path's payoff: for the
// one-touch types the steps up to the first grid point beyond the strike,
// otherwise all m.
arma::uvec settling_steps(arma::mat const& S, int type, double strike) {
  const arma::uword c = S.n_rows, m = S.n_cols - 1;
  arma::uvec steps(c);
  steps.fill(m);
  if (type != 5 && type != 6) return steps;
  for (arma::uword i = 0; i < c; ++i) {
    for (arma::uword j = 0; j <= m; ++j) {
      if (type == 5 ? S(i, j) > strike : S(i, j) < strike) {
        steps[i] = j;
        break;
      }
    }
  }
  return steps;
}

// Log likelihood ratio of each path: the sum over its settling steps of
// a^2 / 2 - a * Y for each shifted normal Y, price before variance at a step.
arma::vec log_likelihood_ratios(ShiftedChunk const& chunk, arma::uvec const& steps,
                                ImportanceArgs const& a) {
  const arma::uword c = chunk.price_normals.n_rows, m = chunk.price_normals.n_cols;
  const bool variance = !chunk.variance_normals.is_empty();
  arma::vec lw(c, arma::fill::zeros);
  for (arma::uword k = 0; k < m; ++k) {
    const double s = a.shift[k];
    const double v = variance ? a.variance_shift[k] : 0.0;
    for (arma::uword i = 0; i < c; ++i) {
      if (k >= steps[i]) continue;
      lw[i] += (s * s) / 2.0 - s * chunk.price_normals(i, k);
      if (variance) lw[i] += (v * v) / 2.0 - v * chunk.variance_normals(i, k);
    }
  }
  return lw;
}

void accumulate_chunk(ImportanceArgs const& a, arma::uword c, double discount,
                      WeightedTotals& totals) {
  const ShiftedChunk chunk = simulate_shifted_chunk(a, c);
  const arma::vec pay = payoff(chunk.S, a.strike, a.type);
  const arma::vec lw = log_likelihood_ratios(chunk, settling_steps(chunk.S, a.type, a.strike), a);
  for (arma::uword i = 0; i < c; ++i) {
    const double w = std::exp(lw[i]);
    const double x = (pay[i] * w) * discount;
    totals.sum += x;
    totals.sum_sq += x * x;
    totals.weight_sum += w;
    totals.weight_sq_sum += w * w;
    if (x > totals.largest) totals.largest = x;
    totals.hits += pay[i];
  }
}

// Largest number of paths the matrix library can hold in one chunk: the
// Heston normals take 2 * c * p elements, the price paths c * (p + 1).
const std::uint64_t max_matrix_elements = 4294967295ULL;

void validate_shift(arma::vec const& x, int p, bool may_be_empty, const char* message) {
  if (may_be_empty && x.is_empty()) return;
  if (x.n_elem != static_cast<arma::uword>(p) || !x.is_finite()) Rcpp::stop(message);
}

void validate_importance(int model, int type, double n, int chunk_size, double t, int p,
                         double sigma, double S0, double strike, arma::vec const& shift,
                         arma::vec const& variance_shift) {
  if (!(n >= 1.0 && n <= 9007199254740992.0 && n == std::floor(n))) {
    Rcpp::stop("n must be a whole number in [1, 2^53]");
  }
  if (chunk_size < 1) Rcpp::stop("chunk_size must be >= 1");
  if (!(t > 0) || !R_finite(t)) Rcpp::stop("t must be finite and > 0");
  if (p <= 0) Rcpp::stop("p must be > 0");
  if (model < 1 || model > 4) Rcpp::stop("model must be in {1,2,3,4}");
  if (type < 1 || type > 6) Rcpp::stop("type must be in {1..6}");
  if (!(S0 > 0) || !R_finite(S0)) Rcpp::stop("S0 must be finite and > 0");
  if (!(sigma >= 0) || !R_finite(sigma)) Rcpp::stop("sigma must be finite and >= 0");
  if (!(strike > 0) || !R_finite(strike)) Rcpp::stop("strike must be finite and > 0");
  validate_shift(shift, p, false, "shift must be a finite numeric vector of length p");
  validate_shift(variance_shift, p, true,
                 "variance_shift must be empty or a finite numeric vector of length p");
  if (model == 1 && !variance_shift.is_empty()) {
    Rcpp::stop("variance_shift must be empty under Black-Scholes (model 1)");
  }
  const std::uint64_t c = static_cast<std::uint64_t>(std::min<double>(chunk_size, n));
  const std::uint64_t per_path = (model == 1) ? static_cast<std::uint64_t>(p) + 1
                                              : 2 * static_cast<std::uint64_t>(p) + 1;
  if (c * per_path > max_matrix_elements) {
    Rcpp::stop("chunk_size * p is too large for one matrix: use a smaller chunk_size");
  }
}

}  // namespace

Rcpp::List importance(int model, int type, double n, double t, int p, double r,
                      double sigma, double S0, Rcpp::Nullable<double> rho, double V0,
                      double strike, arma::vec const& shift,
                      arma::vec const& variance_shift, int chunk_size) {
  RngScope rng_scope;
  validate_importance(model, type, n, chunk_size, t, p, sigma, S0, strike, shift,
                      variance_shift);
  const double rho_value =
      (model == 1) ? 0.0 : heston_rho(rho, "rho is required for Heston models");
  const ImportanceArgs a{model, type, t, p, r, sigma, S0, rho_value, V0, strike,
                         shift, variance_shift};

  const double discount = std::exp((-r) * t);
  WeightedTotals totals;
  const std::uint64_t total = static_cast<std::uint64_t>(n);
  for (std::uint64_t done = 0; done < total;) {
    Rcpp::checkUserInterrupt();
    const std::uint64_t c = std::min<std::uint64_t>(chunk_size, total - done);
    accumulate_chunk(a, static_cast<arma::uword>(c), discount, totals);
    done += c;
  }
  const double max_share = (totals.sum > 0.0) ? totals.largest / totals.sum : 0.0;
  return Rcpp::List::create(
      Rcpp::Named("sum") = totals.sum, Rcpp::Named("sum_sq") = totals.sum_sq,
      Rcpp::Named("weight_sum") = totals.weight_sum,
      Rcpp::Named("weight_sq_sum") = totals.weight_sq_sum,
      Rcpp::Named("max_share") = max_share, Rcpp::Named("hits") = totals.hits,
      Rcpp::Named("n") = n);
}
