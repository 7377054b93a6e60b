// autofit_internal.h - the stages of the automatic grid finder, shared by
// its sources, its tests and its evaluation tool. Not a public header.
#ifndef VELMSTRUCTS_AUTOFIT_INTERNAL_H
#define VELMSTRUCTS_AUTOFIT_INTERNAL_H

#include <array>
#include <cstddef>
#include <functional>
#include <vector>

#include "velmstructs/autofit.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {

struct Vec2 {
  double x = 0, y = 0;
};
inline Vec2 operator+(Vec2 a, Vec2 b) {
  return {a.x + b.x, a.y + b.y};
}
inline Vec2 operator-(Vec2 a, Vec2 b) {
  return {a.x - b.x, a.y - b.y};
}
inline Vec2 operator*(double s, Vec2 a) {
  return {s * a.x, s * a.y};
}
inline double dot(Vec2 a, Vec2 b) {
  return a.x * b.x + a.y * b.y;
}
inline double cross(Vec2 a, Vec2 b) {
  return a.x * b.y - a.y * b.x;
}
double length(Vec2 a);

// The picture as three planes of channel values with a summed-area table
// each, so that the mean colour of any axis-aligned box costs four reads.
struct Picture {
  int width = 0, height = 0;
  // A large photograph is reduced by whole blocks of `scale` x `scale`
  // pixels (channel means); fullWidth x fullHeight is its own size.
  int scale = 1, fullWidth = 0, fullHeight = 0;
  std::vector<float> plane[3];
  std::vector<double> table[3];  // (width + 1) * (height + 1)
  // A picture turned in software onto a larger canvas has its corners filled with one
  // flat colour that is none of the photograph's: those pixels show
  // nothing. Where there are any, `shownTable` counts the other pixels
  // (summed-area table as above), `table` sums only theirs, and box means
  // are taken over the pixels shown.
  bool padded = false;
  std::vector<double> shownTable;
  std::vector<unsigned char> shown;  // width * height, 1 where the photograph is seen

  // Mean colour of the box of half-size `half` around the pixel nearest to
  // (x, y), clipped to the picture. False when nothing of it is inside (or
  // shown).
  bool boxMean(double x, double y, int half, double* out) const;
  const float* pixel(int x, int y, int k) const { return &plane[k][static_cast<std::size_t>(y) * width + x]; }
};
void buildPicture(const Image& image, Picture* picture, int scale = 1);
// The block size for a picture of width x height whose finest lattice may
// be `minPitch` pixels: 1 up to 4 megapixels, else down toward 4 megapixels
// while the finest lattice keeps 14 pixels.
int reductionFor(int width, int height, double minPitch);

// The box of a picture outside which every pixel has the flat colour of
// its four corners (within rounding): x0 and row0 in file rows (row 0 at
// the bottom), width x height pixels. False when the corners differ or
// nothing but the fill is shown.
struct ShownBox {
  int x0 = 0, row0 = 0, width = 0, height = 0;
};
bool shownBox(const Image& image, ShownBox* box);
// `crop` gets the shown box, `box` where it lies on the picture, where
// that is at most half the picture's width and half its height; else false
// and `crop` untouched.
bool cropToShown(const Image& image, ShownBox* box, Image* crop);
// A grid fitted on the crop, carried onto the width x height picture.
void gridFromBox(const ShownBox& box, int width, int height, GridCoord* grid);

// The boxes (in ShownBox terms) where a plate may lie in a frame that is
// not a flat canvas: the regions of tiles whose contrast stands well above
// the frame's level, widened by a margin, strongest first, at most `most`
// of them; none where every region's box takes most of the frame (see
// plate_region.cpp). `tight`, where given, gets each region's own box
// without the margin, in the same order.
std::vector<ShownBox> plateRegions(const Image& image, int most, std::vector<ShownBox>* tight = nullptr);
// `crop` gets the box of `image`.
void cropBox(const Image& image, const ShownBox& box, Image* crop);
// Whether the grid `g`, fitted on the crop `box` of a width x height
// picture, keeps its outline at least `wells` pitches inside every edge of
// the box that is not also an edge of the picture.
bool clearOfCutEdges(const GridCoord& g, const ShownBox& box, int width, int height, double wells);

