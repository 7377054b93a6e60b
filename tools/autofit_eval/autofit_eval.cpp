// autofit_eval - measures the automatic grid finder on the real plate
// pictures: for every grid, the share of wells whose fitted centre lies
// within 0.1 pitch of the readings, from the format alone and from rough
// starts off by half a pitch, 3% in scale and 5 degrees. Prints a Markdown
// table.
//
//   autofit_eval [PLATES_DIR [NAME_PART]]   (only the pictures whose name holds NAME_PART)
//   autofit_eval --synthetic               plates drawn in memory: 96, 384 and
//                                          1536 wells turned up to 15 degrees,
//                                          with empty rows and columns, uneven
//                                          light and noise
//   autofit_eval --robustness [--quick] [--only NAME_PART] [--family NAME_PART] [--dump FILE]
//                [--save DIR] [DIR...]
//                                          the robustness table: every picture of
//                                          the plate folders (default: plates and
//                                          plates-more) and families of variants
//                                          of it, and sparse synthetic plates;
//                                          --dump writes every fit's measures;
//                                          --family keeps the families whose
//                                          name holds NAME_PART; --save writes
//                                          each variant picture into DIR as BMP
//                                          (to look at a fit's overlay)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "support/plate_readings.h"
#include "support/synthetic_plate.h"
#include "velmstructs/autofit.h"

using namespace wellgrid_autofit_eval;

namespace wellgrid_autofit_eval {
// Defined in robustness_table.cpp. Returns 1 when any fit, hinted or not, was trusted but wrong,
// else 0, so untrusted wrong fits and refusals do not fail the run.
int runRobustness(const std::vector<std::string>& dirs, bool quick, const std::string& only,
                  const std::string& dumpPath);
// Sets a filter that the fits consult while they run, so it must be called before runRobustness. A
// second call replaces the first, and an empty part keeps every family.
void keepFamilies(const std::string& namePart);
// Must also come before runRobustness. A picture that cannot be written is reported on stderr and
// its fit still runs.
void savePictures(const std::string& dir);
}  // namespace wellgrid_autofit_eval
namespace af = Velmstructs::Autofit;

namespace {

// Uses the steady clock, so a change of the system time during a fit cannot distort the result.
double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The fitted grid whose centre lies nearest to the reading's centre.
int nearestGrid(const af::FitResult& fit, const ReadingGrid& g) {
  // Both sides are compared at the well of index cols / 2, rows / 2, for example column 6, row 4
  // of an 8x12 plate. Using the same index for the reading and the fit matters more than hitting
  // the exact middle.
  const Velmstructs::GridCoord truth = truthRecord(g);
  double tx, ty;
  wellPosition(truth, g.width, g.height, g.cols / 2, g.rows / 2, &tx, &ty);
  int best = -1;
  double bestD = 1e300;
  for (std::size_t i = 0; i < fit.grids.size(); ++i) {
    double x, y;
    wellPosition(fit.grids[i], g.width, g.height, g.cols / 2, g.rows / 2, &x, &y);
    const double d = std::hypot(x - tx, y - ty);
    if (d < bestD) {
      bestD = d;
      best = static_cast<int>(i);
    }
  }
  // Still -1 when the fit holds no grids, so callers must check before indexing.
  return best;
}

}  // namespace

