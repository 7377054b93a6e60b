// Real plate pictures of full size read under the default budget in every
// format, the bound on the pixels a file's bytes may claim included: the
// phone photograph as the phone saved it, and the same picture written as
// BMP, PNG, TIFF and JPEG at quality 50.
#include <gtest/gtest.h>

#ifdef WELLGRID_TOOLBOX

#include <cstdio>
#include <fstream>
#include <string>

#include "picture_io.h"
#include "support/picture_fixtures.h"

namespace {

using Velmstructs::Image;

std::string scratch(const std::string& name) {
  return std::string(WELLGRID_BINARY_DIR) + "/picture_io_real_" + name;
}

class RealPictures : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::string(WELLGRID_PLATES_DIR) + "/../plates-more";
    if (!std::ifstream(dir_ + "/" + kPhoto)) GTEST_SKIP() << "no real pictures at " << dir_;
  }
  static constexpr const char* kPhoto = "originals/well24_plaque_iphone_exif6__IMG_0907.jpg";
  std::string dir_;
};

TEST_F(RealPictures, AFullSizePhotographReadsInEveryFormat) {
  Image photo;
  const Velmstructs::Status read = wellgrid::readPicture(dir_ + "/" + kPhoto, photo);
  ASSERT_TRUE(read.isOk()) << read.reason();
  EXPECT_EQ(photo.width * photo.height, 3024 * 4032);

  const std::string png = scratch("photo.png"), bmp = scratch("photo.bmp"), tif = scratch("photo.tif"),
                    jpg = scratch("photo_q50.jpg");
  FILE* f = std::fopen(png.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const bool encoded = wellgrid::encodePng(photo, f).isOk();
  ASSERT_EQ(std::fclose(f), 0);
  ASSERT_TRUE(encoded);
  ASSERT_TRUE(photo.writeBmp(bmp.c_str()).isOk());
  ASSERT_TRUE(wellgrid::writeTiffFixture(photo, tif));
  ASSERT_TRUE(wellgrid::writeJpegFixture(photo, jpg, 50));
  for (const std::string& path : {png, bmp, tif, jpg}) {
    SCOPED_TRACE(path);
    Image again;
    const Velmstructs::Status s = wellgrid::readPicture(path, again);
    ASSERT_TRUE(s.isOk()) << s.reason();
    EXPECT_EQ(again.width, photo.width);
    EXPECT_EQ(again.height, photo.height);
    std::remove(path.c_str());
  }
}

}  // namespace

#else

TEST(RealPictures, NeedTheToolbox) {
  GTEST_SKIP() << "built without the wellgrid toolbox";
}

#endif
