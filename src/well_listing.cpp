// The pixels of the first well of a grid, and their listing.
#include <cstdio>
#include <vector>

#include "velmstructs/velmstructs.h"

namespace Velmstructs {

// Walks the wells and keeps every pixel until the walk first reaches a well
// in column index 1. A grid of one column therefore gives all its wells.
std::vector<WellPixel> firstWellPixels(Image& image, const GridCoord& grid) {
  std::vector<WellPixel> pixels;
  GridCoord g = grid;
  ScopeCursor cursor;
  int point[2];
  double distance;
  g.initScope(cursor.data(), image.width, image.height);
  while (g.getNextPt(cursor.data(), point, &distance)) {
    if (cursor.col() == 1) break;
    WellPixel p;
    p.x = point[0];
    p.y = point[1];
    image.getPixel(point[0], point[1], p.colour);
    pixels.push_back(p);
  }
  return pixels;
}

void Image::outdist(GridCoord* grid) {
  for (const WellPixel& p : firstWellPixels(*this, *grid))
    std::printf("%f\t%f\t%f\n", p.colour[0], p.colour[1], p.colour[2]);
}

}  // namespace Velmstructs
