// Fuzz target: a whole gridfit run in-process - the options, the profile
// and the picture all come from the input - with the search cut down so
// that one input runs in milliseconds.
//
// Input layout: the option words, separated by spaces, up to the first
// newline (when the first 80 bytes hold none, there are no options and the
// profile length starts at byte 0); then a 4-byte little-endian length L;
// then L bytes of ./grid.grd (fewer when the input ends first); then the
// bytes of ./tmp.bmp.
//
// The run does what gridfit does, in its order: parse the options, read the
// profile and the picture, refuse a -g index that names no grid, build the
// linearity map, search the chosen grids, write the profile. Random numbers
// come from a generator seeded by the input, so a finding replays exactly.
//
// Invariants: records that are not searched (-q, not chosen by -g, or not
// searchable) are written back bit for bit; a record is not searched exactly
// when searchableProblem names a reason; the written profile reads back to
// the records in memory.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "velmstructs/velmstructs.h"

using namespace Velmstructs;

namespace {

// Whole numbers 0..2147483647 from a 64-bit mixing generator.
struct InputRandom {
  std::uint64_t state;
  int operator()() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<int>(z >> 33);
  }
};

std::uint64_t hashBytes(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

FILE* devNull() {
  static FILE* sink = std::fopen("/dev/null", "w");
  return sink;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Split the input.
  std::size_t at = 0;
  std::vector<std::string> words;
  for (std::size_t i = 0; i < size && i < 80; ++i) {
    if (data[i] != '\n') continue;
    std::string word;
    for (std::size_t k = 0; k <= i; ++k) {
      const char ch = k < i ? static_cast<char>(data[k]) : ' ';
      if (ch == ' ') {
        if (!word.empty()) words.push_back(word);
        word.clear();
      } else if (ch != '\0') {
        word.push_back(ch);
      }
    }
    at = i + 1;
    break;
  }
  std::uint32_t profileBytes = 0;
  for (int k = 0; k < 4 && at < size; ++k) profileBytes |= static_cast<std::uint32_t>(data[at++]) << (8 * k);
  if (profileBytes > size - at) profileBytes = static_cast<std::uint32_t>(size - at);

  // The option parsing of gridfit: first two characters, a plain word ends it.
  int gridIndex = -1;
  bool skipSearch = false;
  for (std::size_t i = 0; i < words.size();) {
    const std::string& arg = words[i];
    if (arg[0] != '-') break;
    if (arg == "--help" || (arg.size() > 1 && arg[1] == 'h')) return 0;
    if (arg.size() > 1 && arg[1] == 'g') {
      if (i + 1 >= words.size()) return 0;  // usage error: nothing is read or written
      gridIndex = std::atoi(words[i + 1].c_str());
      i += 2;
    } else if (arg.size() > 1 && arg[1] == 'q') {
      skipSearch = true;
      i += 1;
    } else {
      return 0;  // unknown option
    }
  }

  wellgrid_fuzz::Scratch& scratch = wellgrid_fuzz::Scratch::get();
  const std::string gridPath = scratch.write("grid.grd", data + at, profileBytes);
  const std::string picturePath =
      scratch.write("tmp.bmp", data + at + profileBytes, size - at - profileBytes);

  GridProfile profile;
  Image image;
  if (!profile.read(gridPath.c_str()) || !image.readBmp(picturePath.c_str()) || gridIndex >= profile.size) {
    scratch.clear();
    return 0;
  }
  const std::vector<GridCoord> loaded(profile.grids, profile.grids + profile.size);

  double* map = image.makecolorLinearityMap();
  WELLGRID_FUZZ_CHECK(map != nullptr);
  if (!skipSearch) {
    RandomStream random(InputRandom{hashBytes(data, size)});
    SearchOptions options;
    options.budget = 40;
    options.maxRejectedRun = 4000;
    options.maxPolishSteps = 20;
    options.trace = devNull();
    options.threads = 1;
    for (int j = 0; j < profile.size; ++j) {
      if (gridIndex >= 0 && j != gridIndex) continue;
      const std::string problem = searchableProblem(profile.grids[j], image.width, image.height);
      const SearchReport report = searchGrid(image, &profile.grids[j], map, random, options);
      WELLGRID_FUZZ_CHECK(problem.empty() == (report.outcome != SearchOutcome::kNotSearchable));
      WELLGRID_FUZZ_CHECK(report.reason == problem);
      if (!problem.empty())
        WELLGRID_FUZZ_CHECK(std::memcmp(&profile.grids[j], &loaded[j], sizeof(GridCoord)) == 0);
      WELLGRID_FUZZ_CHECK(report.scoredPasses <= options.budget);
      if (std::getenv("WELLGRID_FUZZ_VERBOSE"))
        std::fprintf(stderr, "grid %d: outcome %d, %d scored passes, best %g%s%s\n", j,
                     static_cast<int>(report.outcome), report.scoredPasses, report.bestScore,
                     problem.empty() ? "" : ": ", problem.c_str());
    }
  }
  delete[] map;
  for (int j = 0; j < profile.size; ++j) {
    if (skipSearch || (gridIndex >= 0 && j != gridIndex))
      WELLGRID_FUZZ_CHECK(std::memcmp(&profile.grids[j], &loaded[j], sizeof(GridCoord)) == 0);
  }

  const std::string outPath = scratch.path("gridout.grd");
  WELLGRID_FUZZ_CHECK(profile.write(outPath.c_str()).isOk());
  GridProfile written;
  WELLGRID_FUZZ_CHECK(written.read(outPath.c_str()).isOk());
  WELLGRID_FUZZ_CHECK(written.size == profile.size);
  WELLGRID_FUZZ_CHECK(profile.size == 0 ||
                      std::memcmp(written.grids, profile.grids, sizeof(GridCoord) * profile.size) == 0);
  scratch.clear();
  return 0;
}
