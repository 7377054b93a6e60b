// Benchmarks of the well analyses on a 96-well plate of 1600 x 1100 pixels:
// one walk over every well's pixels, the whole colour-axis analysis with its
// report, and the whiteness map.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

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
  const double pitch = std::min(1500.0 / spec.cols, 1000.0 / spec.rows);
  spec.originX = 50 + pitch / 2;
  spec.originY = 50 + pitch / 2;
  spec.colStepX = pitch;
  spec.rowStepY = pitch;
  spec.spotDiameter = pitch * 0.6;
  spec.noise = 10;
  spec.empty.assign(96, false);
  for (int i = 0; i < 96; i += 7) spec.empty[i] = true;
  return spec;
}

struct Plate {
  PlateSpec spec = plate96();
  Velmstructs::Image image;
  Velmstructs::GridCoord grid;
  Plate() {
    wellgrid_testing::drawPlate(spec, image);
    grid = wellgrid_testing::truthRecord(spec);
  }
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
    p.grid.initScope(cursor.data(), p.image.width, p.image.height);
    while (p.grid.getNextPt(cursor.data(), point, &distance)) {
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
    Velmstructs::GridCoord grid = p.grid;
    p.image.PCAfind(report, "plate\t", &grid);
  }
  std::fclose(report);
}
BENCHMARK(BM_PCAfind)->Unit(benchmark::kMillisecond);

void BM_WhitenessMap(benchmark::State& state) {
  Plate p;
  QuietStdout quiet;
  for (auto _ : state) {
    state.PauseTiming();
    Velmstructs::Image copy;
    auto* pixels = new unsigned char[static_cast<std::size_t>(p.image.width) * p.image.height * 3];
    std::copy(p.image.pixels, p.image.pixels + static_cast<std::size_t>(p.image.width) * p.image.height * 3, pixels);
    copy.adopt(p.image.width, p.image.height, pixels);
    state.ResumeTiming();
    Velmstructs::GridCoord grid = p.grid;
    copy.outputGridWhiteness(&grid, nullptr);
  }
}
BENCHMARK(BM_WhitenessMap)->Unit(benchmark::kMillisecond);

}  // namespace
