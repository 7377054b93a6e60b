// The colour linearity map on pictures whose values are known in closed form.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::Image;
using wellgrid_testing::greyPicture;

std::unique_ptr<double[]> mapOf(Image& image) {
  return std::unique_ptr<double[]>(image.makecolorLinearityMap());
}

TEST(LinearityMap, FlatPictureGivesNotANumberEverywhere) {
  Image image = greyPicture(5, 4, [](int, int) { return 77; });
  auto map = mapOf(image);
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(std::isnan(map[i])) << i;
}

TEST(LinearityMap, PicturesWithoutInteriorGiveZeros) {
  for (auto size : {std::make_pair(2, 5), std::make_pair(5, 2), std::make_pair(1, 1)}) {
    Image image = greyPicture(size.first, size.second, [](int x, int y) { return 40 * x + 7 * y; });
    auto map = mapOf(image);
    for (int i = 0; i < size.first * size.second; ++i) EXPECT_EQ(map[i], 0.0);
  }
}

TEST(LinearityMap, VerticalEdgeStandardisesToPlusAndMinusOne) {
  // Columns 0..2 at 10, columns 3..5 at 60: the two columns beside the edge
  // get ln(1 + d) before standardisation, every other entry 0, so half of
  // the interior sits one standard deviation above the mean and half below.
  Image image = greyPicture(6, 5, [](int x, int) { return x < 3 ? 10 : 60; });
  auto map = mapOf(image);
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      const bool edge = y >= 1 && y <= 3 && (x == 2 || x == 3);
      EXPECT_NEAR(map[x + y * 6], edge ? 1.0 : -1.0, 1e-12) << x << "," << y;
    }
  }
  EXPECT_EQ(map[2 + 6], map[3 + 3 * 6]);
}

TEST(LinearityMap, OnePixelLineAndItsNeighboursKeepTheirRatio) {
  // A line at distance d gives ln(1 + 2d) on the line and ln(1 + d) beside
  // it; standardisation keeps ratios of differences from a zero entry.
  const double d = std::sqrt(3.0) * 30;  // 30 grey levels on three channels
  Image image = greyPicture(9, 6, [](int x, int) { return x == 4 ? 130 : 100; });
  auto map = mapOf(image);
  const int y = 2;
  const double zero = map[1 + y * 9], line = map[4 + y * 9], beside = map[3 + y * 9];
  EXPECT_EQ(beside, map[5 + y * 9]);
  EXPECT_NEAR((line - zero) / (beside - zero), std::log(1 + 2 * d) / std::log(1 + d), 1e-12);
}

TEST(LinearityMap, EntriesAreLaidOutRowAfterRow) {
  // A horizontal edge between file rows 2 and 3 of a wide picture: the entries
  // of rows 2 and 3 are high across the whole interior width.
  Image image = greyPicture(7, 6, [](int, int y) { return y < 3 ? 0 : 90; });
  auto map = mapOf(image);
  for (int x = 1; x <= 5; ++x) {
    EXPECT_GT(map[x + 2 * 7], 0) << x;
    EXPECT_GT(map[x + 3 * 7], 0) << x;
    EXPECT_LT(map[x + 1 * 7], 0) << x;
    EXPECT_LT(map[x + 4 * 7], 0) << x;
  }
}

}  // namespace
