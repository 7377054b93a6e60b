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
// computed in parallel, bands of columns on different threads, into a
// scratch array laid out column by column. The two running sums are then
// added on one thread in that array's order, which is the column order (x
// outer, y inner) that fixes their rounding; reading the map itself in that
// order would jump a whole row at every step. The standardised values go
// into the map in parallel again. Colour distances are computed on whole
// numbers: channel differences and their squares are integers far inside
// the range in which doubles are exact, so the distance is the same double
// as the one computed channel by channel in floating point.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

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
  if (w < 3 || h < 3) return new double[entries]();
  const std::size_t stride = static_cast<std::size_t>(w) * 3;
  const std::size_t innerW = static_cast<std::size_t>(w) - 2, innerH = static_cast<std::size_t>(h) - 2;
  const unsigned char* pixels = image.pixels;

  // The interior values, stored column by column (the order of the sums),
  // computed in bands of columns on the threads.
  std::unique_ptr<double[]> values(new double[innerW * innerH]);
  const long band = 16;
  parallelRanges(static_cast<long>((innerW + band - 1) / band), 1, threads, [&](long b0, long b1) {
    for (long b = b0; b < b1; ++b) {
      const std::size_t x0 = 1 + static_cast<std::size_t>(b) * band;
      const std::size_t x1 = std::min(x0 + band, innerW + 1);
      // Tiles of rows, each walked column by column: the writes run along
      // the scratch array and the rows read stay in cache.
      const std::size_t tile = 128;
      for (std::size_t t0 = 1; t0 <= innerH; t0 += tile) {
        const std::size_t t1 = std::min(t0 + tile, innerH + 1);
        for (std::size_t x = x0; x < x1; ++x) {
          double* out = values.get() + (x - 1) * innerH;
          for (std::size_t y = t0; y < t1; ++y) {
            const unsigned char* c = pixels + y * stride + x * 3;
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
            out[y - 1] = std::sqrt(v1 * v1 + v2 * v2);
          }
        }
      }
    }
  });

  // Column by column: the order fixes the rounding of the two running sums.
  double sum = 0, sumSquares = 0;
  const double* v = values.get();
  for (std::size_t i = 0; i < innerW * innerH; ++i) {
    sum += v[i];
    sumSquares += v[i] * v[i];
  }
  const double count = static_cast<double>(static_cast<long long>(w - 2) * (h - 2));
  const double mean = sum / count;
  const double variance = sumSquares / count - mean * mean;
  const double sd = std::sqrt(variance);

  // Standardised into the map, row bands on the threads; the border
  // entries, never computed, count as 0.
  double* map = new double[entries];
  const double border = (0 - mean) / sd;
  parallelRanges(h, 16, threads, [&](long r0, long r1) {
    for (long row = r0; row < r1; ++row) {
      double* out = map + static_cast<std::size_t>(row) * static_cast<std::size_t>(w);
      if (row == 0 || row == h - 1) {
        for (int x = 0; x < w; ++x) out[x] = border;
        continue;
      }
      out[0] = border;
      out[w - 1] = border;
    }
    for (std::size_t x = 1; x <= innerW; ++x) {
      const double* column = v + (x - 1) * innerH;
      for (long row = std::max(r0, 1L); row < std::min(r1, static_cast<long>(h) - 1); ++row)
        map[x + static_cast<std::size_t>(row) * static_cast<std::size_t>(w)] = (column[row - 1] - mean) / sd;
    }
  });
  return map;
}

}  // namespace detail

double* Image::makecolorLinearityMap() {
  return detail::linearityMap(*this, detail::resolveThreadCount(0));
}

}  // namespace Velmstructs
