// wellgrid fit: the driver's job with explicit paths.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "fit_auto.h"
#include "grid_from_wells.h"
#include "picture_io.h"
#include "toolbox.h"
#include "velmstructs/well_layout.h"

namespace wellgrid {
namespace {

// grid -1 means every grid of the profile and threads 0 leaves the count open. An empty autoFormat
// means that --auto was not given, and runFit() chooses between the automatic or robust fit and
// the search from it and refine.
struct FitOptions {
  std::string image, profile, output;
  int grid = -1;
  bool trace = false;
  int threads = 0;
  std::string autoFormat, refine = "robust";
  bool search = false;
  int plates = 1;
  std::string a1, hint, corner;
};

const char kDetails[] = R"(Finds the wells of every grid of PROFILE on IMAGE again (or of the one
chosen with -g) and writes the refined profile to OUT.

Default (--refine robust): each grid is found again near its place in
PROFILE (a start up to half a pitch, a few per cent in scale and 5 degrees
off): the lattice of the wells from the picture's periodicity, the
placement of the grid's format near the start, then a robust refinement of
spot centroids in which absent spots lose their weight. Each grid keeps its
format, orientation and labels. Prints one quality line per grid and writes
OUT.quality.tsv (not with -o -): the lattice's periodicity, the share of the
spots it explains, how far the spots lie from their wells, the lead of the
placement over its neighbours (one comment line "# ..." per grid), then one
line per well following the toolbox's table convention (README, "One table
convention"):
  image  grid  well  row  column  x  y  record_col  record_row  presence  offset
image is IMAGE as given (tab, newline and backslash escaped as \t, \n,
\\); well the well ID (A01 ... H12, AA01 ... AF48 past Z), row its letters
and column its number; x, y the well's centre in picture pixels with y from
the top as seen; record_col, record_row the record's indices (record row
rows - 1 is A); presence the probability that the well holds a spot and
offset its measured centre's distance from the grid, in pitches. Rows run
in reading order: grid by grid, then row A to the last, each from column 1.
A grid that should not be trusted says why and what to do, and
the run exits with status 3 after writing its files. report, overlay and
the other subcommands warn when they are given a profile whose quality file
flags a grid untrusted.

