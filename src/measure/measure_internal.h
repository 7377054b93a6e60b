// measure_internal.h - pieces of the measurement that the tests check alone.
#ifndef VELMSTRUCTS_MEASURE_INTERNAL_H
#define VELMSTRUCTS_MEASURE_INTERNAL_H

#include <string>

namespace Velmstructs {
namespace Measure {

// Appends `flag` to a '|'-joined flag list.
void addFlag(std::string* flags, const char* flag);
// CIELAB (D65 white) of an sRGB colour with channels 0..255.
void labFromRgb(double r, double g, double b, double* L, double* A, double* B);
// Length of the boundary of the set pixels of a width x height mask (one
// byte per pixel, non-zero set), traced through the pixel edge midpoints.
double contourLength(const unsigned char* mask, int width, int height);

}  // namespace Measure
}  // namespace Velmstructs

#endif  // VELMSTRUCTS_MEASURE_INTERNAL_H