namespace {

// One drawn plate: pitch in pixels, turn in degrees. emptyLines blanks two rows and two columns,
// and unevenLight applies a brightness ramp after drawing.
struct SyntheticCase {
  int rows, cols;
  double pitch, degrees;
  bool emptyLines, unevenLight;
  double noise;
};

int runSynthetic() {
  std::printf(
      "| format | turn (deg) | pitch (px) | empty rows+cols | uneven light | noise | picture | auto: within "
      "0.1 pitch "
      "| rough starts: worst share | auto time (s) |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
  const SyntheticCase cases[] = {
      {8, 12, 40, 0, false, false, 5},    {8, 12, 40, 15, true, true, 30},
      {8, 12, 36, -15, true, true, 20},   {16, 24, 22, 8, true, true, 25},
      {16, 24, 20, -15, false, true, 30}, {16, 24, 24, 15, true, false, 10},
      {32, 48, 12, 3, true, true, 20},    {32, 48, 11, -15, true, true, 25},
      {32, 48, 31, 2, true, true, 25},    {32, 48, 12, 15, false, false, 10},
  };
  int failures = 0;
  for (const SyntheticCase& c : cases) {
    wellgrid_testing::PlateLayout s;
    const double a = c.degrees * 3.14159265358979323846 / 180;
    s.rows = c.rows;
    s.cols = c.cols;
    // The two steps are perpendicular and both one pitch long. At pitch 40 and 15 degrees the
    // column step is about (38.6, 10.4) and the row step (-10.4, 38.6).
    s.colStepX = c.pitch * std::cos(a);
    s.colStepY = c.pitch * std::sin(a);
    s.rowStepX = -c.pitch * std::sin(a);
    s.rowStepY = c.pitch * std::cos(a);
    // The plate's bounding box plus two pitches of margin.
    const double spanX = std::fabs((c.cols - 1) * s.colStepX) + std::fabs((c.rows - 1) * s.rowStepX);
    const double spanY = std::fabs((c.cols - 1) * s.colStepY) + std::fabs((c.rows - 1) * s.rowStepY);
    // The width is cut to whole pixels and then down to a multiple of 4; the height is only cut to
    // whole pixels. For 16x24 at pitch 20 and -15 degrees, 601.97 becomes 601 and then 600.
    s.width = static_cast<int>(spanX + 4 * c.pitch) / 4 * 4;
    s.height = static_cast<int>(spanY + 4 * c.pitch);
    // Solves for well (0, 0) so that the middle of the lattice falls on the middle of the picture.
    // In the first case the width is 600 and the columns span 440, so the origin is 299.5 - 220 =
    // 79.5 and the last column lies at 519.5, equally far from the other edge.
    s.originX = (s.width - 1) * 0.5 - 0.5 * (c.cols - 1) * s.colStepX - 0.5 * (c.rows - 1) * s.rowStepX;
    s.originY = (s.height - 1) * 0.5 - 0.5 * (c.cols - 1) * s.colStepY - 0.5 * (c.rows - 1) * s.rowStepY;
    s.spotDiameter = 0.55 * c.pitch;
    s.noise = c.noise;
    // Gives each case its own repeatable seed. The sum must stay non-negative, since converting a
    // negative double to unsigned is undefined; the smallest here is 56 - 45 + 11 = 22.
    s.seed = static_cast<unsigned>(c.rows * 7 + c.degrees * 3 + 11);
    s.empty.assign(static_cast<std::size_t>(c.rows) * c.cols, false);
    // Integer division picks the lines: rows 2 and 5 and columns 3 and 6 on an 8x12 plate. These
    // wells are not drawn but still count in the share, so the fit has to place them from the rest
    // of the lattice.
    if (c.emptyLines) {
      for (int k = 0; k < c.cols; ++k)
        s.empty[(c.rows / 3) * c.cols + k] = s.empty[(2 * c.rows / 3) * c.cols + k] = true;
      for (int r = 0; r < c.rows; ++r)
        s.empty[r * c.cols + c.cols / 4] = s.empty[r * c.cols + c.cols / 2] = true;
    }
    Velmstructs::Image image;
    wellgrid_testing::drawPlate(s, image);
    if (c.unevenLight)
      for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
          // The factor falls from 1.3 at pixel (0, 0) to just above 0.5 at the opposite corner. A
          // value of 200 would become 260 at the bright end, hence the cap at 255 before the cast
          // back to a byte.
          const double f = 1.3 - 0.8 * (0.6 * x / image.width + 0.4 * y / image.height);
          for (int k = 0; k < 3; ++k) {
            unsigned char& p = image.pixels[(static_cast<std::size_t>(y) * image.width + x) * 3 + k];
            p = static_cast<unsigned char>(std::min(255.0, p * f));
          }
        }
    // Wells are compared index by index, so a grid shifted by one row scores badly even though
    // most of its wells lie on real ones. The limit scales with the plate: 4 pixels at pitch 40,
    // 1.1 at pitch 11.
    auto share = [&](const Velmstructs::GridCoord& g) {
      int within = 0;
      for (int r = 0; r < c.rows; ++r)
        for (int k = 0; k < c.cols; ++k) {
          double tx, ty, x, y;
          wellgrid_testing::wellCentre(s, k, r, &tx, &ty);
          wellPosition(g, s.width, s.height, k, r, &x, &y);
          if (std::hypot(x - tx, y - ty) <= 0.1 * c.pitch) ++within;
        }
      return static_cast<double>(within) / (c.rows * c.cols);
    };
    const auto start = std::chrono::steady_clock::now();
    af::FitResult fit;
    const bool ok = af::autoFit(image, af::PlateFormat{c.rows, c.cols}, af::FitOptions(), &fit).isOk();
    const double time = seconds(start);
    // A refused fit scores 0, and its grids are not read.
    const double autoShare = ok ? share(fit.grids[0]) : 0.0;
    double worst = 1;
    const Velmstructs::GridCoord exact = wellgrid_testing::truthRecord(s);
    // Directions are 45 degrees apart. The turn alternates with d and the scale changes every two
    // steps, so d = 0 to 3 covers all four pairings of sign and scale, and d = 4 to 7 repeats them
    // in the opposite directions.
    for (int d = 0; d < 8; ++d) {
      const double dir = d * 3.14159265358979323846 / 4;
      const Velmstructs::GridCoord rough =
          perturb(exact, s.width, s.height, c.pitch, 0.5, std::cos(dir), std::sin(dir), d % 2 ? 5.0 : -5.0,
                  d % 4 < 2 ? 1.03 : 0.97);
      af::FitResult refined;
      const bool rok = af::refineRobust(image, &rough, 1, &refined).isOk();
      worst = std::min(worst, rok ? share(refined.grids[0]) : 0.0);
    }
    // A plate counts once even if both measures fall short. At 99% a 96-well plate may miss no
    // well (95 of 96 is 98.96%), a 384-well plate 3 and a 1536-well plate 15.
    if (autoShare < 0.99 || worst < 0.99) ++failures;
    std::printf("| %dx%d | %.0f | %.0f | %s | %s | %.0f | %dx%d | %.2f%% | %.2f%% | %.2f |\n", c.rows, c.cols,
                c.degrees, c.pitch, c.emptyLines ? "2+2" : "-", c.unevenLight ? "yes" : "-", c.noise, s.width,
                s.height, 100 * autoShare, 100 * worst, time);
    // Shows each row as soon as it is measured, even when the output goes to a file or pipe.
    std::fflush(stdout);
  }
  std::printf("\n%d of %zu plates below 99%%\n", failures, sizeof cases / sizeof cases[0]);
  return failures ? 1 : 0;
}

}  // namespace

