// wellgrid measure: every well of the plate measured, one table row each.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "output_file.h"
#include "toolbox.h"

#ifdef WELLGRID_HAVE_MEASURE
#include "velmstructs/measure.h"
#endif

namespace wellgrid {
namespace {

// Adds the `measure` command, which measures the wells of a plate picture and writes the results
// as one CSV, TSV or JSON text. addMeasureCommand binds the options to a shared MeasureRequest,
// whose initial values are the defaults. runMeasure checks them, loads picture and profile
// together, passes the selected grids to measurePlate, puts the profile's grid numbers back into
// the result and formats it. When the measurement library is not built in, the command and its
// help remain, but running it ends in an error.
struct MeasureRequest {
  std::string image, profile, output = "-", format = "csv", polarity = "auto";
  int grid = -1;
  int threads = 0;
  double presenceThreshold = 0.5;
  double smallColony = 0.25;
};

// The columns and rules described here are produced by measurePlate and formatTable, not in this
// file, so a change there has to be carried over to this text by hand.
const char kDetails[] = R"(Measures every well of every grid (or of the one chosen with -g) and writes
one row per well: CSV (default), TSV or JSON (--format).

Table convention: wells are named by the row letters as a person reads the
plate (A is the top row when the grid is oriented as `fit --auto` writes
it: the record's row index rows - 1; past Z: AA, AB, ... AF) and the column
number padded to two digits (A01 ... H12 ... AF48). Rows run grid by grid,
then from row A down, each from column 1. Positions are pixels with y from
the top of the picture as seen. The first column names the image as given.

Columns:
  image, grid, well, row, column   identity of the well
  x, y               the well centre from the grid (pixels, y from the top)
  presence           probability that the well holds a spot or colony
  present            1 when presence reaches --presence-threshold (0.5)
  area               colony pixels; area_fraction: of the well's cell
  circularity        4 pi area / perimeter^2 (1 for a disc)
  dx, dy             colony centroid minus well centre (pixels, dy down)
  integrated_intensity  sum of the colony's contrast above its local
                     background along the plate's colour axis (opacity);
                     mean_intensity: per pixel
  mean_r .. median_b the centre disc's colour (half the spot radius), 0-255
  lab_l, lab_a, lab_b, lab_chroma, lab_hue  CIELAB (D65, sRGB) of its mean
                     colour; hue in degrees (0 red, 90 yellow, 180 green)
  background_*       the local background (gap centres around the well):
                     median R, G, B and CIELAB
  flags              edge (the well reaches past the picture), merged (the
                     colony touches the neighbour's colony across the border
                     of its cell; the two are split by distance),
                     glare (over 2% of the spot clipped white), small (a spot
                     below --small-colony of the plate's median colony: taken
                     for inoculum that did not grow, not called present);
                     joined by '|'
Colony columns are 0 where no spot stands out from the background.

How: the background of a well is the median of small discs at the four gap
centres around it; the contrast is measured along the colour axis in which
the plate's wells differ most from their backgrounds (grey for colonies,
the dye's axis for coloured wells). Polarity (light colonies on dark agar or
dark on light) is the side with the longer tail of the well contrasts,
unless --polarity says. A well is present when its centre stands out by
three noise deviations and by a quarter of a typical spot (and, when the
wells fall into two clearly separate groups, by three deviations of the
empty group), and its spot is not --small-colony. The colony is
the connected part of the well's cell (the pixels nearest its centre) above
Otsu's threshold against the background, never below three noise deviations.

JSON adds the image, the polarity, the presence threshold and per grid: the
wells present, the median and mean colony area, the edge ratio (median
area of the outer ring over the inner wells) and the plane fitted to the
areas (per column, per row, and the share of variance it explains).

OUT (-o, default stdout) is written whole or not at all.)";

#ifdef WELLGRID_HAVE_MEASURE

void runMeasure(const MeasureRequest& o) {
  namespace ms = Velmstructs::Measure;
  ms::MeasureOptions options;
  // Besides checking the word, parsePolarity fills in options.polarity. The parser already limits
  // the choice to the same three words.
  if (!ms::parsePolarity(o.polarity, &options.polarity)) usage("--polarity takes auto, light or dark");
  // Written as a negated range so that not-a-number is refused too: each comparison with it is
  // false, whereas a test for < 0 or > 1 would let it pass. The next check works the same way.
  if (!(o.presenceThreshold >= 0 && o.presenceThreshold <= 1)) usage("--presence-threshold takes 0 to 1");
  if (!(o.smallColony >= 0 && o.smallColony <= 1)) usage("--small-colony takes 0 to 1");
  options.threads = o.threads;
  options.presenceThreshold = o.presenceThreshold;
  // At the default 0.25, a plate whose median colony covers 200 pixels has its bound at 50, and a
  // spot below that is not called present. A value of 0 switches the rule off.
  options.smallColonyFraction = o.smallColony;
  // Everything but json and tsv falls through to CSV; the IsMember check on --format keeps
  // misspelt words from ending up there.
  const ms::TableFormat format = o.format == "json"  ? ms::TableFormat::kJson
                                 : o.format == "tsv" ? ms::TableFormat::kTsv
                                                     : ms::TableFormat::kCsv;
  WalkedPlate plate;
  loadWalkedPlate(o.image, o.profile, o.grid, plate);
  std::vector<Velmstructs::GridCoord> grids;
  // plate.grids holds indices into the profile, not records. The records are copied into a list
  // without gaps, so position k in grids belongs to profile index plate.grids[k].
  for (int j : plate.grids) grids.push_back(plate.profile.grids[j]);
  ms::PlateMeasurement result;
  // formatTable receives only the result and the format, so the image name for the first column
  // has to travel inside the result.
  result.image = o.image;
  const Velmstructs::Status s =
      ms::measurePlate(plate.image, grids.data(), static_cast<int>(grids.size()), options, &result);
  if (!s) fail(o.profile, s.reason());
  // With -g the grid column names the grid's index in the profile.
  for (ms::WellMeasurement& w : result.wells) w.grid = plate.grids[w.grid];
  // measurePlate counts grids by their position in the list it was given. With -g 2 that list has
  // one entry, so number 0 becomes plate.grids[0], which is 2. Wells and summaries both need this,
  // once each and before formatting; a second pass would use a profile index as a position.
  for (ms::PlateSummary& p : result.plates) p.grid = plate.grids[p.grid];
  const std::string text = ms::formatTable(result, format);
  // Opened only when the whole text is ready, so a failed load or measurement ends the command
  // before the output is involved.
  OutputFile out(o.output);
  out.write(text.data(), text.size());
  out.commit();
}

#else

// Has the same signature as the full version, so addMeasureCommand compiles unchanged in both
// builds.
void runMeasure(const MeasureRequest&) {
  fail("", "this wellgrid was built without the measurement library (WELLGRID_BUILD_MEASURE)");
}

#endif

// The callback's copy of the shared_ptr keeps the request alive after this function returns, while
// the parser writes the options into it.
void addMeasureCommand(CLI::App& root, Registry& registry) {
  auto o = std::make_shared<MeasureRequest>();
  CLI::App* app = root.add_subcommand("measure", "measure every well: presence, colony size, colour");
  app->add_option("IMAGE", o->image, "the picture")->required();
  app->add_option("PROFILE", o->profile, "the grid profile")->required();
  addGridOption(app, &o->grid);
  app->add_option("-o,--output", o->output, "where the table goes (default: stdout)");
  app->add_option("--format", o->format, "csv (default), tsv or json")
      ->check(CLI::IsMember({"csv", "tsv", "json"}));
  app->add_option("--polarity", o->polarity, "auto (default), light (colonies lighter) or dark")
      ->check(CLI::IsMember({"auto", "light", "dark"}));
  // No range check is attached to this option or to --small-colony; runMeasure tests both before
  // it loads the picture.
  app->add_option("--presence-threshold", o->presenceThreshold,
                  "presence probability of a present call (0.5)");
  app->add_option("--small-colony", o->smallColony,
                  "fraction of the median colony below which a spot is not called present (0.25; 0: off)");
  app->add_option("--threads", o->threads, "worker threads (default: the cores)");
  app->footer("Run 'wellgrid help measure' for the columns and the choices made.");
  registry.push_back({app, [o]() { runMeasure(*o); }, kDetails});
}

}  // namespace

// Stands outside the #ifdef, so the command is registered in either build.
WELLGRID_COMMAND(35, addMeasureCommand);

}  // namespace wellgrid
