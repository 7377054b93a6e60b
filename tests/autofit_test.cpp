// The automatic grid finder: plates drawn in memory for each way a finder
// can fail (rotation, empty rows and columns, no visible plate edge, tight
// cropping, uneven lighting, coloured or dark spots), rough starts, the
// output convention, determinism, the quality verdicts and file, and the
// real plate pictures when they are present.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "autofit/autofit_internal.h"
#include "support/plate_readings.h"
#include "support/synthetic_plate.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/test_pictures.h"
#include "velmstructs/autofit.h"

namespace {

namespace af = Velmstructs::Autofit;
using wellgrid_testing::PlateLayout;

constexpr double kPi = 3.14159265358979323846;

struct Case {
  const char* name;
  int rows, cols;
  double pitch, degrees;
  int width, height;
  double spotRatio;
  std::vector<int> emptyRows, emptyCols;
  double noise;
  bool unevenLight;
  bool darkSpots;
  double centreX = -1, centreY = -1;  // plate centre; -1: the picture's centre
};

PlateLayout layoutOf(const Case& c) {
  const double cx = c.centreX >= 0 ? c.centreX : (c.width - 1) * 0.5;
  const double cy = c.centreY >= 0 ? c.centreY : (c.height - 1) * 0.5;
  PlateLayout s =
      wellgrid_testing::turnedPlate(c.width, c.height, c.rows, c.cols, c.pitch, c.degrees, cx, cy);
  s.spotDiameter = c.spotRatio * c.pitch;
  s.noise = c.noise;
  s.seed = 7;
  if (c.darkSpots) {
    const unsigned char bg[3] = {150, 205, 225}, spot[3] = {40, 60, 90};  // dark colonies on amber agar
    std::memcpy(s.background, bg, 3);
    std::memcpy(s.spot, spot, 3);
  }
  s.empty.assign(static_cast<std::size_t>(c.rows) * c.cols, false);
  for (int r : c.emptyRows)
    for (int k = 0; k < c.cols; ++k) s.empty[r * c.cols + k] = true;
  for (int k : c.emptyCols)
    for (int r = 0; r < c.rows; ++r) s.empty[r * c.cols + k] = true;
  return s;
}

void draw(const Case& c, Velmstructs::Image& image) {
  wellgrid_testing::drawPlate(layoutOf(c), image);
  if (!c.unevenLight) return;
  // Light falling off across the picture: from 1.3 down to 0.5 of itself.
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const double f = 1.3 - 0.8 * (0.6 * x / image.width + 0.4 * y / image.height);
      for (int k = 0; k < 3; ++k) {
        unsigned char& p = image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3 + k];
        p = static_cast<unsigned char>(std::min(255.0, p * f));
      }
    }
}

// Largest distance, in pitches, of a fitted well from the drawn one. The
// fitter numbers wells as the drawing does when the drawing's rows run
// toward increasing file y (up as seen), which all cases here do.
double worstError(const Velmstructs::GridCoord& fit, const PlateLayout& s, double pitch) {
  double worst = 0;
  for (int r = 0; r < s.rows; ++r)
    for (int c = 0; c < s.cols; ++c) {
      double tx, ty, x, y;
      wellgrid_testing::wellCentre(s, c, r, &tx, &ty);
      wellgrid_autofit_eval::wellPosition(fit, s.width, s.height, c, r, &x, &y);
      worst = std::max(worst, std::hypot(x - tx, y - ty) / pitch);
    }
  return worst;
}

const std::vector<Case>& failureModes() {
  static const std::vector<Case> cases = {
      {"rotated 12 degrees", 8, 12, 22, 12, 400, 340, 0.55, {}, {}, 4, false, false},
      {"384 rotated -15 degrees", 16, 24, 13, -15, 420, 340, 0.6, {}, {}, 4, false, false},
      {"whole empty rows and columns", 8, 12, 22, 2, 340, 250, 0.55, {2, 5}, {3, 8, 9}, 4, false, false},
      // The wells fill the picture: no plate edge and no margin to see.
      {"no plate edge visible", 8, 12, 24, 0, 288, 192, 0.55, {}, {}, 4, false, false},
      // The outer wells touch the picture's border.
      {"tight crop", 8, 12, 24, 1, 280, 184, 0.6, {}, {}, 4, false, false, 139.5, 91.5},
      {"uneven light and noise", 8, 12, 22, 5, 360, 280, 0.5, {}, {}, 30, true, false},
      {"1536 dark colonies on agar", 32, 48, 10, -3, 540, 380, 0.6, {}, {}, 10, true, true},
  };
  return cases;
}

