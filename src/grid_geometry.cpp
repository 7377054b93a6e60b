// Where a record puts its wells in pixels: well centres, pitches and whether
// the wells can fit the picture at all.
#include <cmath>

#include "velmstructs/grid.h"

namespace Velmstructs {

PixelPoint wellCentre(const GridCoord& g, double c, double r, int width, int height) {
  const double fc = c / g.cols, fr = r / g.rows;
  PixelPoint p;
  p.x = (g.originX + fc * (g.colCornerX - g.originX) + fr * (g.rowCornerX - g.originX)) * width;
  p.y = (g.originY + fc * (g.colCornerY - g.originY) + fr * (g.rowCornerY - g.originY)) * height;
  return p;
}

double columnPitch(const GridCoord& g, int width, int height) {
  return std::hypot((g.colCornerX - g.originX) * width, (g.colCornerY - g.originY) * height) / g.cols;
}

double rowPitch(const GridCoord& g, int width, int height) {
  return std::hypot((g.rowCornerX - g.originX) * width, (g.rowCornerY - g.originY) * height) / g.rows;
}

bool moreWellsThanPixels(const GridCoord& g, int width, int height) {
  // Counted in 64 bits: rows * cols and width * height each fit.
  const long long rows = g.rows > 1 ? g.rows : 1, cols = g.cols > 1 ? g.cols : 1;
  const long long pixels = static_cast<long long>(width > 0 ? width : 0) * (height > 0 ? height : 0);
  return rows * cols > pixels;
}

}  // namespace Velmstructs
