// The fast kernels of the disc sums, the search score and the linearity map
// against the literal reference, bit for bit.
//
// Random placements alone miss the subtle kernel faults (a disc test with <=
// for <, an expanded (r + 1)^2, a distance stepped from the row before), so
// every kernel is also run on a table of crafted discs: centres on whole and
// half pixels, rims passing exactly through pixel centres, discs across
// every edge and corner of the picture, tiny, negative and huge radii.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linearity_map_internal.h"
#include "reference/literal_grid_fitting.h"
#include "score_kernel.h"
#include "support/random_stubs.h"
#include "support/synthetic_plate.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::Image;
using Velmstructs::detail::DiscSums;
using Velmstructs::detail::ScoreRadii;
using Velmstructs::detail::ScoreSums;
using Velmstructs::detail::ScoreTables;

bool sameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string bitsOf(double v) {
  char text[64];
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  std::snprintf(text, sizeof text, "%.17g (0x%016llx)", v, static_cast<unsigned long long>(u));
  return text;
}

#define EXPECT_SAME_BITS(a, b) EXPECT_PRED_FORMAT2(sameBitsFormat, a, b)

::testing::AssertionResult sameBitsFormat(const char* ea, const char* eb, double a, double b) {
  if (sameBits(a, b)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ea << " = " << bitsOf(a) << " but " << eb << " = " << bitsOf(b);
}

// A noisy picture with a few wells, and a map with every kind of entry:
// ordinary values, entries whose e^m overflows or underflows, and NaN.
struct Picture {
  Image image;
  std::vector<double> map;
};

std::unique_ptr<Picture> makePicture(int w, int h, bool extremeEntries) {
  auto p = std::make_unique<Picture>();
  wellgrid_testing::PlateLayout layout;
  layout.width = w;
  layout.height = h;
  layout.rows = 3;
  layout.cols = 4;
  layout.originX = w / 8.0;
  layout.originY = h / 6.0;
  layout.colStepX = w / 4.5;
  layout.rowStepY = h / 3.5;
  layout.spotDiameter = h / 6.0;
  layout.noise = 40;
  wellgrid_testing::drawPlate(layout, p->image);
  std::unique_ptr<double[]> map(wellgrid_reference::literalLinearityMap(p->image));
  p->map.assign(map.get(), map.get() + static_cast<std::size_t>(w) * h);
  if (extremeEntries) {
    unsigned state = 99;
    for (std::size_t i = 0; i < p->map.size(); ++i) {
      state = state * 1664525u + 1013904223u;
      switch (state >> 28) {
        case 0:
          p->map[i] = 800;
          break;  // e^m is infinite: the weight is 0 or -0
        case 1:
          p->map[i] = -800;
          break;  // e^m is 0: the divisor is exactly 1
        case 2:
          p->map[i] = 3.75;
          break;
        default:
          break;
      }
    }
  }
  return p;
}

struct Disc {
  const char* name;
  double cx, cy, r;
};

// Discs on a 40 x 30 picture.
const Disc kCraftedDiscs[] = {
    {"whole-pixel centre", 20, 15, 3.7},
    {"half-pixel centre", 20.5, 15.5, 4},
    {"half-pixel x only", 20.5, 15, 3.5},
    {"half-pixel y only", 20, 15.5, 3.5},
    {"rim through pixel centres (3-4-5)", 20, 15, 4},         // (r + 1)^2 = 25 = 3^2 + 4^2: excluded
    {"rim through pixel centres (5-12-13)", 20, 14, 12},      // 13^2 = 5^2 + 12^2
    {"rim through centres at half pixels", 20.5, 15.5, 2.5},  // (r + 1)^2 = 12.25 = 0.5^2 + 3.5^2
    {"rim just inside a centre", 20, 15, std::nextafter(4.0, 5.0)},
    {"rim just short of a centre", 20, 15, std::nextafter(4.0, 3.0)},
    {"radius one below a whole square", 20, 15, 2},  // (r + 1)^2 = 9 on the axes
    {"off-grid centre", 17.3125, 11.8, 5.6},
    {"tiny radius", 20.25, 15.75, 0.001},
    {"radius a half", 20, 15, 0.5},
    {"radius zero", 20, 15, 0},  // 0 / 0 at the centre
    {"negative radius", 20, 15, -0.5},
    {"radius below -1", 20, 15, -3},
    {"huge radius covers the picture", 20, 15, 400},
    {"left edge", 0, 15, 5},
    {"right edge", 39, 15, 5},
    {"just past the right edge", 40, 15, 5},
    {"bottom edge", 20, 0, 5},
    {"top edge", 20, 29, 5},
    {"just past the top edge", 20, 30, 5},
    {"corner (0, 0)", 0, 0, 6},
    {"corner (w, 0)", 40, 0, 6},
    {"corner (0, h)", 0, 30, 6},
    {"corner (w, h)", 40, 30, 6},
    {"corner at half pixels", -0.5, 29.5, 4.5},
    {"outside left by r + 2", -7.01, 15, 5},
    {"outside left, touching", -6.5, 15, 5},
    {"outside below", 20, -9, 5},
    {"outside above", 20, 40, 5},
    {"outside a corner", -5, -5, 5},
    {"taller than the picture", 20, 15, 20},
    {"wider than the picture", 20, 15, 25.5},
    {"centre far away", 1e9, 15, 3},
    {"centre not a number", std::numeric_limits<double>::quiet_NaN(), 15, 3},
    {"radius not a number", 20, 15, std::numeric_limits<double>::quiet_NaN()},
    {"infinite radius", 20, 15, std::numeric_limits<double>::infinity()},
};

// Non-zero starting sums, so that a kernel that loses what it was given, or
// adds in another order, shows.
const double kStartMoments[6] = {1234.5, 98765.25, 0.1, 17.75, -3.3, 1e6};
const double kStartWeight = 0.3;

void expectSameMoments(const double* expected, double expectedWeight, const double* actual,
                       double actualWeight) {
  static const char* names[6] = {"S0", "Q0", "S1", "Q1", "S2", "Q2"};
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(names[k]);
    EXPECT_SAME_BITS(expected[k], actual[k]);
  }
  EXPECT_SAME_BITS(expectedWeight, actualWeight);
}

