// The picture as channel planes with summed-area tables.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "autofit_internal.h"
#include "velmstructs/threads.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {

double length(Vec2 a) {
  return std::sqrt(a.x * a.x + a.y * a.y);
}

namespace {
void markPadding(Picture* picture);
// The count that the running fit was asked for (FitOptions::threads); the
// entry points set it for their call with a ThreadRequest.
thread_local int requestedThreads = 0;
}  // namespace

ThreadRequest::ThreadRequest(int threads) : saved_(requestedThreads) {
  requestedThreads = threads;
}
ThreadRequest::~ThreadRequest() {
  requestedThreads = saved_;
}

int workerThreads() {
  return Velmstructs::threadCount(requestedThreads);
}

void parallelFor(int count, const std::function<void(int)>& body) {
  const int threads = std::min(workerThreads(), count / 16);
  if (threads <= 1) {
    for (int i = 0; i < count; ++i) body(i);
    return;
  }
  // Each worker takes fixed blocks of consecutive indices; which worker
  // runs an index never changes what is computed for it.
  std::atomic<int> next{0};
  const int block = 8;
  auto work = [&]() {
    for (;;) {
      const int start = next.fetch_add(block);
      if (start >= count) return;
      const int end = std::min(count, start + block);
      for (int i = start; i < end; ++i) body(i);
    }
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads that started, and this one, do the rest
    }
  }
  work();
  for (std::thread& t : pool) t.join();
}

int reductionFor(int width, int height, double minPitch) {
  const double pixels = static_cast<double>(width) * height;
  if (pixels <= 4e6) return 1;
  const int toArea = static_cast<int>(std::ceil(std::sqrt(pixels / 4e6)));
  const int toPitch = static_cast<int>(minPitch / 14);
  return std::max(1, std::min(toArea, toPitch));
}

void buildPicture(const Image& image, Picture* picture, int scale) {
  if (scale < 1) scale = 1;
  const int w = image.width / scale, h = image.height / scale;
  picture->width = w;
  picture->height = h;
  picture->scale = scale;
  picture->fullWidth = image.width;
  picture->fullHeight = image.height;
  const std::size_t n = static_cast<std::size_t>(w) * h;
  const std::size_t stride = static_cast<std::size_t>(w) + 1;
  for (int k = 0; k < 3; ++k) {
    picture->plane[k].assign(n, 0.0f);
    picture->table[k].assign(stride * (static_cast<std::size_t>(h) + 1), 0.0);
  }
  const double blockArea = static_cast<double>(scale) * scale;
  for (int y = 0; y < h; ++y) {
    for (int k = 0; k < 3; ++k) {
      float* plane = picture->plane[k].data() + static_cast<std::size_t>(y) * w;
      double* above = picture->table[k].data() + static_cast<std::size_t>(y) * stride;
      double* here = above + stride;
      // Without reduction channel values are whole numbers and every partial
      // sum is exact; block means are summed in a fixed order either way.
      double run = 0;
      for (int x = 0; x < w; ++x) {
        double sum = 0;
        for (int b = 0; b < scale; ++b) {
          const unsigned char* row =
              image.pixels + (static_cast<std::size_t>(y) * scale + b) * image.width * 3;
          for (int a = 0; a < scale; ++a) sum += row[(static_cast<std::size_t>(x) * scale + a) * 3 + k];
        }
        const float v = static_cast<float>(sum / blockArea);
        plane[x] = v;
        run += v;
        here[x + 1] = above[x + 1] + run;
      }
    }
  }
  markPadding(picture);
}

