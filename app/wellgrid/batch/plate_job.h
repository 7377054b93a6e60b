// plate_job.h - one plate of a batch: fit, measure, and write its folder.
//
// runPlate() does the whole job of one plate and returns its record; the
// batch command, the workflow (through `wellgrid batch --plate`) and the
// Python module call it alike, so a plate gives the same bytes whichever way
// it was run. It never throws for a problem of the plate: a picture that
// cannot be read, a profile that does not fit the format or a fit that
// fails is recorded with status "failed" and its reason; a fit that ran but
// should not be trusted has status "untrusted" and writes every output.
//
// The folder OUTDIR/plates/ID/ is written as a whole: the outputs go into
// OUTDIR/plates/.ID.partial/ and that folder is renamed into place last, so
// a run killed at any moment leaves either the old folder or the new one,
// never a mixture. The folder holds
//   profile.grd    the fitted grids
//   quality.tsv    the fit's quality per grid and per well
//   wells.csv      the measurement table (measure.h) with the plate's ID
//                  and time in front: one row per well
//   overlay.png    the picture (shrunk to at most 2048 pixels a side) with
//                  every well ringed in its presence colour
//   thumbnail.png  the overlay at most 240 pixels a side, for the index page
//   plate.html     the plate's QC page
//   plate.json     the record (written last)
// A failed plate's folder holds plate.html and plate.json only.
#ifndef WELLGRID_BATCH_PLATE_JOB_H
#define WELLGRID_BATCH_PLATE_JOB_H

#include <string>
#include <vector>

#include "batch/plate_list.h"

namespace wellgrid {
namespace batch {

// What the program that runs the plate contributes to the settings.
struct Program {
  std::string version;  // e.g. 0.1.0
  std::string build;    // git describe of the source it was built from
};

// The fit quality of one grid, as the pages and run.json show it.
struct GridFigures {
  int rows = 0, cols = 0;
  double pitch = 0, spotDiameter = 0;
  double periodicity = 0, explained = 0, presentFraction = 0, residual = 0, placementMargin = 0;
  bool trusted = false;
  std::string verdict;
  int wellsPresent = 0;
};

struct Output {
  std::string name;  // file name inside the plate folder
  std::string sha256;
};

struct PlateRecord {
  PlateSpec entry;
  std::string status;  // ok, untrusted, failed; "missing" only in a collected run
  std::string reason;  // why it failed or is not trusted
  std::vector<std::string> warnings;
  std::string imageSha256, profileSha256;
  std::string settingsSha256;  // of everything but the picture that shapes the outputs
  int width = 0, height = 0;   // of the picture
  std::vector<GridFigures> grids;
  int wells = 0, wellsPresent = 0;
  double medianSize = 0;  // median colony area of the present wells, pixels; NaN for none
  std::vector<Output> outputs;
  std::string started;  // UTC, ISO 8601
  double seconds = 0;
};

// The values of the wells, one row per well in reading order (grid, then
// A1, A2, ..., B1, ...). `names` name the columns of `values`.
struct WellRow {
  int grid = 0;
  std::string well;
  int row = 0, col = 0;    // 0-based plate row (A = 0) and column (1 = 0)
  double x = 0, yTop = 0;  // centre in pixels, y from the top as seen
  bool present = false;
  std::vector<double> values;
};
struct PlateWells {
  std::vector<std::string> names;
  std::vector<WellRow> rows;
};

// The header line of wells.csv (with its newline).
std::string wellTableHeader();

// Runs the plate's whole job into OUTDIR/plates/ID/ and returns the record.
// `threads` is the fit's and the measurement's thread count (0: the
// libraries' policy, velmstructs/threads.h); results do not depend on it.
PlateRecord runPlate(const PlateSpec& entry, const Program& program, const std::string& outDir,
                     int threads = 0);

// The SHA-256 of everything but the picture that shapes a plate's outputs
// (the plate's row of the input, its profile's content, the program); ""
// with *problem set when the profile cannot be read.
std::string settingsDigest(const PlateSpec& entry, const Program& program, std::string* profileSha256,
                           std::string* problem);

// The record as JSON text (keys in a fixed order, a newline at the end).
std::string recordJson(const PlateRecord& record);
// Reads a plate.json; false with *problem set when it cannot.
bool readRecord(const std::string& path, PlateRecord* record, std::string* problem);

// True when OUTDIR/plates/ID/ holds a finished record of this picture and
// these settings whose outputs are all there with their recorded SHA-256
// (a failed plate is never taken as done). *record gets the record.
bool plateDone(const PlateSpec& entry, const Program& program, const std::string& outDir,
               PlateRecord* record);

// The folder of a plate's outputs.
std::string plateFolder(const std::string& outDir, const std::string& id);

// The time now as UTC ISO 8601 ("2026-01-31T12:00:00Z").
std::string utcNow();

}  // namespace batch
}  // namespace wellgrid

#endif  // WELLGRID_BATCH_PLATE_JOB_H
