// make_example_plate - writes the bundled example into a folder: tmp.bmp, a
// picture of a 96-well plate (8 rows of 12 wells, spots of coloured liquid
// on a darker plate, some wells empty), and grid.grd, a rough placement of its
// grid a few pixels off, as a person would read it off the picture.
#include <cstdio>
#include <string>

#include "support/synthetic_plate.h"

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  wellgrid_testing::PlateSpec spec;
  spec.width = 480;
  spec.height = 330;
  spec.rows = 8;
  spec.cols = 12;
  spec.originX = 42.5;
  spec.originY = 36.0;
  spec.colStepX = 36.0;
  spec.colStepY = 0.6;
  spec.rowStepX = -0.6;
  spec.rowStepY = 36.0;
  spec.spotDiameter = 20;
  spec.noise = 12;
  spec.empty.assign(spec.rows * spec.cols, false);
  for (int c : {3, 7, 10}) spec.empty[2 * spec.cols + c] = true;
  for (int c = 0; c < spec.cols; c += 2) spec.empty[6 * spec.cols + c] = true;

  Velmstructs::Image image;
  wellgrid_testing::drawPlate(spec, image);
  const std::string picture = folder + "/tmp.bmp";
  Velmstructs::Status status = image.writeBmp(picture.c_str());
  if (!status) {
    std::fprintf(stderr, "make_example_plate: %s: %s\n", picture.c_str(), status.reason().c_str());
    return 1;
  }

  Velmstructs::GridProfile profile;
  profile.init(1);
  Velmstructs::GridCoord rough = wellgrid_testing::truthRecord(spec);
  rough.originX += 3.0 / spec.width;
  rough.originY -= 2.0 / spec.height;
  rough.colCornerX += 3.0 / spec.width;
  rough.colCornerY -= 2.0 / spec.height;
  rough.spotRatio = 0.55;
  profile.grids[0] = rough;
  const std::string grid = folder + "/grid.grd";
  status = profile.write(grid.c_str());
  if (!status) {
    std::fprintf(stderr, "make_example_plate: %s: %s\n", grid.c_str(), status.reason().c_str());
    return 1;
  }
  return 0;
}
