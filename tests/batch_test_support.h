// batch_test_support.h - what the tests of wellgrid batch share: scratch
// folders, the program run in a folder or started and killed, synthetic
// plates and broken files, and the outputs of a run compared apart from
// their time stamps.
#ifndef WELLGRID_BATCH_TEST_SUPPORT_H
#define WELLGRID_BATCH_TEST_SUPPORT_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/picture_fixtures.h"
#include "support/synthetic_plate.h"
#include "support/test_files.h"
#include "support/test_output.h"

extern char** environ;

namespace batch_testing {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline std::string scratch(const std::string& name) {
  const std::string dir = std::string(WELLGRID_BINARY_DIR) + "/batch_" + name;
  EXPECT_TRUE(wellgrid_testing::freshFolder(dir));
  return dir;
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline wellgrid_testing::RunResult runWellgrid(const std::string& dir, const std::vector<std::string>& args) {
  return wellgrid_testing::runIn(dir, WELLGRID_TOOLBOX, args);
}

// A plate of 8 x 12 spots, some absent, placed a little differently per seed.
inline Velmstructs::Image syntheticPlate(unsigned seed) {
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
inline void makeInputFolder(const std::string& in, int count) {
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
inline void dropTimes(Json& j) {
  if (j.is_object()) {
    for (const char* key : {"started", "finished", "seconds", "invocation"}) j.erase(key);
    for (auto& item : j.items()) dropTimes(item.value());
  } else if (j.is_array()) {
    for (Json& item : j) dropTimes(item);
  }
}

// Every file under `dir` by its relative path: the bytes, or for a record
// its JSON without the time stamps.
inline std::map<std::string, std::string> outputsOf(const std::string& dir) {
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

inline void expectSameOutputs(const std::string& a, const std::string& b) {
  const auto x = outputsOf(a), y = outputsOf(b);
  std::vector<std::string> namesX, namesY;
  for (const auto& f : x) namesX.push_back(f.first);
  for (const auto& f : y) namesY.push_back(f.first);
  ASSERT_EQ(namesX, namesY) << a << " and " << b << " hold different files";
  for (const auto& f : x)
    EXPECT_TRUE(f.second == y.at(f.first)) << f.first << " differs between " << a << " and " << b;
}

inline Json runRecord(const std::string& outDir) {
  return Json::parse(wellgrid_testing::readText(outDir + "/run.json"));
}

// Starts the program without waiting for it.
inline pid_t start(const std::string& dir, const std::vector<std::string>& args) {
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

inline int finishedPlates(const std::string& outDir) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(outDir + "/plates", ec), end; !ec && it != end; it.increment(ec))
    n += fs::exists(it->path() / "plate.json", ec);
  return n;
}

// Kills a run with SIGKILL once `after` plates are finished, resumes it,
// and compares with an uninterrupted run in `reference`.
inline void killAndResume(const std::string& dir, const std::vector<std::string>& run,
                          const std::string& outDir, const std::string& reference, int after, int total) {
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
  const auto resumed = runWellgrid(dir, args);
  EXPECT_EQ(resumed.status, 1) << resumed.err;
  // Plates finished before the kill are taken as they are.
  int skipped = 0;
  for (std::size_t at = 0; (at = resumed.err.find("(resumed)", at)) != std::string::npos; ++at) ++skipped;
  EXPECT_GT(skipped, 0) << resumed.err;
  expectSameOutputs(dir + "/" + reference, dir + "/" + outDir);
}

}  // namespace batch_testing

#endif  // WELLGRID_BATCH_TEST_SUPPORT_H
