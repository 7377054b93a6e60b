// Benchmarks of the well analyses on a 96-well plate of 1600 x 1100 pixels:
// one walk over every well's pixels, the whole colour-axis analysis with its
// report, and the whiteness map; and the colour-axis analysis over picture
// sizes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/bench_plates.h"
#include "support/test_pictures.h"
#include "velmstructs/velmstructs.h"

namespace {

using wellgrid_testing::PlateLayout;

// The 96-well plate with every seventh well empty.
PlateLayout plate96() {
  PlateLayout layout = wellgrid_testing::largePlate(8, 12);
  layout.empty.assign(96, false);
  for (int i = 0; i < 96; i += 7) layout.empty[i] = true;
  return layout;
}

// The plate drawn, with its exact grid.
struct Plate : wellgrid_testing::DrawnPlate {
  Plate() : DrawnPlate(plate96()) {}
};

// Standard output goes to /dev/null while a benchmark runs ("Alive!", the
// whiteness map), so that the console shows only the figures.
struct QuietStdout {
  int saved;
  QuietStdout() {
    std::fflush(stdout);
    saved = dup(fileno(stdout));
    FILE* null = std::fopen("/dev/null", "w");
    dup2(fileno(null), fileno(stdout));
    std::fclose(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
  }
};

void BM_WellWalk(benchmark::State& state) {
  Plate p;
  long pixels = 0;
  for (auto _ : state) {
    Velmstructs::ScopeCursor cursor;
    int point[2];
    double distance, c[3], sum = 0;
    pixels = 0;
    p.truth.initScope(cursor.data(), p.image.width, p.image.height);
    while (p.truth.getNextPt(cursor.data(), point, &distance)) {
      p.image.getPixel(point[0], point[1], c);
      sum += c[0];
      ++pixels;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["pixels"] = static_cast<double>(pixels);
}
BENCHMARK(BM_WellWalk)->Unit(benchmark::kMillisecond);

void BM_PCAfind(benchmark::State& state) {
  Plate p;
  FILE* report = std::fopen("/dev/null", "w");
  QuietStdout quiet;
  for (auto _ : state) {
    Velmstructs::GridCoord grid = p.truth;
    p.image.PCAfind(report, "plate\t", &grid);
  }
  std::fclose(report);
}
BENCHMARK(BM_PCAfind)->Unit(benchmark::kMillisecond);

// The colour-axis analysis over picture sizes (megapixels, 4:3, a 96-well
// plate filling it): its time per well pixel should not grow with the size.
// The sizes from 24 megapixels up take seconds and a few GB each; they run
// only with WELLGRID_BENCH_LARGE=1 in the environment.
void BM_PCAfindSize(benchmark::State& state) {
  const double megapixels = static_cast<double>(state.range(0));
  const int width = static_cast<int>(std::lround(std::sqrt(megapixels * 1e6 * 4 / 3)));
  const int height = static_cast<int>(std::lround(megapixels * 1e6 / width));
  wellgrid_testing::PlateLayout layout = wellgrid_testing::filledPlate(width, height, 8, 12);
  layout.empty.assign(96, false);
  for (int i = 0; i < 96; i += 7) layout.empty[i] = true;
  wellgrid_testing::DrawnPlate p(layout);
  long pixels = 0;
  {
    Velmstructs::ScopeCursor cursor;
    int point[2];
    double distance;
    p.truth.initScope(cursor.data(), width, height);
    while (p.truth.getNextPt(cursor.data(), point, &distance)) ++pixels;
  }
  FILE* report = std::fopen("/dev/null", "w");
  QuietStdout quiet;
  for (auto _ : state) {
    Velmstructs::GridCoord grid = p.truth;
    p.image.PCAfind(report, "plate\t", &grid);
  }
  std::fclose(report);
  state.counters["well_pixels"] = static_cast<double>(pixels);
  state.counters["per_well_pixel"] =
      benchmark::Counter(static_cast<double>(pixels),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void pcaFindSizes(benchmark::internal::Benchmark* b) {
  for (int mp : {1, 4, 12}) b->Arg(mp);
  const char* large = std::getenv("WELLGRID_BENCH_LARGE");
  if (large && std::strcmp(large, "1") == 0)
    for (int mp : {24, 44, 46, 64}) b->Arg(mp);
}
BENCHMARK(BM_PCAfindSize)->Apply(pcaFindSizes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WhitenessMap(benchmark::State& state) {
  Plate p;
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    Velmstructs::Image copy = wellgrid_testing::copyOf(p.image);
    state.ResumeTiming();
    Velmstructs::GridCoord grid = p.truth;
    copy.outputGridWhiteness(&grid, nullptr);
  }
}
BENCHMARK(BM_WhitenessMap)->Unit(benchmark::kMillisecond);

}  // namespace
