// Pitch and orientation of the well lattice from the autocorrelation of a
// whitened contrast picture.
//
// The autocorrelation peaks at every lattice vector, and its peaks at the
// shortest vectors come from neighbouring wells of the same grid, so grids
// whose phases break between blocks (several plates, gaps between sub-grids)
// still give sharp peaks there. Whitening (dividing the power spectrum by its
// mean over each ring of equal frequency) makes the peaks narrow and removes
// the broad hump of the spot shape and of uneven lighting.
#include <algorithm>
#include <cmath>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {
namespace {

constexpr int kLargest = 1024;  // largest transform; the picture is reduced to fit 3/4 of it

struct Autocorrelation {
  int n = kLargest;
  std::vector<double> value;  // n x n, lag (dx, dy) at index (dy mod n) * n + (dx mod n)
  double at(int dx, int dy) const {
    const int x = ((dx % n) + n) % n, y = ((dy % n) + n) % n;
    return value[static_cast<std::size_t>(y) * n + x];
  }
  // Largest value within `reach` lags of (dx, dy).
  double near(int dx, int dy, int reach) const {
    double best = -1e300;
    for (int j = -reach; j <= reach; ++j)
      for (int i = -reach; i <= reach; ++i) best = std::max(best, at(dx + i, dy + j));
    return best;
  }
};

// Smooth taper from 0 to 1 over the outer `margin` samples of a side.
double taper(int i, int count, int margin) {
  const int d = std::min(i, count - 1 - i);
  if (d >= margin) return 1.0;
  const double t = (d + 0.5) / margin;
  return t * t * (3.0 - 2.0 * t);
}

void buildAutocorrelation(const Picture& pic, int shrink, int n, double minPitch, double maxPitch,
                          Autocorrelation* ac) {
  const int w = pic.width / shrink, h = pic.height / shrink;
  std::vector<double> plane[3];
  for (int k = 0; k < 3; ++k) {
    plane[k].assign(static_cast<std::size_t>(w) * h, 0.0);
    double sum = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        double s = 0;
        for (int b = 0; b < shrink; ++b)
          for (int a = 0; a < shrink; ++a) s += *pic.pixel(x * shrink + a, y * shrink + b, k);
        plane[k][static_cast<std::size_t>(y) * w + x] = s;
        sum += s;
      }
    }
    const double mean = sum / (static_cast<double>(w) * h);
    const int mx = std::max(2, w / 10), my = std::max(2, h / 10);
    for (int y = 0; y < h; ++y) {
      const double ty = taper(y, h, my);
      for (int x = 0; x < w; ++x) {
        double& v = plane[k][static_cast<std::size_t>(y) * w + x];
        v = (v - mean) * (ty * taper(x, w, mx));
      }
    }
  }
  // Two channels share one complex transform (real and imaginary part); the
  // sum of their power spectra is (|Z(f)|^2 + |Z(-f)|^2) / 2.
  std::vector<double> re1(static_cast<std::size_t>(n) * n, 0.0), im1(re1.size(), 0.0);
  std::vector<double> re2(re1.size(), 0.0), im2(re1.size(), 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const std::size_t src = static_cast<std::size_t>(y) * w + x, dst = static_cast<std::size_t>(y) * n + x;
      re1[dst] = plane[0][src];
      im1[dst] = plane[1][src];
      re2[dst] = plane[2][src];
    }
  fft2d(re1, im1, n, false);
  fft2d(re2, im2, n, false);
  std::vector<double> power(re1.size());
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * n + x;
      const std::size_t m = static_cast<std::size_t>((n - y) % n) * n + (n - x) % n;
      const double p1 = re1[i] * re1[i] + im1[i] * im1[i];
      const double p1m = re1[m] * re1[m] + im1[m] * im1[m];
      power[i] = (p1 + p1m) * 0.5 + (re2[i] * re2[i] + im2[i] * im2[i]);
    }
  // Ring means and whitening; frequencies below the lowest a lattice of the
  // largest allowed pitch can hold are dropped.
  const int rings = n;  // ring index up to n / sqrt(2) < n
  std::vector<double> ringSum(rings, 0.0);
  std::vector<int> ringCount(rings, 0);
  std::vector<int> ringOf(power.size());
  for (int y = 0; y < n; ++y) {
    const int fy = y <= n / 2 ? y : y - n;
    for (int x = 0; x < n; ++x) {
      const int fx = x <= n / 2 ? x : x - n;
      const int r = static_cast<int>(std::sqrt(static_cast<double>(fx * fx + fy * fy)) + 0.5);
      const std::size_t i = static_cast<std::size_t>(y) * n + x;
      ringOf[i] = r;
      ringSum[r] += power[i];
      ringCount[r] += 1;
    }
  }
  // Above twice the frequency of the finest allowed lattice the weight
  // falls off (as 1 / (1 + (f / fc)^4)): spot lattices keep their first two
  // harmonics, while the 8-pixel block pattern of JPEG compression and pixel
  // noise, which whitening would raise to the strength of everything else,
  // are damped.
  const double lowest = n / (1.5 * (maxPitch / shrink));
  const double cutoff = 2.0 * n / (minPitch / shrink);
  // JPEG compresses in blocks of 8 (colour often in 16) pixels of the full
  // picture: their edges put energy on the lines of frequency m / 16 across
  // and down, which make a lattice of their own. Those single lines of bins
  // are dropped; a lattice of wells keeps the rest of its peaks.
  std::vector<unsigned char> jpegLine(n, 0);
  for (int m = 1; m < 16; ++m) {
    const int bin = static_cast<int>((static_cast<long long>(n) * m * shrink / 16) % n);
    if (bin != 0) jpegLine[bin] = 1;
  }
  for (std::size_t i = 0; i < power.size(); ++i) {
    const int r = ringOf[i];
    const double mean = ringSum[r] / ringCount[r];
    const double t = r / cutoff, t2 = t * t;
    if (jpegLine[i % n] || jpegLine[i / n]) {
      re1[i] = 0.0;
      im1[i] = 0.0;
      continue;
    }
    re1[i] = (r >= lowest && mean > 0) ? (power[i] / mean) / (1.0 + t2 * t2) : 0.0;
    im1[i] = 0.0;
  }
  fft2d(re1, im1, n, true);
  ac->n = n;
  ac->value.assign(re1.size(), 0.0);
  const double zero = re1[0];
  for (std::size_t i = 0; i < re1.size(); ++i) ac->value[i] = zero > 0 ? re1[i] / zero : 0.0;
  // What stands above the mean of its ring of equal lag: the central lobe
  // of the spot shape is the same in every direction and drops out, the
  // lattice peaks stay.
  std::fill(ringSum.begin(), ringSum.end(), 0.0);
  std::fill(ringCount.begin(), ringCount.end(), 0);
  for (std::size_t i = 0; i < re1.size(); ++i) {
    ringSum[ringOf[i]] += ac->value[i];
    ringCount[ringOf[i]] += 1;
  }
  for (std::size_t i = 0; i < re1.size(); ++i) ac->value[i] -= ringSum[ringOf[i]] / ringCount[ringOf[i]];
}

