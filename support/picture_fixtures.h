// picture_fixtures.h - JPEG and TIFF writers for test fixtures.
//
// The toolbox reads four formats and writes two (BMP, PNG); tests need
// pictures in the other two as well. The Image is taken as the toolbox holds
// it (bottom row first, blue green red) and written as the format stores a
// picture (top row first, red green blue), so that reading the file back
// must give the same Image. `grey` writes one channel, the green one.
#ifndef WELLGRID_PICTURE_FIXTURES_H
#define WELLGRID_PICTURE_FIXTURES_H

#include <string>

#include "velmstructs/velmstructs.h"

namespace wellgrid {

// quality 1..100; orientation: the EXIF orientation to store (1 stores none).
bool writeJpegFixture(const Velmstructs::Image& image, const std::string& path, int quality,
                      bool grey = false, int orientation = 1);
// orientation: the value of the orientation tag (the rows are stored as
// given whatever it says); bigTiff: write the 64-bit BigTIFF form.
bool writeTiffFixture(const Velmstructs::Image& image, const std::string& path, bool grey = false,
                      int orientation = 1, bool bigTiff = false);

}  // namespace wellgrid

#endif  // WELLGRID_PICTURE_FIXTURES_H
