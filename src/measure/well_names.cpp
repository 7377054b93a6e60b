// Well names of the table convention: row letters from the top as read and a
// column number padded to the digits of the column count.
#include <string>

#include "velmstructs/measure.h"

namespace Velmstructs {
namespace Measure {

std::string rowName(int index) {
  // Bijective base 26: A..Z, then AA..AZ, BA.., as spreadsheets count columns.
  std::string name;
  for (int n = index + 1; n > 0; n = (n - 1) / 26)
    name.insert(name.begin(), static_cast<char>('A' + (n - 1) % 26));
  return name;
}

std::string wellName(const GridCoord& grid, int c, int r) {
  int digits = 2;
  for (int n = grid.cols; n >= 100; n /= 10) ++digits;
  std::string column = std::to_string(c + 1);
  if (static_cast<int>(column.size()) < digits) column.insert(0, digits - column.size(), '0');
  return rowName(grid.rows - 1 - r) + column;
}

}  // namespace Measure
}  // namespace Velmstructs
