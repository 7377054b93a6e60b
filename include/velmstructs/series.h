// series.h - one plate imaged again and again: its grid carried from frame
// to frame, the wells measured on every frame, and a growth curve per well.
//
// A time series of one plate holds frames in which the colonies are large
// (the last ones) and frames in which there is almost nothing to fit a grid
// to (the first ones). So the grid is found once, on the best frame, by the
// caller (an automatic fit or a profile), and this module carries it to
// every other frame, one neighbouring frame at a time:
//   1. the motion of the picture between the two frames, from patches of the
//      earlier frame found again in the later one, placed where the texture
//      pins a shift both ways (spots, plate corners, labels; not a straight
//      edge), each searched only within TrackOptions::maxShift (below half
//      a pitch), so that no patch can lock onto the neighbouring well of a
//      periodic plate; a robust fit of a shift, a turn and a scale to them;
//   2. a robust refinement of that grid on the spots of the new frame,
//      repeated until it settles, its correction bounded;
//   3. a check of the step from the earlier frame's grid against the limits
//      of TrackOptions, so that no sequence of corrections moves a well by
//      half a pitch.
// A frame where neither stage gives a sure answer, or whose step exceeds
// the limits, is marked untracked (FrameTrack::tracked false, with the
// reason); its wells are not measured, and the next frame is carried from
// the last tracked one.
//
// Growth curves are read from (time, size) points with a model-free method:
// the sizes on a log scale, the steepest straight line through a sliding
// window of consecutive points (least squares), its slope the maximal rate
// and its crossing with the initial level the lag; the yield is the final
// size. Unlike a fitted logistic, it needs no iterative optimiser that can
// fail or depend on a starting guess, it assumes no curve shape (diauxic or
// dying colonies still give their steepest phase), and every number comes
// from a closed formula on the points, so the same points give the same
// results. Its cost: the rate is the mean slope over the window, a little
// below the true maximum when the window is long against the growth phase.
//
// Ownership: every result is a plain record owned by the caller. Errors:
// nothing is printed; functions return a Status whose reason names the
// problem (frames of different sizes, a grid off the picture, too few
// points). An untracked frame or a well that never grows is not an error:
// the records say so.
#ifndef VELMSTRUCTS_SERIES_H
#define VELMSTRUCTS_SERIES_H

#include <functional>
#include <string>
#include <vector>

#include "velmstructs/status.h"
#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace Series {

// --- growth curves ------------------------------------------------------------

struct GrowthOptions {
  int window = 5;        // consecutive points in each straight-line fit on log size
  double minSize = 4.0;  // detection floor in size units; smaller sizes count as this on the log scale
};

struct GrowthCurve {
  int points = 0;           // points used (finite time and size)
  double initialSize = 0;   // median of the first three sizes
  double finalSize = 0;     // median of the last three sizes: the yield
  double doublings = 0;     // log2(finalSize / initialSize), sizes floored at minSize
  bool grows = false;       // false: "empty" or "no growth" in `flag`
  double lag = 0;           // time where the steepest tangent meets the initial level (NaN without growth)
  double maxRate = 0;       // steepest slope of ln(size) per unit of time (NaN without growth)
  double maxRateTime = 0;   // centre of the steepest window (NaN without growth)
  double doublingTime = 0;  // ln 2 / maxRate (NaN without growth)
  std::string flag;         // "" for a growing well, else "empty", "no growth" or "too few points"
};

// The method, in words, for tables and run records.
const char* growthMethod();

// Analyses one well's points (times need not be sorted; points whose time
// or size is not finite are left out). A well whose final size stays below
// minSize is "empty"; one whose size less than doubles (final against
// initial level) is "no growth": one doubling is the least change that
// measurement noise on a colony's area does not produce, and a growth rate
// read from less would be noise. Fails only on bad options.
Status analyseGrowth(const std::vector<double>& times, const std::vector<double>& sizes,
                     const GrowthOptions& options, GrowthCurve* curve);

// --- wells on one frame -------------------------------------------------------

