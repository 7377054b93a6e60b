// wellgrid_module.cpp - the Python module wellgrid over the libraries.
//
// Bindings only: every result comes from the function the command line
// calls, and nothing is computed here beyond moving data between numpy and
// the libraries' records. Two conventions differ between the sides and are
// translated at the border:
// - Pictures: Python holds H x W x 3 RGB arrays with the top row first; the
//   library's Image holds the file's rows (bottom row first) as blue, green,
//   red bytes. A picture read here is one Image buffer, shown to numpy as a
//   view with negative strides, so it goes back to the library without a
//   copy; any other array is converted into a fresh Image.
// - Maps: the library's maps are in the Image's row order; they are shown
//   top row first, as views of the library's buffer.
// - Profiles count rows in the file's row order, as gridfit and the toolbox
//   read them; Grid records count them as the module holds the picture. The
//   two differ for a BMP stored top row first (a negative height), which is
//   held as a viewer shows it: for such a picture a profile's records are
//   turned over on their way in and out (wellgrid::turnRows), and the search
//   runs on the file's rows, as the toolbox does (toolbox.h).
// Long work (fits, searches, maps, measurements) runs with the GIL
// released. A failed operation raises wellgrid.Error with the library's
// reason, prefixed by the file name where there is one.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grid_from_wells.h"
#include "picture_io.h"
#include "toolbox.h"
#include "velmstructs/analysis.h"
#include "velmstructs/autofit.h"
#include "velmstructs/measure.h"
#include "velmstructs/series.h"
#include "velmstructs/threads.h"
#include "velmstructs/velmstructs.h"

namespace py = pybind11;
namespace vs = Velmstructs;
namespace af = Velmstructs::Autofit;
namespace ms = Velmstructs::Measure;
namespace sr = Velmstructs::Series;

namespace {

// The Python class that raise() sets as the error type. It is a plain pointer that owns no
// reference: the module's init fills it from a static object that lives as long as the process.
// Until then it is null, so nothing may call raise() before the module's init has run.
PyObject* errorType = nullptr;

// Sets the Python error and throws the C++ exception that pybind11 turns back into it at the
// binding's edge. Both steps touch the interpreter, so the caller must hold the GIL. This is why
// the bindings carry a Status out of the block that released the GIL and look at it only
// afterwards.
[[noreturn]] void raise(const std::string& message) {
  PyErr_SetString(errorType, message.c_str());
  throw py::error_already_set();
}

// Turns a failed Status into a raised Error and does nothing on success. With `where` given, the
// reason is prefixed: a path of plate.bmp gives "plate.bmp: " and then the reason, while an empty
// `where` gives the reason alone. It needs the GIL, as raise() does.
void check(const vs::Status& s, const std::string& where = "") {
  if (!s) raise(where.empty() ? s.reason() : where + ": " + s.reason());
}

// A picture as the library sees it. Either it owns its Image (read from a
// file or converted from an array) or it lends the memory of a numpy array
// whose layout already is the Image's; then `keep` holds the array alive and
// the Image gives the buffer back instead of freeing it.
class Picture {
 public:
  // A fresh Picture owns nothing and borrows nothing. read() and fromArray() fill it in place
  // behind a shared_ptr, because an object that cannot be copied could not be handed out by value
  // from a named local.
  Picture() = default;
  // The body runs before the members are destroyed, so lent memory is taken out of image_ before
  // the Image's own destructor could free it. After the body, keep_ drops its reference to the
  // array. That changes a Python reference count, so the last shared_ptr to a Picture has to go
  // while the GIL is held; the bindings declare theirs outside the blocks that release it.
  ~Picture() {
    if (borrowed_) image_.pixels = nullptr;
  }
  // A copy would carry the same pixel pointer, so two owners would free one buffer, or two
  // borrowers would share it with unclear lifetimes. Sharing goes through shared_ptr instead.
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  // maxPixels: 0 for the toolbox's default budget (bounded by the file's
  // size), else the budget, as --max-pixels gives it.
  static std::shared_ptr<Picture> read(const std::string& path, long long maxPixels = 0) {
    // The shared_ptr is made before the GIL is released and outlives that block, so the Picture
    // and its keep_ are created and destroyed only with the GIL held. The Status likewise lives
    // outside the block, for check() to read afterwards.
    auto p = std::make_shared<Picture>();
    vs::Status s;
    {
      py::gil_scoped_release release;
      // Zero and negative values of maxPixels both select the default budget; only a positive one
      // replaces it.
      s = wellgrid::readPicture(path, p->image_, maxPixels > 0 ? maxPixels : wellgrid::kDefaultBudget);
      // The row order is asked of the file by its name in a separate step, and only once the
      // pixels have been read. For the path "-" it is not asked at all, so topRowFirst_ stays
      // false and profiles of such a picture are not turned over.
      if (s && path != "-") p->topRowFirst_ = wellgrid::storedTopRowFirst(path);
    }
    check(s, path);
    return p;
  }

  static std::shared_ptr<Picture> fromArray(const py::array& array);
  // The Picture of which `array` is the whole view (Picture.array,
  // read_picture), or null.
  static std::shared_ptr<Picture> viewed(const py::array& array);

  vs::Image& image() { return image_; }
  bool borrowed() const { return borrowed_; }
  // True for a BMP file stored top row first: held turned over, as a viewer
  // shows it, while its profiles count the file's rows.
  bool storedTopRowFirst() const { return topRowFirst_; }
  // The height to turn a profile's records over with, or 0 when profiles
  // count rows as the picture is held.
  int profileTurn() const { return topRowFirst_ ? image_.height : 0; }

  // The pixels as H x W x 3 RGB, top row first: a view of the Image's bytes.
  py::array_t<std::uint8_t> view(py::object owner) {
    // Signed 64-bit arithmetic on the usual platforms: the strides are negative, and the offset of
    // the last row can exceed an int. A picture of 40000 x 40000 pixels has 4.8 billion bytes,
    // more than twice what an int can count.
    const py::ssize_t w = image_.width, h = image_.height;
    // The buffer's last row is the top row of the view. For a 2 x 2 picture of 12 bytes, `last` is
    // byte 6 and the view starts at byte 8, the red byte of the top left pixel. With strides -6, 3
    // and -1, element [1, 1, 2] lies at 8 - 6 + 3 - 2 = 3, the blue byte of the bottom right
    // pixel.
    std::uint8_t* last = image_.pixels + (h - 1) * w * 3;
    // Passing `owner` as the array's base makes numpy use this memory in place and hold a
    // reference to the owner. Without a base, pybind11 would copy the data. What Python writes
    // into the array therefore changes the Picture's own pixels.
    return py::array_t<std::uint8_t>({h, w, py::ssize_t(3)}, {-w * 3, py::ssize_t(3), py::ssize_t(-1)},
                                     last + 2, owner);
  }

