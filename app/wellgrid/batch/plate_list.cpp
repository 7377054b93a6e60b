/*
 * Turns the input of a batch, a folder or a CSV manifest, into a list of PlateSpec entries.
 * listPlates() checks the default format, picks listFolder() or listManifest() by the kind of
 * path, and both append entries with raw IDs. makeUnique() runs last, since an ID depends on the
 * ones before it. A manifest that fails midway leaves its earlier rows in the vector, so the list
 * counts only when the Status is ok. Pictures are not opened here; an unreadable one is still
 * listed.
 */
#include "batch/plate_list.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace wellgrid {
namespace batch {
namespace {

namespace fs = std::filesystem;
using Velmstructs::Status;

// Looks at the text after the last dot, lowercased: "scan.v2.TIF" gives "tif" and passes, while
// "scan" without a dot does not.
bool isPictureName(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const char* const kExtensions[] = {"bmp", "png", "jpg", "jpeg", "tif", "tiff"};
  for (const char* e : kExtensions)
    if (ext == e) return true;
  return false;
}

// Drops the folders and the last extension: "day1/p7.raw.png" gives "p7.raw".
std::string stemOf(const std::string& path) {
  return fs::path(path).stem().string();
}

// Splits one CSV record. False when a quote is left open.
bool splitCsv(const std::string& line, std::vector<std::string>* fields) {
  // The caller reuses one vector for all lines, so old fields have to go first.
  fields->clear();
  std::string field;
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      // A doubled quote has to be tested before the closing quote, otherwise the first of the pair
      // would end the field. The extra ++i skips the second one.
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        field += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields->push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // The last field has no comma after it and is added here, so even an empty line gives one empty
  // field. For example "120,80",p1 with the quotes around the pair gives the two fields 120,80 and
  // p1.
  fields->push_back(field);
  // Records are single lines, so a quoted field cannot go on into the next line; it ends up here
  // as an open quote.
  return !quoted;
}

std::string trimmed(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

bool validCorner(const std::string& s) {
  return s == "top-left" || s == "top-right" || s == "bottom-left" || s == "bottom-right";
}

// Cuts at the first comma and needs a whole number text on both sides. "120, 80.5" passes; "1,2,3"
// fails because its second part "2,3" is not used up by the read.
bool validPoint(const std::string& s) {
  const std::size_t comma = s.find(',');
  if (comma == std::string::npos) return false;
  for (const std::string& part : {s.substr(0, comma), s.substr(comma + 1)}) {
    const std::string t = trimmed(part);
    if (t.empty()) return false;
    std::istringstream in(t);
    double v;
    in >> v;
    // eof() rejects trailing text such as "80px", and !(v >= 0) rejects a NaN as well as negative
    // values.
    if (in.fail() || !in.eof() || !(v >= 0) || v > 1e9) return false;
  }
  return true;
}

// An empty name stays empty, so a row without a profile also has an empty profilePath rather than
// the folder's path.
std::string joined(const std::string& folder, const std::string& name) {
  if (name.empty() || fs::path(name).is_absolute() || folder.empty() || folder == ".") return name;
  return (fs::path(folder) / name).string();
}

// Makes each ID safe before comparing, since two different texts can become the same one: "a b"
// and "a/b" both give "a_b", and the second turns into "a_b-2". Suffixed IDs are recorded too, so
// the list x, x, x-2 becomes x, x-2, x-2-2.
void makeUnique(std::vector<PlateSpec>* plates) {
  std::set<std::string> used;
  for (PlateSpec& p : *plates) {
    std::string id = safePlateId(p.id);
    if (used.count(id)) {
      for (int n = 2;; ++n) {
        const std::string candidate = id + "-" + std::to_string(n);
        if (!used.count(candidate)) {
          id = candidate;
          break;
        }
      }
    }
    used.insert(id);
    p.id = id;
  }
}

Status listFolder(const std::string& folder, const std::string& format, std::vector<PlateSpec>* plates) {
  if (format.empty()) return Status::fail("a folder of pictures needs --format ROWSxCOLS");
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw. A failed step ends the loop with ec set, which is why ec is
  // looked at again after it.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name[0] == '.' || !isPictureName(name)) continue;
    // Has its own error code so that one entry whose type cannot be read does not end the listing;
    // that entry is kept as a picture.
    std::error_code typeError;
    if (it->is_directory(typeError)) continue;
    names.push_back(name);
  }
  if (ec) return Status::fail("cannot read the folder: " + ec.message());
  // Directory iteration has no defined order, and both the run order and the "-2" suffixes depend
  // on this one.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    PlateSpec p;
    p.id = stemOf(name);
    p.image = name;
    p.imagePath = joined(folder, name);
    p.format = format;
    plates->push_back(p);
  }
  return Status::ok();
}

// Takes the first line that is not blank as the header and maps its names to positions, so columns
// may come in any order. The first bad row ends the reading with an error.
Status listManifest(const std::string& manifest, const std::string& format, std::vector<PlateSpec>* plates) {
  std::ifstream in(manifest, std::ios::binary);
  if (!in) return Status::fail("cannot open the manifest");
  const std::string folder = fs::path(manifest).parent_path().string();
  std::string line;
  std::vector<std::string> header, fields;
  std::map<std::string, std::size_t> column;
  static const char* const kColumns[] = {"image", "format", "profile", "a1", "a1_corner", "plate_id", "time"};
  int number = 0;
  while (std::getline(in, line)) {
    // Blank lines count too, so the number in a message matches what an editor shows.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Some spreadsheet programs put a UTF-8 byte order mark first; left in, it would become part
    // of the first column's name.
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    const std::string where = "line " + std::to_string(number) + ": ";
    if (trimmed(line).empty()) continue;
    // A picture or other binary file named as the manifest: say so instead
    // of quoting its bytes back.
    if (std::any_of(line.begin(), line.end(), [](char ch) {
          // Bytes from 0x80 up pass, so UTF-8 names are allowed.
          const unsigned char u = static_cast<unsigned char>(ch);
          return u == 0x7f || (u < 0x20 && u != '\t');
        }))
      return Status::fail(where +
                          "holds binary data: not a CSV manifest (give a folder of pictures or a .csv)");
    if (!splitCsv(line, &fields)) return Status::fail(where + "a quote is not closed");
    for (std::string& f : fields) f = trimmed(f);
    if (header.empty()) {
      header = fields;
      for (std::size_t i = 0; i < header.size(); ++i) {
        if (std::find(std::begin(kColumns), std::end(kColumns), header[i]) == std::end(kColumns))
          return Status::fail(where + "unknown column '" + header[i] +
                              "' (image, format, profile, a1, a1_corner, plate_id, time)");
        if (column.count(header[i])) return Status::fail(where + "column '" + header[i] + "' twice");
        column[header[i]] = i;
      }
      if (!column.count("image")) return Status::fail(where + "no column 'image'");
      continue;
    }
    if (fields.size() > header.size())
      return Status::fail(where + std::to_string(fields.size()) + " fields, the header names " +
                          std::to_string(header.size()));
    // Gives "" for a column the header lacks and for a row that stops early, so trailing empty
    // fields may be left off.
    auto get = [&](const char* name) {
      auto it = column.find(name);
      return it == column.end() || it->second >= fields.size() ? std::string() : fields[it->second];
    };
    PlateSpec p;
    p.image = get("image");
    if (p.image.empty()) return Status::fail(where + "no image");
    p.imagePath = joined(folder, p.image);
    p.format = get("format");
    if (p.format.empty()) p.format = format;
    if (p.format.empty()) return Status::fail(where + "no format (give one, or --format)");
    if (!validFormat(p.format)) return Status::fail(where + "format '" + p.format + "' is not ROWSxCOLS");
    p.profile = get("profile");
    p.profilePath = joined(folder, p.profile);
    p.a1 = get("a1");
    if (!p.a1.empty() && !validPoint(p.a1))
      return Status::fail(where + "a1 '" + p.a1 + "' is not \"X,Y\" in pixels");
    p.a1Corner = get("a1_corner");
    if (!p.a1Corner.empty() && !validCorner(p.a1Corner))
      return Status::fail(where + "a1_corner '" + p.a1Corner +
                          "' is not top-left, top-right, bottom-left or bottom-right");
    p.id = get("plate_id");
    if (p.id.empty()) p.id = stemOf(p.image);
    p.time = get("time");
    plates->push_back(p);
  }
  // getline() ends the loop at the end of the file and on a read error alike; bad() tells them
  // apart.
  if (in.bad()) return Status::fail("cannot read the manifest");
  if (header.empty()) return Status::fail("the manifest is empty (it needs a header row)");
  return Status::ok();
}

}  // namespace

