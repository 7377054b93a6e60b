// The grid's steps against the picture's own repeat. A grid is fitted
// through the spots' centroids, and those move wherever a spot's
// surroundings differ round it: out of focus, the dark crescent of wall
// on one side of a well bleeds into its disc and pulls the centroid to the
// other, by more on the outer wells, and the grid's steps come out short
// with the spots still lying on it. A blur the same in every direction
// does not move where the picture repeats itself, though: the picture
// shifted by whole wells along a step still matches itself best at the
// plate's own step, measured over many wells at once.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {
namespace {

// The sum of the three channels at (x, y), bilinear; false outside.
bool grey(const Picture& pic, double x, double y, double* out) {
  if (!(x >= 0 && y >= 0 && x <= pic.width - 1 && y <= pic.height - 1)) return false;
  const int x0 = std::min(pic.width - 2, static_cast<int>(x)),
            y0 = std::min(pic.height - 2, static_cast<int>(y));
  if (x0 < 0 || y0 < 0) return false;
  const double fx = x - x0, fy = y - y0;
  double v = 0;
  for (int k = 0; k < 3; ++k) {
    const double a = *pic.pixel(x0, y0, k), b = *pic.pixel(x0 + 1, y0, k);
    const double c = *pic.pixel(x0, y0 + 1, k), d = *pic.pixel(x0 + 1, y0 + 1, k);
    v += (1 - fy) * ((1 - fx) * a + fx * b) + fy * ((1 - fx) * c + fx * d);
  }
  *out = v;
  return true;
}

// Relative error of one step: the picture over the grid compared with
// itself shifted by k (1 + e) steps, k half the wells along the step, for
// e within +-6 % (less for long steps, see below); the e of the best match, refined by a parabola. False
// when the picture shows no clear best match inside that range.
bool stepError(const Picture& pic, const GridGeometry& g, bool alongCols, double* error) {
  const int n = alongCols ? g.cols : g.rows, m = alongCols ? g.rows : g.cols;
  const int k = std::max(1, n / 2);
  if (n < 2 || m < 1) return false;
  const Vec2 step = alongCols ? g.colStep : g.rowStep, other = alongCols ? g.rowStep : g.colStep;
  const double pitch = std::min(length(g.colStep), length(g.rowStep));
  if (!(pitch >= 4)) return false;
  // Samples a sixteenth of a pitch apart over the wells that stay on the
  // grid when shifted by k wells, at most 96 a well.
  const int per = 16;
  std::vector<Vec2> at;
  std::vector<double> base;
  for (int i = 0; i < (n - k) * per; ++i)
    for (int j = 0; j < m * per; ++j) {
      const double u = -0.5 + (i + 0.5) / per, w = -0.5 + (j + 0.5) / per;
      const Vec2 p = g.origin + u * step + w * other;
      double v;
      if (!grey(pic, p.x, p.y, &v)) continue;
      at.push_back(p);
      base.push_back(v);
    }
  if (at.size() < 64) return false;
  // Within half a well at the far end of the shift, the match by one well
  // more or less stays out of the range.
  const int steps = 33;
  const double span = std::min(0.06, 0.5 / k);
  std::vector<double> score(steps, -2.0);
  for (int s = 0; s < steps; ++s) {
    const double e = -span + 2 * span * s / (steps - 1);
    const Vec2 shift = (k * (1 + e)) * step;
    double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, count = 0;
    for (std::size_t q = 0; q < at.size(); ++q) {
      double v;
      if (!grey(pic, at[q].x + shift.x, at[q].y + shift.y, &v)) continue;
      const double b = base[q];
      sx += b;
      sy += v;
      sxx += b * b;
      syy += v * v;
      sxy += b * v;
      count += 1;
    }
    if (count < 64) continue;
    const double cxx = sxx - sx * sx / count, cyy = syy - sy * sy / count, cxy = sxy - sx * sy / count;
    if (cxx > 0 && cyy > 0) score[s] = cxy / std::sqrt(cxx * cyy);
  }
  const int best = static_cast<int>(std::max_element(score.begin(), score.end()) - score.begin());
  if (best == 0 || best == steps - 1 || score[best] < 0.3) return false;
  // The match must stand out over the range: a picture that repeats too
  // weakly over the grid (or not at all) says nothing of its steps.
  const double low = *std::min_element(score.begin(), score.end());
  if (score[best] - low < 0.1) return false;
  const double l = score[best - 1], c = score[best], r = score[best + 1];
  const double curve = l - 2 * c + r;
  const double d = curve < 0 ? std::max(-0.5, std::min(0.5, 0.5 * (l - r) / curve)) : 0.0;
  *error = -span + 2 * span * (best + d) / (steps - 1);
  return true;
}

}  // namespace

double stepRepeatOffset(const Picture& pic, const GridGeometry& g) {
  const double pitch = std::min(length(g.colStep), length(g.rowStep));
  double worst = 0;
  for (const bool alongCols : {true, false}) {
    double e;
    if (!stepError(pic, g, alongCols, &e)) continue;
    const int n = alongCols ? g.cols : g.rows;
    const double len = length(alongCols ? g.colStep : g.rowStep);
    // The end wells, half the plate from its centre, move by this much.
    worst = std::max(worst, 0.5 * (n - 1) * std::fabs(e) * len / pitch);
  }
  if (std::getenv("WELLGRID_DEBUG_REPEAT")) std::fprintf(stderr, "step repeat offset %.4f\n", worst);
  return worst;
}

void distrustStepsOffRepeat(const Picture& pic, FitResult* result) {
  for (std::size_t i = 0; i < result->grids.size(); ++i) {
    GridQuality& q = result->quality[i];
    if (!q.trusted) continue;
    const GridGeometry g =
        toReducedPixels(fromRecord(result->grids[i], pic.fullWidth, pic.fullHeight), pic.scale);
    // The picture of deep wells repeats on their rims and their bottoms at
    // once, which lie apart by parallax: on the plates measured the two
    // put the end wells up to about 0.05 pitch apart on right grids, so
    // only a grid farther than that from the repeat stands out.
    if (!(stepRepeatOffset(pic, g) > 0.07)) continue;
    q.trusted = false;
    q.verdict =
        "the grid's steps differ from the picture's own repeat (the spots' centres moved, as in a picture "
        "out of focus: check the overlay)";
  }
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
