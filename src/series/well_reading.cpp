// The wells of one frame: area, intensity and colour of what differs from
// the local background, against one colony contrast for the whole series.
#include <algorithm>
#include <cmath>

#include "series_internal.h"

namespace Velmstructs {
namespace Series {

using detail::Geometry;

namespace {

double distance(const double* a, const unsigned char* p) {
  const double d0 = p[0] - a[0], d1 = p[1] - a[1], d2 = p[2] - a[2];
  return std::sqrt((d0 * d0 + d1 * d1) + d2 * d2);
}

}  // namespace

double colonyContrast(const Image& image, const GridCoord& grid) {
  if (!image.pixels || !detail::gridProblem(grid, image.width, image.height).empty()) return 0;
  const Geometry g = detail::fromRecord(grid, image.width, image.height);
  const double noise = detail::pixelNoise(image);
  const int half = std::max(1, static_cast<int>(0.08 * g.pitch() + 0.5));
  std::vector<double> strong;
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) {
      double x, y, bg[3], core[3];
      g.well(c, r, &x, &y);
      if (!detail::wellBackground(image, g, x, y, bg) || !detail::boxMean(image, x, y, half, core)) continue;
      const double d0 = core[0] - bg[0], d1 = core[1] - bg[1], d2 = core[2] - bg[2];
      const double d = std::sqrt((d0 * d0 + d1 * d1) + d2 * d2);
      // Ten times the pixel noise: far beyond what an empty well's core shows.
      if (d > 10 * noise) strong.push_back(d);
    }
  if (strong.empty()) return 0;
  const std::size_t k = strong.size() / 2;
  std::nth_element(strong.begin(), strong.begin() + k, strong.end());
  return strong[k];
}

Status readWells(const Image& image, const GridCoord& grid, double contrast, std::vector<WellReading>* wells,
                 int threads) {
  wells->clear();
  if (!image.pixels || image.width < 1 || image.height < 1) return Status::fail("the picture is empty");
  const std::string problem = detail::gridProblem(grid, image.width, image.height);
  if (!problem.empty()) return Status::fail(problem);
  const Geometry g = detail::fromRecord(grid, image.width, image.height);
  const double noise = detail::pixelNoise(image);
  // A pixel counts toward the area by its colour distance from the
  // background against a full colony's, capped at 1: an anti-aliased or
  // blurred edge pixel half covered by the colony counts half, so the area
  // changes smoothly as a colony grows instead of by whole pixels. Pixels
  // within five times the pixel noise of the background count nothing.
  // Without a known contrast, every pixel beyond the noise counts whole.
  const double floor = 5 * noise;
  const double full = contrast > floor ? contrast : floor;
  const double radius = 0.45 * g.pitch(), r2 = radius * radius;
  wells->resize(static_cast<std::size_t>(g.rows) * g.cols);
  detail::parallelFor(g.rows * g.cols, threads, [&](int index) {
    const int r = index / g.cols, c = index % g.cols;
    WellReading& w = (*wells)[index];
    g.well(c, r, &w.x, &w.y);
    double bg[3];
    if (!detail::wellBackground(image, g, w.x, w.y, bg)) {
      // Off the picture: nothing measured, NaN says so.
      w.area = w.intensity = std::nan("");
      for (int k = 0; k < 3; ++k) w.colour[k] = w.background[k] = std::nan("");
      w.clipped = true;
      return;
    }
    w.clipped = w.x - radius < -0.5 || w.y - radius < -0.5 || w.x + radius > image.width - 0.5 ||
                w.y + radius > image.height - 0.5;
    const int x0 = std::max(0, static_cast<int>(std::floor(w.x - radius)));
    const int x1 = std::min(image.width - 1, static_cast<int>(std::ceil(w.x + radius)));
    const int y0 = std::max(0, static_cast<int>(std::floor(w.y - radius)));
    const int y1 = std::min(image.height - 1, static_cast<int>(std::ceil(w.y + radius)));
    double sum[3] = {0, 0, 0}, integrated = 0, area = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const double dx = x - w.x, dy = y - w.y;
        if (dx * dx + dy * dy >= r2) continue;
        const unsigned char* p = detail::pixelAt(image, x, y);
        const double d = distance(bg, p);
        if (d < floor) continue;
        const double share = std::min(1.0, d / full);
        area += share;
        integrated += d;
        for (int k = 0; k < 3; ++k) sum[k] += share * p[k];
      }
    w.area = area;
    w.intensity = integrated;
    // File byte order is blue, green, red; the record gives R, G, B.
    for (int k = 0; k < 3; ++k) {
      w.background[k] = bg[2 - k];
      w.colour[k] = area > 0 ? sum[2 - k] / area : bg[2 - k];
    }
  });
  return Status::ok();
}

}  // namespace Series
}  // namespace Velmstructs
