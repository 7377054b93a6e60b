// Per-well measurement: synthetic plates with known spots (sizes, colours,
// empty wells, touching colonies, either polarity), the table convention and
// formats, and the errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "measure/measure_internal.h"
#include "support/synthetic_plate.h"
#include "velmstructs/measure.h"

namespace {

namespace ms = Velmstructs::Measure;
using Velmstructs::GridCoord;
using Velmstructs::Image;
using wellgrid_testing::PlateLayout;

// Paints plates whose answers are known, measures them through measurePlate and compares each
// record with what was painted. A test builds a PlateLayout, lists one Spot per well, renders them
// with drawSpots, takes the matching grid from truthRecord and looks wells up through at(). Spot
// lists and layouts count rows upward from record row 0, while the measured table starts at row A,
// the highest record row, so the two orders must not be mixed. Tests of the names, the table
// formats, the refusals and the contour length check those parts directly, with hand-made input.
struct Spot {
  double diameter = 0;  // 0: no spot
  unsigned char bgr[3] = {0, 0, 0};
  double dx = 0, dy = 0;  // offset from the well centre, file rows
};

// Draws discs over a flat background, anti-aliased by 4x4 supersampling,
// with a small deterministic noise; spots are indexed r * cols + c.
Image drawSpots(const PlateLayout& l, const std::vector<Spot>& spots, double noise = 2) {
  // The canvas holds doubles, three interleaved channels per pixel, so that blending and noise are
  // rounded to bytes only once, at the end.
  std::vector<double> cover(static_cast<std::size_t>(l.width) * l.height * 3);
  for (int y = 0; y < l.height; ++y)
    for (int x = 0; x < l.width; ++x)
      for (int ch = 0; ch < 3; ++ch)
        cover[(static_cast<std::size_t>(y) * l.width + x) * 3 + ch] = l.background[ch];
  for (int r = 0; r < l.rows; ++r)
    for (int c = 0; c < l.cols; ++c) {
      const Spot& s = spots[r * l.cols + c];
      if (s.diameter <= 0) continue;
      double cx, cy;
      wellgrid_testing::wellCentre(l, c, r, &cx, &cy);
      cx += s.dx;
      cy += s.dy;
      const double rad = s.diameter / 2;
      // Only the box around the disc is visited, widened by a pixel for the partly covered rim and
      // clamped to the picture, so a spot reaching over the edge is cut off instead of writing
      // outside the canvas.
      for (int y = std::max(0, static_cast<int>(cy - rad - 1));
           y <= std::min(l.height - 1, static_cast<int>(cy + rad + 1)); ++y)
        for (int x = std::max(0, static_cast<int>(cx - rad - 1));
             x <= std::min(l.width - 1, static_cast<int>(cx + rad + 1)); ++x) {
          int inside = 0;
          for (int sy = 0; sy < 4; ++sy)
            for (int sx = 0; sx < 4; ++sx) {
              // Pixel centres lie on whole coordinates, so the four samples per axis sit at
              // -0.375, -0.125, 0.125 and 0.375 from the centre.
              const double px = x - 0.375 + 0.25 * sx - cx, py = y - 0.375 + 0.25 * sy - cy;
              if (px * px + py * py <= rad * rad) ++inside;
            }
          if (!inside) continue;
          const double f = inside / 16.0;
          for (int ch = 0; ch < 3; ++ch) {
            double& v = cover[(static_cast<std::size_t>(y) * l.width + x) * 3 + ch];
            // Blends with what is already there: a pixel with 8 of 16 samples inside, on
            // background 40 with spot 200, becomes 120. Where discs overlap, the later one is
            // painted over the earlier.
            v = (1 - f) * v + f * s.bgr[ch];
          }
        }
    }
  // The fixed seed gives the same noise in every run, so a failing tolerance can be reproduced.
  // The unsigned arithmetic wraps by definition.
  unsigned state = 12345;
  unsigned char* px = new unsigned char[cover.size()];
  for (std::size_t i = 0; i < cover.size(); ++i) {
    state = state * 1103515245u + 12345u;
    // The 15 random bits become a value from -noise to +noise; with noise 0 the painted colours
    // survive exactly, which the colour test needs.
    const double n = noise * (((state >> 16) & 0x7fff) / 32767.0 - 0.5) * 2;
    // Clamped before the cast, because converting a double outside 0..255 to unsigned char is
    // undefined.
    px[i] = static_cast<unsigned char>(std::min(255.0, std::max(0.0, std::round(cover[i] + n))));
  }
  Image image;
  image.adopt(l.width, l.height, px);
  return image;
}

// Upright plate with one pitch of margin before the first well and a little more after the last:
// plate(3, 4, 30) is 154 x 124 pixels with column centres at 30, 60, 90 and 120. drawSpots takes
// its sizes from the Spot list and not from spotDiameter.
PlateLayout plate(int rows, int cols, double pitch) {
  PlateLayout l;
  l.rows = rows;
  l.cols = cols;
  l.colStepX = pitch;
  l.rowStepY = pitch;
  l.originX = l.originY = pitch;
  l.width = static_cast<int>(pitch * (cols + 1)) + 4;
  l.height = static_cast<int>(pitch * (rows + 1)) + 4;
  l.spotDiameter = 0.6 * pitch;
  return l;
}

// Measures a single grid that is expected to succeed. A failure is recorded by EXPECT_TRUE but
// does not stop the caller, which then goes on with whatever m holds.
ms::PlateMeasurement measured(const Image& image, const GridCoord& grid, ms::MeasureOptions options = {}) {
  ms::PlateMeasurement m;
  m.image = "plate.bmp";
  const Velmstructs::Status s = ms::measurePlate(image, &grid, 1, options, &m);
  EXPECT_TRUE(s.isOk()) << s.reason();
  return m;
}

// The record well (c, r) in the table: rows from A (record row rows - 1).
const ms::WellMeasurement& at(const ms::PlateMeasurement& m, const GridCoord& g, int c, int r) {
  // Turns the row order round: with 3 rows of 4, record row 2 starts at index 0 and record row 0
  // at index 8. The reference points into m, so m has to outlive it.
  return m.wells[static_cast<std::size_t>(g.rows - 1 - r) * g.cols + c];
}

TEST(MeasureNames, RowLettersAndWellIdsFollowTheReadingOrder) {
  struct Case {
    int rows, cols, c, r;
    const char* id;
  };
  // Row letters count down from the highest record row: in 8 rows, r = 5 is index 2, hence C; in
  // 32 rows, r = 5 is index 26, hence AA. Column numbers start at 1 and have at least two digits,
  // or three throughout a plate of 120 columns, as B007 shows.
  const Case cases[] = {{8, 12, 0, 7, "A01"},   {8, 12, 11, 0, "H12"},    {8, 12, 4, 5, "C05"},
                        {16, 24, 23, 0, "P24"}, {32, 48, 0, 31, "A01"},   {32, 48, 47, 0, "AF48"},
                        {32, 48, 9, 5, "AA10"}, {2, 120, 119, 1, "A120"}, {2, 120, 6, 0, "B007"}};
  for (const Case& k : cases) {
    GridCoord g{};
    g.rows = k.rows;
    g.cols = k.cols;
    EXPECT_EQ(ms::wellName(g, k.c, k.r), k.id) << k.rows << "x" << k.cols << " c=" << k.c << " r=" << k.r;
  }
  EXPECT_EQ(ms::rowName(0), "A");
  EXPECT_EQ(ms::rowName(25), "Z");
  EXPECT_EQ(ms::rowName(26), "AA");
  EXPECT_EQ(ms::rowName(31), "AF");
  // There is no zero digit in these names: 0 to 25 take one letter, 26 to 51 are AA to AZ, so 52
  // begins the B series.
  EXPECT_EQ(ms::rowName(52), "BA");
}

TEST(MeasureNames, TableRunsFromA01AtTheTopLeftWithYFromTheTop) {
  const PlateLayout l = plate(3, 4, 30);
  std::vector<Spot> spots(12);
  for (Spot& s : spots) s = {18, {220, 220, 220}};
  const Image image = drawSpots(l, spots);
  const GridCoord g = wellgrid_testing::truthRecord(l);
  const ms::PlateMeasurement m = measured(image, g);
  ASSERT_EQ(m.wells.size(), 12u);
  EXPECT_EQ(m.wells[0].well, "A01");
  EXPECT_EQ(m.wells[1].well, "A02");
  EXPECT_EQ(m.wells[4].well, "B01");
  EXPECT_EQ(m.wells[11].well, "C04");
  // A is record row 2: the highest file rows, the top as seen.
  double x, y;
  wellgrid_testing::wellCentre(l, 0, 2, &x, &y);
  EXPECT_NEAR(m.wells[0].x, x, 1e-9);
  // The table's y is mirrored against the file rows: the height is 124 and row A lies at file row
  // 90, so its y is 124 - 1 - 90 = 33, while row C at file row 30 gets 93.
  EXPECT_NEAR(m.wells[0].y, l.height - 1 - y, 1e-9);
  EXPECT_LT(m.wells[0].y, m.wells[4].y);
  EXPECT_EQ(m.wells[0].recordRow, 2);
  EXPECT_EQ(m.wells[0].rowName, "A");
  EXPECT_EQ(m.wells[11].column, 4);
}

// Known disc sizes on either polarity: the area within a pixel ring, round,
// centred, and the polarity found.
TEST(MeasurePlate, KnownSpotSizesOnLightAndDarkPlates) {
  struct Case {
    const char* name;
    unsigned char background, spot;
    ms::Polarity expected;
  };
  const Case cases[] = {{"light colonies on dark agar", 40, 200, ms::Polarity::kLightOnDark},
                        {"dark colonies on light agar", 210, 70, ms::Polarity::kDarkOnLight}};
  for (const Case& k : cases) {
    PlateLayout l = plate(4, 6, 32);
    l.background[0] = l.background[1] = l.background[2] = k.background;
    std::vector<Spot> spots(24);
    // Diameters grow from 10 to 23.8 pixels in cells of 32, and the centres shift by -0.5, 0 or
    // 0.5 in x, so that size and sub-pixel offset are both put to the test.
    for (int i = 0; i < 24; ++i) spots[i] = {10 + i * 0.6, {k.spot, k.spot, k.spot}, 0.5 * (i % 3 - 1), 0};
    const Image image = drawSpots(l, spots);
    const GridCoord g = wellgrid_testing::truthRecord(l);
    const ms::PlateMeasurement m = measured(image, g);
    EXPECT_EQ(m.polarity, k.expected) << k.name;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 6; ++c) {
        const Spot& s = spots[r * 6 + c];
        const ms::WellMeasurement& w = at(m, g, c, r);
        // Half the circumference is the area of a rim half a pixel wide, so the tolerance follows
        // the size: a disc of 10 pixels has area 78.5 and may be off by 15.7.
        const double area = M_PI * s.diameter * s.diameter / 4, ring = M_PI * s.diameter;
        EXPECT_TRUE(w.present) << k.name << " " << w.well;
        EXPECT_GT(w.presence, 0.7) << k.name << " " << w.well;
        EXPECT_NEAR(w.area, area, 0.5 * ring) << k.name << " " << w.well;
        EXPECT_NEAR(w.areaFraction, w.area / (32.0 * 32.0), 1e-12);
        EXPECT_GT(w.circularity, 0.8) << k.name << " " << w.well;
        EXPECT_LE(w.circularity, 1.0);
        EXPECT_NEAR(w.dx, s.dx, 0.2) << k.name << " " << w.well;
        EXPECT_NEAR(w.dy, 0, 0.2) << k.name << " " << w.well;
        // The intensity is a contrast against the background and positive for either polarity: 160
        // for the light colonies and 140 for the dark ones, each within a quarter.
        EXPECT_NEAR(w.meanIntensity, std::fabs(k.spot - k.background),
                    0.25 * std::fabs(k.spot - k.background));
        EXPECT_EQ(w.flags, "") << k.name << " " << w.well;
      }
    // Forcing the wrong polarity finds no colony where the spots are.
    ms::MeasureOptions wrong;
    wrong.polarity =
        k.expected == ms::Polarity::kLightOnDark ? ms::Polarity::kDarkOnLight : ms::Polarity::kLightOnDark;
    const ms::PlateMeasurement w = measured(image, g, wrong);
    // A forced polarity is reported back as it was given, not replaced by the one the picture
    // would suggest.
    EXPECT_EQ(w.polarity, wrong.polarity);
    for (const ms::WellMeasurement& well : w.wells) EXPECT_FALSE(well.present) << k.name << " " << well.well;
  }
}

