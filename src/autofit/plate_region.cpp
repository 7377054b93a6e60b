// Where a plate lies in a frame that is not a flat canvas: a plate
// photographed small on a bench, among other things, under uneven light.
//
// The wells are many small spots close together, so the plate's part of
// the frame shows far more contrast at the scale of a few wells than the
// bench round it: the light's shading changes over the whole frame, the
// sensor's noise averages out over a block, and an edge or an object
// beside the plate is a line or one blob. The frame is cut into tiles of
// a few wells at the plate's smallest size, and the tiles whose contrast
// stands well above the frame's own level (its median tile: the surround
// fills most of a frame the plate is small in) are joined into regions.
// The regions with the most contrast are the plate's candidates; each is
// fitted on its box widened by a margin, as a flat canvas's plate is.
//
// A box that cuts the plate would let a grid fit the part shown and be
// trusted one row or more off. A grid from a box is therefore kept only
// where it stands clear of every edge the box cut from the frame by more
// than a well: a grid one row inward of the plate's would then still show
// the plate's outer row inside the box, where the fit's own checks see it
// (spot structure outside the grid).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {
namespace {

// The reduced picture's longer side: a 12-megapixel frame goes down 4x,
// where the smallest wells the finder takes (14 pixels) keep 3.5 pixels
// apart, still a contrast within a tile.
constexpr int kReducedSide = 1024;
// A tile is 16 reduced pixels: at least four of the smallest wells across.
constexpr int kTile = 16;
// A tile stands out when its contrast (a standard deviation) is over four
// times the frame's level: sixteen times its variance. Below it lie the
// bench's texture and noise; above it the plate's wells and also an edge
// or an object, which the regions below keep apart from the plate.
constexpr double kStandOut = 4;
// The frame's level is taken as at least one grey level: a frame cleaner
// than that (a render, a scan's flat fill) has no level of its own to
// stand above.
constexpr double kLevelFloor = 1;

struct Region {
  int tx0, ty0, tx1, ty1;  // tiles, inclusive
  double weight;           // summed contrast of its tiles
};

}  // namespace

