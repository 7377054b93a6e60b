// Fuzz target: a grid profile file read by GridProfile::read and load, then
// saved, read again and compared.
//
// Invariants: the checked and the plain reader agree (a failed read keeps
// the profile's records, a failed load leaves it empty); a profile that
// reads holds the count of the file's first four bytes; saving it writes
// exactly the first 4 + 64 N bytes of the input; reading the saved file
// gives the same records bit for bit (NaN corners included).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "velmstructs/velmstructs.h"

using Velmstructs::GridCoord;
using Velmstructs::GridProfile;
using Velmstructs::Status;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  wellgrid_fuzz::Scratch& scratch = wellgrid_fuzz::Scratch::get();
  const std::string in = scratch.write("grid.grd", data, size);

  GridProfile checked;
  checked.init(1);
  std::memset(checked.grids, 0x5A, sizeof(GridCoord));
  GridCoord* const before = checked.grids;
  const Status status = checked.read(in.c_str());

  GridProfile plain;
  plain.load(in.c_str());
  if (!status) {
    WELLGRID_FUZZ_CHECK(!status.reason().empty());
    WELLGRID_FUZZ_CHECK(checked.size == 1 && checked.grids == before);
    unsigned char expected[sizeof(GridCoord)];
    std::memset(expected, 0x5A, sizeof expected);
    WELLGRID_FUZZ_CHECK(std::memcmp(checked.grids, expected, sizeof expected) == 0);
    WELLGRID_FUZZ_CHECK(plain.size == 0 && plain.grids == nullptr);
    scratch.clear();
    return 0;
  }
  WELLGRID_FUZZ_CHECK(size >= 4);
  std::int32_t count;
  std::memcpy(&count, data, 4);  // the library reads little-endian; so does this machine
  WELLGRID_FUZZ_CHECK(count >= 0 && checked.size == count && plain.size == count);
  const std::size_t recordBytes = static_cast<std::size_t>(count) * sizeof(GridCoord);
  WELLGRID_FUZZ_CHECK(size >= 4 + recordBytes);
  WELLGRID_FUZZ_CHECK(count == 0 || std::memcmp(checked.grids, data + 4, recordBytes) == 0);
  WELLGRID_FUZZ_CHECK(count == 0 || std::memcmp(plain.grids, data + 4, recordBytes) == 0);

  // Saved, the file is the input without whatever followed the last record.
  const std::string out = scratch.path("gridout.grd");
  WELLGRID_FUZZ_CHECK(checked.write(out.c_str()).isOk());
  std::vector<unsigned char> written;
  WELLGRID_FUZZ_CHECK(wellgrid_fuzz::Scratch::read(out, &written));
  WELLGRID_FUZZ_CHECK(written.size() == 4 + recordBytes);
  WELLGRID_FUZZ_CHECK(std::memcmp(written.data(), data, written.size()) == 0);

  // The plain writer over the same file, then read back.
  plain.save(out.c_str());
  GridProfile again;
  WELLGRID_FUZZ_CHECK(again.read(out.c_str()).isOk());
  WELLGRID_FUZZ_CHECK(again.size == count);
  WELLGRID_FUZZ_CHECK(count == 0 || std::memcmp(again.grids, checked.grids, recordBytes) == 0);

  scratch.clear();
  return 0;
}
