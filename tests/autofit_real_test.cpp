// The automatic grid finder on the real plate pictures, where ../shared
// is present (each test says so when it skips): the readings of every
// picture from the format alone and from rough starts, the yellow 96-well
// photo saved again as JPEG, cropped and framed in a 12-megapixel picture,
// and the microarray's grids refined one at a time. Labelled `real`.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "autofit_verdict.h"
#include "support/picture_variants.h"
#include "support/plate_readings.h"
#include "support/synthetic_series.h"
#include "velmstructs/autofit.h"

namespace {

namespace af = Velmstructs::Autofit;
namespace ev = wellgrid_autofit_eval;
using ev::SeenPlate;
using ev::through;
using ev::wellsOf;

// The readings of one picture of `dir` (none when the pictures are absent).
std::vector<ev::ReadingGrid> readingsOf(const std::string& dir, const std::string& file) {
  std::vector<ev::ReadingGrid> found;
  for (const auto& g : ev::loadReadings(dir))
    if (g.file == file) found.push_back(g);
  return found;
}

// The readings of the pictures of `dir` whose file names hold `part`.
std::vector<ev::ReadingGrid> readingsNamed(const std::string& dir, const std::string& part) {
  std::vector<ev::ReadingGrid> found;
  for (const auto& g : ev::loadReadings(dir))
    if (g.file.find(part) != std::string::npos) found.push_back(g);
  return found;
}

// The picture of a reading and its wells as seen, placed bilinearly between
// the reading's corner wells.
bool readSeen(const std::string& dir, const ev::ReadingGrid& g, SeenPlate* seen) {
  if (!seen->image.readBmp((dir + "/" + g.file).c_str()).isOk()) return false;
  seen->rows = g.rows;
  seen->cols = g.cols;
  seen->pitch = g.pitch;
  ev::readingCentres(g, &seen->x, &seen->y);
  return true;
}

constexpr double kPi = 3.14159265358979323846;

using wellgrid_testing::fitSeen;
using wellgrid_testing::Verdict;

// The real pictures: from the format alone and from one rough start per
// grid, at least 99% of the wells within 0.1 pitch of the readings.
TEST(AutofitRealPlates, MatchTheReadings) {
  const std::string dir = WELLGRID_PLATES_DIR;
  const std::vector<ev::ReadingGrid> readings = ev::loadReadings(dir);
  if (readings.empty()) GTEST_SKIP() << "no plate pictures in " << dir;
  std::string lastFile;
  Velmstructs::Image image;
  af::FitResult fit;
  for (const auto& g : readings) {
    SCOPED_TRACE(g.file + " " + g.grid);
    std::vector<const ev::ReadingGrid*> siblings;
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
    const auto truth = ev::trueWells(dir, g);
    double best = 0;
    for (const auto& grid : fit.grids) best = std::max(best, ev::measure(grid, g, truth).share());
    EXPECT_GE(best, 0.99);
    std::vector<Velmstructs::GridCoord> rough;
    for (const auto* o : siblings)
      rough.push_back(
          ev::perturb(ev::truthRecord(*o), o->width, o->height, o->pitch, 0.5, 0.6, -0.8, 5, 0.97));
    af::FitResult refined;
    ASSERT_TRUE(af::refineRobust(image, rough.data(), static_cast<int>(rough.size()), &refined).isOk());
    EXPECT_GE(ev::measure(refined.grids[self], g, truth).share(), 0.99);
  }
}

// The yellow 96-well photo: saved again as JPEG, rescaled, cropped
// losslessly to its wells and a margin, framed in a 12-megapixel picture.
// Whatever each run finds, a grid that misses wells must not be trusted;
// the re-encodings, rescales and crops are found.
TEST(AutofitRealPlates, YellowPlateReencodedCroppedAndFramed) {
  const std::string dir = WELLGRID_PLATES_DIR;
  const std::vector<ev::ReadingGrid> readings = readingsOf(dir, "well96_ot2_yellow.bmp");
  if (readings.empty()) GTEST_SKIP() << "no plate pictures in " << dir;
  const ev::ReadingGrid& g = readings[0];
  SeenPlate base;
  ASSERT_TRUE(readSeen(dir, g, &base));
  int right = 0;
  for (int q : {50, 60, 75, 90, 95}) {
    SCOPED_TRACE("JPEG q" + std::to_string(q));
    SeenPlate j = wellsOf(base);
    ASSERT_TRUE(ev::jpegRoundTrip(base.image, q, j.image));
    const Verdict r = fitSeen(j);
    if (r.trusted) {
      EXPECT_GE(r.share, 0.97) << r.text;
    }
    right += r.share >= 0.97;
  }
  std::printf("yellow plate: %d of 5 JPEG re-encodings right\n", right);
  // Its JPEG blocks and its rims make lattices of their own (8, 17, 28 and
  // 46 px), which the format must not take for the plate's 65.9 px.
  EXPECT_GE(right, 4);
  // Rescaled 0.5x to 2x: found and trusted.
  for (double f : {0.5, 0.7, 1.5, 2.0}) {
    SCOPED_TRACE("rescaled " + std::to_string(f));
    const int w = static_cast<int>(base.image.width * f) / 4 * 4, h = static_cast<int>(base.image.height * f);
    const Verdict r =
        fitSeen(through(base, ev::Homography::affine(f, 0, 0.5 * f - 0.5, 0, f, 0.5 * f - 0.5), w, h));
    ASSERT_TRUE(r.ran);
    EXPECT_GE(r.share, 0.97) << r.text;
    EXPECT_TRUE(r.trusted) << r.text;
  }
  // Lossless crops: every well and 0.75 to 1.5 pitch around the centres of
  // the outer wells, shifted by a few pixels. Most are found; none is
  // trusted wrong.
  int crops = 0, cropsRight = 0;
  for (double margin : {0.75, 1.0, 1.5})
    for (int shift : {0, 7}) {
      SCOPED_TRACE("crop " + std::to_string(margin) + " shift " + std::to_string(shift));
      ++crops;
      const double left = std::floor(g.tl[0] - margin * g.pitch) + shift;
      const double top = std::floor(std::min(g.tl[1], g.tr[1]) - margin * g.pitch) + shift;
      const int cw = static_cast<int>(g.tr[0] + margin * g.pitch - left) / 4 * 4;
      const int ch = static_cast<int>(g.bl[1] + margin * g.pitch - top);
      const Verdict r = fitSeen(through(base, ev::Homography::affine(1, 0, -left, 0, 1, -top), cw, ch));
      ASSERT_TRUE(r.ran);
      if (r.trusted) {
        EXPECT_GE(r.share, 0.97) << r.text;
      }
      cropsRight += r.share >= 0.97;
    }
  std::printf("yellow plate: %d of %d lossless crops right\n", cropsRight, crops);
  EXPECT_GE(cropsRight, crops - 2);
  // Framed in a 12-megapixel picture.
  const Verdict framed = fitSeen(through(base, ev::Homography::affine(1, 0, 1300, 0, 1, 1100), 4000, 3000));
  if (framed.ran && framed.trusted) {
    EXPECT_GE(framed.share, 0.97) << framed.text;
  }
  std::printf("yellow plate in 12 MP: %.1f%% of the wells, %s\n", 100 * framed.share,
              framed.trusted ? "trusted" : framed.text.c_str());
}

// The yellow 96-well photo turned by quarter turns: never trusted wrong,
// and turned once it is found and trusted (the windows one well away,
// scored at the lattice's quarter-pitch phase, no longer outweigh the shift
// check on the refined grid).
TEST(AutofitRealPlates, YellowPlateTurnedByQuarterTurns) {
  const std::string dir = WELLGRID_PLATES_DIR;
  const std::vector<ev::ReadingGrid> readings = readingsOf(dir, "well96_ot2_yellow.bmp");
  if (readings.empty()) GTEST_SKIP() << "no plate pictures in " << dir;
  const ev::ReadingGrid& g = readings[0];
  SeenPlate base;
  ASSERT_TRUE(readSeen(dir, g, &base));
  for (int q = 1; q <= 3; ++q) {
    SCOPED_TRACE(std::to_string(90 * q) + " degrees");
    SeenPlate turned = wellsOf(base);
    ev::quarterTurn(base.image, q, turned.image);
    const ev::Homography m = ev::quarterTurnMap(q, base.image.width, base.image.height);
    for (std::size_t i = 0; i < base.x.size(); ++i) m.apply(base.x[i], base.y[i], &turned.x[i], &turned.y[i]);
    const Verdict r = fitSeen(turned);
    ASSERT_TRUE(r.ran);
    if (r.trusted) {
      EXPECT_GE(r.share, 0.97) << r.text;
    }
    if (q == 1) {
      EXPECT_GE(r.share, 0.97);
      EXPECT_TRUE(r.trusted) << r.text;
    }
  }
}

// The webcam frames of plates-more: a 96 plate of pale liquid, small among
// colour charts whose squares make a coarser lattice of their own, and the
// deck's markings, whose edges the spot contrast reads as spots stronger
// than the wells. The frame as taken and cropped to the wells and a margin:
// nothing is trusted wrong, and on both the plate's lattice (49.5 px, not
// its 35 px turn by 45 degrees nor the charts' and deck's) and its wells
// are found.
TEST(AutofitRealPlates, WebcamFramesAreNeverTrustedWrong) {
  const std::string dir = std::string(WELLGRID_PLATES_DIR) + "/../plates-more";
  const std::vector<ev::ReadingGrid> readings = readingsNamed(dir, "webcam");
  if (readings.empty()) GTEST_SKIP() << "no webcam pictures in " << dir;
  for (const ev::ReadingGrid& g : readings) {
    SCOPED_TRACE(g.file);
    SeenPlate base;
    ASSERT_TRUE(readSeen(dir, g, &base));
    const Verdict whole = fitSeen(base);
    ASSERT_TRUE(whole.ran);
    EXPECT_GE(whole.share, 0.97) << whole.text;
    const double m = 0.75 * g.pitch;
    const double left = std::floor(std::min(g.tl[0], g.bl[0]) - m),
                 top = std::floor(std::min(g.tl[1], g.tr[1]) - m);
    const int cw = static_cast<int>(g.tr[0] + m - left) / 4 * 4, ch = static_cast<int>(g.bl[1] + m - top);
    const Verdict crop = fitSeen(through(base, ev::Homography::affine(1, 0, -left, 0, 1, -top), cw, ch));
    ASSERT_TRUE(crop.ran);
    EXPECT_GE(crop.share, 0.97) << crop.text;
    std::printf("%s: whole frame %.1f%% of the wells, %s; cropped %.1f%%, %s\n", g.file.c_str(),
                100 * whole.share, whole.trusted ? "trusted" : "not trusted", 100 * crop.share,
                crop.trusted ? "trusted" : crop.text.c_str());
  }
}

// The webcam frames beyond the evaluation's variants: other scales, turns,
// crops and JPEG encodings. The wells' rims settle the placement among the
// clutter where they are seen all round and no ringed line stands beyond
// the grid; what is trusted is right, and the frame as taken is trusted.
TEST(AutofitRealPlates, WebcamFramesTrustedWhenTheRimsSettleThem) {
  const std::string dir = std::string(WELLGRID_PLATES_DIR) + "/../plates-more";
  const std::vector<ev::ReadingGrid> readings = readingsNamed(dir, "webcam");
  if (readings.empty()) GTEST_SKIP() << "no webcam pictures in " << dir;
  for (const ev::ReadingGrid& g : readings) {
    SCOPED_TRACE(g.file);
    SeenPlate base;
    ASSERT_TRUE(readSeen(dir, g, &base));
    const Verdict whole = fitSeen(base);
    ASSERT_TRUE(whole.ran);
    EXPECT_GE(whole.share, 0.97) << whole.text;
    EXPECT_TRUE(whole.trusted) << whole.text;
    std::vector<std::pair<std::string, SeenPlate>> variants;
    for (double f : {0.8, 1.25}) {
      const int w = static_cast<int>(base.image.width * f) / 4 * 4,
                h = static_cast<int>(base.image.height * f);
      variants.emplace_back(
          "scale " + std::to_string(f),
          through(base, ev::Homography::affine(f, 0, 0.5 * f - 0.5, 0, f, 0.5 * f - 0.5), w, h));
    }
    for (double degrees : {-4.0, 3.0, -13.0, 10.0})
      variants.emplace_back(
          "turn " + std::to_string(degrees),
          through(base, ev::Homography::turn(degrees, 0.5 * base.image.width, 0.5 * base.image.height),
                  base.image.width, base.image.height));
    for (double margin : {2.5, 4.0}) {
      const double m = margin * g.pitch;
      const double left = std::floor(std::min(g.tl[0], g.bl[0]) - m) + 3,
                   top = std::floor(std::min(g.tl[1], g.tr[1]) - m);
      const int cw = static_cast<int>(g.tr[0] + m - left) / 4 * 4, ch = static_cast<int>(g.bl[1] + m - top);
      variants.emplace_back("crop " + std::to_string(margin),
                            through(base, ev::Homography::affine(1, 0, -left, 0, 1, -top), cw, ch));
    }
    for (int q : {60, 85}) {
      SeenPlate j = wellsOf(base);
      ASSERT_TRUE(ev::jpegRoundTrip(base.image, q, j.image));
      variants.emplace_back("JPEG q" + std::to_string(q), std::move(j));
    }
    int trusted = 0, right = 0;
    for (const auto& v : variants) {
      SCOPED_TRACE(v.first);
      const Verdict r = fitSeen(v.second);
      ASSERT_TRUE(r.ran);
      if (r.trusted) {
        EXPECT_GE(r.share, 0.97) << r.text;
      }
      trusted += r.trusted && r.share >= 0.97;
      right += r.share >= 0.97;
    }
    std::printf("%s: %d of %zu variants right, %d right and trusted\n", g.file.c_str(), right,
                variants.size(), trusted);
  }
}

// One grid of the microarray's four refined alone from a start 0.4 pitch
// off stays on its own spots (its neighbours' spots lie beyond the start's
// reach and do not count against it), or at least is not trusted.
TEST(AutofitRealPlates, MicroarrayGridRefinedAlone) {
  const std::string dir = WELLGRID_PLATES_DIR;
  const std::vector<ev::ReadingGrid> grids = readingsOf(dir, "microarray_4x26x26_skimage.bmp");
  if (grids.empty()) GTEST_SKIP() << "no plate pictures in " << dir;
  Velmstructs::Image image;
  ASSERT_TRUE(image.readBmp((dir + "/" + grids[0].file).c_str()).isOk());
  int starts = 0, right = 0;
  for (const ev::ReadingGrid& g : grids)
    for (double direction : {0.0, 180.0}) {
      SCOPED_TRACE(g.grid + " from " + std::to_string(direction) + " degrees");
      const double a = direction * kPi / 180;
      const Velmstructs::GridCoord rough =
          ev::perturb(ev::truthRecord(g), g.width, g.height, g.pitch, 0.4, std::cos(a), std::sin(a), 3, 1.0);
      af::FitResult fit;
      ASSERT_TRUE(af::refineRobust(image, &rough, 1, &fit).isOk());
      const double share = ev::measure(fit.grids[0], g, ev::trueWells(dir, g)).share();
      ++starts;
      right += share >= 0.99;
      if (share < 0.97) {
        EXPECT_FALSE(fit.quality[0].trusted) << share;
      }
    }
  std::printf("microarray: %d of %d single-grid refinements right\n", right, starts);
  EXPECT_GE(right, starts - 1);
}

// The microarray's four blocks, turned -15 to +15 degrees and a quarter
// turn: where the blocks touch on the lattice the evidence may prefer a
// block a row or column off, but the blocks then no longer line up: the
// set that lines up is taken, and no grid that misses wells is trusted.
TEST(AutofitRealPlates, MicroarrayTurnedIsNeverTrustedWrong) {
  const std::string dir = WELLGRID_PLATES_DIR;
  const std::vector<ev::ReadingGrid> grids = readingsOf(dir, "microarray_4x26x26_skimage.bmp");
  if (grids.empty()) GTEST_SKIP() << "no plate pictures in " << dir;
  std::vector<SeenPlate> blocks(grids.size());
  for (std::size_t k = 0; k < grids.size(); ++k) {
    const ev::ReadingGrid& g = grids[k];
    SeenPlate& b = blocks[k];
    if (k == 0) {
      ASSERT_TRUE(b.image.readBmp((dir + "/" + g.file).c_str()).isOk());
    }
    b.rows = g.rows;
    b.cols = g.cols;
    b.pitch = g.pitch;
    ev::readingCentres(g, &b.x, &b.y);
  }
  const int w = blocks[0].image.width, h = blocks[0].image.height;
  int fits = 0, right = 0;
  for (double degrees : {-15.0, -13.0, -9.0, 6.0, 11.0, 15.0, 270.0}) {
    SCOPED_TRACE(std::to_string(degrees) + " degrees");
    const double t = degrees * kPi / 180;
    const int vw = static_cast<int>(std::fabs(w * std::cos(t)) + std::fabs(h * std::sin(t)) + 0.5) / 4 * 4;
    const int vh = static_cast<int>(std::fabs(w * std::sin(t)) + std::fabs(h * std::cos(t)) + 0.5);
    const ev::Homography m = ev::Homography::turn(degrees, 0.5 * (w - 1), 0.5 * (h - 1))
                                 .then(ev::Homography::affine(1, 0, 0.5 * (vw - w), 0, 1, 0.5 * (vh - h)));
    // The picture once, every block's wells through the same turn.
    std::vector<SeenPlate> seen;
    seen.push_back(through(blocks[0], m, vw, vh));
    for (std::size_t k = 1; k < blocks.size(); ++k) {
      SeenPlate b = wellsOf(blocks[k]);
      for (std::size_t i = 0; i < b.x.size(); ++i) m.apply(blocks[k].x[i], blocks[k].y[i], &b.x[i], &b.y[i]);
      b.pitch = std::hypot(b.x[1] - b.x[0], b.y[1] - b.y[0]);
      seen.push_back(std::move(b));
    }
    af::FitOptions options;
    options.plates = static_cast<int>(seen.size());
    af::FitResult fit;
    ASSERT_TRUE(
        af::autoFit(seen[0].image, af::PlateFormat{grids[0].rows, grids[0].cols}, options, &fit).isOk());
    for (const SeenPlate& b : seen) {
      double share = 0;
      std::size_t best = 0;
      for (std::size_t k = 0; k < fit.grids.size(); ++k) {
        const double s = ev::shareWithin(fit.grids[k], fit.width, fit.height, b.x, b.y, b.pitch);
        if (s > share) {
          share = s;
          best = k;
        }
      }
      ++fits;
      right += share >= 0.97;
      if (share < 0.97) {
        EXPECT_FALSE(fit.quality[best].trusted) << share;
      }
      // At -15 degrees the right-hand blocks alone would rather sit a row
      // off; lined up with the left-hand ones they are placed right. Each
      // block's windows a few wells away may explain about as much as its
      // own, but a block moves only with the others: weighed together,
      // the four settle where they lie.
      if (degrees == -15.0) {
        EXPECT_GE(share, 0.97);
        EXPECT_TRUE(fit.quality[best].trusted) << fit.quality[best].verdict;
      }
    }
  }
  std::printf("microarray turned: %d of %d grids right\n", right, fits);
}

// The 384 colony photo turned by angles the pixel grid does not share with
// the lattice, both ways: its colonies vary in size and whole regions are
// left empty, so the lattice's diagonal peaks sink into the noise of the
// pattern while its steps' peaks stay high. Found and trusted at each.
TEST(AutofitRealPlates, ColonyPlateTurnedUpTo15Degrees) {
  const std::string dir = WELLGRID_PLATES_DIR;
  const std::vector<ev::ReadingGrid> readings = readingsOf(dir, "colonies384_colonyzer_photo.bmp");
  if (readings.empty()) GTEST_SKIP() << "no plate pictures in " << dir;
  SeenPlate base;
  ASSERT_TRUE(readSeen(dir, readings[0], &base));
  const int w = base.image.width, h = base.image.height;
  for (double degrees : {-15.0, -11.0, -3.0, 3.0, 13.0, 15.0}) {
    SCOPED_TRACE(std::to_string(degrees) + " degrees");
    const double t = degrees * kPi / 180;
    const int vw = static_cast<int>(std::fabs(w * std::cos(t)) + std::fabs(h * std::sin(t)) + 0.5) / 4 * 4;
    const int vh = static_cast<int>(std::fabs(w * std::sin(t)) + std::fabs(h * std::cos(t)) + 0.5);
    const ev::Homography m = ev::Homography::turn(degrees, 0.5 * (w - 1), 0.5 * (h - 1))
                                 .then(ev::Homography::affine(1, 0, 0.5 * (vw - w), 0, 1, 0.5 * (vh - h)));
    const Verdict r = fitSeen(through(base, m, vw, vh));
    ASSERT_TRUE(r.ran);
    EXPECT_GE(r.share, 0.99) << r.text;
    EXPECT_TRUE(r.trusted) << r.text;
  }
}

// Frames of series grown from real pictures (colonies shrunk, the plate
// moved and turned a little): the 1536 scan, which fills its picture, moved
// so that part of a row runs off it, is not trusted one well off; the
// Colonyzer photo moved 15 px and turned a degree is found and trusted.
TEST(AutofitRealPlates, GrownSeriesFramesAreNeverTrustedWrong) {
  struct Frame {
    const char* file;
    int rows, cols;
    unsigned seed;
    int frame;
    bool mustBeTrusted;
  };
  const Frame frames[] = {{"colonies1536_pyphe_scan.bmp", 32, 48, 3, 30, false},
                          {"colonies1536_pyphe_scan.bmp", 32, 48, 3, 47, false},
                          {"colonies384_colonyzer_photo.bmp", 16, 24, 1, 47, true}};
  for (const Frame& f : frames) {
    SCOPED_TRACE(std::string(f.file) + " seed " + std::to_string(f.seed) + " frame " +
                 std::to_string(f.frame));
    const std::string path = std::string(WELLGRID_PLATES_DIR) + "/" + f.file;
    Velmstructs::Image picture;
    if (!picture.readBmp(path.c_str())) GTEST_SKIP() << path << " is not available";
    af::FitResult base;
    ASSERT_TRUE(af::autoFit(picture, af::PlateFormat{f.rows, f.cols}, af::FitOptions(), &base).isOk());
    wellgrid_testing::GrownLayout grown;
    grown.seed = f.seed;
    const wellgrid_testing::GrownSeries series(picture, base.grids[0], grown);
    Velmstructs::Image image;
    series.draw(f.frame, &image);
    af::FitResult fit;
    ASSERT_TRUE(af::autoFit(image, af::PlateFormat{f.rows, f.cols}, af::FitOptions(), &fit).isOk());
    const double worst = wellgrid_testing::largestWellError(fit.grids[0], series.frame(f.frame).grid,
                                                            picture.width, picture.height);
    if (worst >= 0.1) {
      EXPECT_FALSE(fit.quality[0].trusted) << worst;
    }
    if (f.mustBeTrusted) {
      EXPECT_LT(worst, 0.1);
      EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
    }
  }
}

// The 1536 scan with its top cut off by the picture's edge (its top row
// nearly touches the edge already; 24 px take its centres off): a fit that
// is not right is never trusted, and a distrusted one says that the plate
// runs off the picture and what to do.
TEST(AutofitRealPlates, ScanWithItsTopRowCutIsNotTrustedWrong) {
  const std::string dir = WELLGRID_PLATES_DIR;
  const std::vector<ev::ReadingGrid> readings = readingsOf(dir, "colonies1536_pyphe_scan.bmp");
  if (readings.empty()) GTEST_SKIP() << "no plate pictures in " << dir;
  const ev::ReadingGrid& g = readings[0];
  SeenPlate base;
  ASSERT_TRUE(base.image.readBmp((dir + "/" + g.file).c_str()).isOk());
  const std::vector<ev::TrueWell> truth = ev::trueWells(dir, g);
  const int w = base.image.width, h = base.image.height;
  base.rows = g.rows;
  base.cols = g.cols;
  base.pitch = g.pitch;
  base.x.assign(static_cast<std::size_t>(g.rows) * g.cols, 0.0);
  base.y.assign(base.x.size(), 0.0);
  for (int cut : {0, 12, 18, 24}) {
    SCOPED_TRACE("top " + std::to_string(cut) + " px cut off");
    // Cutting off the top as seen keeps every file row below it where it
    // was: the truth's file coordinates stand, on a lower picture.
    const SeenPlate v = through(base, ev::Homography::affine(1, 0, 0, 0, 1, -cut), w, h - cut);
    ev::ReadingGrid cutGrid = g;
    cutGrid.height = h - cut;
    af::FitResult fit;
    if (!af::autoFit(v.image, af::PlateFormat{g.rows, g.cols}, af::FitOptions(), &fit).isOk()) continue;
    const double share = ev::measure(fit.grids[0], cutGrid, truth).share();
    const af::GridQuality& q = fit.quality[0];
    std::printf("1536 scan, top %d px cut: %.1f%% of the wells, %s\n", cut, 100 * share,
                q.trusted ? "trusted" : q.verdict.c_str());
    if (share < 0.97) {
      EXPECT_FALSE(q.trusted) << share;
    }
    if (cut > 0 && !q.trusted) {
      EXPECT_NE(q.verdict.find("crop less or give a hint"), std::string::npos) << q.verdict;
    }
  }
}

}  // namespace

