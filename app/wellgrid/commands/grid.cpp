// wellgrid grid new | show | list: write, print and list grid profiles.
#include <cmath>
#include <cstdio>
#include <memory>

#include "commands.h"
#include "grid_from_wells.h"
#include "output_file.h"
#include "picture_io.h"
#include "toolbox.h"

namespace wellgrid {
namespace {

// Adds the `grid` command, whose subcommands write, print and tabulate the records of a grid
// profile. addGridCommands binds each subcommand's options to shared storage and registers a
// callback that ends in runNew, runShow or runList. runNew checks the option combinations, settles
// the picture size, has gridFromWells turn three well centres into one record and writes it alone
// or behind the records of an existing profile. In NewOptions an empty string or a 0 stands for an
// option that was not given.
struct NewOptions {
  std::string image, size, output;
  int rows = 0, cols = 0;
  double spotRatio = 0, spotDiameter = 0;
  std::string first, rowEnd, colEnd;
  bool append = false;
};

// The help command prints this text through the registry entry made in addGridCommands. The row
// rule in numbers: in a picture 1000 rows high, a well at y_top 100 lies in file row 1000 - 1 -
// 100 = 899. With 8 rows, row index 7 is A and index 0 is H.
const char kNewDetails[] = R"(Writes a grid record from what a person reads off the picture: the number
of rows and columns, the spot size and the centres of three wells, in pixel
coordinates as an image viewer shows them (x from the left, y from the TOP
row, pixel centres at whole numbers, fractions allowed):
  --first X,Y           the centre of well A1, the first well of the first row
  --first-row-end X,Y   the last well of the first row (A12 on a 96-well plate)
  --first-col-end X,Y   the last well of the first column (H1 on a 96-well plate)
Row A is the plate's first row as labelled on the plate, wherever it lies
in the picture; so the wells are given by their labels, and a picture that
shows the plate turned or upside down works as well.
The picture size comes from IMAGE (any format that wellgrid reads) or from
--size WxH.

The record is written in the library's convention:
- positions in file row order of an ordinary BMP (bottom row first): a well
  at y_top lies in file row height - 1 - y_top;
- fractions of the width and the height;
- the record's origin is the well of row index 0 and column 1. The library
  labels row index r with the letter rows - r counted from A (row index
  rows - 1 is A), so the origin is the last row's first well (H1 on a
  96-well plate), and labels printed by the library match the plate's;
- the column corner lies one column pitch beyond the last well of the
  origin's row, the row corner one row pitch beyond row A, in column 1.
The spot ratio is the spot diameter over the column pitch: give it with
--spot-ratio, or give --spot-diameter in pixels and it is divided by the
column pitch measured from the three wells.

OUT is written whole or not at all (- for stdout). With --append the
record is added at the end of the existing profile OUT, which must load.
Warnings (stderr): three wells on one line; a grid whose column and row
directions turn the other way than the grid search assumes (the search
derives the row corner a quarter turn counter-clockwise from the column
direction in file coordinates); such a record still serves the walks, the
reports and the overlay.)";

const char kShowDetails[] = R"(Prints the profile as the library's GridProfile::show does:
  Class GridProfile:
    size: N
  (originX,originY),(rowCornerX,rowCornerY),(colCornerX,colCornerY)
one line of corners per record, six decimals, fractions of the picture in
file row order. rows, cols and the spot ratio are not shown; see grid list.)";

// The column order given here is repeated by hand in the header line and in the fprintf of
// runList, so a change to one needs the other two.
const char kListDetails[] = R"(Lists every record of the profile on one tab-separated line, every field
with %.17g so that the text gives back the same doubles:
  grid  originX  originY  rowCornerX  rowCornerY  colCornerX  colCornerY  rows  cols  spotRatio
grid is the record's index (the -g of the other commands); the other
columns are the record's fields in file order: fractions of the picture
width and height, y in file row order (bottom row first).
--header adds one line naming the columns first.)";

