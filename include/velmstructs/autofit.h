// autofit.h - grids found from the plate format alone, and a robust
// refinement of rough grids.
//
// Beside the library's randomised search, this module finds where the wells
// of a plate lie on a photograph when only the format (rows x columns) is
// known, or when a rough profile is off by up to half a pitch and several
// degrees. It works in four stages:
//   1. periodicity: the lattice vectors (pitch and orientation) from the
//      autocorrelation of a whitened contrast picture;
//   2. evidence: a spot-versus-gap contrast sampled on the lattice at
//      quarter-pitch phases over the whole picture;
//   3. placement: the ROWS x COLS window (or N non-overlapping windows) on the
//      lattice that explains the spots best;
//   4. refinement: spot centroids and a robust affine fit of origin and the
//      two edge vectors, with spots allowed to be absent, and the spot ratio.
// Each grid gets a quality: how well the lattice explains the picture, the
// presence probability of every well, and a verdict whether to trust it.
//
// Output convention (auto fit): the record follows the library's own: the
// well (c, r) lies at origin + c/cols (colCorner - origin) + r/rows
// (rowCorner - origin), corners one pitch beyond the last wells, fractions of
// the picture in file row order. The library labels row index r with the
// letter 64 + rows - r, so row index rows - 1 is 'A'. For the labels to read
// as a person reads the plate (A1 at the top left as seen, numbers growing to
// the right, letters growing downward), the origin is the well a person
// calls H1 (last letter, column 1: the bottom-left well as seen), colCorner
// lies one pitch right of the last column in that row, and rowCorner lies
// one pitch above row A as seen. In an ordinary bottom-up BMP, "up as seen"
// is increasing file y. A plate whose numbered axis runs up and down the
// picture is taken as turned a quarter turn clockwise (A1 at the top right).
// The refinement keeps the orientation and labelling of the profile it was
// given.
//
// Determinism: every result is computed with additions, multiplications,
// divisions and square roots in a fixed order on one thread (no libm
// transcendental function, no library whose kernels are picked at run
// time), so the same picture gives the same profile bit for bit on every
// machine built from the same source with the project's flags.
//
// Errors: nothing is printed. The entry points return a Status whose reason
// names the problem (a picture too small, a format that cannot fit, no
// periodic structure found). A fit that ran but should not be trusted is not
// an error: its quality says so (GridQuality::trusted, GridQuality::verdict).
#ifndef VELMSTRUCTS_AUTOFIT_H
#define VELMSTRUCTS_AUTOFIT_H

#include <cstdio>
#include <string>
#include <vector>

#include "velmstructs/status.h"
#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace Autofit {

struct PlateFormat {
  int rows = 8;   // rows of wells, the lettered axis
  int cols = 12;  // columns of wells, the numbered axis
};

// Parses "ROWSxCOLS" (e.g. "8x12", "32X48"); false on anything else.
bool parseFormat(const std::string& text, PlateFormat* format);

// The corner of the picture, as seen, in which well A1 lies.
enum class Corner { kUnknown, kTopLeft, kTopRight, kBottomLeft, kBottomRight };
// Parses "top-left", "top-right", "bottom-left", "bottom-right" (or TL, TR,
// BL, BR); false on anything else.
bool parseCorner(const std::string& text, Corner* corner);
// "top left" ... "bottom right"; "" for kUnknown.
const char* cornerName(Corner corner);
// Parses a well name such as "A1", "h12" or "AF48": row 0 is A, column 0 is
// 1. False on anything else.
bool parseWell(const std::string& text, int* row, int* col);

struct FitOptions {
  int plates = 1;   // number of grids of the same format on the picture (auto fit)
  int threads = 0;  // worker threads; 0: the policy of velmstructs/threads.h
  // Where A1 lies as seen. The numbered axis is the one along which the
  // picture shows `cols` wells (for a square format: the more nearly
  // horizontal one); A1 at a corner the numbers do not start from means a
  // plate seen from below, and its labels are mirrored accordingly.
  // kUnknown takes A1 at the top left (top right for a plate whose numbered
  // axis runs up and down) and says so in the quality.
  Corner a1Corner = Corner::kUnknown;
  // The centre of one well read off the picture (one plate only): the grid
  // is placed so that this well lies there. Settles what the picture
  // cannot: which lattice points hold wells and where the plate ends.
  bool hasHint = false;
  int hintRow = 0, hintCol = 0;  // 0-based, row 0 is A
  double hintX = 0, hintY = 0;   // pixels, x from the left, y from the top as seen
};