TEST(AutofitFormat, ParsesRowsByColumns) {
  struct Row {
    const char* text;
    bool ok;
    int rows, cols;
  };
  const Row rows[] = {{"8x12", true, 8, 12}, {"32X48", true, 32, 48},   {"16x24", true, 16, 24},
                      {"8x", false, 0, 0},   {"x12", false, 0, 0},      {"8*12", false, 0, 0},
                      {"0x12", false, 0, 0}, {"-8x12", false, 0, 0},    {"8x12x3", false, 0, 0},
                      {"", false, 0, 0},     {"9999999x2", false, 0, 0}};
  for (const Row& r : rows) {
    af::PlateFormat f;
    EXPECT_EQ(af::parseFormat(r.text, &f), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(f.rows, r.rows) << r.text;
      EXPECT_EQ(f.cols, r.cols) << r.text;
    }
  }
}

TEST(AutofitSynthetic, FindsEveryWellFromTheFormatAlone) {
  for (const Case& c : failureModes()) {
    SCOPED_TRACE(c.name);
    Velmstructs::Image image;
    draw(c, image);
    af::FitResult fit;
    const Velmstructs::Status s = af::autoFit(image, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit);
    ASSERT_TRUE(s.isOk()) << s.reason();
    ASSERT_EQ(fit.grids.size(), 1u);
    EXPECT_LT(worstError(fit.grids[0], layoutOf(c), c.pitch), 0.1);
    EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
    EXPECT_EQ(fit.grids[0].rows, c.rows);
    EXPECT_EQ(fit.grids[0].cols, c.cols);
    EXPECT_NEAR(fit.grids[0].spotRatio, c.spotRatio, 0.12);
  }
}

// A photograph of more than 4 megapixels is fitted on a reduced copy; the
// grid comes back in the photograph's own pixels.
TEST(AutofitSynthetic, LargePhotographIsFittedInItsOwnPixels) {
  const Case c{"large photograph", 8, 12, 190, -3, 2600, 1800, 0.55, {}, {4}, 6, true, false};
  Velmstructs::Image image;
  draw(c, image);
  af::FitResult fit;
  ASSERT_TRUE(af::autoFit(image, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit).isOk());
  EXPECT_LT(worstError(fit.grids[0], layoutOf(c), c.pitch), 0.02);
  EXPECT_NEAR(fit.quality[0].pitch, c.pitch, 2);
  EXPECT_EQ(fit.width, c.width);
  const Velmstructs::GridCoord rough = wellgrid_autofit_eval::perturb(
      wellgrid_testing::truthRecord(layoutOf(c)), c.width, c.height, c.pitch, 0.5, 0.6, 0.8, 5, 1.03);
  ASSERT_TRUE(af::refineRobust(image, &rough, 1, &fit).isOk());
  EXPECT_LT(worstError(fit.grids[0], layoutOf(c), c.pitch), 0.02);
}

TEST(AutofitSynthetic, EmptyWellsAreReportedAbsent) {
  const Case& c = failureModes()[2];
  Velmstructs::Image image;
  draw(c, image);
  af::FitResult fit;
  ASSERT_TRUE(af::autoFit(image, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit).isOk());
  const PlateLayout s = layoutOf(c);
  const af::GridQuality& q = fit.quality[0];
  ASSERT_EQ(q.presence.size(), static_cast<std::size_t>(c.rows * c.cols));
  for (int k = 0; k < c.rows * c.cols; ++k) {
    if (s.empty[k])
      EXPECT_LT(q.presence[k], 0.5) << "well " << k;
    else
      EXPECT_GT(q.presence[k], 0.5) << "well " << k;
  }
}

