// The colour-axis model of a plate and its per-well report.
//
// The library replays a recording of the first well walk instead of walking
// the wells again; literalPCAfind (tests/reference/literal_colour_axis.h) is the analysis walked literally,
// 105 walks with every pixel read anew, and the report must match it byte
// for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "colour_axis_internal.h"
#include "reference/literal_colour_axis.h"
#include "support/synthetic_plate.h"
#include "support/test_output.h"
#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::GridCoord;
using Velmstructs::Image;
using Velmstructs::ScopeCursor;
using wellgrid_testing::captureStdout;
using wellgrid_testing::captureStream;
using wellgrid_testing::PlateLayout;

// ---------------------------------------------------------------------------

struct Outputs {
  std::string report, out;
};

Outputs runLibrary(Image& image, GridCoord g, const char* prefix = "plate\t") {
  Outputs run;
  run.out =
      captureStdout([&] { run.report = captureStream([&](FILE* s) { image.PCAfind(s, prefix, &g); }); });
  return run;
}

Outputs runLiteral(Image& image, GridCoord g, const char* prefix = "plate\t") {
  Outputs run;
  run.out = captureStdout([&] {
    run.report = captureStream([&](FILE* s) { wellgrid_reference::literalPCAfind(image, s, prefix, g); });
  });
  return run;
}

struct Line {
  std::string label;
  double v[10];
};

std::vector<Line> parse(const std::string& report, const std::string& prefix) {
  std::vector<Line> lines;
  std::istringstream in(report);
  std::string text;
  while (std::getline(in, text)) {
    EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
    Line line;
    const char* p = text.c_str() + prefix.size();
    const char* tab = std::strchr(std::strchr(p, '\t') + 1, '\t');
    line.label.assign(p, tab);
    char* next = const_cast<char*>(tab);
    for (double& v : line.v) v = std::strtod(next, &next);
    lines.push_back(line);
  }
  return lines;
}

long wellPixels(GridCoord g, int width, int height) {
  ScopeCursor cursor;
  int p[2];
  double d;
  long n = 0;
  g.initScope(cursor.data(), width, height);
  while (g.getNextPt(cursor.data(), p, &d)) ++n;
  return n;
}

PlateLayout spottedPlate() {
  PlateLayout layout;  // 8 x 12 wells, pitch 28, spots 16 px across, on 400 x 300
  layout.noise = 12;
  layout.empty.assign(96, false);
  for (int i : {0, 5, 17, 30, 47, 58, 71, 84, 95}) layout.empty[i] = true;
  return layout;
}

TEST(PCAfind, FindsEverySpottedWellAndItsCentre) {
  const PlateLayout layout = spottedPlate();
  Image image;
  wellgrid_testing::drawPlate(layout, image);
  const GridCoord g = wellgrid_testing::truthRecord(layout);
  const Outputs run = runLibrary(image, g);
  EXPECT_EQ(run.out, "Alive!\n");
  const std::vector<Line> lines = parse(run.report, "plate\t");
  ASSERT_EQ(lines.size(), 96u);
  double lowestSpotted = 1, highestEmpty = 0;
  for (int i = 0; i < 96; ++i) {
    const int r = i / 12, c = i % 12;
    const Line& line = lines[i];
    EXPECT_EQ(line.label, std::string(1, static_cast<char>('H' - r)) + "\t" + std::to_string(c + 1));
    if (layout.empty[i]) {
      highestEmpty = std::max(highestEmpty, line.v[0]);
      continue;
    }
    lowestSpotted = std::min(lowestSpotted, line.v[0]);
    double cx, cy;
    wellgrid_testing::wellCentre(layout, c, r, &cx, &cy);
    EXPECT_NEAR(line.v[8], cx, 1.0) << line.label;
    EXPECT_NEAR(line.v[9], cy, 1.0) << line.label;
    EXPECT_GT(line.v[4], 3.0) << line.label;  // spots stand several background deviations high
  }
  // A spot of diameter 16 fills about 60% of a disc of radius 10.
  EXPECT_GT(lowestSpotted, 0.4);
  EXPECT_LT(highestEmpty, 0.1);
  EXPECT_GT(lowestSpotted, 4 * highestEmpty);
}