// A plate turned by 12 degrees: each well is measured in its own turned cell.
TEST(MeasurePlate, ATurnedPlateIsMeasuredInItsOwnCells) {
  PlateLayout l = plate(4, 6, 30);
  const double turn = 12 * M_PI / 180;
  // The column and row steps stay 30 pixels long and at right angles, so the cells are turned but
  // keep their size and shape.
  l.colStepX = 30 * std::cos(turn);
  l.colStepY = 30 * std::sin(turn);
  l.rowStepX = -30 * std::sin(turn);
  l.rowStepY = 30 * std::cos(turn);
  // The size and origin from plate() fit an upright grid only. Turned, the rows lean left by up to
  // 18.7 pixels and the columns climb by up to 31.2, so the origin moves right and the picture is
  // enlarged to keep all the wells inside.
  l.originX = 70;
  l.originY = 30;
  l.width = 260;
  l.height = 200;
  std::vector<Spot> spots(24);
  // Well 10, column 4 of record row 1, is left empty, so that a turned empty cell is checked among
  // filled ones of 14 to 17 pixels.
  for (int i = 0; i < 24; ++i) spots[i] = {i == 10 ? 0.0 : 14.0 + (i % 4), {230, 230, 230}};
  const Image image = drawSpots(l, spots);
  const GridCoord g = wellgrid_testing::truthRecord(l);
  const ms::PlateMeasurement m = measured(image, g);
  for (int i = 0; i < 24; ++i) {
    const ms::WellMeasurement& w = at(m, g, i % 6, i / 6);
    const double d = spots[i].diameter;
    EXPECT_EQ(w.present, d > 0) << w.well;
    // The extra 1 is for the empty well, where the rest of the tolerance is zero: its area may
    // then be at most 1 pixel.
    EXPECT_NEAR(w.area, M_PI * d * d / 4, 0.5 * M_PI * d + 1) << w.well;
    EXPECT_EQ(w.flags, "") << w.well;
  }
}

