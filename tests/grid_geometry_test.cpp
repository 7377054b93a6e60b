// Where a record puts its wells: centres, pitches, the more-wells-than-
// pixels test and the corners and radii each score is given.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::GridCoord;
using Velmstructs::PixelPoint;
using Velmstructs::ScoreMethod;
using Velmstructs::ScorePlacement;

// 4 rows, 6 columns on 200 x 150: origin (30, 20), column step (25, 1),
// row step (-1, 30), spot ratio 0.5.
GridCoord tilted() {
  // Pixel figures go in here, while the record itself holds fractions of the picture: colCornerX
  // times 200 gives pixels back. The tests must therefore pass 200 x 150 again whenever they ask
  // for positions.
  return wellgrid_testing::pixelGrid(200, 150, 4, 6, 30, 20, 25, 1, -1, 30, 0.5);
}

// wellCentre() takes the column before the row. Well (5, 3) lies at x = 30 + 5 * 25 - 3 = 152 and
// y = 20 + 5 + 90 = 115.
TEST(GridGeometry, WellCentresAndPitchesFollowTheCorners) {
  const GridCoord g = tilted();
  const PixelPoint origin = Velmstructs::wellCentre(g, 0, 0, 200, 150);
  EXPECT_NEAR(origin.x, 30, 1e-9);
  EXPECT_NEAR(origin.y, 20, 1e-9);
  const PixelPoint last = Velmstructs::wellCentre(g, 5, 3, 200, 150);
  EXPECT_NEAR(last.x, 30 + 5 * 25 - 3, 1e-9);
  EXPECT_NEAR(last.y, 20 + 5 + 3 * 30, 1e-9);
  // The corners lie one pitch beyond the last wells.
  const PixelPoint colCorner = Velmstructs::wellCentre(g, g.cols, 0, 200, 150);
  // Column 6 of row 0 falls at (180, 26), so the stored fractions must be 180/200 = 0.9 and
  // 26/150.
  EXPECT_NEAR(colCorner.x, g.colCornerX * 200, 1e-9);
  EXPECT_NEAR(colCorner.y, g.colCornerY * 150, 1e-9);
  // A pitch is the length of the whole step in pixels, tilt included: about 25.02 for (25, 1), not
  // 25.
  EXPECT_NEAR(Velmstructs::columnPitch(g, 200, 150), std::hypot(25, 1), 1e-9);
  EXPECT_NEAR(Velmstructs::rowPitch(g, 200, 150), std::hypot(1, 30), 1e-9);
}

// The comparison is strict and must hold for counts whose product overflows an int. Rows or
// columns below 1 count as 1, so -5 x 12 is 12 wells on 12 pixels. A picture of -3 x -3 has no
// pixels, although the plain product of its sides would be 9.
TEST(GridGeometry, MoreWellsThanPixelsCountsRowsAndColumnsAtLeastOnce) {
  struct Case {
    int rows, cols, width, height;
    bool more;
  } cases[] = {
      {4, 6, 200, 150, false},
      {3, 4, 4, 3, false},  // as many wells as pixels
      {3, 5, 4, 3, true},
      {0, 13, 4, 3, true},  // 0 rows count as 1
      {-5, 12, 4, 3, false},
      {1, 1, 0, 10, true},  // an empty picture has no pixels
      {1, 1, -3, -3, true},
      {INT_MAX, INT_MAX, INT_MAX, 1, true},
      {INT_MAX, 1, INT_MAX, 1, false},
  };
  for (const Case& c : cases) {
    GridCoord g = tilted();
    g.rows = c.rows;
    g.cols = c.cols;
    EXPECT_EQ(Velmstructs::moreWellsThanPixels(g, c.width, c.height), c.more)
        << c.rows << " x " << c.cols << " on " << c.width << " x " << c.height;
  }
}

