// Internal entry points of Matvek that take their work space from the caller:
// the singular value decomposition of SVDs and the least squares of LSQ
// without a memory block taken and given back per call. The exported SVDs,
// MinFit and LSQ run the same code on blocks of their own, so results are
// bit-identical either way.
//
// Internal: header-only (nothing here is exported from libmatvek.so); the
// fitting engine includes it to run these in its loops with work arrays it
// takes once per fit.
#ifndef NUMLIB_MATVEK_WORK_H
#define NUMLIB_MATVEK_WORK_H

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "golub_reinsch.h"
#include "matvek.h"

namespace matvek_work {

// The decomposition shared by SVD and SVDs. ld is the row length of u, cols
// the number of columns of U accumulated (m for SVD, n for SVDs); e is the
// work vector of at least n values. Returns false when a singular value did
// not converge; q then holds NaN for it and for every value not yet converged.
inline bool Decompose(int m, int n, const double* a, double* u, std::ptrdiff_t ld, int cols, double* v, double* q,
               bool withu, bool withv, double* e) {
  auto U = [u, ld](std::ptrdiff_t r, std::ptrdiff_t c) -> double& { return u[r * ld + c]; };

  for (int r = 0; r < m; ++r)
    for (int c = 0; c < n; ++c) U(r, c) = a[static_cast<std::ptrdiff_t>(r) * n + c];

  const double norm = golub_reinsch::Bidiagonalise(m, n, n, u, ld, q, e);
  if (withv) golub_reinsch::AccumulateRight(n, u, ld, v, n, e);

  // Left-hand transformations into U, in place. With the full U, rows and
  // columns n..m-1 start as the identity.
  if (withu) {
    if (cols > n) {
      for (int r = n; r < m; ++r) {
        for (int c = n; c < m; ++c) U(r, c) = 0.0;
        U(r, r) = 1.0;
      }
    }
    for (int i = n - 1; i >= 0; --i) {
      const int l = i + 1;
      const double g = q[i];
      for (int j = l; j < cols; ++j) U(i, j) = 0.0;
      if (g != 0.0) {
        const double h = U(i, i) * g;
        for (int j = l; j < cols; ++j) {
          double s = 0.0;
          for (int k = l; k < m; ++k) s += U(k, i) * U(k, j);
          const double f = s / h;
          for (int k = i; k < m; ++k) U(k, j) = U(k, j) + f * U(k, i);
        }
        for (int j = i; j < m; ++j) U(j, i) = U(j, i) / g;
      } else {
        for (int j = i; j < m; ++j) U(j, i) = 0.0;
      }
      U(i, i) = U(i, i) + 1.0;
    }
  }

  // The rotations from the left mix columns of U.
  auto rotate_u = [withu, m, ld, u](int i1, int i2, double c, double s) {
    if (withu) golub_reinsch::RotateColumns(m, ld, u, i1, i2, c, s);
  };
  return golub_reinsch::Diagonalise(n, q, e, norm, withv ? v : nullptr, n, rotate_u);
}

// Rotates rows r1 and r2 of ab over the columns [from, to):
// ab[r1][j] = t1*c + t2*s, ab[r2][j] = -t1*s + t2*c.
inline void RotateRows(double* ab, std::ptrdiff_t ld, int r1, int r2, int from, int to, double c, double s) {
  double* x1 = ab + r1 * ld;
  double* x2 = ab + r2 * ld;
  for (int j = from; j < to; ++j) {
    const double t1 = x1[j];
    const double t2 = x2[j];
    x1[j] = t1 * c + t2 * s;
    x2[j] = -t1 * s + t2 * c;
  }
}

// MinFit proper, with the work vector e of n values. Returns false when a
// singular value did not converge; q then holds NaN for it and for every
// value not yet converged.
inline bool MinFitWith(int m, int n, int p, double* ab, double* q, double* e) {
  const int width = n + p;  // row length N of ab

  // Householder bidiagonalisation; the column steps also transform B. V is
  // then accumulated in place over the leading n x n block.
  const double norm = golub_reinsch::Bidiagonalise(m, n, width, ab, width, q, e);
  golub_reinsch::AccumulateRight(n, ab, width, ab, width, e);

  // With fewer rows than columns, rows m..n-1 of C join the rotations as zeros.
  for (int r = m; r < n; ++r)
    for (int c = n; c < width; ++c) ab[static_cast<std::ptrdiff_t>(r) * width + c] = 0.0;

  // Diagonalisation; the rotations from the left mix rows of C.
  auto rotate_c = [ab, n, width](int i1, int i2, double c, double s) {
    RotateRows(ab, width, i1, i2, n, width, c, s);
  };
  return golub_reinsch::Diagonalise(n, q, e, norm, ab, width, rotate_c);
}

// SVDs(m, n, a, u, v, q, withu, withv) with the work vector e of n values
// from the caller. Same contract as SVDs otherwise.
inline void SVDsWith(int m, int n, const double* a, double* u, double* v, double* q, int withu, int withv,
                     double* e) {
  if (n < 1 || m < n) return;
  Decompose(m, n, a, u, n, n, v, q, withu != 0, withv != 0, e);
}

// Sizes of the work of LSQWith for an m x n system with p right-hand sides.
inline std::int64_t LsqWorkCount(int m, int n, int p) {
  return static_cast<std::int64_t>(std::max(std::max(m, 0), n)) * (static_cast<std::int64_t>(n) + p);
}

// LSQ(m, n, p, A, B, X, tolerance) with its work from the caller: q and e of n
// values each, ab of LsqWorkCount(m, n, p) values. Same contract as LSQ
// otherwise.
inline void LSQWith(int m, int n, int p, const double* A, const double* B, double* X, double tolerance, double* q,
                    double* ab, double* e) {
  if (n < 1 || p < 0) return;
  m = std::max(m, 0);
  const std::int64_t width = static_cast<std::int64_t>(n) + p;
  auto AB = [ab, width](std::ptrdiff_t r, std::ptrdiff_t c) -> double& { return ab[r * width + c]; };

  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) AB(i, j) = A[static_cast<std::ptrdiff_t>(i) * n + j];
    for (int j = n; j < width; ++j) AB(i, j) = B[static_cast<std::ptrdiff_t>(i) * p + (j - n)];
  }

  MinFitWith(m, n, p, ab, q, e);

  // V * diag(q)^+, singular values not above the tolerance dropped.
  const double* sv = q;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      if (tolerance >= sv[j])
        AB(i, j) = 0.0;
      else
        AB(i, j) = AB(i, j) / sv[j];
    }

  // X = V * diag(q)^+ * C.
  for (int i = 0; i < n; ++i)
    for (int c = 0; c < p; ++c) {
      double s = 0.0;
      for (int j = 0; j < n; ++j) s += AB(j, n + c) * AB(i, j);
      X[static_cast<std::ptrdiff_t>(i) * p + c] = s;
    }
}

}  // namespace matvek_work

#endif  // NUMLIB_MATVEK_WORK_H