TEST(PCAfind, LinesComeInWalkOrderWithThePrefixUnchanged) {
  const PlateLayout layout = spottedPlate();
  Image image;
  wellgrid_testing::drawPlate(layout, image);
  const Outputs run = runLibrary(image, wellgrid_testing::truthRecord(layout), "run 7:");
  std::vector<std::string> lines;
  std::istringstream in(run.report);
  for (std::string text; std::getline(in, text);) lines.push_back(text);
  ASSERT_EQ(lines.size(), 96u);
  EXPECT_EQ(lines[0].substr(0, 10), "run 7:H\t1\t");
  EXPECT_EQ(lines[11].substr(0, 11), "run 7:H\t12\t");
  EXPECT_EQ(lines[12].substr(0, 10), "run 7:G\t1\t");
  EXPECT_EQ(lines[95].substr(0, 11), "run 7:A\t12\t");
}

TEST(PCAfind, PlateOfOneColourReportsZerosEverywhere) {
  PlateLayout layout;
  layout.rows = 3;
  layout.cols = 4;
  layout.spot[0] = layout.background[0];
  layout.spot[1] = layout.background[1];
  layout.spot[2] = layout.background[2];
  Image image;
  wellgrid_testing::drawPlate(layout, image);
  const Outputs run = runLibrary(image, wellgrid_testing::truthRecord(layout), "");
  EXPECT_EQ(run.out, "Alive!\n");
  const std::string zeros =
      "\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t0.000000\t0."
      "000000\n";
  std::string expected;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c)
      expected += std::string(1, static_cast<char>('C' - r)) + "\t" + std::to_string(c + 1) + zeros;
  EXPECT_EQ(run.report, expected);
}

// Byte-for-byte agreement with the literal walks, on plates that reach the
// corners of the behaviour: clipped and missing wells, merged wells, discs
// that overlap so much that the recording gives way to walking again.
TEST(PCAfind, ReportMatchesTheLiteralWalks) {
  struct Case {
    const char* name;
    PlateLayout layout;
    GridCoord grid;
  };
  std::vector<Case> cases;
  {
    const PlateLayout layout = spottedPlate();
    cases.push_back({"spotted 96-well plate", layout, wellgrid_testing::truthRecord(layout)});
  }
  {
    PlateLayout layout = spottedPlate();
    layout.originX = -30;  // two columns left of the picture, one cut
    layout.originY = 230;  // rows beyond the top
    layout.colStepY = 3;
    cases.push_back({"plate off the picture's edges", layout, wellgrid_testing::truthRecord(layout)});
  }
  {
    PlateLayout layout;
    layout.rows = 5;
    layout.cols = 1;
    layout.noise = 20;
    layout.spotDiameter = 20;
    cases.push_back({"one column: wells merge", layout, wellgrid_testing::truthRecord(layout)});
  }
  {
    PlateLayout layout;
    layout.width = 90;
    layout.height = 70;
    layout.rows = 4;
    layout.cols = 5;
    layout.originX = layout.originY = 10;
    layout.colStepX = layout.rowStepY = 16;
    layout.spotDiameter = 8;
    layout.noise = 30;
    GridCoord g = wellgrid_testing::truthRecord(layout);
    g.spotRatio = -4;  // discs 1.5 pitches wide: every pixel is walked several times
    cases.push_back({"overlapping discs", layout, g});
    EXPECT_GT(wellPixels(g, 90, 70), 2L * 90 * 70);
  }
  {
    // A strip 12 px wide holding one column; of the gap columns only the
    // right one reaches into it, so all its gaps come one after the other
    // with the same column and are summed as one.
    PlateLayout layout;
    layout.width = 12;
    layout.height = 180;
    layout.rows = 4;
    layout.cols = 1;
    layout.originX = 2;
    layout.originY = 20;
    layout.colStepX = layout.rowStepY = 40;
    layout.spotDiameter = 32;
    layout.noise = 25;
    cases.push_back({"gaps merge in a strip", layout, wellgrid_testing::truthRecord(layout)});
  }
  {
    PlateLayout layout = spottedPlate();
    layout.background[0] = 250;  // spots darker than the background on one channel
    layout.noise = 0;
    cases.push_back({"noise-free plate", layout, wellgrid_testing::truthRecord(layout)});
  }
  for (const Case& c : cases) {
    Image image;
    wellgrid_testing::drawPlate(c.layout, image);
    const Outputs library = runLibrary(image, c.grid), reference = runLiteral(image, c.grid);
    EXPECT_EQ(library.out, "Alive!\n") << c.name;
    EXPECT_EQ(reference.out, "Alive!\n") << c.name;
    EXPECT_FALSE(library.report.empty()) << c.name;
    EXPECT_EQ(library.report, reference.report) << c.name;
  }
}

