// Robust refinement of a grid: the centroid of every spot, then a weighted
// affine fit of origin and the two steps in which absent spots and outliers
// lose their weight.
#include <algorithm>
#include <cmath>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {
namespace {

double colourDistance(const double* a, const double* b) {
  const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return std::sqrt((d0 * d0 + d1 * d1) + d2 * d2);
}

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const std::size_t k = static_cast<std::size_t>(q * (v.size() - 1));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

struct SpotMeasure {
  Vec2 centre;          // measured centroid
  double contrast = 0;  // colour distance of the spot's core from its gaps
  double noise = 0;     // spread of the gap colours around it
  double diameter = 0;  // equivalent diameter of the part that differs from the gaps, pixels
  bool measured = false;
  // The well's place lies at or past the picture's edge: the centroid of
  // the part shown says nothing of where the well lies (kept out of fits).
  bool cut = false;
};

// Mean colour of the four diagonal gaps around a well and their spread.
bool gapColour(const Picture& pic, Vec2 p, Vec2 a, Vec2 b, int half, double* gap, double* spread) {
  double c[4][3];
  int n = 0;
  const Vec2 d[4] = {0.5 * (a + b), 0.5 * (a - b), 0.5 * (b - a), -0.5 * (a + b)};
  for (int k = 0; k < 4; ++k) {
    const Vec2 q = p + d[k];
    if (pic.boxMean(q.x, q.y, half, c[n])) ++n;
  }
  if (n == 0) return false;
  for (int m = 0; m < 3; ++m) {
    double s = 0;
    for (int k = 0; k < n; ++k) s += c[k][m];
    gap[m] = s / n;
  }
  double s = 0;
  for (int k = 0; k < n; ++k) {
    const double e = colourDistance(c[k], gap);
    s += e * e;
  }
  *spread = std::sqrt(s / n);
  return true;
}

// The centroid of the pixels that differ from the gap colour by more than
// 0.3 of the disc's strong differences, weighted by how much more and by a
// taper towards the rim, moved to its own result three times.
SpotMeasure measureSpot(const Picture& pic, Vec2 guess, Vec2 a, Vec2 b, double radius, int half,
                        bool symmetric) {
  SpotMeasure m;
  // A grid that wandered far off the picture measures nothing there (and
  // keeps pixel indices inside the range of int).
  const double reach = 2.0 * (pic.width + pic.height);
  if (!(std::fabs(guess.x) < reach && std::fabs(guess.y) < reach && radius < reach)) return m;
  double gap[3];
  if (!gapColour(pic, guess, a, b, half, gap, &m.noise)) return m;
  Vec2 centre = guess;
  // A well whose centre lies at or past the picture's edge shows only the
  // inner part of its spot, whose centroid lies well inside the picture
  // (by up to a third of a pitch for a row of wells cut through): it is
  // marked cut and left out of the grid's fit (its centroid is still
  // measured, and counts for or against the grid as any spot's does).
  // Only the grid's own place for the well decides this: a centroid that
  // wanders to the edge from a well inside the picture is a miss.
  const double edge = std::min(std::min(guess.x + 0.5, pic.width - 0.5 - guess.x),
                               std::min(guess.y + 0.5, pic.height - 0.5 - guess.y));
  m.cut = edge < 0.25 * radius;
  std::vector<double> d;
  std::vector<int> px, py;
  const double r2 = radius * radius;
  for (int step = 0; step < 3; ++step) {
    d.clear();
    px.clear();
    py.clear();
    const int x0 = std::max(0, static_cast<int>(std::floor(centre.x - radius)));
    const int x1 = std::min(pic.width - 1, static_cast<int>(std::ceil(centre.x + radius)));
    const int y0 = std::max(0, static_cast<int>(std::floor(centre.y - radius)));
    const int y1 = std::min(pic.height - 1, static_cast<int>(std::ceil(centre.y + radius)));
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const double dx = x - centre.x, dy = y - centre.y;
        if (dx * dx + dy * dy >= r2) continue;
        const double c[3] = {*pic.pixel(x, y, 0), *pic.pixel(x, y, 1), *pic.pixel(x, y, 2)};
        d.push_back(colourDistance(c, gap));
        px.push_back(x);
        py.push_back(y);
      }
    if (d.size() < 5) return m;
    const double strong = quantile(d, 0.9);
    // A low threshold keeps the faint rim of a colony or an empty well in
    // its centroid; measured on the real plates, 0.3 of the strong
    // differences places the centres best.
    const double threshold = 0.3 * strong;
    double sw = 0, sx = 0, sy = 0;
    int above = 0;
    for (std::size_t k = 0; k < d.size(); ++k) {
      if (d[k] <= threshold) continue;
      ++above;
      const double dx = px[k] - centre.x, dy = py[k] - centre.y;
      const double w = (d[k] - threshold) * (1.0 - (dx * dx + dy * dy) / r2);
      sw += w;
      sx += w * px[k];
      sy += w * py[k];
    }
    if (!(sw > 0)) return m;
    centre = {sx / sw, sy / sw};
    m.diameter = 2.0 * std::sqrt(above / 3.141592653589793);
  }
  double core[3];
  if (!pic.boxMean(centre.x, centre.y, half, core)) return m;
  // A stain gradient or a crescent of wall pulls the centroid, not the
  // centre of symmetry.
  m.centre = symmetric ? symmetricCentre(pic, guess, a, b, 0.3) : centre;
  m.contrast = colourDistance(core, gap);
  m.measured = true;
  return m;
}

}  // namespace

