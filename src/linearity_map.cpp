// The colour linearity map: for each interior pixel, how much more the
// colour changes along one direction through it than across, standardised
// over the interior.
//
// The outermost columns and rows have no full neighbourhood; their entries
// are 0 before standardisation and take part in the final flat pass like
// every other entry, so they end as (0 - mean) / sd. Pictures less than three
// pixels wide or high have no interior: their map is all zeros.
//
// The value of a pixel depends on its neighbours alone, so the values are
// computed in parallel, row bands on different threads. The two running sums
// are then added on one thread, column by column (x outer, y inner): that
// order fixes their rounding. Colour distances are computed on whole
// numbers: channel differences and their squares are integers far inside
// the range in which doubles are exact, so the distance is the same double
// as the one computed channel by channel in floating point.
#include <cmath>
#include <cstdint>

#include "linearity_map_internal.h"
#include "velmstructs/velmstructs.h"
#include "worker_threads.h"

namespace Velmstructs {
namespace detail {
namespace {

inline double colourDistance(const unsigned char* a, const unsigned char* b) {
  const int d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return std::sqrt(static_cast<double>((d0 * d0 + d1 * d1) + d2 * d2));
}

}  // namespace

double* linearityMap(const Image& image, int threads) {
  const int w = image.width, h = image.height;
  const std::size_t entries = w > 0 && h > 0 ? static_cast<std::size_t>(w) * static_cast<std::size_t>(h) : 0;
  double* map = new double[entries]();
  if (w < 3 || h < 3) return map;
  const std::size_t stride = static_cast<std::size_t>(w) * 3;
  const unsigned char* pixels = image.pixels;

  parallelRanges(h - 2, 16, threads, [&](long r0, long r1) {
    for (long row = r0; row < r1; ++row) {
      const std::size_t y = static_cast<std::size_t>(row) + 1;
      const unsigned char* line = pixels + y * stride;
      double* out = map + y * static_cast<std::size_t>(w);
      for (int x = 1; x <= w - 2; ++x) {
        const unsigned char* c = line + static_cast<std::size_t>(x) * 3;
        const unsigned char* l = c - 3;
        const unsigned char* r = c + 3;
        const unsigned char* p = c - stride;
        const unsigned char* n = c + stride;
        const double horizontal = (colourDistance(c, l) + 1) + colourDistance(c, r);
        const double vertical = (colourDistance(c, p) + 1) + colourDistance(c, n);
        const double v1 = std::log(vertical / horizontal);
        const double rising = (colourDistance(l, p) + 1) + colourDistance(r, n);
        const double falling = (colourDistance(l, n) + 1) + colourDistance(r, p);
        const double v2 = std::log(falling / rising);
        out[x] = std::sqrt(v1 * v1 + v2 * v2);
      }
    }
  });

  // Column by column: the order fixes the rounding of the two running sums.
  double sum = 0, sumSquares = 0;
  for (int x = 1; x <= w - 2; ++x) {
    const double* column = map + x;
    for (int y = 1; y <= h - 2; ++y) {
      const double value = column[static_cast<std::size_t>(y) * static_cast<std::size_t>(w)];
      sum += value;
      sumSquares += value * value;
    }
  }
  const double count = static_cast<double>(static_cast<long long>(w - 2) * (h - 2));
  const double mean = sum / count;
  const double variance = sumSquares / count - mean * mean;
  const double sd = std::sqrt(variance);
  parallelRanges(static_cast<long>(entries), 1 << 16, threads, [&](long i0, long i1) {
    for (long i = i0; i < i1; ++i) map[i] = (map[i] - mean) / sd;
  });
  return map;
}

}  // namespace detail

double* Image::makecolorLinearityMap() { return detail::linearityMap(*this, detail::resolveThreadCount(0)); }

}  // namespace Velmstructs
