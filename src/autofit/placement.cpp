// Spot evidence on the lattice and the choice of the window of the format
// that explains it.
//
// At a lattice point the evidence compares the colour there with the colour
// of the gaps around it: the four points half a step away along the lattice
// axes and the four points on the diagonals. On a well both kinds of gap
// point lie between spots and agree with each other; shifted by half a step
// (onto a gap) they disagree, because one kind then lands on spots. So
//   e = |c_node - c_gap|^2 - |c_edge - c_diagonal|^2
// is large on wells, whatever the colour or polarity of the spots, and
// negative off them.
//
// Clear wells seen only by their rims (or a stained well whose stain
// gradient is stronger than its edge) defeat that contrast: inside and
// between the wells the colour is the same plastic. What still marks a
// well there is circular symmetry about its centre, which the symmetric
// kind of evidence measures (see sampleSymmetry).
#include <algorithm>
#include <cmath>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {
namespace {

constexpr double kEmptyCost = 0.05;    // a lattice point without a spot counts against a window
constexpr double kOutsideCost = -2;    // a well centre outside the picture
constexpr double kOffPlateCost = 0.3;  // a well without a spot whose gaps do not look like the plate's

double squaredDistance(const double* a, const double* b) {
  const double d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2];
  return (d0 * d0 + d1 * d1) + d2 * d2;
}

