/*
 * Draws a lattice of discs into a buffer of three bytes per pixel and computes the record that
 * matches it. Drawing first gathers how much of each pixel the spots cover, then blends the two
 * colours by that share and adds noise. Picture and record start from the same layout, so a fit to
 * the one can be measured against the other.
 */
#include "support/synthetic_plate.h"

#include <cmath>
#include <cstdio>

namespace wellgrid_testing {

void wellCentre(const PlateLayout& layout, int c, int r, double* x, double* y) {
  *x = layout.originX + c * layout.colStepX + r * layout.rowStepX;
  *y = layout.originY + c * layout.colStepY + r * layout.rowStepY;
}

void drawPlate(const PlateLayout& layout, Velmstructs::Image& image) {
  const int w = layout.width, h = layout.height;
  auto* pixels = new unsigned char[static_cast<std::size_t>(w) * h * 3];
  // Coverage of spot colour per pixel, from 4x4 samples per pixel.
  std::vector<float> cover(static_cast<std::size_t>(w) * h, 0.0f);
  const double radius = layout.spotDiameter / 2;
  for (int r = 0; r < layout.rows; ++r) {
    for (int c = 0; c < layout.cols; ++c) {
      // With no entries in `empty` every spot is drawn; otherwise it needs rows * cols of them, as
      // the index is not checked.
      if (!layout.empty.empty() && layout.empty[r * layout.cols + c]) continue;
      double cx, cy;
      wellCentre(layout, c, r, &cx, &cy);
      int x0 = std::max(0, static_cast<int>(std::floor(cx - radius - 1)));
      int x1 = std::min(w - 1, static_cast<int>(std::ceil(cx + radius + 1)));
      int y0 = std::max(0, static_cast<int>(std::floor(cy - radius - 1)));
      int y1 = std::min(h - 1, static_cast<int>(std::ceil(cy + radius + 1)));
      for (int y = y0; y <= y1; ++y) {
        for (int x = x0; x <= x1; ++x) {
          int inside = 0;
          for (int sy = 0; sy < 4; ++sy) {
            for (int sx = 0; sx < 4; ++sx) {
              // Pixel centres lie at whole coordinates, so the samples sit 0.125 and 0.375 to
              // either side; 8 of 16 inside give a coverage of 0.5.
              double px = x - 0.375 + sx * 0.25, py = y - 0.375 + sy * 0.25;
              if ((px - cx) * (px - cx) + (py - cy) * (py - cy) < radius * radius) ++inside;
            }
          }
          float& v = cover[static_cast<std::size_t>(y) * w + x];
          // The larger coverage wins instead of the sum, which keeps overlapping spots at 1 or
          // below.
          v = std::max(v, inside / 16.0f);
        }
      }
    }
  }
  unsigned state = layout.seed * 2654435761u + 12345u;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      float a = cover[static_cast<std::size_t>(y) * w + x];
      for (int k = 0; k < 3; ++k) {
        double v = layout.background[k] * (1 - a) + layout.spot[k] * a;
        if (layout.noise > 0) {
          state = state * 1664525u + 1013904223u;
          // The upper 24 bits give a fraction in [0, 1), stretched to [-noise, noise): 0.75 at
          // noise 4 adds 2.
          v += ((state >> 8) / 16777216.0 - 0.5) * 2 * layout.noise;
        }
        v = std::min(255.0, std::max(0.0, std::round(v)));
        pixels[(static_cast<std::size_t>(y) * w + x) * 3 + k] = static_cast<unsigned char>(v);
      }
    }
  }
  image.adopt(w, h, pixels);
}

Velmstructs::GridCoord truthRecord(const PlateLayout& layout) {
  Velmstructs::GridCoord g{};
  g.originX = layout.originX / layout.width;
  g.originY = layout.originY / layout.height;
  // The corner lies cols steps out, not cols - 1: the defaults give (40 + 12 * 28) / 400 = 0.94.
  g.colCornerX = (layout.originX + layout.cols * layout.colStepX) / layout.width;
  g.colCornerY = (layout.originY + layout.cols * layout.colStepY) / layout.height;
  g.rowCornerX = (layout.originX + layout.rows * layout.rowStepX) / layout.width;
  g.rowCornerY = (layout.originY + layout.rows * layout.rowStepY) / layout.height;
  g.rows = layout.rows;
  g.cols = layout.cols;
  g.spotRatio = layout.spotDiameter / std::hypot(layout.colStepX, layout.colStepY);
  return g;
}

bool writeFile(const char* path, const std::vector<unsigned char>& bytes) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose stands first so that the file is closed even after a short write, and a failure to
  // flush buffered bytes is reported too.
  return std::fclose(f) == 0 && ok;
}

std::vector<unsigned char> readFile(const char* path) {
  std::vector<unsigned char> bytes;
  FILE* f = std::fopen(path, "rb");
  if (!f) return bytes;
  unsigned char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

}  // namespace wellgrid_testing
