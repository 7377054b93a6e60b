// A whole series: the grid carried outwards from the best frame, every
// tracked frame measured, a growth curve per well.
#include <cmath>
#include <thread>

#include "velmstructs/threads.h"

#include "series_internal.h"

namespace Velmstructs {
namespace Series {

int SeriesResult::untracked() const {
  int n = 0;
  for (const FrameTrack& t : tracks) n += t.tracked ? 0 : 1;
  return n;
}

namespace {

// Carries the grid from the best frame through frames best + step, best +
// 2 step, ... up to (not including) `end`; `bestImage` is the best frame.
Status carry(Image bestImage, int best, int end, int step, const FrameLoader& load,
             const SeriesOptions& options, SeriesResult* result, int* failed, const FrameVisitor& visit) {
  Image last = std::move(bestImage), next;
  GridCoord grid = result->tracks[best].grid;
  for (int i = best + step; i != end; i += step) {
    *failed = i;
    Status s = load(i, &next);
    if (!s) return s;
    FrameTrack& track = result->tracks[i];
    s = trackFrame(last, grid, next, options.track, &track);
    if (!s) return s;
    if (!track.tracked) continue;  // the next frame comes from the last tracked one
    s = readWells(next, track.grid, result->contrast, &result->wells[i], options.track.threads);
    if (!s) return s;
    if (visit) visit(i, next, track);
    grid = track.grid;
    std::swap(last, next);
  }
  return Status::ok();
}

}  // namespace

Status runSeries(int frames, const std::vector<double>& times, const FrameLoader& load, int best,
                 const GridCoord& grid, const SeriesOptions& asked, SeriesResult* result,
                 const FrameVisitor& visit) {
  *result = SeriesResult();
  if (frames < 1) return Status::fail("the series holds no frame");
  if (static_cast<int>(times.size()) != frames) return Status::fail("one time per frame is needed");
  if (best < 0 || best >= frames) return Status::fail("the best frame is not in the series");
  for (int i = 0; i < frames; ++i)
    if (!std::isfinite(times[i]) || (i > 0 && !(times[i] > times[i - 1]))) {
      result->failedFrame = i;
      return Status::fail("times must be finite and increase from frame to frame");
    }
  // The threads go to the chains that run: the two directions share them.
  SeriesOptions options = asked;
  const int threads = threadCount(asked.threads);
  const bool both = best > 0 && best + 1 < frames;
  options.track.threads = both ? std::max(1, threads / 2) : threads;
  result->frames = frames;
  result->bestFrame = best;
  result->tracks.assign(frames, FrameTrack());
  result->wells.assign(frames, {});
  Image image;
  result->failedFrame = best;
  Status s = load(best, &image);
  if (!s) return s;
  const std::string problem = detail::gridProblem(grid, image.width, image.height);
  if (!problem.empty()) return Status::fail(problem);
  FrameTrack& first = result->tracks[best];
  first.grid = grid;
  first.tracked = true;
  first.method = "best frame";
  result->contrast = colonyContrast(image, grid);
  s = readWells(image, grid, result->contrast, &result->wells[best], options.track.threads);
  if (!s) return s;
  if (visit) visit(best, image, first);

  // The two directions share nothing but the best frame, so they run side
  // by side; each writes only its own frames' records.
  Image copy;
  if (best + 1 < frames) {
    const std::size_t bytes = static_cast<std::size_t>(image.width) * image.height * 3;
    unsigned char* pixels = new unsigned char[bytes];
    std::copy(image.pixels, image.pixels + bytes, pixels);
    copy.adopt(image.width, image.height, pixels);
  }
  Status forward;
  int failedLater = -1, failedEarlier = -1;
  std::thread later;
  if (best + 1 < frames)
    later = std::thread([&] {
      forward = carry(std::move(copy), best, frames, 1, load, options, result, &failedLater, visit);
    });
  const Status backward =
      best > 0 ? carry(std::move(image), best, -1, -1, load, options, result, &failedEarlier, visit)
               : Status::ok();
  if (later.joinable()) later.join();
  // The earlier frame's failure first, so that the report does not depend
  // on which thread came first.
  if (!backward) {
    result->failedFrame = failedEarlier;
    return backward;
  }
  if (!forward) {
    result->failedFrame = failedLater;
    return forward;
  }
  result->failedFrame = -1;

  const int wells = grid.rows * grid.cols;
  result->curves.resize(wells);
  std::vector<double> sizes(frames);
  for (int k = 0; k < wells; ++k) {
    for (int i = 0; i < frames; ++i)
      sizes[i] = result->wells[i].empty() ? std::nan("") : result->wells[i][k].area;
    s = analyseGrowth(times, sizes, options.growth, &result->curves[k]);
    if (!s) return s;
  }
  return Status::ok();
}

}  // namespace Series
}  // namespace Velmstructs