 private:
  vs::Image image_;
  bool borrowed_ = false;
  bool topRowFirst_ = false;
  // Set only for a borrowed Picture: the array whose memory image_.pixels points into. While it is
  // held, numpy cannot free that memory, even when Python has dropped its own last name for the
  // array.
  py::object keep_;
};

// Checks shape, sample type and size first, then takes one of two ways: an array that already has
// the Image's layout is lent without a copy, and any other is copied sample by sample into a new
// buffer. A borrowed Picture sees later changes to the array; a converted one does not.
std::shared_ptr<Picture> Picture::fromArray(const py::array& input) {
  auto p = std::make_shared<Picture>();
  const py::buffer_info info = input.request();
  const bool grey = info.ndim == 2;
  // Three dimensions are accepted only with exactly three channels, so an H x W x 4 array with an
  // alpha channel is refused with a ValueError rather than cut down.
  if (!(grey || (info.ndim == 3 && info.shape[2] == 3)))
    throw py::value_error("a picture is an H x W x 3 (RGB) or H x W (grey) array, not of shape " +
                          std::string(py::str(input.attr("shape"))));
  // The types are compared by identity with numpy's own native uint8 and uint16 descriptors. An
  // array of samples in foreign byte order has another descriptor and is refused, which the direct
  // reads through typed pointers below rely on.
  const bool u8 = input.dtype().is(py::dtype::of<std::uint8_t>());
  const bool u16 = input.dtype().is(py::dtype::of<std::uint16_t>());
  if (!u8 && !u16)
    throw py::type_error("a picture array holds uint8 or uint16, not " + std::string(py::str(input.dtype())));
  const long long h = info.shape[0], w = info.shape[1];
  // Comes before the sides are narrowed to int and before w * h * 3 is computed for the
  // allocation, so both work on a size that has passed this test.
  const std::string problem = wellgrid::pictureSizeProblem(w, h);
  if (!problem.empty()) raise("picture array: " + problem);

  // The Image's own layout seen from Python: rows bottom-up and channels
  // reversed in one contiguous block, as view() shows it.
  if (u8 && !grey && info.strides[0] == -w * 3 && info.strides[1] == 3 && info.strides[2] == -1 && w > 0 &&
      h > 0) {
    // Undoes the start offset of view(): from the red byte of the top left pixel, step to the
    // buffer's last row's first byte and then back over the other rows. For the 2 x 2 picture
    // whose view starts at byte 8, this gives 8 - 6 - 2 = 0, the start of the buffer.
    auto* first = static_cast<std::uint8_t*>(info.ptr) + (h - 1) * info.strides[0] - 2;
    p->image_.width = static_cast<int>(w);
    p->image_.height = static_cast<int>(h);
    p->image_.sampleBytes = 1;
    p->image_.pixels = first;
    // From here on the destructor must not let the Image free the pixels. The flag and keep_
    // belong together: one prevents the release of memory that is numpy's, the other keeps that
    // memory alive.
    p->borrowed_ = true;
    p->keep_ = input;
    // The whole view of a picture read from a file keeps that file's rows.
    if (const std::shared_ptr<Picture> source = viewed(input)) p->topRowFirst_ = source->topRowFirst_;
    return p;
  }
  // The unique_ptr holds the buffer while it is filled and gives it up only at adopt(), so an
  // exception in between frees it.
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[static_cast<std::size_t>(w * h * 3)]);
  const char* base = static_cast<const char*>(info.ptr);
  // Reads one sample through the array's own strides, which are in bytes and may be negative or
  // leave gaps, so slices, mirrored and transposed arrays all work. A grey array has no third
  // stride; its channel index is ignored and the same value is returned for all three channels.
  auto sample = [&](long long y, long long x, long long c) -> unsigned {
    const char* at = base + y * info.strides[0] + x * info.strides[1] + (grey ? 0 : c * info.strides[2]);
    if (u8) return *reinterpret_cast<const std::uint8_t*>(at);
    // 16-bit samples to 8 with rounding, as 16-bit PNG files are read.
    return (static_cast<unsigned>(*reinterpret_cast<const std::uint16_t*>(at)) + 128u) / 257u;
  };
  {
    // The loop works on raw pointers only and touches no Python object, so it can run without the
    // GIL. The caller's reference to the array and the buffer info keep the memory in place
    // meanwhile.
    py::gil_scoped_release release;
    for (long long y = 0; y < h; ++y) {
      // Turns rows and channels over in one pass. With h = 3 the array's top row, y = 0, is
      // written to the buffer's row 2. Within a pixel, c = 0 (red) goes to byte 2 and c = 2 (blue)
      // to byte 0.
      unsigned char* row = bytes.get() + (h - 1 - y) * w * 3;
      for (long long x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) row[x * 3 + (2 - c)] = static_cast<unsigned char>(sample(y, x, c));
    }
  }
  p->image_.adopt(static_cast<int>(w), static_cast<int>(h), bytes.release());
  // One byte for a uint16 array too, because its samples were reduced to 8 bits on the way in.
  p->image_.sampleBytes = 1;
  return p;
}

// Finds the Picture behind an array through numpy's base reference, which pictureArray() sets to
// the Picture itself. This is how an array from read_picture still knows its file's row order when
// it comes back as an argument. No pixels are copied or compared.
std::shared_ptr<Picture> Picture::viewed(const py::array& array) {
  const py::object base = array.attr("base");
  if (!py::isinstance<Picture>(base)) return nullptr;
  auto p = base.cast<std::shared_ptr<Picture>>();
  const py::ssize_t w = p->image_.width, h = p->image_.height;
  // The base alone is not enough: type, shape, strides and first address must all be those that
  // view() gives. A crop, a mirrored view or a single channel has no complete set of file rows, so
  // its rows could not be matched with a profile's, and it yields null.
  const bool whole = array.dtype().is(py::dtype::of<std::uint8_t>()) && array.ndim() == 3 &&
                     array.shape(0) == h && array.shape(1) == w && array.shape(2) == 3 &&
                     array.strides(0) == -w * 3 && array.strides(1) == 3 && array.strides(2) == -1 &&
                     array.data() == p->image_.pixels + (h - 1) * w * 3 + 2;
  return whole ? p : nullptr;
}

// Whatever a function takes as a picture: a Picture, or an array.
std::shared_ptr<Picture> asPicture(const py::object& o) {
  // A Picture is passed on as the same shared object. An array is lent or converted by
  // fromArray(). A string is read from disk anew at every call with the default pixel budget, so a
  // caller with several steps on one file does better to read it once.
  if (py::isinstance<Picture>(o)) return o.cast<std::shared_ptr<Picture>>();
  if (py::isinstance<py::array>(o)) return Picture::fromArray(o.cast<py::array>());
  if (py::isinstance<py::str>(o)) return Picture::read(o.cast<std::string>());
  throw py::type_error("a picture is a wellgrid.Picture, a numpy array or a file name");
}

// A picture array for Python: the Picture's view, kept alive by the Picture.
py::array pictureArray(const std::shared_ptr<Picture>& p) {
  // The base of the returned array is a Python object sharing this Picture. The array may thus
  // outlive every other reference, and for a borrowed Picture the chain goes on to the lent array
  // through keep_.
  return p->view(py::cast(p));
}

