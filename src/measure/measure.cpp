// Per-well segmentation and measurement.
//
// Each well is measured in two passes. The first samples, around the well
// centre, the local background (small discs at the four gap centres between
// the well and its diagonal neighbours, the points of the lattice farthest
// from every spot), the centre disc's colour and the glare. The plate's
// polarity and its presence threshold come from all wells of the first
// pass. The second pass segments the well's cell (the pixels nearer to its
// centre than to any other well centre: the lattice parallelogram, which
// also splits touching colonies by distance) with a threshold chosen by
// Otsu's method against the local background, never below three noise
// deviations, and keeps the connected part that holds the most contrast
// inside the spot disc.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "measure_internal.h"
#include "velmstructs/measure.h"
#include "velmstructs/threads.h"

namespace Velmstructs {
namespace Measure {
namespace {

struct Vec {
  double x, y;
};

// One grid in pixels of file row order: well (c, r) at origin + c u + r v.
struct Lattice {
  Vec origin{0, 0}, u{0, 0}, v{0, 0};
  int rows = 0, cols = 0;
  double pitch = 0;
  double spotRadius = 0;         // radius of a typical spot: spot ratio x pitch / 2
  double centreRadius = 0;       // the centre disc whose colour is reported
  double inv[4] = {0, 0, 0, 0};  // pixels -> (a, b) lattice steps
  Vec at(double c, double r) const { return {origin.x + c * u.x + r * v.x, origin.y + c * u.y + r * v.y}; }
};

Lattice latticeOf(const GridCoord& g, int width, int height) {
  Lattice l;
  l.rows = g.rows;
  l.cols = g.cols;
  l.origin = {g.originX * width, g.originY * height};
  l.u = {(g.colCornerX - g.originX) * width / g.cols, (g.colCornerY - g.originY) * height / g.cols};
  l.v = {(g.rowCornerX - g.originX) * width / g.rows, (g.rowCornerY - g.originY) * height / g.rows};
  l.pitch = std::min(std::hypot(l.u.x, l.u.y), std::hypot(l.v.x, l.v.y));
  // The record's spot ratio is the fitter's estimate; outside a plausible
  // range it is not a spot size, and a middling one is used instead.
  const double ratio =
      std::isfinite(g.spotRatio) && g.spotRatio >= 0.15 && g.spotRatio <= 1.0 ? g.spotRatio : 0.6;
  l.spotRadius = std::max(1.0, 0.5 * ratio * l.pitch);
  l.centreRadius = std::max(1.0, 0.5 * l.spotRadius);
  const double det = l.u.x * l.v.y - l.u.y * l.v.x;
  l.inv[0] = l.v.y / det;
  l.inv[1] = -l.v.x / det;
  l.inv[2] = -l.u.y / det;
  l.inv[3] = l.u.x / det;
  return l;
}

struct Planes {
  int width = 0, height = 0;
  const unsigned char* bgr = nullptr;  // the Image's bytes: blue, green, red
  std::vector<float> tone;             // each pixel's colour projected on the plate's colour axis
};

double median(std::vector<double>& values) {
  if (values.empty()) return 0;
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + mid, values.end());
  double m = values[mid];
  if (values.size() % 2 == 0) m = 0.5 * (m + *std::max_element(values.begin(), values.begin() + mid));
  return m;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double pos = q * (values.size() - 1);
  const std::size_t i = static_cast<std::size_t>(pos);
  if (i + 1 >= values.size()) return values.back();
  return values[i] + (pos - i) * (values[i + 1] - values[i]);
}

// Calls `body(x, y)` for every pixel of the picture within `radius` of `c`.
template <typename Body>
void forDisc(const Planes& p, Vec c, double radius, Body body) {
  const int x0 = std::max(0, static_cast<int>(std::ceil(c.x - radius)));
  const int x1 = std::min(p.width - 1, static_cast<int>(std::floor(c.x + radius)));
  const int y0 = std::max(0, static_cast<int>(std::ceil(c.y - radius)));
  const int y1 = std::min(p.height - 1, static_cast<int>(std::floor(c.y + radius)));
  const double r2 = radius * radius;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const double dx = x - c.x, dy = y - c.y;
      if (dx * dx + dy * dy <= r2) body(x, y);
    }
}

// What the first pass learns about one well.
struct WellSample {
  bool measurable = false;    // has background pixels and a centre disc in the picture
  double background = 0;      // median tone of the gap discs
  double noise = 0;           // robust deviation of the gap discs' tone
  double centreContrast = 0;  // median tone of the centre disc minus background (not signed by polarity)
};

struct WellWork {
  const Lattice* lattice = nullptr;
  int grid = 0, c = 0, r = 0;
  WellSample sample;
  WellMeasurement out;
};

void sampleWell(const Planes& p, WellWork& w) {
  const Lattice& l = *w.lattice;
  const Vec centre = l.at(w.c, w.r);
  WellMeasurement& m = w.out;
  // Background: the four gap centres around the well.
  const double gapRadius = std::max(1.0, 0.15 * l.pitch);
  std::vector<double> red, green, blue;
  for (int k = 0; k < 4; ++k) {
    const double sc = (k & 1) ? 0.5 : -0.5, sr = (k & 2) ? 0.5 : -0.5;
    forDisc(p, l.at(w.c + sc, w.r + sr), gapRadius, [&](int x, int y) {
      const unsigned char* px = p.bgr + 3 * (static_cast<std::size_t>(y) * p.width + x);
      blue.push_back(px[0]);
      green.push_back(px[1]);
      red.push_back(px[2]);
    });
  }
  // Centre disc: colour.
  std::vector<double> cr, cg, cb;
  double sr = 0, sg = 0, sb = 0;
  forDisc(p, centre, l.centreRadius, [&](int x, int y) {
    const unsigned char* px = p.bgr + 3 * (static_cast<std::size_t>(y) * p.width + x);
    cb.push_back(px[0]);
    cg.push_back(px[1]);
    cr.push_back(px[2]);
    sb += px[0];
    sg += px[1];
    sr += px[2];
  });
  // Glare: clipped white pixels in the spot disc, where no channel can say
  // how bright the spot really is.
  int spotPixels = 0, clipped = 0;
  forDisc(p, centre, l.spotRadius, [&](int x, int y) {
    const unsigned char* px = p.bgr + 3 * (static_cast<std::size_t>(y) * p.width + x);
    ++spotPixels;
    if (std::min(px[0], std::min(px[1], px[2])) >= 250) ++clipped;
  });
  const double half = 0.5 * l.pitch;
  if (centre.x - half < 0 || centre.y - half < 0 || centre.x + half > p.width - 1 ||
      centre.y + half > p.height - 1)
    addFlag(&m.flags, "edge");
  if (spotPixels > 0 && clipped * 50 >= spotPixels) addFlag(&m.flags, "glare");
  if (red.empty() || cr.empty()) return;
  w.sample.measurable = true;
  const double n = static_cast<double>(cr.size());
  m.meanR = sr / n;
  m.meanG = sg / n;
  m.meanB = sb / n;
  m.medianR = median(cr);
  m.medianG = median(cg);
  m.medianB = median(cb);
  labFromRgb(m.meanR, m.meanG, m.meanB, &m.labL, &m.labA, &m.labB);
  m.chroma = std::hypot(m.labA, m.labB);
  m.hue = std::atan2(m.labB, m.labA) * (180 / M_PI);
  if (m.hue < 0) m.hue += 360;
  if (m.chroma < 0.01) m.hue = 0;  // grey: no hue to speak of
  m.backgroundR = median(red);
  m.backgroundG = median(green);
  m.backgroundB = median(blue);
  labFromRgb(m.backgroundR, m.backgroundG, m.backgroundB, &m.backgroundL, &m.backgroundA, &m.backgroundLabB);
}

// The well's tone against its background: the same gap discs and centre
// disc as sampleWell, on the tone plane.
void sampleTone(const Planes& p, WellWork& w) {
  if (!w.sample.measurable) return;
  const Lattice& l = *w.lattice;
  const double gapRadius = std::max(1.0, 0.15 * l.pitch);
  std::vector<double> gaps, core;
  for (int k = 0; k < 4; ++k) {
    const double sc = (k & 1) ? 0.5 : -0.5, sr = (k & 2) ? 0.5 : -0.5;
    forDisc(p, l.at(w.c + sc, w.r + sr), gapRadius,
            [&](int x, int y) { gaps.push_back(p.tone[static_cast<std::size_t>(y) * p.width + x]); });
  }
  forDisc(p, l.at(w.c, w.r), l.centreRadius,
          [&](int x, int y) { core.push_back(p.tone[static_cast<std::size_t>(y) * p.width + x]); });
  WellSample& s = w.sample;
  s.background = median(gaps);
  for (double& g : gaps) g = std::fabs(g - s.background);
  s.noise = 1.4826 * median(gaps);
  s.centreContrast = median(core) - s.background;
}

// The plate's colour axis: the direction in RGB along which the well centres
// differ most from their backgrounds (the principal axis of the
// uncentred second moments of the differences, so that empty wells, near
// the origin, weigh little). Grey colonies give the grey axis; a dye gives
// the axis of its absorption. Oriented towards brighter; the grey axis when
// nothing differs.
void colourAxis(const std::vector<WellWork>& work, double axis[3]) {
  double m[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
  for (const WellWork& w : work) {
    if (!w.sample.measurable) continue;
    const double d[3] = {w.out.meanR - w.out.backgroundR, w.out.meanG - w.out.backgroundG,
                         w.out.meanB - w.out.backgroundB};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[i][j] += d[i] * d[j];
  }
  double v[3] = {1, 1, 1};
  // Power iteration from the grey axis: a fixed start and count keep it
  // deterministic.
  for (int it = 0; it < 100; ++it) {
    double next[3];
    for (int i = 0; i < 3; ++i) next[i] = m[i][0] * v[0] + m[i][1] * v[1] + m[i][2] * v[2];
    const double n = std::sqrt(next[0] * next[0] + next[1] * next[1] + next[2] * next[2]);
    if (!(n > 1e-12)) break;
    for (int i = 0; i < 3; ++i) v[i] = next[i] / n;
  }
  // Weights whose magnitudes sum to 1, so that on the grey axis a tone is
  // a grey level.
  const double n = std::fabs(v[0]) + std::fabs(v[1]) + std::fabs(v[2]);
  const double sign = 0.299 * v[0] + 0.587 * v[1] + 0.114 * v[2] < 0 ? -1.0 : 1.0;
  for (int i = 0; i < 3; ++i) axis[i] = sign * v[i] / n;
}

// Otsu's threshold: the cut that maximises the between-class variance.
double otsu(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n < 2) return values.empty() ? 0 : values[0];
  double total = 0;
  for (double v : values) total += v;
  double below = 0, best = -1, cut = values[0];
  for (std::size_t i = 0; i + 1 < n; ++i) {
    below += values[i];
    if (values[i + 1] == values[i]) continue;
    const double n0 = static_cast<double>(i + 1), n1 = static_cast<double>(n - i - 1);
    const double m0 = below / n0, m1 = (total - below) / n1;
    const double between = n0 * n1 * (m0 - m1) * (m0 - m1);
    if (between > best) {
      best = between;
      cut = 0.5 * (values[i] + values[i + 1]);
    }
  }
  return cut;
}

const double kKulpa = 0.94805944896851997;

// The second pass: the colony of one well.
void segmentWell(const Planes& p, double polarity, double floor, WellWork& w) {
  const Lattice& l = *w.lattice;
  const Vec centre = l.at(w.c, w.r);
  // Bounding box of the cell parallelogram.
  double xs[4], ys[4];
  for (int k = 0; k < 4; ++k) {
    const Vec q = l.at(w.c + ((k & 1) ? 0.5 : -0.5), w.r + ((k & 2) ? 0.5 : -0.5));
    xs[k] = q.x;
    ys[k] = q.y;
  }
  // One pixel beyond, so that the pixels across the cell's border are seen.
  const int x0 = std::max(0, static_cast<int>(std::floor(*std::min_element(xs, xs + 4))) - 1);
  const int x1 = std::min(p.width - 1, static_cast<int>(std::ceil(*std::max_element(xs, xs + 4))) + 1);
  const int y0 = std::max(0, static_cast<int>(std::floor(*std::min_element(ys, ys + 4))) - 1);
  const int y1 = std::min(p.height - 1, static_cast<int>(std::ceil(*std::max_element(ys, ys + 4))) + 1);
  if (x1 < x0 || y1 < y0) return;
  const int bw = x1 - x0 + 1, bh = y1 - y0 + 1;
  // The signal above the well's background over the box; inCell marks the
  // well's own cell.
  std::vector<double> signal(static_cast<std::size_t>(bw) * bh, 0);
  std::vector<signed char> inCell(signal.size(), 0);
  std::vector<double> values;
  values.reserve(signal.size());
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const double dx = x - centre.x, dy = y - centre.y;
      const double a = l.inv[0] * dx + l.inv[1] * dy, b = l.inv[2] * dx + l.inv[3] * dy;
      const std::size_t i = static_cast<std::size_t>(y - y0) * bw + (x - x0);
      signal[i] = polarity * (p.tone[static_cast<std::size_t>(y) * p.width + x] - w.sample.background);
      if (a < -0.5 || a >= 0.5 || b < -0.5 || b >= 0.5) continue;
      inCell[i] = 1;
      values.push_back(signal[i]);
    }
  if (values.empty()) return;
  const double threshold = std::max(otsu(values), floor);
  // Connected parts of the cell above the threshold (4-neighbours).
  std::vector<int> label(signal.size(), 0);
  std::vector<int> stack;
  int best = 0;
  double bestMass = 0;
  const double spot2 = l.spotRadius * l.spotRadius;
  int labels = 0;
  for (std::size_t start = 0; start < signal.size(); ++start) {
    if (!inCell[start] || label[start] || signal[start] <= threshold) continue;
    ++labels;
    double mass = 0;
    stack.assign(1, static_cast<int>(start));
    label[start] = labels;
    while (!stack.empty()) {
      const int i = stack.back();
      stack.pop_back();
      const int bx = i % bw, by = i / bw;
      const double dx = x0 + bx - centre.x, dy = y0 + by - centre.y;
      if (dx * dx + dy * dy <= spot2) mass += signal[i];
      const int next[4] = {bx > 0 ? i - 1 : -1, bx + 1 < bw ? i + 1 : -1, by > 0 ? i - bw : -1,
                           by + 1 < bh ? i + bw : -1};
      for (int j : next)
        if (j >= 0 && inCell[j] && !label[j] && signal[j] > threshold) {
          label[j] = labels;
          stack.push_back(j);
        }
    }
    if (mass > bestMass) {
      bestMass = mass;
      best = labels;
    }
  }
  if (!best) return;
  WellMeasurement& m = w.out;
  double area = 0, sum = 0, sx = 0, sy = 0;
  int border = 0;
  for (int by = 0; by < bh; ++by)
    for (int bx = 0; bx < bw; ++bx) {
      const int i = by * bw + bx;
      if (label[i] != best) continue;
      area += 1;
      sum += signal[i];
      sx += x0 + bx;
      sy += y0 + by;
      // A colony pixel beside a pixel of the neighbour's cell that is above
      // the threshold too: the two colonies touch, and the split between
      // them is by distance, not by an edge seen in the picture.
      const int next[4] = {bx > 0 ? i - 1 : -1, bx + 1 < bw ? i + 1 : -1, by > 0 ? i - bw : -1,
                           by + 1 < bh ? i + bw : -1};
      bool touches = false;
      for (int j : next)
        if (j >= 0 && !inCell[j] && signal[j] > threshold) touches = true;
      if (touches) ++border;
    }
  std::vector<unsigned char> mask(label.size());
  for (std::size_t i = 0; i < label.size(); ++i) mask[i] = label[i] == best;
  // The traced boundary runs in steps of 0 and 45 degrees, which overstates
  // a round outline's length; Kulpa's factor pi (1 + sqrt 2) / 8 corrects
  // it on average over directions.
  const double perimeter = kKulpa * contourLength(mask.data(), bw, bh);
  m.area = area;
  const double wellArea = std::fabs(l.u.x * l.v.y - l.u.y * l.v.x);
  m.areaFraction = area / wellArea;
  m.circularity = perimeter > 0 ? std::min(1.0, 4 * M_PI * area / (perimeter * perimeter)) : 0;
  m.dx = sx / area - centre.x;
  m.dy = centre.y - sy / area;  // file rows run upward as seen
  m.integratedIntensity = sum;
  m.meanIntensity = sum / area;
  if (border >= 2) addFlag(&m.flags, "merged");
}

