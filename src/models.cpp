// The models the library knows, each defined in a file of its own, and what
// every model shares: the checks of the common parameters and the step
// constants.
#include "model.h"

// A kind is looked up by name in one table of pointers, and the other functions work through the
// kind a ModelParams points to, so they hold no model-specific cases.
extern const ModelKind black_scholes_model;
extern const ModelKind heston_euler_model;
extern const ModelKind heston_milstein_model;
extern const ModelKind heston_qe_model;
extern const ModelKind merton_model;
extern const ModelKind kou_model;
extern const ModelKind bates_euler_model;
extern const ModelKind bates_milstein_model;
extern const ModelKind bates_qe_model;
extern const ModelKind local_vol_model;

namespace {

const ModelKind* const model_kinds[] = {&black_scholes_model, &heston_euler_model,
                                        &heston_milstein_model, &heston_qe_model,
                                        &merton_model, &kou_model,
                                        &bates_euler_model, &bates_milstein_model,
                                        &bates_qe_model, &local_vol_model};

}  // namespace

const ModelKind* find_model(const char* name) {
  return find_named(model_kinds, name);
}

// The null test comes first because the last term calls through kind; the kind's own check runs
// only once the common values pass.
bool valid_model(ModelParams const& m) {
  return m.kind != nullptr && finite_above(m.spot, 0.0) && R_finite(m.rate) &&
         R_finite(m.dividend) && R_finite(m.score_volatility) && m.score_volatility >= 0 &&
         m.kind->valid(m);
}

StepConstants step_constants(ModelParams const& m, double dt) {
  StepConstants c;
  c.kind = m.kind;
  c.dt = dt;
  c.mu = m.rate - m.dividend;
  // Runs last because a kind's constants may read c.mu, as merton's drift does.
  m.kind->constants(m, dt, c);
  return c;
}

// Needs m.kind set. The value is stored unchecked at its name's index, so merton's "jump_mean"
// goes to parameter[2]; ranges are left to valid_model.
bool set_parameter(ModelParams& m, const char* name, double value) {
  for (int i = 0; i < m.kind->parameters; ++i) {
    if (std::strcmp(m.kind->parameter_names[i], name) == 0) {
      m.parameter[i] = value;
      return true;
    }
  }
  return false;
}
