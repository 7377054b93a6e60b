// scores.h - the scores of a grid placement and what each score is given.
//
// Three scores rate how well a lattice of wells sits on a picture; larger
// means gaps of more uniform colour, 0 a lattice point or well centre outside
// the picture. They are members of Image (image.h), taking corners in
// pixels, the counts a and b and radii:
// - the search score (findGrid_evalroutine2), with the linearity map as
//   weights: what the grid search maximises;
// - the diagonal gap score (findGrid_evalroutine): the gaps at the centres of
//   squares of four wells;
// - the gap variance score (findGrid_evalroutine3): the unweighted colour
//   variance outside the spots.
// Each score reads its corners differently. ScorePlacement gives, once for
// every caller, the corners, counts and radii that a score gets from a grid
// record, so that a score of a record means the same everywhere.
//
// Errors: none are reported; a record that a score cannot take gives
// infinities, NaN or the score 0. Check it first with searchableProblem
// (search.h) or wellGridProblem (grid.h).
#ifndef VELMSTRUCTS_SCORES_H
#define VELMSTRUCTS_SCORES_H

#include "velmstructs/grid.h"
#include "velmstructs/image.h"

namespace Velmstructs {

enum class ScoreMethod {
  kSearch,        // findGrid_evalroutine2, as the search scores its input placement
  kDiagonalGaps,  // findGrid_evalroutine, the record's own corners
  kGapVariance    // findGrid_evalroutine3, corners on the last wells
};

// What a score is given from a record on a picture of width x height.
// - kSearch: corners O, C and the row corner the search derives (C - O
//   turned a quarter turn counter-clockwise and scaled by (rows - 1) /
//   (cols - 1)), a = cols, b = rows, pitch |C - O| / (cols - 1), radii
//   (sqrt 2 - spotRatio) pitch / 2, (1 - spotRatio) pitch / 2 and
//   spotRatio pitch / 2 (searchStart in search.h).
// - kDiagonalGaps: the record's corners O, C, R in pixels, a = cols,
//   b = rows, radius (sqrt 2 - spotRatio) p / 2 with the column pitch p
//   (columnPitch in grid.h).
// - kGapVariance: corners O, the centre of the last well of row index 0 and
//   the centre of the last well of column 1, a = cols, b = rows, radius
//   spotRatio p / 2 with p as above.
// For the two gap scores `radius` holds the one radius; for the search score
// the three radii are diagonalRadius, edgeRadius and spotRadius.
struct ScorePlacement {
  double corners[6] = {0, 0, 0, 0, 0, 0};
  int a = 0, b = 0;
  double radius = 0;
  double diagonalRadius = 0, edgeRadius = 0, spotRadius = 0;
};
ScorePlacement scorePlacement(ScoreMethod method, const GridCoord& grid, int width, int height);

// The score of `placement` by `method` on `image`; `map` (width * height
// entries, the linearity map) is read by kSearch only.
double scoreOf(Image& image, ScoreMethod method, const ScorePlacement& placement, double* map);

}  // namespace Velmstructs

#endif  // VELMSTRUCTS_SCORES_H
