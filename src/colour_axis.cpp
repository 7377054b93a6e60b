// Colour-axis model of a plate and its per-well report.
//
// All well pixels are projected on the principal axis of their colours and
// described along it as a Gaussian background plus a spot population spread
// evenly from the background up to the projection of pure white. Each pixel
// gets a spot weight, the probability under that model that it belongs to a
// spot. The analysis walks the wells 103 times (moments, projection
// statistics, 100 fit iterations, spot centroids), the gaps once (local
// background levels) and the wells once more for the report.
//
// Speed: the first walk records its pixels (position, well and colour); the
// later well walks then replay the recording instead of walking again, and
// every value that depends on the colour alone (projection, fit weight,
// centroid weight, luminance) is computed once per distinct colour. The sums
// still run over the pixels in walk order with the same expressions, so the
// report is byte for byte that of walking again. The recording costs about
// 4 bytes a well pixel, so it is kept at any picture size; only a grid whose
// discs cover the picture more than twice over (or colours that are not
// whole bytes) makes the analysis walk the wells again.
//
// Choices where the behaviour is open:
// - Degenerate plates are not guarded: a plate of one colour, no well pixel
//   in the picture, a repeated eigenvalue and the like give NaN or infinite
//   model values, which flow into the report as they fall (a plate of one
//   colour reports 0 in all ten values of every line).
// - A grid whose walks yield nothing (see wellGridProblem) still prints
//   "Alive!" and writes no line; its record array is never allocated.
// - A null stream writes no lines; a null prefix counts as empty.
// - printWellReport is the checked form: it refuses a null stream or a grid
//   that wellGridProblem rejects, and then writes nothing at all.
//
// The analysis computes the records of every well (colourAxisWells); PCAfind
// prints "Alive!", which the model printed once the spot centroids were
// known and before the first report line, and then formats the records.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "colour_axis_internal.h"
#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kSqrt2Pi = 2.5066282746310002;
constexpr int kFitIterations = 100;
constexpr int kBins = 25;

struct WellSpotRecord {
  double spotTotal = 0;
  double spotSumX = 0;
  double spotSumY = 0;
  double gapLevel = 0;
};

struct RadialBin {
  double binPixels = 0;
  double binWeight = 0;
};

// The records of all wells, index row * cols + col. A position outside the
// grid has no record: lookups give a zero record and updates are dropped,
// so no cursor value can reach outside the array.
class WellRecords {
 public:
  WellRecords(int rows, int cols, bool allocate) : rows_(rows), cols_(cols) {
    if (allocate) records_.resize(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  }
  WellSpotRecord* find(int col, int row) {
    if (records_.empty() || col < 0 || row < 0 || col >= cols_ || row >= rows_) return nullptr;
    return &records_[static_cast<std::size_t>(row) * static_cast<std::size_t>(cols_) +
                     static_cast<std::size_t>(col)];
  }
  const WellSpotRecord& read(int col, int row) {
    const WellSpotRecord* r = find(col, row);
    return r ? *r : zero_;
  }

 private:
  int rows_, cols_;
  std::vector<WellSpotRecord> records_;
  WellSpotRecord zero_;
};

struct ColourAxis {
  double m0 = 0, m1 = 0, m2 = 0;
  double a0 = 0, a1 = 0, a2 = 0;
  double project(const double* c) const { return (c[0] - m0) * a0 + (c[1] - m1) * a1 + (c[2] - m2) * a2; }
};

// The share of the spot population at height x above the background level:
// u / (g e^(-x^2 / (2 variance)) + u).
inline double spotShare(double x, double u, double g, double variance) {
  return u / (g * std::exp(-(x * x) / (2 * variance)) + u);
}

// One step of the background fit: the background weight of projection t.
struct FitStep {
  double mu, variance, u, g;
  double weight(double t) const { return t > mu ? 1 - spotShare(t - mu, u, g, variance) : 1; }
};

// The fitted model used by the centroid and report walks.
struct SpotModel {
  double mu = 0, variance = 0, sigma = 0, u = 0, g = 0;
  double share(double x) const { return spotShare(x, u, g, variance); }
};

double luminance(const double* c) {
  return 0.10999999940395355 * std::pow(c[0] / 255, 2.200000047683716) +
         0.5899999737739563 * std::pow(c[1] / 255, 2.200000047683716) +
         0.30000001192092896 * std::pow(c[2] / 255, 2.200000047683716);
}

// ---------------------------------------------------------------------------
// The recording of one well walk: the colour key of every pixel in walk
// order, the pixels' positions as row segments (a walk yields a well's disc
// row by row, so a segment holds a whole row of it), runs of segments of one
// well, and the distinct colours. Costs 4 bytes a pixel and 12 a segment.
// ---------------------------------------------------------------------------
class WalkRecording {
 public:
  struct Segment {
    std::int32_t x0, y;  // the pixels (x0 + j, y) for j < n
    std::uint32_t n;
  };
  struct Run {
    std::size_t end;  // one past the run's last segment
    int col, row;
  };

