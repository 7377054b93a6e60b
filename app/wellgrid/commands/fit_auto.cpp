// wellgrid fit --auto / --refine robust: grids from the plate format alone,
// or found again from a rough profile, with a quality per grid.
#include "fit_auto.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "picture_io.h"
#include "toolbox.h"
#include "velmstructs/well_layout.h"

#ifdef WELLGRID_HAVE_AUTOFIT
#include "velmstructs/autofit.h"
#include "velmstructs/output.h"
#endif

namespace wellgrid {

void warnIfMovedFar(const Velmstructs::GridCoord& before, const Velmstructs::GridCoord& after, int index,
                    int width, int height, bool firstRowOnly) {
  double farthest = 0;
  for (int c : {0, after.cols - 1})
    for (int r : {0, firstRowOnly ? 0 : after.rows - 1}) {
      const Point a = wellCentre(before, c, r, width, height), b = wellCentre(after, c, r, width, height);
      farthest = std::max(farthest, std::hypot(a.x - b.x, a.y - b.y));
    }
  const double pitch = firstRowOnly
                           ? columnPitch(before, width, height)
                           : std::min(columnPitch(before, width, height), rowPitch(before, width, height));
  if (!(pitch > 0) || !(farthest > 0.5 * pitch)) return;
  char text[160];
  std::snprintf(text, sizeof text,
                "grid %d moved %.2f pitch (%.1f px at its farthest corner well): the start was far off or "
                "the fit took other wells; check the overlay",
                index, farthest / pitch, farthest);
  warn(text);
}

#ifdef WELLGRID_HAVE_AUTOFIT

void runAutoFit(const AutoFitRequest& o) {
  namespace af = Velmstructs::Autofit;
  af::PlateFormat format;
  if (!o.format.empty() && !af::parseFormat(o.format, &format))
    usage("--auto takes ROWSxCOLS such as 8x12, not '" + o.format + "'");
  if (o.plates < 1 || o.plates > 64) usage("--plates takes 1 to 64");
  af::FitOptions options;
  options.plates = o.plates;
  if (!o.corner.empty() && !af::parseCorner(o.corner, &options.a1Corner))
    usage("--a1-corner takes top-left, top-right, bottom-left or bottom-right, not '" + o.corner + "'");
  if (!o.hint.empty()) {
    const std::size_t eq = o.hint.find('=');
    const std::string well = eq == std::string::npos ? "" : o.hint.substr(0, eq);
    if (well.empty() || !af::parseWell(well, &options.hintRow, &options.hintCol))
      usage("--hint takes WELL=X,Y such as A1=294,134, not '" + o.hint + "'");
    const Point at = parsePair(o.hint.substr(eq + 1), "--hint", ',');
    options.hasHint = true;
    options.hintX = at.x;
    options.hintY = at.y;
  }
  if (o.format.empty() && (options.hasHint || !o.corner.empty()))
    usage("--hint, --a1 and --a1-corner go with --auto (a profile keeps its own placement and labels)");
  options.threads = o.threads;
  Velmstructs::GridProfile rough;
  if (o.format.empty()) loadProfile(o.profile, rough);
  Velmstructs::Image image;
  loadPicture(o.image, image);
  // The fitters work on the picture as the toolbox holds it; the profile
  // counts in the file's rows (toolbox.h).
  const bool turned = storedTopRowFirst(o.image);
  const std::vector<Velmstructs::GridCoord> asRead(rough.grids, rough.grids + rough.size);
  if (turned) turnRows(rough, image.height);

  af::FitResult fit;
  Velmstructs::GridProfile out;
  if (!o.format.empty()) {
    const Velmstructs::Status s = af::autoFit(image, format, options, &fit);
    if (!s) fail(o.image, s.reason());
    out.init(static_cast<int>(fit.grids.size()));
    for (std::size_t i = 0; i < fit.grids.size(); ++i) out.grids[i] = fit.grids[i];
    if (turned) turnRows(out, image.height);
  } else {
    const std::vector<int> chosen = selectGrids(rough, o.grid, o.profile);
    // Grids piled on one another are no plates of one picture (and would
    // each be refined over the whole of it).
    if (chosen.size() > 1) {
      const std::string problem =
          Velmstructs::profileLayoutProblem(rough.grids, rough.size, image.width, image.height);
      if (!problem.empty()) fail(o.profile, problem);
    }
    std::vector<Velmstructs::GridCoord> start;
    for (int j : chosen) start.push_back(rough.grids[j]);
    af::FitOptions options;
    options.threads = o.threads;
    const Velmstructs::Status s =
        af::refineRobust(image, start.data(), static_cast<int>(start.size()), options, &fit);
    if (!s) fail(o.profile, s.reason());
    // Grids not chosen with -g are written back as they were read.
    out.init(rough.size);
    for (int i = 0; i < rough.size; ++i) out.grids[i] = asRead[i];
    for (std::size_t k = 0; k < chosen.size(); ++k) {
      out.grids[chosen[k]] = fit.grids[k];
      warnIfMovedFar(start[k], fit.grids[k], chosen[k], image.width, image.height, false);
      if (turned) turnRows(out.grids[chosen[k]], image.height);
    }
  }
  FILE* summary = o.output == "-" ? stderr : stdout;
  af::printSummary(summary, fit);
  finishStdout();
  // The profile and its quality table are committed together: a failure of
  // either leaves both as they were. An output that is no file (standard
  // output, a device, a pipe) gets no quality table beside it.
  Velmstructs::OutputSet outputs;
  Velmstructs::Status opened;
  struct stat info;
  const bool besideAFile = o.output != "-" && (::stat(o.output.c_str(), &info) != 0 || S_ISREG(info.st_mode));
  Velmstructs::Output& profile = outputs.add(o.output, &opened);
  if (!opened) fail(o.output, opened.reason());
  const std::string bytes = out.encode();
  profile.write(bytes.data(), bytes.size());
  // The quality table records the profile's stamp, so that the other
  // subcommands can tell that it belongs to the profile beside it.
  if (besideAFile) {
    const std::string quality = o.output + ".quality.tsv";
    Velmstructs::Output& table = outputs.add(quality, &opened);
    if (!opened) fail(quality, opened.reason());
    const std::string text = af::formatQuality(fit, o.image, bytesStamp(bytes));
    table.write(text.data(), text.size());
  }
  const Velmstructs::Status committed = outputs.commit();
  if (!committed) fail(outputs.failedPath() == "-" ? "stdout" : outputs.failedPath(), committed.reason());
  if (!fit.allTrusted()) {
    warn("a grid should not be trusted (see its verdict above)");
    std::fflush(stdout);
    throw ExitStatus{kUntrustedExitStatus};
  }
}

#else

void runAutoFit(const AutoFitRequest&) {
  fail("", "this wellgrid was built without the automatic grid finder (WELLGRID_BUILD_AUTOFIT)");
}

#endif

}  // namespace wellgrid
