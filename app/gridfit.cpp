// gridfit - refine the placement of every grid of a plate picture.
//
// Reads ./grid.grd and ./tmp.bmp from the current folder, builds the colour
// linearity map of the picture, refines every grid (or the one chosen with
// -g) with the randomised search, printing one progress line per accepted
// placement, and writes ./gridout.grd.
//
// Options are recognised by their first two characters; a plain word ends
// them. Misuse (an unknown option, -g without a value, a -g index that names
// no grid) prints the usage on stderr and exits 2 without writing; a file
// that cannot be read exits 1 without writing. -h or --help prints the usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "velmstructs/output.h"
#include "velmstructs/velmstructs.h"
#include "velmstructs/well_layout.h"

namespace {

const char kUsage[] =
    "usage: gridfit [-g INDEX] [-q]\n"
    "Refines the grids of ./grid.grd on the picture ./tmp.bmp and writes ./gridout.grd.\n"
    "  -g INDEX  refine only the grid at INDEX (0-based); a negative INDEX means every grid\n"
    "  -q        skip the search: write the profile back as it was read\n"
    "  -h        print this help\n";

int usageError(const char* message) {
  std::fprintf(stderr, "gridfit: %s\n%s", message, kUsage);
  return 2;
}

int run(int argc, char** argv) {
  int gridIndex = -1;
  bool skipSearch = false;
  for (int i = 1; i < argc;) {
    const char* arg = argv[i];
    if (arg[0] != '-') break;
    if (std::strcmp(arg, "--help") == 0 || arg[1] == 'h') {
      std::fputs(kUsage, stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (arg[1] == 'g') {
      if (i + 1 >= argc) return usageError("-g needs a grid index");
      gridIndex = std::atoi(argv[i + 1]);
      i += 2;
    } else if (arg[1] == 'q') {
      skipSearch = true;
      i += 1;
    } else {
      std::string message = std::string("unknown option '") + arg + "'";
      return usageError(message.c_str());
    }
  }

  // The output may not replace what the run reads, whatever links say.
  Velmstructs::noteInput("./grid.grd");
  Velmstructs::noteInput("./tmp.bmp");
  Velmstructs::GridProfile profile;
  Velmstructs::Status status = profile.read("./grid.grd");
  if (!status) {
    std::fprintf(stderr, "gridfit: ./grid.grd: %s\n", status.reason().c_str());
    return 1;
  }
  Velmstructs::Image image;
  status = image.readBmp("./tmp.bmp");
  if (!status) {
    std::fprintf(stderr, "gridfit: ./tmp.bmp: %s\n", status.reason().c_str());
    return 1;
  }
  if (gridIndex >= profile.size) {
    const std::string message = "-g " + std::to_string(gridIndex) + " names no grid: ./grid.grd holds " +
                                std::to_string(profile.size);
    return usageError(message.c_str());
  }

  // Searching every grid costs a full search each: a profile of grids piled
  // on top of each other is refused before any work (one grid chosen with
  // -g is checked on its own by the search).
  if (!skipSearch && gridIndex < 0) {
    const std::string problem =
        Velmstructs::profileLayoutProblem(profile.grids, profile.size, image.width, image.height);
    if (!problem.empty()) {
      std::fprintf(stderr, "gridfit: ./grid.grd: %s\n", problem.c_str());
      return 1;
    }
  }
  double* map = image.makecolorLinearityMap();
  if (!skipSearch) {
    // One random stream for the whole run: each grid continues the sequence
    // of the one before.
    Velmstructs::RandomStream random;
    Velmstructs::SearchOptions options;
    for (int j = 0; j < profile.size; ++j) {
      if (gridIndex >= 0 && j != gridIndex) continue;
      Velmstructs::SearchReport report =
          Velmstructs::searchGrid(image, &profile.grids[j], map, random, options);
      if (report.outcome == Velmstructs::SearchOutcome::kNotSearchable) {
        std::fprintf(stderr, "gridfit: warning: grid %d left as it was: %s\n", j, report.reason.c_str());
      } else if (report.outcome == Velmstructs::SearchOutcome::kStoppedRejected) {
        std::fprintf(stderr,
                     "gridfit: warning: grid %d: no placement near it fits inside the picture; "
                     "search stopped early\n",
                     j);
      }
    }
  }
  delete[] map;

  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "gridfit: cannot write the progress lines\n");
    return 1;
  }
  status = profile.write("./gridout.grd");
  if (!status) {
    std::fprintf(stderr, "gridfit: ./gridout.grd: %s\n", status.reason().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// What the library and the system throw (memory running out, a thread the
// system will not start) ends the run with one line, never an abort.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "gridfit: out of memory\n");
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "gridfit: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gridfit: %s\n", e.what());
  }
  return 1;
}
