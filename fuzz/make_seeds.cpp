// fuzz_make_seeds - writes the seed corpora of the fuzz targets, made with
// the library's own writers, into FOLDER/<target>/ (one folder per target,
// created if need be). The seeds are small valid inputs and their nearest
// broken neighbours; libFuzzer mutates from them, and the replay tests run
// them in every build.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "support/synthetic_plate.h"
#include "support/test_files.h"
#include "velmstructs/velmstructs.h"

#ifdef WELLGRID_FUZZ_PICTURES
#include "picture_io.h"
#include "support/picture_fixtures.h"
#endif

using Velmstructs::GridCoord;
using Velmstructs::GridProfile;
using Velmstructs::Image;
using Bytes = std::vector<unsigned char>;

namespace {

// Both are shared by the helpers below: main sets root before the first seed is made, and failed
// only ever goes from false to true, so one bad write still shows in the exit status after later
// ones succeed.
std::string root;
bool failed = false;

// The result of mkdir is not looked at, since the folder exists from the second seed of a target
// on; a folder that could not be made shows up as a failed write instead. The root must exist
// first, as mkdir makes one level only.
void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  const std::string folder = root + "/" + target;
  ::mkdir(folder.c_str(), 0777);
  const std::string path = folder + "/" + name;
  if (!wellgrid_testing::writeFile(path.c_str(), bytes)) {
    std::fprintf(stderr, "fuzz_make_seeds: %s: cannot write\n", path.c_str());
    failed = true;
  }
}

// The bytes that a library writer put into a scratch file.
template <typename Write>
Bytes written(Write write) {
  // Every call reuses this one name in the root folder, so the file is read back and removed
  // before the next writer runs. A failed writer gives empty bytes and sets failed.
  const std::string path = root + "/scratch.tmp";
  Velmstructs::Status status = write(path.c_str());
  if (!status) {
    std::fprintf(stderr, "fuzz_make_seeds: %s\n", status.reason().c_str());
    failed = true;
    return {};
  }
  Bytes bytes = wellgrid_testing::readFile(path.c_str());
  std::remove(path.c_str());
  return bytes;
}

Bytes bmpOf(const wellgrid_testing::PlateLayout& layout) {
  Image image;
  wellgrid_testing::drawPlate(layout, image);
  return written([&](const char* path) { return image.writeBmp(path); });
}

// An empty list is allowed and gives a profile with a count of 0.
Bytes profileOf(const std::vector<GridCoord>& records) {
  GridProfile profile;
  profile.init(static_cast<int>(records.size()));
  for (std::size_t i = 0; i < records.size(); ++i) profile.grids[i] = records[i];
  return written([&](const char* path) { return profile.write(path); });
}

// A 32-bit field, little-endian.
void putU32(Bytes& b, std::size_t at, std::uint32_t v) {
  wellgrid_testing::putUint(b, at, v, 4);
}

// Origin 6 and a step of 8 put the fourth column at x = 30 and the third row at y = 22, inside the
// 44 x 36 plate used below. The 0.25 cross steps tilt the grid slightly, and 0 rows and columns
// ask for a picture without wells.
wellgrid_testing::PlateLayout smallPlate(int width, int height, int rows, int cols) {
  wellgrid_testing::PlateLayout layout;
  layout.width = width;
  layout.height = height;
  layout.rows = rows;
  layout.cols = cols;
  layout.originX = 6;
  layout.originY = 6;
  layout.colStepX = 8;
  layout.colStepY = 0.25;
  layout.rowStepX = -0.25;
  layout.rowStepY = 8;
  layout.spotDiameter = 5;
  layout.noise = 6;
  return layout;
}