// Runs body(i) for i = 0 .. count - 1 on the worker threads (their number
// from threadCount() for the running fit's request), each index exactly
// once; bodies must not share writable state.
void parallelFor(int count, const std::function<void(int)>& body);
int workerThreads();
// Sets the thread count asked for on this thread for its lifetime.
class ThreadRequest {
 public:
  explicit ThreadRequest(int threads);
  ~ThreadRequest();
  ThreadRequest(const ThreadRequest&) = delete;
  ThreadRequest& operator=(const ThreadRequest&) = delete;

 private:
  int saved_;
};

// --- Fourier transform ------------------------------------------------------
// In-place complex transform of n = 2^k points (inverse without scaling).
void fft(double* re, double* im, int n, bool inverse);
// In-place 2-D transform of an n x n array, rows then columns.
void fft2d(std::vector<double>& re, std::vector<double>& im, int n, bool inverse);
// sin and cos of 2 pi k / n from a fixed polynomial, the same on every machine.
void turnSinCos(long long k, long long n, double* s, double* c);

// --- periodicity -----------------------------------------------------------
struct LatticeLimits {
  double minPitch = 5, maxPitch = 100;  // in full-resolution pixels
  bool hasPrior = false;
  Vec2 priorAxis;              // a rough lattice vector
  double maxAngleCos = 0.975;  // how far the axes may turn from it (about 12.8 degrees)
};
struct Lattice {
  bool found = false;
  Vec2 a1, a2;          // the two shortest lattice vectors, full-resolution pixels; a1 nearer to +x
  double strength = 0;  // least normalised autocorrelation peak of a1, a2, a1 + a2, a1 - a2
};
Lattice findLattice(const Picture& picture, const LatticeLimits& limits);
// Up to `count` candidate lattices: the one findLattice() returns first, then
// the other peaks of the lattice score, strongest first, each a lattice of
// its own; none along JPEG's 8- and 16-pixel block lattice.
std::vector<Lattice> findLattices(const Picture& picture, const LatticeLimits& limits, int count);
// The lattice of a1 + a2 and a2 - a1 (sqrt 2 coarser, turned 45 degrees),
// a1 kept nearer to +x and the turn of (a1, a2) kept; and the lattice of
// twice both steps.
// Up to `count` candidate lattices of the part of the picture within the
// box (x0, y0) .. (x1, y1) (pixels of `picture`), as findLattices finds
// them there; none where the box is too small for three of the longest
// steps or is the whole picture.
std::vector<Lattice> latticesWithin(const Picture& picture, const LatticeLimits& limits, double x0, double y0,
                                    double x1, double y1, int count);
Lattice coarserLattice(const Lattice& lattice);
Lattice doubledLattice(const Lattice& lattice);

