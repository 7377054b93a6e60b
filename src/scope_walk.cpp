// Walks over the disc pixels of every well, or of every gap, of a grid.
//
// A walk moves a square box of scopeSize x scopeSize positions over the
// well (or gap) centres in row order and yields the positions that lie
// inside the disc of radius scopeSize / 2 and inside the picture. The
// cursor is nine ints so that callers can keep it anywhere.
//
// Guarantees beyond the plain walk:
// - A grid that has no meaningful scope starts a walk with scopeSize 0,
//   which yields nothing: rows or cols below 1, an empty picture, more wells
//   than the picture has pixels, a spot ratio that leaves a factor of zero
//   or less (or not a number), or a disc radius that is not a number or
//   reaches 2^30 pixels (the box side would not fit an int).
// - A centre that is not a number or lies outside the int range is treated
//   as lying far outside the picture: its well yields nothing.
// - Box positions outside the picture are skipped without being visited
//   one by one, so a huge box costs no more than its part inside the picture.
//   The yielded points and their order are those of the position-by-position
//   walk.
// - A cursor whose fields are out of range for the grid (never started,
//   started for another grid, or a gap cursor given to the well step) ends
//   at once.
#include <cmath>
#include <cstdint>
#include <string>

#include "velmstructs/velmstructs.h"
#include "velmstructs/well_layout.h"

