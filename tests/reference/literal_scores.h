// literal_scores.h - the alternative scores of a placement exactly as first
// written, reading every pixel through Image::getPixel; the reference that
// the library's scores are compared with, bit for bit.
#ifndef WELLGRID_REFERENCE_LITERAL_SCORES_H
#define WELLGRID_REFERENCE_LITERAL_SCORES_H

#include <cmath>

#include "velmstructs/velmstructs.h"

namespace wellgrid_reference {

using Velmstructs::Image;

// The gap-variance score written out: corners on the last wells.
inline double literalGapVariance(Image& image, const double* c, int a, int b, double radius) {
  const double x0 = c[0], y0 = c[1], x1 = c[2], y1 = c[3], x2 = c[4], y2 = c[5];
  // Counts steps between wells, not wells: 12 columns give g = 11. Both are divisors below, so a
  // and b must be at least 2.
  const double g = a - 1, h = b - 1;
  // Maps grid position (i, j) to a picture coordinate: (0, 0) gives q0, (g, 0) gives q1 and (0, h)
  // gives q2. Regrouping the terms could change the rounding and break the bit-for-bit comparison.
  auto p = [&](double i, double j, double q0, double q1, double q2) {
    return ((1 - i / g - j / h) * q0 + (i / g) * q1) + (j / h) * q2;
  };
  // The box spans from one step before the first well to one step past the last, diagonally.
  int X0 = static_cast<int>(std::floor(p(-1, -1, x0, x1, x2)));
  int Y0 = static_cast<int>(std::floor(p(-1, -1, y0, y1, y2)));
  int X1 = static_cast<int>(std::floor(p(a, b, x0, x1, x2)));
  int Y1 = static_cast<int>(std::floor(p(a, b, y0, y1, y2)));
  if (X0 < 0) X0 = 0;
  if (Y0 < 0) Y0 = 0;
  if (!(X1 < image.width)) X1 = image.width - 1;
  if (!(Y1 < image.height)) Y1 = image.height - 1;
  // Even entries hold a channel's sum, odd entries its sum of squares.
  double s[6] = {0, 0, 0, 0, 0, 0}, n = 0;
  for (int x = X0; x < X1; ++x) {
    for (int y = Y0; y < Y1; ++y) {
      // Projects the pixel onto the column edge and rounds to the nearest well: halfway along with
      // g = 11 gives 5.5, so k = 6.
      const int k = static_cast<int>(std::floor(((x - x0) * (x1 - x0) + (y - y0) * (y1 - y0)) * g /
                                                    ((x1 - x0) * (x1 - x0) + (y1 - y0) * (y1 - y0)) +
                                                0.5));
      const int l = static_cast<int>(std::floor(((x - x0) * (x2 - x0) + (y - y0) * (y2 - y0)) * h /
                                                    ((x2 - x0) * (x2 - x0) + (y2 - y0) * (y2 - y0)) +
                                                0.5));
      if (k < 0 || k >= a || l < 0 || l >= b) continue;
      const double t = (1 - k / g) - l / h;
      const double wx = (x0 * t + (x1 * k) / g) + (x2 * l) / h;
      const double wy = (y0 * t + (y1 * k) / g) + (y2 * l) / h;
      // One well centre outside the picture makes the whole score 0, whatever was summed before.
      if (wx < 0 || wy < 0 || wx > image.width || wy > image.height) return 0;
      if (std::sqrt((wx - x) * (wx - x) + (wy - y) * (wy - y)) > radius) {
        n = n + 1;
        double colour[3];
        image.getPixel(x, y, colour);
        for (int ch = 0; ch < 3; ++ch) {
          s[2 * ch] += colour[ch];
          s[2 * ch + 1] += colour[ch] * colour[ch];
        }
      }
    }
  }
  // Divides by the three channel variances added together, so more even gaps score higher. Two
  // pixels with 10 and 14 in one channel and equal values in the others give (296 - 576 / 2) / 2 =
  // 4, hence 250000. If no pixel was counted, 0 / 0 makes the result NaN.
  return 1000000 / ((((s[1] + s[3]) + s[5]) - ((s[0] * s[0] + s[2] * s[2]) + s[4] * s[4]) / n) / n);
}

}  // namespace wellgrid_reference

#endif  // WELLGRID_REFERENCE_LITERAL_SCORES_H
