// Benchmarks of the main job, the literal reference beside the fast code:
// the linearity map, one score, one whole search.
//
//   build/bench/wellgrid_bench --benchmark_filter=Score
//   WELLGRID_KERNEL=scalar build/bench/wellgrid_bench --benchmark_filter=ScoreKernel
//   taskset -c 0,1 build/bench/wellgrid_bench --benchmark_filter=WholeSearch
//
// Thread arguments of 0 mean the default: WELLGRID_THREADS or the processors
// the process may run on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "linearity_map_internal.h"
#include "reference/literal_grid_fitting.h"
#include "score_kernel.h"
#include "support/bench_plates.h"
#include "support/random_stubs.h"
#include "velmstructs/velmstructs.h"
#include "worker_threads.h"

namespace {

using wellgrid_testing::PlateLayout;

using wellgrid_testing::largePlate;

PlateLayout plate(int width, int height, int rows, int cols) {
  return wellgrid_testing::filledPlate(width, height, rows, cols);
}

struct Fixture {
  PlateLayout layout;
  Velmstructs::Image image;
  std::unique_ptr<double[]> map;
  Velmstructs::GridCoord start;
  double corners[6];
  Velmstructs::detail::ScoreRadii radii;
  explicit Fixture(PlateLayout s) : layout(s) {
    wellgrid_testing::drawPlate(layout, image);
    map.reset(image.makecolorLinearityMap());
    start = wellgrid_testing::truthRecord(layout);
    start.originX += 3.0 / layout.width;
    start.colCornerX += 3.0 / layout.width;
    const double W = layout.width, H = layout.height;
    const double c[6] = {W * start.originX,    H * start.originY,    W * start.colCornerX,
                         H * start.colCornerY, W * start.rowCornerX, H * start.rowCornerY};
    std::copy(c, c + 6, corners);
    const double pitch = layout.colStepX, ratio = start.spotRatio;
    radii = {((1.4142135623730951 - ratio) * pitch) * 0.5, (pitch * (1 - ratio)) * 0.5,
             (pitch * ratio) * 0.5};
  }
};

// --- the linearity map ---------------------------------------------------------

void BM_LinearityMapLiteral(benchmark::State& state) {
  Fixture f(plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 8, 12));
  for (auto _ : state) {
    std::unique_ptr<double[]> map(wellgrid_reference::literalLinearityMap(f.image));
    benchmark::DoNotOptimize(map.get());
  }
}
BENCHMARK(BM_LinearityMapLiteral)->Args({1600, 1100})->Args({4000, 3000})->Unit(benchmark::kMillisecond);

void BM_LinearityMap(benchmark::State& state) {
  Fixture f(plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), 8, 12));
  const int threads = Velmstructs::detail::resolveThreadCount(static_cast<int>(state.range(2)));
  for (auto _ : state) {
    std::unique_ptr<double[]> map(Velmstructs::detail::linearityMap(f.image, threads));
    benchmark::DoNotOptimize(map.get());
  }
  state.counters["threads"] = threads;
}
BENCHMARK(BM_LinearityMap)
    ->Args({1600, 1100, 1})
    ->Args({1600, 1100, 0})
    ->Args({4000, 3000, 1})
    ->Args({4000, 3000, 2})
    ->Args({4000, 3000, 0})
    ->Unit(benchmark::kMillisecond);

// --- one score -----------------------------------------------------------------

void BM_ScoreLiteral(benchmark::State& state) {
  Fixture f(largePlate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  for (auto _ : state) {
    double s = wellgrid_reference::literalScore(f.image, f.corners, f.layout.cols, f.layout.rows,
                                                f.radii.diagonal, f.radii.edge, f.radii.spot, f.map.get());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_ScoreLiteral)->Args({8, 12})->Args({16, 24})->Args({32, 48})->Unit(benchmark::kMillisecond);

// The public operation: no tables, e^m + 1 computed for every pixel it visits.
void BM_Score(benchmark::State& state) {
  Fixture f(largePlate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  for (auto _ : state) {
    double s = f.image.findGrid_evalroutine2(f.corners, f.layout.cols, f.layout.rows, f.radii.diagonal,
                                             f.radii.edge, f.radii.spot, f.map.get());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Score)->Args({8, 12})->Args({16, 24})->Args({32, 48})->Unit(benchmark::kMillisecond);

// A score as the search computes it, on the tables it builds once.
void BM_ScoreKernel(benchmark::State& state) {
  Fixture f(largePlate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  Velmstructs::detail::ScoreTables tables(f.image, f.map.get(), 1);
  for (auto _ : state) {
    double s = Velmstructs::detail::scorePrepared(tables, f.corners, f.layout.cols, f.layout.rows, f.radii);
    benchmark::DoNotOptimize(s);
  }
  state.counters["vector"] = Velmstructs::detail::vectorKernelInUse() ? 1 : 0;
}
BENCHMARK(BM_ScoreKernel)->Args({8, 12})->Args({16, 24})->Args({32, 48})->Unit(benchmark::kMillisecond);

// Building the tables, once per search.
void BM_ScoreTables(benchmark::State& state) {
  Fixture f(largePlate(8, 12));
  const int threads = Velmstructs::detail::resolveThreadCount(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Velmstructs::detail::ScoreTables tables(f.image, f.map.get(), threads);
    benchmark::DoNotOptimize(tables.divisors());
  }
  state.counters["threads"] = threads;
}
BENCHMARK(BM_ScoreTables)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// --- a whole search --------------------------------------------------------------

Velmstructs::RandomStream fixedStream(unsigned* seed) {
  return Velmstructs::RandomStream(wellgrid_testing::lcgSource(seed));
}

// The literal search on an 8 x 12 plate of 800 x 550 pixels (about half a
// minute).
void BM_WholeSearchLiteral(benchmark::State& state) {
  Fixture f(plate(800, 550, 8, 12));
  for (auto _ : state) {
    Velmstructs::GridCoord grid = f.start;
    unsigned seed = 1;
    Velmstructs::RandomStream random = fixedStream(&seed);
    Velmstructs::SearchOptions options;
    options.trace = nullptr;
    wellgrid_reference::literalSearch(f.image, &grid, f.map.get(), random, options);
    benchmark::DoNotOptimize(grid);
  }
}
BENCHMARK(BM_WholeSearchLiteral)->Unit(benchmark::kSecond)->Iterations(1);

// The search itself: arguments width, height, rows, cols, threads.
void BM_WholeSearch(benchmark::State& state) {
  Fixture f(plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                  static_cast<int>(state.range(2)), static_cast<int>(state.range(3))));
  const int threads = Velmstructs::detail::resolveThreadCount(static_cast<int>(state.range(4)));
  for (auto _ : state) {
    Velmstructs::GridCoord grid = f.start;
    unsigned seed = 1;
    Velmstructs::RandomStream random = fixedStream(&seed);
    Velmstructs::SearchOptions options;
    options.trace = nullptr;
    options.threads = threads;
    Velmstructs::searchGrid(f.image, &grid, f.map.get(), random, options);
    benchmark::DoNotOptimize(grid);
  }
  state.counters["threads"] = threads;
}
BENCHMARK(BM_WholeSearch)
    ->Args({800, 550, 8, 12, 1})
    ->Args({800, 550, 8, 12, 2})
    ->Args({800, 550, 8, 12, 0})
    ->Args({1600, 1100, 8, 12, 0})
    ->Args({1600, 1100, 32, 48, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
