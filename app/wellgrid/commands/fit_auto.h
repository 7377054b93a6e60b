// fit_auto.h - the automatic grid finder behind `wellgrid fit --auto` and
// `wellgrid fit --refine robust`.
#ifndef WELLGRID_FIT_AUTO_H
#define WELLGRID_FIT_AUTO_H

#include <string>

namespace wellgrid {

struct AutoFitRequest {
  std::string image;
  std::string profile;  // rough profile (refine), empty for --auto
  std::string output;   // "-" for stdout
  std::string format;   // ROWSxCOLS for --auto
  int plates = 1;
  int grid = -1;    // -g for the refinement: only that grid
  int threads = 0;  // --threads; 0: WELLGRID_THREADS or the processors
};

// Runs the fit, writes OUT and OUT.quality.tsv (none for -o -), prints one
// summary line per grid, and ends the process with the untrusted-fit status
// (3) when any grid should not be trusted.
void runAutoFit(const AutoFitRequest& request);

}  // namespace wellgrid

#endif  // WELLGRID_FIT_AUTO_H
