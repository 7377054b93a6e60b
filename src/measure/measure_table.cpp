// The measurement records as CSV, TSV or JSON text. Numbers are printed
// with fixed decimals in the C locale's form, so one set of records gives the
// same bytes from every program.
#include <cmath>
#include <cstdio>
#include <string>

#include "velmstructs/measure.h"

namespace Velmstructs {
namespace Measure {
namespace {

// Appends one number to the output. JSON has no literal for NaN or infinity, so such a value
// becomes null there, while the delimited formats write "nan" for infinities as well.
void number(std::string* out, double value, int decimals, bool json) {
  if (!std::isfinite(value)) {
    out->append(json ? "null" : "nan");
    return;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  // "-0.00" says nothing that "0.00" does not.
  if (text[0] == '-') {
    // The printed text is scanned rather than the value, because rounding decides the outcome:
    // with two decimals -0.004 prints as "-0.00" and loses its sign, while -0.01 contains a 1 and
    // keeps it.
    bool zero = true;
    for (const char* c = text + 1; *c; ++c)
      if (*c >= '1' && *c <= '9') zero = false;
    if (zero) {
      out->append(text + 1);
      return;
    }
  }
  out->append(text);
}

// Appends a quoted JSON string. Quotes, backslashes and bytes below 0x20 are escaped; other bytes,
// UTF-8 sequences included, pass through unchanged.
void jsonText(std::string* out, const std::string& text) {
  out->push_back('"');
  // Unsigned bytes matter here: where char is signed, a byte of 0x80 or more would be negative and
  // would pass the test for control characters.
  for (unsigned char c : text) {
    if (c == '"')
      out->append("\\\"");
    else if (c == '\\')
      out->append("\\\\");
    else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out->append(esc);
    } else
      out->push_back(static_cast<char>(c));
  }
  out->push_back('"');
}

// One column: its name and how to print it.
struct Column {
  const char* name;
  // Selects both the formatting and the pointer to call: kText uses text, the other kinds use
  // value. The unused pointer is null, so kind must be tested before either call.
  enum Kind { kText, kInt, kReal, kBool } kind;
  // Digits after the point for kInt and kReal; text and bool columns ignore it.
  int decimals;
  std::string (*text)(const WellMeasurement&);
  double (*value)(const WellMeasurement&);
};

// The argument f is an expression over m, the parameter of the generated lambda. The lambdas
// capture nothing, which lets them convert to the plain function pointers of Column.
#define WG_TEXT(n, f)                                                                     \
  {                                                                                       \
    n, Column::kText, 0, [](const WellMeasurement& m) { return std::string(f); }, nullptr \
  }
// The cast to double lets integer, real and bool fields share one pointer type.
#define WG_NUM(n, kind, d, f)                                                            \
  {                                                                                      \
    n, kind, d, nullptr, [](const WellMeasurement& m) { return static_cast<double>(f); } \
  }

// The order here is the column order of the delimited formats and the key order of each JSON well.
// Header and rows both loop over this table, so a new entry reaches every format without shifting
// a column.
const Column kColumns[] = {
    WG_NUM("grid", Column::kInt, 0, m.grid),
    WG_TEXT("well", m.well),
    WG_TEXT("row", m.rowName),
    WG_NUM("column", Column::kInt, 0, m.column),
    WG_NUM("x", Column::kReal, 2, m.x),
    WG_NUM("y", Column::kReal, 2, m.y),
    WG_NUM("presence", Column::kReal, 4, m.presence),
    WG_NUM("present", Column::kBool, 0, m.present),
    WG_NUM("area", Column::kReal, 0, m.area),
    WG_NUM("area_fraction", Column::kReal, 4, m.areaFraction),
    WG_NUM("circularity", Column::kReal, 4, m.circularity),
    WG_NUM("dx", Column::kReal, 2, m.dx),
    WG_NUM("dy", Column::kReal, 2, m.dy),
    WG_NUM("integrated_intensity", Column::kReal, 1, m.integratedIntensity),
    WG_NUM("mean_intensity", Column::kReal, 3, m.meanIntensity),
    WG_NUM("mean_r", Column::kReal, 2, m.meanR),
    WG_NUM("mean_g", Column::kReal, 2, m.meanG),
    WG_NUM("mean_b", Column::kReal, 2, m.meanB),
    WG_NUM("median_r", Column::kReal, 1, m.medianR),
    WG_NUM("median_g", Column::kReal, 1, m.medianG),
    WG_NUM("median_b", Column::kReal, 1, m.medianB),
    WG_NUM("lab_l", Column::kReal, 2, m.labL),
    WG_NUM("lab_a", Column::kReal, 2, m.labA),
    WG_NUM("lab_b", Column::kReal, 2, m.labB),
    WG_NUM("lab_chroma", Column::kReal, 2, m.chroma),
    WG_NUM("lab_hue", Column::kReal, 2, m.hue),
    WG_NUM("background_r", Column::kReal, 1, m.backgroundR),
    WG_NUM("background_g", Column::kReal, 1, m.backgroundG),
    WG_NUM("background_b", Column::kReal, 1, m.backgroundB),
    WG_NUM("background_lab_l", Column::kReal, 2, m.backgroundL),
    WG_NUM("background_lab_a", Column::kReal, 2, m.backgroundA),
    WG_NUM("background_lab_b", Column::kReal, 2, m.backgroundLabB),
    WG_TEXT("flags", m.flags),
};

#undef WG_TEXT
#undef WG_NUM

// Writes a header line, then one line per well with the image name repeated in front. Plate
// summaries, polarity and threshold appear only in the JSON form; without wells only the header
// remains.
void delimited(const PlateMeasurement& pm, char separator, std::string* out) {
  auto text = [&](const std::string& t) { appendTableText(out, t, separator); };
  out->append("image");
  for (const Column& c : kColumns) {
    out->push_back(separator);
    // Column names skip appendTableText because none of them holds a comma, tab, quote or line
    // break.
    out->append(c.name);
  }
  out->push_back('\n');
  for (const WellMeasurement& m : pm.wells) {
    text(pm.image);
    for (const Column& c : kColumns) {
      out->push_back(separator);
      if (c.kind == Column::kText)
        text(c.text(m));
      else if (c.kind == Column::kBool)
        out->append(c.value(m) != 0 ? "1" : "0");
      else
        number(out, c.value(m), c.decimals, false);
    }
    out->push_back('\n');
  }
}

void json(const PlateMeasurement& pm, std::string* out) {
  out->append("{\n  \"image\": ");
  jsonText(out, pm.image);
  out->append(",\n  \"polarity\": ");
  jsonText(out, polarityName(pm.polarity));
  out->append(",\n  \"presence_threshold\": ");
  number(out, pm.presenceThreshold, 4, true);
  out->append(",\n  \"plates\": [");
  for (std::size_t i = 0; i < pm.plates.size(); ++i) {
    const PlateSummary& s = pm.plates[i];
    // The comma goes before each element but the first, so no trailing comma, which JSON forbids,
    // can follow the last.
    out->append(i ? ",\n    {" : "\n    {");
    out->append("\"grid\": " + std::to_string(s.grid) + ", \"rows\": " + std::to_string(s.rows) +
                ", \"cols\": " + std::to_string(s.cols) + ", \"wells\": " + std::to_string(s.wells) +
                ", \"present\": " + std::to_string(s.present) + ", \"median_area\": ");
    number(out, s.medianArea, 1, true);
    out->append(", \"mean_area\": ");
    number(out, s.meanArea, 1, true);
    out->append(", \"edge_ratio\": ");
    number(out, s.edgeRatio, 4, true);
    out->append(", \"trend_per_column\": ");
    number(out, s.trendPerColumn, 4, true);
    out->append(", \"trend_per_row\": ");
    number(out, s.trendPerRow, 4, true);
    out->append(", \"trend_r2\": ");
    number(out, s.trendR2, 4, true);
    out->push_back('}');
  }
  // An empty list closes on the same line as "[]"; otherwise the bracket gets its own line.
  out->append(pm.plates.empty() ? "],\n  \"wells\": [" : "\n  ],\n  \"wells\": [");
  for (std::size_t i = 0; i < pm.wells.size(); ++i) {
    const WellMeasurement& m = pm.wells[i];
    out->append(i ? ",\n    {" : "\n    {");
    bool firstField = true;
    for (const Column& c : kColumns) {
      if (!firstField) out->append(", ");
      firstField = false;
      jsonText(out, c.name);
      out->append(": ");
      if (c.kind == Column::kText)
        jsonText(out, c.text(m));
      else if (c.kind == Column::kBool)
        out->append(c.value(m) != 0 ? "true" : "false");
      else
        number(out, c.value(m), c.decimals, true);
    }
    out->push_back('}');
  }
  out->append(pm.wells.empty() ? "]\n}\n" : "\n  ]\n}\n");
}

}  // namespace

// Matches exactly, case included. On unknown text it returns false and leaves *polarity untouched.
// The accepted words are those polarityName returns.
bool parsePolarity(const std::string& text, Polarity* polarity) {
  if (text == "auto")
    *polarity = Polarity::kAuto;
  else if (text == "light")
    *polarity = Polarity::kLightOnDark;
  else if (text == "dark")
    *polarity = Polarity::kDarkOnLight;
  else
    return false;
  return true;
}

const char* polarityName(Polarity polarity) {
  switch (polarity) {
    case Polarity::kAuto:
      return "auto";
    case Polarity::kLightOnDark:
      return "light";
    case Polarity::kDarkOnLight:
      return "dark";
  }
  // Reached only by a value outside the three enumerators, so callers still get a valid string.
  return "auto";
}

// Any format other than kJson is delimited, and any of those other than kCsv is separated by tabs.
std::string formatTable(const PlateMeasurement& measurement, TableFormat format) {
  std::string out;
  if (format == TableFormat::kJson)
    json(measurement, &out);
  else
    delimited(measurement, format == TableFormat::kCsv ? ',' : '\t', &out);
  return out;
}

}  // namespace Measure
}  // namespace Velmstructs
