// The picture record and its BMP files.
//
// Read: uncompressed 24-bit BMPs with a 40-byte or larger information
// header. Every header field is checked, and the claimed size against the
// real file size, before anything is allocated. Rows are kept in file order
// with the three bytes of a pixel in file order; the row padding of the
// format (rows are stored in multiples of 4 bytes) is dropped in memory.
#include <climits>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "file_io.h"
#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace {

constexpr int kHeaderBytes = 54;

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

int rowPadding(int width) {
  const int rowBytes = width * 3;
  return rowBytes % 4 ? 4 - rowBytes % 4 : 0;
}

// Where the pixel rows of the file at `source` begin and its header bytes,
// for the marked copy: the whole header up to the pixel data (54 bytes for
// the classic layout, more when the writer added fields or a palette).
Status readHeaderBytes(const char* source, std::vector<unsigned char>* header) {
  FilePtr file(std::fopen(source, "rb"));
  if (!file) return Status::fail("cannot open: " + detail::lastError());
  header->resize(kHeaderBytes);
  if (std::fread(header->data(), 1, kHeaderBytes, file.get()) != kHeaderBytes)
    return Status::fail("shorter than the 54-byte BMP header");
  const std::uint32_t offset = detail::readU32(header->data() + 10);
  const long long size = detail::fileSize(file.get());
  if ((*header)[0] == 'B' && (*header)[1] == 'M' && offset > kHeaderBytes && offset <= size) {
    header->resize(offset);
    if (std::fread(header->data() + kHeaderBytes, 1, offset - kHeaderBytes, file.get()) !=
        offset - kHeaderBytes)
      return Status::fail("header cut short");
  }
  return Status::ok();
}

void appendRows(const Image& image, detail::OutputFile* out) {
  static const unsigned char zeros[3] = {0, 0, 0};
  const int padding = rowPadding(image.width);
  const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 3;
  for (int y = 0; y < image.height; ++y) {
    out->write(image.pixels + y * rowBytes, rowBytes);
    out->write(zeros, padding);
  }
}

}  // namespace

Image::~Image() {
  delete[] pixels;
}

Image::Image(Image&& other) noexcept
    : width(other.width), height(other.height), sampleBytes(other.sampleBytes), pixels(other.pixels) {
  other.width = other.height = other.sampleBytes = 0;
  other.pixels = nullptr;
}

Image& Image::operator=(Image&& other) noexcept {
  if (this != &other) {
    delete[] pixels;
    width = other.width;
    height = other.height;
    sampleBytes = other.sampleBytes;
    pixels = other.pixels;
    other.width = other.height = other.sampleBytes = 0;
    other.pixels = nullptr;
  }
  return *this;
}

void Image::adopt(int newWidth, int newHeight, unsigned char* newPixels) {
  delete[] pixels;
  width = newWidth;
  height = newHeight;
  sampleBytes = 1;
  pixels = newPixels;
}