// --- evidence and placement -------------------------------------------------
// Spot evidence sampled at quarter-pitch steps of the lattice over the picture.
struct Evidence {
  Vec2 a1, a2;
  int iu0 = 0, iv0 = 0, nu = 0, nv = 0;  // sub-node (iu, iv) at (iu / 4) a1 + (iv / 4) a2
  std::vector<double> value;             // normalised evidence, clamp(e / scale, -1, 1)
  std::vector<double> raw;               // e itself, in squared channel units (0 where not valid)
  std::vector<unsigned char> valid;      // node centre inside the picture
  std::vector<double> offPlate;          // 0 on the plate .. 1 clearly off it
  double plateColour[3] = {0, 0, 0};     // median colour of the gaps around clear spots
  double plateReach = 0;                 // gaps farther than this from it begin to count as off the plate
  double scale = 0;
  // The scale this lattice's own evidence gave (`scale` may since have
  // been set to one shared by several lattices, to compare them). The
  // verdict judges wells against gaps and one placement against another on
  // the grid's own lattice, in units of its own clear spots.
  double ownScale = 0;
  bool symmetric = false;  // the circular-symmetry kind of evidence, else the spot-gap contrast
  // The rim kind of evidence (computeRimEvidence): the ring score at the
  // plate's rim radius (lattice steps) less the picture's typical ring.
  // With `rimOneSign`, rings count only the colour step that keeps its sign
  // all round.
  bool rim = false, rimOneSign = false;
  double rimRadius = 0, rimBackground = 0;
  double at(int iu, int iv) const;  // -2 outside
  double offPlateAt(int iu, int iv) const;
  bool isValid(int iu, int iv) const;
};
// Sets the sub-node range of `evidence` to cover the picture for the
// lattice (a1, a2) and returns the count of sub-nodes; 0 when a1 and a2
// are parallel.
std::size_t coverPicture(const Picture& picture, Vec2 a1, Vec2 a2, Evidence* evidence);
// `symmetric` chooses evidence by the wells' circular symmetry, for plates
// whose wells and gaps have the same colour (clear wells seen by their rims).
bool computeEvidence(const Picture& picture, Vec2 a1, Vec2 a2, Evidence* evidence, bool symmetric = false);

struct Window {
  int phaseU = 0, phaseV = 0;  // quarter-pitch phase, 0..3
  int i0 = 0, j0 = 0;          // first node in whole lattice steps
  bool colsAlongA1 = true;
  int na = 0, nb = 0;  // wells along a1 and along a2
  double score = 0;
  double centreX = 0, centreY = 0;  // pixels
  double u0() const { return i0 + phaseU / 4.0; }
  double v0() const { return j0 + phaseV / 4.0; }
};
// Windows of the format, best first. `prior` (when not null) keeps only the
// windows whose centre lies within `priorRadius` pixels of (prior[0],
// prior[1]) and whose columns run along a1 exactly when `priorColsAlongA1`.
// `keepAll` keeps windows that explain nothing too (for a hinted placement,
// which the hint rather than the evidence settles).
std::vector<Window> rankWindows(const Evidence& evidence, const PlateFormat& format, int width, int height,
                                const double* prior, double priorRadius, bool priorColsAlongA1,
                                bool keepAll = false);
// The evidence with each point's value lowered by the largest of the eight
// points half a step around it: wells keep theirs, lines and edges, whose
// evidence goes on along them, lose it.
Evidence isolatedEvidence(const Evidence& ev);
// The clear spots the windows' wells hold: their evidence summed where positive.
double spotsIn(const Evidence& ev, const std::vector<Window>& windows);
// Whether two windows come closer than most of a pitch.
bool overlaps(const Window& a, const Window& b);
// Chooses `count` windows from one list that do not overlap and together
// score best.
std::vector<Window> chooseWindows(const std::vector<Window>& ranked, int count);
// Chooses one window from each list, none overlapping another, together
// scoring best. Empty when no such choice exists.
std::vector<Window> chooseEach(const std::vector<std::vector<Window>>& lists);
// Evidence lead of `chosen` over the best alternative placement near it
// that does not overlap any of `others`.
double placementMargin(const std::vector<Window>& ranked, const Window& chosen, double pitch,
                       const std::vector<Window>& others);
