// The automatic grid finder: plates drawn in memory for each way a finder
// can fail (rotation, empty rows and columns, no visible plate edge, tight
// cropping, uneven lighting, coloured or dark spots), rough starts, the
// output convention, determinism, the quality verdicts and file, and the
// real plate pictures when they are present.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "autofit/autofit_internal.h"
#include "autofit_verdict.h"
#include "support/picture_variants.h"
#include "support/plate_readings.h"
#include "support/synthetic_plate.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/test_pictures.h"
#include "velmstructs/autofit.h"
#include "velmstructs/table_convention.h"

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

// The measures of a grid whose wells are all seen clearly on the lattice:
// each verdict test changes the ones it is about.
af::GridQuality clearGrid() {
  af::GridQuality q;
  q.periodicity = 0.1;
  q.presentFraction = 0.9;
  q.residual = 0.03;
  q.onGrid = 1;
  q.explained = 0.9;
  return q;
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

// Clear wells seen only by their rims: inside and between the wells the
// picture shows the same plastic, so only the rim, a ring, marks a well.
// Dark rims on pale plastic and bright rims on dark plastic, two wells
// stained as a plaque assay stains them, the stain fading across the well.
// The spot-gap contrast cannot place such a plate and the wells' symmetry
// does not always either; whatever is found must not be trusted wrong.
TEST(AutofitTrust, ClearWellsSeenOnlyByTheirRimsAreNeverTrustedWrong) {
  struct RingCase {
    const char* name;
    int rows, cols;
    double pitch, degrees;
    int width, height;
    bool brightRims;
  };
  const RingCase cases[] = {{"24 wells, dark rims", 4, 6, 60, 1, 460, 340, false},
                            {"12 wells, bright rims", 3, 4, 80, -2, 420, 340, true},
                            {"96 wells, dark rims", 8, 12, 30, 3, 440, 330, false}};
  for (const RingCase& c : cases) {
    SCOPED_TRACE(c.name);
    PlateLayout outer = wellgrid_testing::turnedPlate(c.width, c.height, c.rows, c.cols, c.pitch, c.degrees,
                                                      (c.width - 1) * 0.5, (c.height - 1) * 0.5);
    const unsigned char plastic[3] = {200, 205, 210}, darkPlastic[3] = {60, 55, 50};
    const unsigned char rim[3] = {90, 90, 95}, brightRim[3] = {215, 220, 225};
    std::memcpy(outer.background, c.brightRims ? darkPlastic : plastic, 3);
    std::memcpy(outer.spot, c.brightRims ? brightRim : rim, 3);
    outer.spotDiameter = 0.8 * c.pitch;
    PlateLayout inner = outer;
    inner.spotDiameter = 0.8 * c.pitch - 6;
    Velmstructs::Image image, discs;
    wellgrid_testing::drawPlate(outer, image);
    wellgrid_testing::drawPlate(inner, discs);
    // The ring: the outer disc less the inner one, over the plastic; the
    // first two wells of the first row hold a stain fading across the well.
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x)
        for (int k = 0; k < 3; ++k) {
          const std::size_t i = (static_cast<std::size_t>(y) * image.width + x) * 3 + k;
          const int ring = image.pixels[i] - discs.pixels[i] + outer.background[k];
          image.pixels[i] = static_cast<unsigned char>(std::max(0, std::min(255, ring)));
        }
    for (int w = 0; w < 2; ++w) {
      double cx, cy;
      wellgrid_testing::wellCentre(outer, w, 0, &cx, &cy);
      const double radius = 0.5 * inner.spotDiameter - 1;
      for (int y = static_cast<int>(cy - radius); y <= static_cast<int>(cy + radius); ++y)
        for (int x = static_cast<int>(cx - radius); x <= static_cast<int>(cx + radius); ++x) {
          if (std::hypot(x - cx, y - cy) > radius || x < 0 || y < 0 || x >= image.width || y >= image.height)
            continue;
          const double fade = 0.5 + 0.5 * (x - cx) / radius;  // none on one side, full on the other
          const unsigned char stain[3] = {150, 60, 120};
          for (int k = 0; k < 3; ++k) {
            unsigned char& p = image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3 + k];
            p = static_cast<unsigned char>(p + fade * (stain[k] - p));
          }
        }
    }
    af::FitResult fit;
    const Velmstructs::Status s = af::autoFit(image, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit);
    ASSERT_TRUE(s.isOk()) << s.reason();
    ASSERT_EQ(fit.grids.size(), 1u);
    if (fit.quality[0].trusted) {
      EXPECT_LT(worstError(fit.grids[0], outer, c.pitch), 0.1) << fit.quality[0].verdict;
    }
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

// A plate photographed small and set on a large canvas of one flat colour:
// the frame-sized search alone resolves neither the 14-pixel lattice of a
// 1536 plate in 20 megapixels nor finds the 384 or 96 plates in their
// corners. Each is fitted as on its own photograph, with or without a hint
// given in the canvas's pixels.
TEST(AutofitSynthetic, APlateSmallOnALargeFlatCanvasIsFittedWhereItIsShown) {
  struct Small {
    Case plate;
    int canvasWidth, canvasHeight, x0, row0;
  };
  const Small cases[] = {
      {{"1536 in 20 MP", 32, 48, 14, 0, 720, 500, 0.55, {}, {}, 4, false, false}, 5472, 3648, 4100, 250},
      {{"384 in 12 MP", 16, 24, 16, 2, 430, 310, 0.55, {}, {}, 4, false, false}, 4000, 3000, 130, 2600},
      {{"96 in 8 MP", 8, 12, 24, -3, 340, 250, 0.55, {}, {}, 4, false, true}, 3264, 2448, 1500, 1100},
  };
  for (const Small& k : cases) {
    SCOPED_TRACE(k.plate.name);
    Velmstructs::Image photo;
    draw(k.plate, photo);
    Velmstructs::Image canvas = wellgrid_testing::uniformPicture(k.canvasWidth, k.canvasHeight, 60, 110, 70);
    for (int y = 0; y < photo.height; ++y)
      std::memcpy(canvas.pixels + ((static_cast<std::size_t>(y) + k.row0) * canvas.width + k.x0) * 3,
                  photo.pixels + static_cast<std::size_t>(y) * photo.width * 3,
                  static_cast<std::size_t>(photo.width) * 3);
    const PlateLayout seen = layoutOf(k.plate);
    PlateLayout onCanvas = wellgrid_testing::turnedPlate(
        k.canvasWidth, k.canvasHeight, k.plate.rows, k.plate.cols, k.plate.pitch, k.plate.degrees,
        (k.plate.width - 1) * 0.5 + k.x0, (k.plate.height - 1) * 0.5 + k.row0);
    const af::PlateFormat format{k.plate.rows, k.plate.cols};
    af::FitResult fit;
    ASSERT_TRUE(af::autoFit(canvas, format, af::FitOptions(), &fit).isOk());
    ASSERT_EQ(fit.grids.size(), 1u);
    EXPECT_EQ(fit.width, k.canvasWidth);
    EXPECT_EQ(fit.height, k.canvasHeight);
    EXPECT_LT(worstError(fit.grids[0], onCanvas, k.plate.pitch), 0.1);
    EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
    // On its own photograph the plate is found the same.
    af::FitResult own;
    ASSERT_TRUE(af::autoFit(photo, format, af::FitOptions(), &own).isOk());
    EXPECT_LT(worstError(own.grids[0], seen, k.plate.pitch), 0.1);
    // A1 (the top left as seen) hinted in the canvas's pixels.
    double tx, ty;
    wellgrid_testing::wellCentre(onCanvas, 0, k.plate.rows - 1, &tx, &ty);
    af::FitOptions hint;
    hint.hasHint = true;
    hint.hintX = std::floor(tx + 0.5);
    hint.hintY = std::floor(k.canvasHeight - 1 - ty + 0.5);
    ASSERT_TRUE(af::autoFit(canvas, format, hint, &fit).isOk());
    EXPECT_LT(worstError(fit.grids[0], onCanvas, k.plate.pitch), 0.1);
    EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
    EXPECT_LT(fit.quality[0].hintOffset, 0.1);
  }
}

// Paints `image` as a photograph of a plate on a bench: outside the
// plate's body (its wells and a pitch round them) a bench a little darker
// than the plate, under light shaded from 80% at one corner to 110% at the
// other, and a darker mat whose straight edge crosses the frame below the
// plate; sensor noise of +-6 levels over everything, plate included.
void onABench(const PlateLayout& plate, Velmstructs::Image& image) {
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  for (int r = 0; r < plate.rows; ++r)
    for (int c = 0; c < plate.cols; ++c) {
      double x, y;
      wellgrid_testing::wellCentre(plate, c, r, &x, &y);
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
  const double pitch = std::hypot(plate.colStepX, plate.colStepY);
  x0 -= pitch, y0 -= pitch, x1 += pitch, y1 += pitch;
  const double edge = 0.6 * y0;  // file rows: below the plate as seen
  unsigned state = 97531u;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const double shade =
          0.8 +
          0.3 * 0.5 * (static_cast<double>(x) / image.width + 1.0 - static_cast<double>(y) / image.height);
      const bool body = x >= x0 && x <= x1 && y >= y0 && y <= y1;
      const bool mat = y < edge + 0.02 * (x - 0.5 * image.width);
      unsigned char* p = image.pixels + (static_cast<std::size_t>(y) * image.width + x) * 3;
      for (int k = 0; k < 3; ++k) {
        state = state * 1103515245u + 12345u;
        const int noise = static_cast<int>((state >> 16) % 13) - 6;
        const double v = body ? p[k] : 0.8 * plate.background[k] * (mat ? 0.6 : 1.0);
        p[k] = static_cast<unsigned char>(std::max(0.0, std::min(255.0, v * shade + noise)));
      }
    }
}

// A plate photographed small on a bench rather than on a flat canvas: the
// fill round it is shaded and noisy, and a mat's straight edge crosses the
// frame. Each is fitted where it lies, with or without a hint; a plate whose
// outer rows are empty shows only its inner rows, whose box holds no whole
// plate: its fit may be wrong only when it is not trusted.
TEST(AutofitSynthetic, APlateSmallOnABenchIsFittedWhereItLies) {
  struct Small {
    Case plate;
    bool whole;  // every row shows spots
  };
  const Small cases[] = {
      {{"96 in 3 MP", 8, 12, 24, -3, 2000, 1500, 0.55, {}, {}, 0, false, true, 1400, 600}, true},
      {{"384 in 5 MP", 16, 24, 16, 2, 2600, 1950, 0.55, {}, {}, 0, false, false, 800, 1200}, true},
      {{"96, outer rows empty", 8, 12, 24, 0, 2000, 1500, 0.55, {0, 1, 6, 7}, {}, 0, false, false, 1100, 900},
       false},
  };
  for (const Small& k : cases) {
    SCOPED_TRACE(k.plate.name);
    const PlateLayout seen = layoutOf(k.plate);
    Velmstructs::Image frame;
    draw(k.plate, frame);
    onABench(seen, frame);
    const af::PlateFormat format{k.plate.rows, k.plate.cols};
    af::FitResult fit;
    ASSERT_TRUE(af::autoFit(frame, format, af::FitOptions(), &fit).isOk());
    ASSERT_EQ(fit.grids.size(), 1u);
    const double error = worstError(fit.grids[0], seen, k.plate.pitch);
    if (k.whole) {
      EXPECT_LT(error, 0.1);
      EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
    } else if (error >= 0.1) {
      EXPECT_FALSE(fit.quality[0].trusted) << "off by " << error << " pitch";
    }
    // A1 hinted in the frame's pixels.
    if (&k != cases) continue;
    double tx, ty;
    wellgrid_testing::wellCentre(seen, 0, k.plate.rows - 1, &tx, &ty);
    af::FitOptions hint;
    hint.hasHint = true;
    hint.hintX = std::floor(tx + 0.5);
    hint.hintY = std::floor(k.plate.height - 1 - ty + 0.5);
    ASSERT_TRUE(af::autoFit(frame, format, hint, &fit).isOk());
    EXPECT_LT(worstError(fit.grids[0], seen, k.plate.pitch), 0.1);
    EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
  }
}

// The regions a bench frame shows most contrast in, and the rule that keeps
// a box's grid only where the box cannot have cut the plate.
TEST(AutofitSynthetic, PlateRegionsAndTheEdgesABoxCuts) {
  const Case c{"96 in 8 MP", 8, 12, 26, 0, 3264, 2448, 0.55, {}, {}, 0, false, false, 900, 1500};
  const PlateLayout seen = layoutOf(c);
  Velmstructs::Image frame;
  draw(c, frame);
  onABench(seen, frame);
  const std::vector<af::detail::ShownBox> boxes = af::detail::plateRegions(frame, 2);
  ASSERT_FALSE(boxes.empty());
  // The strongest region holds the whole plate and little else.
  const af::detail::ShownBox& b = boxes[0];
  double x, y;
  for (int corner = 0; corner < 4; ++corner) {
    wellgrid_testing::wellCentre(seen, corner % 2 ? c.cols - 1 : 0, corner / 2 ? c.rows - 1 : 0, &x, &y);
    EXPECT_GT(x - b.x0, c.pitch);
    EXPECT_GT(b.x0 + b.width - x, c.pitch);
    EXPECT_GT(y - b.row0, c.pitch);
    EXPECT_GT(b.row0 + b.height - y, c.pitch);
  }
  EXPECT_LT(3 * b.width, frame.width);
  EXPECT_LT(3 * b.height, frame.height);
  // A grid whose outline (half a well beyond its outer wells' centres)
  // comes within a pitch of an edge the box cut from the frame is not kept;
  // one as near the frame's own edge is. A record's corners lie a well
  // beyond its last wells, so the outline is not the record's corners.
  struct Placed {
    af::detail::ShownBox box;
    double x, y;  // the first well's centre in the box, 30 px a well
    bool kept;
  };
  const af::detail::ShownBox inside{1000, 800, 600, 400}, atCorner{0, 0, 600, 400};
  const Placed placed[] = {
      {inside, 10, 10, false},
      {atCorner, 10, 10, true},
      {inside, 40, 40, false},  // the centres a pitch in, the outline not
      {inside, 50, 50, true},
      {inside, 600 - 48 - 330, 50, true},  // the last column 1.6 wells in
      {inside, 50, 400 - 48 - 210, true},
      {inside, 600 - 40 - 330, 50, false},
  };
  for (const Placed& p : placed) {
    Velmstructs::GridCoord g{};
    g.rows = 8;
    g.cols = 12;
    g.originX = g.rowCornerX = p.x / 600;
    g.originY = g.colCornerY = p.y / 400;
    g.colCornerX = (p.x + 12 * 30) / 600;
    g.rowCornerY = (p.y + 8 * 30) / 400;
    EXPECT_EQ(af::detail::clearOfCutEdges(g, p.box, 3264, 2448, 1.0), p.kept) << p.x << ", " << p.y;
  }
}

// A photograph laid on a wooden bench: everything outside the rectangle
// [x0, x1) x [y0, y1) (file rows) becomes wood, its grain a wavering stripe
// 37 pixels across with sensor noise of +-6 levels; inside it, outside the
// plate's body (its wells and a pitch round them), a pale card holding a
// colour chart to the plate's right, `chart` rows of four squares two
// pitches wide.
void photoOnWood(const PlateLayout& plate, double x0, double y0, double x1, double y1, int chart,
                 Velmstructs::Image& image) {
  double bx0 = 1e300, by0 = 1e300, bx1 = -1e300, by1 = -1e300;
  for (int r = 0; r < plate.rows; ++r)
    for (int c = 0; c < plate.cols; ++c) {
      double x, y;
      wellgrid_testing::wellCentre(plate, c, r, &x, &y);
      bx0 = std::min(bx0, x);
      by0 = std::min(by0, y);
      bx1 = std::max(bx1, x);
      by1 = std::max(by1, y);
    }
  const double pitch = std::hypot(plate.colStepX, plate.colStepY);
  bx0 -= pitch, by0 -= pitch, bx1 += pitch, by1 += pitch;
  const unsigned char colours[6][3] = {{40, 40, 200},  {40, 190, 40},  {200, 60, 30},
                                       {30, 200, 220}, {180, 40, 180}, {20, 20, 20}};
  unsigned state = 24680u;
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      unsigned char* p = image.pixels + (static_cast<std::size_t>(y) * image.width + x) * 3;
      if (x >= bx0 && x <= bx1 && y >= by0 && y <= by1) continue;
      const bool photo = x >= x0 && x < x1 && y >= y0 && y < y1;
      if (photo) {
        const double cx = (x - bx1 - 5 * pitch) / (2.5 * pitch), cy = (y - by0) / (2.5 * pitch);
        const int i = static_cast<int>(std::floor(cx)), k = static_cast<int>(std::floor(cy));
        if (i >= 0 && i < 4 && k >= 0 && k < chart && cx - i < 0.8 && cy - k < 0.8) {
          std::memcpy(p, colours[(i + k) % 6], 3);
        } else {
          p[0] = p[1] = p[2] = 205;
        }
        continue;
      }
      const double grain = std::sin(2 * kPi * (y + 9 * std::sin(x / 170.0)) / 37.0);
      const double base[3] = {60, 105, 150};
      for (int k = 0; k < 3; ++k) {
        state = state * 1103515245u + 12345u;
        const int noise = static_cast<int>((state >> 16) % 13) - 6;
        p[k] =
            static_cast<unsigned char>(std::max(0.0, std::min(255.0, base[k] * (1 + 0.12 * grain) + noise)));
      }
    }
}

