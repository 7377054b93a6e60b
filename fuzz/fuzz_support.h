// fuzz_support.h - what the fuzz targets share: a private scratch folder for
// the files that the library reads and writes, and a check that stops the
// run with a message when an invariant breaks (libFuzzer keeps the input).
#ifndef WELLGRID_FUZZ_SUPPORT_H
#define WELLGRID_FUZZ_SUPPORT_H

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace wellgrid_fuzz {

// Stops the run: an invariant of the library broke on this input.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::fflush(stderr);
  std::abort();
}

#define WELLGRID_FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::wellgrid_fuzz::fail(#condition, __FILE__, __LINE__))

// One folder per process, made on first use and emptied at exit. It lies in
// /dev/shm when that is writable (no disk traffic per input), else in
// $TMPDIR or /tmp.
class Scratch {
 public:
  static Scratch& get() {
    static Scratch scratch;
    return scratch;
  }

  // The path of `name` inside the folder.
  std::string path(const std::string& name) {
    names_.insert(name);
    return folder_ + "/" + name;
  }

  // Writes `bytes` under `name` and returns its path.
  std::string write(const std::string& name, const std::uint8_t* data, std::size_t size) {
    const std::string where = path(name);
    FILE* f = std::fopen(where.c_str(), "wb");
    if (!f) fail(("cannot write the scratch file " + where).c_str(), __FILE__, __LINE__);
    if (size > 0 && std::fwrite(data, 1, size, f) != size) fail("short scratch write", __FILE__, __LINE__);
    if (std::fclose(f) != 0) fail("cannot close the scratch file", __FILE__, __LINE__);
    return where;
  }

  // The whole content of the file at `path`; false when it cannot be read.
  static bool read(const std::string& where, std::vector<unsigned char>* bytes) {
    FILE* f = std::fopen(where.c_str(), "rb");
    if (!f) return false;
    bytes->clear();
    unsigned char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      bytes->insert(bytes->end(), buffer, buffer + got);
    std::fclose(f);
    return true;
  }

  // Removes every file made through path() or write().
  void clear() {
    for (const std::string& name : names_) std::remove((folder_ + "/" + name).c_str());
    names_.clear();
  }

  const std::string& folder() const { return folder_; }

  ~Scratch() {
    clear();
    ::rmdir(folder_.c_str());
  }

 private:
  Scratch() {
    std::string base = "/dev/shm";
    if (::access(base.c_str(), W_OK) != 0) {
      const char* tmp = std::getenv("TMPDIR");
      base = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = base + "/wellgrid-fuzz-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
      fail(("cannot make a scratch folder in " + base).c_str(), __FILE__, __LINE__);
    folder_ = buffer.data();
  }

  std::string folder_;
  std::set<std::string> names_;
};

}  // namespace wellgrid_fuzz

#endif  // WELLGRID_FUZZ_SUPPORT_H
