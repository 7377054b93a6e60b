// wellgrid overlay: the picture with the grid drawn over it, for a check by
// eye.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "commands.h"
#include "toolbox.h"

namespace wellgrid {
namespace {

// Draws the wells, gaps and labels of a profile's grids into the loaded picture itself and writes
// the result under a new name. The parsed options live in a shared object that the registered
// action hands to runOverlay, which checks the output name, loads picture and profile together and
// then draws grid by grid. drawGrid turns plate positions into pixel positions, and a Canvas clips
// every mark to the picture. What is drawn later covers what was drawn before, so the order of the
// drawing steps decides what stays readable.
struct OverlayOptions {
  std::string image, profile, output;
  int grid = -1;
};

const char kDetails[] = R"(Writes a copy of IMAGE with the grids of PROFILE (or the one chosen with
-g) drawn over it, as BMP or PNG by OUT's extension (- for PNG on stdout):
  green circles    the spot of every well: centre where the record places
                   the well (origin + c/cols (C - O) + r/rows (R - O), the
                   corners one pitch beyond the last well), radius
                   spotRatio * p / 2 with p the column pitch |C - O| / cols;
                   a red dot on the centre
  magenta circles  the gap discs of the gap walk: centres half a pitch before
                   each well in both directions, (cols + 1) x (rows + 1) of
                   them, the outer ones half a pitch outside the plate;
                   radius (sqrt 2 - spotRatio) * p / 2, reaching along the
                   diagonal to the rims of the spots
  yellow labels    the plate's row letters (A for the library's row index
                   rows - 1; past Z: AA, AB, ...) three quarters of a pitch
                   before column 1, and the column numbers three quarters of
                   a pitch beyond row A
Labels use a built-in 5 x 7 pixel font, scaled to the pitch, with a dark
outline; what falls outside the picture is clipped. Lines are one pixel
wide below a pitch of 40 pixels and thicker above. The picture is written
in the row order it was read in (a viewer shows it as the input).)";

// The members stand in the order of a pixel's bytes, so brace initialisers give blue first: {0,
// 255, 255} has no blue and is yellow.
struct Colour {
  unsigned char b, g, r;
};

const Colour kSpot{0, 230, 0}, kGap{255, 0, 255}, kLabel{0, 255, 255}, kShadow{0, 0, 0}, kCentre{0, 0, 255};

// 5 x 7 glyphs, one byte per row (top row first), bit 4 the leftmost pixel.
struct Glyph {
  char c;
  // Just the low five bits are read. 0x0E is 01110 in binary and lights the three middle pixels of
  // its row.
  unsigned char rows[7];
};
// Holds digits, capitals and the question mark. The '?' entry has to stay, because glyphRows falls
// back on it.
const Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}}, {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}}, {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}}, {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}}, {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}}, {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}}, {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}}, {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}}, {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'?', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
};

const unsigned char* glyphRows(char c) {
  for (const Glyph& g : kFont)
    if (g.c == c) return g.rows;
  // An unknown character, a small letter for instance, is drawn as a question mark. The call ends
  // after one step because '?' is in the table; without that entry it would call itself without
  // end.
  return glyphRows('?');
}

// Draws straight into the caller's picture and keeps no copy, so the picture must outlive the
// canvas. Each shape ends in set(), whose bounds check is the last guard on the pixel memory.
class Canvas {
 public:
  explicit Canvas(Velmstructs::Image& image) : image_(image) {}

  void set(long x, long y, Colour c) {
    if (x < 0 || y < 0 || x >= image_.width || y >= image_.height) return;
    // Pixels are three bytes each with no padding between rows. In a picture 100 wide, (5, 2)
    // starts at byte (2 * 100 + 5) * 3 = 615. The cast comes before the product so that it is not
    // computed as an int.
    unsigned char* p = image_.pixels + (static_cast<std::size_t>(y) * image_.width + x) * 3;
    p[0] = c.b;
    p[1] = c.g;
    p[2] = c.r;
  }

  // Fills x0..x1 x y0..y1 (inclusive), clipped to the picture first.
  void fill(long x0, long y0, long x1, long y1, Colour c) {
    // Clipping first keeps the loops as small as the visible part. A rectangle wholly outside ends
    // up with its start past its end: at width 100, x from 120 to 130 becomes 120 to 99, and
    // nothing is drawn.
    x0 = std::max(x0, 0L);
    y0 = std::max(y0, 0L);
    x1 = std::min(x1, static_cast<long>(image_.width) - 1);
    y1 = std::min(y1, static_cast<long>(image_.height) - 1);
    for (long y = y0; y <= y1; ++y)
      for (long x = x0; x <= x1; ++x) set(x, y, c);
  }

