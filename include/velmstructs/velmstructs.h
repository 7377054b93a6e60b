// velmstructs.h - the plate analysis library, every floor of it.
//
// A plate is a rectangular grid of circular wells on a picture. The library
// is declared in one header per floor, each opening with its contract:
//   grid.h      the grid record, the profile file, the geometry of a grid
//   image.h     the picture with its BMP files, TIFF probe and pixel access
//               (and, as members, every specified operation on a picture)
//   maps.h      the per-pixel maps
//   scores.h    the scores of a placement and what each is given
//   search.h    the randomised grid search
//   analysis.h  the per-well analyses as records, and the solvers
// beside them status.h (the result of a checked operation), random_stream.h
// (the search's random source), threads.h (the thread policy), output.h
// (the whole-or-nothing writer) and well_layout.h (wells a picture can tell
// apart). This header includes them all.
//
// Conventions that hold for every declaration:
// - Plain records with public fields. The arithmetic of every operation is
//   fixed to the bit (evaluation order, groupings, single-precision steps);
//   the build must not contract multiplies and adds.
// - Pixel coordinates count x from 0 to width - 1 and y from 0 to
//   height - 1 in the order in which the picture file stores its rows (the
//   bottom row first in an ordinary BMP). Nothing flips rows.
// - A PixelMap is width * height doubles, entry of (x, y) at x + y * width,
//   allocated with new[] by the builder and owned by the caller (delete[]).
// - The analysis operations return no status and print no error. Degenerate
//   numbers (zero counts, zero variances) flow on as IEEE infinities or NaN.
//   Operations that can fail come in two forms: the plain one keeps its
//   classic signature and leaves the object empty on failure; the checked
//   one beside it returns a Status whose reason names the problem. Checked
//   forms are named by a verb of what they do, in lowerCamelCase: read... and
//   write... for files and bytes, print... for text written to a stream,
//   mark... for marks on the picture (GridProfile::read, Image::readBmp,
//   writeMarkedCopy, printTiffHeader, markByMap, printWellReport); a checked
//   analysis that returns records has the name of the plain one and a Status.
#ifndef VELMSTRUCTS_VELMSTRUCTS_H
#define VELMSTRUCTS_VELMSTRUCTS_H

#include "velmstructs/analysis.h"
#include "velmstructs/grid.h"
#include "velmstructs/image.h"
#include "velmstructs/maps.h"
#include "velmstructs/output.h"
#include "velmstructs/random_stream.h"
#include "velmstructs/scores.h"
#include "velmstructs/search.h"
#include "velmstructs/status.h"
#include "velmstructs/threads.h"
#include "velmstructs/well_layout.h"

#endif  // VELMSTRUCTS_VELMSTRUCTS_H