// The first argument picks the mode; anything but the two mode switches is taken as the plate
// folder. The exit status is 1 when the chosen measurement fails.
int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--synthetic") return runSynthetic();
  if (argc > 1 && std::string(argv[1]) == "--robustness") {
    bool quick = false;
    std::string only, dump;
    std::vector<std::string> dirs;
    // Options and folders may come in any order. An option with a value consumes the next argument
    // through ++i; the family and save settings take effect at once, while the others are handed
    // to runRobustness.
    for (int i = 2; i < argc; ++i) {
      const std::string a = argv[i];
      if (a == "--quick")
        quick = true;
      else if (a == "--only" && i + 1 < argc)
        only = argv[++i];
      else if (a == "--family" && i + 1 < argc)
        keepFamilies(argv[++i]);
      else if (a == "--save" && i + 1 < argc)
        savePictures(argv[++i]);
      else if (a == "--dump" && i + 1 < argc)
        dump = argv[++i];
      else
        dirs.push_back(a);
    }
    // The second folder is looked up beside the first. runRobustness skips a folder without
    // readings.
    if (dirs.empty()) dirs = {WELLGRID_PLATES_DIR, std::string(WELLGRID_PLATES_DIR) + "/../plates-more"};
    return runRobustness(dirs, quick, only, dump);
  }
  const std::string dir = argc > 1 ? argv[1] : WELLGRID_PLATES_DIR;
  const std::vector<ReadingGrid> readings = loadReadings(dir);
  if (readings.empty()) {
    std::fprintf(stderr, "autofit_eval: %s/plates_readings.csv: no readings\n", dir.c_str());
    return 1;
  }
  std::map<std::string, int> platesOf;
  const std::string only = argc > 2 ? argv[2] : "";
  // Counts the grids on each picture over all readings; the finder is later told this number as
  // options.plates.
  for (const ReadingGrid& g : readings) platesOf[g.file] += 1;
  std::map<std::string, af::FitResult> autoFits;
  std::map<std::string, double> autoTime;
  std::map<std::string, Velmstructs::Image> images;
  for (const auto& [file, count] : platesOf) {
    // An empty name part is found in every name, so without the argument no picture is skipped.
    if (file.find(only) == std::string::npos) continue;
    // All chosen pictures are loaded before the table starts, so an unreadable one ends the run
    // before any row is printed.
    Velmstructs::Status s = images[file].readBmp((dir + "/" + file).c_str());
    if (!s) {
      std::fprintf(stderr, "autofit_eval: %s: %s\n", file.c_str(), s.reason().c_str());
      return 1;
    }
  }
  std::printf(
      "| picture | grid | wells | auto: within 0.1 pitch | auto: worst (pitch) | auto: trusted | "
      "rough starts: worst share within 0.1 pitch | auto time (s) |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- | --- |\n");
  int failures = 0;
  int measured = 0;
  for (const ReadingGrid& g : readings) {
    if (g.file.find(only) == std::string::npos) continue;
    ++measured;
    Velmstructs::Image& image = images[g.file];
    // The automatic fit runs once per picture, with the format of the first grid listed for it.
    // The picture's other grids reuse that fit and show the same time.
    if (!autoFits.count(g.file)) {
      af::PlateFormat format{g.rows, g.cols};
      af::FitOptions options;
      options.plates = platesOf[g.file];
      const auto start = std::chrono::steady_clock::now();
      af::FitResult fit;
      Velmstructs::Status s = af::autoFit(image, format, options, &fit);
      autoTime[g.file] = seconds(start);
      if (!s) std::fprintf(stderr, "autofit_eval: %s: %s\n", g.file.c_str(), s.reason().c_str());
      // Stored even after a failure, so the picture's next grid does not repeat the fit.
      autoFits[g.file] = fit;
    }
    const af::FitResult& fit = autoFits[g.file];
    const std::vector<TrueWell> truth = trueWells(dir, g);
    Accuracy autoAcc;
    bool trusted = false;
    const int k = nearestGrid(fit, g);
    if (k >= 0) {
      autoAcc = measure(fit.grids[k], g, truth);
      trusted = fit.quality[k].trusted;
    } else {
      // With no fitted grid to measure, only the well count is filled in for the table.
      autoAcc.wells = static_cast<int>(truth.size());
    }
    // Rough starts: half a pitch along eight directions, turned by +-5
    // degrees and scaled by +-3%. All grids of the picture move together and
    // are refined as one profile.
    double worstShare = 1;
    std::vector<const ReadingGrid*> siblings;
    int self = 0;
    for (const ReadingGrid& o : readings)
      if (o.file == g.file) {
        // Remembers where this grid stands among its siblings. Comparing addresses works because
        // both references point into readings, and it tells apart grids of the same picture.
        if (&o == &g) self = static_cast<int>(siblings.size());
        siblings.push_back(&o);
      }
    for (int d = 0; d < 8; ++d) {
      const double a = d * 3.14159265358979323846 / 4;
      const double turn = (d % 2 ? 5.0 : -5.0), scale = (d % 4 < 2 ? 1.03 : 0.97);
      std::vector<Velmstructs::GridCoord> rough;
      // Each grid is shifted by half its own pitch, and the order of siblings is kept so that self
      // also indexes the refined grids.
      for (const ReadingGrid* o : siblings)
        rough.push_back(perturb(truthRecord(*o), o->width, o->height, o->pitch, 0.5, std::cos(a), std::sin(a),
                                turn, scale));
      af::FitResult refined;
      Velmstructs::Status s = af::refineRobust(image, rough.data(), static_cast<int>(rough.size()), &refined);
      // A failed refinement counts as 0 and so becomes the worst share.
      const double share = s ? measure(refined.grids[self], g, truth).share() : 0.0;
      if (share < worstShare) worstShare = share;
    }
    if (autoAcc.share() < 0.99 || worstShare < 0.99) ++failures;
    std::printf("| %s | %s | %d | %.2f%% | %.3f | %s | %.2f%% | %.2f |\n", g.file.c_str(), g.grid.c_str(),
                autoAcc.wells, 100 * autoAcc.share(), autoAcc.worst, trusted ? "yes" : "no", 100 * worstShare,
                autoTime[g.file]);
    std::fflush(stdout);
  }
  std::printf("\n%d of %d grids below 99%%\n", failures, measured);
  return failures ? 1 : 0;
}
