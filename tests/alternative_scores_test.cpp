// The diagonal-gap score and the gap-variance score.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "reference/literal_scores.h"
#include "support/synthetic_plate.h"
#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::Image;

// A 2 x 3 plate (a = 2 wells across, b = 3 down) with noise, 60 x 70 pixels.
Image smallPlate(int width = 60, int height = 70) {
  Image image;
  wellgrid_testing::drawPlate(wellgrid_testing::plateOf2x3(width, height), image);
  return image;
}

// Pseudo-random bytes from a fixed generator.
Image noisePicture(int w, int h, unsigned seed) {
  Image image;
  auto* p = new unsigned char[static_cast<std::size_t>(w) * h * 3];
  unsigned state = seed * 2654435761u + 7u;
  for (int i = 0; i < w * h * 3; ++i) {
    state = state * 1664525u + 1013904223u;
    p[i] = static_cast<unsigned char>(state >> 24);
  }
  image.adopt(w, h, p);
  return image;
}

// The diagonal-gap score from explicit discs gathered with a map of zeros.
double scoreOfDiscs(Image& image, const std::vector<std::pair<double, double>>& points, double radius) {
  std::vector<double> zeros(static_cast<std::size_t>(image.width) * image.height, 0.0);
  double m[6] = {0, 0, 0, 0, 0, 0}, w = 0;
  for (const auto& p : points) {
    double centre[2] = {p.first, p.second};
    image.computeColorDistribution(centre, radius, m, w, zeros.data());
  }
  return (w * 10) / ((((m[1] + m[3]) + m[5]) - ((m[0] * m[0] + m[2] * m[2]) + m[4] * m[4]) / w) / w);
}

// Corners one pitch beyond the last wells of smallPlate(): C1 along the
// columns (a = 2), C2 along the rows (b = 3).
double kPlateCorners[6] = {15, 15, 55, 15, 15, 75};

TEST(DiagonalGapScore, GathersTheCentresOfTheSquaresOfFourWellsWithAMapOfZeros) {
  // a = 2, b = 3: 1 x 2 squares of four wells, centred half a pitch right of
  // the first column and half a pitch below rows 0 and 1.
  Image image = smallPlate();
  const double radius = 4.5;
  const double score = image.findGrid_evalroutine(kPlateCorners, 2, 3, radius);
  EXPECT_GT(score, 0);
  EXPECT_EQ(score, scoreOfDiscs(image, {{25, 25}, {25, 45}}, radius));
  EXPECT_NE(score, scoreOfDiscs(image, {{25, 25}, {25, 45}, {25, 65}}, radius));
  // A 3 x 4 lattice on the same corners: 2 x 3 centres at odd sixths and
  // eighths of the edges.
  std::vector<std::pair<double, double>> centres;
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 3; ++j) {
      const double u = 2 * i - 1, v = 2 * j - 1;
      const double t = (2 - u / 3) - v / 4;
      centres.emplace_back(((t * 15 + (u * 55) / 3) + (v * 15) / 4) * 0.5,
                           ((t * 15 + (u * 15) / 3) + (v * 75) / 4) * 0.5);
    }
  EXPECT_EQ(image.findGrid_evalroutine(kPlateCorners, 3, 4, radius), scoreOfDiscs(image, centres, radius));
}

TEST(DiagonalGapScore, ZeroMapGrowsWithThePicture) {
  // The stand-in map must cover every picture scored, small or large, in
  // any order.
  for (int size : {30, 200, 40, 260}) {
    SCOPED_TRACE(size);
    Image image = noisePicture(size, size + 7, static_cast<unsigned>(size));
    const double s = size;
    double corners[6] = {0.1 * s, 0.1 * s, 0.9 * s, 0.1 * s, 0.1 * s, 0.9 * s};
    std::vector<std::pair<double, double>> centres;
    for (int i = 1; i < 4; ++i)
      for (int j = 1; j < 4; ++j) {
        const double u = 2 * i - 1, v = 2 * j - 1;
        const double t = (2 - u / 4) - v / 4;
        centres.emplace_back(((t * corners[0] + (u * corners[2]) / 4) + (v * corners[4]) / 4) * 0.5,
                             ((t * corners[1] + (u * corners[3]) / 4) + (v * corners[5]) / 4) * 0.5);
      }
    EXPECT_EQ(image.findGrid_evalroutine(corners, 4, 4, 0.08 * s), scoreOfDiscs(image, centres, 0.08 * s));
  }
}