TEST(MeasurePlate, EmptyWellsAreAbsentWithNoColony) {
  const PlateLayout l = plate(4, 6, 30);
  std::vector<Spot> spots(24);
  // Indices into the spot list, r * 6 + c: 8 is column 2 of record row 1. Corners and inner wells
  // are both among them.
  const std::vector<int> empty = {0, 7, 8, 15, 23};
  for (int i = 0; i < 24; ++i)
    if (std::find(empty.begin(), empty.end(), i) == empty.end()) spots[i] = {16, {200, 210, 220}};
  const Image image = drawSpots(l, spots, 6);
  const GridCoord g = wellgrid_testing::truthRecord(l);
  const ms::PlateMeasurement m = measured(image, g);
  int present = 0;
  for (int i = 0; i < 24; ++i) {
    const ms::WellMeasurement& w = at(m, g, i % 6, i / 6);
    const bool isEmpty = spots[i].diameter == 0;
    EXPECT_EQ(w.present, !isEmpty) << w.well;
    if (isEmpty) {
      EXPECT_LT(w.presence, 0.1) << w.well;
      // Exactly zero, although the agar carries noise of up to 6 levels either way: no stray
      // pixels may be counted as a colony in an absent well.
      EXPECT_EQ(w.area, 0) << w.well;
      EXPECT_EQ(w.integratedIntensity, 0) << w.well;
    }
    present += w.present;
  }
  ASSERT_EQ(m.plates.size(), 1u);
  EXPECT_EQ(m.plates[0].present, present);
  // The fixed 19, which is 24 less the 5 empty wells, guards against the summary and the records
  // being wrong in the same way.
  EXPECT_EQ(m.plates[0].present, 19);
  EXPECT_EQ(m.plates[0].wells, 24);
}