  explicit WalkRecording(long long limit) : limit_(limit), slots_(1u << 12, 0), values_(1u << 12, 0) {}

  bool complete() const { return ok_; }
  std::size_t pixels() const { return keys_.size(); }
  std::size_t colourCount() const { return colours_.size(); }
  const std::uint32_t* keys() const { return keys_.data(); }
  void colour(std::size_t k, double* c) const {
    const std::uint32_t packed = colours_[k];
    c[0] = packed & 0xff;
    c[1] = (packed >> 8) & 0xff;
    c[2] = (packed >> 16) & 0xff;
  }

  void add(int x, int y, int col, int row, const double* c) {
    if (!ok_) return;
    if (static_cast<long long>(keys_.size()) >= limit_) return drop();
    std::uint32_t packed = 0;
    for (int k = 0; k < 3; ++k) {
      // Colours are whole numbers 0..255; anything else is not recorded.
      if (!(c[k] >= 0 && c[k] <= 255) || c[k] != std::floor(c[k])) return drop();
      packed |= static_cast<std::uint32_t>(c[k]) << (8 * k);
    }
    try {
      const bool newRun = runs_.empty() || runs_.back().col != col || runs_.back().row != row;
      if (newRun) runs_.push_back({segments_.size(), col, row});
      if (newRun || segments_.back().y != y ||
          static_cast<long long>(segments_.back().x0) + segments_.back().n != x)
        segments_.push_back({x, y, 0});
      ++segments_.back().n;
      runs_.back().end = segments_.size();
      keys_.push_back(keyOf(packed));
    } catch (const std::bad_alloc&) {
      drop();  // no memory for the recording: the wells are walked again
    }
  }

  // Calls f(x, y, col, row, key) for every recorded pixel in walk order.
  template <class F>
  void replay(F&& f) const {
    std::size_t i = 0, s = 0;
    for (const Run& run : runs_) {
      for (; s < run.end; ++s) {
        const Segment& seg = segments_[s];
        for (std::uint32_t j = 0; j < seg.n; ++j, ++i)
          f(seg.x0 + static_cast<int>(j), seg.y, run.col, run.row, keys_[i]);
      }
    }
  }

 private:
  void drop() {
    ok_ = false;
    std::vector<std::uint32_t>().swap(keys_);
    std::vector<Segment>().swap(segments_);
    std::vector<Run>().swap(runs_);
    std::vector<std::uint32_t>().swap(colours_);
    std::vector<std::uint32_t>().swap(slots_);
    std::vector<std::uint32_t>().swap(values_);
  }