TEST(DiagonalGapScore, NoSquareOfFourWellsGivesNotANumber) {
  Image image = smallPlate();
  for (auto ab : {std::make_pair(1, 3), std::make_pair(2, 1), std::make_pair(1, 1), std::make_pair(0, 5)}) {
    EXPECT_TRUE(std::isnan(image.findGrid_evalroutine(kPlateCorners, ab.first, ab.second, 4.5)))
        << ab.first << " x " << ab.second;
  }
}

TEST(DiagonalGapScore, CentreOutsideThePictureGivesZero) {
  Image image = smallPlate();
  // With a = 2 the centres lie a quarter of the way to C1: at x = 60, the
  // picture's width, which still counts.
  double onEdge[6] = {0, 15, 240, 15, 0, 75};
  EXPECT_GT(image.findGrid_evalroutine(onEdge, 2, 3, 4.5), 0);
  double pastEdge[6] = {0, 15, 240.000001, 15, 0, 75};
  EXPECT_EQ(image.findGrid_evalroutine(pastEdge, 2, 3, 4.5), 0);
  double above[6] = {15, -40, 55, -40, 15, 20};  // centres at y = -30 and -10
  EXPECT_EQ(image.findGrid_evalroutine(above, 2, 3, 4.5), 0);
}

struct PlacementCase {
  const char* name;
  double corners[6];
  int a, b;
  double radius;
};

// The gap-variance score of a case's placement, on a copy of its corners.
double gapVarianceOf(Image& image, const PlacementCase& c) {
  double corners[6];
  std::copy(c.corners, c.corners + 6, corners);
  return image.findGrid_evalroutine3(corners, c.a, c.b, c.radius);
}

TEST(GapVarianceScore, CountsThePixelsOutsideTheSpotsOfTheNearestWells) {
  const PlacementCase cases[] = {
      {"the plate's own wells", {15, 15, 35, 15, 15, 55}, 2, 3, 5.5},
      {"radius 0: every pixel counts", {15, 15, 35, 15, 15, 55}, 2, 3, 0},
      {"skewed lattice", {14.3, 16.1, 36.2, 19.7, 11.9, 54.4}, 2, 3, 4},
      {"edges swapped", {15, 15, 15, 55, 35, 15}, 3, 2, 5},
      {"rectangle reaching the far border", {15, 15, 45, 15, 15, 58}, 3, 4, 3},
  };
  Image image = smallPlate();
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double score = gapVarianceOf(image, c);
    EXPECT_GT(score, 0);
    EXPECT_EQ(score, wellgrid_reference::literalGapVariance(image, c.corners, c.a, c.b, c.radius));
  }
}

TEST(GapVarianceScore, SpotsOfUniformColourLeaveOnlyTheBackground) {
  // Spots of one colour on a background of one colour: with a radius that
  // covers the spots and their rims, only background pixels count, and the
  // variance of one colour is 0 - the score is infinite.
  wellgrid_testing::PlateLayout layout = wellgrid_testing::plateOf2x3();
  layout.noise = 0;
  Image image;
  wellgrid_testing::drawPlate(layout, image);
  double corners[6] = {15, 15, 35, 15, 15, 55};
  EXPECT_EQ(image.findGrid_evalroutine3(corners, 2, 3, 6.5), std::numeric_limits<double>::infinity());
  EXPECT_LT(image.findGrid_evalroutine3(corners, 2, 3, 3), 1e6);
}

TEST(GapVarianceScore, HalfWayPixelGoesToTheFartherWell) {
  // Wells at x = 2 and x = 14 of a picture 10 wide: the second lies outside
  // the picture, and reaching it makes the score 0. The scan ends at
  // column width - 2 = 8, exactly half-way: a picture 10 wide visits column
  // 8, which rounds half up to the outer well; a picture 9 wide stops at
  // column 7, which goes to the inner well.
  double corners[6] = {2, 2, 14, 2, 2, 6};
  Image wide = noisePicture(10, 12, 3), narrow = noisePicture(9, 12, 3);
  EXPECT_EQ(wide.findGrid_evalroutine3(corners, 2, 2, 0.5), 0);
  const double score = narrow.findGrid_evalroutine3(corners, 2, 2, 0.5);
  EXPECT_GT(score, 0);
  EXPECT_EQ(score, wellgrid_reference::literalGapVariance(narrow, corners, 2, 2, 0.5));
}

