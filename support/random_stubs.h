// random_stubs.h - reproducible random sources for the tests, benchmarks
// and tools: a linear congruential generator that a failure can name by its
// seed, independent of the C library's rand, and the streams of the grid
// search built on it.
#ifndef WELLGRID_RANDOM_STUBS_H
#define WELLGRID_RANDOM_STUBS_H

#include <functional>

#include "velmstructs/random_stream.h"

namespace wellgrid_testing {

// x <- 1103515245 x + 12345 modulo 2^32, the classic portable rand; the low
// bit cycles with period 2, so callers take the upper bits.
inline unsigned lcgStep(unsigned* state) {
  *state = *state * 1103515245u + 12345u;
  return *state;
}

// Whole numbers 0..2^31-1 from the seed, as the search draws them.
inline std::function<int()> lcgSource(unsigned seed) {
  return [seed]() mutable { return static_cast<int>((lcgStep(&seed) >> 1) & 0x7fffffff); };
}
// The same numbers, continuing the caller's *state from call to call.
inline std::function<int()> lcgSource(unsigned* state) {
  return [state] { return static_cast<int>((lcgStep(state) >> 1) & 0x7fffffff); };
}
inline Velmstructs::RandomStream lcgStream(unsigned seed) {
  return Velmstructs::RandomStream(lcgSource(seed));
}

// Fractions in [0, 1) with 24 bits, continuing *state.
inline double lcgUnit(unsigned* state) {
  return ((lcgStep(state) >> 8) & 0xffffff) / 16777216.0;
}

// A stream that yields `value` for ever.
inline Velmstructs::RandomStream constantStream(int value) {
  return Velmstructs::RandomStream([value] { return value; });
}

}  // namespace wellgrid_testing

#endif  // WELLGRID_RANDOM_STUBS_H