TEST(FastDiscSums, CraftedDiscsMatchTheBoxWalkInEveryKernel) {
  for (bool extreme : {false, true}) {
    auto pic = makePicture(40, 30, extreme);
    ScoreTables tables(pic->image, pic->map.data(), 3);
    for (const Disc& d : kCraftedDiscs) {
      SCOPED_TRACE(std::string(d.name) + (extreme ? ", extreme map" : ""));
      double centre[2] = {d.cx, d.cy};
      double expected[6], expectedWeight = kStartWeight;
      std::memcpy(expected, kStartMoments, sizeof expected);
      wellgrid_reference::literalColorDistribution(pic->image, centre, d.r, expected, expectedWeight,
                                                   pic->map.data());

      // The public operation.
      double viaPublic[6], publicWeight = kStartWeight;
      std::memcpy(viaPublic, kStartMoments, sizeof viaPublic);
      pic->image.computeColorDistribution(centre, d.r, viaPublic, publicWeight, pic->map.data());
      expectSameMoments(expected, expectedWeight, viaPublic, publicWeight);

      // The prepared tables of a search, with either kernel.
      for (bool vector : {false, true}) {
        SCOPED_TRACE(vector ? "vector kernel" : "scalar kernel");
        DiscSums sums;
        sums.fromMoments(kStartMoments, kStartWeight);
        Velmstructs::detail::addDiscPreparedWith(tables, d.cx, d.cy, d.r, sums, vector);
        double prepared[6], preparedWeight;
        sums.toMoments(prepared, &preparedWeight);
        expectSameMoments(expected, expectedWeight, prepared, preparedWeight);
      }
    }
  }
}

// The box walk of one column, pixel by pixel, as the literal code decides it.
std::vector<int> literalColumnRows(int x, const Disc& d, int height) {
  const double limit = (d.r + 1) * (d.r + 1);
  const int y0 = wellgrid_reference::literalBoxStart((d.cy - d.r) - 1, height);
  const int y1 = wellgrid_reference::literalBoxEnd((d.r + d.cy) + 2, height);
  std::vector<int> rows;
  for (int y = y0; y < y1; ++y)
    if ((x - d.cx) * (x - d.cx) + (y - d.cy) * (y - d.cy) < limit) rows.push_back(y);
  return rows;
}

TEST(FastDiscSums, ColumnSpansHoldExactlyTheRowsOfTheStrictTest) {
  const int width = 40, height = 30;
  std::vector<Disc> discs(std::begin(kCraftedDiscs), std::end(kCraftedDiscs));
  // Many more radii whose rims graze pixel centres: r + 1 = sqrt(n) for whole n.
  for (int n = 1; n <= 200; ++n)
    discs.push_back({"r + 1 = sqrt(n)", 20, 15, std::sqrt(static_cast<double>(n)) - 1});
  for (int n = 1; n <= 100; ++n)
    discs.push_back({"half-pixel centre, r + 1 = sqrt(n) / 2", 19.5, 14.5, std::sqrt(n) / 2 - 1});
  for (const Disc& d : discs) {
    SCOPED_TRACE(std::string(d.name) + " r=" + bitsOf(d.r));
    const double limit = (d.r + 1) * (d.r + 1);
    const int y0 = wellgrid_reference::literalBoxStart((d.cy - d.r) - 1, height);
    const int y1 = wellgrid_reference::literalBoxEnd((d.r + d.cy) + 2, height);
    const int x0 = wellgrid_reference::literalBoxStart((d.cx - d.r) - 1, width);
    const int x1 = wellgrid_reference::literalBoxEnd((d.r + d.cx) + 2, width);
    for (int x = x0; x < x1; ++x) {
      SCOPED_TRACE(x);
      const std::vector<int> rows = literalColumnRows(x, d, height);
      int first = -1, last = -1;
      const bool any =
          Velmstructs::detail::columnSpan((x - d.cx) * (x - d.cx), d.cy, limit, y0, y1, &first, &last);
      ASSERT_EQ(any, !rows.empty());
      if (!any) continue;
      EXPECT_EQ(first, rows.front());
      EXPECT_EQ(last, rows.back());
      EXPECT_EQ(static_cast<std::size_t>(last - first + 1), rows.size()) << "the rows inside are one run";
    }
  }
}

