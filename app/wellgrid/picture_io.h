// picture_io.h - pictures in BMP, PNG, JPEG and TIFF files, as the library's
// Image.
//
// Whatever the file format, the Image comes out as the library reads a BMP:
// rows in the order of an ordinary BMP (the bottom row of the picture first)
// and the three bytes of a pixel in file byte order blue, green, red. So one
// grid profile fits a picture in any of the four formats.
//
// - BMP goes through the library's own checked reader (24-bit, uncompressed).
// - PNG: every colour type and bit depth; palettes are expanded, 16-bit
//   samples scaled to 8, an alpha channel dropped (the stored colour is kept,
//   not blended; so is the transparency of a palette or grey picture), grey
//   copied into all three channels. No gamma correction.
// - JPEG: baseline and progressive, colour or grey (CMYK is refused). The
//   EXIF orientation of phone and camera pictures is applied, so the Image is
//   the picture as a viewer shows it. A file cut short is refused.
// - TIFF and BigTIFF: the first image of the file, through libtiff's RGBA
//   interface (8-bit RGB and grey, and what else libtiff can turn into
//   RGB); all eight values of its orientation tag are applied.
// The format is recognised by the file's first bytes, not by its name.
// Every reader checks the size in the header before allocating: each side at
// most kMaxSide pixels, width * height * 3 below 2^31, and width * height
// within a pixel budget (the default, bounded by the file's size, unless the
// caller gives a number). Codec errors come
// back as a Status naming the problem; nothing is printed and nothing aborts.
// On failure the Image is left unchanged.
#ifndef WELLGRID_PICTURE_IO_H
#define WELLGRID_PICTURE_IO_H

#include <cstdio>
#include <string>

#include "velmstructs/velmstructs.h"

namespace wellgrid {

enum class PictureFormat { kUnknown, kBmp, kPng, kJpeg, kTiff };

constexpr long kMaxSide = 1L << 18;

// The format that the first bytes of a file announce.
PictureFormat sniffFormat(const unsigned char* bytes, std::size_t count);
// The format that a file name's extension names (.bmp, .png, .jpg/.jpeg,
// .tif/.tiff, any case), or kUnknown.
PictureFormat formatOfName(const std::string& path);
const char* formatName(PictureFormat format);

// The default decode budget: enough for a 100-megapixel photograph.
constexpr long long kDefaultMaxPixels = 1LL << 27;
// Under the default budget a file may also claim no more than kPixelsPerByte
// pixels for each of its bytes, unless it claims at most kAnySizePixels: a
// decompression bomb (a few hundred bytes of one colour that decode to
// 10^8 pixels) is refused from its header. Real plate pictures need fewer:
// phone photographs as saved about 11 pixels a byte, the same at JPEG
// quality 50 12 to 15, PNG and TIFF scans at most 3 (enlarged four times:
// PNG 6 to 23, JPEG q50 15 to 47, more than 20 only for flat plates).
// A file of under 1 MB so claims at most 21 million pixels, for which the
// most demanding commands (the search, the linearity map) need some 480 MB;
// below kAnySizePixels they need under 100 MB, whatever the file.
constexpr long long kPixelsPerByte = 20;
constexpr long long kAnySizePixels = 1LL << 22;
// The budget that the readers take: a positive number of pixels, taken as
// it is whatever the file's size, or kDefaultBudget for the default above.
constexpr long long kDefaultBudget = 0;

// Why a picture of width x height cannot be held, or "": each side at most
// kMaxSide, width * height * 3 below 2^31 and width * height within the
// budget `maxPixels`; under the default budget, the claim bounded by the
// file's size `fileBytes` too (unknown when negative).
std::string pictureSizeProblem(long long width, long long height, long long maxPixels = kDefaultBudget,
                               long long fileBytes = -1);

// Reads the picture at `path` ("-": standard input). Every size is checked
// against the budget from the header, before anything is decoded. A folder
// is refused as such; from a pipe or standard input PNG and JPEG are read
// (BMP and TIFF need a file and say so). A BMP stored top row first (a
// negative height) is turned to the bottom-row-first order of the others.
Velmstructs::Status readPicture(const std::string& path, Velmstructs::Image& image,
                                long long maxPixels = kDefaultBudget);
// Decodes a PNG or JPEG held in memory, as readPicture does.
Velmstructs::Status decodePicture(const unsigned char* bytes, std::size_t count, Velmstructs::Image& image,
                                  long long maxPixels = kDefaultBudget);
// The width and height of the picture as readPicture would give it, from
// the header alone; a size that readPicture would refuse under `maxPixels`
// is refused here too.
Velmstructs::Status readPictureSize(const std::string& path, long long* width, long long* height,
                                    long long maxPixels = kDefaultBudget);

// True for a BMP stored top row first (a negative height), which
// readPicture() turns over and the library's own reader keeps in file row
// order; false for any other file, or one that cannot be read.
bool storedTopRowFirst(const std::string& path);
// Turns the picture's rows upside down, in place.
void flipRows(Velmstructs::Image& image);

// Writes the picture as an 8-bit RGB PNG (top row first, as PNG stores it).
Velmstructs::Status encodePng(const Velmstructs::Image& image, FILE* out);

}  // namespace wellgrid

#endif  // WELLGRID_PICTURE_IO_H
