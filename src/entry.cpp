// R entry layer: the registered .Call routines and their registration.
//
// Each routine opens R's random-number scope before it looks at any argument,
// converts the arguments from the last position to the first (so that with
// several bad arguments the one with the highest position is reported), calls
// its function and returns the list unchanged. Exceptions become R error
// conditions through Rcpp's BEGIN_RCPP / END_RCPP; the scope is left while the
// exception unwinds, so R's generator state is written back on failure too.
// The routine's scope is the outermost one: the functions it calls open
// nested scopes that share its stream of draws.
#include "ams.h"
#include "most_likely_path.h"
#include "sampling.h"

#include <R_ext/Rdynload.h>

#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>

namespace {

// The call sequence both routines share. `body` converts the arguments and
// calls the function; each routine instantiates this template with its own
// lambda, and so holds its own first-use `stop` symbol. The list is moved into
// `result` while still protected by the function's own hold on it.
template <typename Body>
SEXP run_routine(Body body) {
  BEGIN_RCPP
  Rcpp::RObject result;
  RngScope rng_scope;
  result = body();
  return result;
  END_RCPP
}

// The path arguments that both routines take, in the same relative order
// (n, t, p, r, sigma, S0, rho, rim, V0), converted from V0 back to n; rho is
// only wrapped.
struct PathArgs {
  int n;
  double t;
  int p;
  double r;
  double sigma;
  double S0;
  Rcpp::Nullable<double> rho;
  int rim;
  double V0;
};

// Rcpp's scalar conversion. A coercion that warns (a complex with an imaginary
// part, a double beyond the int range) raises an R error under
// options(warn = 2); it reaches R only after the scope has been left.
template <typename T>
T scalar(SEXP x) {
  return without_longjmp([x]() { return Rcpp::as<T>(x); });
}

// A numeric vector (a shift) as Armadillo holds it; only numbers convert.
arma::vec numeric_vector(SEXP x) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) Rcpp::stop("a shift must be numeric");
  return Rcpp::as<arma::vec>(x);
}

PathArgs convert_path_args(SEXP n, SEXP t, SEXP p, SEXP r, SEXP sigma, SEXP S0,
                           SEXP rho, SEXP rim, SEXP V0) {
  PathArgs a;
  a.V0 = scalar<double>(V0);
  a.rim = scalar<int>(rim);
  a.rho = Rcpp::Nullable<double>(rho);
  a.S0 = scalar<double>(S0);
  a.sigma = scalar<double>(sigma);
  a.r = scalar<double>(r);
  a.p = scalar<int>(p);
  a.t = scalar<double>(t);
  a.n = scalar<int>(n);
  return a;
}

}  // namespace

extern "C" SEXP _corvane_simulate_AMS(SEXP modelSEXP, SEXP nSEXP, SEXP tSEXP,
                                      SEXP pSEXP, SEXP rSEXP, SEXP sigmaSEXP,
                                      SEXP S0SEXP, SEXP rhoSEXP, SEXP rimSEXP,
                                      SEXP V0SEXP) {
  return run_routine([&]() -> Rcpp::List {
    const PathArgs a = convert_path_args(nSEXP, tSEXP, pSEXP, rSEXP, sigmaSEXP, S0SEXP,
                                         rhoSEXP, rimSEXP, V0SEXP);
    const int model = scalar<int>(modelSEXP);
    return simulate_AMS(model, a.n, a.t, a.p, a.r, a.sigma, a.S0, a.rho, a.rim, a.V0);
  });
}

// The estimator: the 15 arguments converted from K back to model, then AMS
// called with them in position order.
extern "C" SEXP _corvane_AMS(SEXP modelSEXP, SEXP typeSEXP, SEXP funzSEXP,
                             SEXP nSEXP, SEXP tSEXP, SEXP pSEXP, SEXP rSEXP,
                             SEXP sigmaSEXP, SEXP S0SEXP, SEXP rhoSEXP,
                             SEXP rimSEXP, SEXP V0SEXP, SEXP targetSEXP,
                             SEXP strikeSEXP, SEXP KSEXP) {
  return run_routine([&]() -> Rcpp::List {
    const int K = scalar<int>(KSEXP);
    const double strike = scalar<double>(strikeSEXP);
    const double target = scalar<double>(targetSEXP);
    const PathArgs a = convert_path_args(nSEXP, tSEXP, pSEXP, rSEXP, sigmaSEXP, S0SEXP,
                                         rhoSEXP, rimSEXP, V0SEXP);
    const int funz = scalar<int>(funzSEXP);
    const int type = scalar<int>(typeSEXP);
    const int model = scalar<int>(modelSEXP);
    return AMS(model, type, funz, a.n, a.t, a.p, a.r, a.sigma, a.S0, a.rho, a.rim, a.V0, target,
               strike, K);
  });
}