// How much one grid can be trusted. A grid is not trusted when its
// periodicity is below 0.02 ("weak periodicity"), fewer than 20% of its
// wells hold a spot ("few spots found"), the spots scatter more than 0.12
// pitch about it ("spots scatter about the grid"), fewer than 90% of the
// clear spots lie within 0.1 pitch of their wells ("spots lie off their
// wells"), the gaps carry more than half as much spot evidence as the
// wells ("wells and gaps look alike"), another placement comes within one
// well's evidence of it ("placement ambiguous"), another lattice of the
// picture (twice or half the pitch, turned by 45 degrees, another
// structure's) on which the format explains within 5% as much
// ("another lattice explains as much"), or the grids explain less
// than 35% of the picture's clear spots ("much spot structure outside the
// grid": a wrong format, or more plates than asked for). A grid whose wells
// run off the picture, or that could be one well off toward positions the
// picture does not show (beyond its edge, or on a neighbouring grid that
// may be one well off too), cannot be placed with certainty ("the plate
// runs off the picture"). Grids found on one lattice are
// taken as blocks of one array or plates of one holder, which line up: a
// grid staggered by half a well or more against a neighbour, or two
// neighbours whose gap differs by half a well or more from that of another
// pair, means that some of them were placed a well or more off ("the
// grids do not line up with each other"; every grid involved is marked).
// A hinted well that ends within a quarter pitch of its hint settles the
// placement (not the lattice: every lattice has a point on the hint); one
// that ends farther off is itself a reason not to trust. Nor does it settle
// the steps: a grid whose wells found (spots or rims) pin its steps no
// closer than 0.1 pitch at more than 3% of its wells, the far ones from a
// few rows of evidence next to a cut edge or beside empty rows, is not
// trusted ("the wells found pin the grid's steps too loosely ...").
// An untrusted verdict ends with what the user can do.
struct GridQuality {
  int rows = 0, cols = 0;
  double pitch = 0;            // mean well pitch in pixels
  double periodicity = 0;      // autocorrelation strength of the lattice, 0..1
  double explained = 0;        // share of the spot contrast that the lattice explains, 0..1
  double presentFraction = 0;  // mean presence probability over the wells
  double residual = 0;         // robust RMS distance of spot centres from the grid, in pitches
  double placementMargin = 0;  // evidence lead of the chosen placement over the next, in wells
  double phaseMargin = 0;      // mean evidence lead per well over the grid moved half a pitch onto the gaps
  double latticeMargin = 1;    // evidence lead of the lattice taken over another the format fits, 0..1
  double onGrid = 0;           // share of the present spots whose centre lies within 0.1 pitch of its well
  bool offPicture = false;     // the plate may run off the picture (see above)
  bool misaligned = false;     // does not line up with the other grids of its lattice (see above)
  bool rimsBetween = false;    // the plate's well rims stand around the points between its wells
  // How much weaker the rings round one half of a checkerboard over the
  // grid's points are than round the other, 0..1 (see ringAlternation).
  double ringAlternation = 0;
  bool rimsOff = false;  // more of the wells' rims than the finder allows lie off the grid
  // Share of the wells where the spots' smooth bend away from the grid (a
  // plate seen at a slant) clearly passes 0.1 pitch: no affine grid holds them.
  double bentShare = 0;
  // Share of the wells whose place the spots pin no closer than 0.1 pitch
  // (twice the affine fit's uncertainty there): wells far from the few
  // rows or columns of spots that carry the grid.
  double looseShare = 0;
  // Share of the wells that may lie more than 0.1 pitch off the grid by
  // the plate's own place for them, a homography through the wells'
  // centres (a plate seen at a slant), its uncertainty allowed for.
  double slantShare = 0;
  double hintOffset = -1;  // distance of the hinted well from its hint, in pitches; -1 without a hint
  // For a refined grid, the distance of its centre from its rough start's,
  // in pitches; -1 for a grid found without a start.
  double startOffset = -1;
  std::string a1Corner;  // where A1 lies as seen ("top left", ...), and whether it was given or taken
  bool trusted = false;
  std::string verdict;  // "ok" or the reasons not to trust the grid, then what to do
  // Per well, index r * cols + c in record indices: probability that a spot
  // is present, and its measured centre offset from the grid in pitches.
  std::vector<double> presence;
  std::vector<double> offset;
};

struct FitResult {
  std::vector<GridCoord> grids;      // in reading order: top to bottom, then left to right, as seen
  std::vector<GridQuality> quality;  // one per grid
  int width = 0, height = 0;         // of the picture, for positions in pixels
  bool allTrusted() const;
};

// Finds `options.plates` grids of `format` on the picture.
Status autoFit(const Image& image, const PlateFormat& format, const FitOptions& options, FitResult* result);

// Finds each grid again near its rough placement in `rough` (a start up to
// half a pitch, a few per cent in scale and 5 degrees off), keeping the
// record's rows, cols and orientation. One result grid per input record.
Status refineRobust(const Image& image, const GridCoord* rough, int count, FitResult* result);
// The same with options (only `threads` counts here).
Status refineRobust(const Image& image, const GridCoord* rough, int count, const FitOptions& options,
                    FitResult* result);

// Writes the quality table, tab-separated: a comment line per grid with its
// measures and verdict, then one line per well following the toolbox's
// table convention (velmstructs/table_convention.h): `image` (named as the
// caller gives it), grid, well ID (A01 ... AF48), row letters, column
// number, centre x and y in pixels with y from the top of the picture as
// seen, the record's column and row index, presence probability, measured
// offset in pitches; rows in reading order (A01 first, row by row). Through
// the whole-or-nothing Output (velmstructs/output.h); formatQuality() gives
// the same bytes in memory. A non-empty `profileStamp` is recorded as a
// comment line "# profile<TAB>STAMP", so that a reader can tell whether the
// profile beside the file is still the one it describes.
Status writeQuality(const char* path, const FitResult& result, const std::string& image,
                    const std::string& profileStamp);
std::string formatQuality(const FitResult& result, const std::string& image, const std::string& profileStamp);
// The stamp of a profile's bytes for the quality file: their count and
// FNV-1a hash, enough to tell whether the profile beside a quality file is
// still the one it was written for.
std::string profileStamp(const std::string& profileBytes);
// Prints a short summary, one line per grid.
void printSummary(FILE* stream, const FitResult& result);

}  // namespace Autofit
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_AUTOFIT_H
