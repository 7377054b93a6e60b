// Benchmarks of the automatic grid finder on plates drawn in memory: a
// 1536 plate on a 1600 x 1100 picture (the size of a flatbed scan of one
// plate) and a 96 plate on a 1280 x 720 webcam frame, from the format alone
// and from a rough start, on 1 and 2 worker threads.
//
//   build/bench/wellgrid_bench --benchmark_filter=Autofit
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "support/plate_readings.h"
#include "support/synthetic_plate.h"
#include "support/test_pictures.h"
#include "velmstructs/autofit.h"

namespace {

namespace af = Velmstructs::Autofit;

wellgrid_testing::PlateLayout autofitPlate(int width, int height, int rows, int cols, double pitch,
                                           double degrees) {
  wellgrid_testing::PlateLayout s = wellgrid_testing::turnedPlate(width, height, rows, cols, pitch, degrees,
                                                                  (width - 1) * 0.5, (height - 1) * 0.5);
  s.spotDiameter = 0.55 * pitch;
  s.noise = 20;
  return s;
}

void setThreads(benchmark::State& state) {
  setenv("WELLGRID_THREADS", std::to_string(state.range(0)).c_str(), 1);
}

void BM_AutofitFormat1536(benchmark::State& state) {
  setThreads(state);
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(autofitPlate(1600, 1100, 32, 48, 31, 2), image);
  for (auto _ : state) {
    af::FitResult fit;
    benchmark::DoNotOptimize(af::autoFit(image, af::PlateFormat{32, 48}, af::FitOptions(), &fit).isOk());
  }
  unsetenv("WELLGRID_THREADS");
}
BENCHMARK(BM_AutofitFormat1536)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AutofitRefine1536(benchmark::State& state) {
  setThreads(state);
  const wellgrid_testing::PlateLayout layout = autofitPlate(1600, 1100, 32, 48, 31, 2);
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(layout, image);
  const Velmstructs::GridCoord rough = wellgrid_autofit_eval::perturb(wellgrid_testing::truthRecord(layout),
                                                                      1600, 1100, 31, 0.5, 0.6, 0.8, 5, 1.03);
  for (auto _ : state) {
    af::FitResult fit;
    benchmark::DoNotOptimize(af::refineRobust(image, &rough, 1, &fit).isOk());
  }
  unsetenv("WELLGRID_THREADS");
}
BENCHMARK(BM_AutofitRefine1536)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AutofitFormat96(benchmark::State& state) {
  setThreads(state);
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(autofitPlate(1280, 720, 8, 12, 66, -4), image);
  for (auto _ : state) {
    af::FitResult fit;
    benchmark::DoNotOptimize(af::autoFit(image, af::PlateFormat{8, 12}, af::FitOptions(), &fit).isOk());
  }
  unsetenv("WELLGRID_THREADS");
}
BENCHMARK(BM_AutofitFormat96)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// A 12-megapixel phone photo (4000 x 3000) of a 96 plate filling most of
// the frame, from the format alone: the budget is 1 s on 2 cores.
void BM_AutofitFormat96Photo12MP(benchmark::State& state) {
  setThreads(state);
  Velmstructs::Image image;
  wellgrid_testing::drawPlate(autofitPlate(4000, 3000, 8, 12, 290, 1), image);
  for (auto _ : state) {
    af::FitResult fit;
    benchmark::DoNotOptimize(af::autoFit(image, af::PlateFormat{8, 12}, af::FitOptions(), &fit).isOk());
  }
  unsetenv("WELLGRID_THREADS");
}
BENCHMARK(BM_AutofitFormat96Photo12MP)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