// ----- Extension routines ----------------------------------------------------
// They take the model and the contract as named R lists, which the package's
// R code builds in one place:
//   model: model (its name), spot, rate, dividend, score_volatility, then the
//          model's own parameters by the names its kind gives (a NULL one is
//          NaN, which the routines refuse), and a model's `table` where it
//          has one (a double vector)
//   contract: statistic (its name), side ("above", "below" or "inside"),
//             strike, upper, maturity, steps, start_step, every, continuous,
//             at_hit
//   generator: fast, threads, block_paths, and optionally seconds (the
//              run's time limit; absent or Inf: none), stop_file (the
//              path whose file stops the run; absent: none) and progress
//              (the R function the run reports its progress to; absent or
//              NULL: none)
// A list's elements are converted in that order after the routine's later
// arguments.

namespace {

// The named element of a list, or null where it has none.
SEXP find_element(SEXP list, const char* list_name, const char* name) {
  if (TYPEOF(list) != VECSXP) Rcpp::stop("%s must be a list", list_name);
  const SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (names != R_NilValue && std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) {
      return VECTOR_ELT(list, i);
    }
  }
  return nullptr;
}

SEXP list_element(SEXP list, const char* list_name, const char* name) {
  const SEXP x = find_element(list, list_name, name);
  if (!x) Rcpp::stop("%s must have an element '%s'", list_name, name);
  return x;
}

template <typename T>
T list_scalar(SEXP list, const char* list_name, const char* name) {
  return scalar<T>(list_element(list, list_name, name));
}

// Reads the named elements of one type into their fields, in the order given.
template <typename T>
void read_fields(SEXP list, const char* list_name,
                 std::initializer_list<std::pair<const char*, T*>> fields) {
  for (auto const& field : fields) *field.second = list_scalar<T>(list, list_name, field.first);
}

// A list element that names something: one string.
std::string list_name(SEXP list, const char* list_name, const char* name) {
  const SEXP x = list_element(list, list_name, name);
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) != 1 || STRING_ELT(x, 0) == NA_STRING) {
    Rcpp::stop("%s element '%s' must be one string", list_name, name);
  }
  return CHAR(STRING_ELT(x, 0));
}

ModelParams convert_model(SEXP x) {
  ModelParams m;
  const std::string name = list_name(x, "model", "model");
  m.kind = find_model(name.c_str());
  if (!m.kind) Rcpp::stop("model: no model is named '%s'", name.c_str());
  read_fields<double>(x, "model", {{"spot", &m.spot}, {"rate", &m.rate}, {"dividend", &m.dividend},
                                   {"score_volatility", &m.score_volatility}});
  for (int i = 0; i < m.kind->parameters; ++i) {
    const SEXP value = list_element(x, "model", m.kind->parameter_names[i]);
    m.parameter[i] = (value != R_NilValue) ? scalar<double>(value)
                                           : std::numeric_limits<double>::quiet_NaN();
  }
  const SEXP table = find_element(x, "model", "table");
  if (table && table != R_NilValue) {
    if (TYPEOF(table) != REALSXP) Rcpp::stop("model element 'table' must be a double vector");
    m.table = REAL(table);
    m.table_size = static_cast<Index>(Rf_xlength(table));
  }
  return m;
}

Side convert_side(std::string const& side) {
  if (side == "above") return Side::above;
  if (side == "below") return Side::below;
  if (side == "inside") return Side::inside;
  Rcpp::stop("contract: no side is named '%s'", side.c_str());
}