// Corners are x, y pairs: origin, end of the columns, end of the rows. Values are compared
// exactly, not within a tolerance, so a reordered calculation in scorePlacement() that rounds
// differently can fail here.
TEST(ScorePlacement, EachScoreGetsItsOwnCornersAndRadii) {
  const GridCoord g = tilted();
  const double pitch = Velmstructs::columnPitch(g, 200, 150);

  const ScorePlacement search = Velmstructs::scorePlacement(ScoreMethod::kSearch, g, 200, 150);
  const Velmstructs::SearchStart start = Velmstructs::searchStart(g, 200, 150);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(search.corners[i], start.corners[i]) << i;
  EXPECT_EQ(search.diagonalRadius, start.diagonalRadius);
  EXPECT_EQ(search.edgeRadius, start.edgeRadius);
  EXPECT_EQ(search.spotRadius, start.spotRadius);

  const ScorePlacement diagonal = Velmstructs::scorePlacement(ScoreMethod::kDiagonalGaps, g, 200, 150);
  EXPECT_EQ(diagonal.corners[0], 200 * g.originX);
  EXPECT_EQ(diagonal.corners[3], 150 * g.colCornerY);
  EXPECT_EQ(diagonal.corners[5], 150 * g.rowCornerY);
  // The square root of 2 is the diagonal of a unit cell. Less the spot ratio, times the pitch and
  // halved, it gives about 0.914 * 25.02 / 2 = 11.44 pixels.
  EXPECT_EQ(diagonal.radius, ((1.4142135623730951 - 0.5) * pitch) * 0.5);

  const ScorePlacement gaps = Velmstructs::scorePlacement(ScoreMethod::kGapVariance, g, 200, 150);
  // This score gets the centres of the last wells, (155, 25) and (27, 110), not the corners one
  // pitch beyond them that the diagonal score gets.
  const PixelPoint lastOfRow = Velmstructs::wellCentre(g, g.cols - 1, 0, 200, 150);
  const PixelPoint lastOfColumn = Velmstructs::wellCentre(g, 0, g.rows - 1, 200, 150);
  EXPECT_EQ(gaps.corners[2], lastOfRow.x);
  EXPECT_EQ(gaps.corners[3], lastOfRow.y);
  EXPECT_EQ(gaps.corners[4], lastOfColumn.x);
  EXPECT_EQ(gaps.corners[5], lastOfColumn.y);
  EXPECT_EQ(gaps.radius, (0.5 * pitch) * 0.5);
  for (const ScorePlacement* p : {&search, &diagonal, &gaps}) {
    EXPECT_EQ(p->a, g.cols);
    EXPECT_EQ(p->b, g.rows);
  }
}

TEST(ScorePlacement, ScoreOfIsTheScoreCalledWithThePlacement) {
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(wellgrid_testing::folderPlate(), image);
  GridCoord g = wellgrid_testing::truthRecord(wellgrid_testing::folderPlate());
  Velmstructs::PixelMap map(image.makecolorLinearityMap());
  for (ScoreMethod method : {ScoreMethod::kSearch, ScoreMethod::kDiagonalGaps, ScoreMethod::kGapVariance}) {
    ScorePlacement p = Velmstructs::scorePlacement(method, g, image.width, image.height);
    double expected = 0;
    // The expected value comes from calling each routine by hand. Only the search score takes the
    // map and three radii; the other two take the single radius.
    if (method == ScoreMethod::kSearch)
      expected = image.findGrid_evalroutine2(p.corners, p.a, p.b, p.diagonalRadius, p.edgeRadius,
                                             p.spotRadius, map.get());
    else if (method == ScoreMethod::kDiagonalGaps)
      expected = image.findGrid_evalroutine(p.corners, p.a, p.b, p.radius);
    else
      expected = image.findGrid_evalroutine3(p.corners, p.a, p.b, p.radius);
    const double score = Velmstructs::scoreOf(image, method, p, map.get());
    // NaN is unequal even to itself, so two NaN results need their own test to count as a match.
    EXPECT_TRUE(score == expected || (std::isnan(score) && std::isnan(expected))) << static_cast<int>(method);
    EXPECT_NE(score, 0) << static_cast<int>(method) << ": the placement lies inside the picture";
  }
}

}  // namespace
