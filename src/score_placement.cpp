// What each score of a placement is given from a grid record, in one place
// for the toolbox, the tests and any other caller.
#include "velmstructs/grid.h"
#include "velmstructs/scores.h"
#include "velmstructs/search.h"

namespace Velmstructs {

// Turns a grid record into pixel corners and radii for one of three scores, then runs that score
// on an image. scorePlacement fills only what the chosen method uses: three separate radii for
// kSearch, the single radius for the other two. scoreOf must therefore be given the same method
// that built the placement.
ScorePlacement scorePlacement(ScoreMethod method, const GridCoord& g, int width, int height) {
  ScorePlacement p;
  p.a = g.cols;
  p.b = g.rows;
  if (method == ScoreMethod::kSearch) {
    const SearchStart start = searchStart(g, width, height);
    for (int i = 0; i < 6; ++i) p.corners[i] = start.corners[i];
    p.diagonalRadius = start.diagonalRadius;
    p.edgeRadius = start.edgeRadius;
    p.spotRadius = start.spotRadius;
    return p;
  }
  const double pitch = columnPitch(g, width, height);
  if (method == ScoreMethod::kDiagonalGaps) {
    const double corners[6] = {width * g.originX,     height * g.originY,   width * g.colCornerX,
                               height * g.colCornerY, width * g.rowCornerX, height * g.rowCornerY};
    for (int i = 0; i < 6; ++i) p.corners[i] = corners[i];
    // Diagonal neighbours on a square grid lie sqrt(2) pitches apart; taking off one spot diameter
    // leaves the gap, and half of that is the radius. Pitch 20 and spotRatio 0.5 give 9.14 pixels.
    p.radius = ((1.4142135623730951 - g.spotRatio) * pitch) * 0.5;
    return p;
  }
  // Here the corners are the outermost wells, cols - 1 and rows - 1 steps away, not the record's
  // own corners as above.
  const PixelPoint o = wellCentre(g, 0, 0, width, height);
  const PixelPoint c = wellCentre(g, g.cols - 1, 0, width, height);
  const PixelPoint r = wellCentre(g, 0, g.rows - 1, width, height);
  const double corners[6] = {o.x, o.y, c.x, c.y, r.x, r.y};
  for (int i = 0; i < 6; ++i) p.corners[i] = corners[i];
  p.radius = (g.spotRatio * pitch) * 0.5;
  return p;
}

double scoreOf(Image& image, ScoreMethod method, const ScorePlacement& p, double* map) {
  // The scores take their corners unconst; each gets its own copy.
  double corners[6];
  for (int i = 0; i < 6; ++i) corners[i] = p.corners[i];
  switch (method) {
    case ScoreMethod::kSearch:
      return image.findGrid_evalroutine2(corners, p.a, p.b, p.diagonalRadius, p.edgeRadius, p.spotRadius,
                                         map);
    case ScoreMethod::kDiagonalGaps:
      return image.findGrid_evalroutine(corners, p.a, p.b, p.radius);
    case ScoreMethod::kGapVariance:
      return image.findGrid_evalroutine3(corners, p.a, p.b, p.radius);
  }
  return 0;
}

}  // namespace Velmstructs
