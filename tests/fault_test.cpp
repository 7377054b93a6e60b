// Faults while writing: a run killed at any moment, a full disk, a folder
// that cannot be written. In every case the previous output stays whole (or
// a whole new output replaces it) and a failure is reported as one, never
// as success with a truncated file.
//
// A full disk is simulated two ways that work for any user, root included:
// /dev/full (every write fails with "No space left on device"), and a limit
// on the size of files a process may write (RLIMIT_FSIZE; the write fails
// with "File too large" once the file would pass it). A read-only folder
// stops root only by permission bits that root ignores, so those cases run
// the writer as the unprivileged user "nobody" when the tests run as root.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/synthetic_plate.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Velmstructs::GridProfile;
using Velmstructs::Image;
using Velmstructs::Status;
using wellgrid_testing::listing;
using wellgrid_testing::readFile;
using wellgrid_testing::waitFor;
using wellgrid_testing::writeFile;

constexpr uid_t kNobody = 65534;

std::string freshFolder(const std::string& name) {
  const std::string dir = std::string(WELLGRID_BINARY_DIR) + "/fault_" + name;
  EXPECT_TRUE(wellgrid_testing::freshFolder(dir));
  return dir;
}

std::string slurp(const std::string& path) {
  return wellgrid_testing::readText(path);
}

// How the child process is set up before it runs.
struct ChildSetup {
  long fileSizeLimit = -1;           // RLIMIT_FSIZE in bytes; -1 for none
  long addressSpaceLimit = -1;       // RLIMIT_AS in bytes; -1 for none
  bool asNobody = false;             // drop to the user nobody when running as root
  const char* stdoutPath = nullptr;  // default: <folder>.stdout
};

// The child side of a setup; exits with 125 when it cannot be applied.
void applySetup(const ChildSetup& setup) {
  // SIGXFSZ at its default, as a shell leaves it (an ignored signal would
  // stay ignored across exec): the programs themselves must turn it into
  // a write error.
  signal(SIGXFSZ, SIG_DFL);
  if (setup.addressSpaceLimit >= 0) {
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(setup.addressSpaceLimit);
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
  }
  if (setup.fileSizeLimit >= 0) {
    rlimit limit;
    limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(setup.fileSizeLimit);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
  }
  if (setup.asNobody && geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(125);
  }
}

// Starts gridfit in `folder`; stderr goes to <folder>.stderr. Its output
// files are opened before the setup applies.
pid_t startProgram(const char* program, const std::string& folder, const std::vector<std::string>& args,
                   const ChildSetup& setup = {}) {
  wellgrid_testing::RunOptions options;
  if (setup.stdoutPath) options.stdoutPath = setup.stdoutPath;
  options.timeLimit = 300;
  options.childSetup = [&setup] { applySetup(setup); };
  return wellgrid_testing::startIn(folder, program, args, options);
}

pid_t startGridfit(const std::string& folder, const std::vector<std::string>& args,
                   const ChildSetup& setup = {}) {
  return startProgram(WELLGRID_GRIDFIT, folder, args, setup);
}

// Runs `body` in a child process under `setup`; its return value is the
// child's exit status (125: the setup could not be applied).
int inChild(const ChildSetup& setup, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    applySetup(setup);
    _exit(body());
  }
  return waitFor(pid);
}

// Passes the child's result back through a file, for messages.
void tell(const std::string& path, const std::string& text) {
  writeFile(path.c_str(), Bytes(text.begin(), text.end()));
}

// A profile of `count` records, valid and searchable on the picture of
// writePicture().
Bytes profileBytes(const std::string& scratch, int count) {
  const wellgrid_testing::PlateLayout layout = wellgrid_testing::folderPlate();
  GridProfile profile;
  profile.init(count);
  for (int i = 0; i < count; ++i) {
    profile.grids[i] = wellgrid_testing::truthRecord(layout);
    profile.grids[i].spotRatio = 0.5 + (i % 1000) * 1e-4;  // records differ
  }
  EXPECT_TRUE(profile.write(scratch.c_str()).isOk());
  const Bytes bytes = readFile(scratch.c_str());
  std::remove(scratch.c_str());
  return bytes;
}

