// Growth curves per well: the steepest straight line through consecutive
// points of ln(size), and where it meets the initial level.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "velmstructs/series.h"

namespace Velmstructs {
namespace Series {
namespace {

// The smaller of a and b competes with the smaller of c and their larger one: 5, 1, 3 gives max(1,
// min(5, 3)) = 3.
double median3(double a, double b, double c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Median of up to the three values at the start (or end) of v.
double edgeMedian(const std::vector<double>& v, bool atEnd) {
  // v must not be empty, since n - 3 would wrap around; analyseGrowth returns on zero points
  // before calling this.
  const std::size_t n = v.size();
  if (n == 1) return v[0];
  if (n == 2) return 0.5 * (v[0] + v[1]);
  return atEnd ? median3(v[n - 3], v[n - 2], v[n - 1]) : median3(v[0], v[1], v[2]);
}

}  // namespace

const char* growthMethod() {
  return "log-linear window: steepest least-squares line through consecutive points of ln(size); "
         "lag where it meets the median of the first three ln(size); yield the median of the last three "
         "sizes";
}

Status analyseGrowth(const std::vector<double>& times, const std::vector<double>& sizes,
                     const GrowthOptions& options, GrowthCurve* curve) {
  *curve = GrowthCurve();
  if (times.size() != sizes.size()) return Status::fail("times and sizes differ in count");
  if (options.window < 2) return Status::fail("the fitting window needs at least 2 points");
  // Written as a negation so that a NaN floor is refused too; a positive floor keeps the logarithm
  // below finite.
  if (!(options.minSize > 0)) return Status::fail("the detection floor must be above 0");
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < times.size(); ++i)
    if (std::isfinite(times[i]) && std::isfinite(sizes[i])) order.push_back(i);
  // Stable, so equal times keep the caller's order and the result does not
  // depend on the sort's internals.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return times[a] < times[b]; });
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // These stay NaN on every early return below, so a well without a fitted line is not mistaken
  // for one with rate 0.
  curve->lag = curve->maxRate = curve->maxRateTime = curve->doublingTime = nan;
  const int n = static_cast<int>(order.size());
  curve->points = n;
  if (n == 0) {
    curve->flag = "too few points";
    return Status::ok();
  }
  std::vector<double> t(n), s(n), y(n);
  for (int i = 0; i < n; ++i) {
    t[i] = times[order[i]];
    s[i] = sizes[order[i]];
    // Only y is raised to the floor; s keeps the raw sizes, which is why finalSize can still fall
    // below minSize in the test for an empty well.
    y[i] = std::log(std::max(s[i], options.minSize));
  }
  curve->initialSize = edgeMedian(s, false);
  curve->finalSize = edgeMedian(s, true);
  const double y0 = edgeMedian(y, false);
  const double y1 = edgeMedian(y, true);
  // Counted from the floored values: medians of 0 and 80 with a floor of 10 give ln(80 / 10) / ln
  // 2 = 3 doublings.
  curve->doublings = (y1 - y0) / std::log(2.0);
  if (curve->finalSize < options.minSize) {
    curve->flag = "empty";
    return Status::ok();
  }
  if (n < options.window) {
    curve->flag = "too few points";
    return Status::ok();
  }
  if (curve->doublings < 1.0) {
    curve->flag = "no growth";
    return Status::ok();
  }
  const int w = options.window;
  double best = -std::numeric_limits<double>::infinity(), bestT = 0, bestY = 0;
  for (int i = 0; i + w <= n; ++i) {
    double mt = 0, my = 0;
    for (int k = i; k < i + w; ++k) {
      mt += t[k];
      my += y[k];
    }
    mt /= w;
    my /= w;
    double sty = 0, stt = 0;
    for (int k = i; k < i + w; ++k) {
      sty += (t[k] - mt) * (y[k] - my);
      stt += (t[k] - mt) * (t[k] - mt);
    }
    // A window whose times are all equal has no slope; skipping it avoids 0 / 0.
    if (!(stt > 0)) continue;
    const double slope = sty / stt;
    // Strictly greater, so the earliest of equally steep windows wins.
    if (slope > best) {
      best = slope;
      bestT = mt;
      bestY = my;
    }
  }
  // Also catches best still at minus infinity when every window was skipped, and keeps the
  // divisions below off zero.
  if (!(best > 0)) {
    curve->flag = "no growth";
    return Status::ok();
  }
  curve->grows = true;
  curve->maxRate = best;
  curve->maxRateTime = bestT;
  curve->doublingTime = std::log(2.0) / best;
  // Solves the line through (bestT, bestY) for y0: 10 - (5 - 2) / 0.5 = 4. The result is on the
  // axis of times, not relative to the first point, and is not clamped to the measured range.
  curve->lag = bestT - (bestY - y0) / best;
  return Status::ok();
}

}  // namespace Series
}  // namespace Velmstructs
