// search.h - the randomised grid search.
//
// The search moves, turns and scales a grid's placement at random, scores
// every candidate with the search score (scores.h) over the linearity map
// (maps.h) and keeps the best; it refines the record in place. Its choices
// (budget, limits, threads, where progress lines go) come in SearchOptions,
// never from the environment but for the thread policy of threads.h when no
// count is given; its outcome comes back as a SearchReport.
//
// Ownership: the caller owns the image, the record, the map and the random
// stream. Errors: a record the search cannot take is not an error but an
// outcome (kNotSearchable) with its reason; nothing is printed but the
// progress lines, and those only to options.trace.
#ifndef VELMSTRUCTS_SEARCH_H
#define VELMSTRUCTS_SEARCH_H

#include <cstdio>
#include <string>

#include "velmstructs/grid.h"
#include "velmstructs/image.h"
#include "velmstructs/random_stream.h"

namespace Velmstructs {

// ---------------------------------------------------------------------------
// Grid search with the caller's choices. Image::findGrid is
// searchGrid(grid, map, <rand>, SearchOptions()).
// With more than one thread, searchGrid scores candidates ahead of time on
// worker threads and may peek() further into `random` than it consumes; the
// record, the report, the progress lines and the numbers consumed are the
// same for every thread count. findGrid never looks ahead in rand.
// ---------------------------------------------------------------------------
struct SearchOptions {
  int budget = 3000;              // number of the last pass to be scored
  long maxRejectedRun = 1000000;  // consecutive rejected passes that end the main loop
  long maxPolishSteps = 1000000;  // accepted polishing shifts at most
  FILE* trace = stdout;           // where progress lines go; nullptr for none
  int threads = 0;                // worker threads; 0: WELLGRID_THREADS or the cores
  // Called after every scored pass with the pass number and the budget.
  void (*progress)(void* context, int pass, int budget) = nullptr;
  void* progressContext = nullptr;
};

enum class SearchOutcome {
  kRefined,          // the search ran and wrote back its best placement
  kStoppedRejected,  // too many consecutive rejected candidates; best written back
  kNotSearchable     // the record cannot be searched; left unchanged
};

struct SearchReport {
  SearchOutcome outcome = SearchOutcome::kRefined;
  std::string reason;  // why a record was not searchable
  double bestScore = 0;
  int scoredPasses = 0;
  int acceptedPasses = 0;
};

// Why `grid` cannot be searched on a picture of width x height, or "".
std::string searchableProblem(const GridCoord& grid, int width, int height);

// Where the search starts from `grid` on a picture of width x height: the
// origin, the column corner and the derived row corner in pixels (in that
// order, the corners given to findGrid_evalroutine2 with a = cols and
// b = rows), its pitch |C - O| / (cols - 1) and the three radii it scores
// with. Meaningful for records that searchableProblem accepts.
struct SearchStart {
  double corners[6];
  double pitch;
  double diagonalRadius, edgeRadius, spotRadius;
};
SearchStart searchStart(const GridCoord& grid, int width, int height);

// Refines `grid` in place on `image` weighted by `map` (the linearity map,
// width * height entries), drawing from `random`; a record that cannot be
// searched is left unchanged and the report says why.
SearchReport searchGrid(Image& image, GridCoord* grid, double* map, RandomStream& random,
                        const SearchOptions& options);

}  // namespace Velmstructs

#endif  // VELMSTRUCTS_SEARCH_H