int floorDiv(int a, int b) {
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

// The raw evidence at p on the lattice (a1, a2), and the mean colour of the
// diagonal gaps around p. False when p or all its gaps lie off the picture.
bool sampleEvidence(const Picture& pic, Vec2 p, Vec2 a1, Vec2 a2, int half, double* raw, double* diagOut) {
  if (p.x < 0 || p.y < 0 || p.x > pic.width - 1 || p.y > pic.height - 1) return false;
  const Vec2 h1 = 0.5 * a1, h2 = 0.5 * a2;
  const Vec2 edges[4] = {h1, -1.0 * h1, h2, -1.0 * h2};
  const Vec2 diagonals[4] = {h1 + h2, h1 - h2, h2 - h1, -1.0 * (h1 + h2)};
  double node[3], edge[3] = {0, 0, 0}, diag[3] = {0, 0, 0}, c[3];
  if (!pic.boxMean(p.x, p.y, half, node)) return false;
  int ne = 0, nd = 0;
  for (int k = 0; k < 4; ++k) {
    const Vec2 q = p + edges[k];
    if (pic.boxMean(q.x, q.y, half, c)) {
      for (int m = 0; m < 3; ++m) edge[m] += c[m];
      ++ne;
    }
    const Vec2 r = p + diagonals[k];
    if (pic.boxMean(r.x, r.y, half, c)) {
      for (int m = 0; m < 3; ++m) diag[m] += c[m];
      ++nd;
    }
  }
  if (ne == 0 || nd == 0) return false;
  double gap[3];
  for (int m = 0; m < 3; ++m) {
    edge[m] /= ne;
    diag[m] /= nd;
    gap[m] = (edge[m] + diag[m]) * 0.5;
    diagOut[m] = diag[m];
  }
  *raw = squaredDistance(node, gap) - squaredDistance(edge, diag);
  return true;
}

// The radii, in lattice steps, of the rings sampled around a lattice point:
// from well inside the smallest spots out to the rim of a close-packed well.
constexpr int kRings = 4;
constexpr double kRingRadius[kRings] = {0.14, 0.27, 0.40, 0.48};
constexpr double kDiagonal = 0.70710678118654752;  // cos and sin of 45 degrees
constexpr double kRingCos[8] = {1, kDiagonal, 0, -kDiagonal, -1, -kDiagonal, 0, kDiagonal};
constexpr double kRingSin[8] = {0, kDiagonal, 1, kDiagonal, 0, -kDiagonal, -1, -kDiagonal};

// The mean of a few colours and their mean squared distance from it.
struct RingStats {
  double sum[3] = {0, 0, 0}, squares = 0;
  int count = 0;
  void add(const double* c) {
    for (int m = 0; m < 3; ++m) sum[m] += c[m];
    squares += (c[0] * c[0] + c[1] * c[1]) + c[2] * c[2];
    ++count;
  }
  void mean(double* out) const {
    for (int m = 0; m < 3; ++m) out[m] = sum[m] / count;
  }
  double spread() const {
    double mu[3];
    mean(mu);
    return std::max(0.0, squares / count - ((mu[0] * mu[0] + mu[1] * mu[1]) + mu[2] * mu[2]));
  }
};

// The symmetric evidence at p. A well, whatever it holds, is circularly
// symmetric about its centre: a filled disc, a disc darker or brighter
// than the plate, or only a ring (its rim). The colour is sampled at p, on
// four rings of eight points each and at the four points half a step away
// along the axes (the walls or plastic between two wells). At a well
// centre each ring is uniform, and the centre and the rings differ from
// the points between two wells, wherever the disc or the rim lies. Off
// centre the rings cross rims and discs and are not uniform; on the point
// between four wells the axis points land between two wells again, so a
// plate of small discs on bright agar gives it no contrast. So
//   e = contrast - 2 spread
// (the mean squared distance of the centre and the ring means from the
// axis points, less twice the mean spread within the rings, the axis
// points and the diagonal points) is large on wells and negative off them.
// Spread counts twice: a well's own texture adds to it everywhere, while
// only the structure of a well centred on p adds to the contrast. Where it
// still fails: a thin rim of about 0.35 pitch, seen from the point a
// quarter step along both axes off the centre, puts all four axis points
// on rims, and that point then outscores the centre (synthetic ring
// plates are not found yet; the verdict keeps them untrusted).
bool sampleSymmetry(const Picture& pic, Vec2 p, Vec2 a1, Vec2 a2, int half, double* raw, double* diagOut) {
  if (p.x < 0 || p.y < 0 || p.x > pic.width - 1 || p.y > pic.height - 1) return false;
  const Vec2 h1 = 0.5 * a1, h2 = 0.5 * a2;
  const Vec2 edges[4] = {h1, -1.0 * h1, h2, -1.0 * h2};
  const Vec2 diagonals[4] = {h1 + h2, h1 - h2, h2 - h1, -1.0 * (h1 + h2)};
  double node[3], c[3];
  if (!pic.boxMean(p.x, p.y, half, node)) return false;
  RingStats edge, diag, ring[kRings];
  for (int k = 0; k < 4; ++k) {
    const Vec2 q = p + edges[k];
    if (pic.boxMean(q.x, q.y, half, c)) edge.add(c);
    const Vec2 r = p + diagonals[k];
    if (pic.boxMean(r.x, r.y, half, c)) diag.add(c);
  }
  if (edge.count == 0 || diag.count == 0) return false;
  for (int k = 0; k < kRings; ++k) {
    for (int m = 0; m < 8; ++m) {
      const Vec2 q = p + kRingRadius[k] * (kRingCos[m] * a1 + kRingSin[m] * a2);
      if (pic.boxMean(q.x, q.y, half, c)) ring[k].add(c);
    }
    if (ring[k].count == 0) return false;
  }
  diag.mean(diagOut);
  double between[3];
  edge.mean(between);
  double contrast = squaredDistance(node, between);
  double spread = edge.spread() + diag.spread();
  for (int k = 0; k < kRings; ++k) {
    double mu[3];
    ring[k].mean(mu);
    contrast += squaredDistance(mu, between);
    spread += ring[k].spread();
  }
  *raw = contrast / (kRings + 1) - 2.0 * spread / (kRings + 2);
  return true;
}

// Boxes of a quarter pitch for the contrast; smaller ones for the rings,
// which must resolve a rim.
int boxHalf(Vec2 a1, Vec2 a2, bool symmetric = false) {
  return std::max(1, static_cast<int>((symmetric ? 0.08 : 0.12) * std::min(length(a1), length(a2)) + 0.5));
}

bool sampleKind(const Evidence& ev, const Picture& pic, Vec2 p, Vec2 a1, Vec2 a2, int half, double* raw,
                double* diagOut) {
  if (ev.rim) {
    diagOut[0] = diagOut[1] = diagOut[2] = 0;
    return sampleRim(pic, ev, p, a1, a2, raw);
  }
  return ev.symmetric ? sampleSymmetry(pic, p, a1, a2, half, raw, diagOut)
                      : sampleEvidence(pic, p, a1, a2, half, raw, diagOut);
}

double offPlateOf(const Evidence& ev, const double* diag) {
  if (!(ev.plateReach > 0)) return 0.0;
  const double d = std::sqrt(squaredDistance(diag, ev.plateColour));
  return std::max(0.0, std::min(1.0, (d - ev.plateReach) / ev.plateReach));
}

}  // namespace

double Evidence::offPlateAt(int iu, int iv) const {
  const int i = iu - iu0, j = iv - iv0;
  if (i < 0 || j < 0 || i >= nu || j >= nv || offPlate.empty()) return 0.0;
  return offPlate[static_cast<std::size_t>(j) * nu + i];
}

double Evidence::at(int iu, int iv) const {
  const int i = iu - iu0, j = iv - iv0;
  if (i < 0 || j < 0 || i >= nu || j >= nv) return kOutsideCost;
  const std::size_t k = static_cast<std::size_t>(j) * nu + i;
  return valid[k] ? value[k] : kOutsideCost;
}

