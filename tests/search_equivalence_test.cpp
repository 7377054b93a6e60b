// The grid search, with the fast score and with candidates scored ahead on
// several threads, against the literal one-candidate-at-a-time search: the
// same progress lines, the same record bytes, the same report, and the same
// numbers consumed from the stream, whatever the thread count.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "grid_search_internal.h"
#include "reference/literal_grid_fitting.h"
#include "support/random_stubs.h"
#include "support/synthetic_plate.h"
#include "velmstructs/velmstructs.h"

namespace {

using Velmstructs::GridCoord;
using Velmstructs::RandomStream;
using Velmstructs::SearchOptions;
using Velmstructs::SearchReport;

struct Plate {
  wellgrid_testing::PlateLayout layout;
  Velmstructs::Image image;
  std::unique_ptr<double[]> map;
};

// A small plate: rows x cols wells of the given pitch on a picture that
// leaves a margin of `margin` pitches around the well centres.
std::unique_ptr<Plate> makePlate(int rows, int cols, double pitch, double noise, double margin = 1.5) {
  auto p = std::make_unique<Plate>();
  p->layout.rows = rows;
  p->layout.cols = cols;
  p->layout.width = static_cast<int>(pitch * (cols - 1 + 2 * margin));
  p->layout.height = static_cast<int>(pitch * (rows - 1 + 2 * margin));
  p->layout.originX = pitch * margin;
  p->layout.originY = pitch * margin;
  p->layout.colStepX = pitch;
  p->layout.colStepY = pitch * 0.01;
  p->layout.rowStepX = -pitch * 0.01;
  p->layout.rowStepY = pitch;
  p->layout.spotDiameter = pitch * 0.55;
  p->layout.noise = noise;
  wellgrid_testing::drawPlate(p->layout, p->image);
  p->map.reset(p->image.makecolorLinearityMap());
  return p;
}

GridCoord startRecord(const Plate& p, double dxPixels, double dyPixels, double spotRatio = 0.55) {
  GridCoord g = wellgrid_testing::truthRecord(p.layout);
  g.originX += dxPixels / p.layout.width;
  g.originY += dyPixels / p.layout.height;
  g.colCornerX += dxPixels / p.layout.width;
  g.colCornerY += dyPixels / p.layout.height;
  g.spotRatio = spotRatio;
  return g;
}

// A fixed linear congruential source, so that a failure names its seed.
using wellgrid_testing::lcgSource;

struct SearchRun {
  std::string trace;
  GridCoord record;
  SearchReport report;
  long long consumed;
  std::vector<int> after;  // the next numbers the stream yields after the search
  std::vector<std::pair<int, int>> progress;
};

void recordProgress(void* context, int pass, int budget) {
  static_cast<std::vector<std::pair<int, int>>*>(context)->emplace_back(pass, budget);
}

std::string readAll(FILE* f) {
  std::string text(static_cast<std::size_t>(std::ftell(f)), '\0');
  std::rewind(f);
  if (!text.empty()) {
    EXPECT_EQ(std::fread(&text[0], 1, text.size(), f), text.size());
  }
  return text;
}

// Runs the given grids one after another on one stream, as the driver does;
// threads 0 means the literal search. With `record`, the fast search also
// accounts its scoring there.
std::vector<SearchRun> search(Plate& p, std::vector<GridCoord> grids, const std::function<int()>& source,
                              SearchOptions options, int threads,
                              Velmstructs::detail::LookAheadRecord* record = nullptr) {
  RandomStream random(source);
  std::vector<SearchRun> runs;
  for (GridCoord& g : grids) {
    SearchRun run;
    FILE* trace = std::tmpfile();
    options.trace = trace;
    options.threads = threads;
    options.progress = recordProgress;
    options.progressContext = &run.progress;
    run.report =
        threads == 0 ? wellgrid_reference::literalSearch(p.image, &g, p.map.get(), random, options)
        : record ? Velmstructs::detail::searchGridRecorded(p.image, &g, p.map.get(), random, options, record)
                 : Velmstructs::searchGrid(p.image, &g, p.map.get(), random, options);
    run.trace = readAll(trace);
    std::fclose(trace);
    run.record = g;
    run.consumed = random.consumed();
    runs.push_back(std::move(run));
  }
  for (int i = 0; i < 8; ++i) runs.back().after.push_back(random.next());
  return runs;
}

void expectSameRuns(const std::vector<SearchRun>& expected, const std::vector<SearchRun>& actual) {
  ASSERT_EQ(expected.size(), actual.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "grid " << i);
    const SearchRun& e = expected[i];
    const SearchRun& a = actual[i];
    EXPECT_EQ(e.trace, a.trace);
    EXPECT_EQ(0, std::memcmp(&e.record, &a.record, sizeof e.record));
    EXPECT_EQ(e.report.outcome, a.report.outcome);
    EXPECT_EQ(0, std::memcmp(&e.report.bestScore, &a.report.bestScore, sizeof(double)));
    EXPECT_EQ(e.report.scoredPasses, a.report.scoredPasses);
    EXPECT_EQ(e.report.acceptedPasses, a.report.acceptedPasses);
    EXPECT_EQ(e.consumed, a.consumed);
    EXPECT_EQ(e.after, a.after);
    EXPECT_EQ(e.progress, a.progress);
  }
}

