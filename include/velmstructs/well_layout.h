// well_layout.h - whether a grid record describes wells that a picture can
// show: one check shared by every walk, the search and the toolbox.
//
// A record read from a file can put its wells anywhere. Some placements are
// finite numbers and still no plate: wells on top of each other, discs that
// each cover many neighbours, more wells than pixels. Every walk over such a
// record costs wells x disc pixels, which grows without bound while telling
// nothing, so callers refuse it with the reason given here.
#ifndef VELMSTRUCTS_WELL_LAYOUT_H
#define VELMSTRUCTS_WELL_LAYOUT_H

#include <string>

#include "velmstructs/grid.h"

namespace Velmstructs {

// Why the wells of `grid` cannot be told apart on a picture of width x height
// pixels, or "" when they can. Tested in this order:
// - two neighbouring wells (along a row, a column or a diagonal of a cell)
//   lie less than kMinWellSpacing pixels apart: a pattern with a shorter
//   period than two pixels cannot be shown by a picture at all, and wells on
//   one spot (a row vector that is the column vector reversed) coincide;
// - the disc around a well, or around a gap, covers more than kMaxOverlap
//   cells of the lattice: on any plate a disc lies within its own cell and
//   its neighbours' (a square lattice gives at most pi / 2 for the gap disc).
// Records with bad counts or non-finite numbers are for wellGridProblem and
// searchableProblem to name; this check passes them by.
std::string wellLayoutProblem(const GridCoord& grid, int width, int height);

constexpr double kMinWellSpacing = 2.0;
constexpr double kMaxOverlap = 4.0;

// Why the grids of one profile, taken together, are no plates of one
// picture, or "": the grids of a picture lie side by side (several plates on
// one scan), so together their cells cover it about once; grids covering
// more than kMaxOverlap times the picture's area lie on top of each other
// (a record repeated thousands of times) and every one of them costs a full
// search. Records with bad counts or non-finite corners count no area here;
// the per-record checks name them.
std::string profileLayoutProblem(const GridCoord* grids, int count, int width, int height);

}  // namespace Velmstructs

#endif  // VELMSTRUCTS_WELL_LAYOUT_H
