// The gridfit driver as a user runs it: options, outputs, exit status.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/synthetic_plate.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "velmstructs/velmstructs.h"

namespace {

using wellgrid_testing::readFile;
using Bytes = std::vector<unsigned char>;

// Runs the gridfit program in scratch folders and checks its exit status, its printed text and the
// bytes of gridout.grd. makeFolder writes the picture and the rough grids, gridfit runs the
// program there and gathers an Outcome, and record cuts single grids out of a profile. Expected
// bytes come from the input file or from an earlier run on the same folder, so several runs may
// share one folder as long as its inputs stay as written.
struct Outcome {
  int status;
  std::string out, err;
  Bytes profile;  // gridout.grd, empty when not written
};

// A folder holding tmp.bmp (a plate with three 4 x 4 blocks) and a grid.grd
// of three rough grids, with trailing bytes after the records.
std::string makeFolder(const std::string& name, int count = 3) {
  const std::string dir = std::string(WELLGRID_BINARY_DIR) + "/gridfit_" + name;
  EXPECT_TRUE(wellgrid_testing::freshFolder(dir));
  wellgrid_testing::PlateLayout layout;
  layout.width = 200;
  layout.height = 80;
  layout.rows = 4;
  layout.cols = 12;
  layout.originX = 12;
  layout.originY = 12;
  layout.colStepX = 15;
  layout.rowStepY = 15;
  layout.spotDiameter = 8;
  layout.noise = 10;
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(layout, image);
  EXPECT_TRUE(image.writeBmp((dir + "/tmp.bmp").c_str()));
  Velmstructs::GridProfile profile;
  profile.init(count);
  for (int i = 0; i < count; ++i) {
    // Each block covers four of the twelve columns, and its grid starts 1.5 pixels right of and 1
    // above the true wells, so a search has something to correct. For i = 2 originX is 12 + 120 +
    // 1.5 = 133.5.
    wellgrid_testing::PlateLayout block = layout;
    block.cols = 4;
    block.originX = layout.originX + 4 * 15 * i + 1.5;
    block.originY = layout.originY - 1;
    profile.grids[i] = wellgrid_testing::truthRecord(block);
  }
  EXPECT_TRUE(profile.write((dir + "/grid.grd").c_str()));
  Bytes bytes = readFile((dir + "/grid.grd").c_str());
  bytes.insert(bytes.end(), {9, 9, 9});
  EXPECT_TRUE(wellgrid_testing::writeFile((dir + "/grid.grd").c_str(), bytes));
  return dir;
}

// Runs gridfit in `dir` with `args`, words separated by spaces.
Outcome gridfit(const std::string& dir, const std::string& args) {
  // Without this, a run that writes nothing would be judged by the file an earlier run left
  // behind.
  std::remove((dir + "/gridout.grd").c_str());
  const wellgrid_testing::RunResult result =
      wellgrid_testing::runIn(dir, WELLGRID_GRIDFIT, wellgrid_testing::splitWords(args));
  Outcome run;
  run.status = result.status;
  run.out = result.out;
  run.err = result.err;
  run.profile = readFile((dir + "/gridout.grd").c_str());
  return run;
}

// Record i follows a 4-byte head and i records of 64 bytes, so record 2 is bytes 132 to 195. The
// profile must hold at least 4 + 64 * (i + 1) bytes, as the iterators are not checked.
Bytes record(const Bytes& profile, int i) {
  return Bytes(profile.begin() + 4 + 64 * i, profile.begin() + 4 + 64 * (i + 1));
}

TEST(Gridfit, SkipWritesTheRecordsBackUnchangedAndPrintsNothing) {
  const std::string dir = makeFolder("skip");
  Bytes input = readFile((dir + "/grid.grd").c_str());
  // Cuts the three trailing bytes, 199 down to 196: the output must hold the records without them.
  input.resize(4 + 64 * 3);
  for (const char* args : {"-q", "-qq", "-quiet extra words"}) {
    SCOPED_TRACE(args);
    Outcome run = gridfit(dir, args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.profile, input);
  }
}

TEST(Gridfit, OptionsChooseTheGridsToRefine) {
  const std::string dir = makeFolder("options");
  Bytes input = readFile((dir + "/grid.grd").c_str());
  const Outcome all = gridfit(dir, "");
  ASSERT_EQ(all.status, 0) << all.err;
  ASSERT_EQ(all.profile.size(), 4u + 64 * 3);
  for (int i = 0; i < 3; ++i) EXPECT_NE(record(all.profile, i), record(input, i)) << i;
  EXPECT_NE(all.out.find("1:\t"), std::string::npos);

  const Outcome only2 = gridfit(dir, "-g 2");
  ASSERT_EQ(only2.status, 0) << only2.err;
  EXPECT_EQ(record(only2.profile, 0), record(input, 0));
  EXPECT_EQ(record(only2.profile, 1), record(input, 1));
  EXPECT_NE(record(only2.profile, 2), record(input, 2));

  // Grid 0 can be compared with the full run because no search precedes it in either. Grid 2 above
  // is compared with its input alone, since in the full run two other searches come first.
  const Outcome only0 = gridfit(dir, "-g 0");
  ASSERT_EQ(only0.status, 0) << only0.err;
  EXPECT_EQ(record(only0.profile, 0), record(all.profile, 0));  // the first search draws the same numbers
  EXPECT_EQ(record(only0.profile, 1), record(input, 1));

  struct Same {
    const char* args;
    const Outcome& as;
  };
  // A negative number selects all grids, a word that is no number counts as 0, and the last -g
  // wins. A -q has no effect after another word or as the value of -g.
  const Same same[] = {
      {"-g -1", all},      {"-g -7", all},   {"word -q", all},   {"-g 1 -g -1", all},
      {"-g words", only0}, {"-g -q", only0}, {"-gxyz 0", only0}, {"-g 2 -g 0 rest", only0},
  };
  for (const Same& s : same) {
    SCOPED_TRACE(s.args);
    const Outcome run = gridfit(dir, s.args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, s.as.out);
    EXPECT_EQ(run.profile, s.as.profile);
  }
}

TEST(Gridfit, AnEmptyProfileGivesAFourByteOutput) {
  const std::string dir = makeFolder("empty", 0);
  const Outcome run = gridfit(dir, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "");
  // The input here is a zero count plus the three extra bytes, which must not reach the output.
  EXPECT_EQ(run.profile, Bytes({0, 0, 0, 0}));
}

// Misuse of the options is in the command-line table, tests/cli/cases.txt.
TEST(Gridfit, HelpAndAFolderWithoutItsFiles) {
  // Both inputs are removed, so help has to succeed without them, while a plain run must fail and
  // name grid.grd.
  const std::string bare = makeFolder("help", 0);
  std::remove((bare + "/tmp.bmp").c_str());
  std::remove((bare + "/grid.grd").c_str());
  for (const char* args : {"-h", "--help"}) {
    const Outcome help = gridfit(bare, args);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: gridfit", 0), 0u);
  }
  const Outcome missing = gridfit(bare, "");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("gridfit: ./grid.grd: cannot open"), std::string::npos) << missing.err;
}

}  // namespace