struct Case {
  const char* name;
  int rows, cols;
  double pitch, noise;
  double dx, dy, spotRatio;
  unsigned seed;
  int budget;
  long maxRejectedRun;
  enum Source { kLcg, kZeros, kLucky } source;
};

// Every third number of a lucky source is small: lucky acceptances and
// refusals are frequent, so the best placement often changes without being
// accepted, and the restarts to it that follow fall inside the look-ahead.
std::function<int()> luckySource(unsigned seed) {
  auto base = lcgSource(seed);
  int n = 0;
  return [base, n]() mutable {
    const int r = base();
    return ++n % 3 == 0 ? r % 20000000 : r;
  };
}

// Reduced budgets keep the literal searches short; two cases run the whole
// budget of 3000 passes with their restarts and their last 250 passes.
const Case kCases[] = {
    {"offset start, whole budget", 3, 4, 14, 12, 2.5, -1.5, 0.55, 7, 3000, 1000000, Case::kLcg},
    {"another stream", 3, 4, 14, 12, -2, 2, 0.6, 12345, 400, 1000000, Case::kLcg},
    {"clean plate: a floor above 2000 shortens the budget", 3, 3, 12, 0, 1, 1, 0.55, 3, 3000, 1000000,
     Case::kLcg},
    {"start near the edge: many rejected passes and early restarts", 3, 4, 12, 10, -16, -15, 0.5, 21, 500,
     1000000, Case::kLcg},
    {"lucky refusals of better candidates, restarts to the best", 3, 4, 14, 12, 2, 2, 0.55, 8, 2200, 1000000,
     Case::kLucky},
    {"a source of zeros: shifts only", 3, 4, 14, 8, -14, 0, 0.55, 0, 300, 1000, Case::kZeros},
    {"rejections end the search", 3, 4, 14, 8, -30, -30, 0.55, 5, 300, 40, Case::kLcg},
    {"one row", 1, 5, 14, 10, 1.5, 1, 0.55, 17, 300, 1000000, Case::kLcg},
};

// Every case searched on each of `threadCounts` gives the runs of the
// one-thread search.
void expectLiteralRunsOn(std::initializer_list<int> threadCounts) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.name << " (seed " << c.seed << ")");
    auto plate = makePlate(c.rows, c.cols, c.pitch, c.noise);
    SearchOptions options;
    options.budget = c.budget;
    options.maxRejectedRun = c.maxRejectedRun;
    const std::vector<GridCoord> grids = {startRecord(*plate, c.dx, c.dy, c.spotRatio)};
    auto source = c.source == Case::kZeros   ? std::function<int()>([] { return 0; })
                  : c.source == Case::kLucky ? luckySource(c.seed)
                                             : lcgSource(c.seed);
    const std::vector<SearchRun> expected = search(*plate, grids, source, options, 0);
    for (int threads : threadCounts) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      expectSameRuns(expected, search(*plate, grids, source, options, threads));
    }
  }
}

TEST(SearchEquivalence, EveryThreadCountReproducesTheLiteralSearch) {
  expectLiteralRunsOn({1, 2, 5});
}

// The head score is shared between idle workers unless asked not to: the
// search without it is the literal one too (the tests above run with it).
TEST(SearchEquivalence, WithoutASharedHeadScoreTheSearchIsStillTheLiteralOne) {
  ::setenv("WELLGRID_SHARED_SCORE", "0", 1);
  expectLiteralRunsOn({2, 5});
  ::unsetenv("WELLGRID_SHARED_SCORE");
}