Contract convert_contract(SEXP x) {
  Contract k;
  const std::string statistic = list_name(x, "contract", "statistic");
  k.statistic = find_statistic(statistic.c_str());
  if (!k.statistic) Rcpp::stop("contract: no statistic is named '%s'", statistic.c_str());
  k.side = convert_side(list_name(x, "contract", "side"));
  read_fields<double>(x, "contract",
                      {{"strike", &k.strike}, {"upper", &k.upper}, {"maturity", &k.maturity}});
  read_fields<int>(x, "contract",
                   {{"steps", &k.steps}, {"start_step", &k.start_step}, {"every", &k.every}});
  read_fields<bool>(x, "contract", {{"continuous", &k.continuous}, {"at_hit", &k.at_hit}});
  return k;
}

// The R function that a run reports its progress to (see deadline.h): the
// generator's element `progress`, or R_NilValue where it has none.
SEXP progress_function(SEXP generator) {
  const SEXP f = find_element(generator, "generator", "progress");
  if (!f || f == R_NilValue) return R_NilValue;
  if (!Rf_isFunction(f)) Rcpp::stop("generator element 'progress' must be a function");
  return f;
}

Generator convert_generator(SEXP x) {
  Generator g;
  g.fast = list_scalar<bool>(x, "generator", "fast");
  g.threads = list_scalar<int>(x, "generator", "threads");
  const double block = list_scalar<double>(x, "generator", "block_paths");
  // out of range: 0, which the routines refuse
  g.block_paths = (block >= 1.0 && block <= 1048576.0) ? static_cast<Index>(block) : 0;
  const SEXP seconds = find_element(x, "generator", "seconds");
  if (seconds) g.seconds = scalar<double>(seconds);
  if (find_element(x, "generator", "stop_file")) g.stop_file = list_name(x, "generator", "stop_file");
  return g;
}


ScoreKind score_kind(SEXP x) { return static_cast<ScoreKind>(scalar<int>(x)); }

// ----- Results as R lists ----------------------------------------------------

Rcpp::NumericVector four(const double* x) {
  return Rcpp::NumericVector::create(x[0], x[1], x[2], x[3]);
}

Rcpp::List sensitivity_list(SensitivityTotals const& t) {
  return Rcpp::List::create(Rcpp::Named("sum") = four(t.sum),
                            Rcpp::Named("sum_sq") = four(t.sum_sq));
}

// `stopped`: the run's time limit ended it before its estimate, whose
// values are then NaN.
Rcpp::List splitting_list(SplittingResult const& est, bool sensitivities, bool stopped = false) {
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("price") = est.price, Rcpp::Named("std") = est.std,
      Rcpp::Named("iterations") = static_cast<double>(est.iterations),
      Rcpp::Named("families") = static_cast<double>(est.families),
      Rcpp::Named("hits") = static_cast<double>(est.hits), Rcpp::Named("extinct") = est.extinct,
      Rcpp::Named("underflow") = est.underflow, Rcpp::Named("stopped") = stopped);
  auto numeric = [](std::vector<double> const& x) {
    return Rcpp::NumericVector(x.begin(), x.end());
  };
  out["trace"] = Rcpp::List::create(Rcpp::Named("iteration") = numeric(est.trace.iteration),
                                    Rcpp::Named("level") = numeric(est.trace.level),
                                    Rcpp::Named("weight") = numeric(est.trace.weight),
                                    Rcpp::Named("family_payoffs") = numeric(est.family_payoffs));
  out["removed"] = Rcpp::NumericVector(est.removed.begin(), est.removed.end());
  if (sensitivities) {
    out["sensitivities"] = four(est.sensitivity);
    out["sensitivity_std"] = four(est.sensitivity_std);
  }
  return out;
}

Rcpp::List importance_list(SampleTotals const& t, double n, bool sensitivities) {
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("sum") = t.sum, Rcpp::Named("sum_sq") = t.sum_sq,
      Rcpp::Named("weight_sum") = t.weight_sum, Rcpp::Named("weight_sq_sum") = t.weight_sq_sum,
      Rcpp::Named("max_share") = t.max_share, Rcpp::Named("hits") = t.hits,
      Rcpp::Named("n") = n, Rcpp::Named("paths") = t.paths, Rcpp::Named("log_sum") = t.log_sum,
      Rcpp::Named("log_sum_sq") = t.log_sum_sq,
      Rcpp::Named("log_tail") = Rcpp::NumericVector(t.log_tail.begin(), t.log_tail.end()));
  if (sensitivities) out["sensitivities"] = sensitivity_list(t.sensitivities);
  return out;
}

