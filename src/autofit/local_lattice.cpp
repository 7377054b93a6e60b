// The lattice measured where a plate may lie. The autocorrelation of the
// whole picture is the sum of every structure on it: where the plate fills
// a small part of the frame among stronger repeating clutter (colour
// charts, a deck's slats and holes), the peaks its wells make are weak and
// the refinement of each step along its row of peaks may lock onto the
// clutter's. Over a box round the plate the wells make the strongest
// peaks, and the lattice found there is the plate's.
#include <algorithm>
#include <cmath>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {

std::vector<Lattice> latticesWithin(const Picture& pic, const LatticeLimits& limits, double x0, double y0,
                                    double x1, double y1, int count) {
  const int left = std::max(0, static_cast<int>(std::floor(x0)));
  const int top = std::max(0, static_cast<int>(std::floor(y0)));
  const int right = std::min(pic.width, static_cast<int>(std::ceil(x1)) + 1);
  const int bottom = std::min(pic.height, static_cast<int>(std::ceil(y1)) + 1);
  // Shorter than three of the longest steps sought there is no lattice to
  // measure, and a box as large as the picture measures nothing new.
  const int w = right - left, h = bottom - top;
  if (!(std::min(w, h) >= 3 * limits.minPitch) || (w >= pic.width && h >= pic.height)) return {};
  Picture box;
  box.width = w;
  box.height = h;
  box.scale = pic.scale;
  box.fullWidth = pic.fullWidth;
  box.fullHeight = pic.fullHeight;
  for (int k = 0; k < 3; ++k) {
    box.plane[k].resize(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
      const float* from = pic.pixel(left, top + y, k);
      std::copy(from, from + w, box.plane[k].begin() + static_cast<std::ptrdiff_t>(y) * w);
    }
  }
  LatticeLimits within = limits;
  within.maxPitch = std::min(limits.maxPitch, std::min(w, h) / 3.0);
  return findLattices(box, within, count);
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
