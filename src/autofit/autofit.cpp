// The automatic grid finder and the robust refinement: the stages put
// together, the order of the grids, the quality table.
#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>

#include "autofit_internal.h"
#include "velmstructs/output.h"
#include "velmstructs/table_convention.h"

namespace Velmstructs {
namespace Autofit {

using namespace detail;

bool parseFormat(const std::string& text, PlateFormat* format) {
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string::npos || x == 0 || x + 1 >= text.size()) return false;
  auto number = [](const std::string& s, int* out) {
    if (s.empty() || s.size() > 6) return false;
    for (char ch : s)
      if (ch < '0' || ch > '9') return false;
    *out = std::atoi(s.c_str());
    return *out >= 1;
  };
  PlateFormat f;
  if (!number(text.substr(0, x), &f.rows) || !number(text.substr(x + 1), &f.cols)) return false;
  *format = f;
  return true;
}

bool parseCorner(const std::string& text, Corner* corner) {
  std::string t;
  for (char ch : text)
    t += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch == '_' || ch == ' ' ? '-' : ch);
  if (t == "top-left" || t == "tl")
    *corner = Corner::kTopLeft;
  else if (t == "top-right" || t == "tr")
    *corner = Corner::kTopRight;
  else if (t == "bottom-left" || t == "bl")
    *corner = Corner::kBottomLeft;
  else if (t == "bottom-right" || t == "br")
    *corner = Corner::kBottomRight;
  else
    return false;
  return true;
}

const char* cornerName(Corner corner) {
  switch (corner) {
    case Corner::kTopLeft:
      return "top left";
    case Corner::kTopRight:
      return "top right";
    case Corner::kBottomLeft:
      return "bottom left";
    case Corner::kBottomRight:
      return "bottom right";
    default:
      return "";
  }
}

bool parseWell(const std::string& text, int* row, int* col) {
  std::size_t k = 0;
  int letters = 0, r = 0;
  while (k < text.size() && std::isalpha(static_cast<unsigned char>(text[k]))) {
    const int v = std::toupper(static_cast<unsigned char>(text[k])) - 'A';
    r = letters == 0 ? v : (r + 1) * 26 + v;  // A..Z, then AA..AZ, BA.. as the quality table labels them
    ++letters;
    ++k;
  }
  if (letters < 1 || letters > 2 || k == text.size() || text.size() - k > 6) return false;
  int c = 0;
  for (; k < text.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(text[k]))) return false;
    c = c * 10 + (text[k] - '0');
  }
  if (c < 1) return false;
  *row = r;
  *col = c - 1;
  return true;
}

bool FitResult::allTrusted() const {
  for (const GridQuality& q : quality)
    if (!q.trusted) return false;
  return !quality.empty();
}

namespace {

Status checkPicture(const Image& image) {
  if (!image.pixels || image.width < 16 || image.height < 16)
    return Status::fail("the picture is smaller than 16 x 16 pixels");
  return Status::ok();
}

Status checkFormat(const PlateFormat& f, const Image& image) {
  if (f.rows < 1 || f.cols < 1 || f.rows > 1000 || f.cols > 1000)
    return Status::fail("format " + std::to_string(f.rows) + "x" + std::to_string(f.cols) +
                        " is not a plate format");
  if (f.rows * f.cols < 4) return Status::fail("a grid needs at least 4 wells");
  // Wells closer than 4 pixels cannot be told apart.
  if (static_cast<double>(f.rows) * 4 >
          length(Vec2{static_cast<double>(image.width), static_cast<double>(image.height)}) ||
      static_cast<double>(f.cols) * 4 >
          length(Vec2{static_cast<double>(image.width), static_cast<double>(image.height)}))
    return Status::fail("format " + std::to_string(f.rows) + "x" + std::to_string(f.cols) +
                        " does not fit the picture with at least 4 pixels per well");
  return Status::ok();
}

// Reading order as seen: bands from the top of the picture (largest file y
// first), left to right within a band.
void sortReadingOrder(FitResult* result, int width, int height) {
  const std::size_t n = result->grids.size();
  std::vector<std::size_t> order(n);
  std::vector<double> cx(n), cy(n), extent(n);
  for (std::size_t i = 0; i < n; ++i) {
    order[i] = i;
    const GridCoord& g = result->grids[i];
    const GridGeometry geo = fromRecord(g, width, height);
    const Vec2 c = geo.origin + (0.5 * (g.cols - 1)) * geo.colStep + (0.5 * (g.rows - 1)) * geo.rowStep;
    cx[i] = c.x;
    cy[i] = c.y;
    extent[i] = std::fabs(g.rowCornerY - g.originY) * height;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (cy[a] != cy[b]) return cy[a] > cy[b];
    return a < b;
  });
  std::vector<int> band(n, 0);
  int current = 0;
  double bandTop = n ? cy[order[0]] : 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (bandTop - cy[order[k]] > 0.5 * std::max(extent[order[k]], 1.0)) {
      ++current;
      bandTop = cy[order[k]];
    }
    band[order[k]] = current;
  }
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (band[a] != band[b]) return band[a] < band[b];
    if (cx[a] != cx[b]) return cx[a] < cx[b];
    return a < b;
  });
  FitResult sorted;
  for (std::size_t k : order) {
    sorted.grids.push_back(result->grids[k]);
    sorted.quality.push_back(result->quality[k]);
  }
  *result = sorted;
}

// The hint's position in the reduced picture's pixels, file row order.
Vec2 hintInReduced(const FitOptions& o, const Picture& pic) {
  const double x = o.hintX, y = pic.fullHeight - 1 - o.hintY;
  const double s = pic.scale;
  return {(x + 0.5) / s - 0.5, (y + 0.5) / s - 0.5};
}

// Only the placements that put the hinted well on its hint, within half a
// pitch; the evidence ranks them among themselves.
std::vector<Window> hinted(const std::vector<Window>& ranked, const Evidence& ev, const FitOptions& options,
                           Vec2 hint) {
  const double pitch = std::min(length(ev.a1), length(ev.a2));
  std::vector<Window> kept;
  for (const Window& w : ranked) {
    const PlateFormat f{w.colsAlongA1 ? w.nb : w.na, w.colsAlongA1 ? w.na : w.nb};
    GridGeometry geo = windowGeometry(ev, w, f, nullptr);
    orient(&geo, options.a1Corner);
    const Vec2 at = geo.origin + static_cast<double>(options.hintCol) * geo.colStep +
                    static_cast<double>(f.rows - 1 - options.hintRow) * geo.rowStep;
    if (length(at - hint) <= 0.5 * pitch) kept.push_back(w);
  }
  return kept;
}

// One lattice the plate may stand on, with its evidence.
struct Hypothesis {
  Lattice lattice;
  Evidence ev;
  double power = -1e300;       // what its best windows explain, in clear spots
  std::vector<Window> chosen;  // those windows
};

// The same lattice: each vector of one matches a vector of the other (up
// to sign) within `share` of its length.
bool sameLattice(const Lattice& a, const Lattice& b, double share) {
  auto near = [share](Vec2 u, Vec2 v) {
    const double tol = share * std::max(length(u), length(v));
    return length(u - v) <= tol || length(u + v) <= tol;
  };
  return (near(a.a1, b.a1) && near(a.a2, b.a2)) || (near(a.a1, b.a2) && near(a.a2, b.a1));
}

// a1 nearer to +x and pointing right, the pair turning the way `like` turns.
Lattice ordered(Lattice l, const Lattice& like) {
  if (std::fabs(l.a2.x) * length(l.a1) > std::fabs(l.a1.x) * length(l.a2)) std::swap(l.a1, l.a2);
  if (l.a1.x < 0) l.a1 = -1.0 * l.a1;
  if ((cross(l.a1, l.a2) > 0) != (cross(like.a1, like.a2) > 0)) l.a2 = -1.0 * l.a2;
  return l;
}

// The lattices the plate may stand on. The autocorrelation peaks at every
// lattice the picture repeats on: the plate's, but also the lattice of wells
// and gaps together (turned by 45 degrees, sqrt 2 finer), the lattice of a
// pattern pinned on part of the positions (a checkerboard: sqrt 2 coarser;
// every other row and column: twice the pitch), harmonics of the spot
// shape (half the pitch), and in a compressed picture the block lattice.
// Which peak is strongest depends on the picture, not on the plate, so
// each strong peak is taken with the lattices it may stand for, and the
// format decides among them.
std::vector<Hypothesis> latticeHypotheses(const Picture& pic, const LatticeLimits& limits, int count) {
  // Peaks of the same lattice refined from neighbouring lags.
  const double same = 0.04;
  std::vector<Lattice> lattices;
  const std::vector<Lattice> candidates = findLattices(pic, limits, count);
  for (const Lattice& c : candidates) {
    Lattice coarser = c, centred = c, halved = c, doubled = c;
    coarser.a1 = c.a1 + c.a2;
    coarser.a2 = c.a2 - c.a1;
    centred.a1 = 0.5 * (c.a1 + c.a2);
    centred.a2 = 0.5 * (c.a2 - c.a1);
    halved.a1 = 0.5 * c.a1;
    halved.a2 = 0.5 * c.a2;
    doubled.a1 = 2.0 * c.a1;
    doubled.a2 = 2.0 * c.a2;
    std::vector<Lattice> family = {c, ordered(coarser, c), ordered(centred, c), halved, doubled};
    // Plates have square cells. Each axis is refined from its own row of
    // peaks, and one may lock onto another structure's (a colour chart
    // beside the plate): where their lengths disagree, the square cell on
    // either axis is a hypothesis too.
    const double l1 = length(c.a1), l2 = length(c.a2);
    if (std::fabs(l1 - l2) > 0.02 * std::max(l1, l2)) {
      Lattice on1 = c, on2 = c;
      on1.a2 = Vec2{-c.a1.y, c.a1.x};
      if (dot(on1.a2, c.a2) < 0) on1.a2 = -1.0 * on1.a2;
      on2.a1 = Vec2{c.a2.y, -c.a2.x};
      if (dot(on2.a1, c.a1) < 0) on2.a1 = -1.0 * on2.a1;
      family.push_back(on1);
      family.push_back(on2);
    }
    for (const Lattice& l : family) {
      const double shortest = std::min(length(l.a1), length(l.a2));
      if (shortest < limits.minPitch || std::max(length(l.a1), length(l.a2)) > limits.maxPitch) continue;
      bool seen = false;
      for (const Lattice& o : lattices) seen = seen || sameLattice(o, l, same);
      if (!seen) lattices.push_back(l);
    }
  }
  std::vector<Hypothesis> out;
  for (const Lattice& l : lattices) {
    Hypothesis h;
    h.lattice = l;
    if (computeEvidence(pic, l.a1, l.a2, &h.ev)) out.push_back(std::move(h));
  }
  return out;
}

// The best window of each lattice that explains anything, strongest first,
// as the box round its wells and a step beyond them all round; a window
// centred in a box taken already stands on the same structure and is
// passed over. At most `most` boxes.
struct Box {
  double x0, y0, x1, y1;
};
void windowBoxes(const std::vector<Hypothesis>& hypotheses, std::size_t most, std::vector<Box>* boxes) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < hypotheses.size(); ++i)
    if (hypotheses[i].power > 0 && !hypotheses[i].chosen.empty()) order.push_back(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return hypotheses[a].power > hypotheses[b].power; });
  std::size_t taken = 0;
  for (std::size_t i : order) {
    if (taken >= most) break;
    const Hypothesis& h = hypotheses[i];
    const Window& w = h.chosen.front();
    bool inside = false;
    for (const Box& b : *boxes)
      inside = inside || (w.centreX >= b.x0 && w.centreX <= b.x1 && w.centreY >= b.y0 && w.centreY <= b.y1);
    if (inside) continue;
    const Vec2 c{w.centreX, w.centreY};
    const Vec2 u = (0.5 * (w.na + 1)) * h.ev.a1, v = (0.5 * (w.nb + 1)) * h.ev.a2;
    Box box{1e300, 1e300, -1e300, -1e300};
    for (int k = 0; k < 4; ++k) {
      const Vec2 p = c + (k % 2 ? 1.0 : -1.0) * u + (k / 2 ? 1.0 : -1.0) * v;
      box.x0 = std::min(box.x0, p.x);
      box.y0 = std::min(box.y0, p.y);
      box.x1 = std::max(box.x1, p.x);
      box.y1 = std::max(box.y1, p.y);
    }
    boxes->push_back(box);
    ++taken;
  }
}

