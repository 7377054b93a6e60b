// Two further scores of a grid placement beside the search score: the
// weighted colour variance of the gaps at the centres of squares of four
// wells, and the unweighted colour variance of every pixel around the wells
// that lies outside the spots.
//
// The diagonal-gap score places well (k, l) at C0 + (k / a)(C1 - C0) +
// (l / b)(C2 - C0), corners one pitch beyond the last wells, like the search
// score. The gap-variance score places it at (1 - k / g - l / h) C0 +
// (k / g) C1 + (l / h) C2 with g = a - 1 and h = b - 1: corners on the
// centres of the last wells.
//
// The diagonal-gap score has no map of its own: its discs are gathered with
// a map of zeros (a pixel's map factor 1 / (e^0 + 1) = 1/2), a zero-filled
// buffer kept per thread and grown to the largest picture scored.
//
// The gap-variance score scans the rectangle from one pitch before the
// first well to one pitch beyond the last; a lattice whose edges point
// towards smaller coordinates turns it round, nothing is visited and the
// empty count gives NaN. Placements it cannot project onto (fewer than two
// wells along an edge, an edge of no length, corners that are not finite
// numbers) score 0. Scan bounds are clamped to the picture before they are
// taken as integers, and a projection is taken as an integer only once it is
// known to name a well, so no conversion overflows.
#include <cmath>
#include <cstddef>
#include <vector>

#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace {

// A map of zeros of at least `entries` entries, kept per thread and grown as
// needed; nothing ever writes into it.
const double* zeroMap(std::size_t entries) {
  thread_local std::vector<double> zeros;
  if (zeros.size() < entries) zeros.resize(entries, 0.0);
  return zeros.data();
}

// First column (row) of the scan rectangle from the floor of its real
// start: negative or NaN starts at 0; a start past the picture is clamped to
// `limit`, which leaves the scan empty just as the start itself would.
int scanStart(double start, int limit) {
  if (!(start > 0)) return 0;
  if (start >= limit) return limit;
  return static_cast<int>(start);
}

// End (exclusive) of the scan rectangle from the floor of its real end:
// `limit` - 1 unless it is less than `limit`, so the last column (row) is
// never visited; an end at or below 0, or NaN, leaves the scan empty.
int scanEnd(double end, int limit) {
  if (end >= limit) return limit - 1;
  if (!(end > 0)) return 0;
  return static_cast<int>(end);
}

}  // namespace

double Image::findGrid_evalroutine(double* corners, int a, int b, double radius) {
  const double x0 = corners[0], y0 = corners[1], x1 = corners[2], y1 = corners[3];
  const double x2 = corners[4], y2 = corners[5];
  const std::size_t entries =
      (width > 0 && height > 0) ? static_cast<std::size_t>(width) * static_cast<std::size_t>(height) : 0;
  double* map = const_cast<double*>(zeroMap(entries));
  double m[6] = {0, 0, 0, 0, 0, 0}, weight = 0;
  // The centres of the squares of four wells: both indices odd on the
  // half-step lattice of the search score.
  for (int i = 1; i < a; ++i) {
    const double u = 2.0 * i - 1;
    for (int j = 1; j < b; ++j) {
      const double v = 2.0 * j - 1;
      const double t = (2 - u / a) - v / b;
      double point[2];
      point[0] = ((t * x0 + (u * x1) / a) + (v * x2) / b) * 0.5;
      point[1] = ((t * y0 + (u * y1) / a) + (v * y2) / b) * 0.5;
      if (point[0] < 0 || point[1] < 0 || point[0] > width || point[1] > height) return 0;
      computeColorDistribution(point, radius, m, weight, map);
    }
  }
  return (weight * 10) /
         ((((m[1] + m[3]) + m[5]) - ((m[0] * m[0] + m[2] * m[2]) + m[4] * m[4]) / weight) / weight);
}

double Image::findGrid_evalroutine3(double* corners, int a, int b, double radius) {
  const double x0 = corners[0], y0 = corners[1], x1 = corners[2], y1 = corners[3];
  const double x2 = corners[4], y2 = corners[5];
  // Wells at k / (a - 1) and l / (b - 1) of the edges need two wells along
  // each edge, and each edge needs a length to project onto. A corner that
  // is not a finite number leaves the scan rectangle undefined. All three
  // cases score 0, the poor score.
  if (a < 2 || b < 2) return 0;
  if (!(std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1) &&
        std::isfinite(x2) && std::isfinite(y2))) {
    return 0;
  }
  const double e1x = x1 - x0, e1y = y1 - y0, e2x = x2 - x0, e2y = y2 - y0;
  const double length1 = e1x * e1x + e1y * e1y;
  const double length2 = e2x * e2x + e2y * e2y;
  if (!(length1 > 0) || !(length2 > 0)) return 0;

  const double g = a - 1, h = b - 1;
  // One pitch before the first well and one beyond the last, along both edges.
  const double t0 = (1 - -1 / g) - -1 / h;
  const double startX = std::floor((t0 * x0 + (-1 / g) * x1) + (-1 / h) * x2);
  const double startY = std::floor((t0 * y0 + (-1 / g) * y1) + (-1 / h) * y2);
  const double t1 = (1 - a / g) - b / h;
  const double endX = std::floor((t1 * x0 + (a / g) * x1) + (b / h) * x2);
  const double endY = std::floor((t1 * y0 + (a / g) * y1) + (b / h) * y2);
  const int w = width > 0 ? width : 0, ht = height > 0 ? height : 0;
  const int xStart = scanStart(startX, w), yStart = scanStart(startY, ht);
  const int xEnd = scanEnd(endX, w), yEnd = scanEnd(endY, ht);

  double s[6] = {0, 0, 0, 0, 0, 0}, n = 0;
  double c[3];
  for (int x = xStart; x < xEnd; ++x) {
    for (int y = yStart; y < yEnd; ++y) {
      // Nearest well by projection onto each edge, rounding half up; a
      // projection that is not a number or lies off the grid skips the pixel.
      const double kReal = std::floor((((x - x0) * e1x + (y - y0) * e1y) * g) / length1 + 0.5);
      const double lReal = std::floor((((x - x0) * e2x + (y - y0) * e2y) * h) / length2 + 0.5);
      if (!(kReal >= 0 && kReal < a && lReal >= 0 && lReal < b)) continue;
      const int k = static_cast<int>(kReal), l = static_cast<int>(lReal);
      const double t = (1 - k / g) - l / h;
      const double wx = (x0 * t + (x1 * k) / g) + (x2 * l) / h;
      const double wy = (y0 * t + (y1 * k) / g) + (y2 * l) / h;
      if (wx < 0 || wy < 0 || wx > width || wy > height) return 0;
      const double ddx = wx - x, ddy = wy - y;
      if (std::sqrt(ddx * ddx + ddy * ddy) > radius) {
        n = n + 1;
        getPixel(x, y, c);
        for (int ch = 0; ch < 3; ++ch) {
          s[2 * ch] = s[2 * ch] + c[ch];
          s[2 * ch + 1] = s[2 * ch + 1] + c[ch] * c[ch];
        }
      }
    }
  }
  return 1000000 / ((((s[1] + s[3]) + s[5]) - ((s[0] * s[0] + s[2] * s[2]) + s[4] * s[4]) / n) / n);
}

}  // namespace Velmstructs
