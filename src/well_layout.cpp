// Whether a record's wells can be told apart on the picture.
#include "velmstructs/well_layout.h"

#include <algorithm>
#include <cmath>

namespace Velmstructs {
namespace {

std::string pixels(double v) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3g", v);
  return text;
}

}  // namespace

std::string wellLayoutProblem(const GridCoord& g, int width, int height) {
  if (width < 1 || height < 1 || g.rows < 1 || g.cols < 1) return "";
  const double W = width, H = height;
  // One step along a row (to the next column) and one along a column (to
  // the next row), in pixels.
  const double cx = (g.colCornerX - g.originX) * W / g.cols, cy = (g.colCornerY - g.originY) * H / g.cols;
  const double rx = (g.rowCornerX - g.originX) * W / g.rows, ry = (g.rowCornerY - g.originY) * H / g.rows;
  if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(rx) || !std::isfinite(ry)) return "";
  const double colPitch = std::sqrt(cx * cx + cy * cy), rowPitch = std::sqrt(rx * rx + ry * ry);
  // The distances to the neighbours that exist in this grid.
  double nearest = INFINITY;
  if (g.cols > 1) nearest = std::min(nearest, colPitch);
  if (g.rows > 1) nearest = std::min(nearest, rowPitch);
  if (g.rows > 1 && g.cols > 1) {
    nearest = std::min(nearest, std::sqrt((cx + rx) * (cx + rx) + (cy + ry) * (cy + ry)));
    nearest = std::min(nearest, std::sqrt((cx - rx) * (cx - rx) + (cy - ry) * (cy - ry)));
  }
  // Fractions of the picture rarely give exact pixels: a spacing of 2 may
  // come out a rounding step short, and wells on one spot a rounding step
  // apart.
  if (nearest < kMinWellSpacing * (1 - 1e-9)) {
    if (nearest * 1e6 < std::max(colPitch, rowPitch) || nearest < 1e-9)
      return "puts two wells on the same spot";
    return "puts neighbouring wells " + pixels(nearest) +
           " pixels apart; a picture shows no pattern finer than " + pixels(kMinWellSpacing) + " pixels";
  }
  if (g.rows > 1 && g.cols > 1 && std::isfinite(g.spotRatio) && g.spotRatio >= 0) {
    // The walks' discs: the shorter pitch times (1 - ratio / 2) / 2 around a
    // well, times (sqrt 2 - ratio) / 2 around a gap.
    const double shorter = std::min(colPitch, rowPitch);
    const double factor =
        std::max(std::fabs(1 - 0.5 * g.spotRatio), std::fabs(1.4142135623730951 - g.spotRatio));
    const double radius = shorter * factor * 0.5;
    const double cell = std::fabs(cx * ry - cy * rx);
    const double overlap = 3.141592653589793 * radius * radius / cell;
    if (!(overlap <= kMaxOverlap))
      return "makes every well's disc cover " + pixels(overlap) +
             " cells of the grid; its rows and columns " + "run nearly along one line";
  }
  return "";
}

std::string profileLayoutProblem(const GridCoord* grids, int count, int width, int height) {
  if (width < 1 || height < 1 || count < 1 || !grids) return "";
  const double W = width, H = height, picture = W * H;
  double covered = 0;
  for (int i = 0; i < count; ++i) {
    const GridCoord& g = grids[i];
    if (g.rows < 1 || g.cols < 1) continue;
    // The grid's whole parallelogram: rows x cols cells.
    const double cx = (g.colCornerX - g.originX) * W, cy = (g.colCornerY - g.originY) * H;
    const double rx = (g.rowCornerX - g.originX) * W, ry = (g.rowCornerY - g.originY) * H;
    const double area = std::fabs(cx * ry - cy * rx);
    if (std::isfinite(area)) covered += std::min(area, picture);  // what lies outside shows nothing
  }
  if (covered > kMaxOverlap * picture)
    return "holds " + std::to_string(count) + " grids that together cover the picture " +
           pixels(covered / picture) + " times over; the grids of one picture lie side by side";
  return "";
}

}  // namespace Velmstructs