// A map of the library (new[] of width * height doubles) as an H x W float64
// array, top row first, owning the buffer.
py::array_t<double> mapArray(double* map, int width, int height) {
  // The capsule takes the buffer over and runs delete[] when the last array that refers to it is
  // gone; the caller must not free the map. It is made before the array, so a failure in building
  // the array still frees the buffer.
  py::capsule owner(map, [](void* m) { delete[] static_cast<double*>(m); });
  const py::ssize_t w = width, h = height, d = sizeof(double);
  // Starts at the buffer's last row and steps backwards, as Picture::view() does. For a map 4 wide
  // and 3 high the view begins at entry 8, and its second row at entry 4.
  return py::array_t<double>({h, w}, {-w * d, d}, map + (h - 1) * w, owner);
}

std::vector<vs::GridCoord> asGrids(const py::object& o) {
  // A single Grid is treated as a list of one; anything else must convert to a list of Grids, or
  // pybind11 raises. The result is a copy, so turning records over or refining them later leaves
  // the caller's Grid objects as they were.
  if (py::isinstance<vs::GridCoord>(o)) return {o.cast<vs::GridCoord>()};
  return o.cast<std::vector<vs::GridCoord>>();
}

// The height to turn the records of a profile of `picture` over with (0:
// none): a Picture, and the array it shows, know whether they were read
// from a top-down BMP; a file name is looked at, its header only. Any other
// array has no file rows, so it is refused rather than taken for a
// bottom-up picture.
int profileTurn(const py::object& picture) {
  // With no picture given the records pass through unturned, which is right when the picture's
  // rows are stored bottom first. Only the file name case touches the disk; a Picture or its whole
  // view answers from the flag set when it was read.
  if (picture.is_none()) return 0;
  if (py::isinstance<Picture>(picture)) return picture.cast<std::shared_ptr<Picture>>()->profileTurn();
  if (py::isinstance<py::array>(picture)) {
    if (const std::shared_ptr<Picture> p = Picture::viewed(picture.cast<py::array>()))
      return p->profileTurn();
  }
  if (!py::isinstance<py::str>(picture))
    throw py::type_error(
        "the picture of a profile is a wellgrid.Picture, the array of one or a file name (this array is no "
        "picture read from a file, so it has no file rows)");
  const std::string path = picture.cast<std::string>();
  long long width = 0, height = 0;
  vs::Status s;
  bool topRowFirst = false;
  {
    py::gil_scoped_release release;
    // Only the size matters here, so no pixel budget applies.
    s = wellgrid::readPictureSize(path, &width, &height, LLONG_MAX);
    if (s) topRowFirst = wellgrid::storedTopRowFirst(path);
  }
  check(s, path);
  // The height serves as both the flag and the amount: callers turn records over only when it is
  // above 0.
  return topRowFirst ? static_cast<int>(height) : 0;
}

// The profile of `grids`, turned over with `turn` (see profileTurn).
void fillProfile(const std::vector<vs::GridCoord>& grids, int turn, vs::GridProfile& profile) {
  // The records are copied into the profile and turned over there, so the vector passed in keeps
  // the module's own row order. Order and number of the grids are kept.
  profile.init(static_cast<int>(grids.size()));
  for (std::size_t i = 0; i < grids.size(); ++i) profile.grids[i] = grids[i];
  if (turn > 0) wellgrid::turnRows(profile, turn);
}

std::string profileBytes(const std::vector<vs::GridCoord>& grids, int turn) {
  vs::GridProfile profile;
  fillProfile(grids, turn, profile);
  return profile.encode();
}

std::vector<vs::GridCoord> readProfile(const std::string& path, const py::object& picture) {
  // The picture is looked at before the profile is opened, so an unusable picture argument raises
  // first. After a successful read the records are turned in place, with the same call that
  // writing uses: turning over twice leads back to the start, so what write_profile wrote for a
  // picture, read_profile gives back.
  const int turn = profileTurn(picture);
  vs::GridProfile profile;
  check(profile.read(path.c_str()), path);
  if (turn > 0) wellgrid::turnRows(profile, turn);
  return std::vector<vs::GridCoord>(profile.grids, profile.grids + profile.size);
}

void writeProfile(const std::string& path, const py::object& grids, const py::object& picture) {
  vs::GridProfile profile;
  fillProfile(asGrids(grids), profileTurn(picture), profile);
  check(profile.write(path.c_str()), path);
}

py::bytes encodeProfile(const py::object& grids, const py::object& picture) {
  return py::bytes(profileBytes(asGrids(grids), profileTurn(picture)));
}

// A fit with what its profile needs: the height to turn its records over
// with when the picture was a top-down BMP (0: none).
struct Fit : af::FitResult {
  int profileTurn = 0;
  std::string bytes() const { return profileBytes(grids, profileTurn); }
};

af::FitOptions fitOptions(int plates, int threads) {
  af::FitOptions o;
  o.plates = plates;
  o.threads = threads;
  return o;
}

Fit autoFit(const py::object& picture, const std::string& format, int plates, int threads) {
  af::PlateFormat f;
  // The format is parsed before the picture is touched, so a typing error is reported without
  // first reading and decoding a large file.
  if (!af::parseFormat(format, &f))
    throw py::value_error("format is ROWSxCOLS such as 8x12, not '" + format + "'");
  auto p = asPicture(picture);
  Fit result;
  result.profileTurn = p->profileTurn();
  vs::Status s;
  {
    py::gil_scoped_release release;
    // Works on plain C++ data only: the Picture is held by `p`, and the result is a local. The
    // Status is examined after the GIL is back, since check() may raise.
    s = af::autoFit(p->image(), f, fitOptions(plates, threads), &result);
  }
  check(s);
  return result;
}

Fit refineRobust(const py::object& picture, const py::object& grids, int threads) {
  auto p = asPicture(picture);
  // Copied out of the Python objects while the GIL is held; the fit below then reads this vector
  // and cannot be disturbed by another Python thread changing the list.
  const std::vector<vs::GridCoord> rough = asGrids(grids);
  Fit result;
  result.profileTurn = p->profileTurn();
  vs::Status s;
  {
    py::gil_scoped_release release;
    // The 1 for plates only fills the shared options helper; the number of grids to refine is
    // given by the size of `rough`.
    s = af::refineRobust(p->image(), rough.data(), static_cast<int>(rough.size()), fitOptions(1, threads),
                         &result);
  }
  check(s);
  return result;
}