namespace {

// The MIC plate of plates-more fills the frame edge to edge: faint wells as
// grey as the plastic between them, each inside a dark wall whose
// crescents repeat at half the pitch. Found on its walls and trusted, from
// the format alone, with a hint at A1 or at an inner well, saved again as
// JPEG and turned by half a turn; seen in perspective it is never trusted
// wrong.
TEST(AutofitRealPlates, PlateFillingTheFrameIsFoundOnItsWalls) {
  const std::string dir = std::string(WELLGRID_PLATES_DIR) + "/../plates-more";
  const std::vector<ev::ReadingGrid> readings = readingsOf(dir, "well96_mic_fullframe_amygda.bmp");
  if (readings.empty()) GTEST_SKIP() << "no MIC plate picture in " << dir;
  const ev::ReadingGrid& g = readings[0];
  SeenPlate base;
  ASSERT_TRUE(readSeen(dir, g, &base));
  const int w = base.image.width, h = base.image.height;
  struct Hint {
    const char* name;
    int row, col;  // -1: none
  };
  for (const Hint& hint : {Hint{"no hint", -1, -1}, Hint{"hint A1", 0, 0}, Hint{"hint D6", 3, 5}}) {
    SCOPED_TRACE(hint.name);
    af::FitOptions o;
    if (hint.row >= 0) {
      o.hasHint = true;
      o.hintRow = hint.row;
      o.hintCol = hint.col;
      o.hintX = base.x[static_cast<std::size_t>(hint.row * g.cols + hint.col)];
      o.hintY = base.y[static_cast<std::size_t>(hint.row * g.cols + hint.col)];
    }
    const Verdict r = fitSeen(base, o);
    ASSERT_TRUE(r.ran);
    EXPECT_GE(r.share, 0.99) << r.text;
    EXPECT_TRUE(r.trusted) << r.text;
  }
  SeenPlate jpeg = wellsOf(base);
  ASSERT_TRUE(ev::jpegRoundTrip(base.image, 65, jpeg.image));
  SeenPlate turned = through(base, ev::quarterTurnMap(2, w, h), w, h);
  // Turned by 6 degrees onto a canvas that holds the whole picture: the
  // rings of the lattice of wells and plastic together outscore the
  // plate's by a hair there.
  const double t = 6 * kPi / 180;
  const int tw = static_cast<int>(w * std::cos(t) + h * std::sin(t)) / 4 * 4,
            th = static_cast<int>(w * std::sin(t) + h * std::cos(t));
  SeenPlate six = through(base,
                          ev::Homography::turn(6, 0.5 * (w - 1), 0.5 * (h - 1))
                              .then(ev::Homography::affine(1, 0, 0.5 * (tw - w), 0, 1, 0.5 * (th - h))),
                          tw, th);
  for (const auto& v : {std::make_pair("JPEG q65", &jpeg), std::make_pair("half turn", &turned),
                        std::make_pair("turned 6 degrees", &six)}) {
    SCOPED_TRACE(v.first);
    const Verdict r = fitSeen(*v.second);
    ASSERT_TRUE(r.ran);
    EXPECT_GE(r.share, 0.99) << r.text;
    EXPECT_TRUE(r.trusted) << r.text;
  }
  // One edge 3% narrower than the other: an affine grid misses the corner
  // wells' bottoms by more than a tenth of a pitch.
  ev::Homography narrow;
  const double cx = 0.5 * (w - 1), k = 0.03 / h;
  narrow.m[7] = -k;
  narrow.m[8] = 1 + k * (h - 1);
  narrow.m[2] = cx * (narrow.m[8] - 1);
  narrow.m[1] = cx * narrow.m[7];
  const Verdict p = fitSeen(through(base, narrow, w, h));
  if (p.ran && p.trusted) {
    EXPECT_GE(p.share, 0.97) << p.text;
  }
}

// The pictures of plates-more (12- and 24-well plaque plates by phone,
// webcam frames, an MIC plate filling the frame): not all are found yet,
// but none may be trusted wrong, and the phone photos are right.
TEST(AutofitRealPlates, MorePlatesAreNeverTrustedWrong) {
  const std::string dir = std::string(WELLGRID_PLATES_DIR) + "/../plates-more";
  const std::vector<ev::ReadingGrid> readings = ev::loadReadings(dir);
  if (readings.empty()) GTEST_SKIP() << "no plate pictures in " << dir;
  for (const auto& g : readings) {
    SCOPED_TRACE(g.file);
    Velmstructs::Image image;
    ASSERT_TRUE(image.readBmp((dir + "/" + g.file).c_str()).isOk());
    af::FitResult fit;
    if (!af::autoFit(image, af::PlateFormat{g.rows, g.cols}, af::FitOptions(), &fit).isOk()) continue;
    const auto truth = ev::trueWells(dir, g);
    const ev::Accuracy a = ev::measure(fit.grids[0], g, truth);
    if (fit.quality[0].trusted) {
      EXPECT_GE(a.share(), 0.97) << fit.quality[0].verdict;
    }
    // Phone photos of wells seen by their rims, whose stained bottoms the
    // camera sees shifted against the rims: placed on the rims, and trusted.
    if (g.file.find("plaque_iphone") != std::string::npos) {
      EXPECT_GE(a.share(), 0.97) << fit.quality[0].verdict;
      EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
    }
  }
}

// The phone photos and a webcam frame of plates-more laid small on a bench
// in a 12-megapixel frame (shaded, noisy, a mat's edge across it): the
// photograph stands out of the bench, but the bench's noise round it reads
// as spots, and the webcam's plate stands out only of its own frame. Found
// on the photograph cut from the bench, or on the plate cut from that:
// right and trusted square on, and never trusted wrong turned 4 degrees.
TEST(AutofitRealPlates, PhotographsOnABenchAreFoundWhereThePlateLies) {
  const std::string dir = std::string(WELLGRID_PLATES_DIR) + "/../plates-more";
  struct Laid {
    const char* file;
    double scale, degrees;
    bool right;  // right and trusted expected
  };
  const Laid laid[] = {
      {"well24_plaque_iphone_exif3.bmp", 0.66, 0, true},
      {"well12_plaque_iphone_exif3.bmp", 0.66, 0, true},
      {"well24_plaque_iphone_exif6_half.bmp", 0.5, 0, true},
      {"well96_liquid_webcam_rot180.bmp", 0.83, 0, true},
      {"well24_plaque_iphone_exif3.bmp", 0.66, 4, false},
      {"well96_liquid_webcam_small.bmp", 0.83, -4, false},
  };
  int seen = 0;
  for (const Laid& k : laid) {
    const std::vector<ev::ReadingGrid> readings = readingsOf(dir, k.file);
    if (readings.empty()) continue;
    ++seen;
    SCOPED_TRACE(std::string(k.file) + " at " + std::to_string(k.scale) + "x turned " +
                 std::to_string(k.degrees));
    SeenPlate base;
    ASSERT_TRUE(readSeen(dir, readings[0], &base));
    const int fw = 4000, fh = 3000;
    const double w = base.image.width * k.scale, h = base.image.height * k.scale;
    const double ox = 0.37 * (fw - w), oy = 0.55 * (fh - h);
    const ev::Homography m = ev::Homography::affine(k.scale, 0, ox, 0, k.scale, oy)
                                 .then(ev::Homography::turn(k.degrees, ox + 0.5 * w, oy + 0.5 * h));
    SeenPlate v = through(base, m, fw, fh);
    ev::benchAround(&v.image, ox, oy, ox + w, oy + h);
    const Verdict r = fitSeen(v);
    ASSERT_TRUE(r.ran);
    if (r.trusted) {
      EXPECT_GE(r.share, 0.97) << r.text;
    }
    if (k.right) {
      EXPECT_GE(r.share, 0.97) << r.text;
      EXPECT_TRUE(r.trusted) << r.text;
    }
    std::printf("%s at %.2fx turned %.0f deg on a bench: %.1f%% of the wells, %s\n", k.file, k.scale,
                k.degrees, 100 * r.share, r.trusted ? "trusted" : r.text.c_str());
  }
  if (seen == 0) GTEST_SKIP() << "no plate pictures in " << dir;
}

}  // namespace

