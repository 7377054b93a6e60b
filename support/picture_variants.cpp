// Variants of a picture made in memory: projective resampling, quarter
// turns and JPEG round trips.
#include "support/picture_variants.h"

#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace wellgrid_autofit_eval {

// Maps the column vector (x, y, 1) through the row-major matrix and divides by its third component
// w. An affine map has w = 1; a point where w is 0 gives no finite result.
void Homography::apply(double x, double y, double* ox, double* oy) const {
  const double w = m[6] * x + m[7] * y + m[8];
  *ox = (m[0] * x + m[1] * y + m[2]) / w;
  *oy = (m[3] * x + m[4] * y + m[5]) / w;
}

// The adjugate divided by the determinant. The cofactors of the first row serve twice, for the
// determinant and as the first column of the result. The map must be invertible: a determinant of
// 0 leaves entries that are not finite.
Homography Homography::inverse() const {
  const double* a = m;
  const double c00 = a[4] * a[8] - a[5] * a[7], c01 = a[5] * a[6] - a[3] * a[8],
               c02 = a[3] * a[7] - a[4] * a[6];
  const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
  Homography r;
  r.m[0] = c00 / det;
  r.m[1] = (a[2] * a[7] - a[1] * a[8]) / det;
  r.m[2] = (a[1] * a[5] - a[2] * a[4]) / det;
  r.m[3] = c01 / det;
  r.m[4] = (a[0] * a[8] - a[2] * a[6]) / det;
  r.m[5] = (a[2] * a[3] - a[0] * a[5]) / det;
  r.m[6] = c02 / det;
  r.m[7] = (a[1] * a[6] - a[0] * a[7]) / det;
  r.m[8] = (a[0] * a[4] - a[1] * a[3]) / det;
  return r;
}

// The matrix product next * this, so this map acts first: a.then(b) sends p to b(a(p)). Swapping
// the factors would reverse that order.
Homography Homography::then(const Homography& next) const {
  Homography r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += next.m[i * 3 + k] * m[k * 3 + j];
      r.m[i * 3 + j] = s;
    }
  return r;
}

// Sends (x, y) to (a x + b y + c, d x + e y + f); the last row 0 0 1 keeps the divisor in apply at
// 1.
Homography Homography::affine(double a, double b, double c, double d, double e, double f) {
  Homography h;
  const double v[9] = {a, b, c, d, e, f, 0, 0, 1};
  std::copy(v, v + 9, h.m);
  return h;
}

// Rotates about (cx, cy): the translation is the centre minus the rotated centre, which leaves the
// centre where it is. A turn of 90 degrees about (0, 0) sends (1, 0) to (0, 1), one pixel down.
Homography Homography::turn(double degrees, double cx, double cy) {
  const double t = degrees * 3.14159265358979323846 / 180, c = std::cos(t), s = std::sin(t);
  // Clockwise as seen for positive degrees (y grows downward).
  return affine(c, -s, cx - c * cx + s * cy, s, c, cy - s * cx - c * cy);
}

namespace {

// Takes y counted from the top, while rows are stored from the bottom. Coordinates are not
// checked, so callers keep them inside the picture.
inline const unsigned char* seenPixel(const Velmstructs::Image& im, int x, int yTop) {
  return im.pixels + (static_cast<std::size_t>(im.height - 1 - yTop) * im.width + x) * 3;
}

}  // namespace

