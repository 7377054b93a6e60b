// Disc statistics and the search score.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "spot_statistics_internal.h"
#include "support/synthetic_plate.h"
#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::Image;

// A black picture with one pixel of value 200 on channel 0 at (px, py).
Image onePixel(int w, int h, int px, int py) {
  using wellgrid_testing::Colour;
  return wellgrid_testing::pictureOf(w, h, [&](int x, int y) {
    return x == px && y == py ? Colour{200, 0, 0} : Colour{0, 0, 0};
  });
}

struct DiscCase {
  const char* name;
  double cx, cy, r;
  double mapEntry;
  double expectedS0;  // 200 times the pixel's weight
};

// The expected weight is (1 - d²/r²) / (exp(map entry) + 1) for a pixel at distance d, counted
// while d is below r + 1. With r = 3 and map entry 0, d = 3.5 gives (1 - 1.361) * 0.5 = -0.181, so
// the bright pixel adds about -36.1, while d = 4 is cut off and adds nothing.
TEST(SpotStatistics, PixelWeightsInsideOnAndBeyondTheRim) {
  const double half = 1 / (std::exp(0.0) + 1);
  const DiscCase cases[] = {
      {"centre", 10, 10, 3, 0.7, 200 * (1 / (std::exp(0.7) + 1))},
      {"on the rim weighs 0", 7, 10, 3, 0, 0},
      {"half a pixel beyond the rim is negative", 10, 6.5, 3, 0, 200 * ((1 - (3.5 / 3) * (3.5 / 3)) * half)},
      {"at radius + 1 is outside", 6, 10, 3, 0, 0},
      {"disc centred far outside", -6, 10, 3, 0, 0},
  };
  for (const DiscCase& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = onePixel(20, 20, 10, 10);
    std::vector<double> map(400, 0.0);
    // The map is indexed x + y * width. Black pixels add nothing to the moments, so the entry
    // under the bright pixel is the one that decides the result.
    map[10 + 10 * 20] = c.mapEntry;
    double centre[2] = {c.cx, c.cy}, moments[6] = {0, 0, 0, 0, 0, 0}, weight = 0;
    image.computeColorDistribution(centre, c.r, moments, weight, map.data());
    EXPECT_NEAR(moments[0], c.expectedS0, 1e-12);
    // The moments come in pairs for each channel, the weighted sum of values and then of squares.
    // With a single lit pixel of 200 the second is 200 times the first.
    EXPECT_NEAR(moments[1], 200 * c.expectedS0, 1e-9);
    EXPECT_EQ(moments[2] + moments[4], 0.0);
  }
}

TEST(SpotStatistics, DiscsOutsideOrAcrossThePictureReadOnlyInsidePixels) {
  Image image = onePixel(12, 9, 0, 0);
  std::vector<double> map(12 * 9, 0.0);
  double moments[6] = {0, 0, 0, 0, 0, 0}, weight = 0;
  double far[2] = {-5.01, 4};  // more than r + 2 outside
  image.computeColorDistribution(far, 3, moments, weight, map.data());
  // The disc statistics add to what the caller passes in, so the corner check below can reuse
  // these accumulators because this call left them at zero.
  EXPECT_EQ(weight, 0.0);
  double corner[2] = {0, 0};  // a quarter of the disc lies inside
  image.computeColorDistribution(corner, 3, moments, weight, map.data());
  EXPECT_EQ(moments[0], 200 * 0.5);
  double total = 0;
  // The reference sum runs to radius + 1, hence 16 for r = 3. Pixel (3, 2) has squared distance 13
  // and takes part with the negative weight (1 - 13/9) * 0.5.
  for (int x = 0; x <= 3; ++x)
    for (int y = 0; y <= 3; ++y)
      if (x * x + y * y < 16) total += (1 - (x * x + y * y) / 9.0) * 0.5;
  EXPECT_NEAR(weight, total, 1e-12);
}

TEST(SearchScore, FactorFollowsTheTruncatedContrastInSinglePrecision) {
  struct Case {
    double meanDifference;
    double factor;
  };
  // The factors fit 5 + 0.015 times the truncated absolute difference: 0.99 becomes 0 and gives 5,
  // -2.7 becomes 2 and gives 5.03, and 100 gives 6.5. The 5.03 has to be the float value widened
  // to double, since the comparison is exact.
  const Case cases[] = {{0.99, 5.0}, {-2.7, static_cast<double>(5.03f)}, {100.0, 6.5}, {-0.5, 5.0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meanDifference);
    // Gaps: mean 10 and variance 1 with unit weight, so the score is the factor.
    const double gap[6] = {10, 101, 0, 0, 0, 0};
    const double spot[6] = {10 + c.meanDifference, 0, 0, 0, 0, 0};
    EXPECT_EQ(Velmstructs::detail::scoreFromMoments(gap, 1, spot, 1), c.factor);
  }
  EXPECT_NEAR(static_cast<double>(5.03f), 5.03000020980835, 1e-14);
  const double empty[6] = {0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Velmstructs::detail::scoreFromMoments(empty, 0, empty, 0), 0.0);
}

