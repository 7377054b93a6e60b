// plate_list.h - the plates of a batch: a folder of pictures or a manifest.
//
// A folder gives one plate per picture file directly inside it (by the
// extensions .bmp .png .jpg .jpeg .tif .tiff, any case; hidden files are
// left out), in byte order of the names, every plate of the one format
// given. A manifest is a CSV file with a header row naming its columns:
//   image      the picture, relative to the manifest's folder (required)
//   format     ROWSxCOLS; may be left empty when a format is given
//   profile    a starting profile: the grids are then refined robustly
//   a1         the A1 well's centre as seen, "X,Y" in pixels from the top left
//   a1_corner  where A1 lies as seen: top-left, top-right, bottom-left,
//              bottom-right
//   plate_id   the plate's ID; default: the picture's file name stem
//   time       a time stamp, copied into the tables as given
// Fields may be quoted with '"' (a doubled '"' inside is one quote), so
// "120,80" holds the a1 hint. Unknown columns are an error, so that a typo
// does not silently drop a setting.
//
// Plate IDs are made safe as folder names (every byte outside A-Z a-z 0-9
// . _ - becomes '_', a leading '.' too) and unique in list order (the
// second "x" becomes "x-2"), so the same input always lists the same IDs.
//
// Errors come back as a Status naming the file and, for a manifest, the
// line; nothing is printed.
#ifndef WELLGRID_BATCH_PLATE_LIST_H
#define WELLGRID_BATCH_PLATE_LIST_H

#include <string>
#include <vector>

#include "velmstructs/status.h"

namespace wellgrid {
namespace batch {

struct PlateSpec {
  std::string id;
  std::string image;      // as named in the input (relative to the manifest's folder)
  std::string imagePath;  // the path to open
  std::string format;     // ROWSxCOLS
  std::string profile;    // as named; empty: automatic fit
  std::string profilePath;
  std::string a1;        // "X,Y" as given, or empty
  std::string a1Corner;  // one of the four corner names, or empty
  std::string time;      // as given, or empty
};

// Reads the plates of INPUT (a folder or a manifest file). `format` is the
// --format value ("" when absent): the format of every picture of a folder,
// and of the manifest rows that leave theirs empty.
Velmstructs::Status listPlates(const std::string& input, const std::string& format,
                               std::vector<PlateSpec>* plates);

// True for "RxC" with both at least 1 (e.g. 8x12, 32X48).
bool validFormat(const std::string& text);

// The ID made safe as a folder name ("" becomes "plate").
std::string safePlateId(const std::string& text);

}  // namespace batch
}  // namespace wellgrid

#endif  // WELLGRID_BATCH_PLATE_LIST_H