  static std::size_t hash(std::uint32_t packed) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(packed) * 0x9E3779B97F4A7C15ull) >> 32);
  }

  // The index of a colour in colours_, adding it when new (open addressing,
  // slots hold packed + 1 so that 0 marks a free slot).
  std::uint32_t keyOf(std::uint32_t packed) {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t s = hash(packed) & mask;; s = (s + 1) & mask) {
      if (slots_[s] == packed + 1) return values_[s];
      if (slots_[s] == 0) {
        const std::uint32_t k = static_cast<std::uint32_t>(colours_.size());
        colours_.push_back(packed);
        slots_[s] = packed + 1;
        values_[s] = k;
        if (colours_.size() * 2 > slots_.size()) grow();
        return k;
      }
    }
  }

  void grow() {
    std::vector<std::uint32_t> slots(slots_.size() * 2, 0), values(slots_.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i] == 0) continue;
      std::size_t s = hash(slots_[i] - 1) & mask;
      while (slots[s] != 0) s = (s + 1) & mask;
      slots[s] = slots_[i];
      values[s] = values_[i];
    }
    slots_.swap(slots);
    values_.swap(values);
  }

  long long limit_;
  bool ok_ = true;
  std::vector<std::uint32_t> keys_;
  std::vector<Segment> segments_;
  std::vector<Run> runs_;
  std::vector<std::uint32_t> colours_;
  std::vector<std::uint32_t> slots_, values_;
};

// ---------------------------------------------------------------------------
// Per-pixel work of the centroid walk and of the report walk, shared by the
// walking and the replaying paths.
// ---------------------------------------------------------------------------
class CentroidSums {
 public:
  CentroidSums(WellRecords& records, const SpotModel& model) : records_(records), model_(model) {}
  // x = t - mu, the height above the plate's background.
  void pixel(int px, int py, int col, int row, double x) {
    if (x > 0) add(px, py, col, row, model_.share(x));
  }
  // A pixel above the background whose spot share s is known.
  void add(int px, int py, int col, int row, double s) {
    WellSpotRecord* R = records_.find(col, row);
    if (!R) return;
    R->spotTotal += s;
    R->spotSumX += s * px;
    R->spotSumY += s * py;
  }

 private:
  WellRecords& records_;
  const SpotModel& model_;
};

class WellReport {
 public:
  WellReport(std::vector<WellValues>& wells, WellRecords& records, const SpotModel& model)
      : wells_(wells), records_(records), model_(model) {}

  void setScopeSize(int scopeSize) {
    for (int i = 0; i < kBins; ++i) binRadius_[i] = static_cast<double>(i + 1) * scopeSize / 50;
  }

  void pixel(int px, int py, int col, int row, double t, double L) {
    if (!active_ || col != col_) {
      finish();
      active_ = true;
      col_ = col;
      row_ = row;
    }
    const WellSpotRecord& R = records_.read(col, row);
    const double x = t - R.gapLevel;
    double s = 0;
    if (x > 0) {
      s = model_.share(x);
      A_ += x * s;
      B_ += L * s;
      S_ += s;
    }
    if (R.spotTotal != 0) {
      const double cx = R.spotSumX / R.spotTotal, cy = R.spotSumY / R.spotTotal;
      const double d = std::sqrt((py - cy) * (py - cy) + (px - cx) * (px - cx));
      for (int i = 0; i < kBins; ++i) {
        if (d < binRadius_[i]) {
          bins_[i].binPixels += 1;
          bins_[i].binWeight += s;
        }
      }
    }
    ++n_;
  }

  // Keeps the values of the well being accumulated, if any, and resets.
  void finish() {
    if (!active_) return;
    active_ = false;
    const WellSpotRecord& R = records_.read(col_, row_);
    double A = A_, B = B_;
    if (S_ != 0) {
      B = B / S_;
      A = A / (model_.sigma * S_);
    }
    const double F = S_ / static_cast<double>(n_);
    int b = 0;
    double P = 0, Q = 0;
    if (R.spotTotal != 0) {
      const double X = bins_[kBins - 1].binWeight;
      int j = 0;
      for (int i = 0; i < kBins; ++i) {
        const double score = bins_[i].binWeight * bins_[i].binWeight / (bins_[i].binPixels * X);
        if (score > P) {
          P = score;
          j = i;
          Q = bins_[i].binWeight / bins_[i].binPixels;
        }
      }
      b = j + 1;
    }
    WellValues v;
    v.col = col_;
    v.row = row_;
    v.spotFraction = F;
    v.aperture = b / 25.0;
    v.apertureShare = Q == 0 ? 0 : P / Q;
    v.apertureDensity = Q;
    v.spotHeight = A;
    v.spotHeightXFraction = A * F;
    v.spotLuminance = B;
    v.spotLuminanceXFraction = B * F;
    v.centroidX = R.spotTotal == 0 ? 0 : R.spotSumX / R.spotTotal;
    v.centroidY = R.spotTotal == 0 ? 0 : R.spotSumY / R.spotTotal;
    wells_.push_back(v);
    S_ = A_ = B_ = 0;
    n_ = 0;
    for (RadialBin& bin : bins_) bin = RadialBin();
  }

