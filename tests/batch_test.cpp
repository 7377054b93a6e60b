// Tests of wellgrid batch: the plate list of a folder and of a manifest,
// and the program on small synthetic plates and broken files: failures
// recorded and the run going on, a full run giving the same bytes as the
// plates run one by one and collected, whatever the job count, a run killed
// with SIGKILL and resumed ending as an uninterrupted one; then the same on
// the real photographs (label `real`).
#include <gtest/gtest.h>

#ifdef WELLGRID_TOOLBOX

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "batch/plate_list.h"
#include "support/picture_fixtures.h"
#include "support/synthetic_plate.h"
#include "support/test_files.h"
#include "support/test_output.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using wellgrid::batch::PlateSpec;
using Json = nlohmann::ordered_json;

std::string scratch(const std::string& name) {
  const std::string dir = std::string(WELLGRID_BINARY_DIR) + "/batch_" + name;
  EXPECT_TRUE(wellgrid_testing::freshFolder(dir));
  return dir;
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// --- the plate list --------------------------------------------------------

TEST(PlateList, ManifestRowsGiveSafeUniqueIdsAndPathsBesideTheManifest) {
  const std::string dir = scratch("manifest");
  writeText(dir + "/plates.csv",
            "image,format,plate_id,a1,a1_corner,time\n"
            "day1/a.png,8x12,,,,\n"
            "\"b c.jpg\",,screen 1/plate,\"120,80\",top-left,2026-01-02 10:00\n"
            "day2/a.png,16x24,,,,\n"
            "other.bmp,,.hidden,,,\n");
  std::vector<PlateSpec> plates;
  ASSERT_TRUE(wellgrid::batch::listPlates(dir + "/plates.csv", "4x6", &plates).isOk());
  ASSERT_EQ(plates.size(), 4u);
  EXPECT_EQ(plates[0].id, "a");
  EXPECT_EQ(plates[0].imagePath, dir + "/day1/a.png");
  EXPECT_EQ(plates[0].format, "8x12");
  EXPECT_EQ(plates[1].id, "screen_1_plate");
  EXPECT_EQ(plates[1].format, "4x6");  // from --format
  EXPECT_EQ(plates[1].a1, "120,80");
  EXPECT_EQ(plates[1].a1Corner, "top-left");
  EXPECT_EQ(plates[1].time, "2026-01-02 10:00");
  EXPECT_EQ(plates[2].id, "a-2");  // the second "a"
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
  for (const auto& c : cases) {
    writeText(dir + "/m.csv", c.text);
    std::vector<PlateSpec> plates;
    const Velmstructs::Status s = wellgrid::batch::listPlates(dir + "/m.csv", c.format, &plates);
    ASSERT_FALSE(s.isOk()) << c.text;
    EXPECT_EQ(s.reason().rfind(c.reason, 0), 0u) << s.reason();
  }
}

TEST(PlateList, AFolderListsItsPicturesByNameAndNeedsAFormat) {
  const std::string dir = scratch("folder");
  for (const char* name : {"b.PNG", "a.jpg", "notes.txt", ".hidden.png", "c.tiff"})
    writeText(dir + "/" + name, "x");
  fs::create_directory(dir + "/d.png");
  std::vector<PlateSpec> plates;
  ASSERT_TRUE(wellgrid::batch::listPlates(dir, "8x12", &plates).isOk());
  std::vector<std::string> ids;
  for (const PlateSpec& p : plates) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(wellgrid::batch::listPlates(dir, "", &plates).isOk());
}

// --- the program -------------------------------------------------------------

wellgrid_testing::RunResult wellgrid(const std::string& dir, const std::vector<std::string>& args) {
  return wellgrid_testing::runIn(dir, WELLGRID_TOOLBOX, args);
}

// A plate of 8 x 12 spots, some absent, placed a little differently per seed.
Velmstructs::Image syntheticPlate(unsigned seed) {
  wellgrid_testing::PlateLayout layout;
  layout.width = 480;
  layout.height = 360;
  layout.originX = 60 + seed % 5;
  layout.originY = 70 + seed % 3;
  layout.colStepX = 32;
  layout.rowStepY = 32;
  layout.colStepY = 0.3;
  layout.rowStepX = -0.3;
  layout.spotDiameter = 18 + seed % 4;
  layout.noise = 12;
  layout.seed = seed;
  layout.empty.assign(96, false);
  for (int k = 0; k < 96; k += 7 + seed % 3) layout.empty[k] = true;
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(layout, image);
  return image;
}

// A folder of `count` synthetic plates, a truncated JPEG and a text file
// named as a picture.
void makeInputFolder(const std::string& in, int count) {
  fs::create_directories(in);
  for (int k = 0; k < count; ++k) {
    const Velmstructs::Image image = syntheticPlate(k + 1);
    char name[32];
    std::snprintf(name, sizeof name, "/plate%02d.bmp", k + 1);
    ASSERT_TRUE(image.writeBmp((in + name).c_str()).isOk());
  }
  const Velmstructs::Image image = syntheticPlate(99);
  ASSERT_TRUE(wellgrid::writeJpegFixture(image, in + "/whole.jpg", 90));
  std::vector<unsigned char> jpeg = wellgrid_testing::readFile((in + "/whole.jpg").c_str());
  jpeg.resize(jpeg.size() / 2);
  ASSERT_TRUE(wellgrid_testing::writeFile((in + "/truncated.jpg").c_str(), jpeg));
  fs::remove(in + "/whole.jpg");
  writeText(in + "/notes.png", "not a picture, a note saved under the wrong name\n");
}

// Drops the keys that hold time and the invocation, recursively.
void dropTimes(Json& j) {
  if (j.is_object()) {
    for (const char* key : {"started", "finished", "seconds", "invocation"}) j.erase(key);
    for (auto& item : j.items()) dropTimes(item.value());
  } else if (j.is_array()) {
    for (Json& item : j) dropTimes(item);
  }
}

// Every file under `dir` by its relative path: the bytes, or for a record
// its JSON without the time stamps.
std::map<std::string, std::string> outputsOf(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), dir).string();
    std::string text = wellgrid_testing::readText(e.path().string());
    if (e.path().extension() == ".json") {
      Json j = Json::parse(text);
      dropTimes(j);
      text = j.dump(1);
    }
    files[rel] = text;
  }
  return files;
}