void runNew(const NewOptions& o) {
  // With a single row the last well of column 1 would be A1 itself, which leaves the row direction
  // without a length; a single column does the same to the column direction.
  if (o.rows < 2 || o.cols < 2) usage("--rows and --cols must be at least 2: three wells span the grid");
  // Equal truth values mean that both or neither were given: 0.6 and 0 compare true with false and
  // pass, while 0 and 0 compare false with false and are refused. The picture size below is tested
  // the same way.
  if ((o.spotRatio > 0) == (o.spotDiameter > 0))
    usage("give exactly one of --spot-ratio and --spot-diameter");
  if (o.append && o.output == "-") usage("--append needs a profile file, not -");
  if (o.image.empty() == o.size.empty()) usage("give the picture size: IMAGE or --size WxH, not both");
  long long width = 0, height = 0;
  if (!o.size.empty()) {
    const Point size = parsePair(o.size, "--size", 'x');
    // parsePair yields doubles, since well centres may have fractions; a size such as 1920.5x1080
    // has to be refused before the casts below would cut the fraction off.
    if (size.x != std::floor(size.x) || size.y != std::floor(size.y)) usage("--size takes whole numbers");
    width = static_cast<long long>(size.x);
    height = static_cast<long long>(size.y);
    const std::string problem = pictureSizeProblem(width, height);
    if (!problem.empty()) usage("--size: " + problem);
  } else {
    // Only the size is needed: read from the header, nothing decoded.
    const Velmstructs::Status read = readPictureSize(o.image, &width, &height, pixelBudget());
    if (!read) fail(o.image, read.reason());
  }
  const Point a1 = parsePair(o.first, "--first", ',');
  const Point rowEnd = parsePair(o.rowEnd, "--first-row-end", ',');
  const Point colEnd = parsePair(o.colEnd, "--first-col-end", ',');
  // The centres are passed on as typed, with y from the top; topRowFirst tells gridFromWells how
  // the file stores its rows. With --size there is no file to ask, so it is false.
  WellCentres wells;
  wells.first = {a1.x, a1.y};
  wells.firstRowEnd = {rowEnd.x, rowEnd.y};
  wells.firstColEnd = {colEnd.x, colEnd.y};
  wells.rows = o.rows;
  wells.cols = o.cols;
  // After the check above one of these two is 0 and the other positive. A diameter of 12 pixels
  // over a column pitch of 20 makes a ratio of 0.6.
  wells.spotRatio = o.spotRatio;
  wells.spotDiameter = o.spotDiameter;
  // The wells were read off the picture as a viewer shows it; the record
  // counts the file's rows.
  wells.topRowFirst = !o.image.empty() && storedTopRowFirst(o.image);
  Velmstructs::GridCoord g{};
  std::vector<std::string> warnings;
  const Velmstructs::Status made = gridFromWells(wells, width, height, &g, &warnings);
  // A refusal counts as a usage error because the wells come straight from the command line.
  // Warnings do not stop the command: they are printed and the record is still written.
  if (!made) usage(made.reason());
  for (const std::string& text : warnings) warn(text);

  Velmstructs::GridProfile profile;
  if (o.append) {
    // The profile is both read and written here, so it is not noted as an
    // input (which the writer would refuse to replace).
    Velmstructs::GridProfile old;
    const Velmstructs::Status read = old.read(o.output.c_str());
    if (!read) fail(o.output, read.reason());
    // One slot more than before: with 3 old records the new profile has 4, the copies fill 0 to 2
    // and index 3 is left for g. Without --append the size is 1, so the same assignment to size -
    // 1 fills index 0.
    profile.init(old.size + 1);
    for (int i = 0; i < old.size; ++i) profile.grids[i] = old.grids[i];
  } else {
    profile.init(1);
  }
  profile.grids[profile.size - 1] = g;
  writeProfile(profile, o.output);
}

void runShow(const std::string& path) {
  Velmstructs::GridProfile profile;
  loadProfile(path, profile);
  profile.show();
  finishStdout();
}