// An outer row and an outer column without spots: on a plate that stands
// out from the table the fit keeps them on the plate; with nothing to tell
// the plate from its surroundings it says the placement is ambiguous.
TEST(AutofitSynthetic, EmptyOuterRowAndColumnOnAVisiblePlate) {
  Case c{"empty outer row and column", 8, 12, 22, 4, 380, 300, 0.55, {7}, {11}, 4, false, false};
  const PlateLayout s = layoutOf(c);
  Velmstructs::Image bare;
  draw(c, bare);
  Velmstructs::Image plate;
  draw(c, plate);
  const double det = s.colStepX * s.rowStepY - s.colStepY * s.rowStepX;
  for (int y = 0; y < plate.height; ++y)
    for (int x = 0; x < plate.width; ++x) {
      const double dx = x - s.originX, dy = y - s.originY;
      const double u = (dx * s.rowStepY - dy * s.rowStepX) / det,
                   v = (s.colStepX * dy - s.colStepY * dx) / det;
      if (u > -0.8 && u < c.cols - 0.2 && v > -0.8 && v < c.rows - 0.2) continue;
      unsigned char* p = plate.pixels + (static_cast<std::size_t>(y) * plate.width + x) * 3;
      p[0] = 25;  // a dark table around the plate
      p[1] = 20;
      p[2] = 18;
    }
  af::FitResult fit;
  ASSERT_TRUE(af::autoFit(plate, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit).isOk());
  EXPECT_LT(worstError(fit.grids[0], s, c.pitch), 0.1);
  EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
  ASSERT_TRUE(af::autoFit(bare, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit).isOk());
  EXPECT_FALSE(fit.quality[0].trusted)
      << fit.quality[0].placementMargin << " " << worstError(fit.grids[0], s, c.pitch);
  EXPECT_NE(fit.quality[0].verdict.find("placement ambiguous"), std::string::npos) << fit.quality[0].verdict;
}

// Moves a record by `shift` pitches along `direction` degrees, turns it by
// `degrees` and scales it about its centre.
Velmstructs::GridCoord roughStart(const Velmstructs::GridCoord& exact, const Case& c, double shift,
                                  double direction, double degrees, double scale) {
  const double a = direction * kPi / 180;
  return wellgrid_autofit_eval::perturb(exact, c.width, c.height, c.pitch, shift, std::cos(a), std::sin(a),
                                        degrees, scale);
}

TEST(AutofitRefine, ConvergesFromHalfAPitchAndFiveDegreesOff) {
  for (int index : {0, 2, 5}) {
    const Case& c = failureModes()[index];
    SCOPED_TRACE(c.name);
    Velmstructs::Image image;
    draw(c, image);
    const Velmstructs::GridCoord exact = wellgrid_testing::truthRecord(layoutOf(c));
    struct Start {
      double direction, degrees, scale;
    };
    for (const Start& st :
         {Start{0, 5, 1.03}, Start{90, -5, 0.97}, Start{225, 5, 0.97}, Start{315, -5, 1.03}}) {
      SCOPED_TRACE(st.direction);
      const Velmstructs::GridCoord rough = roughStart(exact, c, 0.5, st.direction, st.degrees, st.scale);
      af::FitResult fit;
      const Velmstructs::Status s = af::refineRobust(image, &rough, 1, &fit);
      ASSERT_TRUE(s.isOk()) << s.reason();
      EXPECT_LT(worstError(fit.grids[0], layoutOf(c), c.pitch), 0.1);
      EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
    }
  }
}

