// Grid geometry in pixels, similarities of the plane and their robust fit,
// and the picture helpers of the series library.
#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>
#include <thread>

#include "series_internal.h"

namespace Velmstructs {
namespace Series {
namespace detail {

// Converts grid records, whose corners are fractions of the picture size, to pixel geometry and
// back, and fits and applies the similarity that moves a grid. Frame tracking first passes a
// record through gridProblem, then fromRecord; fitSimilarity later turns matched points into a
// motion that transformed applies, and toRecord stores the result. The picture helpers give the
// noise level and the local background against which spots are judged. parallelFor runs its body
// on several threads at once, so a body should write only to slots of its own index.
Geometry fromRecord(const GridCoord& r, int width, int height) {
  Geometry g;
  const double w = width, h = height;
  g.rows = r.rows;
  g.cols = r.cols;
  g.ox = r.originX * w;
  g.oy = r.originY * h;
  // The column corner lies cols whole steps from the origin, not cols - 1. With width 1200, 12
  // columns, originX 0.1 and colCornerX 0.7, a step is (840 - 120) / 12 = 60 pixels.
  g.cx = (r.colCornerX * w - g.ox) / r.cols;
  g.cy = (r.colCornerY * h - g.oy) / r.cols;
  g.rx = (r.rowCornerX * w - g.ox) / r.rows;
  g.ry = (r.rowCornerY * h - g.oy) / r.rows;
  g.spotRatio = r.spotRatio;
  return g;
}

GridCoord toRecord(const Geometry& g, int width, int height) {
  GridCoord r{};
  const double w = width, h = height;
  r.originX = g.ox / w;
  r.originY = g.oy / h;
  r.colCornerX = (g.ox + g.cols * g.cx) / w;
  r.colCornerY = (g.oy + g.cols * g.cy) / h;
  r.rowCornerX = (g.ox + g.rows * g.rx) / w;
  r.rowCornerY = (g.oy + g.rows * g.ry) / h;
  r.rows = g.rows;
  r.cols = g.cols;
  r.spotRatio = g.spotRatio;
  return r;
}

std::string gridProblem(const GridCoord& r, int width, int height) {
  // Must come before fromRecord, which divides by both counts.
  if (r.rows < 1 || r.cols < 1 || r.rows > 1000 || r.cols > 1000)
    return "the grid's rows or columns are out of range";
  const double f[6] = {r.originX, r.originY, r.rowCornerX, r.rowCornerY, r.colCornerX, r.colCornerY};
  for (double v : f)
    if (!std::isfinite(v) || std::fabs(v) > 1e3)
      return "a corner of the grid is not a finite number near the picture";
  const Geometry g = fromRecord(r, width, height);
  // Written as a negated comparison so that a NaN pitch is refused too.
  if (!(g.pitch() >= 4)) return "the wells of the grid lie closer than 4 pixels";
  // The cross product is the product of both step lengths and the sine of their angle, so 0.25
  // refuses edges within about 14.5 degrees of parallel.
  const double cross = g.cx * g.ry - g.cy * g.rx;
  if (!(std::fabs(cross) > 0.25 * std::hypot(g.cx, g.cy) * std::hypot(g.rx, g.ry)))
    return "the grid's two edges are nearly parallel";
  double x, y;
  g.well(0.5 * (g.cols - 1), 0.5 * (g.rows - 1), &x, &y);
  if (x < 0 || y < 0 || x > width - 1 || y > height - 1) return "the grid's centre lies off the picture";
  return "";
}

Geometry transformed(const Geometry& g, const Similarity& s) {
  Geometry t = g;
  s.apply(g.ox, g.oy, &t.ox, &t.oy);
  // The steps are directions, so they are turned and scaled but not shifted; only the origin goes
  // through apply. With a = 0 and b = 1 the step (60, 0) becomes (0, 60). spotRatio is relative to
  // the pitch and stays as copied.
  t.cx = s.a * g.cx - s.b * g.cy;
  t.cy = s.b * g.cx + s.a * g.cy;
  t.rx = s.a * g.rx - s.b * g.ry;
  t.ry = s.b * g.rx + s.a * g.ry;
  return t;
}

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  const std::size_t k = v.size() / 2;
  // Everything before position k is now no larger than v[k], so for an even count the lower middle
  // value is the maximum of that part: 4, 1, 3, 2 gives hi = 3, then 2, and the median 2.5.
  std::nth_element(v.begin(), v.begin() + k, v.end());
  const double hi = v[k];
  if (v.size() % 2) return hi;
  return 0.5 * (hi + *std::max_element(v.begin(), v.begin() + k));
}

// Weighted least squares of the similarity about the weighted centroid of p.
bool solveSimilarity(const std::vector<double>& px, const std::vector<double>& py,
                     const std::vector<double>& qx, const std::vector<double>& qy,
                     const std::vector<double>& w, Similarity* s) {
  double sw = 0, mpx = 0, mpy = 0, mqx = 0, mqy = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    sw += w[i];
    mpx += w[i] * px[i];
    mpy += w[i] * py[i];
    mqx += w[i] * qx[i];
    mqy += w[i] * qy[i];
  }
  // No point kept any weight, so there is nothing to fit.
  if (!(sw > 0)) return false;
  mpx /= sw;
  mpy /= sw;
  mqx /= sw;
  mqy /= sw;
  double spp = 0, sa = 0, sb = 0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double u = px[i] - mpx, v = py[i] - mpy, x = qx[i] - mqx, y = qy[i] - mqy;
    spp += w[i] * (u * u + v * v);
    // sa sums dot products and sb cross products, so a is scale times cosine and b scale times
    // sine. An offset (10, 0) matched to (0, 10) gives sa = 0, sb = 100, spp = 100: a quarter
    // turn.
    sa += w[i] * (u * x + v * y);
    sb += w[i] * (u * y - v * x);
  }
  Similarity r;
  r.centreX = mpx;
  r.centreY = mpy;
  // Points that practically coincide cannot show a turn or scale; a and b then keep their defaults
  // and only the shift is fitted.
  if (spp > 1e-9 * sw) {
    r.a = sa / spp;
    r.b = sb / spp;
  }
  r.tx = mqx - mpx;
  r.ty = mqy - mpy;
  *s = r;
  return true;
}

}  // namespace

