// wellgrid whiteness: one character per well for its whiteness.
#include <memory>

#include "commands.h"
#include "toolbox.h"

namespace wellgrid {
namespace {

struct WhitenessOptions {
  std::string image, profile, marked;
  // -1 stands for every grid; otherwise this is a 0-based index into the profile's grids.
  int grid = -1;
};

// The "-" for pure white comes from wrapping: 255 * 255 * 255 / 65536 is 253.01, 48 + 253 is 301,
// and an 8-bit character keeps 301 - 256 = 45.
const char kDetails[] = R"(Prints the library's whiteness map of every grid (or of the one chosen
with -g), as Image::outputGridWhiteness does: for each row index from 0
(the last plate row) one line with one character per well, the character
of code 48 + the whole part of the well's whiteness (the mean product of
the three channels over 65536 over a disc of the spot's radius + 1): "0" to
"9" for 0 to 10, ":" for 10 to 11, and so on up to "-" for pure white; then
an empty line. Grids follow one another in index order.
--marked OUT also writes the picture with the library's mark (a ring of 16
yellow pixels) on every well centre, as BMP or PNG by OUT's extension; OUT
may not be - because the map goes to stdout. The marks of one grid are in
the picture when the next grid is measured.)";

void runWhiteness(const WhitenessOptions& o) {
  // A bad output name is refused here, before the picture is loaded and before stdout holds part
  // of a map.
  if (!o.marked.empty()) {
    if (o.marked == "-") usage("--marked -: the whiteness map already goes to stdout");
    checkPictureOutputName(o.marked, "--marked");
  }
  WalkedPlate plate;
  loadWalkedPlate(o.image, o.profile, o.grid, plate);
  Velmstructs::GridProfile& profile = plate.profile;
  Velmstructs::Image& image = plate.image;
  const std::vector<int>& grids = plate.grids;
  for (int j : grids) image.outputGridWhiteness(&profile.grids[j], nullptr);
  finishStdout();
  // Written once, after the loop, so the picture carries the marks of every chosen grid.
  if (!o.marked.empty()) writePictureFile(image, o.marked);
}

void addWhitenessCommand(CLI::App& root, Registry& registry) {
  // The parser stores values through these addresses after this function has returned; the
  // lambda's copy of the shared pointer keeps them valid until the command runs.
  auto o = std::make_shared<WhitenessOptions>();
  CLI::App* app = root.add_subcommand("whiteness", "print one character per well for its whiteness");
  app->add_option("IMAGE", o->image, "the picture")->required();
  app->add_option("PROFILE", o->profile, "the grid profile")->required();
  addGridOption(app, &o->grid);
  app->add_option("--marked", o->marked, "also write the picture with every well centre marked");
  registry.push_back({app, [o]() { runWhiteness(*o); }, kDetails});
}

}  // namespace

WELLGRID_COMMAND(40, addWhitenessCommand);

}  // namespace wellgrid
