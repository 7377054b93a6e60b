// grid_search_internal.h - the grid search with a record of how its
// look-ahead spent the kernel's time. Internal to the library (for the
// benchmarks and the tests).
#ifndef VELMSTRUCTS_GRID_SEARCH_INTERNAL_H
#define VELMSTRUCTS_GRID_SEARCH_INTERNAL_H

#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace detail {

// Time spent scoring, in nanoseconds of thread time summed over threads:
// on scores the search used, and on scores computed ahead and then dropped
// because the search went elsewhere (whole or cut short).
struct LookAheadRecord {
  long long usedNanoseconds = 0;
  long long droppedNanoseconds = 0;
  long long scoresAhead = 0;    // scores started ahead of the search
  long long scoresDropped = 0;  // of those, dropped
};

// searchGrid, filling *record when it is given.
SearchReport searchGridRecorded(Image& image, GridCoord* grid, double* map, RandomStream& random,
                                const SearchOptions& options, LookAheadRecord* record);

}  // namespace detail
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_GRID_SEARCH_INTERNAL_H
