// Benchmarks of the per-well measurement: a 1536 plate on a 1600 x 1100
// picture (a flatbed scan of one plate, some wells empty) and the real 1536
// scan when the pictures are present, on 1 and 2 worker threads, the table
// formatting included.
//
//   build/bench/wellgrid_bench --benchmark_filter=Measure
#include <benchmark/benchmark.h>

#include <string>

#include "support/bench_plates.h"
#include "support/plate_readings.h"
#include "velmstructs/measure.h"

namespace {

namespace ms = Velmstructs::Measure;

void measureAndFormat(benchmark::State& state, const Velmstructs::Image& image,
                      const Velmstructs::GridCoord& grid) {
  ms::MeasureOptions options;
  options.threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    ms::PlateMeasurement m;
    benchmark::DoNotOptimize(ms::measurePlate(image, &grid, 1, options, &m).isOk());
    benchmark::DoNotOptimize(ms::formatTable(m, ms::TableFormat::kCsv).size());
  }
}

void BM_MeasureSynthetic1536(benchmark::State& state) {
  wellgrid_testing::PlateLayout layout = wellgrid_testing::largePlate(32, 48);
  layout.empty.assign(32 * 48, false);
  for (std::size_t i = 0; i < layout.empty.size(); i += 13) layout.empty[i] = true;
  static const wellgrid_testing::DrawnPlate plate(layout);
  measureAndFormat(state, plate.image, plate.truth);
}
BENCHMARK(BM_MeasureSynthetic1536)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeasureRealScan1536(benchmark::State& state) {
  for (const wellgrid_autofit_eval::ReadingGrid& g : wellgrid_autofit_eval::loadReadings(WELLGRID_PLATES_DIR))
    if (g.file == "colonies1536_pyphe_scan.bmp") {
      Velmstructs::Image image;
      if (!image.readBmp((std::string(WELLGRID_PLATES_DIR) + "/" + g.file).c_str())) break;
      measureAndFormat(state, image, wellgrid_autofit_eval::truthRecord(g));
      return;
    }
  state.SkipWithError("the real pictures are not there");
}
BENCHMARK(BM_MeasureRealScan1536)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
