// Benchmarks of the pixel maps beside the linearity map: the colour
// distance map and the linearity filter on a 96-well plate of 1600 x 1100.
#include <benchmark/benchmark.h>

#include <memory>

#include "support/bench_plates.h"
#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using wellgrid_testing::DrawnPlate;
using wellgrid_testing::largePlate;

void BM_DistanceMap(benchmark::State& state) {
  DrawnPlate plate(largePlate(8, 12));
  Velmstructs::Image& image = plate.image;
  for (auto _ : state) {
    std::unique_ptr<double[]> map(image.makecolorDistanceMap());
    benchmark::DoNotOptimize(map.get());
  }
  state.SetItemsProcessed(state.iterations() * image.width * image.height);
}
BENCHMARK(BM_DistanceMap)->Unit(benchmark::kMillisecond);

// The filter marks the picture it scans, so every run starts from a fresh
// copy of the plate (the copy is not timed).
void BM_LinearityFilter(benchmark::State& state) {
  const DrawnPlate drawn(largePlate(8, 12));
  const Velmstructs::Image& plate = drawn.image;
  const double radius = static_cast<double>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Velmstructs::Image image = wellgrid_testing::copyOf(plate);
    state.ResumeTiming();
    image.applyLinearityFilter(radius);
    benchmark::DoNotOptimize(image.pixels);
  }
  state.SetItemsProcessed(state.iterations() * plate.width * plate.height);
}
BENCHMARK(BM_LinearityFilter)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
