// The picture codecs. libpng and libjpeg report errors by calling a handler
// that must not return; the handlers here record the message and longjmp
// back to the reader, which frees what it took and returns a Status. Each
// setjmp sits in a function that holds only plain pointers and numbers, so
// the jump never skips a destructor.
#include "picture_io.h"

#include <jerror.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace wellgrid {
namespace {

using Velmstructs::Status;

long long readLe32Signed(const unsigned char* p) {
  const std::uint32_t u = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                          (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  return static_cast<std::int32_t>(u);
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

std::string errorText() {
  return errno ? std::strerror(errno) : "unknown error";
}

bool endsWith(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[s.size() - n + i])) != suffix[i]) return false;
  return true;
}

// Result of a codec call made under setjmp: a message, empty on success.
struct CodecResult {
  char message[JMSG_LENGTH_MAX + 64] = {0};
  bool failed() const { return message[0] != 0; }
  void set(const char* prefix, const char* text) {
    std::snprintf(message, sizeof message, "%s%s", prefix, text);
  }
};

// Checks a size from a header; the strings live and die inside this call,
// never across a setjmp.
bool sizeAllowed(long long width, long long height, long long maxPixels, long long fileBytes,
                 CodecResult* result) {
  const std::string problem = pictureSizeProblem(width, height, maxPixels, fileBytes);
  if (problem.empty()) return true;
  result->set("", problem.c_str());
  return false;
}

// --- PNG -------------------------------------------------------------------
struct PngErrorState {
  std::jmp_buf jump;
  CodecResult* result;
  const char* prefix;
};

void pngError(png_structp png, png_const_charp text) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  state->result->set(state->prefix, text);
  std::longjmp(state->jump, 1);
}
void pngWarning(png_structp, png_const_charp) {}

struct MemoryReader {
  const unsigned char* data;
  std::size_t size;
  std::size_t at;
};

void pngReadMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (count > reader->size - reader->at) png_error(png, "the file ends before the picture does");
  std::memcpy(out, reader->data + reader->at, count);
  reader->at += count;
}

// Decodes into a new[] buffer of width * height * 3 bytes, bottom row first.
void decodePng(MemoryReader* reader, long long maxPixels, unsigned char** outPixels, int* outWidth,
               int* outHeight, CodecResult* result) {
  // IHDR must be the first chunk; libpng lets unknown chunks stand before
  // it, which the size read from the header could not follow.
  if (reader->size < 24 || std::memcmp(reader->data + 12, "IHDR", 4) != 0) {
    result->set("", "corrupt PNG file: no IHDR first");
    return;
  }
  PngErrorState state;
  state.result = result;
  state.prefix = "corrupt PNG file: ";
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
  if (!png) {
    result->set("", "out of memory");
    return;
  }
  png_infop info = png_create_info_struct(png);
  unsigned char* volatile pixels = nullptr;
  png_bytep* volatile rows = nullptr;
  if (setjmp(state.jump)) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    delete[] pixels;
    delete[] rows;
    return;
  }
  if (!info) png_error(png, "out of memory");
  png_set_user_limits(png, kMaxSide, kMaxSide);
  png_set_read_fn(png, reader, pngReadMemory);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  if (!sizeAllowed(width, height, maxPixels, static_cast<long long>(reader->size), result)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return;
  }
  const int colorType = png_get_color_type(png, info);
  const int bitDepth = png_get_bit_depth(png, info);
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (bitDepth == 16) png_set_scale_16(png);
  // A palette or grey picture with a transparency chunk expands to colour
  // plus alpha; the alpha goes like that of an RGBA picture.
  if ((colorType & PNG_COLOR_MASK_ALPHA) || png_get_valid(png, info, PNG_INFO_tRNS)) png_set_strip_alpha(png);
  if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
  if (png_get_rowbytes(png, info) != rowBytes) png_error(png, "unexpected row layout after conversion");
  pixels = new (std::nothrow) unsigned char[rowBytes * height];
  rows = new (std::nothrow) png_bytep[height];
  if (!pixels || !rows) png_error(png, "out of memory");
  // PNG stores the top row first; the Image holds the bottom row first.
  for (png_uint_32 i = 0; i < height; ++i) rows[i] = pixels + (height - 1 - i) * rowBytes;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  delete[] rows;
  *outPixels = pixels;
  *outWidth = static_cast<int>(width);
  *outHeight = static_cast<int>(height);
}