TEST(FastDiscSums, ScalarAndVectorColumnKernelsAgreeWithTheLiteralPixelSums) {
  // Runs of every length from 1 to 13 (all tail lengths of a block of four),
  // on ordinary and extreme divisors, starting from non-zero sums.
  const double divisorValues[] = {1.5,
                                  2,
                                  std::exp(0.37) + 1,
                                  1,
                                  std::numeric_limits<double>::infinity(),
                                  1e-300,
                                  std::exp(-2.5) + 1,
                                  3.25,
                                  std::exp(1.0) + 1,
                                  7,
                                  1.0000000000000002,
                                  2.5,
                                  9};
  const std::uint32_t colourValues[] = {0x01000000u | 0x00ff00ffu,
                                        0x01000000u,
                                        0x01ffffffu,
                                        0x01123456u,
                                        0x01abcdefu,
                                        0x01010203u,
                                        0x01fefdfcu,
                                        0x01808080u,
                                        0x017f7f7fu,
                                        0x01000001u,
                                        0x01010000u,
                                        0x01ff0000u,
                                        0x0100ff00u};
  const int runMax = 13;
  std::vector<double> divisors(runMax + 4, 1.0);
  std::vector<std::uint32_t> colours(runMax + 4, 0x01000000u);
  for (int i = 0; i < runMax; ++i) {
    divisors[i] = divisorValues[i];
    colours[i] = colourValues[i];
  }
  const struct {
    double dx2, cy, r;
    int y0;
  } columns[] = {
      {0, 6, 6.5, 0}, {2.25, 5.5, 6, -1}, {9, 3.2, 5.1, 1}, {0.5625, 1e3, 0.7, 995}, {16, 6, 0, 2}};
  for (const auto& col : columns) {
    for (int n = 1; n <= runMax; ++n) {
      SCOPED_TRACE(::testing::Message() << "dx2 " << col.dx2 << " cy " << col.cy << " n " << n);
      // The literal per-pixel sums.
      double m[6];
      std::memcpy(m, kStartMoments, sizeof m);
      double weight = kStartWeight;
      for (int i = 0; i < n; ++i) {
        const int y = col.y0 + i;
        const double d2 = col.dx2 + (y - col.cy) * (y - col.cy);
        const double q = std::sqrt(d2) / col.r;
        const double w = (1 - q * q) / divisors[i];
        const double c[3] = {static_cast<double>(colours[i] & 255),
                             static_cast<double>((colours[i] >> 8) & 255),
                             static_cast<double>((colours[i] >> 16) & 255)};
        for (int k = 0; k < 3; ++k) {
          m[2 * k] = w * c[k] + m[2 * k];
          m[2 * k + 1] = (c[k] * c[k]) * w + m[2 * k + 1];
        }
        weight = w + weight;
      }
      for (bool vector : {false, true}) {
        SCOPED_TRACE(vector ? "vector kernel" : "scalar kernel");
        DiscSums sums;
        sums.fromMoments(kStartMoments, kStartWeight);
        if (vector)
          Velmstructs::detail::columnVector(divisors.data(), colours.data(), n, col.dx2, col.cy, col.y0,
                                            col.r, sums);
        else
          Velmstructs::detail::columnScalar(divisors.data(), colours.data(), n, col.dx2, col.cy, col.y0,
                                            col.r, sums);
        double got[6], gotWeight;
        sums.toMoments(got, &gotWeight);
        expectSameMoments(m, weight, got, gotWeight);
      }
    }
  }
}

// Placements of a 3 x 4 grid on a picture, from a fixed generator: most
// inside, some crossing an edge (score 0 from the lattice test).
std::vector<std::vector<double>> randomPlacements(int w, int h, int count, unsigned seed) {
  std::vector<std::vector<double>> out;
  auto next = [&seed] { return wellgrid_testing::lcgUnit(&seed); };
  for (int i = 0; i < count; ++i) {
    const double ox = w * (0.02 + 0.2 * next()), oy = h * (0.02 + 0.2 * next());
    const double len = w * (0.5 + 0.6 * next()), angle = (next() - 0.5) * 0.4;
    const double cx = ox + len * std::cos(angle), cy = oy + len * std::sin(angle);
    const double rx = ox - (cy - oy) * 0.75, ry = oy + (cx - ox) * 0.75;
    out.push_back({ox, oy, cx, cy, rx, ry});
  }
  return out;
}

void expectSameSums(const wellgrid_reference::LiteralScoreSums& expected, const ScoreSums& actual) {
  double gap[6], gapWeight, spot[6], spotWeight;
  actual.gap.toMoments(gap, &gapWeight);
  actual.spot.toMoments(spot, &spotWeight);
  {
    SCOPED_TRACE("gap");
    expectSameMoments(expected.gap, expected.gapWeight, gap, gapWeight);
  }
  {
    SCOPED_TRACE("spot");
    expectSameMoments(expected.spot, expected.spotWeight, spot, spotWeight);
  }
  EXPECT_EQ(expected.leftPicture, actual.leftPicture);
}

