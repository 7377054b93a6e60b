// Large wells found as whole circles.
//
// A plate of few large wells (4 to 24) photographed from above shows each
// well's rim as a circle seen all the way round. The plastic between four
// such wells shows something ring-like too: the four rims' arcs that face
// it, often a small moulded circle round a label. The lattice of wells and
// gaps together, sqrt 2 finer and turned 45 degrees, then repeats on the
// picture about as well as the plate's own, and the spot contrast may take
// it. What the gaps never show is a circle of the wells' own radius seen
// all round: four arcs, each a quarter turn, leave three quarters of such a
// ring blank.
//
// The wells are sought here as such circles, without any lattice: at each
// radius the picture may hold its wells at, the ring score (the weaker half
// of the edge strengths round the ring, see ringScore) is taken at centres
// an eighth of the radius apart, the strongest rings standing apart from
// each other are kept, and a grid of the format is taken only where those
// rings fill every one of its wells, each on its node.
#include <algorithm>
#include <cmath>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {
namespace {

// A rim's radius as a share of the pitch (see kRadii in rims.cpp: wells
// whose rim spans 0.6 to 0.92 pitch); the rings are scored with the edge
// band of a pitch this much larger than the radius.
constexpr double kRimShare = 0.4;

struct Ring {
  Vec2 at;
  double lead = 0;
};

double medianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  const std::size_t k = v.size() / 2;
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

// The strongest rings of radius `radius` (pixels), at most `count`, no two
// closer than 1.6 radii; each ring's lead over the picture's median ring.
std::vector<Ring> strongestRings(const Picture& pic, double radius, int count) {
  const double spacing = std::max(1.0, radius / 8);
  const int nx = static_cast<int>((pic.width - 1) / spacing) + 1,
            ny = static_cast<int>((pic.height - 1) / spacing) + 1;
  const Vec2 a{radius / kRimShare, 0}, b{0, radius / kRimShare};
  std::vector<double> score(static_cast<std::size_t>(nx) * ny, -1.0);
  parallelFor(ny, [&](int j) {
    for (int i = 0; i < nx; ++i) {
      double s = 0;
      if (ringScore(pic, Vec2{i * spacing, j * spacing}, a, b, kRimShare, &s, false))
        score[static_cast<std::size_t>(j) * nx + i] = s;
    }
  });
  std::vector<double> shown;
  for (double s : score)
    if (s >= 0) shown.push_back(s);
  if (shown.size() < 16) return {};
  const double typical = medianOf(shown);
  // Local maxima of the ring score, strongest first.
  std::vector<Ring> peaks;
  for (int j = 0; j < ny; ++j)
    for (int i = 0; i < nx; ++i) {
      const double s = score[static_cast<std::size_t>(j) * nx + i];
      if (!(s > typical)) continue;
      bool peak = true;
      for (int dj = -1; dj <= 1 && peak; ++dj)
        for (int di = -1; di <= 1 && peak; ++di) {
          const int u = i + di, v = j + dj;
          if ((di || dj) && u >= 0 && v >= 0 && u < nx && v < ny &&
              score[static_cast<std::size_t>(v) * nx + u] > s)
            peak = false;
        }
      if (peak) peaks.push_back({Vec2{i * spacing, j * spacing}, s - typical});
    }
  std::sort(peaks.begin(), peaks.end(), [](const Ring& x, const Ring& y) {
    return x.lead > y.lead ||
           (x.lead == y.lead && (x.at.y < y.at.y || (x.at.y == y.at.y && x.at.x < y.at.x)));
  });
  std::vector<Ring> kept;
  for (const Ring& p : peaks) {
    bool apart = true;
    for (const Ring& k : kept) apart = apart && length(p.at - k.at) >= 1.6 * radius;
    if (!apart) continue;
    kept.push_back(p);
    if (static_cast<int>(kept.size()) == count) break;
  }
  return kept;
}

// The grid of `rows` x `cols` nodes (either way round) whose every node
// holds one of `rings` (strongest first), fitted through those rings by
// least squares; `weakest` gets the least lead among them. The lattice is
// measured on the rings' neighbours a pitch apart (the pitch: the median
// distance from each of the `wells` strongest rings to its nearest), and
// rings off its nodes by more than a quarter pitch are not on it. False
// where no window of the format is filled, where two are (the rings
// cannot tell which is the plate), or where a ring of the window lies
// more than a fifth of a pitch off the fitted grid. The grid is a start
// for the rims' refinement, which the verdict then judges: a plate seen
// at a slight slant, its stains pulling some rings off, misses a
// straight grid by a tenth of a pitch or more, while rings on a lattice
// of wells and gaps would miss it by half a diagonal step.
bool gridThroughRings(const Picture& pic, double radius, const std::vector<Ring>& rings, int rows, int cols,
                      GridGeometry* out, double* weakest) {
  const int wells = rows * cols, n = static_cast<int>(rings.size());
  if (n < wells || wells < 4) return false;
  std::vector<double> nearest(wells, 1e300);
  for (int i = 0; i < wells; ++i)
    for (int j = 0; j < wells; ++j)
      if (i != j) nearest[i] = std::min(nearest[i], length(rings[i].at - rings[j].at));
  const double pitch = medianOf(nearest);
  if (!(pitch > 0)) return false;
  // The two axes: the neighbour vectors about a pitch long, folded onto
  // one half turn; the first axis the commonest, the second the commonest
  // of those well apart from it.
  std::vector<Vec2> steps;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      const Vec2 d = rings[j].at - rings[i].at;
      if (i == j || std::fabs(length(d) - pitch) > 0.15 * pitch) continue;
      if (d.x < 0 || (d.x == 0 && d.y < 0)) continue;
      steps.push_back(d);
    }
  if (steps.size() < 2) return false;
  auto supportOf = [&](Vec2 axis, Vec2* mean) {
    int count = 0;
    Vec2 sum{0, 0};
    for (const Vec2& s : steps)
      if (length(s - axis) <= 0.15 * pitch) {
        sum = sum + s;
        ++count;
      }
    if (count > 0) *mean = (1.0 / count) * sum;
    return count;
  };
  Vec2 u{0, 0}, v{0, 0};
  int bestU = 0;
  for (const Vec2& s : steps) {
    Vec2 m;
    const int c = supportOf(s, &m);
    if (c > bestU) {
      bestU = c;
      u = m;
    }
  }
  int bestV = 0;
  for (const Vec2& s : steps) {
    const double c = std::fabs(cross(s, u)) / (length(s) * length(u));
    if (c < 0.7) continue;  // within about 45 degrees of the first axis
    Vec2 m;
    const int k = supportOf(s, &m);
    if (k > bestV) {
      bestV = k;
      v = m;
    }
  }
  if (bestU == 0 || bestV == 0) return false;
  const double det = cross(u, v);
  if (!(std::fabs(det) > 1e-9)) return false;
  // Each ring on the lattice at its indices along u and v, reached from
  // the strongest ring by steps from ring to ring, each within a quarter
  // pitch of u or v (so that a plate seen at a slight slant, whose steps
  // change across it, is followed); the rings of the plastic between four
  // wells lie half a diagonal away from every well and are not reached.
  std::vector<int> iu(n, 0), iv(n, 0), which;
  std::vector<unsigned char> reached(n, 0);
  reached[0] = 1;
  which.push_back(0);
  const Vec2 moves[4] = {u, -1.0 * u, v, -1.0 * v};
  const int du[4] = {1, -1, 0, 0}, dv[4] = {0, 0, 1, -1};
  for (std::size_t next = 0; next < which.size(); ++next) {
    const int from = which[next];
    for (int k = 0; k < n; ++k) {
      if (reached[k]) continue;
      for (int m = 0; m < 4; ++m)
        if (length(rings[k].at - rings[from].at - moves[m]) <= 0.25 * pitch) {
          reached[k] = 1;
          iu[k] = iu[from] + du[m];
          iv[k] = iv[from] + dv[m];
          which.push_back(k);
          break;
        }
    }
  }
  int u0 = 1 << 20, v0 = 1 << 20, u1 = -(1 << 20), v1 = -(1 << 20);
  for (int k : which) {
    u0 = std::min(u0, iu[k]);
    u1 = std::max(u1, iu[k]);
    v0 = std::min(v0, iv[k]);
    v1 = std::max(v1, iv[k]);
  }
  const int nu = u1 - u0 + 1, nv = v1 - v0 + 1;
  if (nu > 4 * (rows + cols) || nv > 4 * (rows + cols)) return false;
  std::vector<int> at(static_cast<std::size_t>(nu) * nv, -1);
  for (int k : which) {
    int& slot = at[static_cast<std::size_t>(iv[k] - v0) * nu + (iu[k] - u0)];
    if (slot < 0 || k < slot) slot = k;  // the stronger ring
  }
  // The windows of the format every node of which holds a ring.
  int found = 0, wu = 0, wv = 0, wc = 0, wr = 0;
  for (int turn = 0; turn < (rows == cols ? 1 : 2); ++turn) {
    const int cu = turn ? rows : cols, cv = turn ? cols : rows;
    for (int ov = 0; ov + cv <= nv; ++ov)
      for (int ou = 0; ou + cu <= nu; ++ou) {
        bool full = true;
        for (int j = 0; j < cv && full; ++j)
          for (int i = 0; i < cu && full; ++i)
            full = at[static_cast<std::size_t>(ov + j) * nu + (ou + i)] >= 0;
        if (!full) continue;
        ++found;
        wu = ou;
        wv = ov;
        wc = cu;
        wr = cv;
      }
  }
  if (found != 1) return false;
  // Each ring of the window centred again, to within the edge band, near
  // where the scan found it (an eighth of the radius apart).
  std::vector<double> w(wells, 1.0), c(wells), r(wells), x(wells), y(wells);
  const Vec2 a{radius / kRimShare, 0}, b{0, radius / kRimShare};
  double least = 1e300;
  for (int j = 0; j < wr; ++j)
    for (int i = 0; i < wc; ++i) {
      const int k = j * wc + i;
      const Ring& ring =
          rings[static_cast<std::size_t>(at[static_cast<std::size_t>(wv + j) * nu + (wu + i)])];
      double score = 0;
      const Vec2 centre = rimCentre(pic, ring.at, a, b, kRimShare, 0.5 * kRimShare / 8, &score);
      c[k] = i;
      r[k] = j;
      x[k] = score >= 0 ? centre.x : ring.at.x;
      y[k] = score >= 0 ? centre.y : ring.at.y;
      least = std::min(least, ring.lead);
    }
  double px[3], py[3];
  if (!solveAffine(w, c, r, x, px) || !solveAffine(w, c, r, y, py)) return false;
  GridGeometry g;
  g.origin = {px[0], py[0]};
  g.colStep = {px[1], py[1]};
  g.rowStep = {px[2], py[2]};
  g.cols = wc;
  g.rows = wr;
  const double fitted = std::min(length(g.colStep), length(g.rowStep));
  for (int k = 0; k < wells; ++k) {
    const Vec2 node = g.origin + c[k] * g.colStep + r[k] * g.rowStep;
    if (length(node - Vec2{x[k], y[k]}) > 0.2 * fitted) return false;
  }
  *out = g;
  *weakest = least;
  return true;
}

}  // namespace

