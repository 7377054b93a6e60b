// The wells' rims over a grid and just beyond it.
//
// A grid placed on isolated spots among clutter (a deck, colour charts,
// moulded numbers) is not settled by the spot evidence: pale liquid makes
// faint spots whose centroids scatter with the meniscus and the colour,
// and the clutter outscores them. The wells' rims settle it. Every well of
// a plate, full or clear, shows its wall as a circle of one radius round
// its centre; the plastic between four wells and the plate's margin do
// not, nor do a chart's squares (a ring inside a square meets its edges
// only at the corners) or the lines of a deck. So on the plate's grid
// every row and column of wells is ringed alike and the row or column
// just beyond each side is not; a grid one well off has a line of its own
// on the margin and a ringed line beyond the opposite side, a grid on
// another lattice has most of its points unringed.
#include <algorithm>
#include <cmath>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {
namespace {

// The rim radii tried, lattice steps (as for the rim evidence).
constexpr double kRadii[] = {0.30, 0.32, 0.34, 0.36, 0.38, 0.40, 0.42, 0.44, 0.46};

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  const std::size_t k = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

}  // namespace

RingExtent ringExtent(const Picture& pic, const GridGeometry& g, bool oneSign) {
  RingExtent out;
  const int rows = g.rows, cols = g.cols, n = rows * cols;
  // Plates of more than 384 wells are not looked at: their wells are too
  // small for a rim to be seen all round, and each ring costs a search.
  if (n < 4 || n > 384) return out;
  const double pitch = std::min(length(g.colStep), length(g.rowStep));
  auto at = [&](double c, double r) { return g.origin + c * g.colStep + r * g.rowStep; };
  // The radius at which the rings at the grid's points are strongest together.
  constexpr int nr = static_cast<int>(sizeof kRadii / sizeof kRadii[0]);
  std::vector<double> sums(nr, 0.0);
  parallelFor(nr, [&](int r) {
    double sum = 0;
    for (int k = 0; k < n; ++k) {
      double v = 0;
      if (ringScore(pic, at(k % cols, k / cols), g.colStep, g.rowStep, kRadii[r], &v, oneSign)) sum += v;
    }
    sums[static_cast<std::size_t>(r)] = sum;
  });
  int best = 0;
  for (int r = 1; r < nr; ++r)
    if (sums[static_cast<std::size_t>(r)] > sums[static_cast<std::size_t>(best)]) best = r;
  out.radius = kRadii[best];
  // The points measured: the grid's wells, then the lines just beyond its
  // four sides (column -1, column cols, row -1, row rows), then the points
  // between four wells. Each ring is centred within 0.15 step of its point.
  struct Point {
    double c, r;
  };
  std::vector<Point> points;
  for (int k = 0; k < n; ++k)
    points.push_back({static_cast<double>(k % cols), static_cast<double>(k / cols)});
  const std::size_t beyond0 = points.size();
  for (int r = 0; r < rows; ++r) points.push_back({-1.0, static_cast<double>(r)});
  for (int r = 0; r < rows; ++r) points.push_back({static_cast<double>(cols), static_cast<double>(r)});
  for (int c = 0; c < cols; ++c) points.push_back({static_cast<double>(c), -1.0});
  for (int c = 0; c < cols; ++c) points.push_back({static_cast<double>(c), static_cast<double>(rows)});
  const std::size_t between0 = points.size();
  for (int r = 0; r + 1 < rows; ++r)
    for (int c = 0; c + 1 < cols; ++c) points.push_back({c + 0.5, r + 0.5});
  const int m = static_cast<int>(points.size());
  std::vector<double> score(static_cast<std::size_t>(m), 0.0);
  std::vector<unsigned char> seen(static_cast<std::size_t>(m), 0);
  std::vector<Vec2> centre(static_cast<std::size_t>(m));
  parallelFor(m, [&](int i) {
    const Point& p = points[static_cast<std::size_t>(i)];
    // The best ring on a grid of centres 0.025 step apart within 0.15.
    double s = -1e300;
    Vec2 c = at(p.c, p.r);
    const Vec2 base = c;
    for (int b = -6; b <= 6; ++b)
      for (int a = -6; a <= 6; ++a) {
        double v = 0;
        const Vec2 q = base + (0.025 * a) * g.colStep + (0.025 * b) * g.rowStep;
        if (ringScore(pic, q, g.colStep, g.rowStep, out.radius, &v, oneSign) && v > s) {
          s = v;
          c = q;
        }
      }
    centre[static_cast<std::size_t>(i)] = c;
    if (s > -1e300) {
      score[static_cast<std::size_t>(i)] = s;
      seen[static_cast<std::size_t>(i)] = 1;
    }
  });
  std::vector<double> own, between;
  for (int k = 0; k < n; ++k)
    if (seen[static_cast<std::size_t>(k)]) own.push_back(score[static_cast<std::size_t>(k)]);
  for (std::size_t i = between0; i < points.size(); ++i)
    if (seen[i]) between.push_back(score[i]);
  if (2 * static_cast<int>(own.size()) < n) return out;
  out.typical = medianOf(own);
  if (!(out.typical > 0)) return out;
  out.between = medianOf(between) / out.typical;
  // A well is ringed when its ring stands above the rings between the
  // wells by half the lead of a typical well's.
  const double ringedAbove = out.typical * (out.between + 0.5 * (1 - out.between));
  int ringed = 0, near = 0;
  for (int k = 0; k < n; ++k) {
    if (!seen[static_cast<std::size_t>(k)] || !(score[static_cast<std::size_t>(k)] >= ringedAbove)) continue;
    ++ringed;
    if (length(centre[static_cast<std::size_t>(k)] - at(k % cols, k / cols)) <= 0.1 * pitch) ++near;
  }
  out.ringed = static_cast<double>(ringed) / n;
  out.onGrid = ringed > 0 ? static_cast<double>(near) / ringed : 0.0;
  // The grid of the ringed wells' own centres (an affine fit, the rings
  // farther than 0.15 pitch from it weighed down to nothing), and how far
  // it lies from the grid at the grid's farthest well: a single ring is
  // pulled by a highlight or the meniscus, the grid through all of them
  // is not.
  {
    std::vector<double> w(static_cast<std::size_t>(n), 0.0), cc(static_cast<std::size_t>(n)),
        rr(static_cast<std::size_t>(n)), mx(static_cast<std::size_t>(n)), my(static_cast<std::size_t>(n));
    for (int k = 0; k < n; ++k) {
      const std::size_t q = static_cast<std::size_t>(k);
      cc[q] = k % cols;
      rr[q] = k / cols;
      mx[q] = centre[q].x;
      my[q] = centre[q].y;
      w[q] = seen[q] && score[q] >= ringedAbove ? 1.0 : 0.0;
    }
    GridGeometry fit = g;
    bool solved = true;
    for (int round = 0; round < 3 && solved; ++round) {
      std::vector<double> tw = w;
      if (round > 0)
        for (int k = 0; k < n; ++k) {
          const std::size_t q = static_cast<std::size_t>(k);
          const double e =
              length(centre[q] - (fit.origin + cc[q] * fit.colStep + rr[q] * fit.rowStep)) / (0.15 * pitch);
          tw[q] *= e < 1 ? (1 - e * e) * (1 - e * e) : 0.0;
        }
      double px[3], py[3];
      solved = solveAffine(tw, cc, rr, mx, px) && solveAffine(tw, cc, rr, my, py);
      if (!solved) break;
      fit.origin = {px[0], py[0]};
      fit.colStep = {px[1], py[1]};
      fit.rowStep = {px[2], py[2]};
    }
    out.rimGridOff = 1e300;
    if (solved) {
      out.rimGridOff = 0;
      for (int corner = 0; corner < 4; ++corner) {
        const double c = corner % 2 ? cols - 1 : 0, r = corner / 2 ? rows - 1 : 0;
        const Vec2 a = g.origin + c * g.colStep + r * g.rowStep,
                   b = fit.origin + c * fit.colStep + r * fit.rowStep;
        out.rimGridOff = std::max(out.rimGridOff, length(a - b) / pitch);
      }
    }
  }
  // Mean ring per line, over the points the picture shows; -1e300 where
  // it shows fewer than half of them. A well not shown counts as nothing
  // in the grid's own lines (no lead can be seen there).
  auto lineMean = [&](std::size_t first, int count, std::size_t stride, bool overShown) {
    double sum = 0;
    int shown = 0;
    for (int i = 0; i < count; ++i) {
      const std::size_t q = first + static_cast<std::size_t>(i) * stride;
      if (!seen[q]) continue;
      sum += score[q];
      ++shown;
    }
    return 2 * shown >= count ? sum / (overShown ? shown : count) / out.typical : -1e300;
  };
  out.weakestLine = 1e300;
  for (int r = 0; r < rows; ++r)
    out.weakestLine = std::min(out.weakestLine, lineMean(static_cast<std::size_t>(r) * cols, cols, 1, false));
  for (int c = 0; c < cols; ++c)
    out.weakestLine = std::min(
        out.weakestLine, lineMean(static_cast<std::size_t>(c), rows, static_cast<std::size_t>(cols), false));
  // Side 0 left (column -1), 1 right (column cols), 2 row -1, 3 row rows;
  // the grid's own edge line on each side, and the line beyond it.
  const std::size_t firsts[4] = {
      beyond0, beyond0 + static_cast<std::size_t>(rows), beyond0 + 2 * static_cast<std::size_t>(rows),
      beyond0 + 2 * static_cast<std::size_t>(rows) + static_cast<std::size_t>(cols)};
  double edge[4], past[4];
  edge[0] = lineMean(0, rows, static_cast<std::size_t>(cols), false);
  edge[1] = lineMean(static_cast<std::size_t>(cols - 1), rows, static_cast<std::size_t>(cols), false);
  edge[2] = lineMean(0, cols, 1, false);
  edge[3] = lineMean(static_cast<std::size_t>(rows - 1) * cols, cols, 1, false);
  out.allBeyondShown = true;
  out.strongestBeyond = -1e300;
  out.shiftLead = 1e300;
  for (int side = 0; side < 4; ++side) {
    past[side] = lineMean(firsts[side], side < 2 ? rows : cols, 1, true);
    if (past[side] <= -1e300) out.allBeyondShown = false;
    out.strongestBeyond = std::max(out.strongestBeyond, past[side]);
  }
  // Moved one well toward a side, the grid gives up its edge line on the
  // other side for the line beyond.
  double gain = 0;
  for (int side = 0; side < 4; ++side) {
    out.shiftLead = std::min(out.shiftLead, edge[side ^ 1] - past[side]);
    if (past[side] - edge[side ^ 1] > gain) {
      gain = past[side] - edge[side ^ 1];
      out.toward = side;
    }
  }
  out.shown = true;
  return out;
}

