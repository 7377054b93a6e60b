// Lists the colours of the pixels of the first well of a grid.
#include <cstdio>

#include "velmstructs/velmstructs.h"

namespace Velmstructs {

// Walks the wells and prints every pixel until the walk first reaches a well
// in column index 1. A grid of one column therefore lists all its wells.
void Image::outdist(GridCoord* grid) {
  ScopeCursor cursor;
  int point[2];
  double distance;
  double colour[3];
  grid->initScope(cursor.data(), width, height);
  while (grid->getNextPt(cursor.data(), point, &distance)) {
    if (cursor.col() == 1) return;
    getPixel(point[0], point[1], colour);
    std::printf("%f\t%f\t%f\n", colour[0], colour[1], colour[2]);
  }
}

}  // namespace Velmstructs
