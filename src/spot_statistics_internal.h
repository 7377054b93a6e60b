// spot_statistics_internal.h - pieces of the spot statistics shared by the
// score kernels. Internal to the library.
#ifndef VELMSTRUCTS_SPOT_STATISTICS_INTERNAL_H
#define VELMSTRUCTS_SPOT_STATISTICS_INTERNAL_H

#include <cmath>
#include <cstdlib>

namespace Velmstructs {
namespace detail {

// The clamped bounding box of a disc; ends are exclusive.
struct DiscBox {
  int xStart, yStart, xEnd, yEnd;
};

// First index of a box from its real start: 0 below the picture, else the
// start truncated toward zero. A start past the picture or not a number
// gives an empty box.
inline int boxStart(double start, int limit) {
  if (start < 0) return 0;
  if (!(start < limit)) return limit;
  return static_cast<int>(start);
}

// End index (exclusive): the picture's size at or past it, else truncated;
// an end below the picture or not a number gives an empty box.
inline int boxEnd(double end, int limit) {
  if (end >= limit) return limit;
  if (!(end > 0)) return 0;
  return static_cast<int>(end);
}

DiscBox discBox(double cx, double cy, double r, int width, int height);

// The search score from the gap and spot accumulators (moments S0 Q0 S1 Q1
// S2 Q2 and total weight). The integer conversion of the mean difference is
// defined only for finite differences inside the 32-bit range; any other
// difference (an empty accumulator gives 0 / 0) makes the score 0.
inline double scoreFromMoments(const double* gap, double gapWeight, const double* spot, double spotWeight) {
  const double gapMean = ((gap[0] + gap[2]) + gap[4]) / gapWeight;
  const double spotMean = ((spot[0] + spot[2]) + spot[4]) / spotWeight;
  const double difference = spotMean - gapMean;
  if (!(std::fabs(difference) < 2147483648.0)) return 0;
  const int contrast = std::abs(static_cast<int>(difference));
  const float factor = 5.0f + static_cast<float>(contrast) * 0.015f;
  const double gapVariance =
      (((gap[1] + gap[3]) + gap[5]) - ((gap[0] * gap[0] + gap[2] * gap[2]) + gap[4] * gap[4]) / gapWeight) /
      gapWeight;
  return (static_cast<double>(factor) * gapWeight) / gapVariance;
}

}  // namespace detail
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_SPOT_STATISTICS_INTERNAL_H
