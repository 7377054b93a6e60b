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
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "grid_search_internal.h"
#include "linearity_map_internal.h"
#include "reference/literal_grid_fitting.h"
#include "score_kernel.h"
#include "spot_statistics_internal.h"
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

// The pixels one score visits: the discs of the lattice walk, each column
// over its span (the same walk as the kernel's, without the sums).
long long scorePixels(const Fixture& f) {
  const double* c = f.corners;
  const int a = f.layout.cols, b = f.layout.rows, width = f.layout.width, height = f.layout.height;
  long long pixels = 0;
  for (int i = 0; i <= 2 * a - 2; ++i) {
    for (int j = 0; j <= 2 * b - 2; ++j) {
      const double t = (2 - static_cast<double>(i) / a) - static_cast<double>(j) / b;
      const double px = ((t * c[0] + (i * c[2]) / a) + (j * c[4]) / b) * 0.5;
      const double py = ((t * c[1] + (i * c[3]) / a) + (j * c[5]) / b) * 0.5;
      const double r = i % 2 == 0 && j % 2 == 0   ? f.radii.spot
                       : i % 2 == 1 && j % 2 == 1 ? f.radii.diagonal
                                                  : f.radii.edge;
      const Velmstructs::detail::DiscBox box = Velmstructs::detail::discBox(px, py, r, width, height);
      for (int x = box.xStart; x < box.xEnd; ++x) {
        int lo, hi;
        if (Velmstructs::detail::columnSpan((x - px) * (x - px), py, (r + 1) * (r + 1), box.yStart, box.yEnd,
                                            &lo, &hi))
          pixels += hi - lo + 1;
      }
    }
  }
  return pixels;
}

// The floor of the kernel's per-pixel terms on this processor: one square
// root and two divisions per element, q = sqrt(d2) / r, w = (1 - q q) / e,
// with enough independent elements in flight that only the divider limits
// it (four vectors of four at a time where the processor has AVX2). The
// figure to compare with is ns per element beside ScoreKernel's ns per pixel.
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) double dividerProbeAvx2(const double* d2, const double* e, std::size_t n,
                                                        double r) {
  const __m256d vr = _mm256_set1_pd(r), one = _mm256_set1_pd(1.0);
  __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  for (std::size_t i = 0; i + 16 <= n; i += 16) {
    for (int k = 0; k < 4; ++k) {
      const __m256d q = _mm256_div_pd(_mm256_sqrt_pd(_mm256_loadu_pd(d2 + i + 4 * k)), vr);
      const __m256d w =
          _mm256_div_pd(_mm256_sub_pd(one, _mm256_mul_pd(q, q)), _mm256_loadu_pd(e + i + 4 * k));
      acc[k] = _mm256_add_pd(acc[k], w);
    }
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(_mm256_add_pd(acc[0], acc[1]), _mm256_add_pd(acc[2], acc[3])));
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}
#endif

double dividerProbeScalar(const double* d2, const double* e, std::size_t n, double r) {
  double acc[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) {
      const double q = std::sqrt(d2[i + k]) / r;
      acc[k] += (1 - q * q) / e[i + k];
    }
  }
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

