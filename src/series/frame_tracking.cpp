// One grid carried from a frame to the next: the motion of the picture from
// matched patches, a refinement on the spots, and a check of the step.
#include <algorithm>
#include <cmath>
#include <string>

#include "series_internal.h"

namespace Velmstructs {
namespace Series {

using detail::Geometry;
using detail::Similarity;

namespace {

constexpr double kDegree = 3.14159265358979323846 / 180.0;

// Grey values (mean of the three channels) of a part of a picture,
// reduced by blocks of f x f: entry (x, y) covers the picture's pixels
// f x .. f x + f - 1, f y .. f y + f - 1; the part starts at (ox, oy) in
// those reduced coordinates.
struct Gray {
  int w = 0, h = 0, f = 1, ox = 0, oy = 0;
  std::vector<float> v;
  float at(int x, int y) const { return v[static_cast<std::size_t>(y - oy) * w + (x - ox)]; }
};

// The part [x0, x0 + w) x [y0, y0 + h) (reduced coordinates, clipped to the
// picture) of the grey picture reduced by f.
Gray greyPart(const Image& image, int f, int x0, int y0, int w, int h, int threads) {
  Gray g;
  g.f = f;
  const int fw = image.width / f, fh = image.height / f;
  const int x1 = std::min(fw, x0 + w), y1 = std::min(fh, y0 + h);
  g.ox = std::max(0, x0);
  g.oy = std::max(0, y0);
  g.w = std::max(0, x1 - g.ox);
  g.h = std::max(0, y1 - g.oy);
  g.v.assign(static_cast<std::size_t>(g.w) * g.h, 0.0f);
  const float scale = 1.0f / float(3 * f * f);
  detail::parallelFor(g.h, threads, [&](int row) {
    float* out = &g.v[static_cast<std::size_t>(row) * g.w];
    for (int y = (g.oy + row) * f; y < (g.oy + row + 1) * f; ++y) {
      const unsigned char* in = detail::pixelAt(image, g.ox * f, y);
      for (int x = 0; x < g.w; ++x) {
        int s = 0;
        for (int k = 0; k < 3 * f; ++k) s += in[3 * f * x + k];
        out[x] += float(s);
      }
    }
    for (int x = 0; x < g.w; ++x) out[x] *= scale;
  });
  return g;
}

// A square patch of `a` and the zero-mean normalised correlation of it with
// the same square of `b` displaced by whole pixels.
struct Patch {
  int x0 = 0, y0 = 0, n = 0;
  std::vector<double> centred;
  double norm = 0;  // square root of the sum of squares of `centred`
  double spread = 0;

  Patch(const Gray& a, int x, int y, int size) : x0(x), y0(y), n(size) {
    centred.resize(static_cast<std::size_t>(n) * n);
    double s = 0;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) s += a.at(x0 + i, y0 + j);
    const double mean = s / (double(n) * n);
    double ss = 0;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const double c = a.at(x0 + i, y0 + j) - mean;
        centred[static_cast<std::size_t>(j) * n + i] = c;
        ss += c * c;
      }
    norm = std::sqrt(ss);
    spread = std::sqrt(ss / (double(n) * n));
  }

