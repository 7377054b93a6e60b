// file_io.h - little-endian field access and small file helpers.
//
// Internal to the library. Output files go through the public Output
// (velmstructs/output.h): whole or nothing, devices and FIFOs in place.
#ifndef VELMSTRUCTS_FILE_IO_H
#define VELMSTRUCTS_FILE_IO_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "velmstructs/output.h"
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

// Reads the whole file at `path` ("-": standard input) into `bytes`,
// whatever it is (a file, a pipe, a device); refuses a folder and a file of
// more than `limit` bytes, before reading past the limit.
Status readWholeFile(const char* path, long long limit, std::string* bytes);

// The reason of the last failed C library call, for messages.
std::string lastError();

// The library writes every file through the public whole-or-nothing Output.
using OutputFile = Output;

}  // namespace detail
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_FILE_IO_H