// Works backwards: every output pixel is sent through the inverse map and averages n x n bilinear
// samples of the source, so the result has no holes. Samples that land outside the source count as
// the fill colour.
void warpPicture(const Velmstructs::Image& src, const Homography& map, int width, int height,
                 const unsigned char fill[3], Velmstructs::Image& out) {
  const Homography back = map.inverse();
  // Samples per pixel along each axis: enough that a shrinking map does not
  // alias (the source pixels one variant pixel covers, rounded up).
  double x0, y0, x1, y1, x2, y2;
  // The inverse map is probed with one-pixel steps at the centre of the output only, and the
  // resulting n serves the whole picture.
  back.apply(width * 0.5, height * 0.5, &x0, &y0);
  back.apply(width * 0.5 + 1, height * 0.5, &x1, &y1);
  back.apply(width * 0.5, height * 0.5 + 1, &x2, &y2);
  const double spread = std::max(std::hypot(x1 - x0, y1 - y0), std::hypot(x2 - x0, y2 - y0));
  // A map that halves the picture has a spread of 2 and takes 2 x 2 samples; the 1e-9 stops a
  // rounding error from making that 3. The cap of 6 bounds the work at 36 samples a pixel.
  const int n = std::max(1, std::min(6, static_cast<int>(std::ceil(spread - 1e-9))));
  unsigned char* pixels = new unsigned char[static_cast<std::size_t>(width) * height * 3];
  for (int yt = 0; yt < height; ++yt) {
    unsigned char* row = pixels + static_cast<std::size_t>(height - 1 - yt) * width * 3;
    for (int x = 0; x < width; ++x) {
      double acc[3] = {0, 0, 0};
      int inside = 0;
      for (int sy = 0; sy < n; ++sy)
        for (int sx = 0; sx < n; ++sx) {
          double px, py;
          // Pixel centres lie on whole coordinates. With n = 1 the sample is the centre itself;
          // with n = 2 the offsets are -0.25 and +0.25.
          back.apply(x + (sx + 0.5) / n - 0.5, yt + (sy + 0.5) / n - 0.5, &px, &py);
          // Written as a negated test so that NaN coordinates are also counted as outside.
          if (!(px >= 0 && py >= 0 && px <= src.width - 1 && py <= src.height - 1)) continue;
          // Keeps the right-hand neighbour inside the row: at width 10 and px = 9, ix is 8 and fx
          // is 1, which gives all the weight to column 9. The next line does the same for rows.
          const int ix = std::min(static_cast<int>(px), src.width - 2 < 0 ? 0 : src.width - 2);
          const int iy = std::min(static_cast<int>(py), src.height - 2 < 0 ? 0 : src.height - 2);
          const double fx = px - ix, fy = py - iy;
          const unsigned char* a = seenPixel(src, ix, iy);
          const unsigned char* b = seenPixel(src, ix + 1, iy);
          const unsigned char* c = seenPixel(src, ix, iy + 1);
          const unsigned char* d = seenPixel(src, ix + 1, iy + 1);
          for (int k = 0; k < 3; ++k)
            acc[k] += (1 - fy) * ((1 - fx) * a[k] + fx * b[k]) + fy * ((1 - fx) * c[k] + fx * d[k]);
          ++inside;
        }
      const int outside = n * n - inside;
      for (int k = 0; k < 3; ++k) {
        // Blending in the fill softens the plate's edge: with n = 2, three samples of 100 and a
        // fill of 200 give (300 + 200) / 4 = 125.
        const double v = (acc[k] + outside * static_cast<double>(fill[k])) / (n * n);
        row[x * 3 + k] = static_cast<unsigned char>(std::max(0.0, std::min(255.0, v + 0.5)));
      }
    }
  }
  out.adopt(width, height, pixels);
}

// Width and height are those of the picture before the turn. The mask reduces any count to 0..3,
// so 5 acts as 1 and -1 as 3.
Homography quarterTurnMap(int quarters, int width, int height) {
  switch (quarters & 3) {
    case 1:  // clockwise: (x, y) -> (h - 1 - y, x)
      return Homography::affine(0, -1, height - 1, 1, 0, 0);
    case 2:
      return Homography::affine(-1, 0, width - 1, 0, -1, height - 1);
    case 3:  // counter-clockwise: (x, y) -> (y, w - 1 - x)
      return Homography::affine(0, 1, 0, -1, 0, width - 1);
    default:
      // Relies on a default Homography being the identity, as slantMap does.
      return Homography();
  }
}

