// The grid profile and its file: a 4-byte little-endian count N followed by
// N 64-byte GridCoord records, all numbers little-endian.
#include <cstdio>
#include <memory>

#include "file_io.h"
#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace {

constexpr long long kRecordBytes = 64;

// Six doubles at 0 to 40, two 32-bit integers at 48 and 52 and a double at 56 fill the 64 bytes.
// The row corner comes before the column corner; encodeRecord must keep the same offsets.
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

// Goes field by field rather than copying the struct, so the host's byte order and padding never
// reach the file.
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

}  // namespace

GridProfile::~GridProfile() {
  delete[] grids;
}

// Drops the old records; a count of 0 or less leaves size 0 and a null array.
void GridProfile::init(int n) {
  delete[] grids;
  size = n > 0 ? n : 0;
  grids = size > 0 ? new GridCoord[size] : nullptr;
}

Status GridProfile::decode(const unsigned char* data, std::size_t bytes) {
  if (bytes < 4) return Status::fail("shorter than the 4-byte record count");
  const std::int32_t count = detail::readS32(data);
  if (count < 0) return Status::fail("negative record count " + std::to_string(count));
  // Computed in 64 bits, since 64 times a large count overflows an int. A count of 3 needs 4 + 192
  // = 196 bytes; bytes after the last record are ignored.
  const long long needed = 4 + kRecordBytes * count;
  if (static_cast<long long>(bytes) < needed) {
    return Status::fail("count says " + std::to_string(count) + " records (" + std::to_string(needed) +
                        " bytes) but the file has " + std::to_string(bytes) + " bytes");
  }
  // Decoded into an array of its own and handed over only when complete, so a failed decode keeps
  // the profile's previous records.
  std::unique_ptr<GridCoord[]> records(count > 0 ? new GridCoord[count] : nullptr);
  for (std::int32_t i = 0; i < count; ++i) decodeRecord(data + 4 + kRecordBytes * i, &records[i]);
  delete[] grids;
  grids = records.release();
  size = count;
  return Status::ok();
}

std::string GridProfile::encode() const {
  const std::int32_t n = size > 0 ? size : 0;
  // An empty profile still gives 4 bytes, the count alone.
  std::string bytes(static_cast<std::size_t>(4 + kRecordBytes * n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(&bytes[0]);
  detail::writeU32(p, static_cast<std::uint32_t>(size));
  for (std::int32_t i = 0; i < n; ++i) encodeRecord(grids[i], p + 4 + kRecordBytes * i);
  return bytes;
}

Status GridProfile::read(const char* path) {
  // A profile is small next to its picture: read whole, so that a pipe or
  // standard output ("-") reads like a file. Nothing beyond what the
  // largest count can name is read.
  std::string bytes;
  // The limit is the length of a file with the largest signed 32-bit count, the most that decode
  // can ask for.
  Status s = detail::readWholeFile(path, 4 + kRecordBytes * 0x7fffffffLL, &bytes);
  if (!s) return s;
  return decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Status GridProfile::write(const char* path) const {
  Output out;
  Status opened = out.open(path);
  if (!opened) return opened;
  const std::string bytes = encode();
  out.write(bytes.data(), bytes.size());
  return out.commit();
}

// Unlike read, which leaves the old records in place on failure, this empties the profile and
// drops the reason.
void GridProfile::load(const char* path) {
  if (!read(path)) init(0);
}

// Failure goes unreported here; callers that must know use write.
void GridProfile::save(const char* path) {
  (void)write(path);
}

// Prints origin, row corner and column corner as stored fractions; rows, columns and spot ratio
// are left out.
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
