// Benchmarks of the pixel maps beside the linearity map: the colour
// distance map and the linearity filter on a 96-well plate of 1600 x 1100.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstddef>
#include <memory>

#include "support/synthetic_plate.h"
#include "velmstructs/velmstructs.h"

namespace {

using wellgrid_testing::PlateSpec;

PlateSpec plate96() {
  PlateSpec spec;
  spec.width = 1600;
  spec.height = 1100;
  spec.rows = 8;
  spec.cols = 12;
  const double pitch = std::min(1500.0 / 12, 1000.0 / 8);
  spec.originX = 50 + pitch / 2;
  spec.originY = 50 + pitch / 2;
  spec.colStepX = pitch;
  spec.rowStepY = pitch;
  spec.spotDiameter = pitch * 0.6;
  spec.noise = 10;
  return spec;
}

void BM_DistanceMap(benchmark::State& state) {
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(plate96(), image);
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
  Velmstructs::Image plate;
  wellgrid_testing::drawPlate(plate96(), plate);
  const std::size_t bytes = static_cast<std::size_t>(plate.width) * plate.height * 3;
  const double radius = static_cast<double>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Velmstructs::Image image;
    auto* pixels = new unsigned char[bytes];
    std::copy(plate.pixels, plate.pixels + bytes, pixels);
    image.adopt(plate.width, plate.height, pixels);
    state.ResumeTiming();
    image.applyLinearityFilter(radius);
    benchmark::DoNotOptimize(image.pixels);
  }
  state.SetItemsProcessed(state.iterations() * plate.width * plate.height);
}
BENCHMARK(BM_LinearityFilter)->Arg(3)->Arg(8)->Unit(benchmark::kMillisecond);

}  // namespace
