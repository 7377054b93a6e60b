// The fast kernels of the spot statistics and the search score.
//
// Every value is computed with the operations, operands and order of the
// box walk of computeColorDistribution: d2 = (x - cx)(x - cx) + (y - cy)(y - cy)
// from the exact differences of every pixel (never stepped from the row
// before), q = sqrt(d2) / r, w = (1 - q q) / (e^m + 1), then for each
// channel S = w c + S and Q = (c c) w + Q, and W = w + W. The vector kernel
// computes four pixels' w at once and then adds them to the sums one pixel
// after another; a lane holds one channel's sum, so each sum still sees its
// terms in pixel order. No multiply is fused with an add anywhere (the build
// forbids contraction, and only separate multiply and add instructions are
// used).
#include "score_kernel.h"
#include "cpu_features.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "spot_statistics_internal.h"
#include "velmstructs/velmstructs.h"
#include "worker_threads.h"

namespace Velmstructs {
namespace detail {
namespace {

// Entries past the end of a table, so that a block of four rows starting at
// the last row of the last column stays inside it.
constexpr std::size_t kPadding = 4;

inline std::uint32_t packColour(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (1u << 24);
}

// A row index from a real row, clamped to [lo, hi]; not-a-number gives lo.
inline int clampRow(double v, int lo, int hi) {
  if (!(v > lo)) return lo;
  if (!(v < hi)) return hi;
  return static_cast<int>(v);
}

// The rows of a column inside a disc; see columnSpan in the header.
__attribute__((always_inline)) inline bool spanOf(double dx2, double cy, double limit, int yStart, int yEnd,
                                                  int* first, int* last) {
  if (yStart >= yEnd) return false;
  auto inside = [&](int y) {
    const double dy = y - cy;
    return dx2 + dy * dy < limit;
  };
  // The computed (y - cy)^2 falls as y nears cy and rises after it, and the
  // sum with dx2 follows it, so the rows inside form one run. The ends solved
  // from the disc equation are tried first: when both are inside, the run
  // holds every row between them and only needs extending past them, which
  // the strict test itself decides.
  // A column beyond the disc has no solution; its not-a-number is made here
  // rather than by std::sqrt, which would take the library's slow error path.
  const double room = limit - dx2;
  const double half = room >= 0 ? std::sqrt(room) : std::numeric_limits<double>::quiet_NaN();
  int lo = clampRow(std::ceil(cy - half), yStart, yEnd - 1);
  int hi = clampRow(std::floor(cy + half), yStart, yEnd - 1);
  if (!(lo <= hi && inside(lo) && inside(hi))) {
    // Otherwise start from the row next to cy, which the run holds whenever
    // it is not empty, and move each end from its solved value by the test.
    const double below = std::floor(cy);
    int seed = clampRow(below, yStart, yEnd - 1);
    if (!inside(seed)) {
      seed = clampRow(below + 1, yStart, yEnd - 1);
      if (!inside(seed)) return false;
    }
    lo = std::min(lo, seed);
    if (!inside(lo)) {
      do ++lo;
      while (!inside(lo));
    }
    hi = std::max(hi, seed);
    if (!inside(hi)) {
      do --hi;
      while (!inside(hi));
    }
  }
  while (lo > yStart && inside(lo - 1)) --lo;
  while (hi < yEnd - 1 && inside(hi + 1)) ++hi;
  *first = lo;
  *last = hi;
  return true;
}

void columnScalarImpl(const double* divisors, const std::uint32_t* colours, int n, double dx2, double cy,
                      int y0, double r, DiscSums& sums) {
  double s0 = sums.v[0], s1 = sums.v[1], s2 = sums.v[2], wt = sums.v[3];
  double q0 = sums.v[4], q1 = sums.v[5], q2 = sums.v[6];
  for (int i = 0; i < n; ++i) {
    const double dy = (y0 + i) - cy;
    const double d2 = dx2 + dy * dy;
    const double q = std::sqrt(d2) / r;
    const double w = (1 - q * q) / divisors[i];
    const std::uint32_t px = colours[i];
    const double c0 = px & 255u, c1 = (px >> 8) & 255u, c2 = (px >> 16) & 255u;
    s0 = w * c0 + s0;
    q0 = (c0 * c0) * w + q0;
    s1 = w * c1 + s1;
    q1 = (c1 * c1) * w + q1;
    s2 = w * c2 + s2;
    q2 = (c2 * c2) * w + q2;
    wt = w + wt;
  }
  sums.v[0] = s0;
  sums.v[1] = s1;
  sums.v[2] = s2;
  sums.v[3] = wt;
  sums.v[4] = q0;
  sums.v[5] = q1;
  sums.v[6] = q2;
}

// Asks for the cache lines of [from, to) ahead of their use, into the
// second-level cache.
template <class T>
inline void fetchLines(const T* from, const T* to) {
  const char* end = reinterpret_cast<const char*>(to);
  for (const char* p =
           reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(from) & ~std::uintptr_t(63));
       p < end; p += 64)
    __builtin_prefetch(p, 0, 2);
}

inline void prefetchColumn(const double* divisors, const std::uint32_t* colours, int n) {
  for (int i = 0; i < n; i += 8) __builtin_prefetch(divisors + i);
  for (int i = 0; i < n; i += 16) __builtin_prefetch(colours + i);
}

#if defined(__x86_64__) || defined(__i386__)
#define WELLGRID_HAVE_AVX2_KERNEL 1

// One pixel: colour lanes (c0, c1, c2, 1); a1 += w * lanes gives S0 S1 S2
// and, through the constant lane, W = w + W; a2 += (lanes * lanes) * w the
// three Q (its fourth lane is never read).
__attribute__((target("avx2"))) inline void addPixelAvx2(__m256d w, std::uint32_t px, __m256d& a1,
                                                         __m256d& a2) {
  const __m256d c = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(static_cast<int>(px))));
  a1 = _mm256_add_pd(_mm256_mul_pd(w, c), a1);
  a2 = _mm256_add_pd(_mm256_mul_pd(_mm256_mul_pd(c, c), w), a2);
}

// Adds up to four pixels of a block, in order: weights wb[0..m), colours px[0..m).
__attribute__((target("avx2"))) inline void addBlockAvx2(const double* wb, const std::uint32_t* px, int m,
                                                         __m256d& a1, __m256d& a2) {
  addPixelAvx2(_mm256_broadcast_sd(wb), px[0], a1, a2);
  if (m > 1) addPixelAvx2(_mm256_broadcast_sd(wb + 1), px[1], a1, a2);
  if (m > 2) addPixelAvx2(_mm256_broadcast_sd(wb + 2), px[2], a1, a2);
  if (m > 3) addPixelAvx2(_mm256_broadcast_sd(wb + 3), px[3], a1, a2);
}

__attribute__((target("avx2"))) inline __m256d weightsAvx2(const double* divisors, __m256d vy, __m256d vdx2,
                                                           __m256d vcy, __m256d vr, __m256d one) {
  const __m256d dy = _mm256_sub_pd(vy, vcy);
  const __m256d d2 = _mm256_add_pd(vdx2, _mm256_mul_pd(dy, dy));
  const __m256d q = _mm256_div_pd(_mm256_sqrt_pd(d2), vr);
  return _mm256_div_pd(_mm256_sub_pd(one, _mm256_mul_pd(q, q)), _mm256_loadu_pd(divisors));
}

