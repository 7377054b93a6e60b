/*
 * Produces time series of plate pictures whose motion, grid and growth are known, and measures a
 * grid against such a truth. One kind of series is drawn from nothing, the other shrinks the spots
 * of a given picture. Both constructors fix the whole motion with a random walk and carry the grid
 * record along it; drawing a frame then evaluates the growth at its time and maps output pixels
 * back through the inverse of that motion. A change to the motion must therefore be made in the
 * forward map and in both drawing methods.
 */
#include "support/synthetic_series.h"

#include <algorithm>
#include <cmath>

namespace wellgrid_testing {
namespace {

constexpr double kPi = 3.14159265358979323846;

// A fixed 64-bit linear congruential generator: the same bytes everywhere.
struct Lcg {
  unsigned long long state;
  explicit Lcg(unsigned seed) : state(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  double uniform() {  // [0, 1)
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The upper 53 bits fit a double exactly, which keeps the result below 1; the low bits of a
    // generator modulo 2^64 repeat after short periods.
    return double(state >> 11) * (1.0 / 9007199254740992.0);
  }
  double between(double a, double b) { return a + (b - a) * uniform(); }
};

// A walk of the plate: steps of up to maxShift pixels (uniform in the disc)
// and maxTurn degrees, turned back when it strays beyond ten steps.
void walk(Lcg& rng, int frames, double maxShift, double maxTurn, std::vector<FrameTruth>* out) {
  out->resize(frames);
  double x = 0, y = 0, turn = 0;
  for (int i = 0; i < frames; ++i) {
    if (i > 0) {
      double dx, dy;
      do {
        dx = rng.between(-1, 1);
        dy = rng.between(-1, 1);
      } while (dx * dx + dy * dy > 1);
      dx *= maxShift;
      dy *= maxShift;
      double dt = rng.between(-1, 1) * maxTurn;
      // Only a step that also points outward is reversed: with maxShift 2, a plate at x = 19.5
      // that would go to 20.5 goes to 18.5. A sideways step may still end slightly past the limit.
      if (std::hypot(x + dx, y + dy) > 10 * maxShift && (x * dx + y * dy) > 0) {
        dx = -dx;
        dy = -dy;
      }
      if (std::fabs(turn + dt) > 10 * maxTurn && turn * dt > 0) dt = -dt;
      x += dx;
      y += dy;
      turn += dt;
    }
    (*out)[i].shiftX = x;
    (*out)[i].shiftY = y;
    (*out)[i].turn = turn;
  }
}

// The frame's motion applied to a point of frame 0's plate.
void moved(const FrameTruth& f, int width, int height, double px, double py, double* ox, double* oy) {
  const double c = std::cos(f.turn * kPi / 180), sn = std::sin(f.turn * kPi / 180);
  const double cx = 0.5 * (width - 1), cy = 0.5 * (height - 1);
  const double u = px - cx, v = py - cy;
  *ox = cx + c * u - sn * v + f.shiftX;
  *oy = cy + sn * u + c * v + f.shiftY;
}

// The record `g` carried by the frame's motion.
Velmstructs::GridCoord movedGrid(const FrameTruth& f, int width, int height,
                                 const Velmstructs::GridCoord& g) {
  // Counts and spot ratio stay, as the motion is rigid. The corners are turned in pixels because
  // turning fractions of unequal width and height would skew the lattice.
  Velmstructs::GridCoord r = g;
  const double w = width, h = height;
  double x, y;
  moved(f, width, height, g.originX * w, g.originY * h, &x, &y);
  r.originX = x / w;
  r.originY = y / h;
  moved(f, width, height, g.colCornerX * w, g.colCornerY * h, &x, &y);
  r.colCornerX = x / w;
  r.colCornerY = y / h;
  moved(f, width, height, g.rowCornerX * w, g.rowCornerY * h, &x, &y);
  r.rowCornerX = x / w;
  r.rowCornerY = y / h;
  return r;
}

}  // namespace

SyntheticSeries::SyntheticSeries(const SeriesLayout& s) : layout_(s) {
  Lcg rng(s.seed);
  plateX0_ = 0.5 * (s.width - (s.cols - 1) * s.pitch);
  plateY0_ = 0.5 * (s.height - (s.rows - 1) * s.pitch);
  const double inoculum = kPi * 0.25 * (s.inoculumDiameter * s.pitch) * (s.inoculumDiameter * s.pitch);
  // A diameter of 0.8 pitch: a full-grown radius of 0.4 plus a jitter of 0.04 per axis stays
  // inside the well's own cell, which reaches half a pitch from the lattice point.
  const double full = kPi * 0.25 * (0.8 * s.pitch) * (0.8 * s.pitch);
  wells_.resize(static_cast<std::size_t>(s.rows) * s.cols);
  for (WellTruth& w : wells_) {
    // Each well takes six draws whatever its kind, so changing the shares of empty and still wells
    // leaves jitter, lags, rates and the walk after them unchanged.
    const double kind = rng.uniform();
    w.jitterX = rng.between(-0.04, 0.04) * s.pitch;
    w.jitterY = rng.between(-0.04, 0.04) * s.pitch;
    const double end = (s.frames - 1) * s.interval;
    // Lags and rates so that every growing colony reaches its plateau well
    // before the last frame: the growth phase lasts about A / mu.
    w.lag = rng.between(0.15, 0.3) * end;
    w.yield = rng.between(0.3, 1.0) * full;
    w.initialArea = inoculum;
    // Positive only while the inoculum is smaller than the yield, which is certain for inoculum
    // diameters below about 0.438 pitch (0.8 times the root of 0.3); otherwise the colony could
    // shrink.
    const double a = std::log(w.yield / inoculum);
    // The growth phase a / rate takes 0.225 to 0.375 of the series. In the slowest case, with the
    // lag at 0.3, the log area still covers 99.6% of its rise by the last frame.
    w.rate = rng.between(1.2, 2.0) * a / (0.45 * end);
    if (kind < s.emptyShare) {
      w.empty = true;
      w.initialArea = w.yield = 0;
    } else if (kind < s.emptyShare + s.stillShare) {
      w.yield = inoculum;
    } else {
      w.grows = true;
    }
  }
  walk(rng, s.frames, s.maxShift, s.maxTurn, &frames_);
  // Record row r grows with file y, which is upward as seen in a bottom-up
  // picture: row rows - 1 ("A") is the top row as seen.
  Velmstructs::GridCoord still{};
  // The record describes the ideal lattice; the jitter of single colonies is left out of it.
  still.originX = plateX0_ / s.width;
  still.originY = plateY0_ / s.height;
  still.colCornerX = (plateX0_ + s.cols * s.pitch) / s.width;
  still.colCornerY = plateY0_ / s.height;
  still.rowCornerX = plateX0_ / s.width;
  still.rowCornerY = (plateY0_ + s.rows * s.pitch) / s.height;
  still.rows = s.rows;
  still.cols = s.cols;
  still.spotRatio = 0.6;
  for (int i = 0; i < s.frames; ++i) {
    frames_[i].time = i * s.interval;
    frames_[i].grid = movedGrid(frames_[i], s.width, s.height, still);
  }
}

// Log area rises along a logistic curve from near log(initialArea) towards log(yield). Its
// steepest slope is `rate`, reached halfway up at lag + a / (2 * rate); at the lag itself about
// 12% of the rise is done, since 1 / (1 + e^2) is 0.119.
double SyntheticSeries::area(int well, double t) const {
  const WellTruth& w = wells_[well];
  if (w.empty) return 0;
  if (!w.grows) return w.initialArea;
  const double a = std::log(w.yield / w.initialArea);
  return w.initialArea * std::exp(a / (1 + std::exp(4 * w.rate * (w.lag - t) / a + 2)));
}

// Frames can be drawn in any order and repeatedly with the same bytes: the radii follow from the
// frame's time, and the noise generator is seeded afresh from the series seed and the frame
// number.
void SyntheticSeries::draw(int i, Velmstructs::Image* image) const {
  const SeriesLayout& s = layout_;
  const FrameTruth& f = frames_[i];
  std::vector<double> radius(wells_.size());
  for (std::size_t k = 0; k < wells_.size(); ++k)
    radius[k] = std::sqrt(area(static_cast<int>(k), f.time) / kPi);
  const double c = std::cos(f.turn * kPi / 180), sn = std::sin(f.turn * kPi / 180);
  const double cx = 0.5 * (s.width - 1), cy = 0.5 * (s.height - 1);
  // Plate coordinates of a picture point: the inverse of the frame's motion.
  auto plate = [&](double px, double py, double* u, double* v) {
    const double a = px - cx - f.shiftX, b = py - cy - f.shiftY;
    *u = cx + c * a + sn * b;
    *v = cy - sn * a + c * b;
  };
  const double lid[3] = {25, 25, 30}, agar[3] = {70, 95, 110}, colony[3] = {200, 215, 225};
  const double x0 = plateX0_ - 0.9 * s.pitch, x1 = plateX0_ + (s.cols - 0.1) * s.pitch;
  const double y0 = plateY0_ - 0.9 * s.pitch, y1 = plateY0_ + (s.rows - 0.1) * s.pitch;
  // Coverage of one sample: 0 lid, 1 agar, 2 colony; `margin` gets the
  // distance to the nearest edge (plate or colony), in pixels.
  auto sample = [&](double px, double py, double* margin) {
    double u, v;
    plate(px, py, &u, &v);
    *margin = std::min(std::min(std::fabs(u - x0), std::fabs(u - x1)),
                       std::min(std::fabs(v - y0), std::fabs(v - y1)));
    if (u < x0 || u > x1 || v < y0 || v > y1) return 0;
    // floor rounds to the nearest well on both sides of zero: 0.7 pitch left of the first column
    // gives -1, where a plain cast would give 0.
    const int col = static_cast<int>(std::floor((u - plateX0_) / s.pitch + 0.5));
    const int row = static_cast<int>(std::floor((v - plateY0_) / s.pitch + 0.5));
    if (col < 0 || row < 0 || col >= s.cols || row >= s.rows) return 1;
    const std::size_t k = static_cast<std::size_t>(row) * s.cols + col;
    const double du = u - (plateX0_ + col * s.pitch + wells_[k].jitterX);
    const double dv = v - (plateY0_ + row * s.pitch + wells_[k].jitterY);
    const double d = std::sqrt(du * du + dv * dv);
    *margin = std::min(*margin, std::fabs(d - radius[k]));
    return d < radius[k] ? 2 : 1;
  };
  unsigned char* pixels = new unsigned char[static_cast<std::size_t>(s.width) * s.height * 3];
  Lcg rng(s.seed * 7919u + static_cast<unsigned>(i) * 104729u + 1u);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      double acc[3] = {0, 0, 0}, margin;
      // Supersample only pixels that an edge may cross: those whose centre
      // lies within a half diagonal of one.
      const int kc = sample(x, y, &margin);
      // Half the diagonal is 0.707, so 0.75 leaves a little room. `margin` belongs to the pixel
      // centre only here, as the samples below overwrite it.
      if (margin > 0.75) {
        const double* col = kc == 0 ? lid : kc == 1 ? agar : colony;
        for (int m = 0; m < 3; ++m) acc[m] = col[m];
      } else {
        for (int j = 0; j < 4; ++j)
          for (int q = 0; q < 4; ++q) {
            const int k = sample(x - 0.375 + 0.25 * q, y - 0.375 + 0.25 * j, &margin);
            const double* col = k == 0 ? lid : k == 1 ? agar : colony;
            for (int m = 0; m < 3; ++m) acc[m] += col[m] / 16;
          }
      }
      unsigned char* p = pixels + (static_cast<std::size_t>(y) * s.width + x) * 3;
      for (int m = 0; m < 3; ++m) {
        const double v = acc[m] + s.noise * (2 * rng.uniform() - 1);
        p[m] = static_cast<unsigned char>(std::max(0.0, std::min(255.0, std::floor(v + 0.5))));
      }
    }
  image->adopt(s.width, s.height, pixels);
}

GrownSeries::GrownSeries(const Velmstructs::Image& picture, const Velmstructs::GridCoord& grid,
                         const GrownLayout& layout)
    : picture_(picture), grid_(grid), layout_(layout) {
  Lcg rng(layout.seed);
  walk(rng, layout.frames, layout.maxShift, layout.maxTurn, &frames_);
  for (int i = 0; i < layout.frames; ++i) {
    frames_[i].time = i * layout.interval;
    frames_[i].grid = movedGrid(frames_[i], picture.width, picture.height, grid);
  }
}

double GrownSeries::areaShare(int i) const {
  // The modified logistic on log area from `smallest` to 1: lag a quarter of
  // the series, the plateau reached by three quarters.
  const double end = (layout_.frames - 1) * layout_.interval, t = i * layout_.interval;
  // `smallest` must lie strictly between 0 and 1 so that a is positive. The interval cancels out;
  // only i / (frames - 1) counts. With 0.05 the first frame gives about 0.051 and the last about
  // 0.996.
  const double a = -std::log(layout_.smallest), lag = 0.25 * end, rate = a / (0.35 * end);
  return layout_.smallest * std::exp(a / (1 + std::exp(4 * rate * (lag - t) / a + 2)));
}

namespace {

// Bilinear sample of channel k at (x, y), edge pixels repeated beyond.
double bilinear(const Velmstructs::Image& im, double x, double y, int k) {
  x = std::max(0.0, std::min(double(im.width - 1), x));
  y = std::max(0.0, std::min(double(im.height - 1), y));
  // The left neighbour stops at width - 2 so that x0 + 1 stays in the row: at width 10, x = 9
  // gives x0 = 8 and fx = 1, which is pixel 9 alone. This needs at least two pixels each way.
  const int x0 = std::min(im.width - 2, static_cast<int>(x)),
            y0 = std::min(im.height - 2, static_cast<int>(y));
  const double fx = x - x0, fy = y - y0;
  auto at = [&](int xx, int yy) {
    return double(im.pixels[(static_cast<std::size_t>(yy) * im.width + xx) * 3 + k]);
  };
  return (1 - fy) * ((1 - fx) * at(x0, y0) + fx * at(x0 + 1, y0)) +
         fy * ((1 - fx) * at(x0, y0 + 1) + fx * at(x0 + 1, y0 + 1));
}

// Mean of channel k over a square of 2 * half + 1 pixels a side around the nearest pixel, cut at
// the picture's edges; 0 when none of it lies inside.
double boxMean(const Velmstructs::Image& im, double x, double y, int half, int k) {
  double s = 0;
  int n = 0;
  const int cx = static_cast<int>(std::floor(x + 0.5)), cy = static_cast<int>(std::floor(y + 0.5));
  for (int yy = std::max(0, cy - half); yy <= std::min(im.height - 1, cy + half); ++yy)
    for (int xx = std::max(0, cx - half); xx <= std::min(im.width - 1, cx + half); ++xx) {
      s += im.pixels[(static_cast<std::size_t>(yy) * im.width + xx) * 3 + k];
      ++n;
    }
  return n ? s / n : 0;
}

}  // namespace

// Shrinks the spots first and moves the whole picture afterwards. In this order the wells are
// found with the unmoved record, and the motion resamples spots and background alike.
void GrownSeries::draw(int i, Velmstructs::Image* image) const {
  const Velmstructs::Image& src = picture_;
  const int w = src.width, h = src.height;
  const std::size_t bytes = static_cast<std::size_t>(w) * h * 3;
  // Pixels are written here but read from `src`, so the shrinking of one well never feeds on that
  // of another.
  std::vector<unsigned char> grown(src.pixels, src.pixels + bytes);
  const Velmstructs::GridCoord& g = grid_;
  const double ox = g.originX * w, oy = g.originY * h;
  const double cx = (g.colCornerX * w - ox) / g.cols, cy = (g.colCornerY * h - oy) / g.cols;
  const double rx = (g.rowCornerX * w - ox) / g.rows, ry = (g.rowCornerY * h - oy) / g.rows;
  const double pitch = std::min(std::hypot(cx, cy), std::hypot(rx, ry));
  // Lengths go with the root of the area: a share of 0.25 halves the spot's width.
  const double radius = 0.5 * pitch, scale = std::sqrt(areaShare(i));
  const int half = std::max(1, static_cast<int>(0.1 * pitch + 0.5));
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) {
      const double px = ox + c * cx + r * rx, py = oy + c * cy + r * ry;
      double bg[3];
      for (int k = 0; k < 3; ++k) {
        double v[4];
        for (int q = 0; q < 4; ++q) {
          // The two bits of q choose among the four points half a step away along both axes,
          // midway between diagonal neighbours.
          const double sa = q & 1 ? 0.5 : -0.5, sb = q & 2 ? 0.5 : -0.5;
          v[q] = boxMean(src, px + sa * cx + sb * rx, py + sa * cy + sb * ry, half, k);
        }
        for (int i = 1; i < 4; ++i)
          for (int j = i; j > 0 && v[j] < v[j - 1]; --j) std::swap(v[j], v[j - 1]);
        // The mean of the middle two is the median of four, so a single bright or dark patch does
        // not set the background.
        bg[k] = 0.5 * (v[1] + v[2]);
      }
      for (int y = std::max(0, static_cast<int>(py - radius));
           y <= std::min(h - 1, static_cast<int>(py + radius) + 1); ++y)
        for (int x = std::max(0, static_cast<int>(px - radius));
             x <= std::min(w - 1, static_cast<int>(px + radius) + 1); ++x) {
          const double dx = x - px, dy = y - py;
          if (dx * dx + dy * dy >= radius * radius) continue;
          // Dividing by the scale looks further out: at scale 0.5 a pixel 6 from the centre shows
          // the source 12 from it. Once that reaches the radius, the background is painted.
          const double sx = px + dx / scale, sy = py + dy / scale;
          const bool inside = (sx - px) * (sx - px) + (sy - py) * (sy - py) < radius * radius;
          unsigned char* o = &grown[(static_cast<std::size_t>(y) * w + x) * 3];
          for (int k = 0; k < 3; ++k) {
            const double v = inside ? bilinear(src, sx, sy, k) : bg[k];
            o[k] = static_cast<unsigned char>(std::max(0.0, std::min(255.0, std::floor(v + 0.5))));
          }
        }
    }
  Velmstructs::Image grownImage;
  unsigned char* copy = new unsigned char[bytes];
  std::copy(grown.begin(), grown.end(), copy);
  grownImage.adopt(w, h, copy);
  // Each output pixel from the inverse motion.
  const FrameTruth& f = frames_[i];
  const double co = std::cos(f.turn * kPi / 180), sn = std::sin(f.turn * kPi / 180);
  const double mx = 0.5 * (w - 1), my = 0.5 * (h - 1);
  // What the moved plate uncovers: the mean colour of the picture's rim.
  double rim[3] = {0, 0, 0};
  int rimCount = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; x += (y == 0 || y == h - 1) ? 1 : w - 1) {
      for (int k = 0; k < 3; ++k) rim[k] += src.pixels[(static_cast<std::size_t>(y) * w + x) * 3 + k];
      ++rimCount;
    }
  unsigned char* out = new unsigned char[bytes];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double a = x - mx - f.shiftX, b = y - my - f.shiftY;
      const double sx = mx + co * a + sn * b, sy = my - sn * a + co * b;
      unsigned char* o = out + (static_cast<std::size_t>(y) * w + x) * 3;
      if (sx < 0 || sy < 0 || sx > w - 1 || sy > h - 1) {
        for (int k = 0; k < 3; ++k) o[k] = static_cast<unsigned char>(rim[k] / rimCount + 0.5);
        continue;
      }
      for (int k = 0; k < 3; ++k)
        o[k] = static_cast<unsigned char>(
            std::max(0.0, std::min(255.0, std::floor(bilinear(grownImage, sx, sy, k) + 0.5))));
    }
  image->adopt(w, h, out);
}

