// End-to-end tests of the wellgrid toolbox: each subcommand on a small
// synthetic plate, its output compared with what the library gives for the
// same picture and profile; grid new round trips; the real photographs.
// Misuse and bad files are rows of tests/cli/cases.txt.
#include <gtest/gtest.h>

#ifdef WELLGRID_TOOLBOX

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "picture_io.h"
#include "support/picture_fixtures.h"
#include "support/synthetic_plate.h"
#include "support/test_files.h"
#include "support/test_output.h"
#include "support/test_pictures.h"
#ifdef WELLGRID_HAVE_MEASURE
#include "velmstructs/measure.h"
#endif

namespace {

using Velmstructs::GridCoord;
using Velmstructs::GridProfile;
using Velmstructs::Image;
using wellgrid_testing::captureStdout;
using wellgrid_testing::captureStream;
using wellgrid_testing::PlateLayout;
using wellgrid_testing::readFile;
using wellgrid_testing::shellQuote;

using Outcome = wellgrid_testing::RunResult;

std::string slurp(const std::string& path) {
  return wellgrid_testing::readText(path);
}

// Each test gets an emptied folder of its own, named after the test. The tests reuse fixed file
// names such as plate.bmp and g.grd, so a shared folder would let one test read what another
// wrote.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::string(WELLGRID_BINARY_DIR) + "/wellgrid_cli_" + info->name();
    wellgrid_testing::freshFolder(dir_);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs wellgrid in the scratch folder; `stdoutTarget` may replace stdout
  // (and then stdout is not collected).
  Outcome run(const std::vector<std::string>& args, const std::string& stdoutTarget = "") const {
    // The program runs with the scratch folder as its working directory, which is why the tests
    // pass bare file names to it but use path() when they open the same files themselves.
    wellgrid_testing::RunOptions options;
    options.stdoutPath = stdoutTarget;
    return wellgrid_testing::runIn(dir_, WELLGRID_TOOLBOX, args, options);
  }

  bool exists(const std::string& name) const {
    struct stat s;
    return stat(path(name).c_str(), &s) == 0;
  }

  std::string dir_;
};

PlateLayout smallPlate() {
  return wellgrid_testing::toolboxPlate();
}

Image drawn(const PlateLayout& layout) {
  Image image;
  wellgrid_testing::drawPlate(layout, image);
  return image;
}

// This returns void because the ASSERT macros need it. A failed write is recorded as a fatal
// failure, but it leaves this helper alone and the calling test carries on.
void writeProfileOf(const std::vector<GridCoord>& grids, const std::string& file) {
  GridProfile profile;
  profile.init(static_cast<int>(grids.size()));
  for (std::size_t i = 0; i < grids.size(); ++i) profile.grids[i] = grids[i];
  ASSERT_TRUE(profile.write(file.c_str()).isOk());
}

// A record a little off the truth, as a person might set it.
GridCoord roughRecord(const PlateLayout& layout) {
  // Records hold fractions of the picture's size, so pixel offsets are divided by width and
  // height. The origin and the column corner move together by (2, -1.5) pixels, which keeps the
  // column direction and pitch true, while the row corner stays where it was.
  GridCoord g = wellgrid_testing::truthRecord(layout);
  g.originX += 2.0 / layout.width;
  g.colCornerX += 2.0 / layout.width;
  g.originY -= 1.5 / layout.height;
  g.colCornerY -= 1.5 / layout.height;
  return g;
}

bool writePng(const Image& image, const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return false;
  const bool ok = wellgrid::encodePng(image, f).isOk();
  // fclose comes first in the condition so that the file is closed even when encoding failed. Its
  // result counts too, because buffered bytes may first fail to reach the disk here.
  return std::fclose(f) == 0 && ok;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::vector<std::string> split(const std::string& line, char separator) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, separator)) out.push_back(field);
  return out;
}

// --- fit ------------------------------------------------------------------