namespace Velmstructs {
namespace {

constexpr double kSqrt2 = 1.4142135623730951;
// The disc radius must stay below this so that 2 * radius + 1 fits an int.
constexpr double kRadiusLimit = 1073741824.0;
constexpr std::int32_t kFarOutside = INT32_MIN;

double wellFactor(const GridCoord& g) {
  return 1 - 0.5 * g.spotRatio;
}
double gapFactor(const GridCoord& g) {
  return kSqrt2 - g.spotRatio;
}

// The wells fit the picture: at least one row and column, a picture with
// pixels, and no more wells than pixels.
bool latticeFits(const GridCoord& g, int width, int height) {
  if (width < 1 || height < 1 || g.rows < 1 || g.cols < 1) return false;
  return !moreWellsThanPixels(g, width, height);
}

// The shorter of the column and the row pitch in pixels; the row pitch when
// they are equal or either is not a number.
double shorterPitch(const GridCoord& g, int width, int height) {
  const double W = width, H = height;
  double a = (g.originX - g.colCornerX) * W / g.cols;
  double b = (g.originY - g.colCornerY) * H / g.cols;
  const double pc = a * a + b * b;
  a = (g.originX - g.rowCornerX) * W / g.rows;
  b = H * (g.originY - g.rowCornerY) / g.rows;
  const double pr = a * a + b * b;
  return pr > pc ? std::sqrt(pc) : std::sqrt(pr);
}

// m * f / 2 for a factor f, the unrounded disc radius.
double rawRadius(const GridCoord& g, int width, int height, double factor) {
  return shorterPitch(g, width, height) * factor * 0.5;
}

bool radiusUsable(double raw) {
  return raw >= 0 && raw < kRadiusLimit;
}

void startWalk(const GridCoord& g, int* cursor, int width, int height, double factor) {
  for (int i = 0; i < kScopeCursorInts; ++i) cursor[i] = 0;
  cursor[kScopeCol] = -1;
  cursor[kScopeImageWidth] = width;
  cursor[kScopeImageHeight] = height;
  if (!latticeFits(g, width, height) || !(factor > 0)) return;  // scopeSize 0: yields nothing
  const double raw = rawRadius(g, width, height, factor);
  if (!radiusUsable(raw)) return;
  const int last = 2 * static_cast<int>(raw);
  cursor[kScopeSize] = last + 1;
  cursor[kScopeOffX] = last;
  cursor[kScopeOffY] = last;
}

// trunc(v) as an int, or the far-outside mark when v is not a number or
// does not fit.
std::int32_t pixelOf(double v) {
  if (v > -2147483649.0 && v < 2147483648.0) return static_cast<std::int32_t>(v);
  return kFarOutside;
}

void placeCentre(const GridCoord& g, int* cursor, bool gaps) {
  double c = cursor[kScopeCol], r = cursor[kScopeRow];
  if (gaps) {
    c = cursor[kScopeCol] - 0.5;
    r = cursor[kScopeRow] - 0.5;
  }
  const double cols = g.cols, rows = g.rows;
  const double W = cursor[kScopeImageWidth], H = cursor[kScopeImageHeight];
  const double x =
      (((1 - c / cols) - r / rows) * g.originX + c * g.colCornerX / cols + r * g.rowCornerX / rows) * W;
  const double y =
      (((1 - c / cols) - r / rows) * g.originY + c * g.colCornerY / cols + r * g.rowCornerY / rows) * H;
  cursor[kScopeCenterX] = pixelOf(x);
  cursor[kScopeCenterY] = pixelOf(y);
}

bool stepWalk(const GridCoord& g, int* cursor, int* point, double* distance, bool gaps) {
  const int size = cursor[kScopeSize];
  const int W = cursor[kScopeImageWidth], H = cursor[kScopeImageHeight];
  if (size < 1 || !latticeFits(g, W, H)) return false;
  const int lastCol = gaps ? g.cols : g.cols - 1;
  const int lastRow = gaps ? g.rows : g.rows - 1;
  int offX = cursor[kScopeOffX], offY = cursor[kScopeOffY];
  if (offX < 0 || offX >= size || offY < 0 || offY >= size || cursor[kScopeCol] < -1 ||
      cursor[kScopeCol] > lastCol || cursor[kScopeRow] < 0 || cursor[kScopeRow] > lastRow)
    return false;
  const long long half = size / 2;
  const int last = size - 1;
  for (;;) {
    // Advance one box position, offX fastest, then to the next centre.
    if (offX < last) {
      ++offX;
    } else {
      offX = 0;
      if (offY < last) {
        ++offY;
      } else {
        offY = 0;
        if (cursor[kScopeCol] < lastCol) {
          ++cursor[kScopeCol];
        } else {
          cursor[kScopeCol] = 0;
          if (cursor[kScopeRow] >= lastRow) {
            cursor[kScopeOffX] = offX;
            cursor[kScopeOffY] = offY;
            return false;
          }
          ++cursor[kScopeRow];
        }
        placeCentre(g, cursor, gaps);
      }
    }
    const long long cx = cursor[kScopeCenterX], cy = cursor[kScopeCenterY];
    // Positions outside the picture are never yielded: skip them in bulk.
    if (cx + half < 0 || cx - half >= W || cy + half < 0 || cy - half >= H) {
      offX = last;
      offY = last;
      continue;
    }
    long long py = cy + offY - half;
    if (py < 0) {
      offY = static_cast<int>(half - cy);
      offX = 0;
      py = 0;
    } else if (py >= H) {
      offX = last;
      offY = last;
      continue;
    }
    long long px = cx + offX - half;
    if (px < 0) {
      offX = static_cast<int>(half - cx);
      px = 0;
    } else if (px >= W) {
      offX = last;
      continue;
    }
    const long long dx = offX - half, dy = offY - half;
    const double d = std::sqrt(static_cast<double>(dx * dx + dy * dy)) / static_cast<double>(half);
    if (d >= 1) continue;  // a distance that is not a number (radius 0) passes
    cursor[kScopeOffX] = offX;
    cursor[kScopeOffY] = offY;
    point[0] = static_cast<int>(px);
    point[1] = static_cast<int>(py);
    *distance = d;
    return true;
  }
}

}  // namespace

void GridCoord::initScope(int* cursor, int imageWidth, int imageHeight) {
  startWalk(*this, cursor, imageWidth, imageHeight, wellFactor(*this));
}

void GridCoord::initOffScope(int* cursor, int imageWidth, int imageHeight) {
  startWalk(*this, cursor, imageWidth, imageHeight, gapFactor(*this));
}

bool GridCoord::getNextPt(int* cursor, int* point, double* distance) {
  return stepWalk(*this, cursor, point, distance, false);
}

bool GridCoord::getNextOffPt(int* cursor, int* point, double* distance) {
  return stepWalk(*this, cursor, point, distance, true);
}

void GridCoord::printPos(FILE* stream, int col, int row) {
  const unsigned char letter = static_cast<unsigned char>((64LL + rows - row) & 0xff);
  std::fprintf(stream, "%c\t%lld", letter, static_cast<long long>(col) + 1);
}

// The reasons, in the order tested: an empty picture; rows or cols below 1;
// more wells than the picture has pixels (rows * cols taken in 64 bits); an
// origin or corner that is not a finite number; a spot ratio below 0 (no
// spot has a negative size, and a large one would make every disc cover the
// whole picture, each walk costing wells x pixels); a spot ratio that leaves no
// disc around the wells (2 or more) or between them (sqrt 2 or more); a disc
// radius that is not a number or reaches 2^30 pixels; then wells that the
// picture cannot tell apart (wellLayoutProblem).
std::string wellGridProblem(const GridCoord& g, int width, int height) {
  if (width < 1 || height < 1) return "the picture is empty";
  if (g.rows < 1) return "has " + std::to_string(g.rows) + " rows; at least 1 is needed";
  if (g.cols < 1) return "has " + std::to_string(g.cols) + " columns; at least 1 is needed";
  if (moreWellsThanPixels(g, width, height)) {
    const long long wells = static_cast<long long>(g.rows) * g.cols;
    const long long pixels = static_cast<long long>(width) * height;
    return "has more wells (" + std::to_string(wells) + ") than the picture has pixels (" +
           std::to_string(pixels) + ")";
  }
  const double fields[] = {g.originX, g.originY, g.rowCornerX, g.rowCornerY, g.colCornerX, g.colCornerY};
  for (double f : fields)
    if (!std::isfinite(f)) return "origin or a corner is not a finite number";
  if (!(g.spotRatio >= 0)) return "spot ratio " + std::to_string(g.spotRatio) + " is below 0";
  if (!(wellFactor(g) > 0))
    return "spot ratio " + std::to_string(g.spotRatio) + " leaves no disc around the wells";
  if (!(gapFactor(g) > 0))
    return "spot ratio " + std::to_string(g.spotRatio) + " leaves no disc between the wells";
  if (!radiusUsable(rawRadius(g, width, height, wellFactor(g))) ||
      !radiusUsable(rawRadius(g, width, height, gapFactor(g))))
    return "the well pitch gives a disc radius that is not a number below 2^30 pixels";
  return wellLayoutProblem(g, width, height);
}

}  // namespace Velmstructs
