// measure.h - every well of a fitted plate measured in the terms its users
// compare: presence, colony size and shape, opacity, colour.
//
// Given a picture and its grids (from a profile or the automatic fit), this
// module segments each well against its local background and returns one
// record per well and one summary per grid. It computes only; the caller
// owns the records. Formatting the records as CSV, TSV or JSON lives here
// too, into memory, so every program that shows them writes the same bytes.
//
// Table convention (shared by every per-well table of the toolbox):
// - wells are named by row letters and a column number of at least two
//   digits, "A01" to "AF48": row A is the top row as a person sees the
//   plate, rows beyond Z are "AA", "AB", ...; the grid record's labelling
//   decides which well is A (see the preamble of autofit.h); wellName() is
//   the one mapping;
// - rows of the table run in reading order: grid by grid in the order given,
//   then row A to the last row, each from column 1 upward;
// - positions are picture pixels with x to the right and y from the top of
//   the picture as seen (the Image holds rows in file order: for an ordinary
//   bottom-up BMP, y from the top is height - 1 - file row);
// - every row names the image it was measured on.
//
// Errors: nothing is printed. measurePlate returns a Status naming the
// problem (no picture, no grid, a grid that cannot be walked on the
// picture); `result` is left unchanged on failure. A well the measurement
// cannot be sure of says so in its flags.
#ifndef VELMSTRUCTS_MEASURE_H
#define VELMSTRUCTS_MEASURE_H

#include <string>
#include <vector>

#include "velmstructs/status.h"
#include "velmstructs/table_convention.h"
#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace Measure {

// Whether colonies are lighter than the agar around them (kLightOnDark: a
// photograph of white colonies on a dark plate, dye in a well lit from
// below) or darker (kDarkOnLight: a scan of colonies lit through). kAuto
// decides per plate from the contrast of the well centres against the gaps.
enum class Polarity { kAuto, kLightOnDark, kDarkOnLight };

struct MeasureOptions {
  Polarity polarity = Polarity::kAuto;
  int threads = 0;                 // worker threads; 0: WELLGRID_THREADS or the cores
  double presenceThreshold = 0.5;  // a well is called present when its probability reaches this
  // A spot whose area is below this fraction of the plate's median colony
  // is taken for inoculum that did not grow: its presence falls towards 0
  // and it is flagged "small" (its size is still reported). 0 turns it off.
  double smallColonyFraction = 0.25;
};

struct WellMeasurement {
  // identity
  int grid = 0;                      // index of the grid in the order given
  std::string well;                  // "A01" ... "AF48"
  std::string rowName;               // "A" ... "AF"
  int column = 0;                    // 1-based column number as read
  int recordCol = 0, recordRow = 0;  // the well's column and row index in the grid record
  double x = 0, y = 0;               // centre in picture pixels, y from the top as seen
  double radius = 0;                 // radius of the well disc in pixels (half the pitch)

  // presence
  double presence = 0;  // probability that the well holds a spot or colony, 0..1
  bool present = false;

  // colony or spot (all zero when no spot stands out from the background)
  double area = 0;          // pixels of the colony
  double areaFraction = 0;  // area / pixels of the well disc
  double circularity = 0;   // 4 pi area / perimeter^2, 1 for a disc
  double dx = 0, dy = 0;    // colony centroid minus well centre, pixels, dy downward as seen
  // Contrast against the local background along the plate's colour axis
  // (grey levels for grey colonies; signed so that colonies count positive
  // on either polarity), summed over the colony and per pixel.
  double integratedIntensity = 0;
  double meanIntensity = 0;

  // colour of the centre disc (radius half the well's), 0..255 per channel
  double meanR = 0, meanG = 0, meanB = 0;
  double medianR = 0, medianG = 0, medianB = 0;
  double labL = 0, labA = 0, labB = 0;  // CIELAB (D65, sRGB) of the mean colour
  double chroma = 0, hue = 0;           // CIELAB chroma and hue angle (degrees, 0 red, 90 yellow; 0 for grey)
  // colour of the local background (the gap pixels around the well)
  double backgroundR = 0, backgroundG = 0, backgroundB = 0;
  double backgroundL = 0, backgroundA = 0, backgroundLabB = 0;

  // "edge": the well reaches past the picture; "merged": the colony touches
  // a neighbour's colony across the border of its cell (the two are split
  // by distance);
  // "glare": over 2% of the spot disc is clipped white; "small": a spot
  // below the small-colony size, not called present. Joined by '|', "" for none.
  std::string flags;
};

struct PlateSummary {
  int grid = 0;
  int rows = 0, cols = 0;
  int wells = 0;          // rows * cols
  int present = 0;        // wells called present
  double medianArea = 0;  // median colony area in pixels over the present wells
  double meanArea = 0;
  // Edge effect: median area of present wells in the outermost ring divided
  // by that of the inner wells (1: no edge effect; 0 when either is empty).
  double edgeRatio = 0;
  // Spatial trend: least-squares slope of area against column and row (in
  // pixels per well step) over present wells, and the share of the area
  // variance the plane explains.
  double trendPerColumn = 0, trendPerRow = 0, trendR2 = 0;
};

struct PlateMeasurement {
  std::string image;                           // file name of the picture, as the caller gives it
  std::vector<WellMeasurement> wells;          // table order (see the preamble)
  std::vector<PlateSummary> plates;            // one per grid
  Polarity polarity = Polarity::kLightOnDark;  // the polarity measured with (decided when kAuto)
  double presenceThreshold = 0.5;              // the threshold of the wells' present calls
};

// rowName() and wellName(), the well names of the table convention, are in
// velmstructs/table_convention.h.

// Measures every well of `count` grids on `image`. `result->image` is kept.
Status measurePlate(const Image& image, const GridCoord* grids, int count, const MeasureOptions& options,
                    PlateMeasurement* result);

enum class TableFormat { kCsv, kTsv, kJson };

// The records as a table: CSV or TSV with one header line and one line per
// well; JSON with the image, the polarity, the wells and the plate summaries.
std::string formatTable(const PlateMeasurement& measurement, TableFormat format);

// "auto", "light", "dark" and back; false on anything else.
bool parsePolarity(const std::string& text, Polarity* polarity);
const char* polarityName(Polarity polarity);

}  // namespace Measure
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_MEASURE_H
