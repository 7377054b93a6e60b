// Closed-form cubic roots and 3x3 linear systems.
#include <gtest/gtest.h>

#include <cmath>

#include "velmstructs/velmstructs.h"

namespace {

struct CubicCase {
  const char* name;
  double coefficients[4];  // constant term first
  double roots[6];         // (real, imaginary) three times, in the solver's order
  double tolerance;        // the single-precision root exponents limit the accuracy
};

TEST(SolveCubic, RootsOfTheFourKindsOfCubic) {
  const CubicCase cases[] = {
      // (x - 1)(x - 2)(x - 3): three real roots, D < 0, largest first.
      {"three distinct real roots", {-6, 11, -6, 1}, {3, 0, 2, 0, 1, 0}, 1e-7},
      // (x - 1)^2 (x + 2): D = 0, R = -1; cube roots of -1 are exactly -1.
      {"double root", {2, -3, 0, 1}, {-2, 0, 1, 0, 1, 0}, 0},
      // x^3 + x + 1: one real root and a complex pair, root 2 with +i.
      {"complex pair", {1, 1, 0, 1}, {-0.6823278, 0, 0.3411639, 1.1615414, 0.3411639, -1.1615414}, 1e-6},
      // x^3: everything is 0.
      {"triple zero", {0, 0, 0, 1}, {0, 0, 0, 0, 0, 0}, 0},
  };
  for (const CubicCase& c : cases) {
    double coefficients[4] = {c.coefficients[0], c.coefficients[1], c.coefficients[2], c.coefficients[3]};
    double roots[6] = {-99, -99, -99, -99, -99, -99};
    Velmstructs::solveCubic(coefficients, roots);
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(roots[i], c.roots[i], c.tolerance) << c.name << " element " << i;
  }
}

TEST(SolveCubic, ComplexRootsUseSingleRoundedCubeRoot) {
  // x^3 - 8 has R = 4, D = 16: S = (4 + 4)^0.33333334... and T = 0, so the
  // real root is not exactly 2 but 8 raised to the single-precision third.
  double coefficients[4] = {-8, 0, 0, 1};
  double roots[6];
  Velmstructs::solveCubic(coefficients, roots);
  const double s = std::pow(8.0, 0.3333333432674408);
  EXPECT_EQ(roots[0], -0.0 / 3 + s + 0.0);
  EXPECT_EQ(roots[1], 0.0);
  EXPECT_EQ(roots[2], -0.5 * s);
  EXPECT_EQ(roots[3], 0.8660254037844386 * s);
  EXPECT_EQ(roots[5], -0.8660254037844386 * s);
  EXPECT_NE(roots[0], 2.0);
}

TEST(SolveCubic, ZeroCubicCoefficientGivesNonFiniteRoots) {
  double coefficients[4] = {1, 2, 3, 0};
  double roots[6];
  Velmstructs::solveCubic(coefficients, roots);
  EXPECT_FALSE(std::isfinite(roots[0]));
}

TEST(Solve3Linear, CramersRuleOnDiagonalSystems) {
  struct Case {
    double system[12];
    double solution[3];
  };
  const Case cases[] = {
      {{1, 0, 0, 0, 1, 0, 0, 0, 1, 5, -6, 7.5}, {5, -6, 7.5}},
      {{2, 0, 0, 0, 4, 0, 0, 0, 8, 2, 4, 8}, {1, 1, 1}},
  };
  for (const Case& c : cases) {
    double system[12];
    for (int i = 0; i < 12; ++i) system[i] = c.system[i];
    double solution[3];
    Velmstructs::solve3linear(system, solution);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(solution[i], c.solution[i]) << i;
  }
}

TEST(Solve3Linear, ColumnsAreTheVectorsOfTheCombination) {
  // x0 u + x1 v + x2 w = t with u, v, w not symmetric: the first nine values
  // are the columns of the matrix, so a transposed solver would fail here.
  double system[12] = {1, 2, 0, 0, 1, 3, 1, 0, 1, 0, 0, 0};
  const double x[3] = {2, -1, 3};
  for (int k = 0; k < 3; ++k) system[9 + k] = x[0] * system[k] + x[1] * system[3 + k] + x[2] * system[6 + k];
  double solution[3];
  Velmstructs::solve3linear(system, solution);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(solution[i], x[i], 1e-12) << i;

  double singular[12] = {1, 2, 3, 2, 4, 6, 0, 0, 1, 1, 1, 1};
  Velmstructs::solve3linear(singular, solution);
  EXPECT_FALSE(std::isfinite(solution[0]));
}

}  // namespace