namespace {

// The phone photos of plates-more, refined from starts 0.4 pitch off
// (turned 3 degrees, scaled 3 %) and hinted at their last and an inner
// well: the refinement converges onto the rims, as the automatic fit does,
// and the hint settles where the plate lies on its lattice; neither is
// trusted wrong, and the hinted fits are right and trusted.
TEST(AutofitRealPlates, PhonePhotosRefinedAndHintedOnTheirRims) {
  const std::string dir = std::string(WELLGRID_PLATES_DIR) + "/../plates-more";
  const std::vector<ev::ReadingGrid> readings = readingsNamed(dir, "plaque_iphone");
  if (readings.empty()) GTEST_SKIP() << "no phone photos in " << dir;
  int starts = 0, right = 0;
  for (const ev::ReadingGrid& g : readings) {
    SCOPED_TRACE(g.file);
    SeenPlate seen;
    ASSERT_TRUE(readSeen(dir, g, &seen));
    const auto truth = ev::trueWells(dir, g);
    for (int d : {0, 3}) {
      SCOPED_TRACE(d);
      const double a = d * kPi / 2 + 0.4;
      const Velmstructs::GridCoord rough =
          ev::perturb(ev::truthRecord(g), g.width, g.height, g.pitch, 0.4, std::cos(a), std::sin(a),
                      d ? 3.0 : -3.0, d ? 0.97 : 1.03);
      af::FitResult fit;
      ASSERT_TRUE(af::refineRobust(seen.image, &rough, 1, &fit).isOk());
      const double share = ev::measure(fit.grids[0], g, truth).share();
      ++starts;
      right += share >= 0.99;
      if (share < 0.97) {
        EXPECT_FALSE(fit.quality[0].trusted) << share << " " << fit.quality[0].verdict;
      }
    }
    // The last well and one inside the plate, named with A1 at the top
    // left as seen.
    const int wells[2][2] = {{g.rows - 1, g.cols - 1}, {g.rows / 2, (g.cols - 1) / 2}};
    for (const auto& w : wells) {
      SCOPED_TRACE(std::to_string(w[0]) + "," + std::to_string(w[1]));
      af::FitOptions o;
      o.hasHint = true;
      o.hintRow = w[0];
      o.hintCol = w[1];
      o.a1Corner = af::Corner::kTopLeft;
      const std::size_t k = static_cast<std::size_t>(w[0]) * g.cols + w[1];
      o.hintX = std::floor(seen.x[k] + 0.5);
      o.hintY = std::floor(seen.y[k] + 0.5);
      const Verdict v = fitSeen(seen, o);
      ASSERT_TRUE(v.ran);
      EXPECT_GE(v.share, 0.99) << v.text;
      EXPECT_TRUE(v.trusted) << v.text;
    }
  }
  std::printf("phone photos: %d of %d refinements from 0.4 pitch off right\n", right, starts);
  EXPECT_GE(right, starts - 1);
}

// Each block of the microarray refined alone from starts 0.4 pitch off,
// turned 3 degrees and scaled 3 %: where the blocks touch, the window near
// the start may take the neighbour's column of spots, and the grid is
// moved back by the whole well that brings it within half a pitch of its
// start. Every block ends on its own spots; none is trusted wrong.
TEST(AutofitRealPlates, MicroarrayBlocksRefinedAloneEndOnTheirOwnSpots) {
  const std::string dir = WELLGRID_PLATES_DIR;
  const std::vector<ev::ReadingGrid> grids = readingsOf(dir, "microarray_4x26x26_skimage.bmp");
  if (grids.empty()) GTEST_SKIP() << "no plate pictures in " << dir;
  Velmstructs::Image image;
  ASSERT_TRUE(image.readBmp((dir + "/" + grids[0].file).c_str()).isOk());
  for (const ev::ReadingGrid& g : grids)
    for (int d = 0; d < 4; ++d) {
      SCOPED_TRACE(g.grid + " start " + std::to_string(d));
      const double a = d * kPi / 2 + 0.4;
      const Velmstructs::GridCoord rough =
          ev::perturb(ev::truthRecord(g), g.width, g.height, g.pitch, 0.4, std::cos(a), std::sin(a),
                      d % 2 ? 3.0 : -3.0, d < 2 ? 1.03 : 0.97);
      af::FitResult fit;
      ASSERT_TRUE(af::refineRobust(image, &rough, 1, &fit).isOk());
      EXPECT_GE(ev::measure(fit.grids[0], g, ev::trueWells(dir, g)).share(), 0.99) << fit.quality[0].verdict;
    }
}

// The webcam frames refined from starts 0.4 pitch off: the spot contrast
// near the start reads the deck's and the charts' edges as spots; the
// isolated spots place the plate and the wells' rims settle it, so the
// grid is right and trusted.
TEST(AutofitRealPlates, WebcamFramesRefinedFromARoughStart) {
  const std::string dir = std::string(WELLGRID_PLATES_DIR) + "/../plates-more";
  const std::vector<ev::ReadingGrid> readings = readingsNamed(dir, "webcam");
  if (readings.empty()) GTEST_SKIP() << "no webcam pictures in " << dir;
  for (const ev::ReadingGrid& g : readings) {
    SCOPED_TRACE(g.file);
    Velmstructs::Image image;
    ASSERT_TRUE(image.readBmp((dir + "/" + g.file).c_str()).isOk());
    const auto truth = ev::trueWells(dir, g);
    for (int d : {1, 2}) {
      SCOPED_TRACE(d);
      const double a = d * kPi / 2 + 0.4;
      const Velmstructs::GridCoord rough =
          ev::perturb(ev::truthRecord(g), g.width, g.height, g.pitch, 0.4, std::cos(a), std::sin(a),
                      d % 2 ? 3.0 : -3.0, d < 2 ? 1.03 : 0.97);
      af::FitResult fit;
      ASSERT_TRUE(af::refineRobust(image, &rough, 1, &fit).isOk());
      EXPECT_GE(ev::measure(fit.grids[0], g, truth).share(), 0.99) << fit.quality[0].verdict;
      EXPECT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
    }
  }
}

// Plates photographed small and set on large frames of their border's
// colour, at places and frame sizes the evaluation does not use (8 and 20
// megapixels, near a corner and near an edge): each is found and trusted as
// on its own photograph, the microarray's four blocks together.
TEST(AutofitRealPlates, PlatesSmallInLargeFramesAreFoundWhereTheyAreShown) {
  const std::string dirs[2] = {WELLGRID_PLATES_DIR, WELLGRID_PLATES_DIR "/../plates-more"};
  struct Framed {
    const char* file;
    int dir, width, height;
    double at[2];  // the photograph's top left as shares of the room left beside it
  };
  const Framed cases[] = {
      {"colonies1536_gitter_photo.bmp", 0, 5472, 3648, {0.9, 0.1}},
      {"colonies384_colonyzer_photo.bmp", 0, 3264, 2448, {0.1, 0.85}},
      {"microarray_4x26x26_skimage.bmp", 0, 5472, 3648, {0.05, 0.95}},
      {"well96_mic_fullframe_amygda.bmp", 1, 3264, 2448, {0.8, 0.3}},
  };
  int tried = 0;
  for (const Framed& k : cases) {
    SCOPED_TRACE(k.file);
    const std::vector<ev::ReadingGrid> grids = readingsOf(dirs[k.dir], k.file);
    if (grids.empty()) continue;
    ++tried;
    std::vector<SeenPlate> blocks(grids.size());
    for (std::size_t b = 0; b < grids.size(); ++b) {
      if (b == 0) {
        ASSERT_TRUE(readSeen(dirs[k.dir], grids[b], &blocks[b]));
      } else {
        blocks[b].rows = grids[b].rows;
        blocks[b].cols = grids[b].cols;
        blocks[b].pitch = grids[b].pitch;
        ev::readingCentres(grids[b], &blocks[b].x, &blocks[b].y);
      }
    }
    const int w = blocks[0].image.width, h = blocks[0].image.height;
    const ev::Homography m = ev::Homography::affine(1, 0, std::floor(k.at[0] * (k.width - w)), 0, 1,
                                                    std::floor(k.at[1] * (k.height - h)));
    const SeenPlate framed = through(blocks[0], m, k.width, k.height);
    af::FitOptions options;
    options.plates = static_cast<int>(grids.size());
    af::FitResult fit;
    ASSERT_TRUE(
        af::autoFit(framed.image, af::PlateFormat{grids[0].rows, grids[0].cols}, options, &fit).isOk());
    ASSERT_EQ(fit.grids.size(), grids.size());
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      std::vector<double> x(blocks[b].x.size()), y(blocks[b].y.size());
      for (std::size_t i = 0; i < x.size(); ++i) m.apply(blocks[b].x[i], blocks[b].y[i], &x[i], &y[i]);
      double share = 0;
      std::size_t best = 0;
      for (std::size_t g = 0; g < fit.grids.size(); ++g) {
        const double s = ev::shareWithin(fit.grids[g], fit.width, fit.height, x, y, blocks[b].pitch);
        if (s > share) {
          share = s;
          best = g;
        }
      }
      EXPECT_GE(share, 0.99) << "block " << b;
      EXPECT_TRUE(fit.quality[best].trusted) << fit.quality[best].verdict;
    }
  }
  if (tried == 0) GTEST_SKIP() << "no plate pictures in " << dirs[0] << " or " << dirs[1];
}

}  // namespace