bool solveAffine(const std::vector<double>& w, const std::vector<double>& c, const std::vector<double>& r,
                 const std::vector<double>& value, double* p) {
  double m[3][4] = {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}};
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (!(w[k] > 0)) continue;
    const double f[3] = {1.0, c[k], r[k]};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += w[k] * f[i] * f[j];
      m[i][3] += w[k] * f[i] * value[k];
    }
  }
  for (int i = 0; i < 3; ++i) {
    int pivot = i;
    for (int k = i + 1; k < 3; ++k)
      if (std::fabs(m[k][i]) > std::fabs(m[pivot][i])) pivot = k;
    if (!(std::fabs(m[pivot][i]) > 1e-12)) return false;
    for (int j = 0; j < 4; ++j) std::swap(m[i][j], m[pivot][j]);
    for (int k = 0; k < 3; ++k) {
      if (k == i) continue;
      const double f = m[k][i] / m[i][i];
      for (int j = i; j < 4; ++j) m[k][j] -= f * m[i][j];
    }
  }
  for (int i = 0; i < 3; ++i) p[i] = m[i][3] / m[i][i];
  return true;
}

GridGeometry windowGeometry(const Evidence& ev, const Window& w, const PlateFormat& f,
                            const GridGeometry* reference) {
  GridGeometry g;
  g.rows = f.rows;
  g.cols = f.cols;
  const Vec2 colAxis = w.colsAlongA1 ? ev.a1 : ev.a2;
  const Vec2 rowAxis = w.colsAlongA1 ? ev.a2 : ev.a1;
  // Columns grow to the right as seen; a plate whose columns run up and down
  // is turned a quarter turn clockwise, so they grow downward as seen, which
  // is decreasing file y.
  const bool landscape = std::fabs(colAxis.x) * length(rowAxis) >= std::fabs(rowAxis.x) * length(colAxis);
  double colSign = landscape ? (colAxis.x >= 0 ? 1.0 : -1.0) : (colAxis.y <= 0 ? 1.0 : -1.0);
  if (reference) colSign = dot(colAxis, reference->colStep) >= 0 ? 1.0 : -1.0;
  g.colStep = colSign * colAxis;
  // Row index grows towards row A; with the labels' letter order that keeps
  // the plate unmirrored: colStep turned a quarter turn counter-clockwise in
  // file coordinates.
  double rowSign = cross(g.colStep, rowAxis) > 0 ? 1.0 : -1.0;
  if (reference) rowSign = dot(rowAxis, reference->rowStep) >= 0 ? 1.0 : -1.0;
  g.rowStep = rowSign * rowAxis;
  const Vec2 first = w.u0() * ev.a1 + w.v0() * ev.a2;
  Vec2 origin = first;
  if (colSign < 0) origin = origin + static_cast<double>(f.cols - 1) * colAxis;
  if (rowSign < 0) origin = origin + static_cast<double>(f.rows - 1) * rowAxis;
  g.origin = origin;
  return g;
}

