// literal_grid_fitting.h - the grid fitting exactly as first written, kept as
// the reference that the fast kernels and the parallel search are compared
// with, bit for bit.
//
// Every function here reads pixels one at a time through Image::getPixel,
// computes e^m + 1 for every pixel it visits, and scores the candidates of a
// search one after another on the calling thread. Nothing in the library
// calls this header; only the tests and the benchmarks do. Do not optimise
// it: its slowness is the point.
#ifndef WELLGRID_REFERENCE_LITERAL_GRID_FITTING_H
#define WELLGRID_REFERENCE_LITERAL_GRID_FITTING_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmstructs/velmstructs.h"

namespace wellgrid_reference {

using Velmstructs::GridCoord;
using Velmstructs::Image;
using Velmstructs::RandomStream;
using Velmstructs::SearchOptions;
using Velmstructs::SearchOutcome;
using Velmstructs::SearchReport;

// Clamps before converting, because casting a double outside the range of int is undefined. The
// negated comparison sends NaN to limit, where literalBoxEnd() sends it to 0, so a NaN centre
// gives an empty box.
inline int literalBoxStart(double start, int limit) {
  if (start < 0) return 0;
  if (!(start < limit)) return limit;
  return static_cast<int>(start);
}

// The result is exclusive, so limit itself is a valid end.
inline int literalBoxEnd(double end, int limit) {
  if (end >= limit) return limit;
  if (!(end > 0)) return 0;
  return static_cast<int>(end);
}

// Adds the weighted colour moments of one disc (S0 Q0 S1 Q1 S2 Q2) and its
// total weight.
inline void literalColorDistribution(Image& image, const double* center, double radius, double* moments,
                                     double& weightTotal, const double* map) {
  const double cx = center[0], cy = center[1], r = radius;
  // The box covers the disc with room to spare. Centre 10 and radius 4 give 5 up to but not
  // including 16, and the distance test below then drops 5 and 15.
  const int xStart = literalBoxStart((cx - r) - 1, image.width);
  const int yStart = literalBoxStart((cy - r) - 1, image.height);
  const int xEnd = literalBoxEnd((r + cx) + 2, image.width);
  const int yEnd = literalBoxEnd((r + cy) + 2, image.height);
  // The disc reaches one pixel beyond r. In that rim q exceeds 1 and the weight turns negative: at
  // distance 4.5 with r = 4 it is 1 - 1.2656 = -0.2656 before the division.
  const double limit = (r + 1) * (r + 1);
  double c[3];
  for (int x = xStart; x < xEnd; ++x) {
    for (int y = yStart; y < yEnd; ++y) {
      const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (!(d2 < limit)) continue;
      const double q = std::sqrt(d2) / r;
      image.getPixel(x, y, c);
      // A high map value shrinks a pixel's weight towards 0, a value of 0 halves it, and a
      // strongly negative one leaves it almost whole.
      const double w = (1 - q * q) / (std::exp(map[x + y * image.width]) + 1);
      for (int k = 0; k < 3; ++k) {
        // Floating-point sums depend on their order. Swapping the loops or regrouping these terms
        // would change the last bits that the comparison checks.
        moments[2 * k] = w * c[k] + moments[2 * k];
        moments[2 * k + 1] = (c[k] * c[k]) * w + moments[2 * k + 1];
      }
      weightTotal = w + weightTotal;
    }
  }
}

inline double literalScoreFromMoments(const double* gap, double gapWeight, const double* spot,
                                      double spotWeight) {
  const double gapMean = ((gap[0] + gap[2]) + gap[4]) / gapWeight;
  const double spotMean = ((spot[0] + spot[2]) + spot[4]) / spotWeight;
  const double difference = spotMean - gapMean;
  // Also catches NaN, such as from a weight of 0, and keeps the cast to int below within range.
  if (!(std::fabs(difference) < 2147483648.0)) return 0;
  // The contrast drops its fraction, so a difference of 12.9 counts as 12 and gives a factor of 5
  // + 12 * 0.015 = 5.18.
  const int contrast = std::abs(static_cast<int>(difference));
  const float factor = 5.0f + static_cast<float>(contrast) * 0.015f;
  // Weighted variance of the gap pixels, added over the three channels. The score rises as the
  // gaps become more even and as spots and gaps differ more.
  const double gapVariance =
      (((gap[1] + gap[3]) + gap[5]) - ((gap[0] * gap[0] + gap[2] * gap[2]) + gap[4] * gap[4]) / gapWeight) /
      gapWeight;
  return (static_cast<double>(factor) * gapWeight) / gapVariance;
}

// The accumulators a score ends with, for comparing every sum it reads.
struct LiteralScoreSums {
  double gap[6] = {0, 0, 0, 0, 0, 0};
  double gapWeight = 0;
  double spot[6] = {0, 0, 0, 0, 0, 0};
  double spotWeight = 0;
  bool leftPicture = false;  // a lattice point outside the picture ended the walk
};

// The search score; fills `sums` when given.
inline double literalScore(Image& image, const double* corners, int a, int b, double diagonalRadius,
                           double edgeRadius, double spotRadius, const double* map,
                           LiteralScoreSums* sums = nullptr) {
  const double x0 = corners[0], y0 = corners[1], x1 = corners[2], y1 = corners[3];
  const double x2 = corners[4], y2 = corners[5];
  LiteralScoreSums local;
  LiteralScoreSums& s = sums ? *sums : local;
  // Starts from zero even when the caller passes in sums that were used before.
  s = LiteralScoreSums();
  // Walks a lattice at half the spot spacing. Two even indexes are a spot, two odd ones a gap
  // between four spots, and mixed ones a gap between two neighbours. With a = 3 and b = 2 the 15
  // points split into 6, 2 and 7.
  for (int i = 0; i <= 2 * a - 2; ++i) {
    for (int j = 0; j <= 2 * b - 2; ++j) {
      const double t = (2 - static_cast<double>(i) / a) - static_cast<double>(j) / b;
      double point[2];
      point[0] = ((t * x0 + (i * x1) / a) + (j * x2) / b) * 0.5;
      point[1] = ((t * y0 + (i * y1) / a) + (j * y2) / b) * 0.5;
      // A single point outside makes the whole score 0 and leaves the sums as they stood. A point
      // exactly on the width or height passes, and the disc's box is cut to the picture.
      if (point[0] < 0 || point[1] < 0 || point[0] > image.width || point[1] > image.height) {
        s.leftPicture = true;
        return 0;
      }
      const bool oddI = i % 2, oddJ = j % 2;
      if (!oddI && !oddJ) {
        literalColorDistribution(image, point, spotRadius, s.spot, s.spotWeight, map);
      } else if (oddI && oddJ) {
        literalColorDistribution(image, point, diagonalRadius, s.gap, s.gapWeight, map);
      } else {
        literalColorDistribution(image, point, edgeRadius, s.gap, s.gapWeight, map);
      }
    }
  }
  return literalScoreFromMoments(s.gap, s.gapWeight, s.spot, s.spotWeight);
}

namespace literal_detail {

// Three corners in pixels. R always follows from O and C through deriveRowCorner(), so code that
// moves either of them must call it again.
struct Placement {
  double v[6];  // O.x, O.y, C.x, C.y, R.x, R.y
};

struct Geometry {
  double W, H;
  int rows, cols;
  double pitch, diagonalRadius, edgeRadius, spotRadius;
};

// Turns the vector from O to C by a right angle and scales it to the row count, which keeps the
// grid rectangular with equal pitch both ways. O = (10, 10) and C = (120, 10) with 8 rows and 12
// columns give R = (10, 80). It divides by cols - 1, so one column is not allowed.
inline void deriveRowCorner(Placement& p, int rows, int cols) {
  const double ox = p.v[0], oy = p.v[1], cx = p.v[2], cy = p.v[3];
  p.v[4] = ox - ((cy - oy) * (rows - 1)) / (cols - 1);
  p.v[5] = ((rows - 1) * (cx - ox)) / (cols - 1) + oy;
}

// The grid stores fractions of the picture size; this converts them to pixels. Its row corner is
// not read but derived.
inline Placement inputPlacement(const GridCoord& g, const Geometry& s) {
  Placement p;
  p.v[0] = s.W * g.originX;
  p.v[1] = s.H * g.originY;
  p.v[2] = s.W * g.colCornerX;
  p.v[3] = s.H * g.colCornerY;
  deriveRowCorner(p, s.rows, s.cols);
  return p;
}

// Moves the grid by exactly one spot spacing without turning or stretching it. This escapes a fit
// that is well aligned but one row or column off.
inline void shiftByPitch(Placement& p, const Geometry& s, bool acrossRows, bool negate) {
  const double ex = p.v[2] - p.v[0], ey = p.v[3] - p.v[1];
  double sx, sy;
  if (acrossRows) {
    sx = -ey / (s.cols - 1);
    sy = ex / (s.cols - 1);
  } else {
    sx = ex / (s.cols - 1);
    sy = ey / (s.cols - 1);
  }
  if (negate) {
    sx = -sx;
    sy = -sy;
  }
  p.v[0] = p.v[0] + sx;
  p.v[1] = p.v[1] + sy;
  p.v[2] = p.v[2] + sx;
  p.v[3] = p.v[3] + sy;
  deriveRowCorner(p, s.rows, s.cols);
}

// Tests the three stored corners. The fourth is left to literalScore(), which gives 0 as soon as a
// lattice point falls outside.
inline bool outsidePicture(const Placement& p, const Geometry& s) {
  for (int i = 0; i < 6; ++i)
    if (p.v[i] < 0) return true;
  return p.v[0] >= s.W || p.v[2] >= s.W || p.v[4] >= s.W || p.v[1] >= s.H || p.v[3] >= s.H || p.v[5] >= s.H;
}

}  // namespace literal_detail

// The whole search, one candidate after another, scored with literalScore.
// Draws from `random` with next() only; options.threads is ignored.
inline SearchReport literalSearch(Image& image, GridCoord* grid, const double* map, RandomStream& random,
                                  const SearchOptions& options) {
  using namespace literal_detail;
  SearchReport report;
  // Leaves before the grid is changed or a random number is drawn.
  report.reason = Velmstructs::searchableProblem(*grid, image.width, image.height);
  if (!report.reason.empty()) {
    report.outcome = SearchOutcome::kNotSearchable;
    return report;
  }
  Geometry s;
  s.W = image.width;
  s.H = image.height;
  s.rows = grid->rows;
  s.cols = grid->cols;
  const double dx = grid->originX - grid->colCornerX, dy = grid->originY - grid->colCornerY;
  s.pitch = std::sqrt(s.W * ((dx * dx) * s.W) + s.H * ((dy * dy) * s.H)) / (s.cols - 1);
  // The gap radii are half of what the spots leave free. With pitch 20 and spotRatio 0.5, the
  // diagonal radius is 9.14 and the edge and spot radii are both 5.
  s.diagonalRadius = ((1.4142135623730951 - grid->spotRatio) * s.pitch) * 0.5;
  s.edgeRadius = (s.pitch * (1 - grid->spotRatio)) * 0.5;
  s.spotRadius = (s.pitch * grid->spotRatio) * 0.5;

  auto score = [&](Placement& p) {
    return literalScore(image, p.v, s.cols, s.rows, s.diagonalRadius, s.edgeRadius, s.spotRadius, map);
  };

  Placement current = inputPlacement(*grid, s), best = current, candidate;
  // The input placement is not scored, so a candidate replaces it as best on any score above 0.
  double currentScore = 0, bestScore = 0;
  double stepScale = 5;
  int budget = options.budget;
  int iteration = 1;
  int attempts = 0;
  long rejectedRun = 0;

  for (;;) {
    const int k = iteration;
    // Shrinks the random moves as the search goes on: the factor is about 0.55 after 1000 passes.
    const double p = std::pow(0.9994, static_cast<double>(k));
    const double f = std::floor(currentScore);
    attempts = attempts + 1;
    // A score of 2001 or more cuts the search to 250 further passes. The condition then no longer
    // holds for later values of k, so the end is not pushed back.
    if (f > 2000 && k < budget - 250) budget = k + 250;
    // After 1000 attempts, rejected ones included, one random bit decides between starting over
    // from the input with steps four times as wide and returning to the best placement so far.
    if (attempts == 1000 && k < budget - 250) {
      const int r = random.next();
      attempts = 0;
      if (r & 2) {
        current = inputPlacement(*grid, s);
        stepScale = stepScale * 4;
      } else {
        current = best;
      }
    }
    candidate = current;
    // The integer division sets how often the grid moves by a whole pitch instead of a little:
    // about one time in 10 while k is below 200, and one in 20 at k = 2000.
    if (random.next() > 2147483647 / (k / 200 + 10)) {
      double* v = candidate.v;
      for (int axis = 0; axis < 2; ++axis) {
        // A draw centred on zero: for draws from 0 to 2147483647, step scale 5 and p near 1, the
        // shift is at most about 7.5 pixels either way. Both corners get the same delta, so this
        // part only translates.
        const double delta =
            ((static_cast<double>(random.next()) - 1073741823) * ((3 * stepScale) * p)) / 2147483647;
        v[axis] = v[axis] + delta;
        v[axis + 2] = v[axis + 2] + delta;
      }
      const double length = std::sqrt((v[3] - v[1]) * (v[3] - v[1]) + (v[0] - v[2]) * (v[0] - v[2]));
      // Alpha stretches the top edge and beta turns it. Dividing by its length makes both act as
      // pixel distances at C, about 10 and 2.5 at most for step scale 5. The order of the draws is
      // part of the result.
      const double alpha =
          ((static_cast<double>(random.next()) - 1073741823) * ((stepScale * 4) * p)) / (2147483647 * length);
      const double beta =
          ((static_cast<double>(random.next()) - 1073741823) * (stepScale * p)) / (2147483647 * length);
      const double newCx = (beta * (v[3] - v[1]) + v[2]) + (v[2] - v[0]) * alpha;
      // Uses the new x of C, not the old one, so these two lines cannot change places.
      const double newCy = (v[3] + (v[3] - v[1]) * alpha) - beta * (newCx - v[0]);
      v[2] = newCx;
      v[3] = newCy;
      deriveRowCorner(candidate, s.rows, s.cols);
    } else {
      const int r = random.next();
      shiftByPitch(candidate, s, (r & 8) != 0, (r & 32) != 0);
    }
    if (outsidePicture(candidate, s)) {
      // A rejected candidate repeats the same k, so it uses up no budget. The limit on consecutive
      // rejections is what ends a search that finds no valid placement; polishing and the
      // write-back still follow.
      if (++rejectedRun >= options.maxRejectedRun) {
        report.outcome = SearchOutcome::kStoppedRejected;
        break;
      }
      continue;
    }
    rejectedRun = 0;
    const double sc = score(candidate);
    ++report.scoredPasses;
    if (sc > bestScore) {
      bestScore = sc;
      best = candidate;
    }
    // The draw stands on the left of && so that it is taken in every scored pass. Reordering would
    // shift the random sequence for all later passes. The chance is 1 in 100 at first and 1 in 200
    // at k = 2500, and nil in the last 250 passes.
    const bool luck = random.next() < 2147483647 / (k / 25 + 100) && k < budget - 250;
    // Luck inverts the decision: it accepts a candidate that is no better and refuses one that is.
    // The best placement was already recorded above, so a refusal cannot lose it.
    if ((sc > currentScore) != luck) {
      current = candidate;
      if (options.trace) std::fprintf(options.trace, "%i:\t%f\n", k, sc);
      currentScore = sc;
      ++report.acceptedPasses;
    }
    // Called before the stop test, so the final pass is reported too.
    if (options.progress) options.progress(options.progressContext, k, budget);
    if (k >= budget) break;
    iteration = k + 1;
  }

  long polishSteps = 0;
  // Tries one pitch along the columns, then across the rows, then both in reverse. Any gain sets h
  // to -1, which restarts at the first direction, so the loop ends after four failures in a row or
  // at the step limit.
  for (int h = 0; h < 4 && polishSteps < options.maxPolishSteps; ++h) {
    candidate = best;
    shiftByPitch(candidate, s, h % 2 == 1, h >= 2);
    const double sc = score(candidate);
    if (sc > bestScore) {
      bestScore = sc;
      best = candidate;
      ++polishSteps;
      h = -1;
    }
  }

  // Back to fractions of the picture size. The derived row corner is written as well, even if no
  // candidate beat the input.
  grid->originX = best.v[0] / s.W;
  grid->originY = best.v[1] / s.H;
  grid->colCornerX = best.v[2] / s.W;
  grid->colCornerY = best.v[3] / s.H;
  grid->rowCornerX = best.v[4] / s.W;
  grid->rowCornerY = best.v[5] / s.H;
  report.bestScore = bestScore;
  return report;
}

// The colour linearity map, reading every pixel through getPixel, one pixel
// after another in column order.
inline double* literalLinearityMap(Image& image) {
  auto distance = [](const double* a, const double* b) {
    const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
    return std::sqrt((d0 * d0 + d1 * d1) + d2 * d2);
  };
  const int w = image.width, h = image.height;
  // Widened before the multiplication, so a large picture does not overflow int.
  const std::size_t entries = static_cast<std::size_t>(w) * h;
  // The trailing parentheses zero the array. The caller owns it and must release it with delete[].
  // A picture without inner pixels is returned as these zeros.
  double* map = new double[entries]();
  if (w < 3 || h < 3) return map;
  double sum = 0, sumSquares = 0;
  double c[3], l[3], r[3], p[3], n[3];
  for (int x = 1; x <= w - 2; ++x) {
    for (int y = 1; y <= h - 2; ++y) {
      image.getPixel(x, y, c);
      image.getPixel(x - 1, y, l);
      image.getPixel(x + 1, y, r);
      image.getPixel(x, y - 1, p);
      image.getPixel(x, y + 1, n);
      // The added 1 keeps both sums above 0, so the ratio and its logarithm stay finite. In a flat
      // area the ratio is 1 and the value 0.
      const double horizontal = (distance(c, l) + 1) + distance(c, r);
      const double vertical = (distance(c, p) + 1) + distance(c, n);
      const double v1 = std::log(vertical / horizontal);
      // The same comparison for the diagonals, made between pairs of direct neighbours, so no
      // corner pixel is read.
      const double rising = (distance(l, p) + 1) + distance(r, n);
      const double falling = (distance(l, n) + 1) + distance(r, p);
      const double v2 = std::log(falling / rising);
      const double value = std::sqrt(v1 * v1 + v2 * v2);
      map[x + y * w] = value;
      sum += value;
      sumSquares += value * value;
    }
  }
  // The mean and deviation come from the inner pixels alone, since the border was never measured.
  const double count = static_cast<double>((w - 2) * (h - 2));
  const double mean = sum / count;
  const double variance = sumSquares / count - mean * mean;
  const double sd = std::sqrt(variance);
  // Runs over the border too, where the stored 0 becomes -mean / sd. Inner entries end with mean 0
  // and deviation 1, the scale that the e^m + 1 weights work on.
  for (std::size_t i = 0; i < entries; ++i) map[i] = (map[i] - mean) / sd;
  return map;
}

}  // namespace wellgrid_reference

#endif  // WELLGRID_REFERENCE_LITERAL_GRID_FITTING_H