// A clear plate: empty wells show a faint disc of their own (the plastic),
// filled ones a strong one. The empty wells are not called present.
TEST(MeasurePlate, EmptyWellsOfAClearPlateWithFaintDiscsOfTheirOwn) {
  PlateLayout l = plate(4, 6, 30);
  l.background[0] = l.background[1] = l.background[2] = 150;
  std::vector<Spot> spots(24);
  for (int i = 0; i < 24; ++i)
    spots[i] = i < 9 ? Spot{16, {40, 120, 140}} : Spot{16, {128, 128, 128}};  // yellowish dye; grey plastic
  const Image image = drawSpots(l, spots, 2);
  const GridCoord g = wellgrid_testing::truthRecord(l);
  const ms::PlateMeasurement m = measured(image, g);
  // The plastic differs from the background by 22 levels with noise of only 2, so its discs are
  // clearly visible, and contrast against noise alone would call them present. They have to be
  // judged against the dyed wells, which differ by 110 levels in blue.
  for (int i = 0; i < 24; ++i) {
    const ms::WellMeasurement& w = at(m, g, i % 6, i / 6);
    EXPECT_EQ(w.present, i < 9) << w.well << " presence " << w.presence;
  }
}

// The centre disc reads the spot's colour exactly, the background reads the
// agar; CIELAB of a few known sRGB colours.
TEST(MeasurePlate, ColoursOfTheCentreDiscAndTheBackground) {
  PlateLayout l = plate(2, 3, 40);
  l.background[0] = 30;  // blue
  l.background[1] = 60;
  l.background[2] = 90;  // red
  const unsigned char colours[6][3] = {{0, 0, 255},   {0, 255, 0},    {255, 0, 0},
                                       {0, 200, 230}, {50, 120, 250}, {255, 255, 255}};
  std::vector<Spot> spots(6);
  for (int i = 0; i < 6; ++i) spots[i] = {26, {colours[i][0], colours[i][1], colours[i][2]}};
  // Without noise the flat areas hold the exact bytes, which is what lets the checks below ask for
  // equality; any anti-aliased rim pixel in the centre disc would spoil the mean.
  const Image image = drawSpots(l, spots, 0);
  const GridCoord g = wellgrid_testing::truthRecord(l);
  const ms::PlateMeasurement m = measured(image, g);
  for (int i = 0; i < 6; ++i) {
    const ms::WellMeasurement& w = at(m, g, i % 3, i / 3);
    // The lists are in blue, green, red order, so red is compared with index 2 and the
    // background's red with its third byte, 90.
    EXPECT_DOUBLE_EQ(w.meanR, colours[i][2]) << w.well;
    EXPECT_DOUBLE_EQ(w.meanG, colours[i][1]) << w.well;
    EXPECT_DOUBLE_EQ(w.meanB, colours[i][0]) << w.well;
    EXPECT_DOUBLE_EQ(w.medianR, colours[i][2]) << w.well;
    EXPECT_DOUBLE_EQ(w.backgroundR, 90) << w.well;
    EXPECT_DOUBLE_EQ(w.backgroundG, 60) << w.well;
    EXPECT_DOUBLE_EQ(w.backgroundB, 30) << w.well;
  }
  // CIELAB (D65) of sRGB red, green, blue, white and mid grey.
  struct Lab {
    double r, g, b, L, a, bb;
  };
  const Lab known[] = {{255, 0, 0, 53.24, 80.09, 67.20},
                       {0, 255, 0, 87.73, -86.18, 83.18},
                       {0, 0, 255, 32.30, 79.19, -107.86},
                       {255, 255, 255, 100, 0, 0},
                       {128, 128, 128, 53.59, 0, 0}};
  for (const Lab& k : known) {
    double L, a, b;
    ms::labFromRgb(k.r, k.g, k.b, &L, &a, &b);
    EXPECT_NEAR(L, k.L, 0.02) << k.r << "," << k.g << "," << k.b;
    EXPECT_NEAR(a, k.a, 0.05) << k.r << "," << k.g << "," << k.b;
    EXPECT_NEAR(b, k.bb, 0.05) << k.r << "," << k.g << "," << k.b;
  }
  // Red is hue 40 degrees in CIELAB, yellowish orange more, white is grey.
  const ms::WellMeasurement& red = at(m, g, 0, 0);  // bytes 0, 0, 255: red
  EXPECT_NEAR(red.hue, std::atan2(67.20, 80.09) * 180 / M_PI, 0.1);
  // White has no hue, yet tiny rounding remainders in a and b would still give atan2 some angle,
  // so the result must be exactly 0.
  EXPECT_EQ(at(m, g, 2, 1).hue, 0);
  EXPECT_NE(at(m, g, 2, 1).flags.find("glare"), std::string::npos);  // clipped white
}

