// wellgrid score: the library's three scores of a grid placement.
#include <cstdio>
#include <memory>

#include "commands.h"
#include "output_file.h"
#include "picture_io.h"
#include "toolbox.h"

namespace wellgrid {
namespace {

// Rates how well the chosen grids sit on a picture and prints one score per grid. runScore first
// brings the picture into the row order the profile counts in, then checks all chosen grids and
// only then scores them, so an unsuitable grid ends the run before a line is printed. The corners
// and radii for each method come from the library's scorePlacement, and the method name is turned
// into the library's value by methodOf.
struct ScoreOptions {
  std::string image, profile, method = "search";
  int grid = -1;
};

const char kDetails[] = R"(Scores the placement of every grid (or of the one chosen with -g) with one
of the library's scores and prints one line "GRID<tab>SCORE" per grid, the
score with %.17g (a score that is not a number prints as nan). W and H are
the picture's width and height; O, C and R the record's origin, column
corner and row corner in pixels (fraction times W or H, file row order).
  search    Image::findGrid_evalroutine2, exactly as the grid search scores
            its input placement: corners O, C and the row corner derived
            from them (C - O turned a quarter turn counter-clockwise and
            scaled by (rows - 1) / (cols - 1); the record's own row corner
            is not used), a = cols, b = rows, the colour linearity map as
            weights, pitch = |C - O| / (cols - 1), and the radii
              diagonal (sqrt 2 - spotRatio) * pitch / 2,
              edge     (1 - spotRatio) * pitch / 2,
              spot     spotRatio * pitch / 2.
            A grid that the search would not take (fewer than 2 columns, a
            spot ratio outside (0, 1], ...) is an error.
  diagonal  Image::findGrid_evalroutine: the gaps at the centres of squares
            of four wells, with the record's own corners O, C, R (one pitch
            beyond the last wells), a = cols, b = rows, and the radius
            (sqrt 2 - spotRatio) * p / 2 with the record's column pitch
            p = |C - O| / cols. A grid of one row or column has no such gap:
            its score is nan.
  gaps      Image::findGrid_evalroutine3: the unweighted colour variance
            outside the spots, with corners O, the centre of the last well of
            row index 0, O + (cols - 1) / cols (C - O), and the centre of the
            last well of column 1, O + (rows - 1) / rows (R - O), a = cols,
            b = rows, and the spot radius spotRatio * p / 2 with p as above.
            It needs at least 2 rows and 2 columns.
Larger scores mean gaps of more uniform colour; 0 means a lattice point or
well centre outside the picture.)";

Velmstructs::ScoreMethod methodOf(const std::string& name) {
  if (name == "diagonal") return Velmstructs::ScoreMethod::kDiagonalGaps;
  if (name == "gaps") return Velmstructs::ScoreMethod::kGapVariance;
  // The default, search, needs no test of its own. The check on --method keeps other names from
  // arriving here.
  return Velmstructs::ScoreMethod::kSearch;
}

void runScore(const ScoreOptions& o) {
  Velmstructs::GridProfile profile;
  loadProfile(o.profile, profile);
  Velmstructs::Image image;
  loadPicture(o.image, image);
  // Scored on the file's rows, in which the profile counts, as gridfit does.
  if (storedTopRowFirst(o.image)) flipRows(image);
  const std::vector<int> grids = selectGrids(profile, o.grid, o.profile);
  // A separate pass ahead of the scoring. Testing inside the scoring loop would let the costly map
  // be built for a run that must fail anyway.
  for (int j : grids) {
    const Velmstructs::GridCoord& g = profile.grids[j];
    std::string problem;
    // The search derives its row corner from the other two and has its own conditions; the other
    // methods use the record's three corners, so the record has to be walkable.
    if (o.method == "search") {
      problem = Velmstructs::searchableProblem(g, image.width, image.height);
    } else {
      requireWalkableGrid(g, j, image, o.profile);
      // The gaps method places its corners at the last wells, (cols - 1) / cols and (rows - 1) /
      // rows of the way along. With one column or row that fraction is 0 and the corner falls on
      // the origin.
      if (o.method == "gaps" && (g.rows < 2 || g.cols < 2)) problem = "has fewer than 2 rows or columns";
    }
    if (!problem.empty()) fail(o.profile, "grid " + std::to_string(j) + " " + problem + "; not scored");
  }
  std::unique_ptr<double[]> map;
  // Built once for all grids, after any flip, since the weights must lie on the same rows as the
  // pixels. The pointer owns the array; for the other methods it stays null and null is passed on.
  if (o.method == "search") map.reset(image.makecolorLinearityMap());
  OutputFile out("-");
  const Velmstructs::ScoreMethod method = methodOf(o.method);
  for (int j : grids) {
    // The corners and radii the library gives this score, so that the score
    // is the one the search (or any other caller) sees.
    const Velmstructs::ScorePlacement placement =
        Velmstructs::scorePlacement(method, profile.grids[j], image.width, image.height);
    const double score = Velmstructs::scoreOf(image, method, placement, map.get());
    // Seventeen significant digits are enough to read back the same double, so close scores can be
    // compared exactly.
    std::fprintf(out.stream(), "%d\t%.17g\n", j, score);
  }
  // Reached when all grids have been scored; a failure on the way skips it.
  out.commit();
}

void addScoreCommand(CLI::App& root, Registry& registry) {
  auto o = std::make_shared<ScoreOptions>();
  CLI::App* app = root.add_subcommand("score", "score the placement of a profile's grids");
  app->add_option("IMAGE", o->image, "the picture")->required();
  app->add_option("PROFILE", o->profile, "the grid profile")->required();
  addGridOption(app, &o->grid);
  app->add_option("--method", o->method, "search (default), diagonal or gaps")
      ->check(CLI::IsMember({"search", "diagonal", "gaps"}));
  app->footer("Run 'wellgrid help score' for the corners and radii each method gets.");
  registry.push_back({app, [o]() { runScore(*o); }, kDetails});
}

}  // namespace

WELLGRID_COMMAND(90, addScoreCommand);

}  // namespace wellgrid
