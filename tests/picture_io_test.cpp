// Tests of the toolbox's picture codecs: every format gives the Image the
// library reads from a BMP (bottom row first, blue green red), and every bad
// file is refused with a reason, the Image left as it was.
#include <gtest/gtest.h>

#ifdef WELLGRID_TOOLBOX

#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "picture_io.h"
#include "support/picture_fixtures.h"
#include "support/synthetic_plate.h"
#include "support/test_pictures.h"

namespace {

using Velmstructs::Image;
using wellgrid_testing::readFile;
using wellgrid_testing::writeFile;

std::string scratch(const std::string& name) {
  return std::string(WELLGRID_BINARY_DIR) + "/picture_io_" + name;
}

Image noisyPlate() {
  wellgrid_testing::PlateLayout layout;
  layout.width = 61;  // odd width: BMP rows carry padding
  layout.height = 47;
  layout.rows = 3;
  layout.cols = 4;
  layout.originX = 9;
  layout.originY = 8;
  layout.colStepX = 14;
  layout.rowStepY = 14;
  layout.spotDiameter = 8;
  layout.noise = 40;
  Image image;
  wellgrid_testing::drawPlate(layout, image);
  return image;
}

bool samePixels(const Image& a, const Image& b) {
  return a.width == b.width && a.height == b.height &&
         std::memcmp(a.pixels, b.pixels, static_cast<std::size_t>(a.width) * a.height * 3) == 0;
}

bool writePngFile(const Image& image, const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = wellgrid::encodePng(image, f).isOk();
  return std::fclose(f) == 0 && ok;
}

// A PNG written here with libpng from rows given top row first in red,
// green, blue: an oracle for the row and byte order that does not go
// through the toolbox's own writer.
void writeReferencePng(const std::string& path, int width, int height,
                       const std::vector<unsigned char>& rgbTopDown, int colorType = PNG_COLOR_TYPE_RGB) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, width, height, 8, colorType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const int channels = colorType == PNG_COLOR_TYPE_RGB ? 3 : colorType == PNG_COLOR_TYPE_RGBA ? 4 : 1;
  for (int y = 0; y < height; ++y)
    png_write_row(png, const_cast<unsigned char*>(rgbTopDown.data()) + y * width * channels);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// Pixel (x, y_top) of an Image, as a viewer counts rows.
std::vector<int> viewerPixel(const Image& image, int x, int yTop) {
  const unsigned char* p =
      image.pixels + (static_cast<std::size_t>(image.height - 1 - yTop) * image.width + x) * 3;
  return {p[0], p[1], p[2]};
}

TEST(PictureIo, PngRowsAndBytesComeOutAsInABmp) {
  // 2 x 2, top row: red, green; bottom row: blue, white (RGB in the file).
  const std::vector<unsigned char> rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
  const std::string path = scratch("order.png");
  writeReferencePng(path, 2, 2, rgb);
  Image image;
  ASSERT_TRUE(wellgrid::readPicture(path, image).isOk());
  ASSERT_EQ(image.width, 2);
  ASSERT_EQ(image.height, 2);
  // Memory row 0 is the bottom row; bytes are blue, green, red.
  const std::vector<unsigned char> expected = {255, 0, 0, 255, 255, 255, 0, 0, 255, 0, 255, 0};
  EXPECT_EQ(std::vector<unsigned char>(image.pixels, image.pixels + 12), expected);
}

TEST(PictureIo, GreyAndAlphaPngsBecomeRgb) {
  const std::string grey = scratch("grey.png");
  writeReferencePng(grey, 2, 1, {10, 200}, PNG_COLOR_TYPE_GRAY);
  Image image;
  ASSERT_TRUE(wellgrid::readPicture(grey, image).isOk());
  EXPECT_EQ(viewerPixel(image, 0, 0), (std::vector<int>{10, 10, 10}));
  EXPECT_EQ(viewerPixel(image, 1, 0), (std::vector<int>{200, 200, 200}));

  const std::string alpha = scratch("alpha.png");
  writeReferencePng(alpha, 1, 1, {30, 60, 90, 0}, PNG_COLOR_TYPE_RGBA);
  ASSERT_TRUE(wellgrid::readPicture(alpha, image).isOk());
  EXPECT_EQ(viewerPixel(image, 0, 0), (std::vector<int>{90, 60, 30})) << "alpha is dropped, colour kept";
}

TEST(PictureIo, EveryLosslessFormatGivesTheBmpsImage) {
  const Image plate = noisyPlate();
  const std::string bmp = scratch("plate.bmp"), png = scratch("plate.png"), tif = scratch("plate.tif");
  ASSERT_TRUE(plate.writeBmp(bmp.c_str()).isOk());
  ASSERT_TRUE(writePngFile(plate, png));
  ASSERT_TRUE(wellgrid::writeTiffFixture(plate, tif));
  for (const std::string& path : {bmp, png, tif}) {
    Image image;
    ASSERT_TRUE(wellgrid::readPicture(path, image).isOk()) << path;
    EXPECT_TRUE(samePixels(image, plate)) << path;
  }
}

TEST(PictureIo, GreyTiffFillsAllThreeChannels) {
  const Image plate = noisyPlate();
  const std::string tif = scratch("grey.tif");
  ASSERT_TRUE(wellgrid::writeTiffFixture(plate, tif, true));
  Image image;
  ASSERT_TRUE(wellgrid::readPicture(tif, image).isOk());
  ASSERT_EQ(image.width, plate.width);
  const std::size_t n = static_cast<std::size_t>(plate.width) * plate.height;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(image.pixels[3 * i], plate.pixels[3 * i + 1]) << i;
    ASSERT_EQ(image.pixels[3 * i + 2], plate.pixels[3 * i + 1]) << i;
  }
}

