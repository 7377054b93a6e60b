// synthetic_series.h - a plate imaged again and again while its colonies
// grow, drawn in memory with everything known: where every well lies on
// every frame and the lag, rate and yield of every colony.
//
// Colonies grow by the modified logistic of Zwietering et al. (1990) on
// log area: ln(N(t) / N0) = A / (1 + exp(4 mu (lambda - t) / A + 2)), whose
// steepest tangent has slope mu and meets ln N0 at t = lambda, and whose
// plateau is N0 e^A (the yield). Between neighbouring frames the plate
// shifts by up to `maxShift` pixels and turns by up to `maxTurn` degrees
// about the picture's centre; the walk turns back when it strays more than
// ten times its step, so the plate stays on the picture. The plate is a
// lighter rectangle on a dark scanner lid, so it has edges to follow even
// when no colony shows. Everything comes from one seed.
#ifndef WELLGRID_SYNTHETIC_SERIES_H
#define WELLGRID_SYNTHETIC_SERIES_H

#include <vector>

#include "velmstructs/velmstructs.h"

namespace wellgrid_testing {

struct SeriesLayout {
  int width = 1000, height = 700;
  int rows = 16, cols = 24;
  int frames = 48;
  double interval = 0.5;           // hours between frames
  double pitch = 34;               // pixels
  double maxShift = 3;             // pixels per frame
  double maxTurn = 0.5;            // degrees per frame
  double emptyShare = 0.1;         // wells never inoculated
  double stillShare = 0.05;        // wells inoculated that never grow
  double inoculumDiameter = 0.15;  // of a pitch
  double noise = 8;                // amplitude of uniform noise per channel
  unsigned seed = 1;
};

struct WellTruth {
  bool empty = false;  // no colony at all
  bool grows = false;
  double lag = 0, rate = 0;           // hours, per hour on ln(area)
  double initialArea = 0, yield = 0;  // pixels
  double jitterX = 0, jitterY = 0;    // colony centre off the lattice, pixels
};

struct FrameTruth {
  double time = 0;
  double shiftX = 0, shiftY = 0, turn = 0;  // of the plate against frame 0's place, pixels and degrees
  // The record that lies exactly on the wells of this frame (A1 at the top
  // left as seen, in the library's labelling), spot ratio 0.6.
  Velmstructs::GridCoord grid{};
};

class SyntheticSeries {
 public:
  explicit SyntheticSeries(const SeriesLayout& layout);
  const SeriesLayout& layout() const { return layout_; }
  const std::vector<WellTruth>& wells() const { return wells_; }  // index r * cols + c in record indices
  const FrameTruth& frame(int i) const { return frames_[i]; }
  // Area of a well's colony at a time.
  double area(int well, double time) const;
  // Draws frame i (4 x 4 supersampling at colony edges).
  void draw(int i, Velmstructs::Image* image) const;

 private:
  SeriesLayout layout_;
  std::vector<WellTruth> wells_;
  std::vector<FrameTruth> frames_;
  double plateX0_ = 0, plateY0_ = 0;  // centre of well (0, 0) on frame 0
};

// A series made from a real picture of a grown plate: on frame i every
// well's disc (half a pitch across) is the picture's colony shrunk about
// the well's centre to a share of its area that grows logistically over
// the series (from `smallest` on the first frame to 1 by three quarters of
// it, the same for every well), the rest of the disc filled with the
// well's local agar colour (the middle two of its four diagonal gaps).
// Then the whole frame moves as a synthetic series does: up to `maxShift`
// pixels and `maxTurn` degrees per frame about the picture's centre,
// resampled bilinearly; what it uncovers takes the mean colour of the
// picture's rim (a scanner's lid or bed).
struct GrownLayout {
  int frames = 48;
  double interval = 0.5;
  double smallest = 0.03;  // area share on the first frame
  double maxShift = 3, maxTurn = 0.5;
  unsigned seed = 3;
};

class GrownSeries {
 public:
  // `grid` lies on the wells of `picture` (fitted or known); both are kept.
  GrownSeries(const Velmstructs::Image& picture, const Velmstructs::GridCoord& grid,
              const GrownLayout& layout);
  const GrownLayout& layout() const { return layout_; }
  const FrameTruth& frame(int i) const { return frames_[i]; }
  double areaShare(int i) const;
  void draw(int i, Velmstructs::Image* image) const;

 private:
  const Velmstructs::Image& picture_;
  Velmstructs::GridCoord grid_;
  GrownLayout layout_;
  std::vector<FrameTruth> frames_;
};

// Largest distance of a well of `grid` from the same well of `truth`, in
// pitches of `truth`, on a picture of width x height.
double largestWellError(const Velmstructs::GridCoord& grid, const Velmstructs::GridCoord& truth, int width,
                        int height);

}  // namespace wellgrid_testing

#endif  // WELLGRID_SYNTHETIC_SERIES_H
