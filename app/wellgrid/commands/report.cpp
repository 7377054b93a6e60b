// wellgrid report: the library's per-well report, as it writes it or as a
// tidy table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands.h"
#include "output_file.h"
#include "toolbox.h"
#include "velmstructs/table_convention.h"

namespace wellgrid {
namespace {

// Runs the colour-axis analysis on the chosen grids and writes one line per well, either in the
// library's plain layout or as a CSV or TSV table. runReport rejects options that do not go
// together, loads the plate, opens the output and then takes one of the two branches. The plain
// branch passes the library's well records on in walk order, while the table branch hands them to
// writeTableRows, which reorders them and turns the positions over. Both write to the same
// OutputFile, which is committed at the very end.
struct ReportOptions {
  std::string image, profile, prefix, output = "-", table;
  int grid = -1;
  bool header = false;
};

// Both headers are written from this list, so its order has to match the order in which the values
// are printed. A value added or moved here must move in writeTableRows too.
const char* const kValueNames[10] = {"spot_fraction",  "aperture",
                                     "aperture_share", "aperture_density",
                                     "spot_height",    "spot_height_x_fraction",
                                     "spot_luminance", "spot_luminance_x_fraction",
                                     "centroid_x",     "centroid_y"};

const char kDetails[] = R"(Runs the library's colour-axis analysis (Image::PCAfind) on every grid (or
on the one chosen with -g) and writes its per-well report.

Plain report (default): the lines exactly as PCAfind writes them, one per
well in walk order (row index 0, the last plate row, first; columns in
increasing order):
  PREFIX LETTER<tab>COLUMN<tab>ten values, each <tab>%f
PREFIX (--prefix, default empty) is written unchanged, so a prefix that
does not end in a tab runs into the letter. LETTER is the library's label,
the character of code 64 + rows - r: row index rows - 1 is A; past 26 rows
the library's labels run into punctuation. --header adds first one line
naming the columns, after the same prefix:
  PREFIX row<tab>column<tab>spot_fraction<tab>...<tab>centroid_y
Grids follow one another.

The ten values:
  spot_fraction              the share of the well's pixels that are spot
                             (the sum of the spot weights over the pixel count)
  aperture                   the radius that holds the spot best, as a
                             fraction of half the scope box (1 to 25, over 25)
  aperture_share             the share of the spot weight of the widest
                             radius that lies inside that aperture
  aperture_density           the mean spot weight per pixel inside it
  spot_height                the spot-weighted mean height of the spot above
                             the well's local background, in background
                             standard deviations
  spot_height_x_fraction     spot_height * spot_fraction
  spot_luminance             the spot-weighted mean luminance (0 to 1)
  spot_luminance_x_fraction  spot_luminance * spot_fraction
  centroid_x, centroid_y     the spot centroid in pixels, y in file row order
                             of an ordinary BMP (the bottom row is 0; a viewer's
                             y from the top is height - 1 - centroid_y); 0 when
                             the well has no spot

--table csv|tsv writes instead one header line and one row per report line,
following the toolbox's table convention (README, "One table convention"):
  image,grid,well,row,column,spot_fraction,...,centroid_x,centroid_y
image is the picture as given (CSV quotes it when needed; TSV escapes tab,
newline and backslash as \t, \n, \\); grid the grid's index; well the
plate's well ID: row letters from A (the library's row index rows - 1, the
top row as seen on a profile from fit --auto) then the column number padded
to the digits of cols, at least 2 (A01 ... H12; past Z the 1536-well plate
convention AA, AB, ...: AF48); row the row letters; column the number.
Rows run in reading order: grid by grid, then row A to the last row, each
from column 1 up (the plain report's walk order turned over, row by row).
The values from spot_fraction to spot_luminance_x_fraction are written as
the library writes them (%f: six decimals; a value that is not a number
prints as nan or -nan). centroid_x and centroid_y are the spot centroid in
picture pixels with y from the top as seen (height - 1 - the library's
file-order y); both are empty where no pixel of the well carries spot
weight (where the library writes 0 for each). --prefix and --header do not
apply to tables.

Where the walk gives no pixel of a well (wholly outside the picture) there
is no line; two wells walked one after the other with the same column
index (a grid of one column) come out as one line under the first, as the
library reports them.
PCAfind also prints the line "Alive!" on stdout; the toolbox takes the
library's per-well records (colourAxisWells) and formats them itself, so
nothing else ever appears in the output. OUT (-o, default stdout) is
written whole or not at all.)";