bool Evidence::isValid(int iu, int iv) const {
  const int i = iu - iu0, j = iv - iv0;
  if (i < 0 || j < 0 || i >= nu || j >= nv) return false;
  return valid[static_cast<std::size_t>(j) * nu + i] != 0;
}

std::size_t coverPicture(const Picture& pic, Vec2 a1, Vec2 a2, Evidence* ev) {
  const double det = cross(a1, a2);
  if (!(std::fabs(det) > 1e-9)) return 0;
  // Lattice coordinates of the picture's corners bound the sub-nodes.
  double umin = 1e300, umax = -1e300, vmin = 1e300, vmax = -1e300;
  const double cx[4] = {0, static_cast<double>(pic.width - 1), 0, static_cast<double>(pic.width - 1)};
  const double cy[4] = {0, 0, static_cast<double>(pic.height - 1), static_cast<double>(pic.height - 1)};
  for (int k = 0; k < 4; ++k) {
    const Vec2 p{cx[k], cy[k]};
    const double u = cross(p, a2) / det, v = cross(a1, p) / det;
    umin = std::min(umin, u);
    umax = std::max(umax, u);
    vmin = std::min(vmin, v);
    vmax = std::max(vmax, v);
  }
  ev->iu0 = static_cast<int>(std::floor(umin * 4)) - 1;
  ev->iv0 = static_cast<int>(std::floor(vmin * 4)) - 1;
  ev->nu = static_cast<int>(std::ceil(umax * 4)) + 2 - ev->iu0;
  ev->nv = static_cast<int>(std::ceil(vmax * 4)) + 2 - ev->iv0;
  return static_cast<std::size_t>(ev->nu) * ev->nv;
}

bool computeEvidence(const Picture& pic, Vec2 a1, Vec2 a2, Evidence* ev, bool symmetric) {
  ev->a1 = a1;
  ev->a2 = a2;
  ev->symmetric = symmetric;
  ev->rim = false;
  const std::size_t count = coverPicture(pic, a1, a2, ev);
  if (count == 0 || count > 50000000u) return false;
  std::vector<double> raw(count, 0.0);
  std::vector<double> gaps(count * 3, 0.0);
  ev->valid.assign(count, 0);
  const int half = boxHalf(a1, a2, symmetric);
  parallelFor(ev->nv, [&](int j) {
    for (int i = 0; i < ev->nu; ++i) {
      const Vec2 p = (0.25 * (ev->iu0 + i)) * a1 + (0.25 * (ev->iv0 + j)) * a2;
      const std::size_t k = static_cast<std::size_t>(j) * ev->nu + i;
      ev->valid[k] = sampleKind(*ev, pic, p, a1, a2, half, &raw[k], &gaps[k * 3]) ? 1 : 0;
    }
  });
  std::vector<double> positive;
  positive.reserve(count);
  for (std::size_t k = 0; k < count; ++k)
    if (ev->valid[k] && raw[k] > 0) positive.push_back(raw[k]);
  if (positive.size() < 4) return false;
  // The scale: a high quantile of the positive evidence, about the
  // strength of a clear spot. Evidence saturates at it, so that faint wells
  // (empty ones with a visible rim) count nearly as much as bright spots
  // when a window is placed.
  const std::size_t q = static_cast<std::size_t>(0.8 * (positive.size() - 1));
  std::nth_element(positive.begin(), positive.begin() + q, positive.end());
  ev->scale = positive[q];
  if (!(ev->scale > 0)) return false;
  ev->ownScale = ev->scale;
  ev->value.assign(count, 0.0);
  for (std::size_t k = 0; k < count; ++k) ev->value[k] = std::max(-1.0, std::min(1.0, raw[k] / ev->scale));
  ev->raw = raw;
  // The plate's own gap colour: the median, channel by channel, of the gaps
  // around clear spots. A lattice point whose gaps differ from it by far
  // more than those gaps differ among themselves lies off the plate (on its
  // wall, the holder, the table); an empty well on the plate does not.
  ev->offPlate.assign(count, 0.0);
  std::vector<std::size_t> clear;
  for (std::size_t k = 0; k < count; ++k)
    if (ev->valid[k] && ev->value[k] >= 0.5) clear.push_back(k);
  if (clear.size() >= 8) {
    double* plate = ev->plateColour;
    std::vector<double> channel(clear.size());
    for (int m = 0; m < 3; ++m) {
      for (std::size_t i = 0; i < clear.size(); ++i) channel[i] = gaps[clear[i] * 3 + m];
      std::nth_element(channel.begin(), channel.begin() + channel.size() / 2, channel.end());
      plate[m] = channel[channel.size() / 2];
    }
    for (std::size_t i = 0; i < clear.size(); ++i)
      channel[i] = std::sqrt(squaredDistance(&gaps[clear[i] * 3], plate));
    std::nth_element(channel.begin(), channel.begin() + channel.size() / 2, channel.end());
    ev->plateReach = std::max(4.0 * channel[channel.size() / 2], 12.0);
    for (std::size_t k = 0; k < count; ++k)
      if (ev->valid[k]) ev->offPlate[k] = offPlateOf(*ev, &gaps[k * 3]);
  }
  return true;
}

