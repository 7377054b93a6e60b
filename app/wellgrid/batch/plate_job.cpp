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

namespace wellgrid {
namespace batch {
namespace {

namespace fs = std::filesystem;
namespace af = Velmstructs::Autofit;
using Json = nlohmann::ordered_json;

constexpr int kOverlaySide = 2048;
constexpr int kThumbnailSide = 240;
constexpr int kPageSide = 1200;
constexpr double kPresent = 0.5;  // presence probability from which a well counts as holding a spot

const Rgb kPresentColour{26, 152, 80}, kAbsentColour{190, 190, 190}, kUntrustedColour{244, 109, 67};

std::string fixed(double v, int decimals) {
  if (!std::isfinite(v)) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// A CSV field, quoted when it holds a comma, a quote or a line break.
std::string csvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) q += c == '"' ? std::string("\"\"") : std::string(1, c);
  return q + "\"";
}

struct WriteError {
  std::string file, reason;
};

void writeText(const std::string& path, const std::string& text) {
  try {
    OutputFile out(path);
    out.write(text.data(), text.size());
    out.commit();
  } catch (const Failure& f) {
    throw WriteError{fs::path(path).filename().string(), f.reason};
  }
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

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
  for (double p : q.presence) g.wellsPresent += p >= kPresent;
  return g;
}

// The wells of the fit in reading order, with their values.
PlateWells wellsOf(const af::FitResult& fit) {
  PlateWells w;
  w.names = {"presence", "offset"};
  for (std::size_t j = 0; j < fit.grids.size(); ++j) {
    const Velmstructs::GridCoord& g = fit.grids[j];
    const af::GridQuality& q = fit.quality[j];
    for (int fromA = 0; fromA < g.rows; ++fromA) {
      const int r = g.rows - 1 - fromA;
      for (int c = 0; c < g.cols; ++c) {
        const Point p = wellCentre(g, c, r, fit.width, fit.height);
        WellRow row;
        row.grid = static_cast<int>(j);
        row.well = wellId(g, r, c);
        row.row = fromA;
        row.col = c;
        row.x = p.x;
        row.yTop = fit.height - 1 - p.y;
        const std::size_t k = static_cast<std::size_t>(r) * g.cols + c;
        row.values = {k < q.presence.size() ? q.presence[k] : NAN, k < q.offset.size() ? q.offset[k] : NAN};
        w.rows.push_back(row);
      }
    }
  }
  return w;
}

std::string wellTable(const PlateSpec& spec, const PlateWells& wells) {
  std::string t;
  for (const WellRow& w : wells.rows) {
    t += csvField(spec.id) + ',' + csvField(spec.image) + ',' + csvField(spec.time) + ',' +
         std::to_string(w.grid) + ',' + w.well + ',' + plateRowLetters(w.row) + ',' +
         std::to_string(w.col + 1) + ',' + fixed(w.x, 2) + ',' + fixed(w.yTop, 2);
    for (std::size_t k = 0; k < w.values.size(); ++k) t += ',' + fixed(w.values[k], k == 0 ? 3 : 4);
    t += '\n';
  }
  return t;
}

// The picture shrunk to at most `maxSide` pixels a side with every well
// ringed in its presence colour, the rings drawn at the shrunk scale so that
// they stay visible however small the picture gets.
void drawOverlay(const Velmstructs::Image& picture, const af::FitResult& fit, int maxSide,
                 Velmstructs::Image* out) {
  shrinkPicture(picture, maxSide, out);
  const double f = shrinkFactor(picture.width, picture.height, maxSide);
  for (std::size_t j = 0; j < fit.grids.size(); ++j) {
    const Velmstructs::GridCoord& g = fit.grids[j];
    const af::GridQuality& q = fit.quality[j];
    const double radius = g.spotRatio * columnPitch(g, picture.width, picture.height) / 2 / f;
    const double line = std::max(1.0, std::floor(radius / 12));
    for (int r = 0; r < g.rows; ++r)
      for (int c = 0; c < g.cols; ++c) {
        const std::size_t k = static_cast<std::size_t>(r) * g.cols + c;
        const bool present = k < q.presence.size() && q.presence[k] >= kPresent;
        const Rgb colour = !present ? kAbsentColour : q.trusted ? kPresentColour : kUntrustedColour;
        const Point p = wellCentre(g, c, r, picture.width, picture.height);
        // Shrunk pixel y holds input rows y*f .. y*f+f-1: its centre is (y + 0.5) f - 0.5.
        drawRing(*out, (p.x + 0.5) / f - 0.5, (p.y + 0.5) / f - 0.5, radius, line, colour);
      }
  }
}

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
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  record->seconds = std::round(s * 1000) / 1000;
}

// Renames `staging` into the plate's folder, moving an older one aside
// first; false with *problem set when the file system refuses.
bool publish(const std::string& staging, const std::string& folder, std::string* problem) {
  std::error_code ec;
  const std::string old =
      fs::path(folder).parent_path() / ("." + fs::path(folder).filename().string() + ".old");
  fs::remove_all(old, ec);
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
  fs::remove_all(old, ec);
  return true;
}

}  // namespace