__attribute__((target("avx2"))) void columnAvx2Impl(const double* divisors, const std::uint32_t* colours,
                                                    int n, double dx2, double cy, int y0, double r,
                                                    DiscSums& sums) {
  __m256d a1 = _mm256_load_pd(sums.v), a2 = _mm256_load_pd(sums.v + 4);
  const __m256d vdx2 = _mm256_set1_pd(dx2), vcy = _mm256_set1_pd(cy), vr = _mm256_set1_pd(r);
  const __m256d one = _mm256_set1_pd(1.0), four = _mm256_set1_pd(4.0);
  // Row numbers as doubles: whole numbers, so stepping them by 4 is exact.
  __m256d vy = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(y0)), _mm256_set_pd(3, 2, 1, 0));
  alignas(32) double wb[4];
  // The weights of the next block are computed before the pixels of this
  // one are added, so the divisions of one overlap the sums of the other.
  // Lanes past the run read padding or the next column; they are computed
  // and never added.
  __m256d w = weightsAvx2(divisors, vy, vdx2, vcy, vr, one);
  for (int i = 0; i < n; i += 4) {
    _mm256_store_pd(wb, w);
    if (i + 4 < n) {
      vy = _mm256_add_pd(vy, four);
      w = weightsAvx2(divisors + i + 4, vy, vdx2, vcy, vr, one);
    }
    addBlockAvx2(wb, colours + i, n - i, a1, a2);
  }
  _mm256_store_pd(sums.v, a1);
  _mm256_store_pd(sums.v + 4, a2);
}

// The spans of four columns x0 .. x0 + 3 at once: the solved ends, checked
// with the strict test (each end inside, the row beyond it outside or past
// the box). A column whose solved ends fail the check, empty ones included,
// goes through spanOf. Empty columns get last < first.
__attribute__((target("avx2"), always_inline)) inline void spans4Avx2(int x0, double cx, double cy,
                                                                      double limit, int yStart, int yEnd,
                                                                      int* first, int* last) {
  const __m256d xs = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(x0)), _mm256_set_pd(3, 2, 1, 0));
  const __m256d dx = _mm256_sub_pd(xs, _mm256_set1_pd(cx));
  const __m256d dx2 = _mm256_mul_pd(dx, dx);
  const __m256d vcy = _mm256_set1_pd(cy), vlimit = _mm256_set1_pd(limit);
  const __m256d top = _mm256_set1_pd(static_cast<double>(yStart));
  const __m256d bottom = _mm256_set1_pd(static_cast<double>(yEnd - 1));
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_sqrt_pd(_mm256_sub_pd(vlimit, dx2));
  // max and min return their second operand when the first is not a number,
  // so a column without solution clamps to the box like clampRow does.
  const __m256d lo = _mm256_min_pd(
      _mm256_max_pd(_mm256_round_pd(_mm256_sub_pd(vcy, half), _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC),
                    top),
      bottom);
  const __m256d hi = _mm256_min_pd(
      _mm256_max_pd(_mm256_round_pd(_mm256_add_pd(vcy, half), _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC),
                    top),
      bottom);
  auto inside = [&](__m256d y) __attribute__((target("avx2"))) {
    const __m256d dy = _mm256_sub_pd(y, vcy);
    return _mm256_cmp_pd(_mm256_add_pd(dx2, _mm256_mul_pd(dy, dy)), vlimit, _CMP_LT_OQ);
  };
  const __m256d loOk =
      _mm256_and_pd(inside(lo), _mm256_or_pd(_mm256_cmp_pd(lo, top, _CMP_EQ_OQ),
                                             _mm256_andnot_pd(inside(_mm256_sub_pd(lo, one)),
                                                              _mm256_castsi256_pd(_mm256_set1_epi64x(-1)))));
  const __m256d hiOk =
      _mm256_and_pd(inside(hi), _mm256_or_pd(_mm256_cmp_pd(hi, bottom, _CMP_EQ_OQ),
                                             _mm256_andnot_pd(inside(_mm256_add_pd(hi, one)),
                                                              _mm256_castsi256_pd(_mm256_set1_epi64x(-1)))));
  const int ok =
      _mm256_movemask_pd(_mm256_and_pd(_mm256_and_pd(loOk, hiOk), _mm256_cmp_pd(lo, hi, _CMP_LE_OQ)));
  // A column whose run is not empty holds the row next to cy (see spanOf):
  // when neither of the two rows there is inside, the column is empty. This
  // settles the columns beyond the disc (dx2 >= (r + 1)^2, which no dy^2 >= 0
  // brings back inside; the first column of every box is one) and the
  // columns between rows, without a branch a column.
  const __m256d below = _mm256_round_pd(vcy, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
  const __m256d seed = _mm256_min_pd(_mm256_max_pd(below, top), bottom);
  const __m256d seedNext = _mm256_min_pd(_mm256_max_pd(_mm256_add_pd(below, one), top), bottom);
  const __m256d empty = _mm256_andnot_pd(_mm256_or_pd(inside(seed), inside(seedNext)),
                                         _mm256_castsi256_pd(_mm256_set1_epi64x(-1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(first),
                   _mm256_cvttpd_epi32(_mm256_blendv_pd(lo, _mm256_setzero_pd(), empty)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(last),
                   _mm256_cvttpd_epi32(_mm256_blendv_pd(hi, _mm256_set1_pd(-1.0), empty)));
  const int settled = ok | _mm256_movemask_pd(empty);
  if (settled == 15) return;
  alignas(32) double d2[4];
  _mm256_store_pd(d2, dx2);
  for (int k = 0; k < 4; ++k) {
    if (settled & (1 << k)) continue;
    if (!spanOf(d2[k], cy, limit, yStart, yEnd, first + k, last + k)) {
      first[k] = 0;
      last[k] = -1;
    }
  }
}

// A whole disc on the prepared tables, the sums kept in registers from the
// first column to the last.
__attribute__((target("avx2"))) void discAvx2Impl(const double* divisors, const std::uint32_t* colours,
                                                  std::size_t h, const DiscBox& box, double cx, double cy,
                                                  double r, DiscSums& sums) {
  if (box.yStart >= box.yEnd) return;
  const double limit = (r + 1) * (r + 1);
  __m256d a1 = _mm256_load_pd(sums.v), a2 = _mm256_load_pd(sums.v + 4);
  const __m256d vcy = _mm256_set1_pd(cy), vr = _mm256_set1_pd(r);
  const __m256d one = _mm256_set1_pd(1.0), four = _mm256_set1_pd(4.0), lanes = _mm256_set_pd(3, 2, 1, 0);
  alignas(32) double wb[4];
  int first[4], last[4];
  for (int x = box.xStart; x < box.xEnd; ++x) {
    const int k = (x - box.xStart) & 3;
    if (k == 0) spans4Avx2(x, cx, cy, limit, box.yStart, box.yEnd, first, last);
    const int lo = first[k], hi = last[k];
    if (hi < lo) continue;
    const double dx2 = (x - cx) * (x - cx);
    const std::size_t at = static_cast<std::size_t>(x) * h + static_cast<std::size_t>(lo);
    const int n = hi - lo + 1;
    const double* e = divisors + at;
    const std::uint32_t* c = colours + at;
    if (x + 1 < box.xEnd) prefetchColumn(e + h, c + h, n);
    const __m256d vdx2 = _mm256_set1_pd(dx2);
    __m256d vy = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(lo)), lanes);
    for (int i = 0; i < n; i += 4) {
      _mm256_store_pd(wb, weightsAvx2(e + i, vy, vdx2, vcy, vr, one));
      vy = _mm256_add_pd(vy, four);
      addBlockAvx2(wb, c + i, n - i, a1, a2);
    }
  }
  _mm256_store_pd(sums.v, a1);
  _mm256_store_pd(sums.v + 4, a2);
}

// A disc packed for SharedScore: the weight and the colour of each of its
// pixels in the order of the box walk. Returns the count. Blocks of four
// past a column's span write entries that the next column overwrites or
// that lie past the count, and read at most three entries past the span,
// which the next column or the tables' padding holds.
__attribute__((target("avx2"))) int packDiscAvx2(const double* divisors, const std::uint32_t* colours,
                                                 std::size_t h, const DiscBox& box, double cx, double cy,
                                                 double r, double* weights, std::uint32_t* packed) {
  if (box.yStart >= box.yEnd) return 0;
  const double limit = (r + 1) * (r + 1);
  const __m256d vcy = _mm256_set1_pd(cy), vr = _mm256_set1_pd(r);
  const __m256d one = _mm256_set1_pd(1.0), four = _mm256_set1_pd(4.0), lanes = _mm256_set_pd(3, 2, 1, 0);
  int first[4], last[4];
  int at = 0;
  for (int x = box.xStart; x < box.xEnd; ++x) {
    const int k = (x - box.xStart) & 3;
    if (k == 0) spans4Avx2(x, cx, cy, limit, box.yStart, box.yEnd, first, last);
    const int lo = first[k], hi = last[k];
    if (hi < lo) continue;
    const double dx2 = (x - cx) * (x - cx);
    const std::size_t from = static_cast<std::size_t>(x) * h + static_cast<std::size_t>(lo);
    const int n = hi - lo + 1;
    const double* e = divisors + from;
    const std::uint32_t* c = colours + from;
    if (x + 1 < box.xEnd) prefetchColumn(e + h, c + h, n);
    const __m256d vdx2 = _mm256_set1_pd(dx2);
    __m256d vy = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(lo)), lanes);
    for (int i = 0; i < n; i += 4) {
      _mm256_storeu_pd(weights + at + i, weightsAvx2(e + i, vy, vdx2, vcy, vr, one));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + at + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
      vy = _mm256_add_pd(vy, four);
    }
    at += n;
  }
  return at;
}

