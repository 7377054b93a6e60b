// Tests of the whole-or-nothing Output: what each kind of target becomes,
// the refusals, output sets, and what a signal or a file-size limit leaves.
#include "velmstructs/output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/synthetic_plate.h"
#include "support/test_files.h"
#include "velmstructs/velmstructs.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Velmstructs::Output;
using Velmstructs::OutputSet;
using Velmstructs::Status;
using wellgrid_testing::listing;
using wellgrid_testing::readFile;
using wellgrid_testing::writeFile;

// Runs Output and OutputSet against real files, links, devices and pipes, and checks what is on
// the disk afterwards. Tests start from a fresh folder of their own under the build directory,
// usually write through writeAll and then compare the file's bytes, its mode and the complete
// folder listing, so a temporary left behind counts as a failure. Signals and the file-size limit
// act on forked children, whose leavings the parent inspects. FIFO tests need a second thread,
// since opening one end waits for the other.
std::string folder(const std::string& name) {
  const std::string path = std::string(WELLGRID_BINARY_DIR) + "/output_" + name;
  EXPECT_TRUE(wellgrid_testing::freshFolder(path));
  return path;
}

// Goes through open, write and commit, and returns the first failure of open or commit. The
// outcome of write is not looked at here: a full device has to show up in the Status from commit.
Status writeAll(const std::string& path, const std::string& text) {
  Output out;
  Status s = out.open(path);
  if (!s) return s;
  out.write(text.data(), text.size());
  return out.commit();
}

