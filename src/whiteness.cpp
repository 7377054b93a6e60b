// Whiteness of the wells: the mean channel product over a disc, printed as
// one character per well, with a small ring marked on every well centre.
#include <cmath>
#include <cstdio>
#include <vector>

#include "spot_statistics_internal.h"
#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace {

// 2^-16: a white pixel's product 255^3 becomes 253.01...
constexpr double kProductScale = 1.52587890625e-05;

// The marker: the 2x2 block at the centre, then a ring of twelve around it.
constexpr int kMarker[16][2] = {{0, 0},  {1, 0},  {1, 1},  {0, 1}, {-1, -1}, {-2, 0}, {0, -2}, {-2, 1},
                                {1, -2}, {2, -1}, {-1, 2}, {3, 0}, {0, 3},   {3, 1},  {1, 3},  {2, 2}};

// floor(v) as an int when the whole marker around it stays in the int range.
bool markerAnchor(double v, int* anchor) {
  const double f = std::floor(v);
  if (!(f > -2147483000.0 && f < 2147483000.0)) return false;
  *anchor = static_cast<int>(f);
  return true;
}

}  // namespace

double Image::computeWhiteness(double* center, double radius) {
  const double cx = center[0], cy = center[1], r = radius;
  const int xStart = detail::boxStart((cx - r) - 1, width);
  const int xEnd = detail::boxEnd((cx + r) + 2, width);
  const int yStart = detail::boxStart((cy - r) - 1, height);
  const int yEnd = detail::boxEnd((cy + r) + 2, height);
  const double limit = (r + 1) * (r + 1);
  double sum = 0;
  long long count = 0;
  double c[3];
  for (int x = xStart; x < xEnd; ++x) {
    for (int y = yStart; y < yEnd; ++y) {
      if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < limit) {
        getPixel(x, y, c);
        sum += c[0] * c[1] * c[2] * kProductScale;
        ++count;
      }
    }
  }
  return sum / static_cast<double>(count);
}

std::vector<double> wellWhiteness(Image& image, const GridCoord& g, bool markCentres) {
  std::vector<double> values;
  // A grid with more rows x cols (each counted at least once) than the
  // picture has pixels is not a plate on this picture: no values, no marks.
  if (moreWellsThanPixels(g, image.width, image.height)) return values;
  values.reserve(static_cast<std::size_t>(g.rows > 0 ? g.rows : 0) *
                 static_cast<std::size_t>(g.cols > 0 ? g.cols : 0));
  const double W = image.width, H = image.height;
  const double dx = (g.originX - g.colCornerX) * W, dy = (g.originY - g.colCornerY) * H;
  const double r = std::sqrt(dx * dx + dy * dy) * g.spotRatio / (2.0 * g.cols);
  const double cols = g.cols, rows = g.rows;
  for (int i = 0; i < g.rows; ++i) {
    for (int k = 0; k < g.cols; ++k) {
      const double v = (1 - k / cols) - i / rows;
      double center[2];
      center[0] = v * g.originX * W + k * g.colCornerX * W / cols + i * g.rowCornerX * W / rows;
      center[1] = v * g.originY * H + k * g.colCornerY * H / cols + i * g.rowCornerY * H / rows;
      values.push_back(image.computeWhiteness(center, r));
      int X, Y;
      if (markCentres && markerAnchor(center[0], &X) && markerAnchor(center[1], &Y))
        for (const auto& m : kMarker) image.shiftColor(X + m[0], Y + m[1], 1.0);
    }
  }
  return values;
}

// 48 plus the whole part of w, as an 8-bit code. A measured whiteness lies
// in 0..253.02 and prints codes 48-255 or 0-45; 0/0 (a disc with no pixel in
// the picture) prints '.', which no measured value can print.
int whitenessCharacter(double w) {
  if (!(w > -1e18 && w < 1e18)) return '.';
  return static_cast<unsigned char>((48 + static_cast<long long>(w)) & 0xff);
}

void Image::outputGridWhiteness(GridCoord* grid, const char* /*unused*/) {
  const GridCoord& g = *grid;
  // A grid with more wells than pixels prints only the final empty line.
  if (!moreWellsThanPixels(g, width, height)) {
    const std::vector<double> values = wellWhiteness(*this, g, true);
    std::size_t i = 0;
    for (int row = 0; row < g.rows; ++row) {
      for (int col = 0; col < g.cols; ++col) std::putchar(whitenessCharacter(values[i++]));
      std::putchar('\n');
    }
  }
  std::putchar('\n');
}

}  // namespace Velmstructs