bool ringsOnWells(const RingExtent& e) {
  // The plastic's ring is taken as no less than nothing: where the plate
  // shows no rims (spots on a flat ground), the rings between the wells
  // are noise about zero.
  const double plastic = std::max(0.0, e.between);
  return e.shown && e.between < 0.5 && e.weakestLine > plastic && e.rimGridOff <= 0.1;
}

bool ringsSettle(const RingExtent& e) {
  // The rings must stand at the wells rather than between them (twice as
  // strong there), every line of the grid must be ringed above the
  // plastic between its wells, no line just beyond the grid may read as a
  // line of wells (nearer a typical well's ring than the plastic's), and
  // each move by one well must give up more ring than the plastic shows:
  // the line taken on is bare, the line given up is the plate's. The
  // rims' own grid must lie within the finder's tolerance of a tenth of a
  // pitch.
  const double plastic = std::max(0.0, e.between);
  return ringsOnWells(e) && e.allBeyondShown && e.strongestBeyond < plastic + 0.5 * (1 - plastic) &&
         e.shiftLead > plastic;
}

bool rimsStandOffWells(const RingExtent& e) {
  // A ringed well is one whose ring stands clearly above the plastic's,
  // searched within 0.15 step of its point; on the plate's grid nearly
  // every such ring is centred within the finder's tolerance of its well
  // (a highlight or the meniscus pulls a few). Where most of them are
  // not, and the grid through the rings' own centres lies off the grid
  // too, the rings are the plate's wells seen from a grid that crosses
  // them, not rings of the grid's own wells. A plate without rims shows
  // no rings above the plastic at most wells, and is not judged.
  return e.shown && e.ringed >= 0.5 && e.onGrid < 0.5 && e.rimGridOff > 0.1;
}

void distrustGridsOffRims(const Picture& pic, FitResult* result) {
  for (std::size_t i = 0; i < result->grids.size(); ++i) {
    GridQuality& q = result->quality[i];
    if (!q.trusted) continue;
    const GridGeometry g =
        toReducedPixels(fromRecord(result->grids[i], pic.fullWidth, pic.fullHeight), pic.scale);
    if (!rimsStandOffWells(ringExtent(pic, g, false))) continue;
    q.trusted = false;
    q.verdict =
        "the plate's well rims stand apart from the grid's wells (give the centre of one well (A1) as a "
        "hint, check the format, check the overlay)";
  }
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