Rcpp::List monte_carlo_list(SampleTotals const& t, double n, bool sensitivities) {
  Rcpp::List out = Rcpp::List::create(Rcpp::Named("sum") = t.sum, Rcpp::Named("sum_sq") = t.sum_sq,
                                      Rcpp::Named("hits") = t.hits, Rcpp::Named("n") = n,
                                      Rcpp::Named("paths") = t.paths);
  if (sensitivities) out["sensitivities"] = sensitivity_list(t.sensitivities);
  return out;
}

Rcpp::List ladder_list(LadderResult const& l, bool stopped = false) {
  auto numeric = [](std::vector<double> const& x) {
    return Rcpp::NumericVector(x.begin(), x.end());
  };
  Rcpp::List out = Rcpp::List::create(
      Rcpp::Named("price") = numeric(l.price), Rcpp::Named("std") = numeric(l.std),
      Rcpp::Named("hits") = numeric(l.hits), Rcpp::Named("families") = numeric(l.families),
      Rcpp::Named("iterations") = static_cast<double>(l.run.iterations),
      Rcpp::Named("survivors") = static_cast<double>(l.run.families),
      Rcpp::Named("extinct") = l.run.extinct, Rcpp::Named("underflow") = l.run.underflow,
      Rcpp::Named("stopped") = stopped);
  out["removed"] = numeric(l.run.removed);
  out["removed_so_far"] = numeric(l.removed_so_far);
  out["effective_families"] = numeric(l.effective_families);
  return out;
}

// What a splitting run stopped by its time limit reports: no estimate.
SplittingResult stopped_splitting() {
  const double none = std::numeric_limits<double>::quiet_NaN();
  SplittingResult est;
  est.price = est.std = none;
  for (int k = 0; k < 4; ++k) est.sensitivity[k] = est.sensitivity_std[k] = none;
  return est;
}

LadderResult stopped_ladder(std::size_t rungs) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  LadderResult l;
  l.price.assign(rungs, none);
  l.std.assign(rungs, none);
  l.hits.assign(rungs, 0.0);
  l.families.assign(rungs, 0.0);
  l.effective_families.assign(rungs, 0.0);
  l.run = stopped_splitting();
  return l;
}

}  // namespace

// Price paths under a model with every parameter, answering an interrupt:
// list(S) or list(S, V).
extern "C" SEXP _corvane_paths(SEXP modelSEXP, SEXP nSEXP, SEXP maturitySEXP, SEXP stepsSEXP) {
  return run_routine([&]() -> Rcpp::List {
    const int steps = scalar<int>(stepsSEXP);
    const double maturity = scalar<double>(maturitySEXP);
    const int n = scalar<int>(nSEXP);
    const ModelParams model = convert_model(modelSEXP);
    require_arguments(n > 0 && steps > 0, "simulate_model");
    const bool variance = model.kind->variance_state;
    check_path_sizes(*model.kind, static_cast<Index>(n), static_cast<Index>(steps));
    Rcpp::NumericMatrix S = r_matrix(n, steps + 1);
    Rcpp::NumericMatrix V = variance ? r_matrix(n, steps + 1) : Rcpp::NumericMatrix(0, 0);
    simulate_model(model, n, maturity, steps, S.begin(), variance ? V.begin() : nullptr);
    if (!variance) return Rcpp::List::create(Rcpp::Named("S") = S);
    return Rcpp::List::create(Rcpp::Named("S") = S, Rcpp::Named("V") = V);
  });
}

// A score kind's default target and the highest score it reaches.
extern "C" SEXP _corvane_score_levels(SEXP modelSEXP, SEXP contractSEXP, SEXP kindSEXP) {
  return run_routine([&]() -> Rcpp::List {
    const ScoreKind kind = score_kind(kindSEXP);
    const Contract contract = convert_contract(contractSEXP);
    const ModelParams model = convert_model(modelSEXP);
    const ScoreLevels levels = score_levels(model, contract, kind);
    return Rcpp::List::create(Rcpp::Named("target") = levels.target,
                              Rcpp::Named("highest") = levels.highest);
  });
}

