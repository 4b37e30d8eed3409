// Distribution functions the uncertainty analysis and the model comparison
// need beyond the report's 0.95 chi-square: the regularised incomplete beta
// function, the F distribution's tail and quantiles, and the standard normal
// quantile. Plain functions without state, safe to call from any thread.
#pragma once

namespace kvorn {

// I_x(a, b), the regularised incomplete beta function, for a > 0, b > 0 and
// 0 <= x <= 1, by its continued fraction (modified Lentz, at most 500 terms,
// relative accuracy about 1e-14). NaN for arguments outside those ranges.
double RegularizedBeta(double a, double b, double x);

// P(F > f) for F with (d1, d2) degrees of freedom; 1 for f <= 0. NaN when
// d1 or d2 is not positive or f is NaN.
double FUpperTail(double f, double d1, double d2);

// The f with P(F <= f) = p, 0 < p < 1, by bisection on the incomplete beta
// function (at most 200 halvings, to the last bits of a double). NaN for p
// outside (0, 1) or degrees of freedom that are not positive.
double FQuantile(double p, double d1, double d2);

// The z with P(Z <= z) = p for a standard normal Z, 0 < p < 1, by
// bisection on erfc (at most 200 halvings). NaN outside (0, 1).
double NormalQuantile(double p);

}  // namespace kvorn