// Where no lattice of the whole picture explains half the plate's wells as
// clear spots, the plate may be small among stronger clutter, whose peaks
// pull the steps measured on the whole picture off the plate's (see
// latticesWithin). The lattice is measured again within each box, and
// each one new (with the lattices it may stand for) is a hypothesis too.
// True when any was added.
bool localHypotheses(const Picture& pic, const LatticeLimits& limits, const std::vector<Box>& boxes,
                     std::vector<Hypothesis>* hypotheses) {
  std::vector<Lattice> found;
  for (const Box& box : boxes)
    for (const Lattice& l : latticesWithin(pic, limits, box.x0, box.y0, box.x1, box.y1, 2)) {
      // The box may hold the lattice of wells and gaps together (sqrt 2
      // finer) or the plate's diagonals (sqrt 2 coarser) most strongly.
      Lattice centred = l;
      centred.a1 = 0.5 * (l.a1 + l.a2);
      centred.a2 = 0.5 * (l.a2 - l.a1);
      for (const Lattice& on : {l, ordered(centred, l), coarserLattice(l)})
        if (std::min(length(on.a1), length(on.a2)) >= limits.minPitch &&
            std::max(length(on.a1), length(on.a2)) <= limits.maxPitch)
          found.push_back(on);
    }
  bool added = false;
  for (const Lattice& l : found) {
    bool seen = false;
    for (const Hypothesis& o : *hypotheses) seen = seen || sameLattice(o.lattice, l, 0.02);
    if (seen) continue;
    Hypothesis h;
    h.lattice = l;
    // The same lattice found on the whole picture (steps within 5 %) shows
    // the picture repeating on it as strongly as its peaks stood there; a
    // box cut through the clutter may show it less.
    for (const Hypothesis& o : *hypotheses)
      if (sameLattice(o.lattice, l, 0.05))
        h.lattice.strength = std::max(h.lattice.strength, o.lattice.strength);
    if (!computeEvidence(pic, l.a1, l.a2, &h.ev)) continue;
    hypotheses->push_back(std::move(h));
    added = true;
  }
  return added;
}

}  // namespace

namespace detail {

// Grids found on one lattice are blocks of one array or plates in one
// holder: their rows and columns line up, and neighbours stand equal gaps
// apart. Where blocks touch on the lattice or a wall hides the outer rows,
// the evidence cannot say where one block ends and the next begins, and a
// block placed a well off shows as a stagger against its neighbour or a gap
// that differs from the others'. Rows line up within half a well (beyond
// that it is not even clear which rows belong together), so a stagger or a
// difference of gaps of half a well or more marks every grid involved.
std::vector<bool> misalignedGrids(const std::vector<GridGeometry>& geos) {
  const std::size_t n = geos.size();
  std::vector<bool> marked(n, false);
  struct Pair {
    std::size_t i, j;
    bool across;  // side by side (the columns differ), else one above the other
    double gap;   // in wells, 0 where the two touch on the lattice
  };
  std::vector<Pair> pairs;
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const GridGeometry &g = geos[i], &h = geos[j];
      const Vec2 col = 0.5 * (g.colStep + h.colStep), row = 0.5 * (g.rowStep + h.rowStep);
      const double det = cross(col, row);
      if (!(std::fabs(det) > 1e-9)) continue;
      // The same lattice: steps within 2% of each other.
      if (length(g.colStep - h.colStep) > 0.02 * length(col) ||
          length(g.rowStep - h.rowStep) > 0.02 * length(row))
        continue;
      const Vec2 d = (h.origin + (0.5 * (h.cols - 1)) * h.colStep + (0.5 * (h.rows - 1)) * h.rowStep) -
                     (g.origin + (0.5 * (g.cols - 1)) * g.colStep + (0.5 * (g.rows - 1)) * g.rowStep);
      const double a = cross(d, row) / det, b = cross(col, d) / det;
      const double spanA = 0.5 * (g.cols + h.cols), spanB = 0.5 * (g.rows + h.rows);
      // Neighbours only: side by side with most of their rows shared (or one
      // above the other with most columns shared), less than half a grid apart.
      const bool across = std::fabs(b) < 0.5 * spanB, above = std::fabs(a) < 0.5 * spanA;
      if (across == above) continue;
      const double gap = across ? std::fabs(a) - spanA : std::fabs(b) - spanB;
      if (gap < -0.5 || gap > 0.5 * (across ? std::min(g.cols, h.cols) : std::min(g.rows, h.rows))) continue;
      const double stagger = across ? b - 0.5 * (h.rows - g.rows) : a - 0.5 * (h.cols - g.cols);
      if (std::fabs(stagger) >= 0.5) marked[i] = marked[j] = true;
      pairs.push_back({i, j, across, gap});
    }
  for (std::size_t p = 0; p < pairs.size(); ++p)
    for (std::size_t q = p + 1; q < pairs.size(); ++q) {
      const Pair &x = pairs[p], &y = pairs[q];
      if (x.across == y.across && std::fabs(x.gap - y.gap) >= 0.5)
        marked[x.i] = marked[x.j] = marked[y.i] = marked[y.j] = true;
    }
  return marked;
}

}  // namespace detail

namespace {

// Measures what the best windows of the format explain on each hypothesis
// and returns the index of the one that explains most (-1 when none has
// room for the format). Each lattice's evidence comes normalised by its own
// strong spots, which makes a lattice on weak structure (noise, JPEG
// blocks, the rims inside a well) look as strong as the plate's. To compare
// them, all are normalised again here, in place, by one unit, the strongest
// of their spot scales: a clear spot counts one on every lattice and weak
// structure little. The placement keeps that unit: saturating fewer points,
// it also tells a window on the spots of a sparse pattern from one half a
// step off. `margin` gets the lead over the next lattice, as a share.
int chooseLattice(std::vector<Hypothesis>* hypotheses, const PlateFormat& format, const FitOptions& options,
                  Vec2 hint, const Picture& pic, double* margin, bool isolated = false) {
  double unit = 0;
  for (const Hypothesis& h : *hypotheses) unit = std::max(unit, h.ev.scale);
  if (!(unit > 0)) return -1;
  int best = -1;
  for (std::size_t i = 0; i < hypotheses->size(); ++i) {
    Hypothesis& h = (*hypotheses)[i];
    h.power = -1e300;
    Evidence& common = h.ev;
    for (std::size_t k = 0; k < common.value.size(); ++k)
      common.value[k] = std::max(-1.0, std::min(1.0, common.raw[k] / unit));
    common.scale = unit;
    std::vector<Window> ranked = rankWindows(isolated ? isolatedEvidence(common) : common, format, pic.width,
                                             pic.height, nullptr, 0, true, options.hasHint);
    if (options.hasHint) ranked = hinted(ranked, common, options, hint);
    const std::vector<Window> chosen = chooseWindows(ranked, options.plates);
    if (static_cast<int>(chosen.size()) < options.plates) continue;
    double power = 0;
    for (const Window& w : chosen) power += w.score;
    if (!options.hasHint && !(power > 0)) continue;
    h.power = power;
    h.chosen = chosen;
    if (best < 0 || power > (*hypotheses)[static_cast<std::size_t>(best)].power) best = static_cast<int>(i);
  }
  *margin = 1;
  if (best < 0) return best;
  // A rival is another lattice: one within 15% of the best in both vectors
  // is the same one less well measured (an axis refined onto a neighbouring
  // peak), while the lattices the picture may also stand on differ by a
  // factor of sqrt 2 or more, or belong to another structure.
  const Hypothesis& top = (*hypotheses)[static_cast<std::size_t>(best)];
  for (const Hypothesis& h : *hypotheses)
    if (&h != &top && h.power > -1e299 && top.power > 0 && !sameLattice(h.lattice, top.lattice, 0.15))
      *margin = std::min(*margin, (top.power - h.power) / top.power);
  return best;
}

const char* const kSymmetryOnly =
    "wells placed by their circular symmetry alone: their centroids do not confirm it (check the overlay, or "
    "give the centre of one well (A1) as a hint)";

// The distance of a grid's centre from its start's, in pitches of the grid.
double offStart(const GridGeometry& g, const GridGeometry& start) {
  const Vec2 at = g.origin + (0.5 * (g.cols - 1)) * g.colStep + (0.5 * (g.rows - 1)) * g.rowStep;
  const Vec2 from =
      start.origin + (0.5 * (start.cols - 1)) * start.colStep + (0.5 * (start.rows - 1)) * start.rowStep;
  return length(at - from) / std::min(length(g.colStep), length(g.rowStep));
}

// A rough start comes within half a pitch of its wells (see judge). A
// refined grid that moved farther, onto spots a whole well or more away
// (a neighbouring block's, where blocks touch on one lattice), is moved
// back by the whole wells that bring its centre nearest the start and
// refined again there; the grid there is kept when it stays within half a
// pitch of the start. True when it was: the evidence placed the grid
// elsewhere, so the start does not place it (see judge), its evidence
// judges it alone.
bool backToStart(const Picture& pic, const GridGeometry& start, bool symmetric, GridGeometry* geo,
                 GridQuality* q) {
  if (!(offStart(*geo, start) > 0.5)) return false;
  const Vec2 at =
      geo->origin + (0.5 * (geo->cols - 1)) * geo->colStep + (0.5 * (geo->rows - 1)) * geo->rowStep;
  const Vec2 from =
      start.origin + (0.5 * (start.cols - 1)) * start.colStep + (0.5 * (start.rows - 1)) * start.rowStep;
  const Vec2 d = from - at;
  const double det = cross(geo->colStep, geo->rowStep);
  if (!(std::fabs(det) > 0)) return false;
  const double du = std::round(cross(d, geo->rowStep) / det), dv = std::round(cross(geo->colStep, d) / det);
  if (du == 0 && dv == 0) return false;
  GridGeometry moved = *geo;
  moved.origin = geo->origin + du * geo->colStep + dv * geo->rowStep;
  GridQuality mq;
  refineGeometry(pic, &moved, &mq, symmetric);
  if (!(offStart(moved, start) <= 0.5)) return false;
  *geo = moved;
  *q = mq;
  return true;
}

}  // namespace

namespace detail {

// The grid shifted by one well: d = 3 (rowShift + 1) + (colShift + 1), as
// in ShiftCheck (d = 4 leaves it).
GridGeometry shiftedGrid(const GridGeometry& g, int d) {
  GridGeometry s = g;
  s.origin =
      g.origin + static_cast<double>(d % 3 - 1) * g.colStep + static_cast<double>(d / 3 - 1) * g.rowStep;
  return s;
}

// Calls visit(shifts) for every choice of one shift per grid (see
// shiftedGrid) under which the shifted grids line up, each shift one the
// grid may take (not struck out for running onto a grid that cannot
// follow), with the evidence the shifted grids give up together.
template <class Visit>
void forEachLinedUpShift(const std::vector<GridGeometry>& geos, const std::vector<ShiftCheck>& checks,
                         const std::vector<std::array<bool, 9>>& possible, Visit visit) {
  const std::size_t n = geos.size();
  std::size_t total = 1;
  for (std::size_t i = 0; i < n; ++i) total *= 9;
  std::vector<int> d(n);
  std::vector<GridGeometry> moved(n);
  for (std::size_t code = 0; code < total; ++code) {
    std::size_t rest = code;
    bool allowed = true;
    double cost = 0;
    for (std::size_t i = 0; i < n; ++i) {
      d[i] = static_cast<int>(rest % 9);
      rest /= 9;
      if (d[i] == 4) {
        moved[i] = geos[i];
        continue;
      }
      if (checks[i].margin[d[i]] < 1.0 && !possible[i][d[i]]) allowed = false;
      cost += checks[i].margin[d[i]];
      moved[i] = shiftedGrid(geos[i], d[i]);
    }
    if (!allowed) continue;
    const std::vector<bool> off = misalignedGrids(moved);
    if (std::find(off.begin(), off.end(), true) != off.end()) continue;
    visit(d, cost);
  }
}

// The shifts (one per grid) that line the grids up giving up least
// evidence; empty where no choice lines them up.
std::vector<int> lineUpBlocks(const std::vector<GridGeometry>& geos, const std::vector<ShiftCheck>& checks,
                              const std::vector<std::array<bool, 9>>& possible) {
  std::vector<int> best;
  double bestCost = 1e300;
  forEachLinedUpShift(geos, checks, possible, [&](const std::vector<int>& d, double cost) {
    if (cost < bestCost) {
      bestCost = cost;
      best = d;
    }
  });
  return best;
}

// For grids that line up: each grid's least lead over the sets of shifts
// that move it and keep the grids lined up, and whether one of those
// shifts reaches positions the picture does not show.
void alignedLeads(const std::vector<GridGeometry>& geos, const std::vector<ShiftCheck>& checks,
                  const std::vector<std::array<bool, 9>>& possible, std::vector<double>* lead,
                  std::vector<unsigned char>* unknown) {
  forEachLinedUpShift(geos, checks, possible, [&](const std::vector<int>& d, double cost) {
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (d[i] == 4) continue;
      (*lead)[i] = std::min((*lead)[i], cost);
      if (possible[i][d[i]] && checks[i].unknown[d[i]]) (*unknown)[i] = 1;
    }
  });
}

}  // namespace detail