// Two colonies grown into each other are split where the wells meet; both
// say so. A colony cut by the picture's edge says so.
TEST(MeasurePlate, TouchingColoniesAreSplitAndFlagged) {
  const PlateLayout l = plate(3, 4, 30);
  std::vector<Spot> spots(12);
  for (Spot& s : spots) s = {16, {230, 230, 230}};
  // The disc runs from -16 to 24 pixels around its well in x. The cells meet at 15 and the right
  // neighbour's disc starts at 22, so these two overlap, while the discs on the other sides stay
  // clear of it.
  spots[1 * 4 + 1] = {40, {230, 230, 230}, 4, 0};  // reaches well (2, 1)
  const Image image = drawSpots(l, spots);
  const GridCoord g = wellgrid_testing::truthRecord(l);
  const ms::PlateMeasurement m = measured(image, g);
  const ms::WellMeasurement& big = at(m, g, 1, 1);
  const ms::WellMeasurement& beside = at(m, g, 2, 1);
  EXPECT_NE(big.flags.find("merged"), std::string::npos) << big.flags;
  EXPECT_NE(beside.flags.find("merged"), std::string::npos) << beside.flags;
  // The whole disc has an area of about 1257, more than the cell of 900, so this bound holds only
  // if the colony is cut at the cell border.
  EXPECT_LE(big.area, 30.0 * 30.0);
  EXPECT_GT(big.area, 0.6 * 30 * 30);
  EXPECT_GT(beside.area, M_PI * 8 * 8);  // its own colony and a share of the big one
  EXPECT_EQ(at(m, g, 0, 0).flags, "");
  EXPECT_EQ(at(m, g, 3, 2).flags, "");

  // The same grid moved so that its first column sits on the picture's edge.
  GridCoord shifted = g;
  // Grid coordinates are fractions of the picture, hence the division by the width. The first
  // column's centre moves from pixel 30 to 5, so its cell would start at -10; the second column's
  // cell, from 20 to 50, stays inside.
  const double dx = -(l.originX - 5) / l.width;
  // All three x values move by the same amount; moving the origin alone would change the steps
  // between the wells.
  shifted.originX += dx;
  shifted.colCornerX += dx;
  shifted.rowCornerX += dx;
  const ms::PlateMeasurement e = measured(image, shifted);
  EXPECT_NE(at(e, shifted, 0, 0).flags.find("edge"), std::string::npos);
  EXPECT_EQ(at(e, shifted, 1, 0).flags.find("edge"), std::string::npos);
}

