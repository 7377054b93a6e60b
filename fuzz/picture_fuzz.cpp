// Fuzz target: one picture decoder of the toolbox (PNG, JPEG or TIFF, chosen
// at build time by WELLGRID_FUZZ_FORMAT), through readPicture, then every
// pixel read, the picture encoded as PNG and read back.
//
// Inputs whose first bytes announce another format are skipped, so each
// target spends its time in its own decoder. So are pictures that the
// toolbox accepts but that are far larger than fuzzing works with (a few
// hundred bytes of JPEG can claim, and decode, a hundred million pixels of
// grey): their size is read from the header before decoding, and sizes past
// the toolbox's limits still go to the decoder, which must refuse them.
//
// Invariants: a failed read gives a reason and leaves the Image as it was;
// a picture that reads has a size within the toolbox's limits and a buffer
// of width * height * 3 bytes; its PNG copy reads back to the same pixels.
#include <tiffio.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "picture_io.h"
#include "velmstructs/velmstructs.h"

#ifndef WELLGRID_FUZZ_FORMAT
#error "define WELLGRID_FUZZ_FORMAT as kPng, kJpeg or kTiff"
#endif

using Velmstructs::Image;
using Velmstructs::Status;

namespace {

constexpr wellgrid::PictureFormat kFormat = wellgrid::PictureFormat::WELLGRID_FUZZ_FORMAT;

// Pictures of more pixels than this are not decoded by the harness.
constexpr long long kHarnessPixels = 1 << 22;

unsigned be16(const std::uint8_t* p) {
  return (p[0] << 8) | p[1];
}
unsigned long be32(const std::uint8_t* p) {
  return (static_cast<unsigned long>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// The width and height that a PNG's header chunk or a JPEG's first frame
// header claims; false when none is found.
bool claimedSize(const std::uint8_t* d, std::size_t n, long long* w, long long* h) {
  if (n >= 24 && d[0] == 0x89) {  // PNG: IHDR comes first
    *w = be32(d + 16);
    *h = be32(d + 20);
    return true;
  }
  if (n >= 4 && d[0] == 0xFF && d[1] == 0xD8) {  // JPEG: markers up to the first frame header
    std::size_t i = 2;
    while (i + 4 <= n) {
      if (d[i] != 0xFF) {  // stray bytes before a marker, as the decoder skips them
        ++i;
        continue;
      }
      const unsigned m = d[i + 1];
      if (m == 0xFF) {
        ++i;
        continue;
      }
      if (m == 0x01 || m == 0x00 || (m >= 0xD0 && m <= 0xD8)) {  // no length
        i += 2;
        continue;
      }
      if (m == 0xDA || m == 0xD9) return false;  // scan or end before any frame
      const unsigned length = be16(d + i + 2);
      if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
        if (i + 9 > n) return false;
        *h = be16(d + i + 5);
        *w = be16(d + i + 7);
        return true;
      }
      i += 2 + length;
    }
    return false;
  }
  return false;
}

void quiet(const char*, const char*, va_list) {}

// The size of a TIFF's first picture, through libtiff as the toolbox reads it.
bool claimedTiffSize(const std::string& path, long long* w, long long* h) {
  TIFFSetErrorHandler(quiet);
  TIFFSetWarningHandler(quiet);
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return false;
  uint32_t width = 0, height = 0;
  const bool known =
      TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
  TIFFClose(tif);
  *w = width;
  *h = height;
  return known;
}

bool beyondHarnessScale(long long w, long long h) {
  return wellgrid::pictureSizeProblem(w, h).empty() && w * h > kHarnessPixels;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (wellgrid::sniffFormat(data, size) != kFormat) return 0;
  wellgrid_fuzz::Scratch& scratch = wellgrid_fuzz::Scratch::get();
  long long claimedW = 0, claimedH = 0;
  if (claimedSize(data, size, &claimedW, &claimedH) && beyondHarnessScale(claimedW, claimedH)) return 0;
  const std::string in = scratch.write("in.picture", data, size);
  if (kFormat == wellgrid::PictureFormat::kTiff && claimedTiffSize(in, &claimedW, &claimedH) &&
      beyondHarnessScale(claimedW, claimedH)) {
    scratch.clear();
    return 0;
  }

  Image image;
  unsigned char* sentinel = new unsigned char[3]{1, 2, 3};
  image.adopt(1, 1, sentinel);
  const Status status = wellgrid::readPicture(in, image);
  if (!status) {
    WELLGRID_FUZZ_CHECK(!status.reason().empty());
    WELLGRID_FUZZ_CHECK(image.width == 1 && image.height == 1 && image.pixels == sentinel);
    scratch.clear();
    return 0;
  }
  const int w = image.width, h = image.height;
  WELLGRID_FUZZ_CHECK(w > 0 && h > 0 && w <= wellgrid::kMaxSide && h <= wellgrid::kMaxSide);
  WELLGRID_FUZZ_CHECK(wellgrid::pictureSizeProblem(w, h).empty());
  WELLGRID_FUZZ_CHECK(image.pixels != nullptr && image.pixels != sentinel);

  // A picture whose header the size probe misread: only the buffer's first
  // and last pixels (the sanitizer still sees a short buffer).
  double c[3];
  if (static_cast<long long>(w) * h > kHarnessPixels) {
    image.getPixel(0, 0, c);
    image.getPixel(w - 1, h - 1, c);
    scratch.clear();
    return 0;
  }

  // Every byte of the buffer is read (the sanitizer sees a short buffer).
  unsigned long sum = 0;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      image.getPixel(x, y, c);
      sum += static_cast<unsigned long>(c[0] + c[1] + c[2]);
    }
  }
  (void)sum;

  // Lossless round trip through the toolbox's PNG writer.
  const std::string copy = scratch.path("copy.png");
  FILE* out = std::fopen(copy.c_str(), "wb");
  WELLGRID_FUZZ_CHECK(out != nullptr);
  const Status encoded = wellgrid::encodePng(image, out);
  WELLGRID_FUZZ_CHECK(std::fclose(out) == 0);
  WELLGRID_FUZZ_CHECK(encoded.isOk());
  Image again;
  WELLGRID_FUZZ_CHECK(wellgrid::readPicture(copy, again).isOk());
  WELLGRID_FUZZ_CHECK(again.width == w && again.height == h);
  WELLGRID_FUZZ_CHECK(std::memcmp(again.pixels, image.pixels, static_cast<std::size_t>(w) * h * 3) == 0);

  scratch.clear();
  return 0;
}
