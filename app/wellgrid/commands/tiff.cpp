// wellgrid tiff: the library's TIFF header probe.
#include <memory>

#include "commands.h"
#include "toolbox.h"

namespace wellgrid {
namespace {

// For example, offset bytes 08 00 00 00 give N = 8 and M = 4096, because bit 3 of the 16 moves to
// bit 12.
const char kDetails[] = R"(Prints the first eight bytes of FILE as the library's TIFF probe does:
  header: <the four bytes, written unchanged> offset: N
   offset: M
N is the 32-bit number at bytes 4 to 7 read little-endian (the offset of
the first image directory in a little-endian TIFF), M its low 16 bits in
reverse bit order. Nothing else is checked: any file of eight bytes or more
is probed. A shorter file is an error.)";

void runTiff(const std::string& path) {
  Velmstructs::Image image;
  // The probe prints straight to stdout, so only its status comes back here to be checked.
  Velmstructs::Status status = image.printTiffHeader(path.c_str(), stdout);
  if (!status) fail(path, status.reason());
  finishStdout();
}

void addTiffCommand(CLI::App& root, Registry& registry) {
  // CLI11 keeps a reference to this string and fills it during parsing, after this function has
  // returned, so it cannot be a local.
  auto path = std::make_shared<std::string>();
  CLI::App* app = root.add_subcommand("tiff", "print the header bytes of a TIFF file");
  app->add_option("FILE", *path, "the file to probe")->required();
  // Capturing the pointer by value keeps the string alive, and the path is read only when the
  // callback runs.
  registry.push_back({app, [path]() { runTiff(*path); }, kDetails});
}

}  // namespace

WELLGRID_COMMAND(60, addTiffCommand);

}  // namespace wellgrid