Bytes bytesOf(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

class OutputTest : public ::testing::Test {
 protected:
  // Noted inputs outlive the test that noted them, so they are cleared here, which also happens
  // after a failed ASSERT.
  void TearDown() override { Velmstructs::forgetInputs(); }
};

// A link stays a link and its target gets the bytes; an existing file keeps
// its permission bits; a new file gets 0666 less the umask.
TEST_F(OutputTest, LinksAreWrittenThroughAndModesKept) {
  const std::string dir = folder("links");
  ASSERT_TRUE(writeFile((dir + "/target").c_str(), bytesOf("old")));
  // 0600 differs from what a new file would get under the usual umask, so a replaced file that
  // lost its mode would be noticed.
  ASSERT_EQ(0, chmod((dir + "/target").c_str(), 0600));
  ASSERT_EQ(0, symlink("target", (dir + "/link").c_str()));
  ASSERT_EQ(0, symlink("link", (dir + "/link2").c_str()));  // a chain of links

  ASSERT_TRUE(writeAll(dir + "/link2", "new").isOk());
  struct stat info;
  ASSERT_EQ(0, lstat((dir + "/link").c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";
  ASSERT_EQ(0, lstat((dir + "/link2").c_str(), &info));
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(readFile((dir + "/target").c_str()), bytesOf("new"));
  ASSERT_EQ(0, stat((dir + "/target").c_str(), &info));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // A dangling link: the file it names is created.
  ASSERT_EQ(0, symlink("fresh", (dir + "/dangling").c_str()));
  ASSERT_TRUE(writeAll(dir + "/dangling", "x").isOk());
  EXPECT_EQ(readFile((dir + "/fresh").c_str()), bytesOf("x"));
  // The umask can be read only by setting it, so it is set to a dummy value and put back at once.
  // With 022 a new file gets 0644.
  const mode_t mask = umask(022);
  umask(mask);
  ASSERT_EQ(0, stat((dir + "/fresh").c_str(), &info));
  EXPECT_EQ(info.st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(listing(dir), (std::set<std::string>{"target", "link", "link2", "dangling", "fresh"}));
}

// Devices and FIFOs are written in place, directly or through a link; a
// rename over them would put a regular file in the device's place.
TEST_F(OutputTest, DevicesAndFifosAreWrittenInPlace) {
  const std::string dir = folder("devices");
  ASSERT_EQ(0, symlink("/dev/null", (dir + "/null").c_str()));
  ASSERT_TRUE(writeAll(dir + "/null", "to nowhere").isOk());
  ASSERT_TRUE(writeAll("/dev/null", "to nowhere").isOk());
  struct stat info;
  ASSERT_EQ(0, stat("/dev/null", &info));
  EXPECT_TRUE(S_ISCHR(info.st_mode));
  EXPECT_EQ(listing(dir), (std::set<std::string>{"null"}));

  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  std::string received;
  // The reader has to run beside the writer: opening a FIFO for writing waits until somebody opens
  // it for reading, so in one thread the test would hang.
  std::thread reader([&] {
    FILE* in = std::fopen(fifo.c_str(), "rb");
    if (!in) return;
    char buffer[64];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) received.append(buffer, n);
    std::fclose(in);
  });
  const Status s = writeAll(fifo, "through the pipe");
  // Joined before the status is asserted: a failing ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the program. It also makes received safe to read.
  reader.join();
  ASSERT_TRUE(s.isOk()) << s.reason();
  EXPECT_EQ(received, "through the pipe");
  ASSERT_EQ(0, lstat(fifo.c_str(), &info));
  EXPECT_TRUE(S_ISFIFO(info.st_mode));

  // Linux's /dev/full opens normally but fails every write with ENOSPC, so the error has to be
  // carried through to the returned Status.
  const Status full = writeAll("/dev/full", "no room");
  EXPECT_FALSE(full.isOk());
  EXPECT_NE(full.reason().find("No space left"), std::string::npos) << full.reason();
}

TEST_F(OutputTest, RefusalsLeaveTheTargetAsItWas) {
  const std::string dir = folder("refusals");
  ASSERT_TRUE(writeFile((dir + "/input").c_str(), bytesOf("photograph")));
  ASSERT_EQ(0, link((dir + "/input").c_str(), (dir + "/hard").c_str()));
  ASSERT_EQ(0, symlink("input", (dir + "/soft").c_str()));
  Velmstructs::noteInput(dir + "/input");
  struct Case {
    std::string path, reason;
  };
  // The first four paths reach one file by its name, a hard link, a symbolic link and another
  // spelling, so comparing path strings would not be enough to recognise the input.
  const Case cases[] = {{dir + "/input", "is also an input"},
                        {dir + "/hard", "is also an input"},
                        {dir + "/soft", "is also an input"},
                        {dir + "/./input", "is also an input"},
                        {dir, "is a folder"},
                        {dir + "/nofolder/out", "the folder does not exist"},
                        {"", "no file name"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Status s = writeAll(c.path, "profile");
    ASSERT_FALSE(s.isOk());
    EXPECT_NE(s.reason().find(c.reason), std::string::npos) << s.reason();
  }
  EXPECT_EQ(readFile((dir + "/input").c_str()), bytesOf("photograph"));
  EXPECT_EQ(listing(dir), (std::set<std::string>{"input", "hard", "soft"}));
}

// The temporary is created exclusively under a fresh name: a link planted
// where the old fixed names were is neither followed nor touched, and
// writers of one target at once all succeed.
TEST_F(OutputTest, TemporariesAreExclusiveAndUnique) {
  const std::string dir = folder("unique");
  ASSERT_TRUE(writeFile((dir + "/victim").c_str(), bytesOf("keep me")));
  for (const char* planted : {"/out.tmp", "/out.tmp0", "/out.tmp1"})
    ASSERT_EQ(0, symlink((dir + "/victim").c_str(), (dir + planted).c_str()));
  ASSERT_TRUE(writeAll(dir + "/out", "new").isOk());
  EXPECT_EQ(readFile((dir + "/victim").c_str()), bytesOf("keep me"));

  std::vector<std::thread> writers;
  // Ints and not bools, because vector<bool> packs its elements into shared words and the threads
  // would race when each sets its own.
  std::vector<int> ok(16, 0);
  for (int i = 0; i < 16; ++i)
    writers.emplace_back([&, i] { ok[i] = writeAll(dir + "/shared", std::string(4096, 'a' + i)).isOk(); });
  for (std::thread& t : writers) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(ok[i], 1) << "writer " << i;
  const Bytes shared = readFile((dir + "/shared").c_str());
  ASSERT_EQ(shared.size(), 4096u);
  // Every writer fills its 4096 bytes with a letter of its own, so a file of one repeated letter
  // cannot be a mixture of two writers.
  EXPECT_EQ(Bytes(4096, shared[0]), shared) << "one writer's whole output";
  EXPECT_EQ(listing(dir),
            (std::set<std::string>{"victim", "out.tmp", "out.tmp0", "out.tmp1", "out", "shared"}));
}

// A set commits all of its outputs or none: a failure of one leaves every
// other target with its old bytes.
TEST_F(OutputTest, AnOutputSetCommitsAllOrNothing) {
  const std::string dir = folder("set");
  ASSERT_TRUE(writeFile((dir + "/a").c_str(), bytesOf("old a")));
  // Opening this output succeeds and only writing out its bytes fails, so the set meets the
  // failure after /a has been prepared.
  ASSERT_EQ(0, symlink("/dev/full", (dir + "/b").c_str()));
  {
    // The inner scope destroys the set before the files are examined, so its clean-up is part of
    // what is checked.
    OutputSet set;
    Status opened;
    set.add(dir + "/a", &opened).write("new a", 5);
    ASSERT_TRUE(opened.isOk());
    set.add(dir + "/b", &opened).write("new b", 5);
    ASSERT_TRUE(opened.isOk());
    const Status s = set.commit();
    EXPECT_FALSE(s.isOk());
    EXPECT_EQ(set.failedPath(), dir + "/b");
  }
  EXPECT_EQ(readFile((dir + "/a").c_str()), bytesOf("old a"));
  {
    OutputSet set;
    Status opened;
    set.add(dir + "/a", &opened).write("new a", 5);
    set.add(dir + "/c", &opened).write("new c", 5);
    ASSERT_TRUE(set.commit().isOk());
  }
  EXPECT_EQ(readFile((dir + "/a").c_str()), bytesOf("new a"));
  EXPECT_EQ(readFile((dir + "/c").c_str()), bytesOf("new c"));
  EXPECT_EQ(listing(dir), (std::set<std::string>{"a", "b", "c"}));
}

// In a child: opens an output, writes, then waits for a signal or meets a
// file-size limit. What the child leaves is checked by the parent.
TEST_F(OutputTest, SignalsAndFileSizeLimitsLeaveNoTemporary) {
  const std::string dir = folder("signals");
  ASSERT_TRUE(writeFile((dir + "/out").c_str(), bytesOf("old")));
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    int ready[2];
    // The child sends a byte through this pipe once it has written, so the signal cannot arrive
    // before the temporary exists.
    ASSERT_EQ(0, pipe(ready));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      Output out;
      // _exit skips the exit handlers and stdio buffers copied from the test runner, which would
      // otherwise run or be flushed a second time.
      if (!out.open(dir + "/out")) _exit(2);
      out.write("half", 4);
      std::fflush(out.stream());
      (void)!::write(ready[1], "r", 1);
      for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that dies early makes the read
    // return 0 instead of waiting for ever.
    close(ready[1]);
    char c;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    close(ready[0]);
    EXPECT_EQ(listing(dir).size(), 2u) << "the temporary exists while the child writes";
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // WIFSIGNALED is false for a plain exit, so cleaning up and then calling exit would not pass:
    // the signal itself must end the child.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "the child dies of the signal it got";
    EXPECT_EQ(listing(dir), (std::set<std::string>{"out"}));
    EXPECT_EQ(readFile((dir + "/out").c_str()), bytesOf("old"));
  }

  // ulimit -f: SIGXFSZ would kill the child with no word; the write fails.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The limit is set in the child alone, since a lowered hard limit could not be raised again
    // for the later tests. The 100000 bytes written go far beyond its 4096.
    struct rlimit limit = {4096, 4096};
    setrlimit(RLIMIT_FSIZE, &limit);
    Output out;
    if (!out.open(dir + "/out")) _exit(2);
    const std::string big(100000, 'x');
    out.write(big.data(), big.size());
    const Status s = out.commit();
    // The exit codes tell the parent what happened: 0 for the expected error, 2 for a failed open,
    // 3 for a wrong result from commit.
    _exit(!s && s.reason().find("File too large") != std::string::npos ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(listing(dir), (std::set<std::string>{"out"}));
  EXPECT_EQ(readFile((dir + "/out").c_str()), bytesOf("old"));
}

// Profiles go to and come from memory, "-" and pipes alike.
TEST_F(OutputTest, ProfilesRoundTripThroughMemory) {
  Velmstructs::GridProfile profile;
  profile.init(2);
  // Clears the whole records, any padding included, so that the memcmp below compares defined
  // bytes.
  std::memset(profile.grids, 0, 2 * sizeof(Velmstructs::GridCoord));
  profile.grids[1].rows = 8;
  profile.grids[1].spotRatio = 0.5;
  const std::string bytes = profile.encode();
  // A count of 4 bytes and 64 bytes per record: 132 for two records. Cutting one byte off gives
  // the 131 in the message below.
  ASSERT_EQ(bytes.size(), 4u + 2 * 64);
  Velmstructs::GridProfile back;
  ASSERT_TRUE(back.decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).isOk());
  ASSERT_EQ(back.size, 2);
  EXPECT_EQ(0, std::memcmp(back.grids, profile.grids, 2 * sizeof(Velmstructs::GridCoord)));
  const Status cut = back.decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size() - 1);
  EXPECT_NE(cut.reason().find("count says 2 records (132 bytes) but the file has 131 bytes"),
            std::string::npos)
      << cut.reason();
  EXPECT_EQ(back.size, 2) << "kept on failure";

  const std::string dir = folder("profile_pipe");
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  // Writing waits for the read below to open the FIFO, so it needs its own thread; it is joined
  // before any ASSERT can leave the test.
  std::thread writer([&] { EXPECT_TRUE(profile.write(fifo.c_str()).isOk()); });
  Velmstructs::GridProfile piped;
  const Status s = piped.read(fifo.c_str());
  writer.join();
  ASSERT_TRUE(s.isOk()) << s.reason();
  EXPECT_EQ(piped.encode(), bytes);
  EXPECT_NE(piped.read(dir.c_str()).reason().find("is a folder"), std::string::npos);
}

}  // namespace
