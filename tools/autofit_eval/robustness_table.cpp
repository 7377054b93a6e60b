// The robustness table: the automatic finder on every real picture and on
// families of variants of it made in memory (JPEG re-encodings, rescales,
// crops, turns, quarter turns, mild perspective, the plate small in a large
// frame, blur and poor light, uneven light, several of these at once, rough
// starts for the refinement) and on synthetic plates with sparse patterns.
// A fit counts as right when at least 97% of its wells lie within 0.1 pitch
// of the truth; a trusted fit that is not right is the failure that must
// never happen.
//
// Positions are compared as seen and without labels: a true well is matched
// with the nearest well of the fitted grid, so a plate turned half way is
// right when its wells are found, whichever corner was taken as A1.
//
// A fit left untrusted whose verdict asks for a hint is fitted again as a
// user would then do. For one plate: with the centre of the well at the
// plate's top left as seen named as A1, in whole pixels (the visible well
// nearest to it where the picture cuts A1 off). For several plates on one
// picture: refined from rough profiles of every grid. Both outcomes are
// kept, so the tables show what the finder gets right alone and what it
// gets right once the user has answered its question. Each variant is also
// measured against the best affine grid through its own truth: where even
// that grid puts fewer than 97% of the wells within 0.1 pitch (a plate of
// many columns seen at a slant), no grid the finder can return is right,
// and distrusting it is the right answer.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/picture_variants.h"
#include "support/plate_readings.h"
#include "support/synthetic_plate.h"
#include "support/test_pictures.h"
#include "velmstructs/autofit.h"

namespace af = Velmstructs::Autofit;

namespace wellgrid_autofit_eval {
namespace {

std::string familyPart;  // only the families whose name holds it (all when empty)
std::string saveDir;     // where each variant picture is written as BMP (none when empty)

bool kept(const std::string& family) {
  return family.find(familyPart) != std::string::npos;
}

struct SeenGrid {
  int rows = 0, cols = 0;
  double pitch = 0;
  bool none = false;         // stands for "no wells on the picture"
  std::vector<double> x, y;  // well (c, t) at index t * cols + c, t from the top as seen
};

struct Subject {
  std::string name;
  Velmstructs::Image image;
  std::vector<SeenGrid> grids;
};

// A well centre at column c and row r of a grid.
struct GridPoint {
  double c, r, x, y;
};

// The affine grid of least squares through centres: x = ax[0] + ax[1] c +
// ax[2] r, and y alike.
bool fitAffine(const std::vector<GridPoint>& points, double* ax, double* ay) {
  double m[3][3] = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, bx[3] = {0, 0, 0}, by[3] = {0, 0, 0};
  for (const GridPoint& p : points) {
    const double f[3] = {1.0, p.c, p.r};
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) m[i][j] += f[i] * f[j];
      bx[i] += f[i] * p.x;
      by[i] += f[i] * p.y;
    }
  }
  // Cramer's rule on the 3 x 3 normal equations.
  auto det3 = [](double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det3(m);
  if (!(std::fabs(d) > 1e-9)) return false;
  for (int k = 0; k < 3; ++k) {
    double mx[3][3], my[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        mx[i][j] = j == k ? bx[i] : m[i][j];
        my[i][j] = j == k ? by[i] : m[i][j];
      }
    ax[k] = det3(mx) / d;
    ay[k] = det3(my) / d;
  }
  return true;
}

SeenGrid readingGrid(const std::string& dir, const ReadingGrid& g) {
  SeenGrid s;
  if (g.file == "colonies1536_pyphe_scan.bmp") {
    // The truth gives centres rather than corner readings here, and the
    // scan's top row is bowed: its corners alone would tilt the grid.
    std::vector<GridPoint> points;
    for (const TrueWell& w : trueWells(dir, g))
      points.push_back(
          {static_cast<double>(w.c), static_cast<double>(g.rows - 1 - w.r), w.x, g.height - 1 - w.y});
    double ax[3], ay[3];
    if (fitAffine(points, ax, ay)) {
      s.rows = g.rows;
      s.cols = g.cols;
      s.pitch = g.pitch;
      for (int t = 0; t < g.rows; ++t)
        for (int c = 0; c < g.cols; ++c) {
          s.x.push_back(ax[0] + ax[1] * c + ax[2] * t);
          s.y.push_back(ay[0] + ay[1] * c + ay[2] * t);
        }
      return s;
    }
  }
  s.rows = g.rows;
  s.cols = g.cols;
  s.pitch = g.pitch;
  readingCentres(g, &s.x, &s.y);
  return s;
}

SeenGrid mapGrid(const SeenGrid& g, const Homography& h) {
  SeenGrid s = g;
  for (std::size_t i = 0; i < g.x.size(); ++i) h.apply(g.x[i], g.y[i], &s.x[i], &s.y[i]);
  // The local pitch at the plate's centre well.
  const int c = g.cols / 2, t = g.rows / 2;
  const std::size_t k = static_cast<std::size_t>(t) * g.cols + c;
  const double d1 = std::hypot(s.x[k] - s.x[k - 1], s.y[k] - s.y[k - 1]) /
                    std::hypot(g.x[k] - g.x[k - 1], g.y[k] - g.y[k - 1]);
  const double d2 = std::hypot(s.x[k] - s.x[k - g.cols], s.y[k] - s.y[k - g.cols]) /
                    std::hypot(g.x[k] - g.x[k - g.cols], g.y[k] - g.y[k - g.cols]);
  s.pitch = g.pitch * 0.5 * (d1 + d2);
  return s;
}

// The fitted grid as seen: well (c, r) of the record at o + c u + r v.
struct FittedSeen {
  double ox, oy, ux, uy, vx, vy;
  int rows, cols;
};

FittedSeen seen(const Velmstructs::GridCoord& g, int width, int height) {
  FittedSeen f;
  f.rows = g.rows;
  f.cols = g.cols;
  f.ox = g.originX * width;
  f.oy = height - 1 - g.originY * height;
  f.ux = (g.colCornerX - g.originX) * width / g.cols;
  f.uy = -(g.colCornerY - g.originY) * height / g.cols;
  f.vx = (g.rowCornerX - g.originX) * width / g.rows;
  f.vy = -(g.rowCornerY - g.originY) * height / g.rows;
  return f;
}

// Distance from (x, y) to the nearest well of the fitted grid.
double nearestWell(const FittedSeen& f, double x, double y) {
  const double det = f.ux * f.vy - f.uy * f.vx;
  if (!(std::fabs(det) > 1e-12)) return 1e300;
  const double dx = x - f.ox, dy = y - f.oy;
  const double c = (dx * f.vy - dy * f.vx) / det, r = (f.ux * dy - f.uy * dx) / det;
  double best = 1e300;
  const int c0 = static_cast<int>(std::floor(c)), r0 = static_cast<int>(std::floor(r));
  for (int rr = r0 - 1; rr <= r0 + 2; ++rr)
    for (int cc = c0 - 1; cc <= c0 + 2; ++cc) {
      const int ci = std::max(0, std::min(f.cols - 1, cc)), ri = std::max(0, std::min(f.rows - 1, rr));
      const double px = f.ox + ci * f.ux + ri * f.vx, py = f.oy + ci * f.uy + ri * f.vy;
      best = std::min(best, std::hypot(px - x, py - y));
    }
  return best;
}

struct Outcome {
  std::string family, picture, variant;
  bool ran = false, trusted = false;
  double share = 0, worst = 0;
  af::GridQuality quality;
  std::string reason;
  int wells = 0;
  bool none = false;   // a picture without wells: no fit is right
  double affine = 1;   // share within 0.1 pitch of the best affine grid through the truth
  bool asked = false;  // untrusted, and the verdict asks for a hint or rough profiles
  bool hintRan = false, hintTrusted = false;
  double hintShare = 0;
  std::string hintVerdict;