// Copies pixels without resampling, since a quarter turn sends whole coordinates to whole
// coordinates. An odd number of quarters swaps width and height.
void quarterTurn(const Velmstructs::Image& src, int quarters, Velmstructs::Image& out) {
  const bool swap = quarters & 1;
  const int w = swap ? src.height : src.width, h = swap ? src.width : src.height;
  const Homography back = quarterTurnMap(quarters, src.width, src.height).inverse();
  unsigned char* pixels = new unsigned char[static_cast<std::size_t>(w) * h * 3];
  for (int yt = 0; yt < h; ++yt)
    for (int x = 0; x < w; ++x) {
      double px, py;
      back.apply(x, yt, &px, &py);
      // Rounding to the nearest integer matters: a back-mapped 2.9999999 would be truncated to the
      // wrong pixel.
      const unsigned char* s =
          seenPixel(src, static_cast<int>(std::lround(px)), static_cast<int>(std::lround(py)));
      unsigned char* d = pixels + (static_cast<std::size_t>(h - 1 - yt) * w + x) * 3;
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  out.adopt(w, h, pixels);
}

namespace {

// mgr must stay the first member, because onJpegError casts libjpeg's pointer to it back to the
// whole struct.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// Takes the place of libjpeg's default handler, which ends the process. An error_exit handler must
// not return to the library, so it jumps to the setjmp point of the running stage.
void onJpegError(j_common_ptr info) {
  std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1);
}

}  // namespace