// A plate in a photograph laid on a bench: the photograph stands out of the
// wood, and the plate out of the photograph once that is cut from the bench
// without the bench's noise round it. Right and trusted. The same bench
// and card with a colour chart alone, or with spots strewn without a
// lattice, are not trusted.
TEST(AutofitSynthetic, APlateInAPhotographOnABenchIsFoundOnItsLattice) {
  struct Photo {
    const char* name;
    double x0, y0, x1, y1;  // the photograph in the frame (file rows)
    int chart;
    bool wells;  // false: no plate, only what surrounds it (and strewn spots)
    bool strewn;
  };
  const Case plate{"", 8, 12, 22, 0, 1200, 900, 0.55, {}, {}, 0, false, false, 480, 450};
  const Photo photos[] = {
      {"96 on a card", 300, 300, 700, 600, 0, true, false},
      {"a chart alone", 300, 300, 900, 600, 5, false, false},
      {"spots strewn", 300, 300, 900, 600, 5, false, true},
  };
  for (const Photo& k : photos) {
    SCOPED_TRACE(k.name);
    PlateLayout seen = layoutOf(plate);
    if (!k.wells) {
      // The plate's body drawn as the card, or strewn with spots of the
      // plate's size at random places.
      seen.empty.assign(seen.empty.size(), true);
      std::memset(seen.background, 205, 3);
    }
    Velmstructs::Image frame;
    wellgrid_testing::drawPlate(seen, frame);
    if (k.strewn) {
      unsigned state = 1357u;
      for (int n = 0; n < 90; ++n) {
        state = state * 1103515245u + 12345u;
        const double cx = k.x0 + 20 + (state >> 8) % static_cast<unsigned>(k.x1 - k.x0 - 40);
        state = state * 1103515245u + 12345u;
        const double cy = k.y0 + 20 + (state >> 8) % static_cast<unsigned>(k.y1 - k.y0 - 40);
        for (int y = static_cast<int>(cy) - 7; y <= static_cast<int>(cy) + 7; ++y)
          for (int x = static_cast<int>(cx) - 7; x <= static_cast<int>(cx) + 7; ++x)
            if (std::hypot(x - cx, y - cy) < 6)
              std::memset(frame.pixels + (static_cast<std::size_t>(y) * frame.width + x) * 3, 60, 3);
      }
    }
    photoOnWood(seen, k.x0, k.y0, k.x1, k.y1, k.chart, frame);
    af::FitResult fit;
    ASSERT_TRUE(af::autoFit(frame, af::PlateFormat{8, 12}, af::FitOptions(), &fit).isOk());
    ASSERT_EQ(fit.grids.size(), 1u);
    if (k.wells) {
      EXPECT_LT(worstError(fit.grids[0], seen, plate.pitch), 0.1);
      EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
    } else {
      EXPECT_FALSE(fit.quality[0].trusted);
    }
  }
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
  // A tab in the image's name is escaped, as in every TSV table of the toolbox.
  ASSERT_TRUE(af::writeQuality(path.c_str(), fit, "plates/p\tq.bmp", "").isOk());
  std::ifstream in(path);
  std::string line;
  int comments = 0, header = 0;
  std::vector<std::vector<std::string>> wells;
  while (std::getline(in, line)) {
    if (line.rfind("#", 0) == 0) {
      ++comments;
      continue;
    }
    if (line.rfind("image\tgrid\twell", 0) == 0) {
      ++header;
      EXPECT_EQ(line, "image\tgrid\twell\trow\tcolumn\tx\ty\trecord_col\trecord_row\tpresence\toffset");
      continue;
    }
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
    ASSERT_EQ(fields.size(), 11u) << line;
    wells.push_back(fields);
  }
  EXPECT_EQ(comments, 3);
  EXPECT_EQ(header, 1);
  ASSERT_EQ(wells.size(), static_cast<std::size_t>(c.rows * c.cols));
  // Reading order from A01: row by row from the top as seen, each from
  // column 1; record row rows - 1 is A; y counted from the top.
  const Velmstructs::GridCoord& g = fit.grids[0];
  for (std::size_t i = 0; i < wells.size(); ++i) {
    const int fromTop = static_cast<int>(i) / c.cols, col = static_cast<int>(i) % c.cols;
    const int r = c.rows - 1 - fromTop;
    const std::vector<std::string>& f = wells[i];
    EXPECT_EQ(f[0], "plates/p\\tq.bmp");
    EXPECT_EQ(f[1], "0");
    EXPECT_EQ(f[2], Velmstructs::Measure::wellName(g, col, r));
    EXPECT_EQ(f[3], std::string(1, static_cast<char>('A' + fromTop)));
    EXPECT_EQ(f[4], std::to_string(col + 1));
    const Velmstructs::PixelPoint centre = Velmstructs::wellCentre(g, col, r, fit.width, fit.height);
    EXPECT_NEAR(std::stod(f[5]), centre.x, 0.006);
    EXPECT_NEAR(std::stod(f[6]), fit.height - 1 - centre.y, 0.006) << "y from the top";
    EXPECT_EQ(f[7], std::to_string(col));
    EXPECT_EQ(f[8], std::to_string(r));
  }
  EXPECT_EQ(wells[0][2], "A01");
  EXPECT_EQ(wells.back()[2], Velmstructs::Measure::rowName(c.rows - 1) + std::to_string(c.cols));
  // Centres down a column as seen grow in y.
  EXPECT_LT(std::stod(wells[0][6]), std::stod(wells[static_cast<std::size_t>(c.cols)][6]));
  EXPECT_FALSE(af::writeQuality("/nonexistent-folder/q.tsv", fit, "p.bmp", "").isOk());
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
    std::string stderrLacks = "";
  };
  // The centre of A1 as a person reads it off the picture: x from the left,
  // y from the top, whole pixels.
  double ax, ay;
  const PlateLayout drawn = layoutOf(failureModes()[0]);
  wellgrid_testing::wellCentre(drawn, 0, drawn.rows - 1, &ax, &ay);
  const std::string a1 = std::to_string(static_cast<int>(std::lround(ax))) + "," +
                         std::to_string(static_cast<int>(std::lround(drawn.height - 1 - ay)));
  const std::vector<Row> rows = {
      {"fit --auto 8x12 plate.bmp -o auto.grd", 0, ": trusted", "", "auto.grd"},
      {"fit --auto 8x12 big.bmp -o part.grd", 3, "NOT TRUSTED", "should not be trusted", "part.grd"},
      // The other subcommands warn about the untrusted grid, from the quality table beside it.
      {"overlay big.bmp part.grd -o part.png", 0, "", "grid 0 was flagged untrusted when it was fitted", ""},
      {"report plate.bmp auto.grd -o auto.csv --table csv", 0, "", "", "", "flagged untrusted"},
      {"fit --refine robust plate.bmp rough.grd -o refined.grd", 0, ": trusted", "", "refined.grd"},
      {"fit --refine robust plate.bmp rough.grd -g 0 -o -", 0, "", ": trusted", ""},
      {"fit --auto 8x12 plate.bmp --a1 " + a1 + " --a1-corner top-left -o hinted.grd", 0,
       "A1 top left (given): trusted", "", "hinted.grd"},
      {"fit --auto 8x12 plate.bmp --hint Z9=10,10 -o x.grd", 1, "", "the hinted well is not on a 8x12 plate",
       ""},
      {"fit --auto 8x12 plate.bmp --a1 10,10 --hint A1=10,10 -o x.grd", 2, "", "--a1 and --hint", ""},
      {"fit plate.bmp rough.grd --a1-corner top-left -o x.grd", 2, "", "go with --auto", ""},
      // The other misuse of these options: rows of tests/cli/cases.txt.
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
    if (!r.stderrLacks.empty()) {
      EXPECT_EQ(err.find(r.stderrLacks), std::string::npos) << err;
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

}  // namespace

namespace {

namespace ev = wellgrid_autofit_eval;

using ev::SeenPlate;
using ev::through;
using ev::wellsOf;

// A plate on a dark table with a margin around its wells, so that where
// the plate ends is visible, and its well centres as seen.
void drawSeenPlate(const Case& c, SeenPlate* out, const std::vector<bool>* empty = nullptr,
                   bool table = true) {
  PlateLayout s = layoutOf(c);
  if (empty) s.empty = *empty;
  wellgrid_testing::drawPlate(s, out->image);
  const double det = s.colStepX * s.rowStepY - s.colStepY * s.rowStepX;
  for (int y = 0; table && y < out->image.height; ++y)
    for (int x = 0; x < out->image.width; ++x) {
      const double dx = x - s.originX, dy = y - s.originY;
      const double u = (dx * s.rowStepY - dy * s.rowStepX) / det,
                   v = (s.colStepX * dy - s.colStepY * dx) / det;
      if (u > -0.8 && u < c.cols - 0.2 && v > -0.8 && v < c.rows - 0.2) continue;
      unsigned char* p = out->image.pixels + (static_cast<std::size_t>(y) * out->image.width + x) * 3;
      p[0] = 25;
      p[1] = 20;
      p[2] = 18;
    }
  out->x.clear();
  out->y.clear();
  for (int t = 0; t < c.rows; ++t)
    for (int k = 0; k < c.cols; ++k) {
      double x, y;
      wellgrid_testing::wellCentre(s, k, c.rows - 1 - t, &x, &y);
      out->x.push_back(x);
      out->y.push_back(out->image.height - 1 - y);
    }
  out->pitch = c.pitch;
  out->rows = c.rows;
  out->cols = c.cols;
}

using wellgrid_testing::fitSeen;
using wellgrid_testing::Verdict;

const Case kFamilyPlate{"family plate", 8, 12, 30, 2, 460, 340, 0.55, {}, {}, 8, false, false};

// One plate through every family of variants the finder must stand: each
// variant found right (97% of the wells within 0.1 pitch) and trusted.
TEST(AutofitFamilies, EveryVariantOfAPlateIsFoundAndTrusted) {
  SeenPlate base;
  drawSeenPlate(kFamilyPlate, &base);
  const int w = base.image.width, h = base.image.height;
  struct Variant {
    std::string name;
    SeenPlate plate;
  };
  std::vector<Variant> variants;
  variants.push_back({"as drawn", through(base, ev::Homography(), w, h)});
  for (int q : {50, 95}) {
    SeenPlate j = wellsOf(base);
    ASSERT_TRUE(ev::jpegRoundTrip(base.image, q, j.image));
    variants.push_back({"JPEG q" + std::to_string(q), std::move(j)});
  }
  for (double f : {0.5, 2.0})
    variants.push_back({"rescaled " + std::to_string(f),
                        through(base, ev::Homography::affine(f, 0, 0.5 * f - 0.5, 0, f, 0.5 * f - 0.5),
                                static_cast<int>(w * f) / 4 * 4, static_cast<int>(h * f))});
  {
    // A crop keeping every well and a quarter pitch beyond its edge.
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    for (std::size_t i = 0; i < base.x.size(); ++i) {
      x0 = std::min(x0, base.x[i]);
      x1 = std::max(x1, base.x[i]);
      y0 = std::min(y0, base.y[i]);
      y1 = std::max(y1, base.y[i]);
    }
    const double m = 0.75 * base.pitch;
    const double left = std::floor(x0 - m), top = std::floor(y0 - m);
    variants.push_back(
        {"cropped", through(base, ev::Homography::affine(1, 0, -left, 0, 1, -top),
                            static_cast<int>(x1 + m - left) + 1, static_cast<int>(y1 + m - top) + 1)});
  }
  for (double d : {-15.0, 15.0}) {
    const ev::Homography turn = ev::Homography::turn(d, 0.5 * (w - 1), 0.5 * (h - 1))
                                    .then(ev::Homography::affine(1, 0, 60, 0, 1, 60));
    variants.push_back({"turned " + std::to_string(d), through(base, turn, w + 120, h + 120)});
  }
  for (int q = 1; q <= 3; ++q) {
    SeenPlate t = wellsOf(base);
    ev::quarterTurn(base.image, q, t.image);
    const ev::Homography m = ev::quarterTurnMap(q, w, h);
    for (std::size_t i = 0; i < base.x.size(); ++i) m.apply(base.x[i], base.y[i], &t.x[i], &t.y[i]);
    variants.push_back({"quarter turns " + std::to_string(q), std::move(t)});
  }
  {
    // Mild perspective: the top edge 3% narrower than the bottom.
    const ev::Homography m = ev::slantMap(0.03, false, w, h);
    variants.push_back({"perspective", through(base, m, w, h)});
  }
  variants.push_back(
      {"small in a larger frame", through(base, ev::Homography::affine(1, 0, 300, 0, 1, 260), 1000, 800)});
  {
    // Out of focus by a twelfth of a pitch; in poor light; under a lens's
    // fall-off to 55% at the corners.
    SeenPlate b = wellsOf(base), d = wellsOf(base), u = wellsOf(base);
    ev::blurredPicture(base.image, base.pitch / 12, &b.image);
    ev::dimmed(base.image, 1.0 / 3, 10, &d.image);
    ev::unevenLight(base.image, 0.55, 0, 0, 0, &u.image);
    variants.push_back({"blurred", std::move(b)});
    variants.push_back({"poor light", std::move(d)});
    variants.push_back({"uneven light", std::move(u)});
  }
  {
    // Several at once: 1.3x, turned 7 degrees, the left edge 1% narrower,
    // then saved as JPEG at quality 70.
    const double f = 1.3, sw = w * f, sh = h * f;
    ev::Homography m = ev::Homography::affine(f, 0, 0.5 * f - 0.5, 0, f, 0.5 * f - 0.5)
                           .then(ev::Homography::turn(7, 0.5 * (sw - 1), 0.5 * (sh - 1)));
    const SeenPlate seen = through(base, m.then(ev::slantMap(0.01, true, sw, sh)),
                                   static_cast<int>(sw) / 4 * 4, static_cast<int>(sh));
    SeenPlate j = wellsOf(seen);
    ASSERT_TRUE(ev::jpegRoundTrip(seen.image, 70, j.image));
    variants.push_back({"combined", std::move(j)});
  }
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    const Verdict r = fitSeen(v.plate);
    ASSERT_TRUE(r.ran);
    EXPECT_GE(r.share, 0.97);
    EXPECT_TRUE(r.trusted) << r.text;
  }
}

// Sparse patterns: the lattice is the plate's. A checkerboard of half the
// positions and whole empty rows and columns are found, or at least never
// trusted when wrong.
TEST(AutofitFamilies, SparsePatternsAreNeverTrustedWrong) {
  struct Pattern {
    const char* name;
    int parity;  // 0, 1: checkerboards; 2: empty rows and columns
  };
  for (const Pattern& p :
       {Pattern{"checkerboard", 0}, Pattern{"other checkerboard", 1}, Pattern{"empty rows and columns", 2}}) {
    SCOPED_TRACE(p.name);
    std::vector<bool> empty(static_cast<std::size_t>(kFamilyPlate.rows) * kFamilyPlate.cols);
    for (int r = 0; r < kFamilyPlate.rows; ++r)
      for (int k = 0; k < kFamilyPlate.cols; ++k)
        empty[static_cast<std::size_t>(r) * kFamilyPlate.cols + k] =
            p.parity < 2 ? (r + k + p.parity) % 2 != 0 : (r == 3 || k == 2 || k == 7 || k == 8);
    SeenPlate plate;
    drawSeenPlate(kFamilyPlate, &plate, &empty);
    const Verdict r = fitSeen(plate);
    if (r.ran && r.trusted) {
      EXPECT_GE(r.share, 0.97) << r.text;
    }
    if (p.parity == 2) {
      EXPECT_GE(r.share, 0.97);
    }
  }
}

// Colonies pinned in a checkerboard of half the positions on a plate
// whose edge the picture does not show: the spots' contrast leaves the
// placement ambiguous (one well along shifts the pattern onto the other
// half), the wells' symmetry and their centroids settle it.
TEST(AutofitFamilies, CheckerboardsWithoutAPlateEdgeAreFoundAndTrusted) {
  struct Board {
    int rows, cols;
    double pitch, degrees;
  };
  for (const Board& b : {Board{8, 12, 40, 0}, Board{16, 24, 24, -4}, Board{32, 48, 16, -10}}) {
    SCOPED_TRACE(std::to_string(b.rows) + "x" + std::to_string(b.cols));
    const double t = b.degrees * kPi / 180;
    const double sx = (b.cols + 3) * b.pitch, sy = (b.rows + 3) * b.pitch;
    const int w = static_cast<int>(std::fabs(sx * std::cos(t)) + std::fabs(sy * std::sin(t))) / 4 * 4;
    const int h = static_cast<int>(std::fabs(sx * std::sin(t)) + std::fabs(sy * std::cos(t)));
    PlateLayout s =
        wellgrid_testing::turnedPlate(w, h, b.rows, b.cols, b.pitch, b.degrees, 0.5 * (w - 1), 0.5 * (h - 1));
    s.spotDiameter = 0.6 * b.pitch;
    s.noise = 20;
    s.seed = static_cast<unsigned>(b.rows + b.cols);
    s.empty.assign(static_cast<std::size_t>(b.rows) * b.cols, false);
    for (int r = 0; r < b.rows; ++r)
      for (int k = 0; k < b.cols; ++k) s.empty[static_cast<std::size_t>(r) * b.cols + k] = (r + k) % 2 != 0;
    Velmstructs::Image image;
    wellgrid_testing::drawPlate(s, image);
    af::FitResult fit;
    ASSERT_TRUE(af::autoFit(image, af::PlateFormat{b.rows, b.cols}, af::FitOptions(), &fit).isOk());
    ASSERT_EQ(fit.grids.size(), 1u);
    EXPECT_LT(worstError(fit.grids[0], s, b.pitch), 0.1) << fit.quality[0].verdict;
    EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
  }
}

// A plate with nothing to tell where it ends (no table around it, an empty
// outer row) is ambiguous without a hint; the centre of one well, wherever
// it is, settles it, and the corner of A1 sets the labels.
TEST(AutofitHints, OneWellsCentreSettlesAnAmbiguousPlacement) {
  std::vector<bool> empty(static_cast<std::size_t>(kFamilyPlate.rows) * kFamilyPlate.cols, false);
  for (int k = 0; k < kFamilyPlate.cols; ++k)
    empty[static_cast<std::size_t>(kFamilyPlate.rows - 1) * kFamilyPlate.cols + k] = true;
  SeenPlate bare;
  drawSeenPlate(kFamilyPlate, &bare, &empty, false);
  const Verdict plain = fitSeen(bare);
  ASSERT_TRUE(plain.ran);
  if (plain.share < 0.97) {
    EXPECT_FALSE(plain.trusted) << plain.text;
  }
  struct Hint {
    const char* well;
    int row, col;
  };
  for (const Hint& hint : {Hint{"A1", 0, 0}, Hint{"H12", 7, 11}, Hint{"D5", 3, 4}}) {
    SCOPED_TRACE(hint.well);
    af::FitOptions o;
    ASSERT_TRUE(af::parseWell(hint.well, &o.hintRow, &o.hintCol));
    EXPECT_EQ(o.hintRow, hint.row);
    EXPECT_EQ(o.hintCol, hint.col);
    o.hasHint = true;
    const std::size_t k = static_cast<std::size_t>(hint.row) * bare.cols + hint.col;
    o.hintX = std::floor(bare.x[k] + 0.5) + 2;  // read off by eye, a few pixels out
    o.hintY = std::floor(bare.y[k] + 0.5) - 1;
    const Verdict r = fitSeen(bare, o);
    ASSERT_TRUE(r.ran);
    EXPECT_GE(r.share, 0.97);
    EXPECT_TRUE(r.trusted) << r.text;
  }
  // A1 given at the bottom right as seen: the plate is turned half way, and
  // the well at the top left as seen is H12.
  af::FitOptions turned;
  turned.a1Corner = af::Corner::kBottomRight;
  SeenPlate plate;
  drawSeenPlate(kFamilyPlate, &plate);
  af::FitResult fit;
  ASSERT_TRUE(af::autoFit(plate.image, af::PlateFormat{8, 12}, turned, &fit).isOk());
  const Velmstructs::GridCoord& g = fit.grids[0];
  double x, y;
  // A1 is record well (0, rows - 1).
  ev::wellPosition(g, fit.width, fit.height, 0, g.rows - 1, &x, &y);
  EXPECT_NEAR(x, plate.x.back(), 0.1 * plate.pitch);
  EXPECT_NEAR(fit.height - 1 - y, plate.y.back(), 0.1 * plate.pitch);
  EXPECT_EQ(fit.quality[0].a1Corner, "bottom right (given)");
  ASSERT_TRUE(af::autoFit(plate.image, af::PlateFormat{8, 12}, af::FitOptions(), &fit).isOk());
  EXPECT_EQ(fit.quality[0].a1Corner, "top left (taken: none given)");
  // Well names and corners that are not.
  int row, col;
  af::Corner corner;
  EXPECT_TRUE(af::parseWell("af48", &row, &col));
  EXPECT_EQ(row, 31);
  EXPECT_EQ(col, 47);
  for (const char* bad : {"", "1A", "A", "A0", "ABC1", "A1x"})
    EXPECT_FALSE(af::parseWell(bad, &row, &col)) << bad;
  EXPECT_TRUE(af::parseCorner("BR", &corner));
  EXPECT_EQ(corner, af::Corner::kBottomRight);
  EXPECT_FALSE(af::parseCorner("middle", &corner));
  // A hint off the picture or naming no well is refused.
  af::FitOptions off;
  off.hasHint = true;
  off.hintX = -5;
  EXPECT_FALSE(af::autoFit(plate.image, af::PlateFormat{8, 12}, off, &fit).isOk());
  off.hintX = 10;
  off.hintRow = 8;
  EXPECT_FALSE(af::autoFit(plate.image, af::PlateFormat{8, 12}, off, &fit).isOk());
}

}  // namespace