  bool right() const { return share >= 0.97; }
  bool hintRight() const { return hintShare >= 0.97; }
};

// The affine grid of least squares through a grid's true centres, and the
// share of its wells within 0.1 pitch of their truth.
double affineShare(const SeenGrid& g) {
  if (g.none || g.rows * g.cols < 3) return 1;
  std::vector<GridPoint> points;
  for (int t = 0; t < g.rows; ++t)
    for (int c = 0; c < g.cols; ++c) {
      const std::size_t k = static_cast<std::size_t>(t) * g.cols + c;
      points.push_back({static_cast<double>(c), static_cast<double>(t), g.x[k], g.y[k]});
    }
  double ax[3], ay[3];
  if (!fitAffine(points, ax, ay)) return 1;
  int within = 0;
  for (int t = 0; t < g.rows; ++t)
    for (int c = 0; c < g.cols; ++c) {
      const std::size_t k = static_cast<std::size_t>(t) * g.cols + c;
      const double dx = ax[0] + ax[1] * c + ax[2] * t - g.x[k], dy = ay[0] + ay[1] * c + ay[2] * t - g.y[k];
      within += std::hypot(dx, dy) <= 0.1 * g.pitch;
    }
  return static_cast<double>(within) / (g.rows * g.cols);
}

// Measures a true grid against the fitted grid nearest to it.
void measure(const af::FitResult& fit, bool ran, const SeenGrid& g, Outcome* o) {
  o->ran = ran;
  if (!ran || fit.grids.empty()) return;
  const std::size_t mid = static_cast<std::size_t>(g.rows / 2) * g.cols + g.cols / 2;
  std::size_t best = 0;
  double bestD = 1e300;
  for (std::size_t k = 0; k < fit.grids.size(); ++k) {
    const double d = nearestWell(seen(fit.grids[k], fit.width, fit.height), g.x[mid], g.y[mid]);
    if (d < bestD) {
      bestD = d;
      best = k;
    }
  }
  o->share = shareWithin(fit.grids[best], fit.width, fit.height, g.x, g.y, g.pitch, 0.1, &o->worst);
  o->trusted = fit.quality[best].trusted;
  o->quality = fit.quality[best];
}

// Measures every true grid against the fitted grid nearest to it.
void score(const af::FitResult& fit, bool ran, const std::string& reason, const Subject& subject,
           const std::string& family, const std::string& variant, std::vector<Outcome>* out) {
  for (std::size_t gi = 0; gi < subject.grids.size(); ++gi) {
    const SeenGrid& g = subject.grids[gi];
    Outcome o;
    o.family = family;
    o.picture = subject.name + (subject.grids.size() > 1 ? "#" + std::to_string(gi) : "");
    o.variant = variant;
    o.reason = reason;
    o.wells = g.rows * g.cols;
    o.none = g.none;
    o.affine = affineShare(g);
    measure(fit, ran, g, &o);
    out->push_back(o);
  }
}

bool asksForHint(const Outcome& o) {
  return o.ran && !o.trusted &&
         (o.quality.verdict.find("hint") != std::string::npos ||
          o.quality.verdict.find("rough profile") != std::string::npos);
}

// A record for the seen grid, in the finder's convention (A1 top left as seen).
Velmstructs::GridCoord recordOf(const SeenGrid& g, int width, int height);

// The rough profiles a user would draw for the refinement: every grid 0.4
// pitch off, turned 3 degrees and 3% too large.
std::vector<Velmstructs::GridCoord> roughProfiles(const std::vector<SeenGrid>& grids, int width, int height,
                                                  int direction) {
  const double a = direction * 3.14159265358979323846 / 2 + 0.4;
  std::vector<Velmstructs::GridCoord> rough;
  for (const SeenGrid& g : grids)
    rough.push_back(perturb(recordOf(g, width, height), width, height, g.pitch, 0.4, std::cos(a), std::sin(a),
                            direction % 2 ? 3.0 : -3.0, direction < 2 ? 1.03 : 0.97));
  return rough;
}

// What the user does when the verdict asks: for one plate, the centre of
// the well at the plate's top left as seen, named A1 in that corner; for
// several, rough profiles of every grid to refine. `outcomes` holds one
// outcome for each of `grids`, in order.
void hintWhereAsked(const Velmstructs::Image& image, const std::vector<SeenGrid>& grids, int plates,
                    Outcome* outcomes) {
  bool asked = false;
  for (std::size_t i = 0; i < grids.size(); ++i) asked = asked || asksForHint(outcomes[i]);
  if (!asked) return;
  af::FitResult fit;
  Velmstructs::Status st;
  if (plates == 1 && grids.size() == 1) {
    const SeenGrid& g = grids[0];
    const std::size_t corners[4] = {0, static_cast<std::size_t>(g.cols - 1),
                                    static_cast<std::size_t>(g.rows - 1) * g.cols,
                                    static_cast<std::size_t>(g.rows) * g.cols - 1};
    std::size_t a1 = corners[0];
    for (std::size_t c : corners)
      if (g.x[c] + g.y[c] < g.x[a1] + g.y[a1]) a1 = c;
    // A1 where the picture shows it, else the visible well nearest to it,
    // named from A1 (the numbered axis is the one of `cols` wells).
    const int c0 = static_cast<int>(a1 % g.cols), t0 = static_cast<int>(a1 / g.cols);
    int bestC = -1, bestT = -1, bestD = 1 << 30;
    for (int t = 0; t < g.rows; ++t)
      for (int c = 0; c < g.cols; ++c) {
        const std::size_t k = static_cast<std::size_t>(t) * g.cols + c;
        const double inside =
            std::min(std::min(g.x[k], image.width - 1 - g.x[k]), std::min(g.y[k], image.height - 1 - g.y[k]));
        const int d = std::abs(c - c0) + std::abs(t - t0);
        if (inside >= 0.5 * g.pitch && d < bestD) {
          bestD = d;
          bestC = c;
          bestT = t;
        }
      }
    if (bestC < 0) return;
    const std::size_t k = static_cast<std::size_t>(bestT) * g.cols + bestC;
    af::FitOptions o;
    o.hasHint = true;
    o.hintRow = std::abs(bestT - t0);
    o.hintCol = std::abs(bestC - c0);
    o.a1Corner = af::Corner::kTopLeft;
    o.hintX = std::floor(g.x[k] + 0.5);
    o.hintY = std::floor(g.y[k] + 0.5);
    st = af::autoFit(image, af::PlateFormat{g.rows, g.cols}, o, &fit);
  } else {
    const std::vector<Velmstructs::GridCoord> rough = roughProfiles(grids, image.width, image.height, 0);
    st = af::refineRobust(image, rough.data(), static_cast<int>(rough.size()), &fit);
  }
  for (std::size_t i = 0; i < grids.size(); ++i) {
    Outcome h;
    measure(fit, st.isOk(), grids[i], &h);
    outcomes[i].asked = true;
    outcomes[i].hintRan = h.ran;
    outcomes[i].hintTrusted = h.trusted;
    outcomes[i].hintShare = h.share;
    outcomes[i].hintVerdict = h.ran ? h.quality.verdict : st.reason();
  }
}

void fitSubject(const Subject& s, int plates, const std::string& family, const std::string& variant,
                std::vector<Outcome>* out, const af::FitOptions* given = nullptr) {
  if (!kept(family)) return;
  if (!saveDir.empty()) {
    std::string file = saveDir + "/" + s.name + "__" + family + "__" + variant + ".bmp";
    for (std::size_t i = saveDir.size() + 1; i < file.size(); ++i)
      if (file[i] == ' ' || file[i] == '/' || file[i] == '%' || file[i] == ',' || file[i] == '#')
        file[i] = '_';
    const Velmstructs::Status saved = s.image.writeBmp(file.c_str());
    if (!saved.isOk()) std::fprintf(stderr, "autofit_eval: %s: %s\n", file.c_str(), saved.reason().c_str());
  }
  af::FitResult fit;
  af::FitOptions options;
  if (given) options = *given;
  options.plates = plates;
  const af::PlateFormat format{s.grids[0].rows, s.grids[0].cols};
  const Velmstructs::Status st = af::autoFit(s.image, format, options, &fit);
  const std::size_t first = out->size();
  score(fit, st.isOk(), st.isOk() ? "" : st.reason(), s, family, variant, out);
  if (!given || !given->hasHint) hintWhereAsked(s.image, s.grids, plates, out->data() + first);
}

// A record for the seen grid, in the finder's convention (A1 top left as seen).
Velmstructs::GridCoord recordOf(const SeenGrid& g, int width, int height) {
  const std::size_t bl = static_cast<std::size_t>(g.rows - 1) * g.cols;
  const double ox = g.x[bl], oy = height - 1 - g.y[bl];
  const double ux = (g.x[g.cols - 1] - g.x[0]) / (g.cols - 1),
               uy = -(g.y[g.cols - 1] - g.y[0]) / (g.cols - 1);
  const double vx = (g.x[0] - g.x[bl]) / (g.rows - 1), vy = -(g.y[0] - g.y[bl]) / (g.rows - 1);
  Velmstructs::GridCoord r{};
  r.originX = ox / width;
  r.originY = oy / height;
  r.colCornerX = (ox + g.cols * ux) / width;
  r.colCornerY = (oy + g.cols * uy) / height;
  r.rowCornerX = (ox + g.rows * vx) / width;
  r.rowCornerY = (oy + g.rows * vy) / height;
  r.rows = g.rows;
  r.cols = g.cols;
  r.spotRatio = 0.6;
  return r;
}

Subject variantOf(const Subject& s, const Homography& h, int width, int height) {
  Subject v;
  v.name = s.name;
  unsigned char fill[3];
  borderColour(s.image, fill);
  warpPicture(s.image, h, width, height, fill, v.image);
  for (const SeenGrid& g : s.grids) v.grids.push_back(mapGrid(g, h));
  return v;
}

// The bounding box of the wells, widened by `margin` pitches around their centres.
void wellBox(const Subject& s, double margin, double* x0, double* y0, double* x1, double* y1) {
  *x0 = *y0 = 1e300;
  *x1 = *y1 = -1e300;
  for (const SeenGrid& g : s.grids)
    for (std::size_t i = 0; i < g.x.size(); ++i) {
      *x0 = std::min(*x0, g.x[i] - margin * g.pitch);
      *y0 = std::min(*y0, g.y[i] - margin * g.pitch);
      *x1 = std::max(*x1, g.x[i] + margin * g.pitch);
      *y1 = std::max(*y1, g.y[i] + margin * g.pitch);
    }
}

double minPitch(const Subject& s) {
  double p = 1e300;
  for (const SeenGrid& g : s.grids) p = std::min(p, g.pitch);
  return p;
}

void runVariants(const Subject& s, int plates, bool quick, std::vector<Outcome>* out) {
  const int w = s.image.width, h = s.image.height;
  const double megapixels = static_cast<double>(w) * h / 1e6;
  fitSubject(s, plates, "original", "-", out);
  // JPEG re-encodings.
  const int qualities[] = {50, 65, 80, 95};
  for (int q : qualities) {
    if (quick && (q == 65 || q == 95)) continue;
    Subject v;
    v.name = s.name;
    v.grids = s.grids;
    if (!jpegRoundTrip(s.image, q, v.image)) continue;
    fitSubject(v, plates, "jpeg q50-95", "q" + std::to_string(q), out);
  }
  // Rescales, where the wells keep 14 pixels and the picture stays below 16 megapixels.
  const double scales[] = {0.5, 0.7, 1.5, 2.0};
  for (double f : scales) {
    if (quick && (f == 0.7 || f == 2.0)) continue;
    if (minPitch(s) * f < 14 || megapixels * f * f > 16) continue;
    const int vw = static_cast<int>(w * f) / 4 * 4, vh = static_cast<int>(h * f);
    const Homography m = Homography::affine(f, 0, 0.5 * f - 0.5, 0, f, 0.5 * f - 0.5);
    char name[16];
    std::snprintf(name, sizeof name, "%.1fx", f);
    fitSubject(variantOf(s, m, vw, vh), plates, "rescale 0.5-2x", name, out);
  }
  // Crops keeping every well and a margin around the well: a quarter pitch
  // beyond the well's own half pitch, and a wider one.
  const double margins[] = {0.75, 1.5};
  for (double m : margins) {
    double x0, y0, x1, y1;
    wellBox(s, m, &x0, &y0, &x1, &y1);
    x0 = std::max(0.0, std::floor(x0));
    y0 = std::max(0.0, std::floor(y0));
    x1 = std::min(w - 1.0, std::ceil(x1));
    y1 = std::min(h - 1.0, std::ceil(y1));
    const int vw = static_cast<int>(x1 - x0 + 1), vh = static_cast<int>(y1 - y0 + 1);
    char name[16];
    std::snprintf(name, sizeof name, "%.2f pitch", m);
    fitSubject(variantOf(s, Homography::affine(1, 0, -x0, 0, 1, -y0), vw, vh), plates, "crop", name, out);
  }
  // Crops that cut the outermost wells on one side: the picture's edge
  // passes a fifth of a pitch inside their centres, the other sides keep a
  // quarter pitch beyond the wells. The plate runs off the picture; a fit
  // that is not right must not be trusted.
  for (int side = 0; side < 4; ++side) {
    if (quick && side % 2) continue;
    double x0, y0, x1, y1, c0, d0, c1, d1;
    wellBox(s, 0.75, &x0, &y0, &x1, &y1);
    wellBox(s, -0.2, &c0, &d0, &c1, &d1);
    if (side == 0) y0 = d0;  // the top as seen
    if (side == 1) x1 = c1;  // the right
    if (side == 2) y1 = d1;  // the bottom
    if (side == 3) x0 = c0;  // the left
    x0 = std::max(0.0, std::floor(x0));
    y0 = std::max(0.0, std::floor(y0));
    x1 = std::min(w - 1.0, std::ceil(x1));
    y1 = std::min(h - 1.0, std::ceil(y1));
    const int vw = static_cast<int>(x1 - x0 + 1), vh = static_cast<int>(y1 - y0 + 1);
    const char* names[4] = {"top", "right", "bottom", "left"};
    fitSubject(variantOf(s, Homography::affine(1, 0, -x0, 0, 1, -y0), vw, vh), plates, "cut by the edge",
               names[side], out);
  }
  // Turns about the centre onto a canvas that holds the whole turned picture.
  const double turns[] = {-15, -9, 6, 15};
  for (double d : turns) {
    if (quick && (d == -9 || d == 6)) continue;
    const double t = d * 3.14159265358979323846 / 180;
    const int vw = static_cast<int>(std::fabs(w * std::cos(t)) + std::fabs(h * std::sin(t))) / 4 * 4;
    const int vh = static_cast<int>(std::fabs(w * std::sin(t)) + std::fabs(h * std::cos(t)));
    const Homography m = Homography::turn(d, 0.5 * (w - 1), 0.5 * (h - 1))
                             .then(Homography::affine(1, 0, 0.5 * (vw - w), 0, 1, 0.5 * (vh - h)));
    char name[16];
    std::snprintf(name, sizeof name, "%+.0f deg", d);
    fitSubject(variantOf(s, m, vw, vh), plates, "turn +-15 deg", name, out);
  }
  // Quarter and half turns.
  for (int q = 1; q <= 3; ++q) {
    if (quick && q == 3) continue;
    Subject v;
    v.name = s.name;
    quarterTurn(s.image, q, v.image);
    const Homography m = quarterTurnMap(q, w, h);
    for (const SeenGrid& g : s.grids) v.grids.push_back(mapGrid(g, m));
    fitSubject(v, plates, "quarter turns", std::to_string(90 * q) + " deg", out);
  }
  // Mild perspective: one edge narrower than the opposite one by a few per
  // cent (3% at the top: an affine grid then misses the corner wells of a
  // 12-column plate by 0.08 pitch), or wider; the top as seen or the left.
  struct Slant {
    double amount;  // how much narrower the near edge is than the far one (negative: wider)
    bool sideways;  // the left edge rather than the top
    const char* name;
  };
  const Slant slants[] = {{0.03, false, "top 3% narrower"},
                          {0.01, false, "top 1% narrower"},
                          {0.02, false, "top 2% narrower"},
                          {-0.03, false, "top 3% wider"},
                          {0.03, true, "left 3% narrower"}};
  for (const Slant& sl : slants) {
    if (quick && &sl != slants) continue;
    fitSubject(variantOf(s, slantMap(sl.amount, sl.sideways, w, h), w, h), plates, "perspective", sl.name,
               out);
  }
  // The plate small in a 12-megapixel frame, scaled down to a third of the
  // frame but never below 14 pixels a well.
  {
    const int fw = 4000, fh = 3000;
    double f = std::min(1.0, std::min(fw / 3.0 / w, fh / 3.0 / h));
    f = std::max(f, std::min(1.0, 14.0 / minPitch(s)));
    if (w * f <= fw && h * f <= fh) {
      const double ox = 0.37 * (fw - w * f), oy = 0.55 * (fh - h * f);
      const Homography m = Homography::affine(f, 0, ox, 0, f, oy);
      char name[40];
      std::snprintf(name, sizeof name, "%.2fx in 12 MP", f);
      Subject v = variantOf(s, m, fw, fh);
      fitSubject(v, plates, "small in large frame", name, out);
      // The same on a bench rather than a flat canvas.
      benchAround(&v.image, ox, oy, ox + w * f, oy + h * f);
      std::snprintf(name, sizeof name, "%.2fx in 12 MP, on a bench", f);
      fitSubject(v, plates, "small in large frame", name, out);
    }
  }
  // Out of focus and in poor light: a blur of 3 pixels (a twelfth of a pitch
  // where that is less), and the contrast cut to a third with noise of +-10
  // levels.
  if (kept("blur and poor light") && megapixels <= 16) {
    Subject v;
    v.name = s.name;
    v.grids = s.grids;
    blurredPicture(s.image, std::min(3.0, minPitch(s) / 12), &v.image);
    fitSubject(v, plates, "blur and poor light", "blur 3 px", out);
    Subject d;
    d.name = s.name;
    d.grids = s.grids;
    dimmed(s.image, 1.0 / 3, 10, &d.image);
    fitSubject(d, plates, "blur and poor light", "contrast 1/3, noise 10", out);
  }
  // Uneven light: the corners at 55% of the centre's brightness, and a
  // glare two pitches across over the plate's upper left quarter.
  if (kept("uneven light")) {
    Subject v;
    v.name = s.name;
    v.grids = s.grids;
    unevenLight(s.image, 0.55, 0, 0, 0, &v.image);
    fitSubject(v, plates, "uneven light", "corners at 55%", out);
    double x0, y0, x1, y1;
    wellBox(s, 0, &x0, &y0, &x1, &y1);
    Subject g;
    g.name = s.name;
    g.grids = s.grids;
    unevenLight(s.image, 1, minPitch(s), x0 + 0.3 * (x1 - x0), y0 + 0.3 * (y1 - y0), &g.image);
    fitSubject(g, plates, "uneven light", "glare", out);
  }
  // Several changes at once, as a picture from elsewhere brings them: a
  // rescale, a turn, a mild slant, a crop keeping a margin round the wells
  // and a JPEG re-encoding, each drawn from its family's range by a seed
  // made from the picture's name, so the variants are the same on every run.
  for (int k = 0; k < 2 && kept("combined"); ++k) {
    if (quick && k) continue;
    std::uint32_t state = 2166136261u;  // FNV-1a of the name and k
    for (char ch : s.name + "#" + std::to_string(k))
      state = (state ^ static_cast<unsigned char>(ch)) * 16777619u;
    auto uniform = [&state](double lo, double hi) {
      state = state * 1664525u + 1013904223u;
      return lo + (hi - lo) * (state >> 8) / 16777216.0;
    };
    double f = uniform(0.6, 1.6);
    f = std::max(f, 16.0 / minPitch(s));
    f = std::min(f, std::sqrt(16.0 / megapixels));
    const double d = uniform(-12, 12), slant = uniform(-0.015, 0.015), margin = uniform(0.75, 1.5);
    const bool sideways = uniform(0, 1) < 0.5;
    const int q = static_cast<int>(uniform(55, 90));
    // Scale, then turn about the scaled picture's centre.
    const double sw = w * f, sh = h * f;
    Homography m = Homography::affine(f, 0, 0.5 * f - 0.5, 0, f, 0.5 * f - 0.5)
                       .then(Homography::turn(d, 0.5 * (sw - 1), 0.5 * (sh - 1)));
    // The slant as in the perspective family, over the scaled picture's extent.
    m = m.then(slantMap(slant, sideways, sw, sh));
    // The crop: the wells as mapped, widened by the margin.
    Subject probe;
    probe.name = s.name;
    for (const SeenGrid& g : s.grids) probe.grids.push_back(mapGrid(g, m));
    double x0, y0, x1, y1;
    wellBox(probe, margin, &x0, &y0, &x1, &y1);
    x0 = std::floor(x0);
    y0 = std::floor(y0);
    const int vw = static_cast<int>(std::ceil(x1) - x0 + 1) / 4 * 4,
              vh = static_cast<int>(std::ceil(y1) - y0 + 1);
    m = m.then(Homography::affine(1, 0, -x0, 0, 1, -y0));
    Subject v = variantOf(s, m, vw, vh);
    Subject coded;
    coded.name = v.name;
    coded.grids = v.grids;
    if (!jpegRoundTrip(v.image, q, coded.image)) continue;
    char name[80];
    std::snprintf(name, sizeof name, "%.2fx %+.0f deg, %s %.1f%% %s, %.2f pitch, q%d", f, d,
                  sideways ? "left" : "top", 100 * std::fabs(slant), slant > 0 ? "narrower" : "wider", margin,
                  q);
    fitSubject(coded, plates, "combined", name, out);
  }
  // Hints: the centre of the top-left well as seen (A1), of the
  // bottom-right one or of one inside the plate (named as the plate would
  // be with A1 at the top left), read off the truth and rounded to whole
  // pixels as a user would.
  if (plates == 1) {
    const SeenGrid& g = s.grids[0];
    const int wells[3][2] = {{0, 0}, {g.rows - 1, g.cols - 1}, {g.rows / 2, (g.cols - 1) / 2}};
    const char* names[3] = {"A1", "last well", "inner well"};
    for (int i = 0; i < 3; ++i) {
      const int* wc = wells[i];
      af::FitOptions o;
      o.hasHint = true;
      o.hintRow = wc[0];
      o.hintCol = wc[1];
      o.a1Corner = af::Corner::kTopLeft;
      const std::size_t k = static_cast<std::size_t>(wc[0]) * g.cols + wc[1];
      o.hintX = std::floor(g.x[k] + 0.5);
      o.hintY = std::floor(g.y[k] + 0.5);
      fitSubject(s, 1, "hint (one well's centre)", names[i], out, &o);
    }
  }
  // Rough starts for the refinement: 0.4 pitch off, turned 3 degrees, 3% scale.
  for (int d = 0; d < 4 && (kept("refine from 0.4 pitch off") || kept("refine one grid alone")); ++d) {
    if (quick && d % 2) continue;
    const std::vector<Velmstructs::GridCoord> rough = roughProfiles(s.grids, w, h, d);
    af::FitResult fit;
    const Velmstructs::Status st =
        af::refineRobust(s.image, rough.data(), static_cast<int>(rough.size()), &fit);
    std::size_t first = out->size();
    score(fit, st.isOk(), st.isOk() ? "" : st.reason(), s, "refine from 0.4 pitch off",
          "dir " + std::to_string(d), out);
    // A refinement of one plate asking for a hint is answered by the
    // automatic fit with one.
    if (s.grids.size() == 1) hintWhereAsked(s.image, s.grids, plates, out->data() + first);
    // Several grids on one picture refined one at a time.
    for (std::size_t k = 0; s.grids.size() > 1 && k < s.grids.size(); ++k) {
      af::FitResult one;
      const Velmstructs::Status so = af::refineRobust(s.image, &rough[k], 1, &one);
      Subject single;
      single.name = s.name + "#" + std::to_string(k);
      single.grids.push_back(s.grids[k]);
      first = out->size();
      score(one, so.isOk(), so.isOk() ? "" : so.reason(), single, "refine one grid alone",
            "dir " + std::to_string(d), out);
      hintWhereAsked(s.image, single.grids, 1, out->data() + first);
    }
  }
}

// Synthetic plates with sparse patterns: the lattice is the plate's.
void runSynthetic(bool quick, std::vector<Outcome>* out) {
  struct Sparse {
    const char* family;
    int rows, cols;
    double pitch, degrees;
    int pattern;  // 0 checkerboard, 1 checkerboard of the other parity, 2 empty rows and columns
  };
  const Sparse cases[] = {
      {"checkerboard", 8, 12, 40, 0, 0},
      {"checkerboard", 8, 12, 36, 7, 1},
      {"checkerboard", 16, 24, 24, -4, 0},
      {"checkerboard", 32, 48, 14, 2, 1},
      {"checkerboard", 32, 48, 16, -10, 0},
      {"empty rows and columns", 8, 12, 40, 3, 2},
      {"empty rows and columns", 16, 24, 22, -12, 2},
      {"empty rows and columns", 32, 48, 15, 5, 2},
  };
  int n = 0;
  for (const Sparse& c : cases) {
    if (quick && (n++ % 2)) continue;
    const double t = c.degrees * 3.14159265358979323846 / 180;
    const double sx = (c.cols + 3) * c.pitch, sy = (c.rows + 3) * c.pitch;
    const int w = static_cast<int>(std::fabs(sx * std::cos(t)) + std::fabs(sy * std::sin(t))) / 4 * 4;
    const int h = static_cast<int>(std::fabs(sx * std::sin(t)) + std::fabs(sy * std::cos(t)));
    wellgrid_testing::PlateLayout s =
        wellgrid_testing::turnedPlate(w, h, c.rows, c.cols, c.pitch, c.degrees, 0.5 * (w - 1), 0.5 * (h - 1));
    s.spotDiameter = 0.6 * c.pitch;
    s.noise = 20;
    s.seed = static_cast<unsigned>(c.rows + c.cols + c.pattern);
    s.empty.assign(static_cast<std::size_t>(c.rows) * c.cols, false);
    for (int r = 0; r < c.rows; ++r)
      for (int k = 0; k < c.cols; ++k) {
        bool empty;
        if (c.pattern < 2)
          empty = (r + k + c.pattern) % 2 != 0;
        else
          empty = r == 0 || r == c.rows / 2 || k == c.cols - 1 || k == 1 || k == c.cols / 3;
        s.empty[static_cast<std::size_t>(r) * c.cols + k] = empty;
      }
    Subject subject;
    char name[64];
    std::snprintf(name, sizeof name, "synthetic %dx%d %.0f px %+.0f deg", c.rows, c.cols, c.pitch, c.degrees);
    subject.name = name;
    wellgrid_testing::drawPlate(s, subject.image);
    SeenGrid g;
    g.rows = c.rows;
    g.cols = c.cols;
    g.pitch = c.pitch;
    // The layout is in file row order with row index r = rows - 1 at the
    // top as seen when the row step points up the file.
    for (int tr = 0; tr < c.rows; ++tr)
      for (int k = 0; k < c.cols; ++k) {
        double x, y;
        wellgrid_testing::wellCentre(s, k, c.rows - 1 - tr, &x, &y);
        g.x.push_back(x);
        g.y.push_back(h - 1 - y);
      }
    subject.grids.push_back(g);
    fitSubject(subject, 1, c.family, "-", out);
  }
}

// Pictures without wells: uniform noise, and a page of monospaced text
// (its letters stand on a lattice of lines and character cells). No grid is
// right on them; any fit that runs must be untrusted or refused.
void runNoWells(bool quick, std::vector<Outcome>* out) {
  unsigned state = 12345u;
  auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return (state >> 16) & 0x7fff;
  };
  struct Case {
    const char* family;
    int width, height, rows, cols;
  };
  const Case cases[] = {{"noise", 200, 200, 2, 2},   {"noise", 640, 480, 8, 12}, {"noise", 1200, 800, 32, 48},
                        {"text", 900, 1200, 32, 48}, {"text", 900, 1200, 8, 12}, {"text", 640, 480, 2, 2}};
  int n = 0;
  for (const Case& c : cases) {
    if (quick && (n++ % 2)) continue;
    Subject subject;
    subject.name = std::string(c.family) + " " + std::to_string(c.width) + "x" + std::to_string(c.height);
    const std::size_t stride = static_cast<std::size_t>(c.width) * 3;
    std::vector<unsigned char> bytes(stride * c.height, 0);
    if (std::string(c.family) == "noise") {
      for (unsigned char& b : bytes) b = static_cast<unsigned char>(next() & 0xff);
    } else {
      for (unsigned char& b : bytes) b = 235;
      // Lines every 24 px, cells 12 px wide; a letter is a few strokes in
      // its 8 x 14 box; words of 1 to 9 letters; ragged line ends.
      for (int top = 40; top + 20 < c.height - 40; top += 24) {
        const int end = c.width - 60 - static_cast<int>(next() % 200);
        int x = 60;
        while (x + 12 < end) {
          const int word = 1 + static_cast<int>(next() % 9);
          for (int k = 0; k < word && x + 12 < end; ++k, x += 12) {
            const int strokes = 2 + static_cast<int>(next() % 3);
            for (int st = 0; st < strokes; ++st) {
              const bool vertical = next() % 2;
              const int a = static_cast<int>(next() % 8), b = static_cast<int>(next() % 14);
              const int len = 3 + static_cast<int>(next() % 10);
              for (int t = 0; t < len; ++t) {
                const int px = x + 2 + (vertical ? a : std::min(7, a + t));
                const int py = top + (vertical ? std::min(13, b + t) : b);
                const std::size_t at = static_cast<std::size_t>(c.height - 1 - py) * stride + px * 3;
                bytes[at] = bytes[at + 1] = bytes[at + 2] = 30;
              }
            }
          }
          x += 12;  // the space between words
        }
      }
    }
    auto* pixels = new unsigned char[bytes.size()];
    std::copy(bytes.begin(), bytes.end(), pixels);
    subject.image.adopt(c.width, c.height, pixels);
    // A grid of the format far off the picture stands for "no wells": no
    // fitted well comes near it, so no fit counts as right.
    SeenGrid g;
    g.rows = c.rows;
    g.cols = c.cols;
    g.pitch = 10;
    g.none = true;
    for (int k = 0; k < c.rows * c.cols; ++k) {
      g.x.push_back(-1e6);
      g.y.push_back(-1e6);
    }
    subject.grids.push_back(g);
    fitSubject(subject, 1, c.family, std::to_string(c.rows) + "x" + std::to_string(c.cols), out);
  }
}

