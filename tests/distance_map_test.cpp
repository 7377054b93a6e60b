// The colour distance map and marking the picture from a map.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "support/synthetic_plate.h"
#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::Image;
using wellgrid_testing::bytesOf;
using wellgrid_testing::Colour;
using wellgrid_testing::isMarked;
using wellgrid_testing::pictureOf;

// The array comes back as a raw pointer; holding it as double[] releases it with delete[] when the
// test ends, also when an ASSERT returns early.
std::unique_ptr<double[]> distanceMap(Image& image) {
  return std::unique_ptr<double[]>(image.makecolorDistanceMap());
}

// A grey picture with one pixel at colour distance 5 from all the others
// (channels differ by 3 and 4).
const Colour kBase = {100, 100, 100};
const Colour kOdd = {103, 104, 100};

// Standardisation maps a value e to (e - mean) / sd; measured from an entry
// whose value was 0 and scaled by the odd pixel's own value (d, all its
// neighbours differ), an entry gives back its value before standardisation
// over d.
double relativeValue(const double* map, int index, int zeroIndex, int oddIndex) {
  // The mean cancels in both differences and the standard deviation in the quotient, so raw values
  // a, 0 and d give a / d. The entry at zeroIndex must have had raw value 0, and the odd entry
  // must differ from it, or the division fails.
  return (map[index] - map[zeroIndex]) / (map[oddIndex] - map[zeroIndex]);
}

// Pixel (x, y) must share a side with the odd pixel. Just one of its neighbours then differs, so
// the expected value is 1 over the number of neighbours it has inside the picture.
struct NeighbourCase {
  const char* name;
  int w, h;
  int oddX, oddY;   // the pixel of the other colour
  int x, y;         // a pixel beside it
  double expected;  // its value over d
};

TEST(DistanceMap, CornerBorderAndInteriorPixelsAverageTheirNeighbours) {
  const NeighbourCase cases[] = {
      {"corner beside a border pixel: d / 2", 6, 5, 1, 0, 0, 0, 0.5},
      {"border beside a border pixel: d / 3", 6, 5, 1, 0, 2, 0, 1.0 / 3},
      {"interior beside a border pixel: d / 4", 6, 5, 1, 0, 1, 1, 0.25},
      {"interior beside an interior pixel: d / 4", 6, 5, 2, 2, 2, 3, 0.25},
      {"border beside the corner: d / 3", 6, 5, 0, 0, 0, 1, 1.0 / 3},
      {"right border: d / 3", 6, 5, 5, 3, 5, 2, 1.0 / 3},
      {"far corner: d / 2", 6, 5, 5, 3, 5, 4, 0.5},
      {"one pixel high, the end pixel has one neighbour: d", 5, 1, 1, 0, 0, 0, 1.0},
      {"one pixel high, an inner pixel has two: d / 2", 5, 1, 1, 0, 2, 0, 0.5},
      {"one pixel wide, the end pixel has one neighbour: d", 1, 5, 0, 3, 0, 4, 1.0},
      {"one pixel wide, an inner pixel has two: d / 2", 1, 5, 0, 3, 0, 2, 0.5},
  };
  for (const NeighbourCase& c : cases) {
    SCOPED_TRACE(c.name);
    Image image =
        pictureOf(c.w, c.h, [&](int x, int y) { return x == c.oddX && y == c.oddY ? kOdd : kBase; });
    // The zero entry is taken from the corner in the opposite halves of the picture. With the odd
    // pixel at (1, 0) in a 6 x 5 picture that is (5, 4), index 5 + 4 * 6 = 29, whose neighbours
    // all have the base colour.
    auto map = distanceMap(image);
    // A pixel far from the odd one has value 0.
    const int zero = (c.oddX < c.w / 2 ? c.w - 1 : 0) + (c.oddY < c.h / 2 ? c.h - 1 : 0) * c.w;
    const int odd = c.oddX + c.oddY * c.w;
    EXPECT_NEAR(relativeValue(map.get(), c.x + c.y * c.w, zero, odd), c.expected, 1e-12);
  }
}

