// fit_auto.h - the automatic grid finder behind `wellgrid fit --auto` and
// `wellgrid fit --refine robust`.
#ifndef WELLGRID_FIT_AUTO_H
#define WELLGRID_FIT_AUTO_H

#include <string>

#include "velmstructs/velmstructs.h"

namespace wellgrid {

struct AutoFitRequest {
  std::string image;
  std::string profile;  // rough profile (refine), empty for --auto
  std::string output;   // "-" for stdout
  std::string format;   // ROWSxCOLS for --auto
  int plates = 1;
  int grid = -1;       // -g for the refinement: only that grid
  int threads = 0;     // --threads; 0: WELLGRID_THREADS or the processors
  std::string hint;    // --hint WELL=X,Y (or --a1 X,Y): a well's centre, y from the top
  std::string corner;  // --a1-corner: where A1 lies as seen
};

// Warns on stderr when a grid moved by more than half of its starting
// pitch between `before` and `after` (its farthest corner well), naming the
// grid. `firstRowOnly` compares the two corner wells of the record's row 0
// only: the search derives the row corner from the other two, so the far
// row moves even when the wells do not.
void warnIfMovedFar(const Velmstructs::GridCoord& before, const Velmstructs::GridCoord& after, int index,
                    int width, int height, bool firstRowOnly);

// Runs the fit, writes OUT and OUT.quality.tsv (none for -o -), prints one
// summary line per grid, and ends the process with the untrusted-fit status
// (3) when any grid should not be trusted.
void runAutoFit(const AutoFitRequest& request);

}  // namespace wellgrid

#endif  // WELLGRID_FIT_AUTO_H