namespace {

// A 24-well phone photo turned by quarter turns and a few degrees more,
// angles the evaluation does not make. Close-packed large wells with
// moulded circles on the plastic between them: the spots and the rim
// evidence may stand half a step or a well off the plate, and the rings
// of either sign round each placement must then settle it. Every variant
// is right and trusted.
TEST(AutofitRealPlates, PhonePhotosTurnedAreSettledByTheirRings) {
  const std::string dir = std::string(WELLGRID_PLATES_DIR) + "/../plates-more";
  const struct {
    const char* file;
    int quarters;
    double degrees;
  } cases[] = {{"well24_plaque_iphone_exif6_half.bmp", 1, -3}, {"well24_plaque_iphone_exif6_half.bmp", 1, 4},
               {"well24_plaque_iphone_exif6_half.bmp", 2, -3}, {"well24_plaque_iphone_exif6_half.bmp", 2, 4},
               {"well24_plaque_iphone_exif6_half.bmp", 3, -3}, {"well24_plaque_iphone_exif6_half.bmp", 3, 4},
               {"well24_plaque_iphone_exif6_half.bmp", 0, -6}};
  std::string lastFile;
  SeenPlate base;
  for (const auto& t : cases) {
    const std::vector<ev::ReadingGrid> readings = readingsOf(dir, t.file);
    if (readings.empty()) GTEST_SKIP() << "no phone photos in " << dir;
    SCOPED_TRACE(std::string(t.file) + " " + std::to_string(90 * t.quarters) + " + " +
                 std::to_string(t.degrees) + " degrees");
    if (lastFile != t.file) {
      base = SeenPlate();
      ASSERT_TRUE(readSeen(dir, readings[0], &base));
      lastFile = t.file;
    }
    const int w = base.image.width, h = base.image.height;
    const int tw = t.quarters % 2 ? h : w, th = t.quarters % 2 ? w : h;
    const double a = t.degrees * kPi / 180;
    const int vw = static_cast<int>(std::fabs(tw * std::cos(a)) + std::fabs(th * std::sin(a))) / 4 * 4;
    const int vh = static_cast<int>(std::fabs(tw * std::sin(a)) + std::fabs(th * std::cos(a)));
    const ev::Homography map =
        ev::quarterTurnMap(t.quarters, w, h)
            .then(ev::Homography::turn(t.degrees, 0.5 * (tw - 1), 0.5 * (th - 1)))
            .then(ev::Homography::affine(1, 0, 0.5 * (vw - tw), 0, 1, 0.5 * (vh - th)));
    const Verdict r = fitSeen(through(base, map, vw, vh));
    ASSERT_TRUE(r.ran);
    EXPECT_GE(r.share, 0.97) << r.text;
    EXPECT_TRUE(r.trusted) << r.text;
  }
}

}  // namespace

