// The series library: growth curves from known points, tracking on a
// synthetic series with known motion, and frames that cannot be tracked.
#include "velmstructs/series.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "support/synthetic_series.h"
#include "velmstructs/autofit.h"

using namespace Velmstructs;
using namespace Velmstructs::Series;
using wellgrid_testing::SeriesLayout;
using wellgrid_testing::SyntheticSeries;

namespace {

// The modified logistic on log size whose tangent construction gives
// exactly lag and rate.
double zwietering(double n0, double yield, double lag, double rate, double t) {
  const double a = std::log(yield / n0);
  return n0 * std::exp(a / (1 + std::exp(4 * rate * (lag - t) / a + 2)));
}

TEST(GrowthCurve, RecoversLagRateAndYieldOfLogisticCurves) {
  struct Case {
    double n0, yield, lag, rate, interval;
  } cases[] = {
      {20, 600, 5, 0.5, 0.5},    // a scanner every 30 minutes
      {10, 2000, 8, 0.9, 0.5},   // fast growth
      {50, 400, 3.5, 0.3, 1.0},  // slow growth, hourly frames: the window spans 4 h
  };
  for (const Case& c : cases) {
    std::vector<double> t, s;
    for (int i = 0; i < 48; ++i) {
      t.push_back(i * c.interval);
      s.push_back(zwietering(c.n0, c.yield, c.lag, c.rate, t.back()));
    }
    GrowthCurve g;
    ASSERT_TRUE(analyseGrowth(t, s, GrowthOptions(), &g));
    SCOPED_TRACE("lag " + std::to_string(c.lag) + " rate " + std::to_string(c.rate));
    EXPECT_TRUE(g.grows);
    EXPECT_EQ(g.flag, "");
    EXPECT_NEAR(g.lag, c.lag, 0.1 * c.lag);
    EXPECT_NEAR(g.maxRate, c.rate, 0.1 * c.rate);
    EXPECT_NEAR(g.finalSize, c.yield, 0.05 * c.yield);
    EXPECT_NEAR(g.doublingTime, std::log(2.0) / g.maxRate, 1e-12);
  }
}

TEST(GrowthCurve, FlagsWellsThatNeverGrowAndSkipsMissingPoints) {
  std::vector<double> t, flat, zero, noisy;
  for (int i = 0; i < 24; ++i) {
    t.push_back(i);
    flat.push_back(30 + (i % 3));        // an inoculum that never grows
    zero.push_back(i % 5 == 0 ? 1 : 0);  // an empty well with a stray pixel
    noisy.push_back(zwietering(20, 800, 6, 0.8, i));
  }
  GrowthCurve g;
  ASSERT_TRUE(analyseGrowth(t, flat, GrowthOptions(), &g));
  EXPECT_FALSE(g.grows);
  EXPECT_EQ(g.flag, "no growth");
  EXPECT_TRUE(std::isnan(g.lag) && std::isnan(g.maxRate));
  ASSERT_TRUE(analyseGrowth(t, zero, GrowthOptions(), &g));
  EXPECT_EQ(g.flag, "empty");

  // Untracked frames come as NaN and the order of points does not matter.
  std::vector<double> t2 = t, s2 = noisy;
  s2[3] = std::nan("");
  s2[10] = std::nan("");
  std::reverse(t2.begin(), t2.end());
  std::reverse(s2.begin(), s2.end());
  GrowthCurve a, b;
  ASSERT_TRUE(analyseGrowth(t, noisy, GrowthOptions(), &a));
  ASSERT_TRUE(analyseGrowth(t2, s2, GrowthOptions(), &b));
  EXPECT_EQ(b.points, 22);
  EXPECT_TRUE(b.grows);
  EXPECT_NEAR(b.lag, a.lag, 0.1 * a.lag);

  std::vector<double> few = {1, 2, 3};
  ASSERT_TRUE(analyseGrowth(few, {5, 50, 500}, GrowthOptions(), &g));
  EXPECT_EQ(g.flag, "too few points");
  GrowthOptions bad;
  bad.window = 1;
  EXPECT_FALSE(analyseGrowth(t, flat, bad, &g));
  EXPECT_FALSE(analyseGrowth(t, few, GrowthOptions(), &g));
}

// One synthetic series shared by the tracking tests: 48 frames of a 384
// plate drifting up to 3 px and 0.5 degrees per frame.
const SyntheticSeries& series384() {
  static const SyntheticSeries s{SeriesLayout()};
  return s;
}

TEST(SeriesTracking, FollowsEveryWellOfASyntheticSeriesAndRecoversGrowth) {
  const SyntheticSeries& truth = series384();
  const SeriesLayout& L = truth.layout();
  const int last = L.frames - 1;
  // The grid of the best frame comes from the automatic fit, as in use.
  Image best;
  truth.draw(last, &best);
  Autofit::FitResult fit;
  const Status fitted =
      Autofit::autoFit(best, Autofit::PlateFormat{L.rows, L.cols}, Autofit::FitOptions(), &fit);
  ASSERT_TRUE(fitted) << fitted.reason();
  ASSERT_EQ(fit.grids.size(), 1u);
  ASSERT_LT(wellgrid_testing::largestWellError(fit.grids[0], truth.frame(last).grid, L.width, L.height), 0.1);

  std::vector<double> times;
  for (int i = 0; i < L.frames; ++i) times.push_back(truth.frame(i).time);
  SeriesResult result;
  const FrameLoader load = [&](int i, Image* image) {
    truth.draw(i, image);
    return Status::ok();
  };
  ASSERT_TRUE(runSeries(L.frames, times, load, last, fit.grids[0], SeriesOptions(), &result));
  double worst = 0;
  for (int i = 0; i < L.frames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i) + ": " + result.tracks[i].note);
    ASSERT_TRUE(result.tracks[i].tracked);
    const double e =
        wellgrid_testing::largestWellError(result.tracks[i].grid, truth.frame(i).grid, L.width, L.height);
    worst = std::max(worst, e);
    EXPECT_LT(e, 0.1);
  }

  int growing = 0;
  double lagError = 0, rateError = 0, yieldError = 0;
  for (std::size_t k = 0; k < truth.wells().size(); ++k) {
    const wellgrid_testing::WellTruth& w = truth.wells()[k];
    const GrowthCurve& g = result.curves[k];
    SCOPED_TRACE("well " + std::to_string(k) + " " + g.flag);
    if (w.empty) {
      EXPECT_EQ(g.flag, "empty");
    } else if (!w.grows) {
      EXPECT_EQ(g.flag, "no growth");
    } else {
      ++growing;
      ASSERT_TRUE(g.grows);
      EXPECT_NEAR(g.lag, w.lag, 0.1 * w.lag);
      EXPECT_NEAR(g.maxRate, w.rate, 0.1 * w.rate);
      EXPECT_NEAR(g.finalSize, w.yield, 0.1 * w.yield);
      lagError = std::max(lagError, std::fabs(g.lag / w.lag - 1));
      rateError = std::max(rateError, std::fabs(g.maxRate / w.rate - 1));
      yieldError = std::max(yieldError, std::fabs(g.finalSize / w.yield - 1));
    }
  }
  std::printf(
      "worst well %.3f pitch; largest relative error of lag %.3f, rate %.3f, yield %.3f over %d wells\n",
      worst, lagError, rateError, yieldError, growing);
  EXPECT_GT(growing, 300);
}

