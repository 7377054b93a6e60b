// A grid placed a column or row off the plate's: its outer line stands on
// something beside the plate's outer wells (printed row letters or column
// numbers on the lattice, a rim's edge), and the plate's own outer line is
// left beyond its opposite edge. Both give spot evidence, so the shift can
// win the placement by a little; what tells them apart is how they look.
// The wells of one row (or column) of a plate look alike: the same plastic,
// the same profile, and within a few wells the same light. A glyph does
// not look like the wells beside it, and the plate's frame beyond its last
// well does not either.
//
// Each lattice point is sampled as a small patch on the grid's own axes
// (so a turn, a scale or a slant leaves the comparison alone), and a point
// is compared with the per-sample median of the three points next to it
// inward along its row or column, where those three show spots (blank
// wells look like the blank plate round them). How far a well lies from
// its inward neighbours anywhere inside the grid sets the scale. A grid
// whose outer line lies far beyond that scale from its neighbours, while
// the line beyond its opposite edge looks at least twice as like its own,
// is one line off: the plate's wells go on past that edge, and its outer
// line is not the plate's. (On a right grid the line beyond either edge is the
// plate's frame or a label, which looks less like the wells than the
// grid's own outer line does.)
#include <algorithm>
#include <cmath>
#include <vector>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {

