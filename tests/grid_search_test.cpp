// The randomised grid search: where it lands, how it draws, how it ends.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/random_stubs.h"
#include "support/synthetic_plate.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::GridCoord;
using Velmstructs::Image;
using Velmstructs::RandomStream;
using Velmstructs::SearchOptions;
using Velmstructs::SearchOutcome;
using Velmstructs::SearchReport;

// A reproducible source for tests (glibc's rand would tie results to the C library).
using wellgrid_testing::lcgStream;

struct Plate {
  wellgrid_testing::PlateLayout layout;
  Image image;
  std::unique_ptr<double[]> map;
};

// A square 10 x 10 plate: with as many rows as columns the search's pitch
// and the score's well spacing differ only by the factor (n - 1) / n. The
// corners, one pitch beyond the last wells, lie inside the picture, as the
// search's bounds test requires.
std::unique_ptr<Plate> squarePlate(double noise, double spotDiameter = 11) {
  auto p = std::make_unique<Plate>();
  p->layout.width = 240;
  p->layout.height = 240;
  p->layout.rows = 10;
  p->layout.cols = 10;
  p->layout.originX = 20;
  p->layout.originY = 20;
  p->layout.colStepX = 20;
  p->layout.rowStepY = 20;
  p->layout.spotDiameter = spotDiameter;
  p->layout.noise = noise;
  wellgrid_testing::drawPlate(p->layout, p->image);
  p->map.reset(p->image.makecolorLinearityMap());
  return p;
}

GridCoord shifted(const Plate& p, double dx, double dy) {
  GridCoord g = wellgrid_testing::truthRecord(p.layout);
  const double fx = dx / p.layout.width, fy = dy / p.layout.height;
  g.originX += fx;
  g.colCornerX += fx;
  g.rowCornerX += fx;
  g.originY += fy;
  g.colCornerY += fy;
  g.rowCornerY += fy;
  return g;
}

// Largest distance in pixels between the wells of `g` and the true wells.
double worstWellError(const Plate& p, const GridCoord& g) {
  double worst = 0;
  for (int r = 0; r < g.rows; ++r) {
    for (int c = 0; c < g.cols; ++c) {
      const Velmstructs::PixelPoint centre =
          Velmstructs::wellCentre(g, c, r, p.layout.width, p.layout.height);
      const double x = centre.x, y = centre.y;
      double tx, ty;
      wellgrid_testing::wellCentre(p.layout, c, r, &tx, &ty);
      worst = std::max(worst, std::hypot(x - tx, y - ty));
    }
  }
  return worst;
}

std::string searchTrace(Plate& p, GridCoord* g, RandomStream& random, SearchOptions options,
                        SearchReport* report = nullptr) {
  FILE* trace = std::tmpfile();
  options.trace = trace;
  SearchReport r = Velmstructs::searchGrid(p.image, g, p.map.get(), random, options);
  if (report) *report = r;
  std::string text(static_cast<std::size_t>(std::ftell(trace)), '\0');
  std::rewind(trace);
  if (!text.empty()) {
    EXPECT_EQ(std::fread(&text[0], 1, text.size(), trace), text.size());
  }
  std::fclose(trace);
  return text;
}

std::vector<int> passNumbers(const std::string& trace) {
  std::vector<int> passes;
  std::istringstream lines(trace);
  std::string line;
  while (std::getline(lines, line)) passes.push_back(std::atoi(line.c_str()));
  return passes;
}

