// bench_plates.h - the large synthetic plates that the benchmarks time the
// library on: rows x cols wells filling a picture, and a plate drawn once
// with the record that fits it.
#ifndef WELLGRID_BENCH_PLATES_H
#define WELLGRID_BENCH_PLATES_H

#include <algorithm>

#include "support/synthetic_plate.h"
#include "velmstructs/velmstructs.h"

namespace wellgrid_testing {

// A plate of rows x cols square wells filling a width x height picture
// within a margin of 50 px: the pitch is the larger one that fits both
// ways, spots 0.6 of a pitch across, noise 10.
inline PlateLayout filledPlate(int width, int height, int rows, int cols) {
  PlateLayout layout;
  layout.width = width;
  layout.height = height;
  layout.rows = rows;
  layout.cols = cols;
  const double pitch = std::min((width - 100.0) / cols, (height - 100.0) / rows);
  layout.originX = 50 + pitch / 2;
  layout.originY = 50 + pitch / 2;
  layout.colStepX = pitch;
  layout.rowStepY = pitch;
  layout.spotDiameter = pitch * 0.6;
  layout.noise = 10;
  return layout;
}

// The 96-well (8 x 12), 384 (16 x 24) and 1536 (32 x 48) formats on the
// 1600 x 1100 picture of a flatbed scan.
inline PlateLayout largePlate(int rows, int cols) {
  return filledPlate(1600, 1100, rows, cols);
}

// A plate drawn once for a benchmark, with the record that describes it.
struct DrawnPlate {
  PlateLayout layout;
  Velmstructs::Image image;
  Velmstructs::GridCoord truth{};
  explicit DrawnPlate(const PlateLayout& s) : layout(s) {
    drawPlate(layout, image);
    truth = truthRecord(layout);
  }
};

}  // namespace wellgrid_testing

#endif  // WELLGRID_BENCH_PLATES_H
