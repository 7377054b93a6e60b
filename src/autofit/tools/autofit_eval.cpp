// autofit_eval - measures the automatic grid finder on the real plate
// pictures: for every grid, the share of wells whose fitted centre lies
// within 0.1 pitch of the readings, from the format alone and from rough
// starts off by half a pitch, 3% in scale and 5 degrees. Prints a Markdown
// table.
//
//   autofit_eval [PLATES_DIR [NAME_PART]]   (only the pictures whose name holds NAME_PART)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>

#include "plate_readings.h"
#include "velmstructs/autofit.h"

using namespace wellgrid_autofit_eval;
namespace af = Velmstructs::Autofit;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The fitted grid whose centre lies nearest to the reading's centre.
int nearestGrid(const af::FitResult& fit, const ReadingGrid& g) {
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
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : WELLGRID_PLATES_DIR;
  const std::vector<ReadingGrid> readings = loadReadings(dir);
  if (readings.empty()) {
    std::fprintf(stderr, "autofit_eval: %s/plates_readings.csv: no readings\n", dir.c_str());
    return 1;
  }
  std::map<std::string, int> platesOf;
  const std::string only = argc > 2 ? argv[2] : "";
  for (const ReadingGrid& g : readings) platesOf[g.file] += 1;
  std::map<std::string, af::FitResult> autoFits;
  std::map<std::string, double> autoTime;
  std::map<std::string, Velmstructs::Image> images;
  for (const auto& [file, count] : platesOf) {
    if (file.find(only) == std::string::npos) continue;
    Velmstructs::Status s = images[file].readBmp((dir + "/" + file).c_str());
    if (!s) {
      std::fprintf(stderr, "autofit_eval: %s: %s\n", file.c_str(), s.reason().c_str());
      return 1;
    }
  }
  std::printf("| picture | grid | wells | auto: within 0.1 pitch | auto: worst (pitch) | auto: trusted | "
              "rough starts: worst share within 0.1 pitch | auto time (s) |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- | --- |\n");
  int failures = 0;
  int measured = 0;
  for (const ReadingGrid& g : readings) {
    if (g.file.find(only) == std::string::npos) continue;
    ++measured;
    Velmstructs::Image& image = images[g.file];
    if (!autoFits.count(g.file)) {
      af::PlateFormat format{g.rows, g.cols};
      af::FitOptions options;
      options.plates = platesOf[g.file];
      const auto start = std::chrono::steady_clock::now();
      af::FitResult fit;
      Velmstructs::Status s = af::autoFit(image, format, options, &fit);
      autoTime[g.file] = seconds(start);
      if (!s) std::fprintf(stderr, "autofit_eval: %s: %s\n", g.file.c_str(), s.reason().c_str());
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
        if (&o == &g) self = static_cast<int>(siblings.size());
        siblings.push_back(&o);
      }
    for (int d = 0; d < 8; ++d) {
      const double a = d * 3.14159265358979323846 / 4;
      const double turn = (d % 2 ? 5.0 : -5.0), scale = (d % 4 < 2 ? 1.03 : 0.97);
      std::vector<Velmstructs::GridCoord> rough;
      for (const ReadingGrid* o : siblings)
        rough.push_back(perturb(truthRecord(*o), o->width, o->height, o->pitch, 0.5, std::cos(a), std::sin(a), turn, scale));
      af::FitResult refined;
      Velmstructs::Status s = af::refineRobust(image, rough.data(), static_cast<int>(rough.size()), &refined);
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
