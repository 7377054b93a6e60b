// The listing of the pixels of a grid's first well.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/test_output.h"
#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::GridCoord;
using Velmstructs::Image;
using wellgrid_testing::captureStdout;
using wellgrid_testing::Colour;
using wellgrid_testing::pixelGrid;

// Pixel (x, y) has the bytes (x, y, x + y): every line names its pixel.
void coordinatePicture(Image& image, int width, int height) {
  image = wellgrid_testing::pictureOf(width, height, [](int x, int y) {
    return Colour{static_cast<unsigned char>(x), static_cast<unsigned char>(y),
                  static_cast<unsigned char>(x + y)};
  });
}

// Lines for the disc of radius `half` around pixel (cx, cy), clipped.
std::string discLines(int cx, int cy, int half, int width, int height) {
  std::string text;
  char line[64];
  for (int dy = -half; dy <= half; ++dy) {
    for (int dx = -half; dx <= half; ++dx) {
      const int x = cx + dx, y = cy + dy;
      if (dx * dx + dy * dy >= half * half || x < 0 || y < 0 || x >= width || y >= height) continue;
      std::snprintf(line, sizeof line, "%d.000000\t%d.000000\t%d.000000\n", x, y, x + y);
      text += line;
    }
  }
  return text;
}

TEST(WellListing, StopsAtTheFirstPixelOfColumnOne) {
  Image image;
  coordinatePicture(image, 100, 80);
  // Pitch 20, spot ratio 0.5: radius 7. Well (0, 0) at (20.5, 20.5) -> (20, 20).
  GridCoord g = pixelGrid(100, 80, 2, 3, 20.5, 20.5, 20, 0, 0, 20, 0.5);
  EXPECT_EQ(captureStdout([&] { image.outdist(&g); }), discLines(20, 20, 7, 100, 80));
}

TEST(WellListing, ClipsTheFirstWellToThePicture) {
  Image image;
  coordinatePicture(image, 100, 80);
  GridCoord g = pixelGrid(100, 80, 2, 3, 2.5, 1.5, 20, 0, 0, 20, 0.5);
  const std::string text = captureStdout([&] { image.outdist(&g); });
  EXPECT_EQ(text, discLines(2, 1, 7, 100, 80));
  EXPECT_EQ(text.substr(0, 27), "0.000000\t0.000000\t0.000000\n");
}

TEST(WellListing, OneColumnListsEveryWell) {
  Image image;
  coordinatePicture(image, 60, 90);
  GridCoord g = pixelGrid(60, 90, 3, 1, 30.5, 20.5, 24, 0, 0, 24, 0.5);
  // Radius trunc(24 * 0.75 / 2) = 9; centres at y = 20, 44, 68.
  EXPECT_EQ(captureStdout([&] { image.outdist(&g); }),
            discLines(30, 20, 9, 60, 90) + discLines(30, 44, 9, 60, 90) + discLines(30, 68, 9, 60, 90));
}

TEST(WellListing, WellsOutsideThePictureAreSkippedUntilColumnOneYields) {
  Image image;
  coordinatePicture(image, 100, 100);
  // Row 0: columns at x = 170, 130 (outside) and 90 (inside); row 1 starts
  // 50 px to the left: column 0 at x = 120 (outside), column 1 at x = 80
  // (inside) ends the listing. Radius trunc(40 * 0.75 / 2) = 15.
  GridCoord g = pixelGrid(100, 100, 2, 3, 170.5, 20.5, -40, 0, -50, 30, 0.5);
  EXPECT_EQ(captureStdout([&] { image.outdist(&g); }), discLines(90, 20, 15, 100, 100));
}

TEST(WellListing, PrintsChannelsAsWholeNumbersWithSixDecimals) {
  Image image;
  auto* pixels = new unsigned char[3]{10, 20, 30};
  image.adopt(1, 1, pixels);
  GridCoord g = pixelGrid(1, 1, 1, 1, 0.5, 0.5, 1, 0, 0, 1, 0.5);  // radius 0: the centre alone
  EXPECT_EQ(captureStdout([&] { image.outdist(&g); }), "10.000000\t20.000000\t30.000000\n");
}

TEST(WellListing, GridThatCannotBeWalkedListsNothing) {
  Image image;
  coordinatePicture(image, 20, 20);
  GridCoord g = pixelGrid(20, 20, 0, 3, 5, 5, 5, 0, 0, 5, 0.5);
  EXPECT_EQ(captureStdout([&] { image.outdist(&g); }), "");
  g.rows = 1000;
  EXPECT_EQ(captureStdout([&] { image.outdist(&g); }), "");
}

TEST(WellListing, FirstWellPixelsAreTheListedOnesWithTheirPositions) {
  Image image;
  coordinatePicture(image, 100, 80);
  GridCoord g = pixelGrid(100, 80, 2, 3, 2.5, 1.5, 20, 0, 0, 20, 0.5);
  const std::vector<Velmstructs::WellPixel> pixels = Velmstructs::firstWellPixels(image, g);
  std::string text;
  char line[96];
  for (const Velmstructs::WellPixel& p : pixels) {
    // The picture's bytes name the pixel, so position and colour agree.
    EXPECT_EQ(p.colour[0], p.x);
    EXPECT_EQ(p.colour[1], p.y);
    std::snprintf(line, sizeof line, "%f\t%f\t%f\n", p.colour[0], p.colour[1], p.colour[2]);
    text += line;
  }
  EXPECT_FALSE(pixels.empty());
  EXPECT_EQ(text, captureStdout([&] { image.outdist(&g); }));
}

}  // namespace
