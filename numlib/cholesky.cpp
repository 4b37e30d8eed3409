// Cholesky L*L^T and square-root-free L*D*L^T factorisations of a symmetric
// matrix, their solves, and the inverse in one shifted array.
//
// None pivots. The factorisations read the upper triangle with the diagonal
// only and keep the factor strictly below it, so the input matrix survives.
// Every inner sum starts from the stored element and subtracts its products
// one by one: sums over a lower index range run from the highest index down
// (k = i-1, ..., 0), the sums of the back substitutions run upwards
// (k = i+1, ..., n-1). A pivot that is not positive (or not a number) is
// reported through vkerr(2, name) and the computation goes on with it.
// CholDet and CholSol run the factorisation and solves of matvek_cholesky.h,
// which the fitting engine's equilibrium solver shares.
#include "matvek.h"
#include "matvek_cholesky.h"

#include <cmath>
#include <cstddef>

namespace {

using Index = std::ptrdiff_t;

// Element (r, c) of a row-major array with `cols` columns.
inline double& At(double* a, Index cols, Index r, Index c) { return a[r * cols + c]; }
inline double At(const double* a, Index cols, Index r, Index c) { return a[r * cols + c]; }

constexpr auto kCholDetForm = matvek_work::CholeskyForm::kDownReciprocal;

}  // namespace

extern "C" {

void CholDet(int n, double* A, double* d) {
  matvek_work::CholeskyFactor<kCholDetForm>(n, A, d, [] { vkerr(2, "CholDet"); });
}

void CholSol(int n, int r, const double* A, const double* B, const double* d, double* X) {
  matvek_work::CholeskySolve<kCholDetForm>(n, r, A, B, d, X);
}

void CholInv(int n, double* A) {
  // a(r, c) is element (r, c) of the (n+1) x n array. Everything written is
  // at a position (j+1, i) with j >= i, one row below the lower triangle with
  // its diagonal, so the upper triangle of A in rows 0..n-1 stays intact.
  // Factorise: a(j+1, i) = L(j, i) below the diagonal of L, a(i+1, i) = 1/L(i, i).
  for (Index i = 0; i < n; ++i) {
    double t = 0.0;
    for (Index j = i; j < n; ++j) {
      double s = At(A, n, i, j);
      for (Index k = i - 1; k >= 0; --k) s -= At(A, n, j + 1, k) * At(A, n, i + 1, k);
      if (j == i) {
        if (!(s > 0.0)) vkerr(2, "cholinversion1");
        t = 1.0 / std::sqrt(s);
        At(A, n, i + 1, i) = t;
      } else {
        At(A, n, j + 1, i) = s * t;
      }
    }
  }
  // Invert L in place: a(j+1, i) = inverse(L)(j, i), its diagonal included.
  for (Index i = 0; i < n; ++i) {
    for (Index j = i + 1; j < n; ++j) {
      double z = 0.0;
      for (Index k = j - 1; k >= i; --k) z -= At(A, n, j + 1, k) * At(A, n, k + 1, i);
      At(A, n, j + 1, i) = At(A, n, j + 1, j) * z;
    }
  }
  // inverse(A) = inverse(L)^T * inverse(L), lower triangle. The element being
  // replaced is the first term of its own sum; every other one read still
  // holds inverse(L).
  for (Index i = 0; i < n; ++i) {
    for (Index j = i; j < n; ++j) {
      double s = 0.0;
      for (Index k = j; k < n; ++k) s += At(A, n, k + 1, i) * At(A, n, k + 1, j);
      At(A, n, j + 1, i) = s;
    }
  }
}

void SymDet(int n, double* A, double* d) {
  for (Index i = 0; i < n; ++i) {
    // Row i below the diagonal first receives L(i, j)*D(j, j).
    for (Index j = 0; j < i; ++j) {
      double s = At(A, n, j, i);
      for (Index k = j - 1; k >= 0; --k) s -= At(A, n, j, k) * At(A, n, i, k);
      At(A, n, i, j) = s;
    }
    // Then the pivot, scaling the row to L(i, k) on the way.
    double s = At(A, n, i, i);
    for (Index k = i - 1; k >= 0; --k) {
      const double t = At(A, n, i, k);
      const double u = t * d[k];
      At(A, n, i, k) = u;
      s -= u * t;
    }
    if (!(s > 0.0)) vkerr(2, "SymDet");
    d[i] = 1.0 / s;
  }
}

void SymSol(int n, int r, const double* A, const double* B, const double* d, double* X) {
  for (Index c = 0; c < r; ++c) {
    // L*y = b with the unit diagonal.
    for (Index i = 0; i < n; ++i) {
      double s = At(B, r, i, c);
      for (Index k = i - 1; k >= 0; --k) s -= At(A, n, i, k) * At(X, r, k, c);
      At(X, r, i, c) = s;
    }
    // L^T*x = D^-1*y.
    for (Index i = n - 1; i >= 0; --i) {
      double s = d[i] * At(X, r, i, c);
      for (Index k = i + 1; k < n; ++k) s -= At(A, n, k, i) * At(X, r, k, c);
      At(X, r, i, c) = s;
    }
  }
}

}  // extern "C"
