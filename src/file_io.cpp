// Small file helpers.
#include "file_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace Velmstructs {
namespace detail {

// Seeks to the end and back, so a successful call leaves the read position where it was; a pipe
// cannot seek and gives -1.
long long fileSize(FILE* file) {
  long position = std::ftell(file);
  if (position < 0 || std::fseek(file, 0, SEEK_END) != 0) return -1;
  long size = std::ftell(file);
  if (std::fseek(file, position, SEEK_SET) != 0) return -1;
  return size;
}

Status readWholeFile(const char* path, long long limit, std::string* bytes) {
  const bool standardInput = std::strcmp(path, "-") == 0;
  errno = 0;
  FILE* file = standardInput ? stdin : std::fopen(path, "rb");
  if (!file) return Status::fail("cannot open: " + lastError());
  struct stat info;
  // On POSIX systems fopen can open a folder for reading and only the reads fail, so folders are
  // told apart here.
  if (::fstat(::fileno(file), &info) == 0 && S_ISDIR(info.st_mode)) {
    if (!standardInput) std::fclose(file);
    return Status::fail("is a folder, not a file");
  }
  std::string data;
  // The size only saves reallocations; the loop below counts the bytes that really arrive.
  if (S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size <= limit)
    data.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  bool tooLarge = false;
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    if (n == 0) break;
    // Tested before the append, so data never outgrows the limit; exactly `limit` bytes still
    // pass.
    if (static_cast<long long>(data.size() + n) > limit) {
      tooLarge = true;
      break;
    }
    data.append(buffer, n);
  }
  const bool failed = std::ferror(file) != 0;
  // Kept now because fclose may overwrite errno.
  const int error = errno;
  if (!standardInput) std::fclose(file);
  if (tooLarge) return Status::fail("larger than the " + std::to_string(limit) + " bytes it may hold");
  if (failed)
    return Status::fail(std::string("read failed: ") + (error ? std::strerror(error) : "unknown error"));
  // Swapped in only on success; every failure leaves the caller's string untouched.
  bytes->swap(data);
  return Status::ok();
}

std::string lastError() {
  return errno ? std::strerror(errno) : "unknown error";
}

}  // namespace detail
}  // namespace Velmstructs
