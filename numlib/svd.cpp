// Singular value decomposition A = U*diag(q)*V^T of an m x n matrix, m >= n,
// by the Golub-Reinsch procedure: Householder reduction to upper bidiagonal
// form, accumulation of the transformations, and implicitly shifted QR sweeps
// with Givens rotations on the bidiagonal form.
//
// SVD and SVDs run the same routine; they differ only in the row length of u
// (m for the full m x m U of SVD, n for the m x n U of SVDs) and in how many
// columns of U are accumulated.
#include "matvek.h"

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

// The cosine and sine of the rotation that takes (f, h) to (z, 0). A zero z
// (f = h = 0, as exactly rank-deficient inputs produce) gives the identity
// rotation instead of 0/0.
inline void RotationOf(double f, double h, double z, double& c, double& s) {
  if (z == 0.0) {
    c = 1.0;
    s = 0.0;
  } else {
    c = f / z;
    s = h / z;
  }
}

// Rotates columns c1 and c2 of the rows x (row length ld) matrix x:
// x[j][c1] = t1*c + t2*s, x[j][c2] = -t1*s + t2*c.
inline void RotateColumns(int rows, std::ptrdiff_t ld, double* x, int c1, int c2, double c, double s) {
  for (int j = 0; j < rows; ++j) {
    double* row = x + j * ld;
    const double t1 = row[c1];
    const double t2 = row[c2];
    row[c1] = t1 * c + t2 * s;
    row[c2] = -t1 * s + t2 * c;
  }
}

// The decomposition shared by SVD and SVDs. ld is the row length of u, cols
// the number of columns of U accumulated (m for SVD, n for SVDs); e is the
// work vector of at least n values. Returns false when a singular value did
// not converge within kMaxSweeps sweeps; q then holds NaN for it and for every
// value not yet converged.
bool Decompose(int m, int n, const double* a, double* u, std::ptrdiff_t ld, int cols, double* v, double* q,
               bool withu, bool withv, double* e) {
  auto U = [u, ld](std::ptrdiff_t r, std::ptrdiff_t c) -> double& { return u[r * ld + c]; };
  auto V = [v, n](std::ptrdiff_t r, std::ptrdiff_t c) -> double& { return v[r * n + c]; };

  for (int r = 0; r < m; ++r)
    for (int c = 0; c < n; ++c) U(r, c) = a[static_cast<std::ptrdiff_t>(r) * n + c];

  // Householder reduction to bidiagonal form: q the diagonal, e the
  // superdiagonal (e[i] couples columns i-1 and i), x the largest |q|+|e|.
  double g = 0.0;
  double x = 0.0;
  for (int i = 0; i < n; ++i) {
    e[i] = g;
    const int l = i + 1;

    double s = 0.0;
    for (int j = i; j < m; ++j) s += Sqr(U(j, i));
    if (s < kTol) {
      g = 0.0;
    } else {
      double f = U(i, i);
      g = f < 0.0 ? std::sqrt(s) : -std::sqrt(s);
      const double h = f * g - s;
      U(i, i) = f - g;
      for (int j = l; j < n; ++j) {
        s = 0.0;
        for (int k = i; k < m; ++k) s += U(k, i) * U(k, j);
        f = s / h;
        for (int k = i; k < m; ++k) U(k, j) = U(k, j) + f * U(k, i);
      }
    }
    q[i] = g;

    s = 0.0;
    for (int j = l; j < n; ++j) s += Sqr(U(i, j));
    if (s < kTol) {
      g = 0.0;
    } else {
      const double f = U(i, i + 1);
      g = f < 0.0 ? std::sqrt(s) : -std::sqrt(s);
      const double h = f * g - s;
      U(i, i + 1) = f - g;
      for (int j = l; j < n; ++j) e[j] = U(i, j) / h;
      for (int j = l; j < m; ++j) {
        s = 0.0;
        for (int k = l; k < n; ++k) s += U(j, k) * U(i, k);
        for (int k = l; k < n; ++k) U(j, k) = U(j, k) + s * e[k];
      }
    }

    const double y = std::fabs(q[i]) + std::fabs(e[i]);
    if (y > x) x = y;
  }

  // Right-hand transformations into V. g is 0 here: the last row step had an
  // empty row.
  if (withv) {
    int l = n;
    for (int i = n - 1; i >= 0; --i) {
      if (g != 0.0) {
        const double h = U(i, i + 1) * g;
        for (int j = l; j < n; ++j) V(j, i) = U(i, j) / h;
        for (int j = l; j < n; ++j) {
          double s = 0.0;
          for (int k = l; k < n; ++k) s += U(i, k) * V(k, j);
          for (int k = l; k < n; ++k) V(k, j) = V(k, j) + s * V(k, i);
        }
      }
      for (int j = l; j < n; ++j) {
        V(i, j) = 0.0;
        V(j, i) = 0.0;
      }
      V(i, i) = 1.0;
      g = e[i];
      l = i;
    }
  }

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
      g = q[i];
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

  // Diagonalisation of the bidiagonal form.
  const double eps = kEps * x;
  for (int k = n - 1; k >= 0; --k) {
    int sweeps = 0;
    for (;;) {
      // Test for splitting: find the top l of the unreduced block ending at k.
      // e[0] is always 0, so l = 0 ends the search without reading q[-1].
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
          if (withu) RotateColumns(m, ld, u, l - 1, i, c, s);
        }
      }

      // Test for convergence.
      double z = q[k];
      if (l == k) {
        if (z < 0.0) {
          q[k] = -z;
          if (withv)
            for (int j = 0; j < n; ++j) V(j, k) = -V(j, k);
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
        if (withv) RotateColumns(n, n, v, i - 1, i, c, s);
        z = std::sqrt(Sqr(f) + Sqr(h));
        q[i - 1] = z;
        RotationOf(f, h, z, c, s);
        f = c * g + s * y;
        xl = -s * g + c * y;
        if (withu) RotateColumns(m, ld, u, i - 1, i, c, s);
      }
      e[l] = 0.0;
      e[k] = f;
      q[k] = xl;
    }
  }
  return true;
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
