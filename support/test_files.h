// test_files.h - scratch folders and file contents for the tests: a folder
// made anew and empty, the names a folder holds, a file read as text, and
// little-endian fields written into the bytes of a file.
#ifndef WELLGRID_TEST_FILES_H
#define WELLGRID_TEST_FILES_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace wellgrid_testing {

// `s` quoted for the shell, safe whatever it holds.
std::string shellQuote(const std::string& s);

// Removes `folder` and everything in it (read-only folders inside included)
// and makes it anew, empty, with its parents; false when it cannot.
bool freshFolder(const std::string& folder);

// The names of the entries of `folder`, without "." and ".."; empty when
// the folder cannot be read.
std::set<std::string> listing(const std::string& folder);

// The whole content of the file at `path` ("" when it cannot be read).
std::string readText(const std::string& path);

// Writes the low `bytes` bytes of `value` at `at`, least significant first.
void putUint(std::vector<unsigned char>& b, std::size_t at, std::uint32_t value, int bytes);

// Writes the 8 bytes of `value` at `at`, least significant first.
void putDouble(std::vector<unsigned char>& b, std::size_t at, double value);

}  // namespace wellgrid_testing

#endif  // WELLGRID_TEST_FILES_H