Status Image::readBmp(const char* path) {
  FilePtr file(std::fopen(path, "rb"));
  if (!file) return Status::fail("cannot open: " + detail::lastError());
  unsigned char h[kHeaderBytes];
  const std::size_t got = std::fread(h, 1, kHeaderBytes, file.get());
  if (got < 2 || h[0] != 'B' || h[1] != 'M') {
    if (got == 0) return Status::fail("empty file");
    return Status::fail("not a BMP file (no BM signature)");
  }
  if (got < kHeaderBytes) return Status::fail("shorter than the 54-byte BMP header");
  const std::uint32_t offset = detail::readU32(h + 10);
  const std::uint32_t infoBytes = detail::readU32(h + 14);
  const std::int32_t rawWidth = detail::readS32(h + 18);
  const std::int32_t rawHeight = detail::readS32(h + 22);
  const std::uint16_t planes = detail::readU16(h + 26);
  const std::uint16_t bits = detail::readU16(h + 28);
  const std::uint32_t compression = detail::readU32(h + 30);
  if (infoBytes < 40)
    return Status::fail("information header of " + std::to_string(infoBytes) +
                        " bytes; only the 40-byte or larger form is read");
  if (planes != 1) return Status::fail("planes " + std::to_string(planes) + "; a BMP has 1");
  if (bits != 24) return Status::fail("bit count " + std::to_string(bits) + "; only 24-bit BMPs are read");
  if (compression != 0)
    return Status::fail("compression " + std::to_string(compression) + "; only uncompressed BMPs are read");
  if (rawWidth <= 0) return Status::fail("width " + std::to_string(rawWidth) + "; must be above 0");
  if (rawHeight == 0 || rawHeight == INT32_MIN)
    return Status::fail("height " + std::to_string(rawHeight) + " is not a picture height");
  const long long w = rawWidth;
  const long long ht = rawHeight < 0 ? -static_cast<long long>(rawHeight) : rawHeight;
  // Pixel indices are 32-bit: (y * width + x) * 3 must stay below 2^31.
  // w * ht fits in 64 bits for any header (both below 2^31 + 1); times 3
  // it might not, so the bound is divided instead.
  if (w * ht > INT_MAX / 3)
    return Status::fail(std::to_string(w) + " x " + std::to_string(ht) + " pixels is too large");
  if (offset < kHeaderBytes)
    return Status::fail("pixel data offset " + std::to_string(offset) + " lies inside the header");
  const long long fileBytes = detail::fileSize(file.get());
  const long long stride = w * 3 + rowPadding(static_cast<int>(w));
  const long long needed = offset + (ht - 1) * stride + w * 3;
  if (fileBytes < needed)
    return Status::fail("truncated: the header needs " + std::to_string(needed) + " bytes, the file has " +
                        std::to_string(fileBytes));
  if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0)
    return Status::fail("cannot seek to the pixel data");
  const std::size_t rowBytes = static_cast<std::size_t>(w) * 3;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[rowBytes * ht]);
  unsigned char pad[3];
  const int padding = rowPadding(static_cast<int>(w));
  for (long long y = 0; y < ht; ++y) {
    if (std::fread(buffer.get() + y * rowBytes, 1, rowBytes, file.get()) != rowBytes)
      return Status::fail("pixel row " + std::to_string(y) + " is cut short");
    // The last row's padding may be missing in files from careless writers.
    if (y + 1 < ht && std::fread(pad, 1, padding, file.get()) != static_cast<std::size_t>(padding))
      return Status::fail("pixel row " + std::to_string(y) + " is cut short");
  }
  adopt(static_cast<int>(w), static_cast<int>(ht), buffer.release());
  return Status::ok();
}

void Image::LoadBmpImage(const char* path) {
  if (!readBmp(path)) adopt(0, 0, nullptr);
}

std::string Image::markedCopyName(const std::string& path) {
  // The last four characters (".bmp") give way to "_o.bmp"; a name too
  // short to have them keeps all its characters.
  if (path.size() < 4) return path + "_o.bmp";
  return path.substr(0, path.size() - 4) + "_o.bmp";
}

Status Image::writeMarkedCopy(const char* path, std::string* outputName) const {
  std::vector<unsigned char> header;
  Status read = readHeaderBytes(path, &header);
  if (!read) return read;
  const std::string name = markedCopyName(path);
  if (outputName) *outputName = name;
  detail::OutputFile out;
  Status opened = out.open(name);
  if (!opened) return opened;
  out.write(header.data(), header.size());
  appendRows(*this, &out);
  return out.commit();
}

void Image::SaveBmpImage(const char* path) {
  (void)writeMarkedCopy(path);
}

Status Image::writeBmp(const char* path) const {
  if (width <= 0 || height <= 0) return Status::fail("the picture is empty");
  const std::uint32_t rowBytes = static_cast<std::uint32_t>(width) * 3 + rowPadding(width);
  const std::uint32_t imageBytes = rowBytes * static_cast<std::uint32_t>(height);
  unsigned char h[kHeaderBytes] = {'B', 'M'};
  detail::writeU32(h + 2, kHeaderBytes + imageBytes);
  detail::writeU32(h + 10, kHeaderBytes);
  detail::writeU32(h + 14, 40);
  detail::writeU32(h + 18, static_cast<std::uint32_t>(width));
  detail::writeU32(h + 22, static_cast<std::uint32_t>(height));
  detail::writeU16(h + 26, 1);
  detail::writeU16(h + 28, 24);
  detail::writeU32(h + 34, imageBytes);
  detail::writeU32(h + 38, 2835);  // 72 dots per inch
  detail::writeU32(h + 42, 2835);
  detail::OutputFile out;
  Status opened = out.open(path);
  if (!opened) return opened;
  out.write(h, kHeaderBytes);
  appendRows(*this, &out);
  return out.commit();
}

}  // namespace Velmstructs
