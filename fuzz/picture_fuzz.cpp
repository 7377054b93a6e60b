// Fuzz target: one picture decoder of the toolbox (PNG, JPEG or TIFF, chosen
// at build time by WELLGRID_FUZZ_FORMAT), with the toolbox's own limits:
// PNG and JPEG decoded from memory, TIFF (which needs a file) from a scratch
// file, every pixel of a small picture read, the picture encoded as PNG and
// read back.
//
// Inputs whose first bytes announce another format are skipped, so each
// target spends its time in its own decoder. No claimed size is skipped:
// what the header claims is what the decoder must refuse or decode within
// the pixel budget (the default one, bounded by the file's size), and a few
// hundred bytes that decode as many megapixels are a finding (time or
// memory) like any other.
//
// Invariants: a failed read gives a reason and leaves the Image as it was;
// a picture that reads has a size within the toolbox's limits, the size
// that readPictureSize() gives from the header alone, and a buffer of
// width * height * 3 bytes; its PNG copy reads back to the same pixels.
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

// Pictures of more pixels than this are decoded but not read pixel by pixel.
constexpr long long kHarnessPixels = 1 << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (wellgrid::sniffFormat(data, size) != kFormat) return 0;
  wellgrid_fuzz::Scratch& scratch = wellgrid_fuzz::Scratch::get();
  const std::string in = scratch.write("in.picture", data, size);

  Image image;
  unsigned char* sentinel = new unsigned char[3]{1, 2, 3};
  image.adopt(1, 1, sentinel);
  const Status status = kFormat == wellgrid::PictureFormat::kTiff
                            ? wellgrid::readPicture(in, image)
                            : wellgrid::decodePicture(data, size, image);
  if (!status) {
    WELLGRID_FUZZ_CHECK(!status.reason().empty());
    WELLGRID_FUZZ_CHECK(image.width == 1 && image.height == 1 && image.pixels == sentinel);
    scratch.clear();
    return 0;
  }
  const int w = image.width, h = image.height;
  WELLGRID_FUZZ_CHECK(w > 0 && h > 0 && w <= wellgrid::kMaxSide && h <= wellgrid::kMaxSide);
  // Within the default budget, and the claim within what its bytes can hold.
  WELLGRID_FUZZ_CHECK(
      wellgrid::pictureSizeProblem(w, h, wellgrid::kDefaultBudget, static_cast<long long>(size)).empty());
  WELLGRID_FUZZ_CHECK(image.pixels != nullptr && image.pixels != sentinel);
  long long headerW = 0, headerH = 0;
  WELLGRID_FUZZ_CHECK(wellgrid::readPictureSize(in, &headerW, &headerH).isOk());
  WELLGRID_FUZZ_CHECK(headerW == w && headerH == h);

  // A large picture: only the buffer's first and last pixels (the
  // sanitizer still sees a short buffer).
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