namespace {

namespace ev = wellgrid_autofit_eval;

// The plate on a picture whose edge on `side` (0 top, 1 right, 2 bottom, 3
// left, as seen) passes `cut` pitches inside the outer wells' centres; the
// other sides keep 0.75 pitch round the wells' centres.
ev::SeenPlate cutPlate(const ev::SeenPlate& base, int side, double cut) {
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (std::size_t i = 0; i < base.x.size(); ++i) {
    x0 = std::min(x0, base.x[i]);
    x1 = std::max(x1, base.x[i]);
    y0 = std::min(y0, base.y[i]);
    y1 = std::max(y1, base.y[i]);
  }
  const double p = base.pitch, keep = 0.75 * p;
  double l = x0 - keep, t = y0 - keep, r = x1 + keep, b = y1 + keep;
  if (side == 0) t = y0 + cut * p;
  if (side == 1) r = x1 - cut * p;
  if (side == 2) b = y1 - cut * p;
  if (side == 3) l = x0 + cut * p;
  l = std::floor(l);
  t = std::floor(t);
  return ev::through(base, ev::Homography::affine(1, 0, -l, 0, 1, -t), static_cast<int>(r - l) + 1,
                     static_cast<int>(b - t) + 1);
}

// A picture cut through one outer row or column of the plate: the edge
// passes a fifth of a pitch inside the outer wells' centres, or between
// them and the next row (the outer row lost altogether). Where the plate
// ends is beyond the picture, so the grid cannot be placed with certainty:
// never trusted, and the verdict says why and what to do.
TEST(AutofitTrust, APlateCutByThePictureEdgeIsNotTrusted) {
  ev::SeenPlate base;
  drawSeenPlate(kFamilyPlate, &base);
  for (double cut : {0.2, 0.5}) {
    for (int side = 0; side < 4; ++side) {
      SCOPED_TRACE("side " + std::to_string(side) + ", cut " + std::to_string(cut));
      const ev::SeenPlate v = cutPlate(base, side, cut);
      const Verdict f = fitSeen(v);
      if (!f.ran) continue;
      EXPECT_FALSE(f.trusted) << f.text << " share " << f.share;
      EXPECT_NE(f.text.find("runs off the picture"), std::string::npos) << f.text;
      EXPECT_NE(f.text.find("crop less or give a hint"), std::string::npos) << f.text;
    }
  }
}

// The same cuts with the well nearest A1 that the picture shows hinted, as
// a user would (B1 where the top row is cut). The hint places the plate;
// the cut wells' spots, half outside the picture, must not pull the steps,
// so the grid is right and trusted. Where only the two rows next to the
// cut hold spots, the steps are pinned too loosely for the far rows: the
// grid may be right or not, but never trusted wrong.
TEST(AutofitHints, APlateCutByTheEdgeIsRightWithTheNearestWellHinted) {
  for (bool sparse : {false, true}) {
    std::vector<bool> empty(static_cast<std::size_t>(kFamilyPlate.rows) * kFamilyPlate.cols, false);
    for (std::size_t k = 3 * kFamilyPlate.cols; sparse && k < empty.size(); ++k) empty[k] = true;
    ev::SeenPlate base;
    drawSeenPlate(kFamilyPlate, &base, &empty);
    for (int side = 0; side < 4; ++side) {
      if (sparse && side != 0) continue;
      SCOPED_TRACE(std::string(sparse ? "rows D-H empty, " : "") + "side " + std::to_string(side));
      const ev::SeenPlate v = cutPlate(base, side, 0.2);
      af::FitOptions o;
      o.hasHint = true;
      o.hintRow = side == 0 ? 1 : 0;
      o.hintCol = side == 3 ? 1 : 0;
      const std::size_t k = static_cast<std::size_t>(o.hintRow) * v.cols + o.hintCol;
      o.hintX = std::floor(v.x[k] + 0.5);
      o.hintY = std::floor(v.y[k] + 0.5);
      const Verdict f = fitSeen(v, o);
      ASSERT_TRUE(f.ran);
      if (sparse) {
        if (f.share < 0.97) {
          EXPECT_FALSE(f.trusted) << f.text << " share " << f.share;
        }
      } else {
        EXPECT_GE(f.share, 0.97) << f.text;
        EXPECT_TRUE(f.trusted) << f.text;
      }
    }
  }
}

// How surely a grid's wells are pinned by the centres that carry it: a
// 8x12 grid with centres scattered by 0.02 pitch about it is pinned
// everywhere when all wells show, and loose in its far rows when only the
// top two rows do; a few tight centres are held no closer than the floor
// they may all be off by.
TEST(AutofitTrust, TheFarWellsOfAGridPinnedByTwoRowsAreLoose) {
  namespace d = af::detail;
  d::GridGeometry g;
  g.rows = 8;
  g.cols = 12;
  g.origin = {40, 40};
  g.colStep = {30, 0};
  g.rowStep = {0, 30};
  const int n = g.rows * g.cols;
  std::vector<double> cc(n), rr(n);
  std::vector<d::Vec2> centre(n);
  for (int k = 0; k < n; ++k) {
    cc[k] = k % g.cols;
    rr[k] = k / g.cols;
    // A fixed pattern of small misses, +-0.02 pitch in each coordinate.
    const double ex = (k % 3 - 1) * 0.6, ey = ((k / 2) % 3 - 1) * 0.6;
    centre[k] = g.origin + cc[k] * g.colStep + rr[k] * g.rowStep + d::Vec2{ex, ey};
  }
  std::vector<double> all(n, 1.0), twoRows(n, 0.0);
  for (int k = 0; k < 2 * g.cols; ++k) twoRows[k] = 1.0;
  EXPECT_EQ(d::looseShare(g, all, cc, rr, centre, 0.0), 0.0);
  const double loose = d::looseShare(g, twoRows, cc, rr, centre, 0.0);
  EXPECT_GT(loose, 0.03);
  EXPECT_LT(loose, 0.75);  // the rows next to the spots stay pinned
  EXPECT_GT(d::looseShare(g, twoRows, cc, rr, centre, 0.05), loose);
  // The spots of one row only leave the other step free.
  std::vector<double> oneRow(n, 0.0);
  for (int k = 0; k < g.cols; ++k) oneRow[k] = 1.0;
  EXPECT_EQ(d::looseShare(g, oneRow, cc, rr, centre, 0.0), 1.0);
}

// Two plates on one continuous lattice with a spotted column between them:
// each could be one well nearer its neighbour and explain as much, so the
// pair is never trusted wrong. Two plates whose lattices abut with nothing
// between them are found and trusted (the split is unique).
TEST(AutofitTrust, NeighbourGridsOneWellApart) {
  for (int between : {1, 0}) {
    SCOPED_TRACE(std::to_string(between) + " column between");
    const int cols = 24 + between;
    PlateLayout s = wellgrid_testing::turnedPlate(26 * 30, 11 * 30, 8, cols, 30, 0, 0.5 * (26 * 30 - 1),
                                                  0.5 * (11 * 30 - 1));
    s.spotDiameter = 0.55 * 30;
    s.noise = 8;
    Velmstructs::Image image;
    wellgrid_testing::drawPlate(s, image);
    af::FitOptions o;
    o.plates = 2;
    af::FitResult fit;
    ASSERT_TRUE(af::autoFit(image, af::PlateFormat{8, 12}, o, &fit).isOk());
    ASSERT_EQ(fit.grids.size(), 2u);
    for (int k = 0; k < 2; ++k) {
      const int first = k == 0 ? 0 : 12 + between;
      std::vector<double> x, y;
      for (int t = 0; t < 8; ++t)
        for (int c = 0; c < 12; ++c) {
          double wx, wy;
          wellgrid_testing::wellCentre(s, first + c, 7 - t, &wx, &wy);
          x.push_back(wx);
          y.push_back(image.height - 1 - wy);
        }
      double best = 0;
      for (const auto& g : fit.grids)
        best = std::max(best, ev::shareWithin(g, fit.width, fit.height, x, y, 30));
      const af::GridQuality& q = fit.quality[k];
      if (between == 1) {
        EXPECT_FALSE(q.trusted) << q.verdict;
      } else {
        EXPECT_GE(best, 0.97);
        EXPECT_TRUE(q.trusted) << q.verdict;
      }
    }
  }
}

// Two blocks touching on one lattice, one of them refined alone from
// starts 0.4 pitch off: the neighbour's spots explain as much as its own
// one well over, but a start comes within half a pitch of its wells, so the
// grid ends on its own block.
TEST(AutofitRefine, OneOfTwoTouchingBlocksRefinedAloneStaysOnItsOwn) {
  PlateLayout s =
      wellgrid_testing::turnedPlate(26 * 30, 11 * 30, 8, 24, 30, 0, 0.5 * (26 * 30 - 1), 0.5 * (11 * 30 - 1));
  s.spotDiameter = 0.55 * 30;
  s.noise = 8;
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(s, image);
  PlateLayout left = s;
  left.cols = 12;
  const Velmstructs::GridCoord exact = wellgrid_testing::truthRecord(left);
  for (int d = 0; d < 4; ++d) {
    SCOPED_TRACE(d);
    const double a = d * kPi / 2 + 0.4;
    const Velmstructs::GridCoord rough = wellgrid_autofit_eval::perturb(
        exact, image.width, image.height, 30, 0.4, std::cos(a), std::sin(a), d % 2 ? 3.0 : -3.0, 1.0);
    af::FitResult fit;
    ASSERT_TRUE(af::refineRobust(image, &rough, 1, &fit).isOk());
    EXPECT_LT(worstError(fit.grids[0], left, 30), 0.1) << fit.quality[0].verdict;
  }
}

// Grids on one lattice line up: blocks of an array, plates in a holder. A
// block staggered against its neighbour by half a well or more, or a gap
// between two neighbours that differs by half a well or more from another
// pair's, marks the grids involved; grids that line up within half a well,
// or that stand on lattices of their own (turned apart), are not marked.
TEST(AutofitTrust, GridsOfOneLatticeThatDoNotLineUp) {
  namespace d = af::detail;
  auto block = [](double col, double row, double turn) {
    d::GridGeometry g;
    g.rows = g.cols = 10;
    const double c = std::cos(turn * kPi / 180), s = std::sin(turn * kPi / 180);
    g.colStep = {15 * c, 15 * s};
    g.rowStep = {-15 * s, 15 * c};
    g.origin = {40 + col * g.colStep.x + row * g.rowStep.x, 40 + col * g.colStep.y + row * g.rowStep.y};
    return g;
  };
  struct Layout {
    const char* name;
    double shift[4][2];  // col, row offset of each block of a 2 x 2 layout from its place
    double turnOfLast;   // degrees
    std::vector<bool> marked;
  };
  // Blocks 10 wells wide, 11 apart across (one empty column between) and
  // 11.5 apart up and down.
  const Layout layouts[] = {
      {"aligned", {{0, 0}, {0, 0}, {0, 0}, {0, 0}}, 0, {false, false, false, false}},
      {"printed 0.4 well off", {{0, 0}, {0.4, 0.3}, {0, 0.2}, {0.4, 0.45}}, 0, {false, false, false, false}},
      // Staggered against one neighbour, a gap that differs for the other.
      {"one block a row off", {{0, 0}, {0, 1}, {0, 0}, {0, 0}}, 0, {true, true, true, true}},
      {"one block a column off", {{0, 0}, {1, 0}, {0, 0}, {0, 0}}, 0, {true, true, true, true}},
      {"one block half a row off", {{0, 0}, {0, -0.6}, {0, 0}, {0, 0}}, 0, {true, true, true, true}},
      {"one block on its own lattice", {{0, 0}, {0, 0}, {0, 0}, {0, 1}}, 4, {false, false, false, false}},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.name);
    std::vector<d::GridGeometry> grids;
    const double at[4][2] = {{0, 11.5}, {11, 11.5}, {0, 0}, {11, 0}};
    for (int k = 0; k < 4; ++k)
      grids.push_back(block(at[k][0] + l.shift[k][0], at[k][1] + l.shift[k][1], k == 3 ? l.turnOfLast : 0));
    EXPECT_EQ(d::misalignedGrids(grids), l.marked);
  }
}