namespace {

// The window of the format moved as the grid is by `cols` columns and
// `rows` rows, taken from the ranked list (with its score); false where
// the list does not hold it.
bool moveWindow(const Evidence& ev, const GridGeometry& g, int cols, int rows,
                const std::vector<Window>& ranked, Window* w) {
  const Vec2 s = static_cast<double>(cols) * g.colStep + static_cast<double>(rows) * g.rowStep;
  const double det = cross(ev.a1, ev.a2);
  if (!(std::fabs(det) > 0)) return false;
  const double du = cross(s, ev.a2) / det, dv = cross(ev.a1, s) / det;
  const int iu = static_cast<int>(std::lround(du)), iv = static_cast<int>(std::lround(dv));
  for (const Window& r : ranked)
    if (r.colsAlongA1 == w->colsAlongA1 && r.na == w->na && r.nb == w->nb && r.phaseU == w->phaseU &&
        r.phaseV == w->phaseV && r.i0 == w->i0 + iu && r.j0 == w->j0 + iv) {
      *w = r;
      return true;
    }
  return false;
}

// The same for the shift d by one well (see ShiftCheck).
bool shiftWindow(const Evidence& ev, const GridGeometry& g, int d, const std::vector<Window>& ranked,
                 Window* w) {
  return moveWindow(ev, g, d % 3 - 1, d / 3 - 1, ranked, w);
}

// How far (in wells) the blocks of one array are moved together when
// their placement is weighed (see arrayMoves): as far as the placement's
// other windows reach.
constexpr int kArrayReach = 4;

// Refines every chosen window into a grid and measures it.
void finishGrids(const Picture& pic, const Lattice& lattice, double latticeMargin, const Evidence& ev,
                 const std::vector<const std::vector<Window>*>& ranked,
                 const std::vector<Window>& chosenWindows, const std::vector<const GridGeometry*>& references,
                 const FitOptions* options, FitResult* result) {
  std::vector<Window> chosen = chosenWindows;
  // A refinement answers for its grids and the ring of two wells around
  // them that its start may be off by; the automatic fit for the picture.
  const double explained = explainedShare(ev, chosen, options ? -1.0 : 2.0);
  const double pitch = std::min(length(ev.a1), length(ev.a2));
  std::vector<GridGeometry> geos;
  std::vector<GridQuality> qualities;
  // Grids placed by the wells' symmetry answer to the spot-gap measures
  // too: the centroid refinement started from them must stay on them, and
  // its measures (and the contrast's share of the picture explained) must
  // pass the verdict. Where it moves away (a stain pulls the centroids,
  // the bottoms of deep wells seen at an angle are not under their rims)
  // the grid is kept but not trusted.
  std::vector<GridQuality> centroidQualities(chosen.size());
  std::vector<unsigned char> agree(chosen.size(), 0);
  // Per grid, whether every one of its wells' rims was seen (rim evidence).
  std::vector<unsigned char> rimsSeen(chosen.size(), 0);
  double contrastExplained = explained;
  if (ev.symmetric) {
    Evidence contrast;
    contrastExplained = computeEvidence(pic, ev.a1, ev.a2, &contrast)
                            ? explainedShare(contrast, chosen, options ? -1.0 : 2.0)
                            : 0.0;
  }
  geos.resize(chosen.size());
  qualities.resize(chosen.size());
  // Refines grid i from `geo` and measures it.
  auto settle = [&](std::size_t i, GridGeometry geo) {
    const Window& w = chosen[i];
    const PlateFormat f{w.colsAlongA1 ? w.nb : w.na, w.colsAlongA1 ? w.na : w.nb};
    if (options) orient(&geo, options->a1Corner);
    GridQuality q;
    bool movedBack = false;
    if (ev.rim) {
      std::vector<unsigned char> seen;
      refineOnRims(pic, ev, &geo, &q, &seen);
      rimsSeen[i] = std::find(seen.begin(), seen.end(), 0) == seen.end() ? 1 : 0;
    } else {
      if (ev.symmetric) centreOnWells(pic, ev, &geo);
      refineGeometry(pic, &geo, &q, ev.symmetric);
      if (references[i]) movedBack = backToStart(pic, *references[i], ev.symmetric, &geo, &q);
    }
    if (ev.symmetric) {
      GridGeometry check = geo;
      refineGeometry(pic, &check, &centroidQualities[i]);
      double moved = 0;
      for (int corner = 0; corner < 4; ++corner) {
        const double c = corner % 2 ? geo.cols - 1 : 0, r = corner / 2 ? geo.rows - 1 : 0;
        const Vec2 a = geo.origin + c * geo.colStep + r * geo.rowStep;
        const Vec2 b = check.origin + c * check.colStep + r * check.rowStep;
        moved = std::max(moved, length(a - b));
      }
      agree[i] = moved <= 0.05 * std::min(length(geo.colStep), length(geo.rowStep)) ? 1 : 0;
    }
    if (references[i] && !movedBack) q.startOffset = offStart(geo, *references[i]);
    if (options && options->hasHint) {
      const Vec2 hint = hintInReduced(*options, pic);
      const Vec2 at = geo.origin + static_cast<double>(options->hintCol) * geo.colStep +
                      static_cast<double>(f.rows - 1 - options->hintRow) * geo.rowStep;
      q.hintOffset = length(at - hint) / std::min(length(geo.colStep), length(geo.rowStep));
    }
    const Corner corner = cornerOfA1(geo);
    q.a1Corner =
        std::string(cornerName(corner)) + (options && options->a1Corner != Corner::kUnknown ? " (given)"
                                           : references[i] ? " (the profile's)"
                                                           : " (taken: none given)");
    q.periodicity = lattice.strength;
    q.explained = explained;
    q.latticeMargin = latticeMargin;
    geos[i] = geo;
    qualities[i] = q;
  };
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const Window& w = chosen[i];
    const PlateFormat f{w.colsAlongA1 ? w.nb : w.na, w.colsAlongA1 ? w.na : w.nb};
    settle(i, windowGeometry(ev, w, f, references[i]));
  }
  // Each grid against itself shifted by one well. A shift onto another grid
  // is possible only when that grid could shift the same way too: the
  // shifts that cannot happen are struck out until none is left to strike.
  const std::size_t n = chosen.size();
  std::vector<ShiftCheck> checks(n);
  std::vector<std::vector<std::size_t>> otherIndex(n);
  std::vector<std::array<bool, 9>> possible(n);
  auto checkShifts = [&]() {
    for (std::size_t i = 0; i < n; ++i) {
      std::vector<GridGeometry> otherGrids;
      otherIndex[i].clear();
      for (std::size_t j = 0; j < n; ++j)
        if (j != i) {
          otherGrids.push_back(geos[j]);
          otherIndex[i].push_back(j);
        }
      checks[i] = shiftCheck(pic, ev, geos[i], otherGrids);
      // The rim evidence is sampled on the grid's points with the edge band
      // beyond the rim: where the outer wells' walls touch the picture's
      // edge (a plate filling the frame), their rings sampled there run off
      // it. A well whose own rim was found round it is on the picture.
      if (ev.rim && rimsSeen[i]) checks[i].ownOff = false;
    }
    for (std::size_t i = 0; i < n; ++i)
      for (int d = 0; d < 9; ++d) possible[i][d] = d != 4 && checks[i].margin[d] < 1.0;
    for (bool changed = true; changed;) {
      changed = false;
      for (std::size_t i = 0; i < n; ++i)
        for (int d = 0; d < 9; ++d) {
          if (!possible[i][d]) continue;
          for (int o : checks[i].touches[d])
            if (!possible[otherIndex[i][o]][d]) {
              possible[i][d] = false;
              changed = true;
              break;
            }
        }
    }
  };
  checkShifts();
  std::vector<bool> misaligned = misalignedGrids(geos);
  // Blocks of one array line up (see misalignedGrids), so of the grids and
  // their shifts by one well only the sets that line up can be the plate's.
  // Where the grids found do not, some block was placed a well off: the
  // set that lines up and gives up least evidence moves the blocks it
  // names by one well each, and they are refined again there. With every
  // grid lined up, a shift is weighed together with the shifts of the
  // other blocks it needs to stay lined up (the evidence all of them give
  // up), not alone.
  const bool blocks =
      n >= 2 && n <= 4 &&
      std::all_of(references.begin(), references.end(), [](const GridGeometry* r) { return !r; });
  std::vector<double> alignedLead(n, 1e300);
  std::vector<unsigned char> alignedUnknown(n, 0);
  bool lined = false;
  if (blocks) {
    if (std::find(misaligned.begin(), misaligned.end(), true) != misaligned.end()) {
      const std::vector<int> repair = lineUpBlocks(geos, checks, possible);
      std::vector<Window> moved = chosen;
      bool found = !repair.empty();
      for (std::size_t i = 0; found && i < n; ++i)
        if (repair[i] != 4) found = shiftWindow(ev, geos[i], repair[i], *ranked[i], &moved[i]);
      if (found) {
        const std::vector<GridGeometry> before = geos;
        chosen = moved;
        for (std::size_t i = 0; i < n; ++i)
          if (repair[i] != 4) settle(i, shiftedGrid(before[i], repair[i]));
        checkShifts();
        misaligned = misalignedGrids(geos);
      }
    }
    lined = std::find(misaligned.begin(), misaligned.end(), true) == misaligned.end();
    // Lined up, the blocks are weighed together: each against the sets
    // of moves by whole wells that keep them lined up (see arrayMoves),
    // and against the sets of one-well shifts the shift checks allow.
    // Where a set gains more than a clear spot's evidence, some blocks
    // were placed off together, and they are moved there and refined
    // again; the move is kept only where no set gains from there on (the
    // evidence settles on it), else the grids go back and the set's gain
    // leaves them untrusted. A dark slide's edge on a pale bench reads as
    // a row of spots just beyond the array, and moving on to whatever the
    // evidence prefers could walk the array onto it.
    auto arrayLeads = [&](ArrayMoves* moves) {
      std::fill(alignedLead.begin(), alignedLead.end(), 1e300);
      std::fill(alignedUnknown.begin(), alignedUnknown.end(), 0);
      alignedLeads(geos, checks, possible, &alignedLead, &alignedUnknown);
      std::vector<ShiftTable> tables(n);
      for (std::size_t i = 0; i < n; ++i) tables[i] = shiftTable(pic, ev, geos[i], kArrayReach);
      *moves = arrayMoves(geos, tables);
      for (std::size_t i = 0; i < n; ++i) {
        alignedLead[i] = std::min(alignedLead[i], moves->lead[i]);
        alignedUnknown[i] = alignedUnknown[i] || moves->unknown[i];
      }
    };
    ArrayMoves moves;
    if (lined) arrayLeads(&moves);
    std::vector<Window> moved = chosen;
    bool found = lined && moves.cost < -1.0;
    for (std::size_t i = 0; found && i < n; ++i)
      if (moves.cols[i] != 0 || moves.rows[i] != 0)
        found = moveWindow(ev, geos[i], moves.cols[i], moves.rows[i], *ranked[i], &moved[i]);
    if (found) {
      const std::vector<GridGeometry> keptGeos = geos;
      const std::vector<GridQuality> keptQualities = qualities;
      const std::vector<Window> keptChosen = chosen;
      const std::vector<double> keptLead = alignedLead;
      const std::vector<unsigned char> keptUnknown = alignedUnknown;
      const std::vector<GridQuality> keptCentroid = centroidQualities;
      const std::vector<unsigned char> keptAgree = agree, keptRimsSeen = rimsSeen;
      chosen = moved;
      for (std::size_t i = 0; i < n; ++i)
        if (moves.cols[i] != 0 || moves.rows[i] != 0) {
          GridGeometry g = keptGeos[i];
          g.origin = g.origin + static_cast<double>(moves.cols[i]) * g.colStep +
                     static_cast<double>(moves.rows[i]) * g.rowStep;
          settle(i, g);
        }
      checkShifts();
      misaligned = misalignedGrids(geos);
      lined = std::find(misaligned.begin(), misaligned.end(), true) == misaligned.end();
      ArrayMoves again;
      if (lined) arrayLeads(&again);
      if (!lined || again.cost < 0) {
        geos = keptGeos;
        qualities = keptQualities;
        chosen = keptChosen;
        alignedLead = keptLead;
        alignedUnknown = keptUnknown;
        centroidQualities = keptCentroid;
        agree = keptAgree;
        rimsSeen = keptRimsSeen;
        checkShifts();
        misaligned = misalignedGrids(geos);
        lined = true;
      }
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<Window> otherWindows;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) otherWindows.push_back(chosen[j]);
    // The lead over placements a few wells away, and over the refined grid
    // shifted by one well where that shift is possible, whichever is
    // smaller.
    GridQuality& q = qualities[i];
    double shifted = 1e300;
    bool offPicture = checks[i].ownOff;
    // Where the plate may go on past the picture's edge, a shift toward
    // it says so whether the line-up allows that shift or not: the blocks
    // beyond the edge are not seen to line up with.
    for (int d = 0; d < 9; ++d) {
      if (d == 4) continue;
      const bool blocked = checks[i].margin[d] < 1.0 && !possible[i][d];
      if (!blocked && !lined) shifted = std::min(shifted, checks[i].margin[d]);
      if (possible[i][d] && checks[i].unknown[d]) offPicture = true;
    }
    if (lined) {
      shifted = alignedLead[i];
      offPicture = offPicture || alignedUnknown[i];
    }
    // The windows one well from the chosen one are the shifts just checked
    // on the refined grid itself; their window scores, sampled at the
    // quarter-pitch phase of the lattice rather than on the wells, say less.
    // Not so where a shift reaches positions the picture does not show: the
    // check counts them as nothing, the windows as against the shift.
    bool shown = !checks[i].ownOff;
    for (int d = 0; d < 9; ++d) shown = shown && !checks[i].unknown[d];
    // Blocks lined up move only together, which the moves weighed above
    // cover; a block laid the other way round is still another placement.
    std::vector<Window> farther;
    for (const Window& w : *ranked[i]) {
      const double du = w.u0() - chosen[i].u0(), dv = w.v0() - chosen[i].v0();
      const bool oneWell = w.colsAlongA1 == chosen[i].colsAlongA1 && w.na == chosen[i].na &&
                           w.nb == chosen[i].nb && du == std::round(du) && dv == std::round(dv) &&
                           std::fabs(du) <= 1 && std::fabs(dv) <= 1;
      if (lined ? w.colsAlongA1 != chosen[i].colsAlongA1 : !shown || !oneWell) farther.push_back(w);
    }
    q.placementMargin = std::min(placementMargin(farther, chosen[i], pitch, otherWindows), shifted);
    q.offPicture = offPicture;
    q.misaligned = misaligned[i];
    // For rims, the wells' rings against the rings between them, as a
    // share: rings crossing the rims of a neighbour score too, if less,
    // and evidence saturated at a clear rim would not tell them apart.
    q.phaseMargin = ev.rim ? rimPhaseLead(pic, geos[i]) : phaseMargin(pic, ev, geos[i]);
    // Spots or symmetry can mistake the plastic between close-packed wells
    // for wells; the wells' rims cannot.
    if (!ev.rim) q.rimsBetween = rimsBetweenWells(pic, geos[i]);
    q.ringAlternation = ringAlternation(pic, geos[i], q.presence);
    judge(&q);
    if (ev.symmetric) {
      GridQuality centroid = q;
      const GridQuality& c = centroidQualities[i];
      centroid.presence = c.presence;
      centroid.offset = c.offset;
      centroid.residual = c.residual;
      centroid.presentFraction = c.presentFraction;
      centroid.onGrid = c.onGrid;
      centroid.explained = contrastExplained;
      judge(&centroid);
      if (q.trusted && !(centroid.trusted && agree[i])) {
        q.trusted = false;
        q.verdict = kSymmetryOnly;
      }
    }
    q.pitch *= pic.scale;
    result->grids.push_back(toRecord(toFullPixels(geos[i], pic.scale), pic.fullWidth, pic.fullHeight));
    result->quality.push_back(q);
  }
}

