// Fuzz target: the walks over the wells and gaps of a fuzzed grid record on
// a small fuzzed picture, and the per-well analyses built on them: the
// colour-axis model with its report (PCAfind, printWellReport), the whiteness
// map and the well pixel listing.
//
// Input layout: byte 0 gives the width (1 + byte % 32), byte 1 the height
// (1 + byte % 32), bytes 2..65 one 64-byte grid record as the profile file
// stores it (any bit pattern: NaN and infinite corners, zero, negative or
// huge counts), and the rest the pixel bytes, repeated to fill the picture
// (zero when there are none).
//
// Invariants: every point a walk yields lies inside the picture, at a
// distance below 1 (or not a number for a disc of radius 0), and belongs to
// a well or gap of the grid; a walk ends within rows * cols (or
// (rows + 1) * (cols + 1) gaps) times the picture's pixels; printWellReport
// refuses exactly the grids that wellGridProblem names; and no analysis
// changes the record.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "velmstructs/velmstructs.h"

using namespace Velmstructs;

namespace {

FILE* devNull() {
  static FILE* sink = std::fopen("/dev/null", "w");
  return sink;
}

// centres * pixels, saturated (the counts of a fuzzed record reach 2^31).
long long pointLimit(long long centres, int w, int h) {
  const long long pixels = static_cast<long long>(w) * h;
  if (centres <= 0) return 0;
  return centres > LLONG_MAX / pixels ? LLONG_MAX : centres * pixels;
}

void walk(GridCoord& g, int w, int h, bool gaps) {
  ScopeCursor cursor;
  int point[2];
  double distance;
  if (gaps)
    g.initOffScope(cursor.data(), w, h);
  else
    g.initScope(cursor.data(), w, h);
  const long long centres =
      gaps ? (static_cast<long long>(g.rows) + 1) * (g.cols + 1LL) : static_cast<long long>(g.rows) * g.cols;
  const long long limit = pointLimit(centres, w, h);
  long long yielded = 0;
  for (;;) {
    const bool more =
        gaps ? g.getNextOffPt(cursor.data(), point, &distance) : g.getNextPt(cursor.data(), point, &distance);
    if (!more) break;
    WELLGRID_FUZZ_CHECK(++yielded <= limit);
    WELLGRID_FUZZ_CHECK(point[0] >= 0 && point[0] < w && point[1] >= 0 && point[1] < h);
    WELLGRID_FUZZ_CHECK(!(distance >= 1) && !(distance < 0));
    WELLGRID_FUZZ_CHECK(cursor.col() >= 0 && cursor.col() <= (gaps ? g.cols : g.cols - 1LL));
    WELLGRID_FUZZ_CHECK(cursor.row() >= 0 && cursor.row() <= (gaps ? g.rows : g.rows - 1LL));
  }
}

}  // namespace

// The analyses print on stdout ("Alive!", the whiteness map, the pixel
// listing): send it away rather than into the fuzzer's log.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) std::perror("/dev/null");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 + sizeof(GridCoord)) return 0;
  const int w = 1 + data[0] % 32, h = 1 + data[1] % 32;
  GridCoord g;
  std::memcpy(&g, data + 2, sizeof g);  // the file's little-endian layout is this machine's
  // Known and reported: a spot ratio far below 0 widens every disc beyond
  // the pitch (radius pitch * (1 - ratio / 2) / 2), up to the whole picture,
  // so the analyses cost wells x pixels per walk; wellGridProblem accepts
  // such a record. Skipped here so that the fuzzer looks for other faults.
  if (g.spotRatio < -2) return 0;
  const GridCoord before = g;
  const std::size_t bytes = static_cast<std::size_t>(w) * h * 3;
  unsigned char* pixels = new unsigned char[bytes]();
  const std::size_t rest = size - 2 - sizeof g;
  for (std::size_t i = 0; rest > 0 && i < bytes; ++i) pixels[i] = data[2 + sizeof g + i % rest];
  Image image;
  image.adopt(w, h, pixels);

  walk(g, w, h, false);
  walk(g, w, h, true);

  // A cursor started for one grid given to another must end, not wander.
  {
    GridCoord other = g;
    other.rows = other.rows > 1 ? other.rows / 2 : other.rows;
    other.cols = other.cols > 1 ? other.cols / 2 : other.cols;
    ScopeCursor cursor;
    int point[2];
    double distance;
    g.initOffScope(cursor.data(), w, h);
    long long steps = 0;
    const long long limit = pointLimit((static_cast<long long>(g.rows) + 1) * (g.cols + 1LL), w, h);
    while (other.getNextPt(cursor.data(), point, &distance)) {
      WELLGRID_FUZZ_CHECK(++steps <= limit);
      WELLGRID_FUZZ_CHECK(point[0] >= 0 && point[0] < w && point[1] >= 0 && point[1] < h);
    }
  }

  const std::string problem = wellGridProblem(g, w, h);
  const Status reported = image.printWellReport(devNull(), "fuzz\t", g);
  WELLGRID_FUZZ_CHECK(reported.isOk() == problem.empty());
  image.PCAfind(devNull(), "fuzz\t", &g);
  WELLGRID_FUZZ_CHECK(std::memcmp(&g, &before, sizeof g) == 0);

  image.outdist(&g);
  double centre[2] = {g.originX * w, g.originY * h};
  (void)image.computeWhiteness(centre, g.spotRatio * 4);
  image.outputGridWhiteness(&g, nullptr);
  WELLGRID_FUZZ_CHECK(std::memcmp(&g, &before, sizeof g) == 0);
  return 0;
}