namespace {

// A splitting run's settings, shared by the plain run and the ladder,
// converted from the last position to the first.
struct RunSettings {
  ScoreKind kind;
  int n, removals;
  double target;
  int first_level;
};

RunSettings convert_run_settings(SEXP kind, SEXP n, SEXP removals, SEXP target,
                                 SEXP first_level) {
  RunSettings s;
  s.first_level = scalar<int>(first_level);
  s.target = scalar<double>(target);
  s.removals = scalar<int>(removals);
  s.n = scalar<int>(n);
  s.kind = score_kind(kind);
  return s;
}

}  // namespace

// Splitting for any contract, levels from column first_level on, with the
// likelihood-ratio sensitivities when asked.
extern "C" SEXP _corvane_split(SEXP modelSEXP, SEXP contractSEXP, SEXP kindSEXP, SEXP nSEXP,
                               SEXP removalsSEXP, SEXP targetSEXP, SEXP first_levelSEXP,
                               SEXP sensitivitiesSEXP, SEXP generatorSEXP) {
  return run_routine([&]() -> Rcpp::List {
    const Generator generator = convert_generator(generatorSEXP);
    const bool sensitivities = scalar<bool>(sensitivitiesSEXP);
    const RunSettings s =
        convert_run_settings(kindSEXP, nSEXP, removalsSEXP, targetSEXP, first_levelSEXP);
    const Contract contract = convert_contract(contractSEXP);
    const ModelParams model = convert_model(modelSEXP);
    const DeadlineScope deadline(generator.seconds, generator.stop_file,
                                 progress_function(generatorSEXP));
    try {
      return splitting_list(split_contract(model, contract, s.kind, s.n, s.removals, s.target,
                                           s.first_level, sensitivities, generator),
                            sensitivities);
    } catch (DeadlinePassed const&) {
      return splitting_list(stopped_splitting(), sensitivities, true);
    }
  });
}

namespace {

// How the paths of importance sampling and plain Monte Carlo are drawn and
// paid, converted from the last position to the first.
struct SamplingSettings {
  int chunk_size;
  bool sensitivities, conditional;
  Generator generator;
};

SamplingSettings convert_sampling_settings(SEXP chunk_size, SEXP sensitivities,
                                           SEXP conditional, SEXP generator) {
  SamplingSettings s;
  s.generator = convert_generator(generator);
  s.conditional = scalar<bool>(conditional);
  s.sensitivities = scalar<bool>(sensitivities);
  s.chunk_size = scalar<int>(chunk_size);
  return s;
}

}  // namespace

// Importance sampling for any contract, a terminal digital's payoff given the
// variance path when `conditional`.
extern "C" SEXP _corvane_sample(SEXP modelSEXP, SEXP contractSEXP, SEXP nSEXP, SEXP shiftSEXP,
                                SEXP variance_shiftSEXP, SEXP uniform_shiftSEXP,
                                SEXP chunk_sizeSEXP, SEXP sensitivitiesSEXP,
                                SEXP conditionalSEXP, SEXP generatorSEXP) {
  return run_routine([&]() -> Rcpp::List {
    const SamplingSettings s = convert_sampling_settings(chunk_sizeSEXP, sensitivitiesSEXP,
                                                         conditionalSEXP, generatorSEXP);
    const arma::vec uniform_shift = numeric_vector(uniform_shiftSEXP);
    const arma::vec variance_shift = numeric_vector(variance_shiftSEXP);
    const arma::vec shift = numeric_vector(shiftSEXP);
    const double n = scalar<double>(nSEXP);
    const Contract contract = convert_contract(contractSEXP);
    const ModelParams model = convert_model(modelSEXP);
    const DeadlineScope deadline(s.generator.seconds, s.generator.stop_file,
                                 progress_function(generatorSEXP));
    return importance_list(importance(model, contract, n, shift, variance_shift, uniform_shift,
                                      s.chunk_size, s.sensitivities, s.conditional,
                                      s.generator),
                           n, s.sensitivities);
  });
}

