// qc_pages.h - the QC pages of a batch, as formatting over the records.
//
// The plate page shows the picture with every well ringed in its presence
// colour (green: a spot, in a trusted grid; orange: a spot, in a grid not to
// be trusted; grey: no spot), the verdict and warnings, the fit-quality
// figures of every grid, and a heatmap per value laid out as the plate (row
// A at the top, column 1 at the left). The index page has one tile per
// plate (thumbnail, verdict, wells present, median size) grouped by
// verdict, problems first, linking to the plate pages.
//
// Pages are self-contained: pictures are PNG data: URIs, drawings inline
// SVG, the styles and the one small sorting script inline; nothing is
// fetched. They hold no time stamps, so the same records give the same bytes.
#ifndef WELLGRID_BATCH_QC_PAGES_H
#define WELLGRID_BATCH_QC_PAGES_H

#include <string>
#include <vector>

#include "batch/embedded_picture.h"
#include "batch/plate_job.h"

namespace wellgrid {
namespace batch {

// The picture of the plate page: a PNG data: URI of the picture shrunk by
// `factor`; an empty URI for a plate without a picture.
struct PagePicture {
  std::string dataUri;
  int width = 0, height = 0;
  double factor = 1;
};

std::string plateHtml(const PlateRecord& record, const PlateWells& wells, const PagePicture& picture);

// One tile per record, in the records' order within each verdict group;
// `thumbnails` holds the src of a picture per record, a path relative to
// the page or a data: URI ("" for none); pictures load lazily.
std::string indexHtml(const std::vector<PlateRecord>& records, const std::vector<std::string>& thumbnails);

// The heatmap colour of t in [0, 1] (clamped; NaN is a light grey): a
// five-stop sequential scale from dark violet through teal to yellow, in
// which lightness grows with t, so that it also reads in grey.
Rgb heatColour(double t);

// Where a value falls on the heatmap scale of `name` (presence 0..1, offset
// 0..0.25 pitch, anything else lo..hi of the plate's values).
double heatPosition(const std::string& name, double value, double lo, double hi);

// "#rrggbb".
std::string hexColour(Rgb c);

}  // namespace batch
}  // namespace wellgrid

#endif  // WELLGRID_BATCH_QC_PAGES_H
