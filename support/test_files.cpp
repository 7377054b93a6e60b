/*
 * Turns paths into shell commands and folder or file contents into strings, and stores numbers in
 * byte buffers the caller has already sized.
 */
#include "support/test_files.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>

#include "support/synthetic_plate.h"

namespace wellgrid_testing {

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  // A single quote cannot stand inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

bool freshFolder(const std::string& folder) {
  // Write permission first: a test may have left a folder inside read-only.
  const std::string quoted = shellQuote(folder);
  // The semicolon lets rm run even when chmod fails, as on a folder that does not exist yet.
  const std::string command =
      "chmod -R u+w " + quoted + " 2>/dev/null; rm -rf " + quoted + " && mkdir -p " + quoted;
  return std::system(command.c_str()) == 0;
}

std::set<std::string> listing(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

std::string readText(const std::string& path) {
  const std::vector<unsigned char> bytes = readFile(path.c_str());
  return std::string(bytes.begin(), bytes.end());
}

void putUint(std::vector<unsigned char>& b, std::size_t at, std::uint32_t value, int bytes) {
  // Nothing grows `b`, and `bytes` may be at most 4, the width of `value`: 0x0102 in 2 bytes
  // becomes 02 01.
  for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

void putDouble(std::vector<unsigned char>& b, std::size_t at, double value) {
  std::uint64_t u;
  std::memcpy(&u, &value, 8);
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<unsigned char>(u >> (8 * i));
}

}  // namespace wellgrid_testing
