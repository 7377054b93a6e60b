// run_record.h - a batch run gathered from its plates' folders: the combined
// well table, the index page and run.json, the record of the run.
//
// collectRun() reads OUTDIR/plates/ID/plate.json of every listed plate. A
// plate without a record, with one for other settings (another format, a
// changed profile, another build) or whose wells.csv no longer matches its
// record counts as missing; it never re-runs a plate. It writes, each whole
// or not at all:
//   OUTDIR/wells.csv   the well tables of the plates that ran (ok or
//                      untrusted), one header, in list order
//   OUTDIR/index.html  the run's QC page
//   OUTDIR/run.json    the program, version and build, the input, every
//                      effective option, per plate its record (input
//                      SHA-256, outputs with their SHA-256, fit quality,
//                      status, time) and the totals; last, so that a run.json
//                      always describes the tables beside it
// Only the "invocation" block of run.json (command line, output folder,
// mode, jobs, time stamps) and the plates' time stamps differ between a full run and the
// same plates run one by one and then collected.
#ifndef WELLGRID_BATCH_RUN_RECORD_H
#define WELLGRID_BATCH_RUN_RECORD_H

#include <string>
#include <vector>

#include "batch/plate_job.h"
#include "velmstructs/status.h"

namespace wellgrid {
namespace batch {

struct Invocation {
  std::vector<std::string> commandLine;
  std::string mode;  // run, collect
  int jobs = 1;
  bool resume = false;
  std::string started;
};

struct RunSettings {
  std::string input;   // INPUT as given
  std::string outDir;  // OUTDIR as given
  std::string format;  // --format, "" when absent
};

struct Totals {
  int plates = 0, ok = 0, untrusted = 0, failed = 0, missing = 0;
};

// Gathers the plates and writes the three run files; *records gets one
// record per plate in list order. A Status naming the file when a run file
// cannot be written.
Velmstructs::Status collectRun(const std::vector<PlateSpec>& plates, const Program& program,
                               const RunSettings& settings, const Invocation& invocation,
                               std::vector<PlateRecord>* records, Totals* totals);

// "N plates: A ok, B untrusted, C failed, D missing"
std::string summaryLine(const Totals& totals);

// 0 when every plate is ok, 3 when some fit is untrusted but every plate
// ran, 1 when a plate failed or is missing.
int exitStatus(const Totals& totals);

}  // namespace batch
}  // namespace wellgrid

#endif  // WELLGRID_BATCH_RUN_RECORD_H
