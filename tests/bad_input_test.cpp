// Bad inputs of gridfit as a table: every row is a folder that a user might
// run gridfit in (a broken picture, a broken profile, a hostile record, a
// misused option), with the exit status and the stderr message that the run must give, and
// what must become of the output: a pre-existing gridout.grd keeps its bytes whenever a run fails, a run that
// completes writes the profile whole, and no run leaves a stray file behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "support/synthetic_plate.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Velmstructs::GridCoord;
using wellgrid_testing::listing;
using wellgrid_testing::putDouble;
using wellgrid_testing::putUint;
using wellgrid_testing::readFile;
using wellgrid_testing::RunResult;
using wellgrid_testing::writeFile;

// Both values reach the profile bytes through the `doubles` helper in cases(), since a record's
// corners and spot ratio are stored as raw doubles and a file can hold bit patterns that are no
// finite number.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Runs `program` with `args` in `folder`; stdout and stderr go to files
// beside the folder, so they are no part of its listing. A run that hangs
// is stopped by an alarm after two minutes (status 128 + SIGALRM).
RunResult runIn(const std::string& folder, const char* program, const std::vector<std::string>& args) {
  // Options not set here keep their defaults. A run stopped by the alarm shows as status 142 (128
  // + 14) and fails the status check of its row, so a search that never ends is reported as a
  // wrong status instead of blocking the whole test.
  wellgrid_testing::RunOptions options;
  options.timeLimit = 120;
  return wellgrid_testing::runIn(folder, program, args, options);
}

// The picture of every row: a small plate of 3 x 4 wells.
wellgrid_testing::PlateLayout plateLayout() {
  return wellgrid_testing::folderPlate();
}

// The picture goes through a file on purpose: the rows patch the encoded bytes at fixed header
// offsets, so they need what writeBmp really puts on disk. The check is an EXPECT because a gtest
// ASSERT returns without a value and can't stand in a function that returns one.
Bytes goodPicture() {
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(plateLayout(), image);
  const std::string path = std::string(WELLGRID_BINARY_DIR) + "/bad_input_picture.bmp";
  EXPECT_TRUE(image.writeBmp(path.c_str()).isOk());
  return readFile(path.c_str());
}

// A profile of one record that fits the picture.
Bytes goodProfile() {
  // init(1) comes first so that grids[0] exists when the record is assigned. The bytes read back
  // are 68 long: a 4-byte count and one record of 64 bytes.
  Velmstructs::GridProfile profile;
  profile.init(1);
  profile.grids[0] = wellgrid_testing::truthRecord(plateLayout());
  const std::string path = std::string(WELLGRID_BINARY_DIR) + "/bad_input_profile.grd";
  EXPECT_TRUE(profile.write(path.c_str()).isOk());
  return readFile(path.c_str());
}

// Offsets of the record fields in a one-record profile file.
enum Field : std::size_t {
  // The record starts at 4, behind the count. Six doubles fill bytes 4 to 51, two 4-byte integers
  // follow at 52 and 56, and the last double takes 60 to 67. The enum is unscoped so that a Field
  // can be passed directly as a byte offset.
  kOriginX = 4,
  kOriginY = 12,
  kRowCornerX = 20,
  kRowCornerY = 28,
  kColCornerX = 36,
  kColCornerY = 44,
  kRows = 52,
  kCols = 56,
  kSpotRatio = 60
};

// The value steers both ends of a row: the test puts an old gridout.grd in the folder unless it is
// kNone, and afterwards picks the check of that file by it. kNone is also used for a failing run,
// so it says nothing about the exit status.
enum class Output {
  kUntouched,      // the run fails: gridout.grd keeps its old bytes
  kRecordsAsRead,  // the run completes: gridout.grd holds the records exactly as read
  kNone            // no file at all is read or written (the folder starts empty)
};

// The message also fixes what else stderr must hold: an empty one demands that stderr be
// completely empty, while a message together with status 0 demands the warning that names grid 0.
// A new row for a completing run with any other message would fail that check.
struct Case {
  const char* name;
  std::function<void(Bytes& profile, Bytes& picture)> spoil;  // may clear a file to remove it
  std::vector<std::string> args;
  int status;
  const char* message;  // substring of stderr ("" for a clean stderr)
  Output output;
};