// Accounting for the scores computed ahead changes nothing, and what it
// counts holds together: the look-ahead ran, and dropped no more scores than
// it started.
TEST(SearchEquivalence, TheLookAheadAccountsItsScoresWithoutChangingTheSearch) {
  const Case& c = kCases[4];  // lucky refusals: the queue is dropped often
  auto plate = makePlate(c.rows, c.cols, c.pitch, c.noise);
  SearchOptions options;
  options.budget = 600;
  const std::vector<GridCoord> grids = {startRecord(*plate, c.dx, c.dy, c.spotRatio)};
  const std::vector<SearchRun> expected = search(*plate, grids, luckySource(c.seed), options, 0);
  Velmstructs::detail::LookAheadRecord record;
  expectSameRuns(expected, search(*plate, grids, luckySource(c.seed), options, 4, &record));
  EXPECT_GT(record.scoresAhead, 0);
  EXPECT_LE(record.scoresDropped, record.scoresAhead);
  EXPECT_GT(record.usedNanoseconds, 0);
  EXPECT_GE(record.droppedNanoseconds, 0);
}

TEST(SearchEquivalence, ARestartToABestThatChangedUnacceptedIsNotMispredicted) {
  // With a source of zeros every pass shifts the current placement one step
  // along the column edge, and luck holds in every pass, so a better
  // candidate is refused. The start lies one search pitch before the wells:
  // pass 1 finds the placement on them, refuses it and makes it the best,
  // and every pass up to the restart at 1000 attempts repeats that
  // candidate. The restart then goes to that best: a look-ahead that still
  // assumed the old best would predict the wrong candidates there.
  auto plate = makePlate(3, 3, 14, 10, 3.5);
  const double searchPitch = 14.0 * 3 / 2;
  SearchOptions options;
  options.budget = 1300;
  options.maxRejectedRun = 2000;  // once the grid has moved to the edge, every shift leaves the picture
  const std::vector<GridCoord> grids = {startRecord(*plate, -searchPitch, 0, 0.45)};
  auto zeros = [] { return 0; };
  const std::vector<SearchRun> expected = search(*plate, grids, zeros, options, 0);
  // The search really went through a best placement that was not accepted:
  // nothing is accepted before the restart, yet the best score is positive.
  ASSERT_FALSE(expected[0].trace.empty());
  EXPECT_GE(std::atoi(expected[0].trace.c_str()), 1000);
  EXPECT_GT(expected[0].report.bestScore, 0);
  for (int threads : {2, 6}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    expectSameRuns(expected, search(*plate, grids, zeros, options, threads));
  }
}

TEST(SearchEquivalence, ACleanPlateShortensTheBudgetAsTheLiteralSearchDoes) {
  // The case above is meant to bring the floor of the score above 2000;
  // check that it does, so that the shortening is really compared.
  auto plate = makePlate(3, 3, 12, 0);
  const std::vector<SearchRun> runs =
      search(*plate, {startRecord(*plate, 1, 1)}, lcgSource(3), SearchOptions(), 0);
  ASSERT_FALSE(runs[0].progress.empty());
  EXPECT_LT(runs[0].progress.back().second, 3000);
}

TEST(SearchEquivalence, GridsSearchedInTurnContinueOneStream) {
  auto plate = makePlate(3, 4, 14, 12);
  SearchOptions options;
  options.budget = 250;
  const std::vector<GridCoord> grids = {startRecord(*plate, 2, -1), startRecord(*plate, -1.5, 2, 0.5),
                                        startRecord(*plate, 0.5, 0.5, 0.62)};
  const std::vector<SearchRun> expected = search(*plate, grids, lcgSource(77), options, 0);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    expectSameRuns(expected, search(*plate, grids, lcgSource(77), options, threads));
  }
}

TEST(SearchEquivalence, PolishingSweepsAndTheirLimitMatch) {
  // A start a whole pitch off: the polishing shifts gain, sweep after sweep.
  auto plate = makePlate(3, 4, 14, 6);
  for (long maxPolish : {1000000L, 1L, 0L}) {
    SCOPED_TRACE(maxPolish);
    SearchOptions options;
    options.budget = 60;
    options.maxPolishSteps = maxPolish;
    const std::vector<GridCoord> grids = {startRecord(*plate, -14, 1)};
    const std::vector<SearchRun> expected = search(*plate, grids, lcgSource(4), options, 0);
    for (int threads : {1, 4}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      expectSameRuns(expected, search(*plate, grids, lcgSource(4), options, threads));
    }
  }
}

