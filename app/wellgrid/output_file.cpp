/*
 * Wraps Velmstructs::Output so that its failed Status results become thrown failures, and adds a
 * copy to stdout and a scratch folder. An OutputFile is opened by its constructor, filled through
 * stream() or write(), and finished by commit(). write() passes on no error, so callers must
 * commit to learn of one.
 */
#include "output_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "toolbox.h"

namespace wellgrid {
namespace {

std::string errorText() {
  return errno ? std::strerror(errno) : "unknown error";
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  const Velmstructs::Status opened = out_.open(path_);
  if (!opened) fail(path_, opened.reason());
}

OutputFile::~OutputFile() = default;

FILE* OutputFile::stream() {
  FILE* file = out_.stream();
  if (!file) {
    const Velmstructs::Status s = out_.commit();  // says why
    fail(path_, s ? "cannot open the output" : s.reason());
  }
  return file;
}

void OutputFile::write(const void* data, std::size_t bytes) {
  out_.write(data, bytes);
}

void OutputFile::commit() {
  if (committed_) return;
  // Set before the attempt, so a commit that throws is not tried again.
  committed_ = true;
  const Velmstructs::Status s = out_.commit();
  if (!s) fail(isStdout() ? "stdout" : path_, s.reason());
}

void copyFileToStdout(const std::string& path) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) fail(path, "cannot open: " + errorText());
  char buffer[65536];
  std::size_t n;
  bool ok = true;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) {
    if (std::fwrite(buffer, 1, n, stdout) != n) {
      ok = false;
      break;
    }
  }
  // fread() returns 0 at the end and on error alike; ask before fclose() ends the stream.
  const bool readOk = !std::ferror(in);
  std::fclose(in);
  if (!readOk) fail(path, "read failed");
  if (!ok || std::fflush(stdout) != 0) fail("stdout", "write failed: " + errorText());
}

ScratchFile::ScratchFile(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/wellgrid.XXXXXX";
  // mkdtemp() overwrites the X's in place; the pattern stays intact for the message.
  std::string buffer = pattern;
  if (!mkdtemp(&buffer[0])) fail(pattern, "cannot create a scratch folder: " + errorText());
  folder_ = buffer;
  path_ = folder_ + "/" + name;
}

ScratchFile::~ScratchFile() {
  // The file goes first, because rmdir() removes only an empty folder.
  std::remove(path_.c_str());
  rmdir(folder_.c_str());
}

}  // namespace wellgrid
