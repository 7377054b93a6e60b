// velmstructs.h - the plate analysis library.
//
// A plate is a rectangular grid of circular wells on a picture. This header
// declares the whole library: the grid record and its profile file, the
// picture with its BMP reader and writer, pixel access and marking, the
// per-pixel maps, the grid scores and the randomised grid search, the walks
// over the pixels of every well or gap, and the per-well analyses.
//
// Conventions that hold for every declaration below:
// - Plain records with public fields. The arithmetic of every operation is
//   fixed to the bit (evaluation order, groupings, single-precision steps);
//   the build must not contract multiplies and adds.
// - Pixel coordinates count x from 0 to width - 1 and y from 0 to
//   height - 1 in the order in which the picture file stores its rows (the
//   bottom row first in an ordinary BMP). Nothing flips rows.
// - A PixelMap is width * height doubles, entry of (x, y) at x + y * width,
//   allocated with new[] by the builder and owned by the caller (delete[]).
// - The analysis operations return no status and print no error. Degenerate
//   numbers (zero counts, zero variances) flow on as IEEE infinities or NaN.
//   File operations that can fail come in two forms: the plain one keeps its
//   classic signature and leaves the object empty on failure; the checked
//   one beside it returns a Status whose reason names the problem.
#ifndef VELMSTRUCTS_VELMSTRUCTS_H
#define VELMSTRUCTS_VELMSTRUCTS_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "velmstructs/random_stream.h"
#include "velmstructs/status.h"

namespace Velmstructs {

// ---------------------------------------------------------------------------
// Scope cursor: the state of a walk over the disc pixels of every well or of
// every gap of a grid. Nine 32-bit integers; the walk functions take the
// address of the first. Callers read col, row and scopeSize.
// ---------------------------------------------------------------------------
enum ScopeField {
  kScopeOffX = 0,
  kScopeOffY = 1,
  kScopeCol = 2,
  kScopeRow = 3,
  kScopeSize = 4,
  kScopeCenterX = 5,
  kScopeCenterY = 6,
  kScopeImageWidth = 7,
  kScopeImageHeight = 8,
  kScopeCursorInts = 9
};

struct ScopeCursor {
  std::int32_t fields[kScopeCursorInts] = {};

  int* data() { return fields; }
  int col() const { return fields[kScopeCol]; }
  int row() const { return fields[kScopeRow]; }
  int scopeSize() const { return fields[kScopeSize]; }
};
static_assert(sizeof(ScopeCursor) == 36, "a scope cursor is nine 32-bit integers");

// ---------------------------------------------------------------------------
// GridCoord: one grid's placement, also the 64-byte record of the profile
// file. Corners are fractions of the picture's width and height. The well in
// column c and row r lies at
//   origin + (c / cols)(colCorner - origin) + (r / rows)(rowCorner - origin),
// so each corner lies one pitch beyond the last well in its direction.
// Row r is labelled with the character 64 + rows - r, column c with c + 1.
// ---------------------------------------------------------------------------
struct GridCoord {
  double originX;
  double originY;
  double rowCornerX;
  double rowCornerY;
  double colCornerX;
  double colCornerY;
  std::int32_t rows;
  std::int32_t cols;
  double spotRatio;

  // Starts a walk over the wells (initScope) or over the gap centres
  // (initOffScope) of this grid on a picture of the given size. A grid with
  // rows or cols below 1, or whose spot ratio leaves no disc, starts a walk
  // that yields nothing.
  void initScope(int* cursor, int imageWidth, int imageHeight);
  void initOffScope(int* cursor, int imageWidth, int imageHeight);
  // The next pixel of the walk inside a disc and inside the picture: true
  // with the point (x, y) and its distance from the centre divided by the
  // disc radius; false when the walk is over.
  bool getNextPt(int* cursor, int* point, double* distance);
  bool getNextOffPt(int* cursor, int* point, double* distance);
  // Writes the well's label "%c\t%i" (row letter, column number).
  void printPos(FILE* stream, int col, int row);
};
static_assert(sizeof(GridCoord) == 64, "the profile file record is 64 bytes");

// ---------------------------------------------------------------------------
// GridProfile: all grids of one picture and its file: a 4-byte little-endian
// count N followed by N 64-byte records, nothing else.
// ---------------------------------------------------------------------------
class GridProfile {
 public:
  std::int32_t size = 0;
  GridCoord* grids = nullptr;

  GridProfile() = default;
  ~GridProfile();
  GridProfile(const GridProfile&) = delete;
  GridProfile& operator=(const GridProfile&) = delete;

  // A fresh array of n records, contents not initialised (n < 0 counts as 0).
  void init(int n);
  // Reads a profile; on any failure the profile is left empty (size 0).
  void load(const char* path);
  // Writes the profile; on failure nothing is written over `path`.
  void save(const char* path);
  // Prints "Class GridProfile:", the size and the three corners of each record.
  void show();