// The lattice scored through the prepared tables, expected to give the
// literal score's bits and sums; returns the literal score, and `prepared`
// (and `literal`, when given) get the prepared (and the literal) sums.
double expectPreparedAsLiteral(Velmstructs::Image& image, const double* map, const ScoreTables& tables,
                               const double* corners, int a, int b, const ScoreRadii& radii,
                               ScoreSums* prepared, wellgrid_reference::LiteralScoreSums* literal = nullptr) {
  wellgrid_reference::LiteralScoreSums expectedSums;
  const double expected = wellgrid_reference::literalScore(image, corners, a, b, radii.diagonal, radii.edge,
                                                           radii.spot, map, &expectedSums);
  EXPECT_SAME_BITS(expected, Velmstructs::detail::scorePrepared(tables, corners, a, b, radii, prepared));
  expectSameSums(expectedSums, *prepared);
  if (literal) *literal = expectedSums;
  return expected;
}

TEST(FastScore, RandomPlacementsScoreAndSumExactlyAsTheLiteralScore) {
  const int w = 96, h = 72;
  for (bool extreme : {false, true}) {
    auto pic = makePicture(w, h, extreme);
    for (int threads : {1, 4}) {
      ScoreTables tables(pic->image, pic->map.data(), threads);
      const auto placements = randomPlacements(w, h, 60, extreme ? 5u : 9u);
      int scored = 0, zero = 0;
      for (std::size_t i = 0; i < placements.size(); ++i) {
        SCOPED_TRACE(::testing::Message()
                     << "placement " << i << (extreme ? " extreme map" : "") << " threads " << threads);
        const double* corners = placements[i].data();
        const ScoreRadii radii = {7.2, 3.9, 5.05};
        wellgrid_reference::LiteralScoreSums expectedSums;
        ScoreSums prepared;
        const double expected = expectPreparedAsLiteral(pic->image, pic->map.data(), tables, corners, 4, 3,
                                                        radii, &prepared, &expectedSums);
        ScoreSums direct;
        EXPECT_SAME_BITS(expected, Velmstructs::detail::scoreDirect(pic->image, pic->map.data(), corners, 4,
                                                                    3, radii, &direct));
        expectSameSums(expectedSums, direct);
        std::vector<double> copy(placements[i]);
        EXPECT_SAME_BITS(expected, pic->image.findGrid_evalroutine2(copy.data(), 4, 3, radii.diagonal,
                                                                    radii.edge, radii.spot, pic->map.data()));
        if (expectedSums.leftPicture)
          ++zero;
        else
          ++scored;
      }
      // The placements exercise both outcomes.
      EXPECT_GT(scored, 10);
      EXPECT_GT(zero, 3);
    }
  }
}