namespace {

// The pixels of the fill put around a photograph turned in software: in
// every row the runs from either end of one flat colour, the colour of all
// four corners, where that colour is all but absent from what lies between
// the runs and the photograph reaches every side. A drawn picture on a flat
// background, whose background goes on between its spots, has it there and
// marks nothing.
bool findPadding(const Picture& pic, std::vector<unsigned char>* shown) {
  const int w = pic.width, h = pic.height;
  if (w < 8 || h < 8) return false;
  auto same = [&](int x, int y, const float* c) {
    for (int k = 0; k < 3; ++k)
      if (*pic.pixel(x, y, k) != c[k]) return false;
    return true;
  };
  const float fill[3] = {*pic.pixel(0, 0, 0), *pic.pixel(0, 0, 1), *pic.pixel(0, 0, 2)};
  if (!same(w - 1, 0, fill) || !same(0, h - 1, fill) || !same(w - 1, h - 1, fill)) return false;
  shown->assign(static_cast<std::size_t>(w) * h, 1);
  long long padding = 0, inside = 0, alike = 0;
  // A picture turned onto a canvas that just holds it reaches every side
  // of the canvas (the canvas's size rounded to a few pixels); a plate on a
  // flat table, or a small picture framed in a larger one, does not.
  const int nearX = std::max(4, w / 100), nearY = std::max(4, h / 100);
  int top = h, bottom = -1, leftmost = w, rightmost = -1;
  for (int y = 0; y < h; ++y) {
    int left = 0, right = w;
    while (left < w && same(left, y, fill)) ++left;
    while (right > left && same(right - 1, y, fill)) --right;
    if (right > left) {
      top = std::min(top, y);
      bottom = y;
      leftmost = std::min(leftmost, left);
      rightmost = std::max(rightmost, right - 1);
    }
    for (int x = 0; x < left; ++x) (*shown)[static_cast<std::size_t>(y) * w + x] = 0;
    for (int x = right; x < w; ++x) (*shown)[static_cast<std::size_t>(y) * w + x] = 0;
    padding += left + (w - right);
    inside += right - left;
    for (int x = left; x < right; ++x) alike += same(x, y, fill) ? 1 : 0;
  }
  const bool reaches = top < nearY && bottom >= h - nearY && leftmost < nearX && rightmost >= w - nearX;
  return reaches && padding > 0 && inside > 0 && alike * 100 < inside;
}

void markPadding(Picture* picture) {
  std::vector<unsigned char> shown;
  picture->padded = findPadding(*picture, &shown);
  if (!picture->padded) return;
  const int w = picture->width, h = picture->height;
  const std::size_t stride = static_cast<std::size_t>(w) + 1;
  picture->shownTable.assign(stride * (static_cast<std::size_t>(h) + 1), 0.0);
  for (int k = 0; k < 3; ++k) std::fill(picture->table[k].begin(), picture->table[k].end(), 0.0);
  for (int y = 0; y < h; ++y) {
    const unsigned char* s = shown.data() + static_cast<std::size_t>(y) * w;
    double* above = picture->shownTable.data() + static_cast<std::size_t>(y) * stride;
    double* here = above + stride;
    double run = 0;
    for (int x = 0; x < w; ++x) {
      run += s[x];
      here[x + 1] = above[x + 1] + run;
    }
    for (int k = 0; k < 3; ++k) {
      const float* plane = picture->plane[k].data() + static_cast<std::size_t>(y) * w;
      double* tAbove = picture->table[k].data() + static_cast<std::size_t>(y) * stride;
      double* tHere = tAbove + stride;
      double sum = 0;
      for (int x = 0; x < w; ++x) {
        if (s[x]) sum += plane[x];
        tHere[x + 1] = tAbove[x + 1] + sum;
      }
    }
  }
  picture->shown = std::move(shown);
}

}  // namespace

bool Picture::boxMean(double x, double y, int half, double* out) const {
  if (!(x > -1e9 && x < 1e9 && y > -1e9 && y < 1e9)) return false;
  const int cx = static_cast<int>(std::floor(x + 0.5)), cy = static_cast<int>(std::floor(y + 0.5));
  int x0 = cx - half, x1 = cx + half + 1, y0 = cy - half, y1 = cy + half + 1;
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x1 > width) x1 = width;
  if (y1 > height) y1 = height;
  if (x0 >= x1 || y0 >= y1) return false;
  const std::size_t stride = static_cast<std::size_t>(width) + 1;
  double count = static_cast<double>(x1 - x0) * (y1 - y0);
  if (padded) {
    const double* t = shownTable.data();
    count = (t[y1 * stride + x1] - t[y0 * stride + x1]) - (t[y1 * stride + x0] - t[y0 * stride + x0]);
    if (!(count > 0)) return false;
  }
  for (int k = 0; k < 3; ++k) {
    const double* t = table[k].data();
    const double s =
        (t[y1 * stride + x1] - t[y0 * stride + x1]) - (t[y1 * stride + x0] - t[y0 * stride + x0]);
    out[k] = s / count;
  }
  return true;
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