// Of the grids of one lattice and their shifts by one well, only sets that
// line up can be the plate's. Four blocks, one placed a row off with its
// shift back giving up little evidence: the set that lines up and gives up
// least moves that block alone, even where its own evidence would rather
// stay. Once lined up, a block's shift is weighed with those of the blocks
// it needs to stay lined up: a shift one block alone would take (its lead
// below a well) breaks the line-up, and the whole array shifting together
// gives up the sum of their evidence.
TEST(AutofitTrust, BlocksOfOneArrayAreLinedUpByTheirEvidence) {
  namespace d = af::detail;
  auto block = [](double col, double row) {
    d::GridGeometry g;
    g.rows = g.cols = 10;
    g.colStep = {15, 0};
    g.rowStep = {0, 15};
    g.origin = {40 + 15 * col, 40 + 15 * row};
    return g;
  };
  const double at[4][2] = {{0, 11.5}, {11, 11.5}, {0, 0}, {11, 0}};
  const int up = 7, down = 1, right = 5;  // d = 3 (rowShift + 1) + (colShift + 1)
  auto checksWith = [](double each, int shift, double lead) {
    std::vector<d::ShiftCheck> checks(4);
    for (d::ShiftCheck& c : checks)
      for (int k = 0; k < 9; ++k) c.margin[k] = k == 4 ? 0 : each;
    checks[1].margin[shift] = lead;
    return checks;
  };
  std::vector<std::array<bool, 9>> possible(4);
  for (auto& p : possible)
    for (int k = 0; k < 9; ++k) p[k] = k != 4;

  std::vector<d::GridGeometry> off;
  for (int k = 0; k < 4; ++k) off.push_back(block(at[k][0], at[k][1] + (k == 1 ? 1 : 0)));
  for (double lead : {-0.5, 0.4}) {
    SCOPED_TRACE(lead);
    EXPECT_EQ(d::lineUpBlocks(off, checksWith(3.0, down, lead), possible), (std::vector<int>{4, down, 4, 4}));
  }

  std::vector<d::GridGeometry> lined;
  for (int k = 0; k < 4; ++k) lined.push_back(block(at[k][0], at[k][1]));
  std::vector<double> lead(4, 1e300);
  std::vector<unsigned char> unknown(4, 0);
  d::alignedLeads(lined, checksWith(2.0, up, 0.3), possible, &lead, &unknown);
  // Block 1 moved up alone staggers it; moved with block 0, or the
  // right-hand pair moved right together, gives up two blocks' evidence.
  EXPECT_DOUBLE_EQ(lead[1], 2.0 + 0.3);
  EXPECT_DOUBLE_EQ(lead[0], 2.0 + 0.3);
  EXPECT_DOUBLE_EQ(lead[2], 2.0 + 2.0);
  lead.assign(4, 1e300);
  d::alignedLeads(lined, checksWith(2.0, right, 0.3), possible, &lead, &unknown);
  EXPECT_DOUBLE_EQ(lead[3], 2.0 + 0.3);
  EXPECT_EQ(std::vector<unsigned char>(4, 0), unknown);
}

// Blocks of one array move only together: of a 2 x 2 array's moves by
// whole wells, only those that keep the blocks lined up and apart count
// (the whole array, or a row or column of blocks changing the gap to the
// other alike). Each row gives every block's evidence for its moves: the
// cost of a column move and of a row move per well moved.
TEST(AutofitTrust, BlocksOfOneArrayAreWeighedTogether) {
  namespace d = af::detail;
  auto block = [](double col, double row) {
    d::GridGeometry g;
    g.rows = g.cols = 10;
    g.colStep = {15, 0};
    g.rowStep = {0, 15};
    g.origin = {40 + 15 * col, 40 + 15 * row};
    return g;
  };
  struct Row {
    const char* name;
    double across;  // gap in wells between the block columns (0: touching on the lattice)
    double right[4], left[4],
        up[4];       // per block, evidence given up per column moved right, left, per row moved
    bool edgeRight;  // the right-hand blocks' moves right reach positions not shown
    double lead[4];  // expected least cost of a set moving each block
    double cost;     // expected cost of the best set (0: none gains)
    bool unknown[4];
  };
  const Row rows[] = {
      // Each block alone gives up little, two together more than a well.
      {"alone ambiguous, together settled",
       1,
       {0.6, 0.6, 0.6, 0.6},
       {0.6, 0.6, 0.6, 0.6},
       {0.7, 0.7, 0.7, 0.7},
       false,
       {1.2, 1.2, 1.2, 1.2},
       0,
       {false, false, false, false}},
      // The outer rows empty in every block: the array moved by a row gives up nothing.
      {"outer rows empty everywhere",
       1,
       {2, 2, 2, 2},
       {2, 2, 2, 2},
       {0, 0, 0, 0},
       false,
       {0, 0, 0, 0},
       0,
       {false, false, false, false}},
      // One block would gain by a column, but only with its column of blocks.
      {"a block that would move alone",
       1,
       {2, -1.5, 2, 2},
       {2, -1.5, 2, 2},
       {3, 3, 3, 3},
       false,
       {4, 0.5, 4, 0.5},
       0,
       {false, false, false, false}},
      // The lower blocks gain by moving down together, as far as the moves reach.
      {"a row of blocks off",
       1,
       {3, 3, 3, 3},
       {3, 3, 3, 3},
       {3, 3, -2, -2},
       false,
       {-10, -10, -16, -16},
       -16,
       {false, false, false, false}},
      // Touching blocks: the left ones cannot move right onto the right ones, only with them.
      {"touching blocks",
       0,
       {-1, 3, -1, 3},
       {3, 3, 3, 3},
       {3, 3, 3, 3},
       false,
       {4, 4, 4, 4},
       0,
       {false, false, false, false}},
      // The right-hand blocks at the picture's edge, their outer column empty.
      {"at the edge",
       1,
       {2, 0.2, 2, 0.2},
       {2, 2, 2, 2},
       {3, 3, 3, 3},
       true,
       {4, 0.4, 4, 0.4},
       0,
       {false, true, false, true}},
  };
  // Blocks 0 and 1 side by side above blocks 2 and 3, 11.5 wells apart up and down.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const double at[4][2] = {{0, 0}, {10 + r.across, 0}, {0, 11.5}, {10 + r.across, 11.5}};
    std::vector<d::GridGeometry> grids;
    std::vector<d::ShiftTable> tables;
    for (int k = 0; k < 4; ++k) {
      grids.push_back(block(at[k][0], at[k][1]));
      d::ShiftTable t;
      t.reach = 4;
      t.margin.assign(81, 0.0);
      t.unknown.assign(81, 0);
      for (int dv = -4; dv <= 4; ++dv)
        for (int du = -4; du <= 4; ++du) {
          // Costs per well moved, the moves along both axes adding up.
          t.margin[t.index(du, dv)] =
              (du > 0 ? r.right[k] : r.left[k]) * std::abs(du) + r.up[k] * std::abs(dv);
          t.unknown[t.index(du, dv)] = k % 2 == 1 && r.edgeRight && du > 0 ? 1 : 0;
        }
      tables.push_back(t);
    }
    const d::ArrayMoves m = d::arrayMoves(grids, tables);
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(m.lead[k], r.lead[k], 1e-9) << k;
      EXPECT_EQ(m.unknown[k] != 0, r.unknown[k]) << k;
    }
    EXPECT_NEAR(m.cost, r.cost, 1e-9);
  }
}

// A synthetic array of four sparse 10 x 10 blocks, one empty row and
// column between them: with its outer rows and columns spotted like the
// rest, the blocks together settle where the array lies; with every
// block's outer rows and columns empty, the whole array one well over
// explains as much, and no block is trusted without a hint.
TEST(AutofitSynthetic, FourBlocksOfOneArrayArePlacedTogether) {
  const double pitch = 16;
  for (bool emptyRim : {false, true}) {
    SCOPED_TRACE(emptyRim ? "outer rows empty" : "outer rows spotted");
    PlateLayout s;
    s.rows = s.cols = 21;
    s.width = static_cast<int>(25 * pitch);
    s.height = static_cast<int>(25 * pitch) + 3;
    s.originX = s.originY = 2 * pitch + 0.3;
    s.colStepX = s.rowStepY = pitch;
    s.colStepY = s.rowStepX = 0;
    s.spotDiameter = 0.55 * pitch;
    const unsigned char dark[3] = {12, 10, 14}, green[3] = {60, 210, 90};
    std::copy(dark, dark + 3, s.background);
    std::copy(green, green + 3, s.spot);
    s.noise = 6;
    s.empty.assign(21 * 21, true);
    unsigned state = 12345;
    for (int r = 0; r < 21; ++r)
      for (int c = 0; c < 21; ++c) {
        state = state * 1103515245u + 12345u;
        const int br = r % 11, bc = c % 11;
        if (br == 10 || bc == 10) continue;  // between the blocks
        const bool rim = br == 0 || br == 9 || bc == 0 || bc == 9;
        if (emptyRim && rim) continue;
        s.empty[static_cast<std::size_t>(r) * 21 + c] = (state >> 16) % 100 >= 55;
      }
    Velmstructs::Image image;
    wellgrid_testing::drawPlate(s, image);
    af::FitOptions o;
    o.plates = 4;
    af::FitResult fit;
    ASSERT_TRUE(af::autoFit(image, af::PlateFormat{10, 10}, o, &fit).isOk());
    ASSERT_EQ(fit.grids.size(), 4u);
    for (std::size_t k = 0; k < 4; ++k) {
      double best = 0;
      for (int b = 0; b < 4; ++b) {
        std::vector<double> x, y;
        for (int t = 0; t < 10; ++t)
          for (int c = 0; c < 10; ++c) {
            double wx, wy;
            wellgrid_testing::wellCentre(s, (b % 2) * 11 + c, (b / 2) * 11 + 9 - t, &wx, &wy);
            x.push_back(wx);
            y.push_back(image.height - 1 - wy);
          }
        best = std::max(best, ev::shareWithin(fit.grids[k], fit.width, fit.height, x, y, pitch));
      }
      const af::GridQuality& q = fit.quality[k];
      if (emptyRim) {
        EXPECT_FALSE(q.trusted) << k << ": " << q.verdict;
      } else {
        EXPECT_TRUE(q.trusted) << k << ": " << q.verdict;
        EXPECT_GE(best, 0.97) << k;
      }
    }
  }
}