  // A ring of the given width around (cx, cy), clipped to the picture: a
  // ring that misses the picture (all of it inside the ring's hole or out
  // beyond it) costs nothing, whatever its size.
  void circle(double cx, double cy, double radius, double thickness, Colour c) {
    // A radius of zero or less draws nothing; the gap radius gets there when the spot ratio is
    // sqrt 2 or more. Values that are not finite must go before they reach the conversions to long
    // below.
    if (!(radius > 0) || !std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(radius)) return;
    // The ring itself extends half the thickness beyond the radius. Using the whole thickness for
    // the bounds leaves a margin, so rounding cannot cut off a pixel that belongs to the ring.
    const double reach = radius + thickness;
    // Distance along x from the centre to the nearest pixel column, 0 when the centre is within
    // the picture. At width 100, cx = -5 gives 5 and cx = 120 gives 21.
    const double nearX = std::max(0.0, std::max(-cx, cx - (image_.width - 1)));
    const double nearY = std::max(0.0, std::max(-cy, cy - (image_.height - 1)));
    // Distance along x to the farthest pixel column: at width 100, cx = -5 gives 104.
    const double farX = std::max(std::fabs(cx), std::fabs(cx - (image_.width - 1)));
    const double farY = std::max(std::fabs(cy), std::fabs(cy - (image_.height - 1)));
    // The nearest point lying beyond the reach means the ring is elsewhere; the farthest corner
    // lying inside the hole means that the ring passes around the whole picture.
    if (std::hypot(nearX, nearY) > reach || std::hypot(farX, farY) < radius - thickness) return;
    const long x0 = std::max(0L, static_cast<long>(std::floor(cx - reach)));
    const long x1 = std::min(static_cast<long>(image_.width) - 1, static_cast<long>(std::ceil(cx + reach)));
    const long y0 = std::max(0L, static_cast<long>(std::floor(cy - reach)));
    const long y1 = std::min(static_cast<long>(image_.height) - 1, static_cast<long>(std::ceil(cy + reach)));
    // Each pixel in the bounding box is judged by its distance from the centre. With radius 10 and
    // thickness 1, distances from 9.5 to 10.5 are coloured.
    for (long y = y0; y <= y1; ++y)
      for (long x = x0; x <= x1; ++x)
        if (std::fabs(std::hypot(x - cx, y - cy) - radius) <= thickness / 2) set(x, y, c);
  }

  // Text centred on (cx, cy) in file coordinates, upright as a viewer shows
  // the picture: a file stored bottom row first grows upwards with y.
  void text(const std::string& s, double cx, double cy, int scale) {
    if (!std::isfinite(cx) || !std::isfinite(cy)) return;
    // A character takes six font columns, five for the glyph and one for the space, and the last
    // one needs no space. Two characters at scale 2 span 2 * 6 * 2 - 2 = 22 pixels and are 14
    // tall.
    const double span = static_cast<double>(s.size()) * 6 * scale - scale, tall = 7.0 * scale;
    // A label wholly off the picture (with its one-pixel outline) is skipped
    // before any arithmetic that could overflow.
    if (cx + span / 2 + 2 < 0 || cx - span / 2 - 2 > image_.width || cy + tall / 2 + 2 < 0 ||
        cy - tall / 2 - 2 > image_.height)
      return;
    const long width = static_cast<long>(span), height = static_cast<long>(tall);
    const long left = std::lround(cx - width / 2.0);
    // With cy = 50 and a height of 14 this gives 56, so the text fills rows 43 to 56.
    const long top = std::lround(cy + height / 2.0) - 1;  // the highest file row of the text
    // Each lit glyph pixel is a scale x scale block, filled clipped to the
    // picture, so the cost is bounded by what is visible.
    for (int pass = 0; pass < 2; ++pass) {
      // The dark outline of the whole string is laid down before any lit pixel. In a single pass,
      // the outline of one block would cover lit blocks next to it.
      for (std::size_t i = 0; i < s.size(); ++i) {
        const unsigned char* rows = glyphRows(s[i]);
        for (int gy = 0; gy < 7; ++gy)
          for (int gx = 0; gx < 5; ++gx) {
            // Column 0 tests bit 4, column 4 tests bit 0.
            if (!(rows[gy] & (0x10 >> gx))) continue;
            // Glyph rows run downwards as seen, hence the minus sign: y grows upwards in the
            // picture's rows. The shadow block is one pixel larger than the lit block on all four
            // sides.
            const long px = left + (static_cast<long>(i) * 6 + gx) * scale, py = top - gy * scale;
            if (pass == 0)
              fill(px - 1, py - scale, px + scale, py + 1, kShadow);
            else
              fill(px, py - scale + 1, px + scale - 1, py, kLabel);
          }
      }
    }
  }

