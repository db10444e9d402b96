// The random draws of the simulations: from R's generator, every draw of a
// call in one stream on the calling thread, or from the fast generator,
// xoshiro256+ streams seeded from one draw of R's generator, each owned by one
// block of paths or one branching slot of the splitting loop. A path's draws
// then depend only on its block or slot, not on the thread that makes them,
// so results are the same for any number of threads.
#ifndef CORVANE_DRAWS_H
#define CORVANE_DRAWS_H

#include "base.h"
#include "deadline.h"

#include <limits>
#include <string>

#include <boost/random/normal_distribution.hpp>
#include <xoshiro.h>

// ----- The draws of a block of path-steps -----------------------------------
// A model draws, at every step of every path, a number of standard normals
// and of uniforms on (0, 1), each kind in blocks: block b of `rows` paths over
// `steps` steps holds element (i, k) at k * rows + i. The normal blocks are
// drawn first, as one fill of the matrix library over all of them (its polar
// pairs kept across the blocks' ends), then the uniform blocks in turn.
const int max_draw_blocks = 4;

struct StepDraws {
  double* normal[max_draw_blocks];
  double* uniform[max_draw_blocks];
};

// `count` normals into each of `blocks` destinations, as one Armadillo fill
// of blocks * count values would make them; `count` uniforms by
// Rf_runif(0, 1). With `poll`, a user interrupt is answered between blocks of
// draws.
void draw_normals(double* const* destinations, int blocks, Index count, bool poll = false);
void draw_uniforms(double* out, Index count, bool poll = false);

// ----- The fast generator ----------------------------------------------------
// The generator settings of a call: fast or R's, the threads that the fast
// generator's work is spread over, the paths of a block (the unit that
// owns a stream), and the call's time limit in seconds (infinite: none) and
// the file that calls the run off (empty: none; see deadline.h), which the
// entry routine sets for the run.
struct Generator {
  bool fast = false;
  int threads = 1;
  Index block_paths = 256;
  double seconds = std::numeric_limits<double>::infinity();
  std::string stop_file;
};

bool valid_generator(Generator const& g);

// One stream: xoshiro256+ with Boost's ziggurat normals, and uniforms on
// (0, 1) from the top 53 bits of a draw.
class FastStream {
 public:
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return ~result_type(0); }

  FastStream() = default;
  explicit FastStream(std::uint64_t seed) : core_(seed) {}

  // The word the ziggurat reads: it takes its layer from the low byte and its
  // uniform from the top 56 bits. xoshiro256+'s lowest three bits are its
  // weakest, so the low byte gets bits 3..10 and the top keeps bits 11..63.
  result_type operator()() {
    const std::uint64_t x = core_();
    return ((x >> 11) << 11) | ((x >> 3) & 0xffu);
  }
  double normal() { return normal_(*this); }
  double uniform() { return (static_cast<double>(core_() >> 11) + 0.5) * 0x1p-53; }
  // 2^128 draws ahead: the next stream of a family.
  void jump() { core_.jump(); }
  // 2^192 draws ahead: the next family of streams.
  void long_jump() { core_.long_jump(); }

 private:
  dqrng::xoshiro256plus core_;
  boost::random::normal_distribution<double> normal_;
};

// The families of streams of one call; stream i of a family is i jumps from
// its start.
enum class StreamFamily { order = 0, blocks = 1, slots = 2 };

// The seed of a call's fast streams: one draw of R's generator.
std::uint64_t fast_seed();

// The first stream of a family.
FastStream family_start(std::uint64_t seed, StreamFamily family);

void fast_normals(FastStream& g, double* out, Index count);
void fast_uniforms(FastStream& g, double* out, Index count);

// A uniform from R's generator (stream null) or a fast stream.
inline double uniform_from(FastStream* stream) {
  return stream ? stream->uniform() : Rf_runif(0.0, 1.0);
}

#endif
