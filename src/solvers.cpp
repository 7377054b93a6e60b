// Closed-form solvers: Cardano's formula for cubics, Cramer's rule for 3x3.
//
// Neither guards its input: a zero cubic coefficient or a zero determinant
// gives the IEEE results of the divisions (infinities or NaN). The one
// caller in the library passes a cubic coefficient of exactly 1.
#include <cmath>

#include "velmstructs/velmstructs.h"

namespace Velmstructs {
namespace {

// One third and one sixth rounded to single precision: the cube and sixth
// roots below are taken with these exponents, not with exact thirds.
constexpr double kThird = 0.3333333432674408;
constexpr double kSixth = 0.1666666716337204;
constexpr double kHalfSqrt3 = 0.8660254037844386;
constexpr double kSqrt3 = 1.7320508075688772;

// The real cube root of v with the sign of v.
double signedCubeRoot(double v) {
  if (v < 0) return -std::pow(-v, kThird);
  return std::pow(v, kThird);
}

}  // namespace

void solveCubic(double* coefficients, double* roots) {
  const double c0 = coefficients[0], c1 = coefficients[1], c2 = coefficients[2], c3 = coefficients[3];
  const double Q = (3 * c3 * c1 - c2 * c2) / (9 * (c3 * c3));
  const double R = (9 * c3 * c2 * c1 - 27 * (c3 * c3) * c0 - 2 * (c2 * c2 * c2)) / (54 * (c3 * c3 * c3));
  const double D = Q * Q * Q + R * R;
  const double h = -c2 / (3 * c3);
  if (D >= 0) {
    const double root = std::sqrt(D);
    const double S = signedCubeRoot(R + root);
    const double T = signedCubeRoot(R - root);
    roots[0] = h + S + T;
    roots[1] = 0;
    roots[2] = h - 0.5 * (S + T);
    roots[3] = kHalfSqrt3 * (S - T);
    roots[4] = h - 0.5 * (S + T);
    roots[5] = kHalfSqrt3 * (T - S);
    return;
  }
  // Three real roots (also taken when D is not a number).
  const double P = R * R - D;
  const double rho = std::pow(P, kSixth);
  const double phi = std::acos(R / std::sqrt(P)) / 3;
  roots[0] = h + 2 * rho * std::cos(phi);
  roots[1] = 0;
  roots[2] = h + rho * (kSqrt3 * std::sin(phi) - std::cos(phi));
  roots[3] = 0;
  roots[4] = h + rho * (-kSqrt3 * std::sin(phi) - std::cos(phi));
  roots[5] = 0;
}

void solve3linear(double* system, double* solution) {
  const double* s = system;
  const double det = s[0] * (s[4] * s[8] - s[5] * s[7]) + s[1] * (s[5] * s[6] - s[3] * s[8]) +
                     s[2] * (s[3] * s[7] - s[4] * s[6]);
  solution[0] = (s[9] * (s[4] * s[8] - s[5] * s[7]) + s[10] * (s[5] * s[6] - s[3] * s[8]) +
                 s[11] * (s[3] * s[7] - s[4] * s[6])) /
                det;
  solution[1] = (s[0] * (s[10] * s[8] - s[11] * s[7]) + s[1] * (s[11] * s[6] - s[9] * s[8]) +
                 s[2] * (s[9] * s[7] - s[10] * s[6])) /
                det;
  solution[2] = (s[0] * (s[4] * s[11] - s[5] * s[10]) + s[1] * (s[5] * s[9] - s[3] * s[11]) +
                 s[2] * (s[3] * s[10] - s[4] * s[9])) /
                det;
}

}  // namespace Velmstructs
