// The linearity filter: one scan of the picture with a circular window that
// marks, as it goes, every pixel whose contrast response falls below a tenth
// of the mean response so far.
//
// For each pixel (x, y), column by column, the window positions (u, v) of
// the open disc of radius r around it, off the picture's outermost columns
// and rows, contribute their neighbour contrast S (the absolute channel
// differences over the six pairs of the four neighbours of (u, v)) to five
// weighted moments with the weight 1 - d^2 / r^2. The response is
//   R = sqrt(Mx^2 Mxx + 2 Mx My Mxy + My^2 Myy) / r^3.
// Marks are made during the scan, and later windows read the marked colours.
//
// Choices where the arithmetic alone does not define a result:
// - t, the response truncated to a whole number, is formed in double
//   precision as trunc(|R|), never through a 32-bit integer. Wherever the
//   integer conversion is defined (|R| < 2^31) this is the same number; a
//   larger response keeps its own whole part, and a NaN response gives a NaN
//   t, so the comparison mean / 10 > t fails and the pixel stays unmarked.
// - The window reach floor(r) + 1 is clamped to 0 .. max(width, height):
//   a negative or NaN radius has no window position, and any reach at or
//   beyond the picture's size gives the same clipped window. All offset
//   products are formed in 64-bit integers, so no radius or picture size can
//   overflow them; the work is bounded by the picture's size.
//
// Speed without changing a bit of the result: the neighbour contrast of
// every window position is kept in a table built once from the picture and
// brought up to date around each mark, so the values used are exactly those
// the current picture gives; the window visits only the run of positions of
// each column that lies inside the disc, in the same order; and the weights
// of the disc's offsets are computed once per call when their table is small
// beside the picture.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace {

// Sum over the three channels of the absolute differences of the six pairs
// of the four neighbours of (u, v): an integer sum per channel, the channel
// sums added as doubles.
double neighbourContrast(Image& image, int u, int v) {
  double n[4][3];
  image.getPixel(u + 1, v, n[0]);
  image.getPixel(u, v + 1, n[1]);
  image.getPixel(u - 1, v, n[2]);
  image.getPixel(u, v - 1, n[3]);
  double total = 0;
  for (int k = 0; k < 3; ++k) {
    int channel = 0;
    for (int a = 0; a < 4; ++a) {
      for (int b = a + 1; b < 4; ++b) {
        channel += std::abs(static_cast<int>(n[a][k]) - static_cast<int>(n[b][k]));
      }
    }
    total += channel;
  }
  return total;
}

}  // namespace