 private:
  std::vector<WellValues>& wells_;
  WellRecords& records_;
  const SpotModel& model_;
  double binRadius_[kBins] = {};
  bool active_ = false;
  int col_ = 0, row_ = 0;
  double S_ = 0, A_ = 0, B_ = 0;
  long long n_ = 0;
  RadialBin bins_[kBins];
};

// The colour axis from the covariance matrix: a unit eigenvector of its
// largest eigenvalue lambda, divided by sqrt(lambda).
void findAxis(const double V[3][3], ColourAxis& axis) {
  const double V00 = V[0][0], V01 = V[0][1], V02 = V[0][2], V11 = V[1][1], V12 = V[1][2], V22 = V[2][2];
  const double T = V00 + V11 + V22;
  const double M = (V00 * V22 - V02 * V02) + (V11 * V22 - V12 * V12) + (V00 * V11 - V01 * V01);
  const double D =
      V00 * (V11 * V22 - V12 * V12) + V01 * (V02 * V12 - V01 * V22) + V02 * (V01 * V12 - V11 * V02);
  double coefficients[4] = {-D, M, -T, 1.0};
  double roots[6];
  solveCubic(coefficients, roots);
  double lambda = roots[2] > roots[0] ? roots[2] : roots[0];
  lambda = roots[4] > lambda ? roots[4] : lambda;
  const double e0 = V01 * V12 - V02 * (V11 - lambda);
  const double e1 = V02 * V01 - (V00 - lambda) * V12;
  const double e2 = (V00 - lambda) * (V11 - lambda) - V01 * V01;
  const double length = std::sqrt(e0 * e0 + e1 * e1 + e2 * e2);
  const double G = (length / e2) * std::sqrt(lambda);
  axis.a2 = 1 / G;
  axis.a0 = e0 / (e2 * G);
  axis.a1 = e1 / (e2 * G);
}

