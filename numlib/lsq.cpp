// Linear least squares A*X ~ B by a singular value decomposition of A in
// which the left-hand transformations are applied to B instead of being
// accumulated (MinFit), and the minimum-norm solution built on it (LSQ).
// A may have fewer rows than columns.
#include "golub_reinsch.h"
#include "matvek.h"
#include "safe_scale.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace {

using golub_reinsch::kNaN;

// count doubles from AllocMemory, given back on scope exit; get() is null when
// the block cannot be had (including a byte count beyond the allocator's int).
class WorkArray {
 public:
  explicit WorkArray(std::int64_t count) {
    if (count > 0 && count <= static_cast<std::int64_t>(INT_MAX / sizeof(double)))
      p_ = static_cast<double*>(AllocMemory(static_cast<int>(count * sizeof(double))));
  }
  ~WorkArray() {
    if (p_ != nullptr) KillMemory(p_);
  }
  WorkArray(const WorkArray&) = delete;
  WorkArray& operator=(const WorkArray&) = delete;
  double* get() const { return p_; }

 private:
  double* p_ = nullptr;
};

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
bool MinFitWith(int m, int n, int p, double* ab, double* q, double* e) {
  const int width = n + p;  // row length N of ab

  // A and B near underflow or overflow are worked on scaled, each by its own
  // power of two: V does not change with either scale, q is scaled back by
  // A's and C = U^T*B by B's at the end.
  const int scale = safe_scale::Exponent(safe_scale::LargestAbs(m, n, ab, width));
  if (scale != 0) safe_scale::Scale(m, n, ab, width, scale);
  const int scale_b = safe_scale::Exponent(safe_scale::LargestAbs(m, p, ab + n, width));
  if (scale_b != 0) safe_scale::Scale(m, p, ab + n, width, scale_b);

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
  const bool converged = golub_reinsch::Diagonalise(n, q, e, norm, ab, width, rotate_c);
  if (scale != 0) safe_scale::Scale(1, n, q, n, -scale);
  if (scale_b != 0) safe_scale::Scale(std::max(m, n), p, ab + n, width, -scale_b);
  return converged;
}

}  // namespace

extern "C" {

void MinFit(int m, int n, int p, double* ab, double* q) {
  if (n < 1 || p < 0) return;
  m = std::max(m, 0);
  WorkArray e(n);
  if (e.get() == nullptr) {
    const std::ptrdiff_t total = static_cast<std::ptrdiff_t>(std::max(m, n)) * (n + p);
    for (std::ptrdiff_t i = 0; i < total; ++i) ab[i] = kNaN;
    for (int i = 0; i < n; ++i) q[i] = kNaN;
    return;
  }
  MinFitWith(m, n, p, ab, q, e.get());
}

void LSQ(int m, int n, int p, const double* A, const double* B, double* X, double tolerance) {
  if (n < 1 || p < 0) return;
  m = std::max(m, 0);
  const std::int64_t width = static_cast<std::int64_t>(n) + p;
  WorkArray q(n);
  WorkArray work(static_cast<std::int64_t>(std::max(m, n)) * width);
  if (q.get() == nullptr || work.get() == nullptr) {
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(n) * p; ++i) X[i] = kNaN;
    return;
  }
  double* ab = work.get();
  auto AB = [ab, width](std::ptrdiff_t r, std::ptrdiff_t c) -> double& { return ab[r * width + c]; };

  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) AB(i, j) = A[static_cast<std::ptrdiff_t>(i) * n + j];
    for (int j = n; j < width; ++j) AB(i, j) = B[static_cast<std::ptrdiff_t>(i) * p + (j - n)];
  }

  MinFit(m, n, p, ab, q.get());

  // V * diag(q)^+, singular values not above the tolerance dropped.
  const double* sv = q.get();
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

}  // extern "C"