  // -2 when the displaced square leaves `b` or is flat.
  double score(const Gray& b, int dx, int dy) const {
    const int bx = x0 + dx - b.ox, by = y0 + dy - b.oy;
    if (bx < 0 || by < 0 || bx + n > b.w || by + n > b.h) return -2;
    double sb = 0, sbb = 0, sab = 0;
    for (int j = 0; j < n; ++j) {
      const float* row = &b.v[static_cast<std::size_t>(by + j) * b.w + bx];
      const double* a = &centred[static_cast<std::size_t>(j) * n];
      for (int i = 0; i < n; ++i) {
        const double v = row[i];
        sb += v;
        sbb += v * v;
        sab += a[i] * v;
      }
    }
    const double var = sbb - sb * sb / (double(n) * n);
    if (!(var > 1e-9) || !(norm > 0)) return -2;
    return sab / (norm * std::sqrt(var));
  }
};

// Offset of the peak of a parabola through three scores, within half a step.
double parabolaPeak(double left, double mid, double right) {
  const double den = left - 2 * mid + right;
  if (!(den < 0)) return 0;
  return std::max(-0.5, std::min(0.5, 0.5 * (left - right) / den));
}

// Where to take up to `most` patches of n x n on the reduced grey picture:
// the places whose texture pins a shift both ways, best first, each at
// least a patch apart from those taken. Texture is the smaller eigenvalue
// of the patch's structure tensor (sums of products of the grey gradient):
// large only where the grey changes along two directions, as at spots,
// corners and labels, and not along a straight edge, which matches all
// along itself. A place qualifies when that eigenvalue per pixel is eight
// times what the pixel noise alone gives (a central difference of noise
// s has variance s^2 / 2).
std::vector<std::pair<int, int>> texturedPatches(const Gray& g, int n, int margin, double noise, int most) {
  const int w = g.w, h = g.h;
  // The gradient products summed over cells of step x step, then over the
  // cells of each candidate patch by a summed-area table of the cells.
  const int step = std::max(2, n / 4), k = std::max(1, n / step);
  const int cw = w / step, ch = h / step;
  const std::size_t stride = static_cast<std::size_t>(cw) + 1;
  std::vector<double> cxx(stride * (ch + 1), 0.0), cyy(cxx), cxy(cxx);
  for (int y = 1; y + 1 < std::min(h, ch * step); ++y) {
    const std::size_t row = (y / step + 1) * stride + 1;
    for (int x = 1; x + 1 < std::min(w, cw * step); ++x) {
      const double gx = 0.5 * (g.at(g.ox + x + 1, g.oy + y) - g.at(g.ox + x - 1, g.oy + y));
      const double gy = 0.5 * (g.at(g.ox + x, g.oy + y + 1) - g.at(g.ox + x, g.oy + y - 1));
      const std::size_t at = row + x / step;
      cxx[at] += gx * gx;
      cyy[at] += gy * gy;
      cxy[at] += gx * gy;
    }
  }
  for (std::vector<double>* t : {&cxx, &cyy, &cxy})
    for (int y = 1; y <= ch; ++y)
      for (int x = 1; x <= cw; ++x)
        (*t)[y * stride + x] +=
            (*t)[(y - 1) * stride + x] + (*t)[y * stride + x - 1] - (*t)[(y - 1) * stride + x - 1];
  auto box = [&](const std::vector<double>& t, int x0, int y0) {
    const std::size_t a = y0 * stride + x0, b = (y0 + k) * stride + x0;
    return t[b + k] - t[b] - t[a + k] + t[a];
  };
  const double sc = noise / (g.f * std::sqrt(3.0));
  const double least = 8.0 * 0.5 * sc * sc * (k * step) * (k * step);
  struct Place {
    double texture;
    int x, y;
  };
  std::vector<Place> candidates;
  for (int y0 = (margin + step - 1) / step; (y0 + k) * step + margin <= h && y0 + k <= ch; ++y0)
    for (int x0 = (margin + step - 1) / step; (x0 + k) * step + margin <= w && x0 + k <= cw; ++x0) {
      const double a = box(cxx, x0, y0), c = box(cyy, x0, y0), b = box(cxy, x0, y0);
      const double lambda = 0.5 * (a + c) - std::sqrt(0.25 * (a - c) * (a - c) + b * b);
      if (lambda > least) candidates.push_back({lambda, x0 * step, y0 * step});
    }
  // Best first; ties by place, so the choice does not depend on the sort.
  std::sort(candidates.begin(), candidates.end(), [](const Place& p, const Place& q) {
    if (p.texture != q.texture) return p.texture > q.texture;
    return p.y != q.y ? p.y < q.y : p.x < q.x;
  });
  std::vector<std::pair<int, int>> chosen;
  for (const Place& p : candidates) {
    bool apart = true;
    for (const auto& c : chosen)
      if (std::abs(c.first - p.x) < n && std::abs(c.second - p.y) < n) apart = false;
    if (!apart) continue;
    chosen.emplace_back(p.x, p.y);
    if (static_cast<int>(chosen.size()) == most) break;
  }
  // Matched in place order, so the patches' order does not depend on their
  // textures' last bits.
  std::sort(chosen.begin(), chosen.end(), [](const std::pair<int, int>& a, const std::pair<int, int>& b) {
    return a.second != b.second ? a.second < b.second : a.first < b.first;
  });
  return chosen;
}

struct PatchShift {
  double x = 0, y = 0;    // centre of the patch in `from`, full pixels
  double dx = 0, dy = 0;  // where it lies in `to`, relative
};

// The motion of each patch with texture, found in two levels: every whole
// offset within `range` full pixels on the reduced grey pictures, then the
// neighbourhood of the best one on the full pictures, with a sub-pixel peak.
std::vector<PatchShift> matchPatches(const Gray& fromC, const Gray& toC, const Image& from, const Image& to,
                                     double pitch, double range, double noise, int threads) {
  std::vector<PatchShift> out;
  const int f = fromC.f;
  const int size = std::max(48, std::min(128, static_cast<int>(2 * pitch)));
  const int nc = size / f;
  const int rc = std::max(1, static_cast<int>(std::ceil(range / f)));
  const int margin = rc + 2;
  if (fromC.w < nc + 2 * margin || fromC.h < nc + 2 * margin) return out;
  const std::vector<std::pair<int, int>> places = texturedPatches(fromC, nc, margin, noise, 30);
  const int count = static_cast<int>(places.size());
  // Flat patches (agar, scanner lid) match noise; the grey of a reduced
  // block carries 1 / (f sqrt 3) of the channel noise.
  const double flat = 4.0 * noise / (f * std::sqrt(3.0));
  std::vector<PatchShift> found(count);
  std::vector<unsigned char> ok(count, 0);
  detail::parallelFor(count, threads, [&](int index) {
    const int x0 = places[index].first, y0 = places[index].second;
    const Patch coarse(fromC, x0, y0, nc);
    if (coarse.spread < flat) return;
    const int side = 2 * rc + 1;
    std::vector<double> map(static_cast<std::size_t>(side) * side);
    int bi = 0, bj = 0;
    double best = -3;
    for (int dy = -rc; dy <= rc; ++dy)
      for (int dx = -rc; dx <= rc; ++dx) {
        const double s = coarse.score(toC, dx, dy);
        map[static_cast<std::size_t>(dy + rc) * side + dx + rc] = s;
        if (s > best) {
          best = s;
          bi = dx;
          bj = dy;
        }
      }
    // A peak on the rim may lie beyond the range; a weak one is not the
    // same content.
    if (best < 0.5 || std::abs(bi) == rc || std::abs(bj) == rc) return;
    // A straight edge matches all along itself: the score must fall two
    // steps away from the peak in every direction.
    bool distinct = true;
    for (int ddy = -1; ddy <= 1 && distinct; ++ddy)
      for (int ddx = -1; ddx <= 1 && distinct; ++ddx) {
        if (!ddx && !ddy) continue;
        const int ex = bi + 2 * ddx, ey = bj + 2 * ddy;
        if (std::abs(ex) > rc || std::abs(ey) > rc) continue;
        if (best - map[static_cast<std::size_t>(ey + rc) * side + ex + rc] < 0.05) distinct = false;
      }
    if (!distinct) return;
    // The full-resolution level reads only the patch and its neighbourhood.
    const int reach = f / 2 + 1;
    const int n = nc * f, fx = x0 * f, fy = y0 * f;
    const Gray fromF = greyPart(from, 1, fx, fy, n, n, 1);
    const Gray toF = greyPart(to, 1, fx + bi * f - reach - 1, fy + bj * f - reach - 1, n + 2 * reach + 2,
                              n + 2 * reach + 2, 1);
    const Patch fine(fromF, fx, fy, n);
    double fb = -3;
    int fi = 0, fj = 0;
    for (int dy = bj * f - reach; dy <= bj * f + reach; ++dy)
      for (int dx = bi * f - reach; dx <= bi * f + reach; ++dx) {
        const double s = fine.score(toF, dx, dy);
        if (s > fb) {
          fb = s;
          fi = dx;
          fj = dy;
        }
      }
    if (fb < 0.5) return;
    PatchShift p;
    p.x = x0 * f + 0.5 * (nc * f) - 0.5;
    p.y = y0 * f + 0.5 * (nc * f) - 0.5;
    p.dx = fi + parabolaPeak(fine.score(toF, fi - 1, fj), fb, fine.score(toF, fi + 1, fj));
    p.dy = fj + parabolaPeak(fine.score(toF, fi, fj - 1), fb, fine.score(toF, fi, fj + 1));
    found[index] = p;
    ok[index] = 1;
  });
  for (int k = 0; k < count; ++k)
    if (ok[k]) out.push_back(found[k]);
  return out;
}

// The largest extent of a set of points (diagonal of their bounding box).
double extent(const std::vector<double>& x, const std::vector<double>& y, const std::vector<bool>& keep) {
  double x0 = 1e300, x1 = -1e300, y0 = 1e300, y1 = -1e300;
  bool any = false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!keep[i]) continue;
    any = true;
    x0 = std::min(x0, x[i]);
    x1 = std::max(x1, x[i]);
    y0 = std::min(y0, y[i]);
    y1 = std::max(y1, y[i]);
  }
  return any ? std::hypot(x1 - x0, y1 - y0) : 0.0;
}

