// The simulator: draws are made separately from the stepping. A block of
// `rows` paths over `steps` steps takes its draws in the model's order,
// element (i, k) of a block at k * rows + i, and the model's steps then
// advance the rows from their start column using them. Nothing here builds
// an R object.
#include "simulator.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <new>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>

// ===== Draws ===============================================================

void draw_steps(ModelKind const& kind, Index rows, Index steps, StepDraws const& d,
                FastStream* stream, bool poll) {
  const Index count = rows * steps;
  if (stream) {
    for (int b = 0; b < kind.normal_blocks; ++b) fast_normals(*stream, d.normal[b], count);
    for (int b = 0; b < kind.uniform_blocks; ++b) fast_uniforms(*stream, d.uniform[b], count);
    return;
  }
  draw_normals(d.normal, kind.normal_blocks, count, poll);
  for (int b = 0; b < kind.uniform_blocks; ++b) draw_uniforms(d.uniform[b], count, poll);
}

StepDraws in_place_draws(ModelKind const& kind, double* S_first, double* V_first,
                         std::vector<double>& spare, Index count) {
  StepDraws d;
  const int in_place = kind.variance_state ? 2 : 1;
  const int spare_blocks = std::max(kind.normal_blocks - in_place, 0) + kind.uniform_blocks;
  const Index needed = static_cast<Index>(spare_blocks) * count;
  if (spare.size() < needed) spare.resize(needed);
  double* next = spare.data();
  for (int b = 0; b < kind.normal_blocks; ++b) {
    if (b == 0) {
      d.normal[b] = S_first;
    } else if (b == 1 && kind.variance_state) {
      d.normal[b] = V_first;
    } else {
      d.normal[b] = next;
      next += count;
    }
  }
  for (int b = 0; b < kind.uniform_blocks; ++b) {
    d.uniform[b] = next;
    next += count;
  }
  return d;
}

namespace {

StepDraws kept_draws(ModelKind const& kind, BlockDraws& kept, Index count) {
  StepDraws d;
  kept.values.resize(static_cast<Index>(kind.normal_blocks + kind.uniform_blocks) * count);
  double* next = kept.values.data();
  for (int b = 0; b < kind.normal_blocks; ++b, next += count) d.normal[b] = next;
  for (int b = 0; b < kind.uniform_blocks; ++b, next += count) d.uniform[b] = next;
  return d;
}

}  // namespace

// ===== Memory ==============================================================

namespace {

// The matrix library's 32-bit limit on element counts, with its message.
void check_elements(Index count) {
  if (count > 0xffffffffu) {
    throw std::logic_error(
        "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
  }
}

// The path matrices a model holds: the prices, and its variances.
Index path_matrices(ModelKind const& kind) { return kind.variance_state ? 2 : 1; }

// The system's available memory (Linux's MemAvailable: free memory and the
// caches it can drop), else the physical memory; 0 where neither is known.
Index available_memory() {
  if (std::FILE* f = std::fopen("/proc/meminfo", "r")) {
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) {
      found = std::sscanf(line, "MemAvailable: %llu kB", &kb) == 1;
    }
    std::fclose(f);
    if (found) return static_cast<Index>(kb) * 1024;
  }
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page_size > 0) return static_cast<Index>(pages) * static_cast<Index>(page_size);
#endif
  return 0;
}

// What the address-space limit (ulimit -v, RLIMIT_AS) leaves beyond the
// process's current size; the largest Index without a limit.
Index address_space_left() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<Index>::max();
  }
  const Index cap = static_cast<Index>(limit.rlim_cur);
  unsigned long long pages = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  const bool sized = f && std::fscanf(f, "%llu", &pages) == 1;
  if (f) std::fclose(f);
  const Index used = sized ? static_cast<Index>(pages) * static_cast<Index>(sysconf(_SC_PAGESIZE)) : 0;
  return used < cap ? cap - used : 0;
}

}  // namespace