// Adds a packed disc to `sums`, pixel after pixel.
__attribute__((target("avx2"))) void addPackedAvx2(const double* weights, const std::uint32_t* packed,
                                                   int count, DiscSums& sums) {
  __m256d a1 = _mm256_load_pd(sums.v), a2 = _mm256_load_pd(sums.v + 4);
  int i = 0;
  for (; i + 4 <= count; i += 4) addBlockAvx2(weights + i, packed + i, 4, a1, a2);
  if (i < count) addBlockAvx2(weights + i, packed + i, count - i, a1, a2);
  _mm256_store_pd(sums.v, a1);
  _mm256_store_pd(sums.v + 4, a2);
}

// Adds n pixels of one packed disc to `first` and n of another to
// `second`, each pixel after pixel: the two chains of additions are
// independent, so each runs in the other's latency.
__attribute__((target("avx2"))) void addPackedPairAvx2(const double* weightsA, const std::uint32_t* packedA,
                                                       DiscSums& first, const double* weightsB,
                                                       const std::uint32_t* packedB, DiscSums& second,
                                                       int n) {
  __m256d a1 = _mm256_load_pd(first.v), a2 = _mm256_load_pd(first.v + 4);
  __m256d b1 = _mm256_load_pd(second.v), b2 = _mm256_load_pd(second.v + 4);
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    addBlockAvx2(weightsA + i, packedA + i, 4, a1, a2);
    addBlockAvx2(weightsB + i, packedB + i, 4, b1, b2);
  }
  if (i < n) {
    addBlockAvx2(weightsA + i, packedA + i, n - i, a1, a2);
    addBlockAvx2(weightsB + i, packedB + i, n - i, b1, b2);
  }
  _mm256_store_pd(first.v, a1);
  _mm256_store_pd(first.v + 4, a2);
  _mm256_store_pd(second.v, b1);
  _mm256_store_pd(second.v + 4, b2);
}

// The whole lattice of a score as one stream of blocks of four pixels.
// A block's weights come some sixty cycles after its operands (a square root
// and two divisions one after another), longer than an out-of-order core can
// hold the additions waiting behind them; weighing a block and then adding
// it leaves the divider idle while the sums run. So the stream has three
// stages a few blocks apart: the columns of the discs are laid out pixel
// after pixel in the literal order (each pixel with its own d^2, radius,
// e^m + 1 and colour), whole blocks of that layout are weighed, and the
// blocks weighed kLag steps before are added. The additions never wait for
// a division, nor the divider for the additions.
// The layout runs on across the ends of columns and of discs, so that a
// block holds four pixels of the walk wherever they lie, and small discs
// (columns of one to five rows) keep the divider as busy as large ones. It
// is cut only where the walk passes from one accumulator to the other (a
// block is added to one of them): the rest of that block is filled with
// pixels weighing +0 (d^2 = 0, radius 1, e^m + 1 = +inf, colour 0). Adding
// them leaves every sum as it was: a sum that starts at +0 is never -0
// (x + y is -0 only when both are), and s + 0 = s for every other s.
constexpr int kLag = 8;
// Entries of the layout ring (a power of two, enough for the lag, the gap
// between laying out and weighing and one block being laid out).
constexpr int kLayout = 256;
// Entries laid out beyond a block before it is weighed: a block read at
// once from the four-lane stores of several short columns cannot take its
// values from those stores in flight, so it is read a little later.
constexpr int kLayoutAhead = 8;
// Lattices whose discs all have boxes of more rows than this are weighed
// column by column rather than laid out.
constexpr int kLongColumns = 16;
// How far ahead of the walk the tables' lines are fetched, in pixels of the
// discs' boxes.
constexpr long kPrefetchPixels = 1500;
// Only on tables of more than this many bytes (a picture of about a
// megapixel): smaller ones stay in the last-level cache of current
// processors, and there the fetches cost more than they save (measured:
// on 800 x 550 pictures, 5 MB of tables, a small-disc score took 8-33 %
// longer with them; on 1600 x 1100, 21 MB, 10-25 % less).
constexpr std::size_t kFetchAheadBytes = std::size_t(12) << 20;

inline bool fetchesAhead(const ScoreTables& tables) {
  const std::size_t pixels = static_cast<std::size_t>(std::max(0, tables.width())) *
                             static_cast<std::size_t>(std::max(0, tables.height()));
  return pixels * (sizeof(double) + sizeof(std::uint32_t)) > kFetchAheadBytes;
}

struct LatticeStream {
  // Eight entries past the ring mirror its first eight: what is laid out at
  // its last entries spills there and is copied back.
  alignas(32) double d2[kLayout + 8];
  alignas(32) double r[kLayout + 8];
  alignas(32) double divisors[kLayout + 8];
  alignas(32) double weights[kLayout];
  alignas(32) std::uint32_t colours[kLayout + 8];
  // Whether an entry belongs to the spot accumulator (1) or the gap one (0).
  alignas(8) unsigned char spot[kLayout + 8];
};

// Scratch for the lattice quotients, one per thread (a score runs on one).
std::vector<double>& latticeScratch() {
  thread_local std::vector<double> scratch;
  return scratch;
}

// A disc of one row of the lattice.
struct LatticeDisc {
  double cx, cy, r;
  DiscBox box;
  bool spot;
};

// The discs of the lattice row being walked and of the next one, and the
// spans of two of their columns' runs.
struct LatticeRow {
  std::vector<LatticeDisc> discs[2];
  std::vector<int> spans;
};

LatticeRow& rowScratch() {
  thread_local LatticeRow row;
  return row;
}

