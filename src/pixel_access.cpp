// Reading and marking single pixels.
#include "velmstructs/velmstructs.h"

namespace Velmstructs {

void Image::getPixel(int x, int y, double* out) {
  if (x < 0 || y < 0 || x >= width || y >= height) {
    out[0] = out[1] = out[2] = 0.0;
    return;
  }
  const unsigned char* p = pixels + (y * width + x) * 3;
  out[0] = p[0];
  out[1] = p[1];
  out[2] = p[2];
}

void Image::getMaxPixel(double* out) {
  out[0] = out[1] = out[2] = 255.0;
}

void Image::shiftColor(int x, int y, double weight) {
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  // The marking colour (0, 255, 255) in file byte order shows as yellow.
  static const double kTarget[3] = {0.0, 255.0, 255.0};
  unsigned char* p = pixels + (y * width + x) * 3;
  for (int k = 0; k < 3; ++k) {
    const double t = kTarget[k] * weight + p[k] * (1 - weight);
    // Weights outside 0..1 blend outside the byte range: saturate.
    p[k] = !(t > 0.0) ? 0 : t >= 255.0 ? 255 : static_cast<unsigned char>(t);
  }
}

}  // namespace Velmstructs