// Whether a ranked list holds a window that explains anything (with a hint
// the list keeps the others too).
bool roomFor(const std::vector<Window>& ranked) {
  return !ranked.empty() && ranked.front().score > 0;
}

// The plate lattices of which the lattice found may be the pattern's
// sub-lattice, coarsest first: the centred one through (a1 + a2) / 2 (a
// checkerboard of half the positions), then both steps halved (every other
// row and column). The lattice search finds square cells, so these are the
// refinements that keep them square. The strength stays the lattice's own.
std::vector<Lattice> finerLattices(const Lattice& l) {
  std::vector<Lattice> out;
  Lattice halved = l, centred = l;
  halved.a1 = 0.5 * l.a1;
  halved.a2 = 0.5 * l.a2;
  const Vec2 u = 0.5 * (l.a1 - l.a2), v = 0.5 * (l.a1 + l.a2);
  // a1 nearer to +x, the pair turning the way the lattice's pair turns.
  Vec2 b1 = std::fabs(u.x) >= std::fabs(v.x) ? u : v, b2 = std::fabs(u.x) >= std::fabs(v.x) ? v : u;
  if (b1.x < 0) b1 = -1.0 * b1;
  if ((cross(b1, b2) > 0) != (cross(l.a1, l.a2) > 0)) b2 = -1.0 * b2;
  centred.a1 = b1;
  centred.a2 = b2;
  out.push_back(centred);
  out.push_back(halved);
  return out;
}

// The wells' circular symmetry on the lattice taken. On it the lattice of
// wells and gaps together (whose cell is half the plate's) and the plate's
// own are told apart as by the contrast: the wells' sub-lattice through
// a1 + a2 and a1 - a2 is taken when its best window explains more, and
// where the format finds no room the finer plate lattices are tried,
// coarsest first.
bool symmetricEvidence(const Picture& pic, const LatticeLimits& limits, const PlateFormat& format,
                       const FitOptions& options, Lattice* lattice, Evidence* ev) {
  if (!computeEvidence(pic, lattice->a1, lattice->a2, ev, true)) return false;
  std::vector<Window> ranked =
      rankWindows(*ev, format, pic.width, pic.height, nullptr, 0, true, options.hasHint);
  const Lattice coarser = coarserLattice(*lattice);
  // Both steps doubled: the lattice taken may be a harmonic of the wells'
  // (the walls of a plate filling the frame, seen at an angle as crescents
  // on one side of each well, repeat at half its pitch). On it a window of
  // the format covers a quarter of the plate, one well centre in four of
  // its points, and the wells' own lattice explains more.
  const Lattice doubled = doubledLattice(*lattice);
  for (const Lattice& other : {coarser, doubled}) {
    Evidence cev;
    if (std::max(length(other.a1), length(other.a2)) > limits.maxPitch ||
        !computeEvidence(pic, other.a1, other.a2, &cev, true))
      continue;
    std::vector<Window> cranked =
        rankWindows(cev, format, pic.width, pic.height, nullptr, 0, true, options.hasHint);
    if (roomFor(cranked) && (!roomFor(ranked) || cranked.front().score > ranked.front().score)) {
      *lattice = other;
      *ev = std::move(cev);
      ranked = std::move(cranked);
    }
  }
  if (!roomFor(ranked))
    for (const Lattice& finer : finerLattices(*lattice)) {
      if (std::min(length(finer.a1), length(finer.a2)) < limits.minPitch) continue;
      Evidence fev;
      if (!computeEvidence(pic, finer.a1, finer.a2, &fev, true)) continue;
      if (!roomFor(rankWindows(fev, format, pic.width, pic.height, nullptr, 0, true, options.hasHint)))
        continue;
      *lattice = finer;
      *ev = std::move(fev);
      break;
    }
  return true;
}

// Whether the rim grids stand on the lattice of the grids found before
// (steps within 5 %) but half a well or more away from one the rims do not
// contradict: the rims and the spots (or the wells' symmetry) then
// disagree about where the plate lies, and neither settles it.
bool movedOnLattice(const FitResult& before, const FitResult& rims, const Picture& pic) {
  if (before.grids.size() != rims.grids.size()) return false;
  for (std::size_t i = 0; i < rims.grids.size(); ++i) {
    const GridGeometry r = fromRecord(rims.grids[i], pic.fullWidth, pic.fullHeight);
    const Vec2 rc = r.origin + (0.5 * (r.cols - 1)) * r.colStep + (0.5 * (r.rows - 1)) * r.rowStep;
    const double pitch = std::min(length(r.colStep), length(r.rowStep));
    for (std::size_t j = 0; j < before.grids.size(); ++j) {
      // A grid the rims already contradict does not count against them.
      if (before.quality[j].rimsBetween) continue;
      const GridGeometry g = fromRecord(before.grids[j], pic.fullWidth, pic.fullHeight);
      auto near = [](Vec2 u, Vec2 v) {
        return length(u - v) <= 0.05 * length(v) || length(u + v) <= 0.05 * length(v);
      };
      const bool same = (near(g.colStep, r.colStep) && near(g.rowStep, r.rowStep)) ||
                        (near(g.colStep, r.rowStep) && near(g.rowStep, r.colStep));
      if (!same) continue;
      const Vec2 gc = g.origin + (0.5 * (g.cols - 1)) * g.colStep + (0.5 * (g.rows - 1)) * g.rowStep;
      if (length(gc - rc) >= 0.5 * pitch) return true;
    }
  }
  return false;
}

// The rim evidence on the lattice taken, on its sub-lattice through
// a1 + a2 and a1 - a2, or on the lattice of twice its steps, whichever's
// best window of the format explains most rims; `margin` gets its lead
// over the next, as a share.
bool rimEvidence(const Picture& pic, const LatticeLimits& limits, const PlateFormat& format,
                 const FitOptions& options, Vec2 hint, Lattice* lattice, Evidence* ev, double* margin) {
  const Lattice coarser = coarserLattice(*lattice);
  // A rim's ring repeats at half the pitch too (the lattice of the spots'
  // harmonics): the lattice of twice the steps is one more candidate.
  const Lattice doubled = doubledLattice(*lattice);
  const Lattice candidates[3] = {*lattice, coarser, doubled};
  double scores[3] = {-1e300, -1e300, -1e300};
  Evidence evs[3];
  bool have[3] = {false, false, false};
  double unit = 0;
  for (int k = 0; k < 3; ++k) {
    if (std::max(length(candidates[k].a1), length(candidates[k].a2)) > limits.maxPitch) continue;
    have[k] = computeRimEvidence(pic, candidates[k].a1, candidates[k].a2, &evs[k], true);
    if (have[k]) unit = std::max(unit, evs[k].scale);
  }
  // Compared in one unit, as the lattices of the contrast are (see
  // chooseLattice): a clear rim counts one on either.
  for (int k = 0; k < 3; ++k) {
    if (!have[k]) continue;
    Evidence& e = evs[k];
    for (std::size_t i = 0; i < e.value.size(); ++i)
      e.value[i] = std::max(-1.0, std::min(1.0, e.raw[i] / unit));
    e.scale = unit;
    std::vector<Window> ranked =
        rankWindows(evs[k], format, pic.width, pic.height, nullptr, 0, true, options.hasHint);
    if (options.hasHint) ranked = hinted(ranked, evs[k], options, hint);
    if (!ranked.empty()) scores[k] = ranked.front().score;
  }
  int best = 0;
  for (int k = 1; k < 3; ++k)
    if (scores[k] > scores[best]) best = k;
  if (!(scores[best] > 0) && !(options.hasHint && scores[best] > -1e299)) return false;
  *lattice = candidates[best];
  double other = -1e300;
  for (int k = 0; k < 3; ++k)
    if (k != best) other = std::max(other, scores[k]);
  *margin = scores[best] > 0 && other > 0 ? (scores[best] - other) / scores[best] : 1.0;
  // The lattice chosen, the wells are placed and centred on the size of
  // the rim's edge, whatever its sign: where the camera sees a well's wall
  // at an angle, the step across the rim changes along it (a thick dark
  // crescent on one side, a thin bright line on the other), and the signed
  // ring peaks off the rim's centre.
  return computeRimEvidence(pic, lattice->a1, lattice->a2, ev);
}

// Places and refines the grids on the lattice taken, with the evidence
// given (the spot-gap contrast, or the wells' circular symmetry).
// With `isolated`, the windows are ranked by the isolated evidence (see
// isolatedEvidence), the grids measured on `ev` itself.
Status placeGrids(const Picture& pic, const Lattice& lattice, double latticeMargin, const Evidence& ev,
                  const PlateFormat& format, const FitOptions& options, Vec2 hint, FitResult* result,
                  bool isolated = false) {
  std::vector<Window> ranked = rankWindows(isolated ? isolatedEvidence(ev) : ev, format, pic.width,
                                           pic.height, nullptr, 0, true, options.hasHint);
  if (options.hasHint) {
    ranked = hinted(ranked, ev, options, hint);
    if (ranked.empty()) return Status::fail("no placement of the format puts the hinted well on its hint");
  }
  const std::vector<Window> chosen = chooseWindows(ranked, options.plates);
  if (static_cast<int>(chosen.size()) < options.plates)
    return Status::fail(options.plates == 1 ? "the format does not fit the lattice found on the picture"
                                            : "fewer grids of the format fit the lattice than asked for");
  std::vector<const std::vector<Window>*> lists(chosen.size(), &ranked);
  std::vector<const GridGeometry*> references(chosen.size(), nullptr);
  finishGrids(pic, lattice, latticeMargin, ev, lists, chosen, references, &options, result);
  return Status::ok();
}

// Places the format on the rims of each candidate lattice (within the
// pitch limits) and judges each grid alone; true, with that result, when
// exactly one candidate's grids all pass the verdict.
bool onlyRimLatticePassing(const Picture& pic, const LatticeLimits& limits,
                           const std::vector<Lattice>& candidates, const PlateFormat& format,
                           const FitOptions& options, Vec2 hint, FitResult* result) {
  int passed = 0;
  for (const Lattice& on : candidates) {
    Evidence ev;
    if (std::max(length(on.a1), length(on.a2)) > limits.maxPitch ||
        !computeRimEvidence(pic, on.a1, on.a2, &ev))
      continue;
    FitResult again;
    if (!placeGrids(pic, on, 1.0, ev, format, options, hint, &again) || again.grids.empty() ||
        !again.allTrusted())
      continue;
    if (++passed == 1) *result = std::move(again);
  }
  return passed == 1;
}

// A hinted plate seen by its rims: the hint fixes where the plate lies on
// whichever lattice is taken, so what is left is the lattice and its
// orientation. Each lattice the rims may stand for (the one taken, its
// sqrt 2-coarser sub-lattice, the one of twice its steps, and the other
// lattices of the picture on which the hinted format explains anything)
// places the
// format with its hinted well on the hint and is judged on its own. The
// ring whose colour step keeps one sign all round, which chooses among
// them without a hint, fails where the light falls across the plate (the
// rim's step changes sign along it); on these the rings of either sign
// count. Taken when exactly one lattice's grid passes the verdict: the
// others' grids, on the same hinted well, are then contradicted by their
// own evidence.
bool hintedRimPlacement(const Picture& pic, const LatticeLimits& limits, const Lattice& lattice,
                        const std::vector<Hypothesis>& hypotheses, const PlateFormat& format,
                        const FitOptions& options, Vec2 hint, FitResult* result) {
  std::vector<Lattice> candidates = {lattice, coarserLattice(lattice), doubledLattice(lattice)};
  for (const Hypothesis& h : hypotheses) {
    if (!(h.power > 0)) continue;
    bool known = false;
    for (const Lattice& c : candidates) known = known || sameLattice(c, h.lattice, 0.05);
    if (!known) candidates.push_back(h.lattice);
  }
  return onlyRimLatticePassing(pic, limits, candidates, format, options, hint, result);
}