// The specified search over each grid, drawing from one stream of the C
// library's rand for the whole call, as `wellgrid fit --search` does for a run.
// A top-down BMP is searched on a copy in the file's rows with its grids
// turned over, as the toolbox searches it: the search's geometry is not the
// same seen in a mirror.
py::tuple searchGrids(const py::object& picture, const py::object& grids, int budget, int threads,
                      std::optional<unsigned> seed) {
  auto p = asPicture(picture);
  std::vector<vs::GridCoord> g = asGrids(grids);
  std::vector<vs::SearchReport> reports;
  {
    py::gil_scoped_release release;
    const int turn = p->profileTurn();
    // Stays empty unless the picture was stored top row first. It must be declared outside the
    // branch, because `image` below refers to it for the whole search.
    vs::Image fileRows;
    if (turn > 0) {
      const vs::Image& held = p->image();
      // The cast on the first factor makes the whole product size_t; with plain ints, a picture of
      // 30000 x 30000 pixels (2.7 billion bytes) would overflow.
      const std::size_t bytes = static_cast<std::size_t>(held.width) * held.height * 3;
      fileRows.adopt(held.width, held.height, new unsigned char[bytes]);
      // flipRows works in place, and the held pixels may be the memory of a numpy array or shared
      // with other callers. Turning a private copy leaves them as they are.
      std::memcpy(fileRows.pixels, held.pixels, bytes);
      wellgrid::flipRows(fileRows);
      for (vs::GridCoord& grid : g) wellgrid::turnRows(grid, turn);
    }
    // Everything below, the map as well as the search, must use this one image: the map's entries
    // are matched to pixels by position, so a map made from the rows in the other order would not
    // fit.
    vs::Image& image = turn > 0 ? fileRows : p->image();
    // Seeds the generator of the whole process, so other users of rand are affected as well. It
    // comes before the stream is made and before anything is drawn. Without a seed the sequence
    // goes on from wherever the process left it, and a repeated call may give other grids.
    if (seed) std::srand(*seed);
    std::unique_ptr<double[]> map(image.makecolorLinearityMap());
    vs::RandomStream random;
    vs::SearchOptions options;
    options.trace = nullptr;
    options.budget = budget;
    options.threads = threads;
    // The grids are searched one after another with one map and one stream, so the draws a grid
    // gets depend on the grids before it: searching two grids in one call need not equal two calls
    // with the same seed. Each grid is refined in place, and reports[i] belongs to g[i].
    for (vs::GridCoord& grid : g) reports.push_back(vs::searchGrid(image, &grid, map.get(), random, options));
    // Brings the refined records back to the rows the module holds, so the grids returned are in
    // the same order as those passed in, whichever way the file stores its rows.
    if (turn > 0)
      for (vs::GridCoord& grid : g) wellgrid::turnRows(grid, turn);
  }
  return py::make_tuple(g, reports);
}

// The colour-axis model's records of one grid (the checked form).
std::vector<vs::WellValues> colourAxis(const py::object& picture, const vs::GridCoord& grid) {
  // Shared by report and report_values, so both list the same wells in the same order and refuse
  // the same grids.
  auto p = asPicture(picture);
  std::vector<vs::WellValues> wells;
  vs::Status s;
  {
    py::gil_scoped_release release;
    s = vs::colourAxisWells(p->image(), grid, &wells);
  }
  check(s);
  return wells;
}

// The report's lines, each record formatted as PCAfind prints it.
std::string reportText(const py::object& picture, const vs::GridCoord& grid, const std::string& prefix) {
  const std::vector<vs::WellValues> wells = colourAxis(picture, grid);
  char* text = nullptr;
  std::size_t size = 0;
  // A POSIX stream that writes into a growing malloc buffer, which lets the library's own FILE
  // printer be used unchanged for a Python string.
  FILE* stream = open_memstream(&text, &size);
  if (!stream) throw std::bad_alloc();
  for (const vs::WellValues& v : wells) vs::printWellValues(stream, prefix.c_str(), grid, v);
  // The close must come before the string is built: only a flush or close brings `text` and `size`
  // up to date. The buffer then belongs to this function and is given back with free, not delete.
  std::fclose(stream);
  std::string out(text, size);
  std::free(text);
  return out;
}

// The records as columns, at full precision.
py::dict reportValues(const py::object& picture, const vs::GridCoord& grid) {
  const std::vector<vs::WellValues> wells = colourAxis(picture, grid);
  py::dict d;
  // Builds one float64 column by applying `get` to every record. The unchecked accessor does no
  // bounds test; the loop is right because the array was made with the length of `wells`. Entry i
  // of every column describes the same well.
  auto column = [&](const char* name, auto get) {
    py::array_t<double> a(static_cast<py::ssize_t>(wells.size()));
    auto r = a.mutable_unchecked<1>();
    for (std::size_t i = 0; i < wells.size(); ++i) r(i) = get(wells[i]);
    d[name] = a;
  };
  {
    // The indices are kept as int64 rather than passed through `column`, which would make them
    // floating point and unfit for indexing in numpy.
    py::array_t<std::int64_t> c(static_cast<py::ssize_t>(wells.size())), r(c.size());
    auto cc = c.mutable_unchecked<1>();
    auto rr = r.mutable_unchecked<1>();
    for (std::size_t i = 0; i < wells.size(); ++i) {
      cc(i) = wells[i].col;
      rr(i) = wells[i].row;
    }
    d["record_col"] = c;
    d["record_row"] = r;
  }
  using V = vs::WellValues;
  column("spot_fraction", [](const V& v) { return v.spotFraction; });
  column("aperture", [](const V& v) { return v.aperture; });
  column("aperture_share", [](const V& v) { return v.apertureShare; });
  column("aperture_density", [](const V& v) { return v.apertureDensity; });
  column("spot_height", [](const V& v) { return v.spotHeight; });
  column("spot_height_x_fraction", [](const V& v) { return v.spotHeightXFraction; });
  column("spot_luminance", [](const V& v) { return v.spotLuminance; });
  column("spot_luminance_x_fraction", [](const V& v) { return v.spotLuminanceXFraction; });
  column("centroid_x", [](const V& v) { return v.centroidX; });
  column("centroid_y", [](const V& v) { return v.centroidY; });
  return d;
}