struct Row {
  int fits = 0, trustedRight = 0, trustedWrong = 0, untrustedRight = 0, untrustedWrong = 0, refused = 0;
  std::vector<double> shares;
  // With a hint where asked; "placeable": an affine grid can be right.
  int beyondAffine = 0, asked = 0, hintTrustedRight = 0, hintTrustedWrong = 0, placeable = 0, endRight = 0;
  double placeableWells = 0, endWells = 0;
  std::vector<double> endShares;
  bool noWells = false;
};

void add(Row* row, const Outcome& o) {
  ++row->fits;
  row->shares.push_back(o.share);
  const bool right = o.right();
  if (!o.ran)
    ++row->refused;
  else if (o.trusted)
    ++(right ? row->trustedRight : row->trustedWrong);
  else
    ++(right ? row->untrustedRight : row->untrustedWrong);
  row->noWells = row->noWells || o.none;
  if (o.asked) {
    ++row->asked;
    if (o.hintRan && o.hintTrusted) ++(o.hintRight() ? row->hintTrustedRight : row->hintTrustedWrong);
  }
  if (o.affine < 0.97) {
    ++row->beyondAffine;
    return;
  }
  // In the end: the hinted fit where a hint was asked, else the fit itself.
  const double share = o.asked ? (o.hintRan ? o.hintShare : 0) : o.share;
  const bool trustedRight = o.asked ? o.hintRan && o.hintTrusted && o.hintRight() : o.trusted && right;
  ++row->placeable;
  row->endRight += trustedRight;
  row->placeableWells += o.wells;
  row->endWells += share * o.wells;
  row->endShares.push_back(share);
}