// At most six digits a side keeps std::stoi within int. For "8x12" the separator is at 1 with two
// digits after it; "0x12" fails the last test and "8x12x2" the digit test.
bool validFormat(const std::string& text) {
  const std::size_t x = text.find_first_of("xX");
  if (x == std::string::npos || x == 0 || x + 1 >= text.size() || x > 6 || text.size() - x - 1 > 6)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (i != x && !std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return std::stoi(text.substr(0, x)) >= 1 && std::stoi(text.substr(x + 1)) >= 1;
}

// Works byte by byte, so a two-byte UTF-8 letter becomes "__". Replacing a leading dot turns ".."
// into "_." and keeps IDs apart from the hidden .ID.partial folders.
std::string safePlateId(const std::string& text) {
  std::string id;
  for (unsigned char c : text)
    id += std::isalnum(c) || c == '.' || c == '_' || c == '-' ? static_cast<char>(c) : '_';
  if (id.empty()) return "plate";
  if (id[0] == '.') id[0] = '_';
  return id;
}

// The default format is checked before the input is touched, so a mistyped one is reported even if
// a manifest's rows all give their own. A folder without pictures gives an empty list and an ok
// Status.
Status listPlates(const std::string& input, const std::string& format, std::vector<PlateSpec>* plates) {
  plates->clear();
  if (!format.empty() && !validFormat(format))
    return Status::fail("format '" + format + "' is not ROWSxCOLS");
  std::error_code ec;
  const fs::file_status st = fs::status(input, ec);
  if (ec || !fs::exists(st)) return Status::fail("no such file or folder");
  const Status s =
      fs::is_directory(st) ? listFolder(input, format, plates) : listManifest(input, format, plates);
  if (!s) return s;
  makeUnique(plates);
  return Status::ok();
}

}  // namespace batch
}  // namespace wellgrid
