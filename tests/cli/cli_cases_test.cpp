// The programs' command-line cases as a table: tests/cli/cases.txt holds
// one row per run,
//   PROGRAM ARGUMENTS | STATUS | STDERR PREFIX | FILES LEFT [| STDOUT HOLDS]
// and this runner plays every row in a folder of its own, filled with the
// same fixture files (good and spoiled pictures and profiles, outputs of an
// earlier run), and checks
// - the exit status;
// - stderr: empty when the prefix column is empty, else it starts with the
//   prefix; a failing wellgrid run says so on exactly one line, gridfit's
//   misuse follows its reason with the usage;
// - stdout: empty on misuse (status 2); holds the last column when given;
// - the folder: every fixture file keeps its bytes and the run adds exactly
//   the files named in FILES LEFT (NAME, or NAME=FIXTURE when the new file
//   must equal a fixture file byte for byte); no temporary file, no stray.
// PROGRAM is gridfit or wellgrid; arguments are words separated by spaces.
// A row that starts with [autofit] or [measure] is played only when the
// toolbox is built with that library (the automatic fitter, the per-well
// measurement); the toolbox says otherwise that it was built without it.
// Lines that start with '#' and empty lines are skipped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/picture_fixtures.h"
#include "support/synthetic_plate.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

#ifdef WELLGRID_TOOLBOX

namespace {

using Bytes = std::vector<unsigned char>;
using Files = std::map<std::string, Bytes>;
using wellgrid_testing::putDouble;
using wellgrid_testing::putUint;
using wellgrid_testing::readFile;

struct Row {
  int line = 0;
  std::string text;  // the row as written, for the failure message
  std::string program;
  std::vector<std::string> args;
  int status = 0;
  std::string stderrPrefix;
  std::map<std::string, std::string> left;  // new file -> fixture it must equal ("" for any bytes)
  std::string stdoutHolds;
  std::string needs;  // the library the row needs, or ""
};

// The optional libraries this toolbox was built with.
bool built(const std::string& library) {
#ifdef WELLGRID_HAVE_AUTOFIT
  if (library == "autofit") return true;
#endif
#ifdef WELLGRID_HAVE_MEASURE
  if (library == "measure") return true;
#endif
  return library.empty();
}

std::string trimmed(const std::string& s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

std::vector<Row> readRows(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << path << ": cannot open";
  std::vector<Row> rows;
  std::string text;
  for (int line = 1; std::getline(in, text); ++line) {
    if (trimmed(text).empty() || trimmed(text)[0] == '#') continue;
    std::vector<std::string> columns;
    std::stringstream cells(text);
    for (std::string cell; std::getline(cells, cell, '|');) columns.push_back(trimmed(cell));
    if (!text.empty() && text.back() == '|') columns.push_back("");
    if (columns.size() < 4 || columns.size() > 5) {
      ADD_FAILURE() << path << ":" << line << ": expected 4 or 5 columns: " << text;
      continue;
    }
    Row row;
    row.line = line;
    row.text = text;
    std::vector<std::string> words = wellgrid_testing::splitWords(columns[0]);
    if (!words.empty() && words.front().size() > 2 && words.front().front() == '[' &&
        words.front().back() == ']') {
      row.needs = words.front().substr(1, words.front().size() - 2);
      words.erase(words.begin());
    }
    if (words.empty()) {
      ADD_FAILURE() << path << ":" << line << ": no program: " << text;
      continue;
    }
    row.program = words.front();
    row.args.assign(words.begin() + 1, words.end());
    row.status = std::stoi(columns[1]);
    row.stderrPrefix = columns[2];
    for (const std::string& name : wellgrid_testing::splitWords(columns[3])) {
      const std::size_t eq = name.find('=');
      row.left[name.substr(0, eq)] = eq == std::string::npos ? "" : name.substr(eq + 1);
    }
    if (columns.size() == 5) row.stdoutHolds = columns[4];
    rows.push_back(row);
  }
  return rows;
}

Bytes bmpOf(const Velmstructs::Image& image, const std::string& scratch) {
  EXPECT_TRUE(image.writeBmp(scratch.c_str()).isOk());
  return readFile(scratch.c_str());
}

Bytes profileOf(const std::vector<Velmstructs::GridCoord>& grids, const std::string& scratch) {
  Velmstructs::GridProfile profile;
  profile.init(static_cast<int>(grids.size()));
  for (std::size_t i = 0; i < grids.size(); ++i) profile.grids[i] = grids[i];
  EXPECT_TRUE(profile.write(scratch.c_str()).isOk());
  return readFile(scratch.c_str());
}

// Offsets of the record fields in a one-record profile file.
enum Field : std::size_t { kOriginX = 4, kColCornerY = 44, kRows = 52, kCols = 56 };

// Headers that claim a picture of side x side pixels with next to no data,
// as a decompression bomb does: a PNG signature and IHDR chunk, a classic
// TIFF directory of one grey strip.
std::uint32_t crc32Of(const unsigned char* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void putBigEndian(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}

Bytes pngClaiming(std::uint32_t side) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  putBigEndian(b, side);
  putBigEndian(b, side);
  for (unsigned char v : {8, 2, 0, 0, 0}) b.push_back(v);
  putBigEndian(b, crc32Of(b.data() + 12, 17));
  for (const char* chunk : {"IDAT", "IEND"}) {  // empty: the header is read up to the data
    putBigEndian(b, 0);
    b.insert(b.end(), chunk, chunk + 4);
    putBigEndian(b, crc32Of(b.data() + b.size() - 4, 4));
  }
  return b;
}

Bytes tiffClaiming(std::uint32_t side) {
  // tag, type (3 SHORT, 4 LONG), value; the one strip at offset 8 + 2 + 9 * 12 + 4.
  const std::uint32_t entries[][3] = {{256, 4, side}, {257, 4, side}, {258, 3, 8},
                                      {259, 3, 1},    {262, 3, 1},    {273, 4, 122},
                                      {277, 3, 1},    {278, 4, side}, {279, 4, 16}};
  Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0, 9, 0};
  for (const auto& e : entries) {
    for (std::uint32_t v : {e[0], e[1]}) {
      b.push_back(static_cast<unsigned char>(v));
      b.push_back(static_cast<unsigned char>(v >> 8));
    }
    for (std::uint32_t v : {1u, e[2]})
      for (int s = 0; s < 32; s += 8) b.push_back(static_cast<unsigned char>(v >> s));
  }
  b.resize(b.size() + 4 + 16, 0);  // no next directory; the strip
  return b;
}

// A JPEG with the size in its frame header changed to side x side.
Bytes jpegClaiming(Bytes jpeg, std::uint32_t side) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = jpeg[i + 7] = static_cast<unsigned char>(side >> 8);
      jpeg[i + 6] = jpeg[i + 8] = static_cast<unsigned char>(side);
      break;
    }
  return jpeg;
}