// The rim lattices the one chosen was preferred to, where the grid on the
// chosen one fails the verdict. The rings of a best window choose among
// lattices of different steps, each ringed at its own radius: on the
// lattice sqrt 2 finer than the plate's, wells and the plastic between
// them alike, where the walls' crescents ring the plastic too (a plate of
// deep wells turned a little), its rings may outscore the plate's by a
// hair. Each other candidate places the format and is judged on its own;
// taken when exactly one passes the verdict, the others' grids (the
// chosen one's among them) being contradicted by their own evidence.
bool otherRimLattice(const Picture& pic, const LatticeLimits& limits, const Lattice& lattice,
                     const Lattice& tried, const PlateFormat& format, const FitOptions& options, Vec2 hint,
                     FitResult* result) {
  std::vector<Lattice> candidates;
  for (const Lattice& on : {lattice, coarserLattice(lattice), doubledLattice(lattice)})
    if (!sameLattice(on, tried, 0.05)) candidates.push_back(on);
  return onlyRimLatticePassing(pic, limits, candidates, format, options, hint, result);
}

// The rim lattices of the picture beyond the ones the lattice taken may
// stand for: where few large wells share the picture with much else (a
// phone photo of a 12-well plate), the lattice the spot contrast takes
// may belong to the wells and the moulded circles or labels together, at
// neither's pitch, while the plate's own is another peak. Each lattice
// the picture repeats on places the format on its rims and is judged on
// its own, as with a hint (see hintedRimPlacement); taken when exactly
// one passes.
bool anyRimLattice(const Picture& pic, const LatticeLimits& limits, const Lattice& lattice,
                   const std::vector<Hypothesis>& hypotheses, const PlateFormat& format,
                   const FitOptions& options, Vec2 hint, FitResult* result) {
  std::vector<Lattice> candidates = {lattice, coarserLattice(lattice), doubledLattice(lattice)};
  const std::size_t known = candidates.size();
  for (const Hypothesis& h : hypotheses) {
    if (!(h.power > 0)) continue;
    bool seen = false;
    for (const Lattice& c : candidates) seen = seen || sameLattice(c, h.lattice, 0.05);
    if (!seen) candidates.push_back(h.lattice);
  }
  if (candidates.size() == known) return false;
  return onlyRimLatticePassing(pic, limits, candidates, format, options, hint, result);
}

const char* const kBesideEdges =
    "placed on spots apart from the picture's lines and edges, which explain more";

// The wells' own rims may settle what the spots could not (see
// ringExtent): where every row and column of the grid is ringed and no
// line just beyond it is, the clutter's stronger structure lies apart from
// the plate, the centroids' scatter is the liquid's, and the placement is
// the plate's. The grid is then judged on the rest, and trusted when that
// passes.
bool settledOnRings(const RingExtent& e, GridQuality* q) {
  // A grid its own measures pass was distrusted for another reason (its
  // centroids do not confirm a placement by symmetry), which rims do not
  // answer.
  GridQuality own = *q;
  judge(&own);
  if (!q->trusted && own.trusted) return false;
  // Where the lines beyond the grid are not all shown (a crop close round
  // the wells), the rims answer for the wells' places only, and the
  // placement must stand on its own.
  const bool placed = ringsSettle(e);
  if (!placed && !ringsOnWells(e)) return false;
  GridQuality settled = *q;
  settled.onGrid = 1;
  if (placed) {
    settled.placementMargin = std::max(settled.placementMargin, 1.0);
    settled.explained = 1;
  }
  judge(&settled);
  if (!settled.trusted) return false;
  q->trusted = true;
  q->verdict = settled.verdict;
  return true;
}

// Whether two grids of one format put their wells within a quarter pitch
// of each other's, whichever corner each takes for A1.
bool sameWells(const GridGeometry& a, const GridGeometry& b) {
  const double pitch = std::min(length(b.colStep), length(b.rowStep));
  for (int k = 0; k < 4; ++k) {
    const Vec2 p = a.origin + static_cast<double>(k % 2 ? a.cols - 1 : 0) * a.colStep +
                   static_cast<double>(k / 2 ? a.rows - 1 : 0) * a.rowStep;
    bool found = false;
    for (int j = 0; j < 4 && !found; ++j) {
      const Vec2 t = b.origin + static_cast<double>(j % 2 ? b.cols - 1 : 0) * b.colStep +
                     static_cast<double>(j / 2 ? b.rows - 1 : 0) * b.rowStep;
      found = length(p - t) <= 0.25 * pitch;
    }
    if (!found) return false;
  }
  return true;
}

// Any grid left untrusted by the spots is trusted where its rims settle it
// (a clear plate of pale liquid cropped or hinted, whose centroids scatter
// with the meniscus).
void settleOnRings(const Picture& pic, FitResult* result) {
  for (std::size_t i = 0; i < result->grids.size(); ++i) {
    GridQuality& q = result->quality[i];
    if (q.trusted) continue;
    const GridGeometry g =
        toReducedPixels(fromRecord(result->grids[i], pic.fullWidth, pic.fullHeight), pic.scale);
    settledOnRings(ringExtent(pic, g, true), &q);
  }
}

// The grid `g` moved one well toward side `toward` of its rings (see
// RingExtent::toward), and the options that hint the well at its middle
// where the moved grid puts it (`at`, in reduced pixels).
struct OneWellOver {
  GridGeometry moved;
  Vec2 at;
  FitOptions options;
};

OneWellOver hintedAtMiddle(const GridGeometry& moved, const Picture& pic, const FitOptions& options) {
  OneWellOver w{moved, {}, options};
  const int c = moved.cols / 2, r = moved.rows / 2;
  w.at = w.moved.origin + static_cast<double>(c) * w.moved.colStep + static_cast<double>(r) * w.moved.rowStep;
  w.options.hasHint = true;
  w.options.hintCol = c;
  w.options.hintRow = moved.rows - 1 - r;
  w.options.hintX = (w.at.x + 0.5) * pic.scale - 0.5;
  w.options.hintY = pic.fullHeight - 1 - ((w.at.y + 0.5) * pic.scale - 0.5);
  return w;
}

OneWellOver oneWellOver(const GridGeometry& g, int toward, const Picture& pic, const FitOptions& options) {
  const Vec2 moves[4] = {-1.0 * g.colStep, g.colStep, -1.0 * g.rowStep, g.rowStep};
  GridGeometry moved = g;
  moved.origin = g.origin + moves[toward];
  return hintedAtMiddle(moved, pic, options);
}

// A single grid one well off the plate, its rings showing a bare line of
// its own and a ringed line beyond (see RingExtent::toward), is fitted
// again with the well at its middle hinted where the rings say it is; the
// fit is kept where it puts the wells there and its rims settle it. The
// hint is the finder's own: the grid is judged without it.
void moveOnRings(const Image& image, const PlateFormat& format, const FitOptions& options, const Picture& pic,
                 FitResult* result) {
  const GridGeometry g =
      toReducedPixels(fromRecord(result->grids[0], pic.fullWidth, pic.fullHeight), pic.scale);
  const RingExtent e = ringExtent(pic, g, true);
  if (e.toward < 0 || ringsSettle(e)) return;
  const OneWellOver w = oneWellOver(g, e.toward, pic, options);
  const GridGeometry& moved = w.moved;
  FitResult again;
  if (!autoFit(image, format, w.options, &again) || again.grids.size() != 1) return;
  const GridGeometry m =
      toReducedPixels(fromRecord(again.grids[0], pic.fullWidth, pic.fullHeight), pic.scale);
  GridQuality q = again.quality[0];
  q.hintOffset = -1;
  judge(&q);
  if (!sameWells(m, moved) || !settledOnRings(ringExtent(pic, m, true), &q)) return;
  again.quality[0] = q;
  *result = std::move(again);
}

// The window of `lattice` nearest `prior` (its nodes a quarter step apart,
// so one lies within 0.2 pitch), refined on the rims of radius `rimRadius`:
// false where there is none or the refinement gives no single grid; else
// the result, its grid in reduced pixels and the rings round it.
bool refineNearestOnRims(const Picture& pic, const Lattice& lattice, const Evidence& ev,
                         const PlateFormat& format, const double prior[2], double pitch, bool colsAlongA1,
                         double rimRadius, const FitOptions& options, FitResult* again, GridGeometry* m,
                         RingExtent* e) {
  const std::vector<Window> near =
      rankWindows(ev, format, pic.width, pic.height, prior, 0.2 * pitch, colsAlongA1, true);
  if (near.empty()) return false;
  Evidence onRims = ev;
  onRims.rimRadius = rimRadius;
  finishGrids(pic, lattice, 1.0, onRims, {&near}, {near.front()}, {nullptr}, &options, again);
  if (again->grids.size() != 1) return false;
  *m = toReducedPixels(fromRecord(again->grids[0], pic.fullWidth, pic.fullHeight), pic.scale);
  *e = ringExtent(pic, *m, false);
  return true;
}

// The grid the rim evidence placed on its lattice, left untrusted, and
// the placements it may have missed on that lattice: one well over each
// way, and half a step over diagonally (where the plastic between four
// wells holds rings of its own, moulded circles round a well's label,
// which the rim evidence on points a quarter step apart may sample better
// than the wells' own thin rims). Each is measured by the rings of either
// sign found round its points (a well's wall lit from one side steps one
// way on one side and the other way on the other), each ring sought near
// its point, so the sampling of the evidence no longer decides. Where
// exactly one placement is settled by its rings, the grid is placed and
// refined there, and kept where it stays on those wells and its own rings
// settle it.
void placeOnEitherRings(const Picture& pic, const Lattice& lattice, const Evidence& ev,
                        const PlateFormat& format, const FitOptions& options, const GridGeometry& g,
                        FitResult* result) {
  const Vec2 moves[9] = {Vec2{0, 0},
                         -1.0 * g.colStep,
                         g.colStep,
                         -1.0 * g.rowStep,
                         g.rowStep,
                         0.5 * (g.colStep + g.rowStep),
                         0.5 * (g.colStep - g.rowStep),
                         -0.5 * (g.colStep + g.rowStep),
                         -0.5 * (g.colStep - g.rowStep)};
  int settled = -1;
  double radius = 0;
  for (int k = 0; k < 9; ++k) {
    GridGeometry moved = g;
    moved.origin = g.origin + moves[k];
    const RingExtent e = ringExtent(pic, moved, false);
    if (!ringsSettle(e)) continue;
    if (settled >= 0) return;
    settled = k;
    radius = e.radius;
  }
  if (settled < 0) return;
  GridGeometry moved = g;
  moved.origin = g.origin + moves[settled];
  // The window of the lattice nearest the settled placement (its nodes lie
  // a quarter step apart, so one lies within 0.2 pitch), refined on the
  // rims from there at the radius its rings were settled at: the radius
  // the rim evidence took for the picture may be the moulded circles'.
  const double pitch = std::min(length(g.colStep), length(g.rowStep));
  const Vec2 centre =
      moved.origin + (0.5 * (moved.cols - 1)) * moved.colStep + (0.5 * (moved.rows - 1)) * moved.rowStep;
  const double prior[2] = {centre.x, centre.y};
  const bool colsAlongA1 = std::fabs(dot(lattice.a1, g.colStep)) * length(lattice.a2) >=
                           std::fabs(dot(lattice.a2, g.colStep)) * length(lattice.a1);
  FitResult again;
  GridGeometry m;
  RingExtent e;
  if (!refineNearestOnRims(pic, lattice, ev, format, prior, pitch, colsAlongA1, radius, options, &again, &m,
                           &e))
    return;
  GridQuality q = again.quality[0];
  if (!sameWells(m, moved) || !ringsSettle(e) || !settledOnRings(e, &q)) return;
  again.quality[0] = q;
  *result = std::move(again);
}

