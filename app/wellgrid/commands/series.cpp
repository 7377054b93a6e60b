// wellgrid series: the frames of one plate imaged again and again, one grid
// carried across them, every well read on every frame, a growth curve per
// well, and the tables, QC page and run record of the series.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>

#include "batch/digest.h"
#include "batch/embedded_picture.h"
#include "batch/plate_job.h"
#include "batch/plate_list.h"
#include "batch/qc_pages.h"
#include "commands.h"
#include "picture_io.h"
#include "toolbox.h"
#include "velmstructs/autofit.h"
#include "velmstructs/measure.h"
#include "velmstructs/output.h"
#include "velmstructs/series.h"
#include "velmstructs/threads.h"

#ifndef WELLGRID_VERSION
// Follows one plate through a series of pictures and turns them into a growth curve per well, with
// tables, a web page and a run record. listFrames orders the frames by time, a grid is fitted or
// taken from a profile on the best frame, and runSeries carries it to the others, calling back to
// load each frame and to measure it. The results are then indexed by record row and column, while
// the tables and the page walk the wells in plate reading order. All output is built in memory and
// committed as one set, so a failure before that leaves no partial result.
#define WELLGRID_VERSION "unknown"
#endif
#ifndef WELLGRID_BUILD
#define WELLGRID_BUILD "unknown"
#endif

