// wellgrid series run as a user runs it, on a small synthetic series
// written to files: what it writes, that a rerun writes the same bytes,
// and what a broken or blank frame does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "batch/digest.h"
#include "support/synthetic_plate.h"
#include "support/synthetic_series.h"
#include "support/test_files.h"
#include "support/test_output.h"

#ifdef WELLGRID_TOOLBOX

namespace {

using wellgrid_testing::readText;

// A 96 plate, 16 frames half an hour apart, named in reverse order of
// time so that only the manifest's time stamps order them.
wellgrid_testing::SeriesLayout smallSeries() {
  wellgrid_testing::SeriesLayout s;
  // Pixels. Twelve columns at pitch 30 span 11 * 30 = 330 of the 460, and eight rows span 210 of
  // the 330, which leaves more than a pitch on each side for a centred plate that moves a little.
  s.width = 460;
  s.height = 330;
  s.rows = 8;
  s.cols = 12;
  s.pitch = 30;
  s.frames = 16;
  // Hours between frames. It has to agree with the 90 minutes per frame in writeSeries, and the
  // tests below rely on it: frame 7 lies at 10.5 h and frame 15 at 22.5 h.
  s.interval = 1.5;
  return s;
}

// With 16 frames, frame 0 is shot115.bmp and frame 15 is shot100.bmp. Starting at 100 keeps three
// digits up to 900 frames, so sorting by text also gives the reverse of time.
std::string frameName(int i, int frames) {
  return "shot" + std::to_string(100 + frames - 1 - i) + ".bmp";
}

// Writes the frames (frame `blank` all grey, frame `cut` cut short) and
// manifest.csv into `folder`.
void writeSeries(const std::string& folder, int blank = -1, int cut = -1) {
  ASSERT_TRUE(wellgrid_testing::freshFolder(folder));
  const wellgrid_testing::SyntheticSeries series(smallSeries());
  const int n = series.layout().frames;
  std::string manifest = "image,time\n";
  for (int i = 0; i < n; ++i) {
    Velmstructs::Image image;
    series.draw(i, &image);
    // Done before the file is written, so the blank frame is still a well-formed BMP that loads
    // and merely shows nothing to follow.
    if (i == blank) std::memset(image.pixels, 128, static_cast<std::size_t>(image.width) * image.height * 3);
    const std::string path = folder + "/" + frameName(i, n);
    ASSERT_TRUE(image.writeBmp(path.c_str()).isOk());
    // Halved after a complete write: the header at the front survives and still promises the full
    // size, while the pixel data end early.
    if (i == cut) {
      std::vector<unsigned char> bytes = wellgrid_testing::readFile(path.c_str());
      bytes.resize(bytes.size() / 2);
      ASSERT_TRUE(wellgrid_testing::writeFile(path.c_str(), bytes));
    }
    const int minutes = 90 * i;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-03-01T%02d:%02d:00Z", 8 + minutes / 60, minutes % 60);
    // The names carry no folder, because the tests run the command inside `folder`, where the
    // manifest and the frames lie side by side.
    manifest += frameName(i, n) + "," + stamp + "\n";
  }
  std::vector<unsigned char> text(manifest.begin(), manifest.end());
  ASSERT_TRUE(wellgrid_testing::writeFile((folder + "/manifest.csv").c_str(), text));
}

// A closing newline adds no empty last line, so "a\nb\n" gives two lines and the counts below are
// the header plus the data rows. Empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Used both as the exact content of the output folder and as the list of files compared after a
// rerun, so a new output of the command has to be entered here.
const char* const kOutputs[] = {"frames.csv",  "profile.grd", "run.json",
                                "series.html", "summary.csv", "wells.csv"};

TEST(SeriesCommand, WritesTablesPageAndRecordAndRerunsToTheSameBytes) {
  const std::string dir = std::string(WELLGRID_BINARY_DIR) + "/series_cli";
  writeSeries(dir);
  const wellgrid_testing::RunResult run = wellgrid_testing::runIn(
      dir, WELLGRID_TOOLBOX, {"series", "manifest.csv", "--format", "8x12", "-o", "out"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find("16 frames, 16 tracked, 0 untracked"), std::string::npos) << run.out;
  // Compared as whole sets, so a leftover temporary file fails as surely as a missing table.
  EXPECT_EQ(wellgrid_testing::listing(dir + "/out"),
            std::set<std::string>(std::begin(kOutputs), std::end(kOutputs)));

  const std::vector<std::string> frames = lines(readText(dir + "/out/frames.csv"));
  // One header and 16 frames. This is an ASSERT because frames[16] is indexed below.
  ASSERT_EQ(frames.size(), 17u);
  // Ordered by time, not by name: the first frame is the last name.
  EXPECT_EQ(frames[1].rfind("0,shot115.bmp,0.0000,1,", 0), 0u) << frames[1];
  // rfind from position 0 can match only at the start, so it tests a prefix and leaves the later
  // columns free.
  EXPECT_EQ(frames[16].rfind("15,shot100.bmp,22.5000,1,best frame,", 0), 0u) << frames[16];
  const std::vector<std::string> summary = lines(readText(dir + "/out/summary.csv"));
  ASSERT_EQ(summary.size(), 97u);
  EXPECT_EQ(summary[1].rfind("A01,1,1,", 0), 0u);
  EXPECT_EQ(summary[96].rfind("H12,8,12,", 0), 0u);
  // A header and one row per well and frame: 1 + 96 * 16 = 1537 lines.
  EXPECT_EQ(lines(readText(dir + "/out/wells.csv")).size(), 1u + 96 * 16);

  const nlohmann::json record = nlohmann::json::parse(readText(dir + "/out/run.json"));
  EXPECT_EQ(record["totals"]["frames"], 16);
  EXPECT_EQ(record["totals"]["untracked"], 0);
  EXPECT_EQ(record["status"], "ok");
  EXPECT_EQ(record["frames"].size(), 16u);
  // The digests are computed again from the files on disk, so a file altered after its digest was
  // recorded fails here.
  for (const auto& out : record["outputs"]) {
    std::string sha;
    ASSERT_TRUE(wellgrid::batch::sha256OfFile(dir + "/out/" + out["name"].get<std::string>(), &sha).isOk());
    EXPECT_EQ(out["sha256"], sha) << out["name"];
  }
  const std::string page = readText(dir + "/out/series.html");
  EXPECT_NE(page.find("<svg id=\"curves\""), std::string::npos);
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n') > 96, true);
  EXPECT_EQ(page.find("http"), page.find("http://www.w3.org/2000/svg")) << "the page fetches nothing";

  // The same inputs and options give the same bytes (run.json apart from
  // its time stamps and the output folder named on the command line).
  const wellgrid_testing::RunResult again = wellgrid_testing::runIn(
      dir, WELLGRID_TOOLBOX, {"series", "manifest.csv", "--format", "8x12", "-o", "out2"});
  ASSERT_EQ(again.status, 0) << again.err;
  for (const char* name : kOutputs) {
    if (std::string(name) == "run.json") continue;
    EXPECT_EQ(readText(dir + "/out/" + name), readText(dir + "/out2/" + name)) << name;
  }
  // Parsed rather than compared as text, so that the fields that differ between runs can be
  // removed. `first` is a copy, since `record` is const.
  nlohmann::json second = nlohmann::json::parse(readText(dir + "/out2/run.json")), first = record;
  // The list holds pointers because an initializer list of json values would hold copies, and the
  // erasures would not reach `first` and `second`.
  for (nlohmann::json* r : {&first, &second}) {
    r->erase("started");
    r->erase("seconds");
    r->erase("command_line");
    (*r)["options"].erase("output");
  }
  EXPECT_EQ(first, second);
}

// The browser loads the page without a window and prints the resulting DOM to standard output. The
// counts are taken from that, so they hold for elements in the file as well as for those a script
// adds.
TEST(SeriesCommand, PageLoadsInABrowserWithACurvePerWellAndTheGridOnFrames) {
  const std::string browser = WELLGRID_CHROMIUM;
  if (browser.empty() || access(browser.c_str(), X_OK) != 0)
    GTEST_SKIP()
        << "Chromium is not installed (tools/setup install test): the page is not checked in a browser";
  const std::string dir = std::string(WELLGRID_BINARY_DIR) + "/series_cli_page";
  writeSeries(dir);
  const wellgrid_testing::RunResult run = wellgrid_testing::runIn(
      dir, WELLGRID_TOOLBOX, {"series", "manifest.csv", "--format", "8x12", "-o", "out"});
  ASSERT_EQ(run.status, 0) << run.err;
  // A profile of its own keeps the browser apart from the user's settings and from an instance
  // already running.
  ASSERT_TRUE(wellgrid_testing::freshFolder(dir + "/profile"));
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + dir + "/profile",
                                   "--enable-logging=stderr",
                                   "--v=0",
                                   "--dump-dom"};
  // Chromium refuses to start as root with its sandbox on, which is the usual case in a container.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("file://" + dir + "/out/series.html");
  wellgrid_testing::RunOptions options;
  options.timeLimit = 120;
  const wellgrid_testing::RunResult page = wellgrid_testing::runIn(dir, browser, args, options);
  ASSERT_EQ(page.status, 0) << page.err;
  // Console messages reach standard error through --enable-logging=stderr. Without that flag this
  // check would pass whatever the page reported.
  EXPECT_EQ(page.err.find(":CONSOLE"), std::string::npos) << page.err;
  auto count = [&](const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = page.out.find(what); at != std::string::npos; at = page.out.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<g class=\"well\""), 96u);
  EXPECT_EQ(count("<polyline"), 96u);
  // The first, the middle and the best (last) frame, each with its picture.
  EXPECT_EQ(count("<figure>"), 3u);
  // The pictures are embedded as data, so the page can be moved without carrying image files
  // along.
  EXPECT_EQ(count("src=\"data:image/png;base64,"), 3u);
  EXPECT_EQ(count("<tr class=\"untracked\">"), 0u);
}

