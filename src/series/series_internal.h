// series_internal.h - grid geometry in pixels and picture helpers shared by
// the sources of the series library. Not a public header.
#ifndef VELMSTRUCTS_SERIES_INTERNAL_H
#define VELMSTRUCTS_SERIES_INTERNAL_H

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "velmstructs/series.h"

namespace Velmstructs {
namespace Series {
namespace detail {

// Well (c, r) at (ox, oy) + c (cx, cy) + r (rx, ry), pixels in file row order.
struct Geometry {
  double ox = 0, oy = 0, cx = 0, cy = 0, rx = 0, ry = 0;
  int rows = 0, cols = 0;
  double spotRatio = 0.5;
  void well(double c, double r, double* x, double* y) const {
    *x = ox + c * cx + r * rx;
    *y = oy + c * cy + r * ry;
  }
  double pitch() const { return std::min(std::sqrt(cx * cx + cy * cy), std::sqrt(rx * rx + ry * ry)); }
};
Geometry fromRecord(const GridCoord& grid, int width, int height);
GridCoord toRecord(const Geometry& g, int width, int height);
// Why the grid cannot be used on a picture of this size, or "".
std::string gridProblem(const GridCoord& grid, int width, int height);

// A similarity of the plane: p -> (a -b; b a)(p - centre) + centre + (tx, ty).
struct Similarity {
  double a = 1, b = 0, tx = 0, ty = 0, centreX = 0, centreY = 0;
  void apply(double x, double y, double* ox, double* oy) const {
    const double u = x - centreX, v = y - centreY;
    *ox = a * u - b * v + centreX + tx;
    *oy = b * u + a * v + centreY + ty;
  }
};
Geometry transformed(const Geometry& g, const Similarity& s);
// Robust fit of the similarity carrying points p to points q: Tukey weights
// with `cutoff` pixels on the residual, starting from the median shift.
// `inlier` gets whether each pair kept its weight; false when singular.
bool fitSimilarity(const std::vector<double>& px, const std::vector<double>& py,
                   const std::vector<double>& qx, const std::vector<double>& qy, double cutoff, Similarity* s,
                   std::vector<bool>* inlier, double* rms);

// Per-channel noise of a picture, from the median absolute difference of
// horizontally neighbouring pixels on a subsample of rows (robust against
// edges, which are few against flat areas).
double pixelNoise(const Image& image);

inline const unsigned char* pixelAt(const Image& image, int x, int y) {
  return image.pixels + (static_cast<std::size_t>(y) * image.width + x) * 3;
}
// Mean colour (file byte order) of the box of half-size `half` around the
// pixel nearest (x, y), clipped; false when nothing of it is inside.
bool boxMean(const Image& image, double x, double y, int half, double* out);
// Local background of the well at (x, y): the middle two of the four
// diagonal gaps' box means, per channel (a colony reaching into one gap
// does not move it). False when fewer than two gaps lie on the picture.
bool wellBackground(const Image& image, const Geometry& g, double x, double y, double* out);

// Runs body(i) for i = 0 .. count - 1 on up to `threads` threads, each
// index once, in contiguous shares; bodies write only their own slots, so
// the result does not depend on the thread count. A thread the system
// refuses to start leaves its share to the caller.
void parallelFor(int count, int threads, const std::function<void(int)>& body);

}  // namespace detail
}  // namespace Series
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_SERIES_INTERNAL_H
