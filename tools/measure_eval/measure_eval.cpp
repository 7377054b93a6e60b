// measure_eval - compares the per-well measurement of the real plate
// pictures with the published measurements of the same pictures: colony
// areas of the 1536 scan and of the 1536 photo, presence
// against the positions that hold a published colony, and the colour of the
// yellow 96-well photo. Grids come from the automatic fit with the format,
// or with --readings from the readings table.
//
//   measure_eval [--readings] [PLATES_DIR]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/plate_readings.h"
#include "velmstructs/autofit.h"
#include "velmstructs/measure.h"

namespace af = Velmstructs::Autofit;
namespace ms = Velmstructs::Measure;
using namespace wellgrid_autofit_eval;

namespace {

// Result of one straight-line fit: Pearson's r, the line's slope and intercept, and n, the number
// of points that went into it.
struct Fit {
  double r = 0, slope = 0, intercept = 0;
  int n = 0;
};

// Least squares y = intercept + slope x, with Pearson's r.
Fit fitLine(const std::vector<double>& x, const std::vector<double>& y) {
  Fit f;
  f.n = static_cast<int>(x.size());
  double mx = 0, my = 0;
  for (int i = 0; i < f.n; ++i) {
    mx += x[i];
    my += y[i];
  }
  mx /= f.n;
  my /= f.n;
  double sxx = 0, syy = 0, sxy = 0;
  for (int i = 0; i < f.n; ++i) {
    sxx += (x[i] - mx) * (x[i] - mx);
    syy += (y[i] - my) * (y[i] - my);
    sxy += (x[i] - mx) * (y[i] - my);
  }
  f.r = sxy / std::sqrt(sxx * syy);
  f.slope = sxy / sxx;
  f.intercept = my - f.slope * mx;
  return f;
}

// Loads the picture, gets a grid for it, and fills pm and seconds. A false return tells main to
// leave the picture out of the report, so pm is read only after success.
bool measureFile(const std::string& dir, const ReadingGrid& g, bool readings, ms::PlateMeasurement* pm,
                 double* seconds) {
  Velmstructs::Image image;
  const std::string path = dir + "/" + g.file;
  if (!image.readBmp(path.c_str())) {
    std::printf("%s: cannot read\n", path.c_str());
    return false;
  }
  std::vector<Velmstructs::GridCoord> grids;
  if (readings) {
    grids.push_back(truthRecord(g));
  } else {
    af::FitResult fit;
    af::PlateFormat format{g.rows, g.cols};
    // A failed fit leaves the picture out without printing a message, unlike an unreadable file or
    // a failed measurement.
    if (!af::autoFit(image, format, af::FitOptions(), &fit)) return false;
    grids = fit.grids;
  }
  pm->image = g.file;
  // The clock starts after loading and grid fitting, so the reported time covers measurePlate
  // alone and stays comparable between the two grid sources.
  const auto start = std::chrono::steady_clock::now();
  // The count of 1 passes only the first grid, even if the fit returned several.
  const Velmstructs::Status s = ms::measurePlate(image, grids.data(), 1, ms::MeasureOptions(), pm);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!s) std::printf("%s: %s\n", g.file.c_str(), s.reason().c_str());
  // MEASURE_EVAL_DUMP=FOLDER keeps each picture's table there.
  if (const char* dump = std::getenv("MEASURE_EVAL_DUMP")) {
    // The table is written before the status is returned, so a failed measurement also leaves a
    // file. The extension is appended to the full picture name, as in name.bmp.csv.
    std::ofstream out(std::string(dump) + "/" + g.file + ".csv");
    out << ms::formatTable(*pm, ms::TableFormat::kCsv);
  }
  return s.isOk();
}

// The well of row `row` (1 at the top) and column `col` (1 at the left).
const ms::WellMeasurement* wellAt(const ms::PlateMeasurement& pm, int row, int col) {
  // rowName counts rows from 0 while the published tables count from 1, hence the subtraction;
  // column is compared as it is, from 1.
  const std::string id = ms::rowName(row - 1);
  for (const ms::WellMeasurement& w : pm.wells)
    if (w.rowName == id && w.column == col) return &w;
  return nullptr;
}

// Prints one row of the Markdown table that main has opened. Entry i of rows, cols and truth
// describes one position, and a truth of 0 means no published colony there.
void areas(const char* name, const ms::PlateMeasurement& pm, const std::vector<int>& rows,
           const std::vector<int>& cols, const std::vector<double>& truth, double seconds) {
  // The first pair holds only positions with a published colony; the All pair also takes the empty
  // ones, which show how far area measured on bare positions shifts the fit.
  std::vector<double> mine, theirs, mineAll, theirsAll;
  int agree = 0, n = 0, falsePresent = 0, falseAbsent = 0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    const ms::WellMeasurement* w = wellAt(pm, rows[i], cols[i]);
    if (!w) continue;
    // Counts only positions that have a measured well, so the agreement percentage leaves out the
    // rest. With truth 0, 50, 80 and present yes, yes, no, agree, falsePresent and falseAbsent are
    // each 1, giving 1/3 (33.33%).
    ++n;
    const bool published = truth[i] > 0;
    if (published == w->present)
      ++agree;
    else if (w->present)
      ++falsePresent;
    else
      ++falseAbsent;
    mineAll.push_back(w->area);
    theirsAll.push_back(truth[i]);
    if (published) {
      mine.push_back(w->area);
      theirs.push_back(truth[i]);
    }
  }
  // The published area is x and ours is y, so a slope above 1 means our areas grow faster than the
  // published ones.
  const Fit f = fitLine(theirs, mine), all = fitLine(theirsAll, mineAll);
  std::printf("| %s | %d | %.4f | %.3f | %.1f | %.4f | %.3f | %d/%d (%.2f%%) | %d | %d | %.3f s |\n", name,
              f.n, f.r, f.slope, f.intercept, all.r, all.slope, agree, n, 100.0 * agree / n, falsePresent,
              falseAbsent, seconds);
}

}  // namespace

