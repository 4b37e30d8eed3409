// Linear least squares A*X ~ B by a singular value decomposition of A in
// which the left-hand transformations are applied to B instead of being
// accumulated (MinFit), and the minimum-norm solution built on it (LSQ).
// A may have fewer rows than columns.
#include "matvek.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

constexpr double kTol = 1.0020841800044864e-292;  // 2^-970: Householder steps below it are skipped
constexpr double kEps = 2.220446049250313e-16;    // 2^-52: relative precision
constexpr int kMaxSweeps = 75;                    // QR sweeps allowed per singular value
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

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

// The rotation taking (f, h) to (z, 0); z = 0 (f = h = 0) gives the identity.
inline void RotationOf(double f, double h, double z, double& c, double& s) {
  if (z == 0.0) {
    c = 1.0;
    s = 0.0;
  } else {
    c = f / z;
    s = h / z;
  }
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

// Rotates columns c1 and c2 of ab over the rows [0, rows).
inline void RotateColumns(double* ab, std::ptrdiff_t ld, int rows, int c1, int c2, double c, double s) {
  for (int j = 0; j < rows; ++j) {
    double* row = ab + j * ld;
    const double t1 = row[c1];
    const double t2 = row[c2];
    row[c1] = t1 * c + t2 * s;
    row[c2] = -t1 * s + t2 * c;
  }
}

// MinFit proper, with the work vector e of n values. Returns false when a
// singular value did not converge within kMaxSweeps sweeps; q then holds NaN
// for it and for every value not yet converged.
bool MinFitWith(int m, int n, int p, double* ab, double* q, double* e) {
  const int width = n + p;  // row length N of ab
  auto AB = [ab, width](std::ptrdiff_t r, std::ptrdiff_t c) -> double& { return ab[r * width + c]; };

  // Householder bidiagonalisation; the column steps also transform B.
  double g = 0.0;
  double x = 0.0;
  for (int i = 0; i < n; ++i) {
    e[i] = g;
    const int l = i + 1;

    double s = 0.0;
    for (int j = i; j < m; ++j) s += Sqr(AB(j, i));
    if (s < kTol) {
      g = 0.0;
    } else {
      double f = AB(i, i);
      g = f < 0.0 ? std::sqrt(s) : -std::sqrt(s);
      const double h = f * g - s;
      AB(i, i) = f - g;
      for (int j = l; j < width; ++j) {
        s = 0.0;
        for (int k = i; k < m; ++k) s += AB(k, i) * AB(k, j);
        f = s / h;
        for (int k = i; k < m; ++k) AB(k, j) = AB(k, j) + f * AB(k, i);
      }
    }
    q[i] = g;

    s = 0.0;
    if (i < m)
      for (int j = l; j < n; ++j) s += Sqr(AB(i, j));
    if (s < kTol) {
      g = 0.0;
    } else {
      const double f = AB(i, i + 1);
      g = f < 0.0 ? std::sqrt(s) : -std::sqrt(s);
      const double h = f * g - s;
      AB(i, i + 1) = f - g;
      for (int j = l; j < n; ++j) e[j] = AB(i, j) / h;
      for (int j = l; j < m; ++j) {
        s = 0.0;
        for (int k = l; k < n; ++k) s += AB(j, k) * AB(i, k);
        for (int k = l; k < n; ++k) AB(j, k) = AB(j, k) + s * e[k];
      }
    }

    const double y = std::fabs(q[i]) + std::fabs(e[i]);
    if (y > x) x = y;
  }

  // Right-hand transformations accumulated into V in the leading n x n block.
  // g is 0 here: the last row step had an empty row.
  {
    int l = n;
    for (int i = n - 1; i >= 0; --i) {
      if (g != 0.0) {
        const double h = AB(i, i + 1) * g;
        for (int j = l; j < n; ++j) AB(j, i) = AB(i, j) / h;
        for (int j = l; j < n; ++j) {
          double s = 0.0;
          for (int k = l; k < n; ++k) s += AB(i, k) * AB(k, j);
          for (int k = l; k < n; ++k) AB(k, j) = AB(k, j) + s * AB(k, i);
        }
      }
      for (int j = l; j < n; ++j) {
        AB(i, j) = 0.0;
        AB(j, i) = 0.0;
      }
      AB(i, i) = 1.0;
      g = e[i];
      l = i;
    }
  }

  const double eps = kEps * x;
  for (int r = m; r < n; ++r)
    for (int c = n; c < width; ++c) AB(r, c) = 0.0;

  // Diagonalisation; the rotations from the left go into the rows of C.
  for (int k = n - 1; k >= 0; --k) {
    int sweeps = 0;
    for (;;) {
      // Test for splitting; e[0] is always 0, so l = 0 ends the search.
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
          g = q[i];
          const double h = std::sqrt(Sqr(f) + Sqr(g));
          q[i] = h;
          c = g / h;
          s = -f / h;
          RotateRows(ab, width, l - 1, i, n, width, c, s);
        }
      }

      // Test for convergence.
      double z = q[k];
      if (l == k) {
        if (z < 0.0) {
          q[k] = -z;
          for (int j = 0; j < n; ++j) AB(j, k) = -AB(j, k);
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
      g = e[k - 1];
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
        RotateColumns(ab, width, n, i - 1, i, c, s);
        z = std::sqrt(Sqr(f) + Sqr(h));
        q[i - 1] = z;
        RotationOf(f, h, z, c, s);
        f = c * g + s * y;
        xl = -s * g + c * y;
        RotateRows(ab, width, i - 1, i, n, width, c, s);
      }
      e[l] = 0.0;
      e[k] = f;
      q[k] = xl;
    }
  }
  return true;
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