TEST(AutofitRefine, KeepsTheOrientationOfItsProfile) {
  // A profile whose origin is the top-left well as seen and whose rows run
  // down the picture (decreasing file y) stays that way.
  const Case& c = failureModes()[0];
  Velmstructs::Image image;
  draw(c, image);
  const PlateLayout s = layoutOf(c);
  double ox, oy;
  wellgrid_testing::wellCentre(s, 0, c.rows - 1, &ox, &oy);
  Velmstructs::GridCoord rough{};
  rough.rows = c.rows;
  rough.cols = c.cols;
  rough.spotRatio = 0.5;
  rough.originX = (ox + 5) / c.width;
  rough.originY = (oy - 4) / c.height;
  rough.colCornerX = (ox + 5 + c.cols * s.colStepX) / c.width;
  rough.colCornerY = (oy - 4 + c.cols * s.colStepY) / c.height;
  rough.rowCornerX = (ox + 5 - c.rows * s.rowStepX) / c.width;
  rough.rowCornerY = (oy - 4 - c.rows * s.rowStepY) / c.height;
  af::FitResult fit;
  ASSERT_TRUE(af::refineRobust(image, &rough, 1, &fit).isOk());
  const Velmstructs::GridCoord& g = fit.grids[0];
  double x, y;
  wellgrid_autofit_eval::wellPosition(g, c.width, c.height, 0, 0, &x, &y);
  EXPECT_LT(std::hypot(x - ox, y - oy), 0.1 * c.pitch);
  for (int r = 0; r < c.rows; ++r) {
    double tx, ty;
    wellgrid_testing::wellCentre(s, c.cols - 1, c.rows - 1 - r, &tx, &ty);
    wellgrid_autofit_eval::wellPosition(g, c.width, c.height, c.cols - 1, r, &x, &y);
    EXPECT_LT(std::hypot(x - tx, y - ty), 0.1 * c.pitch) << "row " << r;
  }
}

TEST(AutofitConvention, WellA1IsTheTopLeftAsSeen) {
  // Unturned plate: A1 (library label row index rows - 1) is the top-left
  // well as a person sees a bottom-up BMP: smallest x, largest file y.
  const Case& c = failureModes()[3];
  Velmstructs::Image image;
  draw(c, image);
  af::FitResult fit;
  ASSERT_TRUE(af::autoFit(image, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit).isOk());
  const Velmstructs::GridCoord& g = fit.grids[0];
  double ax, ay, hx, hy, a12x, a12y;
  wellgrid_autofit_eval::wellPosition(g, c.width, c.height, 0, c.rows - 1, &ax, &ay);
  wellgrid_autofit_eval::wellPosition(g, c.width, c.height, 0, 0, &hx, &hy);
  wellgrid_autofit_eval::wellPosition(g, c.width, c.height, c.cols - 1, c.rows - 1, &a12x, &a12y);
  EXPECT_NEAR(ax, 12, 1);
  EXPECT_NEAR(ay, c.height - 12 - 1, 1.5);  // top row as seen
  EXPECT_LT(hy, ay);                        // H1 below A1 as seen
  EXPECT_GT(a12x, ax);                      // numbers grow to the right
  char label[16] = {0};
  FILE* f = fmemopen(label, sizeof label, "w");
  Velmstructs::GridCoord copy = g;
  copy.printPos(f, 0, c.rows - 1);
  std::fclose(f);
  EXPECT_STREQ(label, "A\t1");
}

TEST(AutofitSynthetic, SeveralPlatesComeInReadingOrder) {
  // Two 8x12 plates side by side, the right one lower by 0.4 pitch and
  // with its own phase.
  PlateLayout left = layoutOf(Case{"", 8, 12, 18, 0, 520, 240, 0.55, {}, {}, 3, false, false, 125, 120});
  PlateLayout right = layoutOf(Case{"", 8, 12, 18, 0, 520, 240, 0.55, {}, {}, 3, false, false, 390, 112.8});
  Velmstructs::Image a, b;
  wellgrid_testing::drawPlate(left, a);
  wellgrid_testing::drawPlate(right, b);
  for (int y = 0; y < a.height; ++y)
    for (int x = a.width / 2; x < a.width; ++x)
      for (int k = 0; k < 3; ++k) {
        const std::size_t i = (static_cast<std::size_t>(y) * a.width + x) * 3 + k;
        a.pixels[i] = b.pixels[i];
      }
  af::FitOptions options;
  options.plates = 2;
  af::FitResult fit;
  const Velmstructs::Status s = af::autoFit(a, af::PlateFormat{8, 12}, options, &fit);
  ASSERT_TRUE(s.isOk()) << s.reason();
  ASSERT_EQ(fit.grids.size(), 2u);
  EXPECT_LT(worstError(fit.grids[0], left, 18), 0.1);
  EXPECT_LT(worstError(fit.grids[1], right, 18), 0.1);
}

