// The triangular factor of a tall matrix built one block of rows at a time:
// Householder reflections of the stacked [R; A], as in a tall-skinny QR.
// Least squares whose rows are made block by block (the Gauss-Newton step of
// the fit, one channel a block) then never hold the whole matrix, and each
// block's reflections run in cache.
//
// Internal to Matvek's users in this project: header-only, nothing exported.
#ifndef NUMLIB_ROW_QR_H
#define NUMLIB_ROW_QR_H

#include <cmath>
#include <cstddef>

namespace matvek_work {

namespace row_qr_detail {

// sqrt(alpha^2 + sum_i x_i^2) over the column `col` of `rows` rows of A (row
// length n), its sum of squares `ss` taken plainly; recomputed with a power
// of two scale when that sum under- or overflowed. NaN when an entry is NaN
// or infinite.
inline double ColumnNorm(int rows, int n, int col, const double* A, double alpha, double ss) {
  const double plain = alpha * alpha + ss;
  if (plain > 0x1p-900 && plain < 0x1p900) return std::sqrt(plain);
  double big = std::fabs(alpha);
  for (int i = 0; i < rows; ++i) {
    const double v = std::fabs(A[static_cast<std::ptrdiff_t>(i) * n + col]);
    if (!(v <= big)) big = v;  // NaN is kept
  }
  if (big == 0.0) return 0.0;
  if (!std::isfinite(big)) return std::nan("");
  const int e = std::ilogb(big);
  double sum = std::ldexp(alpha, -e) * std::ldexp(alpha, -e);
  for (int i = 0; i < rows; ++i) {
    const double v = std::ldexp(A[static_cast<std::ptrdiff_t>(i) * n + col], -e);
    sum += v * v;
  }
  return std::ldexp(std::sqrt(sum), e);
}

}  // namespace row_qr_detail

// Folds `rows` rows of A (rows x n, row-major; overwritten with work values)
// into R (k x n, row-major, k <= n, upper triangular in its first k columns;
// zeros before the first block). Afterwards R is the triangular factor of
// every row folded so far: R^T R grew by A^T A (to rounding) in its first k
// columns, and the columns k..n-1 (right-hand sides) of R hold Q^T b, so
// that min |A_all x - b_all| = min |R[:, :k] x - R[:, k:]| over x.
// Reads and writes nothing else; NaN or infinite entries give NaN in R.
inline void FoldRows(int rows, int n, int k, double* R, double* A) {
  auto a = [A, n](int i, int c) -> double& { return A[static_cast<std::ptrdiff_t>(i) * n + c]; };
  for (int j = 0; j < k; ++j) {
    double ss = 0.0;
    for (int i = 0; i < rows; ++i) ss += a(i, j) * a(i, j);
    const double alpha = R[static_cast<std::ptrdiff_t>(j) * n + j];
    if (ss == 0.0) {
      bool zero = true;  // an underflowed sum of nonzero entries still reflects
      for (int i = 0; i < rows && zero; ++i) zero = a(i, j) == 0.0;
      if (zero) continue;
    }
    const double norm = row_qr_detail::ColumnNorm(rows, n, j, A, alpha, ss);
    const double beta = alpha >= 0.0 ? -norm : norm;
    const double tau = (beta - alpha) / beta;
    const double toV = 1.0 / (alpha - beta);
    // The reflection's vector (1, v): v over the block's column j.
    for (int i = 0; i < rows; ++i) a(i, j) *= toV;
    R[static_cast<std::ptrdiff_t>(j) * n + j] = beta;
    for (int c = j + 1; c < n; ++c) {
      double w = R[static_cast<std::ptrdiff_t>(j) * n + c];
      for (int i = 0; i < rows; ++i) w += a(i, j) * a(i, c);
      w *= tau;
      R[static_cast<std::ptrdiff_t>(j) * n + c] -= w;
      for (int i = 0; i < rows; ++i) a(i, c) -= w * a(i, j);
    }
  }
}

}  // namespace matvek_work

#endif  // NUMLIB_ROW_QR_H