TEST(GridSearch, RefinesAnOffsetStartOntoTheWellsAndRepeatsExactly) {
  auto p = squarePlate(8);
  GridCoord first = shifted(*p, 3, -2);
  ASSERT_GT(worstWellError(*p, first), 3.5);  // about a sixth of the pitch
  GridCoord second = first;
  RandomStream a = lcgStream(7), b = lcgStream(7);
  const std::string traceA = searchTrace(*p, &first, a, SearchOptions());
  const std::string traceB = searchTrace(*p, &second, b, SearchOptions());
  // The search keeps its own pitch convention, so it does not land on the
  // exact centres; it stays on the right wells.
  EXPECT_LT(worstWellError(*p, first), 5.0);
  EXPECT_EQ(traceA, traceB);
  EXPECT_EQ(0, std::memcmp(&first, &second, sizeof first));
  // Progress lines: "PASS:\tSCORE" with six decimals, passes rising within the budget.
  std::vector<int> passes = passNumbers(traceA);
  ASSERT_FALSE(passes.empty());
  for (std::size_t i = 1; i < passes.size(); ++i) EXPECT_LT(passes[i - 1], passes[i]);
  EXPECT_LE(passes.back(), 3000);
  EXPECT_NE(traceA.find(":\t"), std::string::npos);
  EXPECT_EQ(traceA.substr(traceA.find('.') + 7, 1), "\n");
}

TEST(GridSearch, ASourceOfZerosShiftsAlongTheColumnEdgeAndDrawsThreeNumbersAPass) {
  auto p = squarePlate(8);
  GridCoord g = shifted(*p, -10, 0);  // one shift (a search pitch, 200 / 9 pixels) fits, two do not
  RandomStream zeros = wellgrid_testing::constantStream(0);
  SearchOptions options;
  options.budget = 300;
  options.maxRejectedRun = 1000;
  SearchReport report;
  const std::string trace = searchTrace(*p, &g, zeros, options, &report);
  // Every pass shifts the current placement by one column step (draws: kind,
  // shift, acceptance). While luck holds (passes 1 to 49) a candidate is
  // accepted only when it is not better: the first shift scores above 0 and
  // is refused 49 times, then accepted at pass 50. The next shift leaves the
  // picture, and the run of rejected passes (two draws each) ends the search.
  EXPECT_EQ(report.scoredPasses, 50);
  EXPECT_EQ(report.outcome, SearchOutcome::kStoppedRejected);
  EXPECT_EQ(passNumbers(trace), std::vector<int>({50}));
  EXPECT_EQ(zeros.consumed(), 50 * 3 + 1000 * 2);
}

TEST(GridSearch, AScoreFloorAbove2000EndsTheSearch250PassesLater) {
  auto p = squarePlate(8);
  GridCoord g = shifted(*p, 3, 3);
  RandomStream random = lcgStream(3);
  SearchReport report;
  const std::string trace = searchTrace(*p, &g, random, SearchOptions(), &report);
  int firstHigh = 0;
  std::istringstream lines(trace);
  std::string line;
  while (!firstHigh && std::getline(lines, line))
    if (std::atof(line.substr(line.find('\t') + 1).c_str()) >= 2001) firstHigh = std::atoi(line.c_str());
  ASSERT_GT(firstHigh, 0) << trace;
  ASSERT_LT(firstHigh + 1, 2750);
  EXPECT_EQ(report.scoredPasses, firstHigh + 251);
  EXPECT_LE(passNumbers(trace).back(), firstHigh + 251);
}

TEST(GridSearch, WritesTheRowCornerDerivedFromTheWrittenCorners) {
  auto p = squarePlate(8);
  GridCoord g = shifted(*p, 2, 2);
  g.rowCornerX = 0.99;  // never read
  g.rowCornerY = 0.01;
  GridCoord h = shifted(*p, 2, 2);
  RandomStream a = lcgStream(11), b = lcgStream(11);
  SearchOptions options;
  options.budget = 400;
  searchTrace(*p, &g, a, options);
  searchTrace(*p, &h, b, options);
  EXPECT_EQ(0, std::memcmp(&g, &h, sizeof g));
  const double W = 240, H = 240;
  const double ox = W * g.originX, oy = H * g.originY, cx = W * g.colCornerX, cy = H * g.colCornerY;
  EXPECT_NEAR(W * g.rowCornerX, ox - (cy - oy) * 9 / 9, 1e-9);
  EXPECT_NEAR(H * g.rowCornerY, 9 * (cx - ox) / 9 + oy, 1e-9);
}