std::string plateFolder(const std::string& outDir, const std::string& id) {
  return (fs::path(outDir) / "plates" / id).string();
}

std::string utcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string wellTableHeader() {
  return "plate_id,image,time,grid,well,row,column,x,y_top,presence,offset\n";
}

std::string settingsDigest(const PlateSpec& spec, const Program& program, std::string* profileSha256,
                           std::string* problem) {
  profileSha256->clear();
  if (!spec.profile.empty()) {
    const Velmstructs::Status s = sha256OfFile(spec.profilePath, profileSha256);
    if (!s) {
      *problem = spec.profilePath + ": " + s.reason();
      return "";
    }
  }
  Json j;
  j["program"] = program.version;
  j["build"] = program.build;
  j["plate_id"] = spec.id;
  j["plate"] = specJson(spec);
  j["profile_sha256"] = *profileSha256;
  return sha256OfText(j.dump());
}

PlateRecord runPlate(const PlateSpec& spec, const Program& program, const std::string& outDir) {
  const auto start = std::chrono::steady_clock::now();
  PlateRecord record;
  record.spec = spec;
  record.started = utcNow();
  const std::string folder = plateFolder(outDir, spec.id);
  const std::string staging = (fs::path(outDir) / "plates" / ("." + spec.id + ".partial")).string();
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) {
    record.status = "failed";
    record.reason = staging + ": " + ec.message();
    finish(&record, start);
    return record;
  }

  std::string problem;
  record.settingsSha256 = settingsDigest(spec, program, &record.profileSha256, &problem);
  auto failWith = [&](const std::string& reason) {
    record.status = "failed";
    record.reason = reason;
  };
  Velmstructs::Image picture;
  af::FitResult fit;
  PlateWells wells;
  if (record.settingsSha256.empty()) failWith(problem);
  if (record.status.empty()) {
    const Velmstructs::Status s = sha256OfFile(spec.imagePath, &record.imageSha256);
    if (!s) failWith(spec.image + ": " + s.reason());
  }
  if (record.status.empty()) {
    const Velmstructs::Status s = readPicture(spec.imagePath, picture);
    if (!s) failWith(spec.image + ": " + s.reason());
    record.width = picture.width;
    record.height = picture.height;
  }
  af::PlateFormat format;
  if (record.status.empty() && !af::parseFormat(spec.format, &format))
    failWith("format '" + spec.format + "' is not ROWSxCOLS");
  if (record.status.empty()) {
    Velmstructs::Status s;
    if (spec.profile.empty()) {
      s = af::autoFit(picture, format, af::FitOptions{}, &fit);
      if (!s) failWith(spec.image + ": " + s.reason());
    } else {
      Velmstructs::GridProfile rough;
      s = rough.read(spec.profilePath.c_str());
      if (!s) failWith(spec.profile + ": " + s.reason());
      for (int j = 0; s && j < rough.size; ++j)
        if (rough.grids[j].rows != format.rows || rough.grids[j].cols != format.cols) {
          failWith(spec.profile + ": grid " + std::to_string(j) + " is " +
                   std::to_string(rough.grids[j].rows) + "x" + std::to_string(rough.grids[j].cols) +
                   ", the plate's format is " + spec.format);
          s = Velmstructs::Status::fail("format");
        }
      if (s) {
        s = af::refineRobust(picture, rough.grids, rough.size, &fit);
        if (!s) failWith(spec.profile + ": " + s.reason());
      }
    }
    if (!spec.a1.empty() || !spec.a1Corner.empty())
      record.warnings.push_back("the a1 and a1_corner hints are recorded but not used by this grid finder");
  }
  if (record.status.empty()) {
    std::vector<double> sizes;
    for (std::size_t j = 0; j < fit.grids.size(); ++j) {
      record.grids.push_back(figuresOf(fit.grids[j], fit.quality[j], picture.width, picture.height));
      const GridFigures& g = record.grids.back();
      record.wells += g.rows * g.cols;
      record.wellsPresent += g.wellsPresent;
      if (!g.trusted) {
        const std::string why = "grid " + std::to_string(j) + ": " + g.verdict;
        record.warnings.push_back(why);
        record.reason += (record.reason.empty() ? "" : "; ") + why;
      }
      for (int k = 0; k < g.wellsPresent; ++k) sizes.push_back(g.spotDiameter);
    }
    record.medianSize = median(sizes);
    record.status = fit.allTrusted() ? "ok" : "untrusted";
    wells = wellsOf(fit);
  }

  // The outputs, each named in the record with its SHA-256.
  try {
    const std::string dir = staging + "/";
    if (record.status != "failed") {
      Velmstructs::GridProfile profile;
      profile.init(static_cast<int>(fit.grids.size()));
      for (std::size_t i = 0; i < fit.grids.size(); ++i) profile.grids[i] = fit.grids[i];
      Velmstructs::Status s = profile.write((dir + "profile.grd").c_str());
      if (!s) throw WriteError{"profile.grd", s.reason()};
      s = af::writeQuality((dir + "quality.tsv").c_str(), fit);
      if (!s) throw WriteError{"quality.tsv", s.reason()};
      writeText(dir + "wells.csv", wellTableHeader() + wellTable(spec, wells));
      Velmstructs::Image overlay, thumbnail;
      drawOverlay(picture, fit, kOverlaySide, &overlay);
      const std::string overlayPng = pngBytes(overlay);
      if (overlayPng.empty()) throw WriteError{"overlay.png", "cannot encode the picture"};
      writeText(dir + "overlay.png", overlayPng);
      drawOverlay(picture, fit, kThumbnailSide, &thumbnail);
      writeText(dir + "thumbnail.png", pngBytes(thumbnail));
      Velmstructs::Image shown;
      shrinkPicture(picture, kPageSide, &shown);
      PagePicture page{pngDataUri(pngBytes(shown)), shown.width, shown.height,
                       static_cast<double>(shrinkFactor(picture.width, picture.height, kPageSide))};
      writeText(dir + "plate.html", plateHtml(record, wells, page));
      for (const char* name :
           {"profile.grd", "quality.tsv", "wells.csv", "overlay.png", "thumbnail.png", "plate.html"}) {
        Output o{name, ""};
        s = sha256OfFile(dir + name, &o.sha256);
        if (!s) throw WriteError{name, s.reason()};
        record.outputs.push_back(o);
      }
    } else {
      writeText(dir + "plate.html", plateHtml(record, wells, PagePicture{}));
      Output o{"plate.html", ""};
      sha256OfFile(dir + "plate.html", &o.sha256);
      record.outputs.push_back(o);
    }
  } catch (const WriteError& e) {
    record.status = "failed";
    record.reason = e.file + ": " + e.reason;
    record.outputs.clear();
  }
  finish(&record, start);
  try {
    writeText(staging + "/plate.json", recordJson(record));
  } catch (const WriteError& e) {
    record.status = "failed";
    record.reason = e.file + ": " + e.reason;
    fs::remove_all(staging, ec);
    return record;
  }
  if (!publish(staging, folder, &problem)) {
    record.status = "failed";
    record.reason = problem;
    fs::remove_all(staging, ec);
  }
  return record;
}