bool solveSmall(int n, std::vector<double> m, std::vector<double> b, double* x) {
  for (int k = 0; k < n; ++k) {
    int pivot = k;
    for (int i = k + 1; i < n; ++i)
      if (std::fabs(m[i * n + k]) > std::fabs(m[pivot * n + k])) pivot = i;
    if (!(std::fabs(m[pivot * n + k]) > 1e-12)) return false;
    if (pivot != k) {
      for (int j = 0; j < n; ++j) std::swap(m[k * n + j], m[pivot * n + j]);
      std::swap(b[k], b[pivot]);
    }
    for (int i = k + 1; i < n; ++i) {
      const double f = m[i * n + k] / m[k * n + k];
      for (int j = k; j < n; ++j) m[i * n + j] -= f * m[k * n + j];
      b[i] -= f * b[k];
    }
  }
  for (int k = n - 1; k >= 0; --k) {
    double s = b[k];
    for (int j = k + 1; j < n; ++j) s -= m[k * n + j] * x[j];
    x[k] = s / m[k * n + k];
  }
  return true;
}

namespace {

// A plate seen at a slant bends its rows and columns away from any affine
// grid: to first order the well centres follow a quadratic in the column
// and row index. The spot centres are fitted so (weighted as the grid's own
// fit), and a well counts as bent where that smooth fit lies more than 0.1
// pitch from the grid by more than twice its own uncertainty (the spots'
// scatter about it, carried through the fit): such a well is off the grid
// whatever the affine grid does, as the finder is judged by 0.1 pitch.
double bentShare(const GridGeometry& g, const std::vector<double>& weight, const std::vector<double>& cc,
                 const std::vector<double>& rr, const std::vector<Vec2>& centre) {
  const int n = g.rows * g.cols;
  if (g.rows < 3 || g.cols < 3) return 0;
  const double pitch = std::min(length(g.colStep), length(g.rowStep));
  const double hc = 0.5 * (g.cols - 1), hr = 0.5 * (g.rows - 1);
  auto terms = [&](int k, double* f) {
    const double c = (cc[k] - hc) / hc, r = (rr[k] - hr) / hr;
    f[0] = 1;
    f[1] = c;
    f[2] = r;
    f[3] = c * c;
    f[4] = c * r;
    f[5] = r * r;
  };
  std::vector<double> normal(36, 0.0), bx(6, 0.0), by(6, 0.0);
  double sw = 0;
  int used = 0;
  for (int k = 0; k < n; ++k) {
    if (!(weight[k] > 0)) continue;
    double f[6];
    terms(k, f);
    for (int i = 0; i < 6; ++i) {
      for (int j = 0; j < 6; ++j) normal[i * 6 + j] += weight[k] * f[i] * f[j];
      bx[i] += weight[k] * f[i] * centre[k].x;
      by[i] += weight[k] * f[i] * centre[k].y;
    }
    sw += weight[k];
    ++used;
  }
  if (used < 12) return 0;
  double qx[6], qy[6];
  if (!solveSmall(6, normal, bx, qx) || !solveSmall(6, normal, by, qy)) return 0;
  double se = 0;
  for (int k = 0; k < n; ++k) {
    if (!(weight[k] > 0)) continue;
    double f[6], x = 0, y = 0;
    terms(k, f);
    for (int i = 0; i < 6; ++i) {
      x += qx[i] * f[i];
      y += qy[i] * f[i];
    }
    const double dx = centre[k].x - x, dy = centre[k].y - y;
    se += weight[k] * (dx * dx + dy * dy);
  }
  // Scatter per coordinate, the weights taken as counts of spots.
  const double variance = se / (2.0 * std::max(1.0, sw - 6.0));
  int bent = 0;
  for (int k = 0; k < n; ++k) {
    double f[6], x = 0, y = 0;
    terms(k, f);
    for (int i = 0; i < 6; ++i) {
      x += qx[i] * f[i];
      y += qy[i] * f[i];
    }
    // f' N^-1 f, the fit's variance at this well in units of the scatter.
    std::vector<double> e(6, 0.0);
    double z[6];
    for (int i = 0; i < 6; ++i) e[i] = f[i];
    if (!solveSmall(6, normal, e, z)) return 0;
    double lever = 0;
    for (int i = 0; i < 6; ++i) lever += f[i] * z[i];
    const Vec2 at = g.origin + cc[k] * g.colStep + rr[k] * g.rowStep;
    const double off = length(Vec2{x, y} - at);
    if (off - 2.0 * std::sqrt(2.0 * variance * lever) > 0.1 * pitch) ++bent;
  }
  return static_cast<double>(bent) / n;
}

}  // namespace