// The search score walk of walkLattice below, its discs streamed as above.
// Returns false when cancelled (the sums are then meaningless). With
// `Packed` false, every block holds rows of one column (its last block
// filled up with +0) and is weighed straight from the tables: for lattices
// whose discs all have long columns, that wastes little and saves laying
// the pixels out.
template <bool Packed>
__attribute__((target("avx2"))) bool scoreLatticeAvx2(const double* divisors, const std::uint32_t* colours,
                                                      int width, int height, const double* corners, int a,
                                                      int b, const ScoreRadii& radii, ScoreSums& s,
                                                      const std::atomic<unsigned>* cancel,
                                                      unsigned generation, bool fetchAhead) {
  const double x0 = corners[0], y0 = corners[1], x1 = corners[2], y1 = corners[3];
  const double x2 = corners[4], y2 = corners[5];
  const std::size_t h = static_cast<std::size_t>(height);
  LatticeStream ring;
  const __m256d one = _mm256_set1_pd(1.0), four = _mm256_set1_pd(4.0), lanes = _mm256_set_pd(3, 2, 1, 0);
  const __m256i laneIndex = _mm256_set_epi64x(3, 2, 1, 0);
  // The accumulator being added to and the other one.
  __m256d c1 = _mm256_setzero_pd(), c2 = _mm256_setzero_pd();
  __m256d o1 = _mm256_setzero_pd(), o2 = _mm256_setzero_pd();
  bool currentSpot = true;
  // Entries laid out, weighed and added since the start (multiples of four
  // but the first).
  unsigned long laid = 0, weighed = 0, added = 0;
  bool laidSpot = true;
  // Copies what was laid out past the ring's end to its start.
  auto wrap = [&](unsigned at, unsigned n) __attribute__((target("avx2"), always_inline)) {
    if (at + n > kLayout) {
      for (int k = 0; k < 8; k += 4) {
        _mm256_store_pd(ring.d2 + k, _mm256_load_pd(ring.d2 + kLayout + k));
        _mm256_store_pd(ring.r + k, _mm256_load_pd(ring.r + kLayout + k));
        _mm256_store_pd(ring.divisors + k, _mm256_load_pd(ring.divisors + kLayout + k));
      }
      _mm256_store_si256(reinterpret_cast<__m256i*>(ring.colours),
                         _mm256_load_si256(reinterpret_cast<const __m256i*>(ring.colours + kLayout)));
      std::memcpy(ring.spot, ring.spot + kLayout, 8);
    }
  };
  // Lays out four entries at `laid` (only the first `n` are kept).
  auto layOut = [&](__m256d d2, __m256d r, __m256d e, __m128i c, int n)
      __attribute__((target("avx2"), always_inline)) {
    const unsigned at = static_cast<unsigned>(laid) & (kLayout - 1);
    _mm256_storeu_pd(ring.d2 + at, d2);
    _mm256_storeu_pd(ring.r + at, r);
    _mm256_storeu_pd(ring.divisors + at, e);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ring.colours + at), c);
    const std::uint32_t flags = laidSpot ? 0x01010101u : 0;
    std::memcpy(ring.spot + at, &flags, 4);
    wrap(at, 4);
    laid += static_cast<unsigned long>(n);
  };
  const __m256d zero = _mm256_setzero_pd(),
                infinite = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  // Fills the block being laid out with pixels of weight +0.
  auto closeBlock = [&]() __attribute__((target("avx2"), always_inline)) {
    const int rest = static_cast<int>((4 - (laid & 3)) & 3);
    if (rest) layOut(zero, one, infinite, _mm_setzero_si128(), rest);
  };
  auto weighNext = [&]() __attribute__((target("avx2"), always_inline)) {
    const unsigned at = static_cast<unsigned>(weighed) & (kLayout - 1);
    const __m256d q =
        _mm256_div_pd(_mm256_sqrt_pd(_mm256_load_pd(ring.d2 + at)), _mm256_load_pd(ring.r + at));
    _mm256_store_pd(ring.weights + at, _mm256_div_pd(_mm256_sub_pd(one, _mm256_mul_pd(q, q)),
                                                     _mm256_load_pd(ring.divisors + at)));
    weighed += 4;
  };
  auto addNext = [&]() __attribute__((target("avx2"), always_inline)) {
    const unsigned at = static_cast<unsigned>(added) & (kLayout - 1);
    if (static_cast<bool>(ring.spot[at]) != currentSpot) {
      std::swap(c1, o1);
      std::swap(c2, o2);
      currentSpot = !currentSpot;
    }
    addBlockAvx2(ring.weights + at, ring.colours + at, 4, c1, c2);
    added += 4;
  };
  // Weighs the blocks laid out far enough, adding those weighed kLag blocks
  // before.
  auto pump = [&]() __attribute__((target("avx2"), always_inline)) {
    while (laid >= weighed + 4 + kLayoutAhead) {
      weighNext();
      if (weighed - added > 4 * kLag) addNext();
    }
  };
  // The quotients of the lattice points, each computed once instead of once
  // a disc: the same operations on the same operands give the same values.
  const int columnsOfDiscs = 2 * b - 1;
  std::vector<double>& along = latticeScratch();
  along.resize(3 * static_cast<std::size_t>(columnsOfDiscs));
  for (int j = 0; j < columnsOfDiscs; ++j) {
    along[3 * j] = static_cast<double>(j) / b;
    along[3 * j + 1] = (j * x2) / b;
    along[3 * j + 2] = (j * y2) / b;
  }
  LatticeRow& scratch = rowScratch();
  LatticeDisc* rows[2];
  for (int k = 0; k < 2; ++k) {
    scratch.discs[k].resize(static_cast<std::size_t>(columnsOfDiscs));
    rows[k] = scratch.discs[k].data();
  }
  // Each row's discs up to the first point outside the picture (when it has
  // one, the walk ends with that row), and the widest of their boxes.
  int counts[2] = {0, 0}, widests[2] = {0, 0};
  bool leaves[2] = {false, false};
  auto buildRow = [&](int i, int slot) __attribute__((target("avx2"), always_inline)) {
    const double ia = 2 - static_cast<double>(i) / a, ix = (i * x1) / a, iy = (i * y1) / a;
    LatticeDisc* const out = rows[slot];
    int count = 0, widest = 0;
    bool outside = false;
    for (int j = 0; j < columnsOfDiscs; ++j) {
      const double* q = along.data() + 3 * j;
      const double t = ia - q[0];
      const double cx = ((t * x0 + ix) + q[1]) * 0.5;
      const double cy = ((t * y0 + iy) + q[2]) * 0.5;
      if (cx < 0 || cy < 0 || cx > width || cy > height) {
        outside = true;
        break;
      }
      const bool oddI = i % 2, oddJ = j % 2;
      const bool spot = !oddI && !oddJ;
      const double r = spot ? radii.spot : oddI && oddJ ? radii.diagonal : radii.edge;
      // discBox, here where it can be inlined.
      const DiscBox box = {boxStart((cx - r) - 1, width), boxStart((cy - r) - 1, height),
                           boxEnd((r + cx) + 2, width), boxEnd((r + cy) + 2, height)};
      if (box.yStart >= box.yEnd || box.xStart >= box.xEnd) continue;
      out[count++] = {cx, cy, r, box, spot};
      widest = std::max(widest, box.xEnd - box.xStart);
    }
    counts[slot] = count;
    widests[slot] = widest;
    leaves[slot] = outside;
  };
  // On lattices of small discs and tables the caches do not hold
  // (fetchAhead), the tables' lines of the discs ahead are
  // fetched some kPrefetchPixels box pixels (a few microseconds) before the
  // walk reaches them: the columns of a disc lie a column of the picture
  // apart, too far for the processor to see them coming, and a column of a
  // small disc is done long before its lines come in from memory, which is
  // where they are once the tables no longer fit in the caches (or other
  // processes fill them). The cursor runs on into the next row. Long columns
  // are fetched a column ahead, which is far enough for them.
  int fetchSlot = 0, fetchIndex = 0;
  long fetched = 0, walked = 0;  // box pixels up to the cursor and up to the walk
  auto boxPixels = [](const DiscBox& box) {
    return static_cast<long>(box.xEnd - box.xStart) * static_cast<long>(box.yEnd - box.yStart);
  };
  auto fetchDisc = [&](const DiscBox& box) __attribute__((target("avx2"), always_inline)) {
    for (int x = box.xStart; x < box.xEnd; ++x) {
      const std::size_t column = static_cast<std::size_t>(x) * h;
      fetchLines(divisors + column + box.yStart, divisors + column + box.yEnd);
      fetchLines(colours + column + box.yStart, colours + column + box.yEnd);
    }
  };
  bool cancelled = false;
  s.leftPicture = false;
  if (2 * a - 2 >= 0) buildRow(0, 0);
  for (int i = 0; i <= 2 * a - 2 && !s.leftPicture && !cancelled; ++i) {
    const int slot = i & 1;
    const LatticeDisc* const discs = rows[slot];
    const int count = counts[slot], widest = widests[slot];
    if (!leaves[slot] && i < 2 * a - 2)
      buildRow(i + 1, slot ^ 1);
    else
      counts[slot ^ 1] = 0;
    s.leftPicture = leaves[slot];
    // A cursor still in the row before restarts here.
    if (fetchSlot != slot) {
      fetchSlot = slot;
      fetchIndex = 0;
    }
    // The spans of a disc's columns are solved one disc ahead: their square
    // roots then wait for no division of the disc before, and the weights of
    // a disc never wait for its own spans.
    const std::size_t half = 2 * (static_cast<std::size_t>(widest) + 4);
    if (scratch.spans.size() < 2 * half) scratch.spans.resize(2 * half);
    int* const spanBase = scratch.spans.data();
    auto solveSpans = [&](int d) __attribute__((target("avx2"), always_inline)) {
      const LatticeDisc& disc = discs[d];
      const double limit = (disc.r + 1) * (disc.r + 1);
      int* first = spanBase + static_cast<std::size_t>(d & 1) * half;
      int* last = first + half / 2;
      for (int x = disc.box.xStart; x < disc.box.xEnd; x += 4)
        spans4Avx2(x, disc.cx, disc.cy, limit, disc.box.yStart, disc.box.yEnd, first + (x - disc.box.xStart),
                   last + (x - disc.box.xStart));
    };
    if (count > 0) solveSpans(0);
    for (int d = 0; d < count; ++d) {
      if (cancel && cancel->load(std::memory_order_relaxed) != generation) {
        cancelled = true;
        break;
      }
      if (d + 1 < count) solveSpans(d + 1);
      if (Packed && fetchAhead) {
        walked += boxPixels(discs[d].box);
        if (fetchSlot == slot && fetchIndex <= d) {
          fetchIndex = d + 1;
          fetched = walked;
        }
        while (fetched < walked + kPrefetchPixels) {
          if (fetchIndex >= counts[fetchSlot]) {
            if (fetchSlot != slot) break;
            fetchSlot = slot ^ 1;
            fetchIndex = 0;
            continue;
          }
          const DiscBox& ahead = rows[fetchSlot][fetchIndex++].box;
          fetchDisc(ahead);
          fetched += boxPixels(ahead);
        }
      }
      const double cx = discs[d].cx, cy = discs[d].cy, r = discs[d].r;
      const DiscBox box = discs[d].box;
      if (discs[d].spot != laidSpot) {
        closeBlock();
        laidSpot = discs[d].spot;
      }
      const __m256d vcy = _mm256_set1_pd(cy), vr = _mm256_set1_pd(r);
      const int* first = spanBase + static_cast<std::size_t>(d & 1) * half;
      const int* last = first + half / 2;
      for (int x = box.xStart; x < box.xEnd; ++x) {
        const int k = x - box.xStart;
        const int lo = first[k], hi = last[k];
        if (hi < lo) continue;
        const double dx2 = (x - cx) * (x - cx);
        const std::size_t at = static_cast<std::size_t>(x) * h + static_cast<std::size_t>(lo);
        const int n = hi - lo + 1;
        const double* e = divisors + at;
        const std::uint32_t* c = colours + at;
        if (x + 1 < box.xEnd) prefetchColumn(e + h, c + h, n);
        const __m256d vdx2 = _mm256_set1_pd(dx2);
        __m256d vy = _mm256_add_pd(_mm256_set1_pd(static_cast<double>(lo)), lanes);
        for (int row = 0; row < n; row += 4) {
          if (Packed) {
            const __m256d dy = _mm256_sub_pd(vy, vcy);
            layOut(_mm256_add_pd(vdx2, _mm256_mul_pd(dy, dy)), vr, _mm256_loadu_pd(e + row),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + row)), std::min(4, n - row));
            pump();
          } else {
            __m256d w = weightsAvx2(e + row, vy, vdx2, vcy, vr, one);
            if (n - row < 4)
              w = _mm256_and_pd(
                  w, _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_set1_epi64x(n - row), laneIndex)));
            const unsigned at = static_cast<unsigned>(laid) & (kLayout - 1);
            _mm256_store_pd(ring.weights + at, w);
            _mm_store_si128(reinterpret_cast<__m128i*>(ring.colours + at),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(c + row)));
            const std::uint32_t flags = laidSpot ? 0x01010101u : 0;
            std::memcpy(ring.spot + at, &flags, 4);
            laid += 4;
            weighed = laid;
            if (weighed - added > 4 * kLag) addNext();
          }
          vy = _mm256_add_pd(vy, four);
        }
      }
    }
  }
  if (cancelled) return false;
  closeBlock();
  while (weighed < laid) {
    weighNext();
    if (weighed - added > 4 * kLag) addNext();
  }
  while (added < weighed) addNext();
  if (!currentSpot) {
    std::swap(c1, o1);
    std::swap(c2, o2);
  }
  _mm256_store_pd(s.spot.v, c1);
  _mm256_store_pd(s.spot.v + 4, c2);
  _mm256_store_pd(s.gap.v, o1);
  _mm256_store_pd(s.gap.v + 4, o2);
  return true;
}
#endif

