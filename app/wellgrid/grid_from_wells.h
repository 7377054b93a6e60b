// grid_from_wells.h - a grid record from three well centres read off a
// picture, as `wellgrid grid new` writes it and the Python module makes it.
//
// The centres are in viewer coordinates (x from the left, y from the top
// row); the record comes out in the library's convention (fractions of the
// picture, file row order, origin at the last row's first well). Returns a
// Status naming the problem (too few rows or columns, wells that coincide or
// lie on one line, a record the picture cannot hold) and leaves `grid` as
// it was; a record that works but is odd adds a line to `warnings`.
#ifndef WELLGRID_GRID_FROM_WELLS_H
#define WELLGRID_GRID_FROM_WELLS_H

#include <string>
#include <vector>

#include "velmstructs/velmstructs.h"

namespace wellgrid {

struct WellCentres {
  struct At {
    double x = 0, y = 0;
  };
  At first;        // well A1
  At firstRowEnd;  // the last well of row A
  At firstColEnd;  // the last well of column 1
  int rows = 0, cols = 0;
  double spotRatio = 0;     // spot diameter over the column pitch; or
  double spotDiameter = 0;  // the spot diameter in pixels (exactly one of them above 0)
  // The picture's file stores its top row first (a top-down BMP): its file
  // rows are the viewer's, and the record counts them so (turnRows).
  bool topRowFirst = false;
};

// Whether the record's rows run from its columns the other way round than
// the grid search assumes (a turn clockwise rather than counter-clockwise,
// in the file's rows). The search derives the row corner from the column
// corner by its own turn, so it cannot keep such a grid's orientation: a
// grid read as seen off a top-down BMP is one.
bool rowsRunAgainstSearch(const Velmstructs::GridCoord& grid, long long width, long long height);

Velmstructs::Status gridFromWells(const WellCentres& wells, long long width, long long height,
                                  Velmstructs::GridCoord* grid, std::vector<std::string>* warnings);

}  // namespace wellgrid

#endif  // WELLGRID_GRID_FROM_WELLS_H