TEST(SeriesTracking, ResultsDoNotDependOnTheThreadsAndEveryTrackedFrameIsVisitedOnce) {
  // Eight frames with the best one inside, so that both directions run.
  const SyntheticSeries& truth = series384();
  const int first = 20, frames = 8, best = 4;
  std::vector<Image> drawn(frames);
  std::vector<double> times;
  for (int i = 0; i < frames; ++i) {
    truth.draw(first + i, &drawn[i]);
    times.push_back(truth.frame(first + i).time);
  }
  const FrameLoader load = [&](int i, Image* image) {
    const std::size_t bytes = static_cast<std::size_t>(drawn[i].width) * drawn[i].height * 3;
    unsigned char* pixels = new unsigned char[bytes];
    std::memcpy(pixels, drawn[i].pixels, bytes);
    image->adopt(drawn[i].width, drawn[i].height, pixels);
    return Status::ok();
  };
  SeriesResult results[2];
  const int threads[2] = {1, 3};
  for (int k = 0; k < 2; ++k) {
    SeriesOptions options;
    options.threads = threads[k];
    std::vector<int> visits(frames, 0);
    int firstVisit = -1;
    std::mutex order;
    const FrameVisitor visit = [&](int i, const Image& image, const FrameTrack& track) {
      std::lock_guard<std::mutex> lock(order);
      if (firstVisit < 0) firstVisit = i;
      ++visits[i];
      EXPECT_EQ(image.width, drawn[i].width);
      EXPECT_TRUE(track.tracked);
    };
    ASSERT_TRUE(
        runSeries(frames, times, load, best, truth.frame(first + best).grid, options, &results[k], visit));
    EXPECT_EQ(firstVisit, best);
    for (int i = 0; i < frames; ++i) EXPECT_EQ(visits[i], results[k].tracks[i].tracked ? 1 : 0) << i;
  }
  for (int i = 0; i < frames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(std::memcmp(&results[0].tracks[i].grid, &results[1].tracks[i].grid, sizeof(GridCoord)), 0);
    ASSERT_EQ(results[0].wells[i].size(), results[1].wells[i].size());
    for (std::size_t w = 0; w < results[0].wells[i].size(); ++w)
      EXPECT_EQ(results[0].wells[i][w].area, results[1].wells[i][w].area);
  }
  for (std::size_t w = 0; w < results[0].curves.size(); ++w) {
    const GrowthCurve &a = results[0].curves[w], &b = results[1].curves[w];
    EXPECT_EQ(a.flag, b.flag);
    EXPECT_EQ(a.finalSize, b.finalSize);
    if (a.grows) {
      EXPECT_EQ(a.maxRate, b.maxRate);
    }
  }
}

