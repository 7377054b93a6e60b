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
// scratch array laid out column by column. The two running sums are added
// in that array's order, which is the column order (x outer, y inner) that
// fixes their rounding, following the finished bands while later ones are
// still computed; reading the map itself in that order would jump a whole
// row at every step. The standardised values go
// into the map in parallel again. Colour distances are computed on whole
// numbers: channel differences and their squares are integers far inside
// the range in which doubles are exact, so the distance is the same double
// as the one computed channel by channel in floating point.
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "cpu_features.h"
#include "large_buffer.h"
#include "linearity_map_internal.h"
#include "velmstructs/velmstructs.h"
#include "worker_threads.h"

namespace Velmstructs {
namespace detail {
namespace {

inline int squaredDistance(const unsigned char* a, const unsigned char* b) {
  const int d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return (d0 * d0 + d1 * d1) + d2 * d2;
}

inline double colourDistance(const unsigned char* a, const unsigned char* b) {
  return std::sqrt(static_cast<double>(squaredDistance(a, b)));
}

constexpr std::size_t kTile = 128;

// The values of rows y0 .. y0 + n - 1 (n <= kTile) of column x into out.
void tileScalar(const unsigned char* pixels, std::size_t stride, std::size_t x, std::size_t y0, std::size_t n,
                double* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char* c = pixels + (y0 + i) * stride + x * 3;
    const unsigned char* l = c - 3;
    const unsigned char* r = c + 3;
    const unsigned char* p = c - stride;
    const unsigned char* nx = c + stride;
    const double horizontal = (colourDistance(c, l) + 1) + colourDistance(c, r);
    const double vertical = (colourDistance(c, p) + 1) + colourDistance(c, nx);
    const double v1 = std::log(vertical / horizontal);
    const double rising = (colourDistance(l, p) + 1) + colourDistance(r, nx);
    const double falling = (colourDistance(l, nx) + 1) + colourDistance(r, p);
    const double v2 = std::log(falling / rising);
    out[i] = std::sqrt(v1 * v1 + v2 * v2);
  }
}

#if defined(__x86_64__) || defined(__i386__)
#define WELLGRID_HAVE_AVX2_MAP 1

// The same, with the square roots, sums and ratios four rows at a time: the
// squared distances are whole numbers computed exactly in integers, and
// each value goes through the same operations in the same order; only the
// logarithms are taken one by one, with the same library function.
__attribute__((target("avx2"))) void tileAvx2(const unsigned char* pixels, std::size_t stride, std::size_t x,
                                              std::size_t y0, std::size_t n, double* out) {
  alignas(32) std::int32_t sq[8][kTile + 4];
  alignas(32) double straight[kTile + 4], diagonal[kTile + 4];
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char* c = pixels + (y0 + i) * stride + x * 3;
    const unsigned char* l = c - 3;
    const unsigned char* r = c + 3;
    const unsigned char* p = c - stride;
    const unsigned char* nx = c + stride;
    sq[0][i] = squaredDistance(c, l);
    sq[1][i] = squaredDistance(c, r);
    sq[2][i] = squaredDistance(c, p);
    sq[3][i] = squaredDistance(c, nx);
    sq[4][i] = squaredDistance(l, p);
    sq[5][i] = squaredDistance(r, nx);
    sq[6][i] = squaredDistance(l, nx);
    sq[7][i] = squaredDistance(r, p);
  }
  for (std::size_t i = n; i < n + 4; ++i)
    for (int k = 0; k < 8; ++k) sq[k][i] = 0;
  const __m256d one = _mm256_set1_pd(1.0);
  auto dist = [&](int k, std::size_t i) __attribute__((target("avx2"))) {
    return _mm256_sqrt_pd(_mm256_cvtepi32_pd(_mm_load_si128(reinterpret_cast<const __m128i*>(sq[k] + i))));
  };
  for (std::size_t i = 0; i < n; i += 4) {
    const __m256d horizontal = _mm256_add_pd(_mm256_add_pd(dist(0, i), one), dist(1, i));
    const __m256d vertical = _mm256_add_pd(_mm256_add_pd(dist(2, i), one), dist(3, i));
    _mm256_store_pd(straight + i, _mm256_div_pd(vertical, horizontal));
    const __m256d rising = _mm256_add_pd(_mm256_add_pd(dist(4, i), one), dist(5, i));
    const __m256d falling = _mm256_add_pd(_mm256_add_pd(dist(6, i), one), dist(7, i));
    _mm256_store_pd(diagonal + i, _mm256_div_pd(falling, rising));
  }
  for (std::size_t i = 0; i < n; ++i) {
    straight[i] = std::log(straight[i]);
    diagonal[i] = std::log(diagonal[i]);
  }
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m256d v1 = _mm256_load_pd(straight + i), v2 = _mm256_load_pd(diagonal + i);
    _mm256_storeu_pd(out + i, _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(v1, v1), _mm256_mul_pd(v2, v2))));
  }
  for (; i < n; ++i) out[i] = std::sqrt(straight[i] * straight[i] + diagonal[i] * diagonal[i]);
}
#endif

