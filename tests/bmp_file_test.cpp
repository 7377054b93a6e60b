// BMP reading and writing, the marked copy and the TIFF probe.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/synthetic_plate.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::Image;
using wellgrid_testing::putUint;
using wellgrid_testing::readFile;
using wellgrid_testing::writeFile;

// Checks BMP loading and saving, and the TIFF header printout, on small files that the tests build
// themselves. bmpBytes composes a whole BMP in memory with known pixel bytes, a test writes it
// under the build directory, and Image then reads it back or copies it. The expected results are
// therefore exact bytes, not pictures. Rejected headers are covered by a table that spoils one
// valid file in a single place per case. Names from scratch are fixed, so a later write to the
// same name replaces the earlier file.
std::string scratch(const std::string& name) {
  return std::string(WELLGRID_BINARY_DIR) + "/bmp_" + name;
}

// A BMP whose pixel bytes count up from `first`, padding bytes zero.
std::vector<unsigned char> bmpBytes(int width, int height, std::uint32_t offset = 54, int first = 1) {
  // Rounds a row up to a multiple of four: width 3 gives 9 bytes and a stride of 12, width 5 gives
  // 15 and 16.
  const int stride = (width * 3 + 3) / 4 * 4;
  // A negative height is stored in the header as given; only the row count uses its magnitude.
  const int rows = height < 0 ? -height : height;
  std::vector<unsigned char> b(offset + stride * rows, 0);
  b[0] = 'B';
  b[1] = 'M';
  putUint(b, 2, static_cast<std::uint32_t>(b.size()), 4);
  putUint(b, 10, offset, 4);
  putUint(b, 14, 40, 4);
  putUint(b, 18, static_cast<std::uint32_t>(width), 4);
  putUint(b, 22, static_cast<std::uint32_t>(height), 4);
  putUint(b, 26, 1, 2);
  putUint(b, 28, 24, 2);
  for (std::uint32_t i = 54; i < offset; ++i) b[i] = 0xEE;  // extra header fields
  // The count skips padding and runs on across rows in file order, so a pixel's value tells its
  // place. The cast wraps it after 255.
  int value = first;
  for (int y = 0; y < rows; ++y)
    for (int i = 0; i < width * 3; ++i) b[offset + y * stride + i] = static_cast<unsigned char>(value++);
  return b;
}

TEST(BmpFile, RowsArePaddedToFourBytesInTheFileAndPackedInMemory) {
  for (int width = 1; width <= 5; ++width) {
    SCOPED_TRACE(width);
    const std::string in = scratch("pad.bmp");
    const std::vector<unsigned char> bytes = bmpBytes(width, 3);
    ASSERT_TRUE(writeFile(in.c_str(), bytes));
    Image image;
    image.LoadBmpImage(in.c_str());
    ASSERT_EQ(image.width, width);
    ASSERT_EQ(image.height, 3);
    EXPECT_EQ(image.sampleBytes, 1);
    // No row is flipped or padded in memory: at width 5 the 45 bytes must read 1 to 45.
    for (int i = 0; i < width * 3 * 3; ++i) ASSERT_EQ(image.pixels[i], i + 1);
    // Saved at once, the copy equals the source byte for byte.
    image.SaveBmpImage(in.c_str());
    EXPECT_EQ(readFile(scratch("pad_o.bmp").c_str()), bytes);
  }
}

TEST(BmpFile, NegativeHeightKeepsTheFileRowOrder) {
  const std::string up = scratch("up.bmp"), down = scratch("down.bmp");
  ASSERT_TRUE(writeFile(up.c_str(), bmpBytes(2, 4)));
  ASSERT_TRUE(writeFile(down.c_str(), bmpBytes(2, -4)));
  Image a, b;
  a.LoadBmpImage(up.c_str());
  b.LoadBmpImage(down.c_str());
  ASSERT_EQ(b.height, 4);
  // The two files differ only in the sign of the height, so equal memory shows that the sign does
  // not reorder rows.
  EXPECT_EQ(0, std::memcmp(a.pixels, b.pixels, 2 * 4 * 3));
}

TEST(BmpFile, PixelDataIsReadFromTheHeaderOffsetAndTheCopyKeepsTheWholeHeader) {
  const std::string in = scratch("offset.bmp");
  const std::vector<unsigned char> bytes = bmpBytes(3, 2, 138);
  ASSERT_TRUE(writeFile(in.c_str(), bytes));
  Image image;
  ASSERT_TRUE(image.readBmp(in.c_str()));
  // Bytes 54 to 137 hold 0xEE here, so a reader that ignored the offset field would see 238
  // instead of 1.
  EXPECT_EQ(image.pixels[0], 1);
  std::string name;
  ASSERT_TRUE(image.writeMarkedCopy(in.c_str(), &name));
  EXPECT_EQ(name, scratch("offset_o.bmp"));
  EXPECT_EQ(readFile(name.c_str()), bytes);
}

