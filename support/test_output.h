// test_output.h - what the code under test writes, caught for the tests:
// the standard output of a library call, what a call writes to a stream,
// and the exit status, stdout and stderr of a program run in a folder.
#ifndef WELLGRID_TEST_OUTPUT_H
#define WELLGRID_TEST_OUTPUT_H

#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace wellgrid_testing {

// Everything written to standard output while `body` runs (through a
// temporary file, so the C streams and the file descriptor both count).
std::string captureStdout(const std::function<void()>& body);

// Runs `body(stream)` on a stream in memory and returns what it wrote.
std::string captureStream(const std::function<void(FILE* stream)>& body);

// The words of `text` separated by white space, as a shell splits a
// command line that has no quotes.
std::vector<std::string> splitWords(const std::string& text);

// How a program is started.
struct RunOptions {
  // Where its standard output goes; empty: the file <folder>.stdout beside
  // the folder, read back into RunResult::out. Another target (a device such
  // as /dev/full, a file) is opened as the shell's '>' would and not read.
  std::string stdoutPath;
  // Seconds after which an alarm stops a program that hangs (its status is
  // then 128 + SIGALRM); 0: no limit.
  unsigned timeLimit = 0;
  // Runs in the child after its output is redirected and before it enters
  // the folder (limits, another user); may _exit on failure.
  std::function<void()> childSetup;
};

// What a run gave.
struct RunResult {
  int status = -1;      // exit code; 128 + signal when killed; -1 when it could not be waited for
  bool exited = false;  // ended by exiting rather than by a signal
  std::string out, err;
};

// Starts `program` with `args` in `folder` (an absolute path) and returns
// its process id. Standard input is /dev/null; stderr goes to
// <folder>.stderr, beside the folder, so that neither output file is part
// of the folder's listing. A child that cannot redirect its output or enter
// the folder exits with 126, one that cannot start the program with 127.
pid_t startIn(const std::string& folder, const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Waits for a started program: its exit code, 128 + signal when killed, -1
// when it cannot be waited for.
int waitFor(pid_t pid);

// Runs `program` in `folder` as startIn does and waits for it.
RunResult runIn(const std::string& folder, const std::string& program, const std::vector<std::string>& args,
                const RunOptions& options = {});

}  // namespace wellgrid_testing

#endif  // WELLGRID_TEST_OUTPUT_H
