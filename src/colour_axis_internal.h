// colour_axis_internal.h - the colour-axis analysis with its recording
// limit given. Internal to the library.
#ifndef VELMSTRUCTS_COLOUR_AXIS_INTERNAL_H
#define VELMSTRUCTS_COLOUR_AXIS_INTERNAL_H

#include <cstdio>

namespace Velmstructs {

class Image;
struct GridCoord;

namespace detail {

// What Image::PCAfind does, with the first well walk recorded for replay
// only while it holds at most `recordingLimit` pixels (negative: the
// default, twice the picture's pixels); past it the wells are walked again.
// The report is the same bytes whatever the limit (for the tests).
void analyseColourAxis(Image& image, FILE* stream, const char* prefix, GridCoord* grid,
                       long long recordingLimit);

}  // namespace detail
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_COLOUR_AXIS_INTERNAL_H
