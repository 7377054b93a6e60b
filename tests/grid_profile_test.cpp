// The grid profile file: byte layout, round trips, the listing, bad files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/synthetic_plate.h"
#include "support/test_output.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::GridProfile;
using wellgrid_testing::readFile;
using wellgrid_testing::writeFile;

// The name is appended to a prefix, not put in a folder of its own, and nothing is cleared first.
// Each test uses its own file names, so tests do not overwrite each other's files.
std::string scratch(const std::string& name) {
  return std::string(WELLGRID_BINARY_DIR) + "/profile_" + name;
}

// Shifting takes the lowest byte first whatever the byte order of the host: 12 becomes 0c 00 00
// 00.
void putU32(std::vector<unsigned char>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// The bits are copied into an integer so that they can be shifted like the counts: 0.5 becomes six
// zero bytes, then e0 3f.
void putF64(std::vector<unsigned char>& b, double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, 8);
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<unsigned char>(u >> (8 * i)));
}

// The count in the header and the number of records written are separate, so a test can make them
// disagree. A record takes 6 * 8 + 2 * 4 + 8 = 64 bytes, so two records make a file of 4 + 128 =
// 132. Values grow by 1 from record to record.
std::vector<unsigned char> profileBytes(int count, int records) {
  std::vector<unsigned char> b;
  putU32(b, static_cast<std::uint32_t>(count));
  for (int i = 0; i < records; ++i) {
    for (int f = 0; f < 6; ++f) putF64(b, 0.1 * (f + 1) + i);
    putU32(b, 8 + i);
    putU32(b, 12 + i);
    putF64(b, 0.5);
  }
  return b;
}

std::string captureShow(GridProfile& profile) {
  return wellgrid_testing::captureStdout([&] { profile.show(); });
}

TEST(GridProfile, LoadReadsEveryFieldLittleEndian) {
  const std::string path = scratch("fields.grd");
  ASSERT_TRUE(writeFile(path.c_str(), profileBytes(2, 2)));
  GridProfile profile;
  profile.load(path.c_str());
  ASSERT_EQ(profile.size, 2);
  // The second record is checked, so a wrong record length shows up as well as a wrong field
  // order.
  const Velmstructs::GridCoord& g = profile.grids[1];
  EXPECT_EQ(g.originX, 0.1 + 1);
  EXPECT_EQ(g.originY, 0.2 + 1);
  // The sums repeat those of profileBytes() because the comparison is exact, and 0.1 * 3 is not
  // the same double as 0.3.
  EXPECT_EQ(g.rowCornerX, 0.1 * 3 + 1);
  EXPECT_EQ(g.colCornerY, 0.1 * 6 + 1);
  EXPECT_EQ(g.rows, 9);
  EXPECT_EQ(g.cols, 13);
  EXPECT_EQ(g.spotRatio, 0.5);
}

TEST(GridProfile, SaveAfterLoadReproducesTheRecordsAndDropsTrailingBytes) {
  const std::string in = scratch("trailing.grd"), out = scratch("trailing_out.grd");
  std::vector<unsigned char> bytes = profileBytes(3, 3);
  // Copied before the extra bytes go in: the input has 201 bytes, but the count of 3 covers only
  // the first 196.
  const std::vector<unsigned char> expected = bytes;
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5});
  ASSERT_TRUE(writeFile(in.c_str(), bytes));
  GridProfile profile;
  profile.load(in.c_str());
  profile.save(out.c_str());
  EXPECT_EQ(readFile(out.c_str()), expected);
}

// A count of zero is a valid file, unlike a file with no bytes at all, which read() refuses.
TEST(GridProfile, ZeroCountGivesAnEmptyProfileAndAFourByteFile) {
  const std::string in = scratch("zero.grd"), out = scratch("zero_out.grd");
  ASSERT_TRUE(writeFile(in.c_str(), profileBytes(0, 0)));
  GridProfile profile;
  ASSERT_TRUE(profile.read(in.c_str()));
  EXPECT_EQ(profile.size, 0);
  ASSERT_TRUE(profile.write(out.c_str()));
  EXPECT_EQ(readFile(out.c_str()), std::vector<unsigned char>({0, 0, 0, 0}));
}