std::vector<Window> rankWindows(const Evidence& ev, const PlateFormat& format, int width, int height,
                                const double* prior, double priorRadius, bool priorColsAlongA1,
                                bool keepAll) {
  std::vector<Window> windows;
  const double pitch = std::min(length(ev.a1), length(ev.a2));
  const Vec2 centre{(width - 1) * 0.5, (height - 1) * 0.5};
  // Which lattice axis runs more nearly along the picture's x axis: for a
  // square format the columns go along it.
  const bool a1Horizontal = std::fabs(ev.a1.x) * length(ev.a2) >= std::fabs(ev.a2.x) * length(ev.a1);
  for (int orientation = 0; orientation < 2; ++orientation) {
    const bool colsAlongA1 = orientation == 0;
    if (prior && colsAlongA1 != priorColsAlongA1) continue;
    if (!prior && format.rows == format.cols && colsAlongA1 != a1Horizontal) continue;
    const int na = colsAlongA1 ? format.cols : format.rows;
    const int nb = colsAlongA1 ? format.rows : format.cols;
    for (int pv = 0; pv < 4; ++pv) {
      for (int pu = 0; pu < 4; ++pu) {
        // Whole-step nodes of this phase and a summed-area table over them.
        const int i0 = floorDiv(ev.iu0 - pu + 3, 4), i1 = floorDiv(ev.iu0 + ev.nu - 1 - pu, 4);
        const int j0 = floorDiv(ev.iv0 - pv + 3, 4), j1 = floorDiv(ev.iv0 + ev.nv - 1 - pv, 4);
        const int ni = i1 - i0 + 1, nj = j1 - j0 + 1;
        if (ni < na || nj < nb) continue;
        std::vector<double> table(static_cast<std::size_t>(ni + 1) * (nj + 1), 0.0);
        for (int j = 0; j < nj; ++j) {
          double run = 0;
          for (int i = 0; i < ni; ++i) {
            const int iu = 4 * (i0 + i) + pu, iv = 4 * (j0 + j) + pv;
            const double e = ev.at(iu, iv);
            // A well without a spot costs a little, more when it lies off
            // the plate: an empty outer row on the plate beats a row of
            // the surroundings.
            run += e <= kOutsideCost ? e
                   : e < 0.3         ? e - kEmptyCost - kOffPlateCost * ev.offPlateAt(iu, iv)
                                     : e - kEmptyCost;
            table[static_cast<std::size_t>(j + 1) * (ni + 1) + (i + 1)] =
                table[static_cast<std::size_t>(j) * (ni + 1) + (i + 1)] + run;
          }
        }
        for (int j = 0; j + nb <= nj; ++j) {
          for (int i = 0; i + na <= ni; ++i) {
            const std::size_t s = static_cast<std::size_t>(ni + 1);
            const double sum = (table[(j + nb) * s + (i + na)] - table[j * s + (i + na)]) -
                               (table[(j + nb) * s + i] - table[j * s + i]);
            Window w;
            w.phaseU = pu;
            w.phaseV = pv;
            w.i0 = i0 + i;
            w.j0 = j0 + j;
            w.colsAlongA1 = colsAlongA1;
            w.na = na;
            w.nb = nb;
            const Vec2 c = (w.u0() + (na - 1) * 0.5) * ev.a1 + (w.v0() + (nb - 1) * 0.5) * ev.a2;
            w.centreX = c.x;
            w.centreY = c.y;
            if (prior) {
              const double dx = c.x - prior[0], dy = c.y - prior[1];
              if (dx * dx + dy * dy > priorRadius * priorRadius) continue;
            }
            // Ties (an empty outer row with nothing to tell the plate from
            // its surroundings) go to the window nearer the rough grid, or
            // else nearer the picture's centre.
            w.score = prior ? sum - 0.05 * (length(Vec2{c.x - prior[0], c.y - prior[1]}) / pitch)
                            : sum - 1e-3 * (length(c - centre) / pitch);
            if (w.score <= 0 && !keepAll) continue;
            windows.push_back(w);
          }
        }
      }
    }
  }
  std::sort(windows.begin(), windows.end(), [](const Window& a, const Window& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.colsAlongA1 != b.colsAlongA1) return a.colsAlongA1;
    if (a.j0 != b.j0) return a.j0 < b.j0;
    if (a.i0 != b.i0) return a.i0 < b.i0;
    if (a.phaseV != b.phaseV) return a.phaseV < b.phaseV;
    return a.phaseU < b.phaseU;
  });
  return windows;
}

