// Walks over the pixels of wells and gaps, well labels, and the check of
// whether a grid can be walked at all.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "reference/literal_scope_walk.h"
#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::GridCoord;
using Velmstructs::ScopeCursor;
using wellgrid_testing::pixelGrid;

using Visit = wellgrid_reference::LiteralVisit;

bool sameVisit(const Visit& a, const Visit& b) {
  const bool sameDistance = (std::isnan(a.distance) && std::isnan(b.distance)) ||
                            std::memcmp(&a.distance, &b.distance, sizeof(double)) == 0;
  return a.x == b.x && a.y == b.y && a.col == b.col && a.row == b.row && sameDistance;
}

std::vector<Visit> walk(GridCoord g, int width, int height, bool gaps, int* scopeSize = nullptr) {
  ScopeCursor cursor;
  int point[2];
  double distance;
  std::vector<Visit> visits;
  if (gaps) {
    g.initOffScope(cursor.data(), width, height);
  } else {
    g.initScope(cursor.data(), width, height);
  }
  if (scopeSize) *scopeSize = cursor.scopeSize();
  while (gaps ? g.getNextOffPt(cursor.data(), point, &distance)
              : g.getNextPt(cursor.data(), point, &distance))
    visits.push_back({point[0], point[1], cursor.col(), cursor.row(), distance});
  return visits;
}

// Pitch exactly 21 px: 168 = 8 * 21 and 10.5 / 168 = 0.0625 are exact.
GridCoord pitch21Grid() {
  GridCoord g{};
  g.originX = g.originY = 0.0625;
  g.colCornerX = 1.0625;
  g.colCornerY = 0.0625;
  g.rowCornerX = 0.0625;
  g.rowCornerY = 1.0625;
  g.rows = g.cols = 8;
  g.spotRatio = 0.5;
  return g;
}

TEST(ScopeWalk, ScopeSizesForPitch21AndSpotRatioHalf) {
  int wells = 0, gaps = 0;
  walk(pitch21Grid(), 168, 168, false, &wells);
  walk(pitch21Grid(), 168, 168, true, &gaps);
  EXPECT_EQ(wells, 15);  // radius trunc(21 * 0.75 / 2) = 7
  EXPECT_EQ(gaps, 19);   // radius trunc(21 * (sqrt 2 - 0.5) / 2) = 9
}

TEST(ScopeWalk, InteriorWellYieldsItsDiscRowByRow) {
  // Well (3, 2) of the pitch-21 grid has its centre at pixel (73, 52).
  std::vector<Visit> all = walk(pitch21Grid(), 168, 168, false);
  std::vector<Visit> well;
  for (const Visit& v : all)
    if (v.col == 3 && v.row == 2) well.push_back(v);
  std::vector<Visit> expected;
  for (int dy = -7; dy <= 7; ++dy)
    for (int dx = -7; dx <= 7; ++dx)
      if (dx * dx + dy * dy < 49)
        expected.push_back({73 + dx, 52 + dy, 3, 2, std::sqrt(dx * dx + dy * dy) / 7.0});
  ASSERT_EQ(well.size(), expected.size());
  for (std::size_t i = 0; i < well.size(); ++i) EXPECT_TRUE(sameVisit(well[i], expected[i])) << "pixel " << i;
}

// The (col, row) sequence of a walk with repeats removed.
std::vector<std::pair<int, int>> wellOrder(const std::vector<Visit>& visits) {
  std::vector<std::pair<int, int>> order;
  for (const Visit& v : visits)
    if (order.empty() || order.back() != std::make_pair(v.col, v.row)) order.emplace_back(v.col, v.row);
  return order;
}

TEST(ScopeWalk, TwoColumnsThreeRowsWalkInRowOrderAndHaveTwelveGaps) {
  // Pitch 21 with a wide margin, so every well and every gap lies inside.
  const GridCoord g = pixelGrid(200, 200, 3, 2, 60, 60, 21, 0, 0, 21, 0.5);
  const std::vector<std::pair<int, int>> wells = {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}};
  EXPECT_EQ(wellOrder(walk(g, 200, 200, false)), wells);

  const std::vector<Visit> gapVisits = walk(g, 200, 200, true);
  const std::vector<std::pair<int, int>> gaps = wellOrder(gapVisits);
  ASSERT_EQ(gaps.size(), 12u);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(gaps[i], std::make_pair(i % 3, i / 3));
  // Each gap disc is whole, so the mean of its pixels is its centre: half a
  // pitch before and above the wells, then one pitch apart.
  for (const auto& gap : gaps) {
    long sx = 0, sy = 0, n = 0;
    for (const Visit& v : gapVisits)
      if (v.col == gap.first && v.row == gap.second) sx += v.x, sy += v.y, ++n;
    ASSERT_GT(n, 0);
    EXPECT_EQ(sx % n, 0);
    EXPECT_EQ(sy % n, 0);
    EXPECT_NEAR(static_cast<double>(sx / n), 60 - 10.5 + 21 * gap.first, 1.0);
    EXPECT_NEAR(static_cast<double>(sy / n), 60 - 10.5 + 21 * gap.second, 1.0);
  }
}