TEST_F(Cli, FitDoesGridfitsJobWithPathsAndAnyPictureFormat) {
  // A plate of 3 x 4 wells keeps the seven searches of this test short.
  PlateLayout layout = smallPlate();
  layout.width = 150;
  layout.height = 120;
  layout.rows = 3;
  layout.cols = 4;
  // The empty wells listed for the larger toolbox plate do not carry over to this smaller one.
  layout.empty.clear();
  const Image image = drawn(layout);
  GridCoord second = roughRecord(layout);
  // Moving just the origin by one more pixel makes the second record differ from the first, in
  // pitch as well as position. Swapped or repeated grids would then show in the compared profiles.
  second.originX += 1.0 / layout.width;
  // gridfit is started without arguments and works on fixed names: it reads tmp.bmp and grid.grd
  // and writes gridout.grd. The two inputs must exist under these names before the reference run.
  ASSERT_TRUE(image.writeBmp(path("tmp.bmp").c_str()).isOk());
  ASSERT_TRUE(writePng(image, path("plate.png")));
  writeProfileOf({roughRecord(layout), second}, path("grid.grd"));

  // This run supplies the reference for the toolbox. Two grids are searched here, two in each of
  // the next two toolbox runs and one with -g, which makes the seven searches.
  const Outcome gridfit = wellgrid_testing::runIn(dir_, WELLGRID_GRIDFIT, {});
  ASSERT_EQ(gridfit.status, 0);
  const std::string expectedTrace = gridfit.out;
  const std::string expectedProfile = slurp(path("gridout.grd"));
  // An empty trace would make the comparison below pass without proving anything.
  ASSERT_FALSE(expectedTrace.empty());

  const Outcome traced =
      run({"fit", "tmp.bmp", "grid.grd", "-o", "out.grd", "--search", "--trace", "--threads", "3"});
  ASSERT_EQ(traced.status, 0) << traced.err;
  // Stdout must match gridfit byte for byte even though three threads were asked for. The run
  // below with one thread is held to the same profile, so the thread count may not influence the
  // result.
  EXPECT_EQ(traced.out, expectedTrace);
  EXPECT_EQ(slurp(path("out.grd")), expectedProfile);
  EXPECT_NE(traced.err.find("grid 1: score "), std::string::npos) << "summaries go to stderr with --trace";

  // The same plate as PNG gives the same run; the summary goes to stdout.
  const Outcome plain = run({"fit", "plate.png", "grid.grd", "-o", "png.grd", "--search", "--threads", "1"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The profile comes from a PNG this time and must still equal the one gridfit made from the BMP,
  // so both decoders have to deliver the same pixels in the same row order.
  EXPECT_EQ(slurp(path("png.grd")), expectedProfile);
  const std::vector<std::string> summary = lines(plain.out);
  ASSERT_EQ(summary.size(), 2u) << plain.out;
  EXPECT_EQ(summary[0].rfind("grid 0: score ", 0), 0u) << summary[0];
  EXPECT_NE(summary[1].find("farthest well moved"), std::string::npos);
  EXPECT_EQ(plain.err.find('\r'), std::string::npos)
      << "no progress indicator when stderr is no terminal: " << plain.err;
  // The search's score prefers this plate's grids shifted by more than half
  // a pitch; the fit says so.
  EXPECT_NE(plain.err.find("warning: grid 0 moved"), std::string::npos) << plain.err;

  // -g refines one grid only; - writes the profile to stdout.
  const Outcome one = run({"fit", "tmp.bmp", "grid.grd", "--search", "-g", "1", "-o", "-"});
  ASSERT_EQ(one.status, 0) << one.err;
  GridProfile before, after;
  ASSERT_TRUE(before.read(path("grid.grd").c_str()).isOk());
  // The stream is a temporary that is destroyed at the end of this statement, so the file is
  // flushed and closed before the next line reads it. Binary mode keeps the profile's bytes
  // unchanged.
  std::ofstream(path("one.grd"), std::ios::binary) << one.out;
  ASSERT_TRUE(after.read(path("one.grd").c_str()).isOk());
  ASSERT_EQ(after.size, 2);
  // Grid 0 was not selected and has to survive bit for bit, while grid 1 must have changed.
  // Together the two checks show that -g picked the right record and that the profile was still
  // written whole.
  EXPECT_EQ(std::memcmp(&after.grids[0], &before.grids[0], sizeof(GridCoord)), 0);
  EXPECT_NE(std::memcmp(&after.grids[1], &before.grids[1], sizeof(GridCoord)), 0);
}

TEST_F(Cli, FitWarnsAboutAGridItCannotSearchAndKeepsIt) {
  const PlateLayout layout = smallPlate();
  ASSERT_TRUE(drawn(layout).writeBmp(path("p.bmp").c_str()).isOk());
  GridCoord single = roughRecord(layout);
  // The search takes its pitch as the column vector divided by cols - 1, which is zero for a
  // single column. The command warns, still exits with 0 and writes the record back unchanged.
  single.cols = 1;
  writeProfileOf({single}, path("g.grd"));
  const Outcome r = run({"fit", "p.bmp", "g.grd", "-o", "o.grd", "--search"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("wellgrid fit: warning: grid 0 left as it was"), std::string::npos) << r.err;
  EXPECT_EQ(slurp(path("o.grd")), slurp(path("g.grd")));
}

// --- grid new, show, list ---------------------------------------------------

// The record's wells against the plate's true centres, in pixels.
double worstWellError(const GridCoord& g, const PlateLayout& layout) {
  // The result is the largest distance over the whole plate, so one misplaced well is enough to
  // exceed a caller's bound.
  double worst = 0;
  for (int r = 0; r < layout.rows; ++r)
    for (int c = 0; c < layout.cols; ++c) {
      const Velmstructs::PixelPoint centre = Velmstructs::wellCentre(g, c, r, layout.width, layout.height);
      const double x = centre.x, y = centre.y;
      double tx, ty;
      wellgrid_testing::wellCentre(layout, c, r, &tx, &ty);
      worst = std::max(worst, std::hypot(x - tx, y - ty));
    }
  return worst;
}

// The centre of a synthetic well as a viewer reads it: y from the top row.
std::string viewerCentre(const PlateLayout& layout, int c, int r, double jitter = 0) {
  double x, y;
  wellgrid_testing::wellCentre(layout, c, r, &x, &y);
  char text[64];
  // Stored rows count from the bottom and a viewer's from the top, hence height - 1 - y.
  // Subtracting the jitter after the flip equals adding it to y before the flip, so a positive
  // jitter moves the point towards larger stored x and y. The text keeps two decimals, which costs
  // at most 0.005 pixels per axis.
  std::snprintf(text, sizeof text, "%.2f,%.2f", x + jitter, (layout.height - 1 - y) - jitter);
  return text;
}

TEST_F(Cli, GridNewFromThreeWellCentresPutsEveryWellWithinHalfAPixel) {
  PlateLayout layout = smallPlate();
  // The column step gains a y part and the row step an x part of opposite sign, which turns both
  // directions the same way.
  layout.colStepY = 1.3;  // a turned plate
  layout.rowStepX = -1.3;
  const Image image = drawn(layout);
  ASSERT_TRUE(image.writeBmp(path("plate.bmp").c_str()).isOk());
  ASSERT_TRUE(writePng(image, path("plate.png")));
  // The synthetic plate's row 0 lies at the bottom of the picture: it is the
  // last plate row (the library's row index 0), row A is its top row.
  const std::string a1 = viewerCentre(layout, 0, layout.rows - 1, 0.2);
  const std::string aLast = viewerCentre(layout, layout.cols - 1, layout.rows - 1, -0.2);
  const std::string lastRow1 = viewerCentre(layout, 0, 0, 0.15);
  for (const std::string& picture : {std::string("plate.bmp"), std::string("plate.png")}) {
    const Outcome r =
        run({"grid", "new", picture, "--rows", "4", "--cols", "6", "--spot-ratio", "0.52", "--first", a1,
             "--first-row-end", aLast, "--first-col-end", lastRow1, "-o", picture + ".grd"});
    ASSERT_EQ(r.status, 0) << r.err;
    GridProfile profile;
    ASSERT_TRUE(profile.read(path(picture + ".grd").c_str()).isOk());
    ASSERT_EQ(profile.size, 1);
    const GridCoord& g = profile.grids[0];
    EXPECT_EQ(g.rows, 4);
    EXPECT_EQ(g.cols, 6);
    EXPECT_EQ(g.spotRatio, 0.52);
    // The jitters stand for careless clicks. In a grid spanned by three points the fourth corner
    // gets their combination, -0.2 + 0.15 - 0.2 = -0.25 pixels on each axis or about 0.35 in all,
    // which stays under the bound of half a pixel.
    EXPECT_LT(worstWellError(g, layout), 0.5) << picture;
    // The library labels the well at the record's origin with the last row
    // letter, and walks it at the true well's pixel.
    int cursor[Velmstructs::kScopeCursorInts];
    GridCoord walked = g;
    walked.initScope(cursor, layout.width, layout.height);
    int point[2];
    double distance;
    // The first step after initScope lands in the well of column 0 and row 0. The cursor holds
    // whole pixels, so its centre is compared to within one pixel rather than with the tighter
    // bound used above.
    ASSERT_TRUE(walked.getNextPt(cursor, point, &distance));
    const int half = cursor[Velmstructs::kScopeSize] / 2;
    double tx, ty;
    wellgrid_testing::wellCentre(layout, 0, 0, &tx, &ty);
    EXPECT_NEAR(cursor[Velmstructs::kScopeCenterX], tx, 1.0);
    EXPECT_NEAR(cursor[Velmstructs::kScopeCenterY], ty, 1.0);
    EXPECT_GE(half, 1);
  }
  EXPECT_EQ(slurp(path("plate.bmp.grd")), slurp(path("plate.png.grd"))) << "one profile fits both files";

  // --size instead of the picture, --spot-diameter instead of the ratio, and
  // --append adding a second record.
  const Outcome sized = run({"grid", "new", "--size", "200x150", "--rows", "4", "--cols", "6",
                             "--spot-diameter", "14", "--first", a1, "--first-row-end", aLast,
                             "--first-col-end", lastRow1, "-o", "plate.png.grd", "--append"});
  ASSERT_EQ(sized.status, 0) << sized.err;
  GridProfile both;
  ASSERT_TRUE(both.read(path("plate.png.grd").c_str()).isOk());
  ASSERT_EQ(both.size, 2);
  // A diameter of 14 over a pitch of hypot(27, 1.3) = 27.03 gives 0.518. The pitch comes from the
  // jittered clicks and not from the true layout, so the ratio is allowed to differ by 0.01.
  EXPECT_NEAR(both.grids[1].spotRatio, 14 / std::hypot(27.0, 1.3), 0.01);
  // The size typed as 200x150 must scale the clicks exactly as the size read from the picture did,
  // so the fractions are compared without a tolerance.
  EXPECT_EQ(both.grids[1].originX, both.grids[0].originX);
}

// The same picture as a BMP stored bottom row first and one stored top row
// first (a negative height), which the library and gridfit read in file row
// order and the toolbox as a viewer shows it.
void writeBothBmps(const Image& image, const std::string& upright, const std::string& topDown) {
  ASSERT_TRUE(image.writeBmp(upright.c_str()).isOk());
  const std::vector<unsigned char> bytes = readFile(upright.c_str());
  // The header stores the start of the pixel data at byte 10, and two bytes are enough for the
  // small offset written here. Rows are padded to a multiple of four bytes: a width of 150 takes
  // 450 bytes of pixels and 452 in the file.
  const std::size_t offset = bytes[10] | (bytes[11] << 8), stride = (image.width * 3 + 3) / 4 * 4;
  // The header is copied as it stands and the rows are then appended from last to first, each with
  // its padding. The data therefore keeps its length, and no header field but the height has to
  // change.
  std::vector<unsigned char> flipped(bytes.begin(), bytes.begin() + offset);
  for (int y = image.height - 1; y >= 0; --y)
    flipped.insert(flipped.end(), bytes.begin() + offset + y * stride,
                   bytes.begin() + offset + (y + 1) * stride);
  // The height sits at byte 22 as a little-endian signed 32-bit number, and a negative one marks
  // rows stored from the top. For 150 rows the bytes become 6A FF FF FF.
  const std::uint32_t negative = static_cast<std::uint32_t>(-image.height);
  for (int i = 0; i < 4; ++i) flipped[22 + i] = static_cast<unsigned char>(negative >> (8 * i));
  ASSERT_TRUE(wellgrid_testing::writeFile(topDown.c_str(), flipped));
}

// A profile counts in the file's rows, as gridfit reads the file: on a
// top-down BMP the toolbox writes the records turned over, reads them back
// so, and every command then agrees with gridfit on where the wells are.
TEST_F(Cli, ProfilesOfATopDownBmpCountInTheFilesRowsAsGridfitReadsThem) {
  const PlateLayout layout = smallPlate();  // not centred: turned over, the wells move 12 px
  writeBothBmps(drawn(layout), path("up.bmp"), path("down.bmp"));
  // The three clicks are the same for both files because a viewer shows the same picture for both.
  // The difference in storage has to be handled by the toolbox.
  const std::string a1 = viewerCentre(layout, 0, layout.rows - 1);
  const std::string aLast = viewerCentre(layout, layout.cols - 1, layout.rows - 1);
  const std::string lastRow1 = viewerCentre(layout, 0, 0);
  for (const std::string name : {"up", "down"}) {
    const Outcome made =
        run({"grid", "new", name + ".bmp", "--rows", "4", "--cols", "6", "--spot-ratio", "0.52", "--first",
             a1, "--first-row-end", aLast, "--first-col-end", lastRow1, "-o", name + ".grd"});
    ASSERT_EQ(made.status, 0) << made.err;
    // Read as seen, the rows of a top-down file's grid turn the other way
    // in its file rows, which the search cannot follow: said at once.
    EXPECT_EQ(made.err.find("other way round") != std::string::npos, name == "down") << made.err;
    // The automatic fit gets no profile, just the plate's format. It checks that a grid found by
    // the toolbox itself is also written in the file's own row order.
    const Outcome fitted = run({"fit", "--auto", "4x6", name + ".bmp", "-o", name + ".auto.grd"});
    ASSERT_EQ(fitted.status, 0) << fitted.err;
  }
  // Turning a row over maps y to height - 1 - y. As fractions of the height that is (height - 1) /
  // height - y, so this constant is what the paired y values must add up to.
  const double last = (layout.height - 1.0) / layout.height;
  for (const std::string kind : {".grd", ".auto.grd"}) {
    SCOPED_TRACE(kind);
    GridProfile up, down;
    ASSERT_TRUE(up.read(path("up" + kind).c_str()).isOk());
    ASSERT_TRUE(down.read(path("down" + kind).c_str()).isOk());
    ASSERT_EQ(up.size, 1);
    ASSERT_EQ(down.size, 1);
    const GridCoord &u = up.grids[0], &d = down.grids[0];
    EXPECT_EQ(d.originX, u.originX);
    EXPECT_EQ(d.colCornerX, u.colCornerX);
    EXPECT_NEAR(d.originY, last - u.originY, 1e-12);
    EXPECT_NEAR(d.rowCornerY, last - u.rowCornerY, 1e-12);
    EXPECT_NEAR(d.colCornerY, last - u.colCornerY, 1e-12);
    // A vertically centred plate would meet the conditions above even if nothing had been turned
    // over. This check makes sure that the two records really lie apart.
    EXPECT_GT(std::fabs(d.originY - u.originY) * layout.height, 5.0);
  }
  // Walked on either file with its own profile, the wells are the same:
  // the same report, the empty well named alike, the same overlay but for
  // a few pixels on a half-pixel boundary (which rounds one way both times).
  const Outcome upReport = run({"report", "up.bmp", "up.grd"});
  const Outcome downReport = run({"report", "down.bmp", "down.grd"});
  ASSERT_EQ(upReport.status, 0) << upReport.err;
  const std::vector<std::string> upLines = lines(upReport.out), downLines = lines(downReport.out);
  ASSERT_EQ(downLines.size(), upLines.size());
  for (std::size_t i = 0; i < upLines.size(); ++i) {
    const std::vector<std::string> u = split(upLines[i], '\t'), d = split(downLines[i], '\t');
    // Without a prefix a line has twelve fields: the row letter, the column, eight measured values
    // and the centroid's x and y. The indices 2, 10 and 11 used below rest on that order.
    ASSERT_EQ(u.size(), 12u) << upLines[i];
    ASSERT_EQ(d.size(), 12u) << downLines[i];
    EXPECT_EQ(d[0] + d[1], u[0] + u[1]);
    EXPECT_NEAR(std::stod(d[2]), std::stod(u[2]), 0.01) << upLines[i];   // the empty well C3 near 0
    EXPECT_NEAR(std::stod(d[10]), std::stod(u[10]), 0.2) << upLines[i];  // the centre, in the viewer's pixels
    EXPECT_NEAR(std::stod(d[11]), std::stod(u[11]), 0.2) << upLines[i];
  }
  ASSERT_EQ(run({"overlay", "up.bmp", "up.grd", "-o", "up.png"}).status, 0);
  ASSERT_EQ(run({"overlay", "down.bmp", "down.grd", "-o", "down.png"}).status, 0);
  Image upOverlay, downOverlay;
  ASSERT_TRUE(wellgrid::readPicture(path("up.png"), upOverlay).isOk());
  ASSERT_TRUE(wellgrid::readPicture(path("down.png"), downOverlay).isOk());
  ASSERT_EQ(upOverlay.height, downOverlay.height);
  int differ = 0;
  // Pixels are compared as whole triples, so a pixel counts once however many of its channels
  // differ.
  for (int i = 0; i < upOverlay.width * upOverlay.height; ++i)
    differ += std::memcmp(upOverlay.pixels + 3 * i, downOverlay.pixels + 3 * i, 3) != 0;
  EXPECT_LE(differ, 20);
  // gridfit on the top-down file from the toolbox's profile: the toolbox's
  // search runs on the file's rows and gives its very bytes.
  const Outcome searched = run({"fit", "down.bmp", "down.grd", "--search", "-o", "searched.grd"});
  ASSERT_EQ(searched.status, 0) << searched.err;
  EXPECT_NE(searched.err.find("rows run the other way round"), std::string::npos) << searched.err;
  // gridfit reads its fixed names, so the top-down picture and its profile are renamed to them.
  // This has to wait until the toolbox has finished with down.bmp and down.grd, which no longer
  // exist afterwards.
  std::rename(path("down.bmp").c_str(), path("tmp.bmp").c_str());
  std::rename(path("down.grd").c_str(), path("grid.grd").c_str());
  const Outcome gridfit = wellgrid_testing::runIn(dir_, WELLGRID_GRIDFIT, {});
  ASSERT_EQ(gridfit.status, 0) << gridfit.err;
  EXPECT_EQ(slurp(path("gridout.grd")), slurp(path("searched.grd")));
}

TEST_F(Cli, GridShowIsTheLibrarysAndGridListRoundTripsEveryField) {
  GridCoord a = wellgrid_testing::truthRecord(smallPlate());
  GridCoord b = a;
  // Adding 1e-17 to 0.1 gives the next double above it, and one third has no short decimal form.
  // Both need 17 significant digits in the listing to come back as the same bits.
  b.originX = 0.1 + 1e-17;
  b.spotRatio = 1.0 / 3.0;
  b.rows = 16;
  b.cols = 24;
  writeProfileOf({a, b}, path("g.grd"));
  GridProfile profile;
  ASSERT_TRUE(profile.read(path("g.grd").c_str()).isOk());

  const Outcome show = run({"grid", "show", "g.grd"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_EQ(show.out, captureStdout([&]() { profile.show(); }));

  const Outcome list = run({"grid", "list", "g.grd", "--header"});
  ASSERT_EQ(list.status, 0) << list.err;
  const std::vector<std::string> rows = lines(list.out);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0],
            "grid\toriginX\toriginY\trowCornerX\trowCornerY\tcolCornerX\tcolCornerY\trows\tcols\tspotRatio");
  for (int i = 0; i < 2; ++i) {
    const std::vector<std::string> f = split(rows[i + 1], '\t');
    ASSERT_EQ(f.size(), 10u);
    GridCoord back{};
    EXPECT_EQ(std::atoi(f[0].c_str()), i);
    back.originX = std::strtod(f[1].c_str(), nullptr);
    back.originY = std::strtod(f[2].c_str(), nullptr);
    back.rowCornerX = std::strtod(f[3].c_str(), nullptr);
    back.rowCornerY = std::strtod(f[4].c_str(), nullptr);
    back.colCornerX = std::strtod(f[5].c_str(), nullptr);
    back.colCornerY = std::strtod(f[6].c_str(), nullptr);
    back.rows = std::atoi(f[7].c_str());
    back.cols = std::atoi(f[8].c_str());
    back.spotRatio = std::strtod(f[9].c_str(), nullptr);
    // The parsed record is compared with memcmp and not within a tolerance, so a last digit lost
    // in printing any of the fractions fails the test.
    EXPECT_EQ(std::memcmp(&back, &profile.grids[i], sizeof(GridCoord)), 0) << rows[i + 1];
  }
}

// --- report ---------------------------------------------------------------

TEST_F(Cli, ReportWritesThePcaFindLinesAndATidyTable) {
  const PlateLayout layout = smallPlate();
  Image image = drawn(layout);
  ASSERT_TRUE(writePng(image, path("plate.png")));
  GridCoord g = wellgrid_testing::truthRecord(layout);
  // Both records are the same, so the library's lines for one grid can serve as the reference for
  // -g 1 and for either half of the table.
  writeProfileOf({g, g}, path("g.grd"));
  const std::string expected = captureStream([&](FILE* f) {
    ::testing::internal::CaptureStdout();  // the library's "Alive!"
    // PCAfind writes its lines to the given file but also prints to stdout. That part is captured
    // and dropped here, and the report must not show it either.
    image.PCAfind(f, "p\t", &g);
    ::testing::internal::GetCapturedStdout();
  });
  ASSERT_EQ(lines(expected).size(), 24u);

  const Outcome plain = run({"report", "plate.png", "g.grd", "-g", "1", "--prefix", "p\t", "--header"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "p\trow\tcolumn\tspot_fraction\taperture\taperture_share\taperture_density\tspot_height\t"
            "spot_height_x_fraction\tspot_luminance\tspot_luminance_x_fraction\tcentroid_x\tcentroid_y\n" +
                expected);
  EXPECT_EQ(plain.out.find("Alive!"), std::string::npos);

  const Outcome table = run({"report", "plate.png", "g.grd", "--table", "csv", "-o", "t.csv"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_TRUE(table.out.empty());
  const std::vector<std::string> rows = lines(slurp(path("t.csv")));
  ASSERT_EQ(rows.size(), 1u + 2 * 24);
  EXPECT_EQ(rows[0],
            "image,grid,well,row,column,spot_fraction,aperture,aperture_share,aperture_density,spot_height,"
            "spot_height_x_fraction,spot_luminance,spot_luminance_x_fraction,centroid_x,centroid_y");
  // The library walks the last row first; the table runs in reading order,
  // row A (record row 3) first, and counts centroid y from the top.
  const std::vector<std::string> libraryLines = lines(expected);
  int withSpot = 0;
  for (int i = 0; i < 48; ++i) {
    const std::vector<std::string> f = split(rows[1 + i], ',');
    ASSERT_EQ(f.size(), 15u) << rows[1 + i];
    const int fromTop = (i % 24) / 6, c = i % 6, r = 3 - fromTop;
    EXPECT_EQ(f[0], "plate.png");
    EXPECT_EQ(f[1], std::to_string(i / 24));
    const std::string letter(1, static_cast<char>('A' + fromTop));
    EXPECT_EQ(f[2], letter + "0" + std::to_string(c + 1));
    EXPECT_EQ(f[3], letter);
    EXPECT_EQ(f[4], std::to_string(c + 1));
    // The values are the library's text: its line of the same well without
    // "p\t", the letter and the column.
    const std::vector<std::string> lib = split(libraryLines[r * 6 + c], '\t');
    ASSERT_EQ(lib[1], letter);
    // Comparing text rather than numbers shows that the table keeps the library's own rounding.
    // The table has five leading fields and the library's line three, hence the offsets 5 and 3.
    for (int v = 0; v < 8; ++v) EXPECT_EQ(f[5 + v], lib[3 + v]) << i;
    if (lib[11] == "0.000000" && lib[12] == "0.000000") {
      EXPECT_EQ(f[13], "") << "no spot, no centroid";
      EXPECT_EQ(f[14], "");
    } else {
      ++withSpot;
      EXPECT_EQ(f[13], lib[11]) << i;
      // The y value is turned to count from the top and printed anew, so it is compared as a
      // number, unlike x, which is passed through as text.
      EXPECT_NEAR(std::stod(f[14]), image.height - 1 - std::stod(lib[12]), 1e-6) << i;
    }
  }
  EXPECT_GT(withSpot, 0);
  // TSV names the same image, escaping what would break the row.
  const Outcome tsv = run({"report", "plate.png", "g.grd", "--table", "tsv"});
  ASSERT_EQ(tsv.status, 0) << tsv.err;
  EXPECT_EQ(lines(tsv.out)[1].rfind("plate.png\t0\tA01\tA\t1\t", 0), 0u) << lines(tsv.out)[1];
}

#ifdef WELLGRID_HAVE_MEASURE
// The table is the library's, byte for byte, with the image named as given
// and -g keeping the grid's index in the profile.
TEST_F(Cli, MeasureWritesTheLibrarysTableInEachFormat) {
  const PlateLayout layout = smallPlate();
  const Image image = drawn(layout);
  ASSERT_TRUE(image.writeBmp(path("plate.bmp").c_str()).isOk());
  const GridCoord g = wellgrid_testing::truthRecord(layout);
  writeProfileOf({g, g}, path("g.grd"));
  namespace ms = Velmstructs::Measure;
  ms::PlateMeasurement expected;
  expected.image = "plate.bmp";
  ASSERT_TRUE(ms::measurePlate(image, &g, 1, ms::MeasureOptions(), &expected).isOk());
  // Measuring the record alone numbers it grid 0, while the command has to report its place in the
  // profile. Wells and plate summaries both carry the index, so both are renumbered before the
  // tables are compared.
  for (ms::WellMeasurement& w : expected.wells) w.grid = 1;
  for (ms::PlateSummary& p : expected.plates) p.grid = 1;
  const struct {
    const char* format;
    ms::TableFormat table;
  } formats[] = {
      {"csv", ms::TableFormat::kCsv}, {"tsv", ms::TableFormat::kTsv}, {"json", ms::TableFormat::kJson}};
  for (const auto& f : formats) {
    const Outcome r = run({"measure", "plate.bmp", "g.grd", "-g", "1", "--format", f.format, "-o", "m.out"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(slurp(path("m.out")), ms::formatTable(expected, f.table)) << f.format;
  }
  const Outcome both = run({"measure", "plate.bmp", "g.grd"});
  ASSERT_EQ(both.status, 0) << both.err;
  // Without -g both grids are measured. The default format then has one header line and 2 * 24
  // wells, 49 lines in all.
  EXPECT_EQ(lines(both.out).size(), 1u + 2 * static_cast<std::size_t>(g.rows * g.cols));
}
#endif

TEST_F(Cli, ReportTableNamesRowsPastZAsOnA1536WellPlate) {
  PlateLayout layout;
  layout.width = 70;
  layout.height = 330;
  layout.rows = 30;
  layout.cols = 2;
  layout.originX = 20;
  layout.originY = 10;
  layout.colStepX = 30;
  // Thirty rows at 10.5 pixels end at 10 + 29 * 10.5 = 314.5, inside the height of 330. More than
  // 26 rows are needed to get past the letter Z.
  layout.rowStepY = 10.5;
  layout.spotDiameter = 6;
  ASSERT_TRUE(drawn(layout).writeBmp(path("tall.bmp").c_str()).isOk());
  writeProfileOf({wellgrid_testing::truthRecord(layout)}, path("tall.grd"));
  const Outcome r = run({"report", "tall.bmp", "tall.grd", "--table", "tsv"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> rows = lines(r.out);
  ASSERT_EQ(rows.size(), 61u);
  // Reading order: row A (the library's row index 29, labelled 'A') first.
  EXPECT_EQ(split(rows[1], '\t')[2], "A01");
  EXPECT_EQ(split(rows[2], '\t')[2], "A02");
  EXPECT_EQ(split(rows[3], '\t')[2], "B01");
  EXPECT_EQ(split(rows[51], '\t')[2], "Z01");
  EXPECT_EQ(split(rows[53], '\t')[2], "AA01");
  EXPECT_EQ(split(rows[60], '\t')[2], "AD02");  // row index 0 of 30: the library prints '^'
  EXPECT_EQ(split(rows[60], '\t')[3], "AD");
}

// --- whiteness, pixels, tiff --------------------------------------------

TEST_F(Cli, WhitenessPixelsAndTiffPrintWhatTheLibraryPrints) {
  const PlateLayout layout = smallPlate();
  Image image = drawn(layout);
  ASSERT_TRUE(image.writeBmp(path("plate.bmp").c_str()).isOk());
  GridCoord g = wellgrid_testing::truthRecord(layout);
  writeProfileOf({g}, path("g.grd"));

  // The listing is taken before the whiteness map because outputGridWhiteness writes its marks
  // into this image. In the other order the listing could show marked pixels that the toolbox,
  // which loads the file afresh, does not have.
  const std::string listing = captureStdout([&]() { image.outdist(&g); });
  const Outcome pixels = run({"pixels", "plate.bmp", "g.grd"});
  ASSERT_EQ(pixels.status, 0) << pixels.err;
  EXPECT_EQ(pixels.out, listing);
  EXPECT_FALSE(listing.empty());

  const std::string map = captureStdout([&]() { image.outputGridWhiteness(&g, nullptr); });
  const Outcome white = run({"whiteness", "plate.bmp", "g.grd", "--marked", "marked.png"});
  ASSERT_EQ(white.status, 0) << white.err;
  EXPECT_EQ(white.out, map);
  Image marked;
  ASSERT_TRUE(wellgrid::readPicture(path("marked.png"), marked).isOk());
  // The image still carries the marks that the whiteness call above made in place, so it is the
  // reference for the marked picture.
  EXPECT_EQ(
      std::memcmp(marked.pixels, image.pixels, static_cast<std::size_t>(image.width) * image.height * 3), 0)
      << "the marked picture carries the library's marks";

  // The file is a little-endian TIFF header and nothing more. Its directory offset of 8 points to
  // the very end of the file.
  ASSERT_TRUE(wellgrid_testing::writeFile(path("probe.tif").c_str(),
                                          {0x49, 0x49, 0x2A, 0x00, 0x08, 0x00, 0x00, 0x00}));
  const std::string probe = captureStream(
      [&](FILE* f) { ASSERT_TRUE(image.printTiffHeader(path("probe.tif").c_str(), f).isOk()); });
  const Outcome tiff = run({"tiff", "probe.tif"});
  ASSERT_EQ(tiff.status, 0) << tiff.err;
  EXPECT_EQ(tiff.out, probe);
  // The length is given because the output contains a zero byte after the star. Built from the
  // literal alone, the string would end there and lose the rest of its 37 characters.
  EXPECT_EQ(tiff.out, std::string("header: II*\0 offset: 8\n offset: 4096\n", 37));
}

// --- maps, filter, score ------------------------------------------------

TEST_F(Cli, MapsAndTheFilterGiveTheLibrarysEntriesAndMarks) {
  const PlateLayout layout = smallPlate();
  const Image original = drawn(layout);
  ASSERT_TRUE(writePng(original, path("plate.png")));
  const std::size_t n = static_cast<std::size_t>(layout.width) * layout.height;
  for (const std::string kind : {"linearity", "distance"}) {
    // The plate is drawn anew for each kind because markByMap changes the image, and marks from
    // the first map would otherwise spoil the second comparison.
    Image image = drawn(layout);
    std::unique_ptr<double[]> map(kind == "linearity" ? image.makecolorLinearityMap()
                                                      : image.makecolorDistanceMap());
    const Outcome r = run(
        {"map", kind, "plate.png", "--raw", kind + ".raw", "--threshold", "0.5", "--marked", kind + ".bmp"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<unsigned char> raw = readFile(path(kind + ".raw").c_str());
    // The raw file is nothing but the map's doubles at eight bytes each, with no header. Checking
    // the size first keeps the memcmp below within the data that was read.
    ASSERT_EQ(raw.size(), n * 8);
    EXPECT_EQ(std::memcmp(raw.data(), map.get(), n * 8), 0) << kind << " (a little-endian machine)";
    ASSERT_TRUE(image.markByMap(map.get(), n, 0.5).isOk());
    Image marked;
    ASSERT_TRUE(marked.readBmp(path(kind + ".bmp").c_str()).isOk());
    EXPECT_EQ(std::memcmp(marked.pixels, image.pixels, n * 3), 0) << kind;
  }
  Image filtered = drawn(layout);
  // The filter works on the image in place, so this copy becomes the expected picture while the
  // command starts again from the untouched PNG.
  filtered.applyLinearityFilter(2.5);
  const Outcome f = run({"filter", "plate.png", "--radius", "2.5", "--marked", "f.png"});
  ASSERT_EQ(f.status, 0) << f.err;
  Image back;
  ASSERT_TRUE(wellgrid::readPicture(path("f.png"), back).isOk());
  EXPECT_EQ(std::memcmp(back.pixels, filtered.pixels, n * 3), 0);
}

double parsedScore(const std::string& out) {
  // The score is the second tab-separated field of the first line. Using at() turns missing output
  // into an exception that fails the test instead of a read past the end.
  const std::vector<std::string> f = split(lines(out).at(0), '\t');
  return std::strtod(f.at(1).c_str(), nullptr);
}

TEST_F(Cli, ScoreGivesEachMethodTheCornersAndRadiiItDocuments) {
  const PlateLayout layout = smallPlate();
  Image image = drawn(layout);
  ASSERT_TRUE(image.writeBmp(path("plate.bmp").c_str()).isOk());
  const GridCoord g = roughRecord(layout);
  writeProfileOf({g}, path("g.grd"));
  const double W = layout.width, H = layout.height;
  // The library's scoring routines take corners in pixels, so the record's fractions are
  // multiplied by the picture's size here.
  const double O[2] = {W * g.originX, H * g.originY}, C[2] = {W * g.colCornerX, H * g.colCornerY};
  const double R[2] = {W * g.rowCornerX, H * g.rowCornerY};

  // search: the row corner derived by a quarter turn, the pitch over cols - 1.
  double derived[6] = {O[0],
                       O[1],
                       C[0],
                       C[1],
                       O[0] - ((C[1] - O[1]) * (g.rows - 1)) / (g.cols - 1),
                       ((g.rows - 1) * (C[0] - O[0])) / (g.cols - 1) + O[1]};
  // The derived corner above is the column vector turned by a quarter and scaled by (rows - 1) /
  // (cols - 1), which is 3/5 for this plate. The record's own row corner has no influence on the
  // search score.
  const double dx = g.originX - g.colCornerX, dy = g.originY - g.colCornerY;
  // The odd grouping of the products is deliberate: the score is compared with EXPECT_EQ below,
  // and regrouping them could change the last bit of the pitch.
  const double pitch = std::sqrt(W * ((dx * dx) * W) + H * ((dy * dy) * H)) / (g.cols - 1);
  std::unique_ptr<double[]> map(image.makecolorLinearityMap());
  // The radii make the gap discs touch the spots around them. For a pitch of 30 and a ratio of 0.5
  // they are 13.7 at the square centres, 7.5 at the midpoints and 7.5 for the spots.
  const double search =
      image.findGrid_evalroutine2(derived, g.cols, g.rows, ((1.4142135623730951 - g.spotRatio) * pitch) * 0.5,
                                  (pitch * (1 - g.spotRatio)) * 0.5, (pitch * g.spotRatio) * 0.5, map.get());
  // diagonal and gaps: the record's own corners and its column pitch.
  const double p = std::hypot(C[0] - O[0], C[1] - O[1]) / g.cols;
  double own[6] = {O[0], O[1], C[0], C[1], R[0], R[1]};
  const double diagonal =
      image.findGrid_evalroutine(own, g.cols, g.rows, ((1.4142135623730951 - g.spotRatio) * p) * 0.5);
  // The record's corners lie one pitch beyond the last wells. With six columns and four rows the
  // last centres are therefore 5/6 and 3/4 of the way from the origin.
  const double fc = (g.cols - 1.0) / g.cols, fr = (g.rows - 1.0) / g.rows;
  double centres[6] = {O[0],
                       O[1],
                       O[0] + fc * (C[0] - O[0]),
                       O[1] + fc * (C[1] - O[1]),
                       O[0] + fr * (R[0] - O[0]),
                       O[1] + fr * (R[1] - O[1])};
  const double gaps = image.findGrid_evalroutine3(centres, g.cols, g.rows, (g.spotRatio * p) * 0.5);

  const Outcome s = run({"score", "plate.bmp", "g.grd"});
  ASSERT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(parsedScore(s.out), search);
  // Rejected corners score 0, and two zeros would be equal. A positive score shows that the
  // methods measured something.
  EXPECT_GT(search, 0);
  const Outcome d = run({"score", "plate.bmp", "g.grd", "--method", "diagonal"});
  ASSERT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(parsedScore(d.out), diagonal);
  const Outcome v = run({"score", "plate.bmp", "g.grd", "--method", "gaps"});
  ASSERT_EQ(v.status, 0) << v.err;
  // The last-well centres come from a different grouping of the same sums.
  EXPECT_NEAR(parsedScore(v.out), gaps, 1e-9 * std::fabs(gaps));
  EXPECT_GT(gaps, 0);
}

// --- overlay --------------------------------------------------------------

long countColour(const Image& image, int b, int g, int r) {
  // The arguments are given in the order blue, green, red, in which the pixels are stored. Only
  // exact matches count, so a blended or smoothed pixel would be missed.
  long n = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(image.width) * image.height; ++i)
    if (image.pixels[3 * i] == b && image.pixels[3 * i + 1] == g && image.pixels[3 * i + 2] == r) ++n;
  return n;
}

// Whether a pixel of the colour lies within one pixel of (x, y).
bool colourNear(const Image& image, double x, double y, int b, int g, int r) {
  // Rounding a centre or a ring position may land one pixel off, so the 3 x 3 block around it is
  // searched. Positions outside the picture are passed over, which lets callers ask about points
  // near the border.
  for (long py = std::lround(y) - 1; py <= std::lround(y) + 1; ++py)
    for (long px = std::lround(x) - 1; px <= std::lround(x) + 1; ++px) {
      if (px < 0 || py < 0 || px >= image.width || py >= image.height) continue;
      const unsigned char* p = image.pixels + (static_cast<std::size_t>(py) * image.width + px) * 3;
      if (p[0] == b && p[1] == g && p[2] == r) return true;
    }
  return false;
}

TEST_F(Cli, OverlayDrawsSpotsGapsAndLabelsWhereTheRecordPutsThem) {
  const PlateLayout layout = smallPlate();
  const Image image = drawn(layout);
  ASSERT_TRUE(image.writeBmp(path("plate.bmp").c_str()).isOk());
  const GridCoord g = wellgrid_testing::truthRecord(layout);
  writeProfileOf({g}, path("g.grd"));
  const Outcome r = run({"overlay", "plate.bmp", "g.grd", "-o", "over.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  Image over;
  ASSERT_TRUE(wellgrid::readPicture(path("over.png"), over).isOk());
  ASSERT_EQ(over.width, layout.width);
  // The spot ring of every well: green pixels at the spot radius to the
  // right of each true centre, a red dot on it.
  const double radius = g.spotRatio * std::hypot(layout.colStepX, layout.colStepY) / 2;
  for (int row = 0; row < layout.rows; ++row)
    for (int col = 0; col < layout.cols; ++col) {
      double x, y;
      wellgrid_testing::wellCentre(layout, col, row, &x, &y);
      EXPECT_TRUE(colourNear(over, x + radius, y, 0, 230, 0)) << "ring of well " << col << "," << row;
      EXPECT_TRUE(colourNear(over, x - radius, y, 0, 230, 0)) << "ring of well " << col << "," << row;
      EXPECT_TRUE(colourNear(over, x, y, 0, 0, 255)) << "centre of well " << col << "," << row;
    }
  EXPECT_GT(countColour(over, 255, 0, 255), 100) << "gap discs";
  // Labels: yellow text left of column 1 (row letters) and above row A.
  long left = 0, top = 0;
  for (int y = 0; y < over.height; ++y)
    for (int x = 0; x < over.width; ++x) {
      const unsigned char* p = over.pixels + (static_cast<std::size_t>(y) * over.width + x) * 3;
      if (p[0] == 0 && p[1] == 255 && p[2] == 255) {
        // Ten pixels are kept clear of the first column's centres before yellow counts as a row
        // letter. The check for the column numbers looks at larger y, since stored rows run from
        // the bottom and the area above row A has the highest indices.
        if (x < layout.originX - 10) ++left;
        if (y > layout.originY + (layout.rows - 1) * layout.rowStepY + 10) ++top;
      }
    }
  EXPECT_GT(left, 20);
  EXPECT_GT(top, 20);
  // - writes the PNG to stdout.
  const Outcome piped = run({"overlay", "plate.bmp", "g.grd", "-o", "-"});
  ASSERT_EQ(piped.status, 0) << piped.err;
  // Piping must give the same bytes as the file, so nothing else, such as a message, may be mixed
  // into stdout.
  EXPECT_EQ(piped.out, slurp(path("over.png")));
}

TEST_F(Cli, RealPlatePhotographsLoadInEveryFormatAndGetTheirOverlays) {
  std::ifstream readings(std::string(WELLGRID_PLATES_DIR) + "/plates_readings.csv");
  if (!readings) GTEST_SKIP() << "no plate photographs at " << WELLGRID_PLATES_DIR;
  std::string line;
  std::getline(readings, line);
  int drawnPlates = 0;
  while (std::getline(readings, line)) {
    // The fields used are the picture's name, the grid's name, the rows and columns, three well
    // centres in fields 6 to 11 and the spot ratio in field 13. They are passed on as the text
    // they are.
    const std::vector<std::string> f = split(line, ',');
    ASSERT_EQ(f.size(), 14u) << line;
    const std::string source = std::string(WELLGRID_PLATES_DIR) + "/" + f[0];
    // The grid's name is part of the file name so that several grids on one photograph do not
    // overwrite each other's profiles and overlays.
    const std::string profile = f[0] + "." + f[1] + ".grd";
    const Outcome made = run({"grid", "new", source, "--rows", f[2], "--cols", f[3], "--spot-ratio", f[13],
                              "--first", f[6] + "," + f[7], "--first-row-end", f[8] + "," + f[9],
                              "--first-col-end", f[10] + "," + f[11], "-o", profile});
    ASSERT_EQ(made.status, 0) << line << ": " << made.err;
    const Outcome over = run({"overlay", source, profile, "-o", profile + ".png"});
    ASSERT_EQ(over.status, 0) << line << ": " << over.err;
    Image picture, overlay;
    ASSERT_TRUE(picture.readBmp(source.c_str()).isOk());
    ASSERT_TRUE(wellgrid::readPicture(path(profile + ".png"), overlay).isOk());
    ASSERT_EQ(overlay.width, picture.width);
    ASSERT_EQ(overlay.height, picture.height);
    const long rows = std::atol(f[2].c_str()), cols = std::atol(f[3].c_str());
    // The count is of pure red pixels: for 96 wells at least 96 * 9 / 10 = 86 are required. The
    // slack leaves room for dots that are covered or missing.
    EXPECT_GE(countColour(overlay, 0, 0, 255), rows * cols * 9 / 10)
        << f[0] << ": a red dot on (nearly) every well";
    ++drawnPlates;
  }
  // A table with too few rows would otherwise pass, because the loop checks nothing when there is
  // nothing to read.
  EXPECT_GE(drawnPlates, 6);

  // One photograph through the other formats: the toolbox reads the PNG and
  // TIFF copies as the BMP, and fits the same grid on them.
  const std::string bmp = std::string(WELLGRID_PLATES_DIR) + "/colonies96_bacolonyzer_photo.bmp";
  Image photo;
  ASSERT_TRUE(photo.readBmp(bmp.c_str()).isOk());
  ASSERT_TRUE(writePng(photo, path("photo.png")));
  ASSERT_TRUE(wellgrid::writeTiffFixture(photo, path("photo.tif")));
  ASSERT_TRUE(wellgrid::writeJpegFixture(photo, path("photo.jpg"), 92));
  // This profile was written by the loop above when it came to the grid named plate of this
  // photograph, so the rest of the test depends on that row being in the table.
  const std::string profile = "colonies96_bacolonyzer_photo.bmp.plate.grd";
  const Outcome fromBmp = run({"score", bmp, profile});
  ASSERT_EQ(fromBmp.status, 0) << fromBmp.err;
  for (const std::string copy : {"photo.png", "photo.tif"}) {
    const Outcome r = run({"score", copy, profile});
    ASSERT_EQ(r.status, 0) << r.err;
    // PNG and TIFF keep the pixels exactly, so the printed scores must match to the last
    // character. JPEG changes them, so for that copy just the header and the 96 wells are counted.
    EXPECT_EQ(r.out, fromBmp.out) << copy;
  }
  const Outcome fromJpeg = run({"report", "photo.jpg", profile, "--table", "csv"});
  ASSERT_EQ(fromJpeg.status, 0) << fromJpeg.err;
  EXPECT_EQ(lines(fromJpeg.out).size(), 97u);
}

// Misuse and bad files are rows of the command-line table, tests/cli/cases.txt.

TEST_F(Cli, HelpVersionAndAStdoutThatCannotBeWritten) {
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("wellgrid ", 0), 0u);
  for (const std::string command :
       {"fit", "report", "measure", "whiteness", "pixels", "tiff", "map", "filter", "score", "overlay"}) {
    // Asking for help must work without any of the arguments that the command otherwise needs, and
    // it has to print to stdout with status 0.
    const Outcome h = run({command, "--help"});
    EXPECT_EQ(h.status, 0) << command;
    EXPECT_NE(h.out.find("Usage"), std::string::npos) << command;
    const Outcome details = run({"help", command});
    EXPECT_EQ(details.status, 0) << command;
    EXPECT_GT(details.out.size(), h.out.size()) << command << ": the long help adds the outputs and choices";
  }
  const Outcome nested = run({"help", "grid", "new"});
  EXPECT_EQ(nested.status, 0);
  EXPECT_NE(nested.out.find("height - 1 - y_top"), std::string::npos);

  writeProfileOf({wellgrid_testing::truthRecord(smallPlate())}, path("g.grd"));
  // Writing to /dev/full fails for lack of space, possibly not until the buffer is flushed at the
  // end. The command has to notice that and exit with 1, or a cut-off listing would pass for a
  // complete one.
  const Outcome full = run({"grid", "list", "g.grd"}, "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err.rfind("wellgrid grid list: stdout: write failed", 0), 0u) << full.err;
}

}  // namespace

#else

// Without the toolbox this single test takes the place of the others and reports itself as
// skipped, so the reason is visible in the results.
TEST(Cli, NeedsTheToolbox) {
  GTEST_SKIP() << "built without the wellgrid toolbox";
}

#endif