void printTable(const char* title, const std::vector<std::pair<std::string, Row>>& rows) {
  std::printf(
      "| %s | fits | within 0.1 pitch: worst | median | trusted right | trusted wrong | untrusted right "
      "| untrusted wrong | refused |\n",
      title);
  std::printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
  for (const auto& [name, r] : rows) {
    std::vector<double> s = r.shares;
    std::sort(s.begin(), s.end());
    const double median =
        s.empty() ? 0 : (s.size() % 2 ? s[s.size() / 2] : 0.5 * (s[s.size() / 2 - 1] + s[s.size() / 2]));
    std::printf("| %s | %d | %.1f%% | %.1f%% | %d | %d | %d | %d | %d |\n", name.c_str(), r.fits,
                s.empty() ? 0.0 : 100 * s.front(), 100 * median, r.trustedRight, r.trustedWrong,
                r.untrustedRight, r.untrustedWrong, r.refused);
  }
  std::printf("\n");
}

// The same fits once the user has answered where the verdict asked.
void printHintTable(const char* title, const std::vector<std::pair<std::string, Row>>& rows) {
  std::printf(
      "| %s | fits | beyond an affine grid | asked for a hint | hinted: trusted right | hinted: trusted "
      "wrong "
      "| right and trusted in the end | wells within 0.1 pitch in the end: worst | all |\n",
      title);
  std::printf("| --- | --- | --- | --- | --- | --- | --- | --- | --- |\n");
  for (const auto& [name, r] : rows) {
    if (r.noWells) continue;
    const double worst =
        r.endShares.empty() ? 0.0 : *std::min_element(r.endShares.begin(), r.endShares.end());
    std::printf("| %s | %d | %d | %d | %d | %d | %d of %d | %.1f%% | %.1f%% |\n", name.c_str(), r.fits,
                r.beyondAffine, r.asked, r.hintTrustedRight, r.hintTrustedWrong, r.endRight, r.placeable,
                100 * worst, r.placeableWells > 0 ? 100 * r.endWells / r.placeableWells : 0.0);
  }
  std::printf("\n");
}