// The measurement records as columns, in the table's order and names.
py::dict measurementColumns(const ms::PlateMeasurement& m) {
  const std::size_t n = m.wells.size();
  py::dict d;
  // The three helpers differ only in the numpy type they produce. Text goes through a Python list,
  // from which numpy chooses a fixed-width string type that fits the longest entry. Python dicts
  // keep insertion order, so the order of the calls below is the order of the columns in the dict
  // and in a DataFrame made from it.
  auto text = [&](const char* name, auto get) {
    py::list l(n);
    for (std::size_t i = 0; i < n; ++i) l[i] = py::str(get(m.wells[i]));
    d[name] = py::array(l);
  };
  auto number = [&](const char* name, auto get) {
    py::array_t<double> a(static_cast<py::ssize_t>(n));
    auto r = a.mutable_unchecked<1>();
    for (std::size_t i = 0; i < n; ++i) r(i) = get(m.wells[i]);
    d[name] = a;
  };
  auto integer = [&](const char* name, auto get) {
    py::array_t<std::int64_t> a(static_cast<py::ssize_t>(n));
    auto r = a.mutable_unchecked<1>();
    for (std::size_t i = 0; i < n; ++i) r(i) = get(m.wells[i]);
    d[name] = a;
  };
  using W = ms::WellMeasurement;
  // The one column not taken from the wells: the picture's name is repeated on each row.
  text("image", [&](const W&) { return m.image; });
  integer("grid", [](const W& w) { return w.grid; });
  text("well", [](const W& w) { return w.well; });
  text("row", [](const W& w) { return w.rowName; });
  integer("column", [](const W& w) { return w.column; });
  integer("record_col", [](const W& w) { return w.recordCol; });
  integer("record_row", [](const W& w) { return w.recordRow; });
  number("x", [](const W& w) { return w.x; });
  number("y", [](const W& w) { return w.y; });
  number("radius", [](const W& w) { return w.radius; });
  number("presence", [](const W& w) { return w.presence; });
  {
    // Written out by hand because none of the helpers makes a bool column. As a real bool array it
    // can serve directly as a mask on the other columns, while `presence` keeps the underlying
    // number.
    py::array_t<bool> a(static_cast<py::ssize_t>(n));
    auto r = a.mutable_unchecked<1>();
    for (std::size_t i = 0; i < n; ++i) r(i) = m.wells[i].present;
    d["present"] = a;
  }
  number("area", [](const W& w) { return w.area; });
  number("area_fraction", [](const W& w) { return w.areaFraction; });
  number("circularity", [](const W& w) { return w.circularity; });
  number("dx", [](const W& w) { return w.dx; });
  number("dy", [](const W& w) { return w.dy; });
  number("integrated_intensity", [](const W& w) { return w.integratedIntensity; });
  number("mean_intensity", [](const W& w) { return w.meanIntensity; });
  number("mean_r", [](const W& w) { return w.meanR; });
  number("mean_g", [](const W& w) { return w.meanG; });
  number("mean_b", [](const W& w) { return w.meanB; });
  number("median_r", [](const W& w) { return w.medianR; });
  number("median_g", [](const W& w) { return w.medianG; });
  number("median_b", [](const W& w) { return w.medianB; });
  number("lab_l", [](const W& w) { return w.labL; });
  number("lab_a", [](const W& w) { return w.labA; });
  number("lab_b", [](const W& w) { return w.labB; });
  number("chroma", [](const W& w) { return w.chroma; });
  number("hue", [](const W& w) { return w.hue; });
  number("background_r", [](const W& w) { return w.backgroundR; });
  number("background_g", [](const W& w) { return w.backgroundG; });
  number("background_b", [](const W& w) { return w.backgroundB; });
  number("background_l", [](const W& w) { return w.backgroundL; });
  number("background_a", [](const W& w) { return w.backgroundA; });
  // The key carries "lab" because background_b is already the blue value. Under the same key the
  // later column would silently replace the earlier one in the dict.
  number("background_lab_b", [](const W& w) { return w.backgroundLabB; });
  text("flags", [](const W& w) { return w.flags; });
  return d;
}

ms::PlateMeasurement measure(const py::object& picture, const py::object& grids, const std::string& polarity,
                             double presenceThreshold, double smallColony, int threads,
                             const std::string& image) {
  ms::MeasureOptions options;
  // Checked before asPicture, so a wrong word raises without reading the file.
  if (!ms::parsePolarity(polarity, &options.polarity))
    throw py::value_error("polarity is auto, light or dark, not '" + polarity + "'");
  options.presenceThreshold = presenceThreshold;
  options.smallColonyFraction = smallColony;
  options.threads = threads;
  auto p = asPicture(picture);
  const std::vector<vs::GridCoord> g = asGrids(grids);
  ms::PlateMeasurement result;
  result.image = image;
  vs::Status s;
  {
    py::gil_scoped_release release;
    s = ms::measurePlate(p->image(), g.data(), static_cast<int>(g.size()), options, &result);
  }
  // Here the prefix of an error is the name given for the records, not a path that was opened.
  // With the default empty name the reason stands alone.
  check(s, image);
  return result;
}

ms::TableFormat tableFormat(const std::string& name) {
  // The names are matched exactly, in lower case; "CSV" is refused with a ValueError.
  if (name == "csv") return ms::TableFormat::kCsv;
  if (name == "tsv") return ms::TableFormat::kTsv;
  if (name == "json") return ms::TableFormat::kJson;
  throw py::value_error("table format is csv, tsv or json, not '" + name + "'");
}

std::string gridRepr(const vs::GridCoord& g) {
  // Large enough for the longest text: an int takes at most 11 characters and a %.17g number at
  // most 24, so the labels, two ints and seven numbers come to 292 characters and the terminating
  // zero. A field added to the format must be counted in here too; snprintf would cut the text
  // short.
  char text[320];
  // Seventeen significant digits are enough to restore a double exactly, and the names are those
  // of the constructor's arguments. For finite values the text can thus be pasted back into Python
  // and gives the same record.
  std::snprintf(text, sizeof text,
                "Grid(rows=%d, cols=%d, originX=%.17g, originY=%.17g, rowCornerX=%.17g, rowCornerY=%.17g, "
                "colCornerX=%.17g, colCornerY=%.17g, spotRatio=%.17g)",
                g.rows, g.cols, g.originX, g.originY, g.rowCornerX, g.rowCornerY, g.colCornerX, g.colCornerY,
                g.spotRatio);
  return text;
}

}  // namespace