// The profile is loaded before the output is opened, so one that cannot be read ends the command
// before OUT comes into play.
void runList(const std::string& path, const std::string& output, bool header) {
  Velmstructs::GridProfile profile;
  loadProfile(path, profile);
  OutputFile out(output);
  if (header)
    std::fputs(
        "grid\toriginX\toriginY\trowCornerX\trowCornerY\tcolCornerX\tcolCornerY\trows\tcols\tspotRatio\n",
        out.stream());
  for (int i = 0; i < profile.size; ++i) {
    const Velmstructs::GridCoord& g = profile.grids[i];
    std::fprintf(out.stream(), "%d\t%.17g\t%.17g\t%.17g\t%.17g\t%.17g\t%.17g\t%d\t%d\t%.17g\n", i, g.originX,
                 g.originY, g.rowCornerX, g.rowCornerY, g.colCornerX, g.colCornerY, g.rows, g.cols,
                 g.spotRatio);
  }
  out.commit();
}

// The option variables live in shared_ptrs because CLI11 fills them during parsing, after this
// function has returned. Each callback holds its own copy of the pointer, which keeps them alive
// until the command runs.
void addGridCommands(CLI::App& root, Registry& registry) {
  CLI::App* grid = root.add_subcommand("grid", "write, print and list grid profiles");
  grid->require_subcommand(1);
  // `grid` alone has nothing to run, hence the null callback; require_subcommand(1) makes the
  // parser reject it without a subcommand. The entry still gives the help command a text to print.
  registry.push_back({grid, nullptr, "Subcommands: grid new, grid show, grid list."});

  auto n = std::make_shared<NewOptions>();
  CLI::App* create =
      grid->add_subcommand("new", "write a grid record from three well centres read off the picture");
  create->add_option("IMAGE", n->image, "the picture, for its size (or give --size)");
  create->add_option("--size", n->size, "the picture size WxH in pixels, instead of IMAGE");
  create->add_option("--rows", n->rows, "rows of wells (lettered)")->required();
  create->add_option("--cols", n->cols, "columns of wells (numbered)")->required();
  // The checks here and on --spot-diameter apply to typed values only, so the default 0 remains
  // usable in runNew as the mark of an option left out.
  create->add_option("--spot-ratio", n->spotRatio, "spot diameter over the well pitch")
      ->check(positiveFinite());
  create->add_option("--spot-diameter", n->spotDiameter, "spot diameter in pixels, instead of --spot-ratio")
      ->check(positiveFinite());
  create->add_option("--first", n->first, "centre X,Y of well A1 (y from the top)")->required();
  create->add_option("--first-row-end", n->rowEnd, "centre X,Y of the last well of row A")->required();
  create->add_option("--first-col-end", n->colEnd, "centre X,Y of the last well of column 1")->required();
  create->add_option("-o,--output", n->output, "the profile to write (- for stdout)")->required();
  create->add_flag("--append", n->append, "add the record to the end of the existing profile OUT");
  create->footer("Run 'wellgrid help grid new' for the conventions and the choices made.");
  registry.push_back({create, [n]() { runNew(*n); }, kNewDetails});

  auto showPath = std::make_shared<std::string>();
  CLI::App* show = grid->add_subcommand("show", "print a profile as the library shows it");
  show->add_option("PROFILE", *showPath, "the grid profile")->required();
  registry.push_back({show, [showPath]() { runShow(*showPath); }, kShowDetails});

  struct ListOptions {
    std::string profile, output = "-";
    bool header = false;
  };
  auto l = std::make_shared<ListOptions>();
  CLI::App* list = grid->add_subcommand("list", "list every field of every record, tab-separated");
  list->add_option("PROFILE", l->profile, "the grid profile")->required();
  list->add_option("-o,--output", l->output, "where the list goes (default: stdout)");
  list->add_flag("--header", l->header, "add a line naming the columns");
  registry.push_back({list, [l]() { runList(l->profile, l->output, l->header); }, kListDetails});
}

}  // namespace

// addGridCommands is hidden in the anonymous namespace, so this line is what hands it to the
// program.
WELLGRID_COMMAND(20, addGridCommands);

}  // namespace wellgrid
