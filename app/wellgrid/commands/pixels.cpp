// wellgrid pixels: the colours of the pixels of a grid's first well.
#include <memory>

#include "commands.h"
#include "toolbox.h"

namespace wellgrid {
namespace {

// Prints the pixel colours of the first well of the chosen grids, in the order loadWalkedPlate
// selects them. The library's outdist does the listing for one grid per call, and the command adds
// no heading or separator between grids.
struct PixelsOptions {
  std::string image, profile;
  int grid = -1;
};

const char kDetails[] = R"(Lists the pixels of the first well (column 1, row index 0) of every grid,
or of the grid chosen with -g, as the library's Image::outdist does: one
line "B<tab>G<tab>R" per pixel, the channels in file byte order (blue,
green, red) with six decimals, in the order of the well walk (box rows
from the smallest file row, each from the smallest x). The listing stops at
the first pixel of a well in column 2, so a grid of one column lists all
its wells. Grids follow one another with nothing between them.)";

void runPixels(const PixelsOptions& o) {
  WalkedPlate plate;
  loadWalkedPlate(o.image, o.profile, o.grid, plate);
  Velmstructs::GridProfile& profile = plate.profile;
  Velmstructs::Image& image = plate.image;
  const std::vector<int>& grids = plate.grids;
  for (int j : grids) image.outdist(&profile.grids[j]);
  // Comes after the last grid, since it closes the output for the whole run, not for one listing.
  finishStdout();
}

void addPixelsCommand(CLI::App& root, Registry& registry) {
  // Shared with the registered action, which runs after parsing, when this function has long
  // returned.
  auto o = std::make_shared<PixelsOptions>();
  CLI::App* app = root.add_subcommand("pixels", "list the colours of the pixels of a grid's first well");
  app->add_option("IMAGE", o->image, "the picture")->required();
  app->add_option("PROFILE", o->profile, "the grid profile")->required();
  addGridOption(app, &o->grid);
  registry.push_back({app, [o]() { runPixels(*o); }, kDetails});
}

}  // namespace

WELLGRID_COMMAND(50, addPixelsCommand);

}  // namespace wellgrid