TEST(FastScore, LatticePointsOnTheFarEdgesAndTinyGrids) {
  const int w = 60, h = 45;
  auto pic = makePicture(w, h, false);
  ScoreTables tables(pic->image, pic->map.data(), 2);
  const struct {
    const char* name;
    double corners[6];
    int a, b;
  } cases[] = {
      {"lattice reaching x = width exactly", {0, 0, 60, 0, 0, 40}, 2, 2},
      {"lattice reaching y = height exactly", {0, 0, 50, 0, 0, 45}, 3, 2},
      {"lattice just past the width", {0, 0, std::nextafter(60.0, 61.0), 0, 0, 40}, 2, 2},
      {"lattice just below 0", {std::nextafter(0.0, -1.0), 5, 50, 5, 0, 40}, 2, 2},
      {"one well: the gap accumulator stays empty", {10, 10, 40, 10, 10, 40}, 1, 1},
      {"one row", {5, 20, 55, 20, 5, 30}, 5, 1},
      {"rotated", {12, 4, 52, 14, 2, 44}, 4, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScoreRadii radii = {4.4, 2.25, 3.0};
    wellgrid_reference::LiteralScoreSums expectedSums;
    ScoreSums prepared;
    const double expected = expectPreparedAsLiteral(pic->image, pic->map.data(), tables, c.corners, c.a, c.b,
                                                    radii, &prepared, &expectedSums);
    ScoreSums direct;
    EXPECT_SAME_BITS(expected, Velmstructs::detail::scoreDirect(pic->image, pic->map.data(), c.corners, c.a,
                                                                c.b, radii, &direct));
    expectSameSums(expectedSums, direct);
  }
}

// Dense lattices of tiny discs: columns of one to three rows (every block a
// column's last), accumulators switching at every disc, and more blocks than
// the kernel keeps in flight; also on the extreme map.
TEST(FastScore, DenseLatticesOfTinyDiscsSumExactlyAsTheLiteralScore) {
  const int w = 96, h = 72;
  for (bool extreme : {false, true}) {
    auto pic = makePicture(w, h, extreme);
    ScoreTables tables(pic->image, pic->map.data(), 1);
    const struct {
      int a, b;
      ScoreRadii radii;
    } cases[] = {{30, 22, {0.45, 0.2, 0.3}}, {24, 18, {1.3, 0.7, 1.1}}, {45, 35, {0.0, 0.0, 0.0}}};
    for (const auto& c : cases) {
      const double corners[6] = {1.5, 1.25, 94.75, 2.5, 0.75, 70.5};
      SCOPED_TRACE(::testing::Message() << c.a << " x " << c.b << (extreme ? " extreme map" : ""));
      ScoreSums prepared;
      expectPreparedAsLiteral(pic->image, pic->map.data(), tables, corners, c.a, c.b, c.radii, &prepared);
      EXPECT_FALSE(prepared.leftPicture);
    }
  }
}

// The vector score lays the pixels of the walk out four to a block across
// the ends of columns and discs, and cuts a block only where the walk passes
// to the other accumulator. Lattices where that could go wrong: columns of
// one pixel (r < 1), discs whose pixels all fall in one block, discs cut by
// the picture's edges, empty columns inside a disc's box, spot discs much
// smaller or larger than the gap discs (the accumulator switching after
// every count of waiting pixels), and lattice rows of gap discs only, which
// run on from disc to disc; and lattices of large discs only, which are
// weighed column by column; each also on the extreme map.
TEST(FastScore, BlocksPackedAcrossColumnsAndDiscsSumExactlyAsTheLiteralScore) {
  const int w = 61, h = 47;
  struct Case {
    const char* name;
    int a, b;
    double corners[6];
    ScoreRadii radii;  // diagonal, edge, spot
  };
  // Lattices whose last points lie on the far edges: x1 = w a / (a - 1).
  const Case fixed[] = {
      {"columns of one pixel", 9, 7, {2.5, 2.5, 56.5, 2.5, 2.5, 42.5}, {0.3, 0.15, 0.05}},
      {"one block a disc", 12, 9, {1.5, 1.5, 58.5, 1.5, 1.5, 44.5}, {0.45, 0.6, 0.2}},
      {"discs on every edge", 6, 5, {0, 0, w * 6.0 / 5, 0, 0, h * 5.0 / 4}, {1.7, 1.2, 2.4}},
      {"empty columns between rows", 7, 6, {3.5, 3.5, 57.5, 3.5, 3.5, 43.5}, {0.05, 0.1, 0.02}},
      {"small spots, large gaps", 5, 4, {4.25, 3.75, 56.75, 5.25, 3.25, 43.75}, {6.5, 4.1, 0.35}},
      {"large spots, small gaps", 5, 4, {4.25, 3.75, 56.75, 5.25, 3.25, 43.75}, {0.4, 0.25, 7.3}},
      {"rotated, r below 1", 8, 6, {6.2, 2.1, 55.3, 9.4, 2.6, 41.9}, {0.9, 0.7, 0.95}},
      // Every disc with long columns: weighed column by column instead.
      {"long columns only", 3, 3, {0, 0.75, w * 1.5, 1.25, 0, h * 1.5 - 1}, {9.5, 7.25, 8.1}},
      {"long columns on the edges", 2, 2, {0, 0, w * 2.0, 0, 0, h * 2.0}, {12.5, 8.75, 10.2}},
  };
  std::vector<Case> cases(std::begin(fixed), std::end(fixed));
  // And radii drawn from a fixed generator, so that the blocks are cut at
  // every lane.
  unsigned seed = 17;
  for (int k = 0; k < 12; ++k) {
    const double d = 2.2 * wellgrid_testing::lcgUnit(&seed), e = 2.2 * wellgrid_testing::lcgUnit(&seed);
    const double sp = 2.2 * wellgrid_testing::lcgUnit(&seed);
    const double dx = wellgrid_testing::lcgUnit(&seed), dy = wellgrid_testing::lcgUnit(&seed);
    cases.push_back(
        {"drawn radii", 7 + k % 4, 6 + k % 3, {1 + dx, 1 + dy, 59 - dy, 1.5, 1.25, 45 - dx}, {d, e, sp}});
  }
  for (bool extreme : {false, true}) {
    auto pic = makePicture(w, h, extreme);
    ScoreTables tables(pic->image, pic->map.data(), 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(::testing::Message()
                   << c.name << " (case " << i << ")" << (extreme ? ", extreme map" : ""));
      ScoreSums prepared;
      expectPreparedAsLiteral(pic->image, pic->map.data(), tables, c.corners, c.a, c.b, c.radii, &prepared);
      EXPECT_FALSE(prepared.leftPicture);
    }
  }
}

// The vector score walks the lattice row by row with the next row's discs
// set out ahead (and their tables' lines fetched): a walk that leaves the
// picture ends with the row it leaves in, whose discs up to that point are
// still summed, and the row set out after it is never walked. Lattices that
// leave in their first, a middle and their last row, at a row's first, a
// middle and its last point (x = x0 + 7 i + j), with discs laid out across
// columns and with discs weighed column by column.
TEST(FastScore, LatticesLeavingThePictureSumExactlyAsTheLiteralScoreUpToWhereTheyLeave) {
  const int w = 61, h = 47;
  const struct {
    double x0;
    const char* where;
  } shifts[] = {{16, "last row, last point"},       {18.5, "last row, second point"},
                {20, "last row, first point"},      {25, "a middle row, a middle point"},
                {40, "a middle row, second point"}, {58, "first row, last point"},
                {62, "first row, first point"}};
  const ScoreRadii radiiSets[] = {{2.2, 1.4, 1.9}, {9.5, 7.25, 8.1}};
  for (bool extreme : {false, true}) {
    auto pic = makePicture(w, h, extreme);
    ScoreTables tables(pic->image, pic->map.data(), 1);
    for (const ScoreRadii& radii : radiiSets)
      for (const auto& shift : shifts) {
        SCOPED_TRACE(::testing::Message() << "leaving in the " << shift.where << ", edge radius "
                                          << radii.edge << (extreme ? ", extreme map" : ""));
        const double corners[6] = {shift.x0, 3, shift.x0 + 56, 5, shift.x0 + 6, 43};
        ScoreSums prepared;
        expectPreparedAsLiteral(pic->image, pic->map.data(), tables, corners, 4, 3, radii, &prepared);
        EXPECT_TRUE(prepared.leftPicture);
      }
  }
}

// On pictures whose tables the caches do not hold, the score of a lattice
// of small discs fetches the tables' lines of the discs ahead, its cursor
// running from row to row. The fetches must change nothing: lattices of
// small discs over a large picture, one inside it and one leaving it in the
// middle of its last but one row, give the literal sums.
TEST(FastScore, SmallDiscsOnALargePictureSumExactlyAsTheLiteralScore) {
  const int w = 1400, h = 900;
  Picture pic;
  wellgrid_testing::PlateLayout layout;
  layout.width = w;
  layout.height = h;
  layout.rows = 24;
  layout.cols = 36;
  layout.originX = 30;
  layout.originY = 25;
  layout.colStepX = 37.5;
  layout.rowStepY = 36;
  layout.spotDiameter = 20;
  wellgrid_testing::drawPlate(layout, pic.image);
  // Any map will do: the sums read e^m + 1 of each pixel, whatever m is.
  pic.map.resize(static_cast<std::size_t>(w) * h);
  for (std::size_t i = 0; i < pic.map.size(); ++i)
    pic.map[i] = static_cast<double>(i * 7919 % 997) / 200 - 2.5;
  ScoreTables tables(pic.image, pic.map.data(), 2);
  const struct {
    const char* name;
    double corners[6];
  } cases[] = {{"inside", {20, 15, 1370, 40, 5, 880}},
               {"leaving in the middle of a row", {20, 15, 1420, 60, 95, 880}}};
  const ScoreRadii radii = {9.1, 6.3, 7.7};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScoreSums prepared;
    expectPreparedAsLiteral(pic.image, pic.map.data(), tables, c.corners, 36, 24, radii, &prepared);
  }
}