namespace {

// Every single plate of the real pictures cut by the edge at depths the
// evaluation does not use (a tenth and a third of a pitch inside the outer
// centres, top and left as seen, the other sides a quarter pitch beyond
// the wells), hinted at the visible well nearest A1 as a user would give
// it: the hint settles where the plate lies, not its steps, and a grid the
// cut leaves loosely pinned is never trusted wrong.
TEST(AutofitRealPlates, PlatesCutByTheEdgeAndHintedAreNeverTrustedWrong) {
  const std::string base = WELLGRID_PLATES_DIR;
  int fits = 0, right = 0, trustedRight = 0;
  for (const std::string& dir : {base, base + "/../plates-more"}) {
    const std::vector<ev::ReadingGrid> readings = ev::loadReadings(dir);
    if (readings.empty()) GTEST_SKIP() << "no plate pictures in " << dir;
    for (const ev::ReadingGrid& g : readings) {
      // Arrays of blocks are refined from profiles, not hinted. The 1536
      // scan's corner readings place its wells a few pixels off (its cuts
      // are checked against its own wells in
      // ScanWithItsTopRowCutIsNotTrustedWrong).
      if (readingsOf(dir, g.file).size() != 1 || g.file == "colonies1536_pyphe_scan.bmp") continue;
      SCOPED_TRACE(g.file);
      SeenPlate seen;
      ASSERT_TRUE(readSeen(dir, g, &seen));
      double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
      for (std::size_t i = 0; i < seen.x.size(); ++i) {
        x0 = std::min(x0, seen.x[i]);
        y0 = std::min(y0, seen.y[i]);
        x1 = std::max(x1, seen.x[i]);
        y1 = std::max(y1, seen.y[i]);
      }
      const double p = seen.pitch;
      for (double depth : {0.1, 0.35})
        for (int side : {0, 3}) {
          SCOPED_TRACE((side ? "left " : "top ") + std::to_string(depth));
          double l = std::max(0.0, std::floor(x0 - 0.75 * p)), t = std::max(0.0, std::floor(y0 - 0.75 * p));
          const double r = std::min(seen.image.width - 1.0, std::ceil(x1 + 0.75 * p)),
                       b = std::min(seen.image.height - 1.0, std::ceil(y1 + 0.75 * p));
          if (side == 0) t = std::floor(y0 + depth * p);
          if (side == 3) l = std::floor(x0 + depth * p);
          const SeenPlate v = through(seen, ev::Homography::affine(1, 0, -l, 0, 1, -t),
                                      static_cast<int>(r - l) + 1, static_cast<int>(b - t) + 1);
          // The well nearest the top left as seen that lies half a pitch
          // inside the picture, named from A1 there.
          std::size_t a1 = 0;
          for (std::size_t k :
               {std::size_t{0}, static_cast<std::size_t>(v.cols - 1),
                static_cast<std::size_t>(v.rows - 1) * v.cols, static_cast<std::size_t>(v.rows) * v.cols - 1})
            if (v.x[k] + v.y[k] < v.x[a1] + v.y[a1]) a1 = k;
          const int c0 = static_cast<int>(a1) % v.cols, t0 = static_cast<int>(a1) / v.cols;
          int bestC = -1, bestT = -1, bestD = 1 << 30;
          for (int tt = 0; tt < v.rows; ++tt)
            for (int c = 0; c < v.cols; ++c) {
              const std::size_t k = static_cast<std::size_t>(tt) * v.cols + c;
              const double inside = std::min(std::min(v.x[k], v.image.width - 1 - v.x[k]),
                                             std::min(v.y[k], v.image.height - 1 - v.y[k]));
              const int d = std::abs(c - c0) + std::abs(tt - t0);
              if (inside >= 0.5 * p && d < bestD) {
                bestD = d;
                bestC = c;
                bestT = tt;
              }
            }
          if (bestC < 0) continue;
          af::FitOptions o;
          o.hasHint = true;
          o.hintRow = std::abs(bestT - t0);
          o.hintCol = std::abs(bestC - c0);
          o.a1Corner = af::Corner::kTopLeft;
          const std::size_t k = static_cast<std::size_t>(bestT) * v.cols + bestC;
          o.hintX = std::floor(v.x[k] + 0.5);
          o.hintY = std::floor(v.y[k] + 0.5);
          const Verdict f = fitSeen(v, o);
          if (!f.ran) continue;
          ++fits;
          right += f.share >= 0.97;
          trustedRight += f.share >= 0.97 && f.trusted;
          if (f.share < 0.97) {
            EXPECT_FALSE(f.trusted) << f.text << " share " << f.share;
          }
        }
    }
  }
  std::printf("cut and hinted: %d fits, %d right, %d of them trusted\n", fits, right, trustedRight);
}

}  // namespace

