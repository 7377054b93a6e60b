// embedded_picture.h - small pictures for the QC pages: a picture shrunk to
// fit a size, rings drawn on it, and a PNG as a data: URI, so that a page
// carries its pictures inside and opens without a server or network.
#ifndef WELLGRID_BATCH_EMBEDDED_PICTURE_H
#define WELLGRID_BATCH_EMBEDDED_PICTURE_H

#include <string>

#include "velmstructs/velmstructs.h"

namespace wellgrid {
namespace batch {

struct Rgb {
  unsigned char r, g, b;
};

// The picture shrunk by the smallest whole factor that brings its longer
// side to at most `maxSide`, each pixel the mean of its factor x factor
// block (a copy when it fits already). Rows keep the input's order.
void shrinkPicture(const Velmstructs::Image& in, int maxSide, Velmstructs::Image* out);
// The factor shrinkPicture uses.
int shrinkFactor(int width, int height, int maxSide);

// A ring of the given line width around (cx, cy) in file coordinates,
// clipped to the picture.
void drawRing(Velmstructs::Image& image, double cx, double cy, double radius, double width, Rgb colour);

// The picture as PNG bytes; empty when it cannot be encoded.
std::string pngBytes(const Velmstructs::Image& image);

std::string base64(const std::string& bytes);

// "data:image/png;base64,..." for the PNG bytes.
std::string pngDataUri(const std::string& png);

}  // namespace batch
}  // namespace wellgrid

#endif  // WELLGRID_BATCH_EMBEDDED_PICTURE_H