// How far the peak near lag (x, y) stands above the circle of radius
// `around` lags about it: a lattice peak is narrow, while the broad
// structure near the origin (plate edges, streaks) is not.
double prominence(const Autocorrelation& ac, int x, int y, double around) {
  static const int kDirections = 16;
  double ring = 0;
  for (int k = 0; k < kDirections; ++k) {
    double s, c;
    turnSinCos(k, kDirections, &s, &c);
    ring += ac.at(x + static_cast<int>(std::floor(around * c + 0.5)),
                  y + static_cast<int>(std::floor(around * s + 0.5)));
  }
  return ac.near(x, y, 1) - ring / kDirections;
}

// `axes` gets the lesser prominence of a1 and a2 alone, where both
// diagonals are peaks at all (else 0).
double latticeScore(const Autocorrelation& ac, int dx, int dy, double* axes) {
  // a2 is a1 turned by a quarter turn.
  const int ex = -dy, ey = dx;
  const double around = std::max(2.5, 0.45 * std::sqrt(static_cast<double>(dx * dx + dy * dy)));
  // All four must be peaks: a lattice half as fine, or turned by 45 degrees
  // and sqrt 2 finer, hits true peaks with only some of its vectors.
  const double along = std::min(prominence(ac, dx, dy, around), prominence(ac, ex, ey, around));
  const double diagonal =
      std::min(prominence(ac, dx + ex, dy + ey, around), prominence(ac, dx - ex, dy - ey, around));
  *axes = diagonal > 0 ? along : 0;
  return std::min(along, diagonal);
}

