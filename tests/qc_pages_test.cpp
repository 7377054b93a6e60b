// The QC pages in a real browser: headless Chromium loads the plate page
// and the index page without a console error, finds the elements a reader
// looks for, and its screenshot shows every heatmap cell in the colour its
// value implies, laid out as the plate (row A at the top, column 1 at the
// left). Skipped with a message where Chromium is missing.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "batch/embedded_picture.h"
#include "batch/qc_pages.h"
#include "picture_io.h"
#include "support/test_files.h"
#include "support/test_output.h"

namespace {

using namespace wellgrid::batch;

// The path is fixed when the tests are built. It may be empty or name no executable, and SetUp
// checks for both before a test calls load().
std::string chromium() {
  return WELLGRID_CHROMIUM;
}

// What one browser run left behind: its exit status, its standard output and its standard error.
// The output is the page's DOM only when load() was called without a screenshot path.
struct Loaded {
  int status = -1;
  std::string dom, log;
};

// Opens `page` in headless Chromium: its DOM after load, or a screenshot
// into `screenshot`; the browser's log (console messages among them).
Loaded load(const std::string& dir, const std::string& page, const std::string& screenshot = "") {
  const std::string profile = dir + "/profile";
  // Each load starts with an emptied profile, so nothing cached or stored by an earlier run can
  // affect the page.
  wellgrid_testing::freshFolder(profile);
  // The sRGB profile and the scale factor of 1 make one CSS pixel one screenshot pixel of
  // unchanged colour, which pixelsOf() needs because it matches colours exactly. Logging to stderr
  // is what puts console messages into the text that consoleLines() searches.
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   "--force-color-profile=srgb",
                                   "--force-device-scale-factor=1",
                                   "--hide-scrollbars",
                                   "--enable-logging=stderr",
                                   "--v=0",
                                   "--window-size=1400,2400"};
  // Chromium refuses to start as root while its sandbox is on, as happens in many containers.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back(screenshot.empty() ? "--dump-dom" : "--screenshot=" + screenshot);
  args.push_back("file://" + page);
  wellgrid_testing::RunOptions options;
  options.timeLimit = 120;
  const wellgrid_testing::RunResult r = wellgrid_testing::runIn(dir, chromium(), args, options);
  return Loaded{r.status, r.out, r.err};
}

// The console messages in Chromium's log.
std::vector<std::string> consoleLines(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    // A last line without a newline still counts: it ends at the end of the text, and the step to
    // end + 1 then stops the loop.
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    if (line.find(":CONSOLE") != std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
  // twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void writeText(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the page is complete on disk
  // before a browser opens it.
  std::ofstream(path, std::ios::binary) << text;
}

class Pages : public ::testing::Test {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the bodies can rely on
  // a working browser path and an empty folder.
  void SetUp() override {
    if (chromium().empty() || access(chromium().c_str(), X_OK) != 0)
      GTEST_SKIP()
          << "Chromium is not installed (tools/setup install test): the pages are not checked in a browser";
    // The test's own name is part of the folder, so tests running at the same time do not share
    // pages, profiles or screenshots.
    dir_ = std::string(WELLGRID_BINARY_DIR) + "/qc_pages_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(wellgrid_testing::freshFolder(dir_));
  }
  std::string dir_;
};

constexpr int kRows = 8, kCols = 12;

// A plate whose presence grows with the column and whose area grows with
// the row, so that the heatmaps' colours say where each cell lies.
void samplePlate(PlateRecord* record, PlateWells* wells) {
  // The angle brackets are deliberate input: the plate page has to show them escaped, as
  // P&lt;1&gt;.
  record->entry.id = "P<1>";
  record->entry.image = "p.png";
  record->entry.format = "8x12";
  record->status = "untrusted";
  record->reason = "grid 0: placement ambiguous";
  record->warnings = {"grid 0: placement ambiguous"};
  record->width = 240;
  record->height = 160;
  GridFigures g;
  g.rows = kRows;
  g.cols = kCols;
  g.pitch = 18;
  g.spotDiameter = 10;
  g.trusted = false;
  g.verdict = "NOT TRUSTED: placement ambiguous";
  // Has to agree with the wells built below: columns 6 to 11 are present in each of 8 rows, 6 * 8
  // = 48.
  g.wellsPresent = 48;
  record->grids = {g};
  record->wells = kRows * kCols;
  record->wellsPresent = 48;
  record->medianSize = 80;
  wells->names = {"presence", "area", "mean_intensity", "offset"};
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      WellRow w;
      // Column numbers are padded to two digits, so c = 0 in the first row gives A01 and c = 9
      // gives A10.
      w.well = std::string(1, static_cast<char>('A' + r)) + (c < 9 ? "0" : "") + std::to_string(c + 1);
      w.row = r;
      w.col = c;
      // Centres run from 20 to 218 across and from 16 to 142 down, inside the 240 by 160 picture,
      // at the pitch of 18 given above.
      w.x = 20 + 18 * c;
      w.yTop = 16 + 18 * r;
      w.present = c >= 6;
      // In the order of wells->names. Presence runs from 0.5 / 12 to 11.5 / 12 by column and area
      // from 0 to 700 by row, while the last two are the same in every well.
      w.values = {(c + 0.5) / kCols, 100.0 * r, 7, 0.1};
      wells->rows.push_back(w);
    }
}