void encodePngRows(const Velmstructs::Image& image, FILE* out, CodecResult* result) {
  PngErrorState state;
  state.result = result;
  state.prefix = "cannot write the PNG: ";
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, pngError, pngWarning);
  if (!png) {
    result->set("", "out of memory");
    return;
  }
  png_infop info = png_create_info_struct(png);
  if (setjmp(state.jump)) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return;
  }
  if (!info) png_error(png, "out of memory");
  png_init_io(png, out);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 3;
  for (int i = 0; i < image.height; ++i)
    png_write_row(png, image.pixels + static_cast<std::size_t>(image.height - 1 - i) * rowBytes);
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
}

// --- JPEG ------------------------------------------------------------------
struct JpegErrorState {
  jpeg_error_mgr manager;  // first, so that cinfo->err points at the state
  std::jmp_buf jump;
  CodecResult* result;
};

void jpegErrorExit(j_common_ptr cinfo) {
  auto* state = reinterpret_cast<JpegErrorState*>(cinfo->err);
  char text[JMSG_LENGTH_MAX];
  (*cinfo->err->format_message)(cinfo, text);
  state->result->set("corrupt JPEG file: ", text);
  std::longjmp(state->jump, 1);
}

// Warnings about the picture data are errors: the end of the data before
// the end of the picture, or a marker met in its middle (libjpeg would fill
// the rest with grey and carry on), and codes or restart markers that are
// not what they must be (it would decode the rest as garbage). The others
// (extra bytes between markers, odd but harmless header fields) are dropped.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  const int code = cinfo->err->msg_code;
  auto* state = reinterpret_cast<JpegErrorState*>(cinfo->err);
  if (code == JWRN_JPEG_EOF || code == JWRN_HIT_MARKER) {
    state->result->set("", "truncated JPEG file: the data ends before the picture does");
    std::longjmp(state->jump, 1);
  }
  // The arithmetic decoder's code is not declared by every jerror.h; its
  // message names it.
  const char* const* table = cinfo->err->jpeg_message_table;
  const bool badArithmetic = code >= 0 && code <= cinfo->err->last_jpeg_message && table && table[code] &&
                             std::strcmp(table[code], "Corrupt JPEG data: bad arithmetic code") == 0;
  if (code == JWRN_HUFF_BAD_CODE || code == JWRN_MUST_RESYNC || badArithmetic) {
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    state->result->set("corrupt JPEG file: ", text);
    std::longjmp(state->jump, 1);
  }
}