bool fitSimilarity(const std::vector<double>& px, const std::vector<double>& py,
                   const std::vector<double>& qx, const std::vector<double>& qy, double cutoff, Similarity* s,
                   std::vector<bool>* inlier, double* rms) {
  const std::size_t n = px.size();
  if (n < 2) return false;
  std::vector<double> dx(n), dy(n), w(n);
  for (std::size_t i = 0; i < n; ++i) {
    dx[i] = qx[i] - px[i];
    dy[i] = qy[i] - py[i];
  }
  Similarity cur;
  // Medians give a starting shift that a minority of wild matches cannot drag away.
  cur.tx = median(dx);
  cur.ty = median(dy);
  // The first rounds use a wide cutoff so that a turn, which moves far
  // points most, is not mistaken for outliers before it is fitted.
  for (int round = 0; round < 8; ++round) {
    const double c = round < 3 ? 3 * cutoff : cutoff;
    for (std::size_t i = 0; i < n; ++i) {
      double x, y;
      cur.apply(px[i], py[i], &x, &y);
      const double e = std::hypot(x - qx[i], y - qy[i]) / c;
      // The weight falls smoothly to zero at the cutoff: 1 for a perfect match, 0.5625 at half the
      // cutoff. Points beyond it have no pull in this round but may return in the next.
      w[i] = e < 1 ? (1 - e * e) * (1 - e * e) : 0.0;
    }
    if (!solveSimilarity(px, py, qx, qy, w, &cur)) return false;
  }
  // Residuals are measured afresh because the last weights belong to the solution before the final
  // solve.
  inlier->assign(n, false);
  double se = 0;
  int m = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double x, y;
    cur.apply(px[i], py[i], &x, &y);
    const double e = std::hypot(x - qx[i], y - qy[i]);
    if (e < cutoff) {
      (*inlier)[i] = true;
      se += e * e;
      ++m;
    }
  }
  *rms = m > 0 ? std::sqrt(se / m) : 0;
  *s = cur;
  return m >= 2;
}

double pixelNoise(const Image& image) {
  std::vector<double> d;
  // 32 rows: tens of thousands of differences, plenty for a median.
  const int step = std::max(1, image.height / 32);
  for (int y = 0; y < image.height; y += step) {
    const unsigned char* row = pixelAt(image, 0, y);
    // Steps of two keep the pairs disjoint, so no sample enters two differences.
    for (int x = 0; x + 1 < image.width; x += 2)
      for (int k = 0; k < 3; ++k) d.push_back(std::fabs(double(row[3 * x + 3 + k]) - double(row[3 * x + k])));
  }
  // The absolute difference of two samples with noise s has median
  // 0.6745 * sqrt(2) * s. Quantised pictures without noise still get half a
  // grey level.
  return std::max(0.5, median(d) / (0.6745 * std::sqrt(2.0)));
}