void BM_DividerProbe(benchmark::State& state) {
  // 4096 elements stay in the first-level cache, so memory plays no part.
  constexpr std::size_t n = 4096;
  std::vector<double> d2(n), e(n);
  for (std::size_t i = 0; i < n; ++i) {
    d2[i] = static_cast<double>((i * 37) % 1700) + 0.25;
    e[i] = 1.5 + static_cast<double>(i % 91) / 7;
  }
  const bool vector = Velmstructs::detail::vectorKernelInUse();
  for (auto _ : state) {
    double s;
#if defined(__x86_64__) || defined(__i386__)
    s = vector ? dividerProbeAvx2(d2.data(), e.data(), n, 41.5)
               : dividerProbeScalar(d2.data(), e.data(), n, 41.5);
#else
    s = dividerProbeScalar(d2.data(), e.data(), n, 41.5);
#endif
    benchmark::DoNotOptimize(s);
  }
  state.counters["per_element"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["vector"] = vector ? 1 : 0;
}
BENCHMARK(BM_DividerProbe);

// A score as the search computes it, on the tables it builds once.
void BM_ScoreKernel(benchmark::State& state) {
  Fixture f(largePlate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  Velmstructs::detail::ScoreTables tables(f.image, f.map.get(), 1);
  for (auto _ : state) {
    double s = Velmstructs::detail::scorePrepared(tables, f.corners, f.layout.cols, f.layout.rows, f.radii);
    benchmark::DoNotOptimize(s);
  }
  state.counters["vector"] = Velmstructs::detail::vectorKernelInUse() ? 1 : 0;
  state.counters["per_pixel"] =
      benchmark::Counter(static_cast<double>(scorePixels(f)),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScoreKernel)->Args({8, 12})->Args({16, 24})->Args({32, 48})->Unit(benchmark::kMillisecond);

// The same on smaller pictures (arguments width, height, rows, cols), whose
// tables stay in the caches: what the kernel costs without waiting for memory.
void BM_ScoreKernelSized(benchmark::State& state) {
  Fixture f(plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                  static_cast<int>(state.range(2)), static_cast<int>(state.range(3))));
  Velmstructs::detail::ScoreTables tables(f.image, f.map.get(), 1);
  for (auto _ : state) {
    double s = Velmstructs::detail::scorePrepared(tables, f.corners, f.layout.cols, f.layout.rows, f.radii);
    benchmark::DoNotOptimize(s);
  }
  state.counters["per_pixel"] =
      benchmark::Counter(static_cast<double>(scorePixels(f)),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ScoreKernelSized)
    ->Args({200, 140, 8, 12})
    ->Args({400, 275, 8, 12})
    ->Args({800, 550, 8, 12})
    ->Args({800, 550, 32, 48})
    ->Args({800, 550, 80, 120})  // a dense record: a pitch of under 7 pixels
    ->Unit(benchmark::kMillisecond);

// A score shared between the calling thread and helpers (arguments rows,
// cols and the number of helpers).
void BM_SharedScore(benchmark::State& state) {
  Fixture f(largePlate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1))));
  Velmstructs::detail::ScoreTables tables(f.image, f.map.get(), 1);
  Velmstructs::detail::SharedScore shared(tables, f.layout.cols, f.layout.rows, f.radii);
  std::atomic<bool> stop(false);
  std::vector<std::thread> helpers;
  for (int t = 0; t < state.range(2); ++t)
    helpers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed))
        if (shared.wantsHelp()) shared.help();
    });
  for (auto _ : state) {
    double s = shared.score(f.corners);
    benchmark::DoNotOptimize(s);
  }
  stop = true;
  for (std::thread& t : helpers) t.join();
  state.counters["per_pixel"] =
      benchmark::Counter(static_cast<double>(scorePixels(f)),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SharedScore)
    ->ArgsProduct({{8}, {12}, {0, 1, 3, 7}})
    ->ArgsProduct({{16}, {24}, {0, 1, 3, 7}})
    ->ArgsProduct({{32}, {48}, {0, 1, 3, 7}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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

// The search itself: arguments width, height, rows, cols, threads. The
// counters give the scored and accepted passes and the share of the
// kernel's thread time spent on scores computed ahead and then dropped.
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
    Velmstructs::detail::LookAheadRecord record;
    const Velmstructs::SearchReport report =
        Velmstructs::detail::searchGridRecorded(f.image, &grid, f.map.get(), random, options, &record);
    benchmark::DoNotOptimize(grid);
    state.counters["passes"] = report.scoredPasses;
    state.counters["accepted"] = report.acceptedPasses;
    state.counters["dropped_share"] = static_cast<double>(record.droppedNanoseconds) /
                                      static_cast<double>(record.usedNanoseconds + record.droppedNanoseconds);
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

namespace {

// --- whole runs side by side -------------------------------------------------------
//
// The map and the search of one run, literal and fast, on the plates of the
// closing table: 8 x 12, 16 x 24 and 32 x 48 at 800 x 550 and 1600 x 1100,
// with a short search (a clean plate: the score passes 2000 and the budget
// shrinks to 250 more passes) and a full one (noise 120 keeps the score below
// 2000: all 3000 passes). Arguments: width, height, rows, cols, noise and, for
// the fast run, threads (0: the processors the process may run on); the fast
// run also gives the share of the kernel's thread time (helpers included)
// spent on scores computed ahead and dropped (dropped_share). The
// literal runs take up to minutes each; all of these run only with
// WELLGRID_BENCH_LARGE=1.
Fixture wholeRunPlate(const benchmark::State& state) {
  PlateLayout layout = plate(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                             static_cast<int>(state.range(2)), static_cast<int>(state.range(3)));
  layout.noise = static_cast<double>(state.range(4));
  return Fixture(layout);
}

void BM_WholeRunLiteral(benchmark::State& state) {
  Fixture f = wholeRunPlate(state);
  int passes = 0;
  for (auto _ : state) {
    std::unique_ptr<double[]> map(wellgrid_reference::literalLinearityMap(f.image));
    Velmstructs::GridCoord grid = f.start;
    unsigned seed = 1;
    Velmstructs::RandomStream random = fixedStream(&seed);
    Velmstructs::SearchOptions options;
    options.trace = nullptr;
    passes = wellgrid_reference::literalSearch(f.image, &grid, map.get(), random, options).scoredPasses;
    benchmark::DoNotOptimize(grid);
  }
  state.counters["passes"] = passes;
}

void BM_WholeRun(benchmark::State& state) {
  Fixture f = wholeRunPlate(state);
  const int threads = Velmstructs::detail::resolveThreadCount(static_cast<int>(state.range(5)));
  int passes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::unique_ptr<double[]> map(Velmstructs::detail::linearityMap(f.image, threads));
    state.counters["map_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Velmstructs::GridCoord grid = f.start;
    unsigned seed = 1;
    Velmstructs::RandomStream random = fixedStream(&seed);
    Velmstructs::SearchOptions options;
    options.trace = nullptr;
    options.threads = threads;
    Velmstructs::detail::LookAheadRecord record;
    passes = Velmstructs::detail::searchGridRecorded(f.image, &grid, map.get(), random, options, &record)
                 .scoredPasses;
    benchmark::DoNotOptimize(grid);
    const long long scored = record.usedNanoseconds + record.droppedNanoseconds;
    state.counters["dropped_share"] =
        scored > 0 ? static_cast<double>(record.droppedNanoseconds) / static_cast<double>(scored) : 0.0;
    // The thread time of all scores, and how many were scored ahead.
    state.counters["scoring_cpu_s"] = static_cast<double>(scored) * 1e-9;
    state.counters["ahead"] = static_cast<double>(record.scoresAhead);
    state.counters["dropped"] = static_cast<double>(record.scoresDropped);
  }
  state.counters["passes"] = passes;
  state.counters["threads"] = threads;
}

void wholeRunPlates(benchmark::internal::Benchmark* b, bool fast) {
  const char* large = std::getenv("WELLGRID_BENCH_LARGE");
  if (!large || std::strcmp(large, "1") != 0) return;
  for (int size : {800, 1600})
    for (int format : {1, 2, 4})
      for (int noise : {format == 1 ? 0 : 10, 120}) {
        const std::vector<std::int64_t> args = {size, size * 11 / 16, 8 * format, 12 * format, noise};
        if (!fast) {
          b->Args(args);
          continue;
        }
        std::vector<std::int64_t> withThreads = args;
        withThreads.push_back(0);
        b->Args(withThreads);
      }
}

BENCHMARK(BM_WholeRunLiteral)
    ->Apply([](benchmark::internal::Benchmark* b) { wholeRunPlates(b, false); })
    ->Unit(benchmark::kSecond)
    ->Iterations(1);
BENCHMARK(BM_WholeRun)
    ->Apply([](benchmark::internal::Benchmark* b) { wholeRunPlates(b, true); })
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Repetitions(3);

}  // namespace