// The EXIF orientation (1 to 8) of an APP1 marker, or 1.
int exifOrientation(const unsigned char* data, unsigned length) {
  if (length < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
  const unsigned char* t = data + 6;
  const unsigned size = length - 6;
  bool little;
  if (t[0] == 'I' && t[1] == 'I')
    little = true;
  else if (t[0] == 'M' && t[1] == 'M')
    little = false;
  else
    return 1;
  auto u16 = [&](unsigned at) -> unsigned {
    return little ? t[at] | (t[at + 1] << 8) : (t[at] << 8) | t[at + 1];
  };
  auto u32 = [&](unsigned at) -> unsigned long {
    return little ? (t[at] | (t[at + 1] << 8) | (t[at + 2] << 16) |
                     (static_cast<unsigned long>(t[at + 3]) << 24))
                  : ((static_cast<unsigned long>(t[at]) << 24) | (t[at + 1] << 16) | (t[at + 2] << 8) |
                     t[at + 3]);
  };
  if (u16(2) != 42) return 1;
  const unsigned long ifd = u32(4);
  if (ifd + 2 > size) return 1;
  const unsigned entries = u16(static_cast<unsigned>(ifd));
  for (unsigned i = 0; i < entries; ++i) {
    const unsigned long at = ifd + 2 + 12UL * i;
    if (at + 12 > size) return 1;
    if (u16(static_cast<unsigned>(at)) == 0x0112 && u16(static_cast<unsigned>(at) + 2) == 3) {
      const unsigned value = u16(static_cast<unsigned>(at) + 8);
      return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
  }
  return 1;
}

// Decodes into a new[] buffer of the stored picture, top row first (as JPEG
// stores it), and reports the EXIF orientation.
// With orientation 1 the rows go straight to their place, bottom row first,
// and *bottomUp is set; otherwise the stored rows come top first.
void decodeJpeg(const unsigned char* data, std::size_t size, long long maxPixels, unsigned char** outPixels,
                int* outWidth, int* outHeight, int* orientation, bool* bottomUp, CodecResult* result) {
  jpeg_decompress_struct cinfo;
  JpegErrorState state;
  state.result = result;
  cinfo.err = jpeg_std_error(&state.manager);
  state.manager.error_exit = jpegErrorExit;
  state.manager.emit_message = jpegEmitMessage;
  unsigned char* volatile pixels = nullptr;
  if (setjmp(state.jump)) {
    jpeg_destroy_decompress(&cinfo);
    delete[] pixels;
    return;
  }
  jpeg_create_decompress(&cinfo);
  // libjpeg's own buffers (a progressive file keeps every coefficient of
  // the picture, 2 bytes per sample) are held to the scale of the budget.
  cinfo.mem->max_memory_to_use =
      static_cast<long>(std::min<long long>(maxPixels > 0 ? maxPixels : kDefaultMaxPixels, LONG_MAX / 8) * 8);
  jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  if (!sizeAllowed(cinfo.image_width, cinfo.image_height, maxPixels, static_cast<long long>(size), result)) {
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  // The header ends at the first scan. Its coded data must not be empty: the
  // arithmetic decoder fills a missing scan with zeros and gives no warning,
  // so a header alone would decode as a picture of any size.
  {
    const unsigned char* scan = cinfo.src->next_input_byte;
    const std::size_t left = cinfo.src->bytes_in_buffer;
    const bool empty =
        left == 0 || (left >= 2 && scan[0] == 0xFF && scan[1] != 0 && !(scan[1] >= 0xD0 && scan[1] <= 0xD7));
    if (empty) {
      result->set("", "truncated JPEG file: the first scan holds no data");
      jpeg_destroy_decompress(&cinfo);
      return;
    }
  }
  if (cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK) {
    result->set("", "CMYK JPEG files are not read (print colours); save the picture as RGB");
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  *orientation = 1;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
    if (m->marker == JPEG_APP0 + 1) {
      const int o = exifOrientation(m->data, m->data_length);
      if (o != 1) {
        *orientation = o;
        break;
      }
    }
  }
  cinfo.out_color_space = JCS_EXT_BGR;
  jpeg_start_decompress(&cinfo);
  // A progressive arithmetic-coded file has been read whole by now. Cut
  // short, it meets its end before the scans that complete every
  // coefficient (precision 0 left to refine), with no warning either.
  if (cinfo.arith_code && cinfo.progressive_mode && cinfo.coef_bits) {
    for (int c = 0; c < cinfo.num_components; ++c)
      for (int k = 0; k < DCTSIZE2; ++k)
        if (cinfo.coef_bits[c][k] != 0) {
          result->set("", "truncated JPEG file: the arithmetic-coded scans end before the picture does");
          jpeg_destroy_decompress(&cinfo);
          return;
        }
  }
  if (cinfo.output_components != 3) ERREXIT(&cinfo, JERR_CONVERSION_NOTIMPL);
  const std::size_t rowBytes = static_cast<std::size_t>(cinfo.output_width) * 3;
  pixels = new (std::nothrow) unsigned char[rowBytes * cinfo.output_height];
  if (!pixels) ERREXIT1(&cinfo, JERR_OUT_OF_MEMORY, 0);
  *bottomUp = *orientation == 1;
  const std::size_t last = cinfo.output_height - 1;
  // The arithmetic decoder reads zeros past the end of the data, without a
  // warning, as it must: the coder drops the zero bytes at the end of a
  // scan, and a picture that ends in one flat colour codes as nothing but
  // zeros. Zeros fed to a scan cut short decode instead as blocks of every
  // colour. So the first row decoded after the data ran out is noted, and
  // the rows from two block rows below it must all be one colour.
  const bool watchEnd = cinfo.arith_code && !jpeg_has_multiple_scans(&cinfo);
  std::size_t dataEnd = cinfo.output_height;
  while (cinfo.output_scanline < cinfo.output_height) {
    const std::size_t line = cinfo.output_scanline;
    JSAMPROW row = pixels + (*bottomUp ? last - line : line) * rowBytes;
    jpeg_read_scanlines(&cinfo, &row, 1);
    // A restart marker is met at the end of every restart interval; any
    // other marker ends the data.
    const int marker = cinfo.unread_marker;
    if (watchEnd && dataEnd == cinfo.output_height && marker &&
        !(marker >= JPEG_RST0 && marker <= JPEG_RST0 + 7))
      dataEnd = line;
  }
  const std::size_t blockRows = static_cast<std::size_t>(cinfo.max_v_samp_factor) * DCTSIZE;
  if (dataEnd + 2 * blockRows < cinfo.output_height) {
    const std::size_t from = (dataEnd / blockRows + 2) * blockRows;
    const unsigned char* first = pixels + (*bottomUp ? last - from : from) * rowBytes;
    for (std::size_t line = from; line < cinfo.output_height; ++line) {
      const unsigned char* row = pixels + (*bottomUp ? last - line : line) * rowBytes;
      for (std::size_t i = 0; i < rowBytes; ++i)
        if (row[i] != first[i % 3]) {
          result->set("", "truncated JPEG file: the arithmetic-coded data ends before the picture does");
          jpeg_destroy_decompress(&cinfo);
          delete[] pixels;
          return;
        }
    }
  }
  jpeg_finish_decompress(&cinfo);
  *outWidth = static_cast<int>(cinfo.output_width);
  *outHeight = static_cast<int>(cinfo.output_height);
  jpeg_destroy_decompress(&cinfo);
  *outPixels = pixels;
}

// The size of a JPEG as a viewer shows it (EXIF orientation applied), from
// its header alone.
void readJpegSize(FILE* file, long long* width, long long* height, CodecResult* result) {
  jpeg_decompress_struct cinfo;
  JpegErrorState state;
  state.result = result;
  cinfo.err = jpeg_std_error(&state.manager);
  state.manager.error_exit = jpegErrorExit;
  state.manager.emit_message = jpegEmitMessage;
  if (setjmp(state.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, file);
  jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xFFFF);
  jpeg_read_header(&cinfo, TRUE);
  int orientation = 1;
  for (jpeg_saved_marker_ptr m = cinfo.marker_list; m && orientation == 1; m = m->next)
    if (m->marker == JPEG_APP0 + 1) orientation = exifOrientation(m->data, m->data_length);
  const bool swap = orientation >= 5;
  *width = swap ? cinfo.image_height : cinfo.image_width;
  *height = swap ? cinfo.image_width : cinfo.image_height;
  jpeg_destroy_decompress(&cinfo);
}

// The picture as a viewer shows it, bottom row first, from the stored
// picture (top row first) and its EXIF orientation.
unsigned char* orientedBottomUp(const unsigned char* stored, int w, int h, int orientation, int* outW,
                                int* outH) {
  const bool swap = orientation >= 5;
  const int W = swap ? h : w, H = swap ? w : h;
  auto* out = new (std::nothrow) unsigned char[static_cast<std::size_t>(W) * H * 3];
  if (!out) return nullptr;
  for (int Y = 0; Y < H; ++Y) {
    unsigned char* row = out + static_cast<std::size_t>(H - 1 - Y) * W * 3;
    for (int X = 0; X < W; ++X) {
      int xs, ys;
      switch (orientation) {
        case 2:
          xs = w - 1 - X;
          ys = Y;
          break;
        case 3:
          xs = w - 1 - X;
          ys = h - 1 - Y;
          break;
        case 4:
          xs = X;
          ys = h - 1 - Y;
          break;
        case 5:
          xs = Y;
          ys = X;
          break;
        case 6:
          xs = Y;
          ys = h - 1 - X;
          break;
        case 7:
          xs = w - 1 - Y;
          ys = h - 1 - X;
          break;
        case 8:
          xs = w - 1 - Y;
          ys = X;
          break;
        default:
          xs = X;
          ys = Y;
          break;
      }
      std::memcpy(row + X * 3, stored + (static_cast<std::size_t>(ys) * w + xs) * 3, 3);
    }
  }
  *outW = W;
  *outH = H;
  return out;
}

// --- TIFF ------------------------------------------------------------------
// libtiff reports through process-wide handlers; the toolbox reads one file
// at a time, so one buffer holds the last message.
char tiffMessage[512];

void tiffError(const char*, const char* format, va_list args) {
  if (tiffMessage[0]) return;  // keep the first, most specific message
  std::vsnprintf(tiffMessage, sizeof tiffMessage, format, args);
}
void tiffWarning(const char*, const char*, va_list) {}

Status readTiff(const std::string& path, long long maxPixels, long long fileBytes,
                Velmstructs::Image& image) {
  tiffMessage[0] = 0;
  TIFFSetErrorHandler(tiffError);
  TIFFSetWarningHandler(tiffWarning);
  auto failWith = [](const std::string& fallback) {
    return Status::fail(tiffMessage[0] ? "corrupt TIFF file: " + std::string(tiffMessage) : fallback);
  };
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return failWith("cannot open as TIFF");
  std::unique_ptr<TIFF, void (*)(TIFF*)> closer(tif, TIFFClose);
  uint32_t width = 0, height = 0;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height))
    return failWith("TIFF without a picture size");
  const std::string sizeProblem = pictureSizeProblem(width, height, maxPixels, fileBytes);
  if (!sizeProblem.empty()) return Status::fail(sizeProblem);
  // libtiff decodes a strip or tile whole into a buffer of its own: refuse
  // claims (samples per pixel, tile sides) that make one far larger than its
  // pixels can need (16 bytes a pixel holds every sample layout read), before
  // anything is allocated.
  {
    uint64_t unitPixels = 0, unitBytes = 0;
    if (TIFFIsTiled(tif)) {
      uint32_t tileWidth = 0, tileLength = 0;
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
      if (tileWidth == 0 || tileLength == 0 || tileWidth > width + 16 || tileLength > height + 16)
        return Status::fail("corrupt TIFF file: tiles larger than the picture");
      unitPixels = static_cast<uint64_t>(tileWidth) * tileLength;
      unitBytes = TIFFTileSize64(tif);
    } else {
      uint32_t rowsPerStrip = 0;
      TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
      unitPixels = static_cast<uint64_t>(width) * std::max<uint32_t>(1, std::min(rowsPerStrip, height));
      unitBytes = TIFFStripSize64(tif);
    }
    if (unitBytes == 0 || unitBytes > 16 * unitPixels + 4096)
      return Status::fail("corrupt TIFF file: its samples claim more bytes than its pixels can hold");
  }
  char why[1024] = {0};
  if (!TIFFRGBAImageOK(tif, why)) return Status::fail(std::string("unsupported TIFF: ") + why);
  uint16_t orientation = ORIENTATION_TOPLEFT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
  if (orientation < 1 || orientation > 8) orientation = ORIENTATION_TOPLEFT;
  // libtiff applies the flips of orientations 1 to 4 and reads 5 to 8 as
  // the flips 1 to 4 without the transposition. Asking for that very
  // orientation makes it flip nothing: the raster holds the stored rows,
  // top first, and orientedBottomUp() applies the tag as a viewer does.
  const uint16_t asked = static_cast<uint16_t>(orientation > 4 ? orientation - 4 : orientation);
  TIFFRGBAImage rgba;
  if (!TIFFRGBAImageBegin(&rgba, tif, 1, why)) return Status::fail(std::string("unsupported TIFF: ") + why);
  struct Ender {
    TIFFRGBAImage* image;
    ~Ender() { TIFFRGBAImageEnd(image); }
  } ender{&rgba};
  rgba.req_orientation = asked;
  // Read in bands of rows, so that the 4-byte RGBA raster is never held for
  // the whole picture; orientation 1 goes straight to its place, bottom row
  // first, the others into the stored order for orientedBottomUp().
  const bool direct = orientation == ORIENTATION_TOPLEFT;
  const std::size_t count = static_cast<std::size_t>(width) * height;
  std::unique_ptr<unsigned char[]> pixels(new (std::nothrow) unsigned char[count * 3]);
  // A band is a whole number of strips (or rows of tiles): libtiff decodes
  // a strip whole for every band that touches it.
  uint32_t unit = 0;
  if (TIFFIsTiled(tif))
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &unit);
  else
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &unit);
  unit = std::max<uint32_t>(1, std::min(unit, height));
  const uint32_t wanted = std::max<uint32_t>(1, (1u << 16) / width);
  const uint32_t band = std::min<uint32_t>(height, (wanted + unit - 1) / unit * unit);
  std::unique_ptr<uint32_t[]> raster(new (std::nothrow) uint32_t[static_cast<std::size_t>(width) * band]);
  if (!pixels || !raster) return Status::fail("out of memory");
  for (uint32_t top = 0; top < height; top += band) {
    const uint32_t rows = std::min(band, height - top);
    rgba.row_offset = static_cast<int>(top);
    rgba.col_offset = 0;
    if (!TIFFRGBAImageGet(&rgba, raster.get(), width, rows))
      return failWith("cannot decode the TIFF picture");
    for (uint32_t r = 0; r < rows; ++r) {
      const std::size_t stored = top + r;
      unsigned char* out = pixels.get() + (direct ? height - 1 - stored : stored) * width * 3;
      const uint32_t* in = raster.get() + static_cast<std::size_t>(r) * width;
      for (uint32_t x = 0; x < width; ++x) {
        out[3 * x] = static_cast<unsigned char>(TIFFGetB(in[x]));
        out[3 * x + 1] = static_cast<unsigned char>(TIFFGetG(in[x]));
        out[3 * x + 2] = static_cast<unsigned char>(TIFFGetR(in[x]));
      }
    }
  }
  raster.reset();
  if (direct) {
    image.adopt(static_cast<int>(width), static_cast<int>(height), pixels.release());
    return Status::ok();
  }
  int W = 0, H = 0;
  unsigned char* oriented =
      orientedBottomUp(pixels.get(), static_cast<int>(width), static_cast<int>(height), orientation, &W, &H);
  if (!oriented) return Status::fail("out of memory");
  image.adopt(W, H, oriented);
  return Status::ok();
}

}  // namespace

