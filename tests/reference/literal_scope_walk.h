// literal_scope_walk.h - the walk over the pixels of every well or gap
// exactly as described, the reference that the library's walks are compared
// with, visit for visit.
#ifndef WELLGRID_REFERENCE_LITERAL_SCOPE_WALK_H
#define WELLGRID_REFERENCE_LITERAL_SCOPE_WALK_H

#include <cmath>
#include <vector>

#include "velmstructs/velmstructs.h"

namespace wellgrid_reference {

using Velmstructs::GridCoord;

// One pixel of a walk: where it lies, the well (or gap) it belongs to and
// its distance from the centre over the disc radius.
struct LiteralVisit {
  int x, y, col, row;
  double distance;
};

// The walk exactly as described, one box position after the other; usable
// for ordinary grids only (no guards).
inline std::vector<LiteralVisit> literalWalk(const GridCoord& g, int W, int H, bool gaps) {
  double a = (g.originX - g.colCornerX) * W / g.cols, b = (g.originY - g.colCornerY) * H / g.cols;
  const double pc = a * a + b * b;
  a = (g.originX - g.rowCornerX) * W / g.rows;
  b = H * (g.originY - g.rowCornerY) / g.rows;
  const double pr = a * a + b * b;
  const double m = pr > pc ? std::sqrt(pc) : std::sqrt(pr);
  const double f = gaps ? 1.4142135623730951 - g.spotRatio : 1 - 0.5 * g.spotRatio;
  const int L = 2 * static_cast<int>(std::trunc(m * f * 0.5));
  const int size = L + 1, half = size / 2;
  int offX = L, offY = L, col = -1, row = 0, cx = 0, cy = 0;
  const int lastCol = gaps ? g.cols : g.cols - 1, lastRow = gaps ? g.rows : g.rows - 1;
  std::vector<LiteralVisit> visits;
  for (;;) {
    if (offX < size - 1) {
      ++offX;
    } else {
      offX = 0;
      if (offY < size - 1) {
        ++offY;
      } else {
        offY = 0;
        if (col < lastCol) {
          ++col;
        } else {
          col = 0;
          if (row >= lastRow) return visits;
          ++row;
        }
        const double c = gaps ? col - 0.5 : col, r = gaps ? row - 0.5 : row;
        cx = static_cast<int>(std::trunc((((1 - c / g.cols) - r / g.rows) * g.originX +
                                          c * g.colCornerX / g.cols + r * g.rowCornerX / g.rows) *
                                         W));
        cy = static_cast<int>(std::trunc((((1 - c / g.cols) - r / g.rows) * g.originY +
                                          c * g.colCornerY / g.cols + r * g.rowCornerY / g.rows) *
                                         H));
      }
    }
    const int dx = offX - half, dy = offY - half;
    const double d = std::sqrt(static_cast<double>(dx * dx + dy * dy)) / half;
    if (d >= 1) continue;
    const int x = cx + offX - half, y = cy + offY - half;
    if (x < 0 || y < 0 || x >= W || y >= H) continue;
    visits.push_back({x, y, col, row, d});
  }
}

}  // namespace wellgrid_reference

#endif  // WELLGRID_REFERENCE_LITERAL_SCOPE_WALK_H
