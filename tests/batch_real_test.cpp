// wellgrid batch on the shared photographs with a truncated JPEG, a text
// file and a file that cannot be read: every failure recorded, the rest
// written, and a run killed with SIGKILL and resumed ending as an
// uninterrupted one. Skipped with a message where the pictures are absent.
#include <gtest/gtest.h>

#ifdef WELLGRID_TOOLBOX

#include "batch_test_support.h"

namespace {

using namespace batch_testing;

// The shared photographs with a truncated JPEG, a text file and a file
// that cannot be read, through a manifest.
TEST(BatchReal, SharedPicturesWithBrokenFilesKilledAndResumed) {
  const std::string plates = WELLGRID_PLATES_DIR;
  if (!fs::exists(plates + "/well96_ot2_yellow.bmp")) GTEST_SKIP() << "no plate pictures in " << plates;
  const std::string dir = scratch("real");
  std::string manifest = "image,format,plate_id\n";
  const struct {
    const char* file;
    const char* format;
  } pictures[] = {{"well96_ot2_yellow.bmp", "8x12"},
                  {"colonies96_bacolonyzer_photo.bmp", "8x12"},
                  {"colonies384_colonyzer_photo.bmp", "16x24"},
                  {"colonies1536_pyphe_scan.bmp", "32x48"},
                  {"colonies1536_gitter_photo.bmp", "32x48"}};
  for (const auto& p : pictures) manifest += plates + "/" + p.file + "," + p.format + ",\n";
  Velmstructs::Image image;
  ASSERT_TRUE(image.readBmp((plates + "/well96_ot2_yellow.bmp").c_str()).isOk());
  ASSERT_TRUE(wellgrid::writeJpegFixture(image, dir + "/whole.jpg", 90));
  std::vector<unsigned char> jpeg = wellgrid_testing::readFile((dir + "/whole.jpg").c_str());
  jpeg.resize(jpeg.size() * 2 / 3);
  ASSERT_TRUE(wellgrid_testing::writeFile((dir + "/truncated.jpg").c_str(), jpeg));
  writeText(dir + "/notes.txt", "a text file\n");
  manifest += "truncated.jpg,8x12,\nnotes.txt,8x12,\n";
  // Root reads a mode-000 file; a folder named as a picture cannot be read
  // as one by anybody.
  if (geteuid() == 0) {
    fs::create_directory(dir + "/unreadable.png");
  } else {
    writeText(dir + "/unreadable.png", "x");
    chmod((dir + "/unreadable.png").c_str(), 0);
  }
  manifest += "unreadable.png,8x12,\n";
  writeText(dir + "/plates.csv", manifest);

  const auto whole = runWellgrid(dir, {"batch", "plates.csv", "-o", "whole", "--jobs", "2"});
  EXPECT_EQ(whole.status, 1) << whole.err;
  const Json run = runRecord(dir + "/whole");
  EXPECT_EQ(run["totals"]["plates"], 8);
  EXPECT_EQ(run["totals"]["failed"], 3);
  EXPECT_EQ(run["totals"]["ok"].get<int>() + run["totals"]["untrusted"].get<int>(), 5);
  for (const Json& p : run["plates"]) {
    const std::string id = p["plate_id"];
    if (id == "truncated" || id == "notes" || id == "unreadable")
      EXPECT_EQ(p["status"], "failed") << id;
    else
      EXPECT_NE(p["status"], "failed") << id << ": " << p["reason"];
  }
  killAndResume(dir, {"batch", "plates.csv"}, "killed", "whole", 2, 8);
}

}  // namespace

#endif  // WELLGRID_TOOLBOX