// A score shared between threads gives the bits and the sums of the score
// on one thread, whichever thread weighed which disc: with no helper, and
// with helpers that come and go while scores run one after another. The
// gap and the spot sums are added side by side, so the lattices have spot
// discs smaller, between and larger than the gap discs (one chain running
// out of pixels before the other, disc after disc).
TEST(FastScore, ASharedScoreSumsExactlyAsTheScoreOnOneThread) {
  const int w = 96, h = 72;
  struct Lattice {
    int a, b;
    ScoreRadii radii;  // diagonal, edge, spot
  };
  // The second lattice has more discs than the ring of packed discs.
  const Lattice lattices[] = {
      {4, 3, {7.2, 3.9, 5.05}}, {12, 8, {2.4, 1.3, 1.7}}, {6, 5, {1.1, 1.6, 6.3}}, {5, 7, {3.3, 4.4, 0.8}}};
  for (bool extreme : {false, true}) {
    auto pic = makePicture(w, h, extreme);
    ScoreTables tables(pic->image, pic->map.data(), 1);
    for (const Lattice& lattice : lattices) {
      const int a = lattice.a, b = lattice.b;
      const ScoreRadii radii = lattice.radii;
      Velmstructs::detail::SharedScore shared(tables, a, b, radii);
      ASSERT_EQ(Velmstructs::detail::vectorKernelInUse(), shared.shareable());
      const auto placements = randomPlacements(w, h, 40, extreme ? 15u : 19u);
      for (int helpers : {0, 1, 3}) {
        std::atomic<bool> stop(false);
        std::vector<std::thread> threads;
        for (int t = 0; t < helpers; ++t)
          threads.emplace_back([&] {
            while (!stop.load()) {
              shared.help();
              std::this_thread::yield();
            }
          });
        for (std::size_t i = 0; i < placements.size(); ++i) {
          SCOPED_TRACE(::testing::Message() << "placement " << i << (extreme ? " extreme map" : "")
                                            << " lattice " << a << " x " << b << " helpers " << helpers);
          ScoreSums alone, together;
          const double expected =
              Velmstructs::detail::scorePrepared(tables, placements[i].data(), a, b, radii, &alone);
          EXPECT_SAME_BITS(expected, shared.score(placements[i].data(), &together));
          double a[6], b[6], aw, bw;
          alone.gap.toMoments(a, &aw);
          together.gap.toMoments(b, &bw);
          for (int k = 0; k < 6; ++k) EXPECT_SAME_BITS(a[k], b[k]);
          EXPECT_SAME_BITS(aw, bw);
          alone.spot.toMoments(a, &aw);
          together.spot.toMoments(b, &bw);
          for (int k = 0; k < 6; ++k) EXPECT_SAME_BITS(a[k], b[k]);
          EXPECT_SAME_BITS(aw, bw);
          EXPECT_EQ(alone.leftPicture, together.leftPicture);
        }
        stop = true;
        for (std::thread& t : threads) t.join();
      }
    }
  }
}

