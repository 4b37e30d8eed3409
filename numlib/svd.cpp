// Singular value decomposition A = U*diag(q)*V^T of an m x n matrix, m >= n,
// by the Golub-Reinsch procedure: Householder reduction to upper bidiagonal
// form, accumulation of the transformations, and implicitly shifted QR sweeps
// with Givens rotations on the bidiagonal form.
//
// SVD and SVDs run the same routine; they differ only in the row length of u
// (m for the full m x m U of SVD, n for the m x n U of SVDs) and in how many
// columns of U are accumulated.
#include "matvek.h"
#include "matvek_work.h"
#include "work_block.h"

#include <cstddef>
#include <cstdint>

namespace {

using golub_reinsch::kNaN;
using matvek_work::WorkBlock;

// Runs the decomposition with a work vector of work values; without one, the
// outputs are filled with NaN.
void Run(int m, int n, const double* a, double* u, std::ptrdiff_t ld, int cols, double* v, double* q, int withu,
         int withv, std::int64_t work) {
  if (n < 1 || m < n) return;
  WorkBlock<double> e(work);
  if (e.get() == nullptr) {
    const int filled = withu ? cols : n;
    for (int r = 0; r < m; ++r)
      for (int c = 0; c < filled; ++c) u[r * ld + c] = kNaN;
    if (withv)
      for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(n) * n; ++i) v[i] = kNaN;
    for (int i = 0; i < n; ++i) q[i] = kNaN;
    return;
  }
  matvek_work::Decompose(m, n, a, u, ld, cols, v, q, withu != 0, withv != 0, e.get());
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