TEST(AutofitQuality, DistrustsAFormatThatExplainsPartOfTheLattice) {
  const Case& c = failureModes()[1];  // a 16 x 24 plate
  Velmstructs::Image image;
  draw(c, image);
  af::FitResult fit;
  ASSERT_TRUE(af::autoFit(image, af::PlateFormat{8, 12}, af::FitOptions(), &fit).isOk());
  EXPECT_FALSE(fit.quality[0].trusted);
  EXPECT_NE(fit.quality[0].verdict.find("outside the grid"), std::string::npos) << fit.quality[0].verdict;
  EXPECT_FALSE(fit.allTrusted());
}

TEST(AutofitQuality, NoPlateIsAnErrorOrDistrusted) {
  PlateLayout s;
  s.width = 300;
  s.height = 200;
  s.rows = 0;
  s.cols = 0;
  s.noise = 60;
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(s, image);
  af::FitResult fit;
  const Velmstructs::Status st = af::autoFit(image, af::PlateFormat{8, 12}, af::FitOptions(), &fit);
  if (st.isOk()) {
    ASSERT_EQ(fit.quality.size(), 1u);
    EXPECT_FALSE(fit.quality[0].trusted);
  } else {
    EXPECT_FALSE(st.reason().empty());
  }
}

TEST(AutofitInput, RefusesWhatCannotBeFitted) {
  Velmstructs::Image tiny;
  PlateLayout s;
  s.width = 10;
  s.height = 10;
  s.rows = 0;
  wellgrid_testing::drawPlate(s, tiny);
  af::FitResult fit;
  EXPECT_FALSE(af::autoFit(tiny, af::PlateFormat{8, 12}, af::FitOptions(), &fit).isOk());
  Velmstructs::Image image;
  draw(failureModes()[0], image);
  EXPECT_FALSE(af::autoFit(image, af::PlateFormat{0, 12}, af::FitOptions(), &fit).isOk());
  EXPECT_FALSE(af::autoFit(image, af::PlateFormat{200, 300}, af::FitOptions(), &fit).isOk());
  af::FitOptions none;
  none.plates = 0;
  EXPECT_FALSE(af::autoFit(image, af::PlateFormat{8, 12}, none, &fit).isOk());
  Velmstructs::GridCoord bad = wellgrid_testing::truthRecord(layoutOf(failureModes()[0]));
  bad.originX = std::nan("");
  EXPECT_FALSE(af::refineRobust(image, &bad, 1, &fit).isOk());
  bad = wellgrid_testing::truthRecord(layoutOf(failureModes()[0]));
  bad.rowCornerX = bad.colCornerX;
  bad.rowCornerY = bad.colCornerY;
  EXPECT_FALSE(af::refineRobust(image, &bad, 1, &fit).isOk());
  EXPECT_FALSE(af::refineRobust(image, nullptr, 0, &fit).isOk());
}

TEST(AutofitDeterminism, SameRecordsWhateverTheThreadCount) {
  const Case& c = failureModes()[5];
  Velmstructs::Image image;
  draw(c, image);
  std::vector<Velmstructs::GridCoord> runs;
  for (const char* threads : {"1", "3", "8"}) {
    setenv("WELLGRID_THREADS", threads, 1);
    af::FitResult fit;
    ASSERT_TRUE(af::autoFit(image, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit).isOk());
    runs.push_back(fit.grids[0]);
  }
  unsetenv("WELLGRID_THREADS");
  EXPECT_EQ(std::memcmp(&runs[0], &runs[1], sizeof(Velmstructs::GridCoord)), 0);
  EXPECT_EQ(std::memcmp(&runs[0], &runs[2], sizeof(Velmstructs::GridCoord)), 0);
}

