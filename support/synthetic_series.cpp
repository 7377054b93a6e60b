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
    return double(state >> 11) * (1.0 / 9007199254740992.0);
  }
  double between(double a, double b) { return a + (b - a) * uniform(); }
};

}  // namespace

SyntheticSeries::SyntheticSeries(const SeriesLayout& s) : layout_(s) {
  Lcg rng(s.seed);
  plateX0_ = 0.5 * (s.width - (s.cols - 1) * s.pitch);
  plateY0_ = 0.5 * (s.height - (s.rows - 1) * s.pitch);
  const double inoculum = kPi * 0.25 * (s.inoculumDiameter * s.pitch) * (s.inoculumDiameter * s.pitch);
  const double full = kPi * 0.25 * (0.8 * s.pitch) * (0.8 * s.pitch);
  wells_.resize(static_cast<std::size_t>(s.rows) * s.cols);
  for (WellTruth& w : wells_) {
    const double kind = rng.uniform();
    w.jitterX = rng.between(-0.04, 0.04) * s.pitch;
    w.jitterY = rng.between(-0.04, 0.04) * s.pitch;
    const double end = (s.frames - 1) * s.interval;
    // Lags and rates so that every growing colony reaches its plateau well
    // before the last frame: the growth phase lasts about A / mu.
    w.lag = rng.between(0.15, 0.3) * end;
    w.yield = rng.between(0.3, 1.0) * full;
    w.initialArea = inoculum;
    const double a = std::log(w.yield / inoculum);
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
  frames_.resize(s.frames);
  double x = 0, y = 0, turn = 0;
  for (int i = 0; i < s.frames; ++i) {
    if (i > 0) {
      double dx, dy;
      do {
        dx = rng.between(-1, 1);
        dy = rng.between(-1, 1);
      } while (dx * dx + dy * dy > 1);
      dx *= s.maxShift;
      dy *= s.maxShift;
      double dt = rng.between(-1, 1) * s.maxTurn;
      if (std::hypot(x + dx, y + dy) > 10 * s.maxShift && (x * dx + y * dy) > 0) {
        dx = -dx;
        dy = -dy;
      }
      if (std::fabs(turn + dt) > 10 * s.maxTurn && turn * dt > 0) dt = -dt;
      x += dx;
      y += dy;
      turn += dt;
    }
    FrameTruth& f = frames_[i];
    f.time = i * s.interval;
    f.shiftX = x;
    f.shiftY = y;
    f.turn = turn;
    // Record row r grows with file y, which is upward as seen in a bottom-up
    // picture: row rows - 1 ("A") is the top row as seen.
    const double c = std::cos(turn * kPi / 180), sn = std::sin(turn * kPi / 180);
    const double cx = 0.5 * (s.width - 1), cy = 0.5 * (s.height - 1);
    auto place = [&](double px, double py, double* ox, double* oy) {
      const double u = px - cx, v = py - cy;
      *ox = cx + c * u - sn * v + x;
      *oy = cy + sn * u + c * v + y;
    };
    double ox, oy, colX, colY, rowX, rowY;
    place(plateX0_, plateY0_, &ox, &oy);
    place(plateX0_ + s.cols * s.pitch, plateY0_, &colX, &colY);
    place(plateX0_, plateY0_ + s.rows * s.pitch, &rowX, &rowY);
    f.grid.originX = ox / s.width;
    f.grid.originY = oy / s.height;
    f.grid.colCornerX = colX / s.width;
    f.grid.colCornerY = colY / s.height;
    f.grid.rowCornerX = rowX / s.width;
    f.grid.rowCornerY = rowY / s.height;
    f.grid.rows = s.rows;
    f.grid.cols = s.cols;
    f.grid.spotRatio = 0.6;
  }
}

double SyntheticSeries::area(int well, double t) const {
  const WellTruth& w = wells_[well];
  if (w.empty) return 0;
  if (!w.grows) return w.initialArea;
  const double a = std::log(w.yield / w.initialArea);
  return w.initialArea * std::exp(a / (1 + std::exp(4 * w.rate * (w.lag - t) / a + 2)));
}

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
  // Coverage of one sample: 0 lid, 1 agar, 2 colony.
  auto sample = [&](double px, double py) {
    double u, v;
    plate(px, py, &u, &v);
    if (u < x0 || u > x1 || v < y0 || v > y1) return 0;
    const int col = static_cast<int>(std::floor((u - plateX0_) / s.pitch + 0.5));
    const int row = static_cast<int>(std::floor((v - plateY0_) / s.pitch + 0.5));
    if (col < 0 || row < 0 || col >= s.cols || row >= s.rows) return 1;
    const std::size_t k = static_cast<std::size_t>(row) * s.cols + col;
    const double du = u - (plateX0_ + col * s.pitch + wells_[k].jitterX);
    const double dv = v - (plateY0_ + row * s.pitch + wells_[k].jitterY);
    return du * du + dv * dv < radius[k] * radius[k] ? 2 : 1;
  };
  unsigned char* pixels = new unsigned char[static_cast<std::size_t>(s.width) * s.height * 3];
  Lcg rng(s.seed * 7919u + static_cast<unsigned>(i) * 104729u + 1u);
  for (int y = 0; y < s.height; ++y)
    for (int x = 0; x < s.width; ++x) {
      double acc[3] = {0, 0, 0};
      // Supersample only where the four corners of the pixel disagree.
      const int k00 = sample(x - 0.5, y - 0.5), k10 = sample(x + 0.5, y - 0.5);
      const int k01 = sample(x - 0.5, y + 0.5), k11 = sample(x + 0.5, y + 0.5), kc = sample(x, y);
      if (k00 == kc && k10 == kc && k01 == kc && k11 == kc) {
        const double* col = kc == 0 ? lid : kc == 1 ? agar : colony;
        for (int m = 0; m < 3; ++m) acc[m] = col[m];
      } else {
        for (int j = 0; j < 4; ++j)
          for (int q = 0; q < 4; ++q) {
            const int k = sample(x - 0.375 + 0.25 * q, y - 0.375 + 0.25 * j);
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
