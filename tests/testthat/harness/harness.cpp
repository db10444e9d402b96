// Test-only bindings for the library's internal functions. The test helper
// compiles this file with Rcpp::sourceCpp after an #include of every
// computational source (src/*.cpp but the entry layer).
// [[Rcpp::depends(RcppArmadillo, dqrng, BH)]]
// [[Rcpp::plugins(openmp)]]

// ----- The straightforward splitting estimator --------------------------------
// The estimator as first written, kept as the reference that the library's
// estimator must reproduce to the last bit: every iteration rescores the whole
// population through function_AMS_Cpp, re-sorts all particle scores, scans
// every row for its branch column, rebuilds the population as [new block;
// survivors] and re-simulates each branch through simulate_AMS.
namespace reference {

// Particle scores: row maxima, NaN in column 0 kept.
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

// The random order of c candidate positions: one (int) Rf_runif(0, 32767)
// draw per position, positions sorted by ascending draw, ties by position.
arma::uvec random_candidate_order(arma::uword c) {
  std::vector<int> draw(c);
  for (arma::uword d = 0; d < c; ++d) draw[d] = static_cast<int>(Rf_runif(0, 32767));
  arma::uvec order(c);
  for (arma::uword d = 0; d < c; ++d) order[d] = d;
  std::stable_sort(order.begin(), order.end(),
                   [&draw](arma::uword a, arma::uword b) { return draw[a] < draw[b]; });
  return order;
}

// The score matrix of a whole population (column-major).
arma::mat conditional_scores(ConditionalScore const& cs, arma::mat const& S, arma::mat const& V,
                             arma::mat const& U) {
  arma::mat out(S.n_rows, S.n_cols);
  for (Index i = 0; i < S.n_rows; ++i) {
    double running = running_start(cs.watch);
    conditional_score_row(cs, S.memptr() + i, cs.law.varies ? V.memptr() + i : nullptr,
                          U.is_empty() ? nullptr : U.memptr() + i, S.n_rows, 0, running,
                          out.memptr() + i, out.n_rows);
  }
  return out;
}

// The conditional score's constants for the fixed model and a grid digital.
ConditionalScore grid_conditional_score(int model, int type, double strike, double r,
                                        double sigma, double t, int p, int rim) {
  Contract k = core_contract(type, strike);
  k.maturity = t;
  k.steps = p;
  k.start_step = rim;
  return conditional_score_setup(core_model(model, 100.0, r, sigma, 0.0, 0.0), k);
}

struct SimulationArgs {
  int model;
  double t;
  int p;
  double r;
  double sigma;
  Rcpp::Nullable<double> rho;
  int rim;
};

struct Population {
  arma::mat S;
  arma::mat V;
  arma::uvec ancestor;
};

Rcpp::NumericMatrix to_r_matrix(arma::mat const& x) {
  Rcpp::NumericMatrix out(static_cast<int>(x.n_rows), static_cast<int>(x.n_cols));
  std::copy(x.begin(), x.end(), out.begin());
  return out;
}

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

void branch_particle(Population const& pop, arma::uword q, arma::uword s,
                     arma::uword k, SimulationArgs const& sim,
                     arma::mat& S_new, arma::mat& V_new) {
  const bool heston = (sim.model != 1);
  const arma::uword m = pop.S.n_cols;
  S_new(k, arma::span(0, s)) = pop.S(q, arma::span(0, s));
  if (heston) V_new(k, arma::span(0, s)) = pop.V(q, arma::span(0, s));
  if (s == m - 1) return;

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

// Removes every particle at or below the level and replaces each by a branch
// of a candidate (k mod c of the random order). Returns the number removed;
// with no particle above the level nothing is drawn and `pop` is unchanged.
arma::uword splitting_step(Population& pop, arma::mat const& scores,
                           arma::uvec const& ranking, double level,
                           arma::ivec& branch, SimulationArgs const& sim) {
  const arma::uword n = pop.S.n_rows, m = pop.S.n_cols;
  const bool heston = (sim.model != 1);
  find_branch_columns(scores, level, branch);
  const arma::uvec candidates = arma::find(branch >= 0);
  const arma::uword c = candidates.n_elem;
  const arma::uword removed = n - c;
  if (c == 0) return removed;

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

struct Ranked {
  arma::mat scores;
  arma::uvec ranking;
  double level;
};

// Score kind 3 scores through the conditional score's whole-matrix function.
// Columns before first_level are no levels: their scores count as -Inf.
Ranked rank_population(Population const& pop, int type, int funz, double strike,
                       double r, double sigma, double t, ConditionalScore const& cs, int K,
                       int first_level) {
  Ranked out;
  out.scores = funz == 3 ? conditional_scores(cs, pop.S, pop.V, arma::mat())
                         : Rcpp::as<arma::mat>(function_AMS_Cpp(to_r_matrix(pop.S), type, funz,
                                                                strike, r, sigma, t));
  if (first_level > 0) {
    out.scores.cols(0, first_level - 1).fill(-std::numeric_limits<double>::infinity());
  }
  const arma::vec ps = particle_scores(out.scores);
  out.ranking = stable_ranking(ps);
  out.level = ps[out.ranking[K - 1]];
  return out;
}

// The estimator on valid arguments (the library's checks are not repeated),
// with its iterations, each iteration's kept share and each final particle's
// initial ancestor (1-based).
Rcpp::List AMS(int model, int type, int funz, int n, double t, int p,
               double r, double sigma, double S0, Rcpp::Nullable<double> rho,
               int rim, double V0, double target, double strike, int K, int first_level) {
  RngScope rng_scope;
  Population pop;
  {
    Rcpp::List init = simulate_AMS(model, n, t, p, r, sigma, S0, rho, rim, V0);
    pop.S = Rcpp::as<arma::mat>(init["S"]);
    if (model != 1) pop.V = Rcpp::as<arma::mat>(init["V"]);
  }
  pop.ancestor = arma::regspace<arma::uvec>(0, 1, n - 1);

  const SimulationArgs sim{model, t, p, r, sigma, rho, rim};
  arma::ivec branch(n, arma::fill::zeros);
  ConditionalScore cs;
  if (funz == 3) cs = grid_conditional_score(model, type, strike, r, sigma, t, p, rim);
  Ranked ranked = rank_population(pop, type, funz, strike, r, sigma, t, cs, K, first_level);
  double w = 1.0;
  long iterations = 0;
  std::vector<double> factors;  // each iteration's share kept, (n - removed) / n
  while (target > ranked.level) {
    const arma::uword removed =
        splitting_step(pop, ranked.scores, ranked.ranking, ranked.level, branch, sim);
    if (removed == static_cast<arma::uword>(n)) {
      w = 0.0;
      break;
    }
    ranked = rank_population(pop, type, funz, strike, r, sigma, t, cs, K, first_level);
    ++iterations;
    factors.push_back(static_cast<double>(n - static_cast<int>(removed)) / n);
    w = next_weight(w, n, removed, target, iterations);
  }

  const double d = std::exp((-r) * t);
  const arma::vec pay = payoff(pop.S, strike, type);
  arma::vec x(n);
  for (int i = 0; i < n; ++i) x[i] = (pay[i] * w) * d;
  const double price = arma::mean(x);
  const double std_err = genealogical_std(x, pop.ancestor, price);
  Rcpp::NumericVector ancestor(n);
  for (int i = 0; i < n; ++i) ancestor[i] = static_cast<double>(pop.ancestor[i]) + 1.0;
  return Rcpp::List::create(Rcpp::Named("price") = price, Rcpp::Named("std") = std_err,
                            Rcpp::Named("iterations") = static_cast<double>(iterations),
                            Rcpp::Named("factors") =
                                Rcpp::NumericVector(factors.begin(), factors.end()),
                            Rcpp::Named("ancestor") = ancestor);
}

}  // namespace reference

// [[Rcpp::export]]
Rcpp::List h_reference_ams(int model, int type, int funz, int n, double t, int p, double r,
                           double sigma, double S0, Rcpp::Nullable<double> rho, int rim,
                           double V0, double target, double strike, int K,
                           int first_level = 0) {
  return reference::AMS(model, type, funz, n, t, p, r, sigma, S0, rho, rim, V0, target,
                        strike, K, first_level);
}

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
  return reference::random_candidate_order(static_cast<arma::uword>(c));
}

// [[Rcpp::export]]
arma::vec h_particle_scores(arma::mat scores) {
  return reference::particle_scores(scores);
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
  reference::Population pop{S, V, ancestor};
  arma::ivec branch(S.n_rows, arma::fill::zeros);
  const reference::SimulationArgs sim{model, t, p, r, sigma, rho, rim};
  const arma::uword removed = reference::splitting_step(pop, scores, ranking, level, branch, sim);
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

// The library's estimator with what it reports beyond price and std: the
// iterations and the families (distinct initial ancestors) of the final
// population.
// [[Rcpp::export]]
Rcpp::List h_splitting(int model, int type, int funz, int n, double t, int p, double r,
                       double sigma, double S0, Rcpp::Nullable<double> rho, int rim,
                       double V0, double target, double strike, int K) {
  RngScope scope;
  const AmsArgs a{model, type, funz, n, t, p, r, sigma, S0, rim, V0, target, strike, K};
  const SplittingResult est = ams_estimate(a, rho);
  return Rcpp::List::create(Rcpp::Named("price") = est.price, Rcpp::Named("std") = est.std,
                            Rcpp::Named("iterations") = static_cast<double>(est.iterations),
                            Rcpp::Named("families") = static_cast<double>(est.families));
}

// The first `wanted` positions of the candidates' random order (0-based).
// [[Rcpp::export]]
Rcpp::NumericVector h_leading_candidate_order(int c, int wanted) {
  RngScope scope;
  std::vector<std::uint64_t> keys;
  leading_candidate_order(static_cast<Index>(c), static_cast<Index>(wanted), keys);
  Rcpp::NumericVector out(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) out[i] = static_cast<double>(keys[i] & 0xffffffffu);
  return out;
}

// `count` normals drawn into each of `blocks` destinations, concatenated.
// [[Rcpp::export]]
Rcpp::NumericVector h_draw_normals(int blocks, int count) {
  RngScope scope;
  std::vector<std::vector<double>> values(blocks, std::vector<double>(count));
  std::vector<double*> destinations;
  for (auto& v : values) destinations.push_back(v.data());
  draw_normals(destinations.data(), blocks, static_cast<Index>(count));
  Rcpp::NumericVector out(blocks * count);
  for (int b = 0; b < blocks; ++b) std::copy(values[b].begin(), values[b].end(), out.begin() + b * count);
  return out;
}

// ----- Conditional score -------------------------------------------------------

// The conditional score matrix of a population (V unused under model 1).
// [[Rcpp::export]]
arma::mat h_conditional_score(arma::mat S, arma::mat V, int model, int option, double strike,
                              double r, double sigma, double t, int p, int rim) {
  const ConditionalScore cs =
      reference::grid_conditional_score(model, option, strike, r, sigma, t, p, rim);
  return reference::conditional_scores(cs, S, V, arma::mat());
}

// Each row i scored only from its own start column from[i] (0-based), with the
// running statistic of its earlier columns; earlier columns are left NA.
// [[Rcpp::export]]
arma::mat h_conditional_score_from(arma::mat S, arma::mat V, arma::uvec from, int model,
                                   int option, double strike, double r, double sigma, double t,
                                   int p, int rim) {
  const ConditionalScore cs =
      reference::grid_conditional_score(model, option, strike, r, sigma, t, p, rim);
  arma::mat out(S.n_rows, S.n_cols);
  out.fill(NA_REAL);
  for (arma::uword i = 0; i < S.n_rows; ++i) {
    const double* Vi = model != 1 ? V.memptr() + i : nullptr;
    double running = conditional_running_through(cs, S.memptr() + i, Vi, nullptr, S.n_rows,
                                                 from[i]);
    conditional_score_row(cs, S.memptr() + i, Vi, nullptr, S.n_rows,
                          from[i], running, out.memptr() + i, out.n_rows);
  }
  return out;
}

// ----- Interrupts --------------------------------------------------------------

// A routine of the extension layer called with a user interrupt pending:
// "paths", "split", "sample" or "monte_carlo" on a Black-Scholes terminal
// digital with n paths of p steps, from R's generator or the fast one.
// [[Rcpp::export]]
double h_extension_interrupted(std::string routine, int n, int p, bool fast = false,
                               int threads = 1) {
  Generator g;
  g.fast = fast;
  g.threads = threads;
  const ModelParams m = core_model(1, 100.0, 0.01, 0.2, 0.0, 0.04);
  Contract k = core_contract(5, 1e6);
  k.maturity = 1.0;
  k.steps = p;
  R_interrupts_pending = 1;
  if (routine == "paths") {
    std::vector<double> S(static_cast<std::size_t>(n) * (p + 1));
    simulate_model(m, n, 1.0, p, S.data(), nullptr);
    return S.back();
  }
  if (routine == "split") {
    return split_contract(m, k, ScoreKind::conditional, n, 1, 1.0, 1, false, g).price;
  }
  if (routine == "sample") {
    return importance(m, k, n, arma::vec(p, arma::fill::zeros), arma::vec(), arma::vec(), n,
                      false, false, g).sum;
  }
  return monte_carlo(m, k, n, n, false, false, g).sum;
}

// ----- Fast generator ----------------------------------------------------------

// `count` normals and `count` uniforms of stream `stream` of the blocks family
// from `seed`.
// [[Rcpp::export]]
Rcpp::List h_fast_draws(double seed, int stream, int count) {
  FastStream g = family_start(static_cast<std::uint64_t>(seed), StreamFamily::blocks);
  for (int s = 0; s < stream; ++s) g.jump();
  Rcpp::NumericVector normals(count), uniforms(count);
  fast_normals(g, normals.begin(), static_cast<Index>(count));
  fast_uniforms(g, uniforms.begin(), static_cast<Index>(count));
  return Rcpp::List::create(Rcpp::Named("normals") = normals, Rcpp::Named("uniforms") = uniforms);
}

// ----- Contracts ---------------------------------------------------------------

// Option type 1..9: 1..6 as the core routines take them, 7 maximum below, 8
// minimum above, 9 range inside (strike, upper).
Contract contract_of_type(int type, double strike, double upper = 0.0) {
  if (type <= 6) return core_contract(type, strike);
  Contract k;
  k.statistic = find_statistic(type == 7 ? "maximum" : type == 8 ? "minimum" : "range");
  k.side = type == 7 ? Side::below : type == 8 ? Side::above : Side::inside;
  k.strike = strike;
  k.upper = upper;
  return k;
}

// ----- Ladder ----------------------------------------------------------------

// Each rung's outcome for one Black-Scholes path of prices S (bridge uniforms
// U under continuous monitoring), from the running statistic shared by the
// rungs (own_walks false) or from each rung's own walk.
// [[Rcpp::export]]
Rcpp::List h_rung_outcomes(arma::vec S, arma::vec U, int type, std::vector<double> strikes,
                           bool continuous, bool own_walks, double sigma, double t) {
  Contract k = contract_of_type(type, strikes[0]);
  k.maturity = t;
  k.steps = static_cast<int>(S.n_elem) - 1;
  k.continuous = continuous;
  const Watch watch = make_watch(k);
  Rungs rungs = make_rungs(k, strikes);
  rungs.own_walks = own_walks;
  const StepConstants bridges =
      step_constants(core_model(1, 100.0, 0.0, sigma, 0.0, 0.0), k.maturity / k.steps);
  std::vector<PathOutcome> out(strikes.size());
  rung_outcomes(watch, rungs, bridges, S.memptr(), nullptr, U.memptr(), out.data());
  Rcpp::LogicalVector pays(out.size());
  Rcpp::NumericVector settled(out.size());
  for (std::size_t s = 0; s < out.size(); ++s) {
    pays[s] = out[s].pays;
    settled[s] = static_cast<double>(out[s].settled);
  }
  return Rcpp::List::create(Rcpp::Named("pays") = pays, Rcpp::Named("settled") = settled);
}

// ----- Most likely path --------------------------------------------------------

// The model and contract lists of the extension routines (compiled_model(),
// compiled_contract()) as the core takes them.
template <typename T>
void read_list(Rcpp::List x, std::initializer_list<std::pair<const char*, T*>> fields) {
  for (auto const& field : fields) *field.second = Rcpp::as<T>(x[field.first]);
}

ModelParams model_of(Rcpp::List x) {
  ModelParams m;
  m.kind = find_model(Rcpp::as<std::string>(x["model"]).c_str());
  read_list<double>(x, {{"spot", &m.spot}, {"rate", &m.rate}, {"dividend", &m.dividend},
                        {"score_volatility", &m.score_volatility}});
  for (int i = 0; i < m.kind->parameters; ++i) {
    m.parameter[i] = Rcpp::as<double>(x[m.kind->parameter_names[i]]);
  }
  // a model's table (local volatility's), held by the list x for the call
  if (x.containsElementNamed("table")) {
    const Rcpp::NumericVector table = x["table"];
    m.table = table.begin();
    m.table_size = static_cast<Index>(table.size());
  }
  return m;
}

Contract contract_of(Rcpp::List x) {
  Contract k;
  k.statistic = find_statistic(Rcpp::as<std::string>(x["statistic"]).c_str());
  k.side = Rcpp::as<std::string>(x["side"]) == "above" ? Side::above : Side::below;
  read_list<int>(x, {{"steps", &k.steps}});
  read_list<double>(x, {{"strike", &k.strike}, {"maturity", &k.maturity}});
  return k;
}

// The event's margin of the stacked normals over the first `date` steps,
// its gradient, and the path's log-prices and variances.
// [[Rcpp::export]]
Rcpp::List h_event_constraint(Rcpp::List model, Rcpp::List contract, int date,
                              std::vector<double> normals) {
  const Constraint c =
      event_constraint(model_of(model), contract_of(contract), static_cast<Index>(date), normals);
  return Rcpp::List::create(Rcpp::Named("margin") = c.margin,
                            Rcpp::Named("gradient") = c.gradient,
                            Rcpp::Named("log_path") = c.log_path,
                            Rcpp::Named("variance") = c.variance);
}

// The least-squares coefficients of b on the columns of A, dependent columns
// (at rank tolerance tol) given 0.
// [[Rcpp::export]]
std::vector<double> h_least_squares(Rcpp::NumericMatrix A, std::vector<double> b, double tol) {
  std::vector<double> columns(A.begin(), A.end());
  return least_squares(columns, static_cast<Index>(A.nrow()), A.ncol(), b, tol);
}

// ----- Continuous monitoring -----------------------------------------------------

// The crossing probability of each step's bridge (columns 1..m-1 of S; V
// the variances where the model has them) for a barrier at `strike` crossed
// upwards (direction 1) or downwards (-1), as a continuous watch takes it.
// [[Rcpp::export]]
arma::mat h_step_crossings(Rcpp::List model, arma::mat S, arma::mat V, double maturity,
                           double strike, int direction) {
  const ModelParams m = model_of(model);
  const Index steps = S.n_cols - 1;
  const StepConstants c = step_constants(m, maturity / static_cast<double>(steps));
  arma::mat out(S.n_rows, steps);
  for (Index i = 0; i < S.n_rows; ++i) {
    std::vector<double> v(steps + 1, 0.0);
    if (!V.is_empty()) for (Index j = 0; j <= steps; ++j) v[j] = V(i, j);
    for (Index j = 1; j <= steps; ++j) {
      const double a = std::log(S(i, j - 1)), b = std::log(S(i, j));
      const StepBridge bridge = m.kind->bridge(c, a, b, v.data(), j, 1);
      out(i, j - 1) = step_crossing(bridge, direction, direction * a, direction * b,
                                    direction * std::log(strike));
    }
  }
  return out;
}

// ----- The exponential tilt ----------------------------------------------------------

// A model's Esscher tilt by theta: whether it has one, the cumulant psi(theta)
// per unit time, and the tilted model's parameters, rate and dividend.
// [[Rcpp::export]]
Rcpp::List h_esscher(Rcpp::List model, double theta) {
  const ModelParams m = model_of(model);
  ModelParams tilted;
  double cumulant = 0.0;
  const bool ok = m.kind->esscher && m.kind->esscher(m, theta, tilted, cumulant);
  Rcpp::NumericVector parameters(m.kind->parameters);
  for (int i = 0; i < m.kind->parameters; ++i) parameters[i] = tilted.parameter[i];
  return Rcpp::List::create(Rcpp::Named("ok") = ok, Rcpp::Named("cumulant") = cumulant,
                            Rcpp::Named("parameters") = parameters,
                            Rcpp::Named("rate") = tilted.rate,
                            Rcpp::Named("dividend") = tilted.dividend);
}