// The two chains of a shared score run apart: with spot discs of a pixel
// and gap discs of several, the spot chain gets far ahead of the gap one,
// and a lattice of some fifteen hundred discs goes round the ring of packed
// discs several times. A slot freed for the chain ahead while the chain
// behind still reads it would change the sums.
TEST(FastScore, ASharedScoreKeepsEachDiscUntilBothChainsPassedIt) {
  const int w = 96, h = 72;
  auto pic = makePicture(w, h, false);
  ScoreTables tables(pic->image, pic->map.data(), 1);
  const int a = 24, b = 16;
  const ScoreRadii radii = {2.6, 2.2, 0.7};
  Velmstructs::detail::SharedScore shared(tables, a, b, radii);
  if (!shared.shareable()) GTEST_SKIP() << "no vector kernel on this processor: scores are not shared";
  std::atomic<bool> stop(false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      while (!stop.load()) {
        shared.help();
        std::this_thread::yield();
      }
    });
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(::testing::Message() << "score " << i);
    const double shift = 0.05 * i;
    const double corners[6] = {2 + shift, 2.5, 93 + shift, 2.5 + shift, 2 - shift, 69.5};
    ScoreSums alone, together;
    const double expected = Velmstructs::detail::scorePrepared(tables, corners, a, b, radii, &alone);
    ASSERT_FALSE(alone.leftPicture);
    EXPECT_SAME_BITS(expected, shared.score(corners, &together));
    for (const auto& [one, other] :
         {std::make_pair(&alone.gap, &together.gap), std::make_pair(&alone.spot, &together.spot)})
      for (int k = 0; k < 8; ++k) EXPECT_SAME_BITS(one->v[k], other->v[k]);
  }
  stop = true;
  for (std::thread& t : threads) t.join();
}

TEST(FastScore, ACancelledScoreStopsAndSaysSo) {
  auto pic = makePicture(60, 45, false);
  ScoreTables tables(pic->image, pic->map.data(), 1);
  const double corners[6] = {5, 5, 55, 5, 5, 40};
  const ScoreRadii radii = {4.4, 2.25, 3.0};
  std::atomic<unsigned> generation(7);
  bool completed = true;
  Velmstructs::detail::scorePrepared(tables, corners, 4, 3, radii, nullptr, &generation, 6, &completed);
  EXPECT_FALSE(completed);
  const double full =
      Velmstructs::detail::scorePrepared(tables, corners, 4, 3, radii, nullptr, &generation, 7, &completed);
  EXPECT_TRUE(completed);
  EXPECT_SAME_BITS(full, Velmstructs::detail::scorePrepared(tables, corners, 4, 3, radii));
}

// Pictures for the linearity map: noise, a flat colour (every entry NaN),
// and the smallest shapes.
Image noisePicture(int w, int h, unsigned seed, int levels) {
  Image image;
  auto* p = new unsigned char[static_cast<std::size_t>(w) * h * 3];
  for (std::size_t i = 0; i < static_cast<std::size_t>(w) * h * 3; ++i) {
    seed = seed * 1664525u + 1013904223u;
    p[i] = levels > 1 ? static_cast<unsigned char>((seed >> 24) % levels * (255 / (levels - 1))) : 77;
  }
  image.adopt(w, h, p);
  return image;
}

