/*
 * Loads pictures and grid profiles for the program's commands, picks and checks the grids to work
 * on, and writes the results. Problems travel as exceptions: a library Status that reports one
 * becomes a Failure carrying the file's name, and bad arguments become a UsageError; nothing here
 * catches either. The command's name, its words and the pixel budget are process-wide state
 * without locking, so they are to be set before the functions that read them run. loadWalkedPlate
 * joins most of the loading pieces into one sequence.
 */
#include "toolbox.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "output_file.h"
#include "picture_io.h"

#ifdef WELLGRID_HAVE_AUTOFIT
#include "velmstructs/autofit.h"
#endif
#include "velmstructs/output.h"

namespace wellgrid {
namespace {

std::string& currentCommand() {
  static std::string name;
  return name;
}

std::vector<std::string>& currentCommandLine() {
  static std::vector<std::string> words;
  return words;
}

}  // namespace

void setCommandLine(int argc, char** argv) {
  currentCommandLine().assign(argv, argv + argc);
}
const std::vector<std::string>& commandLine() {
  return currentCommandLine();
}

// Never returns. Callers depend on that and put no return after the call.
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

// Goes to stderr, so a picture or profile written to stdout stays intact.
void warn(const std::string& text) {
  std::fprintf(stderr, "wellgrid %s: warning: %s\n", commandName().c_str(), text.c_str());
}

namespace {
// Zero or less means that no budget was chosen, and pixelBudget looks further.
long long chosenBudget = 0;
}  // namespace

void setPixelBudget(long long pixels) {
  chosenBudget = pixels;
}

// The chosen budget wins, then the environment, then the default. "5000000" in the variable gives
// that number; "5e6" stops the parse at the e and silently falls through to the default.
long long pixelBudget() {
  if (chosenBudget > 0) return chosenBudget;
  if (const char* env = std::getenv("WELLGRID_MAX_PIXELS")) {
    char* end = nullptr;
    // strtoll reports overflow through errno but does not clear it, so an old error would reject a
    // good value.
    errno = 0;
    const long long value = std::strtoll(env, &end, 10);
    if (*env && end && *end == '\0' && errno == 0 && value > 0) return value;
  }
  return kDefaultBudget;
}

void loadPicture(const std::string& path, Velmstructs::Image& image) {
  Velmstructs::noteInput(path);
  Velmstructs::Status status = readPicture(path, image, pixelBudget());
  if (!status) fail(path, status.reason());
}

std::string bytesStamp(const std::string& bytes) {
#ifdef WELLGRID_HAVE_AUTOFIT
  return Velmstructs::Autofit::profileStamp(bytes);
#else
  (void)bytes;
  // An empty stamp counts as no match in warnIfFlaggedUntrusted.
  return "";  // without the automatic finder no quality files are written
#endif
}

std::string profileStamp(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return "";
  std::string bytes;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) bytes.append(buffer, n);
  // fread returns 0 both at the end and on an error, so this tells a full read from a partial one;
  // it must be asked before fclose.
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok ? bytesStamp(bytes) : "";
}

namespace {

// Keeps empty fields, so positions still line up with a header: "a\t\tb" gives "a", "", "b". An
// empty line gives one empty field.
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
    // Tested only after the line is collected, so a last line without a newline is still handled.
    more = ch != EOF;
    if (line.rfind("# ", 0) != 0) {
      if (!line.empty()) break;  // the per-well lines follow the comments
      continue;
    }
    const std::vector<std::string> fields = splitTabs(line.substr(2));
    if (fields.size() == 2 && fields[0] == "profile") {
      stamp = fields[1];
    } else if (!fields.empty() && fields[0] == "grid") {
      // The row naming the columns. Later rows are matched to it by position, so columns may come
      // in any order after the first, and rows ahead of it are ignored.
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
  // The profile is read again for its stamp only when something is flagged. A differing stamp
  // means the quality file belongs to other profile contents, and its flags are dropped.
  if (flagged.empty() || stamp.empty() || stamp != profileStamp(path)) return;
  for (const std::string& g : flagged) warn(path + ": " + g + " (" + qualityPath + ")");
}

}  // namespace

void loadProfile(const std::string& path, Velmstructs::GridProfile& profile) {
  Velmstructs::noteInput(path);
  Velmstructs::Status status = profile.read(path.c_str());
  if (!status) fail(path, status.reason());
  // A profile from standard input has no file beside it and cannot be read a second time for its
  // stamp.
  if (path != "-") warnIfFlaggedUntrusted(path);
}

