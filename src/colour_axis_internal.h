// colour_axis_internal.h - the colour-axis analysis with its recording
// limit given. Internal to the library.
#ifndef VELMSTRUCTS_COLOUR_AXIS_INTERNAL_H
#define VELMSTRUCTS_COLOUR_AXIS_INTERNAL_H

#include <vector>

#include "velmstructs/analysis.h"

namespace Velmstructs {
namespace detail {

// What colourAxisWells returns, with the first well walk recorded for
// replay only while it holds at most `recordingLimit` pixels (negative: the
// default, twice the picture's pixels); past it the wells are walked again.
// The records are the same whatever the limit (for the tests).
std::vector<WellValues> colourAxisWellsRecorded(Image& image, const GridCoord& grid,
                                                long long recordingLimit);

}  // namespace detail
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_COLOUR_AXIS_INTERNAL_H