// Plain Monte Carlo for any contract, in blocks of paths.
extern "C" SEXP _corvane_monte_carlo(SEXP modelSEXP, SEXP contractSEXP, SEXP nSEXP,
                                     SEXP chunk_sizeSEXP, SEXP sensitivitiesSEXP,
                                     SEXP conditionalSEXP, SEXP generatorSEXP) {
  return run_routine([&]() -> Rcpp::List {
    const SamplingSettings s = convert_sampling_settings(chunk_sizeSEXP, sensitivitiesSEXP,
                                                         conditionalSEXP, generatorSEXP);
    const double n = scalar<double>(nSEXP);
    const Contract contract = convert_contract(contractSEXP);
    const ModelParams model = convert_model(modelSEXP);
    const DeadlineScope deadline(s.generator.seconds, s.generator.stop_file,
                                 progress_function(generatorSEXP));
    return monte_carlo_list(
        monte_carlo(model, contract, n, s.chunk_size, s.sensitivities, s.conditional,
                    s.generator),
        n, s.sensitivities);
  });
}

namespace {

// The strikes of a ladder; only numbers convert.
std::vector<double> strike_vector(SEXP x) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP) Rcpp::stop("strikes must be numeric");
  return Rcpp::as<std::vector<double>>(x);
}

}  // namespace

// One splitting run pricing the contract at every strike of a ladder.
extern "C" SEXP _corvane_ladder(SEXP modelSEXP, SEXP contractSEXP, SEXP strikesSEXP,
                                SEXP kindSEXP, SEXP nSEXP, SEXP removalsSEXP, SEXP targetSEXP,
                                SEXP first_levelSEXP, SEXP generatorSEXP) {
  return run_routine([&]() -> Rcpp::List {
    const Generator generator = convert_generator(generatorSEXP);
    const RunSettings s =
        convert_run_settings(kindSEXP, nSEXP, removalsSEXP, targetSEXP, first_levelSEXP);
    const std::vector<double> strikes = strike_vector(strikesSEXP);
    const Contract contract = convert_contract(contractSEXP);
    const ModelParams model = convert_model(modelSEXP);
    const DeadlineScope deadline(generator.seconds, generator.stop_file,
                                 progress_function(generatorSEXP));
    try {
      return ladder_list(ladder_contract(model, contract, strikes, s.kind, s.n, s.removals,
                                         s.target, s.first_level, generator));
    } catch (DeadlinePassed const&) {
      return ladder_list(stopped_ladder(strikes.size()), true);
    }
  });
}

// ----- Most likely path --------------------------------------------------------

namespace {

Rcpp::NumericVector numeric_of(std::vector<double> const& x) {
  return Rcpp::NumericVector(x.begin(), x.end());
}

Rcpp::List most_likely_path_list(MostLikelyPath const& p) {
  return Rcpp::List::create(
      Rcpp::Named("found") = p.found, Rcpp::Named("shift") = numeric_of(p.shift),
      Rcpp::Named("variance_shift") = numeric_of(p.variance_shift),
      Rcpp::Named("uniform_shift") = numeric_of(p.uniform_shift), Rcpp::Named("cost") = p.cost,
      Rcpp::Named("margin") = p.margin, Rcpp::Named("residual") = p.residual,
      Rcpp::Named("date") = static_cast<int>(p.date),
      Rcpp::Named("log_path") = numeric_of(p.log_path));
}

// A matrix of normals, a column per path; only a numeric matrix converts.
Rcpp::NumericMatrix normals_matrix(SEXP x) {
  if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x)) Rcpp::stop("normals must be a numeric matrix");
  return Rcpp::NumericMatrix(x);
}

Rcpp::List log_paths_list(LogPaths const& paths, int dates, int columns) {
  Rcpp::NumericMatrix x(dates, columns);
  std::copy(paths.log_path.begin(), paths.log_path.end(), x.begin());
  return Rcpp::List::create(Rcpp::Named("log_path") = x,
                            Rcpp::Named("margin") = numeric_of(paths.margin));
}

}  // namespace

// The most likely path of the discretised model to a grid digital's event:
// the large-deviation shift of importance sampling with its design point.
extern "C" SEXP _corvane_most_likely_path(SEXP modelSEXP, SEXP contractSEXP) {
  return run_routine([&]() -> Rcpp::List {
    const Contract contract = convert_contract(contractSEXP);
    const ModelParams model = convert_model(modelSEXP);
    return most_likely_path_list(most_likely_path(model, contract));
  });
}