TEST(MeasurePlate, AFleckFarBelowThePlatesColoniesIsNotCalledPresent) {
  const PlateLayout l = plate(3, 4, 30);
  std::vector<Spot> spots(12);
  for (Spot& s : spots) s = {18, {220, 220, 220}};
  // Same colour as the others, so only the size speaks against it: 7 pixels across gives an area
  // of 38, about 15 per cent of a colony 18 across.
  spots[5] = {7, {220, 220, 220}};
  const Image image = drawSpots(l, spots);
  const GridCoord g = wellgrid_testing::truthRecord(l);
  // Copied by value, because at() returns a reference into a temporary measurement that is gone at
  // the end of this statement.
  const ms::WellMeasurement fleck = at(measured(image, g), g, 1, 1);
  EXPECT_FALSE(fleck.present);
  EXPECT_EQ(fleck.flags, "small");
  EXPECT_GT(fleck.area, 5);  // still measured
  ms::MeasureOptions off;
  // With the fraction at 0 the same fleck counts as present, which shows that the size rule alone
  // turned it down.
  off.smallColonyFraction = 0;
  EXPECT_TRUE(at(measured(image, g, off), g, 1, 1).present);
}

TEST(MeasurePlate, SummaryShowsAnEdgeEffectAndATrend) {
  const PlateLayout l = plate(6, 8, 26);
  std::vector<Spot> spots(48);
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 8; ++c) {
      const bool outer = r == 0 || r == 5 || c == 0 || c == 7;
      // Two effects are laid over each other: outer wells are 6 pixels wider, and every well grows
      // by 0.4 pixels per column.
      spots[r * 8 + c] = {(outer ? 18.0 : 12.0) + 0.4 * c, {210, 210, 210}};
    }
  const Image image = drawSpots(l, spots);
  const GridCoord g = wellgrid_testing::truthRecord(l);
  const ms::PlateMeasurement m = measured(image, g);
  const ms::PlateSummary& s = m.plates[0];
  EXPECT_EQ(s.present, 48);
  // The ratio is one of areas: 13.4 is the inner diameter at the mean column, 12 + 0.4 * 3.5,
  // which gives 324 / 179.56 = 1.80. The tolerance leaves room for the outer wells' own growth
  // with the column.
  EXPECT_NEAR(s.edgeRatio, (18.0 * 18.0) / (13.4 * 13.4), 0.4);
  EXPECT_GT(s.trendPerColumn, 1);
  EXPECT_GT(s.medianArea, M_PI * 6 * 6);
  std::vector<double> areas;
  for (const ms::WellMeasurement& w : m.wells) areas.push_back(w.area);
  std::nth_element(areas.begin(), areas.begin() + 24, areas.end());
}