TEST(DistanceMap, OnePixelHighPictureHasOnlyLeftAndRightNeighbours) {
  // Grey levels 0, 10, 30, 60, 100 on all channels: steps of 10, 20, 30, 40
  // times sqrt(3). Before standardisation the values are sqrt(3) times
  // 10, (10 + 20) / 2, (20 + 30) / 2, (30 + 40) / 2, 40; standardisation
  // keeps the ratios of differences.
  const int levels[] = {0, 10, 30, 60, 100};
  Image image = pictureOf(5, 1, [&](int x, int) {
    const auto v = static_cast<unsigned char>(levels[x]);
    return Colour{v, v, v};
  });
  auto map = distanceMap(image);
  // The factor sqrt(3) is left out because it cancels in the quotient below. Entries 0 and 4 serve
  // as the ends of the scale, so only 1 to 3 are checked; entry 1 gives (15 - 10) / (40 - 10) =
  // 1/6.
  const double raw[] = {10, 15, 25, 35, 40};
  for (int x = 1; x < 4; ++x) {
    EXPECT_NEAR((map[x] - map[0]) / (map[4] - map[0]), (raw[x] - raw[0]) / (raw[4] - raw[0]), 1e-12) << x;
  }
}

TEST(DistanceMap, StandardisedOverEveryPixelBorderIncluded) {
  wellgrid_testing::PlateLayout layout;
  layout.width = 90;
  layout.height = 70;
  layout.rows = 3;
  layout.cols = 4;
  layout.originX = 15;
  layout.originY = 15;
  layout.colStepX = 20;
  layout.rowStepY = 20;
  layout.spotDiameter = 11;
  layout.noise = 12;
  Image image;
  wellgrid_testing::drawPlate(layout, image);
  const std::vector<unsigned char> before = bytesOf(image);
  auto map = distanceMap(image);
  // Building the map must leave the picture's bytes as they were.
  EXPECT_EQ(bytesOf(image), before);
  const int n = layout.width * layout.height;
  double sum = 0, squares = 0;
  for (int i = 0; i < n; ++i) {
    ASSERT_TRUE(std::isfinite(map[i])) << i;
    sum += map[i];
    squares += map[i] * map[i];
  }
  EXPECT_NEAR(sum / n, 0.0, 1e-9);
  // With a mean of 0, the mean square is the variance. It is divided by n, not n - 1: for these
  // 6300 pixels the other divisor would give about 0.99984 and miss the tolerance.
  EXPECT_NEAR(squares / n, 1.0, 1e-9);
}

TEST(DistanceMap, EntriesMatchTheDescribedArithmeticBitForBit) {
  // Written out: neighbours left, right, previous row, next row; running sums
  // column by column; population variance in one pass.
  wellgrid_testing::PlateLayout layout;
  layout.width = 37;
  layout.height = 23;
  layout.rows = 2;
  layout.cols = 3;
  layout.originX = 8;
  layout.originY = 8;
  layout.colStepX = 11;
  layout.rowStepY = 9;
  layout.spotDiameter = 6;
  layout.noise = 30;
  Image image;
  wellgrid_testing::drawPlate(layout, image);
  const int w = layout.width, h = layout.height;
  // The grouping of the sum is part of the expectation: the first two squares are added before the
  // third, since another grouping can round differently in the last bit.
  auto dist = [&](int xa, int ya, int xb, int yb) {
    double a[3], b[3];
    image.getPixel(xa, ya, a);
    image.getPixel(xb, yb, b);
    return std::sqrt(((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1])) +
                     (a[2] - b[2]) * (a[2] - b[2]));
  };
  std::vector<double> expected(w * h);
  double sum = 0, squares = 0;
  // The outer loop runs over x because floating-point addition depends on order. Swapping the
  // loops could change the last bits of sum and squares, and with them every standardised entry.
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < h; ++y) {
      double total = 0;
      int count = 0;
      // Left, right, previous row, next row is also the order of rounding within total. The bounds
      // tests leave a corner with count 2 and a border pixel with 3.
      if (x > 0) total += dist(x - 1, y, x, y), ++count;
      if (x < w - 1) total += dist(x + 1, y, x, y), ++count;
      if (y > 0) total += dist(x, y - 1, x, y), ++count;
      if (y < h - 1) total += dist(x, y + 1, x, y), ++count;
      const double value = total / count;
      // Values are stored row after row although they are computed column by column.
      expected[x + y * w] = value;
      sum += value;
      squares += value * value;
    }
  }
  const double mean = sum / (w * h);
  const double sd = std::sqrt(squares / (w * h) - mean * mean);
  auto map = distanceMap(image);
  // ASSERT_EQ compares without tolerance and stops at the first entry that differs.
  for (int i = 0; i < w * h; ++i) ASSERT_EQ(map[i], (expected[i] - mean) / sd) << i;
}