PYBIND11_MODULE(wellgrid, m) {
  m.doc() =
      "Well plate pictures from Python: read pictures into numpy arrays, read and write grid profiles, fit "
      "grids (automatic, robust, and the randomised search), the per-pixel maps, the colour-axis report and "
      "per-well measurements as columns of numpy arrays or a pandas DataFrame.\n\n"
      "Pictures are H x W x 3 uint8 RGB arrays with the top row first (uint16 and grey H x W arrays are "
      "accepted too). Positions in Grid records follow the library: fractions of the width and height, y "
      "counted from the bottom row of the picture as the module holds it (as a viewer shows it, stored "
      "as an ordinary bottom-up BMP stores it). Profiles count rows in the file's row order, as gridfit and "
      "the toolbox read them; the two differ only for a BMP stored top row first (a negative height), "
      "whose profiles the module turns over on their way in and out when it is given the picture "
      "(read_profile, write_profile, encode_profile with picture=, and the fits of such a picture). "
      "Every function that takes a picture takes a Picture, an array or a file name. Failures raise "
      "wellgrid.Error with the library's reason.";
  // Static, so the class and the pointer taken from it stay valid for the life of the process.
  // This makes the class but registers no translation: a std::runtime_error thrown by library code
  // reaches Python as RuntimeError, and only failures that go through raise() become
  // wellgrid.Error.
  static py::exception<std::runtime_error> error(m, "Error");
  errorType = error.ptr();
  m.attr("Error").attr("__doc__") =
      "A file, a record or a picture the library refused; the message says why.";

  // The shared_ptr holder is required, not a matter of taste: asPicture() and viewed() cast Python
  // objects to shared_ptr<Picture>, and the arrays handed out keep their Picture alive through the
  // same holder.
  py::class_<Picture, std::shared_ptr<Picture>>(m, "Picture", "A picture held in the library's own layout.")
      .def(py::init([](const py::array& a) { return Picture::fromArray(a); }), py::arg("array"),
           "A picture from an H x W x 3 RGB or H x W grey array (uint8 or uint16), top row first. An array "
           "that already has the library's layout (as Picture.array and read_picture give) is used without a "
           "copy and kept alive by the Picture; any other array is converted.")
      .def_static(
          "read", &Picture::read, py::arg("path"), py::kw_only(), py::arg("max_pixels") = 0,
          "Reads a BMP, PNG, JPEG or TIFF file; max_pixels as the toolbox's --max-pixels (0: its default, "
          "bounded by the file's size).")
      .def_property_readonly(
          "array", [](const std::shared_ptr<Picture>& p) { return pictureArray(p); },
          "The pixels as an H x W x 3 RGB uint8 array, top row first: a view of the picture's memory.")
      .def_property_readonly("width", [](Picture& p) { return p.image().width; })
      .def_property_readonly("height", [](Picture& p) { return p.image().height; })
      .def_property_readonly("borrowed", &Picture::borrowed,
                             "True when the pixels are a numpy array's memory, used without a copy.")
      .def_property_readonly("stored_top_row_first", &Picture::storedTopRowFirst,
                             "True when read from a BMP stored top row first (a negative height): held as "
                             "a viewer shows it, while its profiles count the file's rows the other way.");

  m.def(
      "read_picture",
      [](const std::string& path, long long maxPixels) {
        // The shared_ptr from read() goes away here, leaving the array's base as the owner of the
        // Picture. Since the view is whole, a later call with this array finds that Picture again
        // and with it the file's row order.
        return pictureArray(Picture::read(path, maxPixels));
      },
      py::arg("path"), py::kw_only(), py::arg("max_pixels") = 0,
      "Reads a BMP, PNG, JPEG or TIFF file as an H x W x 3 RGB uint8 array, top row first (JPEG and TIFF "
      "orientation applied). The array is a view of the library's picture buffer, so passing it back to any "
      "function of this module makes no copy.");

  // Equality compares the bytes of two records, not their numbers: a Grid with 0.0 and one with
  // -0.0 in the same field are unequal, and there is no tolerance for rounding. A refined grid
  // should be compared field by field when near is good enough.
  py::class_<vs::GridCoord>(m, "Grid",
                            "One grid record: origin and the two corners as fractions of the picture, y "
                            "counted from the bottom row of the picture as the module holds it; rows, cols "
                            "and the spot ratio. Field names are the library's.")
      .def(py::init([](int rows, int cols, double originX, double originY, double rowCornerX,
                       double rowCornerY, double colCornerX, double colCornerY, double spotRatio) {
             // Nothing is checked at this point, and every argument has a default: Grid() is a
             // record of zeros with no rows and no columns.
             vs::GridCoord g{};
             g.rows = rows;
             g.cols = cols;
             g.originX = originX;
             g.originY = originY;
             g.rowCornerX = rowCornerX;
             g.rowCornerY = rowCornerY;
             g.colCornerX = colCornerX;
             g.colCornerY = colCornerY;
             g.spotRatio = spotRatio;
             return g;
           }),
           py::arg("rows") = 0, py::arg("cols") = 0, py::arg("originX") = 0.0, py::arg("originY") = 0.0,
           py::arg("rowCornerX") = 0.0, py::arg("rowCornerY") = 0.0, py::arg("colCornerX") = 0.0,
           py::arg("colCornerY") = 0.0, py::arg("spotRatio") = 0.0)
      .def_readwrite("originX", &vs::GridCoord::originX)
      .def_readwrite("originY", &vs::GridCoord::originY)
      .def_readwrite("rowCornerX", &vs::GridCoord::rowCornerX)
      .def_readwrite("rowCornerY", &vs::GridCoord::rowCornerY)
      .def_readwrite("colCornerX", &vs::GridCoord::colCornerX)
      .def_readwrite("colCornerY", &vs::GridCoord::colCornerY)
      .def_readwrite("rows", &vs::GridCoord::rows)
      .def_readwrite("cols", &vs::GridCoord::cols)
      .def_readwrite("spotRatio", &vs::GridCoord::spotRatio)
      .def(
          "well_name", [](const vs::GridCoord& g, int c, int r) { return ms::wellName(g, c, r); },
          py::arg("col"), py::arg("row"), "The well ID (\"A01\") of record column c and row r.")
      .def("__eq__",
           [](const vs::GridCoord& a, const vs::GridCoord& b) { return std::memcmp(&a, &b, sizeof a) == 0; })
      .def("__repr__", &gridRepr);

  m.def("read_profile", &readProfile, py::arg("path"), py::kw_only(), py::arg("picture") = py::none(),
        "The grid records of a profile file. `picture` (a Picture, the array of one or a file name) is the "
        "picture the profile belongs to: for a BMP stored top row first the records are turned over from "
        "its file rows into the rows the module holds, as the toolbox reads them.");
  m.def("write_profile", &writeProfile, py::arg("path"), py::arg("grids"), py::kw_only(),
        py::arg("picture") = py::none(),
        "Writes a profile whole or not at all (a Grid or a list of them), in the file rows of `picture` (see "
        "read_profile), as the toolbox writes it.");
  m.def("encode_profile", &encodeProfile, py::arg("grids"), py::kw_only(), py::arg("picture") = py::none(),
        "The bytes of the profile file of these grids, in the file rows of `picture` (see write_profile).");
  m.def(
      "grid_from_wells",
      [](std::pair<double, double> first, std::pair<double, double> rowEnd, std::pair<double, double> colEnd,
         int rows, int cols, int width, int height, double spotRatio, double spotDiameter,
         const py::object& picture) {
        // Asked first, so a picture argument that cannot be used raises before anything is
        // computed. The centres themselves are always taken as seen on screen; `turn` only decides
        // whether the second pass below is made.
        const int turn = profileTurn(picture);
        wellgrid::WellCentres w;
        w.first = {first.first, first.second};
        w.firstRowEnd = {rowEnd.first, rowEnd.second};
        w.firstColEnd = {colEnd.first, colEnd.second};
        w.rows = rows;
        w.cols = cols;
        w.spotRatio = spotRatio;
        w.spotDiameter = spotDiameter;
        vs::GridCoord g{};
        std::vector<std::string> warnings;
        // A refusal raises here and no warning is issued, since the warnings are only collected so
        // far. This record is the one returned in every case.
        check(wellgrid::gridFromWells(w, width, height, &g, &warnings));
        if (turn > 0) {
          // The record is held as a viewer shows the picture, but whether the
          // search can keep its orientation is a matter of the file's rows:
          // the warnings are those of the record `grid new` writes.
          w.topRowFirst = true;
          // The second pass repeats the computation for the file's rows only for the sake of its
          // warnings; its record is dropped. The list is cleared first so that the warnings of the
          // two passes do not add up.
          vs::GridCoord inFileRows{};
          warnings.clear();
          check(wellgrid::gridFromWells(w, width, height, &inFileRows, &warnings));
        }
        for (const std::string& text : warnings)
          PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) == 0 ? void() : throw py::error_already_set();
        return g;
      },
      py::arg("first"), py::arg("first_row_end"), py::arg("first_col_end"), py::kw_only(), py::arg("rows"),
      py::arg("cols"), py::arg("width"), py::arg("height"), py::arg("spot_ratio") = 0.0,
      py::arg("spot_diameter") = 0.0, py::arg("picture") = py::none(),
      "The grid record of a plate from the centres of wells A1, the last of row A and the last of column 1, "
      "as (x, y) with y from the top as a viewer shows it, as `wellgrid grid new` makes it. Give the spot "
      "ratio or the spot diameter in pixels. `picture` (see read_profile) is the picture the centres were "
      "read off: the record is the same with or without it, but for a BMP stored top row first the "
      "warnings are those of its file rows, as `grid new` gives them.");

  // A read-only record. presence and offset are built into new numpy arrays at every access, so
  // changing one does not change the record, and a loop should fetch them once. They hold the
  // wells row after row: on 8 x 12 wells, column 3 of row 2 is entry 2 * 12 + 3 = 27.
  py::class_<af::GridQuality>(m, "GridQuality", "How much one fitted grid can be trusted.")
      .def_readonly("rows", &af::GridQuality::rows)
      .def_readonly("cols", &af::GridQuality::cols)
      .def_readonly("pitch", &af::GridQuality::pitch)
      .def_readonly("periodicity", &af::GridQuality::periodicity)
      .def_readonly("explained", &af::GridQuality::explained)
      .def_readonly("presentFraction", &af::GridQuality::presentFraction)
      .def_readonly("residual", &af::GridQuality::residual)
      .def_readonly("placementMargin", &af::GridQuality::placementMargin)
      .def_readonly("trusted", &af::GridQuality::trusted)
      .def_readonly("verdict", &af::GridQuality::verdict)
      .def_property_readonly(
          "presence", [](const af::GridQuality& q) { return py::array(py::cast(q.presence)); },
          "Per well (index r * cols + c): probability that a spot is present.")
      .def_property_readonly(
          "offset", [](const af::GridQuality& q) { return py::array(py::cast(q.offset)); },
          "Per well: measured centre offset from the grid in pitches.")
      .def("__repr__", [](const af::GridQuality& q) {
        return "GridQuality(" + std::to_string(q.rows) + "x" + std::to_string(q.cols) +
               ", trusted=" + (q.trusted ? "True" : "False") + ", verdict='" + q.verdict + "')";
      });

  // Binds Fit, not the library's own result, so that quality_table and profile_bytes can encode
  // the profile in the file's rows. Both encode it anew at each call from the grids and the stored
  // turn.
  py::class_<Fit>(m, "FitResult", "Grids found on a picture with their quality.")
      .def_readonly("grids", &Fit::grids)
      .def_readonly("quality", &Fit::quality)
      .def_readonly("width", &Fit::width)
      .def_readonly("height", &Fit::height)
      .def_property_readonly(
          "trusted", [](const Fit& r) { return r.allTrusted(); }, "True when every grid can be trusted.")
      .def(
          "quality_table",
          [](const Fit& r, const std::string& image) {
            // The stamp is computed over exactly the bytes that profile_bytes returns, turned over
            // where the file needs it. Computed over the grids as the module holds them, it would
            // not match the written profile of a top-down BMP.
            return af::formatQuality(r, image, af::profileStamp(r.bytes()));
          },
          py::arg("image") = "",
          "The quality table, as `wellgrid fit --auto IMAGE` writes it beside the profile; every well line "
          "names `image`.")
      .def(
          "profile_bytes", [](const Fit& r) { return py::bytes(r.bytes()); },
          "The profile file of the grids, as `wellgrid fit` writes it (in the file's rows of a top-down BMP "
          "the fit was given as a Picture, its array or a file name).");

  m.def("auto_fit", &autoFit, py::arg("picture"), py::arg("format"), py::kw_only(), py::arg("plates") = 1,
        py::arg("threads") = 0,
        "Finds `plates` grids of `format` (\"ROWSxCOLS\") from the picture alone, as `wellgrid fit --auto`.");
  m.def("refine_robust", &refineRobust, py::arg("picture"), py::arg("grids"), py::kw_only(),
        py::arg("threads") = 0,
        "Finds each rough grid again near where it is, as `wellgrid fit` (its default refinement).");

  py::enum_<vs::SearchOutcome>(m, "SearchOutcome")
      .value("REFINED", vs::SearchOutcome::kRefined)
      .value("STOPPED_REJECTED", vs::SearchOutcome::kStoppedRejected)
      .value("NOT_SEARCHABLE", vs::SearchOutcome::kNotSearchable);
  py::class_<vs::SearchReport>(m, "SearchReport", "How one grid's search ended.")
      .def_readonly("outcome", &vs::SearchReport::outcome)
      .def_readonly("reason", &vs::SearchReport::reason)
      .def_readonly("bestScore", &vs::SearchReport::bestScore)
      .def_readonly("scoredPasses", &vs::SearchReport::scoredPasses)
      .def_readonly("acceptedPasses", &vs::SearchReport::acceptedPasses);
  m.def("search", &searchGrids, py::arg("picture"), py::arg("grids"), py::kw_only(), py::arg("budget") = 3000,
        py::arg("threads") = 0, py::arg("seed") = py::none(),
        "The library's randomised grid search from each grid, as `wellgrid fit --search` runs it: one stream "
        "of the C "
        "library's rand for the call (seeded with `seed` when given, else continuing the process's). Returns "
        "(grids, reports).");

  // The map is made from the picture as it is held and is not turned over for a top-down BMP, so
  // its entry [y, x] always belongs to pixel [y, x] of the picture's array. The search makes its
  // own map and does not take this one.
  m.def(
      "linearity_map",
      [](const py::object& picture) {
        auto p = asPicture(picture);
        double* map;
        {
          py::gil_scoped_release release;
          // The builder returns a raw new[] buffer. Nothing stands between this call and
          // mapArray(), which takes it over, that could leave the buffer without an owner.
          map = p->image().makecolorLinearityMap();
        }
        return mapArray(map, p->image().width, p->image().height);
      },
      py::arg("picture"), "The standardised colour linearity map as an H x W float64 array, top row first.");
  m.def(
      "distance_map",
      [](const py::object& picture) {
        // `p` has to live until the end of the function: the builder reads its pixels without the
        // GIL, and the sizes for mapArray() are taken from it afterwards.
        auto p = asPicture(picture);
        double* map;
        {
          py::gil_scoped_release release;
          map = p->image().makecolorDistanceMap();
        }
        return mapArray(map, p->image().width, p->image().height);
      },
      py::arg("picture"), "The standardised colour distance map as an H x W float64 array, top row first.");

  m.def("report", &reportText, py::arg("picture"), py::arg("grid"), py::arg("prefix") = "",
        "The colour-axis report of one grid, the lines exactly as `wellgrid report` writes them.");
  m.def("report_values", &reportValues, py::arg("picture"), py::arg("grid"),
        "The colour-axis model's values of one grid as columns at full precision, one entry per report line "
        "in the report's order: record_col, record_row (the record's indices; row index rows - 1 is A) and "
        "the ten values.");

  py::class_<ms::PlateSummary>(m, "PlateSummary", "One grid's summary of its measured wells.")
      .def_readonly("grid", &ms::PlateSummary::grid)
      .def_readonly("rows", &ms::PlateSummary::rows)
      .def_readonly("cols", &ms::PlateSummary::cols)
      .def_readonly("wells", &ms::PlateSummary::wells)
      .def_readonly("present", &ms::PlateSummary::present)
      .def_readonly("medianArea", &ms::PlateSummary::medianArea)
      .def_readonly("meanArea", &ms::PlateSummary::meanArea)
      .def_readonly("edgeRatio", &ms::PlateSummary::edgeRatio)
      .def_readonly("trendPerColumn", &ms::PlateSummary::trendPerColumn)
      .def_readonly("trendPerRow", &ms::PlateSummary::trendPerRow)
      .def_readonly("trendR2", &ms::PlateSummary::trendR2);
  // Holds the wells once and converts on demand: columns, to_pandas and table each build their
  // result from the same records at every call. The polarity is shown as its name, the inverse of
  // the word that measure() parses.
  py::class_<ms::PlateMeasurement>(m, "Measurement", "Every well of a plate measured.")
      .def_readonly("image", &ms::PlateMeasurement::image)
      .def_readonly("plates", &ms::PlateMeasurement::plates)
      .def_property_readonly("polarity",
                             [](const ms::PlateMeasurement& r) { return ms::polarityName(r.polarity); })
      .def_readonly("presenceThreshold", &ms::PlateMeasurement::presenceThreshold)
      .def("__len__", [](const ms::PlateMeasurement& r) { return r.wells.size(); })
      .def("columns", &measurementColumns,
           "The wells as a dict of numpy arrays, one per column, in table order (A01 first).")
      .def(
          "to_pandas",
          [](const ms::PlateMeasurement& r) {
            // pandas is imported only when this is called, so the module loads and all else works
            // without it; if it is missing, Python's own import error comes through.
            return py::module_::import("pandas").attr("DataFrame")(measurementColumns(r));
          },
          "The wells as a pandas DataFrame (needs pandas).")
      .def(
          "table",
          [](const ms::PlateMeasurement& r, const std::string& f) {
            // The format's name is checked before any text is made, so a wrong one raises a
            // ValueError.
            return ms::formatTable(r, tableFormat(f));
          },
          py::arg("format") = "csv", "The table as `wellgrid measure` writes it: csv, tsv or json.");
  m.def("measure", &measure, py::arg("picture"), py::arg("grids"), py::kw_only(),
        py::arg("polarity") = "auto", py::arg("presence_threshold") = 0.5, py::arg("small_colony") = 0.25,
        py::arg("threads") = 0, py::arg("image") = "",
        "Measures every well of the grids, as `wellgrid measure`. `image` names the picture in the records.");

  py::class_<sr::GrowthCurve>(m, "GrowthCurve", "One well's growth curve, as `wellgrid series` reads it.")
      .def_readonly("points", &sr::GrowthCurve::points)
      .def_readonly("initialSize", &sr::GrowthCurve::initialSize)
      .def_readonly("finalSize", &sr::GrowthCurve::finalSize)
      .def_readonly("doublings", &sr::GrowthCurve::doublings)
      .def_readonly("grows", &sr::GrowthCurve::grows)
      .def_readonly("lag", &sr::GrowthCurve::lag)
      .def_readonly("maxRate", &sr::GrowthCurve::maxRate)
      .def_readonly("maxRateTime", &sr::GrowthCurve::maxRateTime)
      .def_readonly("doublingTime", &sr::GrowthCurve::doublingTime)
      .def_readonly("flag", &sr::GrowthCurve::flag)
      .def("__repr__", [](const sr::GrowthCurve& g) {
        // std::to_string prints six decimals whatever the size of the number, so a lag of 2.5
        // shows as 2.500000 and a rate of 0.0000004 as 0.000000. The fields themselves keep full
        // precision.
        return "GrowthCurve(flag='" + g.flag + "', lag=" + std::to_string(g.lag) +
               ", maxRate=" + std::to_string(g.maxRate) + ", finalSize=" + std::to_string(g.finalSize) + ")";
      });
  m.def(
      "growth_curve",
      [](const std::vector<double>& times, const std::vector<double>& sizes, int window, double minSize) {
        sr::GrowthOptions o;
        o.window = window;
        o.minSize = minSize;
        sr::GrowthCurve g;
        // Only input that cannot be analysed at all raises. What the curve itself shows is
        // reported in the returned record, in `grows` and `flag`.
        check(sr::analyseGrowth(times, sizes, o, &g));
        return g;
      },
      py::arg("times"), py::arg("sizes"), py::kw_only(), py::arg("window") = 5, py::arg("min_size") = 4.0,
      "Lag, maximal rate on ln(size) and yield of one well's (time, size) points, and its flag, as "
      "`wellgrid series` computes them; NaN sizes (untracked frames) are left out.");
  m.def("growth_method", &sr::growthMethod, "The growth-curve method in words.");
  py::class_<sr::FrameTrack>(m, "FrameTrack", "A grid carried from one frame to the next.")
      .def_readonly("grid", &sr::FrameTrack::grid)
      .def_readonly("tracked", &sr::FrameTrack::tracked)
      .def_readonly("method", &sr::FrameTrack::method)
      .def_readonly("note", &sr::FrameTrack::note)
      .def_readonly("shiftX", &sr::FrameTrack::shiftX)
      .def_readonly("shiftY", &sr::FrameTrack::shiftY)
      .def_readonly("turn", &sr::FrameTrack::turn)
      .def_readonly("scale", &sr::FrameTrack::scale)
      .def_readonly("patches", &sr::FrameTrack::patches)
      .def_readonly("spots", &sr::FrameTrack::spots)
      .def_readonly("residual", &sr::FrameTrack::residual);
  m.def(
      "track_frame",
      [](const py::object& from, const vs::GridCoord& grid, const py::object& to, double maxStep,
         double maxTurn, double maxScale, int threads) {
        // The two pictures are prepared independently and may come from different sources, for
        // instance an array for the first and a file name for the second. Both are used in the
        // rows as held, so the grid must be in those rows too.
        auto a = asPicture(from), b = asPicture(to);
        sr::TrackOptions o;
        // The Python name max_step becomes the library's maxShift here; the other limits keep
        // their names.
        o.maxShift = maxStep;
        o.maxTurn = maxTurn;
        o.maxScale = maxScale;
        // Resolved here to a definite number between 1 and 256: 1000 becomes at most 256, and 0
        // takes the count from WELLGRID_THREADS or the processors available. The fits, the search
        // and the measurement pass their number on as given.
        o.threads = vs::threadCount(threads);
        sr::FrameTrack t;
        vs::Status s;
        {
          py::gil_scoped_release release;
          s = sr::trackFrame(a->image(), grid, b->image(), o, &t);
        }
        // Separates two kinds of failure: a Status that is not ok raises, while a frame that could
        // not be followed is an ordinary result. Callers working through a series therefore have
        // to look at `tracked` before using the grid.
        check(s);
        return t;
      },
      py::arg("from_picture"), py::arg("grid"), py::arg("to_picture"), py::kw_only(),
      py::arg("max_step") = 0.4, py::arg("max_turn") = 2.0, py::arg("max_scale") = 0.03,
      py::arg("threads") = 0,
      "Carries `grid` from one frame of a series to the next as `wellgrid series` does. A frame that cannot "
      "be followed comes back with tracked False and the reason in note; the shift is in the rows the "
      "module holds (shiftY up as seen), the turn counter-clockwise as seen.");
}