TEST(SearchEquivalence, UnsearchableRecordsDrawNothing) {
  auto plate = makePlate(3, 4, 14, 6);
  GridCoord g = startRecord(*plate, 0, 0);
  g.cols = 1;
  const std::vector<SearchRun> expected = search(*plate, {g}, lcgSource(1), SearchOptions(), 0);
  EXPECT_EQ(expected[0].consumed, 0);
  expectSameRuns(expected, search(*plate, {g}, lcgSource(1), SearchOptions(), 4));
}

TEST(SearchEquivalence, FindGridDrawsRandOneNumberAtATime) {
  // findGrid has no stream of its own to keep: it must leave rand exactly
  // where the literal search leaves it, without reading further ahead.
  auto plate = makePlate(3, 3, 12, 10);
  const GridCoord start = startRecord(*plate, 1.5, -1);
  std::srand(2024);
  GridCoord literal = start;
  {
    RandomStream rand;
    SearchOptions options;
    options.trace = nullptr;
    wellgrid_reference::literalSearch(plate->image, &literal, plate->map.get(), rand, options);
  }
  const int nextAfterLiteral = std::rand();
  std::srand(2024);
  GridCoord fast = start;
  // findGrid prints its progress lines: send them away for the call.
  std::fflush(stdout);
  const int saved = dup(1);
  FILE* sink = std::fopen("/dev/null", "w");
  ASSERT_NE(sink, nullptr);
  dup2(fileno(sink), 1);
  setenv("WELLGRID_THREADS", "4", 1);
  plate->image.findGrid(&fast, plate->map.get());
  unsetenv("WELLGRID_THREADS");
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::fclose(sink);
  EXPECT_EQ(nextAfterLiteral, std::rand());
  EXPECT_EQ(0, std::memcmp(&literal, &fast, sizeof literal));
}

// The driver end to end on a small example: the progress lines and the
// bytes of gridout.grd equal what the literal search makes of the same
// files with the C library's unseeded rand.
TEST(SearchEquivalence, GridfitWritesWhatTheLiteralSearchWrites) {
  const std::string dir = std::string(WELLGRID_BINARY_DIR) + "/search_equivalence_gridfit";
  ASSERT_EQ(0, std::system(("mkdir -p '" + dir + "'").c_str()));
  auto plate = makePlate(3, 4, 14, 12);
  ASSERT_TRUE(plate->image.writeBmp((dir + "/tmp.bmp").c_str()).isOk());
  Velmstructs::GridProfile profile;
  profile.init(2);
  profile.grids[0] = startRecord(*plate, 2, -1.5);
  profile.grids[1] = startRecord(*plate, -1, 1, 0.6);
  ASSERT_TRUE(profile.write((dir + "/grid.grd").c_str()).isOk());

  // The literal reading: unseeded rand is rand after srand(1).
  Velmstructs::Image image;
  ASSERT_TRUE(image.readBmp((dir + "/tmp.bmp").c_str()).isOk());
  std::unique_ptr<double[]> map(wellgrid_reference::literalLinearityMap(image));
  std::srand(1);
  RandomStream rand;
  FILE* trace = std::tmpfile();
  SearchOptions options;
  options.trace = trace;
  Velmstructs::GridProfile expected;
  expected.init(2);
  for (int j = 0; j < 2; ++j) {
    expected.grids[j] = profile.grids[j];
    wellgrid_reference::literalSearch(image, &expected.grids[j], map.get(), rand, options);
  }
  const std::string expectedTrace = readAll(trace);
  std::fclose(trace);
  ASSERT_TRUE(expected.write((dir + "/expected.grd").c_str()).isOk());
  const std::vector<unsigned char> expectedBytes =
      wellgrid_testing::readFile((dir + "/expected.grd").c_str());

  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const std::string command = "cd '" + dir + "' && rm -f gridout.grd && WELLGRID_THREADS=" + threads +
                                " '" + WELLGRID_GRIDFIT + "' > out.txt";
    ASSERT_EQ(0, std::system(command.c_str()));
    const std::vector<unsigned char> out = wellgrid_testing::readFile((dir + "/out.txt").c_str());
    EXPECT_EQ(expectedTrace, std::string(out.begin(), out.end()));
    EXPECT_EQ(expectedBytes, wellgrid_testing::readFile((dir + "/gridout.grd").c_str()));
  }
}

}  // namespace
