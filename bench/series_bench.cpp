// Benchmarks of a whole time series: 48 frames of a 1536 plate on a
// 1600 x 1100 picture (a flatbed scan of one plate), the grid carried from
// the last frame to the first, every well read on every frame and a growth
// curve per well; on 1 and 2 threads. The frames are drawn once, before
// timing; the loader copies them, as a decoder would fill the picture.
//
//   build/bench/wellgrid_bench --benchmark_filter=Series
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>

#include "support/synthetic_series.h"
#include "velmstructs/series.h"

namespace {

namespace sr = Velmstructs::Series;

struct DrawnSeries {
  wellgrid_testing::SyntheticSeries series;
  std::vector<Velmstructs::Image> frames;
  explicit DrawnSeries(const wellgrid_testing::SeriesLayout& layout) : series(layout) {
    frames.resize(layout.frames);
    for (int i = 0; i < layout.frames; ++i) series.draw(i, &frames[i]);
  }
};

const DrawnSeries& series1536() {
  static const DrawnSeries drawn = [] {
    wellgrid_testing::SeriesLayout layout;
    layout.width = 1600;
    layout.height = 1100;
    layout.rows = 32;
    layout.cols = 48;
    layout.pitch = 30;
    return DrawnSeries(layout);
  }();
  return drawn;
}

void BM_Series1536x48(benchmark::State& state) {
  const DrawnSeries& d = series1536();
  const int frames = static_cast<int>(d.frames.size());
  std::vector<double> times;
  for (int i = 0; i < frames; ++i) times.push_back(d.series.frame(i).time);
  const sr::FrameLoader load = [&](int i, Velmstructs::Image* image) {
    const Velmstructs::Image& f = d.frames[i];
    const std::size_t bytes = static_cast<std::size_t>(f.width) * f.height * 3;
    unsigned char* pixels = new unsigned char[bytes];
    std::copy(f.pixels, f.pixels + bytes, pixels);
    image->adopt(f.width, f.height, pixels);
    return Velmstructs::Status::ok();
  };
  sr::SeriesOptions options;
  options.threads = static_cast<int>(state.range(0));
  int untracked = 0;
  for (auto _ : state) {
    sr::SeriesResult result;
    const bool ok =
        sr::runSeries(frames, times, load, frames - 1, d.series.frame(frames - 1).grid, options, &result)
            .isOk();
    benchmark::DoNotOptimize(ok);
    untracked = result.untracked();
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["untracked"] = untracked;
}
BENCHMARK(BM_Series1536x48)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace
