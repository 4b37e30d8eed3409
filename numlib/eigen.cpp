// The symmetric eigenproblem in two stages: Householder reduction of a
// symmetric matrix to tridiagonal form (Tred with the transformation
// accumulated, Treds without), then QL iteration on the tridiagonal matrix with
// explicit shifts (Tql, Tqls) or implicit shifts (ImTql, ImTqls). These follow
// the Algol procedures tred2, tred1, tql2, tql1, imtql2 and imtql1 of Wilkinson
// and Reinsch, Handbook for Automatic Computation II, with zero-based indices,
// row-major arrays, the input taken from the upper triangle, fixed tolerances,
// and at most kMaxSweeps QL sweeps per eigenvalue.
//
// Every sum starts at 0.0 and adds its terms in increasing index order; sums of
// squares go through Sqr. None of the routines allocates.
#include "matvek.h"
#include "matvek_precision.h"
#include "safe_scale.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace {

using Index = std::ptrdiff_t;

// A Householder step is skipped when its sum of squares does not exceed this:
// the smallest normalised double 2^-1022 divided by the precision 2^-52.
constexpr double kTol = 0x1p-970;
// The relative precision of the QL convergence tests.
using matvek_precision::kEpsilon;
// The QL sweeps allowed for one eigenvalue before the iteration gives up.
constexpr int kMaxSweeps = 30;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Element (r, c) of an n x n row-major array.
inline double& At(double* a, Index n, Index r, Index c) { return a[r * n + c]; }

// The largest |element| of the lower triangle with the diagonal of the n x n
// a; NaN when one is NaN.
double LargestInLowerTriangle(Index n, double* a) {
  double largest = 0.0;
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j <= i; ++j) {
      const double v = std::fabs(At(a, n, i, j));
      if (std::isnan(v)) return v;
      if (v > largest) largest = v;
    }
  return largest;
}

// Multiplies the lower triangle with the diagonal of the n x n a by 2^k.
void ScaleLowerTriangle(Index n, double* a, int k) {
  for (Index i = 0; i < n; ++i)
    for (Index j = 0; j <= i; ++j) At(a, n, i, j) = std::ldexp(At(a, n, i, j), k);
}

// Plane rotation of columns i and i+1 of the n x n matrix z.
void RotateColumns(Index n, double* z, Index i, double c, double s) {
  for (Index k = 0; k < n; ++k) {
    const double t = At(z, n, k, i + 1);
    At(z, n, k, i + 1) = s * At(z, n, k, i) + c * t;
    At(z, n, k, i) = c * At(z, n, k, i) - s * t;
  }
}

// Selection sort of d[0 .. count-1] ascending, swapping the columns of the
// n x n matrix z along. Only a strictly smaller value replaces the candidate,
// so among equal values the first one is taken (the sort is not stable).
void SortWithColumns(Index count, Index n, double* d, double* z) {
  for (Index i = 0; i < count; ++i) {
    Index k = i;
    double p = d[i];
    for (Index j = i + 1; j < count; ++j) {
      if (d[j] < p) {
        k = j;
        p = d[j];
      }
    }
    if (k != i) {
      d[k] = d[i];
      d[i] = p;
      for (Index r = 0; r < n; ++r) {
        const double t = At(z, n, r, i);
        At(z, n, r, i) = At(z, n, r, k);
        At(z, n, r, k) = t;
      }
    }
  }
}

// Inserts p into the ascending d[0 .. l-1], after any equal values, leaving
// d[0 .. l] ascending.
void InsertAscending(Index l, double* d, double p) {
  Index i = l;
  while (i > 0 && p < d[i - 1]) {
    d[i] = d[i - 1];
    --i;
  }
  d[i] = p;
}

// The outcome of a QL iteration whose eigenvalues d[0 .. converged-1] are
// final: those are put in ascending order with their columns of z (when z is
// given), and the eigenvalues and columns not converged are set to NaN.
void FinishQl(Index converged, Index n, double* d, double* z) {
  if (z != nullptr) SortWithColumns(converged, n, d, z);
  for (Index i = converged; i < n; ++i) {
    d[i] = kNaN;
    if (z != nullptr)
      for (Index r = 0; r < n; ++r) At(z, n, r, i) = kNaN;
  }
}

// QL with explicit shifts (tql2 with z, tql1 without). Without z each
// eigenvalue is inserted into the ascending leading part as it converges.
// Returns the number of eigenvalues found: n, or the index whose iteration ran
// out of sweeps.
Index ExplicitQl(Index n, double* d, double* e, double* z) {
  for (Index i = 1; i < n; ++i) e[i - 1] = e[i];
  e[n - 1] = 0.0;
  double f = 0.0;
  double b = 0.0;
  for (Index l = 0; l < n; ++l) {
    double h = kEpsilon * (std::fabs(d[l]) + std::fabs(e[l]));
    if (b < h) b = h;
    // The first negligible off-diagonal element, e[n-1] = 0 at the latest. A
    // NaN is not negligible: the sweeps then run into their bound and the
    // eigenvalues come out NaN instead of silently dropping the NaN.
    Index m = l;
    while (m < n - 1 && !(std::fabs(e[m]) <= b)) ++m;
    if (m > l) {
      int sweeps = 0;
      do {
        if (sweeps == kMaxSweeps) return l;
        ++sweeps;
        double g = d[l];
        double p = (d[l + 1] - g) / (2.0 * e[l]);
        double r = std::sqrt(p * p + 1.0);
        d[l] = e[l] / (p < 0.0 ? p - r : p + r);
        h = g - d[l];
        for (Index i = l + 1; i < n; ++i) d[i] = d[i] - h;
        f = f + h;

        p = d[m];
        double c = 1.0;
        double s = 0.0;
        for (Index i = m - 1; i >= l; --i) {
          g = c * e[i];
          h = c * p;
          if (std::fabs(p) >= std::fabs(e[i])) {
            c = e[i] / p;
            r = std::sqrt(c * c + 1.0);
            e[i + 1] = s * r * p;
            s = c / r;
            c = 1.0 / r;
          } else {
            c = p / e[i];
            r = std::sqrt(c * c + 1.0);
            e[i + 1] = s * r * e[i];
            s = 1.0 / r;
            c = c / r;
          }
          p = c * d[i] - s * g;
          d[i + 1] = h + s * (c * g + s * d[i]);
          if (z != nullptr) RotateColumns(n, z, i, c, s);
        }
        e[l] = s * p;
        d[l] = c * p;
      } while (!(std::fabs(e[l]) <= b));
    }
    if (z != nullptr)
      d[l] = d[l] + f;
    else
      InsertAscending(l, d, d[l] + f);
  }
  return n;
}

// QL with implicit shifts (imtql2 with z, imtql1 without), returning as
// ExplicitQl does.
Index ImplicitQl(Index n, double* d, double* e, double* z) {
  for (Index i = 1; i < n; ++i) e[i - 1] = e[i];
  e[n - 1] = 0.0;
  for (Index j = 0; j < n; ++j) {
    int sweeps = 0;
    for (;;) {
      // The first negligible off-diagonal element; a NaN is never negligible.
      Index m = j;
      while (m < n - 1 && !(std::fabs(e[m]) <= kEpsilon * (std::fabs(d[m]) + std::fabs(d[m + 1])))) ++m;
      if (m == j) break;
      if (sweeps == kMaxSweeps) return j;
      ++sweeps;

      double u = d[j];
      double q = (d[j + 1] - u) / (2.0 * e[j]);
      double t = std::sqrt(q * q + 1.0);
      q = d[m] - u + e[j] / (q < 0.0 ? q - t : q + t);
      u = 0.0;
      double s = 1.0;
      double c = 1.0;
      for (Index i = m - 1; i >= j; --i) {
        const double p = s * e[i];
        const double h = c * e[i];
        if (std::fabs(p) >= std::fabs(q)) {
          c = q / p;
          t = std::sqrt(c * c + 1.0);
          e[i + 1] = p * t;
          s = 1.0 / t;
          c = c * s;
        } else {
          s = p / q;
          t = std::sqrt(s * s + 1.0);
          e[i + 1] = q * t;
          c = 1.0 / t;
          s = s * c;
        }
        q = d[i + 1] - u;
        t = (d[i] - q) * s + 2.0 * c * h;
        u = s * t;
        d[i + 1] = q + u;
        q = c * t - h;
        if (z != nullptr) RotateColumns(n, z, i, c, s);
      }
      d[j] = d[j] - u;
      e[j] = q;
      e[m] = 0.0;
    }
    if (z == nullptr) InsertAscending(j, d, d[j]);
  }
  return n;
}

// Runs the QL iteration `ql` and finishes it, on the tridiagonal matrix
// scaled into the safe range when its largest |element| lies outside (its
// convergence tests are relative, and near underflow their products vanish):
// the eigenvalues are scaled back, z does not change with the scale, e is
// destroyed anyway.
void ScaledQl(Index n, double* d, double* e, double* z, Index (*ql)(Index, double*, double*, double*)) {
  double largest = safe_scale::LargestAbs(1, static_cast<int>(n), d, n);
  if (!std::isnan(largest) && n > 1)
    largest = std::max(largest, safe_scale::LargestAbs(1, static_cast<int>(n - 1), e + 1, n));
  const int scale = safe_scale::Exponent(largest);
  if (scale != 0) {
    safe_scale::Scale(1, static_cast<int>(n), d, n, scale);
    safe_scale::Scale(1, static_cast<int>(n - 1), e + 1, n, scale);
  }
  FinishQl(ql(n, d, e, z), n, d, z);
  if (scale != 0) safe_scale::Scale(1, static_cast<int>(n), d, n, -scale);
}

}  // namespace

extern "C" {

void Tred(int n, const double* a, double* d, double* e, double* z) {
  if (n < 1) return;
  const Index nn = n;
  // The lower triangle of z receives the matrix, from the upper triangle of a.
  for (Index i = 0; i < nn; ++i)
    for (Index j = 0; j <= i; ++j) At(z, nn, i, j) = a[j * nn + i];
  // A matrix near underflow or overflow is reduced scaled; Q does not change
  // with the scale, d and e are scaled back at the end.
  const int scale = safe_scale::Exponent(LargestInLowerTriangle(nn, z));
  if (scale != 0) ScaleLowerTriangle(nn, z, scale);

  for (Index i = nn - 1; i >= 1; --i) {
    double f = At(z, nn, i, i - 1);
    double g = 0.0;
    for (Index k = 0; k <= i - 2; ++k) g = g + Sqr(At(z, nn, i, k));
    double h = g + Sqr(f);
    // A sum that is not a number takes the transformation, so that the NaN
    // reaches d, e and z instead of being dropped with the skipped row.
    if (g <= kTol) {
      e[i] = f;
      h = 0.0;
    } else {
      g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
      e[i] = g;
      h = h - f * g;
      At(z, nn, i, i - 1) = f - g;
      f = 0.0;
      for (Index j = 0; j < i; ++j) {
        At(z, nn, j, i) = At(z, nn, i, j) / h;
        g = 0.0;
        for (Index k = 0; k <= j; ++k) g = g + At(z, nn, j, k) * At(z, nn, i, k);
        for (Index k = j + 1; k < i; ++k) g = g + At(z, nn, k, j) * At(z, nn, i, k);
        e[j] = g / h;
        f = f + g * At(z, nn, j, i);
      }
      const double hh = f / (h + h);
      for (Index j = 0; j < i; ++j) {
        f = At(z, nn, i, j);
        g = e[j] - hh * f;
        e[j] = g;
        for (Index k = 0; k <= j; ++k) At(z, nn, j, k) = At(z, nn, j, k) - (f * e[k] + g * At(z, nn, i, k));
      }
    }
    d[i] = h;
  }
  d[0] = 0.0;
  e[0] = 0.0;

  // Accumulate the transformations; d[i] = 0 marks a skipped step.
  for (Index i = 0; i < nn; ++i) {
    if (d[i] != 0.0) {
      for (Index j = 0; j < i; ++j) {
        double g = 0.0;
        for (Index k = 0; k < i; ++k) g = g + At(z, nn, i, k) * At(z, nn, k, j);
        for (Index k = 0; k < i; ++k) At(z, nn, k, j) = At(z, nn, k, j) - g * At(z, nn, k, i);
      }
    }
    d[i] = At(z, nn, i, i);
    At(z, nn, i, i) = 1.0;
    for (Index j = 0; j < i; ++j) {
      At(z, nn, i, j) = 0.0;
      At(z, nn, j, i) = 0.0;
    }
  }
  if (scale != 0)
    for (Index i = 0; i < nn; ++i) {
      d[i] = std::ldexp(d[i], -scale);
      e[i] = std::ldexp(e[i], -scale);
    }
}

void Treds(int n, double* a, double* d, double* e, double* e2) {
  if (n < 1) return;
  const Index nn = n;
  for (Index i = 0; i < nn; ++i) {
    d[i] = At(a, nn, i, i);
    for (Index k = 0; k < i; ++k) At(a, nn, i, k) = At(a, nn, k, i);
  }
  // A matrix near underflow or overflow is reduced scaled: the working lower
  // triangle with the diagonal (d keeps the input diagonal, the upper
  // triangle is not touched); d, e and e2 are scaled back at the end.
  const int scale = safe_scale::Exponent(LargestInLowerTriangle(nn, a));
  if (scale != 0) ScaleLowerTriangle(nn, a, scale);
  for (Index i = nn - 1; i >= 0; --i) {
    double h = 0.0;
    for (Index k = 0; k < i; ++k) h = h + Sqr(At(a, nn, i, k));
    if (h <= kTol) {
      e[i] = 0.0;
      e2[i] = 0.0;
    } else {
      e2[i] = h;
      double f = At(a, nn, i, i - 1);
      double g = f >= 0.0 ? -std::sqrt(h) : std::sqrt(h);
      e[i] = g;
      h = h - f * g;
      At(a, nn, i, i - 1) = f - g;
      f = 0.0;
      for (Index j = 0; j < i; ++j) {
        g = 0.0;
        for (Index k = 0; k <= j; ++k) g = g + At(a, nn, j, k) * At(a, nn, i, k);
        for (Index k = j + 1; k < i; ++k) g = g + At(a, nn, k, j) * At(a, nn, i, k);
        e[j] = g / h;
        f = f + e[j] * At(a, nn, i, j);
      }
      const double hh = f / (h + h);
      for (Index j = 0; j < i; ++j) {
        f = At(a, nn, i, j);
        g = e[j] - hh * f;
        e[j] = g;
        for (Index k = 0; k <= j; ++k) At(a, nn, j, k) = At(a, nn, j, k) - (f * e[k] + g * At(a, nn, i, k));
      }
    }
    // d[i] takes the reduced diagonal element, a[i][i] gets the input back.
    const double t = d[i];
    d[i] = At(a, nn, i, i);
    At(a, nn, i, i) = t;
  }
  if (scale != 0)
    for (Index i = 0; i < nn; ++i) {
      d[i] = std::ldexp(d[i], -scale);
      e[i] = std::ldexp(e[i], -scale);
      e2[i] = std::ldexp(e2[i], -2 * scale);
    }
}

void Tql(int n, double* d, double* e, double* z) {
  if (n < 1) return;
  ScaledQl(n, d, e, z, ExplicitQl);
}

void Tqls(int n, double* d, double* e) {
  if (n < 1) return;
  ScaledQl(n, d, e, nullptr, ExplicitQl);
}

void ImTql(int n, double* d, double* e, double* z) {
  if (n < 1) return;
  ScaledQl(n, d, e, z, ImplicitQl);
}

void ImTqls(int n, double* d, double* e) {
  if (n < 1) return;
  ScaledQl(n, d, e, nullptr, ImplicitQl);
}

}  // extern "C"