TEST(AutofitFourier, TwiddlesAndRoundTrip) {
  // The polynomial sine and cosine agree with the C library's to a few units
  // in the last place (the C library's own accuracy is platform dependent).
  for (long long n : {8LL, 12LL, 1000LL, 1024LL})
    for (long long k = -n; k <= 2 * n; ++k) {
      double s, c;
      Velmstructs::Autofit::detail::turnSinCos(k, n, &s, &c);
      const double a = 2 * kPi * static_cast<double>(k) / static_cast<double>(n);
      EXPECT_NEAR(s, std::sin(a), 4e-16 * std::max(1.0, std::fabs(static_cast<double>(k)) / n * 8))
          << k << "/" << n;
      EXPECT_NEAR(c, std::cos(a), 4e-16 * std::max(1.0, std::fabs(static_cast<double>(k)) / n * 8))
          << k << "/" << n;
    }
  const int n = 64;
  std::vector<double> re(n), im(n, 0.0);
  for (int i = 0; i < n; ++i) re[i] = (i * 37) % 11 - 5.0;
  const std::vector<double> original = re;
  Velmstructs::Autofit::detail::fft(re.data(), im.data(), n, false);
  // A unit impulse of frequency 0 is the sum.
  double sum = 0;
  for (double v : original) sum += v;
  EXPECT_NEAR(re[0], sum, 1e-12);
  Velmstructs::Autofit::detail::fft(re.data(), im.data(), n, true);
  for (int i = 0; i < n; ++i) {
    EXPECT_NEAR(re[i] / n, original[i], 1e-12);
    EXPECT_NEAR(im[i] / n, 0.0, 1e-12);
  }
}

TEST(AutofitQuality, WritesOneLinePerWellWithPresence) {
  const Case& c = failureModes()[2];
  Velmstructs::Image image;
  draw(c, image);
  af::FitResult fit;
  ASSERT_TRUE(af::autoFit(image, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit).isOk());
  const std::string path = std::string(WELLGRID_BINARY_DIR) + "/autofit_quality.tsv";
  ASSERT_TRUE(af::writeQuality(path.c_str(), fit).isOk());
  std::ifstream in(path);
  std::string line;
  int comments = 0, header = 0, wells = 0;
  std::string first;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      ++comments;
      continue;
    }
    if (line.rfind("grid\twell", 0) == 0) {
      ++header;
      continue;
    }
    if (wells == 0) first = line;
    ++wells;
  }
  EXPECT_EQ(comments, 3);
  EXPECT_EQ(header, 1);
  EXPECT_EQ(wells, c.rows * c.cols);
  // The first well line is A1: column index 0, row index rows - 1.
  std::istringstream fields(first);
  std::string grid, label, col, row;
  fields >> grid >> label >> col >> row;
  EXPECT_EQ(label, "A1");
  EXPECT_EQ(col, "0");
  EXPECT_EQ(row, std::to_string(c.rows - 1));
  EXPECT_FALSE(af::writeQuality("/nonexistent-folder/q.tsv", fit).isOk());
  std::remove(path.c_str());
}