// A grid is an affine fit through the spot centres, so each well's place
// is known as surely as the spots pin it: where the spots hold only a few
// rows or columns (the rest cut off by the picture's edge, or empty), a
// small error of the steps grows with the distance from them. The wells'
// places are fitted again with the same weights, and a well counts as
// loose where twice the fit's uncertainty there (the spots' scatter about
// it carried through the fit) passes 0.1 pitch: the evidence cannot
// promise that well within the finder's bound.
double looseShare(const GridGeometry& g, const std::vector<double>& weight, const std::vector<double>& cc,
                  const std::vector<double>& rr, const std::vector<Vec2>& centre, double floor) {
  const int n = g.rows * g.cols;
  if (n < 2) return 0;
  const double pitch = std::min(length(g.colStep), length(g.rowStep));
  const double hc = 0.5 * (g.cols - 1), hr = 0.5 * (g.rows - 1);
  auto terms = [&](int k, double* f) {
    f[0] = 1;
    f[1] = cc[k] - hc;
    f[2] = rr[k] - hr;
  };
  std::vector<double> normal(9, 0.0), bx(3, 0.0), by(3, 0.0);
  double sw = 0;
  for (int k = 0; k < n; ++k) {
    if (!(weight[k] > 0)) continue;
    double f[3];
    terms(k, f);
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) normal[i * 3 + j] += weight[k] * f[i] * f[j];
      bx[i] += weight[k] * f[i] * centre[k].x;
      by[i] += weight[k] * f[i] * centre[k].y;
    }
    sw += weight[k];
  }
  // No spots to speak of: the grid stands on other evidence (rims,
  // symmetry), judged by its own reasons.
  if (sw < 4.0) return 0;
  double qx[3], qy[3];
  // The spots lie on one line of wells: nothing pins the other step.
  if (!solveSmall(3, normal, bx, qx) || !solveSmall(3, normal, by, qy)) return 1;
  double se = 0;
  for (int k = 0; k < n; ++k) {
    if (!(weight[k] > 0)) continue;
    double f[3];
    terms(k, f);
    const double dx = centre[k].x - (qx[0] + qx[1] * f[1] + qx[2] * f[2]);
    const double dy = centre[k].y - (qy[0] + qy[1] * f[1] + qy[2] * f[2]);
    se += weight[k] * (dx * dx + dy * dy);
  }
  // Scatter per coordinate, the weights taken as counts of spots.
  const double variance = std::max(se / (2.0 * std::max(1.0, sw - 3.0)), (floor * pitch) * (floor * pitch));
  int loose = 0;
  for (int k = 0; k < n; ++k) {
    double f[3];
    terms(k, f);
    std::vector<double> e(f, f + 3);
    double z[3];
    if (!solveSmall(3, normal, e, z)) return 1;
    const double lever = f[0] * z[0] + f[1] * z[1] + f[2] * z[2];
    if (2.0 * std::sqrt(2.0 * variance * lever) > 0.1 * pitch) ++loose;
  }
  return static_cast<double>(loose) / n;
}

