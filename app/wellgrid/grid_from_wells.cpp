// grid_from_wells.cpp - a grid record from three well centres.
#include "grid_from_wells.h"

#include <cmath>

#include "picture_io.h"
#include "toolbox.h"

namespace wellgrid {

Velmstructs::Status gridFromWells(const WellCentres& w, long long width, long long height,
                                  Velmstructs::GridCoord* grid, std::vector<std::string>* warnings) {
  using Velmstructs::Status;
  if (w.rows < 2 || w.cols < 2)
    return Status::fail("rows and cols must be at least 2: three wells span the grid");
  if ((w.spotRatio > 0) == (w.spotDiameter > 0))
    return Status::fail("give exactly one of the spot ratio and the spot diameter");
  const std::string size = pictureSizeProblem(width, height);
  if (!size.empty()) return Status::fail("picture size: " + size);
  // Top-left viewer coordinates to file row order.
  auto toFile = [&](WellCentres::At p) {
    p.y = static_cast<double>(height - 1) - p.y;
    return p;
  };
  const WellCentres::At a1 = toFile(w.first), rowEnd = toFile(w.firstRowEnd), colEnd = toFile(w.firstColEnd);
  const WellCentres::At colStep = {(rowEnd.x - a1.x) / (w.cols - 1), (rowEnd.y - a1.y) / (w.cols - 1)};
  // From the last row (the record's row index 0) towards row A.
  const WellCentres::At rowStep = {(a1.x - colEnd.x) / (w.rows - 1), (a1.y - colEnd.y) / (w.rows - 1)};
  const double colPitch = std::hypot(colStep.x, colStep.y);
  const double cross = colStep.x * rowStep.y - colStep.y * rowStep.x;
  if (!(colPitch > 0) || !(std::hypot(rowStep.x, rowStep.y) > 0))
    return Status::fail("two of the three wells coincide");
  if (std::fabs(cross) < 1e-6 * colPitch * std::hypot(rowStep.x, rowStep.y))
    return Status::fail("the three wells lie on one line");

  Velmstructs::GridCoord g{};
  const double W = static_cast<double>(width), H = static_cast<double>(height);
  g.originX = colEnd.x / W;
  g.originY = colEnd.y / H;
  g.colCornerX = (colEnd.x + w.cols * colStep.x) / W;
  g.colCornerY = (colEnd.y + w.cols * colStep.y) / H;
  g.rowCornerX = (colEnd.x + w.rows * rowStep.x) / W;
  g.rowCornerY = (colEnd.y + w.rows * rowStep.y) / H;
  g.rows = w.rows;
  g.cols = w.cols;
  g.spotRatio = w.spotRatio > 0 ? w.spotRatio : w.spotDiameter / colPitch;
  // The record must be one that the other commands can walk: finite, with
  // no more wells than pixels and wells the picture can tell apart.
  const double fields[] = {g.originX,    g.originY,    g.rowCornerX, g.rowCornerY,
                           g.colCornerX, g.colCornerY, g.spotRatio};
  for (double f : fields)
    if (!std::isfinite(f))
      return Status::fail("the three wells and the picture size give a record that is not finite");
  const std::string problem =
      Velmstructs::wellGridProblem(g, static_cast<int>(width), static_cast<int>(height));
  if (!problem.empty()) return Status::fail("the record " + problem);

  // A top-down file's rows are the viewer's: the record is turned over
  // into them, as the toolbox turns every profile of such a file.
  if (w.topRowFirst) turnRows(g, static_cast<int>(height));
  if (rowsRunAgainstSearch(g, width, height))
    warnings->push_back(std::string("the rows run the other way round than the grid search assumes") +
                        (w.topRowFirst ? " (the picture stores its top row first)" : "") +
                        "; fit --search will not keep this grid's orientation");
  if (!(g.spotRatio <= 1))
    warnings->push_back("spot ratio " + std::to_string(g.spotRatio) + " is above 1: spots overlap");
  *grid = g;
  return Status::ok();
}

bool rowsRunAgainstSearch(const Velmstructs::GridCoord& g, long long width, long long height) {
  const double W = static_cast<double>(width), H = static_cast<double>(height);
  const double cx = (g.colCornerX - g.originX) * W, cy = (g.colCornerY - g.originY) * H;
  const double rx = (g.rowCornerX - g.originX) * W, ry = (g.rowCornerY - g.originY) * H;
  return cx * ry - cy * rx < 0;
}

}  // namespace wellgrid