TEST(ScopeWalk, WellOnColumnZeroYieldsOnlyItsRightHalf) {
  // One well centred on pixel (0, 50), radius 7.
  const GridCoord g = pixelGrid(100, 100, 1, 1, 0, 50, 21, 0, 0, 21, 0.5);
  const std::vector<Visit> visits = walk(g, 100, 100, false);
  int expected = 0;
  for (int dy = -7; dy <= 7; ++dy)
    for (int dx = 0; dx <= 7; ++dx) expected += dx * dx + dy * dy < 49;
  EXPECT_EQ(static_cast<int>(visits.size()), expected);
  for (const Visit& v : visits) {
    EXPECT_GE(v.x, 0);
    EXPECT_LT(v.distance, 1.0);
  }
  EXPECT_EQ(visits.front().x, 0);
  EXPECT_EQ(visits.front().y, 44);  // dy = -7 reaches only dx = 0, at distance 1
}

TEST(ScopeWalk, RadiusZeroYieldsEachCentreAloneWithNaNDistance) {
  // Pitch 1.5 px: m * f = 1.125 < 2, so scopeSize 1.
  const GridCoord g = pixelGrid(20, 20, 2, 3, 5, 5, 1.5, 0, 0, 1.5, 0.5);
  int size = 0;
  const std::vector<Visit> visits = walk(g, 20, 20, false, &size);
  EXPECT_EQ(size, 1);
  ASSERT_EQ(visits.size(), 6u);
  for (std::size_t i = 0; i < visits.size(); ++i) {
    const int col = static_cast<int>(i % 3), row = static_cast<int>(i / 3);
    EXPECT_EQ(visits[i].col, col);
    EXPECT_EQ(visits[i].row, row);
    EXPECT_EQ(visits[i].x, static_cast<int>(5 + 1.5 * col));
    EXPECT_EQ(visits[i].y, static_cast<int>(5 + 1.5 * row));
    EXPECT_TRUE(std::isnan(visits[i].distance));
  }
}

// The walk with its bulk skipping of positions outside the picture yields
// what the position-by-position walk yields, in the same order.
TEST(ScopeWalk, MatchesThePositionByPositionWalk) {
  struct Case {
    const char* name;
    int W, H;
    GridCoord g;
  };
  const Case cases[] = {
      {"aligned plate", 168, 168, pitch21Grid()},
      {"rotated, part outside", 120, 90, pixelGrid(120, 90, 4, 6, -8, 10, 20, 3, -2, 19, 0.6)},
      {"mirrored, leaves every side", 80, 60, pixelGrid(80, 60, 5, 5, 90, 70, -22, 1, 2, -17, 0.3)},
      {"rows before columns", 100, 100, pixelGrid(100, 100, 3, 4, 20, 20, 0, 25, 25, 0, 0.5)},
      {"radius zero", 30, 30, pixelGrid(30, 30, 4, 4, 3, 3, 1.2, 0.4, 0, 1.5, 0.5)},
      {"negative spot ratio widens", 60, 60, pixelGrid(60, 60, 2, 2, 15, 15, 30, 0, 0, 30, -0.5)},
  };
  for (const Case& c : cases) {
    for (bool gaps : {false, true}) {
      const std::vector<Visit> got = walk(c.g, c.W, c.H, gaps),
                               want = wellgrid_reference::literalWalk(c.g, c.W, c.H, gaps);
      ASSERT_EQ(got.size(), want.size()) << c.name << (gaps ? " gaps" : " wells");
      for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE(sameVisit(got[i], want[i])) << c.name << (gaps ? " gaps" : " wells") << " pixel " << i;
    }
  }
}

TEST(ScopeWalk, PrintPosWritesRowLetterTabColumnNumber) {
  GridCoord g = pitch21Grid();
  struct Case {
    int rows, col, row;
    const char* text;
  };
  const Case cases[] = {{8, 0, 0, "H\t1"}, {8, 11, 7, "A\t12"}, {8, 4, 3, "E\t5"}, {16, 23, 0, "P\t24"}};
  for (const Case& c : cases) {
    g.rows = c.rows;
    char* text = nullptr;
    std::size_t length = 0;
    FILE* stream = open_memstream(&text, &length);
    ASSERT_NE(stream, nullptr);
    g.printPos(stream, c.col, c.row);
    std::fclose(stream);
    EXPECT_EQ(std::string(text, length), c.text);
    std::free(text);
  }
}