// What an untrusted verdict tells the user to do follows its reasons, and
// never asks for a hint that was given.
TEST(AutofitTrust, VerdictSaysWhatToDo) {
  struct Row {
    const char* name;
    double phase, margin, hintOffset;
    bool offPicture;
    double latticeMargin;
    const char* says;
    const char* never;
  };
  const Row rows[] = {
      {"ambiguous", 1.0, 0.3, -1, false, 1, "give the centre of one well (A1) as a hint", "crop less"},
      {"runs off", 1.0, 3.0, -1, true, 1, "crop less or give a hint", "check the hinted well"},
      {"hint off its well", 1.0, 3.0, 0.6, false, 1, "check the hinted well's name and centre", "as a hint"},
      {"hinted, runs off", 1.0, 3.0, 0.6, true, 1, "crop less,", "give a hint"},
      {"hinted, wells and gaps alike", 0.2, 3.0, 0.1, false, 1, "check the overlay", "as a hint"},
      // A hint on its well says where the plate lies on a lattice, not
      // which of two lattices the format fits is the plate's.
      {"hinted, another lattice", 1.0, 3.0, 0.1, false, 0.01, "another lattice explains as much",
       "as a hint"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    af::GridQuality q = clearGrid();
    q.phaseMargin = r.phase;
    q.placementMargin = r.margin;
    q.hintOffset = r.hintOffset;
    q.offPicture = r.offPicture;
    q.latticeMargin = r.latticeMargin;
    af::detail::judge(&q);
    EXPECT_FALSE(q.trusted);
    EXPECT_NE(q.verdict.find(r.says), std::string::npos) << q.verdict;
    EXPECT_EQ(q.verdict.find(r.never), std::string::npos) << q.verdict;
  }
}

// A rough start comes within half a pitch of its wells: a refined grid
// that stays within half a pitch of it is placed by it as by a hint (the
// placement's lead and a plate that may go on off the picture do not count
// against it); one that moved farther is told to start nearer, never to
// give a hint, which a refinement does not take.
TEST(AutofitTrust, ARoughStartPlacesTheGridAsAHintDoes) {
  struct Row {
    const char* name;
    double startOffset, margin;
    bool offPicture, trusted;
    const char* says;
  };
  const Row rows[] = {
      {"near its start, ambiguous", 0.4, 0.3, false, true, "ok"},
      {"near its start, runs off", 0.45, 3.0, true, true, "ok"},
      {"moved a well, ambiguous", 0.9, 0.3, false, false, "start the grid within half a pitch of its wells"},
      {"moved a well, runs off", 0.9, 3.0, true, false, "crop less,"},
      {"near its start, wells and gaps alike", 0.2, 3.0, false, false, "wells and gaps look alike"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    af::GridQuality q = clearGrid();
    q.startOffset = r.startOffset;
    q.placementMargin = r.margin;
    q.offPicture = r.offPicture;
    q.phaseMargin = std::string(r.name).find("gaps") != std::string::npos ? 0.2 : 1.0;
    af::detail::judge(&q);
    EXPECT_EQ(q.trusted, r.trusted) << q.verdict;
    EXPECT_NE(q.verdict.find(r.says), std::string::npos) << q.verdict;
    EXPECT_EQ(q.verdict.find("as a hint"), std::string::npos) << q.verdict;
    EXPECT_EQ(q.verdict.find("give a hint"), std::string::npos) << q.verdict;
  }
}

// A grid on the lattice of wells and the points between four of them
// together (sqrt 2 finer, turned 45 degrees) has every other point on a
// well: the rings of the wells' own size stand round those only. On the
// plate's lattice every point rings alike. A hint does not settle it.
TEST(AutofitTrust, AGridWhosePointsAlternateBetweenWellsAndPlasticIsNotTrusted) {
  namespace d = af::detail;
  wellgrid_testing::PlateLayout s;
  s.width = 560;
  s.height = 400;
  s.rows = 8;
  s.cols = 12;
  s.originX = 60;
  s.originY = 60;
  s.colStepX = s.rowStepY = 40;
  s.spotDiameter = 32;
  s.noise = 10;
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(s, image);
  d::Picture pic;
  d::buildPicture(image, &pic);
  d::GridGeometry plate;
  plate.rows = 8;
  plate.cols = 12;
  plate.origin = {60, 60};
  plate.colStep = {40, 0};
  plate.rowStep = {0, 40};
  EXPECT_LT(d::ringAlternation(pic, plate, std::vector<double>(96, 1.0)), 0.2);
  // Six by four points of the finer lattice, from a well in the middle.
  d::GridGeometry finer;
  finer.rows = 4;
  finer.cols = 6;
  finer.origin = {60 + 3 * 40, 60 + 1 * 40};
  finer.colStep = {20, 20};
  finer.rowStep = {-20, 20};
  EXPECT_GT(d::ringAlternation(pic, finer, std::vector<double>(24, 1.0)), 0.5);
  // Where every other point holds no spot (a pattern pinned on half the
  // positions), only one half is compared: nothing alternates.
  std::vector<double> pinned(24, 1.0);
  for (int k = 0; k < 24; ++k)
    if ((k % 6 + k / 6) % 2) pinned[k] = 0.0;
  EXPECT_EQ(d::ringAlternation(pic, finer, pinned), 0.0);
  af::GridQuality q = clearGrid();
  q.phaseMargin = 1;
  q.placementMargin = 0.3;
  q.hintOffset = 0.05;
  af::detail::judge(&q);
  EXPECT_TRUE(q.trusted) << q.verdict;
  q.ringAlternation = 0.6;
  af::detail::judge(&q);
  EXPECT_FALSE(q.trusted);
  EXPECT_NE(q.verdict.find("every other point of the grid is ringed like a well"), std::string::npos)
      << q.verdict;
}

// The verdict judges a grid in units of its own lattice's clear spots: when
// the evidence is put on a scale shared with other lattices (to choose
// among them), the phase and one-well shift margins stay what they were.
TEST(AutofitTrust, MarginsAreInTheGridsOwnUnits) {
  namespace d = af::detail;
  const Case& c = failureModes()[0];
  Velmstructs::Image image;
  draw(c, image);
  d::Picture pic;
  d::buildPicture(image, &pic);
  af::FitResult fit;
  ASSERT_TRUE(af::autoFit(image, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit).isOk());
  const d::GridGeometry grid = d::fromRecord(fit.grids[0], image.width, image.height);
  d::Evidence own;
  ASSERT_TRUE(d::computeEvidence(pic, grid.colStep, grid.rowStep, &own));
  d::Evidence shared = own;
  shared.scale *= 3;
  for (double& v : shared.value) v /= 3;
  EXPECT_EQ(d::phaseMargin(pic, own, grid), d::phaseMargin(pic, shared, grid));
  const d::ShiftCheck a = d::shiftCheck(pic, own, grid, {}), b = d::shiftCheck(pic, shared, grid, {});
  for (int k = 0; k < 9; ++k) EXPECT_EQ(a.margin[k], b.margin[k]) << k;
  EXPECT_GT(d::phaseMargin(pic, own, grid), 0.5);
}

// Pictures without wells: uniform noise and a page of monospaced text,
// whose letters stand on a lattice of lines and character cells. A fit may
// run, but is never trusted.
TEST(AutofitTrust, NoiseAndTextAreNeverTrusted) {
  unsigned state = 99u;
  auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return static_cast<int>((state >> 16) & 0x7fff);
  };
  struct Page {
    bool text;
    int width, height, rows, cols;
  };
  for (const Page& pg : {Page{false, 200, 200, 2, 2}, Page{false, 480, 360, 8, 12},
                         Page{true, 600, 500, 8, 12}, Page{true, 600, 500, 16, 24}}) {
    SCOPED_TRACE(std::string(pg.text ? "text " : "noise ") + std::to_string(pg.rows) + "x" +
                 std::to_string(pg.cols));
    std::vector<unsigned char> bytes(static_cast<std::size_t>(pg.width) * pg.height * 3);
    if (!pg.text) {
      for (unsigned char& b : bytes) b = static_cast<unsigned char>(next() & 0xff);
    } else {
      for (unsigned char& b : bytes) b = 235;
      for (int top = 20; top + 20 < pg.height - 20; top += 24)
        for (int x = 30; x + 12 < pg.width - 30 - next() % 120; x += 12) {
          if (next() % 6 == 0) continue;  // a space between words
          for (int st = 0; st < 3; ++st) {
            const bool vertical = next() % 2;
            const int a = next() % 8, b = next() % 14, len = 3 + next() % 10;
            for (int k = 0; k < len; ++k) {
              const int px = x + 2 + (vertical ? a : std::min(7, a + k));
              const int py = top + (vertical ? std::min(13, b + k) : b);
              unsigned char* q = &bytes[(static_cast<std::size_t>(py) * pg.width + px) * 3];
              q[0] = q[1] = q[2] = 30;
            }
          }
        }
    }
    auto* pixels = new unsigned char[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), pixels);
    Velmstructs::Image image;
    image.adopt(pg.width, pg.height, pixels);
    af::FitResult fit;
    if (!af::autoFit(image, af::PlateFormat{pg.rows, pg.cols}, af::FitOptions(), &fit).isOk()) continue;
    EXPECT_FALSE(fit.allTrusted()) << fit.quality[0].verdict;
  }
}

}  // namespace

namespace {

namespace ev = wellgrid_autofit_eval;

// A plate drawn as the evaluation draws its sparse patterns: on a canvas of
// the plate's own colour three pitches wider than its wells, `empty(r, c)`
// saying which wells hold no spot.
template <typename Empty>
ev::SeenPlate sparsePlate(int rows, int cols, double pitch, double degrees, Empty empty) {
  const double t = degrees * kPi / 180;
  const double sx = (cols + 3) * pitch, sy = (rows + 3) * pitch;
  const int w = static_cast<int>(std::fabs(sx * std::cos(t)) + std::fabs(sy * std::sin(t))) / 4 * 4;
  const int h = static_cast<int>(std::fabs(sx * std::sin(t)) + std::fabs(sy * std::cos(t)));
  PlateLayout s =
      wellgrid_testing::turnedPlate(w, h, rows, cols, pitch, degrees, 0.5 * (w - 1), 0.5 * (h - 1));
  s.spotDiameter = 0.6 * pitch;
  s.noise = 20;
  s.seed = static_cast<unsigned>(rows + cols);
  s.empty.assign(static_cast<std::size_t>(rows) * cols, false);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) s.empty[static_cast<std::size_t>(r) * cols + c] = empty(r, c);
  ev::SeenPlate p;
  wellgrid_testing::drawPlate(s, p.image);
  for (int t2 = 0; t2 < rows; ++t2)
    for (int c = 0; c < cols; ++c) {
      double x, y;
      wellgrid_testing::wellCentre(s, c, rows - 1 - t2, &x, &y);
      p.x.push_back(x);
      p.y.push_back(h - 1 - y);
    }
  p.pitch = pitch;
  p.rows = rows;
  p.cols = cols;
  return p;
}

// The picture's strongest repeat need not be the plate's lattice: spots
// pinned in a checkerboard of half the positions repeat on a lattice turned
// by 45 degrees and sqrt 2 coarser, on which a plate of that format finds
// no room; a plate small in a large frame has wells finer than a plate that
// fills it. The format decides among the lattices the picture offers.
TEST(AutofitLattice, TheFormatChoosesThePlatesLattice) {
  struct Sparse {
    int rows, cols;
    double pitch, degrees;
  };
  for (const Sparse& c : {Sparse{16, 24, 24, -4}, Sparse{32, 48, 16, -10}}) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.cols) + " checkerboard");
    const Verdict r = fitSeen(sparsePlate(c.rows, c.cols, c.pitch, c.degrees,
                                          [](int row, int col) { return (row + col) % 2 != 0; }));
    ASSERT_TRUE(r.ran);
    EXPECT_GE(r.share, 0.97) << r.text;
    EXPECT_TRUE(r.trusted) << r.text;
  }
  // The family plate (30 px a well) small in a frame: its wells span less
  // than a third of the frame's shorter side.
  SeenPlate base;
  drawSeenPlate(kFamilyPlate, &base);
  const Verdict small = fitSeen(through(base, ev::Homography::affine(1, 0, 700, 0, 1, 520), 1600, 1200));
  ASSERT_TRUE(small.ran);
  EXPECT_GE(small.share, 0.97) << small.text;
  EXPECT_TRUE(small.trusted) << small.text;
}

// Spots in every other row and column of a plate whose edge the picture
// does not show: the format fits the lattice of the spots (twice the
// pitch, the plate twice as large) about as well as the plate's own, and
// the lattices between them offer more of the same. The picture cannot
// settle which is the plate's: whichever is taken is not trusted.
TEST(AutofitLattice, TwoLatticesThatExplainAlikeAreNotTrusted) {
  const ev::SeenPlate plate = sparsePlate(8, 12, 20, 3, [](int row, int col) { return row % 2 || col % 2; });
  // A canvas large enough for the format on the coarser lattice too.
  const ev::SeenPlate wide = through(plate, ev::Homography::affine(1, 0, 160, 0, 1, 120),
                                     plate.image.width + 320, plate.image.height + 240);
  const Verdict r = fitSeen(wide);
  ASSERT_TRUE(r.ran);
  EXPECT_FALSE(r.trusted) << r.text << ", share " << r.share;
}

}  // namespace

namespace {

namespace d = af::detail;

// Close-packed wells photographed at an angle: each shows a dark rim
// circle of 0.9 pitch, and the stained bottom inside it is seen shifted
// outward from the picture's centre (by up to `parallax` pitch at the
// corner wells); the first two wells are clear. The truth is the rim.
struct RimPlate {
  Velmstructs::Image image;
  PlateLayout layout;  // the rim centres
};

// A plate picture of rows x cols wells `pitch` apart, turned `degrees`
// about the picture's centre, with `margin` pitches of plastic round them:
// paint(layout, width, height, x, y, colour) sets each pixel's colour, then
// noise of +-4 levels drawn from `seed` is added.
template <class Paint>
RimPlate paintedPlate(int rows, int cols, double pitch, double degrees, double margin, unsigned seed,
                      Paint paint) {
  RimPlate p;
  const int width = static_cast<int>((cols + margin) * pitch) / 4 * 4,
            height = static_cast<int>((rows + margin) * pitch);
  p.layout = wellgrid_testing::turnedPlate(width, height, rows, cols, pitch, degrees, (width - 1) * 0.5,
                                           (height - 1) * 0.5);
  auto* pixels = new unsigned char[static_cast<std::size_t>(width) * height * 3];
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double colour[3];
      paint(p.layout, width, height, x, y, colour);
      for (int m = 0; m < 3; ++m) {
        seed = seed * 1103515245u + 12345u;
        const double noise = ((seed >> 16) % 9) - 4.0;
        pixels[(static_cast<std::size_t>(y) * width + x) * 3 + m] =
            static_cast<unsigned char>(std::max(0.0, std::min(255.0, colour[m] + noise)));
      }
    }
  p.image.adopt(width, height, pixels);
  return p;
}

RimPlate rimPlate(int rows, int cols, double pitch, double degrees, double parallax) {
  const double rim = 0.45 * pitch, corner = std::hypot(0.5 * (cols - 1), 0.5 * (rows - 1)) * pitch;
  auto paint = [&](const PlateLayout& layout, int width, int height, int x, int y, double* colour) {
    colour[0] = 205, colour[1] = 200, colour[2] = 195;  // plastic
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        double cx, cy;
        wellgrid_testing::wellCentre(layout, c, r, &cx, &cy);
        const double d = std::hypot(x - cx, y - cy);
        if (d > rim) continue;
        if (d > rim - 5) {
          colour[0] = colour[1] = colour[2] = 80;  // the rim
          continue;
        }
        const double k = parallax * pitch / corner;
        const double bx = cx + k * (cx - 0.5 * (width - 1)), by = cy + k * (cy - 0.5 * (height - 1));
        const bool clear = r == rows - 1 && c < 2;
        if (!clear && std::hypot(x - bx, y - by) < rim - 7) {
          const double strength = 0.4 + 0.5 * ((r * cols + c) % 5) / 4.0;
          const double stain[3] = {150, 60, 130};
          for (int m = 0; m < 3; ++m) colour[m] += strength * (stain[m] - colour[m]);
        }
      }
  };
  return paintedPlate(rows, cols, pitch, degrees, 1.2, 11, paint);
}

// The wells are placed on their rims, not on the stained bottoms the
// camera sees shifted against them, whatever the plate's size and turn.
TEST(AutofitRims, WellsAreFoundByTheirRims) {
  struct RimCase {
    const char* name;
    int rows, cols;
    double pitch, degrees, parallax;
  };
  const RimCase cases[] = {{"24 wells", 4, 6, 90, 1, 0.14},
                           {"12 wells turned", 3, 4, 110, -4, 0.12},
                           {"24 wells in portrait", 6, 4, 80, 0.5, 0.14}};
  for (const RimCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RimPlate p = rimPlate(c.rows, c.cols, c.pitch, c.degrees, c.parallax);
    af::FitResult fit;
    const Velmstructs::Status s =
        af::autoFit(p.image, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit);
    ASSERT_TRUE(s.isOk()) << s.reason();
    EXPECT_LT(worstError(fit.grids[0], p.layout, c.pitch), 0.1) << fit.quality[0].verdict;
    EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
  }
}

// Refined from starts 0.4 pitch off (turned 3 degrees, scaled 3 %), the
// wells converge onto their rims, not onto the stained bottoms the camera
// sees shifted against them, nor onto the plastic between four of them.
TEST(AutofitRims, RefinedFromARoughStartOntoTheirRims) {
  struct RimCase {
    const char* name;
    int rows, cols;
    double pitch, degrees, parallax;
  };
  const RimCase cases[] = {{"24 wells", 4, 6, 90, 1, 0.14}, {"12 wells turned", 3, 4, 110, -4, 0.12}};
  for (const RimCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RimPlate p = rimPlate(c.rows, c.cols, c.pitch, c.degrees, c.parallax);
    const Velmstructs::GridCoord exact = wellgrid_testing::truthRecord(p.layout);
    for (int d = 0; d < 4; ++d) {
      SCOPED_TRACE(d);
      const double a = d * kPi / 2 + 0.4;
      const Velmstructs::GridCoord rough =
          wellgrid_autofit_eval::perturb(exact, p.image.width, p.image.height, c.pitch, 0.4, std::cos(a),
                                         std::sin(a), d % 2 ? 3.0 : -3.0, d < 2 ? 1.03 : 0.97);
      af::FitResult fit;
      const Velmstructs::Status s = af::refineRobust(p.image, &rough, 1, &fit);
      ASSERT_TRUE(s.isOk()) << s.reason();
      EXPECT_LT(worstError(fit.grids[0], p.layout, c.pitch), 0.1) << fit.quality[0].verdict;
      EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
    }
  }
}

// Between four close-packed wells no ring of the wells' size is seen all
// round: a grid moved there, or one on the lattice of wells and gaps
// together, does not stand round the rims; the plate's own grid does.
TEST(AutofitRims, AGridOnThePlasticBetweenTheWellsIsCaught) {
  const RimPlate p = rimPlate(4, 6, 90, 1, 0.14);
  d::Picture pic;
  d::buildPicture(p.image, &pic);
  const d::GridGeometry right =
      d::fromRecord(wellgrid_testing::truthRecord(p.layout), p.image.width, p.image.height);
  d::GridGeometry between = right;
  between.origin = right.origin + 0.5 * right.colStep + 0.5 * right.rowStep;
  EXPECT_FALSE(d::rimsBetweenWells(pic, right));
  EXPECT_TRUE(d::rimsBetweenWells(pic, between));
  d::GridGeometry half = right;
  half.origin = right.origin + 0.5 * right.colStep;
  EXPECT_TRUE(d::rimsBetweenWells(pic, half));
  // The lattice of wells and gaps together: every other well a rim.
  d::GridGeometry finer = right;
  finer.colStep = 0.5 * (right.colStep + right.rowStep);
  finer.rowStep = 0.5 * (right.rowStep - right.colStep);
  finer.rows = finer.cols = 3;
  finer.origin = right.origin + 2.0 * right.colStep + 1.0 * right.rowStep;
  EXPECT_TRUE(d::rimsBetweenWells(pic, finer));
}