// Markers for "this file is absent".
void removeFile(Bytes& b) {
  // An empty vector can't mean "absent", because an empty file is a case of its own ("picture
  // empty", "profile empty"). Six bytes that no other row produces serve as the marker.
  b.assign({'*', 'n', 'o', 'n', 'e', '*'});
}
// The whole content is compared, so a file that merely begins with the marker would still be
// written.
bool absent(const Bytes& b) {
  return b == Bytes{'*', 'n', 'o', 'n', 'e', '*'};
}

// Builds the table anew on each call. The helpers below turn a short description of the damage
// into the two-argument spoil function, and they capture by value because the functions outlive
// the call that made them.
std::vector<Case> cases() {
  auto picture = [](std::function<void(Bytes&)> f) { return [f](Bytes&, Bytes& p) { f(p); }; };
  auto profile = [](std::function<void(Bytes&)> f) { return [f](Bytes& g, Bytes&) { f(g); }; };
  // Overwrites one BMP header field in place and leaves the file length alone. The offsets used
  // are 10 for the pixel data offset, 14 for the information header's size, 18 width, 22 height,
  // 26 planes, 28 bit count and 30 compression; planes and bit count are 2 bytes wide, the others
  // 4.
  auto header = [picture](std::size_t at, std::uint32_t v, int bytes) {
    return picture([=](Bytes& p) { putUint(p, at, v, bytes); });
  };
  // The cast keeps the bit pattern of negative numbers: -3 is stored as 0xfffffffd and is read
  // back as -3 by a signed reader.
  auto intField = [profile](Field at, std::int32_t v) {
    return profile([=](Bytes& g) { putUint(g, at, static_cast<std::uint32_t>(v), 4); });
  };
  // One value goes into every listed field, so equal corners or six infinities need a single row.
  auto doubles = [profile](std::vector<Field> at, double v) {
    return profile([=](Bytes& g) {
      for (Field f : at) putDouble(g, f, v);
    });
  };
  // All six corner coordinates. Setting them to one value such as 0.5 collapses the grid to a
  // point, which is how the row "corners all equal" puts the column corner on the origin.
  const std::vector<Field> corners = {kOriginX, kOriginY, kRowCornerX, kRowCornerY, kColCornerX, kColCornerY};
  const std::vector<std::string> none;
  const std::vector<std::string> skip = {"-q"};
  using O = Output;
  // Rows don't depend on each other, as each gets its own folder and fresh copies. Rows that break
  // several rules at once pin the order of the checks: a record of zero bytes has 0 rows as well
  // as 0 columns, and the columns must be named. In the 0xff record the doubles are not numbers
  // either, yet the message is again about columns.
  return {
      // The control: a sound folder, searched and skipped.
      {"sound folder, skipped", [](Bytes&, Bytes&) {}, skip, 0, "", O::kRecordsAsRead},
      {"top-down picture (negative height)", header(22, static_cast<std::uint32_t>(-36), 4), skip, 0, "",
       O::kRecordsAsRead},

      // Pictures.
      {"picture missing", picture(removeFile), none, 1, "gridfit: ./tmp.bmp: cannot open: No such file",
       O::kUntouched},
      {"picture empty", picture([](Bytes& p) { p.clear(); }), none, 1, "gridfit: ./tmp.bmp: empty file",
       O::kUntouched},
      {"picture header cut at 30 bytes", picture([](Bytes& p) { p.resize(30); }), none, 1,
       "./tmp.bmp: shorter than the 54-byte BMP header", O::kUntouched},
      {"picture of 2 bytes", picture([](Bytes& p) { p.resize(2); }), none, 1,
       "shorter than the 54-byte BMP header", O::kUntouched},
      {"picture rows cut short", picture([](Bytes& p) { p.resize(p.size() / 2); }), none, 1,
       "./tmp.bmp: truncated: the header needs", O::kUntouched},
      {"picture last row one byte short", picture([](Bytes& p) { p.resize(p.size() - 1); }), none, 1,
       "truncated", O::kUntouched},
      {"wrong magic", picture([](Bytes& p) { p[1] = 'N'; }), none, 1, "./tmp.bmp: not a BMP file",
       O::kUntouched},
      {"a PNG file", picture([](Bytes& p) {
         // These 8 bytes are also shorter than a BMP header, but the message must be about the
         // file type, so the first two bytes are judged before the length. The 2-byte picture
         // above keeps its valid magic and therefore gets the length message.
         p.assign({0x89, 'P', 'N', 'G', 13, 10, 26, 10});
       }),
       none, 1, "not a BMP file", O::kUntouched},
      {"bit count 1", header(28, 1, 2), none, 1, "./tmp.bmp: bit count 1; only 24-bit BMPs are read",
       O::kUntouched},
      {"bit count 8", header(28, 8, 2), none, 1, "bit count 8;", O::kUntouched},
      {"bit count 16", header(28, 16, 2), none, 1, "bit count 16;", O::kUntouched},
      {"bit count 32", header(28, 32, 2), none, 1, "bit count 32;", O::kUntouched},
      {"compression set (run length)", header(30, 1, 4), none, 1,
       "./tmp.bmp: compression 1; only uncompressed", O::kUntouched},
      {"compression set (bit fields)", header(30, 3, 4), none, 1, "compression 3;", O::kUntouched},
      {"planes 0", header(26, 0, 2), none, 1, "./tmp.bmp: planes 0; a BMP has 1", O::kUntouched},
      {"planes 2", header(26, 2, 2), none, 1, "planes 2; a BMP has 1", O::kUntouched},
      {"old 12-byte information header", header(14, 12, 4), none, 1, "information header of 12 bytes",
       O::kUntouched},
      {"width 0", header(18, 0, 4), none, 1, "./tmp.bmp: width 0; must be above 0", O::kUntouched},
      {"width negative", header(18, static_cast<std::uint32_t>(-44), 4), none, 1,
       "width -44; must be above 0", O::kUntouched},
      {"height 0", header(22, 0, 4), none, 1, "./tmp.bmp: height 0 is not a picture height", O::kUntouched},
      {"height -2^31", header(22, 0x80000000u, 4), none, 1, "height -2147483648 is not a picture height",
       O::kUntouched},
      {"width 2^31 - 1", header(18, 0x7fffffffu, 4), none, 1, "2147483647 x 36 pixels is too large",
       O::kUntouched},
      {"height 2^31 - 1", header(22, 0x7fffffffu, 4), none, 1, "44 x 2147483647 pixels is too large",
       O::kUntouched},
      // Width times height times 3 once overflowed 64 bits in the size check.
      {"width and height near 2^31", picture([](Bytes& p) {
         // The height is negative as a signed number: 0xa5fffffc is -1509949444, which the message
         // shows without its sign. Width times height is about 3.09e18 and still fits a signed
         // 64-bit integer; times 3 it is about 9.27e18, just above the limit of about 9.22e18.
         putUint(p, 18, 0x7a000005u, 4);
         putUint(p, 22, 0xa5fffffcu, 4);
       }),
       none, 1, "2046820357 x 1509949444 pixels is too large", O::kUntouched},
      {"huge picture that the file cannot hold", picture([](Bytes& p) {
         // This size is accepted as such and fails only against the file's length: 20000 * 3 =
         // 60000 bytes a row, a multiple of 4 and so without padding, times 20000 rows, plus 54
         // bytes of header, gives 1200000054.
         putUint(p, 18, 20000, 4);
         putUint(p, 22, 20000, 4);
       }),
       none, 1, "truncated: the header needs 1200000054 bytes, the file has", O::kUntouched},
      {"pixel offset past the end", header(10, 1000000, 4), none, 1, "truncated: the header needs",
       O::kUntouched},
      {"pixel offset 2^32 - 1", header(10, 0xffffffffu, 4), none, 1, "truncated: the header needs",
       O::kUntouched},
      {"pixel offset inside the header", header(10, 20, 4), none, 1,
       "pixel data offset 20 lies inside the header", O::kUntouched},

      // Profiles.
      {"profile missing", profile(removeFile), none, 1, "gridfit: ./grid.grd: cannot open: No such file",
       O::kUntouched},
      {"profile empty", profile([](Bytes& g) { g.clear(); }), none, 1,
       "./grid.grd: shorter than the 4-byte record count", O::kUntouched},
      {"profile of 3 bytes", profile([](Bytes& g) { g.resize(3); }), none, 1,
       "shorter than the 4-byte record count", O::kUntouched},
      {"negative count", profile([](Bytes& g) { putUint(g, 0, static_cast<std::uint32_t>(-1), 4); }), none, 1,
       "./grid.grd: negative record count -1", O::kUntouched},
      {"count -2^31", profile([](Bytes& g) { putUint(g, 0, 0x80000000u, 4); }), none, 1,
       "negative record count -2147483648", O::kUntouched},
      {"count a million, one record", profile([](Bytes& g) { putUint(g, 0, 1000000, 4); }), none, 1,
       "./grid.grd: count says 1000000 records (64000004 bytes) but the file has 68 bytes", O::kUntouched},
      {"count 2^31 - 1", profile([](Bytes& g) { putUint(g, 0, 0x7fffffffu, 4); }), none, 1,
       "count says 2147483647 records", O::kUntouched},
      {"record cut short", profile([](Bytes& g) { g.resize(40); }), none, 1,
       "count says 1 records (68 bytes)", O::kUntouched},
      {"count 0", profile([](Bytes& g) {
         // A profile without records is valid: the run has nothing to search, and the output must
         // be the same 4 bytes.
         g.assign({0, 0, 0, 0});
       }),
       none, 0, "", O::kRecordsAsRead},

      // Records that cannot be searched: a warning, exit 0, the record as read.
      {"rows 0", intField(kRows, 0), none, 0, "has 0 rows; the search needs at least 1", O::kRecordsAsRead},
      {"rows negative", intField(kRows, -3), none, 0, "has -3 rows", O::kRecordsAsRead},
      {"rows huge", intField(kRows, INT_MAX), none, 0,
       "has more wells (8589934588) than the picture has pixels", O::kRecordsAsRead},
      {"cols 0", intField(kCols, 0), none, 0, "has 0 columns; the search needs at least 2",
       O::kRecordsAsRead},
      {"cols 1", intField(kCols, 1), none, 0, "has 1 columns", O::kRecordsAsRead},
      {"cols negative", intField(kCols, INT_MIN), none, 0, "has -2147483648 columns", O::kRecordsAsRead},
      {"cols huge", intField(kCols, INT_MAX), none, 0, "than the picture has pixels", O::kRecordsAsRead},
      {"rows and cols huge", profile([](Bytes& g) {
         // The well count must be formed in 64 bits: 2147483647 squared is 4611686014132420609.
         // With only the rows huge, 4 columns already give 8589934588, which is beyond 32 bits.
         putUint(g, kRows, INT_MAX, 4);
         putUint(g, kCols, INT_MAX, 4);
       }),
       none, 0, "has more wells (4611686014132420609)", O::kRecordsAsRead},
      {"spot ratio 0", doubles({kSpotRatio}, 0), none, 0, "spot ratio 0.000000 lies outside (0, 1]",
       O::kRecordsAsRead},
      // As many wells as the picture has pixels: every pass of the search
      // costs every well, while no well can be told from its neighbour.
      {"a well for every pixel", profile([](Bytes& g) {
         // 36 * 44 = 1584 wells equal the picture's pixels, so the check for more wells than
         // pixels lets the record pass and the disc size has to stop it. The corners (0, 0), (0,
         // 1) and (1, 0) stretch the grid over the full picture, about one pixel from well to
         // well.
         putUint(g, kRows, 36, 4);
         putUint(g, kCols, 44, 4);
         for (Field f : {kOriginX, kOriginY, kRowCornerX, kColCornerY}) putDouble(g, f, 0);
         putDouble(g, kRowCornerY, 1);
         putDouble(g, kColCornerX, 1);
       }),
       none, 0, "gives discs under one pixel in radius", O::kRecordsAsRead},
      {"spot ratio 2", doubles({kSpotRatio}, 2), none, 0, "spot ratio 2.000000 lies outside",
       O::kRecordsAsRead},
      {"spot ratio not a number", doubles({kSpotRatio}, kNan), none, 0, "spot ratio nan lies outside",
       O::kRecordsAsRead},
      {"spot ratio negative", doubles({kSpotRatio}, -0.5), none, 0, "spot ratio -0.500000",
       O::kRecordsAsRead},
      {"corners infinite", doubles(corners, kInf), none, 0, "origin or column corner is not a finite number",
       O::kRecordsAsRead},
      {"corners minus infinity", doubles(corners, -kInf), none, 0, "is not a finite number",
       O::kRecordsAsRead},
      {"corners not a number", doubles(corners, kNan), none, 0, "is not a finite number", O::kRecordsAsRead},
      {"origin alone not a number", doubles({kOriginY}, kNan), none, 0, "is not a finite number",
       O::kRecordsAsRead},
      {"corners all equal", doubles(corners, 0.5), none, 0, "column corner lies on the origin",
       O::kRecordsAsRead},
      {"a record of zero bytes", profile([](Bytes& g) { std::fill(g.begin() + 4, g.end(), 0); }), none, 0,
       "has 0 columns", O::kRecordsAsRead},
      {"a record of 0xff bytes", profile([](Bytes& g) { std::fill(g.begin() + 4, g.end(), 0xff); }), none, 0,
       "has -1 columns", O::kRecordsAsRead},

      // Options.
      {"unknown option", [](Bytes&, Bytes&) {}, {"-x"}, 2, "gridfit: unknown option '-x'", O::kUntouched},
      {"a lone dash", [](Bytes&, Bytes&) {}, {"-"}, 2, "unknown option '-'", O::kUntouched},
      {"-g without a value",
       [](Bytes&, Bytes&) {},
       {"-g"},
       2,
       "gridfit: -g needs a grid index",
       O::kUntouched},
      {"-q then -g without a value",
       [](Bytes&, Bytes&) {},
       {"-q", "-g"},
       2,
       "-g needs a grid index",
       O::kUntouched},
      {"-g index = size",
       [](Bytes&, Bytes&) {},
       {"-g", "1"},
       2,
       "gridfit: -g 1 names no grid: ./grid.grd holds 1",
       O::kUntouched},
      {"-g index far past the size",
       [](Bytes&, Bytes&) {},
       {"-g", "2000000000", "-q"},
       2,
       "names no grid",
       O::kUntouched},
      {"-g on an empty profile",
       profile([](Bytes& g) {
         // With no records even index 0 is out of range. The same profile without -g ends with
         // status 0, so the error here comes from the option alone.
         g.assign({0, 0, 0, 0});
       }),
       {"-g", "0"},
       2,
       "-g 0 names no grid",
       O::kUntouched},
      {"-h in an empty folder",
       [](Bytes& g, Bytes& p) {
         // Both inputs are missing, so the help must come before any attempt to open them;
         // otherwise the run would end with the "cannot open" error and status 1.
         removeFile(g);
         removeFile(p);
       },
       {"-h"},
       0,
       "",
       O::kNone},
      {"--help in an empty folder",
       [](Bytes& g, Bytes& p) {
         // The long spelling has to behave exactly as -h does.
         removeFile(g);
         removeFile(p);
       },
       {"--help"},
       0,
       "",
       O::kNone},
      // One record two hundred times: each would cost a full search.
      {"a record repeated 200 times", profile([](Bytes& g) {
         // The record, bytes 4 to 67, is copied out before resize(4) drops it. The result is 4 +
         // 200 * 64 = 12804 bytes with a count that matches, so the refusal is due to the work
         // asked for and not to a malformed file.
         const Bytes record(g.begin() + 4, g.begin() + 68);
         g.resize(4);
         putUint(g, 0, 200, 4);
         for (int i = 0; i < 200; ++i) g.insert(g.end(), record.begin(), record.end());
       }),
       none, 1, "gridfit: ./grid.grd: holds 200 grids that together cover the picture", O::kUntouched},
      {"a record repeated 200 times, skipped", profile([](Bytes& g) {
         // The same file with -q must go through: without a search there is no cost to refuse, and
         // all 12804 bytes have to appear in the output.
         const Bytes record(g.begin() + 4, g.begin() + 68);
         g.resize(4);
         putUint(g, 0, 200, 4);
         for (int i = 0; i < 200; ++i) g.insert(g.end(), record.begin(), record.end());
       }),
       skip, 0, "", O::kRecordsAsRead},
      {"-x in an empty folder",
       [](Bytes& g, Bytes& p) {
         // A misused option is reported even though the inputs are missing too, so options are
         // checked before files are opened. The folder must still be empty afterwards.
         removeFile(g);
         removeFile(p);
       },
       {"-x"},
       2,
       "unknown option",
       O::kNone},
  };
}