// Equal colours make every distance 0, so mean and deviation are 0 and each entry becomes 0 / 0.
// The 1 x 1 picture has no neighbours at all, so its average is already 0 / 0.
TEST(DistanceMap, FlatPicturesAndSinglePixelsGiveNotANumber) {
  for (auto size : {std::make_pair(4, 3), std::make_pair(1, 6), std::make_pair(7, 1), std::make_pair(1, 1)}) {
    SCOPED_TRACE(testing::Message() << size.first << " x " << size.second);
    Image image = pictureOf(size.first, size.second, [](int, int) { return Colour{9, 200, 31}; });
    auto map = distanceMap(image);
    for (int i = 0; i < size.first * size.second; ++i) EXPECT_TRUE(std::isnan(map[i])) << i;
  }
}

TEST(DistanceMap, PictureWithoutPixelsGivesAnEmptyMap) {
  Image image;
  auto map = distanceMap(image);
  EXPECT_NE(map.get(), nullptr);
  image.markbymap(map.get(), 0.0);  // nothing to read, nothing to mark
  EXPECT_TRUE(image.markByMap(map.get(), 0, 0.0).isOk());
}

// A picture of three distinct colours, for the marking tests.
Image stripes(int w, int h) {
  return pictureOf(w, h, [](int x, int y) {
    // Steps of 20 across and 3 up give each pixel its own level as long as h is at most 7. The
    // largest picture used here, 7 x 6, reaches 20 * 6 + 3 * 5 = 135, so the cast does not wrap.
    const auto v = static_cast<unsigned char>(20 * x + 3 * y);
    return Colour{v, static_cast<unsigned char>(255 - v), 77};
  });
}

TEST(MapMarking, EntryIndexNamesPixelRowAfterRow) {
  // Width 5: entry 7 is pixel (2, 1).
  Image image = stripes(5, 4);
  std::vector<double> map(20, 0.0);
  map[7] = 1;
  const std::vector<unsigned char> before = bytesOf(image);
  image.markbymap(map.data(), 0.5);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 5; ++x) {
      const bool expected = x == 2 && y == 1;
      EXPECT_EQ(isMarked(image, x, y), expected) << x << "," << y;
      if (!expected) {
        // Pixels take three bytes each, row after row without padding; the first byte stands for
        // the whole pixel here.
        EXPECT_EQ(image.pixels[(y * 5 + x) * 3], before[(y * 5 + x) * 3]);
      }
    }
  }
}

