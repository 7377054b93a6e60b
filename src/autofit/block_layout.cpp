// The blocks of one array placed together.
//
// An arrayer prints every block of a slide with the same pins in one pass,
// so the blocks lie on one lattice at fixed offsets from each other. A
// block alone may be placed ambiguously (its spots are sparse, its outer
// rows dim), but it cannot move alone: moved by a well it is staggered
// against a neighbour, or the gap to one neighbour differs from the gap
// between the next pair. The placements the picture has to tell apart are
// the sets of moves that keep the blocks lined up: the whole array moved
// by whole wells, or one row or column of blocks moved together, which
// changes the gaps between block rows or columns alike. Each set is
// weighed by the evidence all its blocks give up together.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {
namespace {

GridGeometry movedGrid(const GridGeometry& g, int du, int dv) {
  GridGeometry m = g;
  m.origin = g.origin + static_cast<double>(du) * g.colStep + static_cast<double>(dv) * g.rowStep;
  return m;
}

int findRoot(std::vector<int>& parent, int i) {
  while (parent[static_cast<std::size_t>(i)] != i) i = parent[static_cast<std::size_t>(i)];
  return i;
}

void join(std::vector<int>& parent, int a, int b) {
  a = findRoot(parent, a);
  b = findRoot(parent, b);
  if (a != b) parent[static_cast<std::size_t>(std::max(a, b))] = std::min(a, b);
}

// The number of sets of moves over `groups` shared values, each in
// [-reach, reach]; saturates above `cap`.
long countSets(int groups, int reach, long cap) {
  long n = 1;
  for (int k = 0; k < groups && n <= cap; ++k) n *= 2 * reach + 1;
  return n;
}

}  // namespace

bool gridsOverlap(const GridGeometry& a, const GridGeometry& b) {
  const double det = cross(a.colStep, a.rowStep);
  if (!(std::fabs(det) > 0)) return false;
  double c0 = 1e300, c1 = -1e300, r0 = 1e300, r1 = -1e300;
  for (int corner = 0; corner < 4; ++corner) {
    const Vec2 p = b.origin + static_cast<double>(corner % 2 ? b.cols - 1 : 0) * b.colStep +
                   static_cast<double>(corner / 2 ? b.rows - 1 : 0) * b.rowStep;
    const Vec2 d = p - a.origin;
    const double c = cross(d, a.rowStep) / det, r = cross(a.colStep, d) / det;
    c0 = std::min(c0, c);
    c1 = std::max(c1, c);
    r0 = std::min(r0, r);
    r1 = std::max(r1, r);
  }
  // Well centres of the two stay apart by most of a pitch, as windows do.
  const double gap = 0.75;
  const bool apartC = c1 + gap <= 0 || a.cols - 1 + gap <= c0;
  const bool apartR = r1 + gap <= 0 || a.rows - 1 + gap <= r0;
  return !(apartC || apartR);
}

ArrayMoves arrayMoves(const std::vector<GridGeometry>& geos, const std::vector<ShiftTable>& tables) {
  const int n = static_cast<int>(geos.size());
  ArrayMoves out;
  out.cols.assign(geos.size(), 0);
  out.rows.assign(geos.size(), 0);
  out.lead.assign(geos.size(), 1e300);
  out.unknown.assign(geos.size(), 0);
  if (n == 0) return out;
  int reach = tables[0].reach;
  for (const ShiftTable& t : tables) reach = std::min(reach, t.reach);
  // Side by side neighbours keep their rows together (they move by the
  // same rows), neighbours one above the other their columns: a move of
  // one well the other way staggers them. Each pair is asked of the
  // line-up itself.
  std::vector<int> sameRows(geos.size()), sameCols(geos.size());
  std::iota(sameRows.begin(), sameRows.end(), 0);
  std::iota(sameCols.begin(), sameCols.end(), 0);
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) {
      const GridGeometry& g = geos[static_cast<std::size_t>(i)];
      const GridGeometry& h = geos[static_cast<std::size_t>(j)];
      const std::vector<bool> down = misalignedGrids({g, movedGrid(h, 0, 1)});
      const std::vector<bool> along = misalignedGrids({g, movedGrid(h, 1, 0)});
      if (down[0]) join(sameRows, i, j);
      if (along[0]) join(sameCols, i, j);
    }
  std::vector<int> rowGroup(geos.size()), colGroup(geos.size());
  int rowGroups = 0, colGroups = 0;
  for (int i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    rowGroup[k] = findRoot(sameRows, i) == i ? rowGroups++ : -1;
    colGroup[k] = findRoot(sameCols, i) == i ? colGroups++ : -1;
  }
  for (int i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    rowGroup[k] = rowGroup[static_cast<std::size_t>(findRoot(sameRows, i))];
    colGroup[k] = colGroup[static_cast<std::size_t>(findRoot(sameCols, i))];
  }
  // Blocks that share few rows and columns leave many sets: the reach
  // shrinks until they stay few enough to weigh each.
  const long cap = 20000;
  while (reach > 1 && countSets(rowGroups + colGroups, reach, cap) > cap) --reach;
  const long sets = countSets(rowGroups + colGroups, reach, cap);
  if (sets > cap) return out;
  const int side = 2 * reach + 1;
  std::vector<int> value(static_cast<std::size_t>(rowGroups + colGroups));
  std::vector<GridGeometry> moved(geos.size());
  double best = 0;
  for (long code = 0; code < sets; ++code) {
    long rest = code;
    for (int& v : value) {
      v = static_cast<int>(rest % side) - reach;
      rest /= side;
    }
    double cost = 0;
    bool any = false;
    for (int i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      const int du = value[static_cast<std::size_t>(rowGroups + colGroup[k])];
      const int dv = value[static_cast<std::size_t>(rowGroup[k])];
      if (du != 0 || dv != 0) any = true;
      cost += tables[k].at(du, dv);
      moved[k] = movedGrid(geos[k], du, dv);
    }
    if (!any) continue;
    const std::vector<bool> off = misalignedGrids(moved);
    if (std::find(off.begin(), off.end(), true) != off.end()) continue;
    bool clash = false;
    for (int i = 0; i < n && !clash; ++i)
      for (int j = i + 1; j < n && !clash; ++j)
        clash = gridsOverlap(moved[static_cast<std::size_t>(i)], moved[static_cast<std::size_t>(j)]);
    if (clash) continue;
    bool unknown = false;
    for (int i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      unknown = unknown || tables[k].unknownAt(value[static_cast<std::size_t>(rowGroups + colGroup[k])],
                                               value[static_cast<std::size_t>(rowGroup[k])]);
    }
    for (int i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i);
      const int du = value[static_cast<std::size_t>(rowGroups + colGroup[k])];
      const int dv = value[static_cast<std::size_t>(rowGroup[k])];
      if (du == 0 && dv == 0) continue;
      out.lead[k] = std::min(out.lead[k], cost);
      if (std::abs(du) <= 1 && std::abs(dv) <= 1 && unknown && cost < 1.0) out.unknown[k] = 1;
    }
    if (cost < best) {
      best = cost;
      out.cost = cost;
      for (int i = 0; i < n; ++i) {
        const std::size_t k = static_cast<std::size_t>(i);
        out.cols[k] = value[static_cast<std::size_t>(rowGroups + colGroup[k])];
        out.rows[k] = value[static_cast<std::size_t>(rowGroup[k])];
      }
    }
  }
  return out;
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