// Largest and mean absolute channel difference of two pictures of one size.
void differences(const Image& a, const Image& b, int* largest, double* mean) {
  const std::size_t n = static_cast<std::size_t>(a.width) * a.height * 3;
  long long sum = 0;
  *largest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = std::abs(static_cast<int>(a.pixels[i]) - static_cast<int>(b.pixels[i]));
    sum += d;
    *largest = std::max(*largest, d);
  }
  *mean = static_cast<double>(sum) / n;
}

Image blocks(int width, int height) {
  // Flat blocks of colour: JPEG keeps them within a few levels.
  return wellgrid_testing::pictureOf(width, height, [&](int x, int y) {
    const bool left = x < width / 2, low = y < height / 2;
    wellgrid_testing::Colour p;
    p[0] = left ? 200 : 30;
    p[1] = low ? 180 : 60;
    p[2] = left == low ? 220 : 40;
    return p;
  });
}

TEST(PictureIo, JpegAgreesWithinItsLoss) {
  const Image picture = blocks(64, 48);
  const std::string path = scratch("blocks.jpg");
  ASSERT_TRUE(wellgrid::writeJpegFixture(picture, path, 95));
  Image image;
  ASSERT_TRUE(wellgrid::readPicture(path, image).isOk());
  ASSERT_EQ(image.width, 64);
  ASSERT_EQ(image.height, 48);
  int largest;
  double mean;
  differences(image, picture, &largest, &mean);
  // Quality 95 of flat blocks: only the block edges ring (chroma is
  // subsampled there), so the mean error stays small.
  EXPECT_LT(mean, 3.0);
  // Far from the edges the colour is kept to a few levels, in the right rows.
  EXPECT_NEAR(viewerPixel(image, 8, 40)[0], 200, 4);  // bottom left: blue 200
  EXPECT_NEAR(viewerPixel(image, 56, 8)[1], 60, 4);   // top right: green 60
}

TEST(PictureIo, GreyJpegFillsAllThreeChannels) {
  const Image picture = blocks(32, 32);
  const std::string path = scratch("grey.jpg");
  ASSERT_TRUE(wellgrid::writeJpegFixture(picture, path, 95, true));
  Image image;
  ASSERT_TRUE(wellgrid::readPicture(path, image).isOk());
  const std::vector<int> p = viewerPixel(image, 4, 28);  // bottom left: green 180
  EXPECT_EQ(p[0], p[1]);
  EXPECT_EQ(p[1], p[2]);
  EXPECT_NEAR(p[1], 180, 4);
}

TEST(PictureIo, ExifOrientationTurnsThePictureAsAViewerShowsIt) {
  // A stored picture 40 wide and 24 high whose top-left quarter is bright.
  const Image stored = wellgrid_testing::greyPicture(40, 24, [](int x, int y) {
    const bool bright = x < 20 && y >= 12;  // memory row 12.. is the top half
    return bright ? 240 : 20;
  });
  struct Case {
    int orientation, width, height, brightX, brightYTop;  // a pixel that must be bright
  };
  // 6: turned a quarter clockwise (the stored top-left lands top-right);
  // 8: counter-clockwise (bottom-left); 3: half a turn (bottom-right).
  const Case cases[] = {{1, 40, 24, 5, 5},  {3, 40, 24, 34, 18}, {6, 24, 40, 18, 5},
                        {8, 24, 40, 5, 34}, {2, 40, 24, 34, 5},  {4, 40, 24, 5, 18}};
  for (const Case& c : cases) {
    const std::string path = scratch("orient" + std::to_string(c.orientation) + ".jpg");
    ASSERT_TRUE(wellgrid::writeJpegFixture(stored, path, 95, false, c.orientation));
    Image image;
    ASSERT_TRUE(wellgrid::readPicture(path, image).isOk());
    EXPECT_EQ(image.width, c.width) << c.orientation;
    EXPECT_EQ(image.height, c.height) << c.orientation;
    EXPECT_GT(viewerPixel(image, c.brightX, c.brightYTop)[1], 200) << c.orientation;
    EXPECT_LT(viewerPixel(image, c.width - 1 - c.brightX, c.height - 1 - c.brightYTop)[1], 60)
        << c.orientation;
  }
}

