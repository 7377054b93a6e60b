/*
 * Prepares pictures for embedding in a page: averages blocks of pixels down to a smaller size,
 * paints rings straight into the pixels, encodes the result as PNG in memory and wraps it as
 * base64 text. The functions share no state; a caller chains them, and rings drawn after shrinking
 * need coordinates in the shrunk scale.
 */
#include "batch/embedded_picture.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "picture_io.h"

namespace wellgrid {
namespace batch {

int shrinkFactor(int width, int height, int maxSide) {
  const int longer = std::max(width, height);
  if (maxSide < 1 || longer <= maxSide) return 1;
  // Rounds up, so the limit holds: 5000 pixels with a limit of 2048 give 7047 / 2048 = 3 and a
  // side of 1666, where a factor of 2 would leave 2500.
  return (longer + maxSide - 1) / maxSide;
}

void shrinkPicture(const Velmstructs::Image& in, int maxSide, Velmstructs::Image* out) {
  const int f = shrinkFactor(in.width, in.height, maxSide);
  // Whole blocks only: 5000 columns by 3 give 1666, and the last 2 columns are dropped. A side
  // shorter than the factor still gives one pixel, averaged over the pixels that exist.
  const int w = std::max(1, in.width / f), h = std::max(1, in.height / f);
  unsigned char* pixels = new unsigned char[static_cast<std::size_t>(w) * h * 3];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      unsigned sum[3] = {0, 0, 0};
      unsigned n = 0;
      for (int dy = 0; dy < f && y * f + dy < in.height; ++dy)
        for (int dx = 0; dx < f && x * f + dx < in.width; ++dx) {
          const unsigned char* p =
              in.pixels + (static_cast<std::size_t>(y * f + dy) * in.width + (x * f + dx)) * 3;
          for (int k = 0; k < 3; ++k) sum[k] += p[k];
          ++n;
        }
      unsigned char* q = pixels + (static_cast<std::size_t>(y) * w + x) * 3;
      // Adding n / 2 rounds to the nearest value: a sum of 7 over 4 pixels gives 9 / 4 = 2, not 1.
      for (int k = 0; k < 3; ++k) q[k] = static_cast<unsigned char>((sum[k] + n / 2) / std::max(1u, n));
    }
  out->adopt(w, h, pixels);
}

void drawRing(Velmstructs::Image& image, double cx, double cy, double radius, double width, Rgb colour) {
  // Written as a negation so that a NaN radius is refused too.
  if (!(radius > 0) || !std::isfinite(cx) || !std::isfinite(cy)) return;
  const double reach = radius + width;
  const long x0 = std::max(0L, static_cast<long>(std::floor(cx - reach)));
  const long x1 = std::min(static_cast<long>(image.width) - 1, static_cast<long>(std::ceil(cx + reach)));
  const long y0 = std::max(0L, static_cast<long>(std::floor(cy - reach)));
  const long y1 = std::min(static_cast<long>(image.height) - 1, static_cast<long>(std::ceil(cy + reach)));
  for (long y = y0; y <= y1; ++y)
    for (long x = x0; x <= x1; ++x) {
      const double dx = x - cx, dy = y - cy;
      // The line straddles the radius: radius 10 and width 2 paint distances 9 to 11.
      if (std::fabs(std::sqrt(dx * dx + dy * dy) - radius) > width / 2) continue;
      unsigned char* p = image.pixels + (static_cast<std::size_t>(y) * image.width + x) * 3;
      // Pixels are stored blue first.
      p[0] = colour.b;
      p[1] = colour.g;
      p[2] = colour.r;
    }
}

std::string pngBytes(const Velmstructs::Image& image) {
  char* buffer = nullptr;
  std::size_t size = 0;
  FILE* memory = open_memstream(&buffer, &size);
  if (!memory) return "";
  const bool ok = encodePng(image, memory).isOk();
  // The stream's buffer and size are final only after fclose, so closing comes before the bytes
  // are copied.
  const bool closed = std::fclose(memory) == 0;
  std::string bytes = ok && closed && buffer ? std::string(buffer, size) : std::string();
  std::free(buffer);
  return bytes;
}

std::string base64(const std::string& bytes) {
  static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    // Three bytes make 24 bits, cut into four digits of 6 bits: "Man" becomes "TWFu".
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  // One byte left over gives two digits and "==", two give three digits and "=": "M" becomes
  // "TQ==".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string pngDataUri(const std::string& png) {
  return "data:image/png;base64," + base64(png);
}

}  // namespace batch
}  // namespace wellgrid