// A grid trusted on a lattice other than the plate's (its steps a fifth
// longer or shorter, or turned, so it drifts across the wells from its
// first one) still finds the plate's
// rims near most of its points, but centred off them: it is distrusted.
// The plate's own grid, and a plate of spots without rims, keep their
// trust.
TEST(AutofitRims, AGridDriftingAcrossTheRimsIsDistrusted) {
  const RimPlate rims = rimPlate(4, 6, 90, 1, 0.14);
  PlateLayout s;
  s.width = 640;
  s.height = 480;
  s.originX = 95;
  s.originY = 105;
  s.colStepX = 90;
  s.rowStepY = 90;
  s.spotDiameter = 60;
  s.noise = 8;
  s.seed = 3;
  Velmstructs::Image spots;
  wellgrid_testing::drawPlate(s, spots);
  struct DriftCase {
    const char* name;
    bool rimmed;
    double colStretch, rowStretch, degrees;
    bool kept;
  };
  const DriftCase cases[] = {{"the plate's grid", true, 1.0, 1.0, 0, true},
                             {"columns a fifth longer", true, 1.2, 1.0, 0, false},
                             {"columns a sixth shorter", true, 1 / 1.2, 1.0, 0, false},
                             {"turned 12 degrees", true, 1.0, 1.0, 12, false},
                             {"spots without rims", false, 1.0, 1.0, 0, true}};
  for (const DriftCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Velmstructs::Image& image = c.rimmed ? rims.image : spots;
    const d::GridGeometry right =
        c.rimmed ? d::fromRecord(wellgrid_testing::truthRecord(rims.layout), image.width, image.height)
                 : d::fromRecord(wellgrid_testing::truthRecord(s), image.width, image.height);
    // The grid keeps the plate's first well; its steps are stretched and
    // turned, so it drifts farther off the wells along its rows and columns.
    d::GridGeometry g = right;
    const double t = c.degrees * kPi / 180, ct = std::cos(t), st = std::sin(t);
    auto turn = [&](d::Vec2 v, double k) { return k * d::Vec2{ct * v.x - st * v.y, st * v.x + ct * v.y}; };
    g.colStep = turn(right.colStep, c.colStretch);
    g.rowStep = turn(right.rowStep, c.rowStretch);
    d::Picture pic;
    d::buildPicture(image, &pic);
    af::FitResult fit;
    fit.grids.push_back(d::toRecord(g, image.width, image.height));
    fit.quality.resize(1);
    fit.quality[0].trusted = true;
    fit.quality[0].verdict = "ok";
    d::distrustGridsOffRims(pic, &fit);
    const d::RingExtent e = d::ringExtent(pic, g, false);
    EXPECT_EQ(fit.quality[0].trusted, c.kept)
        << "ringed " << e.ringed << ", on the grid " << e.onGrid << ", rims' grid off " << e.rimGridOff;
  }
}

// A plate of few large wells as a phone sees it: each well's thin rim all
// round its stained bottom (`rim` pitch across, the rims of neighbours
// nearly touching), and in the plastic between four wells a moulded circle
// round a printed label, which the four rims' facing arcs frame. The
// lattice of wells and gaps together, sqrt 2 finer and turned 45 degrees,
// repeats on such a picture too.
struct Moulding {
  double rim, circle, label;  // radii, pitches
  double stain;               // the weakest stain, a share of the darkest
  double rimGrey;
};

RimPlate mouldedPlate(int rows, int cols, double pitch, double degrees, const Moulding& m) {
  const double rim = m.rim * pitch, circle = m.circle * pitch, line = std::max(2.0, 0.02 * pitch);
  auto paint = [&](const PlateLayout& layout, int, int, int x, int y, double* colour) {
    colour[0] = 228, colour[1] = 228, colour[2] = 232;  // plastic
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        double cx, cy;
        wellgrid_testing::wellCentre(layout, c, r, &cx, &cy);
        const double d = std::hypot(x - cx, y - cy);
        if (d <= rim && d > rim - line) {
          colour[0] = colour[1] = colour[2] = m.rimGrey;
        } else if (d <= rim - line) {
          const double strength = m.stain + (1 - m.stain) * ((r * cols + c) % 3) / 2.0;
          const double stain[3] = {150, 70, 160};
          for (int k = 0; k < 3; ++k) colour[k] = 228 + strength * (stain[k] - 228);
        }
        // The moulded circle and its label below and right of the well.
        if (r + 1 < rows && c + 1 < cols) {
          double nx, ny;
          wellgrid_testing::wellCentre(layout, c + 1, r + 1, &nx, &ny);
          const double gx = 0.5 * (cx + nx), gy = 0.5 * (cy + ny), e = std::hypot(x - gx, y - gy);
          if (std::fabs(e - circle) < 0.5 * line || e < m.label * pitch)
            colour[0] = colour[1] = colour[2] = 110;
        }
      }
  };
  return paintedPlate(rows, cols, pitch, degrees, 1.6, 5, paint);
}

// Wells seen whole tell the plate's lattice from the finer one of wells
// and gaps: a ring of the wells' own radius is seen all round only on a
// well, never on the plastic between four of them, where the rims' arcs
// fill a quarter of it each and the moulded circle is far smaller. The
// circles alone give the plate's grid, its steps a pitch long, and the
// finder takes it, trusted, sharp or out of focus. Where the rims nearly
// touch, the spots and the rim evidence alone placed the 12-well plate a
// well off, or on a lattice of a third of its pitch.
TEST(AutofitRims, WholeRimsTellThePlateFromTheLatticeOfWellsAndGaps) {
  struct MouldCase {
    const char* name;
    int rows, cols;
    double pitch, degrees, blur;
    Moulding m;
  };
  const MouldCase cases[] = {
      {"12 wells, rims nearly touching", 3, 4, 120, 1, 0, {0.48, 0.15, 0.05, 0.5, 120}},
      {"12 wells turned, out of focus", 3, 4, 110, 2, 3, {0.47, 0.24, 0.2, 0.5, 140}},
      {"24 wells in portrait", 6, 4, 80, -1, 0, {0.48, 0.15, 0.05, 0.5, 120}}};
  for (const MouldCase& c : cases) {
    SCOPED_TRACE(c.name);
    RimPlate p = mouldedPlate(c.rows, c.cols, c.pitch, c.degrees, c.m);
    if (c.blur > 0) {
      Velmstructs::Image soft;
      wellgrid_autofit_eval::blurredPicture(p.image, c.blur, &soft);
      p.image = std::move(soft);
    }
    d::Picture pic;
    d::buildPicture(p.image, &pic);
    d::GridGeometry circles;
    ASSERT_TRUE(d::wellsOnWholeRims(pic, af::PlateFormat{c.rows, c.cols}, &circles));
    // A pitch long, not sqrt 2 shorter; the rims' refinement then settles them.
    EXPECT_NEAR(std::min(d::length(circles.colStep), d::length(circles.rowStep)), c.pitch, 0.06 * c.pitch);
    EXPECT_NEAR(std::max(d::length(circles.colStep), d::length(circles.rowStep)), c.pitch, 0.06 * c.pitch);
    af::FitResult fit;
    const Velmstructs::Status s =
        af::autoFit(p.image, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit);
    ASSERT_TRUE(s.isOk()) << s.reason();
    EXPECT_LT(worstError(fit.grids[0], p.layout, c.pitch), 0.1) << fit.quality[0].verdict;
    EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
  }
  // Without the wells' rims and stains, the moulded circles alone fill no
  // grid of the format at the wells' radius.
  RimPlate bare = mouldedPlate(3, 4, 120, 1, Moulding{0.48, 0.15, 0.05, 0.5, 120});
  {
    const int w = bare.image.width, h = bare.image.height;
    auto* pixels = new unsigned char[static_cast<std::size_t>(w) * h * 3];
    std::fill(pixels, pixels + static_cast<std::size_t>(w) * h * 3, static_cast<unsigned char>(228));
    for (int r = 0; r + 1 < 3; ++r)
      for (int c = 0; c + 1 < 4; ++c) {
        double ax, ay, bx, by;
        wellgrid_testing::wellCentre(bare.layout, c, r, &ax, &ay);
        wellgrid_testing::wellCentre(bare.layout, c + 1, r + 1, &bx, &by);
        const double gx = 0.5 * (ax + bx), gy = 0.5 * (ay + by);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            if (std::fabs(std::hypot(x - gx, y - gy) - 18) < 1.5)
              std::fill(pixels + (static_cast<std::size_t>(y) * w + x) * 3,
                        pixels + (static_cast<std::size_t>(y) * w + x) * 3 + 3,
                        static_cast<unsigned char>(110));
      }
    bare.image.adopt(w, h, pixels);
  }
  d::Picture pic;
  d::buildPicture(bare.image, &pic);
  d::GridGeometry circles;
  EXPECT_FALSE(d::wellsOnWholeRims(pic, af::PlateFormat{3, 4}, &circles));
}

// A pale plate beside a panel of straight dark lines one pitch apart, as a
// deck's slats or a chart's rules lie beside a plate in an overhead frame.
// On the plate's lattice the lines read as rows of strong spots, far
// stronger than the pale wells; half a step along a line they go on, where
// a well's evidence stops. The plate is found on its wells. It is trusted
// only because the edges of its discs ring every well of the grid and no
// line just beyond it (see ringExtent): the picture's strongest structure
// was explained otherwise, and the spots alone would not settle it.
TEST(AutofitLattice, APalePlateBesideLinesIsFoundOnItsWells) {
  const double pitch = 24;
  PlateLayout s;
  s.width = 960;
  s.height = 520;
  s.originX = 560;
  s.originY = 150;
  s.colStepX = pitch;
  s.rowStepY = pitch;
  s.spotDiameter = 0.6 * pitch;
  const unsigned char grey[3] = {120, 124, 118}, pale[3] = {134, 138, 130};
  std::memcpy(s.background, grey, 3);
  std::memcpy(s.spot, pale, 3);
  s.noise = 6;
  ev::SeenPlate plate;
  wellgrid_testing::drawPlate(s, plate.image);
  // Lines a quarter pitch wide across x 40..400, one pitch apart, on the
  // plate's rows extended.
  for (int line = 0; line < 12; ++line) {
    const int y0 = static_cast<int>(s.originY + (line - 3) * pitch) - 3;
    for (int y = y0; y < y0 + 6; ++y)
      for (int x = 40; x <= 400; ++x)
        for (int k = 0; k < 3; ++k)
          plate.image.pixels[(static_cast<std::size_t>(y) * s.width + x) * 3 + k] = 10;
  }
  for (int t = 0; t < s.rows; ++t)
    for (int c = 0; c < s.cols; ++c) {
      double x, y;
      wellgrid_testing::wellCentre(s, c, s.rows - 1 - t, &x, &y);
      plate.x.push_back(x);
      plate.y.push_back(s.height - 1 - y);
    }
  plate.pitch = pitch;
  plate.rows = s.rows;
  plate.cols = s.cols;
  const Verdict r = fitSeen(plate);
  ASSERT_TRUE(r.ran);
  EXPECT_GE(r.share, 0.97) << r.text;
  EXPECT_TRUE(r.trusted) << r.text;
}

// A small plate of pale liquid in a clear plate among clutter, as an
// overhead webcam sees a robot's deck: each well a thin rim round a disc of
// liquid (of several faint colours, some clear), the plate body around the
// wells, and beside it a colour chart of squares one and a half pitches
// wide with dark rules, and the deck's slats. The truth is the rim centres,
// (c, r) at origin + c colStep + r rowStep in pixels.
struct DeckPicture {
  Velmstructs::Image image;
  d::GridGeometry truth;
  double chartX0 = 0, chartY0 = 0, chartStep = 0;
};

DeckPicture deckPicture(double pitch) {
  DeckPicture p;
  const int rows = 8, cols = 12;
  const int width = static_cast<int>(24 * pitch) / 4 * 4, height = static_cast<int>(14 * pitch);
  p.truth.rows = rows;
  p.truth.cols = cols;
  p.truth.origin = {8.6 * pitch, 3.4 * pitch};
  p.truth.colStep = {pitch, 0.004 * pitch};
  p.truth.rowStep = {-0.004 * pitch, pitch};
  p.truth.spotRatio = 0.72;
  p.chartStep = 1.5 * pitch;
  p.chartX0 = 1.0 * pitch;
  p.chartY0 = 2.0 * pitch;
  const double liquid[5][3] = {
      {214, 206, 120}, {210, 170, 190}, {180, 160, 200}, {214, 212, 204}, {200, 214, 150}};
  auto* pixels = new unsigned char[static_cast<std::size_t>(width) * height * 3];
  unsigned seed = 5;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double colour[3] = {168, 170, 172};  // the deck
      if ((static_cast<int>(x / (3.1 * pitch)) % 2) == 0 && y > 11.5 * pitch)
        colour[0] = colour[1] = colour[2] = 70;
      // The chart: 2 x 6 squares with dark rules.
      const double cu = (x - p.chartX0) / p.chartStep, cv = (y - p.chartY0) / p.chartStep;
      if (cu >= 0 && cu < 2 && cv >= 0 && cv < 6) {
        const int k = static_cast<int>(cu) + 2 * static_cast<int>(cv);
        const double fu = cu - std::floor(cu), fv = cv - std::floor(cv);
        const bool rule = fu < 0.06 || fu > 0.94 || fv < 0.06 || fv > 0.94;
        for (int m = 0; m < 3; ++m) colour[m] = rule ? 40 : 60 + ((k * 37 + m * 71) % 170);
      }
      // The plate body: half a pitch and more of plastic round the wells.
      const d::Vec2 q = {x - p.truth.origin.x, y - p.truth.origin.y};
      const double u = q.x / pitch, v = q.y / pitch;
      if (u > -0.9 && u < cols - 0.1 && v > -0.8 && v < rows - 0.2) {
        colour[0] = colour[1] = colour[2] = 214;
        const int c = static_cast<int>(std::floor(u + 0.5)), r = static_cast<int>(std::floor(v + 0.5));
        if (c >= 0 && c < cols && r >= 0 && r < rows) {
          const double cx = p.truth.origin.x + c * p.truth.colStep.x + r * p.truth.rowStep.x;
          const double cy = p.truth.origin.y + c * p.truth.colStep.y + r * p.truth.rowStep.y;
          const double dist = std::hypot(x - cx, y - cy);
          if (dist < 0.36 * pitch) {
            const double* l = liquid[(r * 7 + c * 3) % 5];
            for (int m = 0; m < 3; ++m) colour[m] = l[m];
          } else if (dist < 0.36 * pitch + 2.0) {
            colour[0] = colour[1] = colour[2] = 150;  // the well's wall
          }
        }
      }
      for (int m = 0; m < 3; ++m) {
        seed = seed * 1103515245u + 12345u;
        const double noise = ((seed >> 16) % 7) - 3.0;
        pixels[(static_cast<std::size_t>(y) * width + x) * 3 + m] =
            static_cast<unsigned char>(std::max(0.0, std::min(255.0, colour[m] + noise)));
      }
    }
  p.image.adopt(width, height, pixels);
  return p;
}