using ColumnKernel = void (*)(const double*, const std::uint32_t*, int, double, double, int, double,
                              DiscSums&);

bool chooseVector() {
#ifdef WELLGRID_HAVE_AVX2_KERNEL
  return avx2KernelsAllowed();
#else
  return false;
#endif
}

const bool kUseVector = chooseVector();

inline void runColumn(const double* divisors, const std::uint32_t* colours, int n, double dx2, double cy,
                      int y0, double r, DiscSums& sums) {
#ifdef WELLGRID_HAVE_AVX2_KERNEL
  if (kUseVector) {
    columnAvx2Impl(divisors, colours, n, dx2, cy, y0, r, sums);
    return;
  }
#endif
  columnScalarImpl(divisors, colours, n, dx2, cy, y0, r, sums);
}

}  // namespace

void DiscSums::toMoments(double* moments, double* weight) const {
  moments[0] = v[0];
  moments[1] = v[4];
  moments[2] = v[1];
  moments[3] = v[5];
  moments[4] = v[2];
  moments[5] = v[6];
  *weight = v[3];
}

void DiscSums::fromMoments(const double* moments, double weight) {
  v[0] = moments[0];
  v[4] = moments[1];
  v[1] = moments[2];
  v[5] = moments[3];
  v[2] = moments[4];
  v[6] = moments[5];
  v[3] = weight;
  v[7] = 0;
}