void refineGeometry(const Picture& pic, GridGeometry* g, GridQuality* q, bool symmetric) {
  const int n = g->rows * g->cols;
  q->rows = g->rows;
  q->cols = g->cols;
  q->presence.assign(n, 0.0);
  q->offset.assign(n, 1.0);
  std::vector<SpotMeasure> spots(n);
  std::vector<double> weight(n), cc(n), rr(n), mx(n), my(n), presence(n);
  for (int r = 0; r < g->rows; ++r)
    for (int c = 0; c < g->cols; ++c) {
      cc[r * g->cols + c] = c;
      rr[r * g->cols + c] = r;
    }
  const int rounds = 8;
  for (int round = 0; round < rounds; ++round) {
    const double pitch = std::min(length(g->colStep), length(g->rowStep));
    const int half = std::max(1, static_cast<int>(0.12 * pitch + 0.5));
    const double radius = (round < 2 ? 0.45 : 0.42) * pitch;
    const GridGeometry now = *g;
    parallelFor(n, [&](int k) {
      const Vec2 guess = now.origin + cc[k] * now.colStep + rr[k] * now.rowStep;
      spots[k] = measureSpot(pic, guess, now.colStep, now.rowStep, radius, half, symmetric);
    });
    std::vector<double> contrasts, noises;
    for (const SpotMeasure& s : spots)
      if (s.measured) {
        contrasts.push_back(s.contrast);
        noises.push_back(s.noise);
      }
    if (contrasts.size() < 3) break;
    // A spot counts as present when its core stands out from its gaps well
    // beyond the gaps' own spread and by a fair part of a typical spot.
    const double typical = quantile(contrasts, 0.75);
    const double floor = quantile(noises, 0.5);
    const double threshold = std::max(3.0 * floor, 0.25 * typical) + 1e-9;
    const double cutoff = (round < 3 ? 0.35 : 0.3) * pitch;
    for (int k = 0; k < n; ++k) {
      const SpotMeasure& s = spots[k];
      if (!s.measured) {
        presence[k] = 0;
        weight[k] = 0;
        continue;
      }
      const double t = s.contrast / threshold, t2 = t * t;
      presence[k] = (t2 * t2) / (t2 * t2 + 1.0);
      const Vec2 guess = g->origin + cc[k] * g->colStep + rr[k] * g->rowStep;
      const double e = length(s.centre - guess) / cutoff;
      const double tukey = e < 1 ? (1 - e * e) * (1 - e * e) : 0.0;
      // Faint spots locate their centres less surely: below half the
      // contrast of a typical spot the weight falls with the squared
      // contrast (the inverse of the centroid's variance).
      const double sure = std::min(1.0, (2 * s.contrast / typical) * (2 * s.contrast / typical));
      weight[k] = s.cut ? 0.0 : presence[k] * tukey * sure;
      mx[k] = s.centre.x;
      my[k] = s.centre.y;
    }
    double px[3], py[3];
    if (!solveAffine(weight, cc, rr, mx, px) || !solveAffine(weight, cc, rr, my, py)) break;
    const GridGeometry before = *g;
    g->origin = {px[0], py[0]};
    g->colStep = {px[1], py[1]};
    g->rowStep = {px[2], py[2]};
    const double moved =
        std::max(length(g->origin - before.origin),
                 std::max(length(static_cast<double>(g->cols) * (g->colStep - before.colStep)),
                          length(static_cast<double>(g->rows) * (g->rowStep - before.rowStep))));
    if (round >= 3 && moved < 1e-3) break;
  }
  // Final measures against the final grid.
  const double pitch = std::min(length(g->colStep), length(g->rowStep));
  double sw = 0, se = 0, sp = 0;
  std::vector<double> diameters;
  for (int k = 0; k < n; ++k) {
    q->presence[k] = presence[k];
    sp += presence[k];
    if (!spots[k].measured) continue;
    const Vec2 guess = g->origin + cc[k] * g->colStep + rr[k] * g->rowStep;
    const double off = length(spots[k].centre - guess) / pitch;
    q->offset[k] = off;
    const double e = off / 0.3, tukey = e < 1 ? (1 - e * e) * (1 - e * e) : 0.0;
    sw += presence[k] * tukey;
    se += presence[k] * tukey * off * off;
    if (presence[k] > 0.5) diameters.push_back(spots[k].diameter / pitch);
  }
  {
    std::vector<double> w(n, 0.0);
    std::vector<Vec2> centre(n);
    for (int k = 0; k < n; ++k) {
      if (!spots[k].measured || spots[k].cut) continue;
      const Vec2 guess = g->origin + cc[k] * g->colStep + rr[k] * g->rowStep;
      const double e = length(spots[k].centre - guess) / (0.3 * pitch);
      w[k] = e < 1 ? presence[k] * (1 - e * e) * (1 - e * e) : 0.0;
      centre[k] = spots[k].centre;
    }
    q->bentShare = bentShare(*g, w, cc, rr, centre);
    q->looseShare = looseShare(*g, w, cc, rr, centre, 0.0);
    // Each spot's window is centred on its grid's well and moved to the
    // centroid only a few times, so a spot the grid misses by a tenth of a
    // pitch is found a part of that nearer the grid (the window clips it
    // and its taper leans towards the start). The plate's own layout needs
    // each centre free of the grid: moved on until it settles.
    std::vector<double> ownWeight = w;
    std::vector<Vec2> own = centre;
    const int half = std::max(1, static_cast<int>(0.12 * pitch + 0.5));
    const GridGeometry now = *g;
    parallelFor(n, [&](int k) {
      if (!(ownWeight[k] > 0)) return;
      Vec2 c = own[k];
      for (int step = 0; step < 6; ++step) {
        const SpotMeasure m = measureSpot(pic, c, now.colStep, now.rowStep, 0.42 * pitch, half, symmetric);
        if (!m.measured || m.cut) {
          ownWeight[k] = 0;
          return;
        }
        const double moved = length(m.centre - c);
        c = m.centre;
        if (moved < 0.005 * pitch) break;
      }
      const Vec2 at = now.origin + cc[k] * now.colStep + rr[k] * now.rowStep;
      if (length(c - at) > 0.35 * pitch) ownWeight[k] = 0;
      own[k] = c;
    });
    q->slantShare = slantShare(*g, ownWeight, cc, rr, own, 0.0);
  }
  double present = 0, near = 0;
  for (int k = 0; k < n; ++k)
    if (spots[k].measured && presence[k] > 0.5) {
      present += 1;
      if (q->offset[k] <= 0.1) near += 1;
    }
  q->onGrid = present > 0 ? near / present : 0;
  q->presentFraction = n > 0 ? sp / n : 0;
  q->residual = sw > 0 ? std::sqrt(se / sw) : 1.0;
  q->pitch = 0.5 * (length(g->colStep) + length(g->rowStep));
  if (!diameters.empty()) g->spotRatio = std::max(0.1, std::min(0.95, quantile(diameters, 0.5)));
}

