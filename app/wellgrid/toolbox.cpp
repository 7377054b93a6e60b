#include "toolbox.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output_file.h"
#include "picture_io.h"

namespace wellgrid {
namespace {

std::string& currentCommand() {
  static std::string name;
  return name;
}

}  // namespace

void fail(const std::string& file, const std::string& reason) {
  throw Failure{file, reason};
}
void usage(const std::string& message) {
  throw UsageError{message};
}

void setCommandName(const std::string& name) {
  currentCommand() = name;
}
const std::string& commandName() {
  return currentCommand();
}

void warn(const std::string& text) {
  std::fprintf(stderr, "wellgrid %s: warning: %s\n", commandName().c_str(), text.c_str());
}

void loadPicture(const std::string& path, Velmstructs::Image& image) {
  Velmstructs::Status status = readPicture(path, image);
  if (!status) fail(path, status.reason());
}

std::string profileStamp(const std::string& path) {
  // FNV-1a over the file's bytes: enough to tell whether a quality file
  // still belongs to the profile beside it.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  unsigned long long hash = 1469598103934665603ull, size = 0;
  unsigned char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) {
    for (std::size_t k = 0; k < n; ++k) hash = (hash ^ buffer[k]) * 1099511628211ull;
    size += n;
  }
  const bool ok = !std::ferror(f);
  std::fclose(f);
  if (!ok) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%llu bytes, fnv1a %016llx", size, hash);
  return text;
}

namespace {

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// Warns about every grid that the quality file beside the profile flags
// untrusted, when that file was written for this very profile.
void warnIfFlaggedUntrusted(const std::string& path) {
  const std::string qualityPath = path + ".quality.tsv";
  FILE* f = std::fopen(qualityPath.c_str(), "rb");
  if (!f) return;
  std::string stamp, line;
  std::vector<std::string> header, flagged;
  int ch;
  bool more = true;
  while (more) {
    line.clear();
    while ((ch = std::fgetc(f)) != EOF && ch != '\n') line += static_cast<char>(ch);
    more = ch != EOF;
    if (line.rfind("# ", 0) != 0) {
      if (!line.empty()) break;  // the per-well lines follow the comments
      continue;
    }
    const std::vector<std::string> fields = splitTabs(line.substr(2));
    if (fields.size() == 2 && fields[0] == "profile") {
      stamp = fields[1];
    } else if (!fields.empty() && fields[0] == "grid") {
      header = fields;
    } else if (!header.empty() && fields.size() == header.size()) {
      for (std::size_t k = 0; k < header.size(); ++k)
        if (header[k] == "trusted" && fields[k] == "no") {
          std::string verdict;
          for (std::size_t v = 0; v < header.size(); ++v)
            if (header[v] == "verdict") verdict = fields[v];
          flagged.push_back("grid " + fields[0] + " was flagged untrusted when it was fitted: " + verdict);
        }
    }
  }
  std::fclose(f);
  if (flagged.empty() || stamp.empty() || stamp != profileStamp(path)) return;
  for (const std::string& g : flagged) warn(path + ": " + g + " (" + qualityPath + ")");
}

}  // namespace

void loadProfile(const std::string& path, Velmstructs::GridProfile& profile) {
  Velmstructs::Status status = profile.read(path.c_str());
  if (!status) fail(path, status.reason());
  if (path != "-") warnIfFlaggedUntrusted(path);
}

std::vector<int> selectGrids(const Velmstructs::GridProfile& profile, int index,
                             const std::string& profilePath) {
  std::vector<int> chosen;
  if (index == -1) {
    for (int j = 0; j < profile.size; ++j) chosen.push_back(j);
    return chosen;
  }
  if (index < 0 || index >= profile.size) {
    usage("-g " + std::to_string(index) + " names no grid: " + profilePath + " holds " +
          std::to_string(profile.size) + (profile.size == 1 ? " grid" : " grids"));
  }
  chosen.push_back(index);
  return chosen;
}

void requireWalkableGrid(const Velmstructs::GridCoord& grid, int index, const Velmstructs::Image& image,
                         const std::string& profilePath) {
  const std::string problem = Velmstructs::wellGridProblem(grid, image.width, image.height);
  if (!problem.empty()) fail(profilePath, "grid " + std::to_string(index) + " " + problem);
}

void loadWalkedPlate(const std::string& imagePath, const std::string& profilePath, int gridIndex,
                     WalkedPlate& plate) {
  loadProfile(profilePath, plate.profile);
  loadPicture(imagePath, plate.image);
  plate.grids = selectGrids(plate.profile, gridIndex, profilePath);
  for (int j : plate.grids) requireWalkableGrid(plate.profile.grids[j], j, plate.image, profilePath);
}

