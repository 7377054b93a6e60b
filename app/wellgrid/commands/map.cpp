// wellgrid map linearity|distance: the per-pixel maps of a picture.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "commands.h"
#include "output_file.h"
#include "toolbox.h"

namespace wellgrid {
namespace {

// Adds the `map` command, which computes a linearity or distance value for each pixel of a picture
// and writes the values raw, as a marked picture, or both. addMapCommand binds the options to a
// shared MapOptions and registers runMap as the callback. runMap checks the outputs before loading
// anything, builds the map once and serves both outputs from it.
struct MapOptions {
  std::string kind, image, marked, raw;
  double threshold = 0;
};

const char kDetails[] = R"(Builds one of the library's standardised per-pixel maps of IMAGE:
  linearity  Image::makecolorLinearityMap: how much more the colour changes
             along one direction through a pixel than across; the outermost
             columns and rows are 0 before standardisation
  distance   Image::makecolorDistanceMap: the mean colour distance of every
             pixel to its neighbours
Outputs (at least one):
  --raw OUT      the width x height entries as little-endian IEEE doubles,
                 entry of pixel (x, y) at index x + y * width (y in file row
                 order, the bottom row first), nothing else: no header, so a
                 reader needs the picture's size (8 * width * height bytes)
  --threshold T --marked OUT
                 the picture with every pixel whose entry is strictly above T
                 marked in yellow (Image::markbymap), as BMP or PNG by OUT's
                 extension; entries that are not a number mark nothing
Both may be -, stdout, but not both at once. A flat picture gives a map of
not-a-number entries (its standard deviation is 0), as the library does.)";

void runMap(const MapOptions& o) {
  if (o.raw.empty() && o.marked.empty()) usage("give --raw OUT, or --threshold T with --marked OUT");
  if (o.raw == "-" && o.marked == "-") usage("--raw - and --marked - would both write to stdout");
  if (!o.marked.empty()) checkPictureOutputName(o.marked, "--marked");
  Velmstructs::Image image;
  loadPicture(o.image, image);
  // The unique_ptr takes over the array that the map function returns and frees it with delete[].
  // Any kind but linearity gives the distance map; the IsMember check on KIND keeps other words
  // out.
  std::unique_ptr<double[]> map(o.kind == "linearity" ? image.makecolorLinearityMap()
                                                      : image.makecolorDistanceMap());
  // The cast comes before the product, so the multiplication is done in size_t and not in int.
  const std::size_t entries = static_cast<std::size_t>(image.width) * image.height;
  if (!o.raw.empty()) {
    OutputFile out(o.raw);
    std::vector<unsigned char> bytes(entries * 8);
    for (std::size_t i = 0; i < entries; ++i) {
      // The bits are copied into an integer and shifted out lowest byte first, which gives the
      // same file whatever the byte order of the machine. For 1.0, u is 0x3FF0000000000000: bytes
      // 0 to 5 are 00, byte 6 is F0 and byte 7 is 3F.
      std::uint64_t u;
      std::memcpy(&u, &map[i], 8);
      for (int b = 0; b < 8; ++b) bytes[i * 8 + b] = static_cast<unsigned char>(u >> (8 * b));
    }
    out.write(bytes.data(), bytes.size());
    out.commit();
  }
  if (!o.marked.empty()) {
    // Marks the loaded image itself, so the map has to be built before this step.
    Velmstructs::Status status = image.markByMap(map.get(), entries, o.threshold);
    if (!status) fail(o.image, status.reason());
    writePictureFile(image, o.marked);
  }
}

void addMapCommand(CLI::App& root, Registry& registry) {
  auto o = std::make_shared<MapOptions>();
  CLI::App* app = root.add_subcommand("map", "build the linearity or distance map of a picture");
  app->add_option("KIND", o->kind, "linearity or distance")
      ->required()
      ->check(CLI::IsMember({"linearity", "distance"}));
  app->add_option("IMAGE", o->image, "the picture")->required();
  CLI::Option* threshold = app->add_option("--threshold", o->threshold, "mark pixels whose entry is above T");
  CLI::Option* marked =
      app->add_option("--marked", o->marked, "write the marked picture here (.bmp or .png)");
  // Each option requires the other, so runMap can test --marked alone. The threshold could not
  // serve for that test, since its default 0 is also a value a user may give.
  threshold->needs(marked);
  marked->needs(threshold);
  app->add_option("--raw", o->raw, "write the map as little-endian doubles here");
  registry.push_back({app, [o]() { runMap(*o); }, kDetails});
}

}  // namespace

WELLGRID_COMMAND(70, addMapCommand);

}  // namespace wellgrid
