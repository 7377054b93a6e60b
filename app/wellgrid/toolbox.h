// toolbox.h - what the subcommands of wellgrid share.
//
// Error model: a subcommand throws Failure for a problem with a file or the
// run (exit 1) and UsageError for a misuse that the argument parser cannot
// see (exit 2); main() prints either as one line
//   wellgrid COMMAND: FILE: reason
// on stderr. Pictures are loaded through picture_io.h, so every subcommand
// reads BMP, PNG, JPEG and TIFF alike.
//
// Coordinates: the library counts pixel rows in file order of an ordinary
// BMP, the bottom row first. People read positions off a picture with the
// top row first. A point at y_top lies in file row height - 1 - y_top; the
// toolbox converts only where it says so (grid new, the overlay labels).
#ifndef WELLGRID_TOOLBOX_H
#define WELLGRID_TOOLBOX_H

#include <string>
#include <vector>

#include "velmstructs/velmstructs.h"

namespace wellgrid {

struct Failure {
  std::string file;  // may be empty
  std::string reason;
};

struct UsageError {
  std::string message;
};

[[noreturn]] void fail(const std::string& file, const std::string& reason);
[[noreturn]] void usage(const std::string& message);

// The exit status of a run that wrote its files but whose result should not
// be trusted (an automatic fit, a series frame it could not place): neither
// success (0) nor an error (1) or misuse (2), so that a script stops on it
// without taking it for a broken file.
constexpr int kUntrustedExitStatus = 3;

// Thrown by a subcommand that wrote what it had to and ends with another
// status than 0 (kUntrustedExitStatus, or batch's own): main() returns it,
// so that the program run in-process (the fuzz target) is not ended.
struct ExitStatus {
  int status;
};

// Prints a warning line "wellgrid COMMAND: warning: text" on stderr.
void warn(const std::string& text);

// The name of the running subcommand, for messages ("report", "grid new").
void setCommandName(const std::string& name);
const std::string& commandName();

// The program's arguments as it was started (argv), for run records.
void setCommandLine(int argc, char** argv);
const std::vector<std::string>& commandLine();

void loadPicture(const std::string& path, Velmstructs::Image& image);
// Loads a profile. When the quality file the automatic fit wrote beside it
// (PATH.quality.tsv) belongs to these very bytes and flags a grid
// untrusted, warns on stderr once per such grid.
// The most pixels a picture may have to be decoded: --max-pixels, else
// WELLGRID_MAX_PIXELS (a positive whole number), else kDefaultBudget (the
// default, bounded by the file's size: picture_io.h).
long long pixelBudget();
void setPixelBudget(long long pixels);
void loadProfile(const std::string& path, Velmstructs::GridProfile& profile);
// The size and FNV-1a hash of a profile's bytes, in memory or in a file
// ("" when it cannot be read): what the quality file records of the
// profile it was written for.
std::string bytesStamp(const std::string& bytes);
std::string profileStamp(const std::string& path);

// The grid indices that -g chose: every grid for -1, else the one named.
// An index that names no grid is a usage error.
std::vector<int> selectGrids(const Velmstructs::GridProfile& profile, int index,
                             const std::string& profilePath);

// Fails unless the wells of `grid` can be walked on the picture.
void requireWalkableGrid(const Velmstructs::GridCoord& grid, int index, const Velmstructs::Image& image,
                         const std::string& profilePath);

// What a subcommand that walks the wells of grids loads: the picture, the
// profile and the grids chosen with -g, each checked to be walkable.
struct WalkedPlate {
  Velmstructs::GridProfile profile;
  Velmstructs::Image image;
  std::vector<int> grids;
};
void loadWalkedPlate(const std::string& imagePath, const std::string& profilePath, int gridIndex,
                     WalkedPlate& plate);

// A profile's positions are counted in the file's row order, as the library
// and gridfit read the file. The toolbox holds a BMP stored top row first
// (a negative height) turned over, as a viewer shows it, so for such a
// picture a profile's records are turned over too on their way in and out:
// turnRows() maps y to height - 1 - y in pixels (one turn, both ways).
// Searches and scores that must give gridfit's results turn the picture
// back instead (flipRows).
void turnRows(Velmstructs::GridProfile& profile, int height);
void turnRows(Velmstructs::GridCoord& grid, int height);

// Writes a profile whole (through the library's checked writer); "-" is
// standard output.
void writeProfile(const Velmstructs::GridProfile& profile, const std::string& path);

// Pictures are written as BMP or PNG, chosen by the extension of the name
// (any case); "-" writes PNG on standard output. checkPictureOutputName()
// refuses any other name as a usage error, before any work is done.
void checkPictureOutputName(const std::string& path, const std::string& option);
void writePictureFile(const Velmstructs::Image& image, const std::string& path);

// Flushes standard output and fails if anything written to it was lost.
void finishStdout();

// --- the record's geometry ---------------------------------------------------
// Well centres and pitches are the library's (velmstructs/grid.h).
using Point = Velmstructs::PixelPoint;
using Velmstructs::columnPitch;
using Velmstructs::rowPitch;
using Velmstructs::wellCentre;

// Plate row letters counted from the row labelled A: 0 "A" ... 25 "Z",
// 26 "AA", 27 "AB", ... (the 1536-well plate convention).
std::string plateRowLetters(int fromA);
// The plate letters of row index r of a grid: row index rows - 1 is "A".
std::string rowLettersOfIndex(const Velmstructs::GridCoord& grid, int row);
// Well ID such as "A01" or "AF48": the row letters and the column number
// padded to the digits of cols (at least 2).
std::string wellId(const Velmstructs::GridCoord& grid, int row, int col);

// Parses "X,Y" (also "XxY" for sizes); throws UsageError naming `option`.
Point parsePair(const std::string& text, const std::string& option, char separator);

}  // namespace wellgrid

#endif  // WELLGRID_TOOLBOX_H
