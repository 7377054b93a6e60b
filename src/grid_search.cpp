// The randomised grid search.
//
// A placement is the origin O, the column corner C and the row corner R in
// pixels. Only O and C move; R is always derived from them: C - O turned by a
// quarter turn and scaled by (rows - 1) / (cols - 1). The search measures its
// pitch as |C - O| / (cols - 1), while the score places the wells at k / cols
// and l / rows of the edges; both conventions are kept as they are, because
// stored profiles and runs are compared bit for bit against them.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace {

struct Placement {
  double v[6];  // O.x, O.y, C.x, C.y, R.x, R.y
};

struct SearchGeometry {
  double W, H;
  int rows, cols;
  double pitch, diagonalRadius, edgeRadius, spotRadius;
};

void deriveRowCorner(Placement& p, int rows, int cols) {
  const double ox = p.v[0], oy = p.v[1], cx = p.v[2], cy = p.v[3];
  p.v[4] = ox - ((cy - oy) * (rows - 1)) / (cols - 1);
  p.v[5] = ((rows - 1) * (cx - ox)) / (cols - 1) + oy;
}

Placement inputPlacement(const GridCoord& g, const SearchGeometry& s) {
  Placement p;
  p.v[0] = s.W * g.originX;
  p.v[1] = s.H * g.originY;
  p.v[2] = s.W * g.colCornerX;
  p.v[3] = s.H * g.colCornerY;
  deriveRowCorner(p, s.rows, s.cols);
  return p;
}

// Shifts O and C by one pitch: along the column edge, or across it towards
// the row corner; negated on request. R is derived afterwards.
void shiftByPitch(Placement& p, const SearchGeometry& s, bool acrossRows, bool negate) {
  const double ex = p.v[2] - p.v[0], ey = p.v[3] - p.v[1];
  double sx, sy;
  if (acrossRows) {
    sx = -ey / (s.cols - 1);
    sy = ex / (s.cols - 1);
  } else {
    sx = ex / (s.cols - 1);
    sy = ey / (s.cols - 1);
  }
  if (negate) {
    sx = -sx;
    sy = -sy;
  }
  p.v[0] = p.v[0] + sx;
  p.v[1] = p.v[1] + sy;
  p.v[2] = p.v[2] + sx;
  p.v[3] = p.v[3] + sy;
  deriveRowCorner(p, s.rows, s.cols);
}

bool outsidePicture(const Placement& p, const SearchGeometry& s) {
  for (int i = 0; i < 6; ++i)
    if (p.v[i] < 0) return true;
  return p.v[0] >= s.W || p.v[2] >= s.W || p.v[4] >= s.W || p.v[1] >= s.H || p.v[3] >= s.H ||
         p.v[5] >= s.H;
}

}  // namespace

std::string searchableProblem(const GridCoord& g, int width, int height) {
  if (width <= 0 || height <= 0) return "the picture is empty";
  if (g.cols < 2) return "has " + std::to_string(g.cols) + " columns; the search needs at least 2";
  if (g.rows < 1) return "has " + std::to_string(g.rows) + " rows; the search needs at least 1";
  if (static_cast<long long>(g.rows) * g.cols > static_cast<long long>(width) * height)
    return "has more wells (" + std::to_string(static_cast<long long>(g.rows) * g.cols) +
           ") than the picture has pixels";
  const double fields[] = {g.originX, g.originY, g.colCornerX, g.colCornerY};
  for (double f : fields)
    if (!std::isfinite(f)) return "origin or column corner is not a finite number";
  if (!(g.spotRatio > 0 && g.spotRatio <= 1))
    return "spot ratio " + std::to_string(g.spotRatio) + " lies outside (0, 1]";
  if (static_cast<double>(width) * g.originX == static_cast<double>(width) * g.colCornerX &&
      static_cast<double>(height) * g.originY == static_cast<double>(height) * g.colCornerY)
    return "column corner lies on the origin";
  return "";
}