// The log-paths of given normals (a column of stacked normals per path) and
// their margins of the contract's event.
extern "C" SEXP _corvane_log_paths(SEXP modelSEXP, SEXP contractSEXP, SEXP normalsSEXP) {
  return run_routine([&]() -> Rcpp::List {
    const Rcpp::NumericMatrix normals = normals_matrix(normalsSEXP);
    const Contract contract = convert_contract(contractSEXP);
    const ModelParams model = convert_model(modelSEXP);
    require_arguments(contract.steps > 0 &&
                          normals.nrow() == contract.steps * search_normals(*model.kind),
                      "log_paths");
    return log_paths_list(log_paths(model, contract, normals.begin(),
                                    static_cast<Index>(normals.ncol())),
                          contract.steps + 1, normals.ncol());
  });
}

// ----- The Heston backward equation --------------------------------------------

#include "heston_pde.h"

namespace {

// The grids of a solve, converted in the order of the list's elements:
// x, v, t, refinements, width, variance_top, x_concentration,
// v_concentration, damping, scheme, far_variance, date_steps.
PdeGrid convert_pde_grid(SEXP x) {
  PdeGrid g;
  read_fields<double>(x, "grid", {{"x", &g.x}, {"v", &g.v}});
  g.t = list_scalar<int>(x, "grid", "t");
  const SEXP refinements = list_element(x, "grid", "refinements");
  if (TYPEOF(refinements) != REALSXP && TYPEOF(refinements) != INTSXP) {
    Rcpp::stop("grid element 'refinements' must be numeric");
  }
  g.refinements = Rcpp::as<std::vector<double>>(refinements);
  read_fields<double>(x, "grid", {{"width", &g.width}, {"variance_top", &g.variance_top},
                                  {"x_concentration", &g.x_concentration},
                                  {"v_concentration", &g.v_concentration},
                                  {"grading", &g.grading}, {"knee", &g.knee},
                                  {"domain_scale", &g.domain_scale}});
  read_fields<int>(x, "grid", {{"damping", &g.damping}, {"scheme", &g.scheme},
                               {"far_variance", &g.far_variance},
                               {"date_steps", &g.date_steps}});
  return g;
}

Rcpp::List pde_list(PdePrices const& p) {
  return Rcpp::List::create(Rcpp::Named("price") = numeric_of(p.price),
                            Rcpp::Named("slope") = numeric_of(p.slope),
                            Rcpp::Named("curvature") = numeric_of(p.curvature),
                            Rcpp::Named("variance_slope") = numeric_of(p.variance_slope),
                            Rcpp::Named("x_nodes") = numeric_of(p.x_nodes),
                            Rcpp::Named("v_nodes") = numeric_of(p.v_nodes),
                            Rcpp::Named("t_steps") = numeric_of(p.t_steps));
}

}  // namespace

// The price of a terminal or barrier digital under Heston by the backward
// equation on each grid of a refinement sequence.
extern "C" SEXP _corvane_heston_pde(SEXP modelSEXP, SEXP contractSEXP, SEXP gridSEXP) {
  return run_routine([&]() -> Rcpp::List {
    const PdeGrid grid = convert_pde_grid(gridSEXP);
    const Contract contract = convert_contract(contractSEXP);
    const ModelParams model = convert_model(modelSEXP);
    return pde_list(heston_pde(model, contract, grid));
  });
}

static const R_CallMethodDef call_entries[] = {
    {"_corvane_simulate_AMS", (DL_FUNC)&_corvane_simulate_AMS, 10},
    {"_corvane_AMS", (DL_FUNC)&_corvane_AMS, 15},
    {"_corvane_paths", (DL_FUNC)&_corvane_paths, 4},
    {"_corvane_score_levels", (DL_FUNC)&_corvane_score_levels, 3},
    {"_corvane_split", (DL_FUNC)&_corvane_split, 9},
    {"_corvane_sample", (DL_FUNC)&_corvane_sample, 10},
    {"_corvane_monte_carlo", (DL_FUNC)&_corvane_monte_carlo, 7},
    {"_corvane_ladder", (DL_FUNC)&_corvane_ladder, 9},
    {"_corvane_most_likely_path", (DL_FUNC)&_corvane_most_likely_path, 2},
    {"_corvane_log_paths", (DL_FUNC)&_corvane_log_paths, 3},
    {"_corvane_heston_pde", (DL_FUNC)&_corvane_heston_pde, 3},
    {NULL, NULL, 0}};

extern "C" void R_init_corvane(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