// A single grid left untrusted on a plate of few large wells, placed
// again where the wells show whole circles (see circle_wells.cpp): the
// lattice the spots or the rim evidence took may be the one of wells and
// gaps together, whose gaps hold four arcs of the wells' rims. The grid
// through the circles is refined on the rims from the nearest window of
// its own lattice, and kept where it stays on those wells and its rings
// settle it. The lattice's periodicity is that of the picture's repeat
// the circles stand on: the strongest hypothesis whose lattice, its 45
// degree parent or its double, is the circles' within 8 % (none: the
// picture does not repeat on them, and the grid stays untrusted).
void placeOnWholeRims(const Picture& pic, const std::vector<Hypothesis>& hypotheses,
                      const PlateFormat& format, const FitOptions& options, FitResult* result) {
  GridGeometry circles;
  if (!wellsOnWholeRims(pic, format, &circles)) return;
  Lattice lattice;
  lattice.found = true;
  lattice.a1 = circles.colStep;
  lattice.a2 = circles.rowStep;
  if (std::fabs(lattice.a2.x) > std::fabs(lattice.a1.x)) std::swap(lattice.a1, lattice.a2);
  if (lattice.a1.x < 0) lattice.a1 = -1.0 * lattice.a1;
  for (const Hypothesis& h : hypotheses)
    for (const Lattice& on : {h.lattice, coarserLattice(h.lattice), doubledLattice(h.lattice)})
      if (sameLattice(on, lattice, 0.08)) lattice.strength = std::max(lattice.strength, h.lattice.strength);
  Evidence ev;
  if (!computeRimEvidence(pic, lattice.a1, lattice.a2, &ev)) return;
  const double pitch = std::min(length(circles.colStep), length(circles.rowStep));
  const Vec2 centre = circles.origin + (0.5 * (circles.cols - 1)) * circles.colStep +
                      (0.5 * (circles.rows - 1)) * circles.rowStep;
  const double prior[2] = {centre.x, centre.y};
  // The format's columns run along the circles' longer side.
  const Vec2 along = circles.cols >= circles.rows ? circles.colStep : circles.rowStep;
  const bool colsAlongA1 = format.cols >= format.rows
                               ? std::fabs(dot(lattice.a1, along)) >= std::fabs(dot(lattice.a2, along))
                               : std::fabs(dot(lattice.a1, along)) < std::fabs(dot(lattice.a2, along));
  FitResult again;
  GridGeometry m;
  RingExtent e;
  if (!refineNearestOnRims(pic, lattice, ev, format, prior, pitch, colsAlongA1, 0.5 * circles.spotRatio,
                           options, &again, &m, &e))
    return;
  GridQuality q = again.quality[0];
  if (!sameWells(m, circles)) return;
  if (!q.trusted && !(ringsSettle(e) && settledOnRings(e, &q))) return;
  again.quality[0] = q;
  *result = std::move(again);
}

// Where the spot-gap contrast leaves the grids untrusted, the structure it
// explains may be edges and lines rather than wells (a small plate among a
// deck's parts, a colour chart, moulded numbers). The lattices are chosen
// and the grids placed again on the isolated evidence; that placement is
// kept where it holds clearly more isolated spots than the contrast's own
// (half as many again: each counts the same wells where both found the
// plate), never trusted, since the stronger structure explained otherwise.
void isolatedPlacement(const Picture& pic, std::vector<Hypothesis>& hypotheses, int best,
                       const PlateFormat& format, const FitOptions& options, Vec2 hint, Status* s,
                       FitResult* result) {
  double before = 0;
  if (best >= 0) {
    const Hypothesis& h = hypotheses[static_cast<std::size_t>(best)];
    before = spotsIn(isolatedEvidence(h.ev), h.chosen);
  }
  double margin = 1;
  const int other = chooseLattice(&hypotheses, format, options, hint, pic, &margin, true);
  if (other < 0) return;
  const Hypothesis& h = hypotheses[static_cast<std::size_t>(other)];
  const double after = spotsIn(isolatedEvidence(h.ev), h.chosen);
  if (!(after > 1.5 * before)) return;
  FitResult again;
  if (!placeGrids(pic, h.lattice, margin, h.ev, format, options, hint, &again, true) || again.grids.empty())
    return;
  for (std::size_t i = 0; i < again.quality.size(); ++i) {
    GridQuality& q = again.quality[i];
    const GridGeometry g =
        toReducedPixels(fromRecord(again.grids[i], pic.fullWidth, pic.fullHeight), pic.scale);
    const RingExtent e = ringExtent(pic, g, true);
    if (settledOnRings(e, &q)) continue;
    // A grid one well off the plate shows it in its rings: a bare line of
    // its own on one side, a ringed line just beyond the other. It is
    // placed again with the well at its middle where the rings say it is,
    // and kept where the rings settle that placement.
    if (e.toward >= 0 && again.grids.size() == 1 && !options.hasHint) {
      const OneWellOver w = oneWellOver(g, e.toward, pic, options);
      const GridGeometry& moved = w.moved;
      FitResult shifted;
      if (placeGrids(pic, h.lattice, margin, h.ev, format, w.options, w.at, &shifted, true) &&
          shifted.grids.size() == 1) {
        const GridGeometry m =
            toReducedPixels(fromRecord(shifted.grids[0], pic.fullWidth, pic.fullHeight), pic.scale);
        GridQuality mq = shifted.quality[0];
        mq.hintOffset = -1;
        judge(&mq);
        if (sameWells(m, moved) && settledOnRings(ringExtent(pic, m, true), &mq)) {
          again.grids[i] = shifted.grids[0];
          q = mq;
          continue;
        }
      }
    }
    q.verdict = q.trusted ? std::string(kBesideEdges) +
                                " (check the overlay, or give the centre of one well (A1) as a hint)"
                          : std::string(kBesideEdges) + "; " + q.verdict;
    q.trusted = false;
  }
  *result = std::move(again);
  *s = Status::ok();
}

}  // namespace

namespace {

Status fitPicture(const Image& image, const PlateFormat& format, const FitOptions& options,
                  FitResult* result) {
  const ThreadRequest threads(options.threads);
  *result = FitResult();
  Status s = checkPicture(image);
  if (!s) return s;
  if (!(s = checkFormat(format, image))) return s;
  if (options.plates < 1 || options.plates > 64) return Status::fail("the number of plates must be 1 to 64");
  if (options.hasHint) {
    if (options.plates != 1) return Status::fail("a hinted well needs a single plate");
    if (options.hintRow < 0 || options.hintRow >= format.rows || options.hintCol < 0 ||
        options.hintCol >= format.cols)
      return Status::fail("the hinted well is not on a " + std::to_string(format.rows) + "x" +
                          std::to_string(format.cols) + " plate");
    if (!(options.hintX >= 0 && options.hintX <= image.width - 1 && options.hintY >= 0 &&
          options.hintY <= image.height - 1))
      return Status::fail("the hinted well's centre lies outside the picture");
  }
  // The pitch range follows from the format and the picture: the plate
  // fits in the picture, and its wells keep at least 14 pixels (or less,
  // where the format fills the picture with finer wells), wherever the
  // plate lies in the frame. A large photograph is reduced as far as keeps
  // a plate spanning a third of its shorter side well resolved.
  const int longest = std::max(format.rows, format.cols);
  const double third =
      0.35 * std::min(image.width, image.height) / longest / std::sqrt(static_cast<double>(options.plates));
  const double finest = std::min(third, 14.0);
  Picture pic;
  buildPicture(image, &pic, reductionFor(image.width, image.height, third));
  LatticeLimits limits;
  limits.maxPitch = length(Vec2{static_cast<double>(pic.width), static_cast<double>(pic.height)}) /
                    std::max(1, longest - 1);
  limits.minPitch = std::max(5.0, finest / pic.scale);
  // Lattices of wells as fine as 14 pixels are sought only when none of a
  // plate spanning a fair part of the picture explains half its wells as
  // clear spots: fine texture makes sharp peaks too, which would crowd out
  // the plate's, and a fine lattice costs much evidence.
  LatticeLimits coarse = limits;
  coarse.minPitch = std::max(limits.minPitch, third / pic.scale);
  std::vector<Hypothesis> hypotheses = latticeHypotheses(pic, coarse, 4);
  const Vec2 hint = hintInReduced(options, pic);
  double margin = 1;
  int best = chooseLattice(&hypotheses, format, options, hint, pic, &margin);
  const double half = 0.5 * format.rows * format.cols * options.plates;
  if (limits.minPitch < coarse.minPitch &&
      (best < 0 || hypotheses[static_cast<std::size_t>(best)].power < half)) {
    LatticeLimits fine = limits;
    fine.maxPitch = std::min(limits.maxPitch, 1.1 * coarse.minPitch);
    for (Hypothesis& h : latticeHypotheses(pic, fine, 3)) hypotheses.push_back(std::move(h));
    best = chooseLattice(&hypotheses, format, options, hint, pic, &margin);
  }
  // The boxes of the best windows by the spot contrast and by the isolated
  // spots, which pass over lines and edges (see isolatedEvidence).
  if (best >= 0 && hypotheses[static_cast<std::size_t>(best)].power < half) {
    std::vector<Box> boxes;
    windowBoxes(hypotheses, 4, &boxes);
    double ignored = 1;
    chooseLattice(&hypotheses, format, options, hint, pic, &ignored, true);
    windowBoxes(hypotheses, 2, &boxes);
    localHypotheses(pic, limits, boxes, &hypotheses);
    best = chooseLattice(&hypotheses, format, options, hint, pic, &margin);
  }
  if (hypotheses.empty()) return Status::fail("no periodic pattern of wells found");
  if (best < 0) return Status::fail("the format does not fit the lattice found on the picture");
  Hypothesis& taken = hypotheses[static_cast<std::size_t>(best)];
  const Lattice lattice = taken.lattice;
  s = placeGrids(pic, lattice, margin, taken.ev, format, options, hint, result);
  // Where the spot-gap contrast leaves a grid untrusted (clear wells seen
  // only by their rims, wells and gaps of one colour), the wells' circular
  // symmetry places them again on the lattice taken; its grids are kept
  // when every one of them passes the verdict, trusted only where the
  // centroids agree (see finishGrids).
  if (!s || !result->allTrusted()) {
    FitResult again;
    bool passed = false;
    Lattice on = lattice;
    Evidence symmetric;
    if (symmetricEvidence(pic, limits, format, options, &on, &symmetric) &&
        placeGrids(pic, on, margin, symmetric, format, options, hint, &again) && !again.grids.empty()) {
      passed = true;
      for (const GridQuality& q : again.quality)
        if (!q.trusted && q.verdict != kSymmetryOnly) passed = false;
    }
    if (passed) {
      *result = std::move(again);
      s = Status::ok();
    } else {
      isolatedPlacement(pic, hypotheses, best, format, options, hint, &s, result);
    }
  }
  // Large wells seen by their rims: the rim evidence places them again, on
  // the lattice taken or one it may stand for (close-packed wells make the
  // plastic between four of them a spot of the lattice of wells and gaps
  // together; a rim's ring makes a harmonic at half the pitch). Its grids
  // are kept when every one of them passes the verdict and none of them
  // lies a well away from a grid found before on the same lattice.
  GridGeometry rimGrid;
  Lattice rimLattice;
  Evidence rimEv;
  bool haveRimGrid = false;
  if (!s || !result->allTrusted()) {
    FitResult again;
    Lattice on = lattice;
    Evidence rims;
    double rimMargin = 1;
    const bool found = rimEvidence(pic, limits, format, options, hint, &on, &rims, &rimMargin);
    const bool rimPlaced = found && placeGrids(pic, on, rimMargin, rims, format, options, hint, &again);
    // A single grid the rims leave untrusted is kept to be placed again
    // by the rings round it (see placeOnEitherRings).
    if (rimPlaced && again.grids.size() == 1 && !again.quality[0].trusted) {
      rimGrid = toReducedPixels(fromRecord(again.grids[0], pic.fullWidth, pic.fullHeight), pic.scale);
      rimLattice = on;
      rimEv = rims;
      haveRimGrid = true;
    }
    if (rimPlaced && !again.grids.empty() && again.allTrusted() && !movedOnLattice(*result, again, pic)) {
      *result = std::move(again);
      s = Status::ok();
    } else if (found && !options.hasHint &&
               otherRimLattice(pic, limits, lattice, on, format, options, hint, &again) &&
               !movedOnLattice(*result, again, pic)) {
      *result = std::move(again);
      s = Status::ok();
    } else if (found && !options.hasHint &&
               anyRimLattice(pic, limits, lattice, hypotheses, format, options, hint, &again) &&
               !movedOnLattice(*result, again, pic)) {
      *result = std::move(again);
      s = Status::ok();
    }
  }
  if (options.hasHint && (!s || !result->allTrusted())) {
    FitResult again;
    if (hintedRimPlacement(pic, limits, lattice, hypotheses, format, options, hint, &again) &&
        !movedOnLattice(*result, again, pic)) {
      *result = std::move(again);
      s = Status::ok();
    }
  }
  if (!s) return s;
  settleOnRings(pic, result);
  if (!options.hasHint && result->grids.size() == 1 && !result->quality[0].trusted)
    moveOnRings(image, format, options, pic, result);
  if (haveRimGrid && !options.hasHint && result->grids.size() == 1 && !result->quality[0].trusted)
    placeOnEitherRings(pic, rimLattice, rimEv, format, options, rimGrid, result);
  auto distrust = [&](FitResult* r) {
    distrustGridsOffRims(pic, r);
    distrustLooseGrids(r);
    distrustSlantedGrids(r);
    distrustStepsOffRepeat(pic, r);
    distrustGridsALineOff(pic, r);
  };
  distrust(result);
  // A plate of few large wells left untrusted, by the placement or by the
  // checks after it, is placed again on its whole rims; that grid passes
  // the same checks, and the grid before stays where it does not.
  if (!options.hasHint && result->grids.size() == 1 && !result->quality[0].trusted &&
      format.rows * format.cols <= kWholeRimWells) {
    FitResult again = *result;
    placeOnWholeRims(pic, hypotheses, format, options, &again);
    if (again.quality[0].trusted) {
      distrust(&again);
      if (again.quality[0].trusted) *result = std::move(again);
    }
  }
  sortReadingOrder(result, pic.fullWidth, pic.fullHeight);
  result->width = pic.fullWidth;
  result->height = pic.fullHeight;
  return Status::ok();
}

}  // namespace