TEST(BmpFile, TheCopyTakesItsHeaderFromThePathGiven) {
  const std::string source = scratch("source.bmp");
  ASSERT_TRUE(writeFile(source.c_str(), bmpBytes(4, 1, 54, 100)));
  Image image;
  // The image is 1 x 2 while the source file is 4 x 1, so header and pixels in the copy can be
  // traced to different origins.
  image.adopt(1, 2, new unsigned char[6]{1, 2, 3, 4, 5, 6});
  image.SaveBmpImage(source.c_str());
  const std::vector<unsigned char> copy = readFile(scratch("source_o.bmp").c_str());
  const std::vector<unsigned char> header = bmpBytes(4, 1, 54, 100);
  // Two rows of 3 bytes plus 1 of padding follow the header, 62 bytes in all. The iterator ranges
  // below rely on this size.
  ASSERT_EQ(copy.size(), 54u + 2 * 4);
  EXPECT_TRUE(std::equal(copy.begin(), copy.begin() + 54, header.begin()));
  EXPECT_EQ(std::vector<unsigned char>(copy.begin() + 54, copy.end()),
            std::vector<unsigned char>({1, 2, 3, 0, 4, 5, 6, 0}));
}

TEST(BmpFile, MarkedCopyNameDropsTheLastFourCharacters) {
  EXPECT_EQ(Image::markedCopyName("./tmp.bmp"), "./tmp_o.bmp");
  // Four characters go whatever the extension is, so the dot of a five-character ".jpeg" stays.
  EXPECT_EQ(Image::markedCopyName("plate.jpeg"), "plate._o.bmp");
  EXPECT_EQ(Image::markedCopyName("abcd"), "_o.bmp");
  EXPECT_EQ(Image::markedCopyName("ab"), "ab_o.bmp");  // too short to drop anything
}

TEST(BmpFile, WriteBmpGivesAFileThatReadsBack) {
  Image image;
  image.adopt(3, 2, new unsigned char[18]{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18});
  const std::string out = scratch("written.bmp");
  ASSERT_TRUE(image.writeBmp(out.c_str()));
  EXPECT_EQ(readFile(out.c_str()).size(), 54u + 2 * 12);
  Image back;
  ASSERT_TRUE(back.readBmp(out.c_str()));
  ASSERT_EQ(back.width, 3);
  EXPECT_EQ(0, std::memcmp(back.pixels, image.pixels, 18));
}

// One way to spoil a valid file; `reason` need only occur somewhere within the reported message.
struct BadBmp {
  const char* name;
  std::size_t at;  // header byte to change
  std::uint32_t value;
  int bytes;  // 0: truncate the file to `at` bytes instead
  const char* reason;
};

TEST(BmpFile, HeadersAreCheckedBeforeAnythingIsAllocated) {
  // Offsets refer to the 78-byte file of bmpBytes(3, 2). The last case cuts it at 62, inside the
  // first 12-byte row.
  const BadBmp cases[] = {
      {"empty", 0, 0, 0, "empty file"},
      {"short header", 30, 0, 0, "shorter than the 54-byte BMP header"},
      {"magic", 0, 'X', 1, "not a BMP file"},
      {"core header", 14, 12, 4, "information header of 12 bytes"},
      {"planes 0", 26, 0, 2, "planes 0"},
      {"planes 2", 26, 2, 2, "planes 2"},
      {"8 bits", 28, 8, 2, "bit count 8"},
      {"32 bits", 28, 32, 2, "bit count 32"},
      {"compressed", 30, 1, 4, "compression 1"},
      {"zero width", 18, 0, 4, "width 0"},
      {"negative width", 18, static_cast<std::uint32_t>(-3), 4, "width -3"},
      {"zero height", 22, 0, 4, "height 0"},
      {"huge", 18, 0x7fffffff, 4, "too large"},
      {"offset inside header", 10, 20, 4, "lies inside the header"},
      {"offset past end", 10, 5000, 4, "truncated"},
      {"rows cut", 54 + 8, 0, 0, "truncated"},
  };
  for (const BadBmp& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bytes = bmpBytes(3, 2);
    if (c.bytes == 0) {
      bytes.resize(c.at);
    } else {
      putUint(bytes, c.at, c.value, c.bytes);
    }
    const std::string path = scratch("bad.bmp");
    ASSERT_TRUE(writeFile(path.c_str(), bytes));
    // A new Image per case keeps the null check on pixels free of anything an earlier case loaded.
    Image image;
    Velmstructs::Status status = image.readBmp(path.c_str());
    ASSERT_FALSE(status);
    EXPECT_NE(status.reason().find(c.reason), std::string::npos) << status.reason();
    EXPECT_EQ(image.pixels, nullptr);
    // LoadBmpImage is called here without a status to check, so the failure is observed through
    // the zero width.
    image.LoadBmpImage(path.c_str());
    EXPECT_EQ(image.width, 0);
  }
}

TEST(TiffProbe, PrintsTheHeaderBytesAndBothOffsets) {
  const std::string path = scratch("probe.tif");
  ASSERT_TRUE(writeFile(path.c_str(), {0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0xFF}));
  Image image;
  const std::string out = wellgrid_testing::captureStdout([&] { image.LoadTiffImage(path.c_str()); });
  // The explicit length of 37 keeps the text after the embedded NUL, which is the fourth header
  // byte printed as it is.
  EXPECT_EQ(out, std::string("header: II*\0 offset: 8\n offset: 4096\n", 37));
  FILE* sink = std::tmpfile();
  EXPECT_FALSE(image.printTiffHeader(scratch("missing.tif").c_str(), sink));
  std::fclose(sink);
}

}  // namespace