struct Plate {
  wellgrid_testing::PlateLayout layout;
  Image image;
  std::vector<double> map;
};

Plate smallPlate() {
  Plate p;
  p.layout = wellgrid_testing::plateOf2x3();
  wellgrid_testing::drawPlate(p.layout, p.image);
  std::unique_ptr<double[]> map(p.image.makecolorLinearityMap());
  // The entry count is written out by hand and has to match the width and height of the picture
  // that plateOf2x3() describes.
  p.map.assign(map.get(), map.get() + 60 * 70);
  return p;
}

TEST(SearchScore, VisitsTheHalfStepLatticeInOrderWithTheRadiusOfEachPoint) {
  // a = 2 and b = 3: 15 points, 6 wells, 7 midpoints and 2 square centres,
  // i outer and j inner.
  Plate p = smallPlate();
  double corners[6] = {15, 15, 55, 15, 15, 75};
  const double diagonal = 4.5, edge = 3.5, spot = 5;
  const double score = p.image.findGrid_evalroutine2(corners, 2, 3, diagonal, edge, spot, p.map.data());
  double gap[6] = {0, 0, 0, 0, 0, 0}, gapWeight = 0, spots[6] = {0, 0, 0, 0, 0, 0}, spotWeight = 0;
  int wells = 0, midpoints = 0, centres = 0;
  // The lattice step is half a well pitch: (55 - 15) / 2 / 2 = 10 across and (75 - 15) / 3 / 2 =
  // 10 down. Each direction has twice the wells less one points, 3 and 5 here. The loop order
  // matters because the scores are compared exactly and floating-point sums depend on their order.
  for (int i = 0; i <= 2; ++i) {
    for (int j = 0; j <= 4; ++j) {
      double point[2] = {15 + i * 10.0, 15 + j * 10.0};
      if (i % 2 == 0 && j % 2 == 0) {
        ++wells;
        p.image.computeColorDistribution(point, spot, spots, spotWeight, p.map.data());
      } else if (i % 2 && j % 2) {
        ++centres;
        p.image.computeColorDistribution(point, diagonal, gap, gapWeight, p.map.data());
      } else {
        ++midpoints;
        p.image.computeColorDistribution(point, edge, gap, gapWeight, p.map.data());
      }
    }
  }
  EXPECT_EQ(wells, 6);
  EXPECT_EQ(midpoints, 7);
  EXPECT_EQ(centres, 2);
  EXPECT_GT(score, 0);
  EXPECT_EQ(score, Velmstructs::detail::scoreFromMoments(gap, gapWeight, spots, spotWeight));
}

TEST(SearchScore, PointsOnTheFarEdgeCountButAnyNegativePointGivesZero) {
  Plate p = smallPlate();
  // With a = b = 2 the last lattice column lies half-way to C1: at x = 60,
  // the picture's width, computed without rounding.
  double onEdge[6] = {20, 15, 100, 15, 20, 75};
  EXPECT_GT(p.image.findGrid_evalroutine2(onEdge, 2, 2, 4.5, 3.5, 5, p.map.data()), 0);
  // Half of 80.0000001 added to 20 is just above 60, so one lattice column leaves the picture and
  // the whole score drops to 0.
  double pastEdge[6] = {20, 15, 100.0000001, 15, 20, 75};
  EXPECT_EQ(p.image.findGrid_evalroutine2(pastEdge, 2, 2, 4.5, 3.5, 5, p.map.data()), 0);
  double negative[6] = {-1e-9, 15, 40, 15, -1e-9, 75};
  EXPECT_EQ(p.image.findGrid_evalroutine2(negative, 2, 3, 4.5, 3.5, 5, p.map.data()), 0);
  double tooLow[6] = {15, 15, 55, 15, 15, 160};  // reaches past the height
  EXPECT_EQ(p.image.findGrid_evalroutine2(tooLow, 2, 3, 4.5, 3.5, 5, p.map.data()), 0);
}

TEST(SearchScore, EmptyGapAccumulatorGivesZero) {
  Plate p = smallPlate();
  double corners[6] = {15, 15, 55, 15, 15, 75};
  // One well by one well makes a lattice of a single well point. No gap disc is measured, so the
  // gap weight stays 0.
  EXPECT_EQ(p.image.findGrid_evalroutine2(corners, 1, 1, 4.5, 3.5, 5, p.map.data()), 0.0);
}

}  // namespace