// The colour-axis model of the wells of `g` on `image`, appended to `wells`,
// the first walk recorded for replay while it holds at most recordingLimit
// pixels. The walks read the picture through these names as a member would.
void analyseWells(Image& image, GridCoord& g, std::vector<WellValues>& wells, long long recordingLimit) {
  const int width = image.width, height = image.height;
  auto getPixel = [&image](int x, int y, double* c) { image.getPixel(x, y, c); };
  ScopeCursor cursor;
  int point[2];
  double distance;
  double c[3];

  // Only a grid whose wells fit the picture gets records; any other grid's
  // walks yield nothing.
  const bool fits =
      width >= 1 && height >= 1 && g.rows >= 1 && g.cols >= 1 && !moreWellsThanPixels(g, width, height);
  const long long pictureCap = fits ? 2LL * width * height : 0;
  WalkRecording recording(recordingLimit >= 0 && recordingLimit < pictureCap ? recordingLimit : pictureCap);

  // Walk 1: colour moments.
  double N = 0, s0 = 0, s1 = 0, s2 = 0, p00 = 0, p10 = 0, p20 = 0, p11 = 0, p12 = 0, p22 = 0;
  int scopeSize = 0;
  g.initScope(cursor.data(), width, height);
  scopeSize = cursor.scopeSize();
  while (g.getNextPt(cursor.data(), point, &distance)) {
    getPixel(point[0], point[1], c);
    N += 1;
    s0 += c[0];
    s1 += c[1];
    s2 += c[2];
    p00 += c[0] * c[0];
    p10 += c[1] * c[0];
    p20 += c[2] * c[0];
    p11 += c[1] * c[1];
    p12 += c[1] * c[2];
    p22 += c[2] * c[2];
    recording.add(point[0], point[1], cursor.col(), cursor.row(), c);
  }
  ColourAxis axis;
  axis.m0 = s0 / N;
  axis.m1 = s1 / N;
  axis.m2 = s2 / N;
  const double E00 = p00 / N, E01 = p10 / N, E02 = p20 / N, E11 = p11 / N, E12 = p12 / N, E22 = p22 / N;
  double V[3][3];
  V[0][0] = E00 - axis.m0 * axis.m0;
  V[0][1] = V[1][0] = E01 - axis.m0 * axis.m1;
  V[0][2] = V[2][0] = E02 - axis.m0 * axis.m2;
  V[1][1] = E11 - axis.m1 * axis.m1;
  V[1][2] = V[2][1] = E12 - axis.m1 * axis.m2;
  V[2][2] = E22 - axis.m2 * axis.m2;
  findAxis(V, axis);
  const double white[3] = {255, 255, 255};
  const double tWhite = axis.project(white);

  const bool replay = recording.complete();
  std::vector<double> projection;  // per distinct colour when replaying
  if (replay) {
    projection.resize(recording.colourCount());
    for (std::size_t k = 0; k < projection.size(); ++k) {
      recording.colour(k, c);
      projection[k] = axis.project(c);
    }
  }

  // Walk 2: projection statistics.
  double SP1 = 0, SP2 = 0;
  if (replay) {
    const std::uint32_t* keys = recording.keys();
    for (std::size_t i = 0; i < recording.pixels(); ++i) {
      const double t = projection[keys[i]];
      SP1 += t;
      SP2 += t * t;
    }
  } else {
    g.initScope(cursor.data(), width, height);
    while (g.getNextPt(cursor.data(), point, &distance)) {
      getPixel(point[0], point[1], c);
      const double t = axis.project(c);
      SP1 += t;
      SP2 += t * t;
    }
  }
  double W = N;

  // The background and spot fit.
  struct Weights {
    double w, wt, wt2;
  };
  std::vector<Weights> weights(replay ? recording.colourCount() : 0);
  for (int iteration = 0; iteration < kFitIterations; ++iteration) {
    FitStep step;
    step.mu = SP1 / W;
    step.variance = SP2 / W - step.mu * step.mu;
    step.u = 1 / (tWhite - step.mu);
    step.g = 1 / std::sqrt(2 * step.variance * kPi);
    SP1 = SP2 = W = 0;
    if (replay) {
      for (std::size_t k = 0; k < weights.size(); ++k) {
        const double t = projection[k];
        const double w = step.weight(t);
        weights[k] = {w, w * t, w * (t * t)};
      }
      const std::uint32_t* keys = recording.keys();
      for (std::size_t i = 0; i < recording.pixels(); ++i) {
        const Weights& w = weights[keys[i]];
        SP1 += w.wt;
        SP2 += w.wt2;
        W += w.w;
      }
    } else {
      g.initScope(cursor.data(), width, height);
      while (g.getNextPt(cursor.data(), point, &distance)) {
        getPixel(point[0], point[1], c);
        const double t = axis.project(c);
        const double w = step.weight(t);
        SP1 += w * t;
        SP2 += w * (t * t);
        W += w;
      }
    }
  }
  SpotModel model;
  model.mu = SP1 / W;
  model.variance = SP2 / W - model.mu * model.mu;
  model.u = 1 / (tWhite - model.mu);
  model.sigma = std::sqrt(model.variance);
  model.g = 1 / (model.sigma * kSqrt2Pi);

  // Walk 3: spot centroids.
  WellRecords records(g.rows, g.cols, fits);
  CentroidSums centroids(records, model);
  if (replay) {
    // The spot share of every colour above the background, once.
    std::vector<double> share(recording.colourCount());
    for (std::size_t k = 0; k < share.size(); ++k) {
      const double x = projection[k] - model.mu;
      if (x > 0) share[k] = model.share(x);
    }
    recording.replay([&](int x, int y, int col, int row, std::uint32_t k) {
      if (projection[k] - model.mu > 0) centroids.add(x, y, col, row, share[k]);
    });
  } else {
    g.initScope(cursor.data(), width, height);
    while (g.getNextPt(cursor.data(), point, &distance)) {
      getPixel(point[0], point[1], c);
      centroids.pixel(point[0], point[1], cursor.col(), cursor.row(), axis.project(c) - model.mu);
    }
  }

  // Walk 4: local background levels from the gaps at the wells' corners.
  {
    bool active = false;
    int gapCol = 0, gapRow = 0;
    double sum = 0;
    long long n = 0;
    auto finishGap = [&] {
      if (n <= 0) return;
      const double q = sum / static_cast<double>(4 * n);
      const int corners[4][2] = {
          {gapCol - 1, gapRow - 1}, {gapCol, gapRow - 1}, {gapCol - 1, gapRow}, {gapCol, gapRow}};
      for (const auto& corner : corners)
        if (WellSpotRecord* R = records.find(corner[0], corner[1])) R->gapLevel += q;
    };
    g.initOffScope(cursor.data(), width, height);
    while (g.getNextOffPt(cursor.data(), point, &distance)) {
      if (!active || cursor.col() != gapCol) {
        if (active) finishGap();
        active = true;
        gapCol = cursor.col();
        gapRow = cursor.row();
        sum = 0;
        n = 0;
      }
      getPixel(point[0], point[1], c);
      sum += axis.project(c);
      ++n;
    }
    if (active) finishGap();
  }

  // The report walk.
  WellReport report(wells, records, model);
  report.setScopeSize(scopeSize);
  if (replay) {
    std::vector<double> light(recording.colourCount());
    for (std::size_t k = 0; k < light.size(); ++k) {
      recording.colour(k, c);
      light[k] = luminance(c);
    }
    recording.replay([&](int x, int y, int col, int row, std::uint32_t k) {
      report.pixel(x, y, col, row, projection[k], light[k]);
    });
  } else {
    g.initScope(cursor.data(), width, height);
    while (g.getNextPt(cursor.data(), point, &distance)) {
      getPixel(point[0], point[1], c);
      report.pixel(point[0], point[1], cursor.col(), cursor.row(), axis.project(c), luminance(c));
    }
  }
  report.finish();
}

}  // namespace

