// make_example_plate - writes the bundled example into a folder: tmp.bmp, a
// picture of a 96-well plate (8 rows of 12 wells, spots of coloured liquid
// on a darker plate, some wells empty), and grid.grd, a rough placement of its
// grid a few pixels off, as a person would read it off the picture.
#include <cstdio>
#include <string>

#include "support/synthetic_plate.h"

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : ".";
  wellgrid_testing::PlateLayout layout;
  layout.width = 480;
  layout.height = 330;
  layout.rows = 8;
  layout.cols = 12;
  layout.originX = 42.5;
  layout.originY = 36.0;
  layout.colStepX = 36.0;
  layout.colStepY = 0.6;
  layout.rowStepX = -0.6;
  layout.rowStepY = 36.0;
  layout.spotDiameter = 20;
  layout.noise = 12;
  layout.empty.assign(layout.rows * layout.cols, false);
  for (int c : {3, 7, 10}) layout.empty[2 * layout.cols + c] = true;
  for (int c = 0; c < layout.cols; c += 2) layout.empty[6 * layout.cols + c] = true;

  Velmstructs::Image image;
  wellgrid_testing::drawPlate(layout, image);
  const std::string picture = folder + "/tmp.bmp";
  Velmstructs::Status status = image.writeBmp(picture.c_str());
  if (!status) {
    std::fprintf(stderr, "make_example_plate: %s: %s\n", picture.c_str(), status.reason().c_str());
    return 1;
  }

  Velmstructs::GridProfile profile;
  profile.init(1);
  Velmstructs::GridCoord rough = wellgrid_testing::truthRecord(layout);
  rough.originX += 3.0 / layout.width;
  rough.originY -= 2.0 / layout.height;
  rough.colCornerX += 3.0 / layout.width;
  rough.colCornerY -= 2.0 / layout.height;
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
