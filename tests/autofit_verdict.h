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

// A copy of `source` with each channel blurred by a Gaussian of `sigma`
// pixels, edges clamped (a picture out of focus).
inline void blurredCopy(const Velmstructs::Image& source, double sigma, Velmstructs::Image* out) {
  const int w = source.width, h = source.height, radius = static_cast<int>(std::ceil(3 * sigma));
  std::vector<double> kernel(2 * radius + 1);
  double total = 0;
  for (int i = -radius; i <= radius; ++i)
    total += kernel[i + radius] = std::exp(-0.5 * i * i / (sigma * sigma));
  for (double& k : kernel) k /= total;
  const std::size_t n = static_cast<std::size_t>(w) * h * 3;
  std::vector<double> across(n);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int i = -radius; i <= radius; ++i)
          v += kernel[i + radius] *
               source.pixels[(static_cast<std::size_t>(y) * w + std::max(0, std::min(w - 1, x + i))) * 3 + c];
        across[(static_cast<std::size_t>(y) * w + x) * 3 + c] = v;
      }
  unsigned char* pixels = new unsigned char[n];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int i = -radius; i <= radius; ++i)
          v += kernel[i + radius] *
               across[(static_cast<std::size_t>(std::max(0, std::min(h - 1, y + i))) * w + x) * 3 + c];
        pixels[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
            static_cast<unsigned char>(std::max(0.0, std::min(255.0, std::floor(v + 0.5))));
      }
  out->adopt(w, h, pixels);
}

}  // namespace wellgrid_testing

#endif  // WELLGRID_TESTS_AUTOFIT_VERDICT_H