bool wellsOnWholeRims(const Picture& pic, const PlateFormat& format, GridGeometry* grid) {
  const int wells = format.rows * format.cols;
  if (wells < 4 || wells > kWholeRimWells) return false;
  // The pitches the plate may have on the picture: at most what fits its
  // wells across the picture either way round, at least a quarter of that
  // (a plate of large wells photographed to be seen; one smaller in a
  // busy frame is fitted again in its region, see plate_region.cpp), and
  // 14 pixels. Each radius costs a ring at every centre an eighth of it
  // apart, so the least pitch sets the cost.
  const int few = std::min(format.rows, format.cols), many = std::max(format.rows, format.cols);
  const double most = std::min(static_cast<double>(std::max(pic.width, pic.height)) / many,
                               static_cast<double>(std::min(pic.width, pic.height)) / few);
  const double least = std::max(14.0 / pic.scale, 0.25 * most);
  if (!(most > least)) return false;
  // The radii 10 % apart, then 2.5 % apart round the best of them: a ring
  // 5 % off the rim's radius still lies within the edge band (3 % of a
  // pitch, 7.5 % of the radius), if weaker, and every ring of the grid
  // must be found there for the grid to form at all.
  double bestWeakest = 0, bestRadius = 0;
  bool found = false;
  auto tryRadius = [&](double radius) {
    // Twice the wells' count: the plate's frame, its corners and labels
    // may ring as strongly as a well.
    const std::vector<Ring> rings = strongestRings(pic, radius, 2 * wells);
    if (static_cast<int>(rings.size()) < wells) return;
    // The radius whose weakest ring of the grid is strongest: every well
    // must show its rim all round.
    GridGeometry g;
    double weakest = 0;
    if (!gridThroughRings(pic, radius, rings, format.rows, format.cols, &g, &weakest) ||
        !(weakest > bestWeakest))
      return;
    g.spotRatio =
        std::max(0.1, std::min(0.95, 2.0 * radius / std::min(length(g.colStep), length(g.rowStep))));
    bestWeakest = weakest;
    bestRadius = radius;
    *grid = g;
    found = true;
  };
  for (double radius = 0.3 * least; radius <= 0.46 * most; radius *= 1.1) tryRadius(radius);
  if (!found) return false;
  const double coarse = bestRadius;
  for (double f : {0.95, 0.975, 1.025, 1.05}) tryRadius(f * coarse);
  return found;
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