void Image::applyLinearityFilter(double r) {
  const int w = width, h = height;
  // Without a window position every response is 0 (NaN for a radius of 0)
  // and the running mean never exceeds 0: nothing would be marked.
  if (w < 3 || h < 3) return;

  const double reachReal = std::floor(r) + 1;
  const int limit = std::max(w, h);
  int reach;
  if (!(reachReal > 0)) {
    reach = 0;
  } else if (reachReal >= limit) {
    reach = limit;
  } else {
    reach = static_cast<int>(reachReal);
  }
  const double r2 = r * r;
  const double r3 = r * r2;

  // The open disc of offsets: for each |dx| up to the reach, the largest |dy|
  // with dx^2 + dy^2 < r^2 (-1 when there is none). The squared distance
  // grows with |dy| and its conversion to double never decreases, so the
  // offsets that count form one run of dy around 0 for every dx.
  const std::size_t side = static_cast<std::size_t>(reach) + 1;
  std::vector<long long> span(side, -1);
  for (std::size_t adx = 0; adx < side; ++adx) {
    for (std::size_t ady = 0; ady < side; ++ady) {
      const long long d2 = static_cast<long long>(adx * adx + ady * ady);
      if (!(static_cast<double>(d2) < r2)) break;
      span[adx] = static_cast<long long>(ady);
    }
  }
  // The weight 1 - d^2 / r^2 of each offset of the disc by |dx| and |dy|,
  // and the offsets dy and dy^2 as doubles, when the tables stay small beside
  // the picture; otherwise each is computed where it is used, with the same
  // operations and so the same values.
  const std::size_t pixelsCount = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  const bool tabulated = side * side <= std::max<std::size_t>(pixelsCount, std::size_t{1} << 16);
  std::vector<double> weights, offsets, squaredOffsets;
  if (tabulated) {
    weights.assign(side * side, 0.0);
    for (std::size_t adx = 0; adx < side; ++adx) {
      for (long long ady = 0; ady <= span[adx]; ++ady) {
        const long long d2 = static_cast<long long>(adx * adx) + ady * ady;
        weights[adx * side + static_cast<std::size_t>(ady)] = 1 - static_cast<double>(d2) / r2;
      }
    }
    offsets.resize(2 * side - 1);
    squaredOffsets.resize(2 * side - 1);
    for (long long d = -reach; d <= reach; ++d) {
      offsets[d + reach] = static_cast<double>(d);
      squaredOffsets[d + reach] = static_cast<double>(d * d);
    }
  }

  // Neighbour contrast of every window position, column after column so
  // that the inner loop over v reads consecutive entries.
  const std::size_t columnHeight = static_cast<std::size_t>(h);
  std::vector<double> contrast(pixelsCount, 0.0);
  for (int u = 1; u < w - 1; ++u) {
    for (int v = 1; v < h - 1; ++v) contrast[u * columnHeight + v] = neighbourContrast(*this, u, v);
  }
  auto refresh = [&](int u, int v) {
    if (u >= 1 && u < w - 1 && v >= 1 && v < h - 1)
      contrast[u * columnHeight + v] = neighbourContrast(*this, u, v);
  };

  long long n = 0;
  double mean = 0;
  for (int x = 0; x < w; ++x) {
    const int uStart = std::max(1, x - reach);
    const int uEnd = static_cast<int>(std::min<long long>(static_cast<long long>(x) + reach, w - 1));
    for (int y = 0; y < h; ++y) {
      const long long vStart = std::max(1, y - reach);
      const long long vEnd = std::min<long long>(static_cast<long long>(y) + reach, h - 1);
      double mx = 0, my = 0, mxx = 0, myy = 0, mxy = 0;
      for (int u = uStart; u < uEnd; ++u) {
        const long long dx = static_cast<long long>(u) - x;
        const std::size_t adx = static_cast<std::size_t>(dx < 0 ? -dx : dx);
        const long long reachY = span[adx];
        if (reachY < 0) continue;
        // The positions of this column inside the disc, in ascending v.
        const long long vLow = std::max(vStart, y - reachY);
        const long long vHigh = std::min(vEnd, y + reachY + 1);
        const long long dx2 = dx * dx;
        const double dxReal = static_cast<double>(dx), dx2Real = static_cast<double>(dx2);
        const double* column = contrast.data() + u * columnHeight;
        if (tabulated) {
          const double* weightRow = weights.data() + adx * side;
          const double* dyReal = offsets.data() + reach;
          const double* dy2Real = squaredOffsets.data() + reach;
          for (long long v = vLow; v < vHigh; ++v) {
            const long long dy = v - y;
            const double weight = weightRow[dy < 0 ? -dy : dy];
            const double s = column[v];
            // dx * dy is exact in double as in 64-bit integers (or rounded
            // to the same nearest double when it is not).
            mx = mx + (dxReal * weight) * s;
            my = my + (dyReal[dy] * weight) * s;
            mxx = mxx + (weight * dx2Real) * s;
            myy = myy + (dy2Real[dy] * weight) * s;
            mxy = mxy + s * ((dxReal * dyReal[dy]) * weight);
          }
        } else {
          for (long long v = vLow; v < vHigh; ++v) {
            const long long dy = v - y;
            const long long dy2 = dy * dy;
            const double weight = 1 - static_cast<double>(dx2 + dy2) / r2;
            const double s = column[v];
            mx = mx + (dxReal * weight) * s;
            my = my + (static_cast<double>(dy) * weight) * s;
            mxx = mxx + (weight * dx2Real) * s;
            myy = myy + (static_cast<double>(dy2) * weight) * s;
            mxy = mxy + s * (static_cast<double>(dx * dy) * weight);
          }
        }
      }
      const double response = std::sqrt(((mx * mx) * mxx + ((2 * mx) * my) * mxy) + (my * my) * myy) / r3;
      mean = (static_cast<double>(n) * mean + response) / static_cast<double>(n + 1);
      ++n;
      const double t = std::trunc(std::fabs(response));
      if (mean / 10 > t) {
        shiftColor(x, y, 1.0);
        refresh(x - 1, y);
        refresh(x + 1, y);
        refresh(x, y - 1);
        refresh(x, y + 1);
      }
    }
  }
}

}  // namespace Velmstructs
