// Small file helpers.
#include "file_io.h"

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

}  // namespace detail
}  // namespace Velmstructs