bool boxMean(const Image& image, double x, double y, int half, double* out) {
  // Keeps the casts to int below within range; NaN fails the test as well.
  if (!(std::fabs(x) < 1e7 && std::fabs(y) < 1e7)) return false;
  const int cx = static_cast<int>(std::floor(x + 0.5)), cy = static_cast<int>(std::floor(y + 0.5));
  const int x0 = std::max(0, cx - half), x1 = std::min(image.width - 1, cx + half);
  const int y0 = std::max(0, cy - half), y1 = std::min(image.height - 1, cy + half);
  if (x0 > x1 || y0 > y1) return false;
  double s[3] = {0, 0, 0};
  for (int yy = y0; yy <= y1; ++yy)
    for (int xx = x0; xx <= x1; ++xx) {
      const unsigned char* p = pixelAt(image, xx, yy);
      s[0] += p[0];
      s[1] += p[1];
      s[2] += p[2];
    }
  // Divides by the clipped area, so a box cut by the picture's edge still gives a true mean.
  const double n = double(x1 - x0 + 1) * (y1 - y0 + 1);
  for (int k = 0; k < 3; ++k) out[k] = s[k] / n;
  return true;
}

bool wellBackground(const Image& image, const Geometry& g, double x, double y, double* out) {
  const int half = std::max(1, static_cast<int>(0.1 * g.pitch() + 0.5));
  // Half a column step plus or minus half a row step reaches the four points midway between
  // diagonal neighbours, where the background shows between spots.
  const double ax = 0.5 * g.cx, ay = 0.5 * g.cy, bx = 0.5 * g.rx, by = 0.5 * g.ry;
  const double gx[4] = {x + ax + bx, x + ax - bx, x - ax + bx, x - ax - bx};
  const double gy[4] = {y + ay + by, y + ay - by, y - ay + by, y - ay - by};
  double c[4][3];
  int n = 0;
  for (int k = 0; k < 4; ++k)
    if (gx[k] >= 0 && gy[k] >= 0 && gx[k] <= image.width - 1 && gy[k] <= image.height - 1 &&
        boxMean(image, gx[k], gy[k], half, c[n]))
      ++n;
  // n advances only on success, so the usable samples fill c[0] to c[n - 1] without holes.
  if (n < 2) return false;
  for (int m = 0; m < 3; ++m) {
    double v[4];
    for (int k = 0; k < n; ++k) v[k] = c[k][m];
    // At most four values: an insertion sort (GCC's bounds warning misreads
    // std::sort's unrolled threshold on an array this short).
    for (int i = 1; i < n; ++i)
      for (int j = i; j > 0 && v[j - 1] > v[j]; --j) std::swap(v[j - 1], v[j]);
    // With four samples the darkest and brightest are dropped: 90, 200, 210, 212 gives 205, so one
    // stray mark does not shift the background.
    out[m] = n == 4 ? 0.5 * (v[1] + v[2]) : n == 3 ? v[1] : 0.5 * (v[0] + v[1]);
  }
  return true;
}

void parallelFor(int count, int threads, const std::function<void(int)>& body) {
  const int t = std::max(1, std::min(threads, count));
  if (t == 1) {
    for (int i = 0; i < count; ++i) body(i);
    return;
  }
  auto share = [&](int k) {
    // Consecutive shares meet exactly: 10 items on 3 threads give 0-2, 3-5 and 6-9. The product is
    // taken in long long so that it cannot overflow int.
    for (int i = static_cast<int>(static_cast<long long>(count) * k / t);
         i < static_cast<int>(static_cast<long long>(count) * (k + 1) / t); ++i)
      body(i);
  };
  std::vector<std::thread> pool;
  std::vector<int> mine = {0};
  for (int k = 1; k < t; ++k) {
    try {
      pool.emplace_back(share, k);
    } catch (const std::system_error&) {
      // A thread that cannot be started leaves its share to the calling thread, so every index is
      // still run.
      mine.push_back(k);
    }
  }
  for (int k : mine) share(k);
  // The workers use share and body by reference, so they must finish before this returns.
  for (std::thread& th : pool) th.join();
}

}  // namespace detail
}  // namespace Series
}  // namespace Velmstructs