std::vector<int> selectGrids(const Velmstructs::GridProfile& profile, int index,
                             const std::string& profilePath) {
  std::vector<int> chosen;
  // -1 stands for all grids; other negative numbers are refused below.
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

void turnRows(Velmstructs::GridCoord& grid, int height) {
  // Pixel y is the fraction times the height; y -> height - 1 - y.
  const double last = static_cast<double>(height - 1) / height;
  // With height 100, last is 0.99, so 0.20 (pixel 20) becomes 0.79 (pixel 79). Turning twice
  // restores the value, apart from rounding.
  grid.originY = last - grid.originY;
  grid.rowCornerY = last - grid.rowCornerY;
  grid.colCornerY = last - grid.colCornerY;
}

void turnRows(Velmstructs::GridProfile& profile, int height) {
  for (int j = 0; j < profile.size; ++j) turnRows(profile.grids[j], height);
}

void loadWalkedPlate(const std::string& imagePath, const std::string& profilePath, int gridIndex,
                     WalkedPlate& plate) {
  loadProfile(profilePath, plate.profile);
  loadPicture(imagePath, plate.image);
  // readPicture has turned such a BMP over, so the profile must follow. This needs the loaded
  // height and has to precede the grid checks, which would otherwise test the wrong position.
  if (storedTopRowFirst(imagePath)) turnRows(plate.profile, plate.image.height);
  plate.grids = selectGrids(plate.profile, gridIndex, profilePath);
  for (int j : plate.grids) requireWalkableGrid(plate.profile.grids[j], j, plate.image, profilePath);
}

void writeProfile(const Velmstructs::GridProfile& profile, const std::string& path) {
  // The library's writer takes "-" for standard output.
  Velmstructs::Status status = profile.write(path.c_str());
  if (!status) fail(path == "-" ? "stdout" : path, status.reason());
}

// Looks at the name alone and opens nothing. writePictureFile does not repeat this test: there,
// any name but .bmp gets PNG data.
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
  // Reached only after a successful encoding, since fail throws first.
  out.commit();
}

void finishStdout() {
  errno = 0;
  // Buffered output may fail only at the flush, while ferror remembers earlier failures, for which
  // errno can still be 0 here.
  if (std::fflush(stdout) != 0 || std::ferror(stdout))
    fail("stdout", std::string("write failed: ") + (errno ? std::strerror(errno) : "unknown error"));
}

std::string plateRowLetters(int fromA) {
  // Bijective base 26: A..Z, then AA, AB, ... as on 1536-well plates.
  std::string letters;
  long n = static_cast<long>(fromA) + 1;
  if (n < 1) return "?";
  while (n > 0) {
    // There is no zero digit, so each place is shifted to 0..25 first. For fromA 27: n is 28, then
    // 27 gives B and leaves 1, then 0 gives A, making "AB".
    --n;
    letters.insert(letters.begin(), static_cast<char>('A' + n % 26));
    n /= 26;
  }
  return letters;
}

std::string rowLettersOfIndex(const Velmstructs::GridCoord& grid, int row) {
  // Row 0 is the bottom row and letters start at the top: of 8 rows, row 7 is A and row 0 is H.
  return plateRowLetters(grid.rows - 1 - row);
}

std::string wellId(const Velmstructs::GridCoord& grid, int row, int col) {
  int digits = 2;
  // The width follows the grid's column count, not the column, so ids in one grid align: A01 with
  // 12 columns, A001 with 120.
  for (long n = grid.cols; n >= 100 && digits < 10; n /= 10) ++digits;
  char number[32];
  std::snprintf(number, sizeof number, "%0*d", digits, col + 1);
  return rowLettersOfIndex(grid, row) + number;
}

Point parsePair(const std::string& text, const std::string& option, char separator) {
  const std::size_t at = text.find(separator);
  // Leaves by the exception from usage, so parsing never goes on after a bad part.
  auto bad = [&]() {
    usage(option + ": '" + text + "' is not of the form " + (separator == ',' ? "X,Y" : "WxH"));
  };
  if (at == std::string::npos) bad();
  const std::string a = text.substr(0, at), b = text.substr(at + 1);
  char* end = nullptr;
  Point p;
  p.x = std::strtod(a.c_str(), &end);
  // The empty test is needed because strtod on "" also stops at the terminator and would pass as
  // 0.
  if (a.empty() || *end != '\0') bad();
  p.y = std::strtod(b.c_str(), &end);
  if (b.empty() || *end != '\0') bad();
  // strtod accepts "inf" and "nan", and turns a number too large into infinity.
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) bad();
  return p;
}

}  // namespace wellgrid
