// Singular value decomposition A = U*diag(q)*V^T of an m x n matrix, m >= n,
// by the Golub-Reinsch procedure: Householder reduction to upper bidiagonal
// form, accumulation of the transformations, and implicitly shifted QR sweeps
// with Givens rotations on the bidiagonal form.
//
// SVD and SVDs run the same routine; they differ only in the row length of u
// (m for the full m x m U of SVD, n for the m x n U of SVDs) and in how many
// columns of U are accumulated.
#include "golub_reinsch.h"
#include "matvek.h"
#include "safe_scale.h"

#include <climits>
#include <cstddef>
#include <cstdint>

namespace {

using golub_reinsch::kNaN;

// A work vector of count doubles from AllocMemory, given back on scope exit.
// get() is null when the block cannot be had (including a byte count that
// does not fit the allocator's int).
class WorkVector {
 public:
  explicit WorkVector(std::int64_t count) {
    if (count > 0 && count <= static_cast<std::int64_t>(INT_MAX / sizeof(double)))
      p_ = static_cast<double*>(AllocMemory(static_cast<int>(count * sizeof(double))));
  }
  ~WorkVector() {
    if (p_ != nullptr) KillMemory(p_);
  }
  WorkVector(const WorkVector&) = delete;
  WorkVector& operator=(const WorkVector&) = delete;
  double* get() const { return p_; }

 private:
  double* p_ = nullptr;
};

// The decomposition shared by SVD and SVDs. ld is the row length of u, cols
// the number of columns of U accumulated (m for SVD, n for SVDs); e is the
// work vector of at least n values. Returns false when a singular value did
// not converge; q then holds NaN for it and for every value not yet converged.
bool Decompose(int m, int n, const double* a, double* u, std::ptrdiff_t ld, int cols, double* v, double* q,
               bool withu, bool withv, double* e) {
  auto U = [u, ld](std::ptrdiff_t r, std::ptrdiff_t c) -> double& { return u[r * ld + c]; };

  for (int r = 0; r < m; ++r)
    for (int c = 0; c < n; ++c) U(r, c) = a[static_cast<std::ptrdiff_t>(r) * n + c];
  // A matrix near underflow or overflow is decomposed scaled; U and V do not
  // change with the scale, q is scaled back at the end.
  const int scale = safe_scale::Exponent(safe_scale::LargestAbs(m, n, u, ld));
  if (scale != 0) safe_scale::Scale(m, n, u, ld, scale);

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
  const bool converged = golub_reinsch::Diagonalise(n, q, e, norm, withv ? v : nullptr, n, rotate_u);
  if (scale != 0) safe_scale::Scale(1, n, q, n, -scale);
  return converged;
}

// Runs the decomposition with a work vector of work values; without one, the
// outputs are filled with NaN.
void Run(int m, int n, const double* a, double* u, std::ptrdiff_t ld, int cols, double* v, double* q, int withu,
         int withv, std::int64_t work) {
  if (n < 1 || m < n) return;
  WorkVector e(work);
  if (e.get() == nullptr) {
    const int filled = withu ? cols : n;
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < filled; ++c) u[r * ld + c] = kNaN;
    if (withv)
      for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(n) * n; ++i) v[i] = kNaN;
    for (int i = 0; i < n; ++i) q[i] = kNaN;
    return;
  }
  Decompose(m, n, a, u, ld, cols, v, q, withu != 0, withv != 0, e.get());
}

}  // namespace

extern "C" {

void SVD(int m, int n, const double* a, double* u, double* v, double* q, int withu, int withv) {
  Run(m, n, a, u, m, m, v, q, withu, withv, m);
}

void SVDs(int m, int n, const double* a, double* u, double* v, double* q, int withu, int withv) {
  Run(m, n, a, u, n, n, v, q, withu, withv, n);
}

}  // extern "C"