bool vectorKernelInUse() {
  return kUseVector;
}

void columnScalar(const double* divisors, const std::uint32_t* colours, int n, double dx2, double cy, int y0,
                  double r, DiscSums& sums) {
  columnScalarImpl(divisors, colours, n, dx2, cy, y0, r, sums);
}

void columnVector(const double* divisors, const std::uint32_t* colours, int n, double dx2, double cy, int y0,
                  double r, DiscSums& sums) {
#ifdef WELLGRID_HAVE_AVX2_KERNEL
  if (kUseVector) {
    columnAvx2Impl(divisors, colours, n, dx2, cy, y0, r, sums);
    return;
  }
#endif
  columnScalarImpl(divisors, colours, n, dx2, cy, y0, r, sums);
}

bool columnSpan(double dx2, double cy, double limit, int yStart, int yEnd, int* first, int* last) {
  return spanOf(dx2, cy, limit, yStart, yEnd, first, last);
}

ScoreTables::ScoreTables(const Image& image, const double* map, int threads)
    : width_(image.width), height_(image.height) {
  const std::size_t w = width_ > 0 ? static_cast<std::size_t>(width_) : 0;
  const std::size_t h = height_ > 0 ? static_cast<std::size_t>(height_) : 0;
  const std::size_t entries = w * h;
  divisors_ = allocateLarge<double>(entries + kPadding);
  colours_ = allocateLarge<std::uint32_t>(entries + kPadding);
  for (std::size_t i = entries; i < entries + kPadding; ++i) {
    divisors_[i] = 1;
    colours_[i] = 1u << 24;
  }
  double* divisors = divisors_.get();
  std::uint32_t* colours = colours_.get();
  const unsigned char* pixels = image.pixels;
  // Bands of columns: each band reads the map and the picture row by row and
  // writes its columns, so both sides stay in cache.
  const long band = 32;
  const long bands = static_cast<long>((w + band - 1) / band);
  parallelRanges(bands, 1, threads, [&](long b0, long b1) {
    for (long b = b0; b < b1; ++b) {
      const std::size_t x0 = static_cast<std::size_t>(b) * band, x1 = std::min(w, x0 + band);
      for (std::size_t y = 0; y < h; ++y) {
        const double* mapRow = map + y * w;
        const unsigned char* pixelRow = pixels + y * w * 3;
        for (std::size_t x = x0; x < x1; ++x) {
          divisors[x * h + y] = std::exp(mapRow[x]) + 1;
          colours[x * h + y] = packColour(pixelRow + x * 3);
        }
      }
    }
  });
}

void addDiscPrepared(const ScoreTables& tables, double cx, double cy, double r, DiscSums& sums) {
  addDiscPreparedWith(tables, cx, cy, r, sums, kUseVector);
}

void addDiscPreparedWith(const ScoreTables& tables, double cx, double cy, double r, DiscSums& sums,
                         bool vector) {
  const int width = tables.width(), height = tables.height();
  const DiscBox box = discBox(cx, cy, r, width, height);
  const std::size_t h = static_cast<std::size_t>(height);
  const double* divisors = tables.divisors();
  const std::uint32_t* colours = tables.colours();
#ifdef WELLGRID_HAVE_AVX2_KERNEL
  if (vector && kUseVector) {
    discAvx2Impl(divisors, colours, h, box, cx, cy, r, sums);
    return;
  }
#else
  (void)vector;
#endif
  const double limit = (r + 1) * (r + 1);
  for (int x = box.xStart; x < box.xEnd; ++x) {
    const double dx2 = (x - cx) * (x - cx);
    int lo, hi;
    if (!spanOf(dx2, cy, limit, box.yStart, box.yEnd, &lo, &hi)) continue;
    const std::size_t at = static_cast<std::size_t>(x) * h + static_cast<std::size_t>(lo);
    const int n = hi - lo + 1;
    if (x + 1 < box.xEnd) prefetchColumn(divisors + at + h, colours + at + h, n);
    columnScalarImpl(divisors + at, colours + at, n, dx2, cy, lo, r, sums);
  }
}

void addDiscDirect(const Image& image, const double* map, double cx, double cy, double r, DiscSums& sums) {
  const int width = image.width, height = image.height;
  const DiscBox box = discBox(cx, cy, r, width, height);
  const double limit = (r + 1) * (r + 1);
  const std::size_t w = static_cast<std::size_t>(width);
  constexpr int kChunk = 64;
  alignas(32) double divisors[kChunk + kPadding];
  std::uint32_t colours[kChunk + kPadding];
  for (std::size_t i = kChunk; i < kChunk + kPadding; ++i) {
    divisors[i] = 1;
    colours[i] = 0;
  }
  for (int x = box.xStart; x < box.xEnd; ++x) {
    const double dx2 = (x - cx) * (x - cx);
    int lo, hi;
    if (!spanOf(dx2, cy, limit, box.yStart, box.yEnd, &lo, &hi)) continue;
    for (int y0 = lo; y0 <= hi; y0 += kChunk) {
      const int n = std::min(kChunk, hi - y0 + 1);
      for (int i = 0; i < n; ++i) {
        const std::size_t at = static_cast<std::size_t>(x) + static_cast<std::size_t>(y0 + i) * w;
        divisors[i] = std::exp(map[at]) + 1;
        colours[i] = packColour(image.pixels + at * 3);
      }
      for (int i = n; i < n + static_cast<int>(kPadding) && i < kChunk; ++i) {
        divisors[i] = 1;
        colours[i] = 0;
      }
      runColumn(divisors, colours, n, dx2, cy, y0, r, sums);
    }
  }
}

namespace {

// The lattice walk of the search score, with the disc routine given.
template <class AddDisc>
double walkLattice(int width, int height, const double* corners, int a, int b, const ScoreRadii& radii,
                   ScoreSums& s, AddDisc addDisc, const std::atomic<unsigned>* cancel, unsigned generation,
                   bool* completed) {
  const double x0 = corners[0], y0 = corners[1], x1 = corners[2], y1 = corners[3];
  const double x2 = corners[4], y2 = corners[5];
  s = ScoreSums();
  if (completed) *completed = false;
  for (int i = 0; i <= 2 * a - 2; ++i) {
    for (int j = 0; j <= 2 * b - 2; ++j) {
      if (cancel && cancel->load(std::memory_order_relaxed) != generation) return 0;
      const double t = (2 - static_cast<double>(i) / a) - static_cast<double>(j) / b;
      const double px = ((t * x0 + (i * x1) / a) + (j * x2) / b) * 0.5;
      const double py = ((t * y0 + (i * y1) / a) + (j * y2) / b) * 0.5;
      if (px < 0 || py < 0 || px > width || py > height) {
        s.leftPicture = true;
        if (completed) *completed = true;
        return 0;
      }
      const bool oddI = i % 2, oddJ = j % 2;
      if (!oddI && !oddJ) {
        addDisc(px, py, radii.spot, s.spot);
      } else if (oddI && oddJ) {
        addDisc(px, py, radii.diagonal, s.gap);
      } else {
        addDisc(px, py, radii.edge, s.gap);
      }
    }
  }
  if (completed) *completed = true;
  double gap[6], spot[6], gapWeight, spotWeight;
  s.gap.toMoments(gap, &gapWeight);
  s.spot.toMoments(spot, &spotWeight);
  return scoreFromMoments(gap, gapWeight, spot, spotWeight);
}

}  // namespace