// Compresses the picture into memory and decodes it again, so that it carries JPEG losses without
// touching a file. On failure it returns false before reaching adopt, and out keeps its picture.
bool jpegRoundTrip(const Velmstructs::Image& src, int quality, Velmstructs::Image& out) {
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // Built before either setjmp, so that a jump back never skips its destructor.
  std::vector<unsigned char> line(static_cast<std::size_t>(src.width) * 3);
  {
    jpeg_compress_struct c;
    JpegError err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = onJpegError;
    if (setjmp(err.jump)) {
      jpeg_destroy_compress(&c);
      // The memory destination allocates its buffer with malloc, hence free and not delete.
      std::free(buffer);
      return false;
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &buffer, &size);
    c.image_width = static_cast<JDIMENSION>(src.width);
    c.image_height = static_cast<JDIMENSION>(src.height);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
      // next_scanline counts from the top and is advanced by jpeg_write_scanlines, which also
      // moves this loop on.
      const unsigned char* s = seenPixel(src, 0, static_cast<int>(c.next_scanline));
      for (int x = 0; x < src.width; ++x) {
        line[x * 3] = s[x * 3 + 2];
        line[x * 3 + 1] = s[x * 3 + 1];
        line[x * 3 + 2] = s[x * 3];
      }
      JSAMPROW row = line.data();
      jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
  }
  jpeg_decompress_struct d;
  // A fresh handler for the second stage, since the first one ended with its block.
  JpegError err;
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJpegError;
  unsigned char* pixels = nullptr;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&d);
    std::free(buffer);
    delete[] pixels;
    return false;
  }
  jpeg_create_decompress(&d);
  // The source reads straight from buffer without copying it, so buffer is freed only after
  // decoding ends.
  jpeg_mem_src(&d, buffer, size);
  jpeg_read_header(&d, TRUE);
  // Must follow jpeg_read_header, which sets a default here, and precede jpeg_start_decompress,
  // which fixes the output size read below.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  const int w = static_cast<int>(d.output_width), h = static_cast<int>(d.output_height);
  pixels = new unsigned char[static_cast<std::size_t>(w) * h * 3];
  line.resize(static_cast<std::size_t>(w) * 3);
  while (d.output_scanline < d.output_height) {
    const int yt = static_cast<int>(d.output_scanline);
    JSAMPROW row = line.data();
    jpeg_read_scanlines(&d, &row, 1);
    unsigned char* o = pixels + static_cast<std::size_t>(h - 1 - yt) * w * 3;
    for (int x = 0; x < w; ++x) {
      o[x * 3] = line[x * 3 + 2];
      o[x * 3 + 1] = line[x * 3 + 1];
      o[x * 3 + 2] = line[x * 3];
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  std::free(buffer);
  out.adopt(w, h, pixels);
  return true;
}

// The mean colour of the outermost pixels, each corner counted once: a 3 x 3 picture averages 8
// pixels. An empty picture gives 128 in each channel.
void borderColour(const Velmstructs::Image& im, unsigned char out[3]) {
  double s[3] = {0, 0, 0};
  long n = 0;
  for (int y = 0; y < im.height; ++y)
    for (int x = 0; x < im.width; ++x) {
      if (y != 0 && y != im.height - 1 && x != 0 && x != im.width - 1) {
        // Skips the inside of the row: at width 10, x goes from 1 to 8 and the loop's increment
        // makes it 9, the last column.
        x = im.width - 2;
        continue;
      }
      const unsigned char* p = im.pixels + (static_cast<std::size_t>(y) * im.width + x) * 3;
      for (int k = 0; k < 3; ++k) s[k] += p[k];
      ++n;
    }
  for (int k = 0; k < 3; ++k) out[k] = static_cast<unsigned char>(n ? s[k] / n + 0.5 : 128);
}

// Copies the well data but not the picture, which spares a large copy when the caller is about to
// make a new one.
SeenPlate wellsOf(const SeenPlate& p) {
  SeenPlate v;
  v.x = p.x;
  v.y = p.y;
  v.pitch = p.pitch;
  v.rows = p.rows;
  v.cols = p.cols;
  return v;
}

// Sends the picture and the well centres through the same map, so the known positions still fit
// the new picture. The plate needs at least two wells, because the pitch is measured between the
// first two.
SeenPlate through(const SeenPlate& p, const Homography& map, int width, int height) {
  SeenPlate v = wellsOf(p);
  unsigned char fill[3];
  borderColour(p.image, fill);
  warpPicture(p.image, map, width, height, fill, v.image);
  for (std::size_t i = 0; i < p.x.size(); ++i) map.apply(p.x[i], p.y[i], &v.x[i], &v.y[i]);
  double x0, y0, x1, y1;
  map.apply(p.x[0], p.y[0], &x0, &y0);
  map.apply(p.x[1], p.y[1], &x1, &y1);
  // Under a perspective map the spacing varies over the plate; this is its value at wells 0 and 1.
  v.pitch = std::hypot(x1 - x0, y1 - y0);
  return v;
}

// The share of the given wells that have a well of the record within tolerance pitches. worst, if
// given, receives the largest such distance in pitches, capped at 99; it stays 0 when the record
// is degenerate or there are no wells.
double shareWithin(const Velmstructs::GridCoord& g, int width, int height, const std::vector<double>& x,
                   const std::vector<double>& y, double pitch, double tolerance, double* worst) {
  // The record as seen: well (c, r) at o + c u + r v.
  const double ox = g.originX * width, oy = height - 1 - g.originY * height;
  const double ux = (g.colCornerX - g.originX) * width / g.cols,
               uy = -(g.colCornerY - g.originY) * height / g.cols;
  const double vx = (g.rowCornerX - g.originX) * width / g.rows,
               vy = -(g.rowCornerY - g.originY) * height / g.rows;
  const double det = ux * vy - uy * vx;
  if (worst) *worst = 0;
  // det is the signed area of one grid cell. Near 0 the steps are parallel and the equations below
  // have no single solution; the negated test also catches NaN.
  if (!(std::fabs(det) > 1e-12) || x.empty()) return 0;
  int within = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double dx = x[i] - ox, dy = y[i] - oy;
    // Solves c u + r v = d by Cramer's rule, giving the well's fractional column and row in the
    // record.
    const double c = (dx * vy - dy * vx) / det, r = (ux * dy - uy * dx) / det;
    double best = 1e300;
    // Searches 4 x 4 index pairs, because on a slanted grid the nearest well need not be the one
    // that rounding c and r would give. Clamping measures a well beyond the grid against its
    // border wells.
    const int c0 = static_cast<int>(std::floor(c)), r0 = static_cast<int>(std::floor(r));
    for (int rr = r0 - 1; rr <= r0 + 2; ++rr)
      for (int cc = c0 - 1; cc <= c0 + 2; ++cc) {
        const int ci = std::max(0, std::min(g.cols - 1, cc)), ri = std::max(0, std::min(g.rows - 1, rr));
        best = std::min(best, std::hypot(ox + ci * ux + ri * vx - x[i], oy + ci * uy + ri * vy - y[i]));
      }
    const double e = best / pitch;
    if (e <= tolerance) ++within;
    if (worst) *worst = std::max(*worst, std::min(e, 99.0));
  }
  // A record of the wrong size earns nothing, however well it fits: 8 x 12 against 384 wells gives
  // 0. worst has been filled by then.
  if (static_cast<std::size_t>(g.rows) * g.cols != x.size()) return 0;
  return static_cast<double>(within) / x.size();
}

