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
inline PlateSpec filledPlate(int width, int height, int rows, int cols) {
  PlateSpec spec;
  spec.width = width;
  spec.height = height;
  spec.rows = rows;
  spec.cols = cols;
  const double pitch = std::min((width - 100.0) / cols, (height - 100.0) / rows);
  spec.originX = 50 + pitch / 2;
  spec.originY = 50 + pitch / 2;
  spec.colStepX = pitch;
  spec.rowStepY = pitch;
  spec.spotDiameter = pitch * 0.6;
  spec.noise = 10;
  return spec;
}

// The 96-well (8 x 12), 384 (16 x 24) and 1536 (32 x 48) formats on the
// 1600 x 1100 picture of a flatbed scan.
inline PlateSpec largePlate(int rows, int cols) {
  return filledPlate(1600, 1100, rows, cols);
}

// A plate drawn once for a benchmark, with the record that describes it.
struct DrawnPlate {
  PlateSpec spec;
  Velmstructs::Image image;
  Velmstructs::GridCoord truth{};
  explicit DrawnPlate(const PlateSpec& s) : spec(s) {
    drawPlate(spec, image);
    truth = truthRecord(spec);
  }
};

}  // namespace wellgrid_testing

#endif  // WELLGRID_BENCH_PLATES_H
