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
  if (path_ == "-") {
    toStdout_ = true;
    file_ = stdout;
    return;
  }
  // "x" refuses an existing name, so two writers never share a temporary.
  for (int attempt = 0; attempt < 1000 && !file_; ++attempt) {
    temporary_ = path_ + ".tmp" + std::to_string(attempt);
    errno = 0;
    file_ = std::fopen(temporary_.c_str(), "wbx");
    if (!file_ && errno != EEXIST) break;
  }
  if (!file_) fail(path_, "cannot create " + temporary_ + ": " + errorText());
}

OutputFile::~OutputFile() {
  if (file_ && !toStdout_) {
    std::fclose(file_);
    std::remove(temporary_.c_str());
  }
}

void OutputFile::write(const void* data, std::size_t bytes) {
  if (bytes != 0 && std::fwrite(data, 1, bytes, file_) != bytes) {
    fail(toStdout_ ? "stdout" : path_, "write failed: " + errorText());
  }
}

void OutputFile::commit() {
  if (committed_) return;
  committed_ = true;
  if (toStdout_) {
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) fail("stdout", "write failed: " + errorText());
    return;
  }
  errno = 0;
  bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
  std::string reason = ok ? "" : "write failed: " + errorText();
  errno = 0;
  const int closed = std::fclose(file_);
  file_ = nullptr;
  if (ok && closed != 0) {
    ok = false;
    reason = "write failed: " + errorText();
  }
  if (ok && std::rename(temporary_.c_str(), path_.c_str()) != 0) {
    ok = false;
    reason = "cannot replace the file: " + errorText();
  }
  if (!ok) {
    std::remove(temporary_.c_str());
    fail(path_, reason);
  }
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
  const bool readOk = !std::ferror(in);
  std::fclose(in);
  if (!readOk) fail(path, "read failed");
  if (!ok || std::fflush(stdout) != 0) fail("stdout", "write failed: " + errorText());
}

ScratchFile::ScratchFile(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/wellgrid.XXXXXX";
  std::string buffer = pattern;
  if (!mkdtemp(&buffer[0])) fail(pattern, "cannot create a scratch folder: " + errorText());
  folder_ = buffer;
  path_ = folder_ + "/" + name;
}

ScratchFile::~ScratchFile() {
  std::remove(path_.c_str());
  rmdir(folder_.c_str());
}

}  // namespace wellgrid