namespace {

// The plate of `file` in plates-more blurred by each of `sigmas` pixels
// (a negative one: that share of a pitch): right or not trusted, and where
// `trusted`, right and trusted.
void fitOutOfFocus(const char* file, std::vector<double> sigmas, bool trusted) {
  const std::string dir = std::string(WELLGRID_PLATES_DIR) + "/../plates-more";
  const std::vector<ev::ReadingGrid> readings = readingsOf(dir, file);
  if (readings.empty()) GTEST_SKIP() << "no " << file << " in " << dir;
  SeenPlate base;
  ASSERT_TRUE(readSeen(dir, readings[0], &base));
  for (double sigma : sigmas) {
    if (sigma < 0) sigma = -sigma * base.pitch;
    SCOPED_TRACE("blur " + std::to_string(sigma) + " px");
    SeenPlate soft = wellsOf(base);
    wellgrid_autofit_eval::blurredPicture(base.image, sigma, &soft.image);
    const Verdict r = fitSeen(soft);
    ASSERT_TRUE(r.ran);
    if (trusted || r.trusted) {
      EXPECT_GE(r.share, 0.97) << r.text;
    }
    if (trusted) {
      EXPECT_TRUE(r.trusted) << r.text;
    }
  }
}

// The MIC plate out of focus: the blur mixes each well's dark crescent of
// wall, its neighbours and the plate's frame into its disc and its gaps,
// and the grid through the spots' centroids comes out short (by 3 pixels
// its pitch was 81.2 px against 82.6, and trusted). Blurred
// by 1.5 to 5 pixels and by a twentieth and an eighth of a pitch, the plate
// is found right or not trusted.
TEST(AutofitRealPlates, TheMicPlateOutOfFocusIsNeverTrustedWrong) {
  fitOutOfFocus("well96_mic_fullframe_amygda.bmp", {1.5, 2.0, 3.0, 4.0, 5.0, -1.0 / 20, -1.0 / 8}, false);
}

}  // namespace

