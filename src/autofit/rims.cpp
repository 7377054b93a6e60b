// Wells seen by their rims.
//
// A large well photographed from above shows the rim of its wall as a
// circle: a dark ring, or the edge between the plastic around the well and
// what it holds. The well bottom, and a stained disc on it, lies under the
// rim only when the camera looks straight down; at an angle it is seen
// shifted against the rim, more so toward the picture's edge. The rim is
// where the well is.
//
// The rim model: a circle of one radius for every well of the plate, whose
// edge is strong all round. Around a point p, on a ring of radius R (in
// lattice steps, an ellipse in pixels where the lattice is sheared), the
// colour just outside the ring is compared with the colour just inside, at
// 32 angles; the ring score is the mean of the lower half of these edge
// strengths, so a circle scores only where its edge is seen on most of its
// way round. At a well centre and the rim's radius that holds; off centre
// the ring crosses the rim, and at the point between four wells it crosses
// four rims and the plastic between them.
#include <algorithm>
#include <cmath>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {
namespace {

constexpr int kAngles = 32;
constexpr double kEdge = 0.03;  // the band across the ring, lattice steps on either side
// The rim radii tried, lattice steps: wells whose rim spans 0.6 to 0.92
// pitch. The edge band of the largest stops short of half a step, where
// the walls of neighbouring wells meet (a ring there runs along the
// boundary between two wells, not around one).
constexpr double kRadii[] = {0.30, 0.32, 0.34, 0.36, 0.38, 0.40, 0.42, 0.44, 0.46};
constexpr double kLargest = 0.46;
constexpr double kDiagonalHalf = 0.70710678118654752;  // 1 / sqrt 2
constexpr double kPi = 3.14159265358979323846;

int rimHalf(Vec2 a, Vec2 b) {
  return std::max(1, static_cast<int>(0.012 * std::min(length(a), length(b)) + 0.5));
}

struct Directions {
  double c[kAngles], s[kAngles];
  Directions() {
    for (int k = 0; k < kAngles; ++k) turnSinCos(k, kAngles, &s[k], &c[k]);
  }
};
const Directions& directions() {
  static const Directions d;
  return d;
}

// The well bottoms a user measures lie off their rims by the wall's
// parallax, up to 0.07 pitch on deep wells seen at an angle: of the tenth
// of a pitch a well may be off, an affine grid that misses the rims'
// perspective keeps only the rest.
constexpr double kProjectiveSlack = 0.03;

// The wells' rim centres under a plane projective map of the grid's
// (column, row) indices, fitted by weighted least squares (the linear
// form, in units of the grid centred on its middle), and the largest
// count of wells that map moves farther than kProjectiveSlack from the
// affine grid. False when the fit is singular.
bool projectiveMisses(const GridGeometry& g, const std::vector<Vec2>& centre,
                      const std::vector<double>& weight, int* misses) {
  const int n = g.rows * g.cols;
  const double mc = 0.5 * (g.cols - 1), mr = 0.5 * (g.rows - 1);
  const double pitch = std::min(length(g.colStep), length(g.rowStep));
  const Vec2 middle = g.origin + mc * g.colStep + mr * g.rowStep;
  double m[8][9] = {};
  for (int k = 0; k < n; ++k) {
    if (!(weight[k] > 0)) continue;
    const double c = (k % g.cols) - mc, r = (k / g.cols) - mr;
    const Vec2 p = (1.0 / pitch) * (centre[k] - middle);
    // x (h6 c + h7 r + 1) = h0 c + h1 r + h2, y (...) = h3 c + h4 r + h5.
    const double ex[9] = {c, r, 1, 0, 0, 0, -p.x * c, -p.x * r, p.x};
    const double ey[9] = {0, 0, 0, c, r, 1, -p.y * c, -p.y * r, p.y};
    for (int i = 0; i < 8; ++i)
      for (int j = 0; j < 9; ++j) m[i][j] += weight[k] * (ex[i] * ex[j] + ey[i] * ey[j]);
  }
  for (int i = 0; i < 8; ++i) {
    int pivot = i;
    for (int j = i + 1; j < 8; ++j)
      if (std::fabs(m[j][i]) > std::fabs(m[pivot][i])) pivot = j;
    if (!(std::fabs(m[pivot][i]) > 1e-12)) return false;
    for (int j = 0; j < 9; ++j) std::swap(m[i][j], m[pivot][j]);
    for (int j = 0; j < 8; ++j) {
      if (j == i) continue;
      const double f = m[j][i] / m[i][i];
      for (int l = i; l < 9; ++l) m[j][l] -= f * m[i][l];
    }
  }
  double h[8];
  for (int i = 0; i < 8; ++i) h[i] = m[i][8] / m[i][i];
  int off = 0;
  for (int k = 0; k < n; ++k) {
    const double c = (k % g.cols) - mc, r = (k / g.cols) - mr;
    const double w = h[6] * c + h[7] * r + 1;
    if (!(w > 0.1)) return false;
    const Vec2 p = middle + pitch * Vec2{(h[0] * c + h[1] * r + h[2]) / w, (h[3] * c + h[4] * r + h[5]) / w};
    const Vec2 a =
        g.origin + static_cast<double>(k % g.cols) * g.colStep + static_cast<double>(k / g.cols) * g.rowStep;
    if (length(p - a) > kProjectiveSlack * pitch) ++off;
  }
  *misses = off;
  return true;
}

double quantileOf(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const std::size_t k = static_cast<std::size_t>(q * (v.size() - 1));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

}  // namespace

bool ringScore(const Picture& pic, Vec2 p, Vec2 a, Vec2 b, double radius, double* score, bool oneSign) {
  if (p.x < 0 || p.y < 0 || p.x > pic.width - 1 || p.y > pic.height - 1) return false;
  const Directions& d = directions();
  const int half = rimHalf(a, b);
  double step[kAngles][3], mean[3] = {0, 0, 0};
  int n = 0;
  for (int k = 0; k < kAngles; ++k) {
    const Vec2 r = d.c[k] * a + d.s[k] * b;
    const Vec2 in = p + (radius - kEdge) * r, out = p + (radius + kEdge) * r;
    // A ring must lie inside the picture to be seen all round.
    if (out.x < 0 || out.y < 0 || out.x > pic.width - 1 || out.y > pic.height - 1) continue;
    double ci[3], co[3];
    if (!pic.boxMean(in.x, in.y, half, ci) || !pic.boxMean(out.x, out.y, half, co)) continue;
    for (int m = 0; m < 3; ++m) {
      step[n][m] = co[m] - ci[m];
      mean[m] += step[n][m];
    }
    ++n;
  }
  if (4 * n < 3 * kAngles) return false;
  // With `oneSign`, one edge all round: what lies inside a rim differs from what lies
  // outside it the same way at every angle (the colour step keeps its
  // sign), while a ring about the point between wells crosses wells and
  // plastic in turn. Each angle's step counts along the ring's mean step.
  // Otherwise the step's size counts at every angle.
  const double norm = std::sqrt((mean[0] * mean[0] + mean[1] * mean[1]) + mean[2] * mean[2]);
  double edge[kAngles];
  for (int k = 0; k < n; ++k)
    edge[k] = !oneSign
                  ? std::sqrt((step[k][0] * step[k][0] + step[k][1] * step[k][1]) + step[k][2] * step[k][2])
              : norm > 0 ? ((step[k][0] * mean[0] + step[k][1] * mean[1]) + step[k][2] * mean[2]) / norm
                         : 0.0;
  std::sort(edge, edge + n);
  double sum = 0;
  const int low = n / 2;
  for (int k = 0; k < low; ++k) sum += edge[k];
  *score = sum / low;
  return true;
}

bool sampleRim(const Picture& pic, const Evidence& ev, Vec2 p, Vec2 a, Vec2 b, double* raw) {
  double s = 0;
  if (!ringScore(pic, p, a, b, ev.rimRadius, &s, ev.rimOneSign)) return false;
  *raw = s - ev.rimBackground;
  return true;
}

bool computeRimEvidence(const Picture& pic, Vec2 a1, Vec2 a2, Evidence* ev, bool oneSign) {
  *ev = Evidence();
  ev->a1 = a1;
  ev->a2 = a2;
  ev->rim = true;
  ev->rimOneSign = oneSign;
  const std::size_t count = coverPicture(pic, a1, a2, ev);
  if (count == 0 || count > 4000000u) return false;
  constexpr int nr = static_cast<int>(sizeof kRadii / sizeof kRadii[0]);
  std::vector<double> scores(count * nr, 0.0);
  std::vector<unsigned char> valid(count, 0);
  parallelFor(ev->nv, [&](int j) {
    for (int i = 0; i < ev->nu; ++i) {
      const Vec2 p = (0.25 * (ev->iu0 + i)) * a1 + (0.25 * (ev->iv0 + j)) * a2;
      const std::size_t k = static_cast<std::size_t>(j) * ev->nu + i;
      bool all = true;
      for (int r = 0; r < nr && all; ++r)
        all = ringScore(pic, p, a1, a2, kRadii[r], &scores[k * nr + r], oneSign);
      valid[k] = all ? 1 : 0;
    }
  });
  // The rim radius: the one whose best rings (the top twentieth of the
  // points, about the share of well centres among them on a plate filling
  // the picture) stand out most from the typical ring.
  double bestLead = 0;
  int best = -1;
  double background = 0;
  for (int r = 0; r < nr; ++r) {
    std::vector<double> s;
    for (std::size_t k = 0; k < count; ++k)
      if (valid[k]) s.push_back(scores[k * nr + r]);
    if (s.size() < 16) return false;
    const double typical = quantileOf(s, 0.5), top = quantileOf(s, 0.95);
    if (top - typical > bestLead) {
      bestLead = top - typical;
      best = r;
      background = typical;
    }
  }
  if (best < 0) return false;
  ev->rimRadius = kRadii[best];
  ev->rimBackground = background;
  ev->valid = valid;
  ev->raw.assign(count, 0.0);
  std::vector<double> positive;
  for (std::size_t k = 0; k < count; ++k)
    if (valid[k]) {
      ev->raw[k] = scores[k * nr + best] - background;
      if (ev->raw[k] > 0) positive.push_back(ev->raw[k]);
    }
  if (positive.size() < 4) return false;
  ev->scale = quantileOf(positive, 0.8);
  if (!(ev->scale > 0)) return false;
  ev->ownScale = ev->scale;
  ev->value.assign(count, 0.0);
  for (std::size_t k = 0; k < count; ++k)
    ev->value[k] = std::max(-1.0, std::min(1.0, ev->raw[k] / ev->scale));
  ev->offPlate.assign(count, 0.0);
  return true;
}

Vec2 rimCentre(const Picture& pic, Vec2 guess, Vec2 a, Vec2 b, double radius, double reach, double* score) {
  // A search over a grid of centres within `reach` lattice steps, then
  // hill climbing from the best of them in finer steps: the ring score
  // peaks sharply (within the edge band) at the rim's centre.
  double best = -1;
  double bu = 0, bv = 0;
  const double coarse = 0.025;
  const int n = static_cast<int>(reach / coarse + 0.5);
  for (int j = -n; j <= n; ++j)
    for (int i = -n; i <= n; ++i) {
      double s = 0;
      if (ringScore(pic, guess + (i * coarse) * a + (j * coarse) * b, a, b, radius, &s) && s > best) {
        best = s;
        bu = i * coarse;
        bv = j * coarse;
      }
    }
  if (best < 0) {
    *score = -1;
    return guess;
  }
  for (double step = 0.5 * coarse; step >= 0.002; step *= 0.5)
    for (int move = 0; move < 6; ++move) {
      double nu = bu, nv = bv, next = best;
      for (int dj = -1; dj <= 1; ++dj)
        for (int di = -1; di <= 1; ++di) {
          if (!di && !dj) continue;
          const double su = bu + di * step, sv = bv + dj * step;
          double s = 0;
          if (ringScore(pic, guess + su * a + sv * b, a, b, radius, &s) && s > next) {
            next = s;
            nu = su;
            nv = sv;
          }
        }
      if (!(next > best)) break;
      best = next;
      bu = nu;
      bv = nv;
    }
  *score = best;
  return guess + bu * a + bv * b;
}

void refineOnRims(const Picture& pic, const Evidence& ev, GridGeometry* g, GridQuality* q,
                  std::vector<unsigned char>* seen) {
  const int n = g->rows * g->cols;
  q->rows = g->rows;
  q->cols = g->cols;
  q->presence.assign(n, 0.0);
  q->offset.assign(n, 1.0);
  std::vector<Vec2> centre(n);
  std::vector<double> score(n, -1), cc(n), rr(n), weight(n), presence(n, 0.0), mx(n), my(n);
  for (int k = 0; k < n; ++k) {
    cc[k] = k % g->cols;
    rr[k] = k / g->cols;
  }
  double radius = ev.rimRadius;
  auto measure = [&](const GridGeometry& t, double reach) {
    parallelFor(n, [&](int k) {
      const Vec2 guess = t.origin + cc[k] * t.colStep + rr[k] * t.rowStep;
      centre[k] = rimCentre(pic, guess, t.colStep, t.rowStep, radius, reach, &score[k]);
    });
  };
  // The rim's radius, to half a hundredth of a step: the one at which the
  // wells' rings, each centred on its own, are strongest together. The
  // picture-wide choice (the radius whose best rings stand out most) can
  // take a stain's edge inside the rim; on the wells themselves the rim
  // is the strongest ring.
  measure(*g, 0.2);
  auto together = [&](double r) {
    std::vector<double> s(n, 0.0);
    parallelFor(n, [&](int k) {
      double v = 0;
      if (score[k] >= 0) rimCentre(pic, centre[k], g->colStep, g->rowStep, r, 0.0, &v);
      s[k] = std::max(0.0, v);
    });
    double sum = 0;
    for (double v : s) sum += v;
    return sum;
  };
  {
    double bestSum = -1;
    for (double r : kRadii) {
      const double sum = together(r);
      if (sum > bestSum) {
        bestSum = sum;
        radius = r;
      }
    }
    const double coarse = radius;
    for (int d = -3; d <= 3; ++d) {
      const double r = std::min(kLargest, coarse + 0.005 * d);
      if (d == 0 || r == coarse) continue;
      const double sum = together(r);
      if (sum > bestSum) {
        bestSum = sum;
        radius = r;
      }
    }
  }
  for (int round = 0; round < 4; ++round) {
    measure(*g, round == 0 ? 0.2 : 0.1);
    const double pitch = std::min(length(g->colStep), length(g->rowStep));
    for (int k = 0; k < n; ++k) {
      if (score[k] < 0) {
        presence[k] = weight[k] = 0;
        continue;
      }
      // A ring is present when it stands out from the typical ring of the
      // picture by a good part of a clear rim's lead.
      const double t = std::max(0.0, (score[k] - ev.rimBackground) / ev.ownScale) / 0.3, t2 = t * t;
      presence[k] = (t2 * t2) / (t2 * t2 + 1.0);
      const Vec2 guess = g->origin + cc[k] * g->colStep + rr[k] * g->rowStep;
      const double e = length(centre[k] - guess) / (0.15 * pitch);
      const double tukey = round == 0 ? 1.0 : e < 1 ? (1 - e * e) * (1 - e * e) : 0.0;
      weight[k] = presence[k] * tukey;
      mx[k] = centre[k].x;
      my[k] = centre[k].y;
    }
    double px[3], py[3];
    if (!solveAffine(weight, cc, rr, mx, px) || !solveAffine(weight, cc, rr, my, py)) break;
    g->origin = {px[0], py[0]};
    g->colStep = {px[1], py[1]};
    g->rowStep = {px[2], py[2]};
  }
  const double pitch = std::min(length(g->colStep), length(g->rowStep));
  double sw = 0, se = 0, sp = 0, present = 0, near = 0;
  for (int k = 0; k < n; ++k) {
    q->presence[k] = presence[k];
    sp += presence[k];
    if (score[k] < 0) continue;
    const Vec2 at = g->origin + cc[k] * g->colStep + rr[k] * g->rowStep;
    const double off = length(centre[k] - at) / pitch;
    q->offset[k] = off;
    const double e = off / 0.3, tukey = e < 1 ? (1 - e * e) * (1 - e * e) : 0.0;
    sw += presence[k] * tukey;
    se += presence[k] * tukey * off * off;
    if (presence[k] > 0.5) {
      present += 1;
      if (off <= 0.1) near += 1;
    }
  }
  {
    std::vector<double> w(n, 0.0);
    for (int k = 0; k < n; ++k) {
      if (score[k] < 0) continue;
      const double e = q->offset[k] / 0.3;
      w[k] = e < 1 ? presence[k] * (1 - e * e) * (1 - e * e) : 0.0;
    }
    // A rim stands above its well's bottom: seen at an angle, a deep wall
    // puts the rim's centre a few hundredths of a pitch off the well's
    // (up to 0.07 on the deep-walled plates seen), the same way for
    // neighbours, so a few rims' tight scatter does not pin the steps
    // closer than that.
    q->looseShare = looseShare(*g, w, cc, rr, centre, 0.03);
    q->slantShare = slantShare(*g, w, cc, rr, centre, 0.03);
  }
  if (seen) {
    seen->assign(n, 0);
    for (int k = 0; k < n; ++k) (*seen)[k] = score[k] >= 0 ? 1 : 0;
  }
  q->onGrid = present > 0 ? near / present : 0;
  q->presentFraction = n > 0 ? sp / n : 0;
  // A rim's centre is measured to a few hundredths of a pitch, so a rim
  // a tenth of a pitch off its well is a miss of the grid, not noise: the
  // grid must hold its rims as it is judged, all but 3 % of them (one in
  // a small plate, whose cleared well may show no rim of its own).
  const double allowed = std::max(1.0, 0.03 * present);
  q->rimsOff = present - near > allowed;
  if (q->rimsOff) {
    // Unless the misses are each a rim's own: a deep wall seen at an angle
    // pulls each rim's measured centre by some hundredths of a pitch (a
    // crescent, a moulded number beside it, growth on the bottom), while an
    // affine grid misses a plate bent or seen in perspective smoothly, well
    // after well. The misses are forgiven where no rim's neighbours (those
    // present within one step) lie off the same way on average beyond a
    // tenth, and the projective map through all the rims stays near the
    // affine grid.
    double missed = 0;
    for (int k = 0; k < n; ++k) {
      if (!(presence[k] > 0.5) || !(q->offset[k] > 0.1)) continue;
      Vec2 sum{0, 0};
      int count = 0;
      for (int dr = -1; dr <= 1; ++dr)
        for (int dc = -1; dc <= 1; ++dc) {
          const int r = static_cast<int>(rr[k]) + dr, c = static_cast<int>(cc[k]) + dc;
          if (r < 0 || c < 0 || r >= g->rows || c >= g->cols) continue;
          const int j = r * g->cols + c;
          if (!(presence[j] > 0.5) || score[j] < 0) continue;
          sum = sum + (centre[j] - (g->origin + cc[j] * g->colStep + rr[j] * g->rowStep));
          ++count;
        }
      if (count > 0 && length((1.0 / count) * sum) / pitch > 0.1) missed += 1;
    }
    int projective = 0;
    if (!(missed > 0) && projectiveMisses(*g, centre, weight, &projective) && !(projective > allowed))
      q->rimsOff = false;
  }
  q->residual = sw > 0 ? std::sqrt(se / sw) : 1.0;
  q->pitch = 0.5 * (length(g->colStep) + length(g->rowStep));
  g->spotRatio = std::max(0.1, std::min(0.95, 2.0 * radius));
}

double rimPhaseLead(const Picture& pic, const GridGeometry& g) {
  // The rings at the rims' own radius. Halfway between two wells a ring
  // crosses both rims and scores too, but it misses them along most of its
  // way, and its weaker half, which the score takes, stays weak.
  const double radius = 0.5 * g.spotRatio;
  const int n = g.rows * g.cols;
  auto meanAt = [&](double sc, double sr) {
    double sum = 0;
    int shown = 0;
    for (int k = 0; k < n; ++k) {
      const Vec2 p = g.origin + ((k % g.cols) + sc) * g.colStep + ((k / g.cols) + sr) * g.rowStep;
      double v = 0;
      if (!ringScore(pic, p, g.colStep, g.rowStep, radius, &v)) continue;
      sum += v;
      ++shown;
    }
    return 2 * shown >= n ? sum / shown : -1.0;
  };
  const double own = meanAt(0, 0);
  if (!(own > 0)) return 0;
  double alternative = 0;
  const double shifts[8][2] = {{0.5, 0},   {-0.5, 0},   {0, 0.5},    {0, -0.5},
                               {0.5, 0.5}, {0.5, -0.5}, {-0.5, 0.5}, {-0.5, -0.5}};
  for (const auto& s : shifts) alternative = std::max(alternative, meanAt(s[0], s[1]));
  return 1.0 - alternative / own;
}

namespace {

// The grid on the lattice of wells and gaps together (its step sqrt 2
// shorter than the plate's, turned 45 degrees): every other of its wells
// is a well of the plate, the others the plastic between four of them. On
// the plate's own steps (the diagonals of the grid's), rings round one
// parity of the grid's wells stand out clearly from those round the other
// at most neighbouring pairs. A plate pinned in a checkerboard shows no
// such rings: its spots are far smaller than these diagonal steps.
bool rimsOnEveryOtherWell(const Picture& pic, const GridGeometry& g) {
  const Vec2 a = g.colStep + g.rowStep, b = g.rowStep - g.colStep;
  const int n = g.rows * g.cols;
  const int stride = std::max(1, n / 100);
  constexpr int nr = static_cast<int>(sizeof kRadii / sizeof kRadii[0]);
  std::vector<int> wells;
  for (int k = 0; k < n; k += stride) wells.push_back(k);
  const int m = static_cast<int>(wells.size());
  // ring[r * m + i] for the well wells[i] and its right-hand neighbour
  // (index m * nr + ...), -1 where not shown.
  std::vector<double> ring(static_cast<std::size_t>(2) * nr * m, -1.0);
  parallelFor(nr, [&](int r) {
    for (int i = 0; i < m; ++i) {
      const int k = wells[static_cast<std::size_t>(i)];
      const int c = k % g.cols, row = k / g.cols;
      for (int side = 0; side < 2; ++side) {
        const int cc = c + (side ? (c + 1 < g.cols ? 1 : -1) : 0);
        const Vec2 p = g.origin + static_cast<double>(cc) * g.colStep + static_cast<double>(row) * g.rowStep;
        double v = 0;
        if (ringScore(pic, p, a, b, kRadii[r], &v))
          ring[(static_cast<std::size_t>(side) * nr + r) * m + i] = v;
      }
    }
  });
  // The rims' radius: where the rings of one parity are strongest; both
  // parities are compared there. Only rings too large for a spot of the
  // grid's own lattice count (beyond half its step, 0.5 / sqrt 2 of the
  // diagonal one, and the edge band): a grid's own spots on every other
  // well (a checkerboard) make smaller rings.
  auto meanOf = [&](int parity, int r) {
    double sum = 0;
    int shown = 0;
    for (int i = 0; i < m; ++i)
      for (int side = 0; side < 2; ++side) {
        const int k = wells[static_cast<std::size_t>(i)], c = k % g.cols, row = k / g.cols;
        const int cc = c + (side ? (c + 1 < g.cols ? 1 : -1) : 0);
        if ((cc + row) % 2 != parity) continue;
        const double v = ring[(static_cast<std::size_t>(side) * nr + r) * m + i];
        if (v < 0) continue;
        sum += v;
        ++shown;
      }
    return shown > 0 ? sum / shown : -1.0;
  };
  double top = -1;
  int hi = 0, radius = 0;
  for (int parity = 0; parity < 2; ++parity)
    for (int r = 0; r < nr; ++r) {
      if (kRadii[r] < 0.5 * kDiagonalHalf + kEdge) continue;
      const double v = meanOf(parity, r);
      if (v > top) {
        top = v;
        hi = parity;
        radius = r;
      }
    }
  const double other = meanOf(1 - hi, radius);
  if (!(other >= 0) || !(top > 1.5 * other)) return false;
  int both = 0, beaten = 0;
  for (int i = 0; i < m; ++i) {
    const int k = wells[static_cast<std::size_t>(i)], c = k % g.cols, row = k / g.cols;
    const double x = ring[(static_cast<std::size_t>(0) * nr + radius) * m + i];
    const double y = ring[(static_cast<std::size_t>(1) * nr + radius) * m + i];
    if (x < 0 || y < 0) continue;
    ++both;
    if (((c + row) % 2 == hi ? x - y : y - x) > 0) ++beaten;
  }
  return both > 0 && 4 * beaten >= 3 * both;
}

}  // namespace

bool rimsBetweenWells(const Picture& pic, const GridGeometry& g) {
  // The rings at the grid's wells against those at the grid moved half a
  // step along either axis or both, at every rim radius: where the plate's
  // rims are centred on a shifted grid at most of its positions (and its
  // rings are clearly the stronger), the grid stands on the plastic
  // between the wells. A plate without rims gives no such lead either
  // way. At most about 100 wells are looked at.
  const int n = g.rows * g.cols;
  const int stride = std::max(1, n / 100);
  const double shifts[9][2] = {{0, 0},     {0.5, 0},    {-0.5, 0},   {0, 0.5},    {0, -0.5},
                               {0.5, 0.5}, {0.5, -0.5}, {-0.5, 0.5}, {-0.5, -0.5}};
  constexpr int nr = static_cast<int>(sizeof kRadii / sizeof kRadii[0]);
  // Per shift and radius: the mean ring and, per position, the ring itself.
  std::vector<int> wells;
  for (int k = 0; k < n; k += stride) wells.push_back(k);
  const int m = static_cast<int>(wells.size());
  std::vector<double> ring(static_cast<std::size_t>(9) * nr * m, -1.0);
  parallelFor(9 * nr, [&](int job) {
    const int s = job / nr, r = job % nr;
    for (int i = 0; i < m; ++i) {
      const int k = wells[static_cast<std::size_t>(i)];
      const Vec2 p =
          g.origin + ((k % g.cols) + shifts[s][0]) * g.colStep + ((k / g.cols) + shifts[s][1]) * g.rowStep;
      double v = 0;
      if (ringScore(pic, p, g.colStep, g.rowStep, kRadii[r], &v))
        ring[(static_cast<std::size_t>(s) * nr + r) * m + i] = v;
    }
  });
  auto mean = [&](int s, int r, int* shown) {
    double sum = 0;
    *shown = 0;
    for (int i = 0; i < m; ++i) {
      const double v = ring[(static_cast<std::size_t>(s) * nr + r) * m + i];
      if (v < 0) continue;
      sum += v;
      ++*shown;
    }
    return *shown ? sum / *shown : 0.0;
  };
  int bestR0 = 0, shown = 0;
  double own = -1;
  for (int r = 0; r < nr; ++r) {
    const double v = mean(0, r, &shown);
    if (2 * shown >= m && v > own) {
      own = v;
      bestR0 = r;
    }
  }
  if (own < 0) return false;
  for (int s = 1; s < 9; ++s)
    for (int r = 0; r < nr; ++r) {
      const double v = mean(s, r, &shown);
      if (2 * shown < m || !(v > 1.5 * own)) continue;
      // Position by position on the positions both show.
      int both = 0, beaten = 0;
      for (int i = 0; i < m; ++i) {
        const double a = ring[(static_cast<std::size_t>(0) * nr + bestR0) * m + i];
        const double b = ring[(static_cast<std::size_t>(s) * nr + r) * m + i];
        if (a < 0 || b < 0) continue;
        ++both;
        if (b > a) ++beaten;
      }
      if (both > 0 && 4 * beaten >= 3 * both) return true;
    }
  return rimsOnEveryOtherWell(pic, g);
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
