// Per-well segmentation and measurement.
#include "velmstructs/measure.h"

namespace Velmstructs {
namespace Measure {

Status measurePlate(const Image& image, const GridCoord* grids, int count, const MeasureOptions& options,
                    PlateMeasurement* result) {
  (void)options;
  if (!result) return Status::fail("no result record");
  if (image.width <= 0 || image.height <= 0 || !image.pixels) return Status::fail("empty picture");
  if (!grids || count < 1) return Status::fail("no grid to measure");
  return Status::fail("not measured yet");
}

}  // namespace Measure
}  // namespace Velmstructs