bool overlaps(const Window& a, const Window& b) {
  // Node centres of the two windows must stay apart by most of a pitch.
  const double gap = 0.75;
  const bool apartU = a.u0() + (a.na - 1) + gap <= b.u0() || b.u0() + (b.na - 1) + gap <= a.u0();
  const bool apartV = a.v0() + (a.nb - 1) + gap <= b.v0() || b.v0() + (b.nb - 1) + gap <= a.v0();
  return !(apartU || apartV);
}

namespace {

// Depth-first search with a bound over windows taken best first: level k
// picks from lists[k] (or, with one shared list, from later entries of it).
struct Chooser {
  std::vector<const std::vector<Window>*> lists;
  bool shared = false;
  std::vector<double> restBound;  // best possible score of the levels from k on
  std::vector<const Window*> current, best;
  double bestScore = -1e300;
  long visits = 0;
  void search(std::size_t level, std::size_t from, double score) {
    if (level == lists.size()) {
      if (score > bestScore) {
        bestScore = score;
        best = current;
      }
      return;
    }
    const std::vector<Window>& list = *lists[level];
    for (std::size_t k = shared ? from : 0; k < list.size(); ++k) {
      if (++visits > 3000000) return;
      const double s = list[k].score;
      const double bound = shared ? s * static_cast<double>(lists.size() - level) : s + restBound[level + 1];
      if (score + bound <= bestScore) return;  // best first: nothing later does better
      bool free = true;
      for (const Window* c : current)
        if (overlaps(*c, list[k])) {
          free = false;
          break;
        }
      if (!free) continue;
      current.push_back(&list[k]);
      search(level + 1, k + 1, score + s);
      current.pop_back();
    }
  }
};

constexpr std::size_t kPool = 600;

}  // namespace

std::vector<Window> chooseWindows(const std::vector<Window>& ranked, int count) {
  std::vector<Window> chosen;
  if (ranked.empty() || count < 1) return chosen;
  if (count == 1) {
    chosen.push_back(ranked.front());
    return chosen;
  }
  std::vector<Window> pool(ranked.begin(), ranked.begin() + std::min(ranked.size(), kPool));
  Chooser chooser;
  chooser.shared = true;
  chooser.lists.assign(count, &pool);
  chooser.search(0, 0, 0.0);
  for (const Window* w : chooser.best) chosen.push_back(*w);
  return chosen;
}

std::vector<Window> chooseEach(const std::vector<std::vector<Window>>& lists) {
  std::vector<Window> chosen;
  std::vector<std::vector<Window>> pools;
  for (const auto& l : lists) {
    if (l.empty()) return chosen;
    pools.emplace_back(l.begin(), l.begin() + std::min(l.size(), kPool));
  }
  Chooser chooser;
  for (const auto& p : pools) chooser.lists.push_back(&p);
  chooser.restBound.assign(pools.size() + 1, 0.0);
  for (std::size_t k = pools.size(); k-- > 0;)
    chooser.restBound[k] = chooser.restBound[k + 1] + pools[k].front().score;
  chooser.search(0, 0, 0.0);
  for (const Window* w : chooser.best) chosen.push_back(*w);
  return chosen;
}

double placementMargin(const std::vector<Window>& ranked, const Window& chosen, double pitch,
                       const std::vector<Window>& others) {
  // The best window placed differently (centre 0.75 to 4 pitches away, or
  // with the axes swapped) that leaves the other grids alone.
  double alternative = 0;
  for (const Window& w : ranked) {
    const double d = length(Vec2{w.centreX - chosen.centreX, w.centreY - chosen.centreY}) / pitch;
    const bool swapped = w.colsAlongA1 != chosen.colsAlongA1 && d < 4;
    if (!((d >= 0.75 && d <= 4) || swapped)) continue;
    bool clash = false;
    for (const Window& o : others)
      if (overlaps(o, w)) {
        clash = true;
        break;
      }
    if (clash) continue;
    alternative = w.score;
    break;  // best first
  }
  return chosen.score - alternative;
}