// Sub-lag position of the peak nearest to `guess`: the largest value within
// two lags, then a parabola through it and its neighbours on each axis.
bool peakNear(const Autocorrelation& ac, Vec2 guess, Vec2* peak, double* height) {
  const int gx = static_cast<int>(std::floor(guess.x + 0.5)),
            gy = static_cast<int>(std::floor(guess.y + 0.5));
  int bx = gx, by = gy;
  double best = -1e300;
  for (int j = -2; j <= 2; ++j)
    for (int i = -2; i <= 2; ++i) {
      const double v = ac.at(gx + i, gy + j);
      if (v > best) {
        best = v;
        bx = gx + i;
        by = gy + j;
      }
    }
  if (!(best > 0)) return false;
  auto vertex = [](double l, double c, double r) {
    const double d = l - 2 * c + r;
    if (!(d < 0)) return 0.0;
    const double t = 0.5 * (l - r) / d;
    return std::max(-0.5, std::min(0.5, t));
  };
  peak->x = bx + vertex(ac.at(bx - 1, by), best, ac.at(bx + 1, by));
  peak->y = by + vertex(ac.at(bx, by - 1), best, ac.at(bx, by + 1));
  *height = best;
  return true;
}

// The lattice vector from the peaks at its first multiples, each predicted
// from the estimate so far; the far peaks fix the length best.
Vec2 refineAxis(const Autocorrelation& ac, Vec2 axis, int multiples) {
  Vec2 estimate = axis;
  double sx = 0, sy = 0, sk = 0;
  for (int k = 1; k <= multiples; ++k) {
    Vec2 peak;
    double height;
    if (!peakNear(ac, static_cast<double>(k) * estimate, &peak, &height)) continue;
    if (k > 1 && height < 0.05) break;
    sx += height * k * peak.x;
    sy += height * k * peak.y;
    sk += height * static_cast<double>(k) * k;
    estimate = {sx / sk, sy / sk};
  }
  return estimate;
}

}  // namespace