namespace {

// The 12-well phone photo out of focus by 1 to 3 pixels: the spots took
// the lattice of wells and gaps together (sqrt 2 finer, turned 45
// degrees), on which the moulded circles between the wells stand in for
// every other well, and a helper's variant blurred by 1.5 px was once
// trusted on a lattice of its own. Each well's rim is still a circle seen
// all round, which no point between four wells shows: the plate is found
// on its wells and trusted.
TEST(AutofitRealPlates, TheTwelveWellPhotoOutOfFocusIsFoundOnItsWholeRims) {
  fitOutOfFocus("well12_plaque_iphone_exif3.bmp", {1.0, 1.5, 2.0, 3.0}, true);
}

}  // namespace

namespace {

// The phone photos at sizes, crops and turns the evaluation does not use,
// each of which the spots or the rim evidence alone left untrusted (on the
// lattice of wells and gaps together, or a grid the checks after the
// placement distrusted): the wells' whole rims place them, right and
// trusted.
TEST(AutofitRealPlates, PhonePhotosBeyondTheEvaluationAreFoundOnTheirWholeRims) {
  const std::string dir = std::string(WELLGRID_PLATES_DIR) + "/../plates-more";
  const struct {
    const char* file;
    double scale, crop, degrees;  // crop: the margin round the wells, pitches (0: the whole picture)
  } cases[] = {{"well12_plaque_iphone_exif3.bmp", 0.4, 0, 0},
               {"well24_plaque_iphone_exif6_half.bmp", 1, 0.6, 0},
               {"well24_plaque_iphone_exif6_gradient.bmp", 1.8, 0, 0},
               {"well24_plaque_iphone_exif6.bmp", 1, 0, -12}};
  for (const auto& t : cases) {
    const std::vector<ev::ReadingGrid> readings = readingsOf(dir, t.file);
    if (readings.empty()) GTEST_SKIP() << "no phone photos in " << dir;
    SCOPED_TRACE(std::string(t.file) + " at " + std::to_string(t.scale) + "x, crop " +
                 std::to_string(t.crop) + ", turned " + std::to_string(t.degrees));
    SeenPlate s;
    ASSERT_TRUE(readSeen(dir, readings[0], &s));
    const int w = s.image.width, h = s.image.height;
    if (t.scale != 1) {
      const int vw = static_cast<int>(w * t.scale) / 4 * 4, vh = static_cast<int>(h * t.scale);
      s = through(s, ev::Homography::affine(t.scale, 0, 0.5 * t.scale - 0.5, 0, t.scale, 0.5 * t.scale - 0.5),
                  vw, vh);
    }
    if (t.crop > 0) {
      double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
      for (std::size_t k = 0; k < s.x.size(); ++k) {
        x0 = std::min(x0, s.x[k]);
        x1 = std::max(x1, s.x[k]);
        y0 = std::min(y0, s.y[k]);
        y1 = std::max(y1, s.y[k]);
      }
      const double m = t.crop * s.pitch;
      x0 = std::max(0.0, std::floor(x0 - m));
      y0 = std::max(0.0, std::floor(y0 - m));
      x1 = std::min(w - 1.0, std::ceil(x1 + m));
      y1 = std::min(h - 1.0, std::ceil(y1 + m));
      s = through(s, ev::Homography::affine(1, 0, -x0, 0, 1, -y0), static_cast<int>(x1 - x0 + 1),
                  static_cast<int>(y1 - y0 + 1));
    }
    if (t.degrees != 0) {
      const double a = t.degrees * kPi / 180;
      const int vw = static_cast<int>(std::fabs(w * std::cos(a)) + std::fabs(h * std::sin(a))) / 4 * 4;
      const int vh = static_cast<int>(std::fabs(w * std::sin(a)) + std::fabs(h * std::cos(a)));
      s = through(s,
                  ev::Homography::turn(t.degrees, 0.5 * (w - 1), 0.5 * (h - 1))
                      .then(ev::Homography::affine(1, 0, 0.5 * (vw - w), 0, 1, 0.5 * (vh - h))),
                  vw, vh);
    }
    const Verdict r = fitSeen(s);
    ASSERT_TRUE(r.ran);
    EXPECT_GE(r.share, 0.97) << r.text;
    EXPECT_TRUE(r.trusted) << r.text;
  }
}

}  // namespace

