// Test-only bindings for the library's internal functions. The test helper
// compiles this file with Rcpp::sourceCpp after an #include of src/ams.cpp.
// [[Rcpp::depends(RcppArmadillo)]]

// [[Rcpp::export]]
arma::vec h_payoff(arma::mat paths, double K, int option) {
  return payoff(paths, K, option);
}

// [[Rcpp::export]]
SEXP h_score(SEXP S_paths, int option, int funz, double strike, double r,
             double sigma, double time) {
  return function_AMS_Cpp(Rcpp::NumericMatrix(S_paths), option, funz, strike, r, sigma, time);
}

// [[Rcpp::export]]
arma::uvec h_candidate_order(int c) {
  RngScope scope;
  return random_candidate_order(static_cast<arma::uword>(c));
}

// [[Rcpp::export]]
arma::vec h_particle_scores(arma::mat scores) {
  return particle_scores(scores);
}

// [[Rcpp::export]]
arma::uvec h_stable_ranking(arma::vec particle_score) {
  return stable_ranking(particle_score);
}

// One splitting step on a given population. `ranking` is 0-based, as is the
// returned `ancestor`; `branch` holds the branch columns that the step found.
// [[Rcpp::export]]
Rcpp::List h_step(arma::mat S, arma::mat V, arma::mat scores, arma::uvec ranking,
                  double level, int model, double t, int p, double r,
                  double sigma, Rcpp::Nullable<double> rho, int rim,
                  arma::uvec ancestor) {
  RngScope scope;
  Population pop{S, V, ancestor};
  arma::ivec branch(S.n_rows, arma::fill::zeros);
  const SimulationArgs sim{model, t, p, r, sigma, rho, rim};
  const arma::uword removed = splitting_step(pop, scores, ranking, level, branch, sim);
  return Rcpp::List::create(Rcpp::Named("S") = pop.S, Rcpp::Named("V") = pop.V,
                            Rcpp::Named("ancestor") = pop.ancestor,
                            Rcpp::Named("removed") = static_cast<double>(removed),
                            Rcpp::Named("branch") = branch);
}

// The weight after `iterations` iterations that each removed `removed` of n.
// [[Rcpp::export]]
double h_weight_after(int iterations, int n, int removed, double target) {
  double w = 1.0;
  for (long i = 1; i <= iterations; ++i) w = next_weight(w, n, removed, target, i);
  return w;
}

// simulate_AMS and AMS with an optional correlation that was never assigned.
// [[Rcpp::export]]
Rcpp::List h_simulate_unset_rho(int model) {
  return simulate_AMS(model, 2, 1.0, 4, 0.01, 0.2, 100.0, Rcpp::Nullable<double>(), 0, 0.04);
}

// [[Rcpp::export]]
Rcpp::List h_ams_unset_rho(int model) {
  return AMS(model, 1, 2, 10, 1.0, 4, 0.01, 0.2, 100.0, Rcpp::Nullable<double>(), 0,
             0.04, 100.0, 100.0, 1);
}

// AMS with a user interrupt already pending when its loop starts.
extern "C" int R_interrupts_pending;

// [[Rcpp::export]]
Rcpp::List h_ams_interrupted(int n, int p) {
  R_interrupts_pending = 1;
  return AMS(1, 1, 2, n, 1.0, p, 0.01, 0.2, 100.0, R_NilValue, 0, 0.04, 1e6, 100.0, 1);
}

// ---- Conditional score ----------------------------------------------------

// The conditional score matrix of a population (V unused under model 1).
// [[Rcpp::export]]
arma::mat h_conditional_score(arma::mat S, arma::mat V, int model, int option, double strike,
                              double r, double sigma, double t, int p, int rim) {
  const ConditionalScore cs = conditional_score_setup(model, option, strike, r, sigma, t, p, rim);
  return conditional_scores(cs, S, V);
}

// Each row i scored only from its own start column from[i] (0-based), with the
// running statistic of its earlier columns; earlier columns are left NA.
// [[Rcpp::export]]
arma::mat h_conditional_score_from(arma::mat S, arma::mat V, arma::uvec from, int model,
                                   int option, double strike, double r, double sigma, double t,
                                   int p, int rim) {
  const ConditionalScore cs = conditional_score_setup(model, option, strike, r, sigma, t, p, rim);
  arma::mat out(S.n_rows, S.n_cols);
  out.fill(NA_REAL);
  for (arma::uword i = 0; i < S.n_rows; ++i) {
    double running = conditional_running_through(cs, S.memptr() + i, S.n_rows, from[i]);
    conditional_score_row(cs, S.memptr() + i, model != 1 ? V.memptr() + i : nullptr, S.n_rows,
                          from[i], running, out.memptr() + i, out.n_rows);
  }
  return out;
}

// The splitting loop of AMS driven by the conditional score (the straightforward
// loop, every row rescored per iteration), with the iteration count.
// [[Rcpp::export]]
Rcpp::List h_ams_conditional(int model, int type, int n, double t, int p, double r,
                             double sigma, double S0, Rcpp::Nullable<double> rho, int rim,
                             double V0, double target, double strike, int K) {
  RngScope scope;
  const ConditionalScore cs = conditional_score_setup(model, type, strike, r, sigma, t, p, rim);
  Population pop;
  Rcpp::List init = simulate_AMS(model, n, t, p, r, sigma, S0, rho, rim, V0);
  pop.S = Rcpp::as<arma::mat>(init["S"]);
  if (model != 1) pop.V = Rcpp::as<arma::mat>(init["V"]);
  pop.ancestor = arma::regspace<arma::uvec>(0, 1, n - 1);
  const SimulationArgs sim{model, t, p, r, sigma, rho, rim};
  arma::ivec branch(n, arma::fill::zeros);
  auto rank = [&](arma::mat& scores, arma::uvec& ranking) {
    scores = conditional_scores(cs, pop.S, pop.V);
    const arma::vec ps = particle_scores(scores);
    ranking = stable_ranking(ps);
    return ps[ranking[K - 1]];
  };
  arma::mat scores;
  arma::uvec ranking;
  double level = rank(scores, ranking);
  double w = 1.0;
  long iterations = 0;
  while (target > level) {
    const arma::uword removed = splitting_step(pop, scores, ranking, level, branch, sim);
    if (removed == static_cast<arma::uword>(n)) {
      w = 0.0;
      break;
    }
    level = rank(scores, ranking);
    ++iterations;
    w = next_weight(w, n, removed, target, iterations);
  }
  const arma::vec pay = payoff(pop.S, strike, type);
  const double d = std::exp((-r) * t);
  arma::vec x = (pay * w) * d;
  const double price = arma::mean(x);
  return Rcpp::List::create(Rcpp::Named("price") = price,
                            Rcpp::Named("std") = genealogical_std(x, pop.ancestor, price),
                            Rcpp::Named("iterations") = static_cast<double>(iterations));
}