// Only the three points are listed; rows, columns and spot ratio do not appear. The 1e-7 rounds to
// 0.000000.
TEST(GridProfile, ShowPrintsSixDecimalsWithoutSpaces) {
  GridProfile profile;
  profile.init(2);
  profile.grids[0] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 8, 12, 0.5};
  profile.grids[1] = {1, -2.5, 0, 0, 1e-7, 3, 1, 2, 0.5};
  EXPECT_EQ(captureShow(profile),
            "Class GridProfile:\n"
            "  size: 2\n"
            "(0.100000,0.200000),(0.300000,0.400000),(0.500000,0.600000)\n"
            "(1.000000,-2.500000),(0.000000,0.000000),(0.000000,3.000000)\n");
}

// The old file is longer than the new one, so writing over its start without cutting it would
// leave 1000 bytes instead of 4 + 64 = 68.
TEST(GridProfile, WriteReplacesTheTargetWhole) {
  const std::string out = scratch("replace.grd");
  ASSERT_TRUE(writeFile(out.c_str(), std::vector<unsigned char>(1000, 7)));
  GridProfile profile;
  profile.init(1);
  profile.grids[0] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 8, 12, 0.5};
  ASSERT_TRUE(profile.write(out.c_str()));
  EXPECT_EQ(readFile(out.c_str()).size(), 68u);
}

// The reason is a part of the expected message, not the whole of it.
struct BadProfile {
  const char* name;
  std::vector<unsigned char> bytes;
  const char* reason;
};

TEST(GridProfile, BadFilesAreRefusedAndLeaveTheProfileAsItWas) {
  std::vector<unsigned char> negative;
  // Stored as fb ff ff ff. The four bytes make a complete count, so the refusal must come from its
  // sign and not from a short file.
  putU32(negative, static_cast<std::uint32_t>(-5));
  std::vector<unsigned char> cut = profileBytes(2, 2);
  cut.resize(cut.size() - 1);
  const BadProfile cases[] = {
      {"empty", {}, "shorter than the 4-byte record count"},
      {"three bytes", {1, 0, 0}, "shorter than the 4-byte record count"},
      {"negative count", negative, "negative record count -5"},
      {"count past the end", profileBytes(1000000, 1), "count says 1000000 records"},
      {"last record cut", cut, "count says 2 records (132 bytes) but the file has 131 bytes"},
  };
  for (const BadProfile& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = scratch("bad.grd");
    ASSERT_TRUE(writeFile(path.c_str(), c.bytes));
    GridProfile profile;
    // A known record is loaded first, so that a failed read() can be seen to leave both the size
    // and the contents alone.
    profile.init(1);
    profile.grids[0] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 8, 12, 0.5};
    Velmstructs::Status status = profile.read(path.c_str());
    ASSERT_FALSE(status);
    EXPECT_NE(status.reason().find(c.reason), std::string::npos) << status.reason();
    EXPECT_EQ(profile.size, 1);
    EXPECT_EQ(profile.grids[0].rows, 8);
    // This has to come after the checks above, since it clears the record they look at.
    profile.load(path.c_str());  // the classic form leaves it empty
    EXPECT_EQ(profile.size, 0);
  }
  GridProfile missing;
  EXPECT_NE(missing.read(scratch("no-such-file.grd").c_str()).reason().find("cannot open"),
            std::string::npos);
}

TEST(GridProfile, WriteIntoAMissingFolderFailsAndLeavesNothing) {
  GridProfile profile;
  // An empty profile is enough, because the failure comes from the path: its parent folder,
  // profile_no-such-dir, does not exist.
  profile.init(0);
  Velmstructs::Status status = profile.write(scratch("no-such-dir/out.grd").c_str());
  EXPECT_FALSE(status);
  EXPECT_NE(status.reason().find("cannot create"), std::string::npos);
}

}  // namespace
