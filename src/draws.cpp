// Draws from R's generator: normals by the matrix library's R-backed polar
// method, uniforms by Rf_runif.
#include "arma.h"
#include "draws.h"

namespace {

// Armadillo fills in chunks that its 32-bit element count can hold; an even
// chunk keeps the pairs of the polar method where one fill would put them.
// A polling fill is made in even blocks of this many values (a few
// milliseconds of draws), with a check for a user interrupt before each.
const Index fill_chunk = Index(1) << 30;
const Index poll_chunk = Index(1) << 18;

void fill_normals(double* out, Index count, bool poll) {
  const Index chunk = poll ? poll_chunk : fill_chunk;
  while (count > chunk) {
    if (poll) check_interrupt_and_deadline();
    arma::arma_rng::randn<double>::fill(out, static_cast<arma::uword>(chunk));
    out += chunk;
    count -= chunk;
  }
  if (poll) check_interrupt_and_deadline();
  arma::arma_rng::randn<double>::fill(out, static_cast<arma::uword>(count));
}

}  // namespace

// Block by block; a block of odd length leaves its last value to a pair of
// the polar method shared with the next block's first (or, the last block,
// to the single-value form that ends an odd fill).
void draw_normals(double* const* destinations, int blocks, Index count, bool poll) {
  Index first = 0;  // values of this block already drawn by the pair before it
  for (int b = 0; b < blocks; ++b) {
    double* out = destinations[b];
    const Index left = count - first;
    if (left % 2 == 0) {
      fill_normals(out + first, left, poll);
      first = 0;
      continue;
    }
    fill_normals(out + first, left - 1, poll);
    if (b + 1 == blocks) {
      out[count - 1] = arma::arma_rng_alt::randn_val();
      return;
    }
    arma::arma_rng_alt::randn_dual_val(out[count - 1], destinations[b + 1][0]);
    first = 1;
  }
}

void draw_uniforms(double* out, Index count, bool poll) {
  for (Index e = 0; e < count; ++e) {
    if (poll && e % poll_chunk == 0) check_interrupt_and_deadline();
    out[e] = Rf_runif(0.0, 1.0);
  }
}
