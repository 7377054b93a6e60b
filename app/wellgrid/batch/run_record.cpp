/*
 * Gathers the plate folders of a batch into the run's files, then boils the totals down to a line
 * and an exit status. collectRun() takes each plate's record, replaces it with a missing one when
 * its settings or well table no longer match, and builds the combined table, the totals and a
 * thumbnail list that runs parallel to the records. Nothing is written until every plate has been
 * looked at, and run.json comes after the two files whose digests it holds. summaryLine() and
 * exitStatus() need only the totals.
 */
#include "batch/run_record.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "batch/digest.h"
#include "batch/embedded_picture.h"
#include "batch/qc_pages.h"
#include "output_file.h"
#include "toolbox.h"

namespace wellgrid {
namespace batch {
namespace {

using Json = nlohmann::ordered_json;
using Velmstructs::Status;

// Binary mode keeps the bytes as they are on disk, which the SHA-256 comparisons in collectRun()
// depend on. An empty file sets the failure flag on s, not on in, so it still counts as read.
bool readBytes(const std::string& path, std::string* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *bytes = s.str();
  return !in.bad();
}

// The pointer goes into r.outputs, so it is stale once r is reassigned.
const Output* findOutput(const PlateRecord& r, const std::string& name) {
  for (const Output& o : r.outputs)
    if (o.name == name) return &o;
  return nullptr;
}

// Starts from the plate's own record and replaces its outputs, so that the names are relative to
// the run's folder: wells.csv of plate P1 becomes plates/P1/wells.csv.
Json plateJson(const PlateRecord& r) {
  Json j = Json::parse(recordJson(r));
  Json outputs = Json::array();
  for (const Output& o : r.outputs)
    outputs.push_back(Json{{"file", "plates/" + r.entry.id + "/" + o.name}, {"sha256", o.sha256}});
  j["outputs"] = outputs;
  return j;
}

// Turns the Failure that OutputFile throws into a Status, so collectRun() can put the file's name
// in front of the reason.
Status writeWhole(const std::string& path, const std::string& text) {
  try {
    OutputFile out(path);
    out.write(text.data(), text.size());
    out.commit();
  } catch (const Failure& f) {
    return Status::fail(f.reason);
  }
  return Status::ok();
}

}  // namespace

Status collectRun(const std::vector<PlateSpec>& plates, const Program& program, const RunSettings& settings,
                  const Invocation& invocation, std::vector<PlateRecord>* records, Totals* totals) {
  records->clear();
  *totals = Totals{};
  std::vector<std::string> thumbnails;
  std::string table = wellTableHeader();
  for (const PlateSpec& entry : plates) {
    const std::string folder = plateFolder(settings.outDir, entry.id);
    PlateRecord r;
    std::string problem, profileSha, thumbnail;
    std::error_code ec;
    if (!readRecord(folder + "/plate.json", &r, &problem)) {
      // The error_code overload does not throw. It separates a plate that has no record from one
      // whose record cannot be read, which keeps the parser's problem in its reason.
      const bool absent = !std::filesystem::exists(folder + "/plate.json", ec);
      r = PlateRecord{};
      r.status = "missing";
      r.reason = absent ? "no plate record" : "plate.json: " + problem;
    } else if (r.settingsSha256 != settingsDigest(entry, program, &profileSha, &problem)) {
      r = PlateRecord{};
      r.status = "missing";
      r.reason = "the plate's outputs are for other settings or another build";
    } else if (r.status == "ok" || r.status == "untrusted") {
      std::string wells;
      const Output* o = findOutput(r, "wells.csv");
      // The order matters: o is tested before it is used and wells is filled before it is hashed.
      // A failed plate never gets here and keeps its own status and reason.
      if (!o || !readBytes(folder + "/wells.csv", &wells) || sha256OfText(wells) != o->sha256) {
        r = PlateRecord{};
        r.status = "missing";
        r.reason = "wells.csv is absent or changed since the plate ran";
      } else {
        const std::string header = wellTableHeader();
        // Each plate's file starts with the header that table already holds, so it is cut off. A
        // file that starts otherwise is appended in full.
        table += wells.compare(0, header.size(), header) == 0 ? wells.substr(header.size()) : wells;
        // The run page links each plate's own thumbnail rather than
        // embedding it: a run of thousands of plates keeps a page of tiles
        // the browser loads as they scroll into view, not hundreds of
        // megabytes of inline pictures. Plate IDs hold only letters,
        // digits, '.', '_' and '-', so the path needs no escaping.
        std::string png;
        const Output* t = findOutput(r, "thumbnail.png");
        // A thumbnail that is absent or changed only leaves the link empty; the plate keeps its
        // status.
        if (t && readBytes(folder + "/thumbnail.png", &png) && sha256OfText(png) == t->sha256)
          thumbnail = "plates/" + entry.id + "/thumbnail.png";
      }
    }
    // The resets above also wipe the entry, and plateJson() needs its ID, so it is set for every
    // plate.
    r.entry = entry;
    ++totals->plates;
    if (r.status == "ok")
      ++totals->ok;
    else if (r.status == "untrusted")
      ++totals->untrusted;
    else if (r.status == "failed")
      ++totals->failed;
    else
      ++totals->missing;
    records->push_back(r);
    // Pushed even when empty, so that thumbnails[i] belongs to records[i].
    thumbnails.push_back(thumbnail);
  }

  const std::string dir = settings.outDir + "/";
  Status s = writeWhole(dir + "wells.csv", table);
  if (!s) return Status::fail(dir + "wells.csv: " + s.reason());
  const std::string index = indexHtml(*records, thumbnails);
  s = writeWhole(dir + "index.html", index);
  if (!s) return Status::fail(dir + "index.html: " + s.reason());

  Json run;
  run["program"] = "wellgrid batch";
  run["version"] = program.version;
  run["build"] = program.build;
  run["input"] = settings.input;
  Json options;
  options["format"] = settings.format;
  options["fit"] = "automatic from the plate's format; robust refinement when the plate names a profile";
  options["presence_threshold"] = 0.5;
  options["overlay_side"] = 2048;
  options["thumbnail_side"] = 240;
  run["options"] = options;
  Json inv;
  inv["command_line"] = invocation.commandLine;
  inv["output"] = settings.outDir;
  inv["mode"] = invocation.mode;
  inv["jobs"] = invocation.jobs;
  inv["resume"] = invocation.resume;
  inv["started"] = invocation.started;
  inv["finished"] = utcNow();
  run["invocation"] = inv;
  Json list = Json::array();
  for (const PlateRecord& r : *records) list.push_back(plateJson(r));
  run["plates"] = list;
  // The digests are taken from the strings just written, not from the files read back.
  run["tables"] = Json{{"wells.csv", sha256OfText(table)}, {"index.html", sha256OfText(index)}};
  run["totals"] = Json{{"plates", totals->plates},
                       {"ok", totals->ok},
                       {"untrusted", totals->untrusted},
                       {"failed", totals->failed},
                       {"missing", totals->missing}};
  s = writeWhole(dir + "run.json", run.dump(2) + "\n");
  if (!s) return Status::fail(dir + "run.json: " + s.reason());
  return Status::ok();
}

std::string summaryLine(const Totals& t) {
  return std::to_string(t.plates) + (t.plates == 1 ? " plate: " : " plates: ") + std::to_string(t.ok) +
         " ok, " + std::to_string(t.untrusted) + " untrusted, " + std::to_string(t.failed) + " failed, " +
         std::to_string(t.missing) + " missing";
}

// Failed or missing plates outweigh untrusted ones: 2 untrusted and 1 failed give 1, 2 untrusted
// alone give 3. A run with no plates gives 0.
int exitStatus(const Totals& t) {
  if (t.failed > 0 || t.missing > 0) return 1;
  return t.untrusted > 0 ? 3 : 0;
}

}  // namespace batch
}  // namespace wellgrid
