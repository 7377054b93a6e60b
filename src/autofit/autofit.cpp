// The automatic grid finder and the robust refinement: the stages put
// together, the order of the grids, the quality table.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "autofit_internal.h"
#include "velmstructs/output.h"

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

// Refines every chosen window into a grid and measures it.
void finishGrids(const Picture& pic, const Lattice& lattice, const Evidence& ev,
                 const std::vector<const std::vector<Window>*>& ranked, const std::vector<Window>& chosen,
                 const std::vector<const GridGeometry*>& references, FitResult* result) {
  const double explained = explainedShare(ev, chosen);
  const double pitch = std::min(length(ev.a1), length(ev.a2));
  std::vector<GridGeometry> geos;
  std::vector<GridQuality> qualities;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const Window& w = chosen[i];
    const PlateFormat f{w.colsAlongA1 ? w.nb : w.na, w.colsAlongA1 ? w.na : w.nb};
    GridGeometry geo = windowGeometry(ev, w, f, references[i]);
    GridQuality q;
    refineGeometry(pic, &geo, &q);
    q.periodicity = lattice.strength;
    q.explained = explained;
    geos.push_back(geo);
    qualities.push_back(q);
  }
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    std::vector<Window> otherWindows;
    std::vector<GridGeometry> otherGrids;
    for (std::size_t j = 0; j < chosen.size(); ++j)
      if (j != i) {
        otherWindows.push_back(chosen[j]);
        otherGrids.push_back(geos[j]);
      }
    // The lead over placements a few wells away, and over the refined grid
    // shifted by one well, whichever is smaller.
    GridQuality& q = qualities[i];
    q.placementMargin = std::min(placementMargin(*ranked[i], chosen[i], pitch, otherWindows),
                                 shiftMargin(pic, ev, geos[i], otherGrids));
    judge(&q);
    q.pitch *= pic.scale;
    result->grids.push_back(toRecord(toFullPixels(geos[i], pic.scale), pic.fullWidth, pic.fullHeight));
    result->quality.push_back(q);
  }
}

}  // namespace

Status autoFit(const Image& image, const PlateFormat& format, const FitOptions& options, FitResult* result) {
  const ThreadRequest threads(options.threads);
  *result = FitResult();
  Status s = checkPicture(image);
  if (!s) return s;
  if (!(s = checkFormat(format, image))) return s;
  if (options.plates < 1 || options.plates > 64) return Status::fail("the number of plates must be 1 to 64");
  // A plate fills a fair part of its picture: its longer side spans at
  // least a third of the picture's shorter side.
  const int longest = std::max(format.rows, format.cols);
  const double finest =
      0.35 * std::min(image.width, image.height) / longest / std::sqrt(static_cast<double>(options.plates));
  Picture pic;
  buildPicture(image, &pic, reductionFor(image.width, image.height, finest));
  LatticeLimits limits;
  limits.maxPitch = length(Vec2{static_cast<double>(pic.width), static_cast<double>(pic.height)}) /
                    std::max(1, longest - 1);
  limits.minPitch = std::max(5.0, finest / pic.scale);
  const Lattice lattice = findLattice(pic, limits);
  if (!lattice.found) return Status::fail("no periodic pattern of wells found");
  Evidence ev;
  if (!computeEvidence(pic, lattice.a1, lattice.a2, &ev))
    return Status::fail("no spot contrast on the lattice found");
  const std::vector<Window> ranked = rankWindows(ev, format, pic.width, pic.height, nullptr, 0, true);
  const std::vector<Window> chosen = chooseWindows(ranked, options.plates);
  if (static_cast<int>(chosen.size()) < options.plates)
    return Status::fail(options.plates == 1 ? "the format does not fit the lattice found on the picture"
                                            : "fewer grids of the format fit the lattice than asked for");
  std::vector<const std::vector<Window>*> lists(chosen.size(), &ranked);
  std::vector<const GridGeometry*> references(chosen.size(), nullptr);
  finishGrids(pic, lattice, ev, lists, chosen, references, result);
  sortReadingOrder(result, pic.fullWidth, pic.fullHeight);
  result->width = pic.fullWidth;
  result->height = pic.fullHeight;
  return Status::ok();
}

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
    const Lattice lattice = findLattice(pic, limits);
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
      lists.push_back(rankWindows(ev, PlateFormat{g.rows, g.cols}, pic.width, pic.height, prior, 2.0 * pitch,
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
    finishGrids(pic, lattice, ev, listOf, chosen, references, &part);
    for (std::size_t k = 0; k < members.size(); ++k) {
      grids[members[k]] = part.grids[k];
      quality[members[k]] = part.quality[k];
    }
  }
  result->grids = grids;
  result->quality = quality;
  result->width = pic.fullWidth;
  result->height = pic.fullHeight;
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

std::string rowLabel(int rows, int r) {
  const int fromTop = rows - 1 - r;  // the library's row index rows - 1 is 'A'
  std::string label;
  if (fromTop >= 26) label += static_cast<char>('A' + fromTop / 26 - 1);
  label += static_cast<char>('A' + fromTop % 26);
  return label;
}

}  // namespace

