// wellgrid report: the library's per-well report, as it writes it or as a
// tidy table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "commands.h"
#include "output_file.h"
#include "toolbox.h"

namespace wellgrid {
namespace {

struct ReportOptions {
  std::string image, profile, prefix, output = "-", table;
  int grid = -1;
  bool header = false;
};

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

--table csv|tsv writes instead one header line and one row per report line:
  grid,well,row,column,spot_fraction,...,centroid_y
grid is the grid's index; well the plate's well ID: row letters from A
(the library's row index rows - 1) then the column number padded to the
digits of cols, at least 2 (A01 ... H12; past Z the 1536-well plate
convention AA, AB, ...: AF48); row the row letters; column the number.
The ten values are the library's text, unchanged (six decimals; a value
that is not a number prints as nan or -nan). --prefix and --header do not
apply to tables.

Where the walk gives no pixel of a well (wholly outside the picture) there
is no line; two wells walked one after the other with the same column
index (a grid of one column) come out as one line under the first, as the
library reports them.
PCAfind also prints the line "Alive!" on stdout. The toolbox sends the
process's stdout to /dev/null for the length of that call and writes the
report itself afterwards, from a temporary file, so nothing else ever
appears in the output. OUT (-o, default stdout) is written whole or not at
all.)";

std::string readAll(FILE* f) {
  std::string text;
  std::rewind(f);
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  return text;
}

std::string runPcaFind(Velmstructs::Image& image, Velmstructs::GridCoord* grid, const std::string& prefix) {
  std::unique_ptr<FILE, int (*)(FILE*)> scratch(std::tmpfile(), std::fclose);
  if (!scratch) fail("", "cannot create a temporary file for the report");
  withStdoutSilenced([&]() { image.PCAfind(scratch.get(), prefix.c_str(), grid); });
  if (std::fflush(scratch.get()) != 0 || std::ferror(scratch.get()))
    fail("", "cannot write the report to a temporary file");
  return readAll(scratch.get());
}

// Splits the library's lines (empty prefix) into table rows. A label is one
// byte (any byte: past 26 rows the letters run into punctuation, and further
// into any code) followed by a tab; the row index is recovered from the
// byte, which is 64 + rows - r modulo 256, and the walk order (rows rise,
// and within a row the columns rise).
void writeTableRows(const std::string& text, const Velmstructs::GridCoord& grid, int gridIndex,
                    char separator, FILE* out, const std::string& profilePath) {
  std::size_t pos = 0;
  int previousRow = -1, previousCol = -1;
  auto bad = [&]() { fail(profilePath, "grid " + std::to_string(gridIndex) + ": unexpected report line"); };
  while (pos < text.size()) {
    if (pos + 2 > text.size() || text[pos + 1] != '\t') bad();
    const int code = static_cast<unsigned char>(text[pos]);
    const std::size_t end = text.find('\n', pos + 2);
    if (end == std::string::npos) bad();
    std::vector<std::string> fields;
    std::size_t start = pos + 2;
    for (;;) {
      const std::size_t tab = text.find('\t', start);
      if (tab == std::string::npos || tab > end) {
        fields.push_back(text.substr(start, end - start));
        break;
      }
      fields.push_back(text.substr(start, tab - start));
      start = tab + 1;
    }
    if (fields.size() != 11) bad();
    const int col = std::atoi(fields[0].c_str()) - 1;
    const int residue = (((64 + grid.rows - code) % 256) + 256) % 256;
    int row = previousRow < 0 ? residue : previousRow + (((residue - previousRow) % 256) + 256) % 256;
    if (row == previousRow && col <= previousCol) row += 256;
    if (col < 0 || col >= grid.cols || row >= grid.rows) bad();
    std::fprintf(out, "%d%c%s%c%s%c%d", gridIndex, separator, wellId(grid, row, col).c_str(), separator,
                 rowLettersOfIndex(grid, row).c_str(), separator, col + 1);
    for (int v = 1; v <= 10; ++v) std::fprintf(out, "%c%s", separator, fields[v].c_str());
    std::fputc('\n', out);
    previousRow = row;
    previousCol = col;
    pos = end + 1;
  }
}

void runReport(const ReportOptions& o) {
  if (!o.table.empty() && (o.header || !o.prefix.empty()))
    usage("--prefix and --header belong to the plain report, not to --table");
  WalkedPlate plate;
  loadWalkedPlate(o.image, o.profile, o.grid, plate);
  Velmstructs::GridProfile& profile = plate.profile;
  Velmstructs::Image& image = plate.image;
  const std::vector<int>& grids = plate.grids;

  OutputFile out(o.output);
  if (o.table.empty()) {
    if (o.header) {
      std::fprintf(out.stream(), "%srow\tcolumn", o.prefix.c_str());
      for (const char* name : kValueNames) std::fprintf(out.stream(), "\t%s", name);
      std::fputc('\n', out.stream());
    }
    for (int j : grids) {
      const std::string text = runPcaFind(image, &profile.grids[j], o.prefix);
      out.write(text.data(), text.size());
    }
  } else {
    const char separator = o.table == "csv" ? ',' : '\t';
    std::fprintf(out.stream(), "grid%cwell%crow%ccolumn", separator, separator, separator);
    for (const char* name : kValueNames) std::fprintf(out.stream(), "%c%s", separator, name);
    std::fputc('\n', out.stream());
    for (int j : grids) {
      const std::string text = runPcaFind(image, &profile.grids[j], "");
      writeTableRows(text, profile.grids[j], j, separator, out.stream(), o.profile);
    }
  }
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
  app->add_option("--table", o->table, "write a tidy table instead: csv or tsv")
      ->check(CLI::IsMember({"csv", "tsv"}));
  app->add_option("-o,--output", o->output, "where the report goes (default: stdout)");
  app->footer("Run 'wellgrid help report' for the columns and the choices made.");
  registry.push_back({app, [o]() { runReport(*o); }, kDetails});
}

}  // namespace

WELLGRID_COMMAND(30, addReportCommand);

}  // namespace wellgrid
