// picture_variants.h - variants of a real plate picture made in memory, for the
// evaluation of the automatic finder on pictures nobody tuned it to.
//
// A variant is the source picture seen through a projective map H from the
// source's pixels (x, y from the top as seen) to the variant's, resampled
// with bilinear interpolation and, where the variant shrinks the picture,
// the mean of several samples per pixel. The same H carries the true well
// centres over. JPEG variants go through libjpeg in memory.
#ifndef WELLGRID_PICTURE_VARIANTS_H
#define WELLGRID_PICTURE_VARIANTS_H

#include <string>
#include <vector>

#include "velmstructs/velmstructs.h"

namespace wellgrid_autofit_eval {

// A projective map, row major: (x', y', w') = H (x, y, 1).
struct Homography {
  double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  void apply(double x, double y, double* ox, double* oy) const;
  Homography inverse() const;
  Homography then(const Homography& next) const;  // next after this
  static Homography affine(double a, double b, double c, double d, double e, double f);
  static Homography turn(double degrees, double cx, double cy);
};

// The variant of `source` through `map`, `width` x `height` pixels; pixels
// that fall outside the source get `fill` (file byte order).
void warpPicture(const Velmstructs::Image& source, const Homography& map, int width, int height,
                 const unsigned char fill[3], Velmstructs::Image& out);
// Exact quarter turns (1: clockwise as seen, 2: half turn, 3: counter-clockwise).
void quarterTurn(const Velmstructs::Image& source, int quarters, Velmstructs::Image& out);
// The map that belongs to quarterTurn.
Homography quarterTurnMap(int quarters, int width, int height);
// Encodes and decodes again with libjpeg at `quality`; false on failure.
bool jpegRoundTrip(const Velmstructs::Image& source, int quality, Velmstructs::Image& out);
// Each channel blurred by a Gaussian of `sigma` pixels, the edges clamped
// (a picture out of focus).
void blurredPicture(const Velmstructs::Image& source, double sigma, Velmstructs::Image* out);
// A mild slant of a picture w x h: the top edge as seen (the left one when
// `sideways`) narrower than the opposite one by `amount` (wider where
// negative), the far edge kept.
Homography slantMap(double amount, bool sideways, double w, double h);
// A copy in poor light: each channel's contrast about its mean cut to
// `contrast`, and sensor noise of +-`noise` levels (a fixed sequence).
void dimmed(const Velmstructs::Image& source, double contrast, int noise, Velmstructs::Image* out);
// A copy under uneven light: darkened towards the corners to `corner` of its
// brightness, and where `glare` > 0 a soft white reflection of that radius
// in pixels centred at (gx, gy) as seen.
void unevenLight(const Velmstructs::Image& source, double corner, double glare, double gx, double gy,
                 Velmstructs::Image* out);
// Mean colour of the picture's border pixels (file byte order).
void borderColour(const Velmstructs::Image& image, unsigned char out[3]);

// Paints what lies outside the box [x0, x1) x [y0, y1) (as seen) as a bench
// under uneven light: the picture's own fill (its top left pixel) shaded
// from 80% at the top left to 110% at the bottom right, a darker mat whose
// straight edge runs across the frame below the box, and sensor noise of a
// few levels.
void benchAround(Velmstructs::Image* image, double x0, double y0, double x1, double y1);

// A picture and the centres of its plate's wells as seen.
struct SeenPlate {
  Velmstructs::Image image;
  std::vector<double> x, y;  // well (c, t) at t * cols + c, t from the top as seen
  double pitch = 0;
  int rows = 0, cols = 0;
};
// The plate's wells without its picture.
SeenPlate wellsOf(const SeenPlate& plate);
// The plate seen through `map` on a `width` x `height` picture, what falls
// outside the source filled with the mean colour of its border; the pitch
// is that between the first two wells.
SeenPlate through(const SeenPlate& plate, const Homography& map, int width, int height);

// Share of the true well centres (x, y as seen, `pitch` apart) that have a
// well of the fitted record within `tolerance` pitches, compared without
// labels, so that a plate is right whichever corner was taken as A1. 0 when
// the record holds another number of wells. `worst` (when not null) gets
// the largest distance in pitches.
double shareWithin(const Velmstructs::GridCoord& fit, int width, int height, const std::vector<double>& x,
                   const std::vector<double>& y, double pitch, double tolerance = 0.1,
                   double* worst = nullptr);

}  // namespace wellgrid_autofit_eval

#endif  // WELLGRID_PICTURE_VARIANTS_H