PagePicture smallPicture() {
  const int w = 240, h = 160;
  unsigned char* pixels = new unsigned char[w * h * 3];
  for (int i = 0; i < w * h * 3; ++i) pixels[i] = static_cast<unsigned char>(60 + i % 7);
  Velmstructs::Image image;
  image.adopt(w, h, pixels);
  return PagePicture{pngDataUri(pngBytes(image)), w, h, 1};
}

// A control for the other tests: they expect no console lines, which would prove nothing if the
// browser's log did not carry script errors in the form consoleLines() looks for.
TEST_F(Pages, TheConsoleCheckSeesAScriptError) {
  writeText(dir_ + "/broken.html",
            "<!DOCTYPE html><html><body><script>noSuchFunction();</script></body></html>");
  const Loaded l = load(dir_, dir_ + "/broken.html");
  ASSERT_EQ(l.status, 0) << l.log;
  ASSERT_EQ(consoleLines(l.log).size(), 1u) << l.log;
  EXPECT_NE(consoleLines(l.log)[0].find("noSuchFunction"), std::string::npos);
}

TEST_F(Pages, PlatePageLoadsCleanWithItsParts) {
  PlateRecord record;
  PlateWells wells;
  samplePlate(&record, &wells);
  writeText(dir_ + "/plate.html", plateHtml(record, wells, smallPicture()));
  const Loaded l = load(dir_, dir_ + "/plate.html");
  ASSERT_EQ(l.status, 0) << l.log;
  EXPECT_TRUE(consoleLines(l.log).empty()) << l.log;
  EXPECT_NE(l.dom.find("<span id=\"plate-id\">P&lt;1&gt;</span>"), std::string::npos);
  EXPECT_NE(l.dom.find("id=\"verdict\">untrusted</span>"), std::string::npos);
  EXPECT_NE(l.dom.find("<li>grid 0: placement ambiguous</li>"), std::string::npos);
  EXPECT_NE(l.dom.find("id=\"fit-quality\""), std::string::npos);
  EXPECT_NE(l.dom.find("id=\"overlay-picture\""), std::string::npos);
  // The grid is not trusted, so its 48 present wells are drawn as untrusted and the other 48 as
  // absent, which accounts for all 96.
  EXPECT_EQ(occurrences(l.dom, "<circle class=\"well untrusted\""), 48u);
  EXPECT_EQ(occurrences(l.dom, "<circle class=\"well absent\""), 48u);
  // One heatmap for each of the four names in wells->names, each with a cell for every well,
  // absent ones included: 4 * 96 = 384 cells.
  EXPECT_EQ(occurrences(l.dom, "<figure class=\"heatmap\""), 4u);
  EXPECT_EQ(occurrences(l.dom, "<rect class=\"cell\""), 4u * kRows * kCols);
  // Nothing is fetched: every picture is inline.
  EXPECT_EQ(l.dom.find("src=\"http"), std::string::npos);
  EXPECT_EQ(l.dom.find("href=\"http"), std::string::npos);
}