ShiftCheck shiftCheck(const Picture& pic, const Evidence& ev, const GridGeometry& g,
                      const std::vector<GridGeometry>& others) {
  // Window sums of the evidence, as the placement scores them, for the grid
  // and for the eight grids shifted by one well along and across, on the
  // refined lattice itself. A well position the picture does not show (its
  // centre beyond the picture's edge) is unknown, not evidence against a
  // shift: the plate may run on beyond the edge, so it counts as nothing.
  // A position on another grid counts with its own evidence: that grid may
  // be one well off the same way, which the caller settles.
  ShiftCheck check;
  const int half = boxHalf(g.colStep, g.rowStep, ev.symmetric);
  const int ec = g.cols + 2, er = g.rows + 2;
  std::vector<double> cost(static_cast<std::size_t>(ec) * er, 0.0);
  std::vector<unsigned char> unknown(cost.size(), 0);
  std::vector<int> owner(cost.size(), -1);
  for (int r = -1; r <= g.rows; ++r)
    for (int c = -1; c <= g.cols; ++c) {
      const Vec2 p = g.origin + static_cast<double>(c) * g.colStep + static_cast<double>(r) * g.rowStep;
      const std::size_t k = static_cast<std::size_t>(r + 1) * ec + (c + 1);
      double raw = 0, diag[3];
      if (sampleKind(ev, pic, p, g.colStep, g.rowStep, half, &raw, diag)) {
        const double e = std::max(-1.0, std::min(1.0, raw / ev.ownScale));
        cost[k] = e < 0.3 ? e - kEmptyCost - kOffPlateCost * offPlateOf(ev, diag) : e - kEmptyCost;
      } else {
        unknown[k] = 1;
        if (r >= 0 && c >= 0 && r < g.rows && c < g.cols) check.ownOff = true;
      }
      for (std::size_t o = 0; o < others.size(); ++o) {
        const GridGeometry& og = others[o];
        const Vec2 d = p - og.origin;
        const double det = cross(og.colStep, og.rowStep);
        const double oc = cross(d, og.rowStep) / det, orow = cross(og.colStep, d) / det;
        if (oc > -0.5 && oc < og.cols - 0.5 && orow > -0.5 && orow < og.rows - 0.5)
          owner[k] = static_cast<int>(o);
      }
    }
  double own = 0;
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) own += cost[static_cast<std::size_t>(r + 1) * ec + (c + 1)];
  for (int d = 0; d < 9; ++d) {
    const int sr = d / 3 - 1, sc = d % 3 - 1;
    if (sr == 0 && sc == 0) continue;
    double sum = 0;
    for (int r = 0; r < g.rows; ++r)
      for (int c = 0; c < g.cols; ++c) {
        const std::size_t k = static_cast<std::size_t>(r + sr + 1) * ec + (c + sc + 1);
        sum += cost[k];
        if (unknown[k]) check.unknown[d] = true;
        if (owner[k] >= 0 &&
            std::find(check.touches[d].begin(), check.touches[d].end(), owner[k]) == check.touches[d].end())
          check.touches[d].push_back(owner[k]);
      }
    check.margin[d] = own - sum;
  }
  return check;
}

ShiftTable shiftTable(const Picture& pic, const Evidence& ev, const GridGeometry& g, int reach) {
  // The costs of the wells and of the rings of `reach` wells around them,
  // as shiftCheck samples them, then the window sums over them.
  ShiftTable table;
  table.reach = reach;
  const int half = boxHalf(g.colStep, g.rowStep, ev.symmetric);
  const int ec = g.cols + 2 * reach, er = g.rows + 2 * reach;
  const std::size_t se = static_cast<std::size_t>(ec) + 1;
  std::vector<double> sum(se * (er + 1), 0.0);
  std::vector<int> unknownSum(sum.size(), 0);
  for (int r = 0; r < er; ++r) {
    double run = 0;
    int runUnknown = 0;
    for (int c = 0; c < ec; ++c) {
      const Vec2 p =
          g.origin + static_cast<double>(c - reach) * g.colStep + static_cast<double>(r - reach) * g.rowStep;
      double raw = 0, diag[3];
      if (sampleKind(ev, pic, p, g.colStep, g.rowStep, half, &raw, diag)) {
        const double e = std::max(-1.0, std::min(1.0, raw / ev.ownScale));
        run += e < 0.3 ? e - kEmptyCost - kOffPlateCost * offPlateOf(ev, diag) : e - kEmptyCost;
      } else {
        ++runUnknown;
      }
      const std::size_t k = static_cast<std::size_t>(r + 1) * se + (c + 1);
      sum[k] = sum[k - se] + run;
      unknownSum[k] = unknownSum[k - se] + runUnknown;
    }
  }
  auto box = [&](const auto& t, int c0, int r0) {
    const std::size_t a = static_cast<std::size_t>(r0) * se + c0,
                      b = static_cast<std::size_t>(r0 + g.rows) * se;
    return (t[b + c0 + g.cols] - t[a + g.cols]) - (t[b + c0] - t[a]);
  };
  const double own = box(sum, reach, reach);
  const int side = 2 * reach + 1;
  table.margin.assign(static_cast<std::size_t>(side) * side, 0.0);
  table.unknown.assign(table.margin.size(), 0);
  for (int dv = -reach; dv <= reach; ++dv)
    for (int du = -reach; du <= reach; ++du) {
      table.margin[table.index(du, dv)] = own - box(sum, reach + du, reach + dv);
      table.unknown[table.index(du, dv)] = box(unknownSum, reach + du, reach + dv) > 0 ? 1 : 0;
    }
  return table;
}