// One well on one frame. Sizes are in pixels of the picture.
struct WellReading {
  double x = 0, y = 0;  // centre in pixels, file row order
  // Colony-equivalent pixels: each pixel of the well's disc (0.45 pitch)
  // counts by its colour distance from the background against a full
  // colony's contrast, capped at 1; pixels within the noise count nothing.
  double area = 0;
  double intensity = 0;  // sum of the counted pixels' colour distance from the background
  double colour[3] = {0, 0,
                      0};  // R, G, B of the counted pixels, weighted as the area (the background's when none)
  double background[3] = {0, 0, 0};  // R, G, B of the local background (four gaps around the well)
  bool clipped = false;  // the disc reaches beyond the picture: the values hold only its inside part
};

// Reads every well of `grid` on the picture, index r * cols + c in record
// indices. `contrast` is the colour distance of a full colony from its
// background (from colonyContrast on the best frame), so that a small
// colony on an early frame is measured against the same edge as a large one.
Status readWells(const Image& image, const GridCoord& grid, double contrast, std::vector<WellReading>* wells,
                 int threads = 1);

// The typical colour distance of a colony's core from its background on
// this frame: the median over the wells whose core clearly stands out.
// 0 when no well does.
double colonyContrast(const Image& image, const GridCoord& grid);

// --- tracking -------------------------------------------------------------------

struct TrackOptions {
  double maxShift = 0.4;   // largest step of any well between neighbouring frames, in pitches (below 0.5)
  double maxTurn = 2.0;    // largest turn between neighbouring frames, degrees
  double maxScale = 0.03;  // largest relative change of the pitch between neighbouring frames
  int threads = 1;         // threads for the patches and spots of one frame; never changes a result
};

struct FrameTrack {
  GridCoord grid{};  // the grid on this frame (the carried one when untracked)
  bool tracked = false;
  std::string method;             // "best frame", "spots", "picture" or "" when untracked
  std::string note;               // why the frame is untracked, or what was doubtful
  double shiftX = 0, shiftY = 0;  // step of the grid's centre from the frame it came from, pixels
  double turn =
      0;  // degrees, from x toward y in file coordinates (counter-clockwise as seen in a bottom-up picture)
  double scale = 1;     // pitch ratio
  int patches = 0;      // picture patches that agreed on the motion
  int spots = 0;        // spots that carried the refinement
  double residual = 0;  // robust RMS of the spot centres about the grid, pitches
};

// Carries `grid` from the picture `from` to the picture `to` (same size).
// The result is untracked, not an error, when the motion cannot be found
// surely; errors are only for unusable inputs.
Status trackFrame(const Image& from, const GridCoord& grid, const Image& to, const TrackOptions& options,
                  FrameTrack* track);

// --- a whole series ---------------------------------------------------------------

struct SeriesOptions {
  TrackOptions track;
  GrowthOptions growth;
  int threads = 0;  // 0: the library's policy (velmstructs/threads.h); overrides track.threads
};

struct SeriesResult {
  int frames = 0;
  int bestFrame = 0;
  double contrast = 0;                          // colony contrast of the best frame
  std::vector<FrameTrack> tracks;               // one per frame
  std::vector<std::vector<WellReading>> wells;  // per frame (empty when untracked), per well
  std::vector<GrowthCurve> curves;              // per well, on WellReading::area
  int failedFrame = -1;                         // the frame a failure is about, or -1
  int untracked() const;
};

// Loads frame i into the image; a failure stops the series with its reason.
using FrameLoader = std::function<Status(int frame, Image* image)>;
// Sees every tracked frame while its picture is in memory, with its track:
// for measurements beyond the series' own. The best frame comes first,
// before any other; the others may come from two threads at once (never
// the same frame twice).
using FrameVisitor = std::function<void(int frame, const Image& image, const FrameTrack& track)>;

// Runs a series of `frames` frames taken at `times`: `grid` placed on frame
// `best`, carried to the earlier frames from `best` backwards and to the
// later ones forwards, every tracked frame measured, then a growth curve
// per well on area. The frames before and after `best` are carried on two
// threads (the loader and the visitor must allow that), the threads of
// options.threads shared between them; the result does not depend on
// either. Holds at most five frames in memory (two per direction and the
// best one while the directions start). On failure (a frame that cannot be
// loaded, frames of different sizes) failedFrame names the frame and the
// reason does not.
Status runSeries(int frames, const std::vector<double>& times, const FrameLoader& load, int best,
                 const GridCoord& grid, const SeriesOptions& options, SeriesResult* result,
                 const FrameVisitor& visit = nullptr);

}  // namespace Series
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_SERIES_H
