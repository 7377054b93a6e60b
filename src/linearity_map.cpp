// The colour linearity map: for each interior pixel, how much more the
// colour changes along one direction through it than across, standardised
// over the interior.
//
// The outermost columns and rows have no full neighbourhood; their entries
// are 0 before standardisation and take part in the final flat pass like
// every other entry, so they end as (0 - mean) / sd. Pictures less than three
// pixels wide or high have no interior: their map is all zeros.
#include <cmath>

#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace {

double colourDistance(const double* a, const double* b) {
  const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return std::sqrt((d0 * d0 + d1 * d1) + d2 * d2);
}

}  // namespace

double* Image::makecolorLinearityMap() {
  const int w = width, h = height;
  const std::size_t entries = static_cast<std::size_t>(w) * h;
  double* map = new double[entries]();
  if (w < 3 || h < 3) return map;

  double sum = 0, sumSquares = 0;
  double c[3], l[3], r[3], p[3], n[3];
  // Column by column: the order fixes the rounding of the two running sums.
  for (int x = 1; x <= w - 2; ++x) {
    for (int y = 1; y <= h - 2; ++y) {
      getPixel(x, y, c);
      getPixel(x - 1, y, l);
      getPixel(x + 1, y, r);
      getPixel(x, y - 1, p);
      getPixel(x, y + 1, n);
      const double horizontal = (colourDistance(c, l) + 1) + colourDistance(c, r);
      const double vertical = (colourDistance(c, p) + 1) + colourDistance(c, n);
      const double v1 = std::log(vertical / horizontal);
      const double rising = (colourDistance(l, p) + 1) + colourDistance(r, n);
      const double falling = (colourDistance(l, n) + 1) + colourDistance(r, p);
      const double v2 = std::log(falling / rising);
      const double value = std::sqrt(v1 * v1 + v2 * v2);
      map[x + y * w] = value;
      sum += value;
      sumSquares += value * value;
    }
  }
  const double count = static_cast<double>((w - 2) * (h - 2));
  const double mean = sum / count;
  const double variance = sumSquares / count - mean * mean;
  const double sd = std::sqrt(variance);
  for (std::size_t i = 0; i < entries; ++i) map[i] = (map[i] - mean) / sd;
  return map;
}

}  // namespace Velmstructs