Index memory_within_reach() {
  const Index available = available_memory(), left = address_space_left();
  if (available == 0) return left == std::numeric_limits<Index>::max() ? 0 : std::max<Index>(left, 1);
  return std::max<Index>(std::min(available, left), 1);
}

// The paths (and variances), the normals and the uniforms within the 32-bit
// element count, the column count within R's int dimensions. Together
// beyond the memory the process can still get they fail as an allocation
// would, before any is made.
void check_path_sizes(ModelKind const& kind, Index rows, Index steps) {
  const Index paths = rows * (steps + 1);
  const Index normals = static_cast<Index>(kind.normal_blocks) * rows * steps;
  const Index uniforms = static_cast<Index>(kind.uniform_blocks) * rows * steps;
  const Index widest = static_cast<Index>(std::numeric_limits<int>::max());
  check_elements(steps + 1 <= widest ? paths : ~Index(0));  // wider counts as too large
  check_elements(normals);
  check_elements(uniforms);
  const Index bytes = sizeof(double) * (path_matrices(kind) * paths + normals + uniforms);
  const Index memory = memory_within_reach();
  if (memory > 0 && bytes > memory) throw std::bad_alloc();
}

void check_population_sizes(ModelKind const& kind, Index rows, Index steps, bool continuous) {
  check_path_sizes(kind, rows, steps);
  const Index cells = rows * (steps + 1);
  const Index copies = 2 * path_matrices(kind) + 1 + (continuous ? 2 : 0);
  const Index memory = memory_within_reach();
  if (memory > 0 && cells > memory / (sizeof(double) * copies)) throw std::bad_alloc();
}

namespace {

SEXP allocate_matrix(void* dims) {
  const int* d = static_cast<const int*>(dims);
  return Rf_allocMatrix(REALSXP, d[0], d[1]);
}

SEXP allocation_failed(SEXP, void*) { return R_NilValue; }

}  // namespace

Rcpp::NumericMatrix r_matrix(int rows, int cols) {
  int dims[2] = {rows, cols};
  SEXP x = R_tryCatchError(allocate_matrix, dims, allocation_failed, nullptr);
  if (x == R_NilValue) throw std::bad_alloc();
  return Rcpp::NumericMatrix(x);
}

// ===== Blocks of paths =====================================================

void simulate_block(StepConstants const& c, PathBlock const& b, double* U, Index rows,
                    Index steps, FastStream* stream, bool poll, BlockDraws* kept,
                    BlockHooks const& hooks) {
  ModelKind const& kind = *c.kind;
  std::vector<double> work(rows * kind.work_per_row);
  std::vector<double> spare;
  const StepDraws d = kept ? kept_draws(kind, *kept, rows * steps)
                           : in_place_draws(kind, b.S + rows, b.V ? b.V + rows : nullptr, spare,
                                            rows * steps);
  if (hooks.draw) {
    hooks.draw(d, rows, steps, stream, poll, hooks.data);
  } else {
    draw_steps(kind, rows, steps, d, stream, poll);
  }
  if (U) {
    for (Index k = 0; k < steps; ++k) {
      if (poll) check_interrupt_and_deadline();
      for (Index i = 0; i < rows; ++i) U[i * b.row_step + (k + 1) * b.col_step] = uniform_from(stream);
    }
  }
  if (hooks.adjust) hooks.adjust(d, rows, hooks.data);
  step_paths(c, b, rows, 0, steps, d, work.data());
}

void simulate_model(ModelParams const& m, int n, double maturity, int steps, double* S,
                    double* V) {
  RngScope rng_scope;
  require_arguments(valid_model(m) && n > 0 && finite_above(maturity, 0.0) && steps > 0,
                    "simulate_model");
  const Index rows = static_cast<Index>(n);
  StepConstants c = step_constants(m, maturity / steps);
  c.poll = true;
  std::fill(S, S + rows, m.spot);
  if (V) std::fill(V, V + rows, m.kind->start_variance(m));
  simulate_block(c, PathBlock{S, V, 1, rows}, nullptr, rows, static_cast<Index>(steps), nullptr,
                 true);
}
