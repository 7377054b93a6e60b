// The grid profile and its file: a 4-byte little-endian count N followed by
// N 64-byte GridCoord records, all numbers little-endian.
#include <cstdio>
#include <memory>

#include "file_io.h"
#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace {

constexpr long long kRecordBytes = 64;

void decodeRecord(const unsigned char* p, GridCoord* g) {
  g->originX = detail::readF64(p + 0);
  g->originY = detail::readF64(p + 8);
  g->rowCornerX = detail::readF64(p + 16);
  g->rowCornerY = detail::readF64(p + 24);
  g->colCornerX = detail::readF64(p + 32);
  g->colCornerY = detail::readF64(p + 40);
  g->rows = detail::readS32(p + 48);
  g->cols = detail::readS32(p + 52);
  g->spotRatio = detail::readF64(p + 56);
}

void encodeRecord(const GridCoord& g, unsigned char* p) {
  detail::writeF64(p + 0, g.originX);
  detail::writeF64(p + 8, g.originY);
  detail::writeF64(p + 16, g.rowCornerX);
  detail::writeF64(p + 24, g.rowCornerY);
  detail::writeF64(p + 32, g.colCornerX);
  detail::writeF64(p + 40, g.colCornerY);
  detail::writeU32(p + 48, static_cast<std::uint32_t>(g.rows));
  detail::writeU32(p + 52, static_cast<std::uint32_t>(g.cols));
  detail::writeF64(p + 56, g.spotRatio);
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

GridProfile::~GridProfile() {
  delete[] grids;
}

void GridProfile::init(int n) {
  delete[] grids;
  size = n > 0 ? n : 0;
  grids = size > 0 ? new GridCoord[size] : nullptr;
}

Status GridProfile::read(const char* path) {
  std::unique_ptr<FILE, FileCloser> file(std::fopen(path, "rb"));
  if (!file) return Status::fail("cannot open: " + detail::lastError());
  unsigned char countBytes[4];
  if (std::fread(countBytes, 1, 4, file.get()) != 4)
    return Status::fail("shorter than the 4-byte record count");
  const std::int32_t count = detail::readS32(countBytes);
  if (count < 0) return Status::fail("negative record count " + std::to_string(count));
  const long long bytes = detail::fileSize(file.get());
  const long long needed = 4 + kRecordBytes * count;
  if (bytes < needed) {
    return Status::fail("count says " + std::to_string(count) + " records (" + std::to_string(needed) +
                        " bytes) but the file has " + std::to_string(bytes) + " bytes");
  }
  std::unique_ptr<GridCoord[]> records(count > 0 ? new GridCoord[count] : nullptr);
  unsigned char buffer[kRecordBytes];
  for (std::int32_t i = 0; i < count; ++i) {
    if (std::fread(buffer, 1, kRecordBytes, file.get()) != kRecordBytes)
      return Status::fail("record " + std::to_string(i) + " is cut short");
    decodeRecord(buffer, &records[i]);
  }
  delete[] grids;
  grids = records.release();
  size = count;
  return Status::ok();
}

Status GridProfile::write(const char* path) const {
  detail::OutputFile out;
  Status opened = out.open(path);
  if (!opened) return opened;
  unsigned char buffer[kRecordBytes];
  detail::writeU32(buffer, static_cast<std::uint32_t>(size));
  out.write(buffer, 4);
  for (std::int32_t i = 0; i < size; ++i) {
    encodeRecord(grids[i], buffer);
    out.write(buffer, kRecordBytes);
  }
  return out.commit();
}

void GridProfile::load(const char* path) {
  if (!read(path)) init(0);
}

void GridProfile::save(const char* path) {
  (void)write(path);
}

void GridProfile::show() {
  std::puts("Class GridProfile:");
  std::printf("  size: %i\n", size);
  for (std::int32_t i = 0; i < size; ++i) {
    const GridCoord& g = grids[i];
    std::printf("(%f,%f),(%f,%f),(%f,%f)\n", g.originX, g.originY, g.rowCornerX, g.rowCornerY, g.colCornerX,
                g.colCornerY);
  }
}

}  // namespace Velmstructs
