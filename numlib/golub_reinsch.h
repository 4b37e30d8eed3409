// The Golub-Reinsch singular value decomposition, in the pieces that SVD and
// SVDs (svd.cpp) share with MinFit (lsq.cpp): Householder reduction to upper
// bidiagonal form, accumulation of the right-hand transformations into V, and
// the implicitly shifted QR sweeps on the bidiagonal form.
//
// The callers differ only in what happens to the left-hand side: SVD and SVDs
// accumulate the left-hand transformations into U and rotate columns of U,
// MinFit applies them to the right-hand sides C and rotates rows of C. So the
// reduction takes the number of columns its column steps transform, and the
// diagonalisation takes the left-hand rotation as a functor; V is handled the
// same way by both.
//
// Internal to Matvek: included only by the library's own sources, and nothing
// in it is exported (hidden visibility and the version script).
#ifndef NUMLIB_GOLUB_REINSCH_H
#define NUMLIB_GOLUB_REINSCH_H

#include "matvek.h"
#include "matvek_precision.h"

#include <cmath>
#include <cstddef>
#include <limits>

namespace golub_reinsch {

inline constexpr double kTol = 1.0020841800044864e-292;  // 2^-970: Householder steps below it are skipped
using matvek_precision::kEpsilon;
inline constexpr int kMaxSweeps = 75;                    // QR sweeps allowed per singular value
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The cosine and sine of the rotation that takes (f, h) to (z, 0). A zero z
// (f = h = 0, as exactly rank-deficient inputs produce) gives the identity
// rotation instead of 0/0.
inline void RotationOf(double f, double h, double z, double& c, double& s) {
  if (z == 0.0) {
    c = 1.0;
    s = 0.0;
  } else {
    c = f / z;
    s = h / z;
  }
}

// Rotates columns c1 and c2 of the rows x (row length ld) matrix x:
// x[j][c1] = t1*c + t2*s, x[j][c2] = -t1*s + t2*c.
inline void RotateColumns(int rows, std::ptrdiff_t ld, double* x, int c1, int c2, double c, double s) {
  for (int j = 0; j < rows; ++j) {
    double* row = x + j * ld;
    const double t1 = row[c1];
    const double t2 = row[c2];
    row[c1] = t1 * c + t2 * s;
    row[c2] = -t1 * s + t2 * c;
  }
}

// Householder reduction of the leading m x n block of a (row length lda) to
// upper bidiagonal form: q the diagonal, e the superdiagonal (e[i] couples
// columns i-1 and i; e[0] = 0). The column steps also transform columns
// n..cols-1 (MinFit's right-hand sides; cols = n for SVD). The Householder
// vectors stay in a: the column steps below the diagonal, the row steps to the
// right of the superdiagonal. m may be below n: rows from m on have no row
// step. Returns the largest |q[i]| + |e[i]|.
inline double Bidiagonalise(int m, int n, int cols, double* a, std::ptrdiff_t lda, double* q, double* e) {
  auto A = [a, lda](std::ptrdiff_t r, std::ptrdiff_t c) -> double& { return a[r * lda + c]; };

  double g = 0.0;
  double x = 0.0;
  for (int i = 0; i < n; ++i) {
    e[i] = g;
    const int l = i + 1;

    double s = 0.0;
    for (int j = i; j < m; ++j) s += Sqr(A(j, i));
    if (s < kTol) {
      g = 0.0;
    } else {
      double f = A(i, i);
      g = f < 0.0 ? std::sqrt(s) : -std::sqrt(s);
      const double h = f * g - s;
      A(i, i) = f - g;
      for (int j = l; j < cols; ++j) {
        s = 0.0;
        for (int k = i; k < m; ++k) s += A(k, i) * A(k, j);
        f = s / h;
        for (int k = i; k < m; ++k) A(k, j) = A(k, j) + f * A(k, i);
      }
    }
    q[i] = g;

    s = 0.0;
    if (i < m)
      for (int j = l; j < n; ++j) s += Sqr(A(i, j));
    if (s < kTol) {
      g = 0.0;
    } else {
      const double f = A(i, i + 1);
      g = f < 0.0 ? std::sqrt(s) : -std::sqrt(s);
      const double h = f * g - s;
      A(i, i + 1) = f - g;
      for (int j = l; j < n; ++j) e[j] = A(i, j) / h;
      for (int j = l; j < m; ++j) {
        s = 0.0;
        for (int k = l; k < n; ++k) s += A(j, k) * A(i, k);
        for (int k = l; k < n; ++k) A(j, k) = A(j, k) + s * e[k];
      }
    }

    const double y = std::fabs(q[i]) + std::fabs(e[i]);
    if (y > x) x = y;
  }
  return x;
}

// Accumulates the right-hand transformations that Bidiagonalise left in the
// rows of a (row length lda) into the n x n matrix v (row length ldv), from
// the last row step back to the first. v may overlay a (MinFit builds V in the
// leading n x n block of ab): step i reads only row i right of the diagonal
// and writes V's rows and columns from i on.
inline void AccumulateRight(int n, const double* a, std::ptrdiff_t lda, double* v, std::ptrdiff_t ldv,
                            const double* e) {
  auto A = [a, lda](std::ptrdiff_t r, std::ptrdiff_t c) -> double { return a[r * lda + c]; };
  auto V = [v, ldv](std::ptrdiff_t r, std::ptrdiff_t c) -> double& { return v[r * ldv + c]; };

  // The last row step had an empty row, so there is no transformation at n-1.
  double g = 0.0;
  int l = n;
  for (int i = n - 1; i >= 0; --i) {
    if (g != 0.0) {
      const double h = A(i, i + 1) * g;
      for (int j = l; j < n; ++j) V(j, i) = A(i, j) / h;
      for (int j = l; j < n; ++j) {
        double s = 0.0;
        for (int k = l; k < n; ++k) s += A(i, k) * V(k, j);
        for (int k = l; k < n; ++k) V(k, j) = V(k, j) + s * V(k, i);
      }
    }
    for (int j = l; j < n; ++j) {
      V(i, j) = 0.0;
      V(j, i) = 0.0;
    }
    V(i, i) = 1.0;
    g = e[i];
    l = i;
  }
}

// Diagonalises the bidiagonal form (q, e) of n values by implicitly shifted
// QR sweeps; norm is the largest |q[i]| + |e[i]|, which scales the tests for
// negligible values. On return q holds the singular values, all >= 0; e is
// destroyed. Each rotation from the right is applied to the columns of the
// n x n V (row length ldv; none when v is null), each rotation from the left
// through rotate_left(i1, i2, c, s), which mixes indices i1 and i2 of the
// left-hand side as RotateColumns does columns. A negative singular value has
// its column of V negated. Returns false when a singular value did not
// converge within kMaxSweeps sweeps; q then holds NaN for it and for every
// value not yet converged.
// Kept whole: the implicit-shift QR sweep of Golub and Reinsch (test for splitting, cancellation, convergence, shift, chase) as published.
template <class RotateLeft>
bool Diagonalise(int n, double* q, double* e, double norm, double* v, std::ptrdiff_t ldv, RotateLeft rotate_left) {
  const double eps = kEpsilon * norm;
  for (int k = n - 1; k >= 0; --k) {
    int sweeps = 0;
    for (;;) {
      // Test for splitting: find the top l of the unreduced block ending at k.
      // e[0] is always 0, so l = 0 ends the search without reading q[-1].
      int l = k;
      bool cancel = false;
      for (; l > 0; --l) {
        if (std::fabs(e[l]) <= eps) break;
        if (std::fabs(q[l - 1]) <= eps) {
          cancel = true;
          break;
        }
      }

      // Cancellation of e[l] when q[l-1] is negligible.
      if (cancel) {
        double c = 0.0;
        double s = 1.0;
        for (int i = l; i <= k; ++i) {
          const double f = s * e[i];
          e[i] = c * e[i];
          if (std::fabs(f) <= eps) break;
          const double g = q[i];
          const double h = std::sqrt(Sqr(f) + Sqr(g));
          q[i] = h;
          c = g / h;
          s = -f / h;
          rotate_left(l - 1, i, c, s);
        }
      }

      // Test for convergence.
      double z = q[k];
      if (l == k) {
        if (z < 0.0) {
          q[k] = -z;
          if (v != nullptr)
            for (int j = 0; j < n; ++j) v[j * ldv + k] = -v[j * ldv + k];
        }
        break;
      }

      if (sweeps == kMaxSweeps) {
        for (int i = 0; i <= k; ++i) q[i] = kNaN;
        return false;
      }
      ++sweeps;

      // Shift from the bottom 2 x 2 minor.
      double xl = q[l];
      double y = q[k - 1];
      double g = e[k - 1];
      double h = e[k];
      double f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
      g = std::sqrt(Sqr(f) + 1.0);
      const double w = f < 0.0 ? f - g : f + g;
      f = ((xl - z) * (xl + z) + h * (y / w - h)) / xl;

      // QR sweep.
      double c = 1.0;
      double s = 1.0;
      for (int i = l + 1; i <= k; ++i) {
        g = e[i];
        y = q[i];
        h = s * g;
        g = c * g;
        z = std::sqrt(Sqr(f) + Sqr(h));
        e[i - 1] = z;
        RotationOf(f, h, z, c, s);
        f = xl * c + g * s;
        g = -xl * s + g * c;
        h = y * s;
        y = y * c;
        if (v != nullptr) RotateColumns(n, ldv, v, i - 1, i, c, s);
        z = std::sqrt(Sqr(f) + Sqr(h));
        q[i - 1] = z;
        RotationOf(f, h, z, c, s);
        f = c * g + s * y;
        xl = -s * g + c * y;
        rotate_left(i - 1, i, c, s);
      }
      e[l] = 0.0;
      e[k] = f;
      q[k] = xl;
    }
  }
  return true;
}

}  // namespace golub_reinsch

#endif  // NUMLIB_GOLUB_REINSCH_H
