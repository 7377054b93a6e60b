// make_series - writes a synthetic time series of one plate: the frames as
// BMP files, a manifest with their times, and the truth (per frame the
// plate's motion, per well its lag, rate and yield), for trying and
// measuring `wellgrid series`. With --from, the frames are made from a real
// picture instead (its grid from the automatic fit of --format; colonies
// shrunk toward the first frames, the plate moved: GrownSeries).
//
//   make_series OUTDIR [--format 16x24] [--frames 48] [--size 1000x700]
//                      [--pitch 34] [--seed 1] [--from PICTURE.bmp]
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/synthetic_series.h"
#include "velmstructs/autofit.h"

namespace {

// Gives main one value for each rejected command line: 2, while a failed read, fit or write ends
// with 1, so a script can tell a wrong call from a failed run.
int usage() {
  std::fprintf(stderr,
               "usage: make_series OUTDIR [--format RxC] [--frames N] [--size WxH] [--pitch P] [--seed S] "
               "[--from PICTURE.bmp]\n");
  return 2;
}

// The frames of a GrownSeries of `path`, the manifest and the true motion.
int fromPicture(const std::string& out, const std::string& path,
                const wellgrid_testing::SeriesLayout& layout) {
  Velmstructs::Image picture;
  const Velmstructs::Status read = picture.readBmp(path.c_str());
  if (!read) {
    std::fprintf(stderr, "make_series: %s: %s\n", path.c_str(), read.reason().c_str());
    return 1;
  }
  Velmstructs::Autofit::FitResult fit;
  const Velmstructs::Status fitted =
      Velmstructs::Autofit::autoFit(picture, Velmstructs::Autofit::PlateFormat{layout.rows, layout.cols},
                                    Velmstructs::Autofit::FitOptions(), &fit);
  // The order of the test matters: quality[0] is read only once the fit itself has succeeded, and
  // the message below makes the same choice between the fit's verdict and the status's reason.
  if (!fitted || !fit.quality[0].trusted) {
    std::fprintf(stderr, "make_series: %s: no trusted grid of the format: %s\n", path.c_str(),
                 fitted ? fit.quality[0].verdict.c_str() : fitted.reason().c_str());
    return 1;
  }
  // Only the frame count and the seed pass from the command line into the grown series; --format
  // has already done its work in the fit, and --size and --pitch have no effect on this path.
  wellgrid_testing::GrownLayout grown;
  grown.frames = layout.frames;
  grown.seed = layout.seed;
  const wellgrid_testing::GrownSeries series(picture, fit.grids[0], grown);
  // Opened after the read and the fit, so a picture without a trusted grid leaves an earlier
  // manifest as it was, and before the first frame is drawn, so an unwritable folder shows at
  // once.
  FILE* manifest = std::fopen((out + "/manifest.csv").c_str(), "w");
  FILE* motion = std::fopen((out + "/truth_frames.csv").c_str(), "w");
  if (!manifest || !motion) {
    std::fprintf(stderr, "make_series: %s: cannot write\n", out.c_str());
    return 1;
  }
  std::fprintf(manifest, "image,time\n");
  std::fprintf(motion, "frame,time_h,area_share,shift_x,shift_y,turn_deg\n");
  for (int i = 0; i < grown.frames; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "frame%03d.bmp", i);
    Velmstructs::Image image;
    series.draw(i, &image);
    const Velmstructs::Status s = image.writeBmp((out + "/" + name).c_str());
    if (!s) {
      std::fprintf(stderr, "make_series: %s/%s: %s\n", out.c_str(), name, s.reason().c_str());
      return 1;
    }
    const wellgrid_testing::FrameTruth& f = series.frame(i);
    // The row follows the saved image, so the manifest names no frame that failed to write. The
    // name carries no folder, as the frames lie beside the manifest.
    std::fprintf(manifest, "%s,%.4f\n", name, f.time);
    std::fprintf(motion, "%d,%.4f,%.5f,%.4f,%.4f,%.5f\n", i, f.time, series.areaShare(i), f.shiftX, f.shiftY,
                 f.turn);
  }
  // The fprintf results above go unchecked; buffered text may reach the disk only at fclose, so a
  // full disk can first show here.
  if (std::fclose(manifest) != 0 || std::fclose(motion) != 0) {
    std::fprintf(stderr, "make_series: %s: write failed\n", out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return usage();
  const std::string out = argv[1];
  wellgrid_testing::SeriesLayout layout;
  std::string from;
  // Options are read as key and value pairs. Each test below continues only when both the key and
  // its value fit, so an unknown key and a bad value both fall through to usage(): "--format 16"
  // fills one number of two, and "--frames 0" fails the > 0 test.
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--format" && std::sscanf(value.c_str(), "%dx%d", &layout.rows, &layout.cols) == 2) continue;
    if (key == "--frames" && (layout.frames = std::atoi(value.c_str())) > 0) continue;
    if (key == "--size" && std::sscanf(value.c_str(), "%dx%d", &layout.width, &layout.height) == 2) continue;
    if (key == "--pitch" && (layout.pitch = std::atof(value.c_str())) > 0) continue;
    if (key == "--from") {
      from = value;
      continue;
    }
    if (key == "--seed") {
      layout.seed = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
      continue;
    }
    return usage();
  }
  // A last key without a value ends the loop unread. With OUTDIR --seed 3 --from, argc is 5, the
  // loop stops at i = 4, and (5 - 2) % 2 = 1 leads to usage(). This stands before mkdir, so a
  // rejected command line creates no folder.
  if ((argc - 2) % 2) return usage();
  // The result is ignored because the folder may exist already; if it could not be made, opening
  // the files in it fails and reports that.
  mkdir(out.c_str(), 0777);
  if (!from.empty()) return fromPicture(out, from, layout);
  const wellgrid_testing::SyntheticSeries series(layout);
  FILE* manifest = std::fopen((out + "/manifest.csv").c_str(), "w");
  FILE* motion = std::fopen((out + "/truth_frames.csv").c_str(), "w");
  FILE* wells = std::fopen((out + "/truth_wells.csv").c_str(), "w");
  if (!manifest || !motion || !wells) {
    std::fprintf(stderr, "make_series: %s: cannot write\n", out.c_str());
    return 1;
  }
  std::fprintf(manifest, "image,time\n");
  std::fprintf(motion,
               "frame,time_h,shift_x,shift_y,turn_deg,origin_x,origin_y,col_corner_x,col_corner_y,"
               "row_corner_x,row_corner_y\n");
  for (int i = 0; i < layout.frames; ++i) {
    // Frame 7 becomes frame007.bmp. Numbers above 999 just grow wider, and 32 bytes hold even the
    // longest int.
    char name[32];
    std::snprintf(name, sizeof name, "frame%03d.bmp", i);
    Velmstructs::Image image;
    series.draw(i, &image);
    const Velmstructs::Status s = image.writeBmp((out + "/" + name).c_str());
    if (!s) {
      std::fprintf(stderr, "make_series: %s/%s: %s\n", out.c_str(), name, s.reason().c_str());
      return 1;
    }
    const wellgrid_testing::FrameTruth& f = series.frame(i);
    std::fprintf(manifest, "%s,%.4f\n", name, f.time);
    // The values must keep the order of the header above. Grid corners are fractions of the
    // picture size, hence eight decimals: at a width of 1000 the last one is 0.00001 pixel.
    std::fprintf(motion, "%d,%.4f,%.4f,%.4f,%.5f,%.8f,%.8f,%.8f,%.8f,%.8f,%.8f\n", i, f.time, f.shiftX,
                 f.shiftY, f.turn, f.grid.originX, f.grid.originY, f.grid.colCornerX, f.grid.colCornerY,
                 f.grid.rowCornerX, f.grid.rowCornerY);
  }
  std::fprintf(wells, "index,col,row_index,kind,lag_h,rate_per_h,initial_area,yield_area\n");
  for (std::size_t k = 0; k < series.wells().size(); ++k) {
    const wellgrid_testing::WellTruth& w = series.wells()[k];
    // Wells are numbered row by row: with 24 columns, k = 30 is column 6 of row 1, both counted
    // from 0. The kind tests empty first, so an empty well is written as such whatever its grows
    // flag says.
    std::fprintf(wells, "%zu,%d,%d,%s,%.4f,%.5f,%.2f,%.2f\n", k, static_cast<int>(k % layout.cols),
                 static_cast<int>(k / layout.cols),
                 w.empty   ? "empty"
                 : w.grows ? "grows"
                           : "still",
                 w.lag, w.rate, w.initialArea, w.yield);
  }
  const bool closed = std::fclose(manifest) == 0 && std::fclose(motion) == 0 && std::fclose(wells) == 0;
  if (!closed) {
    std::fprintf(stderr, "make_series: %s: write failed\n", out.c_str());
    return 1;
  }
  return 0;
}
