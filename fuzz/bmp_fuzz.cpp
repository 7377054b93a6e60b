// Fuzz target: a picture file read by Image::readBmp and LoadBmpImage, then
// every pixel read, the marked copy saved and a fresh BMP written, and both
// read back.
//
// Invariants: the checked and the plain reader agree (a failed read leaves
// the checked reader's image as it was and the plain one empty); a picture
// that loads has positive size and a buffer of width * height * 3 bytes;
// pixel access outside the picture gives zeros; the marked copy and the
// fresh file read back to the same pixels.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "velmstructs/velmstructs.h"

using Velmstructs::Image;
using Velmstructs::Status;

namespace {

void checkSamePixels(const Image& a, const Image& b) {
  WELLGRID_FUZZ_CHECK(a.width == b.width && a.height == b.height);
  const std::size_t bytes = static_cast<std::size_t>(a.width) * a.height * 3;
  WELLGRID_FUZZ_CHECK(std::memcmp(a.pixels, b.pixels, bytes) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wellgrid_fuzz::Scratch& scratch = wellgrid_fuzz::Scratch::get();
  const std::string in = scratch.write("in.bmp", data, size);

  // The checked reader: on failure the image keeps what it held.
  Image checked;
  unsigned char* sentinel = new unsigned char[3]{1, 2, 3};
  checked.adopt(1, 1, sentinel);
  const Status status = checked.readBmp(in.c_str());
  if (!status) {
    WELLGRID_FUZZ_CHECK(!status.reason().empty());
    WELLGRID_FUZZ_CHECK(checked.width == 1 && checked.height == 1 && checked.pixels == sentinel);
  }

  // The plain reader: empty on failure, the same picture on success.
  Image plain;
  plain.LoadBmpImage(in.c_str());
  if (!status) {
    WELLGRID_FUZZ_CHECK(plain.width == 0 && plain.height == 0 && plain.pixels == nullptr);
    scratch.clear();
    return 0;
  }
  WELLGRID_FUZZ_CHECK(plain.width > 0 && plain.height > 0 && plain.pixels != nullptr);
  WELLGRID_FUZZ_CHECK(plain.sampleBytes == 1);
  checkSamePixels(checked, plain);

  // Every pixel, and one pixel beyond each edge.
  const int w = plain.width, h = plain.height;
  double c[3];
  unsigned long sum = 0;
  for (int y = -1; y <= h; ++y) {
    for (int x = -1; x <= w; ++x) {
      plain.getPixel(x, y, c);
      if (x < 0 || y < 0 || x >= w || y >= h) {
        WELLGRID_FUZZ_CHECK(c[0] == 0 && c[1] == 0 && c[2] == 0);
      } else {
        const unsigned char* p = plain.pixels + (static_cast<std::size_t>(y) * w + x) * 3;
        WELLGRID_FUZZ_CHECK(c[0] == p[0] && c[1] == p[1] && c[2] == p[2]);
        sum += static_cast<unsigned long>(c[0] + c[1] + c[2]);
      }
    }
  }
  (void)sum;

  // The marked copy takes the source's header and reads back the same.
  std::string copyName;
  const Status copied = plain.writeMarkedCopy(in.c_str(), &copyName);
  WELLGRID_FUZZ_CHECK(copied.isOk());
  WELLGRID_FUZZ_CHECK(copyName == Image::markedCopyName(in));
  scratch.path("in_o.bmp");
  Image copy;
  WELLGRID_FUZZ_CHECK(copy.readBmp(copyName.c_str()).isOk());
  checkSamePixels(plain, copy);

  // A fresh BMP of the picture reads back the same.
  const std::string fresh = scratch.path("fresh.bmp");
  WELLGRID_FUZZ_CHECK(plain.writeBmp(fresh.c_str()).isOk());
  Image again;
  WELLGRID_FUZZ_CHECK(again.readBmp(fresh.c_str()).isOk());
  checkSamePixels(plain, again);

  scratch.clear();
  return 0;
}