GridCoord toRecord(const GridGeometry& g, int width, int height) {
  GridCoord r{};
  const double w = width, h = height;
  const Vec2 colCorner = g.origin + static_cast<double>(g.cols) * g.colStep;
  const Vec2 rowCorner = g.origin + static_cast<double>(g.rows) * g.rowStep;
  r.originX = g.origin.x / w;
  r.originY = g.origin.y / h;
  r.colCornerX = colCorner.x / w;
  r.colCornerY = colCorner.y / h;
  r.rowCornerX = rowCorner.x / w;
  r.rowCornerY = rowCorner.y / h;
  r.rows = g.rows;
  r.cols = g.cols;
  r.spotRatio = g.spotRatio;
  return r;
}

GridGeometry toFullPixels(const GridGeometry& g, int scale) {
  if (scale == 1) return g;
  GridGeometry f = g;
  const double s = scale;
  f.origin = {(g.origin.x + 0.5) * s - 0.5, (g.origin.y + 0.5) * s - 0.5};
  f.colStep = s * g.colStep;
  f.rowStep = s * g.rowStep;
  return f;
}

GridGeometry toReducedPixels(const GridGeometry& g, int scale) {
  if (scale == 1) return g;
  GridGeometry r = g;
  const double s = scale;
  r.origin = {(g.origin.x + 0.5) / s - 0.5, (g.origin.y + 0.5) / s - 0.5};
  r.colStep = (1.0 / s) * g.colStep;
  r.rowStep = (1.0 / s) * g.rowStep;
  return r;
}

GridGeometry fromRecord(const GridCoord& r, int width, int height) {
  GridGeometry g;
  const double w = width, h = height;
  g.rows = r.rows;
  g.cols = r.cols;
  g.origin = {r.originX * w, r.originY * h};
  g.colStep = (1.0 / r.cols) * (Vec2{r.colCornerX * w, r.colCornerY * h} - g.origin);
  g.rowStep = (1.0 / r.rows) * (Vec2{r.rowCornerX * w, r.rowCornerY * h} - g.origin);
  g.spotRatio = r.spotRatio;
  return g;
}