TEST(SeriesTracking, FollowsAPlateWithoutColoniesByThePicture) {
  // Before colonies show, only the plate's edges tell where it went.
  SeriesLayout layout;
  layout.emptyShare = 1;
  layout.frames = 6;
  layout.seed = 5;
  const SyntheticSeries bare(layout);
  Image from, to;
  for (int i = 1; i < layout.frames; ++i) {
    bare.draw(i - 1, &from);
    bare.draw(i, &to);
    FrameTrack track;
    ASSERT_TRUE(trackFrame(from, bare.frame(i - 1).grid, to, TrackOptions(), &track));
    SCOPED_TRACE("frame " + std::to_string(i) + ": " + track.note);
    ASSERT_TRUE(track.tracked);
    EXPECT_EQ(track.method, "picture");
    EXPECT_LT(wellgrid_testing::largestWellError(track.grid, bare.frame(i).grid, layout.width, layout.height),
              0.05);
  }
}

TEST(SeriesTracking, FlagsFramesItCannotFollow) {
  const SyntheticSeries& truth = series384();
  const SeriesLayout& L = truth.layout();
  Image from, to;
  truth.draw(30, &from);
  const GridCoord grid = truth.frame(30).grid;
  FrameTrack track;

  // A blank frame (the lid closed, a failed exposure) has nothing to follow.
  const std::size_t bytes = static_cast<std::size_t>(L.width) * L.height * 3;
  unsigned char* grey = new unsigned char[bytes];
  std::memset(grey, 128, bytes);
  to.adopt(L.width, L.height, grey);
  ASSERT_TRUE(trackFrame(from, grid, to, TrackOptions(), &track));
  EXPECT_FALSE(track.tracked);
  EXPECT_FALSE(track.note.empty());

  // The plate moved by nearly half a pitch: beyond the largest step, and
  // the wells would be as near to their neighbours' places as to their own.
  unsigned char* moved = new unsigned char[bytes];
  const int shift = static_cast<int>(0.47 * L.pitch);
  for (int y = 0; y < L.height; ++y)
    for (int x = 0; x < L.width; ++x)
      for (int k = 0; k < 3; ++k)
        moved[(static_cast<std::size_t>(y) * L.width + x) * 3 + k] =
            x >= shift ? from.pixels[(static_cast<std::size_t>(y) * L.width + x - shift) * 3 + k] : 25;
  to.adopt(L.width, L.height, moved);
  ASSERT_TRUE(trackFrame(from, grid, to, TrackOptions(), &track));
  EXPECT_FALSE(track.tracked) << track.method;

  // Frames of different sizes are an error, not an untracked frame.
  Image small;
  small.adopt(10, 10, new unsigned char[300]());
  EXPECT_FALSE(trackFrame(from, grid, small, TrackOptions(), &track));
}

}  // namespace
