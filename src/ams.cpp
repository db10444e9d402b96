// Path simulation, payoffs, scores and the adaptive multilevel splitting
// estimator.
#include "corvane.h"

#include <algorithm>
#include <cmath>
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

// ===========================================================================
// Conditional score: the probability of paying out given the state at a
// grid time.
//
// Column j of a path started at grid index rim is grid index rim + j, with
// L_j = p - rim - j steps of dt = t / p still to come (tau_j = L_j dt). The
// score of a row at column j is the probability, not discounted, that the
// payoff is 1 given the price, the Heston variance and the running statistic
// at column j:
//  - terminal: the digital probability Phi(+-d2) over tau_j (exact under
//    Black-Scholes);
//  - maximum above / minimum below: 1 once the running extreme is strictly
//    beyond the strike, else the probability that the continuous path
//    crosses, within tau_j, the strike shifted by exp(+-0.5826 sigma sqrt(dt)):
//    the continuity correction that makes the continuous crossing
//    probability stand for monitoring at the L_j remaining grid dates;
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
// ===========================================================================

namespace {

// Broadie-Glasserman-Kou constant: -zeta(1/2) / sqrt(2 pi).
const double monitoring_shift = 0.5826;
// Terms of the power series in the one-step variance that gives the second
// moment of a Heston remaining sum (truncation error below
// (v tau)^13 / 13! relative).
const int average_series_terms = 12;

// Per-call constants of the conditional score, per column j where they vary.
struct ConditionalScore {
  int option;
  bool heston;
  arma::uword columns;
  double strike, log_strike, r, sigma2, dt;
  double shift;                     // Black-Scholes: log barrier shift 0.5826 sigma sqrt(dt)
  std::vector<double> tau;          // remaining time
  std::vector<double> sd;           // Black-Scholes: sigma sqrt(tau)
  std::vector<double> var_weight;   // Heston: (1 - exp(-kappa tau)) / (kappa tau)
  std::vector<double> log_mean;     // average: log E[F] / S_j
  std::vector<double> log_var;      // average, Black-Scholes: log E[F^2] / E[F]^2
  std::vector<double> series;       // average, Heston: coefficients of that ratio - 1
};

// The moments of the remaining sum, from the last column back: with L steps
// left, F_L = e^{X_1} (1 + F'_{L-1}), the one-step log-return X_1 independent
// of F', so E[F_L] = a (1 + E[F']) and E[F_L^2] = a^2 b (1 + 2 E[F'] + E[F'^2])
// with a = e^{r dt}, b = e^{sigma^2 dt}. Kept as excess over E[F]^2 (no
// cancellation), and for Heston as a power series in beta = sigma^2 dt.
void average_moments(ConditionalScore& cs) {
  const arma::uword C = cs.columns;
  const int N = average_series_terms;
  const double a = std::exp(cs.r * cs.dt);
  const double a2 = a * a;
  const double b1 = std::expm1(cs.sigma2 * cs.dt);
  cs.log_mean.assign(C, 0.0);
  cs.log_var.assign(C, 0.0);
  if (cs.heston) cs.series.assign(C * N, 0.0);
  std::vector<double> factorial(N + 1, 1.0), next(N + 1), prev(N + 1, 0.0);
  for (int i = 1; i <= N; ++i) factorial[i] = factorial[i - 1] * i;
  double m1 = 0.0, excess = 0.0;  // E[F'], E[F'^2] - E[F']^2
  for (arma::uword L = 1; L < C; ++L) {
    const arma::uword j = C - 1 - L;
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

ConditionalScore conditional_score_setup(int model, int option, double strike, double r,
                                         double sigma, double t, int p, int rim) {
  ConditionalScore cs;
  cs.option = option;
  cs.heston = (model != 1);
  cs.columns = static_cast<arma::uword>(p - rim + 1);
  cs.strike = strike;
  cs.log_strike = std::log(strike);
  cs.r = r;
  cs.sigma2 = sigma * sigma;
  cs.dt = t / p;
  cs.shift = monitoring_shift * std::sqrt(cs.sigma2 * cs.dt);
  cs.tau.resize(cs.columns);
  cs.sd.resize(cs.columns);
  if (cs.heston) cs.var_weight.assign(cs.columns, 1.0);
  for (arma::uword j = 0; j < cs.columns; ++j) {
    cs.tau[j] = static_cast<double>(p - rim - static_cast<int>(j)) * cs.dt;
    cs.sd[j] = std::sqrt(cs.sigma2 * cs.tau[j]);
    if (cs.heston && cs.tau[j] > 0.0) {
      cs.var_weight[j] = -std::expm1(-kappa * cs.tau[j]) / (kappa * cs.tau[j]);
    }
  }
  if (option == 3 || option == 4) average_moments(cs);
  return cs;
}

// The running statistic before the first column: a sum, a maximum or a
// minimum (unused by the terminal types).
double conditional_running_start(int option) {
  if (option == 5) return -std::numeric_limits<double>::infinity();
  if (option == 6) return std::numeric_limits<double>::infinity();
  return 0.0;
}

inline double update_running(int option, double running, double x) {
  switch (option) {
    case 3:
    case 4:
      return running + x;
    case 5:
      return x > running ? x : running;
    case 6:
      return x < running ? x : running;
    default:
      return running;
  }
}

// The standard normal distribution function through the complementary error
// function: relative accuracy near 1e-14 in both tails, and less than half
// the time of R's pnorm, which matters at one or two calls per element.
inline double normal_cdf(double z) { return 0.5 * std::erfc(-z * 0.70710678118654752440); }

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
// and running statistic (through column j) running.
double conditional_score_at(ConditionalScore const& cs, arma::uword j, double x,
                            double variance_now, double running) {
  const bool above = (cs.option % 2 == 1);
  const bool last = (j + 1 == cs.columns);
  const double tau = cs.tau[j];
  const double v = cs.heston ? theta + (variance_now - theta) * cs.var_weight[j] : cs.sigma2;
  const double sd = cs.heston ? std::sqrt(v * tau) : cs.sd[j];
  switch (cs.option) {
    case 1:
    case 2: {
      if (last) return (above ? x > cs.strike : x < cs.strike) ? 1.0 : 0.0;
      const double z = (std::log(x) - cs.log_strike + (cs.r - 0.5 * v) * tau) / sd;
      return normal_cdf(above ? z : -z);
    }
    case 3:
    case 4: {
      const double C = static_cast<double>(cs.columns);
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
      const double shift = cs.heston ? monitoring_shift * std::sqrt(v * cs.dt) : cs.shift;
      const double b = cs.log_strike + shift - std::log(x);
      return crossing_probability(b, cs.r - 0.5 * v, v, sd, tau);
    }
    default: {
      if (running < cs.strike) return 1.0;
      if (last) return 0.0;
      const double shift = cs.heston ? monitoring_shift * std::sqrt(v * cs.dt) : cs.shift;
      const double b = std::log(x) - (cs.log_strike - shift);
      return crossing_probability(b, -(cs.r - 0.5 * v), v, sd, tau);
    }
  }
}

// Scores one row from column `from` to the last: S and V point at the row's
// column 0 (V unused under Black-Scholes) with `stride` between columns,
// `running` holds the running statistic through column from - 1 (the start
// value when from is 0) and ends as that of the last column; score j goes to
// out[j * out_stride].
void conditional_score_row(ConditionalScore const& cs, double const* S, double const* V,
                           arma::uword stride, arma::uword from, double& running, double* out,
                           arma::uword out_stride) {
  for (arma::uword j = from; j < cs.columns; ++j) {
    const double x = S[j * stride];
    running = update_running(cs.option, running, x);
    out[j * out_stride] = conditional_score_at(cs, j, x, cs.heston ? V[j * stride] : 0.0, running);
  }
}

// The running statistic of a row through column `upto` - 1.
double conditional_running_through(ConditionalScore const& cs, double const* S,
                                   arma::uword stride, arma::uword upto) {
  double running = conditional_running_start(cs.option);
  for (arma::uword j = 0; j < upto; ++j) running = update_running(cs.option, running, S[j * stride]);
  return running;
}

// The score matrix of a whole population.
arma::mat conditional_scores(ConditionalScore const& cs, arma::mat const& S, arma::mat const& V) {
  arma::mat out(S.n_rows, S.n_cols);
  for (arma::uword i = 0; i < S.n_rows; ++i) {
    double running = conditional_running_start(cs.option);
    conditional_score_row(cs, S.memptr() + i, cs.heston ? V.memptr() + i : nullptr, S.n_rows, 0,
                          running, out.memptr() + i, out.n_rows);
  }
  return out;
}

}  // namespace

// ===== Splitting estimate with every score kind =============================

Rcpp::List splitting_estimate(int model, int type, int funz, int n, double t, int p,
                              double r, double sigma, double S0, Rcpp::Nullable<double> rho,
                              int rim, double V0, double target, double strike, int K) {
  RngScope rng_scope;
  if (funz < 1 || funz > 3) Rcpp::stop("funz must be 1, 2 or 3");
  validate_ams(model, type, funz, n, t, p, sigma, rho, rim, strike, K);
  if (funz == 3 && model == 1 && (sigma <= 0 || !R_finite(sigma))) {
    Rcpp::stop("sigma must be finite and > 0 for the conditional score under Black-Scholes");
  }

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

  ConditionalScore cs;
  if (funz == 3) cs = conditional_score_setup(model, type, strike, r, sigma, t, p, rim);
  auto rank = [&]() {
    if (funz != 3) return rank_population(pop.S, type, funz, strike, r, sigma, t, K);
    Ranked out;
    out.scores = conditional_scores(cs, pop.S, pop.V);
    const arma::vec ps = particle_scores(out.scores);
    out.ranking = stable_ranking(ps);
    out.level = ps[out.ranking[K - 1]];
    return out;
  };

  const SimulationArgs sim{model, t, p, r, sigma, rho, rim};
  arma::ivec branch(n, arma::fill::zeros);
  Ranked ranked = rank();
  double w = 1.0;
  long iterations = 0;
  while (target > ranked.level) {
    Rcpp::checkUserInterrupt();
    const arma::uword removed =
        splitting_step(pop, ranked.scores, ranked.ranking, ranked.level, branch, sim);
    if (removed == static_cast<arma::uword>(n)) {
      w = 0.0;
      break;
    }
    ranked = rank();
    ++iterations;
    w = next_weight(w, n, removed, target, iterations);
  }

  const double d = std::exp((-r) * t);
  const arma::vec pay = payoff(pop.S, strike, type);
  arma::vec x(n);
  for (int i = 0; i < n; ++i) x[i] = (pay[i] * w) * d;
  const double price = arma::mean(x);
  const double std_err = genealogical_std(x, pop.ancestor, price);
  const double families = static_cast<double>(arma::uvec(arma::unique(pop.ancestor)).n_elem);
  return Rcpp::List::create(Rcpp::Named("price") = price, Rcpp::Named("std") = std_err,
                            Rcpp::Named("iterations") = static_cast<double>(iterations),
                            Rcpp::Named("families") = families);
}
