// grid.h - the grid record, the profile file and the geometry of a grid.
//
// A plate is a rectangular grid of circular wells on a picture. A GridCoord
// places one grid: three corners as fractions of the picture's width and
// height, the counts of rows and columns and the spot ratio. A GridProfile
// holds the grids of one picture and reads and writes the profile file.
// Everything that turns a record into pixels lives here once: the centre of
// any well, the column and row pitch, and whether a record's wells can be
// walked on a picture at all. The walks over the pixels of every well or gap
// (initScope, getNextPt, ...) are members of GridCoord and are declared here
// too; they are defined in the scope walk.
//
// Ownership: a GridProfile owns its array of records (new[] in init, freed
// by the destructor). Errors: the plain profile operations leave the profile
// empty on failure and print nothing; the checked ones return a Status whose
// reason names the problem (not the file). The geometry functions never
// fail: a degenerate record gives infinities or NaN, and wellGridProblem says
// whether the record is fit to be walked.
#ifndef VELMSTRUCTS_GRID_H
#define VELMSTRUCTS_GRID_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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
// Geometry of a record on a picture of width x height pixels. Positions are
// in pixels of file row order (y = 0 is the first row the file stores).
// ---------------------------------------------------------------------------
struct PixelPoint {
  double x, y;
};

// Centre of the well in column c and row r (indices, may be fractional:
// c - 0.5, r - 0.5 is the gap before a well): origin + (c / cols)(colCorner -
// origin) + (r / rows)(rowCorner - origin), each corner one pitch beyond the
// last well. The scope walk and the whiteness report keep their own
// groupings of this sum, which their results are fixed to.
PixelPoint wellCentre(const GridCoord& grid, double c, double r, int width, int height);

// The column pitch |colCorner - origin| / cols and the row pitch
// |rowCorner - origin| / rows in pixels.
double columnPitch(const GridCoord& grid, int width, int height);
double rowPitch(const GridCoord& grid, int width, int height);

// True when the grid has more wells than the picture has pixels, rows and
// columns each counted at least once (an empty picture has no pixels). No
// walk over such a record can describe a plate, and every walk would cost
// wells x disc pixels.
bool moreWellsThanPixels(const GridCoord& grid, int width, int height);

// Why the wells of `grid` cannot be walked and analysed on a picture of
// width x height (counts below 1, more wells than pixels, corners that are
// not finite numbers, a spot ratio that leaves no disc, wells the picture
// cannot tell apart), or "" when they can.
std::string wellGridProblem(const GridCoord& grid, int width, int height);

}  // namespace Velmstructs

#endif  // VELMSTRUCTS_GRID_H
