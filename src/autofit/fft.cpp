// A radix-2 Fourier transform whose twiddle factors come from a fixed
// polynomial, so that its results do not depend on the C library's sin and
// cos or on kernels picked for the processor at run time.
#include <utility>
#include <vector>

#include "autofit_internal.h"

namespace Velmstructs {
namespace Autofit {
namespace detail {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// Taylor series, |x| <= pi / 4: the terms fall below 1e-17 by x^21.
void smallSinCos(double x, double* s, double* c) {
  const double x2 = x * x;
  double term = x, sum = x;
  for (int i = 1; i <= 10; ++i) {
    term = -term * x2 / ((2.0 * i) * (2.0 * i + 1.0));
    sum = sum + term;
  }
  *s = sum;
  term = 1.0;
  sum = 1.0;
  for (int i = 1; i <= 10; ++i) {
    term = -term * x2 / ((2.0 * i - 1.0) * (2.0 * i));
    sum = sum + term;
  }
  *c = sum;
}

}  // namespace

void turnSinCos(long long k, long long n, double* s, double* c) {
  k %= n;
  if (k < 0) k += n;
  // Write the angle as a whole number of quarter turns and a remainder of
  // rem4 / (4 n) turns, all in whole numbers, then fold a remainder above an
  // eighth turn onto its complement.
  const long long fourK = 4 * k;
  const long long quarter = fourK / n;         // 0..3
  const long long rem4 = fourK - quarter * n;  // in [0, n)
  double rs, rc;
  if (2 * rem4 <= n) {
    smallSinCos((kTwoPi * static_cast<double>(rem4)) / (4.0 * static_cast<double>(n)), &rs, &rc);
  } else {
    double ts, tc;
    smallSinCos((kTwoPi * static_cast<double>(n - rem4)) / (4.0 * static_cast<double>(n)), &ts, &tc);
    rs = tc;
    rc = ts;
  }
  switch (quarter) {
    case 0:
      *s = rs;
      *c = rc;
      break;
    case 1:
      *s = rc;
      *c = -rs;
      break;
    case 2:
      *s = -rs;
      *c = -rc;
      break;
    default:
      *s = -rc;
      *c = rs;
      break;
  }
}

namespace {

void twiddles(int n, std::vector<double>* ts, std::vector<double>* tc) {
  ts->assign(n / 2 > 0 ? n / 2 : 1, 0.0);
  tc->assign(ts->size(), 1.0);
  for (int j = 0; j < n / 2; ++j) turnSinCos(j, n, &(*ts)[j], &(*tc)[j]);
}

void transform(double* re, double* im, int n, bool inverse, const double* ts, const double* tc) {
  for (int i = 1, j = 0; i < n; ++i) {
    int bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int len = 2; len <= n; len <<= 1) {
    const int halfLen = len >> 1;
    const int step = n / len;
    for (int i = 0; i < n; i += len) {
      for (int j = 0; j < halfLen; ++j) {
        const double c = tc[static_cast<std::size_t>(j) * step];
        const double s =
            inverse ? ts[static_cast<std::size_t>(j) * step] : -ts[static_cast<std::size_t>(j) * step];
        const double ur = re[i + j], ui = im[i + j];
        const double xr = re[i + j + halfLen], xi = im[i + j + halfLen];
        const double vr = xr * c - xi * s, vi = xr * s + xi * c;
        re[i + j] = ur + vr;
        im[i + j] = ui + vi;
        re[i + j + halfLen] = ur - vr;
        im[i + j + halfLen] = ui - vi;
      }
    }
  }
}

}  // namespace

void fft(double* re, double* im, int n, bool inverse) {
  std::vector<double> ts, tc;
  twiddles(n, &ts, &tc);
  transform(re, im, n, inverse, ts.data(), tc.data());
}

void fft2d(std::vector<double>& re, std::vector<double>& im, int n, bool inverse) {
  std::vector<double> ts, tc;
  twiddles(n, &ts, &tc);
  // Every row, then every column, is transformed on its own; the threads
  // share the rows (columns) out in fixed blocks, so the result does not
  // depend on their number.
  parallelFor(n, [&](int y) {
    transform(re.data() + static_cast<std::size_t>(y) * n, im.data() + static_cast<std::size_t>(y) * n, n,
              inverse, ts.data(), tc.data());
  });
  parallelFor(n, [&](int x) {
    std::vector<double> cr(n), ci(n);
    for (int y = 0; y < n; ++y) {
      cr[y] = re[static_cast<std::size_t>(y) * n + x];
      ci[y] = im[static_cast<std::size_t>(y) * n + x];
    }
    transform(cr.data(), ci.data(), n, inverse, ts.data(), tc.data());
    for (int y = 0; y < n; ++y) {
      re[static_cast<std::size_t>(y) * n + x] = cr[y];
      im[static_cast<std::size_t>(y) * n + x] = ci[y];
    }
  });
}

}  // namespace detail
}  // namespace Autofit
}  // namespace Velmstructs
