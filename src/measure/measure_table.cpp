// The measurement records as CSV, TSV or JSON text.
#include <string>

#include "velmstructs/measure.h"

namespace Velmstructs {
namespace Measure {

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
  return "auto";
}

std::string formatTable(const PlateMeasurement& measurement, TableFormat format) {
  (void)measurement;
  (void)format;
  return std::string();
}

}  // namespace Measure
}  // namespace Velmstructs