bool chooseVectorMap() {
#ifdef WELLGRID_HAVE_AVX2_MAP
  return avx2KernelsAllowed();
#else
  return false;
#endif
}

const bool kVectorMap = chooseVectorMap();

}  // namespace

double* linearityMap(const Image& image, int threads) {
  const int w = image.width, h = image.height;
  const std::size_t entries = w > 0 && h > 0 ? static_cast<std::size_t>(w) * static_cast<std::size_t>(h) : 0;
  if (w < 3 || h < 3) return new double[entries]();
  const std::size_t stride = static_cast<std::size_t>(w) * 3;
  const std::size_t innerW = static_cast<std::size_t>(w) - 2, innerH = static_cast<std::size_t>(h) - 2;
  const unsigned char* pixels = image.pixels;

  // The interior values, stored column by column (the order of the sums),
  // computed in bands of columns on the threads. The bands are handed out
  // in order, and the running sums follow them: whichever thread finishes a
  // band adds every finished band not yet added, in order, unless another
  // thread is adding already; what is left is added once all are done. So
  // the sums, one value after another in column order as always, run while
  // the values are computed instead of after them.
  LargeBuffer<double> values = allocateLarge<double>(innerW * innerH);
  const long band = 16;
  const long bands = static_cast<long>((innerW + band - 1) / band);
  std::unique_ptr<std::atomic<bool>[]> finished(new std::atomic<bool>[static_cast<std::size_t>(bands)]);
  for (long b = 0; b < bands; ++b) finished[b].store(false, std::memory_order_relaxed);
  std::mutex adding;
  long added = 0;  // bands added to the sums, guarded by `adding`
  double sum = 0, sumSquares = 0;
  auto addFinishedBands = [&] {
    for (; added < bands && finished[added].load(std::memory_order_acquire); ++added) {
      const std::size_t x0 = static_cast<std::size_t>(added) * band;
      const std::size_t x1 = std::min(x0 + band, innerW);
      const double* v = values.get() + x0 * innerH;
      const double* end = values.get() + x1 * innerH;
      for (; v < end; ++v) {
        sum += *v;
        sumSquares += *v * *v;
      }
    }
  };
  parallelRanges(bands, 1, threads, [&](long b0, long b1) {
    for (long b = b0; b < b1; ++b) {
      const std::size_t x0 = 1 + static_cast<std::size_t>(b) * band;
      const std::size_t x1 = std::min(x0 + band, innerW + 1);
      // Tiles of rows, each walked column by column: the writes run along
      // the scratch array and the rows read stay in cache.
      for (std::size_t t0 = 1; t0 <= innerH; t0 += kTile) {
        const std::size_t n = std::min(kTile, innerH + 1 - t0);
        for (std::size_t x = x0; x < x1; ++x) {
          double* out = values.get() + (x - 1) * innerH + (t0 - 1);
#ifdef WELLGRID_HAVE_AVX2_MAP
          if (kVectorMap) {
            tileAvx2(pixels, stride, x, t0, n, out);
            continue;
          }
#endif
          tileScalar(pixels, stride, x, t0, n, out);
        }
      }
      finished[b].store(true, std::memory_order_release);
      if (adding.try_lock()) {
        addFinishedBands();
        adding.unlock();
      }
    }
  });
  {
    std::lock_guard<std::mutex> lock(adding);
    addFinishedBands();
  }
  const double* v = values.get();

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
