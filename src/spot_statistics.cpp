// Weighted colour moments over discs, and the search score of a placement.
//
// A pixel at distance d from a disc centre of radius r, with map entry m,
// weighs (1 - (d / r)^2) / (e^m + 1). The disc tested is r + 1 wide, so the
// ring between r and r + 1 carries a negative weight by design.
#include <cmath>

#include "spot_statistics_internal.h"
#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace detail {

DiscBox discBox(double cx, double cy, double r, int width, int height) {
  DiscBox box;
  box.xStart = boxStart((cx - r) - 1, width);
  box.yStart = boxStart((cy - r) - 1, height);
  box.xEnd = boxEnd((r + cx) + 2, width);
  box.yEnd = boxEnd((r + cy) + 2, height);
  return box;
}

}  // namespace detail

void Image::computeColorDistribution(double* center, double radius, double* moments,
                                     double& weightTotal, double* map) {
  const double cx = center[0], cy = center[1], r = radius;
  const detail::DiscBox box = detail::discBox(cx, cy, r, width, height);
  const double limit = (r + 1) * (r + 1);
  double c[3];
  for (int x = box.xStart; x < box.xEnd; ++x) {
    for (int y = box.yStart; y < box.yEnd; ++y) {
      const double d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
      if (!(d2 < limit)) continue;
      const double q = std::sqrt(d2) / r;
      getPixel(x, y, c);
      const double w = (1 - q * q) / (std::exp(map[x + y * width]) + 1);
      for (int k = 0; k < 3; ++k) {
        moments[2 * k] = w * c[k] + moments[2 * k];
        moments[2 * k + 1] = (c[k] * c[k]) * w + moments[2 * k + 1];
      }
      weightTotal = w + weightTotal;
    }
  }
}

double Image::findGrid_evalroutine2(double* corners, int a, int b, double diagonalRadius,
                                    double edgeRadius, double spotRadius, double* map) {
  const double x0 = corners[0], y0 = corners[1], x1 = corners[2], y1 = corners[3];
  const double x2 = corners[4], y2 = corners[5];
  double gap[6] = {0, 0, 0, 0, 0, 0}, gapWeight = 0;
  double spot[6] = {0, 0, 0, 0, 0, 0}, spotWeight = 0;
  // A lattice at half-well steps: even (i, j) are wells, one odd index a
  // point between two wells, both odd the centre of a square of four.
  for (int i = 0; i <= 2 * a - 2; ++i) {
    for (int j = 0; j <= 2 * b - 2; ++j) {
      const double t = (2 - static_cast<double>(i) / a) - static_cast<double>(j) / b;
      double point[2];
      point[0] = ((t * x0 + (i * x1) / a) + (j * x2) / b) * 0.5;
      point[1] = ((t * y0 + (i * y1) / a) + (j * y2) / b) * 0.5;
      if (point[0] < 0 || point[1] < 0 || point[0] > width || point[1] > height) return 0;
      const bool oddI = i % 2, oddJ = j % 2;
      if (!oddI && !oddJ) {
        computeColorDistribution(point, spotRadius, spot, spotWeight, map);
      } else if (oddI && oddJ) {
        computeColorDistribution(point, diagonalRadius, gap, gapWeight, map);
      } else {
        computeColorDistribution(point, edgeRadius, gap, gapWeight, map);
      }
    }
  }
  return detail::scoreFromMoments(gap, gapWeight, spot, spotWeight);
}

}  // namespace Velmstructs