// A copy of the picture, each channel blurred by a Gaussian of `sigma`
// pixels, the edges clamped (a picture out of focus).
void blurredPicture(const Velmstructs::Image& source, double sigma, Velmstructs::Image* out) {
  // The kernel ends at three sigmas, where the weight is about 1% of the peak: sigma 1.5 gives
  // radius 5 and 11 weights. sigma must be above 0, since the weights divide by its square.
  const int w = source.width, h = source.height, radius = static_cast<int>(std::ceil(3 * sigma));
  std::vector<double> kernel(2 * radius + 1);
  double total = 0;
  for (int i = -radius; i <= radius; ++i)
    total += kernel[i + radius] = std::exp(-0.5 * i * i / (sigma * sigma));
  // With weights that sum to 1, an even area keeps its brightness.
  for (double& k : kernel) k /= total;
  const std::size_t n = static_cast<std::size_t>(w) * h * 3;
  // A Gaussian separates into a pass along the rows and one along the columns, far less work than
  // a square window. The values between the passes stay in double, so rounding happens once.
  std::vector<double> across(n);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int i = -radius; i <= radius; ++i) {
          const int xx = std::max(0, std::min(w - 1, x + i));
          v += kernel[i + radius] * source.pixels[(static_cast<std::size_t>(y) * w + xx) * 3 + c];
        }
        across[(static_cast<std::size_t>(y) * w + x) * 3 + c] = v;
      }
  unsigned char* pixels = new unsigned char[n];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int i = -radius; i <= radius; ++i) {
          const int yy = std::max(0, std::min(h - 1, y + i));
          v += kernel[i + radius] * across[(static_cast<std::size_t>(yy) * w + x) * 3 + c];
        }
        pixels[(static_cast<std::size_t>(y) * w + x) * 3 + c] =
            static_cast<unsigned char>(std::max(0.0, std::min(255.0, std::floor(v + 0.5))));
      }
  out->adopt(w, h, pixels);
}

// Repaints in place everything outside the rectangle (x0, y0)-(x1, y1), given as seen, with a
// shaded, noisy bench and a darker mat below. A rim of about one pixel around the rectangle is
// kept.
void benchAround(Velmstructs::Image* image, double x0, double y0, double x1, double y1) {
  const int w = image->width, h = image->height;
  // The fixed seed makes the same input give the same picture on every run. The unsigned
  // arithmetic wraps by definition, and the upper bits are used because the low ones repeat
  // quickly; the noise runs from -6 to 6.
  unsigned state = 2468u;
  auto noise = [&state]() {
    state = state * 1103515245u + 12345u;
    return static_cast<int>((state >> 16) % 13) - 6;
  };
  const std::size_t stride = static_cast<std::size_t>(w) * 3;
  unsigned char fill[3];
  {
    // The fill is what the map put outside the plate: read it at the corner.
    const std::size_t at = static_cast<std::size_t>(h - 1) * stride;
    // This corner is the top left as seen. It must be read before the loop, which may paint over
    // it.
    for (int k = 0; k < 3; ++k) fill[k] = image->pixels[at + k];
  }
  const double edgeY = y1 + 0.4 * (h - y1);  // the mat's edge, as seen
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (x >= x0 - 1 && x < x1 + 1 && y >= y0 - 1 && y < y1 + 1) continue;
      // Brightness rises from 0.8 at the top left to nearly 1.1 at the bottom right.
      const double shade = 0.8 + 0.3 * (static_cast<double>(x) / w + static_cast<double>(y) / h) * 0.5;
      // The mat's edge is slightly tilted: across a width of 1000 it drops by 20 pixels from left
      // to right.
      const bool mat = y > edgeY + 0.02 * (x - 0.5 * w);
      const std::size_t at = static_cast<std::size_t>(h - 1 - y) * stride + static_cast<std::size_t>(x) * 3;
      for (int k = 0; k < 3; ++k) {
        const double v = fill[k] * shade * (mat ? 0.7 : 1.0) + noise();
        image->pixels[at + k] = static_cast<unsigned char>(std::max(0.0, std::min(255.0, v)));
      }
    }
}