namespace wellgrid {
namespace {

namespace fs = std::filesystem;
namespace Series = Velmstructs::Series;
using Velmstructs::GridCoord;
using Velmstructs::Image;
using Velmstructs::Status;
namespace Measure = Velmstructs::Measure;

// Holds the options as the user gave them. runSeriesCommand works on a copy where it has to fill
// one in, so that the run record can still show the original.
struct SeriesArgs {
  std::string input, output, format, profile, best;
  // A series follows a single grid, so the default is the first one and not a value that stands
  // for all of them.
  int grid = 0;
  double interval = 1;
  Series::SeriesOptions options;
};

const char kDetails[] = R"(Follows one plate through a time series of pictures. INPUT is a folder
(every .bmp .png .jpg .jpeg .tif .tiff file in it, ordered by file name,
the frames --interval hours apart) or a manifest CSV with a header row and
the columns image (required, relative to the manifest's folder) and time
(hours as a number, or a UTC time stamp YYYY-MM-DDTHH:MM[:SS][Z], turned
into hours since the first frame); the frames are ordered by time. The
manifest's other batch columns (format, plate_id, ...) are accepted;
a1 and a1_corner are not used.

The grid is found on the best frame (--best: an index in time order from 0,
or the image as named; default the last frame, where colonies are largest)
by the automatic fit of --format, or taken from --profile (grid -g). It is
then carried to every other frame, one neighbouring frame at a time, from
the best frame outwards: first the motion of the picture (patches of the
earlier frame found again within --max-step pitch, a robust fit of shift,
turn and scale), then a robust refinement on the new frame's spots. The
search never reaches half a pitch, so the grid cannot jump by a well. A
frame whose step exceeds --max-step, --max-turn or --max-scale, or where
neither the picture nor the spots give a sure answer, is untracked: its
wells are not read, and the next frame is carried from the last tracked
one.

Per well and tracked frame: size, the growth curve's measure (colony-
equivalent pixels: each pixel of the well's disc, 0.45 pitch, counts by its
colour distance from the local background against a full colony's contrast
on the best frame, capped at 1, so that a small colony on an early frame is
measured against the same edge as a grown one), and the values of
`wellgrid measure` on the tracked grid (presence, segmented area,
circularity, intensity above the background, colour, background colour,
flags; colony polarity decided on the best frame). Per well: a growth
curve on size. Method: the steepest least-squares line through --window
consecutive points of ln(size) gives the maximal rate (per hour) and,
where it meets the median of the first three ln(size), the lag (hours);
the yield is the median of the last three sizes. Sizes below --min-size
count as --min-size on the log scale. Flags: "empty" (final size below
--min-size), "no growth" (less than one doubling from the first to the
last frames), "too few points" (fewer tracked frames than the window).

Writes into OUTDIR (created if needed; every file whole, all or none):
  wells.csv    the long table: one row per well and frame: frame, image,
               time_h, well, row, column, tracked (1/0), x, y_top (pixels,
               y from the top), size, then measure's presence, present,
               area, circularity, integrated_intensity, mean_intensity,
               mean_r, mean_g, mean_b, lab_l, lab_a, lab_b, background_r,
               background_g, background_b, flags; empty values on
               untracked frames
  summary.csv  one row per well: well, row, column, flag, grows, lag_h,
               max_rate_per_h, doubling_time_h, max_rate_time_h,
               initial_size, yield_size, doublings, points
  frames.csv   one row per frame: frame, image, time_h, tracked, method
               (best frame, picture+spots, spots, picture), shift_x,
               shift_y_top (pixels, from the frame it was carried from),
               turn_deg (clockwise as seen), scale, patches, spots,
               residual_pitch, note
  profile.grd  the grid on the best frame
  series.html  the QC page: the curves laid out as the plate (small
               multiples, ln(size) against time, flags in colour), the
               tracked grid drawn on the first, middle and last frames, the
               best one and the first two untracked ones (in red: the grid
               carried from the last tracked frame), the frame table
  run.json     version, build, command line, every effective option, per
               frame the picture's SHA-256, time and tracking, the outputs
               with their SHA-256, the totals, the start time and seconds
Rows come in reading order (A01, A02, ..., B01, ...), row A at the top as
seen, as in every table of the toolbox.

Exit status: 0; 3 when the best frame's automatic fit is not to be trusted
or a frame is untracked (everything is written, the tables say which);
1 when a frame cannot be read, frames differ in size or an output cannot
be written (nothing is written then).

Batch and cluster: a series is one job. Give each series its own folder or
manifest and OUTDIR (`wellgrid series plate07/ --format 32x48 -o
out/plate07 --threads 2`), one per array task or several side by side, each
with --threads (or WELLGRID_THREADS) set to the processors it was given.
Jobs share nothing, the results do not depend on the threads, and each
run.json records its job. workflow/Series.smk runs a list of series this
way, one Snakemake job each, locally or on a cluster.)";

// Hours from a number or a UTC time stamp; false when it is neither.
bool parseTime(const std::string& text, double* hours, bool* stamp) {
  const char* s = text.c_str();
  char* end = nullptr;
  const double v = std::strtod(s, &end);
  // The number has to use up the whole text, so "12h" is not taken as 12. Empty text leaves end at
  // the start, and "inf" or "nan" fails the finite test; both then fail as a time stamp too.
  if (end != s && *end == '\0' && std::isfinite(v)) {
    *hours = v;
    *stamp = false;
    return true;
  }
  // Zeroed because the scan does not fill all fields of the structure, and mistaken values in the
  // rest would reach timegm.
  std::tm tm{};
  int sec = 0, used = 0;
  // %n stores how many characters were used and is not counted in the result, so a full match
  // returns 5. A stamp with two-digit month, day, hour and minute uses 16 characters, and reading
  // goes on from there.
  if (std::sscanf(s, "%4d-%2d-%2dT%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &used) != 5)
    return false;
  const char* rest = s + used;
  // Seconds are optional, but a colon without a number after it is an error. For ":15" the scan
  // sets more to 3 and moves past it.
  if (*rest == ':') {
    int more = 0;
    if (std::sscanf(rest, ":%2d%n", &sec, &more) != 1) return false;
    rest += more;
  }
  if (*rest == 'Z') ++rest;
  // Whatever is left after the optional Z, such as an offset from UTC, makes the text invalid
  // instead of being ignored.
  if (*rest != '\0') return false;
  // The C time structure counts years from 1900 and months from 0. timegm reads it as UTC, so the
  // machine's time zone has no effect. The hours count from the system's epoch; listFrames later
  // makes them relative to the first frame.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_sec = sec;
  *hours = static_cast<double>(timegm(&tm)) / 3600.0;
  *stamp = true;
  return true;
}

std::string num(double v, int digits) {
  // A value that is not finite becomes an empty field. The tables count on this: callers pass NaN
  // on purpose where a value does not apply.
  if (!std::isfinite(v)) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", digits, v);
  return text;
}

struct Frame {
  batch::PlateSpec entry;  // the frame as the folder or manifest lists it
  // Hours. With time stamps it holds hours since the epoch until listFrames has subtracted the
  // first frame's time.
  double time = 0;
};

std::vector<Frame> listFrames(const SeriesArgs& a) {
  std::error_code ec;
  // Caught here because a picture would otherwise be read as a manifest. The error code form keeps
  // a path that cannot be examined from throwing; listPlates then reports it.
  if (fs::is_regular_file(a.input, ec) && formatOfName(a.input) != PictureFormat::kUnknown)
    fail(a.input, "one picture, not a folder of frames or a manifest");
  std::vector<batch::PlateSpec> entries;
  const Status s = batch::listPlates(a.input, a.format, &entries);
  if (!s) fail(a.input, s.reason());
  if (entries.empty()) fail(a.input, "no pictures found");
  int timed = 0;
  for (const batch::PlateSpec& p : entries) timed += p.time.empty() ? 0 : 1;
  // Either all frames carry a time or none does. A mixture could not be put in order, since a
  // missing time has no place among the given ones.
  if (timed != 0 && timed != static_cast<int>(entries.size()))
    fail(a.input, "some frames have a time and some do not");
  std::vector<Frame> frames(entries.size());
  int stamps = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    frames[i].entry = entries[i];
    if (timed == 0) {
      // Without times, the order of the listing is the order in time: at an interval of 0.5 hours,
      // the fourth frame (index 3) is at 1.5.
      frames[i].time = i * a.interval;
      continue;
    }
    bool stamp = false;
    if (!parseTime(entries[i].time, &frames[i].time, &stamp))
      fail(a.input, "frame " + entries[i].image + ": time '" + entries[i].time +
                        "' is neither hours nor a time stamp");
    stamps += stamp ? 1 : 0;
  }
  // Plain numbers are hours on the user's own scale and stamps are hours since the epoch, so the
  // two cannot be compared.
  if (stamps != 0 && stamps != static_cast<int>(frames.size()))
    fail(a.input, "times mix numbers and time stamps");
  std::stable_sort(frames.begin(), frames.end(),
                   [](const Frame& x, const Frame& y) { return x.time < y.time; });
  // After the sort a neighbour can no longer be earlier, so a failed test means equal times. Two
  // frames at one time would give a well two sizes at the same point of its curve.
  for (std::size_t i = 1; i < frames.size(); ++i)
    if (!(frames[i].time > frames[i - 1].time))
      fail(a.input,
           "frames " + frames[i - 1].entry.image + " and " + frames[i].entry.image + " have the same time");
  if (stamps) {
    // Taken as a copy before the loop, because the first pass sets frames[0].time to 0 and the
    // later frames would then be shifted by nothing. Times given as numbers are left as they are
    // and need not start at 0.
    const double t0 = frames[0].time;
    for (Frame& f : frames) f.time -= t0;
  }
  return frames;
}

int bestIndex(const SeriesArgs& a, const std::vector<Frame>& frames) {
  if (a.best.empty()) return static_cast<int>(frames.size()) - 1;
  // Names are tried before numbers, so an image listed as "3" is preferred to index 3. Either the
  // listed name or its last path component will do, and the first match in time order is taken.
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (frames[i].entry.image == a.best || fs::path(frames[i].entry.image).filename().string() == a.best)
      return static_cast<int>(i);
  char* end = nullptr;
  const long v = std::strtol(a.best.c_str(), &end, 10);
  // The whole text must be a number, so "3x" is refused. A number too large for long is clamped by
  // strtol and then fails the range test.
  if (end != a.best.c_str() && *end == '\0' && v >= 0 && v < static_cast<long>(frames.size()))
    return static_cast<int>(v);
  usage("--best: '" + a.best + "' names no frame (an index from 0 to " + std::to_string(frames.size() - 1) +
        " or an image)");
}

std::string csvField(const std::string& s) {
  // Fields are quoted only when they need it. Inside quotes a quote mark is doubled: a"b,c becomes
  // "a""b,c".
  if (s.find_first_of(",\"\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// Rows in reading order: plate row A first, then by column.
struct WellOrder {
  // These two look up results, which are stored by r * cols + c; the 1-based pair below is for
  // printing. Mixing them up would turn the plate upside down.
  int r, c;  // record indices
  std::string id;
  int row, col;  // 1-based plate row (A = 1) and column
};
std::vector<WellOrder> readingOrder(const GridCoord& grid) {
  std::vector<WellOrder> order;
  for (int fromA = 0; fromA < grid.rows; ++fromA)
    for (int c = 0; c < grid.cols; ++c) {
      // Row A is the last record row. With 8 rows and 12 columns the first entry has r = 7, c = 0
      // and is printed as row 1, column 1.
      const int r = grid.rows - 1 - fromA;
      order.push_back({r, c, wellId(grid, r, c), fromA + 1, c + 1});
    }
  return order;
}

// The measurement of every well of every tracked frame, by record index.
struct FrameMeasures {
  std::vector<Measure::PlateMeasurement> frames;
  // Needed because the measurement lists wells in its own order, while the tables start from
  // record indices.
  std::vector<std::vector<int>> index;  // per frame: record index r * cols + c -> row of frames[i].wells
};

std::string wellsTable(const std::vector<Frame>& frames, const Series::SeriesResult& res,
                       const std::vector<WellOrder>& order, int height, const FrameMeasures& measures) {
  // Expects each tracked frame to have readings and measurements for all its wells.
  // runSeriesCommand checks the measurements before it calls this, so no test is made here.
  std::ostringstream out;
  out << "frame,image,time_h,well,row,column,tracked,x,y_top,size,presence,present,area,circularity,"
         "integrated_intensity,mean_intensity,mean_r,mean_g,mean_b,lab_l,lab_a,lab_b,background_r,"
         "background_g,background_b,flags\n";
  // Wells are the outer loop, so the rows of one well follow one another in time and a curve can
  // be read off without sorting.
  for (const WellOrder& w : order)
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const bool tracked = res.tracks[i].tracked;
      out << i << ',' << csvField(frames[i].entry.image) << ',' << num(frames[i].time, 4) << ',' << w.id
          << ',' << w.row << ',' << w.col << ',' << (tracked ? 1 : 0);
      if (!tracked) {
        // One separator for each of the 19 columns from x to flags, which leaves them empty and
        // keeps the row at 26 fields. If a column is added to the header after tracked, this
        // number has to grow with it.
        out << std::string(19, ',') << '\n';
        continue;
      }
      // With 12 columns, r = 7 and c = 0 give 84. res.wells is stored in this order directly; the
      // measurements go through the index.
      const std::size_t k = static_cast<std::size_t>(w.r) * res.tracks[i].grid.cols + w.c;
      const Series::WellReading& m = res.wells[i][k];
      const Measure::WellMeasurement& q = measures.frames[i].wells[measures.index[i][k]];
      // Two different sizes are written: m.area fills the size column, the measure behind the
      // growth curve, and q.area fills the area column, the segmented one. y is turned to count
      // from the top: at height 1000, 10 becomes 989.
      out << ',' << num(m.x, 2) << ',' << num(height - 1 - m.y, 2) << ',' << num(m.area, 2) << ','
          << num(q.presence, 4) << ',' << (q.present ? 1 : 0) << ',' << num(q.area, 0) << ','
          << num(q.circularity, 4) << ',' << num(q.integratedIntensity, 1) << ',' << num(q.meanIntensity, 3)
          << ',' << num(q.meanR, 2) << ',' << num(q.meanG, 2) << ',' << num(q.meanB, 2) << ','
          << num(q.labL, 2) << ',' << num(q.labA, 2) << ',' << num(q.labB, 2) << ',' << num(q.backgroundR, 1)
          << ',' << num(q.backgroundG, 1) << ',' << num(q.backgroundB, 1) << ',' << csvField(q.flags) << '\n';
    }
  return out.str();
}

std::string summaryTable(const Series::SeriesResult& res, const std::vector<WellOrder>& order, int cols) {
  std::ostringstream out;
  out << "well,row,column,flag,grows,lag_h,max_rate_per_h,doubling_time_h,max_rate_time_h,initial_size,"
         "yield_size,doublings,points\n";
  for (const WellOrder& w : order) {
    // cols must be the column count of the tracked grid, since a wrong one would still give an
    // entry, but that of another well.
    const Series::GrowthCurve& g = res.curves[static_cast<std::size_t>(w.r) * cols + w.c];
    out << w.id << ',' << w.row << ',' << w.col << ',' << g.flag << ',' << (g.grows ? 1 : 0) << ','
        << num(g.lag, 3) << ',' << num(g.maxRate, 4) << ',' << num(g.doublingTime, 3) << ','
        << num(g.maxRateTime, 3) << ',' << num(g.initialSize, 2) << ',' << num(g.finalSize, 2) << ','
        << num(g.doublings, 3) << ',' << g.points << '\n';
  }
  return out.str();
}

std::string framesTable(const std::vector<Frame>& frames, const Series::SeriesResult& res) {
  std::ostringstream out;
  out << "frame,image,time_h,tracked,method,shift_x,shift_y_top,turn_deg,scale,patches,spots,residual_pitch,"
         "note\n";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Series::FrameTrack& t = res.tracks[i];
    // The picture's rows are in file order, bottom row first: a step up the
    // file is a step up as seen, and a counter-clockwise turn in file
    // coordinates is counter-clockwise as seen. The table gives y from the
    // top and turns clockwise as seen, as a picture viewer counts them.
    const double nan = std::nan("");
    // The best frame was not carried from anywhere and an untracked one has no accepted step, so
    // both get NaN, which num writes as empty. A shift of 0 in the table therefore means a
    // measured step of 0.
    const bool moved = t.tracked && t.method != "best frame";
    out << i << ',' << csvField(frames[i].entry.image) << ',' << num(frames[i].time, 4) << ','
        << (t.tracked ? 1 : 0) << ',' << t.method << ',' << num(moved ? t.shiftX : nan, 3) << ','
        << num(moved ? -t.shiftY : nan, 3) << ',' << num(moved ? -t.turn : nan, 4) << ','
        << num(moved ? t.scale : nan, 5) << ',' << t.patches << ',' << t.spots << ',' << num(t.residual, 4)
        << ',' << csvField(t.note) << '\n';
  }
  return out.str();
}

std::string escape(const std::string& s) {
  std::string out;
  // Going character by character, an ampersand written as part of a replacement is not replaced
  // again. Quotes are covered too, so the result can also stand inside an attribute.
  for (char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// The tracked grid ringed on a frame, shrunk for the page.
std::string framePicture(const Frame& frame, const Series::FrameTrack& track, int index) {
  Image image;
  // The frame is read from disk again, since the results hold grids and readings but no pictures.
  // This keeps the memory needed for the page to one full picture at a time.
  loadPicture(frame.entry.imagePath, image);
  Image small;
  batch::shrinkPicture(image, 480, &small);
  // The number of original pixels per pixel of the small picture along each side. Wells are placed
  // with the full picture's size and scaled afterwards, so the grid needs no second version.
  const double f = batch::shrinkFactor(image.width, image.height, 480);
  const GridCoord& g = track.grid;
  const double pitch =
      std::min(columnPitch(g, image.width, image.height), rowPitch(g, image.width, image.height));
  // Green for a tracked frame, red for an untracked one, whose grid is merely where the last
  // tracked frame left it.
  const batch::Rgb colour = track.tracked ? batch::Rgb{40, 200, 90} : batch::Rgb{230, 60, 40};
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) {
      // With f = 4, an original x of 10 lands on (10 + 0.5) / 4 - 0.5 = 2.125. The ring's radius
      // of 0.4 pitch leaves a gap between neighbouring rings.
      const Point p = wellCentre(g, c, r, image.width, image.height);
      // Pixel centres of a block of f x f lie at (x + 0.5) / f - 0.5.
      batch::drawRing(small, (p.x + 0.5) / f - 0.5, (p.y + 0.5) / f - 0.5, 0.4 * pitch / f, 1.0, colour);
    }
  std::ostringstream out;
  // The picture goes into the page as a data URI, so the page needs no image files beside it.
  out << "<figure><img alt=\"frame " << index << "\" width=\"" << small.width << "\" height=\""
      << small.height << "\" src=\"" << batch::pngDataUri(batch::pngBytes(small)) << "\"><figcaption>frame "
      << index << " (" << escape(frame.entry.image) << ", " << num(frame.time, 2)
      << " h): " << (track.tracked ? escape(track.method) : "untracked: " + escape(track.note))
      << "</figcaption></figure>\n";
  return out.str();
}

std::string seriesHtml(const std::vector<Frame>& frames, const Series::SeriesResult& res,
                       const std::vector<WellOrder>& order, const GridCoord& grid, const std::string& verdict,
                       const Series::GrowthOptions& growth) {
  std::ostringstream out;
  // A well that neither grows nor carries one of these two flags is counted in none of the three,
  // so their sum can be less than the number of wells.
  int growing = 0, still = 0, empty = 0;
  for (const Series::GrowthCurve& g : res.curves) {
    growing += g.grows ? 1 : 0;
    still += g.flag == "no growth" ? 1 : 0;
    empty += g.flag == "empty" ? 1 : 0;
  }
  out << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>wellgrid series</title>\n"
         "<style>body{font-family:sans-serif;margin:1em;color:#222}table{border-collapse:collapse;font-size:"
         "12px}"
         "td,th{border:1px solid #ccc;padding:2px "
         "5px}tr.untracked{background:#fdd}figure{display:inline-block;"
         "margin:4px}figcaption{font-size:12px}svg text{font-size:9px;fill:#555}.key span{padding:0 "
         "6px}</style>"
         "</head><body>\n";
  out << "<h1>Series of " << frames.size() << " frames, " << grid.rows << "x" << grid.cols << "</h1>\n";
  out << "<p id=\"verdict\">Best frame " << res.bestFrame << " (" << escape(frames[res.bestFrame].entry.image)
      << "): grid " << escape(verdict) << ". Frames tracked: " << (res.frames - res.untracked()) << " of "
      << res.frames << ". Wells growing: " << growing << ", no growth: " << still << ", empty: " << empty
      << ".</p>\n<p>" << escape(Series::growthMethod()) << ".</p>\n";

  // Small multiples: ln(size) against time, one cell per well, as the plate.
  const int cols = grid.cols, rows = grid.rows;
  // Cells shrink as columns are added, within limits: 12 columns would allow 91 pixels and get 60,
  // 24 get about 46, and 96 would get 11 but are held at 18, which makes the drawing wider.
  const double cw = std::max(18.0, std::min(60.0, 1100.0 / cols)), ch = 0.7 * cw, left = 22, top = 14;
  // With a single frame the time span would be 0, and the positions below are divided by it; one
  // hour is used instead.
  const double t0 = frames.front().time, t1 = frames.back().time > t0 ? frames.back().time : t0 + 1;
  // Starts one doubling above the floor, so that the height of the scale is positive even when
  // every well is empty. It also keeps small changes near the floor from filling the whole cell.
  double ymax = std::log(growth.minSize * 2);
  for (const auto& frame : res.wells)
    for (const Series::WellReading& w : frame)
      if (std::isfinite(w.area)) ymax = std::max(ymax, std::log(std::max(w.area, growth.minSize)));
  const double ymin = std::log(growth.minSize);
  out << "<h2>Growth curves, ln(size) against time, laid out as the plate</h2>\n<p class=\"key\">"
         "<span style=\"color:#1a7f5a\">growing</span><span style=\"color:#c0392b\">no growth</span>"
         "<span style=\"color:#aaa\">empty</span><span style=\"color:#e67e22\">too few points</span></p>\n";
  out << "<svg id=\"curves\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" << num(left + cols * cw + 2, 0)
      << "\" height=\"" << num(top + rows * ch + 2, 0) << "\">\n";
  // Beyond 24 columns the cells get too narrow for all numbers, so just every fourth is written:
  // 1, 5, 9 and so on.
  for (int c = 0; c < cols; ++c)
    if (cols <= 24 || c % 4 == 0)
      out << "<text x=\"" << num(left + (c + 0.5) * cw, 1) << "\" y=\"10\" text-anchor=\"middle\">" << c + 1
          << "</text>";
  for (int fromA = 0; fromA < rows; ++fromA)
    out << "<text x=\"2\" y=\"" << num(top + (fromA + 0.65) * ch, 1) << "\">" << plateRowLetters(fromA)
        << "</text>";
  out << '\n';
  for (const WellOrder& w : order) {
    const std::size_t k = static_cast<std::size_t>(w.r) * cols + w.c;
    // A growing well is coloured by grows and not by its flag; the last colour takes whatever flag
    // the tests before it did not name.
    const Series::GrowthCurve& g = res.curves[k];
    const char* colour = g.grows                 ? "#1a7f5a"
                         : g.flag == "no growth" ? "#c0392b"
                         : g.flag == "empty"     ? "#aaa"
                                                 : "#e67e22";
    const double x0 = left + (w.col - 1) * cw, y0 = top + (w.row - 1) * ch;
    out << "<g class=\"well\" data-well=\"" << w.id << "\" data-flag=\"" << g.flag << "\"><title>" << w.id
        << ": "
        << (g.grows ? "lag " + num(g.lag, 2) + " h, rate " + num(g.maxRate, 3) + " /h, yield " +
                          num(g.finalSize, 0)
                    : g.flag)
        << "</title><rect x=\"" << num(x0, 1) << "\" y=\"" << num(y0, 1) << "\" width=\"" << num(cw, 1)
        << "\" height=\"" << num(ch, 1)
        << "\" fill=\"#fafafa\" stroke=\"#ddd\"/><polyline fill=\"none\" stroke=\"" << colour
        << "\" stroke-width=\"1\" points=\"";
    for (std::size_t i = 0; i < frames.size(); ++i) {
      // Frames without a reading are left out, and the line then joins the tracked frames on
      // either side. Gaps in the tracking show in the frame table, not in the curve.
      if (res.wells[i].empty() || !std::isfinite(res.wells[i][k].area)) continue;
      const double y = std::log(std::max(res.wells[i][k].area, growth.minSize));
      // Positions are kept one pixel inside the cell's border. SVG counts y downwards, so the
      // value is subtracted from the bottom: ymin lies at the cell's foot and ymax at its top.
      // Sizes below the floor are raised to it first, as in the scale above.
      out << num(x0 + 1 + (cw - 2) * (frames[i].time - t0) / (t1 - t0), 1) << ','
          << num(y0 + ch - 1 - (ch - 2) * (y - ymin) / (ymax - ymin), 1) << ' ';
    }
    out << "\"/></g>\n";
  }
  out << "</svg>\n";

  // The grid as tracked on a few frames.
  // The first, middle, best and last frames, and the first two untracked
  // ones (ringed in red where the grid was carried from), so that a reader
  // sees what the tracking could not follow.
  std::vector<int> shown = {0, static_cast<int>(frames.size()) / 2, res.bestFrame,
                            static_cast<int>(frames.size()) - 1};
  // Stops after two, so a series that lost its track early does not fill the page with pictures.
  for (int i = 0, added = 0; i < res.frames && added < 2; ++i)
    if (!res.tracks[i].tracked) {
      shown.push_back(i);
      ++added;
    }
  // unique removes equal neighbours only, hence the sort first. A series of one frame starts with
  // index 0 four times and ends with it once.
  std::sort(shown.begin(), shown.end());
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  out << "<h2>The grid on a few frames</h2>\n<div id=\"frames\">\n";
  for (int i : shown) out << framePicture(frames[i], res.tracks[i], i);
  out << "</div>\n<h2>Frames</h2>\n<table id=\"frame-table\"><tr><th>frame</th><th>image</th><th>time "
         "(h)</th>"
         "<th>tracked</th><th>method</th><th>step (px)</th><th>turn "
         "(&deg;)</th><th>spots</th><th>note</th></tr>\n";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Series::FrameTrack& t = res.tracks[i];
    out << "<tr" << (t.tracked ? "" : " class=\"untracked\"") << "><td>" << i << "</td><td>"
        << escape(frames[i].entry.image) << "</td><td>" << num(frames[i].time, 2) << "</td><td>"
        << (t.tracked ? "yes" : "no") << "</td><td>" << escape(t.method) << "</td><td>"
        << num(t.tracked ? std::hypot(t.shiftX, t.shiftY) : std::nan(""), 2) << "</td><td>"
        << num(t.tracked ? -t.turn : std::nan(""), 3) << "</td><td>" << t.spots << "</td><td>"
        << escape(t.note) << "</td></tr>\n";
  }
  out << "</table>\n</body></html>\n";
  return out.str();
}

void runSeriesCommand(const SeriesArgs& a) {
  // The steady clock measures the duration, as it is not moved when the system time is set; the
  // time of day is taken separately for the record.
  const auto clock0 = std::chrono::steady_clock::now();
  const std::string started = batch::utcNow();
  // One of the two has to give the plate's rows and columns. With both, they must agree, which is
  // tested once the profile has loaded.
  if (a.format.empty() && a.profile.empty()) usage("give --format, or a --profile to start from");
  Velmstructs::Autofit::PlateFormat format;
  if (!a.format.empty() && !Velmstructs::Autofit::parseFormat(a.format, &format))
    usage("--format: '" + a.format + "' is not ROWSxCOLS");
  // Written as a negation so that NaN is refused as well. An interval of 0 would give all frames
  // of a folder the same time.
  if (!(a.interval > 0) || !std::isfinite(a.interval)) usage("--interval must be a positive number of hours");
  // A profile's grid gives the format where none is named.
  Velmstructs::GridProfile profile;
  // The format taken from the profile goes into this copy and from there to listFrames. The
  // original stays untouched, so run.json shows an empty format when none was given.
  SeriesArgs args = a;
  if (!a.profile.empty()) {
    loadProfile(a.profile, profile);
    if (a.grid < 0 || a.grid >= profile.size)
      usage("-g: the profile holds " + std::to_string(profile.size) + " grids");
    const GridCoord& g = profile.grids[a.grid];
    if (!a.format.empty() && (g.rows != format.rows || g.cols != format.cols))
      fail(a.profile, "the grid is " + std::to_string(g.rows) + "x" + std::to_string(g.cols) +
                          ", not the format " + a.format);
    if (a.format.empty()) args.format = std::to_string(g.rows) + "x" + std::to_string(g.cols);
  }
  const std::vector<Frame> frames = listFrames(args);
  // Must follow listFrames, because an index given with --best counts in time order.
  const int best = bestIndex(a, frames);
  for (const Frame& f : frames) Velmstructs::noteInput(f.entry.imagePath);
  if (!a.profile.empty()) Velmstructs::noteInput(a.profile);

  // The grid on the best frame.
  Image bestImage;
  loadPicture(frames[best].entry.imagePath, bestImage);
  GridCoord grid{};
  // Warnings wait until the outputs are written, so that a run that fails
  // says one thing.
  std::vector<std::string> warnings;
  std::string verdict = "from the profile";
  bool trusted = true;
  nlohmann::ordered_json fitJson;
  // The profiles in and out count in the best frame's file rows (toolbox.h).
  const bool turned = storedTopRowFirst(frames[best].entry.imagePath);
  if (!a.profile.empty()) {
    grid = profile.grids[a.grid];
    // The profile counts rows as the file stores them, while the loaded picture has the bottom row
    // first. A grid for a file stored top row first is turned here and turned back when
    // profile.grd is written.
    if (turned) turnRows(grid, bestImage.height);
    // After the turn, since the test compares the grid with the picture as it is held in memory.
    requireWalkableGrid(grid, a.grid, bestImage, a.profile);
    fitJson["source"] = "profile";
  } else {
    Velmstructs::Autofit::FitResult fit;
    const Status s =
        Velmstructs::Autofit::autoFit(bestImage, format, Velmstructs::Autofit::FitOptions(), &fit);
    if (!s) fail(frames[best].entry.image, s.reason());
    grid = fit.grids[0];
    const Velmstructs::Autofit::GridQuality& q = fit.quality[0];
    // A doubtful fit does not stop the run. It is noted for the warning, the record and the exit
    // status, and the series goes on so that the page can show what went wrong.
    trusted = q.trusted;
    verdict = q.trusted ? "trusted" : "not to be trusted: " + q.verdict;
    fitJson["source"] = "automatic fit";
    fitJson["trusted"] = q.trusted;
    fitJson["verdict"] = q.verdict;
    fitJson["pitch"] = q.pitch;
    fitJson["periodicity"] = q.periodicity;
    fitJson["residual"] = q.residual;
    fitJson["present_fraction"] = q.presentFraction;
    if (!q.trusted)
      warnings.push_back(frames[best].entry.image +
                         ": the grid of the best frame is not to be trusted: " + q.verdict);
  }
  const int height = bestImage.height;
  // The height is saved just before because the tables still need it. The picture is given up
  // here, as the series loads its frames through the loader below.
  bestImage = Image();

  std::vector<double> times;
  for (const Frame& f : frames) times.push_back(f.time);
  // Returns the status instead of ending the run, so that runSeries can tell which frame failed.
  // It refers to frames, which must not change while the series runs.
  const Series::FrameLoader load = [&frames](int i, Image* image) {
    return readPicture(frames[i].entry.imagePath, *image, pixelBudget());
  };
  // Every tracked frame measured as `wellgrid measure` does, with the
  // polarity decided on the best frame: early frames with little on them
  // could decide it wrongly.
  FrameMeasures measures;
  // Sized in full beforehand, so that a visit fills its own slot and the vectors do not move while
  // another visit is writing.
  measures.frames.resize(frames.size());
  measures.index.resize(frames.size());
  // With frames on both sides of the best one, the series is carried in two directions. Each
  // measurement then gets half the threads, but at least one: 8 become 4, and 1 stays 1.
  const bool bothWays = best > 0 && best + 1 < static_cast<int>(frames.size());
  Measure::MeasureOptions measureOptions;
  measureOptions.threads = bothWays ? std::max(1, Velmstructs::threadCount(a.options.threads) / 2)
                                    : Velmstructs::threadCount(a.options.threads);
  // Each call writes only its own frame's slots; a measurement that fails
  // leaves its frame's wells empty, which fails the series below.
  const Series::FrameVisitor visit = [&](int i, const Image& image, const Series::FrameTrack& track) {
    Measure::PlateMeasurement& m = measures.frames[i];
    m.image = frames[i].entry.image;
    Measure::MeasureOptions o = measureOptions;
    // Relies on the best frame having been visited before the others. Visited out of turn, a frame
    // would be measured with a polarity that has not been decided yet.
    if (i != best) o.polarity = measures.frames[best].polarity;
    std::vector<int>& index = measures.index[i];
    // The size is the number of wells the grid should have. It serves later as the expected count,
    // even when the measurement fails and the index is not filled.
    index.assign(static_cast<std::size_t>(track.grid.rows) * track.grid.cols, 0);
    if (!Measure::measurePlate(image, &track.grid, 1, o, &m)) {
      m.wells.clear();
      return;
    }
    // Turns the list round: the entry for a well's record position becomes its place in the
    // measurement's own list.
    for (std::size_t j = 0; j < m.wells.size(); ++j)
      index[static_cast<std::size_t>(m.wells[j].recordRow) * track.grid.cols + m.wells[j].recordCol] =
          static_cast<int>(j);
  };
  Series::SeriesResult res;
  const Status s =
      Series::runSeries(static_cast<int>(frames.size()), times, load, best, grid, a.options, &res, visit);
  // When no single frame is to blame, the failure is reported against the input as a whole.
  if (!s) fail(res.failedFrame >= 0 ? frames[res.failedFrame].entry.image : a.input, s.reason());
  // A frame with too few measured wells ends the run here. Its unfilled index entries are 0 and
  // would otherwise show the first well's values in the rows of others.
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (res.tracks[i].tracked && measures.frames[i].wells.size() != measures.index[i].size())
      fail(frames[i].entry.image, "the wells of the tracked grid could not be measured");

  const std::vector<WellOrder> order = readingOrder(grid);
  struct File {
    std::string name, bytes;
  };
  // The contents are held as text until all are complete, so the checksums below are taken from
  // exactly the bytes that are written.
  std::vector<File> files;
  files.push_back({"wells.csv", wellsTable(frames, res, order, height, measures)});
  files.push_back({"summary.csv", summaryTable(res, order, grid.cols)});
  files.push_back({"frames.csv", framesTable(frames, res)});
  {
    Velmstructs::GridProfile profile;
    profile.init(1);
    profile.grids[0] = grid;
    // Undoes the turn made on loading, so the saved profile fits the best frame's file as stored.
    if (turned) turnRows(profile, height);
    files.push_back({"profile.grd", profile.encode()});
  }
  files.push_back({"series.html", seriesHtml(frames, res, order, grid, verdict, a.options.growth)});

  // The run record, naming every input and output by its SHA-256.
  nlohmann::ordered_json run;
  run["program"] = "wellgrid series";
  run["version"] = WELLGRID_VERSION;
  run["build"] = WELLGRID_BUILD;
  run["command_line"] = commandLine();
  // Holds values as they took effect where they were worked out: the resolved thread count and the
  // best frame as an index, even when it was named by image.
  run["options"] = {{"input", a.input},
                    {"output", a.output},
                    {"format", a.format},
                    {"profile", a.profile},
                    {"grid", a.grid},
                    {"threads", Velmstructs::threadCount(a.options.threads)},
                    {"best", best},
                    {"interval_h", a.interval},
                    {"max_step_pitch", a.options.track.maxShift},
                    {"max_turn_deg", a.options.track.maxTurn},
                    {"max_scale", a.options.track.maxScale},
                    {"window", a.options.growth.window},
                    {"min_size", a.options.growth.minSize}};
  run["growth_method"] = Series::growthMethod();
  fitJson["frame"] = best;
  fitJson["image"] = frames[best].entry.image;
  run["best_frame"] = fitJson;
  run["colony_contrast"] = res.contrast;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::string sha;
    // Taken from the file on disk and not from the decoded pixels, so it can be checked with any
    // SHA-256 tool. A file that can no longer be read ends the run while nothing has been written.
    const Status h = batch::sha256OfFile(frames[i].entry.imagePath, &sha);
    if (!h) fail(frames[i].entry.image, h.reason());
    const Series::FrameTrack& t = res.tracks[i];
    list.push_back({{"frame", i},
                    {"image", frames[i].entry.image},
                    {"sha256", sha},
                    {"time_h", frames[i].time},
                    {"tracked", t.tracked},
                    {"method", t.method},
                    {"note", t.note}});
  }
  run["frames"] = list;
  nlohmann::ordered_json outputs = nlohmann::ordered_json::array();
  // run.json is not in this list: it is added to files later, and it could not hold its own
  // checksum.
  for (const File& f : files) outputs.push_back({{"name", f.name}, {"sha256", batch::sha256OfText(f.bytes)}});
  run["outputs"] = outputs;
  int growing = 0, still = 0, empty = 0;
  for (const Series::GrowthCurve& g : res.curves) {
    growing += g.grows ? 1 : 0;
    still += g.flag == "no growth" ? 1 : 0;
    empty += g.flag == "empty" ? 1 : 0;
  }
  // One untracked frame or a doubtful fit is enough to mark the run. Record and exit status both
  // use this value, so they agree.
  const bool sure = trusted && res.untracked() == 0;
  run["totals"] = {{"frames", res.frames},
                   {"tracked", res.frames - res.untracked()},
                   {"untracked", res.untracked()},
                   {"wells", static_cast<int>(res.curves.size())},
                   {"growing", growing},
                   {"no_growth", still},
                   {"empty", empty}};
  run["status"] = sure ? "ok" : "untrusted";
  run["started"] = started;
  // Taken before the record is turned into text, so the time for writing the files is not
  // included.
  run["seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - clock0).count();
  files.push_back({"run.json", run.dump(2) + "\n"});

  std::error_code ec;
  // A folder that exists already is no error.
  fs::create_directories(a.output, ec);
  if (ec) fail(a.output, ec.message());
  // All files are added and written first and then committed together. A failure inside the loop
  // leaves before the commit, so the set is not put in place in part.
  Velmstructs::OutputSet set;
  for (const File& f : files) {
    const std::string path = (fs::path(a.output) / f.name).string();
    Status opened;
    Velmstructs::Output& out = set.add(path, &opened);
    if (!opened) fail(path, opened.reason());
    out.write(f.bytes.data(), f.bytes.size());
  }
  const Status committed = set.commit();
  if (!committed) fail(set.failedPath(), committed.reason());
  // Held back until the commit has succeeded, because before that the run could still end with an
  // error of its own.
  for (const std::string& w : warnings) warn(w);
  if (res.untracked() > 0)
    warn(std::to_string(res.untracked()) + " of " + std::to_string(res.frames) +
         " frames untracked (see frames.csv)");
  std::printf("%d frames, %d tracked, %d untracked; %d wells: %d growing, %d no growth, %d empty\n",
              res.frames, res.frames - res.untracked(), res.untracked(), static_cast<int>(res.curves.size()),
              growing, still, empty);
  finishStdout();
  // Comes last, after the files are committed and the summary line is out: the status reports
  // doubt about the result, not a failure to produce it.
  if (!sure) throw ExitStatus{kUntrustedExitStatus};
}

void addSeriesCommand(CLI::App& root, Registry& registry) {
  auto a = std::make_shared<SeriesArgs>();
  CLI::App* app =
      root.add_subcommand("series", "follow one plate through a time series; a growth curve per well");
  app->add_option("INPUT", a->input, "a folder of frames or a manifest CSV (image, time)")->required();
  app->add_option("-o,--output", a->output, "the output folder")->required();
  app->add_option("--format", a->format, "ROWSxCOLS of the plate, for the automatic fit of the best frame");
  app->add_option("--profile", a->profile,
                  "a profile whose grid lies on the best frame (instead of the fit)");
  addGridOption(app, &a->grid);
  // Set again after addGridOption has been given the field, so that 0 is what remains when -g is
  // not used.
  a->grid = 0;
  app->add_option("--best", a->best, "the frame to find the grid on: index from 0 in time order, or image");
  app->add_option("--interval", a->interval, "hours between the frames of a folder (default 1)");
  // The limit stays below half a pitch. With a larger step a well could be nearer to its
  // neighbour's old place than to its own.
  app->add_option("--max-step", a->options.track.maxShift,
                  "largest step of a well between neighbouring frames, in pitches (default 0.4)")
      ->check(CLI::Range(0.01, 0.49));
  app->add_option("--max-turn", a->options.track.maxTurn, "largest turn between neighbouring frames, degrees")
      ->check(CLI::Range(0.0, 45.0));
  app->add_option("--max-scale", a->options.track.maxScale, "largest relative change of the pitch per frame")
      ->check(CLI::Range(0.0, 0.5));
  // A straight line needs at least two points.
  app->add_option("--window", a->options.growth.window, "points in each straight-line fit on ln(size)")
      ->check(CLI::Range(2, 1000));
  app->add_option("--threads", a->options.threads, "threads (default: WELLGRID_THREADS or the processors)")
      ->check(CLI::NonNegativeNumber);
  // Must be above 0, as its logarithm is the floor of the curves and of the page's scale.
  app->add_option("--min-size", a->options.growth.minSize, "detection floor of the area, pixels (default 4)")
      ->check(CLI::PositiveNumber);
  registry.push_back({app, [a]() { runSeriesCommand(*a); }, kDetails});
}

}  // namespace

WELLGRID_COMMAND(16, addSeriesCommand);

}  // namespace wellgrid
