// output.h - output files written whole or not at all.
//
// Every file that the library and its programs write goes through an Output.
// Opened on a path, an Output checks the target first and writes nothing
// yet; the first byte creates a fresh temporary file beside the target (an
// exclusive create under a unique name, never following a link planted
// there), and commit() renames it over the target only after every byte went
// out and the file closed cleanly. An Output destroyed without commit(), a
// failed write, and a run ended by SIGINT or SIGTERM remove the temporary
// file, so the target keeps its old bytes. With SIGXFSZ at its default the
// first Output ignores it, so that a file-size limit is a write error
// ("File too large") like any other instead of killing the process.
//
// What the target is decides how it is written:
// - "-", /dev/stdout, /dev/stderr (and their /dev/fd and /proc/self/fd
//   names): the process's own stream, in place, like a pipe; commit()
//   checks that it took every byte.
// - a symbolic link: followed to the file it names, which is replaced; the
//   link stays a link.
// - a character or block device, a FIFO or a socket (/dev/stdout, /dev/null,
//   a pipe): written in place, since a rename would replace the node itself.
// - an existing regular file: replaced, keeping its permission bits (and its
//   owner, when the process may set it).
// - a folder: refused.
// - a file that the running command reads (noteInput() below): refused, by
//   device and inode, so neither another name nor a link gets around it.
//
// Errors are returned as a Status whose reason names the problem, not the
// path; nothing is printed.
#ifndef VELMSTRUCTS_OUTPUT_H
#define VELMSTRUCTS_OUTPUT_H

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "velmstructs/status.h"

namespace Velmstructs {

class Output {
 public:
  Output() = default;
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  // Checks `path` ("-" for standard output) as described above. Nothing is
  // created yet.
  Status open(const std::string& path);
  // Queues bytes; a failure is remembered and returned by commit().
  void write(const void* data, std::size_t bytes);
  // The stdio stream onto the output (created on the first call), for
  // writers that print; nullptr when it cannot be created (commit() says why).
  FILE* stream();
  // Finishes the output: flushes, closes and renames the temporary file over
  // the target. Called once; the Output is closed afterwards either way.
  Status commit();
  // Drops what was written; the target keeps its old content.
  void discard();

  const std::string& path() const { return path_; }
  bool isStdout() const { return path_ == "-"; }

  // commit() in two halves, for OutputSet: finish() does everything that can
  // fail on the way (flush, close) and publish() renames.
  Status finish();
  Status publish();

 private:
  enum class Kind { kClosed, kStdout, kInPlace, kReplace };
  Status create();
  void fail(const std::string& reason);

  std::string path_;
  std::string target_;     // the file written: the path with links followed
  std::string temporary_;  // for kReplace once created
  Kind kind_ = Kind::kClosed;
  bool keepMode_ = false;
  unsigned mode_ = 0;
  long long owner_ = -1, group_ = -1;
  FILE* file_ = nullptr;
  int slot_ = -1;  // the temporary's entry in the removal list of the signal handler
  bool finished_ = false;
  std::string failure_;
};

// Several outputs of one command, committed together: if any of them fails
// before its rename, none is renamed. (Outputs written in place, standard
// output and devices, cannot be held back and go out as they are written.)
class OutputSet {
 public:
  // A new output of the set, already opened on `path`; check the Status.
  Output& add(const std::string& path, Status* opened);
  Status commit();
  // The output whose commit failed, after commit() returned a failure.
  const std::string& failedPath() const { return failedPath_; }

 private:
  std::vector<std::unique_ptr<Output>> outputs_;
  std::string failedPath_;
};

// Notes a file that the running command reads, so that no Output replaces it.
// A path that cannot be looked up is ignored (reading it fails anyway).
void noteInput(const std::string& path);
// Forgets every noted input (between independent runs in one process).
void forgetInputs();
// Whether `path` names, through any links, a file noted as an input.
bool isNotedInput(const std::string& path);

}  // namespace Velmstructs

#endif  // VELMSTRUCTS_OUTPUT_H
