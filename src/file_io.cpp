// Whole-or-nothing output files and small file helpers.
#include "file_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace Velmstructs {
namespace detail {

long long fileSize(FILE* file) {
  long position = std::ftell(file);
  if (position < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
  long size = std::ftell(file);
  if (std::fseek(file, position, SEEK_SET) != 0) return -1;
  return size;
}

std::string lastError() {
  return errno ? std::strerror(errno) : "unknown error";
}

OutputFile::~OutputFile() {
  if (file_) {
    std::fclose(file_);
    if (!temporary_.empty()) std::remove(temporary_.c_str());
  }
}

Status OutputFile::open(const std::string& target) {
  target_ = target;
  struct stat info;
  if (::stat(target.c_str(), &info) == 0 && (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode))) {
    temporary_.clear();
    errno = 0;
    file_ = std::fopen(target.c_str(), "wb");
    if (!file_) return Status::fail("cannot open: " + lastError());
    return Status::ok();
  }
  // "x" makes the open fail if the name exists, so two writers never share
  // a temporary file; try a few names.
  for (int attempt = 0; attempt < 1000 && !file_; ++attempt) {
    temporary_ = target + ".tmp" + std::to_string(attempt);
    errno = 0;
    file_ = std::fopen(temporary_.c_str(), "wb+x");
    if (!file_ && errno != EEXIST) break;
  }
  if (!file_) return Status::fail("cannot create " + temporary_ + ": " + lastError());
  return Status::ok();
}

void OutputFile::write(const void* data, std::size_t bytes) {
  if (failed_ || bytes == 0) return;
  errno = 0;
  if (std::fwrite(data, 1, bytes, file_) != bytes) {
    failed_ = true;
    failure_ = "write failed: " + lastError();
  }
}

Status OutputFile::commit() {
  if (!file_) return Status::fail("output was not opened");
  errno = 0;
  if (!failed_ && std::fflush(file_) != 0) {
    failed_ = true;
    failure_ = "write failed: " + lastError();
  }
  errno = 0;
  int closed = std::fclose(file_);
  file_ = nullptr;
  if (!failed_ && closed != 0) {
    failed_ = true;
    failure_ = "write failed: " + lastError();
  }
  if (failed_) {
    if (!temporary_.empty()) std::remove(temporary_.c_str());
    return Status::fail(failure_);
  }
  if (temporary_.empty()) return Status::ok();
  errno = 0;
  if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    std::string reason = "cannot replace the file: " + lastError();
    std::remove(temporary_.c_str());
    return Status::fail(reason);
  }
  return Status::ok();
}

}  // namespace detail
}  // namespace Velmstructs