struct Blob {
  long count = 0;
  double x = 0, y = 0;  // centroid, pixels from the top left
};

// The pixels of the screenshot that have exactly colour `c`.
Blob pixelsOf(const Velmstructs::Image& shot, Rgb c) {
  Blob b;
  for (int y = 0; y < shot.height; ++y)
    for (int x = 0; x < shot.width; ++x) {
      // The image stores its bottom row first while y counts from the top, so y = 0 reads row
      // height - 1. The cast widens the product before it is scaled to a byte offset.
      const unsigned char* p =
          shot.pixels + (static_cast<std::size_t>(shot.height - 1 - y) * shot.width + x) * 3;
      // Bytes lie in the order blue, green, red, hence the reversed indexes.
      if (p[2] == c.r && p[1] == c.g && p[0] == c.b) {
        ++b.count;
        b.x += x;
        b.y += y;
      }
    }
  // With no matching pixel the centroid stays at (0, 0) instead of becoming a division by zero;
  // callers look at count as well.
  if (b.count) {
    b.x /= b.count;
    b.y /= b.count;
  }
  return b;
}

// Works backwards from values to colours: it computes the colour each column or row should have,
// then finds those pixels in the screenshot and checks how many there are and where their centroid
// lies.
TEST_F(Pages, ScreenshotShowsHeatmapCellsInTheColoursOfTheirValues) {
  PlateRecord record;
  PlateWells wells;
  samplePlate(&record, &wells);
  writeText(dir_ + "/plate.html", plateHtml(record, wells, smallPicture()));
  const Loaded l = load(dir_, dir_ + "/plate.html", dir_ + "/shot.png");
  ASSERT_EQ(l.status, 0) << l.log;
  Velmstructs::Image shot;
  ASSERT_TRUE(wellgrid::readPicture(dir_ + "/shot.png", shot).isOk());

  // Presence (c + 0.5) / 12 on its fixed scale 0..1: one colour per column.
  std::vector<Rgb> colours;
  for (int c = 0; c < kCols; ++c)
    colours.push_back(heatColour(heatPosition("presence", (c + 0.5) / kCols, 0, 1)));
  // Area 0..700 on the plate's own range: one colour per row.
  for (int r = 0; r < kRows; ++r) colours.push_back(heatColour(heatPosition("area", 100.0 * r, 0, 700)));
  // All 12 column colours and 8 row colours must differ from one another. If two were equal, their
  // pixels would merge into one blob with a meaningless centroid.
  for (std::size_t i = 0; i < colours.size(); ++i)
    for (std::size_t j = i + 1; j < colours.size(); ++j)
      ASSERT_NE(hexColour(colours[i]), hexColour(colours[j])) << "the check needs distinct colours";

  // A tenth of each area may have some other colour. A column of 8 cells has 8 * 784 = 6272 pixels
  // and needs 5644; a row of 12 has 9408 and needs 8467.
  const long cell = 28 * 28;  // the heatmap's cells for 12 columns
  // Below any possible centroid, so the first column passes the order check wherever it lies. Each
  // later column must lie strictly further right.
  double lastX = -1;
  for (int c = 0; c < kCols; ++c) {
    const Blob b = pixelsOf(shot, colours[c]);
    EXPECT_GE(b.count, kRows * cell * 9 / 10) << "column " << c + 1 << " " << hexColour(colours[c]);
    EXPECT_GT(b.x, lastX) << "column " << c + 1 << " is not right of column " << c;
    lastX = b.x;
  }
  double lastY = -1;
  for (int r = 0; r < kRows; ++r) {
    // The row colours follow the column colours in the same vector, so row r is found at kCols +
    // r.
    const Blob b = pixelsOf(shot, colours[kCols + r]);
    EXPECT_GE(b.count, kCols * cell * 9 / 10) << "row " << r << " " << hexColour(colours[kCols + r]);
    EXPECT_GT(b.y, lastY) << "row " << r << " is not below row " << r - 1;
    lastY = b.y;
  }
  // A constant value sits in the middle of the scale; the fit offset of 0.1
  // pitch at 0.4 of its 0..0.25 scale.
  EXPECT_GE(pixelsOf(shot, heatColour(0.5)).count, kRows * kCols * cell * 9 / 10);
  // Here one colour fills a whole heatmap: 96 * 784 = 75264 pixels, of which at least 67737 must
  // match.
  EXPECT_GE(pixelsOf(shot, heatColour(0.4)).count, kRows * kCols * cell * 9 / 10);
}