// A driver input: option words, the profile's length, the profile, the picture.
Bytes driverInput(const std::string& options, const Bytes& profile, const Bytes& picture) {
  Bytes b(options.begin(), options.end());
  // The newline is written even when there are no options: the driver target looks for it in the
  // first 80 bytes, and without it would take the length from byte 0. The option text must
  // therefore stay under 80 characters.
  b.push_back('\n');
  const std::size_t at = b.size();
  b.resize(at + 4);
  // The length counts the profile alone; the target takes whatever follows it as the picture.
  putU32(b, at, static_cast<std::uint32_t>(profile.size()));
  b.insert(b.end(), profile.begin(), profile.end());
  b.insert(b.end(), picture.begin(), picture.end());
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds FOLDER\n");
    return 2;
  }
  root = argv[1];
  ::mkdir(root.c_str(), 0777);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  // --- pictures ---------------------------------------------------------------
  const wellgrid_testing::PlateLayout plate = smallPlate(44, 36, 3, 4);
  const Bytes picture = bmpOf(plate);
  put("bmp", "plate_44x36.bmp", picture);
  // Rows of 3 bytes per pixel are padded to a multiple of 4, so widths 1 to 4 give 3, 6, 9 and 12
  // bytes and cover paddings of 1, 2, 3 and 0.
  for (int w = 1; w <= 4; ++w)
    put("bmp", "flat_" + std::to_string(w) + "x3.bmp", bmpOf(smallPlate(w, 3, 0, 0)));
  {
    Bytes topDown = bmpOf(smallPlate(5, 4, 0, 0));
    // Byte 22 holds the height in a BMP header; a negative one means that the rows are stored from
    // the top down. -4 is stored as 0xFFFFFFFC.
    putU32(topDown, 22, static_cast<std::uint32_t>(-4));
    put("bmp", "top_down_5x4.bmp", topDown);
    // Extra header fields: the rows begin at byte 70.
    Bytes later = bmpOf(smallPlate(3, 2, 0, 0));
    // Sixteen bytes put in after the 54 header bytes move the pixels to 54 + 16 = 70, and the
    // offset field at byte 10 has to say so.
    later.insert(later.begin() + 54, 16, 0xEE);
    putU32(later, 10, 70);
    put("bmp", "offset_70.bmp", later);
    // The last row's padding missing.
    Bytes shortPad = bmpOf(smallPlate(1, 2, 0, 0));
    // A row one pixel wide is 3 colour bytes and 1 padding byte, so dropping the last byte loses
    // no colour.
    shortPad.pop_back();
    put("bmp", "last_padding_missing.bmp", shortPad);
    Bytes truncated = picture;
    truncated.resize(picture.size() / 2);
    put("bmp", "truncated.bmp", truncated);
    Bytes bits = bmpOf(smallPlate(2, 2, 0, 0));
    // Byte 28 is the low byte of the bits per pixel; the rows behind it are still the 24-bit ones.
    bits[28] = 32;
    put("bmp", "bits_32.bmp", bits);
    // 54 bytes are the 14-byte file header and the 40-byte picture header, with no pixel after
    // them.
    put("bmp", "header_only.bmp", Bytes(picture.begin(), picture.begin() + 54));
  }

  // --- profiles ---------------------------------------------------------------
  const GridCoord truth = wellgrid_testing::truthRecord(plate);
  GridCoord nanCorners = truth;
  nanCorners.originX = nanCorners.rowCornerY = nanCorners.colCornerX = nan;
  GridCoord infCorners = truth;
  infCorners.originY = inf;
  infCorners.colCornerX = -inf;
  GridCoord noRows = truth;
  noRows.rows = 0;
  GridCoord negativeCols = truth;
  negativeCols.cols = -5;
  GridCoord hugeWells = truth;
  // The largest int for both counts: their product does not fit in 32 bits.
  hugeWells.rows = hugeWells.cols = 2147483647;
  GridCoord sameCorners = truth;
  // All three corners fall on one point, so both axes of the grid have length zero.
  sameCorners.colCornerX = sameCorners.rowCornerX = sameCorners.originX;
  sameCorners.colCornerY = sameCorners.rowCornerY = sameCorners.originY;
  GridCoord bigSpot = truth;
  bigSpot.spotRatio = 2;
  GridCoord farAway = truth;
  // A finite number, so a check for NaN or infinity lets it pass, yet it is far outside the range
  // of an int pixel position.
  farAway.originX = 1e300;
  GridCoord oneColumn = truth;
  oneColumn.cols = 1;

  const Bytes one = profileOf({truth});
  // The valid record comes first, so a reader or search meets a good grid before the nine odd
  // ones.
  const Bytes hostile = profileOf({truth, nanCorners, infCorners, noRows, negativeCols, hugeWells,
                                   sameCorners, bigSpot, farAway, oneColumn});
  put("profile", "empty_count.grd", profileOf({}));
  put("profile", "one.grd", one);
  put("profile", "hostile_records.grd", hostile);
  {
    Bytes trailing = one;
    trailing.insert(trailing.end(), {1, 2, 3, 4, 5});
    put("profile", "trailing_bytes.grd", trailing);
    Bytes cut = one;
    // 40 bytes are the 4-byte count and only the beginning of the one record it promises.
    cut.resize(40);
    put("profile", "cut_record.grd", cut);
    Bytes negative = one;
    putU32(negative, 0, static_cast<std::uint32_t>(-1));
    put("profile", "negative_count.grd", negative);
    Bytes million = one;
    // The count claims a million records while the bytes hold one, so a reader that trusts the
    // count asks for far more than the file has.
    putU32(million, 0, 1000000);
    put("profile", "count_a_million.grd", million);
    put("profile", "three_bytes.grd", Bytes{1, 0, 0});
  }

  // --- whole driver runs --------------------------------------------------------
  GridCoord second = truth;
  // Differs from the first record in its counts and spot ratio, so that "-g 1" below searches a
  // grid distinct from grid 0.
  second.rows = 2;
  second.cols = 2;
  second.spotRatio = 0.4;
  put("driver", "one_grid.bin", driverInput("", one, picture));
  put("driver", "skip_search.bin", driverInput("-q", one, picture));
  put("driver", "choose_second.bin", driverInput("-g 1", profileOf({truth, second}), picture));
  // Index 5 with one record: the driver target reads both files, then stops before it builds the
  // map.
  put("driver", "index_past_end.bin", driverInput("-g 5", one, picture));
  put("driver", "hostile_records.bin", driverInput("", hostile, picture));
  // Corners are fractions of the picture size, so the 44 x 36 plate's record also lands on this 3
  // x 3 picture, with its wells less than a pixel apart.
  put("driver", "tiny_picture.bin", driverInput("", one, bmpOf(smallPlate(3, 3, 0, 0))));
  // Option parsing stops at the first word without a dash, so this "-q" is not seen and the search
  // does run.
  put("driver", "plain_word_ends_options.bin", driverInput("word -q", one, picture));

  // --- well walks and analyses: width, height, a record, the pixels ----------------
  {
    wellgrid_testing::PlateLayout layout = smallPlate(30, 22, 2, 3);
    Image image;
    wellgrid_testing::drawPlate(layout, image);
    const Bytes pixels(image.pixels, image.pixels + 30 * 22 * 3);
    auto walkInput = [&](const GridCoord& record) {
      // The two size bytes are each one less than the 30 x 22 picture. The record follows as raw
      // memory, so these seeds follow the GridCoord layout of the build that wrote them.
      Bytes b = {29, 21};
      const unsigned char* r = reinterpret_cast<const unsigned char*>(&record);
      b.insert(b.end(), r, r + sizeof record);
      b.insert(b.end(), pixels.begin(), pixels.end());
      return b;
    };
    const GridCoord fit = wellgrid_testing::truthRecord(layout);
    put("walks", "fitting_grid.bin", walkInput(fit));
    GridCoord bigSpots = fit;
    bigSpots.spotRatio = 1.3;
    put("walks", "spots_wider_than_gaps.bin", walkInput(bigSpots));
    GridCoord overhang = fit;
    // As fractions of the width of 30, the origin lies at x = -6 and the column corner at x = 48,
    // so the grid leaves the picture on both sides.
    overhang.originX = -0.2;
    overhang.colCornerX = 1.6;
    put("walks", "grid_past_the_edges.bin", walkInput(overhang));
    put("walks", "nan_corners.bin", walkInput(nanCorners));
    put("walks", "huge_counts.bin", walkInput(hugeWells));
    GridCoord oneWell = fit;
    oneWell.rows = oneWell.cols = 1;
    put("walks", "one_well.bin", walkInput(oneWell));
  }

