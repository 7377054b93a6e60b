// The linearity filter, against a literal transcription of its scan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "reference/literal_linearity_filter.h"
#include "support/synthetic_plate.h"
#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::Image;
using wellgrid_testing::bytesOf;
using wellgrid_testing::copyOf;
using wellgrid_testing::isMarked;
using wellgrid_testing::uniformPicture;

// A picture of pseudo-random bytes from a fixed generator; `levels` limits
// the channel values to 0 .. levels - 1 for pictures of little contrast.
Image noisePicture(int w, int h, unsigned seed, int levels = 256) {
  Image image;
  auto* p = new unsigned char[static_cast<std::size_t>(w) * h * 3];
  unsigned state = seed * 2654435761u + 7u;
  for (int i = 0; i < w * h * 3; ++i) {
    state = state * 1664525u + 1013904223u;
    p[i] = static_cast<unsigned char>((state >> 16) % levels);
  }
  image.adopt(w, h, p);
  return image;
}

struct FilterCase {
  int w, h;
  unsigned seed;
  int levels;
  double r;
};

TEST(LinearityFilter, MarksWhatTheDescribedScanMarks) {
  const FilterCase cases[] = {
      {9, 7, 1, 256, 1.0},  {9, 7, 2, 256, 1.5},  {12, 10, 3, 256, 2.0}, {12, 10, 4, 8, 2.9},
      {12, 10, 5, 256, 3},  {15, 11, 6, 3, 4.5},  {3, 3, 7, 256, 2.5},   {3, 9, 8, 256, 2.5},
      {10, 3, 9, 256, 3.2}, {8, 6, 10, 256, 1e9}, {8, 6, 11, 2, 7.75},   {20, 14, 12, 256, 6.0},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " seed " << c.seed << " radius " << c.r);
    Image filtered = noisePicture(c.w, c.h, c.seed, c.levels);
    Image expected = copyOf(filtered);
    filtered.applyLinearityFilter(c.r);
    wellgrid_reference::literalFilter(expected, c.r, true);
    EXPECT_EQ(bytesOf(filtered), bytesOf(expected));
  }
}

TEST(LinearityFilter, LongNarrowPicturesWithWideWindowsMatchTheDescribedScan) {
  // Windows much larger than the picture is wide, up to reaches whose weight
  // table would outgrow the picture.
  const FilterCase cases[] = {
      {3, 70, 13, 256, 100.0},  {70, 3, 14, 256, 69.5},  {4, 300, 15, 256, 1000.0},
      {300, 3, 16, 256, 299.0}, {5, 260, 17, 4, 130.25},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " radius " << c.r);
    Image filtered = noisePicture(c.w, c.h, c.seed, c.levels);
    Image expected = copyOf(filtered);
    const std::vector<unsigned char> before = bytesOf(filtered);
    filtered.applyLinearityFilter(c.r);
    wellgrid_reference::literalFilter(expected, c.r, true);
    EXPECT_EQ(bytesOf(filtered), bytesOf(expected));
    EXPECT_NE(bytesOf(filtered), before);
  }
}

TEST(LinearityFilter, MarksOnASyntheticPlateMatchTheDescribedScan) {
  wellgrid_testing::PlateLayout layout;
  layout.width = 48;
  layout.height = 40;
  layout.rows = 2;
  layout.cols = 2;
  layout.originX = 14;
  layout.originY = 13;
  layout.colStepX = 20;
  layout.rowStepY = 16;
  layout.spotDiameter = 9;
  layout.noise = 6;
  Image filtered;
  wellgrid_testing::drawPlate(layout, filtered);
  Image expected = copyOf(filtered);
  const std::vector<unsigned char> before = bytesOf(filtered);
  filtered.applyLinearityFilter(3);
  wellgrid_reference::literalFilter(expected, 3, true);
  EXPECT_EQ(bytesOf(filtered), bytesOf(expected));
  EXPECT_NE(bytesOf(filtered), before);
}

TEST(LinearityFilter, ScanOrderChangesTheMarks) {
  // One odd pixel at (6, 1) of a flat picture: pixels whose window misses it
  // respond 0 and are marked once the running mean is above 0. Column by
  // column, the whole column x = 0 is scanned before any positive response;
  // row by row, row 0 reaches the odd pixel's neighbourhood first, so (0, 5)
  // is then marked.
  Image filtered = uniformPicture(8, 8, 90, 90, 90);
  filtered.pixels[3 * (6 + 1 * 8)] = 150;
  Image byRows = copyOf(filtered);
  Image byColumns = copyOf(filtered);
  filtered.applyLinearityFilter(2.5);
  wellgrid_reference::literalFilter(byRows, 2.5, false);
  wellgrid_reference::literalFilter(byColumns, 2.5, true);
  EXPECT_EQ(bytesOf(filtered), bytesOf(byColumns));
  EXPECT_FALSE(isMarked(filtered, 0, 5));
  EXPECT_TRUE(isMarked(byRows, 0, 5));
  // Random contrast as well.
  for (unsigned seed : {21u, 22u, 23u}) {
    Image noisy = noisePicture(10, 8, seed, 4);
    Image literal = copyOf(noisy);
    noisy.applyLinearityFilter(2.5);
    wellgrid_reference::literalFilter(literal, 2.5, true);
    EXPECT_EQ(bytesOf(noisy), bytesOf(literal)) << seed;
  }
}

