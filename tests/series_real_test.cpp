// The series library on series made from real plate pictures: every
// colony shrunk toward the first frames and the plate moved from frame to
// frame (support/synthetic_series.h, GrownSeries), the grid followed from
// the last frame.
#include <gtest/gtest.h>

#include <string>

#include "support/synthetic_series.h"
#include "velmstructs/autofit.h"
#include "velmstructs/series.h"

using namespace Velmstructs;

namespace {

struct RealCase {
  const char* file;
  int rows, cols;
};

class RealSeries : public ::testing::TestWithParam<RealCase> {};

TEST_P(RealSeries, TracksEveryWellOfAPictureGrownAndMoved) {
  const RealCase& c = GetParam();
  const std::string path = std::string(WELLGRID_PLATES_DIR) + "/" + c.file;
  Image picture;
  if (!picture.readBmp(path.c_str())) GTEST_SKIP() << path << " is not available";
  Autofit::FitResult fit;
  ASSERT_TRUE(Autofit::autoFit(picture, Autofit::PlateFormat{c.rows, c.cols}, Autofit::FitOptions(), &fit));
  ASSERT_TRUE(fit.quality[0].trusted) << fit.quality[0].verdict;
  const wellgrid_testing::GrownSeries series(picture, fit.grids[0], wellgrid_testing::GrownLayout());
  const int frames = series.layout().frames, last = frames - 1;

  // The series starts from the fitted grid carried to the last frame by the
  // known motion: what is tested here is the tracking, not the fit of one
  // frame (the scan fills its picture, and the moved plate loses part of a
  // row over the picture's edge).
  const GridCoord start = series.frame(last).grid;
  std::vector<double> times;
  for (int i = 0; i < frames; ++i) times.push_back(series.frame(i).time);
  Series::SeriesResult result;
  const Series::FrameLoader load = [&](int i, Image* image) {
    series.draw(i, image);
    return Status::ok();
  };
  ASSERT_TRUE(Series::runSeries(frames, times, load, last, start, Series::SeriesOptions(), &result));
  double worst = 0;
  for (int i = 0; i < frames; ++i) {
    SCOPED_TRACE("frame " + std::to_string(i) + " " + result.tracks[i].note);
    ASSERT_TRUE(result.tracks[i].tracked);
    const double e = wellgrid_testing::largestWellError(result.tracks[i].grid, series.frame(i).grid,
                                                        picture.width, picture.height);
    worst = std::max(worst, e);
    EXPECT_LT(e, 0.1);
  }
  std::printf("%s: %d frames tracked, worst well %.3f pitch, first frame by %s\n", c.file, frames, worst,
              result.tracks[0].method.c_str());
  // Every colony grows from 3 % of its area to all of it: five doublings.
  int growing = 0, present = 0;
  for (std::size_t k = 0; k < result.curves.size(); ++k) {
    if (fit.quality[0].presence[k] < 0.5) continue;
    ++present;
    growing += result.curves[k].grows ? 1 : 0;
  }
  EXPECT_GE(growing, 0.95 * present);
}

INSTANTIATE_TEST_SUITE_P(Plates, RealSeries,
                         ::testing::Values(RealCase{"colonies384_colonyzer_photo.bmp", 16, 24},
                                           RealCase{"colonies1536_pyphe_scan.bmp", 32, 48}),
                         [](const ::testing::TestParamInfo<RealCase>& info) {
                           return std::string(info.param.cols == 24 ? "Colonyzer384" : "Pyphe1536");
                         });

}  // namespace
