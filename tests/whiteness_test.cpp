// Whiteness of a disc and the whiteness map of a grid with its markers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/test_output.h"
#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::GridCoord;
using Velmstructs::Image;
using wellgrid_testing::captureStdout;
using wellgrid_testing::setPixel;

// A picture of one colour (file byte order).
void fill(Image& image, int width, int height, unsigned char b, unsigned char g, unsigned char r) {
  image = wellgrid_testing::uniformPicture(width, height, b, g, r);
}

// Wells at pixel centres (ox + 20 c, oy + 20 r); spot ratio 0.3 gives a
// disc radius of 3, tested out to 4.
GridCoord grid(int width, int height, int rows, int cols, double ox = 10, double oy = 10) {
  return wellgrid_testing::pixelGrid(width, height, rows, cols, ox, oy, 20, 0, 0, 20, 0.3);
}

TEST(Whiteness, DiscOfRadiusPlusOneExcludesItsRim) {
  Image image;
  fill(image, 30, 30, 0, 0, 0);
  double centre[2] = {10, 10};
  // Radius 2: pixels with d^2 < 9 count; (13, 10) lies exactly on the rim.
  int inside = 0;
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx) inside += dx * dx + dy * dy < 9;
  setPixel(image, 13, 10, 255, 255, 255);
  EXPECT_EQ(image.computeWhiteness(centre, 2), 0.0);
  setPixel(image, 12, 10, 255, 255, 255);
  EXPECT_EQ(image.computeWhiteness(centre, 2), 255.0 * 255.0 * 255.0 / 65536 / inside);
}

TEST(Whiteness, ExtremesAndEmptyDisc) {
  Image image;
  fill(image, 30, 30, 255, 255, 255);
  double centre[2] = {15.5, 14.25};
  EXPECT_EQ(image.computeWhiteness(centre, 4), 253.01170349121094);
  // A disc reaching over the edge is clipped to the picture.
  double corner[2] = {0, 29};
  EXPECT_EQ(image.computeWhiteness(corner, 6), 253.01170349121094);
  double outside[2] = {-20, 15};
  EXPECT_TRUE(std::isnan(image.computeWhiteness(outside, 3)));
  double notANumber[2] = {std::nan(""), 15};
  EXPECT_TRUE(std::isnan(image.computeWhiteness(notANumber, 3)));
}

TEST(Whiteness, MapLayoutOneCharacterPerWellAndFinalEmptyLine) {
  struct Case {
    const char* name;
    int rows, cols;
    unsigned char level;  // every channel
    const char* text;
  };
  const Case cases[] = {
      {"2 x 3 black", 2, 3, 0, "000\n000\n\n"},
      {"2 x 3 white", 2, 3, 255, "---\n---\n\n"},
      // 16^3 / 65536 = 0.0625 -> '0'; 64^3 / 65536 = 4 -> '4'; 200^3 / 65536 = 122.07 -> 48 + 122.
      {"1 x 2 grey 64", 1, 2, 64, "44\n\n"},
      {"1 x 1 grey 200", 1, 1, 200, "\xaa\n\n"},
      {"no columns", 3, 0, 0, "\n\n\n\n"},
      {"no rows", 0, 4, 0, "\n"},
  };
  for (const Case& c : cases) {
    Image image;
    fill(image, 80, 60, c.level, c.level, c.level);
    GridCoord g = grid(80, 60, c.rows, c.cols);
    EXPECT_EQ(captureStdout([&] { image.outputGridWhiteness(&g, "unused"); }), c.text) << c.name;
  }
}

TEST(Whiteness, WellWithNoPixelInThePicturePrintsDot) {
  Image image;
  fill(image, 80, 60, 255, 255, 255);
  // Three columns from x = 50, 20 apart: the disc of the third, at x = 90,
  // reaches x = 86 at the least, beyond the picture.
  GridCoord g = grid(80, 60, 1, 3, 50);
  EXPECT_EQ(captureStdout([&] { image.outputGridWhiteness(&g, nullptr); }), "--.\n\n");
}

