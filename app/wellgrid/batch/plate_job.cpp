/*
 * Takes one plate from its manifest entry to a finished folder. The picture and settings are
 * hashed, the grids are found or refined from a profile, the wells are measured, and the outputs
 * are written to a staging folder that is renamed into place at the end. One record travels
 * through all stages: while its status is empty the work goes on, and the first failure fills it
 * and makes the later stages skip. The record is saved as plate.json, and on a later run it is
 * read back and its hashes are compared to decide whether the plate can be left as it is.
 */
#include "batch/plate_job.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "batch/digest.h"
#include "batch/embedded_picture.h"
#include "batch/qc_pages.h"
#include "output_file.h"
#include "picture_io.h"
#include "toolbox.h"
#include "velmstructs/autofit.h"
#include "velmstructs/measure.h"

namespace wellgrid {
namespace batch {
namespace {

namespace fs = std::filesystem;
namespace af = Velmstructs::Autofit;
namespace ms = Velmstructs::Measure;
using Json = nlohmann::ordered_json;

// Limits in pixels for the longer side of the overlay, the thumbnail and the page's picture; a
// picture within the limit keeps its size.
constexpr int kOverlaySide = 2048;
constexpr int kThumbnailSide = 240;
constexpr int kPageSide = 1200;

const Rgb kPresentColour{26, 152, 80}, kAbsentColour{190, 190, 190}, kUntrustedColour{244, 109, 67};

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csvField(const std::string& s) {
  // Inside quotes a quote is doubled, so a"b is written as "a""b".
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

// Carries the name of the output that failed up to runPlate, which turns it into a failed record.
struct WriteError {
  std::string file, reason;
};

void writeText(const std::string& path, const std::string& text) {
  try {
    OutputFile out(path);
    out.write(text.data(), text.size());
    out.commit();
  } catch (const Failure& f) {
    // Only the file's own name is passed on, without the staging folder, which does not outlast
    // the run.
    throw WriteError{fs::path(path).filename().string(), f.reason};
  }
}

// NaN for none: a plate without colonies has no median size (not 0).
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An even count takes the mean of the middle two: 1, 3, 4, 10 give 3.5.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Leaves wellsPresent alone, since that comes from the measurement and not from the fit; runPlate
// fills it in afterwards. The spot diameter is in pixels of the full picture.
GridFigures figuresOf(const Velmstructs::GridCoord& grid, const af::GridQuality& q, int width, int height) {
  GridFigures g;
  g.rows = grid.rows;
  g.cols = grid.cols;
  g.pitch = q.pitch;
  g.spotDiameter = grid.spotRatio * columnPitch(grid, width, height);
  g.periodicity = q.periodicity;
  g.explained = q.explained;
  g.presentFraction = q.presentFraction;
  g.residual = q.residual;
  g.placementMargin = q.placementMargin;
  g.trusted = q.trusted;
  g.verdict = q.verdict;
  return g;
}

// The wells in table order with the values the heatmaps show: the
// measured presence, colony area and contrast, and the fit's offset.
PlateWells wellsOf(const af::FitResult& fit, const ms::PlateMeasurement& m) {
  PlateWells w;
  // The names must stay in the same order as the values put in each row below.
  w.names = {"presence", "area", "mean_intensity", "offset"};
  for (const ms::WellMeasurement& well : m.wells) {
    const Velmstructs::GridCoord& g = fit.grids[well.grid];
    const af::GridQuality& q = fit.quality[well.grid];
    WellRow row;
    row.grid = well.grid;
    row.well = well.well;
    // Record rows run opposite to table rows: with 8 rows, record row 7 becomes table row 0. The
    // measured column counts from 1, the table's from 0.
    row.row = g.rows - 1 - well.recordRow;
    row.col = well.column - 1;
    row.x = well.x;
    row.yTop = well.y;
    row.present = well.present;
    // The fit keeps its offsets row by row in record order, so record row 2, column 5 of a
    // 12-column grid is entry 29. A well beyond the list gets NaN.
    const std::size_t k = static_cast<std::size_t>(well.recordRow) * g.cols + well.recordCol;
    row.values = {well.presence, well.area, well.meanIntensity, k < q.offset.size() ? q.offset[k] : NAN};
    w.rows.push_back(row);
  }
  return w;
}

// The measurement table with the plate's ID and time in front of each line.
std::string wellTable(const PlateSpec& entry, const std::string& measured) {
  // The two fields must match the "plate_id,time," that wellTableHeader puts in front of the
  // column names.
  const std::string prefix = csvField(entry.id) + ',' + csvField(entry.time) + ',';
  std::string t;
  std::istringstream lines(measured);
  std::string line;
  std::getline(lines, line);  // the header
  while (std::getline(lines, line)) t += prefix + line + '\n';
  return t;
}

// The picture shrunk to at most `maxSide` pixels a side with every well
// ringed in its presence colour, the rings drawn at the shrunk scale so that
// they stay visible however small the picture gets.
void drawOverlay(const Velmstructs::Image& picture, const af::FitResult& fit, const PlateWells& wells,
                 int maxSide, Velmstructs::Image* out) {
  shrinkPicture(picture, maxSide, out);
  // Taken from the full picture's size, as shrinkPicture does; the shrunk size would give a factor
  // of 1.
  const double f = shrinkFactor(picture.width, picture.height, maxSide);
  for (const WellRow& w : wells.rows) {
    const Velmstructs::GridCoord& g = fit.grids[w.grid];
    const double radius = g.spotRatio * columnPitch(g, picture.width, picture.height) / 2 / f;
    // A twelfth of the radius in whole pixels, but at least 1: radius 30 gives 2, and a
    // thumbnail's tiny rings still get a line.
    const double line = std::max(1.0, std::floor(radius / 12));
    // Absence is tested first, so an absent well is grey even in an untrusted grid; the untrusted
    // colour marks present wells only.
    const Rgb colour = !w.present                    ? kAbsentColour
                       : fit.quality[w.grid].trusted ? kPresentColour
                                                     : kUntrustedColour;
    // The well's centre in file rows; shrunk pixel y holds input rows
    // y*f .. y*f+f-1, so input position p lands at (p + 0.5) / f - 0.5.
    const double fileY = picture.height - 1 - w.yTop;
    // With f = 3, input position 4 is the middle of block 3 to 5 and lands at 4.5 / 3 - 0.5 = 1,
    // the centre of shrunk pixel 1.
    drawRing(*out, (w.x + 0.5) / f - 0.5, (fileY + 0.5) / f - 0.5, radius, line, colour);
  }
}

// readRecord asks for these same keys and refuses a record that lacks one, so a key renamed here
// must be renamed there. A NaN figure is written as null.
Json gridJson(const GridFigures& g) {
  Json j;
  j["rows"] = g.rows;
  j["cols"] = g.cols;
  j["pitch"] = g.pitch;
  j["spot_diameter"] = g.spotDiameter;
  j["periodicity"] = g.periodicity;
  j["explained"] = g.explained;
  j["present_fraction"] = g.presentFraction;
  j["residual"] = g.residual;
  j["placement_margin"] = g.placementMargin;
  j["wells_present"] = g.wellsPresent;
  j["trusted"] = g.trusted;
  j["verdict"] = g.verdict;
  return j;
}

// Used both in the record and in the settings digest. A key added, renamed or moved here changes
// the digest, and plates already finished are then run again. The resolved paths are left out, so
// the same files reached by another path still match.
Json specJson(const PlateSpec& s) {
  Json j;
  j["image"] = s.image;
  j["format"] = s.format;
  j["profile"] = s.profile;
  j["a1"] = s.a1;
  j["a1_corner"] = s.a1Corner;
  j["time"] = s.time;
  return j;
}

void finish(PlateRecord* record, std::chrono::steady_clock::time_point start) {
  // The steady clock is not moved by changes to the system time. The result is kept to the
  // millisecond: 1.23456 becomes 1.235.
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  record->seconds = std::round(s * 1000) / 1000;
}

// The manifest's a1 and a1_corner hints, given to the grid finder where it
// takes them (FitOptions with a1Corner and hasHint); a finder without them
// gets none, and the plate says so. Picked by overload, so the one source
// builds against either.
template <typename Options>
auto applyHints(const PlateSpec& entry, Options* o, int) -> decltype(o->a1Corner, o->hasHint, bool()) {
  using Corner = decltype(o->a1Corner);
  // A corner text that matches none of the four leaves the finder's own default in place.
  if (entry.a1Corner == "top-left") o->a1Corner = Corner::kTopLeft;
  if (entry.a1Corner == "top-right") o->a1Corner = Corner::kTopRight;
  if (entry.a1Corner == "bottom-left") o->a1Corner = Corner::kBottomLeft;
  if (entry.a1Corner == "bottom-right") o->a1Corner = Corner::kBottomRight;
  // The text is "x,y": "12.5,40" gives x 12.5 and y 40. It must already be well formed, because
  // std::stod throws on text that does not start with a number.
  if (!entry.a1.empty()) {
    const std::size_t comma = entry.a1.find(',');
    o->hasHint = true;
    o->hintRow = 0;
    o->hintCol = 0;
    o->hintX = std::stod(entry.a1.substr(0, comma));
    o->hintY = std::stod(entry.a1.substr(comma + 1));
  }
  return true;
}
// The caller passes 0, an int, so the overload above is the exact match and wins whenever Options
// has the members. When it has not, that overload drops out and 0 converts to long for this one.
template <typename Options>
bool applyHints(const PlateSpec&, Options*, long) {
  return false;
}

// Renames `staging` into the plate's folder, moving an older one aside
// first; false with *problem set when the file system refuses.
bool publish(const std::string& staging, const std::string& folder, std::string* problem) {
  std::error_code ec;
  // The older folder waits under a dot name next to the new one, so both moves are plain renames
  // within one directory.
  const std::string old =
      fs::path(folder).parent_path() / ("." + fs::path(folder).filename().string() + ".old");
  // A leftover from an interrupted run would make the rename below fail, as a directory cannot be
  // renamed onto one that is not empty.
  fs::remove_all(old, ec);
  // Tested before exists(), which follows links and would see only the target.
  if (fs::is_symlink(fs::symlink_status(folder, ec))) {
    *problem = folder + ": a symbolic link, not replaced";
    return false;
  }
  if (fs::exists(folder, ec)) {
    fs::rename(folder, old, ec);
    if (ec) {
      *problem = folder + ": " + ec.message();
      return false;
    }
  }
  fs::rename(staging, folder, ec);
  if (ec) {
    *problem = folder + ": " + ec.message();
    return false;
  }
  // The older results are deleted only once the new folder is in place.
  fs::remove_all(old, ec);
  return true;
}

}  // namespace

// The staging folder of runPlate and the older copy in publish sit beside this folder, under names
// starting with a dot.
std::string plateFolder(const std::string& outDir, const std::string& id) {
  return (fs::path(outDir) / "plates" / id).string();
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would use one shared by all threads.
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string wellTableHeader() {
  // Formatting an empty measurement yields just the column names, so they come from the same code
  // as the rows.
  return "plate_id,time," + ms::formatTable(ms::PlateMeasurement{}, ms::TableFormat::kCsv);
}

// Condenses what decides a plate's results, apart from the picture, into one hash: program, plate
// ID, manifest fields and the content of the profile. The picture has its own hash in the record.
// An empty result means failure, with *problem set when the profile could not be read.
std::string settingsDigest(const PlateSpec& entry, const Program& program, std::string* profileSha256,
                           std::string* problem) {
  // Stays empty for a plate without a profile, and enters the digest that way.
  profileSha256->clear();
  if (!entry.profile.empty()) {
    const Velmstructs::Status s = sha256OfFile(entry.profilePath, profileSha256);
    if (!s) {
      *problem = entry.profilePath + ": " + s.reason();
      return "";
    }
  }
  Json j;
  j["program"] = program.version;
  j["build"] = program.build;
  j["plate_id"] = entry.id;
  j["plate"] = specJson(entry);
  j["profile_sha256"] = *profileSha256;
  // The JSON type keeps keys in the order they were added, so equal settings give equal text.
  // Reordering the lines above would change the digests.
  return sha256OfText(j.dump());
}

// Does the whole job for one plate and reports failures of the stages in the returned record. A
// plate that fails on its input still gets a folder, holding a page and a plate.json with the
// reason.
PlateRecord runPlate(const PlateSpec& entry, const Program& program, const std::string& outDir, int threads) {
  const auto start = std::chrono::steady_clock::now();
  PlateRecord record;
  record.entry = entry;
  record.started = utcNow();
  const std::string folder = plateFolder(outDir, entry.id);
  const std::string staging = (fs::path(outDir) / "plates" / ("." + entry.id + ".partial")).string();
  std::error_code ec;
  // Files left by an interrupted run must go, or they would be published with the new ones. The
  // error code is overwritten by the next call, so only a failure to create the folder counts.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) {
    record.status = "failed";
    record.reason = staging + ": " + ec.message();
    finish(&record, start);
    return record;
  }

  std::string problem;
  record.settingsSha256 = settingsDigest(entry, program, &record.profileSha256, &problem);
  // Setting the status is what makes the later stages skip, so the first reason is the one that
  // stays.
  auto failWith = [&](const std::string& reason) {
    record.status = "failed";
    record.reason = reason;
  };
  Velmstructs::Image picture;
  af::FitResult fit;
  PlateWells wells;
  if (record.settingsSha256.empty()) failWith(problem);
  if (record.status.empty()) {
    // The hash is taken from the stored file and not from the decoded pixels, so that plateDone
    // can compare it without decoding the picture.
    const Velmstructs::Status s = sha256OfFile(entry.imagePath, &record.imageSha256);
    if (!s) failWith(entry.image + ": " + s.reason());
  }
  if (record.status.empty()) {
    const Velmstructs::Status s = readPicture(entry.imagePath, picture, pixelBudget());
    if (!s) failWith(entry.image + ": " + s.reason());
    record.width = picture.width;
    record.height = picture.height;
  }
  af::PlateFormat format;
  if (record.status.empty() && !af::parseFormat(entry.format, &format))
    failWith("format '" + entry.format + "' is not ROWSxCOLS");
  if (record.status.empty()) {
    Velmstructs::Status s;
    if (entry.profile.empty()) {
      af::FitOptions options;
      options.threads = threads;
      const bool hinted = applyHints(entry, &options, 0);
      // Warns only when a hint was given and the finder has no place for it.
      if (!hinted && (!entry.a1.empty() || !entry.a1Corner.empty()))
        record.warnings.push_back("the a1 and a1_corner hints are recorded but not used by this grid finder");
      s = af::autoFit(picture, format, options, &fit);
      if (!s) failWith(entry.image + ": " + s.reason());
    } else {
      Velmstructs::GridProfile rough;
      s = rough.read(entry.profilePath.c_str());
      if (!s) failWith(entry.profile + ": " + s.reason());
      // The profile's rows are turned to match the picture as it is held in memory; the same turn
      // is applied again before profile.grd is written, which returns it to the file's row order.
      if (s && storedTopRowFirst(entry.imagePath)) turnRows(rough, picture.height);
      // The status in the loop condition ends the search at the first grid of the wrong shape, so
      // a single mismatch is reported.
      for (int j = 0; s && j < rough.size; ++j)
        if (rough.grids[j].rows != format.rows || rough.grids[j].cols != format.cols) {
          failWith(entry.profile + ": grid " + std::to_string(j) + " is " +
                   std::to_string(rough.grids[j].rows) + "x" + std::to_string(rough.grids[j].cols) +
                   ", the plate's format is " + entry.format);
          // This text is never shown, as the reason is already recorded above; it only ends the
          // loop and keeps the refinement from running.
          s = Velmstructs::Status::fail("format");
        }
      if (s) {
        af::FitOptions options;
        options.threads = threads;
        s = af::refineRobust(picture, rough.grids, rough.size, options, &fit);
        if (!s) failWith(entry.profile + ": " + s.reason());
      }
    }
    if (!entry.profile.empty() && (!entry.a1.empty() || !entry.a1Corner.empty()))
      record.warnings.push_back("the a1 and a1_corner hints are not used with a profile: it places the grid");
  }
  ms::PlateMeasurement measured;
  if (record.status.empty()) {
    measured.image = entry.image;
    ms::MeasureOptions measureOptions;
    measureOptions.threads = threads;
    const Velmstructs::Status s = ms::measurePlate(
        picture, fit.grids.data(), static_cast<int>(fit.grids.size()), measureOptions, &measured);
    if (!s) failWith(entry.image + ": measuring the wells: " + s.reason());
  }
  if (record.status.empty()) {
    std::vector<double> areas;
    for (std::size_t j = 0; j < fit.grids.size(); ++j) {
      record.grids.push_back(figuresOf(fit.grids[j], fit.quality[j], picture.width, picture.height));
      GridFigures& g = record.grids.back();
      // A grid without a measured counterpart keeps the default count.
      if (j < measured.plates.size()) g.wellsPresent = measured.plates[j].present;
      record.wells += g.rows * g.cols;
      record.wellsPresent += g.wellsPresent;
      // An untrusted grid is no failure: the outputs are still written. Its verdict goes to the
      // warnings and to the reason, where several are joined with "; ".
      if (!g.trusted) {
        const std::string why = "grid " + std::to_string(j) + ": " + g.verdict;
        record.warnings.push_back(why);
        record.reason += (record.reason.empty() ? "" : "; ") + why;
      }
    }
    // Absent wells are left out so that they do not pull the median down. With no well present the
    // median is NaN, saved as null.
    for (const ms::WellMeasurement& w : measured.wells)
      if (w.present) areas.push_back(w.area);
    record.medianSize = median(areas);
    record.status = fit.allTrusted() ? "ok" : "untrusted";
    wells = wellsOf(fit, measured);
  }

  // The outputs, each named in the record with its SHA-256.
  try {
    // From here on trouble is thrown as a WriteError, so one handler below covers the files of
    // both branches.
    const std::string dir = staging + "/";
    if (record.status != "failed") {
      Velmstructs::GridProfile profile;
      profile.init(static_cast<int>(fit.grids.size()));
      for (std::size_t i = 0; i < fit.grids.size(); ++i) profile.grids[i] = fit.grids[i];
      if (storedTopRowFirst(entry.imagePath)) turnRows(profile, picture.height);
      Velmstructs::Status s = profile.write((dir + "profile.grd").c_str());
      if (!s) throw WriteError{"profile.grd", s.reason()};
      s = af::writeQuality((dir + "quality.tsv").c_str(), fit, entry.image, "");
      if (!s) throw WriteError{"quality.tsv", s.reason()};
      writeText(dir + "wells.csv",
                wellTableHeader() + wellTable(entry, ms::formatTable(measured, ms::TableFormat::kCsv)));
      Velmstructs::Image overlay, thumbnail;
      drawOverlay(picture, fit, wells, kOverlaySide, &overlay);
      const std::string overlayPng = pngBytes(overlay);
      if (overlayPng.empty()) throw WriteError{"overlay.png", "cannot encode the picture"};
      writeText(dir + "overlay.png", overlayPng);
      drawOverlay(picture, fit, wells, kThumbnailSide, &thumbnail);
      writeText(dir + "thumbnail.png", pngBytes(thumbnail));
      Velmstructs::Image shown;
      // This picture carries no rings. The factor handed over with it relates its pixels to the
      // full picture: a width of 5000 gives factor 5 and 1000 pixels shown.
      shrinkPicture(picture, kPageSide, &shown);
      PagePicture page{pngDataUri(pngBytes(shown)), shown.width, shown.height,
                       static_cast<double>(shrinkFactor(picture.width, picture.height, kPageSide))};
      writeText(dir + "plate.html", plateHtml(record, wells, page));
      // The list must name each file written above, since plateDone checks just the files listed
      // in the record. plate.json cannot be among them, because it holds the hashes itself.
      for (const char* name :
           {"profile.grd", "quality.tsv", "wells.csv", "overlay.png", "thumbnail.png", "plate.html"}) {
        Output o{name, ""};
        // Hashes the file as it reads back from disk, not the bytes in memory.
        s = sha256OfFile(dir + name, &o.sha256);
        if (!s) throw WriteError{name, s.reason()};
        record.outputs.push_back(o);
      }
    } else {
      // A failed plate gets its page too, without a picture.
      writeText(dir + "plate.html", plateHtml(record, wells, PagePicture{}));
      Output o{"plate.html", ""};
      sha256OfFile(dir + "plate.html", &o.sha256);
      record.outputs.push_back(o);
    }
  } catch (const WriteError& e) {
    record.status = "failed";
    record.reason = e.file + ": " + e.reason;
    // A partial list would vouch for a set of files that was never completed.
    record.outputs.clear();
  }
  // The time goes into plate.json, so it is fixed before that file is written; writing it and the
  // final rename are not counted.
  finish(&record, start);
  try {
    writeText(staging + "/plate.json", recordJson(record));
  } catch (const WriteError& e) {
    // Without plate.json the folder could not be recognised later, so nothing is published and an
    // earlier folder stays untouched.
    record.status = "failed";
    record.reason = e.file + ": " + e.reason;
    fs::remove_all(staging, ec);
    return record;
  }
  // Comes last, so that the plate's folder appears with its files already in it. plate.json is
  // written by now, so a failure here shows only in the returned record.
  if (!publish(staging, folder, &problem)) {
    record.status = "failed";
    record.reason = problem;
    fs::remove_all(staging, ec);
  }
  return record;
}

// The counterpart of readRecord: the keys and their types must agree in both. The resolved paths
// are not saved.
std::string recordJson(const PlateRecord& r) {
  Json j;
  j["plate_id"] = r.entry.id;
  j["plate"] = specJson(r.entry);
  j["status"] = r.status;
  j["reason"] = r.reason;
  j["warnings"] = r.warnings;
  j["image_sha256"] = r.imageSha256;
  j["profile_sha256"] = r.profileSha256;
  j["settings_sha256"] = r.settingsSha256;
  j["width"] = r.width;
  j["height"] = r.height;
  j["wells"] = r.wells;
  j["wells_present"] = r.wellsPresent;
  j["median_size"] = r.medianSize;
  Json grids = Json::array();
  for (const GridFigures& g : r.grids) grids.push_back(gridJson(g));
  j["grids"] = grids;
  Json outputs = Json::array();
  for (const Output& o : r.outputs) outputs.push_back(Json{{"file", o.name}, {"sha256", o.sha256}});
  j["outputs"] = outputs;
  j["started"] = r.started;
  j["seconds"] = r.seconds;
  return j.dump(2) + "\n";
}

namespace {

// A number of a record; JSON has no NaN, so a value that was not a number
// is written as null and read back as NaN.
double numberAt(const Json& j, const char* key) {
  // A missing key throws, which readRecord reports as a problem; only a null becomes NaN.
  const Json& v = j.at(key);
  return v.is_null() ? NAN : v.get<double>();
}

}  // namespace

bool readRecord(const std::string& path, PlateRecord* r, std::string* problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *problem = "cannot open";
    return false;
  }
  try {
    const Json j = Json::parse(in);
    // Filled aside and copied to *r at the end, so a broken record leaves the caller's untouched.
    // The image and profile paths are not in the file and stay empty.
    PlateRecord out;
    out.entry.id = j.at("plate_id").get<std::string>();
    const Json& p = j.at("plate");
    out.entry.image = p.at("image").get<std::string>();
    out.entry.format = p.at("format").get<std::string>();
    out.entry.profile = p.at("profile").get<std::string>();
    out.entry.a1 = p.at("a1").get<std::string>();
    out.entry.a1Corner = p.at("a1_corner").get<std::string>();
    out.entry.time = p.at("time").get<std::string>();
    out.status = j.at("status").get<std::string>();
    out.reason = j.at("reason").get<std::string>();
    out.warnings = j.at("warnings").get<std::vector<std::string>>();
    out.imageSha256 = j.at("image_sha256").get<std::string>();
    out.profileSha256 = j.at("profile_sha256").get<std::string>();
    out.settingsSha256 = j.at("settings_sha256").get<std::string>();
    out.width = j.at("width").get<int>();
    out.height = j.at("height").get<int>();
    out.wells = j.at("wells").get<int>();
    out.wellsPresent = j.at("wells_present").get<int>();
    out.medianSize = numberAt(j, "median_size");
    for (const Json& g : j.at("grids")) {
      GridFigures f;
      f.rows = g.at("rows").get<int>();
      f.cols = g.at("cols").get<int>();
      f.pitch = numberAt(g, "pitch");
      f.spotDiameter = numberAt(g, "spot_diameter");
      f.periodicity = numberAt(g, "periodicity");
      f.explained = numberAt(g, "explained");
      f.presentFraction = numberAt(g, "present_fraction");
      f.residual = numberAt(g, "residual");
      f.placementMargin = numberAt(g, "placement_margin");
      f.wellsPresent = g.at("wells_present").get<int>();
      f.trusted = g.at("trusted").get<bool>();
      f.verdict = g.at("verdict").get<std::string>();
      out.grids.push_back(f);
    }
    for (const Json& o : j.at("outputs"))
      out.outputs.push_back(Output{o.at("file").get<std::string>(), o.at("sha256").get<std::string>()});
    out.started = j.at("started").get<std::string>();
    out.seconds = numberAt(j, "seconds");
    *r = out;
    return true;
  } catch (const nlohmann::json::exception& e) {
    *problem = std::string("not a plate record: ") + e.what();
    return false;
  }
}

// Tells whether the results on disk still stand for this entry, with the cheap checks before the
// hashing of large files. *record may already be overwritten when the answer is false.
bool plateDone(const PlateSpec& entry, const Program& program, const std::string& outDir,
               PlateRecord* record) {
  const std::string folder = plateFolder(outDir, entry.id);
  std::string problem, profileSha;
  if (!readRecord(folder + "/plate.json", record, &problem)) return false;
  // A failed plate is run again, while an untrusted one counts as finished, since the same input
  // and settings are on record for it.
  if (record->status != "ok" && record->status != "untrusted") return false;
  // Differs after a change of program version or build, manifest fields or profile content. A
  // profile that can no longer be read gives an empty digest, which does not match the one of a
  // finished plate.
  if (record->settingsSha256 != settingsDigest(entry, program, &profileSha, &problem)) return false;
  std::string sha;
  if (!sha256OfFile(entry.imagePath, &sha) || sha != record->imageSha256) return false;
  // An output that was deleted or edited since makes the plate run again.
  for (const Output& o : record->outputs)
    if (!sha256OfFile(folder + "/" + o.name, &sha) || sha != o.sha256) return false;
  // Puts back the caller's entry, whose resolved paths the saved record lacks.
  record->entry = entry;
  return true;
}

}  // namespace batch
}  // namespace wellgrid
