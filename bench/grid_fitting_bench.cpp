// Benchmarks of the main job: the linearity map, one score, one whole search.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "support/synthetic_plate.h"
#include "velmstructs/velmstructs.h"

namespace {

using wellgrid_testing::PlateSpec;

// A 96-well plate (8 x 12) or a 32 x 48 colony plate on 1600 x 1100 pixels.
PlateSpec largePlate(int rows, int cols) {
  PlateSpec spec;
  spec.width = 1600;
  spec.height = 1100;
  spec.rows = rows;
  spec.cols = cols;
  const double pitch = std::min(1500.0 / cols, 1000.0 / rows);
  spec.originX = 50 + pitch / 2;
  spec.originY = 50 + pitch / 2;
  spec.colStepX = pitch;
  spec.rowStepY = pitch;
  spec.spotDiameter = pitch * 0.6;
  spec.noise = 10;
  return spec;
}

struct Fixture {
  PlateSpec spec;
  Velmstructs::Image image;
  std::unique_ptr<double[]> map;
  Velmstructs::GridCoord start;
  explicit Fixture(PlateSpec s) : spec(s) {
    wellgrid_testing::drawPlate(spec, image);
    map.reset(image.makecolorLinearityMap());
    start = wellgrid_testing::truthRecord(spec);
    start.originX += 3.0 / spec.width;
    start.colCornerX += 3.0 / spec.width;
  }
};

void BM_LinearityMap(benchmark::State& state) {
  Fixture f(largePlate(8, 12));
  for (auto _ : state) {
    std::unique_ptr<double[]> map(f.image.makecolorLinearityMap());
    benchmark::DoNotOptimize(map.get());
  }
}
BENCHMARK(BM_LinearityMap)->Unit(benchmark::kMillisecond);

void BM_Score(benchmark::State& state) {
  Fixture f(largePlate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  const double W = f.spec.width, H = f.spec.height;
  double corners[6] = {W * f.start.originX, H * f.start.originY, W * f.start.colCornerX,
                       H * f.start.colCornerY, W * f.start.rowCornerX, H * f.start.rowCornerY};
  const double pitch = f.spec.colStepX, ratio = f.start.spotRatio;
  for (auto _ : state) {
    double s = f.image.findGrid_evalroutine2(corners, f.spec.cols, f.spec.rows,
                                             ((1.4142135623730951 - ratio) * pitch) * 0.5,
                                             (pitch * (1 - ratio)) * 0.5, (pitch * ratio) * 0.5, f.map.get());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Score)->Args({8, 12})->Args({16, 24})->Args({32, 48})->Unit(benchmark::kMillisecond);

void BM_WholeSearch(benchmark::State& state) {
  Fixture f(largePlate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  for (auto _ : state) {
    Velmstructs::GridCoord grid = f.start;
    unsigned seed = 1;
    Velmstructs::RandomStream random([&seed] {
      seed = seed * 1103515245u + 12345u;
      return static_cast<int>((seed >> 1) & 0x7fffffff);
    });
    Velmstructs::SearchOptions options;
    options.trace = nullptr;
    Velmstructs::searchGrid(f.image, &grid, f.map.get(), random, options);
    benchmark::DoNotOptimize(grid);
  }
}
BENCHMARK(BM_WholeSearch)->Args({8, 12})->Args({32, 48})->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