void writePicture(const std::string& path) {
  Image image;
  wellgrid_testing::drawPlate(wellgrid_testing::folderPlate(), image);
  ASSERT_TRUE(image.writeBmp(path.c_str()).isOk());
}

const Bytes kPrevious = {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's', '\n'};

// --- killed runs -----------------------------------------------------------------

// gridfit -q on a large profile spends most of its time reading and writing
// it. Killed at random moments across such runs, including while it writes,
// it leaves gridout.grd either as it was or as the whole new profile; only
// its temporary file may stay behind (a killed process cannot remove it).
TEST(Fault, KilledRunLeavesTheOldOutputOrTheWholeNewOne) {
  const std::string dir = freshFolder("killed");
  const Bytes input = profileBytes(dir + "/scratch.grd", 150000);  // 9.6 MB
  ASSERT_TRUE(writeFile((dir + "/grid.grd").c_str(), input));
  writePicture(dir + "/tmp.bmp");

  // One whole run gives the new output and the span of a run.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(waitFor(startGridfit(dir, {"-q"})), 0) << slurp(dir + ".stderr");
  const auto span = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(readFile((dir + "/gridout.grd").c_str()), input);

  std::mt19937 random(20261222);
  std::uniform_int_distribution<long long> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(span).count() * 11 / 10);
  int killedWhileWriting = 0, finished = 0;
  for (int round = 0; round < 24; ++round) {
    SCOPED_TRACE(round);
    for (const std::string& name : listing(dir))
      if (name.rfind("gridout.grd.tmp", 0) == 0) std::remove((dir + "/" + name).c_str());
    ASSERT_TRUE(writeFile((dir + "/gridout.grd").c_str(), kPrevious));
    const pid_t pid = startGridfit(dir, {"-q"});
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    kill(pid, SIGKILL);
    const int status = waitFor(pid);
    ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << status;
    finished += status == 0;
    const Bytes output = readFile((dir + "/gridout.grd").c_str());
    EXPECT_TRUE(output == kPrevious || output == input)
        << "gridout.grd has " << output.size() << " bytes, neither the old 9 nor the new " << input.size();
    std::set<std::string> names = listing(dir);
    for (const std::string& name : names) {
      if (name.rfind("gridout.grd.tmp", 0) == 0)
        ++killedWhileWriting;
      else
        EXPECT_TRUE(name == "grid.grd" || name == "tmp.bmp" || name == "gridout.grd") << name;
    }
  }
  std::printf("killed while writing: %d of 24 runs; %d finished first\n", killedWhileWriting, finished);
}

// --- a full disk -------------------------------------------------------------------