// The fixture of every row. tmp.bmp and grid.grd (a 3 x 4 plate of 44 x 36
// pixels and its record) are also what gridfit reads.
Files fixture(const std::string& scratch) {
  Files files;
  Velmstructs::Image tiny;
  wellgrid_testing::drawPlate(wellgrid_testing::folderPlate(), tiny);
  const Bytes picture = bmpOf(tiny, scratch + "/picture.bmp");
  const Bytes profile =
      profileOf({wellgrid_testing::truthRecord(wellgrid_testing::folderPlate())}, scratch + "/profile.grd");
  files["tmp.bmp"] = picture;
  files["grid.grd"] = profile;
  files["empty.bmp"] = {};
  Bytes cut = picture;
  cut.resize(cut.size() / 2);
  files["short.bmp"] = cut;
  Bytes bits = picture;
  putUint(bits, 28, 8, 2);
  files["bits8.bmp"] = bits;
  files["bad.png"] = {0x89, 'P', 'N', 'G', 13,  10,  26,  10,  'x', 'x',
                      'x',  'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  files["bad.jpg"] = {0xFF, 0xD8, 0xFF, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  files["bad.tif"] = {'I', 'I', 42, 0, 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'};
  files["text.png"] = {'h', 'e', 'l', 'l', 'o', '\n'};
  files["fake.png"] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  files["empty.grd"] = {};
  files["short.grd"] = {2, 0, 0, 0, 1, 2, 3};
  files["tiny"] = {1, 2, 3};
  Bytes negative = profile;
  putUint(negative, 0, static_cast<std::uint32_t>(-1), 4);
  files["neg.grd"] = negative;
  // The row vector is the column vector reversed: every well on one spot.
  {
    Velmstructs::GridCoord g = wellgrid_testing::truthRecord(wellgrid_testing::folderPlate());
    g.rowCornerX = g.originX - (g.colCornerX - g.originX) * g.rows / g.cols;
    g.rowCornerY = g.originY - (g.colCornerY - g.originY) * g.rows / g.cols;
    files["coincide.grd"] = profileOf({g}, scratch + "/coincide.grd");
  }
  Bytes million = profile;
  putUint(million, 0, 1000000, 4);
  files["million.grd"] = million;
  // A pitch of a thousand picture widths: labels as large as the picture
  // far off it, once drawn in time growing with the square of the pitch.
  {
    Velmstructs::GridCoord g = wellgrid_testing::truthRecord(wellgrid_testing::folderPlate());
    g.colCornerX = g.originX + 1000 * g.cols;
    g.rowCornerY = g.originY + 1000 * g.rows;
    g.colCornerY = g.originY;
    g.rowCornerX = g.originX;
    files["far.grd"] = profileOf({g}, scratch + "/far.grd");
  }
  files["piled.grd"] = profileOf(
      std::vector<Velmstructs::GridCoord>(50, wellgrid_testing::truthRecord(wellgrid_testing::folderPlate())),
      scratch + "/piled.grd");
  Bytes rows0 = profile;
  putUint(rows0, kRows, 0, 4);
  files["rows0.grd"] = rows0;
  Bytes cols1 = profile;
  putUint(cols1, kCols, 1, 4);
  files["one.grd"] = cols1;
  Bytes nan = profile;
  for (std::size_t at = kOriginX; at <= kColCornerY; at += 8)
    putDouble(nan, at, std::numeric_limits<double>::quiet_NaN());
  files["nan.grd"] = nan;
  files["out.grd"] = {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's', '\n'};
  files["out.png"] = {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's', '\n'};

  // A roomier plate in BMP and JPEG, a JPEG cut in half, and its record.
  const wellgrid_testing::PlateLayout roomy = wellgrid_testing::toolboxPlate();
  Velmstructs::Image plate;
  wellgrid_testing::drawPlate(roomy, plate);
  files["plate.bmp"] = bmpOf(plate, scratch + "/plate.bmp");
  EXPECT_TRUE(wellgrid::writeJpegFixture(plate, scratch + "/plate.jpg", 90));
  const Bytes jpeg = readFile((scratch + "/plate.jpg").c_str());
  files["plate.jpg"] = jpeg;
  files["cut.jpg"] = Bytes(jpeg.begin(), jpeg.begin() + jpeg.size() / 2);
  files["g.grd"] = profileOf({wellgrid_testing::truthRecord(roomy)}, scratch + "/g.grd");
  files["bomb.png"] = pngClaiming(5000);
  files["bomb.tif"] = tiffClaiming(5000);
  files["bomb.jpg"] = jpegClaiming(jpeg, 5000);
  return files;
}