std::vector<Lattice> findLattices(const Picture& pic, const LatticeLimits& limits, int count) {
  std::vector<Lattice> results;
  const int largest = std::max(pic.width, pic.height);
  // The picture is reduced by whole blocks so that it fills at most 3/4 of
  // the transform (lags up to a quarter of it do not wrap onto the picture),
  // 1024 at most, and no further than keeps the finest lattice 6 samples
  // apart where a smaller transform would do.
  int shrink = std::max(1, (largest + 767) / 768);
  int n = kLargest;
  for (int small = 512; small >= 128; small /= 2) {
    const int s = std::max(1, (4 * largest + 3 * small - 1) / (3 * small));
    if (limits.minPitch / s >= 6.0 || s == 1) {
      if (s == 1 && 4 * largest > 3 * small) break;
      shrink = s;
      n = small;
    }
  }
  const double minPitch = std::max(4.0, limits.minPitch / shrink);
  const double maxPitch = std::min(n / 3.0, limits.maxPitch / shrink);
  if (pic.width / shrink < 16 || pic.height / shrink < 16 || !(minPitch < maxPitch)) return results;
  Autocorrelation ac;
  buildAutocorrelation(pic, shrink, n, minPitch * shrink, maxPitch * shrink, &ac);

  const Vec2 prior = (1.0 / shrink) * limits.priorAxis;
  const double priorLength = length(prior);
  // Every lag in the sector (-45, 45] degrees around +x within the pitch range.
  const int reach = static_cast<int>(std::ceil(maxPitch));
  const int side = 2 * reach + 1;
  std::vector<double> score(static_cast<std::size_t>(side) * side, -1e300);
  double bestAxes = 0;
  int axesX = 0, axesY = 0;
  auto slot = [&](int dx, int dy) -> double& {
    return score[static_cast<std::size_t>(dy + reach) * side + (dx + reach)];
  };
  double bestScore = -1e300;
  for (int dx = 1; dx <= reach; ++dx) {
    for (int dy = -dx + 1; dy <= dx; ++dy) {
      const double len = std::sqrt(static_cast<double>(dx * dx + dy * dy));
      if (len < minPitch || len > maxPitch) continue;
      if (limits.hasPrior) {
        // Any of the four quarter turns of the candidate may match the prior.
        const double c =
            std::max(std::fabs(dx * prior.x + dy * prior.y), std::fabs(-dy * prior.x + dx * prior.y)) /
            (len * priorLength);
        if (c < limits.maxAngleCos) continue;
      }
      double axes = 0;
      const double s = latticeScore(ac, dx, dy, &axes);
      slot(dx, dy) = s;
      if (axes > bestAxes) {
        bestAxes = axes;
        axesX = dx;
        axesY = dy;
      }
      bestScore = std::max(bestScore, s);
    }
  }
  if (!(bestScore > 0)) return results;
  int bestX = 0, bestY = 0;
  for (int dx = 1; dx <= reach; ++dx)
    for (int dy = -dx + 1; dy <= dx; ++dy)
      if (slot(dx, dy) == bestScore && bestX == 0) {
        bestX = dx;
        bestY = dy;
      }
  // Whether the lattice of (cx, cy) holds both vectors of the best lattice,
  // to within 1.5 lags.
  auto holdsBest = [&](int cx, int cy) {
    const double det =
        static_cast<double>(cx) * cx + static_cast<double>(cy) * cy;  // basis (cx, cy), (-cy, cx)
    const int vx[2] = {bestX, -bestY}, vy[2] = {bestY, bestX};
    for (int k = 0; k < 2; ++k) {
      const double m = std::floor((vx[k] * cx + vy[k] * cy) / det + 0.5);
      const double n = std::floor((-vx[k] * cy + vy[k] * cx) / det + 0.5);
      const double rx = vx[k] - (m * cx - n * cy), ry = vy[k] - (m * cy + n * cx);
      if (rx * rx + ry * ry > 2.25) return false;
    }
    return true;
  };
  // Whether no neighbouring lag scores more than s at (dx, dy).
  auto localMax = [&](int dx, int dy, double s) {
    for (int j = -1; j <= 1; ++j)
      for (int i = -1; i <= 1; ++i) {
        const int x = dx + i, y = dy + j;
        if ((i || j) && x >= -reach && x <= reach && y >= -reach && y <= reach && slot(x, y) > s)
          return false;
      }
    return true;
  };
  // The shortest local maximum that scores nearly as well as the best and
  // holds it: a lattice of twice the pitch (or turned by 45 degrees, sqrt 2
  // longer) also peaks at every vector of its own, almost as strongly.
  int pickX = 0, pickY = 0;
  double pickLength = 1e300, pickScore = 0;
  for (int dx = 1; dx <= reach; ++dx) {
    for (int dy = -dx + 1; dy <= dx; ++dy) {
      const double s = slot(dx, dy);
      if (s < 0.6 * bestScore) continue;
      if (!localMax(dx, dy, s) || !holdsBest(dx, dy)) continue;
      const double len = std::sqrt(static_cast<double>(dx * dx + dy * dy));
      if (len < pickLength - 1e-9 || (len < pickLength + 1e-9 && s > pickScore)) {
        pickLength = len;
        pickScore = s;
        pickX = dx;
        pickY = dy;
      }
    }
  }
  if (pickLength > 1e299) return results;
  const int multiples = std::max(
      1, std::min(12, static_cast<int>((0.3 * std::min(pic.width, pic.height) / shrink) / pickLength)));
  auto refined = [&](int x, int y, double s) {
    Lattice l;
    l.found = true;
    l.a1 = static_cast<double>(shrink) *
           refineAxis(ac, {static_cast<double>(x), static_cast<double>(y)}, multiples);
    l.a2 = static_cast<double>(shrink) *
           refineAxis(ac, {static_cast<double>(-y), static_cast<double>(x)}, multiples);
    l.strength = s;
    return l;
  };
  results.push_back(refined(pickX, pickY, pickScore));
  if (count <= 1) return results;
  // Further candidates: the other local maxima of the score, strongest
  // first, each a lattice of its own (not the same vector up to a quarter
  // turn as one taken already). JPEG's block lattice (8 or 16 pixels of the
  // full picture along the axes) is none of the plate's.
  struct Peak {
    int x, y;
    double s;
  };
  std::vector<Peak> peaks;
  for (int dx = 1; dx <= reach; ++dx)
    for (int dy = -dx + 1; dy <= dx; ++dy) {
      const double s = slot(dx, dy);
      if (!(s > 0.1 * bestScore)) continue;
      if (localMax(dx, dy, s)) peaks.push_back({dx, dy, s});
    }
  std::stable_sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.s > b.s; });
  auto jpegBlock = [&](int x, int y) {
    const int ax = std::abs(x), ay = std::abs(y);
    const int along = std::max(ax, ay), across = std::min(ax, ay);
    if (across > 1) return false;
    for (int b = 8; b <= 16; b += 8)
      if (std::fabs(along * shrink - b) <= 1.0 * shrink) return true;
    return false;
  };
  auto isNew = [&](const Peak& p) {
    if (jpegBlock(p.x, p.y)) return false;
    const Vec2 v{static_cast<double>(p.x) * shrink, static_cast<double>(p.y) * shrink};
    for (const Lattice& l : results) {
      const Vec2 r[2] = {l.a1, l.a2};
      for (const Vec2& a : r)
        if (std::min(length(v - a), length(v + a)) <= std::max(1.5 * shrink, 0.06 * length(a))) return false;
    }
    return true;
  };
  for (const Peak& p : peaks) {
    if (static_cast<int>(results.size()) >= count) break;
    if (isNew(p)) results.push_back(refined(p.x, p.y, p.s));
  }
  // The lattice whose own two steps stand out most. The weaker diagonal
  // peaks, which the score above asks for too, can sink below the noise of
  // a sparse or irregular pattern (colonies of many sizes, whole regions
  // left empty) while the steps' peaks stay high; at a turn the lattice
  // does not share with the pixel grid, that noise has nothing to line up
  // with and may outscore it. It is one more candidate: the wells' evidence
  // chooses among them.
  // Its strength is that of its steps, which is what it was taken for.
  if (bestAxes > bestScore) {
    const Peak p{axesX, axesY, bestAxes};
    if (isNew(p)) results.push_back(refined(p.x, p.y, p.s));
  }
  // The prominence of a peak depends on its scale (fine texture and the
  // spots' rims give sharp peaks at short lags): an octave of pitch that
  // none of the strongest peaks stands in adds its own strongest, up to
  // two more candidates.
  auto octave = [&](double len) {
    int k = 0;
    for (double top = 2 * minPitch; len >= top; top *= 2) ++k;
    return k;
  };
  std::vector<int> octaves;
  for (const Lattice& l : results) octaves.push_back(octave(length(l.a1) / shrink));
  const std::size_t most = static_cast<std::size_t>(count) + 2;
  for (const Peak& p : peaks) {
    if (results.size() >= most) break;
    const int k = octave(std::sqrt(static_cast<double>(p.x * p.x + p.y * p.y)));
    if (std::find(octaves.begin(), octaves.end(), k) != octaves.end() || !isNew(p)) continue;
    octaves.push_back(k);
    results.push_back(refined(p.x, p.y, p.s));
  }
  return results;
}

Lattice findLattice(const Picture& pic, const LatticeLimits& limits) {
  std::vector<Lattice> l = findLattices(pic, limits, 1);
  return l.empty() ? Lattice() : l.front();
}

Lattice coarserLattice(const Lattice& lattice) {
  Lattice coarser = lattice;
  coarser.a1 = lattice.a1 + lattice.a2;
  coarser.a2 = lattice.a2 - lattice.a1;
  if (coarser.a1.x < 0) coarser.a1 = -1.0 * coarser.a1;
  if ((cross(coarser.a1, coarser.a2) > 0) != (cross(lattice.a1, lattice.a2) > 0))
    coarser.a2 = -1.0 * coarser.a2;
  return coarser;
}

Lattice doubledLattice(const Lattice& lattice) {
  Lattice doubled = lattice;
  doubled.a1 = 2.0 * lattice.a1;
  doubled.a2 = 2.0 * lattice.a2;
  return doubled;
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