 private:
  Velmstructs::Image& image_;
};

void drawGrid(Canvas& canvas, const Velmstructs::GridCoord& g, int width, int height) {
  const double pitch = columnPitch(g, width, height);
  // The tighter of the two pitches sets line width and letter size, so that marks do not crowd
  // where rows and columns differ. The circle radii use the column pitch alone.
  const double shortest = std::min(pitch, rowPitch(g, width, height));
  // A pitch of 39 gives 1 pixel, 40 gives 2 and 80 gives 3.
  const double thickness = shortest < 40 ? 1 : std::floor(shortest / 40) + 1;
  // Both loops include their upper bound: 8 x 12 wells have 9 x 13 = 117 gap discs. Gaps are drawn
  // first, so spots, centre dots and labels lie over them.
  for (int r = 0; r <= g.rows; ++r)
    for (int c = 0; c <= g.cols; ++c) {
      const Point p = wellCentre(g, c - 0.5, r - 0.5, width, height);
      canvas.circle(p.x, p.y, (1.4142135623730951 - g.spotRatio) * pitch / 2, 1, kGap);
    }
  for (int r = 0; r < g.rows; ++r)
    for (int c = 0; c < g.cols; ++c) {
      const Point p = wellCentre(g, c, r, width, height);
      canvas.circle(p.x, p.y, g.spotRatio * pitch / 2, thickness, kSpot);
      // The floor picks the pixel, 12.7 becoming 12; lround then merely converts a whole number.
      // The dot follows its own ring, but the ring of a later well could still cross it.
      canvas.set(std::lround(std::floor(p.x)), std::lround(std::floor(p.y)), kCentre);
    }
  // Letters larger than the picture would show nothing more; the bound also
  // keeps the conversion to int defined for any pitch.
  const double fitted = std::min(0.4 * shortest / 7, static_cast<double>(std::max(width, height)));
  // Letters are about 0.4 of a pitch tall: a pitch of 35 gives scale 2, which is 14 pixels. Below
  // a pitch of 17.5 the scale stays at 1, the smallest the font can be drawn at.
  const int scale = fitted >= 1 ? static_cast<int>(fitted) : 1;
  for (int r = 0; r < g.rows; ++r) {
    const Point p = wellCentre(g, -0.75, r, width, height);
    canvas.text(rowLettersOfIndex(g, r), p.x, p.y, scale);
  }
  for (int c = 0; c < g.cols; ++c) {
    // Record row rows - 1 is plate row A, so going beyond it puts the numbers outside row A.
    // Labels count columns from 1, the record from 0.
    const Point p = wellCentre(g, c, g.rows - 1 + 0.75, width, height);
    canvas.text(std::to_string(c + 1), p.x, p.y, scale);
  }
}

void runOverlay(const OverlayOptions& o) {
  // Checked before anything is loaded, so an unusable output name ends the run at once.
  checkPictureOutputName(o.output, "-o");
  WalkedPlate plate;
  loadWalkedPlate(o.image, o.profile, o.grid, plate);
  Velmstructs::GridProfile& profile = plate.profile;
  Velmstructs::Image& image = plate.image;
  const std::vector<int>& grids = plate.grids;
  // From here on the loaded pixels are drawn over; anything that needs the original colours has to
  // come earlier. Grids that overlap are drawn in list order, the later on top.
  Canvas canvas(image);
  for (int j : grids) drawGrid(canvas, profile.grids[j], image.width, image.height);
  writePictureFile(image, o.output);
}

void addOverlayCommand(CLI::App& root, Registry& registry) {
  // The parser fills these fields after this function has returned, and the action reads them
  // later still. The action's copy of the shared pointer keeps them alive.
  auto o = std::make_shared<OverlayOptions>();
  CLI::App* app = root.add_subcommand("overlay", "draw the grids over the picture, to check them by eye");
  app->add_option("IMAGE", o->image, "the picture")->required();
  app->add_option("PROFILE", o->profile, "the grid profile")->required();
  app->add_option("-o,--output", o->output,
                  "where the drawn picture goes (.bmp or .png, - for PNG on stdout)")
      ->required();
  addGridOption(app, &o->grid);
  registry.push_back({app, [o]() { runOverlay(*o); }, kDetails});
}

}  // namespace

WELLGRID_COMMAND(100, addOverlayCommand);

}  // namespace wellgrid
