/*
 * Writes an in-memory picture to disk as a JPEG through libjpeg or as an LZW-compressed TIFF
 * through libtiff. Each writer sets the header fields first, then walks the rows from the top and
 * asks one shared helper for each row in file order. The orientation is only recorded as metadata
 * and moves no pixel. A file that can't be opened gives false before any library state is set up.
 */
#include "support/picture_fixtures.h"

#include <jpeglib.h>
#include <tiffio.h>

#include <cstdio>
#include <vector>

namespace wellgrid {
namespace {

// Row i of the file (top row first) in red, green, blue or grey.
std::vector<unsigned char> fileRow(const Velmstructs::Image& image, int i, bool grey) {
  // The last stored row is the top one: with height 4, file row 0 is stored row 3. The cast comes
  // first so that the product is computed in size_t and not in int.
  const unsigned char* src = image.pixels + static_cast<std::size_t>(image.height - 1 - i) * image.width * 3;
  std::vector<unsigned char> row(static_cast<std::size_t>(image.width) * (grey ? 1 : 3));
  for (int x = 0; x < image.width; ++x) {
    if (grey) {
      // Grey is the green byte as it stands, not a weighted mix, so a test can predict the value
      // exactly.
      row[x] = src[3 * x + 1];
    } else {
      row[3 * x] = src[3 * x + 2];
      row[3 * x + 1] = src[3 * x + 1];
      row[3 * x + 2] = src[3 * x];
    }
  }
  return row;
}

}  // namespace

bool writeJpegFixture(const Velmstructs::Image& image, const std::string& path, int quality, bool grey,
                      int orientation) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  // The standard error manager ends the process on a fatal libjpeg error, so false comes only from
  // opening or closing the file.
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, file);
  cinfo.image_width = static_cast<JDIMENSION>(image.width);
  cinfo.image_height = static_cast<JDIMENSION>(image.height);
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so it is set before this call; the quality then
  // replaces the default tables.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  if (orientation != 1) {
    // A minimal EXIF block: a little-endian TIFF header and one directory
    // entry, the orientation.
    const unsigned char exif[] = {'E', 'x',  'i',  'f', 0,
                                  0,   'I',  'I',  42,  0,
                                  8,   0,    0,    0,   1,
                                  0,   0x12, 0x01, 3,   0,
                                  1,   0,    0,    0,   static_cast<unsigned char>(orientation),
                                  0,   0,    0,    0,   0,
                                  0,   0};
    // libjpeg takes extra markers only between jpeg_start_compress and the first scanline.
    jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif, sizeof exif);
  }
  for (int i = 0; i < image.height; ++i) {
    std::vector<unsigned char> row = fileRow(image, i, grey);
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&cinfo, &pointer, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  // Closing flushes what stdio still buffers, so a full disk may show only here.
  return std::fclose(file) == 0;
}

bool writeTiffFixture(const Velmstructs::Image& image, const std::string& path, bool grey, int orientation,
                      bool bigTiff) {
  TIFF* tif = TIFFOpen(path.c_str(), bigTiff ? "w8" : "w");
  if (!tif) return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(image.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(image.height));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, grey ? 1 : 3);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<uint16_t>(orientation));
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  // The first row that fails ends the loop, but the file is still closed below.
  bool ok = true;
  for (int i = 0; i < image.height && ok; ++i) {
    std::vector<unsigned char> row = fileRow(image, i, grey);
    ok = TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(i), 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

}  // namespace wellgrid