#ifdef WELLGRID_FUZZ_PICTURES
  // --- the toolbox's picture formats ---------------------------------------------
  {
    Image small;
    wellgrid_testing::drawPlate(smallPlate(13, 9, 1, 2), small);
    Image tiny;
    wellgrid_testing::drawPlate(smallPlate(3, 2, 0, 0), tiny);
    const Bytes png = written([&](const char* path) {
      FILE* f = std::fopen(path, "wb");
      if (!f) return Velmstructs::Status::fail("cannot write");
      Velmstructs::Status s = wellgrid::encodePng(small, f);
      std::fclose(f);
      return s;
    });
    put("png", "plate_13x9.png", png);
    Bytes cut = png;
    // Two thirds keep the start of the file intact, so a decoder gets past the signature before
    // the data runs out.
    cut.resize(png.size() * 2 / 3);
    put("png", "cut.png", cut);
    // The writer is a plain function pointer, so the lambdas passed below may not capture
    // anything; quality and other settings are written inside them. It shares the scratch name
    // with written(), which works because the calls never overlap.
    auto fixture = [&](bool (*write)(const Image&, const std::string&), const Image& image) {
      const std::string path = root + "/scratch.tmp";
      if (!write(image, path)) {
        std::fprintf(stderr, "fuzz_make_seeds: cannot write a picture fixture\n");
        failed = true;
      }
      Bytes bytes = wellgrid_testing::readFile(path.c_str());
      std::remove(path.c_str());
      return bytes;
    };
    put("jpeg", "plate_13x9.jpg",
        fixture([](const Image& i, const std::string& p) { return wellgrid::writeJpegFixture(i, p, 90); },
                small));
    put("jpeg", "grey_3x2.jpg",
        fixture(
            [](const Image& i, const std::string& p) { return wellgrid::writeJpegFixture(i, p, 50, true); },
            tiny));
    put("jpeg", "rotated_3x2.jpg",
        fixture([](const Image& i,
                   const std::string& p) { return wellgrid::writeJpegFixture(i, p, 75, false, 6); },
                tiny));
    put("tiff", "plate_13x9.tif",
        fixture([](const Image& i, const std::string& p) { return wellgrid::writeTiffFixture(i, p); },
                small));
    put("tiff", "grey_3x2.tif",
        fixture([](const Image& i, const std::string& p) { return wellgrid::writeTiffFixture(i, p, true); },
                tiny));

    // The toolbox's subcommands: every command on the plate with its record,
    // and on the hostile records; the picture as BMP and as PNG.
    auto toolboxInput = [](int command, int grid, const Bytes& profile, const Bytes& picture) {
      // Unlike the driver input, the profile length here has only two bytes, low byte first, so a
      // profile must stay under 65536 bytes.
      Bytes b = {static_cast<unsigned char>(command), static_cast<unsigned char>(grid),
                 static_cast<unsigned char>(profile.size() & 0xFF),
                 static_cast<unsigned char>(profile.size() >> 8)};
      b.insert(b.end(), profile.begin(), profile.end());
      b.insert(b.end(), picture.begin(), picture.end());
      return b;
    };
    for (int command = 0; command < 17; ++command) {
      const std::string n = std::to_string(command);
      put("toolbox", "command" + n + "_plate.bin", toolboxInput(command, 0, one, picture));
      put("toolbox", "command" + n + "_hostile.bin", toolboxInput(command, 0, hostile, picture));
      put("toolbox", "command" + n + "_grid3_png.bin", toolboxInput(command, 203, hostile, png));
    }
    // One colour at the size any file may claim (2048 x 2048), and just past
    // it, which its few bytes cannot claim: overlaid and walked.
    for (int side : {2048, 2050}) {
      Image flat;
      // The image takes over the new buffer, which is why nothing here deletes it. At side 2048 it
      // is 2048 * 2048 * 3 = 12582912 bytes, but a single colour compresses to a small PNG.
      flat.adopt(side, side, new unsigned char[static_cast<std::size_t>(side) * side * 3]);
      std::memset(flat.pixels, 90, static_cast<std::size_t>(side) * side * 3);
      const Bytes flatPng = written([&](const char* path) {
        FILE* f = std::fopen(path, "wb");
        if (!f) return Velmstructs::Status::fail("cannot write");
        Velmstructs::Status s = wellgrid::encodePng(flat, f);
        std::fclose(f);
        return s;
      });
      for (int command : {0, 3})
        put("toolbox", "flat" + std::to_string(side) + "_command" + std::to_string(command) + ".bin",
            toolboxInput(command, 0, one, flatPng));
    }
  }
#endif

  // A failure does not stop the run early, so the folder may hold part of the corpus when this
  // returns 1.
  return failed ? 1 : 0;
}