TEST(GridSearch, RecordsThatCannotBeSearchedAreLeftUnchanged) {
  auto p = squarePlate(8);
  struct Case {
    const char* name;
    void (*spoil)(GridCoord&);
    const char* reason;
  };
  const Case cases[] = {
      {"one column", [](GridCoord& g) { g.cols = 1; }, "columns"},
      {"no rows", [](GridCoord& g) { g.rows = 0; }, "rows"},
      {"negative columns", [](GridCoord& g) { g.cols = -4; }, "columns"},
      {"huge", [](GridCoord& g) { g.rows = g.cols = 100000; }, "more wells"},
      {"corner on origin",
       [](GridCoord& g) {
         g.colCornerX = g.originX;
         g.colCornerY = g.originY;
       },
       "origin"},
      {"not a number", [](GridCoord& g) { g.originX = std::nan(""); }, "finite"},
      {"infinite", [](GridCoord& g) { g.colCornerY = INFINITY; }, "finite"},
      {"overflows in pixels", [](GridCoord& g) { g.originX = 1e308; }, "too far outside"},
      {"spot ratio 0", [](GridCoord& g) { g.spotRatio = 0; }, "spot ratio"},
      {"spot ratio 2", [](GridCoord& g) { g.spotRatio = 2; }, "spot ratio"},
      {"spot ratio nan", [](GridCoord& g) { g.spotRatio = std::nan(""); }, "spot ratio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GridCoord g = shifted(*p, 2, 2);
    c.spoil(g);
    const GridCoord before = g;
    RandomStream random = lcgStream(1);
    SearchReport report;
    EXPECT_EQ(searchTrace(*p, &g, random, SearchOptions(), &report), "");
    EXPECT_EQ(report.outcome, SearchOutcome::kNotSearchable);
    EXPECT_NE(report.reason.find(c.reason), std::string::npos) << report.reason;
    EXPECT_EQ(0, std::memcmp(&g, &before, sizeof g));
    EXPECT_EQ(random.consumed(), 0);
  }
}

TEST(GridSearch, AGridThatCannotLieInsideThePictureEndsTheSearch) {
  auto p = squarePlate(8);
  GridCoord g = wellgrid_testing::truthRecord(p->layout);
  g.colCornerX = 3.0;  // three picture widths long: every candidate leaves the picture
  RandomStream random = lcgStream(5);
  SearchOptions options;
  options.budget = 200;  // no restarts, which would make the moves ever larger
  options.maxRejectedRun = 20000;
  SearchReport report;
  EXPECT_EQ(searchTrace(*p, &g, random, options, &report), "");
  EXPECT_EQ(report.outcome, SearchOutcome::kStoppedRejected);
  EXPECT_EQ(report.scoredPasses, 0);
  EXPECT_NEAR(g.colCornerX, 3.0, 1e-12);  // the input placement, multiplied out and back
}

TEST(GridSearch, FindGridDrawsFromTheCLibraryRand) {
  auto p = squarePlate(8);
  GridCoord viaFindGrid = shifted(*p, 2, -1), viaStream = viaFindGrid;
  std::srand(99);
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  p->image.findGrid(&viaFindGrid, p->map.get());
  std::fflush(stdout);
  const std::string printed = testing::internal::GetCapturedStdout();
  const int after = std::rand();
  std::srand(99);
  RandomStream random;
  const std::string trace = searchTrace(*p, &viaStream, random, SearchOptions());
  EXPECT_EQ(printed, trace);
  EXPECT_EQ(0, std::memcmp(&viaFindGrid, &viaStream, sizeof viaStream));
  EXPECT_EQ(std::rand(), after);  // both consumed the same count of numbers
}

}  // namespace
