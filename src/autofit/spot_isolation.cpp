// Spot evidence that stands alone: what a lattice point shows beyond the
// points half a step around it.
//
// The spot-gap contrast reads a straight edge as a spot: a line through a
// lattice point darkens the point and two of its four axis gaps, and the
// contrast of the point against the mean of its gaps stays. Beside a small
// plate, the edges of a deck, of a colour chart's squares or of moulded
// numbers then add up to windows of the format that outscore the plate's
// pale wells, on the plate's lattice or on another. What tells a well from
// an edge is where the evidence stops: half a step from a well centre (on
// the gaps, along either axis or both) the contrast is negative, while half
// a step along a line the line, and its evidence, go on. So the isolated
// evidence of a point is its own less the largest of the eight points half
// a step around it; a well keeps its own, an edge keeps nothing.
#include <algorithm>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {

Evidence isolatedEvidence(const Evidence& ev) {
  Evidence out = ev;
  // Half a step is two sub-nodes of the quarter-step sampling.
  static const int kMoves[8][2] = {{2, 0}, {-2, 0}, {0, 2}, {0, -2}, {2, 2}, {2, -2}, {-2, 2}, {-2, -2}};
  for (int j = 0; j < ev.nv; ++j)
    for (int i = 0; i < ev.nu; ++i) {
      const std::size_t k = static_cast<std::size_t>(j) * ev.nu + i;
      if (!ev.valid[k]) continue;
      double around = 0;
      for (const auto& m : kMoves) {
        const int a = i + m[0], b = j + m[1];
        if (a < 0 || b < 0 || a >= ev.nu || b >= ev.nv) continue;
        const std::size_t q = static_cast<std::size_t>(b) * ev.nu + a;
        if (ev.valid[q]) around = std::max(around, ev.raw[q]);
      }
      out.raw[k] = ev.raw[k] - around;
      out.value[k] = std::max(-1.0, std::min(1.0, out.raw[k] / ev.scale));
    }
  return out;
}

double spotsIn(const Evidence& ev, const std::vector<Window>& windows) {
  double sum = 0;
  for (const Window& w : windows)
    for (int b = 0; b < w.nb; ++b)
      for (int a = 0; a < w.na; ++a)
        sum += std::max(0.0, ev.at(4 * (w.i0 + a) + w.phaseU, 4 * (w.j0 + b) + w.phaseV));
  return sum;
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