// Each row is prepared, run and judged in its own folder. Preparation uses ASSERT, since a row
// without its files would prove nothing, while the checks use EXPECT so that one wrong row doesn't
// hide the rest.
TEST(BadInput, GridfitGivesTheExpectedStatusMessageAndOutput) {
  const Bytes picture = goodPicture();
  const Bytes profile = goodProfile();
  // Not a valid profile, so it can't be mistaken for output of the run. Completing rows start with
  // it as well and thus show that an existing file gets replaced.
  const Bytes previous = {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's', '\n'};
  const std::string root = std::string(WELLGRID_BINARY_DIR) + "/bad_input";
  // The root must be empty, because mkdir below fails on a case folder left by an earlier run.
  ASSERT_TRUE(wellgrid_testing::freshFolder(root));
  int index = 0;
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    // Folders are numbered in table order, from case0, since the row names hold spaces and other
    // awkward characters. The trace above links a failure to its row name.
    const std::string folder = root + "/case" + std::to_string(index++);
    ASSERT_EQ(0, mkdir(folder.c_str(), 0755));
    // Copies, so that the damage done by one row doesn't reach the next.
    Bytes g = profile, p = picture;
    c.spoil(g, p);
    // Collects the files put in before the run. The same set must be there afterwards: gridfit may
    // rewrite gridout.grd but neither add nor remove a name.
    std::set<std::string> expected;
    if (!absent(g)) {
      ASSERT_TRUE(writeFile((folder + "/grid.grd").c_str(), g));
      expected.insert("grid.grd");
    }
    if (!absent(p)) {
      ASSERT_TRUE(writeFile((folder + "/tmp.bmp").c_str(), p));
      expected.insert("tmp.bmp");
    }
    // Left out for kNone, where gridout.grd appearing at all would be a failure.
    if (c.output != Output::kNone) {
      ASSERT_TRUE(writeFile((folder + "/gridout.grd").c_str(), previous));
      expected.insert("gridout.grd");
    }

    const RunResult run = runIn(folder, WELLGRID_GRIDFIT, c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (*c.message) {
      EXPECT_NE(run.err.find(c.message), std::string::npos) << "stderr: " << run.err;
      // rfind with position 0 tests for a prefix: stderr must begin with the program's name, even
      // where the row's message is only a part from the middle of the line.
      EXPECT_EQ(run.err.rfind("gridfit: ", 0), 0u) << run.err;
      // A run that completes despite the record says which one it left alone.
      if (c.status == 0) {
        // The index is 0 because each completing row with a message has a profile of one record.
        EXPECT_NE(run.err.find("gridfit: warning: grid 0 left as it was: "), std::string::npos) << run.err;
      }
    } else {
      EXPECT_EQ(run.err, "");
    }
    // Catches a temporary file that stays behind after success or failure, and an input that the
    // run deleted.
    EXPECT_EQ(listing(folder), expected);
    if (c.output == Output::kUntouched) {
      EXPECT_EQ(readFile((folder + "/gridout.grd").c_str()), previous);
    } else if (c.output == Output::kRecordsAsRead) {
      // The count is taken from the spoiled bytes by memcpy, which needs no alignment. Rows of
      // this kind must keep a count that their bytes really cover, or the range below would run
      // past the end of g.
      std::int32_t count;
      std::memcpy(&count, g.data(), 4);
      // Compared byte for byte, so even values that are not numbers have to survive unchanged;
      // comparing them as doubles would fail, as NaN never equals itself. For one record the
      // length is 4 + 64 = 68.
      EXPECT_EQ(readFile((folder + "/gridout.grd").c_str()), Bytes(g.begin(), g.begin() + 4 + 64 * count));
    }
    if (c.status != 0) {
      EXPECT_EQ(run.out, "");
    }
    // Only the two help rows meet both conditions; the row with -x in an empty folder has status 2
    // and must leave stdout empty instead.
    if (c.output == Output::kNone && c.status == 0) {
      EXPECT_NE(run.out.find("usage: gridfit"), std::string::npos);
    }
  }
}

// The toolbox's bad inputs are rows of the command-line table, tests/cli/cases.txt.

}  // namespace