Vec2 symmetricCentre(const Picture& pic, Vec2 guess, Vec2 a, Vec2 b, double reach) {
  // Hill climbing on the evidence in steps of 0.08, 0.04 and 0.02 of the
  // lattice steps, never farther than `reach` of them from the guess.
  const int half = boxHalf(a, b, true);
  double raw = 0, diag[3];
  if (!sampleSymmetry(pic, guess, a, b, half, &raw, diag)) return guess;
  Vec2 best = guess;
  double bestValue = raw;
  double du = 0, dv = 0;  // the best point's offset in lattice steps
  for (double step = 0.08; step >= 0.015; step *= 0.5)
    for (int move = 0; move < 4; ++move) {
      Vec2 next = best;
      double nu = du, nv = dv, nextValue = bestValue;
      for (int k = 0; k < 8; ++k) {
        const double su = du + step * kRingCos[k] * (k % 2 ? 1 / kDiagonal : 1);
        const double sv = dv + step * kRingSin[k] * (k % 2 ? 1 / kDiagonal : 1);
        if (std::fabs(su) > reach || std::fabs(sv) > reach) continue;
        const Vec2 q = guess + su * a + sv * b;
        if (sampleSymmetry(pic, q, a, b, half, &raw, diag) && raw > nextValue) {
          nextValue = raw;
          next = q;
          nu = su;
          nv = sv;
        }
      }
      if (!(nextValue > bestValue)) break;
      best = next;
      bestValue = nextValue;
      du = nu;
      dv = nv;
    }
  return best;
}

void centreOnWells(const Picture& pic, const Evidence& ev, GridGeometry* g) {
  // Pattern search over the grid's centre and the spread of its outer
  // columns and rows (six numbers, in pitches), maximising the summed
  // evidence at its wells. Each well counts at most as a clear spot, so a
  // few strong ones (or a bright label) cannot pull the grid.
  if (!(ev.scale > 0) || g->rows < 1 || g->cols < 1) return;
  const int n = g->rows * g->cols;
  const double pitch = std::min(length(g->colStep), length(g->rowStep));
  const int half = boxHalf(g->colStep, g->rowStep, ev.symmetric);
  std::vector<double> value(static_cast<std::size_t>(n));
  auto total = [&](const GridGeometry& t) {
    parallelFor(n, [&](int k) {
      const int c = k % t.cols, r = k / t.cols;
      const Vec2 p = t.origin + static_cast<double>(c) * t.colStep + static_cast<double>(r) * t.rowStep;
      double raw = 0, diag[3];
      value[static_cast<std::size_t>(k)] = sampleKind(ev, pic, p, t.colStep, t.rowStep, half, &raw, diag)
                                               ? std::max(-1.0, std::min(1.0, raw / ev.scale))
                                               : 0.0;
    });
    double sum = 0;
    for (double v : value) sum += v;
    return sum;
  };
  const Vec2 ex = (1.0 / length(g->colStep)) * g->colStep, ey = (1.0 / length(g->rowStep)) * g->rowStep;
  auto moved = [&](const GridGeometry& t, int axis, double d) {
    GridGeometry m = t;
    const double step = d * pitch;
    const double cs = t.cols > 1 ? step / (t.cols - 1) : 0.0, rs = t.rows > 1 ? step / (t.rows - 1) : 0.0;
    switch (axis) {
      case 0:
        m.origin = m.origin + step * ex;
        break;
      case 1:
        m.origin = m.origin + step * ey;
        break;
      // Spreading the columns (rows) about the grid's middle.
      case 2:
        m.colStep = m.colStep + cs * ex;
        m.origin = m.origin - (0.5 * (t.cols - 1) * cs) * ex;
        break;
      case 3:
        m.colStep = m.colStep + cs * ey;
        m.origin = m.origin - (0.5 * (t.cols - 1) * cs) * ey;
        break;
      case 4:
        m.rowStep = m.rowStep + rs * ey;
        m.origin = m.origin - (0.5 * (t.rows - 1) * rs) * ey;
        break;
      default:
        m.rowStep = m.rowStep + rs * ex;
        m.origin = m.origin - (0.5 * (t.rows - 1) * rs) * ex;
        break;
    }
    return m;
  };
  double best = total(*g);
  for (double d = 0.08; d >= 0.01; d *= 0.5) {
    for (int pass = 0; pass < 4; ++pass) {
      bool better = false;
      for (int axis = 0; axis < 6; ++axis) {
        if ((axis == 2 || axis == 3) && g->cols < 2) continue;
        if ((axis == 4 || axis == 5) && g->rows < 2) continue;
        for (int sign = -1; sign <= 1; sign += 2) {
          const GridGeometry m = moved(*g, axis, sign * d);
          const double v = total(m);
          if (v > best + 1e-9) {
            best = v;
            *g = m;
            better = true;
          }
        }
      }
      if (!better) break;
    }
  }
}