namespace {

constexpr int kSide = 5;  // samples along each axis of a patch
constexpr int kSize = kSide * kSide * 3;
constexpr double kReach = 0.3;  // how far the samples reach from the point, in steps

// The patch at lattice point (c, r): kSide x kSide box means spread over
// 0.6 of a step along each axis, the well and not what lies round it (round
// the outer wells lies the plate's edge). NaN where a sample is off the
// picture: a line of labels may stand right at a cropped edge. False where
// none is on it.
bool patchAt(const Picture& pic, const GridGeometry& g, int c, int r, int half, double* out) {
  const Vec2 centre = g.origin + static_cast<double>(c) * g.colStep + static_cast<double>(r) * g.rowStep;
  int shown = 0;
  for (int i = 0; i < kSide; ++i)
    for (int j = 0; j < kSide; ++j) {
      const double a = kReach * (2.0 * i / (kSide - 1) - 1), b = kReach * (2.0 * j / (kSide - 1) - 1);
      const Vec2 p = centre + a * g.colStep + b * g.rowStep;
      double* o = out + (i * kSide + j) * 3;
      if (p.x < half || p.y < half || p.x > pic.width - 1 - half || p.y > pic.height - 1 - half ||
          !pic.boxMean(p.x, p.y, half, o)) {
        o[0] = o[1] = o[2] = std::nan("");
        continue;
      }
      ++shown;
    }
  return shown > 0;
}

struct Patches {
  int rows = 0, cols = 0;  // of the lattice points sampled: the grid and one line round it
  std::vector<double> data;
  std::vector<char> ok;
  const double* at(int c, int r) const {
    if (c < -1 || r < -1 || c > cols - 2 || r > rows - 2) return nullptr;
    const std::size_t k = static_cast<std::size_t>(r + 1) * cols + (c + 1);
    return ok[k] ? data.data() + k * kSize : nullptr;
  }
};

// The RMS colour distance of the patch at (c, r) from the per-sample
// median of the three next to it in the direction (dc, dr), over the
// samples all four show; -1 where that is under half of them.
double unlikeness(const Patches& p, int c, int r, int dc, int dr) {
  const double* self = p.at(c, r);
  const double* n[3] = {p.at(c + dc, r + dr), p.at(c + 2 * dc, r + 2 * dr), p.at(c + 3 * dc, r + 3 * dr)};
  if (!self || !n[0] || !n[1] || !n[2]) return -1;
  double sum = 0;
  int used = 0;
  for (int k = 0; k < kSize; ++k) {
    const double a = n[0][k], b = n[1][k], d = n[2][k];
    if (std::isnan(self[k]) || std::isnan(a) || std::isnan(b) || std::isnan(d)) continue;
    const double median = std::max(std::min(a, b), std::min(std::max(a, b), d));
    sum += (self[k] - median) * (self[k] - median);
    ++used;
  }
  if (2 * used < kSize) return -1;
  return std::sqrt(sum / used);
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

LineLooks lineLooks(const Picture& pic, const GridGeometry& g, const std::vector<double>& presence) {
  LineLooks looks;
  const int C = g.cols, R = g.rows;
  // Where the wells hold nothing to see, their likeness says nothing (the
  // plate's blank surround looks like blank wells): a point is compared
  // only where the three wells it is compared with show spots.
  auto shown = [&](int c, int r) {
    if (c < 0 || r < 0 || c >= C || r >= R) return false;
    return presence.empty() || presence[static_cast<std::size_t>(r) * C + c] > 0.5;
  };
  auto judged = [&](int c, int r, int dc, int dr) {
    return shown(c + dc, r + dr) && shown(c + 2 * dc, r + 2 * dr) && shown(c + 3 * dc, r + 3 * dr);
  };
  const double pitch = std::min(length(g.colStep), length(g.rowStep));
  const int half = std::max(1, static_cast<int>(0.05 * pitch + 0.5));
  Patches p;
  p.cols = C + 2;
  p.rows = R + 2;
  p.data.assign(static_cast<std::size_t>(p.cols) * p.rows * kSize, 0.0);
  p.ok.assign(static_cast<std::size_t>(p.cols) * p.rows, 0);
  parallelFor(p.cols * p.rows, [&](int k) {
    const int c = k % p.cols - 1, r = k / p.cols - 1;
    p.ok[k] = patchAt(pic, g, c, r, half, p.data.data() + static_cast<std::size_t>(k) * kSize) ? 1 : 0;
  });
  // The scale: every well inside the grid against its inward neighbours,
  // along rows and along columns.
  std::vector<double> inside;
  for (int r = 0; r < R; ++r)
    for (int c = 0; c < C; ++c) {
      const int dirs[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
      for (const auto& d : dirs) {
        // Only wells that are not on the grid's edge across the direction
        // and have three wells of the grid next to them.
        const int ec = c + 3 * d[0], er = r + 3 * d[1];
        if (ec < 0 || er < 0 || ec >= C || er >= R) continue;
        if (c - d[0] < 0 || c - d[0] >= C || r - d[1] < 0 || r - d[1] >= R) continue;
        if (!judged(c, r, d[0], d[1])) continue;
        const double u = unlikeness(p, c, r, d[0], d[1]);
        if (u >= 0) inside.push_back(u);
      }
    }
  looks.scale = median(inside);
  if (!(looks.scale > 0)) return looks;
  // A line's unlikeness: the median over its points judged, or -1 where
  // fewer than three are, or fewer than three quarters of those judged
  // are sampled.
  auto line = [&](bool column, int at, int inward) {
    std::vector<double> v;
    const int count = column ? R : C;
    int tried = 0;
    for (int i = 0; i < count; ++i) {
      if (!(column ? judged(at, i, inward, 0) : judged(i, at, 0, inward))) continue;
      ++tried;
      const double u = column ? unlikeness(p, at, i, inward, 0) : unlikeness(p, i, at, 0, inward);
      if (u >= 0) v.push_back(u);
    }
    if (v.size() < 3 || 4 * static_cast<int>(v.size()) < 3 * tried) return -1.0;
    return median(v) / looks.scale;
  };
  if (C >= 6) {
    looks.edge[0] = line(true, 0, 1);       // the left column
    looks.beyond[0] = line(true, C, -1);    // the column past the right one
    looks.edge[1] = line(true, C - 1, -1);  // the right column
    looks.beyond[1] = line(true, -1, 1);    // the column before the left one
  }
  if (R >= 6) {
    looks.edge[2] = line(false, 0, 1);       // the top row
    looks.beyond[2] = line(false, R, -1);    // the row past the bottom one
    looks.edge[3] = line(false, R - 1, -1);  // the bottom row
    looks.beyond[3] = line(false, -1, 1);    // the row before the top one
  }
  return looks;
}

bool lineOff(const LineLooks& looks) {
  for (int s = 0; s < 4; ++s) {
    // Unlike its neighbours by three times the wells' own scatter, while
    // the line past the other edge looks at least twice as like its own.
    if (looks.edge[s] > 3.0 && looks.beyond[s] >= 0 && looks.beyond[s] < 0.5 * looks.edge[s]) return true;
  }
  return false;
}

void distrustGridsALineOff(const Picture& pic, FitResult* result) {
  for (std::size_t i = 0; i < result->grids.size(); ++i) {
    GridQuality& q = result->quality[i];
    if (!q.trusted) continue;
    const GridGeometry g =
        toReducedPixels(fromRecord(result->grids[i], pic.fullWidth, pic.fullHeight), pic.scale);
    if (!lineOff(lineLooks(pic, g, q.presence))) continue;
    q.trusted = false;
    q.verdict =
        "an outer row or column of the grid does not look like the plate's wells, while the wells go on past "
        "the opposite edge: the grid may be a row or column off (give the centre of one well (A1) as a hint, "
        "check the overlay)";
  }
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
