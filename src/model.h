// A model as the rest of the library sees it: a kind (a small table of the
// model's facts and functions, one per model in a file of its own and listed
// in models.cpp) and the values of its parameters. The simulator, the scores,
// the watch of a contract, the sensitivities and the most likely path ask
// the kind; none of them asks which model it holds.
#ifndef CORVANE_MODEL_H
#define CORVANE_MODEL_H

#include "draws.h"

#include <new>

struct ModelKind;
struct ScoreLaw;
struct PathScores;
struct SensitivityPlan;

// A model with every parameter: the spot, the rate and the dividend or
// foreign rate (the price drifts at rate - dividend and is discounted at
// rate), which every model has; the volatility the probability score takes
// (the Black-Scholes one that matches the model's terminal variance); and the
// model's own parameters, in the order its kind names them. A model whose
// parameters include a table of numbers (local volatility's variance on a
// grid of dates and log-prices) reads it at `table`, `table_size` doubles
// held by the R list the model came from, alive for the routine's call.
const int max_model_parameters = 8;

struct ModelParams {
  const ModelKind* kind = nullptr;
  double spot = 100.0, rate = 0.0, dividend = 0.0;
  double score_volatility = 0.0;
  double parameter[max_model_parameters] = {};
  const double* table = nullptr;
  Index table_size = 0;
};

// The step arithmetic's constants for a step of dt, each computed once as
// the formulas read: the drift of the price (mu = rate - dividend) and the
// model's own constants, of its own type, in `own`; with `poll`, the steps
// answer a user interrupt.
struct StepConstants {
  const ModelKind* kind = nullptr;
  double dt = 0.0, mu = 0.0;
  bool poll = false;
  alignas(double) unsigned char own[256];
};

// A model's own constants in c.own, stored and read as its type T.
template <typename T>
void set_own_constants(StepConstants& c, T const& value) {
  static_assert(sizeof(T) <= sizeof(c.own), "a model's constants fit StepConstants::own");
  new (c.own) T(value);
}

template <typename T>
T const& own_constants(StepConstants const& c) {
  return *reinterpret_cast<T const*>(c.own);
}

// Path rows in memory: element (i, j) of the prices at S[i * row_step +
// j * col_step], of the variances (models with a variance state; else null)
// at V likewise.
struct PathBlock {
  double* S;
  double* V;
  Index row_step;
  Index col_step;
};

// The Brownian bridge a continuous watch takes for the log-price over a step
// of length h: its variance per unit time, vbar at the step's middle
// log-price `middle` and linear in the log-price with `slope` beyond it,
// sigma^2(x) = vbar + slope (x - middle), the variance's regression on the
// price where the two move together; with slope 0 a plain bridge of variance
// vbar h. `spread` is the relative variance of the step's total variance
// about vbar h that the path's own variance noise leaves once the price's
// ends are known (0: none; the bridge's crossing then averages over it).
struct StepBridge {
  double h, vbar, slope, middle;
  double spread;  // 0 where left out of an aggregate initialiser
};

// Step k of one path for the most likely path's search: from the log-price
// x (relative to the spot), the variance V and the step's normals, named by
// what they drive as importance sampling shifts them (`price`, the
// variance's own `variance`, and `uniform`, the normal whose Phi is the
// model's uniform), the log-price increment dx and the new variance Vn as
// the simulator computes them, with the partial derivatives of Vn in x, in V
// and in each normal (f_x, f_V, f_price, f_variance, f_uniform) and of dx in
// x, in V, in Vn and in the price's normal (h_x, h_V, h_Vn, h_price).
struct StepPartials {
  double dx = 0.0, Vn = 0.0;
  double f_x = 0.0, f_V = 0.0, f_price = 0.0, f_variance = 0.0, f_uniform = 0.0;
  double h_x = 0.0, h_V = 0.0, h_Vn = 0.0, h_price = 0.0;
};

// Runs step(e, from, to) for every path of every step of `rows` rows of b
// from column `start`, the rows of a step together (answering a user
// interrupt between steps under c.poll): e = k * rows + i is the element of
// path i's draws at step k, from and to the offsets of its values before and
// after the step.
template <typename Step>
inline void each_path_step(StepConstants const& c, PathBlock const& b, Index rows, Index start,
                           Index steps, Step step) {
  for (Index k = 0; k < steps; ++k) {
    if (c.poll) check_interrupt_and_deadline();
    const Index from = (start + k) * b.col_step, to = from + b.col_step;
    for (Index i = 0; i < rows; ++i) {
      const Index row = i * b.row_step;
      step(k * rows + i, row + from, row + to);
    }
  }
}

