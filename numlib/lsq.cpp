// Linear least squares A*X ~ B by a singular value decomposition of A in
// which the left-hand transformations are applied to B instead of being
// accumulated (MinFit), and the minimum-norm solution built on it (LSQ).
// A may have fewer rows than columns.
#include "matvek.h"
#include "matvek_work.h"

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
  matvek_work::MinFitWith(m, n, p, ab, q, e.get());
}

void LSQ(int m, int n, int p, const double* A, const double* B, double* X, double tolerance) {
  if (n < 1 || p < 0) return;
  WorkArray q(n);
  WorkArray work(matvek_work::LsqWorkCount(m, n, p));
  WorkArray e(n);
  if (q.get() == nullptr || e.get() == nullptr || work.get() == nullptr) {
    for (std::ptrdiff_t i = 0; i < static_cast<std::ptrdiff_t>(n) * p; ++i) X[i] = kNaN;
    return;
  }
  matvek_work::LSQWith(m, n, p, A, B, X, tolerance, q.get(), work.get(), e.get());
}

}  // extern "C"
