// table_convention.h - the names and text fields shared by every per-well
// table of the toolbox (the measurement table, the automatic fit's quality
// table, the report table).
//
// The convention: wells are named by row letters and a column number of at
// least two digits, "A01" to "AF48", row A being the top row as a person sees
// the plate (the grid record labels record row rows - 1 as A); rows of a table
// run grid by grid, then row A to the last row, each from column 1 up;
// positions are picture pixels with y from the top as seen; every row names
// the image. Header-only, so that each library beside the exact one can use it
// without depending on another.
#ifndef VELMSTRUCTS_TABLE_CONVENTION_H
#define VELMSTRUCTS_TABLE_CONVENTION_H

#include <string>

#include "velmstructs/grid.h"

namespace Velmstructs {
namespace Measure {

// Name of row `index` counted from 0 at the top: "A" ... "Z", "AA", "AB", ...
inline std::string rowName(int index) {
  // Bijective base 26: A..Z, then AA..AZ, BA.., as spreadsheets count columns.
  std::string name;
  for (int n = index + 1; n > 0; n = (n - 1) / 26)
    name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

// The well ID of record well (c, r) of `grid`: row letters and the column
// number padded to the digits of cols, at least two ("A01", "H12", "AF48").
// Record row r is read as row rows - 1 - r from the top, so record row
// rows - 1 is A, and record column c as column c + 1, as the grid record
// labels its wells.
inline std::string wellName(const GridCoord& grid, int c, int r) {
  int digits = 2;
  for (int n = grid.cols; n >= 100; n /= 10) ++digits;
  std::string column = std::to_string(c + 1);
  if (static_cast<int>(column.size()) < digits) column.insert(0, digits - column.size(), '0');
  return rowName(grid.rows - 1 - r) + column;
}

// Appends a text field of a table with `separator` ',' (CSV: quoted when it
// holds a comma, a quote or a line break, quotes doubled) or '\t' (TSV has
// no quoting: backslash, tab and line breaks are escaped as \\, \t, \n, \r).
inline void appendTableText(std::string* out, const std::string& text, char separator) {
  if (separator == ',') {
    if (text.find_first_of(",\"\r\n") == std::string::npos) {
      out->append(text);
      return;
    }
    out->push_back('"');
    for (char c : text) {
      if (c == '"') out->push_back('"');
      out->push_back(c);
    }
    out->push_back('"');
    return;
  }
  for (char c : text) {
    if (c == '\\')
      out->append("\\\\");
    else if (c == '\t')
      out->append("\\t");
    else if (c == '\n')
      out->append("\\n");
    else if (c == '\r')
      out->append("\\r");
    else
      out->push_back(c);
  }
}

}  // namespace Measure
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_TABLE_CONVENTION_H