struct SpotFit {
  bool ok = false;
  Geometry grid;
  int spots = 0;
  double residual = 0;
  std::string why;
};

// The centroid of what stands out from the background near (x, y): the
// pixels beyond 0.3 of the strongest difference in a disc of `radius`,
// weighted by how far beyond, the disc moved to the centroid three times.
// False when no clear spot is there or it lies beyond 0.35 pitch.
bool spotCentre(const Image& image, const Geometry& g, double x, double y, double noise, double* cx,
                double* cy) {
  const double pitch = g.pitch();
  const double radius = 0.4 * pitch, r2 = radius * radius;
  double bg[3];
  if (!detail::wellBackground(image, g, x, y, bg)) return false;
  double mx = x, my = y;
  bool found = false;
  std::vector<double> d;
  std::vector<int> px, py;
  for (int pass = 0; pass < 3; ++pass) {
    const int x0 = std::max(0, static_cast<int>(std::floor(mx - radius)));
    const int x1 = std::min(image.width - 1, static_cast<int>(std::ceil(mx + radius)));
    const int y0 = std::max(0, static_cast<int>(std::floor(my - radius)));
    const int y1 = std::min(image.height - 1, static_cast<int>(std::ceil(my + radius)));
    d.clear();
    px.clear();
    py.clear();
    double strongest = 0;
    for (int yy = y0; yy <= y1; ++yy) {
      const double dy = yy - my;
      for (int xx = x0; xx <= x1; ++xx) {
        const double dx = xx - mx;
        if (dx * dx + dy * dy >= r2) continue;
        const unsigned char* p = detail::pixelAt(image, xx, yy);
        const double d0 = p[0] - bg[0], d1 = p[1] - bg[1], d2 = p[2] - bg[2];
        const double v = std::sqrt((d0 * d0 + d1 * d1) + d2 * d2);
        strongest = std::max(strongest, v);
        d.push_back(v);
        px.push_back(xx);
        py.push_back(yy);
      }
    }
    // Ten times the pixel noise: a spot, not a noise peak.
    if (strongest < 10 * noise) break;
    const double threshold = std::max(5 * noise, 0.3 * strongest);
    double sw = 0, sx = 0, sy = 0;
    int above = 0;
    for (std::size_t k = 0; k < d.size(); ++k) {
      if (d[k] <= threshold) continue;
      ++above;
      const double w = d[k] - threshold;
      sw += w;
      sx += w * px[k];
      sy += w * py[k];
    }
    if (above < 3 || !(sw > 0)) break;
    const double nx = sx / sw, ny = sy / sw;
    if (std::hypot(nx - x, ny - y) > 0.35 * pitch) break;
    const double step = std::hypot(nx - mx, ny - my);
    mx = nx;
    my = ny;
    found = true;
    // Settled: the last pass moved it by less than a twentieth of a pixel.
    if (step < 0.05) break;
  }
  *cx = mx;
  *cy = my;
  return found;
}

