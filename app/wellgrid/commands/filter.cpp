// wellgrid filter: the library's linearity filter.
#include <memory>

#include "commands.h"
#include "toolbox.h"

namespace wellgrid {
namespace {

// The radius is in pixels; addFilterCommand() keeps it between 0 and 1000.
struct FilterOptions {
  std::string image, marked;
  double radius = 0;
};

const char kDetails[] = R"(Runs the library's linearity filter (Image::applyLinearityFilter) over
IMAGE with a circular window of radius R pixels and writes the marked
picture to OUT (BMP or PNG by its extension, - for PNG on stdout). The
filter scans column by column and marks in yellow, as it goes, every pixel
whose contrast response falls below a tenth of the running mean response;
later windows see the earlier marks. A radius below 1 marks nothing.
R runs from 0 to 1000: the filter visits about pi R^2 window positions per
pixel, so larger radii would run for days on an ordinary picture.)";

// The filter marks the loaded picture in place, so the same object is read, filtered and written.
void runFilter(const FilterOptions& o) {
  // Done before loading, so that a bad output name is reported at once and not after a long filter
  // run.
  checkPictureOutputName(o.marked, "--marked");
  Velmstructs::Image image;
  loadPicture(o.image, image);
  image.applyLinearityFilter(o.radius);
  writePictureFile(image, o.marked);
}

void addFilterCommand(CLI::App& root, Registry& registry) {
  // Shared with the callback, because the options are filled in by the parser after this function
  // returns.
  auto o = std::make_shared<FilterOptions>();
  CLI::App* app = root.add_subcommand("filter", "mark a picture with the linearity filter");
  app->add_option("IMAGE", o->image, "the picture")->required();
  app->add_option("--radius", o->radius, "the window radius in pixels")
      ->required()
      ->check(CLI::Range(0.0, 1000.0));
  app->add_option("--marked", o->marked, "where the marked picture goes (.bmp or .png)")->required();
  registry.push_back({app, [o]() { runFilter(*o); }, kDetails});
}

}  // namespace

// Order 80 lists it after fit (10) and batch (15).
WELLGRID_COMMAND(80, addFilterCommand);

}  // namespace wellgrid