// A copy of the picture in poor light: each channel's contrast about its
// mean cut to `contrast`, and sensor noise of +-`noise` levels.
void dimmed(const Velmstructs::Image& source, double contrast, int noise, Velmstructs::Image* out) {
  const std::size_t n = static_cast<std::size_t>(source.width) * source.height * 3;
  double mean[3] = {0, 0, 0};
  // Rows have no padding, so the index modulo 3 is the channel.
  for (std::size_t i = 0; i < n; ++i) mean[i % 3] += source.pixels[i];
  for (double& m : mean) m /= static_cast<double>(n / 3);
  unsigned state = 1357u;
  unsigned char* pixels = new unsigned char[n];
  for (std::size_t i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    // noise must not be negative. A value of 3 gives 7 steps, -3 to 3, drawn separately for each
    // channel.
    const int e = static_cast<int>((state >> 16) % static_cast<unsigned>(2 * noise + 1)) - noise;
    // With contrast 0.5 and a mean of 120, a level of 200 becomes 160 before the noise.
    const double v = mean[i % 3] + contrast * (source.pixels[i] - mean[i % 3]) + e;
    pixels[i] = static_cast<unsigned char>(std::max(0.0, std::min(255.0, std::floor(v + 0.5))));
  }
  out->adopt(source.width, source.height, pixels);
}

// A copy of the picture under uneven light: darkened towards the corners to
// `corner` of its brightness (a lens's fall-off), and, where `glare` is
// positive, a soft white reflection of radius `glare` pixels centred at
// (gx, gy) as seen, as a lid or a lamp throws.
void unevenLight(const Velmstructs::Image& source, double corner, double glare, double gx, double gy,
                 Velmstructs::Image* out) {
  const int w = source.width, h = source.height;
  // far is the squared distance from the centre to a corner, so the fall-off is 1 at the centre
  // and exactly `corner` at the corners. With 0.6, halfway out gives 1 - 0.4 * 0.25 = 0.9.
  const double cx = 0.5 * (w - 1), cy = 0.5 * (h - 1), far = cx * cx + cy * cy;
  unsigned char* pixels = new unsigned char[static_cast<std::size_t>(w) * h * 3];
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double seenY = h - 1 - y;
      const double fall = 1 - (1 - corner) * ((x - cx) * (x - cx) + (seenY - cy) * (seenY - cy)) / far;
      double white = 0;
      if (glare > 0) {
        const double d2 = ((x - gx) * (x - gx) + (seenY - gy) * (seenY - gy)) / (glare * glare);
        // The reflection covers 75% at its centre and about 10% at distance glare, and has no hard
        // edge.
        white = 0.75 * std::exp(-2 * d2);
      }
      for (int c = 0; c < 3; ++c) {
        const std::size_t at = (static_cast<std::size_t>(y) * w + x) * 3 + c;
        // Mixes towards white after the darkening, so the glare isn't dimmed: a level of 100 at
        // the picture's centre under 0.75 white becomes 216.
        const double v = source.pixels[at] * fall * (1 - white) + 255 * white;
        pixels[at] = static_cast<unsigned char>(std::max(0.0, std::min(255.0, std::floor(v + 0.5))));
      }
    }
  out->adopt(w, h, pixels);
}

// A mild slant of a picture w x h: the top edge as seen (the left one when
// `sideways`) narrower than the opposite one by `amount` (wider where
// negative). w' = 1 + k (far - t) along the slant's axis t keeps the far
// edge; the other axis shrinks by w' about the picture's centre line.
Homography slantMap(double amount, bool sideways, double w, double h) {
  // Only some entries are set below; the others must come from an identity matrix.
  Homography m;
  const double length = sideways ? w : h, k = amount / length;
  const double centre = 0.5 * ((sideways ? h : w) - 1);
  // The divisor at t = 0. For amount 0.1 and length 100 it is 1.099, which shrinks that edge to
  // about 91%, while at t = 99 it is 1. The amount must stay above -1 to keep the divisor
  // positive.
  m.m[8] = 1 + k * (length - 1);
  if (sideways) {
    m.m[6] = -k;
    m.m[7] = 0;
    // With these two entries y' = centre + (y - centre) / w', so the shrinking is symmetric about
    // the centre line. The other branch does the same for x.
    m.m[3] = centre * m.m[6];
    m.m[5] = centre * (m.m[8] - 1);
  } else {
    m.m[6] = 0;
    m.m[7] = -k;
    m.m[1] = centre * m.m[7];
    m.m[2] = centre * (m.m[8] - 1);
  }
  return m;
}

}  // namespace wellgrid_autofit_eval
