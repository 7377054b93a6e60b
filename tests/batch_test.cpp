// Tests of wellgrid batch: the plate list of a folder and of a manifest,
// and the program on small synthetic plates and broken files: failures
// recorded and the run going on, a full run giving the same bytes as the
// plates run one by one and collected, whatever the job count, a run killed
// with SIGKILL and resumed ending as an uninterrupted one; then the same on
// the real photographs in batch_real_test.
#include <gtest/gtest.h>

#ifdef WELLGRID_TOOLBOX

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "batch/plate_list.h"
#include "batch_test_support.h"

namespace {

using namespace batch_testing;
using wellgrid::batch::PlateSpec;

// --- the plate list --------------------------------------------------------

TEST(PlateList, ManifestRowsGiveSafeUniqueIdsAndPathsBesideTheManifest) {
  // The four rows cover an id taken from the file name, an id that needs cleaning, a repeated id
  // and one with a leading dot. The manifest lies in a scratch folder so that its relative image
  // paths can be checked against that folder.
  const std::string dir = scratch("manifest");
  writeText(dir + "/plates.csv",
            "image,format,plate_id,a1,a1_corner,time\n"
            "day1/a.png,8x12,,,,\n"
            "\"b c.jpg\",,screen 1/plate,\"120,80\",top-left,2026-01-02 10:00\n"
            "day2/a.png,16x24,,,,\n"
            "other.bmp,,.hidden,,,\n");
  std::vector<PlateSpec> plates;
  // "4x6" stands for --format and fills in only where a row's own format is empty, as in the
  // second and fourth rows.
  ASSERT_TRUE(wellgrid::batch::listPlates(dir + "/plates.csv", "4x6", &plates).isOk());
  ASSERT_EQ(plates.size(), 4u);
  // Without a plate_id the id is the file name less its folder and extension, so day1/a.png and
  // day2/a.png both ask for "a".
  EXPECT_EQ(plates[0].id, "a");
  EXPECT_EQ(plates[0].imagePath, dir + "/day1/a.png");
  EXPECT_EQ(plates[0].format, "8x12");
  // Ids become folder names under plates/, so the space and the slash of "screen 1/plate" each
  // turn into an underscore; a slash left in would name a nested folder.
  EXPECT_EQ(plates[1].id, "screen_1_plate");
  EXPECT_EQ(plates[1].format, "4x6");  // from --format
  EXPECT_EQ(plates[1].a1, "120,80");
  EXPECT_EQ(plates[1].a1Corner, "top-left");
  EXPECT_EQ(plates[1].time, "2026-01-02 10:00");
  // The first row keeps the plain id and the later one gets the suffix, so the order of the rows
  // decides the ids.
  EXPECT_EQ(plates[2].id, "a-2");  // the second "a"
  // A leading dot is replaced. Names with a leading dot under plates/ count as staging folders in
  // the Batch tests, and a plate's id must not look like one.
  EXPECT_EQ(plates[3].id, "_hidden");
}

TEST(PlateList, BadManifestsNameTheLineAndTheProblem) {
  const struct {
    const char* text;
    const char* format;
    const char* reason;
  } cases[] = {
      {"image,colour\nx.png,red\n", "8x12", "line 1: unknown column 'colour'"},
      {"format\n8x12\n", "", "line 1: no column 'image'"},
      {"image,format\nx.png,\n", "", "line 2: no format"},
      {"image,format\nx.png,8by12\n", "", "line 2: format '8by12' is not ROWSxCOLS"},
      {"image,format,a1\nx.png,8x12,120\n", "", "line 2: a1 '120' is not"},
      {"image,format,a1_corner\nx.png,8x12,middle\n", "", "line 2: a1_corner 'middle'"},
      {"image,format\n\"x.png,8x12\n", "", "line 2: a quote is not closed"},
      {"image\nx.png,8x12\n", "8x12", "line 2: 2 fields, the header names 1"},
      {"", "8x12", "the manifest is empty"},
  };
  const std::string dir = scratch("bad_manifest");
  // One file is rewritten for each case. The reason is compared as a prefix, so the wording after
  // the quoted part may change without breaking the test.
  for (const auto& c : cases) {
    writeText(dir + "/m.csv", c.text);
    std::vector<PlateSpec> plates;
    const Velmstructs::Status s = wellgrid::batch::listPlates(dir + "/m.csv", c.format, &plates);
    ASSERT_FALSE(s.isOk()) << c.text;
    EXPECT_EQ(s.reason().rfind(c.reason, 0), 0u) << s.reason();
  }
}

TEST(PlateList, AFolderListsItsPicturesByNameAndNeedsAFormat) {
  // The names are written out of order to show the sorting. "b.PNG" must be taken despite its
  // capitals, while the text file and the hidden picture are left out. The content "x" is no
  // picture at all, so listing goes by name and leaves bad content to the run.
  const std::string dir = scratch("folder");
  for (const char* name : {"b.PNG", "a.jpg", "notes.txt", ".hidden.png", "c.tiff"})
    writeText(dir + "/" + name, "x");
  // A folder with a picture's extension must not become a plate.
  fs::create_directory(dir + "/d.png");
  std::vector<PlateSpec> plates;
  ASSERT_TRUE(wellgrid::batch::listPlates(dir, "8x12", &plates).isOk());
  std::vector<std::string> ids;
  for (const PlateSpec& p : plates) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  // A folder has no format column, so the format has to come from the caller.
  EXPECT_FALSE(wellgrid::batch::listPlates(dir, "", &plates).isOk());
}

// --- the program -------------------------------------------------------------

// Each test in a folder of its own (ctest runs them side by side) with
// four synthetic plates and the two broken files.
class Batch : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, and the scratch folder takes the test's name,
  // so no two tests of this fixture share outputs. Paths given to the program are relative to
  // dir_, where it is run.
  void SetUp() override {
    dir_ = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    makeInputFolder(dir_ + "/in", 4);
  }
  std::string dir_;
};