TEST(MeasurePlate, SameRecordsForEveryThreadCount) {
  const PlateLayout l = plate(16, 24, 14);
  std::vector<Spot> spots(384);
  // Every seventh well is empty and the others vary from 6 to 10 pixels, so neighbouring records
  // differ and a mixed-up order would show.
  for (int i = 0; i < 384; ++i) spots[i] = {i % 7 == 0 ? 0.0 : 6.0 + (i * 37 % 11) * 0.4, {60, 60, 60}};
  PlateLayout light = l;
  light.background[0] = light.background[1] = light.background[2] = 200;
  const Image image = drawSpots(light, spots, 8);
  const GridCoord g = wellgrid_testing::truthRecord(l);
  ms::MeasureOptions one, many;
  one.threads = 1;
  many.threads = 5;
  // Comparing the formatted text covers the order of the records as well as their values, to the
  // printed number of decimals.
  const std::string a = ms::formatTable(measured(image, g, one), ms::TableFormat::kJson);
  const std::string b = ms::formatTable(measured(image, g, many), ms::TableFormat::kJson);
  EXPECT_EQ(a, b);
}

TEST(MeasurePlate, RefusesWhatItCannotMeasureAndKeepsTheResult) {
  const PlateLayout l = plate(2, 3, 30);
  const Image image = drawSpots(l, std::vector<Spot>(6));
  const GridCoord g = wellgrid_testing::truthRecord(l);
  GridCoord none = g;
  none.rows = 0;
  GridCoord tiny = g;
  // Puts the column corner 0.0001 of the width from the origin, about 0.012 pixels, so the columns
  // have practically no spacing.
  tiny.colCornerX = tiny.originX + 1e-4;
  ms::MeasureOptions badThreshold;
  badThreshold.presenceThreshold = 1.5;
  const Image empty;
  struct Case {
    const Image* image;
    const GridCoord* grid;
    int count;
    ms::MeasureOptions options;
    const char* reason;
  };
  const Case cases[] = {{&empty, &g, 1, {}, "empty picture"},
                        {&image, &g, 0, {}, "no grid to measure"},
                        {&image, &none, 1, {}, "grid 0: "},
                        {&image, &tiny, 1, {}, "grid 0: "},
                        {&image, &g, 1, badThreshold, "presence threshold outside 0..1"}};
  for (const Case& k : cases) {
    ms::PlateMeasurement m;
    // Marks the result beforehand, so the checks after the call can tell that a refusal left it
    // untouched.
    m.image = "kept";
    m.wells.resize(3);
    const Velmstructs::Status s = ms::measurePlate(*k.image, k.grid, k.count, k.options, &m);
    EXPECT_FALSE(s.isOk()) << k.reason;
    // rfind with position 0 is a prefix test, so for the bad grids only "grid 0: " is fixed and
    // the wording after it is free.
    EXPECT_EQ(s.reason().rfind(k.reason, 0), 0u) << k.reason << ": " << s.reason();
    EXPECT_EQ(m.image, "kept");
    EXPECT_EQ(m.wells.size(), 3u);
  }
}