#ifdef WELLGRID_TOOLBOX
// wellgrid fit --auto / --plates / --refine robust, end to end: exit
// status, files written, the words on stdout and stderr.
TEST(AutofitToolbox, FitSubcommandRows) {
  const std::string dir = std::string(WELLGRID_BINARY_DIR) + "/autofit_cli";
  ASSERT_TRUE(wellgrid_testing::freshFolder(dir));
  Velmstructs::Image plate, big;
  draw(failureModes()[0], plate);
  draw(failureModes()[1], big);
  ASSERT_TRUE(plate.writeBmp((dir + "/plate.bmp").c_str()).isOk());
  ASSERT_TRUE(big.writeBmp((dir + "/big.bmp").c_str()).isOk());
  Velmstructs::GridProfile rough;
  rough.init(1);
  rough.grids[0] = roughStart(wellgrid_testing::truthRecord(layoutOf(failureModes()[0])), failureModes()[0],
                              0.5, 30, 5, 1.03);
  ASSERT_TRUE(rough.write((dir + "/rough.grd").c_str()).isOk());
  struct Row {
    std::string args;
    int status;
    std::string stdoutHas, stderrHas, writes;
  };
  const std::vector<Row> rows = {
      {"fit --auto 8x12 plate.bmp -o auto.grd", 0, ": trusted", "", "auto.grd"},
      {"fit --auto 8x12 big.bmp -o part.grd", 3, "NOT TRUSTED", "should not be trusted", "part.grd"},
      {"fit --refine robust plate.bmp rough.grd -o refined.grd", 0, ": trusted", "", "refined.grd"},
      {"fit --refine robust plate.bmp rough.grd -g 0 -o -", 0, "", ": trusted", ""},
      // Misuse of these options: rows of tests/cli/cases.txt.
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.args);
    const wellgrid_testing::RunResult run =
        wellgrid_testing::runIn(dir, WELLGRID_TOOLBOX, wellgrid_testing::splitWords(r.args));
    ASSERT_TRUE(run.exited);
    EXPECT_EQ(run.status, r.status);
    const std::string& out = run.out;
    const std::string& err = run.err;
    if (!r.stdoutHas.empty()) {
      EXPECT_NE(out.find(r.stdoutHas), std::string::npos) << out;
    }
    if (!r.stderrHas.empty()) {
      EXPECT_NE(err.find(r.stderrHas), std::string::npos) << err;
    }
    if (!r.writes.empty()) {
      Velmstructs::GridProfile written;
      EXPECT_TRUE(written.read((dir + "/" + r.writes).c_str()).isOk());
      EXPECT_EQ(written.size, 1);
      EXPECT_TRUE(std::ifstream(dir + "/" + r.writes + ".quality.tsv").good());
    }
  }
  // The automatic profile places every well.
  Velmstructs::GridProfile found;
  ASSERT_TRUE(found.read((dir + "/auto.grd").c_str()).isOk());
  EXPECT_LT(worstError(found.grids[0], layoutOf(failureModes()[0]), failureModes()[0].pitch), 0.1);
}
#endif

// The real pictures: from the format alone and from one rough start per
// grid, at least 99% of the wells within 0.1 pitch of the readings.
TEST(AutofitRealPlates, MatchTheReadings) {
  const std::string dir = WELLGRID_PLATES_DIR;
  const std::vector<wellgrid_autofit_eval::ReadingGrid> readings = wellgrid_autofit_eval::loadReadings(dir);
  if (readings.empty()) GTEST_SKIP() << "no plate pictures in " << dir;
  std::string lastFile;
  Velmstructs::Image image;
  af::FitResult fit;
  for (const auto& g : readings) {
    SCOPED_TRACE(g.file + " " + g.grid);
    std::vector<const wellgrid_autofit_eval::ReadingGrid*> siblings;
    int self = 0;
    for (const auto& o : readings)
      if (o.file == g.file) {
        if (&o == &g) self = static_cast<int>(siblings.size());
        siblings.push_back(&o);
      }
    if (g.file != lastFile) {
      ASSERT_TRUE(image.readBmp((dir + "/" + g.file).c_str()).isOk());
      af::FitOptions options;
      options.plates = static_cast<int>(siblings.size());
      ASSERT_TRUE(af::autoFit(image, af::PlateFormat{g.rows, g.cols}, options, &fit).isOk());
      lastFile = g.file;
    }
    const auto truth = wellgrid_autofit_eval::trueWells(dir, g);
    double best = 0;
    for (const auto& grid : fit.grids)
      best = std::max(best, wellgrid_autofit_eval::measure(grid, g, truth).share());
    EXPECT_GE(best, 0.99);
    std::vector<Velmstructs::GridCoord> rough;
    for (const auto* o : siblings)
      rough.push_back(wellgrid_autofit_eval::perturb(wellgrid_autofit_eval::truthRecord(*o), o->width,
                                                     o->height, o->pitch, 0.5, 0.6, -0.8, 5, 0.97));
    af::FitResult refined;
    ASSERT_TRUE(af::refineRobust(image, rough.data(), static_cast<int>(rough.size()), &refined).isOk());
    EXPECT_GE(wellgrid_autofit_eval::measure(refined.grids[self], g, truth).share(), 0.99);
  }
}

}  // namespace