int main(int argc, char** argv) {
  bool readings = false;
  std::string dir = WELLGRID_PLATES_DIR;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--readings"))
      readings = true;
    else
      dir = argv[i];
  }
  std::printf("grids from %s\n\n", readings ? "the readings" : "the automatic fit");
  std::printf(
      "| picture | colonies | r | slope (ours per theirs) | intercept | r, all wells | slope, all | presence "
      "agreement | present, not published | published, absent | measure time "
      "|\n|---|---|---|---|---|---|---|---|---|---|---|\n");
  // Summaries of pictures without published areas wait here until the loop ends, so they don't
  // break up the table rows.
  std::vector<std::string> others;
  for (const ReadingGrid& g : loadReadings(dir)) {
    ms::PlateMeasurement pm;
    double seconds = 0;
    if (g.file == "colonies1536_pyphe_scan.bmp") {
      if (!measureFile(dir, g, readings, &pm, &seconds)) continue;
      // The published table lists only the colonies; every other position is empty.
      std::map<std::pair<int, int>, double> listed;
      std::ifstream in(dir + "/colonies1536_pyphe_scan_truth.csv");
      std::string line;
      // Drops the header line before the data rows are read.
      std::getline(in, line);
      while (std::getline(in, line)) {
        const std::vector<std::string> f = splitCsv(line);
        // Row, column and area come from fields 0, 1 and 4, so shorter lines are skipped. If a
        // position is listed twice, the later line replaces the earlier.
        if (f.size() >= 5)
          listed[{std::atoi(f[0].c_str()), std::atoi(f[1].c_str())}] = std::atof(f[4].c_str());
      }
      std::vector<int> rows, cols;
      std::vector<double> truth;
      // Walks the whole grid rather than the list, so that unlisted positions enter with area 0
      // and can count as falsely present.
      for (int r = 1; r <= g.rows; ++r)
        for (int c = 1; c <= g.cols; ++c) {
          rows.push_back(r);
          cols.push_back(c);
          const auto it = listed.find({r, c});
          truth.push_back(it == listed.end() ? 0.0 : it->second);
        }
      areas("colonies1536_pyphe_scan (dark on light)", pm, rows, cols, truth, seconds);
    } else if (g.file == "colonies1536_gitter_photo.bmp") {
      if (!measureFile(dir, g, readings, &pm, &seconds)) continue;
      std::ifstream in(dir + "/colonies1536_gitter_photo_truth.dat");
      std::string line;
      std::vector<int> rows, cols;
      std::vector<double> truth;
      while (std::getline(in, line)) {
        // Lines starting with # are comments in this file. Unlike the scan, only positions listed
        // here are compared, and those with size 0 count as empty.
        if (line.empty() || line[0] == '#') continue;
        std::istringstream s(line);
        int r, c;
        double size;
        if (s >> r >> c >> size) {
          rows.push_back(r);
          cols.push_back(c);
          truth.push_back(size);
        }
      }
      areas("colonies1536_gitter_photo (light on dark)", pm, rows, cols, truth, seconds);
    } else if (g.file != "well96_ot2_yellow.bmp") {
      if (!measureFile(dir, g, readings, &pm, &seconds)) continue;
      // Index 0 is the plate of the single grid that measureFile passed on.
      others.push_back(g.file + " " + g.grid + ": " + std::to_string(pm.plates[0].present) + " of " +
                       std::to_string(pm.plates[0].wells) + " present, median area " +
                       std::to_string(pm.plates[0].medianArea) + ", polarity " +
                       ms::polarityName(pm.polarity));
    } else if (std::getenv("MEASURE_EVAL_COLOUR")) {
      if (!measureFile(dir, g, readings, &pm, &seconds)) continue;
      std::printf("\n%s (%s)\n", g.file.c_str(), ms::polarityName(pm.polarity));
      for (const ms::WellMeasurement& w : pm.wells)
        std::printf("%s p=%.2f rgb %.0f %.0f %.0f lab %.1f %.1f %.1f bg %.1f %.1f %.1f %s\n", w.well.c_str(),
                    w.presence, w.meanR, w.meanG, w.meanB, w.labL, w.labA, w.labB, w.backgroundL,
                    w.backgroundA, w.backgroundLabB, w.flags.c_str());
    }
  }
  std::printf("\n");
  for (const std::string& line : others) std::printf("%s\n", line.c_str());
  return 0;
}