// The rings settle the plate's own grid among the clutter, and no other:
// not the grid one well off along either axis (a bare line of its own, a
// ringed line beyond), not the one half a step off (rings between the
// wells), not one on a coarser or finer lattice, nor a grid on the chart.
TEST(AutofitRings, TheWellsRimsSettleThePlatesGridAmongClutter) {
  for (double pitch : {30.0, 44.0}) {
    SCOPED_TRACE("pitch " + std::to_string(pitch));
    const DeckPicture p = deckPicture(pitch);
    d::Picture pic;
    d::buildPicture(p.image, &pic);
    const d::GridGeometry& right = p.truth;
    EXPECT_TRUE(d::ringsSettle(d::ringExtent(pic, right, true)));
    // `toward`: the side whose line beyond the rings show to be the
    // plate's (0 column -1, 1 column cols, 2 row -1, 3 row rows); -2 where
    // it does not matter.
    struct Wrong {
      const char* name;
      double du, dv, scale;
      int toward;
    };
    const Wrong wrongs[] = {{"one column right", 1, 0, 1, 0}, {"one column left", -1, 0, 1, 1},
                            {"one row down", 0, 1, 1, 2},     {"one row up", 0, -1, 1, 3},
                            {"half a step", 0.5, 0.5, 1, -2}, {"half a column", 0.5, 0, 1, -2},
                            {"twice the pitch", 0, 0, 2, -2}, {"two thirds the pitch", 0, 0, 2.0 / 3, -2}};
    for (const Wrong& w : wrongs) {
      SCOPED_TRACE(w.name);
      d::GridGeometry g = right;
      g.origin = right.origin + w.du * right.colStep + w.dv * right.rowStep;
      g.colStep = w.scale * right.colStep;
      g.rowStep = w.scale * right.rowStep;
      if (w.scale != 1) g.rows = g.cols = 4;
      const d::RingExtent e = d::ringExtent(pic, g, true);
      EXPECT_FALSE(d::ringsSettle(e));
      if (w.toward != -2) {
        EXPECT_EQ(e.toward, w.toward);
      }
    }
    EXPECT_EQ(d::ringExtent(pic, right, true).toward, -1);
    d::GridGeometry chart;
    chart.rows = 6;
    chart.cols = 2;
    chart.origin = {p.chartX0 + 0.5 * p.chartStep, p.chartY0 + 0.5 * p.chartStep};
    chart.colStep = {p.chartStep, 0};
    chart.rowStep = {0, p.chartStep};
    EXPECT_FALSE(d::ringsSettle(d::ringExtent(pic, chart, true)));
    // The whole fit: whatever it trusts is right.
    af::FitResult fit;
    ASSERT_TRUE(af::autoFit(p.image, af::PlateFormat{8, 12}, af::FitOptions(), &fit).isOk());
    double worst = 0;
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 12; ++c) {
        double x, y;
        wellgrid_autofit_eval::wellPosition(fit.grids[0], fit.width, fit.height, c, r, &x, &y);
        double best = 1e300;
        for (int rr = 0; rr < 8; ++rr)
          for (int cc = 0; cc < 12; ++cc) {
            const d::Vec2 t = right.origin + static_cast<double>(cc) * right.colStep +
                              static_cast<double>(rr) * right.rowStep;
            best = std::min(best, std::hypot(x - t.x, y - t.y));
          }
        worst = std::max(worst, best / pitch);
      }
    if (fit.quality[0].trusted) {
      EXPECT_LT(worst, 0.1) << fit.quality[0].verdict;
    }
    std::printf("deck picture, pitch %.0f: worst well %.3f pitch, %s\n", pitch, worst,
                fit.quality[0].trusted ? "trusted" : fit.quality[0].verdict.c_str());
  }
}

// Measured over a box round the plate, the lattice is the plate's at any
// turn up to 15 degrees, whatever the chart and the slats beside it repeat
// on: both steps within 1% of the pitch, square, and turned as the plate
// is. A box as large as the picture, or too small for three steps,
// measures nothing.
TEST(AutofitLattice, MeasuredOverThePlatesBoxIsThePlates) {
  namespace ev = wellgrid_autofit_eval;
  const double pitch = 30, pi = 3.14159265358979323846;
  const DeckPicture p = deckPicture(pitch);
  const int w = p.image.width, h = p.image.height;
  d::LatticeLimits limits;
  limits.minPitch = 14;
  limits.maxPitch = 0.5 * h;
  for (double degrees : {0.0, 12.0, -15.0}) {
    SCOPED_TRACE("turned " + std::to_string(degrees) + " degrees");
    const double t = degrees * pi / 180;
    unsigned char fill[3];
    ev::borderColour(p.image, fill);
    Velmstructs::Image turned;
    ev::warpPicture(p.image, ev::Homography::turn(degrees, 0.5 * (w - 1), 0.5 * (h - 1)), w, h, fill, turned);
    d::Picture pic;
    d::buildPicture(turned, &pic);
    // The plate's corners a pitch out, turned either way about the centre.
    double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
    for (int k = 0; k < 8; ++k) {
      const double s = k < 4 ? t : -t;
      const d::Vec2 c = p.truth.origin + ((k % 2 ? p.truth.cols : -1) * 1.0) * p.truth.colStep +
                        ((k / 2 % 2 ? p.truth.rows : -1) * 1.0) * p.truth.rowStep;
      const double dx = c.x - 0.5 * (w - 1), dy = c.y - 0.5 * (h - 1);
      const double x = 0.5 * (w - 1) + std::cos(s) * dx - std::sin(s) * dy;
      const double y = 0.5 * (h - 1) + std::sin(s) * dx + std::cos(s) * dy;
      x0 = std::min(x0, x);
      y0 = std::min(y0, y);
      x1 = std::max(x1, x);
      y1 = std::max(y1, y);
    }
    const std::vector<d::Lattice> found = d::latticesWithin(pic, limits, x0, y0, x1, y1, 1);
    ASSERT_FALSE(found.empty());
    const d::Lattice& l = found.front();
    EXPECT_NEAR(d::length(l.a1), pitch, 0.01 * pitch);
    EXPECT_NEAR(d::length(l.a2), pitch, 0.01 * pitch);
    EXPECT_NEAR(d::dot(l.a1, l.a2), 0, 0.02 * pitch * pitch);
    const double angle = std::atan2(l.a1.y, l.a1.x) * 180 / pi;
    EXPECT_NEAR(std::fabs(angle), std::fabs(degrees), 0.5);
    EXPECT_TRUE(d::latticesWithin(pic, limits, 0, 0, w - 1, h - 1, 1).empty());
    EXPECT_TRUE(d::latticesWithin(pic, limits, x0, y0, x0 + 2.5 * limits.minPitch, y1, 1).empty());
  }
}

// The deck picture refined from starts 0.4 pitch off (turned 3 degrees,
// scaled 3 %): among the chart's rules and the deck's slats the plate's
// grid is found, and trusted, from every start.
TEST(AutofitRings, ADeckPictureRefinedFromARoughStart) {
  for (double pitch : {30.0, 44.0}) {
    SCOPED_TRACE("pitch " + std::to_string(pitch));
    const DeckPicture p = deckPicture(pitch);
    const int w = p.image.width, h = p.image.height;
    const Velmstructs::GridCoord exact = d::toRecord(p.truth, w, h);
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(k);
      const double a = k * kPi / 2 + 0.4;
      const Velmstructs::GridCoord rough = wellgrid_autofit_eval::perturb(
          exact, w, h, pitch, 0.4, std::cos(a), std::sin(a), k % 2 ? 3.0 : -3.0, k < 2 ? 1.03 : 0.97);
      af::FitResult fit;
      ASSERT_TRUE(af::refineRobust(p.image, &rough, 1, &fit).isOk());
      const d::GridGeometry g = d::fromRecord(fit.grids[0], w, h);
      double worst = 0;
      for (int r = 0; r < g.rows; ++r)
        for (int c = 0; c < g.cols; ++c) {
          const d::Vec2 at =
              g.origin + static_cast<double>(c) * g.colStep + static_cast<double>(r) * g.rowStep;
          const d::Vec2 t = p.truth.origin + static_cast<double>(c) * p.truth.colStep +
                            static_cast<double>(r) * p.truth.rowStep;
          worst = std::max(worst, d::length(at - t) / pitch);
        }
      EXPECT_LT(worst, 0.1) << fit.quality[0].verdict;
      EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
    }
  }
}

}  // namespace

// A picture turned in software onto a larger canvas has its corners filled
// with one flat colour: those pixels show nothing, and the step from the
// photograph to the fill is no spot. Box means next to the fill average
// only what is shown; a drawn plate whose flat background goes on between
// its spots marks nothing.
TEST(AutofitPicture, TheFillAroundATurnedPictureShowsNothing) {
  namespace d = af::detail;
  wellgrid_testing::PlateLayout s;
  s.width = 484;
  s.height = 384;
  s.noise = 12;
  const double t = 12 * 3.14159265358979323846 / 180, c = std::cos(t), n = std::sin(t);
  s.colStepX = 28 * c;
  s.colStepY = 28 * n;
  s.rowStepX = -28 * n;
  s.rowStepY = 28 * c;
  s.originX = 241.5 - 5.5 * s.colStepX - 3.5 * s.rowStepX;
  s.originY = 191.5 - 5.5 * s.colStepY - 3.5 * s.rowStepY;
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(s, image);
  // The photograph is the rectangle turned with the plate, on a canvas that
  // just holds it; the rest is fill.
  auto inside = [&](int x, int y) {
    const double dx = x - 241.5, dy = y - 191.5;
    return std::fabs(dx * c + dy * n) < 215 && std::fabs(-dx * n + dy * c) < 150;
  };
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (!inside(x, y))
        for (int k = 0; k < 3; ++k)
          image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3 + k] = 200;
  d::Picture pic;
  d::buildPicture(image, &pic);
  ASSERT_TRUE(pic.padded);
  // A box across the photograph's left edge: the mean of its shown pixels.
  int ex = 0;
  while (!inside(ex, 192)) ++ex;
  const int half = 6;
  double sum = 0, count = 0;
  for (int y = 192 - half; y <= 192 + half; ++y)
    for (int x = ex - half; x <= ex + half; ++x)
      if (pic.shown[static_cast<std::size_t>(y) * pic.width + x]) {
        sum += *pic.pixel(x, y, 1);
        count += 1;
      }
  double mean[3];
  ASSERT_TRUE(pic.boxMean(ex, 192, half, mean));
  ASSERT_GT(count, 0);
  EXPECT_NEAR(mean[1], sum / count, 1e-9);
  EXPECT_FALSE(pic.boxMean(3, 3, 2, mean));  // all fill
  // Found and trusted on the turned photograph.
  af::FitResult fit;
  ASSERT_TRUE(af::autoFit(image, af::PlateFormat{8, 12}, af::FitOptions(), &fit).isOk());
  ASSERT_EQ(fit.grids.size(), 1u);
  EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
  EXPECT_NEAR(fit.quality[0].pitch, 28, 0.3);
  // The drawn plate without noise: its background is flat and goes on
  // between the spots, so nothing is fill.
  s.noise = 0;
  wellgrid_testing::drawPlate(s, image);
  d::Picture flat;
  d::buildPicture(image, &flat);
  EXPECT_FALSE(flat.padded);
}

namespace {

// A plate of deep wells filling the frame edge to edge, as a camera sees a
// broth-dilution plate: wells as grey as the plastic between them, each
// inside a dark wall whose far side shows as a crescent (the bottom seen
// shifted toward the picture's centre by up to `parallax` pitch at the
// corner wells); the outer wells' walls touch the picture's border. The
// wall's crescents repeat at half the pitch, and the plastic between four
// wells is as grey as a well. The truth is the wall's centre.
RimPlate wallPlate(int rows, int cols, double pitch, double degrees, double parallax) {
  RimPlate p;
  const int width = static_cast<int>((cols - 1 + 0.96) * pitch) / 4 * 4,
            height = static_cast<int>((rows - 1 + 0.96) * pitch);
  p.layout = wellgrid_testing::turnedPlate(width, height, rows, cols, pitch, degrees, (width - 1) * 0.5,
                                           (height - 1) * 0.5);
  auto* pixels = new unsigned char[static_cast<std::size_t>(width) * height * 3];
  const double wall = 0.47 * pitch, inner = 0.41 * pitch;
  const double corner = std::hypot(0.5 * (cols - 1), 0.5 * (rows - 1)) * pitch;
  unsigned seed = 5;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double grey = 168;  // plastic
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
          double cx, cy;
          wellgrid_testing::wellCentre(p.layout, c, r, &cx, &cy);
          const double d = std::hypot(x - cx, y - cy);
          if (d > wall) continue;
          const double k = parallax * pitch / corner;
          const double bx = cx - k * (cx - 0.5 * (width - 1)), by = cy - k * (cy - 0.5 * (height - 1));
          grey = d > inner ? 70 : std::hypot(x - bx, y - by) < inner ? 164 : 95;
        }
      for (int m = 0; m < 3; ++m) {
        seed = seed * 1103515245u + 12345u;
        const double noise = ((seed >> 16) % 11) - 5.0;
        pixels[(static_cast<std::size_t>(y) * width + x) * 3 + m] =
            static_cast<unsigned char>(std::max(0.0, std::min(255.0, grey + 4 * (m - 1) + noise)));
      }
    }
  p.image.adopt(width, height, pixels);
  return p;
}

// The plate filling the frame is placed on its walls and trusted: its
// walls stand round the wells of one phase of the half-pitch lattice, the
// outer wells' walls are seen though their rings touch the border, and
// the walls' crescents pull each rim's centre a little on its own.
TEST(AutofitRims, APlateFillingTheFrameIsFoundOnItsWalls) {
  struct WallCase {
    const char* name;
    int rows, cols;
    double pitch, degrees;
  };
  const WallCase cases[] = {{"96 wells", 8, 12, 56, 0.7}, {"96 wells turned", 8, 12, 60, -2.5}};
  for (const WallCase& c : cases) {
    SCOPED_TRACE(c.name);
    const RimPlate p = wallPlate(c.rows, c.cols, c.pitch, c.degrees, 0.06);
    af::FitResult fit;
    const Velmstructs::Status s =
        af::autoFit(p.image, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit);
    ASSERT_TRUE(s.isOk()) << s.reason();
    EXPECT_LT(worstError(fit.grids[0], p.layout, c.pitch), 0.1) << fit.quality[0].verdict;
    EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
  }
}

// The same plate seen in perspective (the top 5% narrower): an affine grid
// follows its rims to a few hundredths of a pitch everywhere but misses
// them together near the corners, where the projective map through the
// rims leaves it. The refinement on the rims says so.
TEST(AutofitRims, PerspectiveTheRimsShowTogetherIsCaught) {
  const RimPlate flat = wallPlate(8, 12, 56, 0.7, 0.0);
  const int w = flat.image.width, h = flat.image.height;
  // One edge 5% narrower than the other, the narrowing centred.
  const double cx = 0.5 * (w - 1), k = 0.05 / h;
  ev::Homography narrow;
  narrow.m[7] = -k;
  narrow.m[8] = 1 + k * (h - 1);
  narrow.m[2] = cx * (narrow.m[8] - 1);
  narrow.m[1] = cx * narrow.m[7];
  Velmstructs::Image seen;
  const unsigned char fill[3] = {168, 168, 168};
  ev::warpPicture(flat.image, narrow, w, h, fill, seen);
  d::Picture pic;
  for (int warped = 0; warped < 2; ++warped) {
    SCOPED_TRACE(warped ? "in perspective" : "flat");
    d::buildPicture(warped ? seen : flat.image, &pic);
    d::GridGeometry g = d::fromRecord(wellgrid_testing::truthRecord(flat.layout), w, h);
    d::Evidence rims;
    ASSERT_TRUE(d::computeRimEvidence(pic, g.colStep, g.rowStep, &rims));
    af::GridQuality q;
    d::refineOnRims(pic, rims, &g, &q);
    EXPECT_EQ(q.rimsOff, warped == 1);
  }
}

// A grid of a smaller format on part of a plate of plain spots (no rims:
// the rings between the spots are noise about nothing): the lines beyond
// it on the plate's side are lines of wells, and the rings do not settle
// it; nor the grid a well off the plate's corner.
TEST(AutofitRings, APartOfAPlateIsNotSettled) {
  PlateLayout s;
  s.width = 480;
  s.height = 360;
  s.originX = 62;
  s.originY = 71;
  s.colStepX = 32;
  s.rowStepY = 32;
  s.colStepY = 0.3;
  s.rowStepX = -0.3;
  s.spotDiameter = 20;
  s.noise = 12;
  s.seed = 2;
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(s, image);
  d::Picture pic;
  d::buildPicture(image, &pic);
  for (int corner = 0; corner < 4; ++corner) {
    SCOPED_TRACE("corner " + std::to_string(corner));
    d::GridGeometry part;
    part.rows = 4;
    part.cols = 6;
    part.colStep = {s.colStepX, s.colStepY};
    part.rowStep = {s.rowStepX, s.rowStepY};
    const double c0 = corner % 2 ? 6 : 0, r0 = corner / 2 ? 4 : 0;
    part.origin = d::Vec2{s.originX, s.originY} + c0 * part.colStep + r0 * part.rowStep;
    const d::RingExtent e = d::ringExtent(pic, part, true);
    EXPECT_FALSE(d::ringsSettle(e)) << "beyond " << e.strongestBeyond << ", lead " << e.shiftLead;
  }
}

}  // namespace