bool loadSubjects(const std::string& dir, const std::string& only, std::vector<Subject>* subjects,
                  std::vector<int>* plates) {
  const std::vector<ReadingGrid> readings = loadReadings(dir);
  if (readings.empty()) return false;
  std::map<std::string, std::size_t> index;
  for (const ReadingGrid& g : readings) {
    if (!only.empty() && g.file.find(only) == std::string::npos) continue;
    auto it = index.find(g.file);
    if (it == index.end()) {
      Subject s;
      s.name = g.file.substr(0, g.file.size() - 4);
      const Velmstructs::Status st = s.image.readBmp((dir + "/" + g.file).c_str());
      if (!st) {
        std::fprintf(stderr, "autofit_eval: %s/%s: %s\n", dir.c_str(), g.file.c_str(), st.reason().c_str());
        continue;
      }
      index[g.file] = subjects->size();
      subjects->push_back(std::move(s));
      plates->push_back(0);
      it = index.find(g.file);
    }
    (*subjects)[it->second].grids.push_back(readingGrid(dir, g));
    ++(*plates)[it->second];
  }
  return true;
}

}  // namespace

void keepFamilies(const std::string& namePart) {
  familyPart = namePart;
}

void savePictures(const std::string& dir) {
  saveDir = dir;
}