PictureFormat sniffFormat(const unsigned char* b, std::size_t n) {
  if (n >= 2 && b[0] == 'B' && b[1] == 'M') return PictureFormat::kBmp;
  if (n >= 8 && std::memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0) return PictureFormat::kPng;
  if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return PictureFormat::kJpeg;
  // Classic TIFF (42) and BigTIFF (43), which libtiff reads alike.
  if (n >= 4 && ((b[0] == 'I' && b[1] == 'I' && (b[2] == 42 || b[2] == 43) && b[3] == 0) ||
                 (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && (b[3] == 42 || b[3] == 43))))
    return PictureFormat::kTiff;
  return PictureFormat::kUnknown;
}

PictureFormat formatOfName(const std::string& path) {
  if (endsWith(path, ".bmp")) return PictureFormat::kBmp;
  if (endsWith(path, ".png")) return PictureFormat::kPng;
  if (endsWith(path, ".jpg") || endsWith(path, ".jpeg")) return PictureFormat::kJpeg;
  if (endsWith(path, ".tif") || endsWith(path, ".tiff")) return PictureFormat::kTiff;
  return PictureFormat::kUnknown;
}

const char* formatName(PictureFormat format) {
  switch (format) {
    case PictureFormat::kBmp:
      return "BMP";
    case PictureFormat::kPng:
      return "PNG";
    case PictureFormat::kJpeg:
      return "JPEG";
    case PictureFormat::kTiff:
      return "TIFF";
    default:
      return "picture";
  }
}