void expectSameOutputs(const std::string& a, const std::string& b) {
  const auto x = outputsOf(a), y = outputsOf(b);
  std::vector<std::string> namesX, namesY;
  for (const auto& f : x) namesX.push_back(f.first);
  for (const auto& f : y) namesY.push_back(f.first);
  ASSERT_EQ(namesX, namesY) << a << " and " << b << " hold different files";
  for (const auto& f : x)
    EXPECT_TRUE(f.second == y.at(f.first)) << f.first << " differs between " << a << " and " << b;
}

Json runRecord(const std::string& outDir) {
  return Json::parse(wellgrid_testing::readText(outDir + "/run.json"));
}

// Each test in a folder of its own (ctest runs them side by side) with
// four synthetic plates and the two broken files.
class Batch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
    makeInputFolder(dir_ + "/in", 4);
  }
  std::string dir_;
};

TEST_F(Batch, RecordsEveryFailureAndGoesOn) {
  const auto r = wellgrid(dir_, {"batch", "in", "-o", "full", "--format", "8x12", "--jobs", "2"});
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
      EXPECT_EQ(p["image_sha256"].get<std::string>().size(), 64u);
      EXPECT_EQ(p["outputs"].size(), 6u);
    }
  }
  // The combined table holds the 96 wells of each plate that ran.
  const std::string table = wellgrid_testing::readText(dir_ + "/full/wells.csv");
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 1 + 4 * 96);
  EXPECT_EQ(table.rfind("plate_id,time,image,", 0), 0u);
  // No staging folder is left behind.
  for (const auto& e : fs::directory_iterator(dir_ + "/full/plates"))
    EXPECT_NE(e.path().filename().string()[0], '.') << e.path();
}