double phaseMargin(const Picture& pic, const Evidence& ev, const GridGeometry& g) {
  // The mean evidence of the grid's wells against the same grid moved half
  // a step along either axis or both: there it stands on the gaps. Where
  // wells and gaps look alike (clear wells seen only by their rims, a plate
  // whose wall shadows mimic spots, close-packed wells whose plastic
  // between four of them shows as a spot) the two come close, and the
  // picture alone cannot say which lattice of points holds the wells. A
  // position the picture does not show is unknown, not evidence against
  // either: the means are over the positions shown (a plate cut by the edge
  // would otherwise make the lattice that runs off it look the worse).
  const int half = boxHalf(g.colStep, g.rowStep, ev.symmetric);
  const int n = g.rows * g.cols;
  auto meanAt = [&](double sc, double sr) {
    double sum = 0;
    int shown = 0;
    for (int r = 0; r < g.rows; ++r)
      for (int c = 0; c < g.cols; ++c) {
        const Vec2 p = g.origin + (c + sc) * g.colStep + (r + sr) * g.rowStep;
        double raw = 0, diag[3];
        if (!sampleKind(ev, pic, p, g.colStep, g.rowStep, half, &raw, diag)) continue;
        sum += std::max(-1.0, std::min(1.0, raw / ev.ownScale));
        ++shown;
      }
    // Less than half the grid shown tells nothing.
    return 2 * shown >= n ? sum / shown : -1.0;
  };
  const double own = meanAt(0, 0);
  double alternative = -1e300;
  const double shifts[8][2] = {{0.5, 0},   {-0.5, 0},   {0, 0.5},    {0, -0.5},
                               {0.5, 0.5}, {0.5, -0.5}, {-0.5, 0.5}, {-0.5, -0.5}};
  for (const auto& s : shifts) alternative = std::max(alternative, meanAt(s[0], s[1]));
  return own - alternative;
}

double explainedShare(const Evidence& ev, const std::vector<Window>& windows, double reach) {
  // Clear spots: sub-nodes whose evidence reaches 0.3 of a strong spot and
  // beats their eight neighbours. A spot is inside a window when its lattice
  // position lies within half a step of the window's wells.
  double total = 0, inside = 0;
  for (int j = 1; j + 1 < ev.nv; ++j)
    for (int i = 1; i + 1 < ev.nu; ++i) {
      const std::size_t k = static_cast<std::size_t>(j) * ev.nu + i;
      const double v = ev.value[k];
      if (!ev.valid[k] || v < 0.3) continue;
      bool peak = true;
      for (int b = -1; b <= 1 && peak; ++b)
        for (int a = -1; a <= 1; ++a)
          if ((a || b) && ev.value[k + static_cast<std::size_t>(b * ev.nu + a)] > v) {
            peak = false;
            break;
          }
      if (!peak) continue;
      const double u = 0.25 * (ev.iu0 + i), w = 0.25 * (ev.iv0 + j);
      if (reach >= 0) {
        bool near = false;
        for (const Window& win : windows)
          if (u >= win.u0() - 0.5 - reach && u < win.u0() + win.na - 0.5 + reach &&
              w >= win.v0() - 0.5 - reach && w < win.v0() + win.nb - 0.5 + reach) {
            near = true;
            break;
          }
        if (!near) continue;
      }
      total += v;
      for (const Window& win : windows)
        if (u >= win.u0() - 0.5 && u < win.u0() + win.na - 0.5 && w >= win.v0() - 0.5 &&
            w < win.v0() + win.nb - 0.5) {
          inside += v;
          break;
        }
    }
  return total > 0 ? inside / total : 0.0;
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
