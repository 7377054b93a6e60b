// Reading and marking single pixels.
#include <gtest/gtest.h>

#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using wellgrid_testing::uniformPicture;

TEST(PixelAccess, GetPixelReadsUnsignedBytesInFileOrder) {
  Velmstructs::Image image = uniformPicture(3, 2, 200, 10, 255);
  // Pixel (2, 1) of a picture three pixels wide starts at byte (1 * 3 + 2) * 3 = 15, so this sets
  // byte 16, its middle channel. A signed read would give -128 here.
  image.pixels[(1 * 3 + 2) * 3 + 1] = 128;
  double c[3];
  image.getPixel(2, 1, c);
  EXPECT_EQ(c[0], 200.0);
  EXPECT_EQ(c[1], 128.0);
  EXPECT_EQ(c[2], 255.0);
  image.getPixel(3, 0, c);  // outside: defined zeros, no read past the buffer
  EXPECT_EQ(c[0] + c[1] + c[2], 0.0);
  image.getMaxPixel(c);
  EXPECT_EQ(c[0] + c[1] + c[2], 765.0);
}

// Channel 0 is pulled towards 0 and the other two towards 255. Weight -1 gives 0 * -1 + 100 * 2 =
// 200, and 255 * -1 + 200 = -55, which ends at 0.
TEST(PixelAccess, ShiftColorBlendsTowardsYellowAndTruncates) {
  struct Case {
    double weight;
    unsigned char in;
    unsigned char out[3];
  };
  const Case cases[] = {
      {1.0, 100, {0, 255, 255}},   {0.5, 100, {50, 177, 177}},  // 255 * 0.5 + 100 * 0.5 = 177.5
      {0.0, 100, {100, 100, 100}}, {2.0, 100, {0, 255, 255}},   // outside 0..1: saturates
      {-1.0, 100, {200, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.weight);
    Velmstructs::Image image = uniformPicture(1, 1, c.in, c.in, c.in);
    image.shiftColor(0, 0, c.weight);
    EXPECT_EQ(image.pixels[0], c.out[0]);
    EXPECT_EQ(image.pixels[1], c.out[1]);
    EXPECT_EQ(image.pixels[2], c.out[2]);
  }
}

TEST(PixelAccess, ShiftColorIgnoresPointsOutsideThePicture) {
  Velmstructs::Image image = uniformPicture(4, 3, 9, 9, 9);
  // One step past each side. An unchecked (4, 0) would still land inside the buffer, on pixel (0,
  // 1), so the next loop compares all 4 * 3 * 3 = 36 bytes.
  const int outside[][2] = {{-1, 0}, {4, 0}, {0, -1}, {0, 3}};
  for (auto& p : outside) image.shiftColor(p[0], p[1], 1.0);
  for (int i = 0; i < 36; ++i) ASSERT_EQ(image.pixels[i], 9) << i;
  image.shiftColor(0, 0, 1.0);
  image.shiftColor(3, 2, 1.0);
  EXPECT_EQ(image.pixels[1], 255);
  EXPECT_EQ(image.pixels[(2 * 4 + 3) * 3 + 2], 255);
}

}  // namespace
