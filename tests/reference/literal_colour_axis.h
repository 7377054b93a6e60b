// literal_colour_axis.h - the colour-axis model and its per-well report
// exactly as first written, kept as the reference that the library's report
// is compared with, byte for byte.
//
// Every walk over the wells starts afresh and reads every pixel again
// through Image::getPixel (105 walks in all), where the library replays a
// recording of the first walk. Nothing in the library calls this header.
#ifndef WELLGRID_REFERENCE_LITERAL_COLOUR_AXIS_H
#define WELLGRID_REFERENCE_LITERAL_COLOUR_AXIS_H

#include <cmath>
#include <cstdio>
#include <vector>

#include "velmstructs/velmstructs.h"

namespace wellgrid_reference {

using Velmstructs::GridCoord;
using Velmstructs::Image;
using Velmstructs::ScopeCursor;

// Sums for one well. The first three come from a walk over the wells and give the spot's weighted
// centre as spotSumX / spotTotal and spotSumY / spotTotal, valid only when spotTotal is not 0. The
// gap walk adds to gapLevel, on the same axis as t().
struct LiteralWellRecord {
  double spotTotal = 0, spotSumX = 0, spotSumY = 0, gapLevel = 0;
};

inline void literalPCAfind(Image& image, FILE* stream, const char* prefix, GridCoord g) {
  // Every walk starts afresh and reads every pixel again.
  auto wells = [&](auto visit) {
    ScopeCursor cursor;
    int p[2];
    double d, c[3];
    // The cursor must be set up before getNextPt is called, and a fresh one makes each walk visit
    // the same points in the same order.
    g.initScope(cursor.data(), image.width, image.height);
    while (g.getNextPt(cursor.data(), p, &d)) {
      image.getPixel(p[0], p[1], c);
      visit(p[0], p[1], cursor.col(), cursor.row(), cursor.scopeSize(), c);
    }
  };
  double N = 0, s0 = 0, s1 = 0, s2 = 0, q00 = 0, q10 = 0, q20 = 0, q11 = 0, q12 = 0, q22 = 0;
  wells([&](int, int, int, int, int, const double* c) {
    N += 1;
    s0 += c[0];
    s1 += c[1];
    s2 += c[2];
    q00 += c[0] * c[0];
    q10 += c[1] * c[0];
    q20 += c[2] * c[0];
    q11 += c[1] * c[1];
    q12 += c[1] * c[2];
    q22 += c[2] * c[2];
  });
  const double m0 = s0 / N, m1 = s1 / N, m2 = s2 / N;
  const double V00 = q00 / N - m0 * m0, V01 = q10 / N - m0 * m1, V02 = q20 / N - m0 * m2;
  const double V11 = q11 / N - m1 * m1, V12 = q12 / N - m1 * m2, V22 = q22 / N - m2 * m2;
  // Trace, sum of the principal 2 by 2 minors and determinant of the covariance matrix V. They are
  // the coefficients of its characteristic polynomial x^3 - T x^2 + M x - D, passed below with the
  // constant term first.
  const double T = V00 + V11 + V22;
  const double M = (V00 * V22 - V02 * V02) + (V11 * V22 - V12 * V12) + (V00 * V11 - V01 * V01);
  const double D =
      V00 * (V11 * V22 - V12 * V12) + V01 * (V02 * V12 - V01 * V22) + V02 * (V01 * V12 - V11 * V02);
  double cubic[4] = {-D, M, -T, 1.0}, roots[6];
  Velmstructs::solveCubic(cubic, roots);
  // The roots are read from the even slots. The largest is the variance along the direction in
  // which the well colours spread most.
  double lambda = roots[2] > roots[0] ? roots[2] : roots[0];
  if (roots[4] > lambda) lambda = roots[4];
  // The cross product of the first two rows of V - lambda I, which is perpendicular to both and so
  // is the eigenvector for lambda.
  const double e0 = V01 * V12 - V02 * (V11 - lambda);
  const double e1 = V02 * V01 - (V00 - lambda) * V12;
  const double e2 = (V00 - lambda) * (V11 - lambda) - V01 * V01;
  // Dividing the eigenvector by its length and by sqrt(lambda) gives t() mean 0 and variance 1
  // over the well pixels.
  const double G = (std::sqrt(e0 * e0 + e1 * e1 + e2 * e2) / e2) * std::sqrt(lambda);
  const double a2 = 1 / G, a0 = e0 / (e2 * G), a1 = e1 / (e2 * G);
  auto t = [&](const double* c) { return (c[0] - m0) * a0 + (c[1] - m1) * a1 + (c[2] - m2) * a2; };
  const double white[3] = {255, 255, 255};
  const double tWhite = t(white);

  double SP1 = 0, SP2 = 0;
  wells([&](int, int, int, int, int, const double* c) {
    SP1 += t(c);
    SP2 += t(c) * t(c);
  });
  // The first round starts from unweighted sums, as if every pixel were background.
  double W = N;
  for (int iteration = 0; iteration < 100; ++iteration) {
    const double mu = SP1 / W, v = SP2 / W - mu * mu;
    // Two densities are compared: u is uniform between the background mean and white, gn is the
    // peak of a normal curve. A pixel above mu keeps the normal curve's share as its background
    // weight; one at or below mu counts fully.
    const double u = 1 / (tWhite - mu), gn = 1 / std::sqrt(2 * v * 3.141592653589793);
    // The sums may be cleared only now, after mu and v have been taken from them.
    SP1 = SP2 = W = 0;
    wells([&](int, int, int, int, int, const double* c) {
      const double x = t(c);
      double w = 1;
      if (x > mu) w = 1 - u / (gn * std::exp(-((x - mu) * (x - mu)) / (2 * v)) + u);
      SP1 += w * x;
      SP2 += w * (x * x);
      W += w;
    });
  }
  const double mu = SP1 / W, sigma2 = SP2 / W - mu * mu, u = 1 / (tWhite - mu);
  const double sigma = std::sqrt(sigma2), gn = 1 / (sigma * 2.5066282746310002);
  // The chance that a pixel x above the background belongs to a spot. It is u / (gn + u) at x = 0
  // and approaches 1 as x grows. The argument is a height above a base level, not a raw t() value.
  auto s = [&](double x) { return u / (gn * std::exp(-(x * x) / (2 * sigma2)) + u); };

  std::vector<LiteralWellRecord> records(static_cast<std::size_t>(g.rows) * g.cols);
  wells([&](int x, int y, int col, int row, int, const double* c) {
    const double h = t(c) - mu;
    if (!(h > 0)) return;
    LiteralWellRecord& R = records[row * g.cols + col];
    R.spotTotal += s(h);
    R.spotSumX += s(h) * x;
    R.spotSumY += s(h) * y;
  });
  // Goes to standard output whichever stream the report is written to.
  std::printf("Alive!\n");

  {
    ScopeCursor cursor;
    int p[2];
    double d, c[3];
    int gc = -1, gr = -1;
    long n = 0;
    double sum = 0;
    auto credit = [&] {
      if (n == 0) return;
      // Each gap gives a quarter of its mean to each of the up to four wells that touch it, so a
      // well with four measured gaps ends with the average of their means.
      const double q = sum / (4 * n);
      for (int dc = -1; dc <= 0; ++dc)
        for (int dr = -1; dr <= 0; ++dr)
          if (gc + dc >= 0 && gc + dc < g.cols && gr + dr >= 0 && gr + dr < g.rows)
            records[(gr + dr) * g.cols + gc + dc].gapLevel += q;
    };
    g.initOffScope(cursor.data(), image.width, image.height);
    while (g.getNextOffPt(cursor.data(), p, &d)) {
      // A change of column marks the next gap. credit() has to run before gc and gr are
      // overwritten, and it does nothing on the first point, where n is still 0.
      if (n == 0 || cursor.col() != gc) {
        credit();
        gc = cursor.col();
        gr = cursor.row();
        n = 0;
        sum = 0;
      }
      image.getPixel(p[0], p[1], c);
      sum += t(c);
      ++n;
    }
    // No later point closes the last gap, so it is credited here.
    credit();
  }

  int wc = -1, wr = -1, n = 0;
  double S = 0, A = 0, B = 0, pixels[25] = {}, weight[25] = {};
  auto line = [&] {
    if (n == 0) return;
    const LiteralWellRecord& R = records[wr * g.cols + wc];
    if (S != 0) {
      B = B / S;
      A = A / (sigma * S);
    }
    const double F = S / n;
    int b = 0;
    double P = 0, Q = 0;
    if (R.spotTotal != 0) {
      int j = 0;
      for (int i = 0; i < 25; ++i) {
        // Purity times coverage. A disc of 10 pixels with weight 8, out of a total of 16, scores
        // 64 / 160 = 0.4; Q is then 0.8 and P / Q, the share covered, 0.5. A disc without pixels
        // gives 0 / 0, which fails the comparison.
        const double score = weight[i] * weight[i] / (pixels[i] * weight[24]);
        if (score > P) {
          P = score;
          j = i;
          Q = weight[i] / pixels[i];
        }
      }
      b = j + 1;
    }
    std::fputs(prefix, stream);
    // Rows count from the bottom while letters count from the top: of 8 rows, row 0 prints as H
    // and row 7 as A.
    std::fprintf(stream, "%c\t%i", static_cast<char>(64 + g.rows - wr), wc + 1);
    std::fprintf(stream, "\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\t%f\n", F, b / 25.0, Q == 0 ? 0 : P / Q, Q, A,
                 A * F, B, B * F, R.spotTotal == 0 ? 0 : R.spotSumX / R.spotTotal,
                 R.spotTotal == 0 ? 0 : R.spotSumY / R.spotTotal);
    S = A = B = 0;
    n = 0;
    for (int i = 0; i < 25; ++i) pixels[i] = weight[i] = 0;
  };
  wells([&](int x, int y, int col, int row, int scopeSize, const double* c) {
    if (n == 0 || col != wc) {
      line();
      wc = col;
      wr = row;
    }
    const LiteralWellRecord& R = records[row * g.cols + col];
    // Luminance with channel 0 as blue. The long constants are single-precision values widened to
    // double; rounding them would change the report's digits.
    const double L = 0.10999999940395355 * std::pow(c[0] / 255, 2.200000047683716) +
                     0.5899999737739563 * std::pow(c[1] / 255, 2.200000047683716) +
                     0.30000001192092896 * std::pow(c[2] / 255, 2.200000047683716);
    // The base level is now the well's own surroundings, where the first spot pass used the common
    // mean mu.
    const double h = t(c) - R.gapLevel;
    double sw = 0;
    if (h > 0) {
      sw = s(h);
      A += h * sw;
      B += L * sw;
      S += sw;
    }
    if (R.spotTotal != 0) {
      const double cx = R.spotSumX / R.spotTotal, cy = R.spotSumY / R.spotTotal;
      const double dist = std::sqrt((y - cy) * (y - cy) + (x - cx) * (x - cx));
      for (int i = 0; i < 25; ++i) {
        // The 25 discs are nested, so a pixel counts in every disc that reaches it, and the last
        // holds the total within half the scope. With scopeSize 100 the radii are 2, 4 and so on
        // up to 50.
        if (dist < (i + 1) * static_cast<double>(scopeSize) / 50) {
          pixels[i] += 1;
          weight[i] += sw;
        }
      }
    }
    ++n;
  });
  line();
}

}  // namespace wellgrid_reference

#endif  // WELLGRID_REFERENCE_LITERAL_COLOUR_AXIS_H