TEST_F(Batch, FullRunEqualsPlatesRunOneByOneThenCollected) {
  const auto full = wellgrid(dir_, {"batch", "in", "-o", "one_job", "--format", "8x12", "--jobs", "1"});
  EXPECT_EQ(full.status, 1);
  const auto list = wellgrid(dir_, {"batch", "in", "--list", "--format", "8x12"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.substr(0, list.out.find('\n')), "notes\tin/notes.png");
  std::istringstream lines(list.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    const std::string id = line.substr(0, line.find('\t'));
    const auto one = wellgrid(dir_, {"batch", "in", "-o", "steps", "--format", "8x12", "--plate", id});
    const bool broken = id == "notes" || id == "truncated";
    EXPECT_EQ(one.status, broken ? 1 : 0) << id << ": " << one.err;
    EXPECT_EQ(one.out, broken ? "1 plate: 0 ok, 0 untrusted, 1 failed, 0 missing\n"
                              : "1 plate: 1 ok, 0 untrusted, 0 failed, 0 missing\n");
    ++count;
  }
  EXPECT_EQ(count, 6);
  const auto collect = wellgrid(dir_, {"batch", "in", "-o", "steps", "--format", "8x12", "--collect"});
  EXPECT_EQ(collect.status, 1);
  EXPECT_EQ(collect.out, full.out);
  expectSameOutputs(dir_ + "/one_job", dir_ + "/steps");
  const auto parallel = wellgrid(dir_, {"batch", "in", "-o", "four_jobs", "--format", "8x12", "--jobs", "4"});
  EXPECT_EQ(parallel.status, 1);
  expectSameOutputs(dir_ + "/one_job", dir_ + "/four_jobs");
}

TEST_F(Batch, CollectListsMissingPlatesAndPlatesOfOtherSettings) {
  ASSERT_EQ(wellgrid(dir_, {"batch", "in", "-o", "partial", "--format", "8x12", "--plate", "plate01"}).status,
            0);
  ASSERT_EQ(wellgrid(dir_, {"batch", "in", "-o", "partial", "--format", "4x6", "--plate", "plate02"}).status,
            3);
  const auto r = wellgrid(dir_, {"batch", "in", "-o", "partial", "--format", "8x12", "--collect"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "6 plates: 1 ok, 0 untrusted, 0 failed, 5 missing\n");
  EXPECT_NE(r.err.find("wellgrid batch: plate02: missing: the plate's outputs are for other settings"),
            std::string::npos)
      << r.err;
  const Json run = runRecord(dir_ + "/partial");
  EXPECT_EQ(run["plates"][2]["plate_id"], "plate02");
  EXPECT_EQ(run["plates"][2]["status"], "missing");
  const std::string index = wellgrid_testing::readText(dir_ + "/partial/index.html");
  EXPECT_NE(index.find("data-verdict=\"missing\""), std::string::npos);
}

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
    const auto r = wellgrid(dir_, c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

// Starts the program without waiting for it.
pid_t start(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> words = {WELLGRID_TOOLBOX};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string cwd = dir;
  pid_t pid = -1;
  const std::string old = fs::current_path();
  fs::current_path(cwd);
  const int e = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  fs::current_path(old);
  posix_spawn_file_actions_destroy(&actions);
  return e == 0 ? pid : -1;
}

int finishedPlates(const std::string& outDir) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(outDir + "/plates", ec), end; !ec && it != end; it.increment(ec))
    n += fs::exists(it->path() / "plate.json", ec);
  return n;
}

// Kills a run with SIGKILL once `after` plates are finished, resumes it,
// and compares with an uninterrupted run in `reference`.
void killAndResume(const std::string& dir, const std::vector<std::string>& run, const std::string& outDir,
                   const std::string& reference, int after, int total) {
  std::vector<std::string> args = run;
  args.insert(args.end(), {"-o", outDir, "--jobs", "1"});
  const pid_t pid = start(dir, args);
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (finishedPlates(dir + "/" + outDir) < after && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it could be killed";
  const int done = finishedPlates(dir + "/" + outDir);
  EXPECT_GE(done, after);
  EXPECT_LT(done, total);
  EXPECT_FALSE(fs::exists(dir + "/" + outDir + "/run.json"));

  args.push_back("--resume");
  const auto resumed = wellgrid(dir, args);
  EXPECT_EQ(resumed.status, 1) << resumed.err;
  // Plates finished before the kill are taken as they are.
  int skipped = 0;
  for (std::size_t at = 0; (at = resumed.err.find("(resumed)", at)) != std::string::npos; ++at) ++skipped;
  EXPECT_GT(skipped, 0) << resumed.err;
  expectSameOutputs(dir + "/" + reference, dir + "/" + outDir);
}

TEST_F(Batch, KilledAndResumedEndsAsAnUninterruptedRun) {
  const std::vector<std::string> run = {"batch", "in", "--format", "8x12"};
  ASSERT_EQ(wellgrid(dir_, {"batch", "in", "-o", "whole", "--format", "8x12", "--jobs", "1"}).status, 1);
  killAndResume(dir_, run, "killed", "whole", 3, 6);
  // A picture changed since: --resume runs that plate again.
  const std::string changed = dir_ + "/changed";
  fs::create_directories(changed);
  ASSERT_TRUE(syntheticPlate(1).writeBmp((changed + "/p.bmp").c_str()).isOk());
  ASSERT_EQ(wellgrid(dir_, {"batch", "changed", "-o", "changed_out", "--format", "8x12"}).status, 0);
  ASSERT_TRUE(syntheticPlate(2).writeBmp((changed + "/p.bmp").c_str()).isOk());
  const auto again =
      wellgrid(dir_, {"batch", "changed", "-o", "changed_out", "--format", "8x12", "--resume"});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err.find("(resumed)"), std::string::npos) << again.err;
  const auto same = wellgrid(dir_, {"batch", "changed", "-o", "changed_out", "--format", "8x12", "--resume"});
  EXPECT_NE(same.err.find("(resumed)"), std::string::npos) << same.err;
}

// The shared photographs with a truncated JPEG, a text file and a file
// that cannot be read, through a manifest.
TEST(BatchReal, SharedPicturesWithBrokenFilesKilledAndResumed) {
  const std::string plates = WELLGRID_PLATES_DIR;
  if (!fs::exists(plates + "/well96_ot2_yellow.bmp")) GTEST_SKIP() << "no plate pictures in " << plates;
  const std::string dir = scratch("real");
  std::string manifest = "image,format,plate_id\n";
  const struct {
    const char* file;
    const char* format;
  } pictures[] = {{"well96_ot2_yellow.bmp", "8x12"},
                  {"colonies96_bacolonyzer_photo.bmp", "8x12"},
                  {"colonies384_colonyzer_photo.bmp", "16x24"},
                  {"colonies1536_pyphe_scan.bmp", "32x48"},
                  {"colonies1536_gitter_photo.bmp", "32x48"}};
  for (const auto& p : pictures) manifest += plates + "/" + p.file + "," + p.format + ",\n";
  Velmstructs::Image image;
  ASSERT_TRUE(image.readBmp((plates + "/well96_ot2_yellow.bmp").c_str()).isOk());
  ASSERT_TRUE(wellgrid::writeJpegFixture(image, dir + "/whole.jpg", 90));
  std::vector<unsigned char> jpeg = wellgrid_testing::readFile((dir + "/whole.jpg").c_str());
  jpeg.resize(jpeg.size() * 2 / 3);
  ASSERT_TRUE(wellgrid_testing::writeFile((dir + "/truncated.jpg").c_str(), jpeg));
  writeText(dir + "/notes.txt", "a text file\n");
  manifest += "truncated.jpg,8x12,\nnotes.txt,8x12,\n";
  // Root reads a mode-000 file; a folder named as a picture cannot be read
  // as one by anybody.
  if (geteuid() == 0) {
    fs::create_directory(dir + "/unreadable.png");
  } else {
    writeText(dir + "/unreadable.png", "x");
    chmod((dir + "/unreadable.png").c_str(), 0);
  }
  manifest += "unreadable.png,8x12,\n";
  writeText(dir + "/plates.csv", manifest);

  const auto whole = wellgrid(dir, {"batch", "plates.csv", "-o", "whole", "--jobs", "2"});
  EXPECT_EQ(whole.status, 1) << whole.err;
  const Json run = runRecord(dir + "/whole");
  EXPECT_EQ(run["totals"]["plates"], 8);
  EXPECT_EQ(run["totals"]["failed"], 3);
  EXPECT_EQ(run["totals"]["ok"].get<int>() + run["totals"]["untrusted"].get<int>(), 5);
  for (const Json& p : run["plates"]) {
    const std::string id = p["plate_id"];
    if (id == "truncated" || id == "notes" || id == "unreadable")
      EXPECT_EQ(p["status"], "failed") << id;
    else
      EXPECT_NE(p["status"], "failed") << id << ": " << p["reason"];
  }
  killAndResume(dir, {"batch", "plates.csv"}, "killed", "whole", 2, 8);
}

}  // namespace

#endif  // WELLGRID_TOOLBOX
