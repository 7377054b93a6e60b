// Fuzz target: the toolbox's subcommands on a fuzzed profile and a fuzzed
// picture together, run as the program runs them (runToolbox with the
// command line a user would type), in a scratch folder.
//
// Input layout: byte 0 picks the subcommand, byte 1 the -g choice, bytes 2-3
// (little-endian) the length L of the profile, then L bytes of profile and
// the rest the picture, in any format the toolbox reads.
//
// Pictures are decoded under a small pixel budget (--max-pixels), so that
// the fuzzer spends its time in the subcommands rather than in decoding
// large pictures; the decoder targets cover the real budget.
//
// Invariants: the run ends with status 0, 1 or 2 (no abort, no hang: the
// fuzzer's timeout); the inputs keep their bytes; the folder holds nothing
// but the inputs and the output the command names; a run that fails leaves
// no output at all.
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

  std::vector<std::string> args = {"wellgrid", "--max-pixels", "1000000"};
  for (const std::string& a : command.args)
    args.push_back(a == "PIC" ? pic : a == "GRD" ? grd : a == "OUT" ? out : a);
  if (grid >= 0 && command.args[0] != "grid" && command.args[0] != "map" && command.args[0] != "filter") {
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

  WELLGRID_FUZZ_CHECK(status == 0 || status == 1 || status == 2);
  const std::vector<unsigned char> grdNow = contents(grd), picNow = contents(pic);
  WELLGRID_FUZZ_CHECK(grdNow.size() == profileBytes && std::equal(grdNow.begin(), grdNow.end(), data + 4));
  WELLGRID_FUZZ_CHECK(picNow.size() == size - 4 - profileBytes &&
                      std::equal(picNow.begin(), picNow.end(), data + 4 + profileBytes));
  std::set<std::string> expected = {"in.grd", "in.pic"};
  if (status == 0 && command.output) expected.insert(command.output);
  WELLGRID_FUZZ_CHECK(names(scratch.folder()) == expected);
  scratch.clear();
  return 0;
}
