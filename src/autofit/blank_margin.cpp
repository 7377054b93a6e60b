// The part of a picture that shows anything: a plate photographed small and
// set on a large canvas of one flat colour (a frame padded in software, a
// picture pasted onto a page) is seen only inside a box, and the rows and
// columns beyond it carry nothing a fit could use.
//
// The finder sizes its search by the picture: the transform of the lattice
// search covers the whole frame, and the pitch range and the reduction of a
// large photograph follow from the frame's size. A plate that fills a small
// part of a large frame then falls below the finest lattice the search
// resolves, or outside its pitch range, though nothing but flat colour lies
// around it. Fitting on the box finds what the whole frame holds, at the
// resolution the plate needs. The box is cut tight, as the photograph was
// before it was set on the canvas: the fill's edge against a photograph
// that ends close round its outer wells would read as one more line of
// spots, and a photograph cropped through a plate does not show where the
// plate ends however much fill lies beyond.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {
namespace {

// A flat fill differs from its colour by rounding at most.
constexpr int kFlatTolerance = 2;

bool sameColour(const unsigned char* p, const unsigned char* fill) {
  for (int k = 0; k < 3; ++k)
    if (std::abs(static_cast<int>(p[k]) - static_cast<int>(fill[k])) > kFlatTolerance) return false;
  return true;
}

}  // namespace

bool shownBox(const Image& image, ShownBox* box) {
  const int w = image.width, h = image.height;
  if (w < 3 || h < 3 || !image.pixels) return false;
  auto at = [&](int x, int row) {
    return image.pixels + (static_cast<std::size_t>(row) * w + static_cast<std::size_t>(x)) * 3;
  };
  // The fill is the colour of all four corners.
  const unsigned char* fill = at(0, 0);
  if (!sameColour(at(w - 1, 0), fill) || !sameColour(at(0, h - 1), fill) ||
      !sameColour(at(w - 1, h - 1), fill))
    return false;
  auto rowBlank = [&](int row, int x0, int x1) {
    for (int x = x0; x < x1; ++x)
      if (!sameColour(at(x, row), fill)) return false;
    return true;
  };
  auto columnBlank = [&](int x, int r0, int r1) {
    for (int row = r0; row < r1; ++row)
      if (!sameColour(at(x, row), fill)) return false;
    return true;
  };
  int r0 = 0, r1 = h;
  while (r0 < h && rowBlank(r0, 0, w)) ++r0;
  if (r0 == h) return false;  // nothing shown at all
  while (r1 > r0 && rowBlank(r1 - 1, 0, w)) --r1;
  int c0 = 0, c1 = w;
  while (c0 < w && columnBlank(c0, r0, r1)) ++c0;
  while (c1 > c0 && columnBlank(c1 - 1, r0, r1)) --c1;
  box->x0 = c0;
  box->row0 = r0;
  box->width = c1 - c0;
  box->height = r1 - r0;
  return true;
}

bool cropToShown(const Image& image, ShownBox* box, Image* crop) {
  if (!shownBox(image, box)) return false;
  // Only a canvas at least twice what it shows both ways is cut: there the
  // search sized by the canvas resolves the plate at least twice as coarse
  // as it would on the shown part alone, and spends three quarters of its
  // work on the fill. A plate that fills more of the picture is sized as
  // the finder expects, and the fill round it shows where the plate ends.
  if (2 * box->width > image.width || 2 * box->height > image.height) return false;
  const int x0 = box->x0, r0 = box->row0;
  const std::size_t rowBytes = static_cast<std::size_t>(box->width) * 3;
  unsigned char* pixels = new unsigned char[rowBytes * static_cast<std::size_t>(box->height)];
  for (int r = 0; r < box->height; ++r)
    std::memcpy(pixels + static_cast<std::size_t>(r) * rowBytes,
                image.pixels + ((static_cast<std::size_t>(r0) + r) * image.width + x0) * 3, rowBytes);
  crop->adopt(box->width, box->height, pixels);
  return true;
}

void gridFromBox(const ShownBox& box, int width, int height, GridCoord* grid) {
  auto x = [&](double v) { return (box.x0 + v * box.width) / width; };
  auto y = [&](double v) { return (box.row0 + v * box.height) / height; };
  grid->originX = x(grid->originX);
  grid->originY = y(grid->originY);
  grid->colCornerX = x(grid->colCornerX);
  grid->colCornerY = y(grid->colCornerY);
  grid->rowCornerX = x(grid->rowCornerX);
  grid->rowCornerY = y(grid->rowCornerY);
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