// The table follows the toolbox's table convention: the image first, rows
// in reading order (row A, the record's row index rows - 1, first; the
// library walks the last row first), positions with y from the top. The
// ten values are PCAfind's, as it writes them, except that centroid_y is
// counted from the top and both centroids are left empty where no pixel
// carries spot weight (the library's 0, 0 there is no position).
void writeTableRows(const std::string& imageField, std::vector<Velmstructs::WellValues> wells,
                    const Velmstructs::GridCoord& grid, int gridIndex, int height, char separator,
                    FILE* out) {
  // Only the rows are compared. The walk gives columns in increasing order, and a stable sort
  // keeps that order within a row; an unstable one could mix the columns. For 8 rows the record
  // rows come out as 7, 6, ... 0. The list was passed by value, so sorting it does not disturb the
  // caller.
  std::stable_sort(
      wells.begin(), wells.end(),
      [](const Velmstructs::WellValues& a, const Velmstructs::WellValues& b) { return a.row > b.row; });
  for (const Velmstructs::WellValues& v : wells) {
    // Record rows count away from row A, so the row letter is taken from rows - 1 - row: with 8
    // rows, record row 7 gives index 0, which is A. Columns count from 0 in the record and from 1
    // in the table.
    std::fprintf(out, "%s%c%d%c%s%c%s%c%d", imageField.c_str(), separator, gridIndex, separator,
                 Velmstructs::Measure::wellName(grid, v.col, v.row).c_str(), separator,
                 Velmstructs::Measure::rowName(grid.rows - 1 - v.row).c_str(), separator, v.col + 1);
    // The first eight names of kValueNames, in the same order. The centroid is left out here
    // because it needs its own treatment for wells without a spot.
    const double values[8] = {
        v.spotFraction,        v.aperture,      v.apertureShare,         v.apertureDensity, v.spotHeight,
        v.spotHeightXFraction, v.spotLuminance, v.spotLuminanceXFraction};
    // The separator goes before each value, as the fields written so far end without one.
    for (double value : values) std::fprintf(out, "%c%f", separator, value);
    // The library writes the centroid as 0, 0 exactly when no pixel carries
    // spot weight (a spot at the picture's corner pixel is no well's).
    if (v.centroidX == 0 && v.centroidY == 0)
      std::fprintf(out, "%c%c", separator, separator);
    else
      std::fprintf(out, "%c%f%c%f", separator, v.centroidX, separator, height - 1 - v.centroidY);
    // A row has 15 fields in either case, 5 for the place and 10 for the values, since an empty
    // centroid still writes both its separators. A filled one is turned over: at height 1000, a
    // file-order y of 10 is written as 989.
    std::fputc('\n', out);
  }
}

void runReport(const ReportOptions& o) {
  // Stops before the picture is loaded. Silently ignoring the two options would leave the caller
  // with a table that lacks what was asked for.
  if (!o.table.empty() && (o.header || !o.prefix.empty()))
    usage("--prefix and --header belong to the plain report, not to --table");
  WalkedPlate plate;
  loadWalkedPlate(o.image, o.profile, o.grid, plate);
  Velmstructs::GridProfile& profile = plate.profile;
  Velmstructs::Image& image = plate.image;
  const std::vector<int>& grids = plate.grids;

  // Opened once the inputs have loaded, so a missing picture or profile ends the run before the
  // output is touched.
  OutputFile out(o.output);
  if (o.table.empty()) {
    if (o.header) {
      // The prefix goes before the header as well, so that the names stay above their columns when
      // the prefix itself holds tab-separated fields.
      std::fprintf(out.stream(), "%srow\tcolumn", o.prefix.c_str());
      for (const char* name : kValueNames) std::fprintf(out.stream(), "\t%s", name);
      std::fputc('\n', out.stream());
    }
    for (int j : grids) {
      // Grids are analysed one at a time, and the records of one are written before the next is
      // begun. The grid goes along with each record because the row letter depends on its number
      // of rows.
      for (const Velmstructs::WellValues& v : Velmstructs::colourAxisWells(image, profile.grids[j]))
        Velmstructs::printWellValues(out.stream(), o.prefix.c_str(), profile.grids[j], v);
    }
  } else {
    // The check on --table lets just csv and tsv through, so anything other than csv can be taken
    // as tsv here.
    const char separator = o.table == "csv" ? ',' : '\t';
    std::string imageField;
    // The picture's name is quoted or escaped once and then repeated on every row. The separator
    // has to be known first, because the two formats protect special characters differently.
    Velmstructs::Measure::appendTableText(&imageField, o.image, separator);
    // One header serves all grids; the grid column tells their rows apart.
    std::fprintf(out.stream(), "image%cgrid%cwell%crow%ccolumn", separator, separator, separator, separator);
    for (const char* name : kValueNames) std::fprintf(out.stream(), "%c%s", separator, name);
    std::fputc('\n', out.stream());
    for (int j : grids)
      writeTableRows(imageField, Velmstructs::colourAxisWells(image, profile.grids[j]), profile.grids[j], j,
                     image.height, separator, out.stream());
  }
  // Must follow the last write. A failure before this point leaves the function without a commit,
  // which is how a half-written report is kept from taking the output's place.
  out.commit();
}

void addReportCommand(CLI::App& root, Registry& registry) {
  auto o = std::make_shared<ReportOptions>();
  CLI::App* app = root.add_subcommand("report", "write the per-well report of the colour-axis analysis");
  app->add_option("IMAGE", o->image, "the picture")->required();
  app->add_option("PROFILE", o->profile, "the grid profile")->required();
  addGridOption(app, &o->grid);
  app->add_option("--prefix", o->prefix, "text written before every line of the plain report");
  app->add_flag("--header", o->header, "add a line naming the columns to the plain report");
  // runReport relies on this check: the field is empty when the option is absent, and otherwise
  // one of the two names.
  app->add_option("--table", o->table, "write a tidy table instead: csv or tsv")
      ->check(CLI::IsMember({"csv", "tsv"}));
  app->add_option("-o,--output", o->output, "where the report goes (default: stdout)");
  app->footer("Run 'wellgrid help report' for the columns and the choices made.");
  // The action holds its own share of the options, so they are still there when it runs after
  // parsing.
  registry.push_back({app, [o]() { runReport(*o); }, kDetails});
}

}  // namespace

WELLGRID_COMMAND(30, addReportCommand);

}  // namespace wellgrid