SearchReport searchGrid(Image& image, GridCoord* grid, double* map, RandomStream& random,
                        const SearchOptions& options) {
  SearchReport report;
  report.reason = searchableProblem(*grid, image.width, image.height);
  if (!report.reason.empty()) {
    report.outcome = SearchOutcome::kNotSearchable;
    return report;
  }
  SearchGeometry s;
  s.W = image.width;
  s.H = image.height;
  s.rows = grid->rows;
  s.cols = grid->cols;
  const double dx = grid->originX - grid->colCornerX, dy = grid->originY - grid->colCornerY;
  s.pitch = std::sqrt(s.W * ((dx * dx) * s.W) + s.H * ((dy * dy) * s.H)) / (s.cols - 1);
  s.diagonalRadius = ((1.4142135623730951 - grid->spotRatio) * s.pitch) * 0.5;
  s.edgeRadius = (s.pitch * (1 - grid->spotRatio)) * 0.5;
  s.spotRadius = (s.pitch * grid->spotRatio) * 0.5;

  auto score = [&](Placement& p) {
    return image.findGrid_evalroutine2(p.v, s.cols, s.rows, s.diagonalRadius, s.edgeRadius,
                                       s.spotRadius, map);
  };

  Placement current = inputPlacement(*grid, s), best = current, candidate;
  double currentScore = 0, bestScore = 0;
  double stepScale = 5;
  int budget = options.budget;
  int iteration = 1;
  int attempts = 0;
  long rejectedRun = 0;

  for (;;) {
    const int k = iteration;
    const double p = std::pow(0.9994, static_cast<double>(k));
    const double f = std::floor(currentScore);
    attempts = attempts + 1;
    if (f > 2000 && k < budget - 250) budget = k + 250;
    if (attempts == 1000 && k < budget - 250) {
      const int r = random.next();
      attempts = 0;
      if (r & 2) {
        current = inputPlacement(*grid, s);
        stepScale = stepScale * 4;
      } else {
        current = best;
      }
    }
    candidate = current;
    if (random.next() > 2147483647 / (k / 200 + 10)) {
      double* v = candidate.v;
      for (int axis = 0; axis < 2; ++axis) {
        const double delta =
            ((static_cast<double>(random.next()) - 1073741823) * ((3 * stepScale) * p)) / 2147483647;
        v[axis] = v[axis] + delta;
        v[axis + 2] = v[axis + 2] + delta;
      }
      const double length = std::sqrt((v[3] - v[1]) * (v[3] - v[1]) + (v[0] - v[2]) * (v[0] - v[2]));
      const double alpha = ((static_cast<double>(random.next()) - 1073741823) * ((stepScale * 4) * p)) /
                           (2147483647 * length);
      const double beta =
          ((static_cast<double>(random.next()) - 1073741823) * (stepScale * p)) / (2147483647 * length);
      const double newCx = (beta * (v[3] - v[1]) + v[2]) + (v[2] - v[0]) * alpha;
      const double newCy = (v[3] + (v[3] - v[1]) * alpha) - beta * (newCx - v[0]);
      v[2] = newCx;
      v[3] = newCy;
      deriveRowCorner(candidate, s.rows, s.cols);
    } else {
      const int r = random.next();
      shiftByPitch(candidate, s, (r & 8) != 0, (r & 32) != 0);
    }
    if (outsidePicture(candidate, s)) {
      // A rejected pass scores nothing and keeps its pass number; a long run
      // of them (a grid that cannot lie inside the picture) ends the search.
      if (++rejectedRun >= options.maxRejectedRun) {
        report.outcome = SearchOutcome::kStoppedRejected;
        break;
      }
      continue;
    }
    rejectedRun = 0;
    const double sc = score(candidate);
    ++report.scoredPasses;
    if (sc > bestScore) {
      bestScore = sc;
      best = candidate;
    }
    const bool luck = random.next() < 2147483647 / (k / 25 + 100) && k < budget - 250;
    if ((sc > currentScore) != luck) {
      current = candidate;
      if (options.trace) std::fprintf(options.trace, "%i:\t%f\n", k, sc);
      currentScore = sc;
      ++report.acceptedPasses;
    }
    if (options.progress) options.progress(options.progressContext, k, budget);
    if (k >= budget) break;
    iteration = k + 1;
  }

  // Polishing: whole-pitch shifts of the best placement, forward along the
  // column edge, forward across it, backward along, backward across; every
  // gain starts a new sweep.
  long polishSteps = 0;
  for (int h = 0; h < 4 && polishSteps < options.maxPolishSteps; ++h) {
    candidate = best;
    shiftByPitch(candidate, s, h % 2 == 1, h >= 2);
    const double sc = score(candidate);
    if (sc > bestScore) {
      bestScore = sc;
      best = candidate;
      ++polishSteps;
      h = -1;
    }
  }

  grid->originX = best.v[0] / s.W;
  grid->originY = best.v[1] / s.H;
  grid->colCornerX = best.v[2] / s.W;
  grid->colCornerY = best.v[3] / s.H;
  grid->rowCornerX = best.v[4] / s.W;
  grid->rowCornerY = best.v[5] / s.H;
  report.bestScore = bestScore;
  return report;
}

void Image::findGrid(GridCoord* grid, double* map) {
  RandomStream random;
  searchGrid(*this, grid, map, random, SearchOptions());
}

}  // namespace Velmstructs
