// test_pictures.h - small pictures and grids built in memory for the tests:
// pictures of one colour or of a colour per pixel, copies and byte views,
// grids placed in pixel coordinates, and the small plates that several
// tests share.
//
// Pixels are in file byte order (blue, green, red), rows bottom first, as
// the library holds them.
#ifndef WELLGRID_TEST_PICTURES_H
#define WELLGRID_TEST_PICTURES_H

#include <array>
#include <functional>
#include <vector>

#include "support/synthetic_plate.h"
#include "velmstructs/velmstructs.h"

namespace wellgrid_testing {

using Colour = std::array<unsigned char, 3>;  // file byte order

// A width x height picture of one colour.
Velmstructs::Image uniformPicture(int width, int height, unsigned char b, unsigned char g, unsigned char r);

// A picture whose pixel (x, y) has the colour colour(x, y).
Velmstructs::Image pictureOf(int width, int height, const std::function<Colour(int x, int y)>& colour);

// A picture whose pixel (x, y) has the grey level value(x, y) (taken modulo
// 256) on every channel.
Velmstructs::Image greyPicture(int width, int height, const std::function<int(int x, int y)>& value);

// A copy of the picture with its own pixels.
Velmstructs::Image copyOf(const Velmstructs::Image& image);

// The picture's pixel bytes, width * height * 3 of them.
std::vector<unsigned char> bytesOf(const Velmstructs::Image& image);

// Sets the bytes of pixel (x, y), which must lie inside the picture.
void setPixel(Velmstructs::Image& image, int x, int y, unsigned char b, unsigned char g, unsigned char r);

// Whether pixel (x, y) has the marker colour (0, 255, 255) that the
// library's markers paint.
bool isMarked(Velmstructs::Image& image, int x, int y);

// A grid record from pixel positions on a width x height picture: well
// (0, 0) at (ox, oy), one column step (colDx, colDy), one row step
// (rowDx, rowDy); the corners lie one step beyond the last wells.
Velmstructs::GridCoord pixelGrid(int width, int height, int rows, int cols, double ox, double oy,
                                 double colDx, double colDy, double rowDx, double rowDy, double spotRatio);

// --- plates shared by several tests ------------------------------------------

// A 2 x 3 plate (2 wells across, 3 down) at pitch 20 from (15, 15), spots
// 10 px across, noise 20, on a 60 x 70 picture by default: the plate of the
// score tests.
PlateLayout plateOf2x3(int width = 60, int height = 70);

// A 44 x 36 picture of 3 x 4 wells at pitch 8 from (6, 6), spots 5 px
// across, noise 6: small enough that gridfit searches it in moments, the
// picture of the tests that run the programs in a folder.
PlateLayout folderPlate();

// A 200 x 150 picture of 4 x 6 wells at pitch 27, turned slightly (column
// step (27, 0.8)), spots 14 px across, noise 10, well (2, 1) empty: the plate
// of the toolbox's tests, roomy enough for every subcommand.
PlateLayout toolboxPlate();

// A plate of rows x cols wells at `pitch`, turned by `degrees` and centred
// on (centreX, centreY); spot size, colours and noise are left as they come.
PlateLayout turnedPlate(int width, int height, int rows, int cols, double pitch, double degrees,
                        double centreX, double centreY);

}  // namespace wellgrid_testing

#endif  // WELLGRID_TEST_PICTURES_H
