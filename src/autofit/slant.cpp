// A flat plate seen at a slant maps its wells onto the picture by a
// homography of the well index, which a straight (affine) grid follows only
// near the wells that carry its fit: it is off most at the corners. The
// homography is fitted to the wells' own centres, found one by one, and
// predicts every well of the format, those with no spot included; the
// straight grid is then judged against those predictions.

#include <algorithm>
#include <cmath>
#include <vector>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {

namespace {

// The homography in index units centred on the plate and scaled to about
// one, which keeps its normal equations well conditioned for 2 x 3 wells
// as for 32 x 48:
//   x = (h0 + h1 u + h2 v) / (1 + h6 u + h7 v),
//   y = (h3 + h4 u + h5 v) / (1 + h6 u + h7 v).
struct Slanted {
  double h[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  double hc = 0, hr = 0, s = 1;

  void uv(double c, double r, double* u, double* v) const {
    *u = (c - hc) / s;
    *v = (r - hr) / s;
  }
  // The place of well (c, r) and, when `jx`/`jy` are given, its
  // derivatives by h0..h7; false where the plate's plane folds there.
  bool at(double c, double r, Vec2* p, double* jx = nullptr, double* jy = nullptr) const {
    double u, v;
    uv(c, r, &u, &v);
    const double d = 1.0 + h[6] * u + h[7] * v;
    if (!(d > 0.2)) return false;
    const double x = (h[0] + h[1] * u + h[2] * v) / d, y = (h[3] + h[4] * u + h[5] * v) / d;
    *p = {x, y};
    if (jx && jy) {
      const double fx[8] = {1 / d, u / d, v / d, 0, 0, 0, -x * u / d, -x * v / d};
      const double fy[8] = {0, 0, 0, 1 / d, u / d, v / d, -y * u / d, -y * v / d};
      std::copy(fx, fx + 8, jx);
      std::copy(fy, fy + 8, jy);
    }
    return true;
  }
};

// Weighted Gauss-Newton from the straight grid (a homography with no
// slant); the normal matrix of the last step is left in `normal`.
bool fitSlanted(Slanted* m, const std::vector<double>& w, const std::vector<double>& cc,
                const std::vector<double>& rr, const std::vector<Vec2>& centre, std::vector<double>* normal) {
  const int n = static_cast<int>(w.size());
  for (int iter = 0; iter < 12; ++iter) {
    std::vector<double> a(64, 0.0), b(8, 0.0);
    for (int k = 0; k < n; ++k) {
      if (!(w[k] > 0)) continue;
      Vec2 p;
      double jx[8], jy[8];
      if (!m->at(cc[k], rr[k], &p, jx, jy)) return false;
      const double ex = centre[k].x - p.x, ey = centre[k].y - p.y;
      for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) a[i * 8 + j] += w[k] * (jx[i] * jx[j] + jy[i] * jy[j]);
        b[i] += w[k] * (jx[i] * ex + jy[i] * ey);
      }
    }
    double step[8];
    if (!solveSmall(8, a, b, step)) return false;
    double moved = 0;
    for (int i = 0; i < 8; ++i) {
      m->h[i] += step[i];
      moved = std::max(moved, std::fabs(step[i]) * (i >= 6 ? 100.0 : 1.0));
    }
    *normal = a;
    if (moved < 1e-6) break;
  }
  return true;
}

}  // namespace