// Wherever the recording of the first walk gives way to walking again (at
// once, after one pixel, in the middle of a well, just before the end, or
// not at all), the report is that of the literal walks.
TEST(PCAfind, ReportIsTheSameWhereverTheRecordingStops) {
  struct Case {
    const char* name;
    PlateLayout layout;
  };
  PlateLayout clipped = spottedPlate();
  clipped.originX = -30;
  clipped.originY = 230;
  clipped.colStepY = 3;
  const Case cases[] = {{"spotted 96-well plate", spottedPlate()},
                        {"plate off the picture's edges", clipped}};
  for (const Case& c : cases) {
    Image image;
    wellgrid_testing::drawPlate(c.layout, image);
    const GridCoord g = wellgrid_testing::truthRecord(c.layout);
    const Outputs reference = runLiteral(image, g);
    const long long pixels = wellPixels(g, image.width, image.height);
    for (long long limit : {0LL, 1LL, pixels / 2 + 7, pixels - 1, pixels, -1LL}) {
      const std::vector<Velmstructs::WellValues> wells =
          Velmstructs::detail::colourAxisWellsRecorded(image, g, limit);
      const std::string report = captureStream([&](FILE* s) {
        for (const Velmstructs::WellValues& v : wells) Velmstructs::printWellValues(s, "plate\t", g, v);
      });
      EXPECT_EQ(report, reference.report) << c.name << ", recording limit " << limit;
    }
  }
}

