/*
 * Builds pictures and plate descriptions from plain numbers. The picture builders allocate an
 * array of byteCount bytes, fill it and pass it to an Image through adopt, after which they no
 * longer touch it; greyPicture gets there by way of pictureOf. The plate functions draw nothing:
 * they return a PlateLayout in which the fields they leave alone keep that type's defaults.
 */
#include "support/test_pictures.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace wellgrid_testing {

namespace {

std::size_t byteCount(int width, int height) {
  // The cast comes first so that the product is not computed in int: 40000 x 20000 x 3 is 2.4e9,
  // beyond a 32-bit int.
  return static_cast<std::size_t>(width) * height * 3;
}

}  // namespace

Velmstructs::Image uniformPicture(int width, int height, unsigned char b, unsigned char g, unsigned char r) {
  auto* pixels = new unsigned char[byteCount(width, height)];
  const std::size_t n = static_cast<std::size_t>(width) * height;
  for (std::size_t i = 0; i < n; ++i) {
    pixels[3 * i] = b;
    pixels[3 * i + 1] = g;
    pixels[3 * i + 2] = r;
  }
  Velmstructs::Image image;
  image.adopt(width, height, pixels);
  return image;
}

Velmstructs::Image pictureOf(int width, int height, const std::function<Colour(int x, int y)>& colour) {
  auto* pixels = new unsigned char[byteCount(width, height)];
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Colour c = colour(x, y);
      // Rows are packed without padding: on a picture 60 wide, pixel (2, 1) starts at byte (60 +
      // 2) * 3 = 186.
      std::copy(c.begin(), c.end(), pixels + (static_cast<std::size_t>(y) * width + x) * 3);
    }
  }
  Velmstructs::Image image;
  image.adopt(width, height, pixels);
  return image;
}

Velmstructs::Image greyPicture(int width, int height, const std::function<int(int x, int y)>& value) {
  return pictureOf(width, height, [&](int x, int y) {
    const auto v = static_cast<unsigned char>(value(x, y));
    return Colour{v, v, v};
  });
}

Velmstructs::Image copyOf(const Velmstructs::Image& image) {
  const std::size_t n = byteCount(image.width, image.height);
  auto* pixels = new unsigned char[n];
  std::copy(image.pixels, image.pixels + n, pixels);
  Velmstructs::Image copy;
  copy.adopt(image.width, image.height, pixels);
  return copy;
}

std::vector<unsigned char> bytesOf(const Velmstructs::Image& image) {
  return std::vector<unsigned char>(image.pixels, image.pixels + byteCount(image.width, image.height));
}

void setPixel(Velmstructs::Image& image, int x, int y, unsigned char b, unsigned char g, unsigned char r) {
  unsigned char* p = image.pixels + (static_cast<std::size_t>(y) * image.width + x) * 3;
  p[0] = b;
  p[1] = g;
  p[2] = r;
}

bool isMarked(Velmstructs::Image& image, int x, int y) {
  double c[3];
  image.getPixel(x, y, c);
  return c[0] == 0 && c[1] == 255 && c[2] == 255;
}

Velmstructs::GridCoord pixelGrid(int width, int height, int rows, int cols, double ox, double oy,
                                 double colDx, double colDy, double rowDx, double rowDy, double spotRatio) {
  // Positions are stored as fractions of the picture's size. With width 60, ox 15, 2 columns and
  // colDx 20, originX is 0.25 and colCornerX is (15 + 40) / 60. The braces zero the fields not set
  // below.
  Velmstructs::GridCoord g{};
  g.originX = ox / width;
  g.originY = oy / height;
  g.colCornerX = (ox + cols * colDx) / width;
  g.colCornerY = (oy + cols * colDy) / height;
  g.rowCornerX = (ox + rows * rowDx) / width;
  g.rowCornerY = (oy + rows * rowDy) / height;
  g.rows = rows;
  g.cols = cols;
  g.spotRatio = spotRatio;
  return g;
}

// Well centres lie at x = 15, 35 and y = 15, 35, 55 whatever the size, so a larger picture only
// gains margin at the far sides.
PlateLayout plateOf2x3(int width, int height) {
  PlateLayout layout;
  layout.width = width;
  layout.height = height;
  layout.rows = 3;
  layout.cols = 2;
  layout.originX = 15;
  layout.originY = 15;
  layout.colStepX = 20;
  layout.rowStepY = 20;
  layout.spotDiameter = 10;
  layout.noise = 20;
  return layout;
}

PlateLayout folderPlate() {
  PlateLayout layout;
  layout.width = 44;
  layout.height = 36;
  layout.rows = 3;
  layout.cols = 4;
  layout.originX = 6;
  layout.originY = 6;
  layout.colStepX = 8;
  layout.rowStepY = 8;
  layout.spotDiameter = 5;
  layout.noise = 6;
  return layout;
}

PlateLayout toolboxPlate() {
  PlateLayout layout;
  layout.width = 200;
  layout.height = 150;
  layout.rows = 4;
  layout.cols = 6;
  layout.originX = 30.5;
  // The two steps are perpendicular and equally long, so the lattice is turned by about 1.7
  // degrees and not skewed.
  layout.originY = 28;
  layout.colStepX = 27;
  layout.colStepY = 0.8;
  layout.rowStepX = -0.8;
  layout.rowStepY = 27;
  layout.spotDiameter = 14;
  layout.noise = 10;
  layout.empty.assign(layout.rows * layout.cols, false);
  // Flags run row by row, so index 1 * 6 + 2 = 8 is the well in row 1, column 2.
  layout.empty[1 * layout.cols + 2] = true;
  return layout;
}

PlateLayout turnedPlate(int width, int height, int rows, int cols, double pitch, double degrees,
                        double centreX, double centreY) {
  PlateLayout layout;
  layout.width = width;
  layout.height = height;
  layout.rows = rows;
  layout.cols = cols;
  const double a = degrees * 3.14159265358979323846 / 180;
  layout.colStepX = pitch * std::cos(a);
  layout.colStepY = pitch * std::sin(a);
  layout.rowStepX = -pitch * std::sin(a);
  layout.rowStepY = pitch * std::cos(a);
  // Between the first and last of n wells lie n - 1 steps, so the origin is half that span back
  // from the centre along both directions. For 3 columns and 1 row at pitch 10, unturned, with
  // centreX 50, it is 50 - 0.5 * 2 * 10 = 40, and the wells fall at 40, 50 and 60.
  layout.originX = centreX - 0.5 * (cols - 1) * layout.colStepX - 0.5 * (rows - 1) * layout.rowStepX;
  layout.originY = centreY - 0.5 * (cols - 1) * layout.colStepY - 0.5 * (rows - 1) * layout.rowStepY;
  return layout;
}

}  // namespace wellgrid_testing
