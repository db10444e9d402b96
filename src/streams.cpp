// The fast generator's streams, the draws made from them, and the threads
// their work is spread over.
#include "draws.h"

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

bool valid_generator(Generator const& g) {
  return g.threads >= 1 && (g.fast || g.threads == 1) && g.block_paths >= 1 &&
         !std::isnan(g.seconds);
}

// ===== Draws ===============================================================

void fast_normals(FastStream& g, double* out, Index count) {
  for (Index e = 0; e < count; ++e) out[e] = g.normal();
}

void fast_uniforms(FastStream& g, double* out, Index count) {
  for (Index e = 0; e < count; ++e) out[e] = g.uniform();
}

// ===== Threads =============================================================

int thread_index() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}
