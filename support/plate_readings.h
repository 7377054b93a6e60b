// plate_readings.h - the readings of the real plate pictures and the
// measure of a fitted grid against them, for the evaluation tool and the
// real-picture test.
//
// Readings give the centres of the top-left, top-right and bottom-left wells
// as seen (y from the top); the true centre of every well is interpolated
// between them, except on the 1536 scan, whose colony centroids are used
// directly. Positions are turned into file row order (y_file = height - 1 -
// y_top) and into the record indices of the automatic fitter: column c from
// the left, row index r = rows - 1 for row A (the top as seen).
#ifndef WELLGRID_SUPPORT_PLATE_READINGS_H
#define WELLGRID_SUPPORT_PLATE_READINGS_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velmstructs/velmstructs.h"

namespace wellgrid_autofit_eval {

struct ReadingGrid {
  std::string file, grid;
  int rows = 0, cols = 0, width = 0, height = 0;
  double tl[2], tr[2], bl[2];
  double pitch = 0, spotRatio = 0;
};

struct TrueWell {
  int c, r;
  double x, y;  // file row order
};

inline std::vector<std::string> splitCsv(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream s(line);
  std::string cell;
  while (std::getline(s, cell, ',')) out.push_back(cell);
  return out;
}

inline std::vector<ReadingGrid> loadReadings(const std::string& dir) {
  std::vector<ReadingGrid> grids;
  std::ifstream in(dir + "/plates_readings.csv");
  if (!in) in.open(dir + "/readings.csv");
  std::string line;
  if (!std::getline(in, line)) return grids;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = splitCsv(line);
    if (f.size() < 14) continue;
    ReadingGrid g;
    g.file = f[0];
    g.grid = f[1];
    g.rows = std::atoi(f[2].c_str());
    g.cols = std::atoi(f[3].c_str());
    g.width = std::atoi(f[4].c_str());
    g.height = std::atoi(f[5].c_str());
    g.tl[0] = std::atof(f[6].c_str());
    g.tl[1] = std::atof(f[7].c_str());
    g.tr[0] = std::atof(f[8].c_str());
    g.tr[1] = std::atof(f[9].c_str());
    g.bl[0] = std::atof(f[10].c_str());
    g.bl[1] = std::atof(f[11].c_str());
    g.pitch = std::atof(f[12].c_str());
    g.spotRatio = std::atof(f[13].c_str());
    grids.push_back(g);
  }
  return grids;
}

inline std::vector<TrueWell> trueWells(const std::string& dir, const ReadingGrid& g) {
  std::vector<TrueWell> wells;
  if (g.file == "colonies1536_pyphe_scan.bmp") {
    std::ifstream in(dir + "/colonies1536_pyphe_scan_truth.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      const std::vector<std::string> f = splitCsv(line);
      if (f.size() < 4) continue;
      const int row = std::atoi(f[0].c_str()), col = std::atoi(f[1].c_str());
      wells.push_back(
          {col - 1, g.rows - row, std::atof(f[2].c_str()), g.height - 1 - std::atof(f[3].c_str())});
    }
    return wells;
  }
  for (int t = 0; t < g.rows; ++t)
    for (int c = 0; c < g.cols; ++c) {
      const double a = static_cast<double>(c) / (g.cols - 1), b = static_cast<double>(t) / (g.rows - 1);
      const double x = g.tl[0] + a * (g.tr[0] - g.tl[0]) + b * (g.bl[0] - g.tl[0]);
      const double y = g.tl[1] + a * (g.tr[1] - g.tl[1]) + b * (g.bl[1] - g.tl[1]);
      wells.push_back({c, g.rows - 1 - t, x, g.height - 1 - y});
    }
  return wells;
}

// The wells of a reading as seen, row by row from the top, each from
// column 1: placed bilinearly between the reading's three corner wells.
inline void readingCentres(const ReadingGrid& g, std::vector<double>* x, std::vector<double>* y) {
  for (int t = 0; t < g.rows; ++t)
    for (int c = 0; c < g.cols; ++c) {
      const double a = static_cast<double>(c) / (g.cols - 1), b = static_cast<double>(t) / (g.rows - 1);
      x->push_back(g.tl[0] + a * (g.tr[0] - g.tl[0]) + b * (g.bl[0] - g.tl[0]));
      y->push_back(g.tl[1] + a * (g.tr[1] - g.tl[1]) + b * (g.bl[1] - g.tl[1]));
    }
}