void orient(GridGeometry* g, Corner corner) {
  if (corner == Corner::kUnknown) return;
  // As seen, up is increasing file y.
  const double sx = corner == Corner::kTopRight || corner == Corner::kBottomRight ? 1.0 : -1.0;
  const double sy = corner == Corner::kTopLeft || corner == Corner::kTopRight ? 1.0 : -1.0;
  GridGeometry best = *g;
  double bestLead = -1e300;
  for (int flip = 0; flip < 4; ++flip) {
    GridGeometry t = *g;
    if (flip & 1) {
      t.origin = t.origin + static_cast<double>(g->cols - 1) * g->colStep;
      t.colStep = -1.0 * g->colStep;
    }
    if (flip & 2) {
      t.origin = t.origin + static_cast<double>(g->rows - 1) * t.rowStep;
      t.rowStep = -1.0 * g->rowStep;
    }
    const Vec2 a1 = t.origin + static_cast<double>(g->rows - 1) * t.rowStep;
    const double lead = sx * a1.x + sy * a1.y;
    if (lead > bestLead) {
      bestLead = lead;
      best = t;
    }
  }
  *g = best;
}

Corner cornerOfA1(const GridGeometry& g) {
  // A1 and the well diagonally across: A1 is on the left when it lies left
  // of the plate's centre, at the top when it lies above it.
  const Vec2 a1 = g.origin + static_cast<double>(g.rows - 1) * g.rowStep;
  const Vec2 centre = g.origin + (0.5 * (g.cols - 1)) * g.colStep + (0.5 * (g.rows - 1)) * g.rowStep;
  const bool left = a1.x <= centre.x, top = a1.y >= centre.y;
  return top ? (left ? Corner::kTopLeft : Corner::kTopRight)
             : (left ? Corner::kBottomLeft : Corner::kBottomRight);
}

double ringAlternation(const Picture& pic, const GridGeometry& g, const std::vector<double>& presence) {
  if (g.rows < 2 || g.cols < 2) return 0;
  const Vec2 a = g.colStep + g.rowStep, b = g.colStep - g.rowStep;
  const int n = g.rows * g.cols;
  // The rim radii of wells spanning 0.6 to 0.92 of the coarser pitch.
  const double radii[] = {0.30, 0.34, 0.38, 0.42, 0.46};
  constexpr int kRadii = sizeof radii / sizeof radii[0];
  std::vector<double> score(static_cast<std::size_t>(n) * kRadii, -1.0);
  parallelFor(n, [&](int k) {
    const Vec2 p =
        g.origin + static_cast<double>(k % g.cols) * g.colStep + static_cast<double>(k / g.cols) * g.rowStep;
    for (int i = 0; i < kRadii; ++i) {
      double s = 0;
      if (ringScore(pic, p, a, b, radii[i], &s)) score[static_cast<std::size_t>(k) * kRadii + i] = s;
    }
  });
  double best = 0, lead = 0;
  for (int i = 0; i < kRadii; ++i) {
    double sum[2] = {0, 0};
    int count[2] = {0, 0};
    for (int k = 0; k < n; ++k) {
      const double s = score[static_cast<std::size_t>(k) * kRadii + i];
      if (s < 0 || static_cast<std::size_t>(k) >= presence.size() || presence[k] <= 0.5) continue;
      const int half = (k % g.cols + k / g.cols) % 2;
      sum[half] += s;
      ++count[half];
    }
    // Too few spots shown on either half to compare.
    if (4 * count[0] < n / 2 || 4 * count[1] < n / 2) continue;
    const double m0 = sum[0] / count[0], m1 = sum[1] / count[1];
    const double hi = std::max(m0, m1), lo = std::min(m0, m1);
    if (hi > best) {
      best = hi;
      lead = hi > 0 ? 1.0 - lo / hi : 0.0;
    }
  }
  return lead;
}

