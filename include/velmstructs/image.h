// image.h - the picture in memory and every operation on it.
//
// An Image holds the pixels of one picture as its BMP file stores them. Its
// members are the operations that the library specifies on a picture, each
// of one floor of the library: the BMP files, the TIFF probe and pixel
// access (this floor); the per-pixel maps, their marking and the linearity
// filter (maps.h); the scores and the randomised search (scores.h,
// search.h); the per-well analyses (analysis.h). Those headers add the
// records and free functions of their floor; this one declares the class
// once, since a class cannot be split across headers.
//
// Ownership: the Image owns its pixel buffer (new[]); it moves but does not
// copy. A map returned by a builder belongs to the caller (delete[]).
// Errors: the specified operations keep their signatures, print no error
// and leave the image empty (a file operation) or let degenerate numbers
// flow on as infinities and NaN (the arithmetic). The checked form beside an
// operation that can fail returns a Status whose reason names the problem,
// not the file. Checked forms are named by a verb of what they do, in
// lowerCamelCase: read.../write... for files and bytes, print... for text
// written to a stream, mark... for marks on the picture.
#ifndef VELMSTRUCTS_IMAGE_H
#define VELMSTRUCTS_IMAGE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "velmstructs/grid.h"
#include "velmstructs/status.h"

namespace Velmstructs {

// ---------------------------------------------------------------------------
// Image: the picture in memory. `pixels` holds height rows of width * 3
// bytes, in file byte order (blue, green, red for a BMP) and file row order,
// rows back to back with no padding. The Image owns the buffer.
// ---------------------------------------------------------------------------
class Image {
 public:
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t sampleBytes = 0;  // the BMP header's planes value: 1
  unsigned char* pixels = nullptr;

  Image() = default;
  ~Image();
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;
  Image(Image&& other) noexcept;
  Image& operator=(Image&& other) noexcept;

  // --- files -------------------------------------------------------------
  // Reads an uncompressed 24-bit BMP. On any failure the image is left empty.
  void LoadBmpImage(const char* path);
  // Writes the picture under `path` with its last four characters replaced
  // by "_o.bmp", with the header of the file at `path`.
  void SaveBmpImage(const char* path);
  // Prints the first eight bytes of a TIFF file: the four header bytes and
  // the first directory offset, then that offset with its low 16 bits reversed.
  void LoadTiffImage(const char* path);

  // Checked forms of the three. readBmp() checks every header field before
  // allocating and leaves the image unchanged on failure. writeMarkedCopy()
  // writes the marked copy named as SaveBmpImage does, whole or not at all.
  // writeBmp() writes a fresh 24-bit BMP of the picture to `path` (positive
  // height, so memory row 0 is stored first), whole or not at all.
  // printTiffHeader() prints what LoadTiffImage prints to `out`, refusing a
  // file that cannot be read or is shorter than the header.
  Status readBmp(const char* path);
  Status writeMarkedCopy(const char* path, std::string* outputName = nullptr) const;
  Status writeBmp(const char* path) const;
  Status printTiffHeader(const char* path, FILE* out) const;
  // Takes ownership of a buffer of width * height * 3 bytes (new[]); pixel
  // indices are 32-bit, so width * height * 3 must not exceed INT_MAX.
  void adopt(int width, int height, unsigned char* pixels);
  // The output name of the marked copy of `path`.
  static std::string markedCopyName(const std::string& path);

  // --- pixel access --------------------------------------------------------
  // The channels of pixel (x, y) as whole numbers 0..255. Outside the
  // picture all three are 0.
  void getPixel(int x, int y, double* out);
  void getMaxPixel(double* out);
  // Blends pixel (x, y) towards (0, 255, 255) by `weight`; outside the
  // picture nothing changes. Blends outside 0..255 saturate.
  void shiftColor(int x, int y, double weight);