std::string pictureSizeProblem(long long width, long long height, long long maxPixels, long long fileBytes) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
  if (width <= 0 || height <= 0) return "picture of " + size + " is empty";
  if (width > kMaxSide || height > kMaxSide || width * height * 3 > INT_MAX) return size + " is too large";
  const long long budget = maxPixels > 0 ? maxPixels : kDefaultMaxPixels;
  if (width * height > budget)
    return size + " is more than the " + std::to_string(budget) +
           " pixels allowed (raise it with --max-pixels or WELLGRID_MAX_PIXELS)";
  // A budget given as a number is taken as it is; the default one holds a
  // claim to what a file of its size can store.
  if (maxPixels <= 0 && fileBytes >= 0 && width * height > kAnySizePixels &&
      width * height > fileBytes * kPixelsPerByte)
    return "claims " + size + " from " + std::to_string(fileBytes) + " bytes, more than " +
           std::to_string(kPixelsPerByte) +
           " pixels a byte (a broken file or a decompression bomb); raise --max-pixels to read it";
  return "";
}

namespace {

// The file's kind, for messages that say what it is instead of what it is
// not, and the size of a regular file.
Status checkReadable(const std::string& path, bool* regular, long long* bytes) {
  struct stat info;
  errno = 0;
  if (::stat(path.c_str(), &info) != 0) return Status::fail("cannot open: " + errorText());
  if (S_ISDIR(info.st_mode)) return Status::fail("is a folder, not a picture");
  *regular = S_ISREG(info.st_mode);
  *bytes = *regular ? static_cast<long long>(info.st_size) : -1;
  return Status::ok();
}

// Reads the whole of `file` (a pipe too), refusing more than `limit` bytes.
Status slurp(FILE* file, std::size_t limit, std::vector<unsigned char>* bytes) {
  unsigned char buffer[65536];
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, file);
    if (n == 0) break;
    if (bytes->size() + n > limit)
      return Status::fail("larger than " + std::to_string(limit) +
                          " bytes, more than a picture within the pixel budget");
    bytes->insert(bytes->end(), buffer, buffer + n);
  }
  if (std::ferror(file)) return Status::fail("read failed: " + errorText());
  return Status::ok();
}

