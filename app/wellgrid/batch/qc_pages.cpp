/*
 * Builds the HTML of the plate and index pages as strings, from records and well tables computed
 * elsewhere. plateHtml() writes the header and warnings, then adds the fit table, overlay() and
 * one heatmap() per grid and value as far as their data exist; indexHtml() groups tiles by status.
 * Both start with head(), which opens the body, and close it themselves. Colours go from a value
 * through heatPosition() to heatColour() and hexColour(). There is no shared mutable state and no
 * file access, so the caller saves the text.
 */
#include "batch/qc_pages.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "toolbox.h"

namespace wellgrid {
namespace batch {
namespace {

// Covers both quote characters besides & and the angle brackets, so the result fits element text
// and quoted attributes alike. It must be applied once per text: a second pass would turn "&lt;"
// into "&amp;lt;".
std::string esc(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A value that is NaN or infinite becomes a dash, for instance the median area of a plate with no
// present wells.
std::string num(double v, int decimals) {
  if (!std::isfinite(v)) return "–";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// The verdict-* classes are tied to the status words, because verdictBadge() builds the class name
// from the status. A new status needs a rule here, or its white text has no background.
const char kStyle[] = R"(body{font-family:sans-serif;margin:16px;color:#222;background:#fff}
h1{margin:0 0 4px}h2{margin:20px 0 6px;font-size:1.1em}
.verdict{display:inline-block;padding:2px 10px;border-radius:4px;font-weight:bold;color:#fff}
.verdict-ok{background:#1a9850}.verdict-untrusted{background:#f46d43}
.verdict-failed{background:#b2182b}.verdict-missing{background:#777}
table{border-collapse:collapse}td,th{border:1px solid #ccc;padding:2px 6px;text-align:right}
th{background:#f0f0f0}td.text{text-align:left}
figure{display:inline-block;margin:0 16px 16px 0;vertical-align:top}
figcaption{font-weight:bold;margin-bottom:4px}
.tiles{display:flex;flex-wrap:wrap;gap:10px}
.tile{display:block;width:250px;border:1px solid #ccc;border-radius:4px;padding:5px;color:#222;text-decoration:none}
.tile img{display:block;max-width:240px;max-height:240px;margin:0 auto 4px}
.tile .id{font-weight:bold;overflow-wrap:anywhere}
)";

std::string head(const std::string& title) {
  return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + esc(title) +
         "</title>\n<style>\n" + kStyle + "</style>\n</head>\n<body>\n";
}

// An HTML id may occur once per page, so plateHtml() passes one for the headline badge and "" for
// the badges repeated in tables and tiles.
std::string verdictBadge(const std::string& status, const std::string& id) {
  return "<span class=\"verdict verdict-" + esc(status) + "\"" + (id.empty() ? "" : " id=\"" + id + "\"") +
         ">" + esc(status) + "</span>";
}

// The stops lie evenly at t = 0, 0.25, 0.5, 0.75 and 1; heatColour() relies on there being five.
const Rgb kStops[] = {{68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}};

// Draws one value of one grid as an SVG plate. The wells hold all grids together, so each loop
// filters by `grid`, and each row must have an entry at index `value`.
std::string heatmap(const PlateWells& wells, const GridFigures& g, int grid, std::size_t value) {
  const std::string& name = wells.names[value];
  // The range starts inverted. If the grid has no finite value it stays so: the cells are then
  // grey, since heatPosition() gives NaN, and the legend shows dashes.
  double lo = INFINITY, hi = -INFINITY;
  for (const WellRow& w : wells.rows)
    if (w.grid == grid && std::isfinite(w.values[value])) {
      lo = std::min(lo, w.values[value]);
      hi = std::max(hi, w.values[value]);
    }
  // Aims at 600 pixels across with cells of 8 to 28: 12 columns would give 50 and are held at 28,
  // 48 columns give 12, and 96 would give 6 and are raised to 8. The inner max avoids a division
  // by zero.
  const int cell = std::max(8, std::min(28, 600 / std::max(1, g.cols)));
  const int left = 36, top = 18;
  // The margins hold the row letters at the left, the column numbers on top and the legend below.
  // An 8x12 grid with 28-pixel cells comes to 36 + 336 + 4 = 376 by 18 + 224 + 34 = 276.
  const int width = left + g.cols * cell + 4, height = top + g.rows * cell + 34;
  std::string s = "<figure class=\"heatmap\" data-grid=\"" + std::to_string(grid) + "\" data-value=\"" +
                  esc(name) + "\">\n<figcaption>grid " + std::to_string(grid) + ": " + esc(name) +
                  "</figcaption>\n";
  s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
       std::to_string(height) + "\" shape-rendering=\"crispEdges\" font-size=\"10\">\n";
  // Small cells have no room for a number each, so above 24 columns the labels run 1, 5, 9 and so
  // on. Rows are thinned the same way above 16.
  const int labelEvery = g.cols > 24 ? 4 : 1;
  for (int c = 0; c < g.cols; c += labelEvery)
    s += "<text x=\"" + std::to_string(left + c * cell + cell / 2) + "\" y=\"12\" text-anchor=\"middle\">" +
         std::to_string(c + 1) + "</text>";
  for (int r = 0; r<g.rows; r += g.rows> 16 ? 4 : 1)
    s += "<text x=\"" + std::to_string(left - 4) + "\" y=\"" + std::to_string(top + r * cell + cell / 2 + 4) +
         "\" text-anchor=\"end\">" + plateRowLetters(r) + "</text>";
  s += "\n";
  for (const WellRow& w : wells.rows) {
    if (w.grid != grid) continue;
    // Wells are placed by their own row and col, not by their order in the table, so a well left
    // out of the table leaves a gap and does not shift the others.
    const double v = w.values[value];
    const Rgb colour = heatColour(heatPosition(name, v, lo, hi));
    s += "<rect class=\"cell\" data-well=\"" + esc(w.well) + "\" data-value=\"" + num(v, 4) + "\" x=\"" +
         std::to_string(left + w.col * cell) + "\" y=\"" + std::to_string(top + w.row * cell) +
         "\" width=\"" + std::to_string(cell) + "\" height=\"" + std::to_string(cell) + "\" fill=\"" +
         hexColour(colour) + "\"><title>" + esc(w.well) + ": " + num(v, 4) + "</title></rect>\n";
  }
  // The legend: the scale from its low end to its high end.
  const double a = name == "presence" ? 0 : name == "offset" ? 0 : lo;
  // These ends repeat the fixed ranges in heatPosition(); changing one without the other would
  // give a legend that does not match the cells.
  const double b = name == "presence" ? 1 : name == "offset" ? 0.25 : hi;
  // The legend takes about half the grid's width: 336 / 2 / 20 gives steps of 8 pixels, 160 in
  // all. Its labels sit at y + 22, which is 30 below the cells and so within the 34 reserved in
  // the height.
  const int y = top + g.rows * cell + 8, steps = 20, stepWidth = std::max(2, g.cols * cell / 2 / steps);
  // Each step shows the colour at its middle, from 0.025 to 0.975.
  for (int k = 0; k < steps; ++k)
    s += "<rect class=\"legend\" x=\"" + std::to_string(left + k * stepWidth) + "\" y=\"" +
         std::to_string(y) + "\" width=\"" + std::to_string(stepWidth) + "\" height=\"10\" fill=\"" +
         hexColour(heatColour((k + 0.5) / steps)) + "\"/>";
  s += "<text x=\"" + std::to_string(left) + "\" y=\"" + std::to_string(y + 22) + "\">" + num(a, 3) +
       "</text>";
  s += "<text x=\"" + std::to_string(left + steps * stepWidth) + "\" y=\"" + std::to_string(y + 22) +
       "\" text-anchor=\"end\">" + num(b, 3) + (name == "offset" ? " pitch" : "") + "</text>\n";
  return s + "</svg>\n</figure>\n";
}

// Lays the rings over the shrunken picture; they come after the image because SVG paints in
// document order.
std::string overlay(const PlateRecord& r, const PlateWells& wells, const PagePicture& p) {
  std::string s = "<svg id=\"overlay-picture\" xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                  std::to_string(p.width) + "\" height=\"" + std::to_string(p.height) + "\" viewBox=\"0 0 " +
                  std::to_string(p.width) + " " + std::to_string(p.height) + "\">\n<image href=\"" +
                  p.dataUri + "\" width=\"" + std::to_string(p.width) + "\" height=\"" +
                  std::to_string(p.height) + "\"/>\n";
  for (const WellRow& w : wells.rows) {
    // Needs w.grid to be a valid index into the record's grids, so wells and record must come from
    // the same fit.
    const GridFigures& g = r.grids[w.grid];
    const bool present = w.present;
    const char* kind = !present ? "absent" : g.trusted ? "present" : "untrusted";
    const char* colour = !present ? "#bebebe" : g.trusted ? "#1a9850" : "#f46d43";
    // Well centres are in pixels of the full picture, where a whole number is the middle of a
    // pixel. Adding 0.5 moves to the SVG's edge-based coordinates before scaling: x = 119.5 at
    // factor 4 gives 30.0, and a spot diameter of 40 gives a radius of 5.0. The tooltip takes the
    // first value as the presence, so that column has to stay first.
    s += "<circle class=\"well " + std::string(kind) + "\" cx=\"" + num((w.x + 0.5) / p.factor, 1) +
         "\" cy=\"" + num((w.yTop + 0.5) / p.factor, 1) + "\" r=\"" + num(g.spotDiameter / 2 / p.factor, 1) +
         "\" fill=\"none\" stroke=\"" + colour + "\" stroke-width=\"1.5\"><title>" + esc(w.well) +
         ": presence " + num(w.values.empty() ? NAN : w.values[0], 3) + "</title></circle>\n";
  }
  return s + "</svg>\n";
}

}  // namespace

// With channels of 0 to 255 the text is seven characters, which together with the terminating zero
// fill the buffer exactly.
std::string hexColour(Rgb c) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
  return text;
}

// Finds the two stops around t and mixes them linearly per channel. For t = 0.6, `at` is 2.4, so k
// = 2 and f = 0.4: between (33, 145, 140) and (94, 201, 98) that gives (57, 167, 123), or #39a77b.
Rgb heatColour(double t) {
  if (!std::isfinite(t)) return Rgb{221, 221, 221};
  t = std::min(1.0, std::max(0.0, t));
  const double at = t * 4;
  // At t = 1 `at` is 4, which would make k + 1 run past the last stop; held at 3, f becomes 1 and
  // the result is the last stop itself.
  const int k = std::min(3, static_cast<int>(at));
  const double f = at - k;
  // The bytes are promoted to int before the subtraction, so a channel that falls from one stop to
  // the next gives a proper negative step.
  auto mix = [&](unsigned char a, unsigned char b) {
    return static_cast<unsigned char>(std::lround(a + (b - a) * f));
  };
  return Rgb{mix(kStops[k].r, kStops[k + 1].r), mix(kStops[k].g, kStops[k + 1].g),
             mix(kStops[k].b, kStops[k + 1].b)};
}

// Fixed scales make presence and offset comparable between plates, while other values are
// stretched over their own grid's range: 30 within 20 to 60 gives 0.25. The result is not clamped
// here; an offset of 0.3 gives 1.2, which heatColour() takes as 1.
double heatPosition(const std::string& name, double value, double lo, double hi) {
  if (!std::isfinite(value)) return NAN;
  if (name == "presence") return value;
  if (name == "offset") return value / 0.25;
  // A grid whose finite values are all equal has no range to divide by and gets the middle colour.
  if (!(hi > lo)) return 0.5;
  return (value - lo) / (hi - lo);
}

// Copes with a record filled only in part, such as that of a failed plate: empty grids, picture or
// wells leave their sections out, and the warnings section then says "none" or lists what there
// is.
std::string plateHtml(const PlateRecord& r, const PlateWells& wells, const PagePicture& picture) {
  std::string s = head("Plate " + r.entry.id);
  s += "<header>\n<h1>Plate <span id=\"plate-id\">" + esc(r.entry.id) + "</span> " +
       verdictBadge(r.status, "verdict") + "</h1>\n";
  s += "<p>picture <code>" + esc(r.entry.image) + "</code>, format " + esc(r.entry.format);
  if (!r.entry.profile.empty()) s += ", refined from <code>" + esc(r.entry.profile) + "</code>";
  if (!r.entry.time.empty()) s += ", time " + esc(r.entry.time);
  // The width is 0 until a picture's size is known, so the size is left out in that case.
  if (r.width > 0) s += ", " + std::to_string(r.width) + " x " + std::to_string(r.height) + " pixels";
  s += "</p>\n";
  if (r.status == "failed") s += "<p id=\"failure\">Failed: " + esc(r.reason) + "</p>\n";
  if (r.wells > 0)
    s += "<p id=\"summary\">" + std::to_string(r.wellsPresent) + " of " + std::to_string(r.wells) +
         " wells hold a spot; median colony area " + num(r.medianSize, 0) + " px</p>\n";
  s += "</header>\n<section id=\"warnings\">\n<h2>Warnings</h2>\n";
  if (r.warnings.empty()) {
    s += "<p>none</p>\n";
  } else {
    s += "<ul>\n";
    for (const std::string& w : r.warnings) s += "<li>" + esc(w) + "</li>\n";
    s += "</ul>\n";
  }
  s += "</section>\n";
  if (!r.grids.empty()) {
    s += "<section id=\"fit-quality\">\n<h2>Fit "
         "quality</h2>\n<table>\n<tr><th>grid</th><th>format</th><th>pitch "
         "px</th><th>spot px</th><th>periodicity</th><th>explained</th><th>present</th><th>residual "
         "pitch</th><th>margin wells</th><th>verdict</th></tr>\n";
    // The grid number shown is the index in the record, the same number that the heatmap captions
    // use.
    for (std::size_t j = 0; j < r.grids.size(); ++j) {
      const GridFigures& g = r.grids[j];
      s += "<tr><td>" + std::to_string(j) + "</td><td>" + std::to_string(g.rows) + "x" +
           std::to_string(g.cols) + "</td><td>" + num(g.pitch, 2) + "</td><td>" + num(g.spotDiameter, 1) +
           "</td><td>" + num(g.periodicity, 4) + "</td><td>" + num(g.explained, 3) + "</td><td>" +
           num(g.presentFraction, 3) + "</td><td>" + num(g.residual, 3) + "</td><td>" +
           num(g.placementMargin, 2) + "</td><td class=\"text\">" +
           verdictBadge(g.trusted ? "ok" : "untrusted", "") + " " + esc(g.verdict) + "</td></tr>\n";
    }
    s += "</table>\n</section>\n";
  }
  // The overlay looks up each well's grid in the record, so wells passed along with a picture need
  // their grids filled in.
  if (!picture.dataUri.empty()) {
    s += "<section id=\"overlay\">\n<h2>Overlay</h2>\n<p>rings: green a spot, orange a spot in a grid not to "
         "be "
         "trusted, grey no spot</p>\n" +
         overlay(r, wells, picture) + "</section>\n";
  }
  if (!wells.rows.empty()) {
    s += "<section id=\"heatmaps\">\n<h2>Heatmaps</h2>\n";
    // The figures come grid by grid, with the values in column order inside: two grids with five
    // values give ten heatmaps.
    for (std::size_t j = 0; j < r.grids.size(); ++j)
      for (std::size_t v = 0; v < wells.names.size(); ++v)
        s += heatmap(wells, r.grids[j], static_cast<int>(j), v);
    s += "</section>\n";
  }
  return s + "</body>\n</html>\n";
}

// Makes one pass over the records per status, which groups the tiles while keeping the records'
// order within a group.
std::string indexHtml(const std::vector<PlateRecord>& records, const std::vector<std::string>& thumbnails) {
  std::map<std::string, int> counts;
  for (const PlateRecord& r : records) ++counts[r.status];
  std::string s = head("Batch run: " + std::to_string(records.size()) + " plates");
  s += "<h1>Batch run: " + std::to_string(records.size()) + " plates</h1>\n<p id=\"totals\">";
  bool first = true;
  // counts[status] adds a zero for a status that did not occur, so the totals line names all four.
  // A new status has to be added both here and in the list of the groups below to show up on the
  // page.
  for (const char* status : {"ok", "untrusted", "failed", "missing"}) {
    s += std::string(first ? "" : ", ") + std::to_string(counts[status]) + " " + status;
    first = false;
  }
  s += "</p>\n<p><label>sort tiles by <select id=\"sort\"><option value=\"order\">run order</option><option "
       "value=\"id\">plate ID</option><option value=\"present\">wells present</option><option "
       "value=\"size\">median size</option></select></label></p>\n";
  int order = 0;
  for (const char* status : {"failed", "untrusted", "missing", "ok"}) {
    if (!counts[status]) continue;
    s += "<section class=\"group\" data-verdict=\"" + std::string(status) + "\">\n<h2>" +
         verdictBadge(status, "") + " " + std::to_string(counts[status]) + "</h2>\n<div class=\"tiles\">\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
      const PlateRecord& r = records[i];
      if (r.status != status) continue;
      // A missing plate has no page to open, so its tile is a plain div; the closing tag further
      // down must follow the same choice.
      const bool linked = r.status != "missing";
      // The link is relative, so the page belongs in the folder that holds plates/. IDs made by
      // safePlateId() need no percent-encoding in it. data-order keeps counting across groups,
      // which is enough to restore the order inside each one; the other data attributes are the
      // sort keys.
      s += std::string(linked ? "<a" : "<div") + " class=\"tile\"" +
           (linked ? " href=\"plates/" + esc(r.entry.id) + "/plate.html\"" : std::string()) +
           " data-order=\"" + std::to_string(order++) + "\" data-id=\"" + esc(r.entry.id) +
           "\" data-present=\"" + std::to_string(r.wellsPresent) + "\" data-size=\"" + num(r.medianSize, 2) +
           "\">\n";
      // The thumbnail list may be shorter than the records; a tile without one shows its text
      // alone.
      if (i < thumbnails.size() && !thumbnails[i].empty())
        s += "<img alt=\"overlay of " + esc(r.entry.id) + "\" loading=\"lazy\" src=\"" + esc(thumbnails[i]) +
             "\">\n";
      s += "<div class=\"id\">" + esc(r.entry.id) + "</div>\n<div>" + verdictBadge(r.status, "") + "</div>\n";
      if (r.wells > 0)
        s += "<div>wells present " + std::to_string(r.wellsPresent) + " / " + std::to_string(r.wells) +
             "</div>\n<div>median colony area " + num(r.medianSize, 0) + " px</div>\n";
      if (!r.reason.empty()) s += "<div class=\"reason\">" + esc(r.reason) + "</div>\n";
      s += std::string(linked ? "</a>" : "</div>") + "\n";
    }
    s += "</div>\n</section>\n";
  }
  // Sorts inside each group separately, so problem plates stay on top whatever the key.
  // appendChild() moves a tile that is already in the page, so appending in sorted order
  // rearranges the tiles without copying them. IDs compare as text, which puts "p10" before "p2";
  // wells present and median size go from large to small.
  s += R"(<script>
document.getElementById('sort').addEventListener('change', function (event) {
  var key = event.target.value;
  document.querySelectorAll('.tiles').forEach(function (tiles) {
    var list = Array.prototype.slice.call(tiles.children);
    list.sort(function (a, b) {
      if (key === 'id') return a.dataset.id < b.dataset.id ? -1 : a.dataset.id > b.dataset.id ? 1 : 0;
      if (key === 'present') return Number(b.dataset.present) - Number(a.dataset.present);
      if (key === 'size') return Number(b.dataset.size) - Number(a.dataset.size);
      return Number(a.dataset.order) - Number(b.dataset.order);
    });
    list.forEach(function (tile) { tiles.appendChild(tile); });
  });
});
</script>
)";
  return s + "</body>\n</html>\n";
}

}  // namespace batch
}  // namespace wellgrid