// The spot centres near every predicted well, then a robust similarity
// from the predicted grid to them.
SpotFit refineOnSpots(const Image& image, const Geometry& g, double noise, int threads) {
  SpotFit fit;
  const double pitch = g.pitch();
  const int wells = g.rows * g.cols;
  std::vector<double> wx(wells), wy(wells), mx(wells), my(wells);
  std::vector<unsigned char> found(wells, 0);
  detail::parallelFor(wells, threads, [&](int k) {
    g.well(k % g.cols, k / g.cols, &wx[k], &wy[k]);
    found[k] = spotCentre(image, g, wx[k], wy[k], noise, &mx[k], &my[k]) ? 1 : 0;
  });
  std::vector<double> px, py, qx, qy;
  for (int k = 0; k < wells; ++k) {
    if (!found[k]) continue;
    px.push_back(wx[k]);
    py.push_back(wy[k]);
    qx.push_back(mx[k]);
    qy.push_back(my[k]);
  }
  const int n = g.rows * g.cols;
  const int needed = std::max(6, n / 20);
  if (static_cast<int>(px.size()) < needed) {
    fit.why = "too few spots (" + std::to_string(px.size()) + ")";
    return fit;
  }
  Similarity s;
  std::vector<bool> inlier;
  double rms = 0;
  if (!detail::fitSimilarity(px, py, qx, qy, 0.15 * pitch, &s, &inlier, &rms)) {
    fit.why = "the spots give no consistent grid";
    return fit;
  }
  fit.spots = static_cast<int>(std::count(inlier.begin(), inlier.end(), true));
  fit.residual = rms / pitch;
  double gx0, gy0, gx1, gy1;
  g.well(0, 0, &gx0, &gy0);
  g.well(g.cols - 1, g.rows - 1, &gx1, &gy1);
  const double diagonal = std::hypot(gx1 - gx0, gy1 - gy0);
  if (fit.spots < needed) {
    fit.why = "too few spots agree (" + std::to_string(fit.spots) + ")";
    return fit;
  }
  if (extent(px, py, inlier) < 0.3 * diagonal) {
    fit.why = "the agreeing spots cover too little of the plate";
    return fit;
  }
  if (fit.residual > 0.12) {
    fit.why = "the spots scatter about the grid";
    return fit;
  }
  fit.grid = detail::transformed(g, s);
  fit.ok = true;
  return fit;
}