// A compressed file is at most a few times larger than its pixels.
std::size_t byteLimit(long long maxPixels) {
  if (maxPixels <= 0) maxPixels = kDefaultMaxPixels;
  return static_cast<std::size_t>(std::min<long long>(maxPixels, INT_MAX / 3) * 4 + (1 << 20));
}

Status unknownFormat(const std::string& path, std::size_t got) {
  if (got == 0) return Status::fail("empty file");
  const PictureFormat named = formatOfName(path);
  if (named != PictureFormat::kUnknown)
    return Status::fail(std::string("not a ") + formatName(named) + " file");
  return Status::fail("not a BMP, PNG, JPEG or TIFF file");
}

}  // namespace

void flipRows(Velmstructs::Image& image) {
  const std::size_t rowBytes = static_cast<std::size_t>(image.width) * 3;
  std::vector<unsigned char> row(rowBytes);
  for (int top = 0, bottom = image.height - 1; top < bottom; ++top, --bottom) {
    unsigned char* a = image.pixels + top * rowBytes;
    unsigned char* b = image.pixels + bottom * rowBytes;
    std::memcpy(row.data(), a, rowBytes);
    std::memcpy(a, b, rowBytes);
    std::memcpy(b, row.data(), rowBytes);
  }
}

bool storedTopRowFirst(const std::string& path) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  unsigned char head[26] = {0};
  if (!file || std::fread(head, 1, sizeof head, file.get()) != sizeof head) return false;
  return sniffFormat(head, sizeof head) == PictureFormat::kBmp && readLe32Signed(head + 22) < 0;
}