std::vector<ShownBox> plateRegions(const Image& image, int most, std::vector<ShownBox>* tight) {
  std::vector<ShownBox> out;
  if (tight) tight->clear();
  const int w = image.width, h = image.height;
  if (w < 3 * kTile || h < 3 * kTile || !image.pixels) return out;
  const int r = std::max(1, (std::max(w, h) + kReducedSide - 1) / kReducedSide);
  const int side = r * kTile;  // a tile's side in picture pixels
  const int nx = w / side, ny = h / side;
  if (nx < 4 || ny < 4) return out;
  // Each tile's contrast: the standard deviation of the mean grey of its
  // r x r blocks.
  std::vector<double> contrast(static_cast<std::size_t>(nx) * ny, 0.0);
  std::vector<double> blockRow(static_cast<std::size_t>(nx) * kTile);
  for (int ty = 0; ty < ny; ++ty) {
    std::vector<double> sum(static_cast<std::size_t>(nx), 0.0), sum2(static_cast<std::size_t>(nx), 0.0);
    for (int by = 0; by < kTile; ++by) {
      std::fill(blockRow.begin(), blockRow.end(), 0.0);
      for (int dy = 0; dy < r; ++dy) {
        const int row = (ty * kTile + by) * r + dy;
        const unsigned char* p = image.pixels + static_cast<std::size_t>(row) * w * 3;
        for (int bx = 0; bx < nx * kTile; ++bx) {
          double s = 0;
          for (int dx = 0; dx < r; ++dx) {
            const unsigned char* q = p + (static_cast<std::size_t>(bx) * r + dx) * 3;
            s += q[0] + q[1] + q[2];
          }
          blockRow[static_cast<std::size_t>(bx)] += s;
        }
      }
      const double norm = 1.0 / (3.0 * r * r);
      for (int bx = 0; bx < nx * kTile; ++bx) {
        const double v = blockRow[static_cast<std::size_t>(bx)] * norm;
        sum[static_cast<std::size_t>(bx / kTile)] += v;
        sum2[static_cast<std::size_t>(bx / kTile)] += v * v;
      }
    }
    const double n = kTile * kTile;
    for (int tx = 0; tx < nx; ++tx) {
      const double m = sum[static_cast<std::size_t>(tx)] / n;
      contrast[static_cast<std::size_t>(ty) * nx + tx] =
          std::sqrt(std::max(0.0, sum2[static_cast<std::size_t>(tx)] / n - m * m));
    }
  }
  std::vector<double> sorted = contrast;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2),
                   sorted.end());
  const double level = std::max(kLevelFloor, sorted[sorted.size() / 2]);
  std::vector<char> standing(contrast.size(), 0);
  for (std::size_t i = 0; i < contrast.size(); ++i) standing[i] = contrast[i] > kStandOut * level;
  // Regions: standing tiles joined across gaps of one tile, as wells of a
  // large pitch leave tiles of flat liquid or plastic between their rims.
  std::vector<int> label(contrast.size(), -1);
  std::vector<Region> regions;
  std::vector<int> stack;
  for (int start = 0; start < nx * ny; ++start) {
    if (!standing[static_cast<std::size_t>(start)] || label[static_cast<std::size_t>(start)] >= 0) continue;
    const int id = static_cast<int>(regions.size());
    Region g{start % nx, start / nx, start % nx, start / nx, 0};
    label[static_cast<std::size_t>(start)] = id;
    stack.assign(1, start);
    while (!stack.empty()) {
      const int at = stack.back();
      stack.pop_back();
      const int x = at % nx, y = at / nx;
      g.tx0 = std::min(g.tx0, x);
      g.tx1 = std::max(g.tx1, x);
      g.ty0 = std::min(g.ty0, y);
      g.ty1 = std::max(g.ty1, y);
      g.weight += contrast[static_cast<std::size_t>(at)];
      for (int yy = std::max(0, y - 2); yy <= std::min(ny - 1, y + 2); ++yy)
        for (int xx = std::max(0, x - 2); xx <= std::min(nx - 1, x + 2); ++xx) {
          const std::size_t k = static_cast<std::size_t>(yy) * nx + xx;
          if (standing[k] && label[k] < 0) {
            label[k] = id;
            stack.push_back(yy * nx + xx);
          }
        }
    }
    regions.push_back(g);
  }
  std::stable_sort(regions.begin(), regions.end(),
                   [](const Region& a, const Region& b) { return a.weight > b.weight; });
  for (const Region& g : regions) {
    if (static_cast<int>(out.size()) >= most) break;
    // A region of one tile or a line of them is not a plate's rows and
    // columns of wells.
    if (g.tx1 - g.tx0 < 1 || g.ty1 - g.ty0 < 1) continue;
    // The margin: two tiles (several of the smallest wells) or an eighth
    // of the region's size each way, for outer wells fainter than the rest
    // (a wall's shadow, a checkerboard's sparse rows).
    const int mx = std::max(2, (g.tx1 - g.tx0 + 1 + 7) / 8), my = std::max(2, (g.ty1 - g.ty0 + 1 + 7) / 8);
    const int x0 = std::max(0, (g.tx0 - mx) * side), x1 = std::min(w, (g.tx1 + 1 + mx) * side);
    const int y0 = std::max(0, (g.ty0 - my) * side), y1 = std::min(h, (g.ty1 + 1 + my) * side);
    // A box of most of the frame is the frame: the search sized by it
    // loses little, and the surround is the plate's own margin.
    if (4 * (x1 - x0) > 3 * w || 4 * (y1 - y0) > 3 * h) continue;
    ShownBox b;
    b.x0 = x0;
    b.row0 = y0;
    b.width = x1 - x0;
    b.height = y1 - y0;
    out.push_back(b);
    if (tight) {
      ShownBox t;
      t.x0 = g.tx0 * side;
      t.row0 = g.ty0 * side;
      t.width = std::min(w, (g.tx1 + 1) * side) - t.x0;
      t.height = std::min(h, (g.ty1 + 1) * side) - t.row0;
      tight->push_back(t);
    }
  }
  return out;
}

void cropBox(const Image& image, const ShownBox& box, Image* crop) {
  const std::size_t rowBytes = static_cast<std::size_t>(box.width) * 3;
  unsigned char* pixels = new unsigned char[rowBytes * static_cast<std::size_t>(box.height)];
  for (int r = 0; r < box.height; ++r)
    std::memcpy(pixels + static_cast<std::size_t>(r) * rowBytes,
                image.pixels + ((static_cast<std::size_t>(box.row0) + r) * image.width + box.x0) * 3,
                rowBytes);
  crop->adopt(box.width, box.height, pixels);
}

bool clearOfCutEdges(const GridCoord& g, const ShownBox& box, int width, int height, double wells) {
  const double cw = box.width, ch = box.height;
  const double ox = g.originX * cw, oy = g.originY * ch;
  const Vec2 origin{ox, oy};
  const Vec2 col = Vec2{g.colCornerX * cw, g.colCornerY * ch} - origin;
  const Vec2 row = Vec2{g.rowCornerX * cw, g.rowCornerY * ch} - origin;
  if (g.cols < 1 || g.rows < 1) return false;
  const double pitch = std::min(length(col) / g.cols, length(row) / g.rows);
  const double need = wells * pitch;
  // The grid's outline: its four outer corners, half a well beyond the
  // outer wells' centres. The record's origin is the first well's centre
  // and its corners lie a well beyond the last ones.
  const Vec2 first = origin - (0.5 / g.cols) * col - (0.5 / g.rows) * row;
  const Vec2 corners[4] = {first, first + col, first + row, first + col + row};
  for (const Vec2& c : corners) {
    if (box.x0 > 0 && c.x < need) return false;
    if (box.x0 + box.width < width && c.x > cw - need) return false;
    if (box.row0 > 0 && c.y < need) return false;
    if (box.row0 + box.height < height && c.y > ch - need) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
