// maps.h - the per-pixel maps of a picture.
//
// A map is width * height doubles, the entry of pixel (x, y) at
// x + y * width, built from a picture by one of Image's builders
// (makecolorLinearityMap, makecolorDistanceMap in image.h): the colour
// linearity map that weights the search score, and the mean colour distance
// of every pixel to its neighbours. Maps are marked onto the picture with
// markbymap (checked: markByMap); the linearity filter marks the picture from
// its own windowed response.
//
// Ownership: a builder allocates its map with new[] and the caller owns it;
// PixelMap below holds one so that it is freed:
//   PixelMap map(image.makecolorLinearityMap()); Errors: none; a picture of one
// colour gives NaN entries (the standardisation divides by a zero spread),
// and a picture without pixels an empty map.
#ifndef VELMSTRUCTS_MAPS_H
#define VELMSTRUCTS_MAPS_H

#include <cstddef>
#include <memory>

#include "velmstructs/image.h"

namespace Velmstructs {

using PixelMap = std::unique_ptr<double[]>;

// The number of entries of a map of `image`: width * height, 0 for a picture
// without pixels.
inline std::size_t mapEntries(const Image& image) {
  if (image.width < 1 || image.height < 1) return 0;
  return static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height);
}

}  // namespace Velmstructs

#endif  // VELMSTRUCTS_MAPS_H
