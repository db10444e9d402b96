// The simulator of every routine: blocks of paths, their draws and their
// memory.
#ifndef CORVANE_SIMULATOR_H
#define CORVANE_SIMULATOR_H

#include "model.h"

// Every matrix and block of draws of a simulation of `rows` paths over
// `steps` steps, checked before the first is allocated: within the matrix
// library's 32-bit element count (its own message) and, together, the
// memory the process can still get (std::bad_alloc, before filling them
// makes the system kill the process or an allocation fails midway).
void check_path_sizes(ModelKind const& kind, Index rows, Index steps);

// The memory of `rows` paths over `steps` steps held at once (a splitting
// population, a chunk or block of sampled paths), checked before any of it
// is allocated: the path matrices as check_path_sizes checks them, and within
// the memory within reach with what the routines hold beside them (the draws or
// the variances, the score maxima, the bridge uniforms).
void check_population_sizes(ModelKind const& kind, Index rows, Index steps, bool continuous);

// A block's draws kept apart from its paths (the normal blocks, then the
// uniform blocks), for a caller that changes them before the steps or reads
// them after.
struct BlockDraws {
  std::vector<double> values;
};

// What a caller may change in simulate_block: the step draws made in place
// of draw_steps' (`draw`, null for those), and a change to them before the
// steps (`adjust`: a shift of the normals), each given `data`.
struct BlockHooks {
  void (*draw)(StepDraws const& d, Index rows, Index steps, FastStream* stream, bool poll,
               void* data) = nullptr;
  void (*adjust)(StepDraws const& d, Index rows, void* data) = nullptr;
  void* data = nullptr;
};

// The draws of `count` path-steps laid into the path memory itself where a
// step reads them just before it writes there: the first normal block into
// the prices from S_first on, the second into the variances from V_first on
// (a model with a variance state); the other blocks into `spare`.
StepDraws in_place_draws(ModelKind const& kind, double* S_first, double* V_first,
                         std::vector<double>& spare, Index count);

// Simulates `rows` paths of `steps` steps into `b`, whose column 0 the caller
// set, from R's generator (stream null; with `poll` a user interrupt is
// answered while drawing) or a fast stream: the step draws as draw_steps
// makes them, then under continuous monitoring (U not null) the bridge
// uniforms into U, laid out as the prices (column 0 unused), then the steps.
// The draws go into `kept` when given (and `hooks` may change them), else
// into the path memory itself, which must then be column-major (b.row_step
// 1, b.col_step rows).
void simulate_block(StepConstants const& c, PathBlock const& b, double* U, Index rows,
                    Index steps, FastStream* stream, bool poll, BlockDraws* kept = nullptr,
                    BlockHooks const& hooks = BlockHooks());

// n paths from time 0 over `steps` steps to `maturity`, answering a user
// interrupt, into column-major prices S and (models with a variance state)
// variances V of n rows and steps + 1 columns, which the caller allocated
// (check_path_sizes first).
void simulate_model(ModelParams const& m, int n, double maturity, int steps, double* S,
                    double* V);

#endif