TEST(LinearityFilter, MarksNothingWhereNoResponseCanRise) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    int w, h;
    bool flat;
    double r;
  };
  const Case cases[] = {
      {"radius just below 1", 12, 9, false, 0.999},
      {"radius 0.5", 12, 9, false, 0.5},
      {"radius 0: responses are NaN", 12, 9, false, 0.0},
      {"negative radius", 12, 9, false, -0.5},
      {"radius -3", 12, 9, false, -3.0},
      {"radius NaN", 12, 9, false, nan},
      {"infinite radius: r^3 is infinite, every response 0", 12, 9, false, inf},
      {"radius 1e200: r^2 overflows, every response 0", 12, 9, false, 1e200},
      {"flat picture", 12, 9, true, 3.0},
      {"flat picture, large radius", 12, 9, true, 40.0},
      {"two columns", 2, 9, false, 3.0},
      {"two rows", 9, 2, false, 3.0},
      {"one pixel", 1, 1, false, 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = c.flat ? uniformPicture(c.w, c.h, 30, 140, 250) : noisePicture(c.w, c.h, 5);
    const std::vector<unsigned char> before = bytesOf(image);
    image.applyLinearityFilter(c.r);
    EXPECT_EQ(bytesOf(image), before);
  }
}

TEST(LinearityFilter, FirstPixelIsMarkedExactlyWhenItsResponseLiesBetween0And1) {
  // Radius 1.5 on a 4 x 4 picture: the window of (0, 0) holds the single
  // position (1, 1), at d^2 = 2 with weight 1 - 2 / 2.25 = 1/9, so all five
  // moments are S / 9 and the response is 2 (S / 9)^1.5 / 1.5^3, S being the
  // contrast of the four neighbours of (1, 1).
  struct Case {
    const char* name;
    unsigned char value;  // channel 0 of (2, 1), a neighbour of (1, 1); all else 0
    bool marked;
  };
  const Case cases[] = {
      {"no contrast: response 0", 0, false}, {"S = 3: response 0.114", 1, true},
      {"S = 6: response 0.32", 2, true},     {"S = 12: response 0.91", 4, true},
      {"S = 15: response 1.27", 5, false},   {"S = 765: response 464", 255, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = uniformPicture(4, 4, 0, 0, 0);
    image.pixels[(1 * 4 + 2) * 3] = c.value;
    const double s = 3.0 * c.value, q = s / 9;
    const double response = std::sqrt(q * q * q + 2 * q * q * q + q * q * q) / 3.375;
    EXPECT_EQ(response > 0 && response < 1, c.marked) << response;
    image.applyLinearityFilter(1.5);
    EXPECT_EQ(isMarked(image, 0, 0), c.marked);
  }
}

TEST(LinearityFilter, CornerPixelsAndTheOuterFrameNeverEnterAWindow) {
  // No position off the outermost columns and rows has a corner pixel among
  // its neighbours: a picture flat but for its corners has no contrast.
  Image image = uniformPicture(9, 8, 50, 60, 70);
  for (int corner : {0, 8, 9 * 7, 9 * 8 - 1}) image.pixels[3 * corner] = 255;
  const std::vector<unsigned char> before = bytesOf(image);
  image.applyLinearityFilter(4);
  EXPECT_EQ(bytesOf(image), before);

  // A pixel of the outermost column is read only by the position beside it,
  // so it gives the same marks as the literal scan.
  Image framed = uniformPicture(9, 8, 50, 60, 70);
  framed.pixels[3 * (0 + 4 * 9) + 1] = 200;  // (0, 4)
  Image expected = copyOf(framed);
  framed.applyLinearityFilter(2.5);
  wellgrid_reference::literalFilter(expected, 2.5, true);
  EXPECT_EQ(bytesOf(framed), bytesOf(expected));
  EXPECT_NE(bytesOf(framed), bytesOf(uniformPicture(9, 8, 50, 60, 70)));
}

TEST(LinearityFilter, HugeRadiusIsClippedToThePicture) {
  // Every reach beyond the picture gives the whole-picture window, also for
  // radii whose reach does not fit an int. With r = 1e100 every weight is 1
  // and every response a tiny positive number, so nearly everything is marked.
  for (double r : {1e6, 1e12, 1e100}) {
    SCOPED_TRACE(r);
    Image filtered = noisePicture(11, 9, 31);
    Image expected = copyOf(filtered);
    filtered.applyLinearityFilter(r);
    wellgrid_reference::literalFilter(expected, r, true, 1000);
    EXPECT_EQ(bytesOf(filtered), bytesOf(expected));
  }
}

}  // namespace