// Compares wells of equal index over the rows and columns of `t`, so a grid numbered from another
// corner gets a large error. The result is in pitches of `t`: 2 pixels off at a pitch of 40 give
// 0.05.
double largestWellError(const Velmstructs::GridCoord& a, const Velmstructs::GridCoord& t, int width,
                        int height) {
  const double w = width, h = height;
  auto at = [&](const Velmstructs::GridCoord& g, int c, int r, double* x, double* y) {
    *x = (g.originX + (g.colCornerX - g.originX) * c / g.cols + (g.rowCornerX - g.originX) * r / g.rows) * w;
    *y = (g.originY + (g.colCornerY - g.originY) * c / g.cols + (g.rowCornerY - g.originY) * r / g.rows) * h;
  };
  const double pitch =
      std::min(std::hypot((t.colCornerX - t.originX) * w, (t.colCornerY - t.originY) * h) / t.cols,
               std::hypot((t.rowCornerX - t.originX) * w, (t.rowCornerY - t.originY) * h) / t.rows);
  double most = 0;
  for (int r = 0; r < t.rows; ++r)
    for (int c = 0; c < t.cols; ++c) {
      double ax, ay, tx, ty;
      at(a, c, r, &ax, &ay);
      at(t, c, r, &tx, &ty);
      most = std::max(most, std::hypot(ax - tx, ay - ty) / pitch);
    }
  return most;
}

}  // namespace wellgrid_testing