std::uint32_t crc32(const unsigned char* p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// A PNG signature and an IHDR chunk claiming width x height, with a good CRC.
std::vector<unsigned char> pngHeaderClaiming(std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                  0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  for (std::uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
  for (unsigned char v : {8, 2, 0, 0, 0}) b.push_back(v);
  std::uint32_t crc = crc32(b.data() + 12, 17);
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(crc >> s));
  // An empty IDAT chunk, so that the header is read through to the data.
  const std::size_t at = b.size();
  const unsigned char idat[] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
  b.insert(b.end(), idat, idat + 8);
  crc = crc32(b.data() + at + 4, 4);
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(crc >> s));
  return b;
}

TEST(PictureIo, BadFilesAreRefusedWithAReasonAndLeaveTheImage) {
  const Image plate = noisyPlate();
  const std::string png = scratch("good.png"), jpg = scratch("good.jpg"), tif = scratch("good.tif");
  ASSERT_TRUE(writePngFile(plate, png));
  ASSERT_TRUE(wellgrid::writeJpegFixture(plate, jpg, 90));
  ASSERT_TRUE(wellgrid::writeTiffFixture(plate, tif));
  const std::vector<unsigned char> pngBytes = readFile(png.c_str()), jpgBytes = readFile(jpg.c_str()),
                                   tifBytes = readFile(tif.c_str());
  auto cut = [](const std::vector<unsigned char>& b, std::size_t n) {
    return std::vector<unsigned char>(b.begin(), b.begin() + n);
  };
  std::vector<unsigned char> crcBroken = pngBytes;
  crcBroken[40] ^= 0x55;  // inside the first data chunk
  std::vector<unsigned char> jpegHuge = jpgBytes, jpegPrecision3 = jpgBytes;
  for (std::size_t i = 2; i + 9 < jpegHuge.size(); ++i) {
    if (jpegHuge[i] == 0xFF && jpegHuge[i + 1] == 0xC0) {  // start of frame: height, width at +5, +7
      jpegHuge[i + 5] = jpegHuge[i + 7] = 0x7F;            // 32767 x 32767
      jpegHuge[i + 6] = jpegHuge[i + 8] = 0xFF;
      jpegPrecision3[i + 4] = 3;
      break;
    }
  }
  struct Case {
    std::string name;
    std::vector<unsigned char> bytes;
    std::string reason;
  };
  std::vector<unsigned char> closedEarly = cut(jpgBytes, jpgBytes.size() / 2);
  closedEarly.push_back(0xFF);
  closedEarly.push_back(0xD9);
  const std::vector<Case> cases = {
      {"empty.png", {}, "empty file"},
      {"text.png", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a PNG file"},
      {"text.jpeg", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a JPEG file"},
      {"text.dat", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a BMP, PNG, JPEG or TIFF file"},
      {"cut.png", cut(pngBytes, pngBytes.size() / 2), "corrupt PNG file"},
      {"crc.png", crcBroken, "corrupt PNG file"},
      {"huge.png", pngHeaderClaiming(50000, 50000), "too large"},
      {"wide.png", pngHeaderClaiming(2000000, 1), "corrupt PNG file"},  // past libpng's limit
      {"zero.png", pngHeaderClaiming(0, 5), "corrupt PNG file"},
      {"cut.jpg", cut(jpgBytes, jpgBytes.size() / 2), "truncated JPEG file"},
      {"header.jpg", cut(jpgBytes, 4), "truncated JPEG file"},
      {"closed early.jpg", closedEarly, "truncated JPEG file"},  // cut mid-scan, then an end marker
      {"precision.jpg", jpegPrecision3, "corrupt JPEG file"},
      {"huge.jpg", jpegHuge, "too large"},
      {"cut.tif", cut(tifBytes, 6), "TIFF"},
      {"cut-data.tif", cut(tifBytes, tifBytes.size() / 3), "TIFF"},
      {"cut.bmp", {'B', 'M', 0, 0}, "shorter than the 54-byte BMP header"},
  };
  for (const Case& c : cases) {
    const std::string path = scratch(c.name);
    ASSERT_TRUE(writeFile(path.c_str(), c.bytes));
    Image image = noisyPlate();
    const Velmstructs::Status status = wellgrid::readPicture(path, image);
    EXPECT_FALSE(status.isOk()) << c.name;
    EXPECT_NE(status.reason().find(c.reason), std::string::npos) << c.name << ": " << status.reason();
    EXPECT_TRUE(samePixels(image, plate)) << c.name << ": the image must stay as it was";
  }
  Image image;
  EXPECT_NE(wellgrid::readPicture(scratch("no-such-file.png"), image).reason().find("cannot open"),
            std::string::npos);
}

TEST(PictureIo, RealPlatesDecodeAlikeInEveryFormat) {
  const std::string source = std::string(WELLGRID_PLATES_DIR) + "/colonies96_bacolonyzer_photo.bmp";
  if (!std::ifstream(source)) GTEST_SKIP() << "no plate photographs at " << WELLGRID_PLATES_DIR;
  Image bmp;
  ASSERT_TRUE(wellgrid::readPicture(source, bmp).isOk());
  ASSERT_EQ(bmp.width, 860);
  ASSERT_EQ(bmp.height, 573);
  const std::string png = scratch("real.png"), tif = scratch("real.tif"), jpg = scratch("real.jpg");
  ASSERT_TRUE(writePngFile(bmp, png));
  ASSERT_TRUE(wellgrid::writeTiffFixture(bmp, tif));
  ASSERT_TRUE(wellgrid::writeJpegFixture(bmp, jpg, 92));
  for (const std::string& path : {png, tif}) {
    Image image;
    ASSERT_TRUE(wellgrid::readPicture(path, image).isOk()) << path;
    EXPECT_TRUE(samePixels(image, bmp)) << path;
  }
  Image image;
  ASSERT_TRUE(wellgrid::readPicture(jpg, image).isOk());
  ASSERT_EQ(image.width, bmp.width);
  ASSERT_EQ(image.height, bmp.height);
  int largest;
  double mean;
  differences(image, bmp, &largest, &mean);
  // A photograph at quality 92: a mean error of a few levels; a row flip or
  // a channel swap would give tens.
  EXPECT_LT(mean, 4.0);
}

// --- pictures that earlier came out wrong or were refused wrongly -------------

// The case table of the EXIF test, for the TIFF orientation tag: the same
// eight values mean the same turns and flips.
TEST(PictureIo, EveryTiffOrientationTurnsThePictureAsAViewerShowsIt) {
  const Image stored = wellgrid_testing::greyPicture(40, 24, [](int x, int y) {
    return x < 20 && y >= 12 ? 240 : 20;  // the stored top-left quarter is bright
  });
  struct Case {
    int orientation, width, height, brightX, brightYTop;
  };
  // 5 transposes (top-left stays), 7 transverses (to the bottom-right).
  const Case cases[] = {{1, 40, 24, 5, 5}, {2, 40, 24, 34, 5}, {3, 40, 24, 34, 18}, {4, 40, 24, 5, 18},
                        {5, 24, 40, 5, 5}, {6, 24, 40, 18, 5}, {7, 24, 40, 18, 34}, {8, 24, 40, 5, 34}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const std::string path = scratch("orient" + std::to_string(c.orientation) + ".tif");
    ASSERT_TRUE(wellgrid::writeTiffFixture(stored, path, true, c.orientation));
    Image image;
    ASSERT_TRUE(wellgrid::readPicture(path, image).isOk());
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_GT(viewerPixel(image, c.brightX, c.brightYTop)[1], 200);
    EXPECT_LT(viewerPixel(image, c.width - 1 - c.brightX, c.height - 1 - c.brightYTop)[1], 60);
    long long w = 0, h = 0;
    ASSERT_TRUE(wellgrid::readPictureSize(path, &w, &h).isOk());
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
  }
}

TEST(PictureIo, BigTiffReadsLikeAClassicTiff) {
  const Image plate = noisyPlate();
  const std::string big = scratch("big.tif");
  ASSERT_TRUE(wellgrid::writeTiffFixture(plate, big, false, 1, true));
  const std::vector<unsigned char> head = readFile(big.c_str());
  ASSERT_GE(head.size(), 4u);
  ASSERT_EQ(head[2] + head[3], 43) << "the fixture is a BigTIFF";
  Image image;
  const Velmstructs::Status s = wellgrid::readPicture(big, image);
  ASSERT_TRUE(s.isOk()) << s.reason();
  EXPECT_TRUE(samePixels(image, plate));
}

// A BMP with a negative height stores its top row first. The viewer shows
// it like the same picture stored bottom-up, and so must the toolbox.
TEST(PictureIo, TopDownBmpComesOutAsAViewerShowsIt) {
  const Image plate = noisyPlate();
  const std::string upright = scratch("bottom_up.bmp"), topDown = scratch("top_down.bmp");
  ASSERT_TRUE(plate.writeBmp(upright.c_str()).isOk());
  std::vector<unsigned char> bytes = readFile(upright.c_str());
  const std::size_t offset = bytes[10] | (bytes[11] << 8), stride = (plate.width * 3 + 3) / 4 * 4;
  std::vector<unsigned char> flipped(bytes.begin(), bytes.begin() + offset);
  for (int y = plate.height - 1; y >= 0; --y)
    flipped.insert(flipped.end(), bytes.begin() + offset + y * stride,
                   bytes.begin() + offset + (y + 1) * stride);
  const std::uint32_t negative = static_cast<std::uint32_t>(-plate.height);
  for (int i = 0; i < 4; ++i) flipped[22 + i] = static_cast<unsigned char>(negative >> (8 * i));
  ASSERT_TRUE(writeFile(topDown.c_str(), flipped));
  Image a, b;
  ASSERT_TRUE(wellgrid::readPicture(upright, a).isOk());
  ASSERT_TRUE(wellgrid::readPicture(topDown, b).isOk());
  EXPECT_TRUE(samePixels(a, b)) << "a top-down BMP must not come out mirrored";
  // The library itself keeps file row order: its row 0 is the stored first row, the top.
  Image raw;
  ASSERT_TRUE(raw.readBmp(topDown.c_str()).isOk());
  EXPECT_EQ(0, std::memcmp(raw.pixels, plate.pixels + (plate.height - 1) * plate.width * 3, plate.width * 3));
}

TEST(PictureIo, PalettePngWithTransparencyKeepsItsColours) {
  const std::string path = scratch("palette_trns.png");
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  png_set_IHDR(png, info, 2, 1, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{200, 10, 20}, {5, 6, 250}};
  png_set_PLTE(png, info, palette, 2);
  png_byte alpha[1] = {0};  // the first colour fully transparent
  png_set_tRNS(png, info, alpha, 1, nullptr);
  png_write_info(png, info);
  png_byte row[2] = {0, 1};
  png_write_row(png, row);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
  Image image;
  const Velmstructs::Status s = wellgrid::readPicture(path, image);
  ASSERT_TRUE(s.isOk()) << s.reason();
  ASSERT_EQ(image.width, 2);
  EXPECT_EQ(viewerPixel(image, 0, 0), (std::vector<int>{20, 10, 200})) << "the stored colour, not blended";
  EXPECT_EQ(viewerPixel(image, 1, 0), (std::vector<int>{250, 6, 5}));
}

// A JPEG encoded in memory: every sample `level`, or noise; arithmetic
// coding, restart intervals and progressive scans on request.
struct JpegFixture {
  int width = 8, height = 8, components = 3;
  J_COLOR_SPACE space = JCS_RGB;
  unsigned char level = 128;
  bool noise = false, arithmetic = false, progressive = false;
  int restartRows = 0;
};

std::vector<unsigned char> encodeJpeg(const JpegFixture& j) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = j.width;
  cinfo.image_height = j.height;
  cinfo.input_components = j.components;
  cinfo.in_color_space = j.space;
  jpeg_set_defaults(&cinfo);
  cinfo.arith_code = j.arithmetic ? TRUE : FALSE;
  cinfo.restart_in_rows = j.restartRows;
  if (j.progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<unsigned char> row(static_cast<std::size_t>(j.width) * j.components, j.level);
  unsigned seed = 7;
  while (cinfo.next_scanline < cinfo.image_height) {
    if (j.noise)
      for (unsigned char& v : row) v = static_cast<unsigned char>((seed = seed * 1103515245 + 12345) >> 16);
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<unsigned char> bytes(buffer, buffer + size);
  std::free(buffer);
  return bytes;
}

TEST(PictureIo, CmykJpegIsRefusedAsCmyk) {
  const std::string path = scratch("cmyk.jpg");
  JpegFixture cmyk;
  cmyk.components = 4;
  cmyk.space = JCS_CMYK;
  cmyk.level = 100;
  ASSERT_TRUE(writeFile(path.c_str(), encodeJpeg(cmyk)));
  Image image;
  const Velmstructs::Status s = wellgrid::readPicture(path, image);
  ASSERT_FALSE(s.isOk());
  EXPECT_NE(s.reason().find("CMYK"), std::string::npos) << s.reason();
  EXPECT_EQ(image.width, 0);
}

// The budget is checked from the header: a tiny file claiming a huge
// picture is refused at once, and the budget can be raised or lowered.
TEST(PictureIo, PixelBudgetIsCheckedBeforeDecoding) {
  const std::string claim = scratch("claims_20000.png");
  ASSERT_TRUE(writeFile(claim.c_str(), pngHeaderClaiming(20000, 20000)));
  Image image;
  Velmstructs::Status s = wellgrid::readPicture(claim, image);
  ASSERT_FALSE(s.isOk());
  EXPECT_NE(s.reason().find("pixels allowed"), std::string::npos) << s.reason();

  const Image plate = noisyPlate();
  const std::string png = scratch("budget.png");
  ASSERT_TRUE(writePngFile(plate, png));
  s = wellgrid::readPicture(png, image, 61 * 47 - 1);
  EXPECT_FALSE(s.isOk());
  EXPECT_NE(s.reason().find("61 x 47 pixels is more than the 2866 pixels allowed"), std::string::npos)
      << s.reason();
  EXPECT_TRUE(wellgrid::readPicture(png, image, 61 * 47).isOk());

  // Under the default budget the claim is bounded by the file's size as
  // well: 4096 x 4096 pixels from 45 bytes is refused from the header, the
  // same header claiming 2048 x 2048 (within what any file may claim) goes
  // on to the decoder, and a budget given as a number lifts the bound.
  const std::string bomb = scratch("claims_4096.png");
  ASSERT_TRUE(writeFile(bomb.c_str(), pngHeaderClaiming(4096, 4096)));
  s = wellgrid::readPicture(bomb, image);
  ASSERT_FALSE(s.isOk());
  EXPECT_NE(s.reason().find("claims 4096 x 4096 pixels from 45 bytes, more than 20 pixels a byte"),
            std::string::npos)
      << s.reason();
  EXPECT_NE(s.reason().find("raise --max-pixels"), std::string::npos) << s.reason();
  const std::vector<unsigned char> bombBytes = readFile(bomb.c_str());
  s = wellgrid::decodePicture(bombBytes.data(), bombBytes.size(), image);
  EXPECT_NE(s.reason().find("claims 4096 x 4096 pixels from 45 bytes"), std::string::npos) << s.reason();
  long long w = 0, h = 0;
  s = wellgrid::readPictureSize(bomb, &w, &h);
  EXPECT_NE(s.reason().find("claims 4096 x 4096 pixels"), std::string::npos) << s.reason();
  EXPECT_TRUE(wellgrid::readPictureSize(bomb, &w, &h, 1LL << 27).isOk());
  ASSERT_TRUE(writeFile(scratch("claims_2048.png").c_str(), pngHeaderClaiming(2048, 2048)));
  for (const Velmstructs::Status& read : {wellgrid::readPicture(bomb, image, 1LL << 27),
                                          wellgrid::readPicture(scratch("claims_2048.png"), image)}) {
    EXPECT_FALSE(read.isOk());
    EXPECT_EQ(read.reason().find("claims"), std::string::npos) << read.reason();
  }
  EXPECT_EQ(image.width, 61);
}

// Bytes in: a PNG or JPEG in memory, or through a pipe, decodes as from a
// file; BMP and TIFF, which need a file to seek in, say so.
TEST(PictureIo, PicturesDecodeFromMemoryAndPipes) {
  const Image plate = noisyPlate();
  const std::string png = scratch("memory.png"), bmp = scratch("memory.bmp");
  ASSERT_TRUE(writePngFile(plate, png));
  ASSERT_TRUE(plate.writeBmp(bmp.c_str()).isOk());
  const std::vector<unsigned char> bytes = readFile(png.c_str());
  Image fromMemory;
  ASSERT_TRUE(wellgrid::decodePicture(bytes.data(), bytes.size(), fromMemory).isOk());
  EXPECT_TRUE(samePixels(fromMemory, plate));

  for (const std::string& source : {png, bmp}) {
    SCOPED_TRACE(source);
    const std::string fifo = scratch("pipe");
    std::remove(fifo.c_str());
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::vector<unsigned char> content = readFile(source.c_str());
    std::thread writer([&] {
      FILE* out = std::fopen(fifo.c_str(), "wb");
      if (!out) return;
      std::fwrite(content.data(), 1, content.size(), out);
      std::fclose(out);
    });
    Image image;
    const Velmstructs::Status s = wellgrid::readPicture(fifo, image);
    writer.join();
    if (source == png) {
      ASSERT_TRUE(s.isOk()) << s.reason();
      EXPECT_TRUE(samePixels(image, plate));
    } else {
      ASSERT_FALSE(s.isOk());
      EXPECT_NE(s.reason().find("from files only, not from a pipe"), std::string::npos) << s.reason();
    }
    std::remove(fifo.c_str());
  }
  Image image;
  const std::string folder = scratch("a_folder");
  mkdir(folder.c_str(), 0755);
  const Velmstructs::Status s = wellgrid::readPicture(folder, image);
  EXPECT_NE(s.reason().find("is a folder"), std::string::npos) << s.reason();
}

TEST(PictureIo, SizeFromTheHeaderMatchesTheDecodedPicture) {
  const Image plate = noisyPlate();
  std::vector<std::string> paths = {scratch("size.bmp"), scratch("size.png"), scratch("size.jpg"),
                                    scratch("size6.jpg"), scratch("size.tif")};
  ASSERT_TRUE(plate.writeBmp(paths[0].c_str()).isOk());
  ASSERT_TRUE(writePngFile(plate, paths[1]));
  ASSERT_TRUE(wellgrid::writeJpegFixture(plate, paths[2], 90));
  ASSERT_TRUE(wellgrid::writeJpegFixture(plate, paths[3], 90, false, 6));
  ASSERT_TRUE(wellgrid::writeTiffFixture(plate, paths[4]));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    Image image;
    ASSERT_TRUE(wellgrid::readPicture(path, image).isOk());
    long long w = 0, h = 0;
    ASSERT_TRUE(wellgrid::readPictureSize(path, &w, &h).isOk());
    EXPECT_EQ(w, image.width);
    EXPECT_EQ(h, image.height);
  }
}

// An arithmetic-coded JPEG whose scan holds no data: the decoder would fill
// it with zeros without a warning, so 10000 x 10000 pixels came from a
// header of a few hundred bytes. Refused like a baseline one, before the
// pixels are allocated.
TEST(PictureIo, ArithmeticJpegWithNoScanDataIsRefused) {
  const std::string path = scratch("arith.jpg");
  JpegFixture arith;
  arith.width = arith.height = 16;
  arith.level = 90;
  arith.arithmetic = true;
  std::vector<unsigned char> bytes = encodeJpeg(arith);
  ASSERT_TRUE(writeFile(path.c_str(), bytes));
  Image image;
  ASSERT_TRUE(wellgrid::readPicture(path, image).isOk()) << "the whole file is a sound picture";
  // Cut after the scan header, end with EOI, and claim 10000 x 10000.
  std::size_t sos = 0, sof = 0;
  for (std::size_t i = 2; i + 3 < bytes.size();) {
    if (bytes[i] != 0xFF) break;
    const int marker = bytes[i + 1];
    const std::size_t length = (bytes[i + 2] << 8) | bytes[i + 3];
    if (marker == 0xC9) sof = i;  // arithmetic, sequential
    if (marker == 0xDA) {
      sos = i + 2 + length;
      break;
    }
    i += 2 + length;
  }
  ASSERT_GT(sof, 0u) << "the fixture is arithmetic-coded";
  ASSERT_GT(sos, 0u);
  bytes.resize(sos);
  bytes.push_back(0xFF);
  bytes.push_back(0xD9);
  for (std::size_t at : {sof + 5, sof + 7}) {
    bytes[at] = 10000 >> 8;
    bytes[at + 1] = 10000 & 0xFF;
  }
  const std::string empty = scratch("arith_empty.jpg");
  ASSERT_TRUE(writeFile(empty.c_str(), bytes));
  // The default budget refuses the claim from the file's size; a budget
  // given as a number lets it through to the scan, which holds nothing.
  Velmstructs::Status s = wellgrid::readPicture(empty, image);
  ASSERT_FALSE(s.isOk());
  EXPECT_NE(s.reason().find("claims 10000 x 10000 pixels"), std::string::npos) << s.reason();
  s = wellgrid::readPicture(empty, image, 1LL << 27);
  ASSERT_FALSE(s.isOk());
  EXPECT_NE(s.reason().find("holds no data"), std::string::npos) << s.reason();
  EXPECT_EQ(image.width, 16) << "the image is left as it was";
}

// Arithmetic-coded files whose data reaches its end early are sound: the
// coder drops trailing zero bytes, which the decoder puts back, so a picture
// of one grey meets its end-of-image marker long before its last row. A file
// cut short and closed with a marker is told from one by what the zeros
// decode to: one flat colour, or blocks of every colour.
TEST(PictureIo, ArithmeticJpegsThatEndEarlyAreSound) {
  auto arithmetic = [](int width, int height, bool noise, int restartRows = 0, bool progressive = false) {
    JpegFixture j;
    j.width = width;
    j.height = height;
    j.noise = noise;
    j.arithmetic = true;
    j.restartRows = restartRows;
    j.progressive = progressive;
    return encodeJpeg(j);
  };
  for (bool noise : {true, false}) {
    SCOPED_TRACE(noise ? "noise" : "grey");
    const std::vector<unsigned char> whole = arithmetic(256, 1024, noise);
    Image image;
    const Velmstructs::Status s = wellgrid::decodePicture(whole.data(), whole.size(), image);
    ASSERT_TRUE(s.isOk()) << s.reason();
    EXPECT_EQ(image.height, 1024);
    // Cut short and closed with an end-of-image marker, the noise decodes
    // from the zeros that stand for the missing data as blocks of every
    // colour, and is refused like a baseline file cut short.
    if (!noise) continue;
    for (std::size_t keep : {whole.size() / 2, whole.size() * 9 / 10}) {
      std::vector<unsigned char> cut(whole.begin(), whole.begin() + keep);
      cut.push_back(0xFF);
      cut.push_back(0xD9);
      Image back;
      const Velmstructs::Status c = wellgrid::decodePicture(cut.data(), cut.size(), back);
      ASSERT_FALSE(c.isOk()) << keep << " of " << whole.size() << " bytes";
      EXPECT_NE(c.reason().find("the arithmetic-coded data ends before the picture does"), std::string::npos)
          << c.reason();
      EXPECT_EQ(back.width, 0);
    }
  }
  // Restart markers end every interval of a sound file; cut short, the
  // marker met is not the next one. A progressive file cut before its last
  // scans leaves coefficients unrefined.
  for (const bool progressive : {false, true}) {
    SCOPED_TRACE(progressive ? "progressive" : "restart every row");
    const std::vector<unsigned char> whole = arithmetic(256, 512, true, progressive ? 0 : 1, progressive);
    Image image;
    const Velmstructs::Status s = wellgrid::decodePicture(whole.data(), whole.size(), image);
    ASSERT_TRUE(s.isOk()) << s.reason();
    std::vector<unsigned char> cut(whole.begin(), whole.begin() + whole.size() / 3);
    cut.push_back(0xFF);
    cut.push_back(0xD9);
    const Velmstructs::Status c = wellgrid::decodePicture(cut.data(), cut.size(), image);
    ASSERT_FALSE(c.isOk());
    EXPECT_NE(c.reason().find("JPEG file"), std::string::npos) << c.reason();
  }
}

// TIFF pictures are read in bands of rows: stored in tiles or in strips, in
// any orientation, over several bands, they give the same Image.
TEST(PictureIo, TiledAndStrippedTiffsReadAlike) {
  const Image plate = wellgrid_testing::pictureOf(300, 450, [](int x, int y) {
    return wellgrid_testing::Colour{static_cast<unsigned char>(x * 7 + y), static_cast<unsigned char>(y * 3),
                                    static_cast<unsigned char>(x ^ y)};
  });
  for (int orientation : {1, 3, 6}) {
    SCOPED_TRACE(orientation);
    const std::string strips = scratch("strips" + std::to_string(orientation) + ".tif");
    ASSERT_TRUE(wellgrid::writeTiffFixture(plate, strips, false, orientation));
    const std::string tiles = scratch("tiles" + std::to_string(orientation) + ".tif");
    TIFF* tif = TIFFOpen(tiles.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(plate.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(plate.height));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(orientation));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    std::vector<unsigned char> tile(16 * 16 * 3);
    for (int ty = 0; ty < plate.height; ty += 16)
      for (int tx = 0; tx < plate.width; tx += 16) {
        std::fill(tile.begin(), tile.end(), 0);
        for (int y = ty; y < std::min(ty + 16, plate.height); ++y)
          for (int x = tx; x < std::min(tx + 16, plate.width); ++x) {
            // Stored top row first, red green blue; the Image is bottom row first, blue green red.
            const unsigned char* p =
                plate.pixels + (static_cast<std::size_t>(plate.height - 1 - y) * plate.width + x) * 3;
            unsigned char* q = tile.data() + ((y - ty) * 16 + (x - tx)) * 3;
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
          }
        ASSERT_GE(TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0), 0);
      }
    TIFFClose(tif);
    Image a, b;
    ASSERT_TRUE(wellgrid::readPicture(strips, a).isOk());
    const Velmstructs::Status s = wellgrid::readPicture(tiles, b);
    ASSERT_TRUE(s.isOk()) << s.reason();
    EXPECT_TRUE(samePixels(a, b));
    if (orientation == 1) {
      EXPECT_TRUE(samePixels(a, plate));
    }
  }
}

}  // namespace

#else

TEST(PictureIo, NeedsTheToolbox) {
  GTEST_SKIP() << "built without the wellgrid toolbox";
}

#endif