namespace {

// `source` shrunk by `scale` about its centre without smoothing, each
// pixel read bilinearly at its centre's place, as a quick resize does (the
// evaluation's rescales average several samples a pixel); `width` x
// `height` pixels, rows stored bottom-up as the source's.
void shrinkUnsmoothed(const Velmstructs::Image& source, double scale, int width, int height,
                      Velmstructs::Image& out) {
  unsigned char* pixels = new unsigned char[static_cast<std::size_t>(width) * height * 3];
  const int sw = source.width, sh = source.height;
  auto at = [&](int x, int yTop, int k) {
    return static_cast<double>(source.pixels[(static_cast<std::size_t>(sh - 1 - yTop) * sw + x) * 3 + k]);
  };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const double px = 0.5 * (sw - 1) + (x - 0.5 * (width - 1)) / scale,
                   py = 0.5 * (sh - 1) + (y - 0.5 * (height - 1)) / scale;
      const int ix = std::max(0, std::min(sw - 2, static_cast<int>(std::floor(px)))),
                iy = std::max(0, std::min(sh - 2, static_cast<int>(std::floor(py))));
      const double fx = std::max(0.0, std::min(1.0, px - ix)), fy = std::max(0.0, std::min(1.0, py - iy));
      for (int k = 0; k < 3; ++k) {
        const double v = (1 - fy) * ((1 - fx) * at(ix, iy, k) + fx * at(ix + 1, iy, k)) +
                         fy * ((1 - fx) * at(ix, iy + 1, k) + fx * at(ix + 1, iy + 1, k));
        pixels[(static_cast<std::size_t>(height - 1 - y) * width + x) * 3 + k] =
            static_cast<unsigned char>(std::max(0.0, std::min(255.0, v + 0.5)));
      }
    }
  out.adopt(width, height, pixels);
}

// The 24-well phone photos shrunk without smoothing by factors the
// evaluation does not use. At 0.6x of the half-size photo the spots chose
// a lattice whose column step is a fifth longer than the plate's, and its
// grid was trusted while it drifted across the wells; the plate's rims,
// centred off most of its points, now distrust it. None is trusted wrong.
TEST(AutofitRealPlates, PhonePhotosShrunkAreNeverTrustedWrong) {
  const std::string dir = std::string(WELLGRID_PLATES_DIR) + "/../plates-more";
  const struct {
    const char* file;
    double scale;
  } cases[] = {{"well24_plaque_iphone_exif6_half.bmp", 0.55},
               {"well24_plaque_iphone_exif6_half.bmp", 0.6},
               {"well24_plaque_iphone_exif6_half.bmp", 0.65},
               {"well24_plaque_iphone_exif6_gradient.bmp", 0.6}};
  std::string lastFile;
  SeenPlate base;
  for (const auto& t : cases) {
    const std::vector<ev::ReadingGrid> readings = readingsOf(dir, t.file);
    if (readings.empty()) GTEST_SKIP() << "no phone photos in " << dir;
    SCOPED_TRACE(std::string(t.file) + " at " + std::to_string(t.scale));
    if (lastFile != t.file) {
      base = SeenPlate();
      ASSERT_TRUE(readSeen(dir, readings[0], &base));
      lastFile = t.file;
    }
    const int w = base.image.width, h = base.image.height;
    const int vw = static_cast<int>(w * t.scale) / 4 * 4, vh = static_cast<int>(h * t.scale);
    const ev::Homography map = ev::Homography::affine(t.scale, 0, 0.5 * (vw - 1) - 0.5 * t.scale * (w - 1), 0,
                                                      t.scale, 0.5 * (vh - 1) - 0.5 * t.scale * (h - 1));
    SeenPlate shrunk = through(base, map, vw, vh);
    shrinkUnsmoothed(base.image, t.scale, vw, vh, shrunk.image);
    const Verdict r = fitSeen(shrunk);
    ASSERT_TRUE(r.ran);
    EXPECT_FALSE(r.trusted && r.share < 0.97) << r.share << ": " << r.text;
  }
}

}  // namespace

namespace {

// A w x h picture seen with its top edge `top` and its left edge `left`
// narrower than the opposite ones (wider where negative), about the
// picture's centre, the far edges kept: the point p is seen at
// c + (p - c) / (1 + kt (h - 1 - y) + kl (w - 1 - x)).
ev::Homography narrowed(double top, double left, int w, int h) {
  const double kt = top / h, kl = left / w, cx = 0.5 * (w - 1), cy = 0.5 * (h - 1);
  ev::Homography m;
  m.m[6] = -kl;
  m.m[7] = -kt;
  m.m[8] = 1 + kt * (h - 1) + kl * (w - 1);
  m.m[0] = 1 + cx * m.m[6];
  m.m[1] = cx * m.m[7];
  m.m[2] = cx * (m.m[8] - 1);
  m.m[3] = cy * m.m[6];
  m.m[4] = 1 + cy * m.m[7];
  m.m[5] = cy * (m.m[8] - 1);
  return m;
}

// The colony plates seen at a slant: one edge narrower than the opposite by
// 1 to 3 %, sideways and diagonally, at strengths the evaluation does not
// use as well. A straight grid misses the corner wells of these 24- and
// 48-column plates by up to a fifth of a pitch, and where it misses more
// than 3 % of them by 0.1 pitch the grid must not be trusted; the 384 plate
// 1 % narrower at the top, which a straight grid follows within 0.07 pitch,
// stays trusted.
TEST(AutofitRealPlates, ColonyPlatesAtASlantAreNeverTrustedWrong) {
  const std::string dir = WELLGRID_PLATES_DIR;
  struct View {
    const char* file;
    double top, left;  // how much narrower the top (the left) edge is than the other
    bool trusted;      // must be trusted (and so right)
  };
  const View views[] = {{"colonies384_colonyzer_photo.bmp", 0.01, 0, true},
                        {"colonies384_colonyzer_photo.bmp", 0.015, 0, false},
                        {"colonies384_colonyzer_photo.bmp", 0, -0.02, false},
                        {"colonies384_colonyzer_photo.bmp", 0.02, 0.02, false},
                        {"colonies384_colonyzer_photo.bmp", -0.015, 0.025, false},
                        {"colonies1536_pyphe_scan.bmp", 0.015, 0, false},
                        {"colonies1536_pyphe_scan.bmp", 0, -0.01, false}};
  int trusted = 0;
  for (const View& v : views) {
    SCOPED_TRACE(std::string(v.file) + " top " + std::to_string(v.top) + " left " + std::to_string(v.left));
    const std::vector<ev::ReadingGrid> readings = readingsOf(dir, v.file);
    if (readings.empty()) GTEST_SKIP() << "no plate pictures in " << dir;
    SeenPlate base;
    ASSERT_TRUE(readSeen(dir, readings[0], &base));
    const int w = base.image.width, h = base.image.height;
    const Verdict r = fitSeen(through(base, narrowed(v.top, v.left, w, h), w, h));
    ASSERT_TRUE(r.ran);
    if (v.trusted) {
      EXPECT_TRUE(r.trusted) << r.text << ", share " << r.share;
    }
    if (r.trusted) {
      ++trusted;
      EXPECT_GE(r.share, 0.97) << r.text;
    }
  }
  std::printf("colony plates at a slant: %d of %zu trusted\n", trusted, sizeof views / sizeof views[0]);
}

}  // namespace

namespace {

// The yellow 96 plate has its row letters and column numbers moulded
// beside its outer wells, on the lattice; seen at a slant, a grid a column
// off onto the letters won its placement and was trusted (the top 2 %
// narrower, the left 2 % wider). At these slants the grid must never be
// trusted a line off, and the plate seen square on stays trusted.
TEST(AutofitRealPlates, TheYellowPlateAtASlantIsNeverTrustedALineOff) {
  const std::string dir = WELLGRID_PLATES_DIR;
  struct View {
    double top, left;  // how much narrower the top (the left) edge is than the other
    bool trusted;      // must be trusted (and so right)
  };
  const View views[] = {{0, 0, true}, {0.02, 0, false}, {0, -0.02, false}, {0, 0.03, false}};
  const std::vector<ev::ReadingGrid> readings = readingsOf(dir, "well96_ot2_yellow.bmp");
  if (readings.empty()) GTEST_SKIP() << "no plate pictures in " << dir;
  SeenPlate base;
  ASSERT_TRUE(readSeen(dir, readings[0], &base));
  const int w = base.image.width, h = base.image.height;
  for (const View& v : views) {
    SCOPED_TRACE("top " + std::to_string(v.top) + " left " + std::to_string(v.left));
    const Verdict r = fitSeen(through(base, narrowed(v.top, v.left, w, h), w, h));
    ASSERT_TRUE(r.ran);
    if (v.trusted) {
      EXPECT_TRUE(r.trusted) << r.text << ", share " << r.share;
    }
    // A grid a column off has at most 88 of the 96 wells right.
    EXPECT_FALSE(r.trusted && r.share < 0.92) << r.text << ", share " << r.share;
  }
}

}  // namespace