  // Checked forms. read() rejects a file that cannot be opened, is shorter
  // than its count says, or holds a negative count; the profile keeps what
  // it held. write() writes a temporary file beside `path` and renames it,
  // so `path` holds either its old content or the whole new profile; a
  // character device or FIFO at `path` (/dev/stdout, a pipe) is written in
  // place instead of being replaced.
  // "-" reads standard input and writes standard output; a pipe reads like
  // a file.
  Status read(const char* path);
  Status write(const char* path) const;
  // The same from and to memory: decode() checks as read() does (the
  // reasons say "the file" for the bytes) and keeps the profile on failure;
  // encode() gives the bytes that write() writes.
  Status decode(const unsigned char* bytes, std::size_t count);
  std::string encode() const;
};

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
  // allocating and leaves the image unchanged on failure. saveBmpCopy()
  // writes the marked copy named as SaveBmpImage does, atomically.
  // writeBmp() writes a fresh 24-bit BMP of the picture to `path` (positive
  // height, so memory row 0 is stored first), atomically.
  Status readBmp(const char* path);
  Status saveBmpCopy(const char* path, std::string* outputName = nullptr) const;
  Status writeBmp(const char* path) const;
  Status probeTiff(const char* path, FILE* out) const;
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
  Status markbymap(const double* map, std::size_t entries, double threshold);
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
  // Checked form: refuses (writing nothing) no stream or a grid that wellGridProblem rejects.
  Status reportWells(FILE* stream, const char* prefix, const GridCoord& grid);
  // Mean channel product / 65536 over the disc of radius r + 1 at center.
  double computeWhiteness(double* center, double radius);
  // One character per well for its whiteness, rows on lines, and a mark on
  // every well centre; '.' for a disc with no pixel in the picture (0/0).
  void outputGridWhiteness(GridCoord* grid, const char* unused);
  // Lists the colours of the pixels of the first well of `grid`.
  void outdist(GridCoord* grid);
};

// ---------------------------------------------------------------------------
// Grid search with the caller's choices. findGrid above is
// searchGrid(grid, map, <rand>, SearchOptions()).
// With more than one thread, searchGrid scores candidates ahead of time on
// worker threads and may peek() further into `random` than it consumes; the
// record, the report, the progress lines and the numbers consumed are the
// same for every thread count. findGrid never looks ahead in rand.
// ---------------------------------------------------------------------------
struct SearchOptions {
  int budget = 3000;              // number of the last pass to be scored
  long maxRejectedRun = 1000000;  // consecutive rejected passes that end the main loop
  long maxPolishSteps = 1000000;  // accepted polishing shifts at most
  FILE* trace = stdout;           // where progress lines go; nullptr for none
  int threads = 0;                // worker threads; 0: WELLGRID_THREADS or the cores
  // Called after every scored pass with the pass number and the budget.
  void (*progress)(void* context, int pass, int budget) = nullptr;
  void* progressContext = nullptr;
};

enum class SearchOutcome {
  kRefined,          // the search ran and wrote back its best placement
  kStoppedRejected,  // too many consecutive rejected candidates; best written back
  kNotSearchable     // the record cannot be searched; left unchanged
};

struct SearchReport {
  SearchOutcome outcome = SearchOutcome::kRefined;
  std::string reason;  // why a record was not searchable
  double bestScore = 0;
  int scoredPasses = 0;
  int acceptedPasses = 0;
};

// Why `grid` cannot be searched on a picture of width x height, or "".
std::string searchableProblem(const GridCoord& grid, int width, int height);

// Where the search starts from `grid` on a picture of width x height: the
// origin, the column corner and the derived row corner in pixels (in that
// order, the corners given to findGrid_evalroutine2 with a = cols and
// b = rows), its pitch |C - O| / (cols - 1) and the three radii it scores
// with. Meaningful for records that searchableProblem accepts.
struct SearchStart {
  double corners[6];
  double pitch;
  double diagonalRadius, edgeRadius, spotRadius;
};
SearchStart searchStart(const GridCoord& grid, int width, int height);

// Why the wells of `grid` cannot be walked and analysed on a picture of
// width x height (rows * cols overflowing or absurd for the picture), or "".
std::string wellGridProblem(const GridCoord& grid, int width, int height);

SearchReport searchGrid(Image& image, GridCoord* grid, double* map, RandomStream& random,
                        const SearchOptions& options);

// ---------------------------------------------------------------------------
// Closed-form solvers.
// ---------------------------------------------------------------------------
// Roots of c[3]x^3 + c[2]x^2 + c[1]x + c[0] as three (real, imaginary) pairs.
void solveCubic(double* coefficients, double* roots);
// Solves x0*u + x1*v + x2*w = t for system = (u, v, w, t) by Cramer's rule.
void solve3linear(double* system, double* solution);

}  // namespace Velmstructs

#endif  // VELMSTRUCTS_VELMSTRUCTS_H
