// analysis.h - the per-well analyses of a placed grid, as records.
//
// Three analyses describe the wells of a grid on a picture:
// - the colour-axis model: every well pixel projected on the principal axis
//   of the well colours and described as a Gaussian background plus a spot
//   population; per well, the spot share, the aperture that holds the spot,
//   the spot height and luminance and the spot centroid (WellValues);
// - the whiteness of every well: the mean channel product over its disc;
// - the pixels of the first well, colour by colour.
// Each is a library call that returns its records; the specified printing
// operations of Image (PCAfind, outputGridWhiteness, outdist in image.h)
// format those records, byte for byte as they always printed them. The
// closed-form solvers that the colour-axis model rests on are here too.
//
// Ownership: the records are the caller's values. Errors: the plain calls
// return no status and let degenerate numbers (a plate of one colour, no
// well pixel in the picture) flow on as infinities or NaN; a grid whose
// walks yield nothing gives no records. The checked form refuses a grid
// that wellGridProblem (grid.h) rejects.
#ifndef VELMSTRUCTS_ANALYSIS_H
#define VELMSTRUCTS_ANALYSIS_H

#include <cstdio>
#include <vector>

#include "velmstructs/grid.h"
#include "velmstructs/image.h"
#include "velmstructs/status.h"

namespace Velmstructs {

// ---------------------------------------------------------------------------
// The colour-axis model.
// ---------------------------------------------------------------------------
// The values of one well (one line of PCAfind's report). Wells come in walk
// order: row index 0 first, columns rising. A well with no pixel in the
// picture has no record, and two wells walked one after the other with the
// same column index (a grid of one column) make one record under the first.
struct WellValues {
  int col = 0, row = 0;                 // the well's indices in the record
  double spotFraction = 0;              // spot weight over the pixel count
  double aperture = 0;                  // the radius that holds the spot best, over 25 bins
  double apertureShare = 0;             // share of the widest radius's spot weight inside it
  double apertureDensity = 0;           // mean spot weight per pixel inside it
  double spotHeight = 0;                // spot-weighted height above the local background, in sigmas
  double spotHeightXFraction = 0;       // spotHeight * spotFraction
  double spotLuminance = 0;             // spot-weighted mean luminance, 0..1
  double spotLuminanceXFraction = 0;    // spotLuminance * spotFraction
  double centroidX = 0, centroidY = 0;  // spot centroid in pixels, file row order; 0 without spot
};

// The colour-axis model of the wells of `grid` on `image`. Prints nothing.
std::vector<WellValues> colourAxisWells(Image& image, const GridCoord& grid);
// Checked form: refuses a grid that wellGridProblem rejects, leaving *wells
// untouched.
Status colourAxisWells(Image& image, const GridCoord& grid, std::vector<WellValues>* wells);

// Writes one well's report line as PCAfind does: `prefix` (null: none), the
// library's label of the well (GridCoord::printPos) and the ten values, each
// after a tab with %f.
void printWellValues(FILE* stream, const char* prefix, const GridCoord& grid, const WellValues& well);

// ---------------------------------------------------------------------------
// Whiteness.
// ---------------------------------------------------------------------------
// The whiteness of every well, rows * cols values at row * cols + col, each
// Image::computeWhiteness over the well's disc of radius spotRatio * column
// pitch / 2. With `markCentres` every centre is marked on the picture right
// after its well is measured, as outputGridWhiteness does, so a later well
// whose disc reaches an earlier mark measures the mark: the values are then
// those that outputGridWhiteness prints. A grid with more wells than pixels
// gives no values and marks nothing.
std::vector<double> wellWhiteness(Image& image, const GridCoord& grid, bool markCentres);

// The character outputGridWhiteness prints for a whiteness value: 48 plus
// its whole part as an 8-bit code; '.' for 0/0, a disc with no pixel in the
// picture.
int whitenessCharacter(double whiteness);

// ---------------------------------------------------------------------------
// The pixels of the first well.
// ---------------------------------------------------------------------------
struct WellPixel {
  int x = 0, y = 0;
  double colour[3] = {0, 0, 0};  // the channels in file byte order, 0..255
};

// The pixels of the walk over the wells of `grid` until it first reaches a
// well in column index 1 (a grid of one column gives all its wells), in walk
// order, as outdist lists them.
std::vector<WellPixel> firstWellPixels(Image& image, const GridCoord& grid);

// ---------------------------------------------------------------------------
// Closed-form solvers.
// ---------------------------------------------------------------------------
// Roots of c[3]x^3 + c[2]x^2 + c[1]x + c[0] as three (real, imaginary) pairs.
void solveCubic(double* coefficients, double* roots);
// Solves x0*u + x1*v + x2*w = t for system = (u, v, w, t) by Cramer's rule.
void solve3linear(double* system, double* solution);

}  // namespace Velmstructs

#endif  // VELMSTRUCTS_ANALYSIS_H