void judge(GridQuality* q) {
  std::string why;
  auto add = [&](const char* reason) {
    if (!why.empty()) why += "; ";
    why += reason;
  };
  // A hinted well within a quarter pitch of its hint settles where the
  // plate lies on the lattice (not whether the lattice is the plate's).
  const bool hinted = q->hintOffset >= 0;
  // A rough start comes within half a pitch of its wells: of the grid and
  // its shifts by whole wells, only one has its centre that near, so a
  // refined grid that stays within half a pitch of its start is placed
  // by the start as by a hint. One that moved farther is not.
  const bool started = q->startOffset >= 0;
  const bool onHint = hinted && q->hintOffset <= 0.25;
  const bool settled = onHint || (started && q->startOffset <= 0.5);
  if (hinted && !onHint) add("the hinted well lies off its hint");
  if (q->periodicity < 0.02) add("weak periodicity");
  if (q->presentFraction < 0.2) add("few spots found");
  if (q->residual > 0.12) add("spots scatter about the grid");
  // A right grid has its spots on its wells: the finder is judged by 0.1
  // pitch, so a grid on which a tenth of the clear spots lie farther off
  // than that is not the plate's (a lattice half a pitch off, the wrong
  // pitch, or a plate bent or seen in perspective beyond what an affine
  // grid follows).
  if (q->onGrid < 0.9) add("spots lie off their wells");
  // Half the evidence of a clear spot separates wells from the gaps
  // between them; below that the gaps look like wells.
  const bool phase = q->phaseMargin < 0.5;
  const bool placement = q->placementMargin < 1.0 && !settled;
  if (phase) add("wells and gaps look alike");
  // The format fits another lattice of the picture about as well: the
  // picture alone cannot say which is the plate's. A hint does not settle
  // it: every lattice has a point on the hinted centre, so the hint only
  // says where the plate lies on whichever lattice is taken.
  const bool lattice = q->latticeMargin < 0.05;
  if (lattice) add("another lattice explains as much");
  if (placement) add("placement ambiguous");
  const bool outside = q->explained < 0.35;
  if (outside) add("much spot structure outside the grid");
  // A plate cut by the picture's edge, or one whose shift by one well
  // reaches positions the picture does not show, may continue there: the
  // evidence cannot tell where it ends. A hint settles it.
  const bool offPicture = q->offPicture && !settled;
  if (offPicture) add("the plate runs off the picture");
  // Blocks of one array on one lattice line up; where they do not, some
  // were placed a well or more off, and the evidence cannot say which.
  if (q->misaligned) add("the grids do not line up with each other");
  // Rims centred between the wells, or round every other well only: the
  // grid stands on the plastic between close-packed wells, which spots or
  // symmetry mistook for wells.
  if (q->rimsBetween) add("the well rims do not stand round the grid's wells");
  // Every other point of the grid ringed by a rim, the others less than
  // half as much: the grid stands on the lattice of wells and the plastic
  // between them together, which a hint cannot settle (every lattice has a
  // point on the hinted centre).
  const bool alternate = q->ringAlternation > 0.5;
  if (alternate) add("every other point of the grid is ringed like a well");
  if (q->rimsOff) add("well rims lie off the grid");
  // More than 3 % of the wells off the grid by the spots' own smooth bend:
  // the plate is seen at a slant beyond what an affine grid follows, and no
  // placement or hint mends that.
  const bool bent = q->bentShare > 0.03;
  if (bent) add("the rows and columns bend away from a straight grid (the plate seen at a slant)");
  q->trusted = why.empty();
  if (q->trusted) {
    q->verdict = "ok";
    return;
  }
  // What the user can do about it. A hint already given is not asked for
  // again: what is left is to check it, or the format and the crop.
  std::string advice;
  if (hinted && !onHint) advice += "check the hinted well's name and centre, ";
  if (started && !settled) advice += "start the grid within half a pitch of its wells, ";
  if ((phase || placement || lattice || q->rimsBetween) && !offPicture && !hinted && !started)
    advice += "give the centre of one well (A1) as a hint, ";
  if (offPicture) advice += hinted || started ? "crop less, " : "crop less or give a hint, ";
  if (outside) advice += "crop the picture to the plate or check the format, ";
  if (alternate && !outside) advice += "check the format, ";
  if (q->misaligned) advice += "give a rough profile of each grid to refine, ";
  if (bent) advice += "photograph the plate square on, ";
  advice += "check the overlay";
  q->verdict = why + " (" + advice + ")";
}

void distrustLooseGrids(FitResult* result) {
  for (GridQuality& q : result->quality) {
    // More than 3 % of the wells, as for the bend: one well in a small
    // plate, a few along the far side of a large one.
    if (!q.trusted || !(q.looseShare > 0.03)) continue;
    q.trusted = false;
    q.verdict =
        "the wells found pin the grid's steps too loosely for the wells far from them (crop less, check the "
        "overlay)";
  }
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
