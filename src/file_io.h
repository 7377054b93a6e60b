// file_io.h - little-endian field access and whole-or-nothing output files.
//
// Internal to the library. An OutputFile writes to a fresh temporary file in
// the target's folder and renames it over the target only when every byte
// went out and the file closed cleanly, so a failed or killed write never
// leaves a half-written target behind.
//
// A target that is a character device or a FIFO (/dev/stdout, /dev/null, a
// pipe; also through a symbolic link) holds no old content to keep, and a
// rename would replace the device node itself with a regular file: such a
// target is written in place, and every write error is still reported.
#ifndef VELMSTRUCTS_FILE_IO_H
#define VELMSTRUCTS_FILE_IO_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "velmstructs/status.h"

namespace Velmstructs {
namespace detail {

inline std::uint16_t readU16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t readU32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::int32_t readS32(const unsigned char* p) {
  std::uint32_t u = readU32(p);
  std::int32_t s;
  std::memcpy(&s, &u, 4);
  return s;
}
inline void writeU16(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void writeU32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline double readF64(const unsigned char* p) {
  std::uint64_t u = 0;
  for (int i = 7; i >= 0; --i) u = (u << 8) | p[i];
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
inline void writeF64(unsigned char* p, double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, 8);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}

// The size of an open file in bytes, or -1.
long long fileSize(FILE* file);

// The reason of the last failed C library call, for messages.
std::string lastError();

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates the temporary file beside `target`.
  Status open(const std::string& target);
  // Queues bytes; a failure is remembered and reported by commit().
  void write(const void* data, std::size_t bytes);
  // Closes the temporary file and renames it over the target.
  Status commit();

 private:
  std::string target_;
  std::string temporary_;  // empty when the target is written in place
  FILE* file_ = nullptr;
  bool failed_ = false;
  std::string failure_;
};

}  // namespace detail
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_FILE_IO_H