void runWells(std::vector<WellWork>& work, int threads, void (*body)(void*, WellWork&), void* context) {
  const int count = static_cast<int>(work.size());
  threads = Velmstructs::threadCount(threads);  // the one policy: option, WELLGRID_THREADS, affinity
  threads = std::max(1, std::min(threads, std::min(64, count / 32)));
  // Wells are independent: which thread measures one never changes its record.
  std::atomic<int> next{0};
  auto loop = [&]() {
    for (;;) {
      const int start = next.fetch_add(16);
      if (start >= count) return;
      for (int i = start; i < std::min(count, start + 16); ++i) body(context, work[i]);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(loop);
    } catch (const std::system_error&) {
      break;  // a thread the system will not start: the others do its wells
    }
  }
  loop();
  for (std::thread& t : pool) t.join();
}

struct SegmentContext {
  const Planes* planes;
  double polarity;
  const std::vector<double>* floors;
};

void summarise(const std::vector<WellMeasurement>& wells, std::size_t first, const GridCoord& g, int index,
               PlateSummary* s) {
  s->grid = index;
  s->rows = g.rows;
  s->cols = g.cols;
  s->wells = g.rows * g.cols;
  std::vector<double> areas, edge, inner;
  double n = 0, sc = 0, sr = 0, sa = 0, scc = 0, srr = 0, scr = 0, sca = 0, sra = 0, saa = 0;
  for (std::size_t k = first; k < first + static_cast<std::size_t>(s->wells); ++k) {
    const WellMeasurement& m = wells[k];
    if (!m.present) continue;
    ++s->present;
    areas.push_back(m.area);
    const int readRow = g.rows - 1 - m.recordRow;
    const bool outer = readRow == 0 || readRow == g.rows - 1 || m.recordCol == 0 || m.recordCol == g.cols - 1;
    (outer ? edge : inner).push_back(m.area);
    const double c = m.column, r = readRow + 1, a = m.area;
    n += 1;
    sc += c;
    sr += r;
    sa += a;
    scc += c * c;
    srr += r * r;
    scr += c * r;
    sca += c * a;
    sra += r * a;
    saa += a * a;
  }
  if (areas.empty()) return;
  for (double a : areas) s->meanArea += a;
  s->meanArea /= areas.size();
  s->medianArea = median(areas);
  if (!edge.empty() && !inner.empty()) {
    const double mi = median(inner);
    if (mi > 0) s->edgeRatio = median(edge) / mi;
  }
  // Plane a = k + kc c + kr r by least squares, in centred sums.
  if (n >= 3) {
    const double cc = scc - sc * sc / n, rr = srr - sr * sr / n, cr = scr - sc * sr / n;
    const double ca = sca - sc * sa / n, ra = sra - sr * sa / n, aa = saa - sa * sa / n;
    const double det = cc * rr - cr * cr;
    if (det > 1e-9 * cc * rr && aa > 0) {
      s->trendPerColumn = (ca * rr - ra * cr) / det;
      s->trendPerRow = (ra * cc - ca * cr) / det;
      s->trendR2 = (s->trendPerColumn * ca + s->trendPerRow * ra) / aa;
    }
  }
}