double slantShare(const GridGeometry& g, const std::vector<double>& weight, const std::vector<double>& cc,
                  const std::vector<double>& rr, const std::vector<Vec2>& centre, double floor) {
  const int n = g.rows * g.cols;
  // A single line of wells has no slant to show, and the looseness of
  // its other step is judged apart. Nor a plate of fewer than 48 wells:
  // a straight grid misses a corner well of a 6-column plate by 0.1 pitch
  // only where one edge is some 8 % narrower than the other, a slant no
  // mild view gives and the other measures see, while its few centres
  // pin eight parameters too loosely to promise anything at the corners.
  if (g.rows < 2 || g.cols < 2 || n < 48) return 0;
  const double pitch = std::min(length(g.colStep), length(g.rowStep));
  Slanted m;
  m.hc = 0.5 * (g.cols - 1);
  m.hr = 0.5 * (g.rows - 1);
  m.s = std::max(1.0, std::max(m.hc, m.hr));
  const Vec2 mid = g.origin + m.hc * g.colStep + m.hr * g.rowStep;
  m.h[0] = mid.x;
  m.h[1] = m.s * g.colStep.x;
  m.h[2] = m.s * g.rowStep.x;
  m.h[3] = mid.y;
  m.h[4] = m.s * g.colStep.y;
  m.h[5] = m.s * g.rowStep.y;
  std::vector<double> w = weight, normal;
  double sw = 0;
  int used = 0;
  for (int k = 0; k < n; ++k)
    if (w[k] > 0) {
      sw += w[k];
      ++used;
    }
  // Too few centres to carry eight parameters with any to spare: the
  // grid stands on its other evidence.
  if (used < 12 || sw < 10.0) return 0;
  // Twice: the second time without the centres that lie far off the
  // first fit (a colony grown beside its well, dirt, a neighbour's spot),
  // which the straight grid's own weights kept where the plate bends.
  for (int round = 0; round < 2; ++round) {
    if (!fitSlanted(&m, w, cc, rr, centre, &normal)) return 0;
    if (round == 1) break;
    sw = 0;
    used = 0;
    for (int k = 0; k < n; ++k) {
      if (!(w[k] > 0)) continue;
      Vec2 p;
      if (!m.at(cc[k], rr[k], &p)) return 0;
      const double e = length(centre[k] - p) / (0.25 * pitch);
      w[k] = e < 1 ? weight[k] * (1 - e * e) * (1 - e * e) : 0.0;
      if (w[k] > 0) {
        sw += w[k];
        ++used;
      }
    }
    if (used < 12 || sw < 10.0) return 0;
  }
  double se = 0;
  for (int k = 0; k < n; ++k) {
    if (!(w[k] > 0)) continue;
    Vec2 p;
    if (!m.at(cc[k], rr[k], &p)) return 0;
    const Vec2 e = centre[k] - p;
    se += w[k] * dot(e, e);
  }
  // Scatter per coordinate, the weights taken as counts of centres.
  const double variance = std::max(se / std::max(1.0, 2.0 * sw - 8.0), (floor * pitch) * (floor * pitch));
  // The inverse of the normal matrix, column by column.
  std::vector<double> inverse(64, 0.0);
  for (int j = 0; j < 8; ++j) {
    std::vector<double> e(8, 0.0);
    e[j] = 1;
    double col[8];
    if (!solveSmall(8, normal, e, col)) return 0;
    for (int i = 0; i < 8; ++i) inverse[i * 8 + j] = col[i];
  }
  // A plate is not quite a plane seen through a pinhole (a lens's
  // distortion, agar or plastic bent): what the homography leaves, the
  // centres round a well show as their mean miss of it, which is added to
  // its place where enough of them stand within two wells and show it.
  std::vector<Vec2> miss(n, Vec2{0, 0});
  for (int k = 0; k < n; ++k) {
    if (!(w[k] > 0)) continue;
    Vec2 p;
    if (!m.at(cc[k], rr[k], &p)) return 0;
    miss[k] = centre[k] - p;
  }
  int off = 0;
  for (int k = 0; k < n; ++k) {
    Vec2 p;
    double jx[8], jy[8];
    if (!m.at(cc[k], rr[k], &p, jx, jy)) return 1;
    double lever = 0;
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 8; ++j) lever += inverse[i * 8 + j] * (jx[i] * jx[j] + jy[i] * jy[j]);
    double spread = variance * lever;
    const int c = static_cast<int>(cc[k]), r = static_cast<int>(rr[k]);
    double near = 0;
    Vec2 local{0, 0};
    for (int dr = -2; dr <= 2; ++dr)
      for (int dc = -2; dc <= 2; ++dc) {
        const int rc = c + dc, rw = r + dr;
        if (rc < 0 || rw < 0 || rc >= g.cols || rw >= g.rows) continue;
        const int j = rw * g.cols + rc;
        if (!(w[j] > 0)) continue;
        near += w[j];
        local = local + w[j] * miss[j];
      }
    // Taken only where the mean miss stands out of its own scatter: a
    // mean of noisy centres would otherwise move every place by its noise.
    const double meanSpread = near > 0 ? 2.0 * variance / near : 0.0;
    if (near >= 3.0 && length((1.0 / near) * local) > 2.0 * std::sqrt(meanSpread)) {
      p = p + (1.0 / near) * local;
      spread += meanSpread;
    }
    const Vec2 at = g.origin + cc[k] * g.colStep + rr[k] * g.rowStep;
    // Counted where the well may be off: the grid's distance from the
    // plate's own place for it, plus twice that place's uncertainty.
    if (length(p - at) + 2.0 * std::sqrt(spread) > 0.1 * pitch) ++off;
  }
  return static_cast<double>(off) / n;
}

void distrustSlantedGrids(FitResult* result) {
  for (GridQuality& q : result->quality) {
    // More than 3 % of the wells, as for the bend and the looseness.
    if (!q.trusted || !(q.slantShare > 0.03)) continue;
    q.trusted = false;
    q.verdict =
        "the plate is seen at a slant: a straight grid cannot follow its rows (photograph the plate square "
        "on, check the overlay)";
  }
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