TEST(FastLinearityMap, MatchesTheLiteralMapOnEveryShapeAndThreadCount) {
  const struct {
    const char* name;
    int w, h, levels;
  } cases[] = {
      {"noise", 67, 41, 256}, {"few levels (equal distances)", 50, 33, 3},
      {"flat", 20, 10, 1},    {"3 x 3", 3, 3, 256},
      {"3 high", 17, 3, 256}, {"3 wide", 3, 19, 256},
      {"2 wide", 2, 9, 256},  {"1 x 1", 1, 1, 256},
      {"tall", 5, 300, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Image image = noisePicture(c.w, c.h, 42, c.levels);
    std::unique_ptr<double[]> expected(wellgrid_reference::literalLinearityMap(image));
    const std::size_t entries = static_cast<std::size_t>(c.w) * c.h;
    for (int threads : {1, 2, 7}) {
      SCOPED_TRACE(threads);
      std::unique_ptr<double[]> fast(Velmstructs::detail::linearityMap(image, threads));
      EXPECT_EQ(0, std::memcmp(expected.get(), fast.get(), entries * sizeof(double)));
    }
    std::unique_ptr<double[]> viaPublic(image.makecolorLinearityMap());
    EXPECT_EQ(0, std::memcmp(expected.get(), viaPublic.get(), entries * sizeof(double)));
  }
}

TEST(FastScoreTables, HoldTheDivisorAndColourOfEveryPixelColumnByColumn) {
  auto pic = makePicture(23, 17, true);
  for (int threads : {1, 3}) {
    ScoreTables tables(pic->image, pic->map.data(), threads);
    for (int x = 0; x < 23; ++x) {
      for (int y = 0; y < 17; ++y) {
        const std::size_t i = static_cast<std::size_t>(x) * 17 + y;
        EXPECT_SAME_BITS(std::exp(pic->map[x + y * 23]) + 1, tables.divisors()[i]);
        double c[3];
        pic->image.getPixel(x, y, c);
        const std::uint32_t packed = tables.colours()[i];
        EXPECT_EQ(c[0], packed & 255);
        EXPECT_EQ(c[1], (packed >> 8) & 255);
        EXPECT_EQ(c[2], (packed >> 16) & 255);
      }
    }
  }
}

// The set-up of a search on any number of threads: the map and the tables
// are the same bytes as on one thread, on sizes that split into uneven bands
// of columns and rows in both (and into more than one tile of map rows).
TEST(FastSetUp, MapAndTablesAreTheSameBytesOnEveryThreadCount) {
  const struct { int w, h; } sizes[] = {{131, 149}, {97, 35}, {33, 260}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.w << " x " << size.h);
    Image image = noisePicture(size.w, size.h, 7, 256);
    const std::size_t entries = static_cast<std::size_t>(size.w) * size.h;
    std::unique_ptr<double[]> literal(wellgrid_reference::literalLinearityMap(image));
    std::unique_ptr<double[]> map1(Velmstructs::detail::linearityMap(image, 1));
    ASSERT_EQ(0, std::memcmp(literal.get(), map1.get(), entries * sizeof(double)));
    ScoreTables tables1(image, map1.get(), 1);
    for (int x = 0; x < size.w; ++x) {
      for (int y = 0; y < size.h; ++y) {
        const std::size_t i = static_cast<std::size_t>(x) * size.h + y;
        const unsigned char* c = image.pixels + (static_cast<std::size_t>(y) * size.w + x) * 3;
        ASSERT_TRUE(
            sameBits(std::exp(map1[x + static_cast<std::size_t>(y) * size.w]) + 1, tables1.divisors()[i]))
            << x << ", " << y;
        ASSERT_EQ(c[0] | c[1] << 8 | c[2] << 16 | 1u << 24, tables1.colours()[i]) << x << ", " << y;
      }
    }
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      std::unique_ptr<double[]> map(Velmstructs::detail::linearityMap(image, threads));
      EXPECT_EQ(0, std::memcmp(map1.get(), map.get(), entries * sizeof(double)));
      ScoreTables tables(image, map.get(), threads);
      EXPECT_EQ(0, std::memcmp(tables1.divisors(), tables.divisors(), entries * sizeof(double)));
      EXPECT_EQ(0, std::memcmp(tables1.colours(), tables.colours(), entries * sizeof(std::uint32_t)));
    }
  }
}

}  // namespace

namespace {

// A real photograph, for the map and a short search on real colours.
bool loadPlate(const char* name, Velmstructs::Image& image) {
  const std::string path = std::string(WELLGRID_PLATES_DIR) + "/" + name;
  return image.readBmp(path.c_str()).isOk();
}

TEST(FastOnARealPhotograph, MapAndShortSearchMatchTheLiteralOnes) {
  Velmstructs::Image image;
  if (!loadPlate("colonies1536_gitter_photo.bmp", image))
    GTEST_SKIP() << "no plate photographs at " << WELLGRID_PLATES_DIR;
  const std::size_t entries = static_cast<std::size_t>(image.width) * image.height;
  std::unique_ptr<double[]> literal(wellgrid_reference::literalLinearityMap(image));
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    std::unique_ptr<double[]> fast(Velmstructs::detail::linearityMap(image, threads));
    EXPECT_EQ(0, std::memcmp(literal.get(), fast.get(), entries * sizeof(double)));
  }
  // The plate's reading: 32 x 48 colonies, the row of index 0 at the bottom
  // of the picture (file row order), corners one pitch beyond the last wells.
  const double W = image.width, H = image.height;
  const double blX = 94.7, blY = H - 1 - 572.0, tlX = 93.8, tlY = H - 1 - 61.4, trX = 867.6,
               trY = H - 1 - 59.9;
  const double brX = trX + blX - tlX, brY = trY + blY - tlY;
  Velmstructs::GridCoord start;
  start.rows = 32;
  start.cols = 48;
  start.spotRatio = 0.77;
  start.originX = blX / W;
  start.originY = blY / H;
  start.colCornerX = (blX + (brX - blX) * 48 / 47) / W;
  start.colCornerY = (blY + (brY - blY) * 48 / 47) / H;
  start.rowCornerX = (blX + (tlX - blX) * 32 / 31) / W;
  start.rowCornerY = (blY + (tlY - blY) * 32 / 31) / H;
  Velmstructs::SearchOptions options;
  options.budget = 12;
  options.trace = nullptr;
  Velmstructs::GridCoord expected = start;
  unsigned seed = 5;
  auto source = wellgrid_testing::lcgSource(&seed);
  Velmstructs::RandomStream literalStream(source);
  const Velmstructs::SearchReport literalReport =
      wellgrid_reference::literalSearch(image, &expected, literal.get(), literalStream, options);
  ASSERT_EQ(literalReport.scoredPasses, 12);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    seed = 5;
    Velmstructs::RandomStream stream(source);
    Velmstructs::GridCoord g = start;
    options.threads = threads;
    const Velmstructs::SearchReport report =
        Velmstructs::searchGrid(image, &g, literal.get(), stream, options);
    EXPECT_EQ(0, std::memcmp(&expected, &g, sizeof g));
    EXPECT_SAME_BITS(literalReport.bestScore, report.bestScore);
    EXPECT_EQ(literalStream.consumed(), stream.consumed());
    EXPECT_EQ(literalReport.acceptedPasses, report.acceptedPasses);
  }
}

}  // namespace