TEST(PCAfind, OneColumnReportsMergedWellsAsOne) {
  PlateLayout layout;
  layout.rows = 5;
  layout.cols = 1;
  layout.noise = 20;
  Image image;
  wellgrid_testing::drawPlate(layout, image);
  const Outputs run = runLibrary(image, wellgrid_testing::truthRecord(layout), "");
  const std::vector<Line> lines = parse(run.report, "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].label, "E\t1");
  // The centroid is that of the first well's record.
  EXPECT_NEAR(lines[0].v[8], 40, 1.0);
  EXPECT_NEAR(lines[0].v[9], 40, 1.0);
}

TEST(PCAfind, MatchesTheLiteralWalksOnAPhotograph) {
  const std::string path = std::string(WELLGRID_PLATES_DIR) + "/well96_ot2_yellow.bmp";
  Image image;
  if (!image.readBmp(path.c_str())) GTEST_SKIP() << path << " is not available";
  // Wells in file rows (bottom row first): H1 at (298, 127), A1 at (294, 585),
  // A12 at (1018, 591). Rows A to C hold dye, D to H are empty. The grid
  // takes real rows E, D, C, B and columns 1 to 3.
  const double colX = (1018.0 - 294) / 11, colY = (591.0 - 585) / 11;
  const double rowX = (294.0 - 298) / 7, rowY = (585.0 - 127) / 7;
  const double ox = 298 + 3 * rowX, oy = 127 + 3 * rowY;
  const GridCoord g =
      wellgrid_testing::pixelGrid(image.width, image.height, 4, 3, ox, oy, colX, colY, rowX, rowY, 0.55);
  const Outputs library = runLibrary(image, g), reference = runLiteral(image, g);
  EXPECT_EQ(library.report, reference.report);
  const std::vector<Line> lines = parse(library.report, "plate\t");
  ASSERT_EQ(lines.size(), 12u);
  // The model takes spots to be lighter than the background along the colour
  // axis. The dye is darker than the bare wells, so the dyed wells (grid rows
  // 2 and 3) show next to no spot, while the bright rims of the bare wells
  // give them some.
  double mostDyed = 0, leastBare = 1;
  for (int i = 0; i < 12; ++i) {
    if (i < 6) {
      leastBare = std::min(leastBare, lines[i].v[0]);
    } else {
      mostDyed = std::max(mostDyed, lines[i].v[0]);
    }
  }
  EXPECT_LT(mostDyed, leastBare / 4);
}

TEST(PCAfind, GridsThatCannotBeWalkedPrintAliveAndNoLines) {
  Image image;
  wellgrid_testing::drawPlate(spottedPlate(), image);
  GridCoord base = wellgrid_testing::truthRecord(spottedPlate());
  GridCoord cases[4] = {base, base, base, base};
  cases[0].rows = 0;
  cases[1].cols = -2;
  cases[2].rows = cases[2].cols = 2147483647;
  cases[3].spotRatio = 3;
  for (const GridCoord& g : cases) {
    const Outputs run = runLibrary(image, g);
    EXPECT_EQ(run.out, "Alive!\n");
    EXPECT_EQ(run.report, "");
  }
}

TEST(PCAfind, CheckedFormRefusesWhatCannotBeAnalysed) {
  Image image;
  wellgrid_testing::drawPlate(spottedPlate(), image);
  GridCoord g = wellgrid_testing::truthRecord(spottedPlate());
  g.rows = 100000;
  std::string report;
  Velmstructs::Status status;
  const std::string out = captureStdout(
      [&] { report = captureStream([&](FILE* s) { status = image.printWellReport(s, "x", g); }); });
  EXPECT_FALSE(status.isOk());
  EXPECT_NE(status.reason().find("more wells"), std::string::npos) << status.reason();
  EXPECT_EQ(report, "");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(image.printWellReport(nullptr, "x", wellgrid_testing::truthRecord(spottedPlate())).isOk());

  g.rows = 8;
  Outputs checked;
  checked.out = captureStdout([&] {
    checked.report = captureStream([&](FILE* s) { status = image.printWellReport(s, "plate\t", g); });
  });
  EXPECT_TRUE(status.isOk()) << status.reason();
  const Outputs plain = runLibrary(image, g);
  EXPECT_EQ(checked.report, plain.report);
  EXPECT_EQ(checked.out, "Alive!\n");
}

// --- the records -------------------------------------------------------------

TEST(ColourAxisWells, RecordsFormattedAreTheReportAndPrintNothing) {
  Image image;
  wellgrid_testing::drawPlate(spottedPlate(), image);
  const GridCoord g = wellgrid_testing::truthRecord(spottedPlate());
  std::vector<Velmstructs::WellValues> wells;
  const std::string out = captureStdout([&] { wells = Velmstructs::colourAxisWells(image, g); });
  EXPECT_EQ(out, "");
  ASSERT_EQ(wells.size(), static_cast<std::size_t>(g.rows * g.cols));
  const std::string formatted = captureStream([&](FILE* s) {
    for (const Velmstructs::WellValues& v : wells) Velmstructs::printWellValues(s, "plate\t", g, v);
  });
  EXPECT_EQ(formatted, runLibrary(image, g).report);
  // Walk order: row index 0 first, columns rising.
  EXPECT_EQ(wells[0].row, 0);
  EXPECT_EQ(wells[0].col, 0);
  EXPECT_EQ(wells[1].col, 1);
  EXPECT_EQ(wells.back().row, g.rows - 1);
  EXPECT_EQ(wells.back().col, g.cols - 1);
}

TEST(ColourAxisWells, CheckedFormRefusesWhatCannotBeWalkedAndKeepsTheRecords) {
  Image image;
  wellgrid_testing::drawPlate(spottedPlate(), image);
  GridCoord g = wellgrid_testing::truthRecord(spottedPlate());
  std::vector<Velmstructs::WellValues> wells(3);
  g.rows = 0;
  const Velmstructs::Status refused = Velmstructs::colourAxisWells(image, g, &wells);
  EXPECT_FALSE(refused.isOk());
  EXPECT_EQ(refused.reason(), "has 0 rows; at least 1 is needed");
  EXPECT_EQ(wells.size(), 3u);
  EXPECT_TRUE(Velmstructs::colourAxisWells(image, wellgrid_testing::truthRecord(spottedPlate()), &wells));
  EXPECT_EQ(wells.size(), 96u);
}

}  // namespace