// Grids without a meaningful scope: the walk ends and yields nothing
// outside the picture, quickly, and wellGridProblem names the problem.
TEST(ScopeWalk, GridsWithoutMeaningfulScopeEndAndStayInside) {
  GridCoord base = pixelGrid(64, 48, 3, 4, 10, 10, 12, 0, 0, 12, 0.5);
  struct Case {
    const char* name;
    GridCoord g;
    bool wellsYieldNothing, gapsYieldNothing, problem;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, auto change, bool wells, bool gaps, bool problem = true) {
    GridCoord g = base;
    change(g);
    cases.push_back({name, g, wells, gaps, problem});
  };
  add(
      "no rows", [](GridCoord& g) { g.rows = 0; }, true, true);
  add(
      "no columns", [](GridCoord& g) { g.cols = 0; }, true, true);
  add(
      "negative rows", [](GridCoord& g) { g.rows = -3; }, true, true);
  add(
      "huge rows and columns", [](GridCoord& g) { g.rows = g.cols = INT_MAX; }, true, true);
  add(
      "more wells than pixels",
      [](GridCoord& g) {
        g.rows = 64 * 48 + 1;
        g.cols = 1;
      },
      true, true);
  add(
      "spot ratio 2", [](GridCoord& g) { g.spotRatio = 2; }, true, true);
  add(
      "spot ratio sqrt 2", [](GridCoord& g) { g.spotRatio = 1.4142135623730951; }, false, true);
  add(
      "spot ratio not a number", [](GridCoord& g) { g.spotRatio = std::nan(""); }, true, true);
  add(
      "negative spot ratio", [](GridCoord& g) { g.spotRatio = -0.5; }, false, false);
  add(
      "origin not a number", [](GridCoord& g) { g.originX = std::nan(""); }, true, true);
  add(
      "column corner not a number", [](GridCoord& g) { g.colCornerY = std::nan(""); }, true, true);
  add(
      "corner at 1e300",
      [](GridCoord& g) {
        g.rowCornerX = 1e300;
        g.colCornerY = -1e300;
      },
      true, true);
  add(
      "corner infinite", [](GridCoord& g) { g.colCornerX = std::numeric_limits<double>::infinity(); }, true,
      true);
  add(
      "origin far outside", [](GridCoord& g) { g.originX = 3e9; }, true, true);
  // The whole plate moved beyond the int range: a sound grid whose centres
  // cannot be pixels.
  add(
      "plate beyond the int range",
      [](GridCoord& g) {
        g.originX += 4e7;
        g.colCornerX += 4e7;
        g.rowCornerX += 4e7;
      },
      true, true, false);
  for (const Case& c : cases) {
    EXPECT_EQ(Velmstructs::wellGridProblem(c.g, 64, 48) != "", c.problem) << c.name;
    for (bool gaps : {false, true}) {
      const std::vector<Visit> visits = walk(c.g, 64, 48, gaps);
      if (gaps ? c.gapsYieldNothing : c.wellsYieldNothing) {
        EXPECT_TRUE(visits.empty()) << c.name << " gaps " << gaps;
      }
      for (const Visit& v : visits) {
        ASSERT_TRUE(v.x >= 0 && v.x < 64 && v.y >= 0 && v.y < 48) << c.name;
      }
    }
  }
  EXPECT_EQ(Velmstructs::wellGridProblem(base, 64, 48), "");
  EXPECT_NE(Velmstructs::wellGridProblem(base, 0, 48), "");
}

TEST(ScopeWalk, HugeDiscOnSmallPictureYieldsEveryPixelOnce) {
  // Pitch 1e9 px: the box is 7.5e8 pixels wide, far more than could be
  // stepped through one position at a time; the picture lies inside the disc.
  GridCoord g{};
  g.originX = g.originY = 0.5;
  g.colCornerX = 0.5 + 1e9 / 50;
  g.colCornerY = 0.5;
  g.rowCornerX = 0.5;
  g.rowCornerY = 0.5 + 1e9 / 40;
  g.rows = g.cols = 1;
  g.spotRatio = 0.5;
  int size = 0;
  const std::vector<Visit> visits = walk(g, 50, 40, false, &size);
  EXPECT_GT(size, 700000000);
  ASSERT_EQ(visits.size(), 2000u);
  for (std::size_t i = 0; i < visits.size(); ++i) {
    EXPECT_EQ(visits[i].x, static_cast<int>(i % 50));
    EXPECT_EQ(visits[i].y, static_cast<int>(i / 50));
  }
  EXPECT_EQ(Velmstructs::wellGridProblem(g, 50, 40), "");
}

TEST(ScopeWalk, CursorsThatDoNotBelongToTheGridEndAtOnce) {
  GridCoord g = pitch21Grid();
  int point[2];
  double distance;
  ScopeCursor never;  // all zeros: scopeSize 0
  EXPECT_FALSE(g.getNextPt(never.data(), point, &distance));
  EXPECT_FALSE(g.getNextOffPt(never.data(), point, &distance));

  // A gap cursor on its last column, handed to the well step.
  ScopeCursor gapCursor;
  g.initOffScope(gapCursor.data(), 168, 168);
  while (g.getNextOffPt(gapCursor.data(), point, &distance) && gapCursor.col() < g.cols) {
  }
  ASSERT_EQ(gapCursor.col(), g.cols);
  EXPECT_FALSE(g.getNextPt(gapCursor.data(), point, &distance));

  // Garbage in every field.
  ScopeCursor garbage;
  for (int i = 0; i < Velmstructs::kScopeCursorInts; ++i) garbage.fields[i] = INT_MIN + i;
  garbage.fields[Velmstructs::kScopeSize] = 15;
  EXPECT_FALSE(g.getNextPt(garbage.data(), point, &distance));
}

}  // namespace