namespace {

// The options for a fit on `box` of a frame `frameHeight` rows high: the
// hint, given as seen in the frame, moved into the box.
FitOptions optionsInBox(const FitOptions& options, const ShownBox& box, int frameHeight) {
  FitOptions inBox = options;
  inBox.hintX -= box.x0;
  inBox.hintY -= frameHeight - box.row0 - box.height;
  return inBox;
}

// Whether a fit on `box` can answer the options: no hint, or one that
// points into the box.
bool hintInBox(const FitOptions& options, const ShownBox& box, int frameHeight) {
  const FitOptions inBox = optionsInBox(options, box, frameHeight);
  return !options.hasHint || (inBox.hintX >= 0 && inBox.hintX <= box.width - 1 && inBox.hintY >= 0 &&
                              inBox.hintY <= box.height - 1);
}

// Fits `part`, the picture of `box` cut from a frame, with the options
// moved into it; false where the hint lies outside the box or the fit
// fails. The grids stay in the box's terms.
bool fitInBox(const Image& part, const ShownBox& box, int frameHeight, const PlateFormat& format,
              const FitOptions& options, FitResult* inner) {
  return hintInBox(options, box, frameHeight) && checkPicture(part) && checkFormat(format, part) &&
         fitPicture(part, format, optionsInBox(options, box, frameHeight), inner);
}

// A fit on `box` as the frame's result: its grids in the frame's terms.
void toFrame(const ShownBox& box, const Image& frame, FitResult* inner, FitResult* result) {
  for (GridCoord& g : inner->grids) gridFromBox(box, frame.width, frame.height, &g);
  inner->width = frame.width;
  inner->height = frame.height;
  *result = std::move(*inner);
}

// Fits the box `box` of `frame` (cut into `part`) and, where trusted and
// clear of the edges it cuts from the frame, takes its grids as the
// frame's result. A box's fit must not stand for the frame's where the box
// may have cut the plate: then the grid a row or more inward of the
// plate's fits the part shown.
bool fitOnBox(const Image& frame, const Image& part, const ShownBox& box, const PlateFormat& format,
              const FitOptions& options, FitResult* result) {
  if (!hintInBox(options, box, frame.height)) return false;
  FitResult inner;
  if (!fitInBox(part, box, frame.height, format, options, &inner) || inner.grids.empty() ||
      !inner.allTrusted())
    return false;
  for (const GridCoord& g : inner.grids)
    if (!clearOfCutEdges(g, box, frame.width, frame.height, 1.0)) return false;
  toFrame(box, frame, &inner, result);
  return true;
}

// The regions of `area` (the box `at` of `frame`) that may hold the plate,
// each fitted on its box with a margin and then on its own tiles alone (a
// photograph laid on a bench shows the bench's noise in the margin, which
// its spots do not stand above), and, `depth` levels down, the regions
// within each region: a plate small among other things in a photograph on
// a bench stands out of the photograph only once the photograph is cut
// from the bench. The first box whose fit can stand for the frame's wins.
bool fitOnRegions(const Image& frame, const Image& area, const ShownBox& at, const PlateFormat& format,
                  const FitOptions& options, int depth, FitResult* result) {
  std::vector<ShownBox> tight;
  const std::vector<ShownBox> wide = plateRegions(area, 2, &tight);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    for (int k = 0; k < 2; ++k) {
      ShownBox b = k == 0 ? wide[i] : tight[i];
      if (k == 1 && b.x0 == wide[i].x0 && b.row0 == wide[i].row0 && b.width == wide[i].width &&
          b.height == wide[i].height)
        continue;
      Image part;
      cropBox(area, b, &part);
      b.x0 += at.x0;
      b.row0 += at.row0;
      if (fitOnBox(frame, part, b, format, options, result)) return true;
      if (k == 0 && depth > 0 && fitOnRegions(frame, part, b, format, options, depth - 1, result))
        return true;
    }
  }
  return false;
}

}  // namespace

Status autoFit(const Image& image, const PlateFormat& format, const FitOptions& options, FitResult* result) {
  *result = FitResult();
  Status s = checkPicture(image);
  if (!s) return s;
  if (!(s = checkFormat(format, image))) return s;
  // A plate set on a large canvas of flat colour is fitted on the part of
  // the picture that shows anything (see blank_margin.cpp), where the
  // search is sized by what is shown rather than by the canvas. The hint,
  // where given, must point into it.
  Image crop;
  ShownBox box;
  if (cropToShown(image, &box, &crop)) {
    FitResult inner;
    if (fitInBox(crop, box, image.height, format, options, &inner)) {
      toFrame(box, image, &inner, result);
      return Status::ok();
    }
  }
  s = fitPicture(image, format, options, result);
  if (s && result->allTrusted()) return s;
  // A plate small in a frame that is not flat (on a bench, among other
  // things) is fitted again on the boxes of the regions the picture shows
  // most contrast in (see plate_region.cpp).
  if (fitOnRegions(image, image, ShownBox{0, 0, image.width, image.height}, format, options, 1, result))
    return Status::ok();
  return s;
}

namespace {

// The lattices on which rims are sought for rough grids of one group: the
// lattice found near them where its steps match theirs (within a tenth, a
// step for a step), then the first start's own steps. The start gives the
// pitch; of the lattices the rims' rings repeat on (the plate's, the
// sqrt 2-finer one of wells and gaps together, the one at half the pitch)
// only the plate's has it. The lattice found is measured on the whole
// picture, where the plate may fill only part of it; the start's steps
// may be nearer the plate's own.
std::vector<Lattice> rimLatticesFor(const Lattice& found, const GridGeometry& start) {
  auto matches = [](Vec2 u, Vec2 v) {
    return length(u - v) <= 0.1 * length(v) || length(u + v) <= 0.1 * length(v);
  };
  std::vector<Lattice> out;
  if ((matches(found.a1, start.colStep) && matches(found.a2, start.rowStep)) ||
      (matches(found.a1, start.rowStep) && matches(found.a2, start.colStep)))
    out.push_back(found);
  Lattice own = found;
  const bool colsFirst = std::fabs(start.colStep.x) >= std::fabs(start.rowStep.x);
  own.a1 = colsFirst ? start.colStep : start.rowStep;
  own.a2 = colsFirst ? start.rowStep : start.colStep;
  if (own.a1.x < 0) own.a1 = -1.0 * own.a1;
  if ((cross(own.a1, own.a2) > 0) != (cross(found.a1, found.a2) > 0)) own.a2 = -1.0 * own.a2;
  out.push_back(own);
  return out;
}

// The lattice of the part of the picture round a rough grid: its wells'
// box widened by two pitches each way (a start may be off by half a
// pitch, and the lattice needs the gaps round the outer wells too).
Lattice latticeRound(const Picture& pic, const LatticeLimits& limits, const GridGeometry& g) {
  double x0 = 1e300, y0 = 1e300, x1 = -1e300, y1 = -1e300;
  const double pitch = std::min(length(g.colStep), length(g.rowStep));
  for (int corner = 0; corner < 4; ++corner) {
    const Vec2 p = g.origin + static_cast<double>(corner % 2 ? g.cols - 1 : 0) * g.colStep +
                   static_cast<double>(corner / 2 ? g.rows - 1 : 0) * g.rowStep;
    x0 = std::min(x0, p.x - 2 * pitch);
    y0 = std::min(y0, p.y - 2 * pitch);
    x1 = std::max(x1, p.x + 2 * pitch);
    y1 = std::max(y1, p.y + 2 * pitch);
  }
  x0 = std::max(0.0, x0);
  y0 = std::max(0.0, y0);
  x1 = std::min(pic.width - 1.0, x1);
  y1 = std::min(pic.height - 1.0, y1);
  const std::vector<Lattice> found = latticesWithin(pic, limits, x0, y0, x1, y1, 1);
  return found.empty() ? Lattice() : found.front();
}

// Places the rough grids of one group on the lattice near them, each
// within a pitch of its start, with windows ranked by `ranking` and the
// grids refined and measured on `ev` (see finishGrids).
bool placeNearStarts(const Picture& pic, const Lattice& lattice, const Evidence& ev, const Evidence& ranking,
                     const std::vector<GridGeometry>& starts, FitResult* result) {
  std::vector<std::vector<Window>> lists;
  for (const GridGeometry& g : starts) {
    const double pitch = std::min(length(g.colStep), length(g.rowStep));
    const bool colsAlongA1 = std::fabs(dot(lattice.a1, g.colStep)) * length(lattice.a2) >=
                             std::fabs(dot(lattice.a2, g.colStep)) * length(lattice.a1);
    const Vec2 centre = g.origin + (0.5 * (g.cols - 1)) * g.colStep + (0.5 * (g.rows - 1)) * g.rowStep;
    const double prior[2] = {centre.x, centre.y};
    lists.push_back(rankWindows(ranking, PlateFormat{g.rows, g.cols}, pic.width, pic.height, prior,
                                1.0 * pitch, colsAlongA1));
    if (lists.back().empty() || !(lists.back().front().score > 0)) return false;
  }
  std::vector<Window> chosen = chooseEach(lists);
  if (chosen.size() != starts.size()) {
    chosen.clear();
    for (const auto& l : lists) chosen.push_back(l.front());
  }
  std::vector<const std::vector<Window>*> listOf;
  std::vector<const GridGeometry*> references;
  for (std::size_t k = 0; k < starts.size(); ++k) {
    listOf.push_back(&lists[k]);
    references.push_back(&starts[k]);
  }
  finishGrids(pic, lattice, 1.0, ev, listOf, chosen, references, nullptr, result);
  return result->grids.size() == starts.size();
}

// The rough grids of one group placed on the rim evidence near their
// starts and refined on their rims.
bool refineOnRimEvidence(const Picture& pic, const Lattice& lattice, const std::vector<GridGeometry>& starts,
                         FitResult* result) {
  Evidence ev;
  if (!computeRimEvidence(pic, lattice.a1, lattice.a2, &ev)) return false;
  if (!placeNearStarts(pic, lattice, ev, ev, starts, result)) return false;
  // The rings of close-packed wells cross at the plastic between four of
  // them, and a grid there can hold rings as well as one on the wells:
  // both lie within reach of a start half a pitch off, so the start does
  // not place a rim grid (see judge).
  for (GridQuality& q : result->quality) {
    q.startOffset = -1;
    judge(&q);
  }
  return true;
}

// The rough grids of one group placed on the isolated spots near their
// starts (a plate among lines and edges, see isolatedPlacement), kept
// only where the wells' rims settle every grid's placement (see
// ringExtent), as the automatic fit keeps them.
bool refineOnIsolatedSpots(const Picture& pic, const Lattice& lattice, const Evidence& ev,
                           const std::vector<GridGeometry>& starts, FitResult* result) {
  if (!placeNearStarts(pic, lattice, ev, isolatedEvidence(ev), starts, result)) return false;
  for (std::size_t i = 0; i < result->quality.size(); ++i) {
    const GridGeometry g =
        toReducedPixels(fromRecord(result->grids[i], pic.fullWidth, pic.fullHeight), pic.scale);
    if (!ringsSettle(ringExtent(pic, g, true))) return false;
    GridQuality& q = result->quality[i];
    q.onGrid = 1;
    q.placementMargin = std::max(q.placementMargin, 1.0);
    q.explained = 1;
    judge(&q);
    if (!q.trusted) return false;
  }
  return true;
}

// The rims' grids replace those of the spot contrast when every one of
// them passes the verdict, or when each contrast grid is contradicted (by
// its own spots, or by rims standing round the points between its wells:
// the contrast took the plastic between the wells for wells) and each rim
// grid holds its rims.
bool keepRimRefinement(const FitResult& contrast, const FitResult& rims) {
  if (rims.allTrusted()) return true;
  if (rims.quality.size() != contrast.quality.size()) return false;
  for (std::size_t i = 0; i < rims.quality.size(); ++i) {
    const GridQuality &c = contrast.quality[i], &r = rims.quality[i];
    // Untrusted either way, the grid whose own evidence stands on it is
    // the better one to show: a contrast grid whose spots lie off its
    // wells (or whose wells the rims do not ring) against a rim grid
    // whose rims stand on its wells.
    const bool contradicted = c.rimsBetween || c.onGrid < 0.9;
    const bool held = !r.rimsOff && r.onGrid >= 0.9 && !r.rimsBetween;
    if (!contradicted || !held) return false;
  }
  return true;
}

}  // namespace

Status refineRobust(const Image& image, const GridCoord* rough, int count, FitResult* result) {
  return refineRobust(image, rough, count, FitOptions(), result);
}