TEST(GapVarianceScore, LastColumnAndRowAreNeverVisited) {
  // Wells at x = 15, 50 and y = 15, 37.5, 60: the scan rectangle reaches
  // past the picture, and the last column and row would project onto wells
  // and lie outside their spots; whatever they hold, the score is the same.
  double corners[6] = {15, 15, 50, 15, 15, 60};
  Image plain = smallPlate();
  Image painted = smallPlate();
  for (int y = 0; y < 70; ++y)
    for (int k = 0; k < 3; ++k)
      painted.pixels[(y * 60 + 59) * 3 + k] = static_cast<unsigned char>(255 - 3 * y);
  for (int x = 0; x < 60; ++x)
    for (int k = 0; k < 3; ++k) painted.pixels[(69 * 60 + x) * 3 + k] = static_cast<unsigned char>(k * 100);
  const double score = plain.findGrid_evalroutine3(corners, 2, 3, 5);
  EXPECT_GT(score, 0);
  EXPECT_EQ(score, wellgrid_reference::literalGapVariance(plain, corners, 2, 3, 5));
  EXPECT_EQ(painted.findGrid_evalroutine3(corners, 2, 3, 5), score);
  // The second to last column does count.
  painted.pixels[(30 * 60 + 58) * 3] = static_cast<unsigned char>(painted.pixels[(30 * 60 + 58) * 3] ^ 0x80);
  EXPECT_NE(painted.findGrid_evalroutine3(corners, 2, 3, 5), score);
}

TEST(GapVarianceScore, EdgesTowardsSmallerCoordinatesScanNothing) {
  // The scan runs from one pitch before the first well to one pitch beyond
  // the last; edges pointing towards smaller x and y turn that rectangle
  // round, nothing is visited and the empty count gives NaN.
  Image image = smallPlate();
  double corners[6] = {45, 55, 25, 55, 45, 15};
  EXPECT_TRUE(std::isnan(image.findGrid_evalroutine3(corners, 2, 3, 5)));
}

TEST(GapVarianceScore, WellOutsideThePictureGivesZero) {
  Image image = smallPlate();
  double corners[6] = {15, 15, 35, 15, 15, 75};  // the last row of wells at y = 75 > 70
  EXPECT_EQ(image.findGrid_evalroutine3(corners, 2, 3, 5), 0);
}

TEST(GapVarianceScore, TooFewWellsOrNoEdgeGivesZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const PlacementCase cases[] = {
      {"one well across", {15, 15, 35, 15, 15, 55}, 1, 3, 5},
      {"one well down", {15, 15, 35, 15, 15, 55}, 2, 1, 5},
      {"no wells", {15, 15, 35, 15, 15, 55}, 0, 0, 5},
      {"negative counts", {15, 15, 35, 15, 15, 55}, -4, 3, 5},
      {"C1 on the origin", {15, 15, 15, 15, 15, 55}, 2, 3, 5},
      {"C2 on the origin", {15, 15, 35, 15, 15, 15}, 2, 3, 5},
      {"all corners on one point", {20, 20, 20, 20, 20, 20}, 2, 2, 5},
      {"a corner not a number", {15, 15, nan, 15, 15, 55}, 2, 3, 5},
      {"origin infinite", {inf, 15, 35, 15, 15, 55}, 2, 3, 5},
      {"a corner at minus infinity", {15, 15, 35, 15, 15, -inf}, 2, 3, 5},
  };
  Image image = smallPlate();
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(gapVarianceOf(image, c), 0.0);
  }
}

TEST(GapVarianceScore, ExtremeCornersReadOnlyThePicture) {
  // Scan bounds and projections far outside the int range are clamped: the
  // scores stay defined and no pixel outside the picture is read.
  const PlacementCase cases[] = {
      {"huge positive corner", {15, 15, 1e300, 15, 15, 55}, 2, 3, 5},
      {"huge negative corner", {15, 15, 35, 15, 15, -1e300}, 2, 3, 5},
      {"corners beyond the int range", {-3e9, -3e9, 3e9, -3e9, -3e9, 3e9}, 2, 2, 5},
      {"overflowing edge lengths", {1e200, 1e200, -1e200, 1e200, 1e200, -1e200}, 2, 2, 5},
      {"many wells on a tiny lattice", {10, 10, 10.001, 10, 10, 10.001}, 1000000, 1000000, 5},
  };
  Image image = smallPlate();
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.name);
    const double score = gapVarianceOf(image, c);
    EXPECT_TRUE(score == 0 || std::isnan(score) || score > 0) << score;
  }
}

}  // namespace
