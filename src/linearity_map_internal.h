// linearity_map_internal.h - the colour linearity map with a chosen number
// of threads. Internal to the library.
#ifndef VELMSTRUCTS_LINEARITY_MAP_INTERNAL_H
#define VELMSTRUCTS_LINEARITY_MAP_INTERNAL_H

namespace Velmstructs {

class Image;

namespace detail {

// What Image::makecolorLinearityMap returns, bit for bit, computed with up
// to `threads` threads: the per-pixel values in parallel, the two running
// sums afterwards on one thread in column order.
double* linearityMap(const Image& image, int threads);

}  // namespace detail
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_LINEARITY_MAP_INTERNAL_H
