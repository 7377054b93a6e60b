// Well names of the table convention: row letters from the top as read and a
// two-digit column number.
#include <cstdio>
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
  char column[16];
  std::snprintf(column, sizeof column, "%02d", c + 1);
  return rowName(grid.rows - 1 - r) + column;
}

}  // namespace Measure
}  // namespace Velmstructs