// Two broken files among six must not stop the other four, yet the exit status is 1 so that a
// calling script notices them.
TEST_F(Batch, RecordsEveryFailureAndGoesOn) {
  const auto r = runWellgrid(dir_, {"batch", "in", "-o", "full", "--format", "8x12", "--jobs", "2"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "6 plates: 4 ok, 0 untrusted, 2 failed, 0 missing\n");
  EXPECT_NE(r.err.find("wellgrid batch: truncated.jpg: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("wellgrid batch: notes.png: "), std::string::npos) << r.err;
  const Json run = runRecord(dir_ + "/full");
  EXPECT_EQ(run["totals"]["failed"], 2);
  for (const Json& p : run["plates"]) {
    if (p["plate_id"] == "truncated" || p["plate_id"] == "notes") {
      EXPECT_EQ(p["status"], "failed");
      EXPECT_FALSE(p["reason"].get<std::string>().empty());
    } else {
      EXPECT_EQ(p["status"], "ok") << p["plate_id"] << ": " << p["reason"];
      // A SHA-256 digest in hexadecimal has 64 digits.
      EXPECT_EQ(p["image_sha256"].get<std::string>().size(), 64u);
      EXPECT_EQ(p["outputs"].size(), 6u);
    }
  }
  // The combined table holds the 96 wells of each plate that ran.
  const std::string table = wellgrid_testing::readText(dir_ + "/full/wells.csv");
  // One header line and 4 * 96 = 384 wells make 385 line ends; the two failed plates add no rows.
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1 + 4 * 96);
  EXPECT_EQ(table.rfind("plate_id,time,image,", 0), 0u);
  // No staging folder is left behind.
  for (const auto& e : fs::directory_iterator(dir_ + "/full/plates"))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

// Three ways of doing the same work are compared: one run with one job, one process per plate
// followed by --collect, and one run with four jobs. Equal outputs mean that neither the order in
// which plates finish nor the way they are started leaks into the results.
TEST_F(Batch, FullRunEqualsPlatesRunOneByOneThenCollected) {
  const auto full = runWellgrid(dir_, {"batch", "in", "-o", "one_job", "--format", "8x12", "--jobs", "1"});
  EXPECT_EQ(full.status, 1);
  const auto list = runWellgrid(dir_, {"batch", "in", "--list", "--format", "8x12"});
  ASSERT_EQ(list.status, 0) << list.err;
  // Each line of the list is the id, a tab and the path. "notes" comes first because the list is
  // sorted and includes the broken files, which fail only when run.
  EXPECT_EQ(list.out.substr(0, list.out.find('\n')), "notes\tin/notes.png");
  std::istringstream lines(list.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    const std::string id = line.substr(0, line.find('\t'));
    // Each call is a process of its own that writes into the same folder "steps", so one plate's
    // run must leave the results of the earlier ones in place.
    const auto one = runWellgrid(dir_, {"batch", "in", "-o", "steps", "--format", "8x12", "--plate", id});
    const bool broken = id == "notes" || id == "truncated";
    EXPECT_EQ(one.status, broken ? 1 : 0) << id << ": " << one.err;
    EXPECT_EQ(one.out, broken ? "1 plate: 0 ok, 0 untrusted, 1 failed, 0 missing\n"
                              : "1 plate: 1 ok, 0 untrusted, 0 failed, 0 missing\n");
    ++count;
  }
  // Without this count an empty or shortened list would let the loop pass with little or nothing
  // checked.
  EXPECT_EQ(count, 6);
  // --collect has to give the status and summary line of the full run from what the single runs
  // left, the two failures included.
  const auto collect = runWellgrid(dir_, {"batch", "in", "-o", "steps", "--format", "8x12", "--collect"});
  EXPECT_EQ(collect.status, 1);
  EXPECT_EQ(collect.out, full.out);
  expectSameOutputs(dir_ + "/one_job", dir_ + "/steps");
  const auto parallel =
      runWellgrid(dir_, {"batch", "in", "-o", "four_jobs", "--format", "8x12", "--jobs", "4"});
  EXPECT_EQ(parallel.status, 1);
  expectSameOutputs(dir_ + "/one_job", dir_ + "/four_jobs");
}

TEST_F(Batch, CollectListsMissingPlatesAndPlatesOfOtherSettings) {
  ASSERT_EQ(
      runWellgrid(dir_, {"batch", "in", "-o", "partial", "--format", "8x12", "--plate", "plate01"}).status,
      0);
  // plate02 is run with another format on purpose. Its outputs then exist in the folder, but
  // --collect with 8x12 has to recognise that they belong to other settings and not count them.
  ASSERT_EQ(
      runWellgrid(dir_, {"batch", "in", "-o", "partial", "--format", "4x6", "--plate", "plate02"}).status, 3);
  const auto r = runWellgrid(dir_, {"batch", "in", "-o", "partial", "--format", "8x12", "--collect"});
  EXPECT_EQ(r.status, 1);
  // The five missing plates are plate02, the two good plates that were never run and the two
  // broken files. The broken ones count as missing and not as failed, because no run has recorded
  // a failure for them.
  EXPECT_EQ(r.out, "6 plates: 1 ok, 0 untrusted, 0 failed, 5 missing\n");
  EXPECT_NE(r.err.find("wellgrid batch: plate02: missing: the plate's outputs are for other settings"),
            std::string::npos)
      << r.err;
  const Json run = runRecord(dir_ + "/partial");
  // In sorted order "notes" is 0, plate01 is 1 and plate02 is 2.
  EXPECT_EQ(run["plates"][2]["plate_id"], "plate02");
  EXPECT_EQ(run["plates"][2]["status"], "missing");
  const std::string index = wellgrid_testing::readText(dir_ + "/partial/index.html");
  EXPECT_NE(index.find("data-verdict=\"missing\""), std::string::npos);
  // The run page links the plate's own thumbnail (the page stays small for
  // thousands of plates) and shows none for a plate without outputs.
  EXPECT_NE(index.find("loading=\"lazy\" src=\"plates/plate01/thumbnail.png\""), std::string::npos);
  EXPECT_EQ(index.find("plates/plate02/thumbnail.png"), std::string::npos);
  EXPECT_EQ(index.find("data:image"), std::string::npos);
}

// A manifest's rows: a profile refined robustly (its digest recorded), a
// profile of another format refused for that plate alone, hints that the
// plate records, a time copied into the table, and a broken record read
// back as missing with its reason.
TEST_F(Batch, ManifestRowsWithProfilesHintsAndTimes) {
  // Two profiles are derived from one true grid: rough.grd is slightly displaced and can be
  // refined, while other.grd has the wrong number of rows.
  Velmstructs::GridProfile rough;
  rough.init(1);
  wellgrid_testing::PlateLayout layout;
  layout.width = 480;
  layout.height = 360;
  layout.originX = 61;
  layout.originY = 72;
  layout.colStepX = 32;
  layout.rowStepY = 32;
  layout.colStepY = 0.3;
  layout.rowStepX = -0.3;
  layout.spotDiameter = 19;
  rough.grids[0] = wellgrid_testing::truthRecord(layout);
  // Coordinates are fractions of the picture's width, so 3.0 / 480 moves a corner by 3 pixels.
  // Moving all three corners alike shifts the grid sideways without changing its size or tilt; 3
  // pixels are under a tenth of the 32-pixel pitch, so each well is still nearest to its own spot.
  rough.grids[0].originX += 3.0 / layout.width;
  rough.grids[0].colCornerX += 3.0 / layout.width;
  rough.grids[0].rowCornerX += 3.0 / layout.width;
  ASSERT_TRUE(rough.write((dir_ + "/in/rough.grd").c_str()).isOk());
  // Changed only after rough.grd has been written, so that file keeps its 8 rows.
  rough.grids[0].rows = 4;
  ASSERT_TRUE(rough.write((dir_ + "/in/other.grd").c_str()).isOk());
  writeText(dir_ + "/in/plates.csv",
            // A1 of plate02 as seen: its well (0, 7) at x 62 - 7 * 0.3, y from
            // the top 359 - (72 + 7 * 32).
            "image,format,profile,a1,a1_corner,plate_id,time\n"
            "plate01.bmp,8x12,rough.grd,,,refined,day 1\n"
            "plate01.bmp,8x12,other.grd,,,wrong format,\n"
            "plate02.bmp,8x12,,\"60,63\",top-left,hinted,\"day 2, noon\"\n");
  // No --format is given, as each row names its own. Profile and image names are found beside the
  // manifest, in "in".
  const auto r = runWellgrid(dir_, {"batch", "in/plates.csv", "-o", "out"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "3 plates: 2 ok, 0 untrusted, 1 failed, 0 missing\n");
  const Json run = runRecord(dir_ + "/out");
  // Stops here on a wrong count, because the lines below index the array directly.
  ASSERT_EQ(run["plates"].size(), 3u);
  const Json& refined = run["plates"][0];
  EXPECT_EQ(refined["status"], "ok") << refined["reason"];
  EXPECT_EQ(refined["profile_sha256"].get<std::string>().size(), 64u);
  const Json& wrong = run["plates"][1];
  EXPECT_EQ(wrong["plate_id"], "wrong_format");
  EXPECT_EQ(wrong["status"], "failed");
  // The reason gives both sizes, so the user can see which side is wrong. The first row uses the
  // same picture and succeeds, which ties the failure to the profile alone.
  EXPECT_EQ(wrong["reason"], "other.grd: grid 0 is 4x12, the plate's format is 8x12");
  const Json& hinted = run["plates"][2];
  EXPECT_EQ(hinted["plate"]["a1"], "60,63");
  EXPECT_EQ(hinted["plate"]["a1_corner"], "top-left");
  const std::string table = wellgrid_testing::readText(dir_ + "/out/wells.csv");
  // The leading line end pins the match to the start of a row, so the text can't be found in the
  // middle of another one.
  EXPECT_NE(table.find("\nrefined,day 1,plate01.bmp,0,A01,"), std::string::npos);
  // A time with a comma must be quoted again on output, or the columns after it would shift by
  // one.
  EXPECT_NE(table.find("\nhinted,\"day 2, noon\",plate02.bmp,0,A01,"), std::string::npos);

  // Leaves the record cut off in the middle, as an interrupted write might. The other two plates
  // must still be collected, so hinted moves from ok to missing: 2, 1 and 0 become 1, 1 and 1.
  writeText(dir_ + "/out/plates/hinted/plate.json", "{\"plate_id\": ");
  const auto collected = runWellgrid(dir_, {"batch", "in/plates.csv", "-o", "out", "--collect"});
  EXPECT_EQ(collected.out, "3 plates: 1 ok, 0 untrusted, 1 failed, 1 missing\n");
  EXPECT_NE(collected.err.find("wellgrid batch: hinted: missing: plate.json: not a plate record"),
            std::string::npos)
      << collected.err;
}

// Status 2 stands for a command line that can't be meant, such as options that exclude each other
// or an unknown plate; status 1 is for inputs or outputs that turn out unusable, such as a folder
// that isn't there.
TEST_F(Batch, MisuseAndBadInputs) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;
  } cases[] = {
      {{"batch", "in", "--list"}, 1, "wellgrid batch: in: a folder of pictures needs --format ROWSxCOLS\n"},
      {{"batch", "nowhere", "--list", "--format", "8x12"},
       1,
       "wellgrid batch: nowhere: no such file or folder\n"},
      {{"batch", "in", "--format", "8x12"}, 2, "wellgrid batch: -o OUTDIR is required"},
      {{"batch", "in", "-o", "x", "--list", "--format", "8x12"}, 2, "wellgrid batch: --list takes no -o"},
      {{"batch", "in", "-o", "x", "--collect", "--plate", "a", "--format", "8x12"},
       2,
       "wellgrid batch: --list, --plate and --collect go one at a time"},
      {{"batch", "in", "-o", "x", "--plate", "nosuch", "--format", "8x12"},
       2,
       "wellgrid batch: --plate nosuch: no such plate in in (see --list)"},
      {{"batch", "in", "-o", "in/plate01.bmp", "--format", "8x12"},
       1,
       "wellgrid batch: in/plate01.bmp: not a folder\n"},
      {{"batch", "in", "-o", "x", "--format", "8x12", "--jobs", "0"}, 2, "wellgrid batch: --jobs"},
  };
  for (const auto& c : cases) {
    const auto r = runWellgrid(dir_, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
    // A prefix check: rows that end in a line break fix the whole first line, the others only its
    // beginning.
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

TEST_F(Batch, KilledAndResumedEndsAsAnUninterruptedRun) {
  // Holds neither -o nor a job count, since killAndResume is given the names of the output folders
  // separately.
  const std::vector<std::string> run = {"batch", "in", "--format", "8x12"};
  // The uninterrupted run is made first because "whole" is what the resumed run is measured
  // against. Its status is 1 owing to the two broken files.
  ASSERT_EQ(runWellgrid(dir_, {"batch", "in", "-o", "whole", "--format", "8x12", "--jobs", "1"}).status, 1);
  killAndResume(dir_, run, "killed", "whole", 3, 6);
  // A picture changed since: --resume runs that plate again.
  const std::string changed = dir_ + "/changed";
  fs::create_directories(changed);
  ASSERT_TRUE(syntheticPlate(1).writeBmp((changed + "/p.bmp").c_str()).isOk());
  ASSERT_EQ(runWellgrid(dir_, {"batch", "changed", "-o", "changed_out", "--format", "8x12"}).status, 0);
  // Replaces the picture under the same path, with the same format and output folder, so only the
  // file itself can tell --resume that the earlier result is out of date.
  ASSERT_TRUE(syntheticPlate(2).writeBmp((changed + "/p.bmp").c_str()).isOk());
  const auto again =
      runWellgrid(dir_, {"batch", "changed", "-o", "changed_out", "--format", "8x12", "--resume"});
  EXPECT_EQ(again.status, 0);
  // No plate may be reported as resumed, since the only one has changed.
  EXPECT_EQ(again.err.find("(resumed)"), std::string::npos) << again.err;
  // The counterpart with nothing changed: now the plate must be resumed. It also shows that the
  // mark is really printed, without which the check above would pass for any output.
  const auto same =
      runWellgrid(dir_, {"batch", "changed", "-o", "changed_out", "--format", "8x12", "--resume"});
  EXPECT_NE(same.err.find("(resumed)"), std::string::npos) << same.err;
}

}  // namespace

#endif  // WELLGRID_TOOLBOX
