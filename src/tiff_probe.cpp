// The TIFF header probe: the byte-order mark, the version and the offset of
// the first image directory, printed as they stand in the file.
#include <cstdio>

#include "file_io.h"
#include "velmstructs/velmstructs.h"

namespace Velmstructs {

Status Image::printTiffHeader(const char* path, FILE* out) const {
  FILE* file = std::fopen(path, "rb");
  if (!file) return Status::fail("cannot open: " + detail::lastError());
  unsigned char bytes[8];
  const std::size_t got = std::fread(bytes, 1, 8, file);
  std::fclose(file);
  if (got < 8) return Status::fail("shorter than the 8-byte TIFF header");
  const std::int32_t offset = detail::readS32(bytes + 4);
  std::fputs("header: ", out);
  std::fwrite(bytes, 1, 4, out);  // written unchanged, a zero byte too
  std::fprintf(out, " offset: %i\n", offset);
  // The low 16 bits in reverse order: bit 0 becomes bit 15.
  unsigned reversed = 0;
  for (int bit = 0; bit < 16; ++bit)
    if (static_cast<std::uint32_t>(offset) & (1u << bit)) reversed |= 1u << (15 - bit);
  std::fprintf(out, " offset: %i\n", static_cast<int>(reversed));
  return Status::ok();
}

void Image::LoadTiffImage(const char* path) {
  (void)printTiffHeader(path, stdout);
}

}  // namespace Velmstructs