TEST(MeasureTable, CsvTsvAndJsonOfTheSameRecords) {
  ms::PlateMeasurement m;
  // The comma and the quotes force CSV quoting and JSON escaping, while TSV passes both through as
  // they are.
  m.image = "dir/a,\"b\".bmp";
  m.polarity = ms::Polarity::kDarkOnLight;
  ms::WellMeasurement w;
  w.well = "A01";
  w.rowName = "A";
  w.column = 1;
  w.x = 10.126;
  // Rounds to zero at two decimals and must print as 0.00, without a minus sign.
  w.y = -0.001;
  w.presence = 0.97;
  w.present = true;
  w.area = 113;
  w.flags = "edge|merged";
  m.wells = {w, w};
  m.wells[1].well = "A02";
  m.wells[1].column = 2;
  m.wells[1].present = false;
  m.wells[1].flags = "";
  ms::PlateSummary s;
  s.rows = 1;
  s.cols = 2;
  s.wells = 2;
  s.present = 1;
  s.medianArea = 113;
  m.plates = {s};

  const std::string csv = ms::formatTable(m, ms::TableFormat::kCsv);
  std::istringstream lines(csv);
  std::string header, first, second, extra;
  ASSERT_TRUE(std::getline(lines, header) && std::getline(lines, first) && std::getline(lines, second));
  EXPECT_FALSE(std::getline(lines, extra));
  EXPECT_EQ(header.rfind("image,grid,well,row,column,x,y,presence,present,area,", 0), 0u) << header;
  EXPECT_EQ(first.rfind("\"dir/a,\"\"b\"\".bmp\",0,A01,A,1,10.13,0.00,0.9700,1,113,", 0), 0u) << first;
  EXPECT_EQ(first.substr(first.size() - 12), ",edge|merged");
  EXPECT_EQ(second.back(), ',');  // no flags
  // The data line has one comma more than the header, the one inside the quoted file name;
  // otherwise the columns match.
  EXPECT_EQ(std::count(header.begin(), header.end(), ','), std::count(second.begin(), second.end(), ',') - 1);

  const std::string tsv = ms::formatTable(m, ms::TableFormat::kTsv);
  EXPECT_EQ(tsv.rfind("image\tgrid\twell\t", 0), 0u);
  EXPECT_NE(tsv.find("\ndir/a,\"b\".bmp\t0\tA01\tA\t1\t10.13\t"), std::string::npos);

  const std::string json = ms::formatTable(m, ms::TableFormat::kJson);
  EXPECT_NE(json.find("\"image\": \"dir/a,\\\"b\\\".bmp\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"polarity\": \"dark\""), std::string::npos);
  EXPECT_NE(json.find("\"presence_threshold\": 0.5000"), std::string::npos);
  EXPECT_NE(json.find("\"present\": 1, \"median_area\": 113.0"), std::string::npos) << json;
  EXPECT_NE(json.find("\"well\": \"A02\""), std::string::npos);
  EXPECT_NE(json.find("\"present\": false"), std::string::npos);
  EXPECT_NE(json.find("\"flags\": \"edge|merged\""), std::string::npos);
  EXPECT_EQ(json.back(), '\n');
}

TEST(MeasureGeometry, ContourLengthOfDiscsAndSquares) {
  // The boundary runs through the midpoints between pixel centres: a 5 x 5
  // square gives four sides of 4 and a half-diagonal at each corner; a
  // digital disc's outline, in steps of
  // 0 and 45 degrees, is a few per cent longer than its circle (the
  // measurement corrects that by Kulpa's factor 0.948).
  std::vector<unsigned char> square(10 * 10, 0);
  for (int y = 2; y < 7; ++y)
    for (int x = 2; x < 7; ++x) square[y * 10 + x] = 1;
  EXPECT_NEAR(ms::contourLength(square.data(), 10, 10), 4 * 4 + 4 * std::sqrt(0.5), 1e-9);
  for (double radius : {4.0, 9.0, 20.0}) {
    // Leaves an empty border of one pixel around the disc: radius 4 gives 11 pixels with the
    // centre at 5, and the disc covers 1 to 9.
    const int n = static_cast<int>(2 * radius + 3);
    std::vector<unsigned char> mask(n * n);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const double dx = x - n / 2, dy = y - n / 2;
        mask[y * n + x] = dx * dx + dy * dy <= radius * radius;
      }
    const double length = ms::contourLength(mask.data(), n, n), circle = 2 * M_PI * radius;
    // The raw length must exceed the circle, and the corrected one must come within 5 per cent of
    // it, at small and large radii alike.
    EXPECT_GT(length, circle) << radius;
    EXPECT_NEAR(0.948 * length, circle, 0.05 * circle) << radius;
  }
}

}  // namespace
