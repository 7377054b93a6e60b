// synthetic_plate.h - plates drawn in memory with known well centres, for
// tests, benchmarks and the bundled example.
//
// A plate is a rows x cols lattice of filled discs on a background. The
// lattice is given in pixel coordinates of file row order: the well (c, r)
// lies at origin + c * colStep + r * rowStep. Spots are anti-aliased by
// 4x4 supersampling; noise comes from a fixed linear congruential generator,
// so the same description always gives the same bytes.
#ifndef WELLGRID_SYNTHETIC_PLATE_H
#define WELLGRID_SYNTHETIC_PLATE_H

#include <vector>

#include "velmstructs/velmstructs.h"

namespace wellgrid_testing {

struct PlateLayout {
  int width = 400;
  int height = 300;
  int rows = 8;
  int cols = 12;
  double originX = 40, originY = 40;           // centre of well (0, 0) in pixels
  double colStepX = 28, colStepY = 0;          // one column pitch
  double rowStepX = 0, rowStepY = 28;          // one row pitch
  double spotDiameter = 16;                    // in pixels
  unsigned char background[3] = {40, 90, 60};  // file byte order
  unsigned char spot[3] = {220, 210, 200};
  double noise = 0;  // amplitude of uniform noise, 0..255
  unsigned seed = 1;
  std::vector<bool> empty;  // rows * cols, true: no spot drawn (index r * cols + c)
};

// Draws the plate into `image` (replacing what it held).
void drawPlate(const PlateLayout& layout, Velmstructs::Image& image);

// The record that describes the plate exactly: corners one pitch beyond the
// last wells, as fractions of the picture, spot ratio = diameter / pitch.
Velmstructs::GridCoord truthRecord(const PlateLayout& layout);

// Centre of well (c, r) in pixels.
void wellCentre(const PlateLayout& layout, int c, int r, double* x, double* y);

// Writes bytes to a file, for fixtures; returns false on failure.
bool writeFile(const char* path, const std::vector<unsigned char>& bytes);
std::vector<unsigned char> readFile(const char* path);

}  // namespace wellgrid_testing

#endif  // WELLGRID_SYNTHETIC_PLATE_H