double scorePrepared(const ScoreTables& tables, const double* corners, int a, int b, const ScoreRadii& radii,
                     ScoreSums* sums, const std::atomic<unsigned>* cancel, unsigned generation,
                     bool* completed) {
  ScoreSums local;
  ScoreSums& s = sums ? *sums : local;
#ifdef WELLGRID_HAVE_AVX2_KERNEL
  if (kUseVector) {
    // Discs of a box of more than kLongColumns rows have columns long
    // enough to be weighed column by column.
    const double smallest = std::min(radii.spot, std::min(radii.diagonal, radii.edge));
    const bool packed = !(2 * smallest + 3 > kLongColumns);
    const bool done = (packed ? scoreLatticeAvx2<true>
                              : scoreLatticeAvx2<false>)(tables.divisors(), tables.colours(), tables.width(),
                                                         tables.height(), corners, a, b, radii, s, cancel,
                                                         generation, fetchesAhead(tables));
    if (completed) *completed = done;
    if (!done || s.leftPicture) return 0;
    double gap[6], spot[6], gapWeight, spotWeight;
    s.gap.toMoments(gap, &gapWeight);
    s.spot.toMoments(spot, &spotWeight);
    return scoreFromMoments(gap, gapWeight, spot, spotWeight);
  }
#endif
  return walkLattice(
      tables.width(), tables.height(), corners, a, b, radii, s,
      [&](double cx, double cy, double r, DiscSums& acc) { addDiscPrepared(tables, cx, cy, r, acc); }, cancel,
      generation, completed);
}

double scoreDirect(const Image& image, const double* map, const double* corners, int a, int b,
                   const ScoreRadii& radii, ScoreSums* sums) {
  ScoreSums local;
  return walkLattice(
      image.width, image.height, corners, a, b, radii, sums ? *sums : local,
      [&](double cx, double cy, double r, DiscSums& acc) { addDiscDirect(image, map, cx, cy, r, acc); },
      nullptr, 0, nullptr);
}

// --- one score shared between threads -----------------------------------------

namespace {

// The packed discs of the ring hold about this many pixels in all; and the
// largest disc box that is shared (larger ones make a placement score alone).
constexpr long kRingPixels = 1L << 19;
constexpr long kSharedBoxPixels = 1L << 15;

}  // namespace

