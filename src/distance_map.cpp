// The colour distance map and marking the picture from a map.
//
// The distance map gives every pixel, border included, the mean colour
// distance to its neighbours inside the picture (left, right, previous row,
// next row), standardised over all pixels. Marking turns every pixel whose
// map entry lies strictly above a threshold into the marking colour.
//
// A picture without pixels (width or height 0 or less) gets a map of no
// entries and marks nothing. A single pixel has no neighbour: its value is
// 0 / 0, not a number, like every entry of a picture of one flat colour
// (standard deviation 0).
#include <cmath>
#include <cstddef>
#include <string>

#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace {

// Channel differences and their squares are whole numbers far inside the
// range in which doubles are exact, so summing them as integers gives the
// same distance as summing the squares channel by channel in floating point.
double colourDistance(const unsigned char* a, const unsigned char* b) {
  const int d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return std::sqrt(static_cast<double>((d0 * d0 + d1 * d1) + d2 * d2));
}

// Number of pixels of a width x height picture; 0 when either is not positive.
std::size_t pixelCount(int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// Marks pixel (i mod width, i div width) for every entry i of the first
// `count` entries that is strictly above `threshold`; NaN never is.
void markAbove(Image& image, const double* map, std::size_t count, double threshold) {
  const std::size_t w = static_cast<std::size_t>(image.width);
  for (std::size_t i = 0; i < count; ++i) {
    if (map[i] > threshold) image.shiftColor(static_cast<int>(i % w), static_cast<int>(i / w), 1.0);
  }
}

}  // namespace

double* Image::makecolorDistanceMap() {
  const int w = width, h = height;
  const std::size_t entries = pixelCount(w, h);
  double* map = new double[entries];
  if (entries == 0) return map;

  // A pixel's value depends on its neighbours alone, so the values are
  // computed row by row, in the order of the bytes; the two running sums
  // are then taken column by column, the order that fixes their rounding.
  const std::size_t stride = static_cast<std::size_t>(w);
  const std::size_t rowBytes = stride * 3;
  for (int y = 0; y < h; ++y) {
    const unsigned char* row = pixels + static_cast<std::size_t>(y) * rowBytes;
    double* out = map + static_cast<std::size_t>(y) * stride;
    for (int x = 0; x < w; ++x) {
      const unsigned char* c = row + static_cast<std::size_t>(x) * 3;
      double total = 0;
      int count = 0;
      if (x > 0) {
        total += colourDistance(c - 3, c);
        ++count;
      }
      if (x < w - 1) {
        total += colourDistance(c + 3, c);
        ++count;
      }
      if (y > 0) {
        total += colourDistance(c - rowBytes, c);
        ++count;
      }
      if (y < h - 1) {
        total += colourDistance(c + rowBytes, c);
        ++count;
      }
      out[x] = total / count;
    }
  }
  double sum = 0, sumSquares = 0;
  for (int x = 0; x < w; ++x) {
    const double* column = map + x;
    for (int y = 0; y < h; ++y) {
      const double value = column[static_cast<std::size_t>(y) * stride];
      sum += value;
      sumSquares += value * value;
    }
  }
  // Population variance in one pass over the running sums.
  const double n = static_cast<double>(entries);
  const double mean = sum / n;
  const double variance = sumSquares / n - mean * mean;
  const double sd = std::sqrt(variance);
  for (std::size_t i = 0; i < entries; ++i) map[i] = (map[i] - mean) / sd;
  return map;
}

void Image::markbymap(double* map, double threshold) {
  markAbove(*this, map, pixelCount(width, height), threshold);
}

Status Image::markByMap(const double* map, std::size_t entries, double threshold) {
  const std::size_t expected = pixelCount(width, height);
  if (entries != expected) {
    return Status::fail("map holds " + std::to_string(entries) + " entries, the picture " +
                        std::to_string(width) + " x " + std::to_string(height) + " needs " +
                        std::to_string(expected));
  }
  if (map == nullptr && expected > 0) return Status::fail("no map given");
  markAbove(*this, map, expected, threshold);
  return Status::ok();
}

}  // namespace Velmstructs