Status refineRobust(const Image& image, const GridCoord* rough, int count, const FitOptions& options,
                    FitResult* result) {
  const ThreadRequest threads(options.threads);
  *result = FitResult();
  Status s = checkPicture(image);
  if (!s) return s;
  if (count < 1 || !rough) return Status::fail("the profile holds no grid");
  std::vector<GridGeometry> starts(count);
  double finest = 1e300;
  for (int i = 0; i < count; ++i) {
    const GridCoord& r = rough[i];
    const std::string which = "grid " + std::to_string(i) + ": ";
    if (!(s = checkFormat(PlateFormat{r.rows, r.cols}, image))) return Status::fail(which + s.reason());
    const double fields[6] = {r.originX, r.originY, r.rowCornerX, r.rowCornerY, r.colCornerX, r.colCornerY};
    for (double v : fields)
      if (!std::isfinite(v) || std::fabs(v) > 1e6)
        return Status::fail(which + "a corner is not a finite number");
    starts[i] = fromRecord(r, image.width, image.height);
    const GridGeometry& g = starts[i];
    if (!(std::min(length(g.colStep), length(g.rowStep)) >= 4))
      return Status::fail(which + "the wells lie closer than 4 pixels");
    if (!(std::fabs(cross(g.colStep, g.rowStep)) > 0.25 * length(g.colStep) * length(g.rowStep)))
      return Status::fail(which + "the two edges are nearly parallel");
    finest = std::min(finest, 0.75 * std::min(length(g.colStep), length(g.rowStep)));
  }
  Picture pic;
  buildPicture(image, &pic, reductionFor(image.width, image.height, finest));
  for (GridGeometry& g : starts) g = toReducedPixels(g, pic.scale);
  // Grids whose rough pitch and turn agree share one lattice, and their
  // windows are chosen together so that neighbouring grids on one
  // continuous lattice do not take each other's wells.
  std::vector<int> group(count, -1);
  std::vector<Lattice> lattices;
  for (int i = 0; i < count; ++i) {
    if (group[i] >= 0) continue;
    const GridGeometry& g = starts[i];
    const double pitch = std::min(length(g.colStep), length(g.rowStep));
    LatticeLimits limits;
    limits.minPitch = 0.75 * pitch;
    limits.maxPitch = 1.34 * std::max(length(g.colStep), length(g.rowStep));
    limits.hasPrior = true;
    limits.priorAxis = g.colStep;
    Lattice lattice = findLattice(pic, limits);
    // A plate small in a large frame repeats too little of the whole
    // frame for its lattice to stand out there: it is measured again round
    // the rough grid, which says where the plate lies.
    if (!lattice.found) lattice = latticeRound(pic, limits, g);
    if (!lattice.found)
      return Status::fail("grid " + std::to_string(i) +
                          ": no periodic pattern of wells found near the rough grid");
    const int id = static_cast<int>(lattices.size());
    lattices.push_back(lattice);
    for (int j = i; j < count; ++j) {
      if (group[j] >= 0) continue;
      const GridGeometry& h = starts[j];
      const double lp = std::min(length(lattice.a1), length(lattice.a2));
      const double hp = std::min(length(h.colStep), length(h.rowStep));
      const double turn =
          std::max(std::fabs(dot(lattice.a1, h.colStep)), std::fabs(dot(lattice.a2, h.colStep))) /
          (std::max(length(lattice.a1), length(lattice.a2)) * length(h.colStep));
      if (j == i || (hp > 0.75 * lp && hp < 1.34 * lp && turn > 0.975)) group[j] = id;
    }
  }
  std::vector<GridCoord> grids(count);
  std::vector<GridQuality> quality(count);
  for (std::size_t id = 0; id < lattices.size(); ++id) {
    const Lattice& lattice = lattices[id];
    Evidence ev;
    if (!computeEvidence(pic, lattice.a1, lattice.a2, &ev))
      return Status::fail("no spot contrast on the lattice found");
    std::vector<int> members;
    std::vector<std::vector<Window>> lists;
    for (int i = 0; i < count; ++i) {
      if (group[i] != static_cast<int>(id)) continue;
      const GridGeometry& g = starts[i];
      const double pitch = std::min(length(g.colStep), length(g.rowStep));
      const bool colsAlongA1 = std::fabs(dot(lattice.a1, g.colStep)) * length(lattice.a2) >=
                               std::fabs(dot(lattice.a2, g.colStep)) * length(lattice.a1);
      const Vec2 centre = g.origin + (0.5 * (g.cols - 1)) * g.colStep + (0.5 * (g.rows - 1)) * g.rowStep;
      const double prior[2] = {centre.x, centre.y};
      lists.push_back(rankWindows(ev, PlateFormat{g.rows, g.cols}, pic.width, pic.height, prior, 1.0 * pitch,
                                  colsAlongA1));
      if (lists.back().empty())
        return Status::fail("grid " + std::to_string(i) +
                            ": the format does not fit the lattice near the rough grid");
      members.push_back(i);
    }
    std::vector<Window> chosen = chooseEach(lists);
    if (chosen.size() != members.size()) {
      // The rough grids overlap so much that no disjoint choice exists:
      // each takes its own best window.
      chosen.clear();
      for (const auto& l : lists) chosen.push_back(l.front());
    }
    std::vector<const std::vector<Window>*> listOf;
    std::vector<const GridGeometry*> references;
    for (std::size_t k = 0; k < members.size(); ++k) {
      listOf.push_back(&lists[k]);
      references.push_back(&starts[members[k]]);
    }
    FitResult part;
    finishGrids(pic, lattice, 1.0, ev, listOf, chosen, references, nullptr, &part);
    // Wells seen by their rims: the spot contrast may take the plastic
    // between them for wells, or a stain shifted by parallax for their
    // centres. Where it leaves a grid untrusted, the rims place the
    // grids again near their starts.
    if (!part.allTrusted()) {
      std::vector<GridGeometry> memberStarts;
      for (int i : members) memberStarts.push_back(starts[i]);
      // The first lattice whose rim grids all pass the verdict, else the
      // first's.
      FitResult rims;
      bool have = false;
      for (const Lattice& on : rimLatticesFor(lattice, memberStarts.front())) {
        FitResult again;
        if (!refineOnRimEvidence(pic, on, memberStarts, &again)) continue;
        if (!have || again.allTrusted()) {
          const bool trusted = again.allTrusted();
          rims = std::move(again);
          have = true;
          if (trusted) break;
        }
      }
      if (have && keepRimRefinement(part, rims)) part = std::move(rims);
    }
    if (!part.allTrusted()) {
      std::vector<GridGeometry> memberStarts;
      for (int i : members) memberStarts.push_back(starts[i]);
      FitResult isolated;
      if (refineOnIsolatedSpots(pic, lattice, ev, memberStarts, &isolated)) part = std::move(isolated);
    }
    for (std::size_t k = 0; k < members.size(); ++k) {
      grids[members[k]] = part.grids[k];
      quality[members[k]] = part.quality[k];
    }
  }
  // A refinement takes no hint: where the verdict asks for one, it is the
  // automatic fit that takes it.
  for (GridQuality& q : quality) {
    const std::pair<const char*, const char*> asks[] = {
        {"give the centre of one well (A1) as a hint",
         "fit automatically with the centre of one well (A1) as a hint"},
        {"crop less or give a hint", "crop less or fit automatically with a hint"}};
    for (const auto& a : asks) {
      const std::size_t at = q.verdict.find(a.first);
      if (at != std::string::npos) q.verdict.replace(at, std::strlen(a.first), a.second);
    }
  }
  result->grids = grids;
  result->quality = quality;
  // The wells' rims may settle what the spots left open (see
  // settleOnRings); a move by one well is not made here: the start says
  // where the plate lies to within half a pitch.
  settleOnRings(pic, result);
  result->width = pic.fullWidth;
  result->height = pic.fullHeight;
  // A single grid refined one well off the plate (its rings showing a
  // bare line of its own and a ringed line beyond) is refined again from
  // the grid a well over, where that lies nearer to the start: the start
  // places the plate within half a pitch, so the move can only bring the
  // grid back toward it. Kept where its rims settle it.
  if (count == 1 && !result->quality[0].trusted) {
    const GridGeometry g =
        toReducedPixels(fromRecord(result->grids[0], pic.fullWidth, pic.fullHeight), pic.scale);
    const RingExtent e = ringExtent(pic, g, true);
    if (e.toward >= 0 && !ringsSettle(e)) {
      const Vec2 moves[4] = {-1.0 * g.colStep, g.colStep, -1.0 * g.rowStep, g.rowStep};
      GridGeometry moved = g;
      moved.origin = g.origin + moves[e.toward];
      auto centre = [](const GridGeometry& x) {
        return x.origin + (0.5 * (x.cols - 1)) * x.colStep + (0.5 * (x.rows - 1)) * x.rowStep;
      };
      const Vec2 start = centre(starts[0]);
      if (length(centre(moved) - start) < length(centre(g) - start)) {
        const GridCoord record = toRecord(toFullPixels(moved, pic.scale), pic.fullWidth, pic.fullHeight);
        FitResult again;
        if (refineRobust(image, &record, 1, options, &again) && again.grids.size() == 1) {
          const GridGeometry m =
              toReducedPixels(fromRecord(again.grids[0], pic.fullWidth, pic.fullHeight), pic.scale);
          if (again.quality[0].trusted && sameWells(m, moved)) *result = std::move(again);
        }
      }
    }
  }
  distrustLooseGrids(result);
  distrustSlantedGrids(result);
  distrustStepsOffRepeat(pic, result);
  distrustGridsALineOff(pic, result);
  return Status::ok();
}

namespace {

// printf into the end of a string, whatever the length.
__attribute__((format(printf, 2, 3))) void appendf(std::string* text, const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n > 0) {
    const std::size_t at = text->size();
    text->resize(at + static_cast<std::size_t>(n) + 1);
    std::vsnprintf(&(*text)[at], static_cast<std::size_t>(n) + 1, format, again);
    text->resize(at + static_cast<std::size_t>(n));
  }
  va_end(again);
}

}  // namespace

std::string formatQuality(const FitResult& result, const std::string& image,
                          const std::string& profileStamp) {
  std::string text;
  appendf(&text, "# grid quality: periodicity and explained 0..1, residual in pitches, margin in wells\n");
  if (!profileStamp.empty()) appendf(&text, "# profile\t%s\n", profileStamp.c_str());
  appendf(
      &text,
      "# "
      "grid\trows\tcols\tpitch\tperiodicity\texplained\tpresent\tresidual\tmargin\tphase\ton_grid\thint\ta1\t"
      "trusted\tverdict\n");
  for (std::size_t i = 0; i < result.quality.size(); ++i) {
    const GridQuality& q = result.quality[i];
    char hint[32] = "-";
    if (q.hintOffset >= 0) std::snprintf(hint, sizeof hint, "%.3f", q.hintOffset);
    appendf(&text, "# %zu\t%d\t%d\t%.3f\t%.4f\t%.4f\t%.4f\t%.4f\t%.2f\t%.3f\t%.3f\t%s\t%s\t%s\t%s\n", i,
            q.rows, q.cols, q.pitch, q.periodicity, q.explained, q.presentFraction, q.residual,
            q.placementMargin, q.phaseMargin, q.onGrid, hint, q.a1Corner.c_str(), q.trusted ? "yes" : "no",
            q.verdict.c_str());
  }
  // The per-well lines follow the toolbox's table convention
  // (velmstructs/table_convention.h): the image first, reading order,
  // padded well IDs, y from the top.
  appendf(&text, "image\tgrid\twell\trow\tcolumn\tx\ty\trecord_col\trecord_row\tpresence\toffset\n");
  std::string imageField;
  Measure::appendTableText(&imageField, image, '\t');
  const double h = result.height;
  for (std::size_t i = 0; i < result.grids.size(); ++i) {
    const GridCoord& g = result.grids[i];
    const GridQuality& q = result.quality[i];
    for (int r = g.rows - 1; r >= 0; --r)
      for (int c = 0; c < g.cols; ++c) {
        const int k = r * g.cols + c;
        const PixelPoint centre = wellCentre(g, c, r, result.width, result.height);
        appendf(&text, "%s\t%zu\t%s\t%s\t%d\t%.2f\t%.2f\t%d\t%d\t%.3f\t%.3f\n", imageField.c_str(), i,
                Measure::wellName(g, c, r).c_str(), Measure::rowName(g.rows - 1 - r).c_str(), c + 1, centre.x,
                h - 1 - centre.y, c, r, k < static_cast<int>(q.presence.size()) ? q.presence[k] : 0.0,
                k < static_cast<int>(q.offset.size()) ? q.offset[k] : 0.0);
      }
  }
  return text;
}

std::string profileStamp(const std::string& bytes) {
  unsigned long long hash = 1469598103934665603ull;
  for (unsigned char b : bytes) hash = (hash ^ b) * 1099511628211ull;
  std::string text;
  appendf(&text, "%zu bytes, fnv1a %016llx", bytes.size(), hash);
  return text;
}

Status writeQuality(const char* path, const FitResult& result, const std::string& image,
                    const std::string& profileStamp) {
  Output out;
  Status opened = out.open(path);
  if (!opened) return opened;
  const std::string text = formatQuality(result, image, profileStamp);
  out.write(text.data(), text.size());
  return out.commit();
}

void printSummary(FILE* stream, const FitResult& result) {
  for (std::size_t i = 0; i < result.quality.size(); ++i) {
    const GridQuality& q = result.quality[i];
    const GridCoord& g = result.grids[i];
    std::fprintf(stream,
                 "grid %zu: %dx%d, pitch %.2f px, spot ratio %.2f, periodicity %.3f, explained %.3f, "
                 "present %.3f, residual %.3f pitch, margin %.1f wells, A1 %s: %s%s\n",
                 i, q.rows, q.cols, q.pitch, g.spotRatio, q.periodicity, q.explained, q.presentFraction,
                 q.residual, q.placementMargin, q.a1Corner.c_str(),
                 q.trusted ? "trusted" : "NOT TRUSTED: ", q.trusted ? "" : q.verdict.c_str());
  }
}

}  // namespace Autofit
}  // namespace Velmstructs