Status decodePicture(const unsigned char* data, std::size_t size, Velmstructs::Image& image,
                     long long maxPixels) {
  const PictureFormat format = sniffFormat(data, size);
  CodecResult result;
  unsigned char* pixels = nullptr;
  int width = 0, height = 0;
  if (format == PictureFormat::kPng) {
    MemoryReader reader{data, size, 0};
    decodePng(&reader, maxPixels, &pixels, &width, &height, &result);
    if (result.failed()) return Status::fail(result.message);
    image.adopt(width, height, pixels);
    return Status::ok();
  }
  if (format == PictureFormat::kJpeg) {
    int orientation = 1;
    bool bottomUp = false;
    decodeJpeg(data, size, maxPixels, &pixels, &width, &height, &orientation, &bottomUp, &result);
    if (result.failed()) return Status::fail(result.message);
    if (bottomUp) {
      image.adopt(width, height, pixels);
      return Status::ok();
    }
    std::unique_ptr<unsigned char[]> stored(pixels);
    int W = 0, H = 0;
    unsigned char* oriented = orientedBottomUp(stored.get(), width, height, orientation, &W, &H);
    if (!oriented) return Status::fail("out of memory");
    image.adopt(W, H, oriented);
    return Status::ok();
  }
  if (format == PictureFormat::kBmp || format == PictureFormat::kTiff)
    return Status::fail(
        std::string(formatName(format)) +
        " pictures are read from files only, not from a pipe or from memory; save it to a file");
  return Status::fail(size == 0 ? "empty file" : "not a BMP, PNG, JPEG or TIFF file");
}

