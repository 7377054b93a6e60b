// Per-well measurement of the real pictures against the published
// measurements of the same pictures (label real).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/plate_readings.h"
#include "velmstructs/measure.h"

namespace {

namespace ms = Velmstructs::Measure;
using Velmstructs::Image;

// Measures real plate pictures and holds the results against published colony tables and against
// an order of shades read by eye. The fixture skips its tests when the pictures are absent;
// otherwise measureFile looks up the grid recorded for a picture, loads the picture and passes
// both to measured. For the colony plates, agreement then pairs wells with table entries by row
// and column and condenses them into three figures. The dye plate is judged directly from the
// colour values of its wells.
ms::PlateMeasurement measured(const Image& image, const Velmstructs::GridCoord& grid) {
  ms::PlateMeasurement m;
  const Velmstructs::Status s = ms::measurePlate(image, &grid, 1, ms::MeasureOptions(), &m);
  EXPECT_TRUE(s.isOk()) << s.reason();
  return m;
}

struct Agreement {
  double r = 0, slope = 0, presence = 0;
};

// Pearson's r and the slope of ours on theirs over the published colonies,
// and the share of positions where the present call matches the table.
Agreement agreement(const ms::PlateMeasurement& m, const std::map<std::pair<int, int>, double>& published) {
  std::vector<double> x, y;
  int agree = 0, n = 0;
  for (const ms::WellMeasurement& w : m.wells) {
    // Turns a row name into a number from 1, as the tables use: "C" gives 3 and "AF" gives 26 + 6
    // = 32. The first of two letters is not looked at, so this holds up to "AZ".
    const int row =
        static_cast<int>(w.rowName.size() == 1 ? w.rowName[0] - 'A' + 1 : 26 + w.rowName[1] - 'A' + 1);
    // A position the table lacks counts as size 0, meaning no colony, so a present call there
    // lowers the share.
    const auto it = published.find({row, w.column});
    const double theirs = it == published.end() ? 0 : it->second;
    ++n;
    agree += (theirs > 0) == w.present;
    if (theirs > 0) {
      x.push_back(theirs);
      y.push_back(w.area);
    }
  }
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < x.size(); ++i) mx += x[i], my += y[i];
  // With no published colony this is 0 / 0; the resulting NaN fails the comparisons in the test.
  mx /= x.size();
  my /= y.size();
  double sxx = 0, syy = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
    sxy += (x[i] - mx) * (y[i] - my);
  }
  return {sxy / std::sqrt(sxx * syy), sxy / sxx, static_cast<double>(agree) / n};
}

class RealPlates : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = WELLGRID_PLATES_DIR;
    // The readings file stands for the whole folder; skipping here keeps the test body from
    // running.
    if (!std::ifstream(dir_ + "/plates_readings.csv")) GTEST_SKIP() << "no real pictures at " << dir_;
  }
  ms::PlateMeasurement measureFile(const std::string& file) {
    for (const wellgrid_autofit_eval::ReadingGrid& g : wellgrid_autofit_eval::loadReadings(dir_))
      if (g.file == file) {
        Image image;
        EXPECT_TRUE(image.readBmp((dir_ + "/" + file).c_str()).isOk());
        return measured(image, wellgrid_autofit_eval::truthRecord(g));
      }
    // Reached only when no reading names the file; the empty result lets the caller go on after
    // the recorded failure.
    ADD_FAILURE() << "no reading for " << file;
    return {};
  }
  std::string dir_;
};

TEST_F(RealPlates, ColonyAreasAndPresenceAgreeWithThePublishedTables) {
  std::map<std::pair<int, int>, double> scanTable, photoTable;
  {
    std::ifstream in(dir_ + "/colonies1536_pyphe_scan_truth.csv");
    std::string line;
    // Drops the heading line, which std::stoi could not parse.
    std::getline(in, line);
    while (std::getline(in, line)) {
      const std::vector<std::string> f = wellgrid_autofit_eval::splitCsv(line);
      scanTable[{std::stoi(f[0]), std::stoi(f[1])}] = std::stod(f[4]);
    }
  }
  {
    std::ifstream in(dir_ + "/colonies1536_gitter_photo_truth.dat");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream s(line);
      int r, c;
      double size;
      if (s >> r >> c >> size) photoTable[{r, c}] = size;
    }
  }
  // Lines that do not parse or that repeat a position would shrink a table unnoticed, so the sizes
  // are checked before any statistic is trusted.
  ASSERT_EQ(scanTable.size(), 1514u);
  ASSERT_EQ(photoTable.size(), 1536u);
  const ms::PlateMeasurement scan = measureFile("colonies1536_pyphe_scan.bmp");
  EXPECT_EQ(scan.polarity, ms::Polarity::kDarkOnLight);
  const Agreement a = agreement(scan, scanTable);
  EXPECT_GE(a.r, 0.95);
  EXPECT_NEAR(a.slope, 1, 0.15);  // both count pixels of this picture
  EXPECT_GE(a.presence, 0.99);
  const ms::PlateMeasurement photo = measureFile("colonies1536_gitter_photo.bmp");
  EXPECT_EQ(photo.polarity, ms::Polarity::kLightOnDark);
  const Agreement b = agreement(photo, photoTable);
  EXPECT_GE(b.r, 0.95);
  // Areas scale with the square of lengths: 0.64 * 0.64 = 0.4096, so slopes from about 0.31 to
  // 0.51 pass.
  EXPECT_NEAR(b.slope, 0.64 * 0.64, 0.1);  // the table was measured on the picture at 1/0.64 the size
  EXPECT_GE(b.presence, 0.99);
}

TEST_F(RealPlates, YellowDyeRowsSeparateFromEmptyRowsAndOrderByShade) {
  const ms::PlateMeasurement m = measureFile("well96_ot2_yellow.bmp");
  ASSERT_EQ(m.wells.size(), 96u);
  double dyedLeast = 1e9, emptyMost = -1e9;
  std::map<std::string, double> hue;
  for (const ms::WellMeasurement& w : m.wells) {
    hue[w.well] = w.hue;
    // Compares as text, which picks rows A to C only while row names have one letter; "AA" would
    // pass too.
    if (w.rowName <= "C") {
      dyedLeast = std::min(dyedLeast, w.labB);
      EXPECT_TRUE(w.present) << w.well;
    } else {
      emptyMost = std::max(emptyMost, w.labB);
      EXPECT_FALSE(w.present) << w.well;  // the empty wells' own grey discs are not spots
    }
  }
  EXPECT_GT(dyedLeast, emptyMost + 10);  // CIELAB b*: yellowness
  // Read by eye, from the most orange to the most greenish yellow.
  const char* byEye[] = {"A10", "A12", "A06", "A07", "A01", "A03", "A05", "A02"};
  const int n = 8;
  std::vector<std::pair<double, int>> order;
  // Pairs each hue with its place in the eye's order, so sorting by hue leaves the eye ranks in
  // .second. A name missing from the map would quietly enter with hue 0.
  for (int i = 0; i < n; ++i) order.push_back({hue[byEye[i]], i});
  std::sort(order.begin(), order.end());
  double d2 = 0;
  for (int rank = 0; rank < n; ++rank) d2 += (rank - order[rank].second) * (rank - order[rank].second);
  // Spearman's formula for ranks without ties. With n = 8 the divisor is 504: one swap of
  // neighbours gives d2 = 2 and 0.976, and d2 = 8 still passes with 0.905.
  const double spearman = 1 - 6 * d2 / (n * (n * n - 1.0));
  EXPECT_GE(spearman, 0.9);
}

}  // namespace