void writeProfile(const Velmstructs::GridProfile& profile, const std::string& path) {
  if (path == "-") {
    // The library's writer goes through a path; stage it in a scratch file.
    ScratchFile scratch("profile.grd");
    Velmstructs::Status status = profile.write(scratch.path().c_str());
    if (!status) fail(scratch.path(), status.reason());
    copyFileToStdout(scratch.path());
    return;
  }
  Velmstructs::Status status = profile.write(path.c_str());
  if (!status) fail(path, status.reason());
}

void checkPictureOutputName(const std::string& path, const std::string& option) {
  if (path == "-") return;
  const PictureFormat format = formatOfName(path);
  if (format != PictureFormat::kBmp && format != PictureFormat::kPng)
    usage(option + ": " + path + ": pictures are written as .bmp or .png, or - for PNG on stdout");
}

void writePictureFile(const Velmstructs::Image& image, const std::string& path) {
  if (path != "-" && formatOfName(path) == PictureFormat::kBmp) {
    Velmstructs::Status status = image.writeBmp(path.c_str());
    if (!status) fail(path, status.reason());
    return;
  }
  OutputFile out(path);
  Velmstructs::Status status = encodePng(image, out.stream());
  if (!status) fail(out.isStdout() ? "stdout" : path, status.reason());
  out.commit();
}

void finishStdout() {
  errno = 0;
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    fail("stdout", std::string("write failed: ") + (errno ? std::strerror(errno) : "unknown error"));
}

void silenceStdoutBegin(int* saved) {
  finishStdout();
  *saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  if (*saved < 0 || null < 0) {
    if (null >= 0) close(null);
    if (*saved >= 0) close(*saved);
    *saved = -1;
    fail("/dev/null", "cannot redirect standard output");
  }
  dup2(null, STDOUT_FILENO);
  close(null);
}

void silenceStdoutEnd(int saved) {
  if (saved < 0) return;
  std::fflush(stdout);
  std::clearerr(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
}

Point wellCentre(const Velmstructs::GridCoord& g, double c, double r, int width, int height) {
  const double fc = c / g.cols, fr = r / g.rows;
  Point p;
  p.x = (g.originX + fc * (g.colCornerX - g.originX) + fr * (g.rowCornerX - g.originX)) * width;
  p.y = (g.originY + fc * (g.colCornerY - g.originY) + fr * (g.rowCornerY - g.originY)) * height;
  return p;
}

double columnPitch(const Velmstructs::GridCoord& g, int width, int height) {
  return std::hypot((g.colCornerX - g.originX) * width, (g.colCornerY - g.originY) * height) / g.cols;
}

double rowPitch(const Velmstructs::GridCoord& g, int width, int height) {
  return std::hypot((g.rowCornerX - g.originX) * width, (g.rowCornerY - g.originY) * height) / g.rows;
}

std::string plateRowLetters(int fromA) {
  // Bijective base 26: A..Z, then AA, AB, ... as on 1536-well plates.
  std::string letters;
  long n = static_cast<long>(fromA) + 1;
  if (n < 1) return "?";
  while (n > 0) {
    --n;
    letters.insert(letters.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return letters;
}

std::string rowLettersOfIndex(const Velmstructs::GridCoord& grid, int row) {
  return plateRowLetters(grid.rows - 1 - row);
}

std::string wellId(const Velmstructs::GridCoord& grid, int row, int col) {
  int digits = 2;
  for (long n = grid.cols; n >= 100 && digits < 10; n /= 10) ++digits;
  char number[32];
  std::snprintf(number, sizeof number, "%0*d", digits, col + 1);
  return rowLettersOfIndex(grid, row) + number;
}

Point parsePair(const std::string& text, const std::string& option, char separator) {
  const std::size_t at = text.find(separator);
  auto bad = [&]() {
    usage(option + ": '" + text + "' is not of the form " + (separator == ',' ? "X,Y" : "WxH"));
  };
  if (at == std::string::npos) bad();
  const std::string a = text.substr(0, at), b = text.substr(at + 1);
  char* end = nullptr;
  Point p;
  p.x = std::strtod(a.c_str(), &end);
  if (a.empty() || *end != '\0') bad();
  p.y = std::strtod(b.c_str(), &end);
  if (b.empty() || *end != '\0') bad();
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) bad();
  return p;
}

}  // namespace wellgrid
