// Weighted colour moments over discs, and the search score of a placement.
//
// A pixel at distance d from a disc centre of radius r, with map entry m,
// weighs (1 - (d / r)^2) / (e^m + 1). The disc tested is r + 1 wide, so the
// ring between r and r + 1 carries a negative weight by design.
//
// Both operations run the kernels of score_kernel.h, which visit exactly the
// pixels of the box walk, x outer and y inner, and add every term in that
// order; the grid search uses the same kernels on tables it prepares once.
#include <cmath>

#include "score_kernel.h"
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

void Image::computeColorDistribution(double* center, double radius, double* moments, double& weightTotal,
                                     double* map) {
  detail::DiscSums sums;
  sums.fromMoments(moments, weightTotal);
  detail::addDiscDirect(*this, map, center[0], center[1], radius, sums);
  sums.toMoments(moments, &weightTotal);
}

double Image::findGrid_evalroutine2(double* corners, int a, int b, double diagonalRadius, double edgeRadius,
                                    double spotRadius, double* map) {
  const detail::ScoreRadii radii = {diagonalRadius, edgeRadius, spotRadius};
  return detail::scoreDirect(*this, map, corners, a, b, radii);
}

}  // namespace Velmstructs