std::vector<WellValues> detail::colourAxisWellsRecorded(Image& image, const GridCoord& grid,
                                                        long long recordingLimit) {
  std::vector<WellValues> wells;
  GridCoord g = grid;
  analyseWells(image, g, wells, recordingLimit);
  return wells;
}

std::vector<WellValues> colourAxisWells(Image& image, const GridCoord& grid) {
  return detail::colourAxisWellsRecorded(image, grid, -1);
}

Status colourAxisWells(Image& image, const GridCoord& grid, std::vector<WellValues>* wells) {
  const std::string problem = wellGridProblem(grid, image.width, image.height);
  if (!problem.empty()) return Status::fail(problem);
  *wells = colourAxisWells(image, grid);
  return Status::ok();
}

void printWellValues(FILE* stream, const char* prefix, const GridCoord& grid, const WellValues& v) {
  std::fputs(prefix ? prefix : "", stream);
  GridCoord g = grid;
  g.printPos(stream, v.col, v.row);
  std::fprintf(stream, "\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\n", v.spotFraction, v.aperture,
               v.apertureShare, v.apertureDensity, v.spotHeight, v.spotHeightXFraction, v.spotLuminance,
               v.spotLuminanceXFraction, v.centroidX, v.centroidY);
}

void Image::PCAfind(FILE* stream, const char* prefix, GridCoord* grid) {
  const std::vector<WellValues> wells = colourAxisWells(*this, *grid);
  std::puts("Alive!");
  if (!stream) return;
  for (const WellValues& v : wells) printWellValues(stream, prefix, *grid, v);
}

Status Image::printWellReport(FILE* stream, const char* prefix, const GridCoord& grid) {
  if (!stream) return Status::fail("no report stream");
  const std::string problem = wellGridProblem(grid, width, height);
  if (!problem.empty()) return Status::fail(problem);
  GridCoord copy = grid;
  PCAfind(stream, prefix, &copy);
  return Status::ok();
}

}  // namespace Velmstructs