TEST(MapMarking, ThresholdIsStrictAndNotANumberNeverMarks) {
  struct Case {
    const char* name;
    double entry;
    double threshold;
    bool marked;
  };
  // Every ordered comparison with NaN is false, so marking has to ask whether the entry is
  // greater; asking whether it is not less or equal would mark NaN.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"above", 0.25, 0.2, true},
      {"equal", 0.2, 0.2, false},
      {"below", 0.1, 0.2, false},
      {"NaN under minus infinity", nan, -inf, false},
      {"NaN under a NaN threshold", nan, nan, false},
      {"any number under a NaN threshold", 5.0, nan, false},
      {"infinity above the largest number", inf, 1e308, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = stripes(3, 2);
    // Minus infinity is not above any threshold, not even minus infinity itself, so the other five
    // pixels stay unmarked in each case.
    std::vector<double> map(6, -inf);
    map[4] = c.entry;  // pixel (1, 1)
    image.markbymap(map.data(), c.threshold);
    EXPECT_EQ(isMarked(image, 1, 1), c.marked);
    EXPECT_FALSE(isMarked(image, 0, 0));
  }
}

TEST(MapMarking, DistanceMapAtItsLargestEntryMarksNothingAndAtZeroMarksAboveTheMean) {
  Image image = pictureOf(6, 5, [](int x, int y) { return x == 2 && y == 3 ? kOdd : kBase; });
  auto map = distanceMap(image);
  const double largest = *std::max_element(map.get(), map.get() + 30);
  const std::vector<unsigned char> before = bytesOf(image);
  // The test for marking is strict, so the largest entry does not exceed itself. The picture stays
  // unchanged and can be used again below.
  image.markbymap(map.get(), largest);
  EXPECT_EQ(bytesOf(image), before);

  // The odd pixel and its four neighbours lie above the mean; the other 25
  // pixels have value 0, below it.
  image.markbymap(map.get(), 0.0);
  // With d = 5 the raw values are 5 for the odd pixel, 1.25 for three neighbours and 5/3 for the
  // one below the last row's edge at (2, 4), which has three neighbours. They sum to about 10.42,
  // a mean of 0.35 over 30 pixels, so even 1.25 lies above it.
  for (int y = 0; y < 5; ++y) {
    for (int x = 0; x < 6; ++x) {
      const bool near = std::abs(x - 2) + std::abs(y - 3) <= 1;
      EXPECT_EQ(isMarked(image, x, y), near) << x << "," << y;
    }
  }
}

TEST(MapMarking, CheckedFormRefusesAMapOfTheWrongSize) {
  Image image = stripes(5, 4);
  // The picture has 20 pixels. The buffer holds 21 entries so that the largest count passed below
  // still describes real memory.
  std::vector<double> map(21, 1.0);
  const std::vector<unsigned char> before = bytesOf(image);
  for (std::size_t entries : {std::size_t{0}, std::size_t{19}, std::size_t{21}}) {
    SCOPED_TRACE(entries);
    const Velmstructs::Status status = image.markByMap(map.data(), entries, 0.0);
    EXPECT_FALSE(status.isOk());
    // The reason has to name the count that was passed in.
    EXPECT_NE(status.reason().find(std::to_string(entries)), std::string::npos) << status.reason();
    EXPECT_EQ(bytesOf(image), before);
  }
  // A null map is refused even when the count is right.
  EXPECT_FALSE(image.markByMap(nullptr, 20, 0.0).isOk());
}

TEST(MapMarking, CheckedFormMarksWhatTheClassicFormMarks) {
  Image classic = stripes(7, 6), checked = stripes(7, 6);
  std::vector<double> map(42);
  // The sine puts entries on both sides of 0.3, for example 0 at i = 0 and about 0.99 at i = 1.
  for (int i = 0; i < 42; ++i) map[i] = std::sin(i * 1.7);
  classic.markbymap(map.data(), 0.3);
  ASSERT_TRUE(checked.markByMap(map.data(), map.size(), 0.3).isOk());
  EXPECT_EQ(bytesOf(checked), bytesOf(classic));
  // Without this check, two forms that both marked nothing would pass as agreeing.
  EXPECT_NE(bytesOf(classic), bytesOf(stripes(7, 6)));
}

}  // namespace