namespace {

// A 384 plate seen at a slant, its top edge 6% narrower than its bottom:
// the rows and columns bend away from any affine grid, the corner wells by
// about a quarter pitch. Not trusted, for that reason; square on, the same
// plate shows no bend and is trusted.
TEST(AutofitTrust, APlateSeenAtASlantBeyondAnAffineGridIsNotTrusted) {
  const Case plate{"slanted plate", 16, 24, 20, 1, 560, 400, 0.6, {}, {}, 6, false, false};
  SeenPlate base;
  drawSeenPlate(plate, &base);
  const int w = base.image.width, h = base.image.height;
  af::FitResult fit;
  ASSERT_TRUE(af::autoFit(base.image, af::PlateFormat{16, 24}, af::FitOptions(), &fit).isOk());
  EXPECT_EQ(fit.quality[0].bentShare, 0.0);
  EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
  ev::Homography m;
  const double k = 0.06 / h, cx = 0.5 * (w - 1);
  m.m[7] = -k;
  m.m[8] = 1 + k * (h - 1);
  m.m[1] = cx * m.m[7];
  m.m[2] = cx * (m.m[8] - 1);
  const SeenPlate slanted = through(base, m, w, h);
  ASSERT_TRUE(af::autoFit(slanted.image, af::PlateFormat{16, 24}, af::FitOptions(), &fit).isOk());
  EXPECT_GT(fit.quality[0].bentShare, 0.03);
  EXPECT_FALSE(fit.quality[0].trusted);
  EXPECT_NE(fit.quality[0].verdict.find("bend away from a straight grid"), std::string::npos)
      << fit.quality[0].verdict;
}

}  // namespace

namespace {

// A 96 plate of nearly touching wells seen from above its centre: each
// bright well bottom sits inside a dark wall that shows more on the side
// away from the plate's centre (by `parallax` pitches at the outer wells),
// as a camera sees deep wells. Seen y grows downward; memory row 0 is the
// bottom row as seen.
ev::SeenPlate deepWellPlate(double pitch, double parallax) {
  const int rows = 8, cols = 12, margin = static_cast<int>(0.55 * pitch);
  const int w = static_cast<int>(cols * pitch + 2 * margin) / 4 * 4,
            h = static_cast<int>(rows * pitch + 2 * margin);
  std::vector<double> grey(static_cast<std::size_t>(w) * h, 150.0);
  ev::SeenPlate p;
  auto disc = [&](double cx, double cy, double radius, double value) {
    for (int y = std::max(0, static_cast<int>(cy - radius));
         y <= std::min(h - 1, static_cast<int>(cy + radius) + 1); ++y)
      for (int x = std::max(0, static_cast<int>(cx - radius));
           x <= std::min(w - 1, static_cast<int>(cx + radius) + 1); ++x)
        if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius)
          grey[static_cast<std::size_t>(y) * w + x] = value;
  };
  for (int pass = 0; pass < 2; ++pass)
    for (int r = 0; r < rows; ++r)
      for (int c = 0; c < cols; ++c) {
        const double cx = margin + (c + 0.5) * pitch, cy = margin + (r + 0.5) * pitch;
        if (pass == 1) {
          disc(cx, cy, 0.40 * pitch, 185);
          p.x.push_back(cx);
          p.y.push_back(cy);
          continue;
        }
        const double ox = parallax * pitch * (c - 0.5 * (cols - 1)) / (0.5 * (cols - 1));
        const double oy = parallax * pitch * (r - 0.5 * (rows - 1)) / (0.5 * (rows - 1));
        disc(cx + ox, cy + oy, 0.46 * pitch, 60);
      }
  unsigned char* pixels = new unsigned char[static_cast<std::size_t>(w) * h * 3];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k)
        pixels[(static_cast<std::size_t>(h - 1 - y) * w + x) * 3 + k] =
            static_cast<unsigned char>(grey[static_cast<std::size_t>(y) * w + x]);
  p.image.adopt(w, h, pixels);
  p.pitch = pitch;
  p.rows = rows;
  p.cols = cols;
  return p;
}

// Out of focus, a well's dark wall bleeds into its bottom by more on the
// side where more of it shows, and the spots' centroids move toward the
// plate's centre: the grid's steps shrink while its spots still lie on it.
// Blurred by a twentieth to an eighth of a pitch, the plate is found right
// or not trusted.
TEST(AutofitTrust, ABlurredPlateOfDeepWellsIsNeverTrustedWrong) {
  for (double pitch : {30.0, 40.0})
    for (double part : {1.0 / 20, 1.0 / 12, 1.0 / 8}) {
      SCOPED_TRACE("pitch " + std::to_string(pitch) + ", blur " + std::to_string(part * pitch) + " px");
      const ev::SeenPlate sharp = deepWellPlate(pitch, 0.1);
      ev::SeenPlate soft = wellsOf(sharp);
      wellgrid_autofit_eval::blurredPicture(sharp.image, part * pitch, &soft.image);
      const Verdict r = fitSeen(soft);
      ASSERT_TRUE(r.ran);
      if (r.trusted) {
        EXPECT_GE(r.share, 0.97) << r.text;
      }
    }
}

// The picture's own repeat along a grid's steps: nil for the plate's own
// grid, sharp or blurred, and the end wells' move for a grid whose steps
// are 1.5 % short about the plate's centre (0.0825 pitch for 12 columns).
TEST(AutofitTrust, TheGridsStepsAreMeasuredAgainstThePicturesRepeat) {
  namespace d = af::detail;
  const ev::SeenPlate sharp = deepWellPlate(40, 0.0);
  Velmstructs::Image soft;
  wellgrid_autofit_eval::blurredPicture(sharp.image, 4, &soft);
  for (const Velmstructs::Image* image : {&sharp.image, static_cast<const Velmstructs::Image*>(&soft)}) {
    d::Picture pic;
    d::buildPicture(*image, &pic);
    d::GridGeometry g;
    g.rows = 8;
    g.cols = 12;
    // File y grows upward: row index 0 is the bottom row as seen.
    g.origin = {sharp.x[0], image->height - 1 - sharp.y[static_cast<std::size_t>(7 * 12)]};
    g.colStep = {40, 0};
    g.rowStep = {0, 40};
    EXPECT_LT(d::stepRepeatOffset(pic, g), 0.02);
    const d::Vec2 centre = g.origin + 5.5 * g.colStep + 3.5 * g.rowStep;
    g.colStep = 0.985 * g.colStep;
    g.rowStep = 0.985 * g.rowStep;
    g.origin = centre - 5.5 * g.colStep - 3.5 * g.rowStep;
    EXPECT_NEAR(d::stepRepeatOffset(pic, g), 0.0825, 0.015);
  }
}

}  // namespace

namespace {

// The plate's own place for each well, a homography through the wells'
// centres, against the least-squares straight grid through them: a 96
// plate's top edge 6% narrower than its bottom puts its corner wells about
// 0.12 pitch off that grid, which the check finds (the wells carrying no
// centre included); square on or 1% narrower, no well may be off, and too
// few centres or a plate of a few wells carry no verdict.
TEST(AutofitTrust, WellsASlantPutsOffAStraightGridAreFound) {
  namespace d = af::detail;
  struct SlantCase {
    const char* name;
    int rows, cols;
    double narrower;  // the top edge narrower than the bottom by this share
    int shown;        // wells carrying a centre, from A1 in reading order
    bool off;         // more than 3 % of the wells may lie off
  };
  const SlantCase cases[] = {{"square on", 8, 12, 0.0, 96, false},
                             {"1% narrower", 8, 12, 0.01, 96, false},
                             {"6% narrower", 8, 12, 0.06, 96, true},
                             {"6% narrower, the top half shown", 8, 12, 0.06, 48, true},
                             {"6% narrower, ten centres", 8, 12, 0.06, 10, false},
                             {"24 wells 10% narrower", 4, 6, 0.10, 24, false}};
  for (const SlantCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = c.rows * c.cols;
    const double pitch = 30;
    std::vector<double> cc(n), rr(n), w(n, 0.0), x(n), y(n);
    std::vector<d::Vec2> centre(n);
    for (int k = 0; k < n; ++k) {
      cc[k] = k % c.cols;
      rr[k] = k / c.cols;
      // Row index grows upwards; the top row (index rows - 1) narrowest.
      const double t = rr[k] / (c.rows - 1), scale = 1.0 - c.narrower * t;
      // A fixed pattern of small misses, +-0.02 pitch in each coordinate.
      const double ex = (k % 3 - 1) * 0.6, ey = ((k / 2) % 3 - 1) * 0.6;
      centre[k] = d::Vec2{200 + (cc[k] - 0.5 * (c.cols - 1)) * pitch * scale + ex,
                          40 + rr[k] * pitch * (1 - 0.5 * c.narrower * t) + ey};
      x[k] = centre[k].x;
      y[k] = centre[k].y;
      if (k < c.shown) w[k] = 1.0;
    }
    // The straight grid a refinement returns: least squares through all.
    std::vector<double> all(n, 1.0);
    double px[3], py[3];
    ASSERT_TRUE(d::solveAffine(all, cc, rr, x, px) && d::solveAffine(all, cc, rr, y, py));
    d::GridGeometry g;
    g.rows = c.rows;
    g.cols = c.cols;
    g.origin = {px[0], py[0]};
    g.colStep = {px[1], py[1]};
    g.rowStep = {px[2], py[2]};
    const double share = d::slantShare(g, w, cc, rr, centre, 0.0);
    EXPECT_EQ(share > 0.03, c.off) << share;
  }
}

// The finder on a synthetic plate seen at a slant: one a straight grid can
// follow within 0.1 pitch comes out right and trusted; one it cannot, the
// top or the left edge 5.5% or 7% narrower, comes out untrusted, saying the
// plate is seen at a slant. At 5.5% the corner wells miss a straight grid by
// a little more than 0.1 pitch, too little for the spots' bend to show it
// surely: only the plate's own place for them, judged by what it may be
// off, says so.
TEST(AutofitTrust, APlateAtASlantIsTrustedOnlyWhereAStraightGridIsRight) {
  const Case plate{"96 plate", 8, 12, 40, 1, 560, 400, 0.6, {}, {}, 6, false, false};
  SeenPlate base;
  drawSeenPlate(plate, &base);
  const int w = base.image.width, h = base.image.height;
  struct View {
    const char* name;
    double narrower;
    bool sideways;
    bool right;  // a straight grid can be right
  };
  const View views[] = {
      {"top 2% narrower", 0.02, false, true},     {"left 2% narrower", 0.02, true, true},
      {"top 7% narrower", 0.07, false, false},    {"top 5.5% narrower", 0.055, false, false},
      {"left 5.5% narrower", 0.055, true, false}, {"left 7% narrower", 0.07, true, false}};
  for (const View& v : views) {
    SCOPED_TRACE(v.name);
    ev::Homography m;
    const double length = v.sideways ? w : h, k = v.narrower / length;
    const double centre = 0.5 * ((v.sideways ? h : w) - 1);
    m.m[8] = 1 + k * (length - 1);
    if (v.sideways) {
      m.m[6] = -k;
      m.m[3] = centre * m.m[6];
      m.m[5] = centre * (m.m[8] - 1);
    } else {
      m.m[7] = -k;
      m.m[1] = centre * m.m[7];
      m.m[2] = centre * (m.m[8] - 1);
    }
    const Verdict r = fitSeen(through(base, m, w, h));
    ASSERT_TRUE(r.ran);
    if (v.right) {
      EXPECT_GE(r.share, 0.97) << r.text;
      EXPECT_TRUE(r.trusted) << r.text;
    } else {
      EXPECT_FALSE(r.trusted) << r.text << ", share " << r.share;
      EXPECT_NE(r.text.find("slant"), std::string::npos) << r.text;
    }
  }
}

}  // namespace

namespace {

namespace ev = wellgrid_autofit_eval;
using wellgrid_testing::fitSeen;
using wellgrid_testing::Verdict;

// A 96 plate with its row letters printed beside its first column and its
// column numbers above its top row, on the lattice: each a bold white glyph
// (an upright stroke and a foot, like an L) where the next well would be.
// With `faint`, the lower five rows are empty wells that show only as
// faint discs, so that a column of glyphs carries more spot evidence than
// the plate's last column.
void drawLabelledPlate(ev::SeenPlate* out, bool faint) {
  const Case plate{"labelled plate", 8, 12, 40, 1, 640, 460, 0.6, {}, {}, 6, false, false};
  std::vector<bool> empty(96, false);
  for (int k = 0; faint && k < 60; ++k) empty[k] = true;
  drawSeenPlate(plate, out, &empty, false);
  PlateLayout s = layoutOf(plate);
  const double det = s.colStepX * s.rowStepY - s.colStepY * s.rowStepX;
  Velmstructs::Image& im = out->image;
  for (int y = 0; y < im.height; ++y)
    for (int x = 0; x < im.width; ++x) {
      const double dx = x - s.originX, dy = y - s.originY;
      const double u = (dx * s.rowStepY - dy * s.rowStepX) / det,
                   v = (s.colStepX * dy - s.colStepY * dx) / det;
      // The lattice point nearest, as offsets from it in steps; layout row
      // `rows` stands above the top row as seen.
      const double cu = std::floor(u + 0.5), cv = std::floor(v + 0.5), fu = u - cu, fv = v - cv;
      unsigned char* p = im.pixels + (static_cast<std::size_t>(y) * im.width + x) * 3;
      if (faint && cu >= 0 && cu < plate.cols && cv >= 0 && cv < 5 && fu * fu + fv * fv < 0.09) {
        // The lower rows empty, their wells only faint discs.
        for (int k = 0; k < 3; ++k)
          p[k] = static_cast<unsigned char>(0.8 * s.background[k] + 0.2 * s.spot[k]);
        continue;
      }
      const bool letters = cu == -1 && cv >= 0 && cv < plate.rows;
      const bool numbers = cv == plate.rows && cu >= 0 && cu < plate.cols;
      if (!letters && !numbers) continue;
      const bool stroke = std::fabs(fu + 0.06) < 0.08 && std::fabs(fv) < 0.24;
      const bool foot = fv > -0.24 && fv < -0.12 && fu > -0.14 && fu < 0.16;
      if (!stroke && !foot) continue;
      p[0] = p[1] = p[2] = 250;
    }
}

// The looks of a grid's outer lines against the wells' own: a grid on the
// plate's wells is not one line off; a grid moved one column onto the
// printed letters, one row onto the numbers, or one column or row past the
// plate's last wells, is.
TEST(AutofitTrust, AGridALineOffByItsOuterLinesLooksIsFound) {
  namespace d = af::detail;
  ev::SeenPlate plate;
  drawLabelledPlate(&plate, false);
  af::FitResult fit;
  ASSERT_TRUE(af::autoFit(plate.image, af::PlateFormat{8, 12}, af::FitOptions(), &fit).isOk());
  ASSERT_GE(ev::shareWithin(fit.grids[0], fit.width, fit.height, plate.x, plate.y, plate.pitch), 0.97);
  EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
  d::Picture pic;
  d::buildPicture(plate.image, &pic);
  const d::GridGeometry right = d::toReducedPixels(d::fromRecord(fit.grids[0], fit.width, fit.height), 1);
  struct Move {
    const char* name;
    double cols, rows;  // whole steps, as seen (rows down)
    bool off;
  };
  const Move moves[] = {{"on the wells", 0, 0, false},
                        {"a column left, onto the letters", -1, 0, true},
                        {"a column right, past the plate", 1, 0, true},
                        {"a row up, onto the numbers", 0, -1, true},
                        {"a row down, past the plate", 0, 1, true}};
  for (const Move& m : moves) {
    SCOPED_TRACE(m.name);
    d::GridGeometry g = right;
    // The steps as seen: the grid's column step points right, its row step down.
    g.origin = g.origin + m.cols * g.colStep + m.rows * g.rowStep;
    const d::LineLooks looks = d::lineLooks(pic, g, {});
    EXPECT_EQ(d::lineOff(looks), m.off)
        << "edges " << looks.edge[0] << " " << looks.edge[1] << " " << looks.edge[2] << " " << looks.edge[3]
        << ", beyond " << looks.beyond[0] << " " << looks.beyond[1] << " " << looks.beyond[2] << " "
        << looks.beyond[3];
  }
}

// The labelled plate seen at a slant, every edge narrower or wider: its
// grid is never trusted a column or row off the plate's wells.
TEST(AutofitTrust, APlateWithPrintedLabelsAtASlantIsNotTrustedALineOff) {
  ev::SeenPlate base;
  drawLabelledPlate(&base, true);
  const int w = base.image.width, h = base.image.height;
  struct View {
    const char* name;
    double narrower;
    bool sideways;
  };
  const View views[] = {{"top 2% narrower", 0.02, false},
                        {"top 3% wider", -0.03, false},
                        {"left 2% narrower", 0.02, true},
                        {"left 3% wider", -0.03, true},
                        {"top 1% narrower", 0.01, false}};
  for (const View& v : views) {
    SCOPED_TRACE(v.name);
    const Verdict r = fitSeen(through(base, ev::slantMap(v.narrower, v.sideways, w, h), w, h));
    ASSERT_TRUE(r.ran);
    EXPECT_FALSE(r.trusted && r.share < 0.97) << r.text << ", share " << r.share;
  }
}

}  // namespace