std::string programPath(const std::string& name) {
  if (name == "gridfit") return WELLGRID_GRIDFIT;
  if (name == "wellgrid") return WELLGRID_TOOLBOX;
  return "";
}

TEST(CliCases, EveryRowGivesItsStatusMessageAndFiles) {
  const std::string root = std::string(WELLGRID_BINARY_DIR) + "/cli_cases";
  ASSERT_TRUE(wellgrid_testing::freshFolder(root));
  ASSERT_EQ(0, mkdir((root + "/scratch").c_str(), 0755));
  const Files files = fixture(root + "/scratch");
  const std::vector<Row> rows = readRows(WELLGRID_CLI_CASES);
  ASSERT_FALSE(rows.empty());
  for (const Row& row : rows) {
    SCOPED_TRACE("cases.txt:" + std::to_string(row.line) + ": " + row.text);
    if (!built(row.needs)) continue;
    const std::string program = programPath(row.program);
    ASSERT_FALSE(program.empty()) << "no program " << row.program;
    const std::string folder = root + "/row" + std::to_string(row.line);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    for (const auto& f : files)
      ASSERT_TRUE(wellgrid_testing::writeFile((folder + "/" + f.first).c_str(), f.second));

    wellgrid_testing::RunOptions options;
    options.timeLimit = 120;
    const wellgrid_testing::RunResult run = wellgrid_testing::runIn(folder, program, row.args, options);
    EXPECT_EQ(run.status, row.status) << run.err;
    if (row.stderrPrefix.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.err.rfind(row.stderrPrefix, 0), 0u) << "stderr: " << run.err;
      if (row.program == "wellgrid" && row.status != 0) {
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "stderr: " << run.err;
      }
      if (row.program == "gridfit" && row.status == 2) {
        EXPECT_NE(run.err.find("\nusage: gridfit"), std::string::npos) << "stderr: " << run.err;
      }
    }
    if (row.status == 2) {
      EXPECT_EQ(run.out, "") << "misuse is refused before any work";
    }
    if (!row.stdoutHolds.empty()) {
      EXPECT_NE(run.out.find(row.stdoutHolds), std::string::npos) << run.out;
    }

    std::set<std::string> expected;
    for (const auto& f : files) expected.insert(f.first);
    for (const auto& f : row.left) expected.insert(f.first);
    EXPECT_EQ(wellgrid_testing::listing(folder), expected);
    for (const auto& f : files) {
      if (row.left.count(f.first)) continue;
      EXPECT_EQ(readFile((folder + "/" + f.first).c_str()), f.second) << f.first << " changed";
    }
    for (const auto& f : row.left) {
      if (f.second.empty()) continue;
      ASSERT_TRUE(files.count(f.second)) << "no fixture file " << f.second;
      EXPECT_EQ(readFile((folder + "/" + f.first).c_str()), files.at(f.second)) << f.first;
    }
  }
}

}  // namespace

#else

TEST(CliCases, NeedTheToolbox) {
  GTEST_SKIP() << "built without the wellgrid toolbox: the command-line table is not run";
}

#endif
