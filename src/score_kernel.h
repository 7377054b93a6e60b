// score_kernel.h - the fast kernels of the spot statistics and the search
// score. Internal to the library.
//
// They compute exactly what computeColorDistribution and
// findGrid_evalroutine2 compute, bit for bit, only faster:
// - A column of a disc is walked over its exact span of rows: the span is
//   solved from the disc equation and both ends are then corrected with the
//   same strict test d^2 < (r + 1)^2 that decides every pixel, so the pixel
//   set is the one of the full box walk.
// - The per-pixel terms that do not depend on one another (the squared
//   distance, the square root, both divisions, the products) are computed
//   four at a time where the processor has AVX2 (chosen at run time, with a
//   scalar path otherwise). The seven running sums are still added one pixel
//   after another in the order of the box walk, and no multiply is fused
//   with an add.
// - A whole search score (scorePrepared) runs every disc of the lattice
//   through one stream of blocks of four pixels, each step weighing one
//   block and adding one weighed a few steps before, so that the divisions
//   and the sums overlap. The pixels are laid out one after another across
//   the ends of columns and discs, so a block holds the next four pixels of
//   the walk; a block is filled up with weights of +0, which leave the sums
//   as they are, only where the walk passes to the other accumulator (and,
//   on lattices of large discs only, weighed straight from the tables, at
//   each column's end). On lattices of small discs on large pictures, the
//   tables' lines of the discs ahead are fetched a few microseconds before
//   the walk reaches them.
// - For a whole search, e^m + 1 of every pixel and the picture's colours are
//   stored once, column by column (x outer, y inner), which is the order in
//   which the sums read them (ScoreTables).
#ifndef VELMSTRUCTS_SCORE_KERNEL_H
#define VELMSTRUCTS_SCORE_KERNEL_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "large_buffer.h"

namespace Velmstructs {

class Image;

namespace detail {

// Running sums of one accumulator in the order the vector kernel keeps them:
// S0, S1, S2, W, then Q0, Q1, Q2 and a lane that is never read.
struct alignas(32) DiscSums {
  double v[8] = {0, 0, 0, 0, 0, 0, 0, 0};

  // In the public order S0 Q0 S1 Q1 S2 Q2 with the total weight beside it.
  void toMoments(double* moments, double* weight) const;
  void fromMoments(const double* moments, double weight);
};

// e^m + 1 and the colours of every pixel, column by column: the entry of
// (x, y) at x * height + y. The colours are packed as the bytes of channels
// 0, 1, 2 and a constant 1. Both arrays carry a few padding entries past the
// end so that a block of four read at the last rows stays inside them.
// Costs 12 bytes a pixel.
class ScoreTables {
 public:
  // Builds the tables of `image` and `map` (width * height entries), with
  // up to `threads` threads.
  ScoreTables(const Image& image, const double* map, int threads);

  int width() const { return width_; }
  int height() const { return height_; }
  const double* divisors() const { return divisors_.get(); }
  const std::uint32_t* colours() const { return colours_.get(); }

 private:
  int width_, height_;
  LargeBuffer<double> divisors_;
  LargeBuffer<std::uint32_t> colours_;
};

// The gap and spot accumulators of one score.
struct ScoreSums {
  DiscSums gap, spot;
  bool leftPicture = false;
};

// The search radii of a score.
struct ScoreRadii {
  double diagonal, edge, spot;
};

// Adds one disc to `sums`, reading the prepared tables.
void addDiscPrepared(const ScoreTables& tables, double cx, double cy, double r, DiscSums& sums);
// The same with the scalar kernel, or with the vector one where the
// processor has it (for the tests).
void addDiscPreparedWith(const ScoreTables& tables, double cx, double cy, double r, DiscSums& sums,
                         bool vector);

// Adds one disc to `sums`, reading the picture and the map directly
// (e^m + 1 computed for every pixel of the disc).
void addDiscDirect(const Image& image, const double* map, double cx, double cy, double r, DiscSums& sums);

// The search score of a placement from the prepared tables. When `cancel`
// is given, the walk stops between discs as soon as *cancel differs from
// `generation` and the result is then meaningless; `completed` (if given)
// tells whether the walk ran to its end.
double scorePrepared(const ScoreTables& tables, const double* corners, int a, int b, const ScoreRadii& radii,
                     ScoreSums* sums = nullptr, const std::atomic<unsigned>* cancel = nullptr,
                     unsigned generation = 0, bool* completed = nullptr);

// The search score read directly from the picture and the map.
double scoreDirect(const Image& image, const double* map, const double* corners, int a, int b,
                   const ScoreRadii& radii, ScoreSums* sums = nullptr);

// One search score shared between threads. The weights of the discs (the
// square roots and divisions) are computed by whichever thread is free, a
// disc at a time, into packed arrays of a bounded ring; the thread that asked
// for the score adds them to the sums in the lattice order, the gap discs
// and the spot discs as two chains side by side, and weighs discs itself
// while neither chain's next disc is ready. The sums are those
// of scorePrepared, bit for bit, whoever weighed which disc. Only with the
// vector kernel (else and for placements with huge discs, score() scores
// alone).
class SharedScore {
 public:
  SharedScore(const ScoreTables& tables, int a, int b, const ScoreRadii& radii);
  ~SharedScore();
  SharedScore(const SharedScore&) = delete;
  SharedScore& operator=(const SharedScore&) = delete;

  // Whether score() can share its work at all.
  bool shareable() const { return shareable_; }
  // The score of `corners`, as scorePrepared gives it. One caller at a time;
  // help() may run on other threads meanwhile. `opened` (if given) is called
  // once the discs can be taken, the moment to wake helpers.
  double score(const double* corners, ScoreSums* sums = nullptr, void (*opened)(void*) = nullptr,
               void* context = nullptr);
  // Weighs discs of the score in progress, if there is one, until none is
  // left to take; returns at once otherwise. Any number of threads.
  void help();
  // Whether a score is in progress with discs left to take (a hint).
  bool wantsHelp() const;

 private:
  struct Job;
  const ScoreTables& tables_;
  int a_, b_;
  ScoreRadii radii_;
  bool shareable_;
  std::unique_ptr<Job> jobs_[2];
  std::atomic<Job*> current_{nullptr};  // the job helpers join
};

// Whether the vector kernel is in use on this processor. Setting
// WELLGRID_KERNEL=scalar in the environment forces the scalar kernel (for
// comparing both on one machine).
bool vectorKernelInUse();

// The scalar and the vector kernels of one column run, for the tests: the
// rows y0 .. y0 + n - 1 of a column whose squared x distance is dx2, with
// their divisors and colours. The vector kernel falls back to the scalar one
// where the processor has no AVX2.
void columnScalar(const double* divisors, const std::uint32_t* colours, int n, double dx2, double cy, int y0,
                  double r, DiscSums& sums);
void columnVector(const double* divisors, const std::uint32_t* colours, int n, double dx2, double cy, int y0,
                  double r, DiscSums& sums);

// The rows of column x of the disc (cx, cy, r) inside [yStart, yEnd): false
// when there are none, else the first and last row, inclusive. Exactly the
// rows y with (x - cx)^2 + (y - cy)^2 < (r + 1)^2 as the box walk computes it.
bool columnSpan(double dx2, double cy, double limit, int yStart, int yEnd, int* first, int* last);

}  // namespace detail
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_SCORE_KERNEL_H
