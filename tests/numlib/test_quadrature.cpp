// The composite Simpson and trapezoid rules: the order in which they call the
// integrand, exactness, and the order of their error.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "matvek.h"

namespace {

std::vector<double> g_abscissae;  // every argument the integrand was called with, in order

double RecordX(double x) {
  g_abscissae.push_back(x);
  return x;
}
double RecordSquare(double x) {
  g_abscissae.push_back(x);
  return x * x;
}
double Cube(double x) { return x * x * x; }
double Cubic(double x) { return ((2.5 * x - 1.25) * x + 0.75) * x - 3.0; }
double CubicIntegral(double x) { return (((2.5 / 4.0 * x - 1.25 / 3.0) * x + 0.75 / 2.0) * x - 3.0) * x; }
double Exp(double x) { return std::exp(x); }

// The interior abscissae formed by repeated addition of h, then a, then b.
std::vector<double> ExpectedOrder(double a, double b, long long intervals, double h) {
  std::vector<double> xs;
  double x = a;
  for (long long i = 1; i < intervals; ++i) {
    x = x + h;
    xs.push_back(x);
  }
  xs.push_back(a);
  xs.push_back(b);
  return xs;
}

TEST(Quadrature, OrderOfCalls) {
  struct Case {
    double a, b;
    int count;
  };
  // [0, 1] in tenths: the accumulated tenth abscissa would be 0.9999999999999999,
  // but the last call is at b itself.
  const Case cases[] = {{0.0, 1.0, 5}, {0.0, 1.0, 1}, {-2.0, 3.5, 7}, {1.0, -1.0, 3}};
  for (const Case& c : cases) {
    g_abscissae.clear();
    Simpson(c.a, c.b, c.count, RecordX);
    EXPECT_EQ(g_abscissae, ExpectedOrder(c.a, c.b, 2LL * c.count, (c.b - c.a) / (2.0 * c.count)))
        << "Simpson a " << c.a << " b " << c.b << " m " << c.count;
    g_abscissae.clear();
    Trapezoid(c.a, c.b, 2 * c.count, RecordX);
    EXPECT_EQ(g_abscissae, ExpectedOrder(c.a, c.b, 2LL * c.count, (c.b - c.a) / (2.0 * c.count)))
        << "Trapezoid a " << c.a << " b " << c.b << " n " << 2 * c.count;
  }
  g_abscissae.clear();
  Trapezoid(0.0, 1.0, 10, RecordX);
  ASSERT_EQ(g_abscissae.size(), 11u);
  EXPECT_NE(g_abscissae[8] + 0.1, 1.0);  // the accumulation drifts ...
  EXPECT_EQ(g_abscissae[10], 1.0);       // ... and b is taken as it is
}

TEST(Quadrature, SmallestCounts) {
  g_abscissae.clear();
  // Simpson with m = 1: midpoint, then a, then b; (b - a)/6 (f(a) + 4 f(mid) + f(b)).
  EXPECT_NEAR(Simpson(1.0, 3.0, 1, RecordSquare), 2.0 / 6.0 * (1.0 + 4.0 * 4.0 + 9.0), 1e-15 * 9.0);
  EXPECT_EQ(g_abscissae, (std::vector<double>{2.0, 1.0, 3.0}));
  g_abscissae.clear();
  // Trapezoid with n = 1: only a and b.
  EXPECT_DOUBLE_EQ(Trapezoid(1.0, 3.0, 1, RecordSquare), 2.0 * (1.0 + 9.0) / 2.0);
  EXPECT_EQ(g_abscissae, (std::vector<double>{1.0, 3.0}));
  EXPECT_DOUBLE_EQ(Trapezoid(0.0, 1.0, 2, RecordSquare), 3.0 / 8.0);
  EXPECT_DOUBLE_EQ(Simpson(0.0, 2.0, 1, Cube), 4.0);
}

TEST(Quadrature, SimpsonIsExactOnCubics) {
  struct Case {
    double a, b;
    int m;
  };
  const Case cases[] = {{0.0, 2.0, 1},   {-1.3, 2.7, 1}, {-1.3, 2.7, 2},
                        {-1.3, 2.7, 17}, {5.0, -4.0, 6}, {0.1, 0.2, 100}};
  for (const Case& c : cases) {
    const double expected = CubicIntegral(c.b) - CubicIntegral(c.a);
    EXPECT_NEAR(Simpson(c.a, c.b, c.m, Cubic), expected, 1e-13 * (1.0 + std::fabs(expected)))
        << "a " << c.a << " b " << c.b << " m " << c.m;
  }
}

TEST(Quadrature, ErrorOrder) {
  // Halving the step divides the error by 16 (Simpson) and by 4 (trapezoid).
  const double exact = std::exp(1.0) - 1.0;
  for (int m : {2, 4, 8, 16}) {
    const double coarse = std::fabs(Simpson(0.0, 1.0, m, Exp) - exact);
    const double fine = std::fabs(Simpson(0.0, 1.0, 2 * m, Exp) - exact);
    EXPECT_NEAR(coarse / fine, 16.0, 0.5) << "Simpson m " << m;
  }
  for (int n : {4, 8, 16, 64, 256}) {
    const double coarse = std::fabs(Trapezoid(0.0, 1.0, n, Exp) - exact);
    const double fine = std::fabs(Trapezoid(0.0, 1.0, 2 * n, Exp) - exact);
    EXPECT_NEAR(coarse / fine, 4.0, 0.05) << "Trapezoid n " << n;
  }
}

TEST(Quadrature, ZeroAndNegativeCounts) {
  // A count of 0 divides by zero, but a and b are still evaluated.
  g_abscissae.clear();
  EXPECT_FALSE(std::isfinite(Simpson(0.0, 1.0, 0, RecordSquare)));
  EXPECT_EQ(g_abscissae, (std::vector<double>{0.0, 1.0}));
  g_abscissae.clear();
  EXPECT_FALSE(std::isfinite(Trapezoid(0.0, 1.0, 0, RecordSquare)));
  EXPECT_EQ(g_abscissae, (std::vector<double>{0.0, 1.0}));
  g_abscissae.clear();
  EXPECT_TRUE(std::isnan(Trapezoid(1.0, 1.0, 0, RecordSquare)));  // 0/0
  // A negative count evaluates only the ends, with the negative step.
  g_abscissae.clear();
  EXPECT_DOUBLE_EQ(Trapezoid(0.0, 1.0, -2, RecordSquare), -0.5 * (0.0 + 1.0) * 0.5);
  EXPECT_EQ(g_abscissae, (std::vector<double>{0.0, 1.0}));
  g_abscissae.clear();
  EXPECT_DOUBLE_EQ(Simpson(0.0, 1.0, -1, RecordSquare), -0.5 * (0.0 + 1.0) / 3.0);
  EXPECT_EQ(g_abscissae, (std::vector<double>{0.0, 1.0}));
  // The most negative count does not overflow into a loop.
  g_abscissae.clear();
  Simpson(0.0, 1.0, -2147483647 - 1, RecordSquare);
  Trapezoid(0.0, 1.0, -2147483647 - 1, RecordSquare);
  EXPECT_EQ(g_abscissae.size(), 4u);
}

}  // namespace