  // --- maps ----------------------------------------------------------------
  // Standardised colour linearity map. Entries of the outermost columns and
  // rows, which have no full neighbourhood, are 0 before standardisation.
  double* makecolorLinearityMap();
  // Standardised mean colour distance of every pixel to its neighbours.
  double* makecolorDistanceMap();
  // Marks every pixel whose map entry is strictly above `threshold`.
  void markbymap(double* map, double threshold);
  // Checked form: refuses a map whose entry count is not width * height.
  Status markByMap(const double* map, std::size_t entries, double threshold);
  // Scans the picture with a circular window of radius r and marks, as it
  // goes, every pixel whose response falls below a tenth of the running mean.
  // The response's whole part is taken in double precision, so responses of
  // 2^31 or more and NaN responses stay defined (a NaN one marks nothing).
  void applyLinearityFilter(double r);

  // --- grid fitting --------------------------------------------------------
  // Adds the weighted colour moments of the disc around center[0..1] to
  // moments[0..5] (S0, Q0, S1, Q1, S2, Q2) and its total weight to
  // weightTotal. `map` must hold width * height entries.
  void computeColorDistribution(double* center, double radius, double* moments, double& weightTotal,
                                double* map);
  // The search score of a placement: corners are origin, C1 and C2 in
  // pixels, a wells along origin->C1 and b along origin->C2. 0 when a lattice
  // point leaves the picture or when an accumulator stays empty.
  double findGrid_evalroutine2(double* corners, int a, int b, double diagonalRadius, double edgeRadius,
                               double spotRadius, double* map);
  // Score of the gaps at the centres of squares of four wells. With no map
  // of its own, every pixel's map term is that of a map entry of 0: the discs
  // are gathered by computeColorDistribution with a zero-filled map of
  // width * height entries, kept per thread and grown as needed, so every
  // pixel's map factor is 1 / (e^0 + 1) = 1/2.
  double findGrid_evalroutine(double* corners, int a, int b, double radius);
  // Unweighted score of the colour variance outside the spots; corners are
  // the centres of the last wells. With a or b below 2, an edge C0->C1 or
  // C0->C2 of no length, or a corner that is not a finite number, there is
  // nothing to project onto and the score is 0, the poor score. Scan bounds
  // are clamped to the picture and projections that overflow or lie off the
  // grid skip their pixels; only pixels of the picture are read.
  double findGrid_evalroutine3(double* corners, int a, int b, double radius);

  // Refines the placement of `grid` in place with the randomised search,
  // drawing from the C library's rand and printing one progress line per
  // accepted placement. A grid that cannot be searched is left unchanged.
  void findGrid(GridCoord* grid, double* map);

  // --- well analysis -------------------------------------------------------
  // Colour-axis model of the plate; writes one report line per well to
  // `stream`, each after `prefix`. Prints "Alive!" on stdout.
  void PCAfind(FILE* stream, const char* prefix, GridCoord* grid);
  // Checked form: refuses (writing nothing) no stream or a grid that
  // wellGridProblem rejects. The values themselves: colourAxisWells
  // (analysis.h).
  Status printWellReport(FILE* stream, const char* prefix, const GridCoord& grid);
  // Mean channel product / 65536 over the disc of radius r + 1 at center.
  double computeWhiteness(double* center, double radius);
  // One character per well for its whiteness, rows on lines, and a mark on
  // every well centre; '.' for a disc with no pixel in the picture (0/0).
  void outputGridWhiteness(GridCoord* grid, const char* unused);
  // Lists the colours of the pixels of the first well of `grid`.
  void outdist(GridCoord* grid);

  // --- earlier names of checked forms ----------------------------------------
  // Kept for callers written before the names followed one scheme; new code
  // uses the names above.
  Status saveBmpCopy(const char* path, std::string* outputName = nullptr) const {
    return writeMarkedCopy(path, outputName);
  }
  Status probeTiff(const char* path, FILE* out) const { return printTiffHeader(path, out); }
  Status markbymap(const double* map, std::size_t entries, double threshold) {
    return markByMap(map, entries, threshold);
  }
  Status reportWells(FILE* stream, const char* prefix, const GridCoord& grid) {
    return printWellReport(stream, prefix, grid);
  }
};

}  // namespace Velmstructs

#endif  // VELMSTRUCTS_IMAGE_H