TEST(Whiteness, MarkersRingEveryCentreAfterItIsMeasured) {
  Image image;
  fill(image, 80, 60, 0, 0, 0);
  // Centre (10.5, 10.5) -> anchor (10, 10); centre (30.5, 10.5) -> (30, 10).
  GridCoord g = grid(80, 60, 1, 2, 10.5, 10.5);
  const std::string text = captureStdout([&] { image.outputGridWhiteness(&g, nullptr); });
  EXPECT_EQ(text, "00\n\n");  // measured before marking
  const int offsets[16][2] = {{0, 0},  {1, 0},  {1, 1},  {0, 1}, {-1, -1}, {-2, 0}, {0, -2}, {-2, 1},
                              {1, -2}, {2, -1}, {-1, 2}, {3, 0}, {0, 3},   {3, 1},  {1, 3},  {2, 2}};
  std::vector<bool> marked(80 * 60, false);
  for (int anchorX : {10, 30})
    for (const auto& o : offsets) marked[(10 + o[1]) * 80 + anchorX + o[0]] = true;
  int count = 0;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 80; ++x) {
      const bool isMarked = wellgrid_testing::isMarked(image, x, y);
      EXPECT_EQ(isMarked, static_cast<bool>(marked[y * 80 + x])) << x << "," << y;
      count += isMarked;
    }
  }
  EXPECT_EQ(count, 32);
}

TEST(Whiteness, MarkerNearTheEdgeIsClipped) {
  Image image;
  fill(image, 40, 40, 255, 255, 255);
  GridCoord g = grid(40, 40, 1, 1, 0.2, 39.9);  // anchor (0, 39)
  EXPECT_EQ(captureStdout([&] { image.outputGridWhiteness(&g, nullptr); }), "-\n\n");
  int count = 0;
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) {
      double c[3];
      image.getPixel(x, y, c);
      count += c[0] == 0;
    }
  }
  // Offsets with dx >= 0 and dy <= 0: (0,0) (1,0) (0,-2) (1,-2) (2,-1) (3,0).
  EXPECT_EQ(count, 6);
}

TEST(Whiteness, GridWithMoreWellsThanPixelsPrintsOnlyTheEmptyLine) {
  Image image;
  fill(image, 8, 8, 255, 255, 255);
  GridCoord g = grid(8, 8, 65, 1);
  EXPECT_EQ(captureStdout([&] { image.outputGridWhiteness(&g, nullptr); }), "\n");
  g.rows = 2147483647;
  g.cols = 2147483647;
  EXPECT_EQ(captureStdout([&] { image.outputGridWhiteness(&g, nullptr); }), "\n");
}

// --- the values as records ---------------------------------------------------

TEST(WellWhiteness, MarkedValuesAreTheMapAndUnmarkedOnesLeaveThePicture) {
  // Wells 6 px apart with discs of radius 4 (spot ratio 1): the ring marked
  // on a centre reaches into the next well's disc, so marking as one goes
  // changes what the later wells measure.
  Image marked, plain, printed;
  fill(marked, 40, 20, 200, 200, 200);
  fill(plain, 40, 20, 200, 200, 200);
  fill(printed, 40, 20, 200, 200, 200);
  const std::vector<unsigned char> before = wellgrid_testing::bytesOf(plain);
  GridCoord g = wellgrid_testing::pixelGrid(40, 20, 2, 5, 8, 8, 6, 0, 0, 6, 1.0);
  const std::vector<double> withMarks = Velmstructs::wellWhiteness(marked, g, true);
  const std::vector<double> withoutMarks = Velmstructs::wellWhiteness(plain, g, false);
  ASSERT_EQ(withMarks.size(), 10u);
  ASSERT_EQ(withoutMarks.size(), 10u);
  EXPECT_EQ(wellgrid_testing::bytesOf(plain), before);
  EXPECT_EQ(withMarks[0], withoutMarks[0]);
  EXPECT_NE(withMarks[1], withoutMarks[1]);

  std::string expected;
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 5; ++col)
      expected += static_cast<char>(Velmstructs::whitenessCharacter(withMarks[row * 5 + col]));
    expected += '\n';
  }
  expected += '\n';
  EXPECT_EQ(captureStdout([&] { printed.outputGridWhiteness(&g, nullptr); }), expected);
  EXPECT_EQ(wellgrid_testing::bytesOf(printed), wellgrid_testing::bytesOf(marked));
}

TEST(WellWhiteness, MoreWellsThanPixelsGiveNoValuesAndNoMarks) {
  Image image;
  fill(image, 4, 3, 9, 9, 9);
  const std::vector<unsigned char> before = wellgrid_testing::bytesOf(image);
  GridCoord g = grid(4, 3, 4, 4);
  EXPECT_TRUE(Velmstructs::wellWhiteness(image, g, true).empty());
  EXPECT_EQ(wellgrid_testing::bytesOf(image), before);
}

}  // namespace
