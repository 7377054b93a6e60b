// autofit_verdict.h - one automatic fit of a variant picture with known
// wells, reduced to what the finder tests judge: whether it ran, whether it
// was trusted, and the share of wells within 0.1 pitch of the truth.
#ifndef WELLGRID_TESTS_AUTOFIT_VERDICT_H
#define WELLGRID_TESTS_AUTOFIT_VERDICT_H

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/picture_variants.h"
#include "velmstructs/autofit.h"

namespace wellgrid_testing {

struct Verdict {
  bool ran = false, trusted = false;
  double share = 0;
  std::string text;
};

inline Verdict fitSeen(const wellgrid_autofit_eval::SeenPlate& p,
                       const Velmstructs::Autofit::FitOptions& options = Velmstructs::Autofit::FitOptions()) {
  namespace af = Velmstructs::Autofit;
  Verdict v;
  af::FitResult fit;
  v.ran = af::autoFit(p.image, af::PlateFormat{p.rows, p.cols}, options, &fit).isOk();
  if (!v.ran) return v;
  v.trusted = fit.quality[0].trusted;
  v.text = fit.quality[0].verdict + " (pitch " + std::to_string(fit.quality[0].pitch) + " px)";
  v.share = wellgrid_autofit_eval::shareWithin(fit.grids[0], fit.width, fit.height, p.x, p.y, p.pitch);
  return v;
}

}  // namespace wellgrid_testing

#endif  // WELLGRID_TESTS_AUTOFIT_VERDICT_H
