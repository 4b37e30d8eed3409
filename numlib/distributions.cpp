// Special functions of statistics: ln Gamma by the Stirling series, the 95 %
// point of chi-square, and the upper percentage point of the F distribution by
// bisection on the regularised incomplete beta function, summed as a power
// series.
//
// The Stirling constants are the 15-digit decimal literals the results have
// always been computed with; they are not 1/12, 1/360, ... to full precision.
#include "matvek.h"
#include "matvek_precision.h"

#include <cmath>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
using matvek_precision::kEpsilon;
constexpr double kProbTol = 1.1920928955078125e-07;  // 2^-23, on the probability
constexpr int kMaxSeriesTerms = 170;                 // beyond this i! and P(i) overflow

// What the upward shift of LogGamma yields once its product p has overflowed
// to +-Inf with z the last factor taken: the remaining factors z+1, z+2, ...
// below 7 only flip the sign (a negative one) or turn p into NaN (an exact
// zero, reached when z is a negative whole number). A final p of +Inf makes the
// result -Inf; -Inf or NaN makes it NaN. This is exactly what running the
// shift to its end gives, without the up to 2^53 further steps.
double OverflowedShift(double p, double z) {
  if (z < 0.0 && std::floor(z) == z) return kNaN;
  double negatives = 0.0;  // how many of z+1, z+2, ... are still below 0
  if (z < 0.0) negatives = std::floor(-z);
  const bool flips = std::fmod(negatives, 2.0) != 0.0;
  const bool positive = (p > 0.0) != flips;
  return positive ? -std::numeric_limits<double>::infinity() : kNaN;
}

// I(a, b, t) = I_t(b/2, a/2) = P(F(a, b) > b(1 - t)/(a t)) for 0 < t < 1, by
// its power series in t. NaN when the series has not converged within
// kMaxSeriesTerms terms (odd a with t close to 1).
double IncompleteBetaSeries(int a, int b, double t) {
  const double half_a = a / 2.0;
  const double half_b = b / 2.0;
  double sum = 0.0;
  for (int i = 0; i < kMaxSeriesTerms; ++i) {
    double product = 1.0;  // P(i), formed afresh for every i
    for (int j = 0; j < i; ++j) product = product * ((j + 1) - half_a);
    const double h = half_b + i;
    const double term = product * std::pow(t, h) / std::exp(LogGamma(i + 1.0)) / h;
    sum = sum + term;
    if (i >= 3 && std::fabs(term) <= kEpsilon) {
      const double scale = std::exp(LogGamma(((double)a + b) / 2.0) - LogGamma(half_a) - LogGamma(half_b));
      return scale * sum;
    }
  }
  return kNaN;
}

}  // namespace

extern "C" {

double LogGamma(double x) {
  if (std::isnan(x)) return kNaN;
  double y = x;
  double c = 0.0;
  if (x < 7.0) {
    if (x + 1.0 == x) return kNaN;  // the shift would never move
    double z = x;
    double p = x;
    while (z < 7.0) {
      z = z + 1.0;
      p = p * z;
      if (!std::isfinite(p)) return std::isnan(p) ? kNaN : OverflowedShift(p, z);
    }
    y = z + 1.0;
    c = -std::log(p);
  }
  const double w = 1.0 / (y * y);
  const double series =
      (((0.000793650793651 - w * 0.000595238095238) * w - 0.002777777777778) * w + 0.083333333333333) / y;
  return ((y - 0.5) * std::log(y) + c) - y + series + 0.918938533204673;
}

double Chi(int k) {
  static const double kTable[10] = {3.8415, 5.9915, 7.8147, 9.4877, 11.07, 12.592, 14.067, 15.507, 16.919, 18.307};
  if (k <= 0) return 0.0;
  if (k <= 10) return kTable[k - 1];
  const double dk = k;
  const double v = 2.0 / (9.0 * dk);
  return dk * std::pow(1.64485 * std::sqrt(v) - (v - 1.0), 3.0);
}

double FPer(int a, int b, double x) {
  if (!(x > 0.0 && x < 1.0) || a < 1 || b < 1) return kNaN;
  double lo = 0.0;
  double hi = 1.0;
  double t = 0.5;  // the last point evaluated
  double g = IncompleteBetaSeries(a, b, t) - x;
  if (std::isnan(g)) return kNaN;
  while (!(std::fabs(g) <= kProbTol)) {
    const double mid = (hi + lo) * 0.5;
    if (mid <= lo || mid >= hi) break;  // the interval cannot shrink any further
    t = mid;
    g = IncompleteBetaSeries(a, b, t) - x;
    if (std::isnan(g)) return kNaN;
    if (g > 0.0)
      hi = mid;
    else
      lo = mid;
  }
  // The point that met the tolerance, not the middle of the final interval:
  // after an early hit that middle lies far from it (I = t for a = b = 2 hits
  // x = 0.25 exactly at t = 0.25, where the middle of [0.25, 0.5] would give
  // F = 1.67 instead of 3).
  return b * (1.0 - t) / (a * t);
}

}  // extern "C"