// The record a perfect fit would give, in the automatic fitter's convention.
inline Velmstructs::GridCoord truthRecord(const ReadingGrid& g) {
  const double w = g.width, h = g.height;
  // Well (0, 0) is the bottom-left as seen (row of the last letter).
  const double ox = g.bl[0], oy = g.height - 1 - g.bl[1];
  const double cx = (g.tr[0] - g.tl[0]) / (g.cols - 1), cy = -(g.tr[1] - g.tl[1]) / (g.cols - 1);
  const double rx = (g.tl[0] - g.bl[0]) / (g.rows - 1), ry = -(g.tl[1] - g.bl[1]) / (g.rows - 1);
  Velmstructs::GridCoord r{};
  r.originX = ox / w;
  r.originY = oy / h;
  r.colCornerX = (ox + g.cols * cx) / w;
  r.colCornerY = (oy + g.cols * cy) / h;
  r.rowCornerX = (ox + g.rows * rx) / w;
  r.rowCornerY = (oy + g.rows * ry) / h;
  r.rows = g.rows;
  r.cols = g.cols;
  r.spotRatio = g.spotRatio;
  return r;
}

// Moves a record: shift by `shift` pitches along (dx, dy) of unit length,
// turn by `degrees` and scale by `scale` about the grid centre.
inline Velmstructs::GridCoord perturb(const Velmstructs::GridCoord& g, int width, int height, double pitch,
                                      double shift, double dirX, double dirY, double degrees, double scale) {
  const double w = width, h = height;
  const double ox = g.originX * w, oy = g.originY * h;
  const double cx = g.colCornerX * w, cy = g.colCornerY * h, rx = g.rowCornerX * w, ry = g.rowCornerY * h;
  const double midX = ox + 0.5 * (g.cols - 1) / g.cols * (cx - ox) + 0.5 * (g.rows - 1) / g.rows * (rx - ox);
  const double midY = oy + 0.5 * (g.cols - 1) / g.cols * (cy - oy) + 0.5 * (g.rows - 1) / g.rows * (ry - oy);
  const double a = degrees * 3.14159265358979323846 / 180, ca = std::cos(a) * scale, sa = std::sin(a) * scale;
  auto move = [&](double x, double y, double* outX, double* outY) {
    const double dx = x - midX, dy = y - midY;
    *outX = (midX + ca * dx - sa * dy + shift * pitch * dirX) / w;
    *outY = (midY + sa * dx + ca * dy + shift * pitch * dirY) / h;
  };
  Velmstructs::GridCoord r = g;
  move(ox, oy, &r.originX, &r.originY);
  move(cx, cy, &r.colCornerX, &r.colCornerY);
  move(rx, ry, &r.rowCornerX, &r.rowCornerY);
  return r;
}

inline void wellPosition(const Velmstructs::GridCoord& g, int width, int height, int c, int r, double* x,
                         double* y) {
  const Velmstructs::PixelPoint p = Velmstructs::wellCentre(g, c, r, width, height);
  *x = p.x;
  *y = p.y;
}

struct Accuracy {
  int wells = 0, within = 0;
  double worst = 0;
  double share() const { return wells ? static_cast<double>(within) / wells : 0; }
};

// Share of the true wells whose fitted centre lies within `tolerance`
// pitches (0.1 by default).
inline Accuracy measure(const Velmstructs::GridCoord& fit, const ReadingGrid& g,
                        const std::vector<TrueWell>& truth, double tolerance = 0.1) {
  Accuracy a;
  for (const TrueWell& t : truth) {
    double x, y;
    wellPosition(fit, g.width, g.height, t.c, t.r, &x, &y);
    const double e = std::hypot(x - t.x, y - t.y) / g.pitch;
    ++a.wells;
    if (e <= tolerance) ++a.within;
    if (!(e <= a.worst)) a.worst = e;
  }
  return a;
}

}  // namespace wellgrid_autofit_eval

#endif  // WELLGRID_SUPPORT_PLATE_READINGS_H
