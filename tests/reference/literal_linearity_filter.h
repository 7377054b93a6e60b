// literal_linearity_filter.h - the linearity filter exactly as described,
// the reference that the library's filter is compared with, mark for mark.
#ifndef WELLGRID_REFERENCE_LITERAL_LINEARITY_FILTER_H
#define WELLGRID_REFERENCE_LITERAL_LINEARITY_FILTER_H

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "velmstructs/velmstructs.h"

namespace wellgrid_reference {

using Velmstructs::Image;

// The filter as described, reading the picture for every window position,
// in 32-bit integers; scans column by column or, for comparison, row by row.
// Valid for radii whose reach fits an int and responses below 2^31; a
// positive `reach` stands in for floor(r) + 1.
inline void literalFilter(Image& image, double r, bool columnByColumn, int reach = 0) {
  const int W = reach > 0 ? reach : static_cast<int>(std::floor(r) + 1);
  const double r2 = r * r, r3 = r * r2;
  int n = 0;
  double mean = 0;
  auto scan = [&](int x, int y) {
    double mx = 0, my = 0, mxx = 0, myy = 0, mxy = 0;
    for (int u = std::max(1, x - W); u < x + W && u < image.width - 1; ++u) {
      for (int v = std::max(1, y - W); v < y + W && v < image.height - 1; ++v) {
        const int dx = u - x, dy = v - y;
        const double d2 = dx * dx + dy * dy;
        if (!(d2 < r2)) continue;
        const double w = 1 - d2 / r2;
        double nb[4][3];
        image.getPixel(u + 1, v, nb[0]);
        image.getPixel(u, v + 1, nb[1]);
        image.getPixel(u - 1, v, nb[2]);
        image.getPixel(u, v - 1, nb[3]);
        double s = 0;
        for (int k = 0; k < 3; ++k) {
          int channel = 0;
          for (int a = 0; a < 4; ++a)
            for (int b = a + 1; b < 4; ++b) channel += std::abs(int(nb[a][k]) - int(nb[b][k]));
          s += channel;
        }
        mx += (dx * w) * s;
        my += (dy * w) * s;
        mxx += (w * (dx * dx)) * s;
        myy += ((dy * dy) * w) * s;
        mxy += s * ((dx * dy) * w);
      }
    }
    const double response = std::sqrt(mx * mx * mxx + 2 * mx * my * mxy + my * my * myy) / r3;
    mean = (n * mean + response) / (n + 1);
    ++n;
    const int t = std::abs(static_cast<int>(response));
    if (mean / 10 > t) image.shiftColor(x, y, 1.0);
  };
  if (columnByColumn) {
    for (int x = 0; x < image.width; ++x)
      for (int y = 0; y < image.height; ++y) scan(x, y);
  } else {
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x) scan(x, y);
  }
}

}  // namespace wellgrid_reference

#endif  // WELLGRID_REFERENCE_LITERAL_LINEARITY_FILTER_H