// Largest distance that a corner well moves from grid a to grid b.
double largestStep(const Geometry& a, const Geometry& b) {
  double most = 0;
  const double cs[2] = {0, double(a.cols - 1)}, rs[2] = {0, double(a.rows - 1)};
  for (double c : cs)
    for (double r : rs) {
      double ax, ay, bx, by;
      a.well(c, r, &ax, &ay);
      b.well(c, r, &bx, &by);
      most = std::max(most, std::hypot(bx - ax, by - ay));
    }
  return most;
}

}  // namespace

Status trackFrame(const Image& from, const GridCoord& grid, const Image& to, const TrackOptions& options,
                  FrameTrack* track) {
  *track = FrameTrack();
  track->grid = grid;
  if (!from.pixels || !to.pixels) return Status::fail("a frame is empty");
  if (from.width != to.width || from.height != to.height)
    return Status::fail("the frames differ in size (" + std::to_string(from.width) + "x" +
                        std::to_string(from.height) + " and " + std::to_string(to.width) + "x" +
                        std::to_string(to.height) + ")");
  const std::string problem = detail::gridProblem(grid, from.width, from.height);
  if (!problem.empty()) return Status::fail(problem);
  if (!(options.maxShift > 0 && options.maxShift < 0.5))
    return Status::fail("the largest step must lie between 0 and half a pitch");
  const Geometry g = detail::fromRecord(grid, from.width, from.height);
  const double pitch = g.pitch();
  const double range = options.maxShift * pitch;
  const double noise = detail::pixelNoise(to);

  // 1. The motion of the picture. Reduced so that the whole range is a
  // handful of steps; the fine level restores full resolution.
  const int f = std::max(1, std::min(8, static_cast<int>(std::ceil(range / 6.0))));
  const int threads = std::max(1, options.threads);
  const Gray fromC = greyPart(from, f, 0, 0, from.width / f, from.height / f, threads);
  const Gray toC = greyPart(to, f, 0, 0, to.width / f, to.height / f, threads);
  const std::vector<PatchShift> patches = matchPatches(fromC, toC, from, to, pitch, range, noise, threads);
  Geometry predicted = g;
  bool moved = false;
  std::string why;
  if (patches.size() >= 4) {
    std::vector<double> px, py, qx, qy;
    for (const PatchShift& p : patches) {
      px.push_back(p.x);
      py.push_back(p.y);
      qx.push_back(p.x + p.dx);
      qy.push_back(p.y + p.dy);
    }
    Similarity s;
    std::vector<bool> inlier;
    double rms = 0;
    // One and a half pixels: patches of one rigid plate agree far better;
    // a patch that grew or caught glare does not.
    if (detail::fitSimilarity(px, py, qx, qy, 1.5, &s, &inlier, &rms)) {
      track->patches = static_cast<int>(std::count(inlier.begin(), inlier.end(), true));
      // Far-apart patches are needed to see a turn.
      if (track->patches >= 4 && extent(px, py, inlier) >= 0.3 * std::min(from.width, from.height)) {
        predicted = detail::transformed(g, s);
        moved = true;
      } else {
        why = "too few picture patches agree";
      }
    }
  } else {
    why = "too few picture patches with texture";
  }

  // 2. The spots of the new frame, searched around the predicted grid.
  // Refined again from its own result until it settles, so that spots
  // only partly inside their search discs cannot leave the grid halfway.
  // A refinement that moved the grid by less than 0.005 pitch has settled.
  SpotFit spots = refineOnSpots(to, predicted, noise, threads);
  Geometry searched = predicted;
  for (int round = 0; round < 4 && spots.ok && largestStep(searched, spots.grid) >= 0.005 * pitch; ++round) {
    searched = spots.grid;
    spots = refineOnSpots(to, searched, noise, threads);
  }
  Geometry result = predicted;
  if (spots.ok && largestStep(predicted, spots.grid) <= (moved ? 0.3 : options.maxShift) * pitch) {
    result = spots.grid;
    track->spots = spots.spots;
    track->residual = spots.residual;
    track->method = moved ? "picture+spots" : "spots";
  } else if (moved) {
    track->method = "picture";
    track->note = spots.ok ? "the spots disagree with the picture's motion" : spots.why;
  } else {
    track->note = why + "; " + (spots.ok ? "the spots moved too far" : spots.why);
    return Status::ok();
  }

  // 3. The step against the limits.
  double ox, oy, nx, ny;
  g.well(0.5 * (g.cols - 1), 0.5 * (g.rows - 1), &ox, &oy);
  result.well(0.5 * (g.cols - 1), 0.5 * (g.rows - 1), &nx, &ny);
  track->shiftX = nx - ox;
  track->shiftY = ny - oy;
  const double cross = g.cx * result.cy - g.cy * result.cx, dot = g.cx * result.cx + g.cy * result.cy;
  track->turn = std::atan2(cross, dot) / kDegree;
  track->scale = result.pitch() / pitch;
  const double step = largestStep(g, result) / pitch;
  std::string beyond;
  if (step > options.maxShift) beyond = "a well moved " + std::to_string(step) + " pitch";
  if (std::fabs(track->turn) > options.maxTurn)
    beyond += (beyond.empty() ? "" : ", ") + std::string("turn too large");
  if (std::fabs(track->scale - 1) > options.maxScale)
    beyond += (beyond.empty() ? "" : ", ") + std::string("scale changed too much");
  if (!beyond.empty()) {
    track->note = "step beyond the limits: " + beyond;
    track->method.clear();
    return Status::ok();
  }
  track->grid = detail::toRecord(result, from.width, from.height);
  track->tracked = true;
  return Status::ok();
}

}  // namespace Series
}  // namespace Velmstructs
