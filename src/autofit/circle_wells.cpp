// Large wells found as whole circles.
//
// A plate of few large wells (6 to 24) photographed from above shows each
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
// holds one of `rings`, fitted through them by least squares; false where
// the rings do not fill such a grid, each within a tenth of a pitch of its
// node.
bool gridThroughRings(const std::vector<Ring>& rings, int rows, int cols, GridGeometry* out) {
  const int n = static_cast<int>(rings.size());
  if (n != rows * cols || n < 4) return false;
  // The pitch: the median distance from a ring to its nearest neighbour.
  std::vector<double> nearest(n, 1e300);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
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
  // Each ring's indices along u and v from the first ring; the grid must
  // span exactly the format and hold one ring at each node.
  const double det = cross(u, v);
  if (!(std::fabs(det) > 1e-9)) return false;
  std::vector<int> iu(n), iv(n);
  int u0 = 1 << 20, v0 = 1 << 20, u1 = -(1 << 20), v1 = -(1 << 20);
  for (int k = 0; k < n; ++k) {
    const Vec2 d = rings[k].at - rings[0].at;
    const double fu = cross(d, v) / det, fv = cross(u, d) / det;
    iu[k] = static_cast<int>(std::lround(fu));
    iv[k] = static_cast<int>(std::lround(fv));
    u0 = std::min(u0, iu[k]);
    u1 = std::max(u1, iu[k]);
    v0 = std::min(v0, iv[k]);
    v1 = std::max(v1, iv[k]);
  }
  const int nu = u1 - u0 + 1, nv = v1 - v0 + 1;
  if (!((nu == cols && nv == rows) || (nu == rows && nv == cols))) return false;
  std::vector<int> at(static_cast<std::size_t>(nu) * nv, -1);
  for (int k = 0; k < n; ++k) {
    int& slot = at[static_cast<std::size_t>(iv[k] - v0) * nu + (iu[k] - u0)];
    if (slot >= 0) return false;
    slot = k;
  }
  std::vector<double> w(n, 1.0), c(n), r(n), x(n), y(n);
  for (int k = 0; k < n; ++k) {
    c[k] = iu[k] - u0;
    r[k] = iv[k] - v0;
    x[k] = rings[k].at.x;
    y[k] = rings[k].at.y;
  }
  double px[3], py[3];
  if (!solveAffine(w, c, r, x, px) || !solveAffine(w, c, r, y, py)) return false;
  GridGeometry g;
  g.origin = {px[0], py[0]};
  g.colStep = {px[1], py[1]};
  g.rowStep = {px[2], py[2]};
  g.cols = nu;
  g.rows = nv;
  const double fitted = std::min(length(g.colStep), length(g.rowStep));
  for (int k = 0; k < n; ++k) {
    const Vec2 node = g.origin + c[k] * g.colStep + r[k] * g.rowStep;
    if (length(node - rings[k].at) > 0.1 * fitted) return false;
  }
  *out = g;
  return true;
}

}  // namespace

bool wellsOnWholeRims(const Picture& pic, const PlateFormat& format, GridGeometry* grid) {
  const int wells = format.rows * format.cols;
  if (wells < 4 || wells > kWholeRimWells) return false;
  // The pitches the plate may have on the picture: at most what fits its
  // wells across the picture either way round, at least a fifth of that
  // (a plate of large wells photographed to be seen), and 14 pixels.
  const int few = std::min(format.rows, format.cols), many = std::max(format.rows, format.cols);
  const double most = std::min(static_cast<double>(std::max(pic.width, pic.height)) / many,
                               static_cast<double>(std::min(pic.width, pic.height)) / few);
  const double least = std::max(14.0 / pic.scale, 0.2 * most);
  if (!(most > least)) return false;
  // Radii 5 % apart: a ring scored 2.5 % of its radius off the rim still
  // lies well within the edge band (3 % of a pitch, 7.5 % of the radius).
  double bestWeakest = 0;
  bool found = false;
  for (double radius = 0.3 * least; radius <= 0.46 * most; radius *= 1.05) {
    const std::vector<Ring> rings = strongestRings(pic, radius, wells);
    if (static_cast<int>(rings.size()) < wells) continue;
    // The radius whose weakest kept ring is strongest: every well must
    // show its rim all round.
    const double weakest = rings.back().lead;
    if (!(weakest > bestWeakest)) continue;
    GridGeometry g;
    if (!gridThroughRings(rings, format.rows, format.cols, &g)) continue;
    g.spotRatio =
        std::max(0.1, std::min(0.95, 2.0 * radius / std::min(length(g.colStep), length(g.rowStep))));
    bestWeakest = weakest;
    *grid = g;
    found = true;
  }
  return found;
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
