// ln Gamma, the 95 % points of chi-square and the upper percentage points of
// the F distribution.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "matvek.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kProbTol = 1.1920928955078125e-07;  // 2^-23, FPer's tolerance on the probability
constexpr double kStirlingError = 2.1e-11;           // the truncated Stirling series

// Regularised incomplete beta I_x(p, q) by its continued fraction (modified
// Lentz), independent of the library's power series.
double BetaContinuedFraction(double p, double q, double x) {
  const double tiny = 1e-300;
  double c = 1.0;
  double d = 1.0 - (p + q) * x / (p + 1.0);
  if (std::fabs(d) < tiny) d = tiny;
  d = 1.0 / d;
  double h = d;
  for (int m = 1; m < 100000; ++m) {
    const double m2 = 2.0 * m;
    double aa = m * (q - m) * x / ((p - 1.0 + m2) * (p + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    h *= d * c;
    aa = -(p + m) * (p + q + m) * x / ((p + m2) * (p + 1.0 + m2));
    d = 1.0 + aa * d;
    if (std::fabs(d) < tiny) d = tiny;
    c = 1.0 + aa / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double step = d * c;
    h *= step;
    if (std::fabs(step - 1.0) < 1e-16) break;
  }
  return h;
}

double RegularisedBeta(double p, double q, double x) {
  if (x <= 0.0) return 0.0;
  if (x >= 1.0) return 1.0;
  const double front =
      std::exp(std::lgamma(p + q) - std::lgamma(p) - std::lgamma(q) + p * std::log(x) + q * std::log1p(-x));
  if (x < (p + 1.0) / (p + q + 2.0)) return front * BetaContinuedFraction(p, q, x) / p;
  return 1.0 - front * BetaContinuedFraction(q, p, 1.0 - x) / q;
}

// P(F(a, b) > f).
double UpperTailF(int a, int b, double f) { return RegularisedBeta(b / 2.0, a / 2.0, b / (b + a * f)); }

// ln Gamma exactly as the Stirling recipe runs, the upward shift taken step by
// step to its end: the reference for arguments whose shifted product
// overflows, where the library takes a short cut.
double LiteralLogGamma(double x) {
  double y = x;
  double c = 0.0;
  if (x < 7.0) {
    double z = x;
    double p = x;
    while (z < 7.0) {
      z = z + 1.0;
      p = p * z;
    }
    y = z + 1.0;
    c = -std::log(p);
  }
  const double w = 1.0 / (y * y);
  const double series =
      (((0.000793650793651 - w * 0.000595238095238) * w - 0.002777777777778) * w + 0.083333333333333) / y;
  return ((y - 0.5) * std::log(y) + c) - y + series + 0.918938533204673;
}

TEST(LogGamma, AgreesWithLgammaWithinTheStirlingError) {
  for (double x : {1e-3, 0.5, 1.0, 1.5, 2.0, 3.7, 6.5, 6.999, 7.0, 7.5, 10.0, 33.3, 170.5, 1e3, 1e6}) {
    const double expected = std::lgamma(x);
    EXPECT_NEAR(LogGamma(x), expected, kStirlingError * std::fmax(1.0, std::fabs(expected) * 1e-5)) << "x = " << x;
  }
  // The series is truncated, so ln Gamma(1) = ln Gamma(2) = 0 are missed.
  EXPECT_NEAR(LogGamma(1.0), -6.06e-12, 0.01e-12);
  EXPECT_EQ(LogGamma(1.0), LogGamma(2.0));  // same shifted argument, same product
  EXPECT_NEAR(LogGamma(0.5), std::log(std::sqrt(M_PI)), 4e-12);
  EXPECT_NEAR(LogGamma(7.0), std::log(720.0), kStirlingError);
}

TEST(LogGamma, NegativeArguments) {
  // Where Gamma(x) > 0 the result is ln Gamma(x); where Gamma(x) < 0 it is NaN.
  EXPECT_NEAR(LogGamma(-1.5), std::lgamma(-1.5), kStirlingError);
  EXPECT_NEAR(LogGamma(-3.25), std::lgamma(-3.25), kStirlingError);
  EXPECT_TRUE(std::isnan(LogGamma(-0.5)));
  EXPECT_TRUE(std::isnan(LogGamma(-2.5)));
  // Poles: the shifted product is exactly 0.
  for (double x : {0.0, -1.0, -2.0, -6.0}) EXPECT_EQ(LogGamma(x), kInf) << "x = " << x;
}

TEST(LogGamma, EndsOnArgumentsTheShiftCannotMove) {
  for (double x : {kNaN, -kInf, -1e300, -9007199254740992.0 /* -2^53 */, -1e17})
    EXPECT_TRUE(std::isnan(LogGamma(x))) << "x = " << x;
  EXPECT_TRUE(std::isnan(LogGamma(kInf)));  // (Inf - 0.5)*ln Inf - Inf
}

TEST(LogGamma, OverflowingShiftGivesWhatTheFullShiftGives) {
  // Far below 0 the shifted product overflows long before the shift ends; the
  // result is then -Inf or NaN by the sign of the product, NaN on a pole.
  for (double x :
       {-171.5, -172.5, -200.0, -200.25, -1000.5, -1001.5, -123456.75, -1e6 + 0.5, -1e6 - 0.5, -3e6 + 0.125}) {
    const double expected = LiteralLogGamma(x);
    const double got = LogGamma(x);
    if (std::isnan(expected))
      EXPECT_TRUE(std::isnan(got)) << "x = " << x << " got " << got;
    else
      EXPECT_EQ(got, expected) << "x = " << x;
  }
  // Just above the overflow the result is finite and correct.
  EXPECT_NEAR(LogGamma(-149.5), std::lgamma(-149.5), kStirlingError * 1e3);
}

TEST(Chi, TableUpToTenDegreesOfFreedom) {
  const double table[10] = {3.8415, 5.9915, 7.8147, 9.4877, 11.07, 12.592, 14.067, 15.507, 16.919, 18.307};
  for (int k = 1; k <= 10; ++k) EXPECT_EQ(Chi(k), table[k - 1]) << "k = " << k;
  EXPECT_EQ(Chi(0), 0.0);
  EXPECT_EQ(Chi(-3), 0.0);
  EXPECT_EQ(Chi(-2147483647 - 1), 0.0);
}

TEST(Chi, WilsonHilfertyAboveTen) {
  struct Case {
    int k;
    double exact;  // the 95 % point of chi-square
  };
  const Case cases[] = {{11, 19.67514}, {12, 21.02607}, {15, 24.99579},  {20, 31.41043},
                        {30, 43.77297}, {50, 67.50481}, {100, 124.34211}};
  double previous_error = kInf;
  for (const Case& c : cases) {
    const double error = std::fabs(Chi(c.k) - c.exact);
    EXPECT_LT(error, 0.02) << "k = " << c.k;
    EXPECT_LE(error, previous_error) << "k = " << c.k;  // the approximation improves with k
    previous_error = error;
  }
  // At 11 the approximation is off in the second decimal place.
  EXPECT_GT(std::fabs(Chi(11) - 19.67514), 0.005);
  EXPECT_GT(Chi(11), Chi(10));
  EXPECT_TRUE(std::isfinite(Chi(2147483647)));
}

TEST(FPer, TabulatedUpperPoints) {
  struct Case {
    int a, b;
    double x;
    double table;      // the printed table value
    double half_unit;  // half a unit of its last digit
  };
  const Case cases[] = {
      {1, 1, 0.05, 161.45, 0.005}, {2, 2, 0.05, 19.00, 0.005},  {1, 10, 0.05, 4.96, 0.005},
      {2, 10, 0.05, 4.10, 0.005},  {3, 12, 0.05, 3.49, 0.005},  {4, 30, 0.05, 2.69, 0.005},
      {5, 20, 0.05, 2.71, 0.005},  {6, 8, 0.05, 3.58, 0.005},   {8, 15, 0.05, 2.64, 0.005},
      {10, 10, 0.05, 2.98, 0.005}, {12, 24, 0.05, 2.18, 0.005}, {7, 7, 0.05, 3.79, 0.005},
      {3, 5, 0.05, 5.41, 0.005},   {1, 1, 0.01, 4052.2, 0.05},  {2, 2, 0.01, 99.00, 0.005},
      {1, 10, 0.01, 10.04, 0.005}, {2, 10, 0.01, 7.56, 0.005},  {3, 12, 0.01, 5.95, 0.005},
      {4, 30, 0.01, 4.02, 0.005},  {5, 20, 0.01, 4.10, 0.005},  {6, 8, 0.01, 6.37, 0.005},
      {8, 15, 0.01, 4.00, 0.005},  {10, 10, 0.01, 4.85, 0.005}, {12, 24, 0.01, 3.03, 0.005},
      {7, 7, 0.01, 6.99, 0.005},   {3, 5, 0.01, 12.06, 0.005},
  };
  for (const Case& c : cases) {
    const double f = FPer(c.a, c.b, c.x);
    // The bisection stops once the probability is within 2^-23; the series
    // adds the error of LogGamma.
    EXPECT_NEAR(UpperTailF(c.a, c.b, f), c.x, kProbTol + 1e-9)
        << "F(" << c.a << ", " << c.b << ") at " << c.x << ": got " << f;
    EXPECT_NEAR(f, c.table, c.half_unit + 1e-4 * c.table) << "F(" << c.a << ", " << c.b << ") at " << c.x;
  }
}

TEST(FPer, ProbabilityWithinTheToleranceAcrossAGrid) {
  for (int a : {1, 2, 3, 4, 5, 6, 8, 10, 12})
    for (int b : {1, 2, 3, 5, 8, 12, 20, 30, 60})
      for (double x : {0.001, 0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.99}) {
        const double f = FPer(a, b, x);
        if (std::isnan(f)) continue;  // the series did not converge (odd a, t close to 1)
        EXPECT_NEAR(UpperTailF(a, b, f), x, kProbTol + 1e-9) << "a " << a << " b " << b << " x " << x;
      }
}

TEST(FPer, ClosedForms) {
  // a = b = 2: I = t, so F = (1 - x)/x. At x = 0.25 the bisection meets the
  // tolerance exactly at t = 0.25, with the interval [0.25, 0.5] around it;
  // the answer is the point that met the tolerance, F = 3.
  EXPECT_NEAR(FPer(2, 2, 0.25), 3.0, 1e-9);
  EXPECT_NEAR(FPer(2, 2, 0.75), 1.0 / 3.0, 1e-9);
  // a = 2, b = 1: P(F > f) = (1/(1 + 2f))^(1/2); at 0.5, f = 1.5.
  EXPECT_NEAR(FPer(2, 1, 0.5), 1.5, 1e-6);
  // a = 2, b = 4: I = t^2, F = 2 (1 - sqrt x)/sqrt x.
  for (double x : {0.01, 0.05, 0.3, 0.8}) {
    const double t = std::sqrt(x);
    const double f = FPer(2, 4, x);
    const double t_found = 4.0 / (4.0 + 2.0 * f);
    EXPECT_NEAR(t_found * t_found, x, kProbTol + 1e-9) << "x = " << x;
    EXPECT_NEAR(f, 2.0 * (1.0 - t) / t, 1e-3) << "x = " << x;
  }
}

TEST(FPer, ArgumentsOutsideItsDomainGiveNaN) {
  for (double x : {0.0, 1.0, -0.1, 1.5, kNaN, kInf, -kInf}) EXPECT_TRUE(std::isnan(FPer(3, 4, x))) << "x = " << x;
  EXPECT_TRUE(std::isnan(FPer(0, 4, 0.05)));
  EXPECT_TRUE(std::isnan(FPer(3, 0, 0.05)));
  EXPECT_TRUE(std::isnan(FPer(-1, 4, 0.05)));
  EXPECT_TRUE(std::isnan(FPer(3, -2147483647 - 1, 0.05)));
}

TEST(FPer, SeriesThatDoesNotConvergeGivesNaN) {
  // Odd a with t close to 1: the series needs more than 170 terms.
  EXPECT_TRUE(std::isnan(FPer(1, 30, 0.05)));
  EXPECT_TRUE(std::isnan(FPer(1, 60, 0.01)));
  EXPECT_TRUE(std::isnan(FPer(3, 200, 0.05)));
}

TEST(FPer, ExtremeProbabilitiesEnd) {
  // The tolerance is absolute on the probability, so a tiny x is met by any
  // F whose tail is below 2^-23; the point is that the bisection ends.
  for (double x : {1e-300, 1e-12, 1.0 - 1e-16}) {
    const double f = FPer(2, 2, x);
    EXPECT_FALSE(std::isnan(f)) << "x = " << x;
    EXPECT_NEAR(1.0 / (1.0 + f), x, kProbTol + 1e-9) << "x = " << x;  // I = t for a = b = 2
  }
  // Even a beyond 340: the series stops at 0 only after 170 terms.
  EXPECT_TRUE(std::isnan(FPer(1000, 1000, 0.5)));
}

}  // namespace