int runRobustness(const std::vector<std::string>& dirs, bool quick, const std::string& only,
                  const std::string& dumpPath) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Outcome> outcomes;
  for (const std::string& dir : dirs) {
    std::vector<Subject> subjects;
    std::vector<int> plates;
    if (!loadSubjects(dir, only, &subjects, &plates)) {
      std::fprintf(stderr, "autofit_eval: %s: no readings, skipped\n", dir.c_str());
      continue;
    }
    for (std::size_t i = 0; i < subjects.size(); ++i) {
      runVariants(subjects[i], plates[i], quick, &outcomes);
      std::fprintf(stderr, "autofit_eval: %s done\n", subjects[i].name.c_str());
    }
  }
  if (only.empty() || only == "synthetic") runSynthetic(quick, &outcomes);
  if (only.empty() || only == "nowells") runNoWells(quick, &outcomes);
  std::map<std::string, Row> byFamily, byPicture;
  std::vector<std::string> familyOrder, pictureOrder;
  Row all, whole;  // whole: the plates kept whole on the picture (all but the cut family)
  for (const Outcome& o : outcomes) {
    if (o.family != "cut by the edge") add(&whole, o);
    if (!byFamily.count(o.family)) familyOrder.push_back(o.family);
    if (!byPicture.count(o.picture)) pictureOrder.push_back(o.picture);
    add(&byFamily[o.family], o);
    add(&byPicture[o.picture], o);
    add(&all, o);
  }
  std::vector<std::pair<std::string, Row>> families, pictures;
  for (const std::string& f : familyOrder) families.emplace_back(f, byFamily[f]);
  families.emplace_back("**all**", all);
  for (const std::string& p : pictureOrder) pictures.emplace_back(p, byPicture[p]);
  std::printf("Right: at least 97%% of the wells within 0.1 pitch of the truth (compared as seen).\n\n");
  printTable("family", families);
  printTable("picture", pictures);
  std::printf(
      "With a hint where asked: a fit left untrusted whose verdict asks for a hint is fitted again with the\n"
      "centre of the plate's top-left well as seen given as A1 (several plates: refined from rough "
      "profiles).\n"
      "\"In the end\" takes that fit where one was asked for, else the fit itself, over the fits that an\n"
      "affine grid can get right (the best affine grid through the truth puts 97%% of the wells within\n"
      "0.1 pitch).\n\n");
  printHintTable("family", families);
  printHintTable("picture", pictures);
  // A plate cut by the picture's edge cannot be placed with certainty, so
  // its right fits are distrusted by design; the share that must stay high
  // is the one over the plates kept whole.
  auto trustedShare = [](const Row& r) {
    return r.trustedRight + r.untrustedRight ? 100.0 * r.trustedRight / (r.trustedRight + r.untrustedRight)
                                             : 0.0;
  };
  std::printf(
      "Trusted right: %.1f%% of the right fits, %.1f%% of those on plates kept whole. Run time %.0f s.\n",
      trustedShare(all), trustedShare(whole),
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  std::printf(
      "Right and trusted in the end, with a hint where asked: %d of %d fits on plates kept whole that an\n"
      "affine grid can get right (%.1f%%), %.2f%% of their wells within 0.1 pitch.\n",
      whole.endRight, whole.placeable, whole.placeable ? 100.0 * whole.endRight / whole.placeable : 0.0,
      whole.placeableWells > 0 ? 100 * whole.endWells / whole.placeableWells : 0.0);
  if (!dumpPath.empty()) {
    FILE* f = std::fopen(dumpPath.c_str(), "w");
    if (f) {
      std::fprintf(
          f,
          "family\tpicture\tvariant\tran\tshare\tworst\ttrusted\tpitch\tperiodicity\texplained\tpresent\t"
          "residual\tmargin\tphase\tongrid\tlattice\trings\tverdict\taffine\tasked\thinted_share\t"
          "hinted_trusted\thinted_verdict\n");
      for (const Outcome& o : outcomes) {
        const af::GridQuality& q = o.quality;
        std::fprintf(f,
                     "%s\t%s\t%s\t%d\t%.4f\t%.3f\t%d\t%.2f\t%.4f\t%.4f\t%.4f\t%.4f\t%.2f\t%.3f\t%.3f\t%.3f\t%"
                     ".3f\t%s\t%.4f\t%d\t%.4f\t%d\t%s\n",
                     o.family.c_str(), o.picture.c_str(), o.variant.c_str(), o.ran ? 1 : 0, o.share, o.worst,
                     o.trusted ? 1 : 0, q.pitch, q.periodicity, q.explained, q.presentFraction, q.residual,
                     q.placementMargin, q.phaseMargin, q.onGrid, q.latticeMargin, q.ringAlternation,
                     o.ran ? q.verdict.c_str() : o.reason.c_str(), o.affine, o.asked ? 1 : 0, o.hintShare,
                     o.hintTrusted ? 1 : 0, o.hintVerdict.c_str());
      }
      std::fclose(f);
    }
  }
  return all.trustedWrong || all.hintTrustedWrong ? 1 : 0;
}

}  // namespace wellgrid_autofit_eval