std::string formatQuality(const FitResult& result) {
  std::string text;
  appendf(&text, "# grid quality: periodicity and explained 0..1, residual in pitches, margin in wells\n");
  appendf(&text,
          "# grid\trows\tcols\tpitch\tperiodicity\texplained\tpresent\tresidual\tmargin\ttrusted\tverdict\n");
  for (std::size_t i = 0; i < result.quality.size(); ++i) {
    const GridQuality& q = result.quality[i];
    appendf(&text, "# %zu\t%d\t%d\t%.3f\t%.4f\t%.4f\t%.4f\t%.4f\t%.2f\t%s\t%s\n", i, q.rows, q.cols, q.pitch,
            q.periodicity, q.explained, q.presentFraction, q.residual, q.placementMargin,
            q.trusted ? "yes" : "no", q.verdict.c_str());
  }
  appendf(&text, "grid\twell\tcol\trow\tx\ty\ty_top\tpresence\toffset\n");
  const double h = result.height;
  for (std::size_t i = 0; i < result.grids.size(); ++i) {
    const GridCoord& g = result.grids[i];
    const GridQuality& q = result.quality[i];
    // Positions in pixels, y in file row order like the profile.
    for (int r = g.rows - 1; r >= 0; --r)
      for (int c = 0; c < g.cols; ++c) {
        const int k = r * g.cols + c;
        const PixelPoint centre = wellCentre(g, c, r, result.width, result.height);
        const double x = centre.x, y = centre.y;
        appendf(&text, "%zu\t%s%d\t%d\t%d\t%.2f\t%.2f\t%.2f\t%.3f\t%.3f\n", i, rowLabel(g.rows, r).c_str(),
                c + 1, c, r, x, y, h - 1 - y, k < static_cast<int>(q.presence.size()) ? q.presence[k] : 0.0,
                k < static_cast<int>(q.offset.size()) ? q.offset[k] : 0.0);
      }
  }
  return text;
}

Status writeQuality(const char* path, const FitResult& result) {
  Output out;
  Status opened = out.open(path);
  if (!opened) return opened;
  const std::string text = formatQuality(result);
  out.write(text.data(), text.size());
  return out.commit();
}

void printSummary(FILE* stream, const FitResult& result) {
  for (std::size_t i = 0; i < result.quality.size(); ++i) {
    const GridQuality& q = result.quality[i];
    const GridCoord& g = result.grids[i];
    std::fprintf(stream,
                 "grid %zu: %dx%d, pitch %.2f px, spot ratio %.2f, periodicity %.3f, explained %.3f, "
                 "present %.3f, residual %.3f pitch, margin %.1f wells: %s%s\n",
                 i, q.rows, q.cols, q.pitch, g.spotRatio, q.periodicity, q.explained, q.presentFraction,
                 q.residual, q.placementMargin,
                 q.trusted ? "trusted" : "NOT TRUSTED: ", q.trusted ? "" : q.verdict.c_str());
  }
}

}  // namespace Autofit
}  // namespace Velmstructs