// What a model states about itself. The draws of one path-step are
// `normal_blocks` normals and `uniform_blocks` uniforms (draws.h); a step
// reads its path's draws of that step before it writes the path's new
// values, so the draws may be laid into the path memory itself. Functions the
// model cannot give are null.
struct ModelKind {
  const char* name;                   // as the compiled model list names it
  const char* const* parameter_names;  // its own parameters, in order
  int parameters;
  bool variance_state;  // a variance path beside the prices
  int normal_blocks, uniform_blocks;
  // the normal blocks that drive the price and the variance's own noise
  // (importance sampling shifts them; -1: none)
  int price_normal, variance_normal;
  bool exact_steps;   // steps exact at any size: a finer grid simulates the same model
  Index work_per_row;  // doubles of working storage a row's steps take

  // whether the model's own parameters are those of a model
  bool (*valid)(ModelParams const& m);
  // the variance at time 0 (models with a variance state)
  double (*start_variance)(ModelParams const& m);
  // the model's own constants for a step of dt into c.own
  void (*constants)(ModelParams const& m, double dt, StepConstants& c);
  // advances `rows` rows of b from column `start` by `steps` steps with the
  // draws d (element (i, k) of a block at k * rows + i); `work` holds
  // work_per_row doubles per row
  void (*steps)(StepConstants const& c, PathBlock const& b, Index rows, Index start,
                Index steps, StepDraws const& d, double* work);
  // the bridge of the log-price over the step that ends at column j, from
  // log_before to log_after (V: the row's variances at `stride` between
  // columns, null without a variance state)
  StepBridge (*bridge)(StepConstants const& c, double log_before, double log_after,
                       const double* V, Index j, Index stride);
  // the conditional score's variance per unit time at each column (scores.h)
  void (*score_law)(ModelParams const& m, ScoreLaw& law);
  // the likelihood-ratio scores of a path's first `settled` steps
  // (sensitivity.h); null where the scheme has no density to differentiate
  void (*path_scores)(SensitivityPlan const& plan, const double* S, const double* V,
                      const double* U, Index stride, Index settled, PathScores& out);
  // step k with its partial derivatives (the normals it does not take are
  // not read)
  void (*step_partials)(StepConstants const& c, Index k, double x, double V, double price_z,
                        double variance_z, double uniform_z, StepPartials& out);
  // the law of the log-price step given the step's two variances, where the
  // price's own normal enters the step alone, so that given the variance path
  // the log-price is normal: its mean and variance (null where it is not)
  void (*price_step_law)(StepConstants const& c, double V, double Vn, double& mean,
                         double& variance);
  // models whose uniform block is a step's Poisson jump count, the least n
  // whose distribution function, summed term by term from exp(-mean), reaches
  // the uniform: the step's mean count, with which importance sampling tilts
  // the counts (null: the uniform is no jump count)
  double (*step_jumps)(StepConstants const& c);
  // models whose exponentially (Esscher) tilted law by theta, the law of the
  // path up to t times exp(theta X_t - t psi(theta)) for the log-price's
  // increment X_t, is the same model with other parameters: those into
  // `tilted`, and the log-price's cumulant per unit time psi(theta) into
  // `cumulant`; false where no such law exists (null: the model has none)
  bool (*esscher)(ModelParams const& m, double theta, ModelParams& tilted, double& cumulant);
  // models with step_jumps whose log-jumps are normal and independent of the
  // rest, so that given the variance path and a path's total count n the
  // log-price is normal still: a jump's mean and variance (null: not so)
  void (*jump_law)(StepConstants const& c, double& mean, double& variance);
};

// The model of the compiled model list's name, or null (models.cpp).
const ModelKind* find_model(const char* name);

// Sets the model's own parameter of that name; false when it has none.
bool set_parameter(ModelParams& m, const char* name, double value);

bool valid_model(ModelParams const& m);

StepConstants step_constants(ModelParams const& m, double dt);

inline void step_paths(StepConstants const& c, PathBlock const& b, Index rows, Index start,
                       Index steps, StepDraws const& d, double* work) {
  c.kind->steps(c, b, rows, start, steps, d, work);
}

// All draws of `rows` paths over `steps` steps in the model's order, from R's
// generator (stream null; with `poll` a user interrupt is answered between
// blocks of draws) or a fast stream.
void draw_steps(ModelKind const& kind, Index rows, Index steps, StepDraws const& d,
                FastStream* stream, bool poll);

#endif