Status readPicture(const std::string& path, Velmstructs::Image& image, long long maxPixels) {
  const bool standardInput = path == "-";
  bool regular = false;
  long long fileBytes = -1;
  if (!standardInput) {
    Status readable = checkReadable(path, &regular, &fileBytes);
    if (!readable) return readable;
  }
  errno = 0;
  FilePtr owned(standardInput ? nullptr : std::fopen(path.c_str(), "rb"));
  FILE* file = standardInput ? stdin : owned.get();
  if (!file) return Status::fail("cannot open: " + errorText());
  if (!regular) {
    // A pipe or standard input: PNG and JPEG are decoded from the bytes.
    std::vector<unsigned char> bytes;
    Status read = slurp(file, byteLimit(maxPixels), &bytes);
    if (!read) return read;
    if (bytes.empty()) return Status::fail("empty input");
    return decodePicture(bytes.data(), bytes.size(), image, maxPixels);
  }
  unsigned char head[26] = {0};
  const std::size_t got = std::fread(head, 1, sizeof head, file);
  const PictureFormat format = sniffFormat(head, got);
  if (format == PictureFormat::kUnknown) return unknownFormat(path, got);
  if (format == PictureFormat::kBmp) {
    owned.reset();
    if (got >= 26) {
      const long long w = readLe32Signed(head + 18), h = std::llabs(readLe32Signed(head + 22));
      const std::string problem = pictureSizeProblem(w, h, maxPixels, fileBytes);
      if (!problem.empty() && w > 0 && h > 0) return Status::fail(problem);
    }
    Status read = image.readBmp(path.c_str());
    if (!read) return read;
    // A negative height stores the top row first; the library keeps file
    // row order, the toolbox wants the picture as a viewer shows it.
    if (got >= 26 && readLe32Signed(head + 22) < 0) flipRows(image);
    return Status::ok();
  }
  if (format == PictureFormat::kTiff) {
    owned.reset();
    return readTiff(path, maxPixels, fileBytes, image);
  }
  std::rewind(file);
  std::vector<unsigned char> bytes;
  Status read = slurp(file, byteLimit(maxPixels), &bytes);
  if (!read) return read;
  return decodePicture(bytes.data(), bytes.size(), image, maxPixels);
}

Status readPictureSize(const std::string& path, long long* width, long long* height, long long maxPixels) {
  bool regular = false;
  long long fileBytes = -1;
  Status readable = checkReadable(path, &regular, &fileBytes);
  if (!readable) return readable;
  if (!regular)
    return Status::fail("the picture size is read from a file, not from a pipe; give --size instead");
  errno = 0;
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) return Status::fail("cannot open: " + errorText());
  unsigned char head[26] = {0};
  const std::size_t got = std::fread(head, 1, sizeof head, file.get());
  const PictureFormat format = sniffFormat(head, got);
  if (format == PictureFormat::kUnknown) return unknownFormat(path, got);
  if (format == PictureFormat::kBmp) {
    if (got < 26) return Status::fail("shorter than the 54-byte BMP header");
    *width = readLe32Signed(head + 18);
    *height = std::llabs(readLe32Signed(head + 22));
  } else if (format == PictureFormat::kPng) {
    // The IHDR chunk comes first: its width and height, big-endian.
    if (got < 24 || std::memcmp(head + 12, "IHDR", 4) != 0)
      return Status::fail("corrupt PNG file: no IHDR first");
    auto be32 = [&](int at) {
      return (static_cast<long long>(head[at]) << 24) | (head[at + 1] << 16) | (head[at + 2] << 8) |
             head[at + 3];
    };
    *width = be32(16);
    *height = be32(20);
  } else if (format == PictureFormat::kJpeg) {
    std::rewind(file.get());
    CodecResult result;
    readJpegSize(file.get(), width, height, &result);
    if (result.failed()) return Status::fail(result.message);
  } else {
    file.reset();
    tiffMessage[0] = 0;
    TIFFSetErrorHandler(tiffError);
    TIFFSetWarningHandler(tiffWarning);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    if (!tif)
      return Status::fail(tiffMessage[0] ? "corrupt TIFF file: " + std::string(tiffMessage)
                                         : "cannot open as TIFF");
    uint32_t w = 0, h = 0;
    const bool ok = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) && TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    uint16_t orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &orientation);
    TIFFClose(tif);
    if (!ok) return Status::fail("TIFF without a picture size");
    const bool swap = orientation >= 5 && orientation <= 8;
    *width = swap ? h : w;
    *height = swap ? w : h;
  }
  const std::string problem = pictureSizeProblem(*width, *height, maxPixels, fileBytes);
  if (!problem.empty()) return Status::fail(problem);
  return Status::ok();
}

Status encodePng(const Velmstructs::Image& image, FILE* out) {
  if (image.width <= 0 || image.height <= 0 || !image.pixels) return Status::fail("the picture is empty");
  CodecResult result;
  encodePngRows(image, out, &result);
  if (result.failed()) return Status::fail(result.message);
  return Status::ok();
}

}  // namespace wellgrid
