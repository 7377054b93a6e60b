// output_file.h - output files of the toolbox, written whole or not at all.
//
// An OutputFile opened on a path writes into a fresh temporary file beside
// it and renames it over the path only on commit(), after every byte went out
// and the file closed cleanly; destroyed without commit() it removes the
// temporary file and leaves the path as it was. Opened on "-" it writes to
// standard output, and commit() checks that standard output took the bytes.
// Failures are thrown as wellgrid::Failure naming the path (toolbox.h).
#ifndef WELLGRID_OUTPUT_FILE_H
#define WELLGRID_OUTPUT_FILE_H

#include <cstdio>
#include <string>

#include "velmstructs/output.h"

namespace wellgrid {

class OutputFile {
 public:
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Never null: a temporary that cannot be created throws.
  FILE* stream();
  bool isStdout() const { return out_.isStdout(); }
  const std::string& path() const { return path_; }
  void write(const void* data, std::size_t bytes);
  void commit();

 private:
  std::string path_;
  Velmstructs::Output out_;
  bool committed_ = false;
};

// Copies a whole file to standard output (for outputs that a library writer
// can only put under a path); throws on failure.
void copyFileToStdout(const std::string& path);

// A scratch file name in a private folder, removed with the folder by the
// destructor.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string folder_;
  std::string path_;
};

}  // namespace wellgrid

#endif  // WELLGRID_OUTPUT_FILE_H