// The exit status tells the cases apart: 0 when all frames are tracked, 3 when the series is
// finished with an untracked frame, 1 when a frame cannot be read.
TEST(SeriesCommand, FlagsABlankFrameAndRefusesABrokenOne) {
  const std::string dir = std::string(WELLGRID_BINARY_DIR) + "/series_cli_blank";
  writeSeries(dir, 7);
  const wellgrid_testing::RunResult run = wellgrid_testing::runIn(
      dir, WELLGRID_TOOLBOX, {"series", "manifest.csv", "--format", "8x12", "-o", "out"});
  EXPECT_EQ(run.status, 3) << run.err;
  EXPECT_NE(run.err.find("1 of 16 frames untracked"), std::string::npos) << run.err;
  const std::vector<std::string> frames = lines(readText(dir + "/out/frames.csv"));
  ASSERT_EQ(frames.size(), 17u);
  // The fourth column says whether the frame was tracked; the wells of the
  // blank one are not read, and the frames beyond it are carried on.
  for (int i = 0; i < 16; ++i) {
    std::istringstream fields(frames[1 + i]);
    std::string field;
    // Each read overwrites `field`, so after four it holds the tracked column. For frame 7 the row
    // begins 7, shot108.bmp, the time, 0.
    for (int k = 0; k < 4; ++k) std::getline(fields, field, ',');
    EXPECT_EQ(field, i == 7 ? "0" : "1") << frames[1 + i];
  }
  for (const std::string& line : lines(readText(dir + "/out/wells.csv"))) {
    // The comma belongs to the prefix: it ties the match to the whole frame number. The row must
    // then hold a 0 followed by empty fields, not zeros that could pass for measurements.
    if (line.rfind("7,", 0) == 0) {
      EXPECT_NE(line.find(",0,,,"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(nlohmann::json::parse(readText(dir + "/out/run.json"))["status"], "untrusted");
  // The page shows the untracked frame beside the first, middle and best.
  const std::string page = readText(dir + "/out/series.html");
  // The text stops after "untracked: ", which leaves the wording of the reason free.
  EXPECT_NE(page.find("<figcaption>frame 7 (" + frameName(7, 16) + ", 10.50 h): untracked: "),
            std::string::npos);
  EXPECT_NE(page.find("<tr class=\"untracked\"><td>7</td>"), std::string::npos);

  // A frame cut short stops the series, naming the frame; nothing is written.
  const std::string broken = std::string(WELLGRID_BINARY_DIR) + "/series_cli_cut";
  writeSeries(broken, -1, 4);
  const wellgrid_testing::RunResult cut = wellgrid_testing::runIn(
      broken, WELLGRID_TOOLBOX, {"series", "manifest.csv", "--format", "8x12", "-o", "out"});
  EXPECT_EQ(cut.status, 1);
  // Frame 4 is shot111.bmp. The message must begin with the command and that name, so the user
  // knows which file to replace.
  EXPECT_EQ(cut.err.rfind("wellgrid series: " + frameName(4, 16) + ": ", 0), 0u) << cut.err;
  EXPECT_EQ(wellgrid_testing::listing(broken).count("out"), 0u);
}

}  // namespace

#else

// Keeps the suite visible as skipped in a build without the toolbox, where the tests above are not
// compiled.
TEST(SeriesCommand, NeedsTheToolbox) {
  GTEST_SKIP() << "built without the wellgrid toolbox";
}

#endif
