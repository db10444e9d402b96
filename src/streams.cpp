// The fast generator's streams and the draws made from them.
#include "corvane.h"

#include <cmath>

#ifdef _OPENMP
#include <omp.h>
#endif

// ===== Seeding =============================================================

// R's uniforms carry 32 random bits (the Mersenne-Twister's word): the seed
// is that word, which xoshiro256+ expands into its state by SplitMix64.
std::uint64_t fast_seed() {
  return static_cast<std::uint64_t>(std::floor(Rf_runif(0.0, 1.0) * 4294967296.0));
}

FastStream family_start(std::uint64_t seed, StreamFamily family) {
  FastStream g(seed);
  for (int f = 0; f < static_cast<int>(family); ++f) g.long_jump();
  return g;
}

// ===== Draws ===============================================================
// Element (i, k) of a block at k * rows + i, as draw_steps lays them out:
// the price normals, then under Heston the variance normals, then under QE
// the uniforms.

void fast_normals(FastStream& g, double* out, Index count) {
  for (Index e = 0; e < count; ++e) out[e] = g.normal();
}

void fast_uniforms(FastStream& g, double* out, Index count) {
  for (Index e = 0; e < count; ++e) out[e] = g.uniform();
}

void fast_draw_steps(FastStream& g, int model, Index rows, Index steps, StepDraws const& d) {
  const Index count = rows * steps;
  fast_normals(g, d.z1, count);
  if (model == 1) return;
  fast_normals(g, d.z2, count);
  if (model == 4) fast_uniforms(g, d.u, count);
}

// ===== Threads =============================================================

int thread_index() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}