struct EmptyClass {
  double centre = 0, spread = 0;
};

// Otsu's split of the wells' contrasts, accepted when the two groups stand
// clear of each other: each group's median lies more than three of its
// robust deviations from the cut, and each holds at least 3 wells. (Halves
// of one group, cut at its middle, fail this.) Gives the lower group's
// median and robust deviation.
bool emptyClass(const std::vector<double>& contrast, EmptyClass* out) {
  if (contrast.size() < 6) return false;
  const double cut = otsu(contrast);
  std::vector<double> low, high;
  for (double c : contrast) (c <= cut ? low : high).push_back(c);
  if (low.size() < 3 || high.size() < 3) return false;
  auto spread = [](std::vector<double> v, double centre) {
    for (double& x : v) x = std::fabs(x - centre);
    return 1.4826 * median(v);
  };
  const double m0 = median(low), m1 = median(high);
  const double s0 = spread(low, m0), s1 = spread(high, m1);
  if (!(m0 + 3 * s0 < cut && m1 - 3 * s1 > cut)) return false;
  out->centre = m0;
  out->spread = s0;
  return true;
}

}  // namespace

void addFlag(std::string* flags, const char* flag) {
  if (!flags->empty()) flags->push_back('|');
  flags->append(flag);
}

void labFromRgb(double r, double g, double b, double* L, double* A, double* B) {
  auto linear = [](double c) {
    c /= 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const double rl = linear(r), gl = linear(g), bl = linear(b);
  // sRGB primaries to XYZ, relative to the D65 white.
  const double x = (0.4124564 * rl + 0.3575761 * gl + 0.1804375 * bl) / 0.95047;
  const double y = 0.2126729 * rl + 0.7151522 * gl + 0.0721750 * bl;
  const double z = (0.0193339 * rl + 0.1191920 * gl + 0.9503041 * bl) / 1.08883;
  auto f = [](double t) { return t > 216.0 / 24389.0 ? std::cbrt(t) : (24389.0 / 27.0 * t + 16.0) / 116.0; };
  const double fx = f(x), fy = f(y), fz = f(z);
  *L = 116 * fy - 16;
  *A = 500 * (fx - fy);
  *B = 200 * (fy - fz);
}

double contourLength(const unsigned char* mask, int width, int height) {
  // Marching squares over the mask padded by one empty pixel: the boundary
  // runs through the midpoints of the pixel edges, so a corner costs a
  // diagonal half-step instead of the two unit steps of the pixel outline.
  static const double kHalfDiagonal = 0.70710678118654752;
  double length = 0;
  auto at = [&](int x, int y) { return x >= 0 && y >= 0 && x < width && y < height && mask[y * width + x]; };
  for (int y = -1; y < height; ++y)
    for (int x = -1; x < width; ++x) {
      const int n = at(x, y) + at(x + 1, y) + at(x, y + 1) + at(x + 1, y + 1);
      if (n == 1 || n == 3)
        length += kHalfDiagonal;
      else if (n == 2) {
        const bool diagonal = at(x, y) == at(x + 1, y + 1);
        length += diagonal ? 2 * kHalfDiagonal : 1.0;
      }
    }
  return length;
}

Status measurePlate(const Image& image, const GridCoord* grids, int count, const MeasureOptions& options,
                    PlateMeasurement* result) {
  if (!result) return Status::fail("no result record");
  if (image.width <= 0 || image.height <= 0 || !image.pixels) return Status::fail("empty picture");
  if (!grids || count < 1) return Status::fail("no grid to measure");
  if (!(options.presenceThreshold >= 0 && options.presenceThreshold <= 1))
    return Status::fail("presence threshold outside 0..1");
  if (!(options.smallColonyFraction >= 0 && options.smallColonyFraction <= 1))
    return Status::fail("small colony fraction outside 0..1");
  std::vector<Lattice> lattices;
  std::size_t total = 0;
  for (int j = 0; j < count; ++j) {
    const std::string problem = wellGridProblem(grids[j], image.width, image.height);
    if (!problem.empty()) return Status::fail("grid " + std::to_string(j) + ": " + problem);
    const Lattice l = latticeOf(grids[j], image.width, image.height);
    if (!(l.pitch >= 2) || !std::isfinite(l.inv[0] + l.inv[1] + l.inv[2] + l.inv[3]))
      return Status::fail("grid " + std::to_string(j) + ": wells less than 2 pixels apart");
    lattices.push_back(l);
    total += static_cast<std::size_t>(grids[j].rows) * grids[j].cols;
  }

  Planes planes;
  planes.width = image.width;
  planes.height = image.height;
  planes.bgr = image.pixels;
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  // Table order: grid by grid, rows as read from A, columns from 1.
  std::vector<WellWork> work;
  work.reserve(total);
  for (int j = 0; j < count; ++j) {
    const GridCoord& g = grids[j];
    for (int read = 0; read < g.rows; ++read)
      for (int c = 0; c < g.cols; ++c) {
        WellWork w;
        w.lattice = &lattices[j];
        w.grid = j;
        w.c = c;
        w.r = g.rows - 1 - read;
        WellMeasurement& m = w.out;
        m.grid = j;
        m.well = wellName(g, c, w.r);
        m.rowName = rowName(read);
        m.column = c + 1;
        m.recordCol = c;
        m.recordRow = w.r;
        const Vec centre = lattices[j].at(c, w.r);
        m.x = centre.x;
        m.y = image.height - 1 - centre.y;
        m.radius = 0.5 * lattices[j].pitch;
        work.push_back(std::move(w));
      }
  }
  runWells(
      work, options.threads, [](void* p, WellWork& w) { sampleWell(*static_cast<const Planes*>(p), w); },
      &planes);

  double axis[3];
  colourAxis(work, axis);
  planes.tone.resize(pixels);
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned char* px = image.pixels + 3 * i;
    planes.tone[i] = static_cast<float>(axis[0] * px[2] + axis[1] * px[1] + axis[2] * px[0]);
  }
  runWells(
      work, options.threads, [](void* p, WellWork& w) { sampleTone(*static_cast<const Planes*>(p), w); },
      &planes);

  // Polarity: colonies are the strong deviations from the background, on
  // whichever side holds the longer tail of the centre contrasts.
  Polarity polarity = options.polarity;
  if (polarity == Polarity::kAuto) {
    std::vector<double> contrasts;
    for (const WellWork& w : work)
      if (w.sample.measurable) contrasts.push_back(w.sample.centreContrast);
    polarity = quantile(contrasts, 0.95) >= -quantile(contrasts, 0.05) ? Polarity::kLightOnDark
                                                                       : Polarity::kDarkOnLight;
  }
  const double sign = polarity == Polarity::kDarkOnLight ? -1.0 : 1.0;

  // Presence per grid, as the automatic fit estimates it: a spot is present
  // when its centre stands out from its gaps well beyond the gaps' own
  // spread (three deviations) and by a fair part (a quarter) of a typical
  // spot (the upper quartile of the plate's wells). The noise never counts
  // below half a grey level, the step of 8-bit samples.
  std::vector<double> floors(count, 0), thresholds(count, 0);
  for (int j = 0; j < count; ++j) {
    std::vector<double> noise, contrast;
    for (const WellWork& w : work)
      if (w.grid == j && w.sample.measurable) {
        noise.push_back(w.sample.noise);
        contrast.push_back(sign * w.sample.centreContrast);
      }
    floors[j] = 3 * std::max(0.5, quantile(noise, 0.5));
    thresholds[j] = std::max(floors[j], 0.25 * quantile(contrast, 0.75));
    // Empty wells need not look like the gaps (the plastic of an empty well
    // of a clear plate has a contrast of its own). When the wells fall into
    // two clearly separate groups, the lower group shows what an empty well
    // looks like, and a present one must stand three of its deviations
    // above it.
    EmptyClass empty;
    if (emptyClass(contrast, &empty))
      thresholds[j] = std::max(thresholds[j], empty.centre + 3 * empty.spread);
  }
  for (WellWork& w : work) {
    if (!w.sample.measurable) continue;
    const double t = std::max(0.0, sign * w.sample.centreContrast) / thresholds[w.grid], t4 = t * t * t * t;
    w.out.presence = t4 / (t4 + 1);
    w.out.present = w.out.presence >= options.presenceThreshold && w.out.presence > 0;
  }

  SegmentContext context{&planes, sign, &floors};
  runWells(
      work, options.threads,
      [](void* p, WellWork& w) {
        const SegmentContext& s = *static_cast<const SegmentContext*>(p);
        if (w.out.present) segmentWell(*s.planes, s.polarity, (*s.floors)[w.grid], w);
      },
      &context);

  // Growth: a pinned spot that stands out but stays far below the plate's
  // typical colony is the inoculum that did not grow (or a fleck of dust). Its size
  // against a set fraction of the median colony enters the probability as
  // the contrast does, so a colony near that size is called with a
  // probability near one half.
  if (options.smallColonyFraction > 0) {
    for (int j = 0; j < count; ++j) {
      std::vector<double> sizes;
      for (const WellWork& w : work)
        if (w.grid == j && w.out.present && w.out.area > 0) sizes.push_back(w.out.area);
      const double reference = options.smallColonyFraction * quantile(sizes, 0.5);
      for (WellWork& w : work) {
        if (w.grid != j || !w.out.present) continue;
        const double q = reference > 0 ? w.out.area / reference : 1.0, q4 = q * q * q * q;
        w.out.presence *= q4 / (q4 + 1);
        w.out.present = w.out.presence >= options.presenceThreshold && w.out.presence > 0;
        if (!w.out.present && w.out.area > 0) addFlag(&w.out.flags, "small");
      }
    }
  }

  PlateMeasurement out;
  out.image = result->image;
  out.polarity = polarity;
  out.presenceThreshold = options.presenceThreshold;
  out.wells.reserve(work.size());
  for (WellWork& w : work) out.wells.push_back(std::move(w.out));
  std::size_t first = 0;
  for (int j = 0; j < count; ++j) {
    PlateSummary s;
    summarise(out.wells, first, grids[j], j, &s);
    out.plates.push_back(s);
    first += static_cast<std::size_t>(grids[j].rows) * grids[j].cols;
  }
  *result = std::move(out);
  return Status::ok();
}

}  // namespace Measure
}  // namespace Velmstructs
