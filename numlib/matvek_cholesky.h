// The Cholesky factorisation A = L*L^T (no pivoting) and its solves, shared by
// the exported CholDet and CholSol and by the fitting engine's equilibrium
// solver, which factorises a small matrix in every iteration and so calls
// them inline, on storage it takes once per evaluation.
//
// Storage, in both forms: the factorisation reads the upper triangle of the
// n x n row-major A with its diagonal (left unchanged), writes L(j,i), j > i,
// over A(j,i), the strictly lower triangle, and the diagonal of L into d (n
// values). The solves read only that lower triangle and d. Nothing is
// allocated.
//
// The two forms differ only in their rounding, which each caller's results
// are fixed to:
// - kDownReciprocal (CholDet, CholSol): inner sums over a lower index range
//   run from the highest index down; d(i) = 1/L(i,i), multiplied by.
// - kUpDivide (the equilibrium solver): those sums run from the lowest index
//   up; d(i) = L(i,i), divided by.
// In both, every sum starts from the stored element and subtracts its
// products one by one, and the sums of the back substitution run upwards.
//
// A pivot that is not greater than 0 (or not a number) calls on_bad_pivot()
// and the factorisation goes on with it: the square root and the division
// then leave infinities or NaN, which the solves carry into X.
//
// Internal: header-only (nothing here is exported from libmatvek.so).
#ifndef NUMLIB_MATVEK_CHOLESKY_H
#define NUMLIB_MATVEK_CHOLESKY_H

#include <cmath>
#include <cstddef>

namespace matvek_work {

enum class CholeskyForm { kDownReciprocal, kUpDivide };

// Factorises A = L*L^T into the strictly lower triangle of A and d.
template <CholeskyForm form, class OnBadPivot>
inline void CholeskyFactor(int n, double* A, double* d, OnBadPivot on_bad_pivot) {
  using Index = std::ptrdiff_t;
  const Index cols = n;
  for (Index i = 0; i < n; ++i) {
    for (Index j = i; j < n; ++j) {
      double s = A[i * cols + j];
      if constexpr (form == CholeskyForm::kDownReciprocal) {
        for (Index k = i - 1; k >= 0; --k) s -= A[j * cols + k] * A[i * cols + k];
      } else {
        for (Index k = 0; k < i; ++k) s -= A[j * cols + k] * A[i * cols + k];
      }
      if (j == i) {
        if (!(s > 0.0)) on_bad_pivot();
        if constexpr (form == CholeskyForm::kDownReciprocal)
          d[i] = 1.0 / std::sqrt(s);
        else
          d[i] = std::sqrt(s);
      } else if constexpr (form == CholeskyForm::kDownReciprocal) {
        A[j * cols + i] = s * d[i];
      } else {
        A[j * cols + i] = s / d[i];
      }
    }
  }
}

// Solves A*X = B for the r columns of the n x r B with A and d as
// CholeskyFactor of the same form left them. X may be the same array as B.
template <CholeskyForm form>
inline void CholeskySolve(int n, int r, const double* A, const double* B, const double* d, double* X) {
  using Index = std::ptrdiff_t;
  const Index cols = n;
  auto scaled = [d](double s, Index i) {
    if constexpr (form == CholeskyForm::kDownReciprocal)
      return s * d[i];
    else
      return s / d[i];
  };
  for (Index c = 0; c < r; ++c) {
    // L*y = b, y into X.
    for (Index i = 0; i < n; ++i) {
      double s = B[i * r + c];
      if constexpr (form == CholeskyForm::kDownReciprocal) {
        for (Index k = i - 1; k >= 0; --k) s -= A[i * cols + k] * X[k * r + c];
      } else {
        for (Index k = 0; k < i; ++k) s -= A[i * cols + k] * X[k * r + c];
      }
      X[i * r + c] = scaled(s, i);
    }
    // L^T*x = y.
    for (Index i = n - 1; i >= 0; --i) {
      double s = X[i * r + c];
      for (Index k = i + 1; k < n; ++k) s -= A[k * cols + i] * X[k * r + c];
      X[i * r + c] = scaled(s, i);
    }
  }
}

}  // namespace matvek_work

#endif  // NUMLIB_MATVEK_CHOLESKY_H
