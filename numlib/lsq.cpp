// Linear least squares A*X ~ B by a singular value decomposition of A in
// which the left-hand transformations are applied to B instead of being
// accumulated (MinFit), and the minimum-norm solution built on it (LSQ).
// A may have fewer rows than columns.
#include "matvek.h"
#include "matvek_work.h"
#include "work_block.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

using golub_reinsch::kNaN;
using matvek_work::WorkBlock;
}  // namespace

extern "C" {

void MinFit(int m, int n, int p, double* ab, double* q) {
  if (n < 1 || p < 0) return;
  m = std::max(m, 0);
  WorkBlock<double> e(n);
  if (e.get() == nullptr) {
    const std::ptrdiff_t total = static_cast<std::ptrdiff_t>(std::max(m, n)) * (n + p);
    for (std::ptrdiff_t i = 0; i < total; ++i) ab[i] = kNaN;
    for (int i = 0; i < n; ++i) q[i] = kNaN;
    return;
  }
  matvek_work::MinFitWith(m, n, p, ab, q, e.get());
}

void LSQ(int m, int n, int p, const double* A, const double* B, double* X, double tolerance) {
  if (n < 1 || p < 0) return;
  WorkBlock<double> q(n);
  WorkBlock<double> work(matvek_work::LsqWorkCount(m, n, p));
  WorkBlock<double> e(n);
  if (q.get() == nullptr || e.get() == nullptr || work.get() == nullptr) {
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(n) * p; ++i) X[i] = kNaN;
    return;
  }
  matvek_work::LSQWith(m, n, p, A, B, X, tolerance, q.get(), work.get(), e.get());
}

}  // extern "C"