struct GridGeometry;
// The refined grid against itself shifted by one well in each of the eight
// directions d = 3 (rowShift + 1) + (colShift + 1) (d = 4 is the grid
// itself): the evidence lead in wells, whether the shift reaches positions
// the picture does not show (they count as nothing: the plate may go on
// there), and which of `others` (the other grids) it runs onto (their
// positions count with their own evidence).
struct ShiftCheck {
  double margin[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  bool unknown[9] = {false, false, false, false, false, false, false, false, false};
  std::vector<int> touches[9];
  bool ownOff = false;  // wells of the grid itself lie off the picture
};
ShiftCheck shiftCheck(const Picture& picture, const Evidence& evidence, const GridGeometry& grid,
                      const std::vector<GridGeometry>& others);
// The evidence a grid gives up moved by whole wells, du columns and dv
// rows with |du|, |dv| <= reach, as the shift check weighs it (positions
// the picture does not show count as nothing), and whether the move
// reaches such positions.
struct ShiftTable {
  int reach = 0;
  std::vector<double> margin;  // index (dv + reach) (2 reach + 1) + (du + reach)
  std::vector<unsigned char> unknown;
  double at(int du, int dv) const { return margin[index(du, dv)]; }
  bool unknownAt(int du, int dv) const { return unknown[index(du, dv)] != 0; }
  std::size_t index(int du, int dv) const {
    return static_cast<std::size_t>(dv + reach) * (2 * reach + 1) + static_cast<std::size_t>(du + reach);
  }
};
ShiftTable shiftTable(const Picture& picture, const Evidence& evidence, const GridGeometry& grid, int reach);
// The centre of circular symmetry nearest to `guess` on the lattice (a, b):
// where the symmetric evidence peaks within `reach` lattice steps of it.
Vec2 symmetricCentre(const Picture& picture, Vec2 guess, Vec2 a, Vec2 b, double reach);
// Moves the grid (its centre and the spread of its columns and rows, a
// fraction of a pitch) to where its wells' summed evidence is greatest.
void centreOnWells(const Picture& picture, const Evidence& evidence, GridGeometry* grid);
// Mean evidence per well of a refined grid minus that of the grid moved
// half a step (onto the gaps) in the best of eight directions.
double phaseMargin(const Picture& picture, const Evidence& evidence, const GridGeometry& grid);
// Share of the picture's clear spots that lie inside the windows.
// With `reach` >= 0 only the spots within `reach` lattice steps of a
// window count (a refinement answers for the grids it was given, not for
// the rest of the picture).
double explainedShare(const Evidence& evidence, const std::vector<Window>& windows, double reach = -1);

// --- well rims (rims.cpp) ----------------------------------------------------
// The ring score at p: the mean of the weaker half of the colour edges
// across the ring of `radius` lattice steps around p on the lattice (a, b),
// at 32 angles (with `oneSign`, each edge taken along the ring's mean
// colour step, so that an edge of the other sign counts against it).
// False when a quarter of the ring lies off the picture.
bool ringScore(const Picture& picture, Vec2 p, Vec2 a, Vec2 b, double radius, double* score,
               bool oneSign = false);
// Rim evidence on the quarter-pitch sub-nodes of the lattice, at the rim
// radius whose rings stand out most; the placement uses it as any other.
bool computeRimEvidence(const Picture& picture, Vec2 a1, Vec2 a2, Evidence* evidence, bool oneSign = false);
// The evidence's raw value at p (see Evidence::rim).
bool sampleRim(const Picture& picture, const Evidence& evidence, Vec2 p, Vec2 a, Vec2 b, double* raw);
// The centre within `reach` lattice steps of `guess` whose ring of
// `radius` scores best, and that score (-1 where no ring is shown).
Vec2 rimCentre(const Picture& picture, Vec2 guess, Vec2 a, Vec2 b, double radius, double reach,
               double* score);
// Robust affine refinement on the wells' rim centres (the rim radius
// measured on the wells themselves); fills the well part of `quality` as
// refineGeometry does. With `seen`, also whether each well's rim (index
// r * cols + c) was seen most of its way round inside the picture.
void refineOnRims(const Picture& picture, const Evidence& evidence, GridGeometry* grid, GridQuality* quality,
                  std::vector<unsigned char>* seen = nullptr);
// The lead of the rings round the wells of a grid placed on its rims over
// those round the best of the grids moved half a step, as a share of the
// wells' own (1: no ring between the wells, 0 or less: as strong there).
double rimPhaseLead(const Picture& picture, const GridGeometry& grid);
// Whether the plate's rims stand clearly around the points of the grid
// moved half a step (onto the plastic between its wells) rather than
// around its wells, or round every other of its wells only (the grid
// stands on the lattice of wells and gaps together).
bool rimsBetweenWells(const Picture& picture, const GridGeometry& grid);

// The wells' rims over a grid and on the lines just beyond its four sides
// (ring_extent.cpp), at the radius where the grid's rings are strongest
// together; each ring centred within 0.15 step of its point. Ring scores
// are relative to `typical`, the median ring of the grid's wells.
struct RingExtent {
  bool shown = false;           // half the wells' rings or more lie inside the picture
  double radius = 0;            // lattice steps
  double typical = 0;           // median ring of the wells
  double between = 0;           // median ring at the points between four wells, / typical
  double ringed = 0;            // share of the wells ringed (above halfway from `between` to `typical`)
  double onGrid = 0;            // share of the ringed wells whose ring is centred within 0.1 pitch
  double weakestLine = 0;       // mean ring of the weakest row or column of wells, / typical
  double strongestBeyond = 0;   // mean ring of the strongest line just beyond a side, / typical
  bool allBeyondShown = false;  // every line beyond shows half its rings or more
  // The least lead, over the four moves by one well, of the grid's edge
  // line given up over the line beyond taken on, / typical.
  double shiftLead = 0;
  // The side (0: column -1, 1: column cols, 2: row -1, 3: row rows) whose
  // line beyond is ringed more than the edge line the grid would give up
  // for it, the most; -1 where none is.
  int toward = -1;
  // How far the affine grid through the ringed wells' centres lies from
  // the grid at its farthest corner, in pitches.
  double rimGridOff = 1e300;
};
RingExtent ringExtent(const Picture& picture, const GridGeometry& grid, bool oneSign = false);
// Whether the rings settle the grid's placement on the plate: rings at its
// wells and none on the lines just beyond it (see ring_extent.cpp).
bool ringsSettle(const RingExtent& extent);
// Whether the rings stand on the grid's wells (the first part of the
// above): twice as strong at the wells as between them, every line
// ringed above the plastic, and the rims' own grid within a tenth of a
// pitch of the grid.
bool ringsOnWells(const RingExtent& extent);
// Whether the plate's rims stand apart from the grid's wells: most wells
// are ringed, but most of those rings are centred farther than a tenth of
// a pitch from their wells (a grid on a lattice other than the plate's,
// drifting across the wells).
bool rimsStandOffWells(const RingExtent& extent);
// Distrusts every trusted grid of `result` whose plate's rims stand apart
// from its wells (see rimsStandOffWells).
void distrustGridsOffRims(const Picture& picture, FitResult* result);

// --- wells as whole circles (circle_wells.cpp) ---------------------------------
// The most wells a plate may have for its wells to be sought as whole
// circles: plates of few large wells, whose rims a photograph shows.
constexpr int kWholeRimWells = 24;
// The grid of the format whose every well holds a circle seen all round
// at one radius, found without a lattice (reduced pixels); false where no
// radius gives one.
bool wellsOnWholeRims(const Picture& picture, const PlateFormat& format, GridGeometry* grid);

// --- refinement ---------------------------------------------------------------
// Weighted least squares of value = p0 + p1 c + p2 r over the entries of
// positive weight; false when singular.
bool solveAffine(const std::vector<double>& w, const std::vector<double>& c, const std::vector<double>& r,
                 const std::vector<double>& value, double* p);
struct GridGeometry {
  Vec2 origin, colStep, rowStep;  // well (c, r) at origin + c colStep + r rowStep, pixels
  int rows = 0, cols = 0;
  double spotRatio = 0.5;
};
// Places the wells of a window in the output convention (A1 top left as seen).
// With `reference`, the steps point the way the reference's steps point
// instead (a rough profile keeps its own orientation and labels).
GridGeometry windowGeometry(const Evidence& evidence, const Window& window, const PlateFormat& format,
                            const GridGeometry* reference = nullptr);
// Robust refinement of origin, steps and spot ratio; fills the well part of
// `quality` (presence, offsets, residual, presentFraction).
// With `symmetric`, a well's centre is its centre of circular symmetry
// rather than the centroid of what differs from its gaps.
void refineGeometry(const Picture& picture, GridGeometry* grid, GridQuality* quality, bool symmetric = false);

// Share of a grid's wells whose place its weighted centres (spots' or
// rims') pin no closer than 0.1 pitch: twice the uncertainty of the affine
// fit through them at that well, from their scatter about it, taken as no
// less than `floor` pitches per coordinate (what one centre may be off by
// in a way the scatter of a few does not show).
double looseShare(const GridGeometry& grid, const std::vector<double>& weight,
                  const std::vector<double>& cols, const std::vector<double>& rows,
                  const std::vector<Vec2>& centre, double floor);

// Share of a grid's wells that may lie farther than 0.1 pitch from it by
// the homography of the well index fitted to the weighted centres (a flat
// plate seen at a slant), robustly: its distance from the grid there plus
// twice its own uncertainty, the scatter taken as no less than `floor`
// pitches per coordinate. 0 where too few centres carry it.
double slantShare(const GridGeometry& grid, const std::vector<double>& weight,
                  const std::vector<double>& cols, const std::vector<double>& rows,
                  const std::vector<Vec2>& centre, double floor);
// A grid trusted must be one the picture shows right, not merely one it
// cannot show wrong: where more than 3 % of its wells may lie farther than
// 0.1 pitch from the plate's own place for them (slantShare), a grid
// trusted so far is not. Applied once the fit is chosen, beside
// distrustLooseGrids, so that it never changes which grid is returned.
void distrustSlantedGrids(FitResult* result);

// How unlike its inward neighbours each outer line of a grid looks, and
// the line past the opposite edge, in units of the scatter of the grid's
// own wells from theirs (-1 where not measured): [0] the left column and
// the one past the right, [1] the right column and the one before the
// left, [2] the top row and the one past the bottom, [3] the bottom row
// and the one before the top (see edge_lines.cpp). A point is compared only
// where the wells it is compared with show spots by `presence` (the
// grid's, record indices; empty: every well).
struct LineLooks {
  double scale = -1;
  double edge[4] = {-1, -1, -1, -1};
  double beyond[4] = {-1, -1, -1, -1};
};
LineLooks lineLooks(const Picture& pic, const GridGeometry& grid, const std::vector<double>& presence);
// Whether an outer line looks unlike the wells while the line past the
// opposite edge looks like them: the grid is one line off.
bool lineOff(const LineLooks& looks);
// Marks a trusted grid that is one line off untrusted.
void distrustGridsALineOff(const Picture& pic, FitResult* result);
// Solves the n x n system m x = b (m row-major) by elimination with
// partial pivoting; false when singular.
bool solveSmall(int n, std::vector<double> m, std::vector<double> b, double* x);

// A hint or a start settles where a plate lies, not its steps, and a
// plate whose wells show in all rows and columns needs neither: where the
// wells found pin the steps too loosely for the wells far from them (a
// plate cut by the picture's edge, rows left empty), the grid cannot be
// promised within 0.1 pitch there, and a grid trusted so far is not.
// Applied once the fit is chosen, as the last word on each grid.
void distrustLooseGrids(FitResult* result);

// How far the end wells of a grid would move (in pitches) were its steps
// those the picture repeats on over the grid: the picture shifted by half
// the wells along each step matches itself best at the plate's own step,
// which a blur the same in every direction does not move, while the
// spots' centroids may. 0 where the picture shows no clear repeat.
double stepRepeatOffset(const Picture& picture, const GridGeometry& grid);

// A trusted grid whose end wells lie more than 0.07 pitch from where the
// picture's own repeat puts them is not trusted: its centroids moved
// together (a picture out of focus) and the spots' scatter cannot show it.
void distrustStepsOffRepeat(const Picture& picture, FitResult* result);

GridCoord toRecord(const GridGeometry& grid, int width, int height);
GridGeometry fromRecord(const GridCoord& record, int width, int height);
// Between the full picture's pixels and those of a picture reduced by
// blocks of `scale`: block b covers full pixels b * scale .. b * scale +
// scale - 1, so its centre is at full position (b + 0.5) * scale - 0.5.
GridGeometry toFullPixels(const GridGeometry& grid, int scale);
GridGeometry toReducedPixels(const GridGeometry& grid, int scale);

// Relabels the grid's wells (flipping the column order, the row order or
// both, which keeps every well centre) so that A1 lies in `corner` as
// seen; `height` is the picture's, for "up as seen". Nothing for kUnknown.
void orient(GridGeometry* grid, Corner corner);
// The corner in which A1 of the grid lies as seen.
Corner cornerOfA1(const GridGeometry& grid);

// For refined grids found on one lattice, which of them are staggered by
// half a well or more against a neighbour, or belong to a pair of
// neighbours whose gap differs by half a well or more from another pair's
// in the same direction (GridQuality::misaligned).
std::vector<bool> misalignedGrids(const std::vector<GridGeometry>& grids);

// The grid shifted by one well, d = 3 (rowShift + 1) + (colShift + 1) as
// in ShiftCheck (d = 4 leaves it).
GridGeometry shiftedGrid(const GridGeometry& grid, int d);
// For grids found on one lattice with their shift checks (`possible`: the
// shifts not struck out for running onto a grid that cannot follow), the
// shift of each (d as above) that together line the grids up (see
// misalignedGrids) giving up least evidence; empty where none does.
std::vector<int> lineUpBlocks(const std::vector<GridGeometry>& grids, const std::vector<ShiftCheck>& checks,
                              const std::vector<std::array<bool, 9>>& possible);
// For grids that line up: each grid's least evidence lead over the sets of
// shifts that move it and keep the grids lined up (1e300 where none does),
// and whether one of its shifts there reaches positions the picture does
// not show.
void alignedLeads(const std::vector<GridGeometry>& grids, const std::vector<ShiftCheck>& checks,
                  const std::vector<std::array<bool, 9>>& possible, std::vector<double>* lead,
                  std::vector<unsigned char>* unknown);

// Blocks of one array printed by one arrayer move together: a placement of
// the blocks is another only as a whole, each block moved by whole wells
// so that the blocks still line up (misalignedGrids) and none runs onto
// another. Over every such set of moves up to the tables' reach (less
// where the blocks share few rows and columns and the sets are many):
struct ArrayMoves {
  // The set that gives up least evidence (all zero where none gains),
  // and what it gives up (negative: what it gains).
  std::vector<int> cols, rows;
  double cost = 0;
  // Per grid, the least evidence given up by a set that moves it (1e300
  // where none does): the lead of the blocks' placement as it bears on
  // that grid.
  std::vector<double> lead;
  // Per grid, whether a set that moves it by one well reaches positions
  // the picture does not show while the positions it does show give up
  // less than one well's evidence: the array may go on past the edge.
  std::vector<unsigned char> unknown;
};
ArrayMoves arrayMoves(const std::vector<GridGeometry>& grids, const std::vector<ShiftTable>& tables);
// Whether two grids come closer than most of a pitch (on the first's lattice).
bool gridsOverlap(const GridGeometry& a, const GridGeometry& b);

// The grid's points where a spot is present (`presence` per well, index
// r * cols + c, above 0.5) as a checkerboard, each ringed by a circle on
// the lattice through the grid's diagonals (colStep + rowStep, colStep -
// rowStep): 1 - (mean ring score of the weaker half) / (that of the
// stronger), at the radius where the stronger half's rings stand out most;
// 0 where either half shows fewer than an eighth of the points. A plate's
// wells are alike, so on its own lattice both halves ring alike (a pattern
// pinned on half the positions leaves the other half absent); on the
// lattice of wells and the plastic between four of them together (sqrt 2
// finer, turned 45 degrees), every other point is a well whose rim a ring
// of that lattice follows, the others plastic crossed by four rims.
double ringAlternation(const Picture& picture, const GridGeometry& grid, const std::vector<double>& presence);

// Settles `trusted` and `verdict` from the measures.
void judge(GridQuality* quality);

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_AUTOFIT_INTERNAL_H