// The library's writers report a device that takes no byte, through a link
// in a scratch folder (the device itself is written in place, never
// replaced), and leave nothing behind.
TEST(Fault, WritersReportAFullDevice) {
  const std::string dir = freshFolder("dev_full");
  const std::string full = dir + "/full";
  ASSERT_EQ(0, symlink("/dev/full", full.c_str()));
  GridProfile profile;
  profile.init(2);
  std::memset(profile.grids, 0, 2 * sizeof(Velmstructs::GridCoord));
  Status status = profile.write(full.c_str());
  EXPECT_FALSE(status);
  EXPECT_NE(status.reason().find("No space left on device"), std::string::npos) << status.reason();

  Image image;
  image.adopt(3, 2, new unsigned char[18]());
  status = image.writeBmp(full.c_str());
  EXPECT_FALSE(status);
  EXPECT_NE(status.reason().find("No space left on device"), std::string::npos) << status.reason();

  struct stat info;
  ASSERT_EQ(0, stat("/dev/full", &info));
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  ASSERT_EQ(0, lstat(full.c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(listing(dir), std::set<std::string>{"full"});

  // A device that takes every byte: the write succeeds in place.
  const std::string null = dir + "/null";
  ASSERT_EQ(0, symlink("/dev/null", null.c_str()));
  EXPECT_TRUE(profile.write(null.c_str()).isOk());
  ASSERT_EQ(0, stat("/dev/null", &info));
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// Past the file size limit every writer fails with the reason, and the
// target keeps its old bytes.
TEST(Fault, WritersReportAFileTooLargeAndKeepTheOldFile) {
  const std::string dir = freshFolder("fsize");
  const std::string target = dir + "/out", reason = dir + "/reason.txt";
  ChildSetup small;
  small.fileSizeLimit = 100;
  struct Writer {
    const char* name;
    std::function<Status()> write;
  };
  const std::vector<Writer> writers = {
      {"profile",
       [&] {
         GridProfile profile;
         profile.init(3);  // 196 bytes
         std::memset(profile.grids, 0, 3 * sizeof(Velmstructs::GridCoord));
         return profile.write(target.c_str());
       }},
      {"picture",
       [&] {
         Image image;
         image.adopt(8, 8, new unsigned char[192]());
         return image.writeBmp(target.c_str());
       }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(writeFile(target.c_str(), kPrevious));
    const int status = inChild(small, [&] {
      const Status s = w.write();
      tell(reason, s ? "ok" : s.reason());
      return s ? 0 : 1;
    });
    EXPECT_EQ(status, 1);
    EXPECT_NE(slurp(reason).find("File too large"), std::string::npos) << slurp(reason);
    EXPECT_EQ(readFile(target.c_str()), kPrevious);
    EXPECT_EQ(listing(dir), (std::set<std::string>{"out", "reason.txt"}));
  }
}

// gridfit on a full disk: its output file cannot be written, or its progress
// lines cannot; either way exit 1 with a message and the old output kept.
TEST(Fault, GridfitOnAFullDiskFailsAndKeepsTheOldOutput) {
  const std::string dir = freshFolder("gridfit_full");
  ASSERT_TRUE(writeFile((dir + "/grid.grd").c_str(), profileBytes(dir + "/scratch.grd", 4)));
  writePicture(dir + "/tmp.bmp");

  // The profile (260 bytes) passes the limit of 200 bytes per file.
  ASSERT_TRUE(writeFile((dir + "/gridout.grd").c_str(), kPrevious));
  ChildSetup small;
  small.fileSizeLimit = 200;
  EXPECT_EQ(waitFor(startGridfit(dir, {"-q"}, small)), 1);
  EXPECT_NE(slurp(dir + ".stderr").find("gridfit: ./gridout.grd: write failed: File too large"),
            std::string::npos)
      << slurp(dir + ".stderr");
  EXPECT_EQ(readFile((dir + "/gridout.grd").c_str()), kPrevious);
  EXPECT_EQ(listing(dir), (std::set<std::string>{"grid.grd", "tmp.bmp", "gridout.grd"}));

  // gridout.grd a link to /dev/full: the device is written in place and fails.
  std::remove((dir + "/gridout.grd").c_str());
  ASSERT_EQ(0, symlink("/dev/full", (dir + "/gridout.grd").c_str()));
  EXPECT_EQ(waitFor(startGridfit(dir, {"-q"})), 1);
  EXPECT_NE(slurp(dir + ".stderr").find("gridfit: ./gridout.grd: write failed: No space left on device"),
            std::string::npos)
      << slurp(dir + ".stderr");
  struct stat info;
  ASSERT_EQ(0, lstat((dir + "/gridout.grd").c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  std::remove((dir + "/gridout.grd").c_str());

  // Progress lines to /dev/full: the run fails before it writes the profile.
  ASSERT_TRUE(writeFile((dir + "/gridout.grd").c_str(), kPrevious));
  ChildSetup toFull;
  toFull.stdoutPath = "/dev/full";
  EXPECT_EQ(waitFor(startGridfit(dir, {"-g", "0"}, toFull)), 1);
  EXPECT_NE(slurp(dir + ".stderr").find("gridfit: cannot write the progress lines"), std::string::npos)
      << slurp(dir + ".stderr");
  EXPECT_EQ(readFile((dir + "/gridout.grd").c_str()), kPrevious);
  EXPECT_EQ(listing(dir), (std::set<std::string>{"grid.grd", "tmp.bmp", "gridout.grd"}));
}

// --- a read-only folder ------------------------------------------------------------

// A folder that the writer may not write into: the library reports it and
// gridfit exits 1, the old output kept and nothing added.
TEST(Fault, ReadOnlyFolderIsReported) {
  const std::string dir = freshFolder("read_only");
  ASSERT_TRUE(writeFile((dir + "/grid.grd").c_str(), profileBytes(dir + "/scratch.grd", 2)));
  writePicture(dir + "/tmp.bmp");
  ASSERT_TRUE(writeFile((dir + "/gridout.grd").c_str(), kPrevious));
  ASSERT_EQ(0, chmod(dir.c_str(), 0555));
  ChildSetup unprivileged;
  unprivileged.asNobody = true;

  // The test needs a writer that the permission bits stop.
  const std::string probe = dir + "/probe";
  const int canWrite = inChild(unprivileged, [&] {
    const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) {
      close(fd);
      unlink(probe.c_str());
      return 0;
    }
    return 1;
  });
  if (canWrite != 1) {
    chmod(dir.c_str(), 0755);
    GTEST_SKIP() << (canWrite == 125
                         ? "cannot drop to the user nobody (uid 65534) to make permission bits count"
                         : "permission bits do not stop this user from writing into a 0555 folder");
  }

  const int library = inChild(unprivileged, [&] {
    GridProfile profile;
    profile.init(0);
    const Status s = profile.write((dir + "/gridout.grd").c_str());
    // The user nobody may not write a file in the build tree either, so
    // the reason comes back as the exit status.
    return !s && s.reason().find("Permission denied") != std::string::npos ? 1 : s ? 0 : 2;
  });
  EXPECT_EQ(library, 1) << "0: written, 2: failed for another reason";

  // gridfit itself; its stderr file is opened before the drop.
  const pid_t pid = startGridfit(dir, {"-q"}, unprivileged);
  EXPECT_EQ(waitFor(pid), 1);
  const std::string err = slurp(dir + ".stderr");
  EXPECT_NE(err.find("gridfit: ./gridout.grd: cannot create a temporary file beside it: Permission denied"),
            std::string::npos)
      << err;
  EXPECT_EQ(readFile((dir + "/gridout.grd").c_str()), kPrevious);
  EXPECT_EQ(listing(dir), (std::set<std::string>{"grid.grd", "tmp.bmp", "gridout.grd"}));
  chmod(dir.c_str(), 0755);
}

// --- memory, threads and signals ----------------------------------------------

#if defined(__SANITIZE_ADDRESS__)
#define WELLGRID_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define WELLGRID_ASAN 1
#endif
#endif

// A picture of width x height: the plate of writePicture() in its corner,
// the rest grey, written straight as a BMP.
[[maybe_unused]] void writeLargePicture(const std::string& path, int width, int height) {
  Image image = wellgrid_testing::uniformPicture(width, height, 120, 120, 120);
  ASSERT_TRUE(image.writeBmp(path.c_str()).isOk());
}

// Memory running out in the middle of a run (here under an address-space
// limit that leaves room for the picture but not for its map) ends both
// programs with one line and status 1, not an abort, and writes nothing.
TEST(Fault, ProgramsSayOutOfMemoryAndExitOne) {
#ifdef WELLGRID_ASAN
  GTEST_SKIP() << "an address-space limit cannot hold the sanitizer's shadow memory";
#else
  const std::string dir = freshFolder("memory");
  ASSERT_TRUE(writeFile((dir + "/grid.grd").c_str(), profileBytes(dir + "/scratch.grd", 1)));
  writeLargePicture(dir + "/tmp.bmp", 4000, 3000);  // 36 MB of pixels, a map of 96 MB
  ChildSetup tight;
  tight.addressSpaceLimit = 110L << 20;
  EXPECT_EQ(waitFor(startGridfit(dir, {}, tight)), 1);
  std::string err = slurp(dir + ".stderr");
  EXPECT_EQ(err, "gridfit: out of memory\n");
#ifdef WELLGRID_TOOLBOX
  EXPECT_EQ(
      waitFor(startProgram(WELLGRID_TOOLBOX, dir, {"fit", "tmp.bmp", "grid.grd", "-o", "out.grd"}, tight)),
      1);
  err = slurp(dir + ".stderr");
  EXPECT_EQ(err, "wellgrid fit: out of memory\n");
#endif
  EXPECT_EQ(listing(dir), (std::set<std::string>{"grid.grd", "tmp.bmp"}));
#endif
}

#ifdef WELLGRID_TOOLBOX
// Threads the system refuses to start (each needs its stack inside the
// limit) are done without: the run finishes on the threads it got.
TEST(Fault, ThreadsThatCannotStartAreDoneWithout) {
#ifdef WELLGRID_ASAN
  GTEST_SKIP() << "an address-space limit cannot hold the sanitizer's shadow memory";
#else
  const std::string dir = freshFolder("threads");
  ASSERT_TRUE(writeFile((dir + "/grid.grd").c_str(), profileBytes(dir + "/scratch.grd", 1)));
  writePicture(dir + "/tmp.bmp");
  ChildSetup tight;
  tight.addressSpaceLimit = 200L << 20;  // room for about 20 thread stacks of 8 MB
  const int status = waitFor(startProgram(
      WELLGRID_TOOLBOX, dir, {"fit", "tmp.bmp", "grid.grd", "-o", "out.grd", "--threads", "64"}, tight));
  EXPECT_EQ(status, 0) << slurp(dir + ".stderr");
  EXPECT_EQ(slurp(dir + ".stderr").find("terminate"), std::string::npos) << slurp(dir + ".stderr");
  GridProfile out;
  EXPECT_TRUE(out.read((dir + "/out.grd").c_str()).isOk());
  // The automatic finder's own workers (status 3: ran, not trusted).
  const int automatic =
      waitFor(startProgram(WELLGRID_TOOLBOX, dir,
                           {"fit", "--auto", "3x4", "tmp.bmp", "-o", "auto.grd", "--threads", "64"}, tight));
  const std::string err = slurp(dir + ".stderr");
  if (err.find("built without the automatic grid finder") == std::string::npos) {
    EXPECT_TRUE(automatic == 0 || automatic == 3) << automatic << ": " << err;
    EXPECT_EQ(err.find("terminate"), std::string::npos) << err;
  }
#endif
}

// SIGTERM and SIGINT at any moment of a toolbox run that writes a large
// picture: the old output or the whole new one, and no temporary left.
TEST(Fault, InterruptedToolboxRunsLeaveNoTemporary) {
  const std::string dir = freshFolder("interrupted");
  ASSERT_TRUE(writeFile((dir + "/grid.grd").c_str(), profileBytes(dir + "/scratch.grd", 1)));
  writeLargePicture(dir + "/tmp.bmp", 2000, 1500);
  const std::vector<std::string> args = {"overlay", "tmp.bmp", "grid.grd", "-o", "out.bmp"};
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(waitFor(startProgram(WELLGRID_TOOLBOX, dir, args)), 0) << slurp(dir + ".stderr");
  const auto span = std::chrono::steady_clock::now() - start;
  const Bytes whole = readFile((dir + "/out.bmp").c_str());
  std::mt19937 random(20261223);
  std::uniform_int_distribution<long long> moment(
      0, std::chrono::duration_cast<std::chrono::microseconds>(span).count());
  int interrupted = 0;
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(writeFile((dir + "/out.bmp").c_str(), kPrevious));
    const pid_t pid = startProgram(WELLGRID_TOOLBOX, dir, args);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
    kill(pid, round % 2 ? SIGINT : SIGTERM);
    const int status = waitFor(pid);
    EXPECT_TRUE(status == 0 || status == 128 + SIGINT || status == 128 + SIGTERM) << status;
    interrupted += status != 0;
    const Bytes output = readFile((dir + "/out.bmp").c_str());
    EXPECT_TRUE(output == kPrevious || output == whole) << output.size() << " bytes";
    EXPECT_EQ(listing(dir), (std::set<std::string>{"grid.grd", "tmp.bmp", "out.bmp"}));
  }
  std::printf("interrupted: %d of 16 runs\n", interrupted);
}
#endif

}  // namespace
