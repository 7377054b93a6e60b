// Fuzz target: the toolbox's subcommands on a fuzzed profile and a fuzzed
// picture together, run as the program runs them (runToolbox with the
// command line a user would type), in a scratch folder.
//
// Input layout: byte 0 picks the subcommand, byte 1 the -g choice, bytes 2-3
// (little-endian) the length L of the profile, then L bytes of profile and
// the rest the picture, in any format the toolbox reads.
//
// Pictures are decoded under the real limits, the default budget with its
// bound by the file's size: a small input claims at most 2^22 pixels.
//
// Invariants: the run ends with status 0, 1 or 2, or 3 for an automatic fit
// it does not trust (no abort, no hang: the fuzzer's timeout); the inputs
// keep their bytes; the folder holds nothing but the inputs and the outputs
// the command names; a run that fails leaves no output at all.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <unistd.h>

#include "commands.h"
#include "fuzz_support.h"
#include "velmstructs/output.h"

namespace {

std::vector<unsigned char> contents(const std::string& path) {
  std::vector<unsigned char> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  unsigned char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  return bytes;
}

std::set<std::string> names(const std::string& folder) {
  std::set<std::string> found;
  DIR* dir = opendir(folder.c_str());
  if (!dir) return found;
  while (dirent* e = readdir(dir))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) found.insert(e->d_name);
  closedir(dir);
  return found;
}

struct Command {
  std::vector<std::string> args;  // after "wellgrid"; PIC, GRD and OUT are replaced
  const char* output;             // the file it writes, or nullptr
  const char* beside = nullptr;   // a second file it writes with the first
};

const Command kCommands[] = {
    {{"report", "PIC", "GRD", "-o", "OUT"}, "out.txt"},
    {{"report", "PIC", "GRD", "--table", "tsv", "-o", "OUT"}, "out.txt"},
    {{"whiteness", "PIC", "GRD", "--marked", "OUT"}, "out.png"},
    {{"overlay", "PIC", "GRD", "-o", "OUT"}, "out.png"},
    {{"pixels", "PIC", "GRD"}, nullptr},
    {{"score", "PIC", "GRD"}, nullptr},
    {{"grid", "list", "GRD", "-o", "OUT"}, "out.txt"},
    {{"grid", "show", "GRD"}, nullptr},
    {{"map", "linearity", "PIC", "--raw", "OUT"}, "out.raw"},
    {{"filter", "PIC", "--radius", "3", "--marked", "OUT"}, "out.png"},
    {{"score", "PIC", "GRD", "--method", "gaps"}, nullptr},
    {{"overlay", "PIC", "GRD", "-o", "GRD"}, nullptr},  // names an input: refused
#ifdef WELLGRID_HAVE_AUTOFIT
    {{"fit", "PIC", "GRD", "-o", "OUT"}, "out.grd", "out.grd.quality.tsv"},
    {{"fit", "--auto", "2x3", "PIC", "-o", "OUT"}, "out.grd", "out.grd.quality.tsv"},
#endif
#ifdef WELLGRID_HAVE_MEASURE
    {{"measure", "PIC", "GRD", "-o", "OUT"}, "out.tsv"},
#endif
    {{"grid", "new", "PIC", "--rows", "2", "--cols", "3", "--spot-ratio", "0.5", "--first", "5,5",
      "--first-row-end", "25,5", "--first-col-end", "5,15", "-o", "OUT"},
     "out.grd"},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const Command& command = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
  const int grid = data[1] < 200 ? -1 : data[1] - 200;
  const std::size_t profileBytes = data[2] | (data[3] << 8);
  if (4 + profileBytes > size) return 0;

  wellgrid_fuzz::Scratch& scratch = wellgrid_fuzz::Scratch::get();
  const std::string grd = scratch.write("in.grd", data + 4, profileBytes);
  const std::string pic = scratch.write("in.pic", data + 4 + profileBytes, size - 4 - profileBytes);
  const std::string out = command.output ? scratch.path(command.output) : "";
  if (command.beside) scratch.path(command.beside);  // so that clear() removes it too

  std::vector<std::string> args = {"wellgrid"};
  for (const std::string& a : command.args)
    args.push_back(a == "PIC" ? pic : a == "GRD" ? grd : a == "OUT" ? out : a);
  const bool takesGrid = command.args[0] != "grid" && command.args[0] != "map" &&
                         command.args[0] != "filter" && command.args[1] != "--auto";
  if (grid >= 0 && takesGrid) {
    args.push_back("-g");
    args.push_back(std::to_string(grid));
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  // What the commands print goes nowhere.
  static FILE* quiet = std::freopen("/dev/null", "w", stdout);
  WELLGRID_FUZZ_CHECK(quiet != nullptr);
  Velmstructs::forgetInputs();
  const int status = wellgrid::runToolbox(static_cast<int>(args.size()), argv.data());
  std::clearerr(stdout);

  const bool written = status == 0 || (status == 3 && command.args[0] == "fit");
  WELLGRID_FUZZ_CHECK(written || status == 1 || status == 2);
  const std::vector<unsigned char> grdNow = contents(grd), picNow = contents(pic);
  WELLGRID_FUZZ_CHECK(grdNow.size() == profileBytes && std::equal(grdNow.begin(), grdNow.end(), data + 4));
  WELLGRID_FUZZ_CHECK(picNow.size() == size - 4 - profileBytes &&
                      std::equal(picNow.begin(), picNow.end(), data + 4 + profileBytes));
  std::set<std::string> expected = {"in.grd", "in.pic"};
  if (written && command.output) expected.insert(command.output);
  if (written && command.beside) expected.insert(command.beside);
  if (names(scratch.folder()) != expected) {
    std::fprintf(stderr, "toolbox_fuzz: status %d; the folder holds:", status);
    for (const std::string& n : names(scratch.folder())) std::fprintf(stderr, " %s", n.c_str());
    std::fprintf(stderr, "\n");
  }
  WELLGRID_FUZZ_CHECK(names(scratch.folder()) == expected);
  scratch.clear();
  return 0;
}