TEST_F(Pages, IndexPageGroupsTilesByVerdictAndLinksThePlates) {
  std::vector<PlateRecord> records(4);
  const char* statuses[] = {"ok", "missing", "failed", "untrusted"};
  // The records go in as ok, missing, failed, untrusted, which is not the order expected on the
  // page, so the order checks below cannot pass by leaving the input as it was.
  for (int i = 0; i < 4; ++i) {
    records[i].entry.id = std::string("plate") + std::to_string(i);
    records[i].status = statuses[i];
    records[i].wells = statuses[i][0] == 'o' || statuses[i][0] == 'u' ? 96 : 0;
    records[i].wellsPresent = 90 - i;
    records[i].medianSize = 100 + i;
  }
  records[2].reason = "p.png: not a PNG file";
  // The missing and failed plates get an empty thumbnail, which must produce no image element;
  // hence two images for four tiles further down.
  const std::vector<std::string> thumbnails = {smallPicture().dataUri, "", "", smallPicture().dataUri};
  writeText(dir_ + "/index.html", indexHtml(records, thumbnails));
  const Loaded l = load(dir_, dir_ + "/index.html");
  ASSERT_EQ(l.status, 0) << l.log;
  EXPECT_TRUE(consoleLines(l.log).empty()) << l.log;
  EXPECT_NE(l.dom.find("id=\"totals\">1 ok, 1 untrusted, 1 failed, 1 missing</p>"), std::string::npos);
  // Problems first.
  const std::size_t failed = l.dom.find("data-verdict=\"failed\""),
                    untrusted = l.dom.find("data-verdict=\"untrusted\""),
                    missing = l.dom.find("data-verdict=\"missing\""), ok = l.dom.find("data-verdict=\"ok\"");
  // A failed find gives npos, the largest value of its type. Once ok is known to be found, the
  // chain of comparisons below also proves that the other three were found.
  ASSERT_NE(ok, std::string::npos);
  EXPECT_LT(failed, untrusted);
  EXPECT_LT(untrusted, missing);
  EXPECT_LT(missing, ok);
  EXPECT_EQ(occurrences(l.dom, "class=\"tile\""), 4u);
  EXPECT_NE(l.dom.find("href=\"plates/plate0/plate.html\""), std::string::npos);
  // A failed plate still has a page to link to, unlike the missing one checked next.
  EXPECT_NE(l.dom.find("href=\"plates/plate2/plate.html\""), std::string::npos);
  EXPECT_EQ(l.dom.find("href=\"plates/plate1/plate.html\""), std::string::npos);  // missing: nothing to link
  EXPECT_EQ(occurrences(l.dom, "<img alt=\"overlay of"), 2u);
  EXPECT_NE(l.dom.find("p.png: not a PNG file"), std::string::npos);
}

}  // namespace
