// Benchmark of the per-well measurement of a real 1536 plate (the pyphe
// scan, 1100 x 729, its grid found once by the automatic fit), on one
// thread: the C++ side of bench/python_measure_bench.py, which times the same
// call from Python. Skips when the shared pictures are absent.
//
//   build/bench/wellgrid_bench --benchmark_filter=Measure
#include <benchmark/benchmark.h>

#include <string>

#include "velmstructs/autofit.h"
#include "velmstructs/measure.h"

namespace {

void BM_Measure1536Scan(benchmark::State& state) {
  const std::string path = std::string(WELLGRID_PLATES_DIR) + "/colonies1536_pyphe_scan.bmp";
  Velmstructs::Image image;
  Velmstructs::Autofit::FitResult fit;
  if (!image.readBmp(path.c_str()) ||
      !Velmstructs::Autofit::autoFit(image, {32, 48}, Velmstructs::Autofit::FitOptions(), &fit)) {
    state.SkipWithError(("cannot read and fit " + path).c_str());
    return;
  }
  Velmstructs::Measure::MeasureOptions options;
  options.threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    Velmstructs::Measure::PlateMeasurement m;
    benchmark::DoNotOptimize(
        Velmstructs::Measure::measurePlate(image, fit.grids.data(), 1, options, &m).isOk());
  }
}
BENCHMARK(BM_Measure1536Scan)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