namespace {

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace

struct SharedScore::Job {
  struct Disc {
    double cx, cy, r;
    DiscBox box;
    bool spot;
  };
  std::vector<Disc> discs;
  // The lattice indices of the gap discs and of the spot discs, in order.
  std::vector<int> chain[2];
  std::atomic<int> count{0};  // discs of the score in progress (read by wantsHelp at any time)
  // Ring slots of slotPixels, never initialised: each slot is written by
  // whichever thread weighs a disc into it, so the first touches of these
  // megabytes fall on the threads of the search instead of all on its
  // own thread before the first score.
  LargeBuffer<double> weights;
  LargeBuffer<std::uint32_t> colours;
  std::size_t slotPixels = 0;
  int ring = 0;         // slots, one disc each: disc k goes to slot k % ring
  int discsAtOnce = 1;  // taken together, so that small discs share the cost of taking them
  // 0 while disc k is not weighed yet, then its count of pixels + 1.
  std::unique_ptr<std::atomic<int>[]> ready;
  std::size_t readyCapacity = 0;
  // Each on its own cache line: the owner writes `added` after every disc
  // while the helpers read `next` and `open`.
  alignas(64) std::atomic<int> next{0};   // the next disc to weigh
  alignas(64) std::atomic<int> added{0};  // the discs added to the sums
  alignas(64) std::atomic<int> active{0};
  alignas(64) std::atomic<bool> open{false};
};

SharedScore::SharedScore(const ScoreTables& tables, int a, int b, const ScoreRadii& radii)
    : tables_(tables), a_(a), b_(b), radii_(radii), shareable_(false) {
#ifdef WELLGRID_HAVE_AVX2_KERNEL
  shareable_ = kUseVector;
#endif
  const double largest = std::max(radii.spot, std::max(radii.diagonal, radii.edge));
  const double side = 2 * largest + 4;
  if (!(side * side <= static_cast<double>(kSharedBoxPixels))) shareable_ = false;
  if (!shareable_) return;
  const long boxSide = static_cast<long>(side) + 1;
  const long box = boxSide * boxSide;
  for (std::unique_ptr<Job>& job : jobs_) {
    job.reset(new Job);
    job->slotPixels = static_cast<std::size_t>(box) + 8;
    job->discsAtOnce = static_cast<int>(std::max(1L, std::min(16L, 8192 / box)));
    job->ring = static_cast<int>(std::max(16L, std::min(256L, kRingPixels / box)));
    job->ring = std::max(job->ring, 8 * job->discsAtOnce);
    job->weights = allocateLarge<double>(job->slotPixels * static_cast<std::size_t>(job->ring));
    job->colours = allocateLarge<std::uint32_t>(job->slotPixels * static_cast<std::size_t>(job->ring));
  }
}

SharedScore::~SharedScore() = default;

bool SharedScore::wantsHelp() const {
  const Job* j = current_.load(std::memory_order_acquire);
  return j && j->open.load(std::memory_order_relaxed) &&
         j->next.load(std::memory_order_relaxed) < j->count.load(std::memory_order_relaxed);
}

namespace {

// Takes the next discs of the job that nobody has taken and weighs them
// into their slots; false when none can be taken now (none left, or their
// slots still hold discs that are not added yet).
template <class Job, class Weigh>
bool takeDiscs(Job& j, Weigh weigh) {
  int k = j.next.load(std::memory_order_relaxed);
  const int count = j.count.load(std::memory_order_relaxed);
  const int end = std::min(count, k + j.discsAtOnce);
  if (k >= count || end > j.added.load(std::memory_order_acquire) + j.ring) return false;
  // A slot is free once the disc before it is added and, when the owner
  // added that disc without waiting for it, once its late weigher is done.
  for (int d = std::max(k, j.ring); d < end; ++d)
    if (j.ready[static_cast<std::size_t>(d - j.ring)].load(std::memory_order_acquire) == 0) return false;
  if (!j.next.compare_exchange_weak(k, end, std::memory_order_relaxed)) return true;
  for (int d = k; d < end; ++d)
    j.ready[static_cast<std::size_t>(d)].store(weigh(d) + 1, std::memory_order_release);
  return true;
}

}  // namespace

void SharedScore::help() {
#ifdef WELLGRID_HAVE_AVX2_KERNEL
  if (!shareable_) return;
  Job* job = current_.load(std::memory_order_acquire);
  if (!job || !job->open.load(std::memory_order_acquire)) return;
  Job& j = *job;
  // Registered before the second look: score() reuses a job only when it
  // is closed and nobody is registered, so one of the two sees the other.
  j.active.fetch_add(1, std::memory_order_seq_cst);
  if (j.open.load(std::memory_order_seq_cst)) {
    const int height = tables_.height();
    const std::size_t h = static_cast<std::size_t>(height);
    auto weigh = [&](int k) {
      const Job::Disc& d = j.discs[static_cast<std::size_t>(k)];
      const std::size_t slot = static_cast<std::size_t>(k % j.ring) * j.slotPixels;
      return packDiscAvx2(tables_.divisors(), tables_.colours(), h, d.box, d.cx, d.cy, d.r,
                          j.weights.get() + slot, j.colours.get() + slot);
    };
    for (;;) {
      const int k = j.next.load(std::memory_order_relaxed);
      if (k >= j.count.load(std::memory_order_relaxed)) break;
      // Yield rather than spin: on a machine with more threads than
      // cores, a spinning helper takes the core of the thread it helps.
      if (!takeDiscs(j, weigh)) std::this_thread::yield();
    }
  }
  j.active.fetch_sub(1, std::memory_order_seq_cst);
#endif
}

double SharedScore::score(const double* corners, ScoreSums* sums, void (*opened)(void*), void* context) {
  ScoreSums local;
  ScoreSums& s = sums ? *sums : local;
  if (!shareable_) return scorePrepared(tables_, corners, a_, b_, radii_, &s);
#ifdef WELLGRID_HAVE_AVX2_KERNEL
  // A job that a late helper is still in (it lost its core while weighing
  // a disc that was added without it) is left to it; with both busy the
  // score runs alone.
  Job* job = nullptr;
  for (std::unique_ptr<Job>& candidate : jobs_)
    if (candidate->active.load(std::memory_order_seq_cst) == 0) {
      job = candidate.get();
      break;
    }
  if (!job) return scorePrepared(tables_, corners, a_, b_, radii_, &s);
  Job& j = *job;
  const int width = tables_.width(), height = tables_.height();
  const double x0 = corners[0], y0 = corners[1], x1 = corners[2], y1 = corners[3];
  const double x2 = corners[4], y2 = corners[5];
  const int a = a_, b = b_;
  // The lattice, as walkLattice visits it, up to a point outside the picture.
  j.discs.clear();
  j.chain[0].clear();
  j.chain[1].clear();
  bool leftPicture = false;
  for (int i = 0; i <= 2 * a - 2 && !leftPicture; ++i) {
    for (int jj = 0; jj <= 2 * b - 2; ++jj) {
      const double t = (2 - static_cast<double>(i) / a) - static_cast<double>(jj) / b;
      const double px = ((t * x0 + (i * x1) / a) + (jj * x2) / b) * 0.5;
      const double py = ((t * y0 + (i * y1) / a) + (jj * y2) / b) * 0.5;
      if (px < 0 || py < 0 || px > width || py > height) {
        leftPicture = true;
        break;
      }
      const bool oddI = i % 2, oddJ = jj % 2;
      const double r = !oddI && !oddJ ? radii_.spot : oddI && oddJ ? radii_.diagonal : radii_.edge;
      j.chain[!oddI && !oddJ].push_back(static_cast<int>(j.discs.size()));
      j.discs.push_back({px, py, r, discBox(px, py, r, width, height), !oddI && !oddJ});
    }
  }
  const int count = static_cast<int>(j.discs.size());
  if (j.readyCapacity < j.discs.size()) {
    j.ready.reset(new std::atomic<int>[j.discs.size()]);
    j.readyCapacity = j.discs.size();
  }
  for (int k = 0; k < count; ++k) j.ready[static_cast<std::size_t>(k)].store(0, std::memory_order_relaxed);
  j.count.store(count, std::memory_order_relaxed);
  j.next.store(0, std::memory_order_relaxed);
  j.added.store(0, std::memory_order_relaxed);
  j.open.store(true, std::memory_order_seq_cst);
  current_.store(job, std::memory_order_release);
  if (opened) opened(context);

  s = ScoreSums();
  const std::size_t h = static_cast<std::size_t>(height);
  auto weigh = [&](int k) {
    const Job::Disc& d = j.discs[static_cast<std::size_t>(k)];
    const std::size_t slot = static_cast<std::size_t>(k % j.ring) * j.slotPixels;
    return packDiscAvx2(tables_.divisors(), tables_.colours(), h, d.box, d.cx, d.cy, d.r,
                        j.weights.get() + slot, j.colours.get() + slot);
  };
  // The gap discs and the spot discs are added as two chains side by side,
  // each in its own order: the sums of one accumulator never depend on
  // those of the other, and each chain of additions hides the other's
  // latency. A chain whose next disc is not weighed yet waits while the
  // other runs on alone; the ring is freed up to the first disc that
  // either chain has not finished.
  struct Chain {
    const std::vector<int>* discs;
    DiscSums* sums;
    std::size_t next = 0;  // in discs
    int at = 0;            // pixels of that disc added so far
    int disc(int count) const { return next < discs->size() ? (*discs)[next] : count; }
  };
  Chain chains[2] = {{&j.chain[0], &s.gap}, {&j.chain[1], &s.spot}};
  // Pauses waited for a disc before adding it alone: a pause takes some ten
  // nanoseconds, a pixel some three to weigh.
  const long patience = 64 + static_cast<long>(j.slotPixels) / 2;
  long spins = 0;
  int added = 0;
  for (;;) {
    const int d0 = chains[0].disc(count), d1 = chains[1].disc(count);
    if (d0 == count && d1 == count) break;
    const int p0 = d0 < count ? j.ready[static_cast<std::size_t>(d0)].load(std::memory_order_acquire) : 0;
    const int p1 = d1 < count ? j.ready[static_cast<std::size_t>(d1)].load(std::memory_order_acquire) : 0;
    if (p0 && p1) {
      const int n = std::min(p0 - 1 - chains[0].at, p1 - 1 - chains[1].at);
      const std::size_t s0 = static_cast<std::size_t>(d0 % j.ring) * j.slotPixels + chains[0].at;
      const std::size_t s1 = static_cast<std::size_t>(d1 % j.ring) * j.slotPixels + chains[1].at;
      addPackedPairAvx2(j.weights.get() + s0, j.colours.get() + s0, s.gap, j.weights.get() + s1,
                        j.colours.get() + s1, s.spot, n);
      chains[0].at += n;
      chains[1].at += n;
    } else if (p0 || p1) {
      Chain& c = chains[p0 ? 0 : 1];
      const int d = p0 ? d0 : d1;
      const int n = (p0 ? p0 : p1) - 1 - c.at;
      const std::size_t slot = static_cast<std::size_t>(d % j.ring) * j.slotPixels + c.at;
      addPackedAvx2(j.weights.get() + slot, j.colours.get() + slot, n, *c.sums);
      c.at += n;
    } else {
      // Neither chain can go on: weigh what nobody has taken yet. A helper
      // that was given the first disc waited for may have lost its core:
      // after about the time the disc takes to weigh, that disc is added
      // here straight from the tables (the same values).
      if (takeDiscs(j, weigh)) continue;
      spinPause();
      if (++spins <= patience) continue;
      const int k = std::min(d0, d1);
      const Job::Disc& d = j.discs[static_cast<std::size_t>(k)];
      discAvx2Impl(tables_.divisors(), tables_.colours(), h, d.box, d.cx, d.cy, d.r, d.spot ? s.spot : s.gap);
      ++chains[k == d0 ? 0 : 1].next;
    }
    spins = 0;
    for (int c = 0; c < 2; ++c) {
      const int d = chains[c].disc(count);
      const int p = d < count ? j.ready[static_cast<std::size_t>(d)].load(std::memory_order_relaxed) : 0;
      if (p && chains[c].at == p - 1) {
        ++chains[c].next;
        chains[c].at = 0;
      }
    }
    const int first = std::min(chains[0].disc(count), chains[1].disc(count));
    if (first != added) {
      added = first;
      j.added.store(added, std::memory_order_release);
    }
  }
  j.open.store(false, std::memory_order_seq_cst);
  s.leftPicture = leftPicture;
  if (leftPicture) return 0;
  double gap[6], spot[6], gapWeight, spotWeight;
  s.gap.toMoments(gap, &gapWeight);
  s.spot.toMoments(spot, &spotWeight);
  return scoreFromMoments(gap, gapWeight, spot, spotWeight);
#else
  return scorePrepared(tables_, corners, a_, b_, radii_, &s);
#endif
}

}  // namespace detail
}  // namespace Velmstructs
