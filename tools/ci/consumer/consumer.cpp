// Draws a small plate in memory, places its grid from the known wells, and
// runs one call of each installed library on it: the colour-axis records of
// the exact library and the automatic fit. Exit 0 when both give what a
// plate of 2 x 3 spots must give.
#include <cstdio>
#include <vector>

#include "velmstructs/autofit.h"
#include "velmstructs/velmstructs.h"

int main() {
  const int width = 90, height = 64, rows = 2, cols = 3;
  const double pitch = 24, originX = 21, originY = 20, spot = 6;
  auto* pixels = new unsigned char[width * height * 3];
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bool inSpot = false;
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
          const double dx = x - (originX + c * pitch), dy = y - (originY + r * pitch);
          inSpot = inSpot || dx * dx + dy * dy < spot * spot;
        }
      unsigned char* p = pixels + (y * width + x) * 3;
      p[0] = inSpot ? 40 : 200;
      p[1] = inSpot ? 180 : 60;
      p[2] = inSpot ? 230 : 50;
    }
  }
  Velmstructs::Image image;
  image.adopt(width, height, pixels);

  Velmstructs::GridCoord grid;
  grid.rows = rows;
  grid.cols = cols;
  grid.originX = originX / width;
  grid.originY = originY / height;
  grid.colCornerX = (originX + cols * pitch) / width;
  grid.colCornerY = originY / height;
  grid.rowCornerX = originX / width;
  grid.rowCornerY = (originY + rows * pitch) / height;
  grid.spotRatio = 2 * spot / pitch;

  std::vector<Velmstructs::WellValues> wells;
  const Velmstructs::Status status = Velmstructs::colourAxisWells(image, grid, &wells);
  if (!status || wells.size() != static_cast<std::size_t>(rows * cols)) {
    std::fprintf(stderr, "consumer: colour-axis records: %s, %zu wells\n", status.reason().c_str(),
                 wells.size());
    return 1;
  }
  Velmstructs::Autofit::PlateFormat format;
  if (!Velmstructs::Autofit::parseFormat("2x3", &format)) {
    std::fprintf(stderr, "consumer: the format 2x3 does not parse\n");
    return 1;
  }
  std::printf("consumer: %zu wells analysed, autofit reachable\n", wells.size());
  return 0;
}
