// wellgrid fit --auto / --refine robust: grids from the plate format alone,
// or found again from a rough profile, with a quality per grid.
#include "fit_auto.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "toolbox.h"

#ifdef WELLGRID_HAVE_AUTOFIT
#include "velmstructs/autofit.h"
#include "velmstructs/output.h"
#endif

namespace wellgrid {

#ifdef WELLGRID_HAVE_AUTOFIT

void runAutoFit(const AutoFitRequest& o) {
  namespace af = Velmstructs::Autofit;
  af::PlateFormat format;
  if (!o.format.empty() && !af::parseFormat(o.format, &format))
    usage("--auto takes ROWSxCOLS such as 8x12, not '" + o.format + "'");
  if (o.plates < 1 || o.plates > 64) usage("--plates takes 1 to 64");
  Velmstructs::GridProfile rough;
  if (o.format.empty()) loadProfile(o.profile, rough);
  Velmstructs::Image image;
  loadPicture(o.image, image);

  af::FitResult fit;
  Velmstructs::GridProfile out;
  if (!o.format.empty()) {
    af::FitOptions options;
    options.plates = o.plates;
    options.threads = o.threads;
    const Velmstructs::Status s = af::autoFit(image, format, options, &fit);
    if (!s) fail(o.image, s.reason());
    out.init(static_cast<int>(fit.grids.size()));
    for (std::size_t i = 0; i < fit.grids.size(); ++i) out.grids[i] = fit.grids[i];
  } else {
    const std::vector<int> chosen = selectGrids(rough, o.grid, o.profile);
    std::vector<Velmstructs::GridCoord> start;
    for (int j : chosen) start.push_back(rough.grids[j]);
    af::FitOptions options;
    options.threads = o.threads;
    const Velmstructs::Status s =
        af::refineRobust(image, start.data(), static_cast<int>(start.size()), options, &fit);
    if (!s) fail(o.profile, s.reason());
    // Grids not chosen with -g are written back as they were read.
    out.init(rough.size);
    for (int i = 0; i < rough.size; ++i) out.grids[i] = rough.grids[i];
    for (std::size_t k = 0; k < chosen.size(); ++k) out.grids[chosen[k]] = fit.grids[k];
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
  if (besideAFile) {
    const std::string quality = o.output + ".quality.tsv";
    Velmstructs::Output& table = outputs.add(quality, &opened);
    if (!opened) fail(quality, opened.reason());
    const std::string text = af::formatQuality(fit);
    table.write(text.data(), text.size());
  }
  Velmstructs::Output& profile = outputs.add(o.output, &opened);
  if (!opened) fail(o.output, opened.reason());
  const std::string bytes = out.encode();
  profile.write(bytes.data(), bytes.size());
  const Velmstructs::Status committed = outputs.commit();
  if (!committed) fail(outputs.failedPath() == "-" ? "stdout" : outputs.failedPath(), committed.reason());
  if (!fit.allTrusted()) {
    warn("a grid should not be trusted (see its verdict above)");
    std::fflush(stdout);
    std::exit(kUntrustedExitStatus);
  }
}

#else

void runAutoFit(const AutoFitRequest&) {
  fail("", "this wellgrid was built without the automatic grid finder (WELLGRID_BUILD_AUTOFIT)");
}

#endif

}  // namespace wellgrid