--search: the library's randomised search, exactly as gridfit runs it in its
folder: the colour linearity map of the picture is built once, then each
grid is searched in turn with one random stream for the whole run, so the
second grid continues the sequence of the first. The random stream is the
C library's rand, never seeded: a run is repeatable, and OUT is byte for
byte gridfit's gridout.grd. Results do not depend on --threads. The search's
score may prefer a grid shifted by a well on real photographs; check the
overlay.
  Without --trace, one line per searched grid on stdout:
    grid N: score S, origin moved D px, farthest well moved E px
  S is the best search score (six decimals); D is how far the centre of the
  first well (the record's origin) moved and E how far the well that moved
  most moved, both in pixels, with well centres placed as the record places
  them (corners one pitch beyond the last well). The search writes back a
  row corner derived from the origin and the column corner, so E can be
  larger than D even for a grid that did not move.
  On a terminal, a progress indicator on stderr while a grid is searched.
  With -o -, the summary lines go to stderr.
  With --trace, stdout carries exactly gridfit's progress lines, one
  "PASS:<tab>SCORE" line per accepted placement, and the summary lines go to
  stderr.
  A grid that cannot be searched (fewer than 2 columns, no rows, a column
  corner on the origin, a spot ratio outside (0, 1], a field that is not a
  finite number) is written back as it was read, with a warning on stderr.
  A grid whose candidates all fall outside the picture stops after a million
  rejected candidates in a row, with a warning; its best placement is written.
Either way, a grid whose farthest corner well moved more than half a pitch
says so on stderr: the start was far off, or the fit took other wells.
OUT is written whole or not at all; - writes the profile to stdout.
Choices: -g takes 0 to N-1; any other index is a usage error (gridfit
takes a negative index for every grid).

Automatic grids (wellgrid fit --auto ROWSxCOLS IMAGE -o OUT [--plates N]):
  finds the grid of a plate from its format alone, with no profile: the
  lattice from the picture's periodicity, the placement of the format that
  explains the spots, then the robust refinement. OUT holds one grid per
  plate, in reading order, with its quality as above. Without
  --a1-corner, the well a person calls A1 is taken at the top left as seen
  (top right for a plate whose numbered axis runs up and down) and the
  quality line says so; the record's origin is then the bottom-left well as
  seen (row of the last letter, column 1).
  --a1-corner CORNER: where A1 lies as seen (top-left, top-right,
  bottom-left, bottom-right); the numbered axis is the one along which the
  picture shows COLS wells, so A1 at a corner the numbers do not start from
  labels a plate seen from below (mirrored).
  --a1 X,Y or --hint WELL=X,Y: the centre of A1 (or of any well, named as
  in the quality table: A01 or A1, H12, AF48) read off the picture, x from the
  left and y from the top. The grid is placed so that this well lies there;
  what the picture alone cannot settle (which end of an empty row is the
  plate's, a plate whose wall hides its outer rows) then is. With one
  plate only.)";

// State of the indicator for one grid. lastShown starts at -1, which no percentage equals, so 0%
// is shown too.
struct Progress {
  int grid;
  int lastShown = -1;
};

// Callback of the search; context is the Progress that runFit() set for the current grid. Pass 50
// of 400 gives 12.5, shown as 12%. Passes beyond the budget stay at 100%, and a budget of 0 shows
// 100% without dividing by it.
void showProgress(void* context, int pass, int budget) {
  auto* p = static_cast<Progress*>(context);
  const int percent = budget > 0 ? static_cast<int>(100.0 * std::min(pass, budget) / budget) : 100;
  // Redraws only when the whole percentage changes, so that a search of many passes does not flood
  // the terminal.
  if (percent == p->lastShown) return;
  p->lastShown = percent;
  std::fprintf(stderr, "\rwellgrid fit: grid %d: %3d%% (pass %d of %d)", p->grid, percent, pass, budget);
  std::fflush(stderr);
}

double distance(const Point& a, const Point& b) {
  return std::hypot(a.x - b.x, a.y - b.y);
}

// The farthest move of any well: the wells lie on an affine lattice, so
// the largest move is at one of its four corner wells.
double farthestWellMove(const Velmstructs::GridCoord& before, const Velmstructs::GridCoord& after, int w,
                        int h) {
  // Each well's move is an affine function of its column and row, and the length of such a move
  // peaks at a corner. Four wells therefore stand for all: 0 and 11 by 0 and 7 on an 8x12 plate.
  // With a single row or column some corners coincide, which does no harm.
  double largest = 0;
  for (int c : {0, after.cols - 1})
    for (int r : {0, after.rows - 1})
      largest = std::max(largest, distance(wellCentre(before, c, r, w, h), wellCentre(after, c, r, w, h)));
  return largest;
}

// Settles which options go together, then hands over to runAutoFit() or runs the search itself.
// The checks come before any file is loaded, so misuse is reported quickly.
void runFit(const FitOptions& given) {
  // A copy, because the short forms --search and --a1 are folded into refine and hint below.
  FitOptions o = given;
  if (o.search) {
    // Tested before refine is overwritten, while it still shows whether the default was in force.
    if (o.refine == "robust" && !o.autoFormat.empty()) usage("--search and --auto exclude each other");
    o.refine = "search";
  }
  if (!o.a1.empty()) {
    if (!o.hint.empty()) usage("--a1 and --hint both name a well; give one");
    // --a1 is shorthand for a hint on well A1: 120,80 becomes A1=120,80, so only one form is
    // passed on.
    o.hint = "A1=" + o.a1;
  }
  // Has to follow the folding of --search into refine; before it, --search --trace would be
  // refused.
  if (o.trace && o.refine != "search") usage("--trace goes with --search (the randomised search's progress)");
  if (o.autoFormat.empty() && o.plates != 1) usage("--plates goes with --auto");
  // The automatic and the robust fit share one routine, told apart by whether a format or a
  // profile is filled in. Everything after this block is for the randomised search.
  if (!o.autoFormat.empty() || o.refine == "robust") {
    if (!o.autoFormat.empty() && !o.profile.empty()) usage("--auto takes no PROFILE");
    if (o.autoFormat.empty() && o.profile.empty()) usage("PROFILE is required (or --auto ROWSxCOLS)");
    if (!o.autoFormat.empty() && o.grid >= 0) usage("-g needs a PROFILE");
    runAutoFit(AutoFitRequest{o.image, o.profile, o.output, o.autoFormat, o.plates, o.grid, o.threads, o.hint,
                              o.corner});
    return;
  }
  // The search has no use for these, so they are refused and not silently dropped.
  if (!o.hint.empty() || !o.corner.empty()) usage("--hint, --a1 and --a1-corner go with --auto");
  if (o.profile.empty()) usage("PROFILE is required (or --auto ROWSxCOLS)");
  if (o.plates != 1) usage("--plates goes with --auto");
  // The trace lines would be mixed into the profile that a reader of stdout expects.
  if (o.trace && o.output == "-") usage("--trace and -o - would both write to stdout");
  Velmstructs::GridProfile profile;
  loadProfile(o.profile, profile);
  Velmstructs::Image image;
  loadPicture(o.image, image);
  // The search runs on the file's rows, in which the profile counts, as
  // gridfit runs it.
  const bool topRowFirst = storedTopRowFirst(o.image);
  // Flips only the picture in memory. It comes before the layout check, the linearity map and all
  // well centres, which must agree on the row order.
  if (topRowFirst) flipRows(image);
  const std::vector<int> grids = selectGrids(profile, o.grid, o.profile);
  // The layout of the grids is checked only when several are to be searched; with one grid
  // selected the check is left out.
  if (grids.size() > 1) {
    const std::string problem =
        Velmstructs::profileLayoutProblem(profile.grids, profile.size, image.width, image.height);
    if (!problem.empty()) fail(o.profile, problem);
  }

  // Takes ownership of the array. The map depends on the picture alone, so one serves every grid.
  std::unique_ptr<double[]> map(image.makecolorLinearityMap());
  // Declared outside the loop on purpose: the second grid continues where the first left the
  // sequence. One stream per grid, or another grid order, would change the results.
  Velmstructs::RandomStream random;  // one stream for the run, as gridfit
  Velmstructs::SearchOptions options;
  options.trace = o.trace ? stdout : nullptr;
  options.threads = o.threads;
  // Not with --trace, and not when stderr goes to a file, where the carriage returns would only
  // clutter the log.
  const bool indicator = !o.trace && isatty(STDERR_FILENO);
  // The summary gives way to stderr when stdout carries the trace or the profile itself.
  FILE* summary = o.trace || o.output == "-" ? stderr : stdout;
  for (int j : grids) {
    // A new one for each grid, so the percentage starts over. options keeps a pointer to it, so
    // the pointer has to be set again on each turn.
    Progress progress{j};
    if (indicator) {
      options.progress = showProgress;
      options.progressContext = &progress;
    }
    // A copy, not a reference: searchGrid() writes the new placement into profile.grids[j], and
    // the old one is needed to measure the move.
    const Velmstructs::GridCoord before = profile.grids[j];
    // Must come before the search, since it judges the orientation the grid had in the profile.
    if (rowsRunAgainstSearch(before, image.width, image.height))
      warn("grid " + std::to_string(j) + ": its rows run the other way round than the search assumes" +
           (topRowFirst ? " (the picture stores its top row first)" : "") +
           "; the search will not keep its orientation (the default robust fit does)");
    const Velmstructs::SearchReport report =
        Velmstructs::searchGrid(image, &profile.grids[j], map.get(), random, options);
    // Wipes the indicator, which ends without a newline, so that warnings and the summary start on
    // a clean line.
    if (indicator) std::fprintf(stderr, "\r\033[K");
    if (report.outcome == Velmstructs::SearchOutcome::kNotSearchable) {
      warn("grid " + std::to_string(j) + " left as it was: " + report.reason);
      // The grid has not moved, so there is no score or distance to print. It stays in the profile
      // and is written with the rest.
      continue;
    }
    // Only a warning: the best placement found is kept, so the summary below is still printed.
    if (report.outcome == Velmstructs::SearchOutcome::kStoppedRejected)
      warn("grid " + std::to_string(j) +
           ": no placement near it fits inside the picture; search stopped early");
    const Velmstructs::GridCoord& after = profile.grids[j];
    // Well 0, 0 is the record's origin. The farthest move covers the corner wells, that one
    // included, so it is never smaller than the origin's move.
    std::fprintf(summary, "grid %d: score %f, origin moved %.2f px, farthest well moved %.2f px\n", j,
                 report.bestScore,
                 distance(wellCentre(before, 0, 0, image.width, image.height),
                          wellCentre(after, 0, 0, image.width, image.height)),
                 farthestWellMove(before, after, image.width, image.height));
    warnIfMovedFar(before, after, j, image.width, image.height, true);
  }
  finishStdout();
  // Writes the whole profile, with the grids that -g left out or the search skipped as they were
  // read. A failure that stops the loop leaves nothing written to OUT.
  writeProfile(profile, o.output);
}

void addFitCommand(CLI::App& root, Registry& registry) {
  // The parser fills these fields after this function has returned; the callback shares ownership,
  // so they are still there when runFit() reads them.
  auto o = std::make_shared<FitOptions>();
  CLI::App* app =
      root.add_subcommand("fit", "find the wells of a plate again near a profile, or from its format");
  app->add_option("IMAGE", o->image, "the picture (BMP, PNG, JPEG or TIFF)")->required();
  // Not marked as required, because --auto works without one. runFit() asks for it in the other
  // modes.
  app->add_option("PROFILE", o->profile, "the grid profile to start from (none with --auto)");
  app->add_option("-o,--output", o->output, "where the refined profile goes (- for stdout)")->required();
  addGridOption(app, &o->grid);
  app->add_flag("--trace", o->trace, "with --search: print gridfit's progress lines on stdout");
  app->add_option("--threads", o->threads, "worker threads of the search (0: WELLGRID_THREADS or the cores)")
      ->check(CLI::NonNegativeNumber);
  app->add_option("--auto", o->autoFormat,
                  "find the grids from the plate format alone (ROWSxCOLS, e.g. 8x12)");
  // The range keeps 0 and negative counts out. The default of 1 also lets runFit() notice a
  // --plates given without --auto.
  app->add_option("--plates", o->plates, "with --auto: the number of plates of the format on the picture")
      ->check(CLI::Range(1, 64));
  // Limited to the two names that runFit() compares with, so a misspelt mode is refused by the
  // parser.
  app->add_option("--refine", o->refine, "robust (default: finds the wells again near the profile) or search")
      ->check(CLI::IsMember({"search", "robust"}));
  // A flag of its own, not an alias of --refine; runFit() merges the two.
  app->add_flag("--search", o->search, "the library's randomised search, exactly as gridfit runs it");
  app->add_option("--a1", o->a1,
                  "with --auto: the centre of well A1 as X,Y read off the picture (y from the top)");
  app->add_option("--hint", o->hint, "with --auto: the centre of any well, WELL=X,Y (e.g. C5=410,220)");
  app->add_option(
      "--a1-corner", o->corner,
      "with --auto: the corner A1 lies in as seen (top-left, top-right, bottom-left, bottom-right)");
  app->footer("Run 'wellgrid help fit' for the outputs and the choices made.");
  // The fields are only read once the callback runs, so the order in which the options are added
  // above does not matter to runFit().
  registry.push_back({app, [o]() { runFit(*o); }, kDetails});
}

}  // namespace

// Order 10 places it before batch (15) and filter (80) in the help list.
WELLGRID_COMMAND(10, addFitCommand);

}  // namespace wellgrid