std::string recordJson(const PlateRecord& r) {
  Json j;
  j["plate_id"] = r.spec.id;
  j["plate"] = specJson(r.spec);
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

bool readRecord(const std::string& path, PlateRecord* r, std::string* problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *problem = "cannot open";
    return false;
  }
  try {
    const Json j = Json::parse(in);
    PlateRecord out;
    out.spec.id = j.at("plate_id").get<std::string>();
    const Json& p = j.at("plate");
    out.spec.image = p.at("image").get<std::string>();
    out.spec.format = p.at("format").get<std::string>();
    out.spec.profile = p.at("profile").get<std::string>();
    out.spec.a1 = p.at("a1").get<std::string>();
    out.spec.a1Corner = p.at("a1_corner").get<std::string>();
    out.spec.time = p.at("time").get<std::string>();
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
    out.medianSize = j.at("median_size").get<double>();
    for (const Json& g : j.at("grids")) {
      GridFigures f;
      f.rows = g.at("rows").get<int>();
      f.cols = g.at("cols").get<int>();
      f.pitch = g.at("pitch").get<double>();
      f.spotDiameter = g.at("spot_diameter").get<double>();
      f.periodicity = g.at("periodicity").get<double>();
      f.explained = g.at("explained").get<double>();
      f.presentFraction = g.at("present_fraction").get<double>();
      f.residual = g.at("residual").get<double>();
      f.placementMargin = g.at("placement_margin").get<double>();
      f.wellsPresent = g.at("wells_present").get<int>();
      f.trusted = g.at("trusted").get<bool>();
      f.verdict = g.at("verdict").get<std::string>();
      out.grids.push_back(f);
    }
    for (const Json& o : j.at("outputs"))
      out.outputs.push_back(Output{o.at("file").get<std::string>(), o.at("sha256").get<std::string>()});
    out.started = j.at("started").get<std::string>();
    out.seconds = j.at("seconds").get<double>();
    *r = out;
    return true;
  } catch (const nlohmann::json::exception& e) {
    *problem = std::string("not a plate record: ") + e.what();
    return false;
  }
}

bool plateDone(const PlateSpec& spec, const Program& program, const std::string& outDir,
               PlateRecord* record) {
  const std::string folder = plateFolder(outDir, spec.id);
  std::string problem, profileSha;
  if (!readRecord(folder + "/plate.json", record, &problem)) return false;
  if (record->status != "ok" && record->status != "untrusted") return false;
  if (record->settingsSha256 != settingsDigest(spec, program, &profileSha, &problem)) return false;
  std::string sha;
  if (!sha256OfFile(spec.imagePath, &sha) || sha != record->imageSha256) return false;
  for (const Output& o : record->outputs)
    if (!sha256OfFile(folder + "/" + o.name, &sha) || sha != o.sha256) return false;
  record->spec = spec;
  return true;
}

}  // namespace batch
}  // namespace wellgrid
