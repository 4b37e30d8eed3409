// Least squares under inequality constraints, each solver built on the one
// before: NNLS (x >= 0, an active-set method of the Lawson-Hanson kind whose
// subproblems LSQ solves), LDP (least distance, through its dual non-negative
// problem) and IELS (least squares under G*x >= h, turned into a least
// distance problem by the singular value decomposition of E).
#include "matvek.h"
#include "matvek_precision.h"
#include "work_block.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSubproblemTol = 10 * matvek_precision::kEpsilon;  // absolute, on singular values
constexpr double kVanishing = 10 * matvek_precision::kEpsilon;      // 1 - h^T*u counted as 0
constexpr double kLargest = 1.7976931348623157e308;

// Work storage; an empty request still gets a (one-element) block, so that
// get() is null only when memory is short.
template <class T>
class Work : public matvek_work::WorkBlock<T> {
 public:
  explicit Work(std::int64_t count) : matvek_work::WorkBlock<T>(count, matvek_work::EmptyRequest::kOneElement) {}
};

void FillNaN(int n, double* x) {
  for (int i = 0; i < n; ++i) x[i] = kNaN;
}

}  // namespace

extern "C" {

// Kept whole: the active-set algorithm of Lawson and Hanson, its numbered steps in order in one loop.
void NNLS(int m, int n, const double* E, const double* f, double* x) {
  if (n < 1) return;
  if (m < 0) m = 0;
  Work<double> residual(m), dual(n), trial(n), packed_solution(n);
  Work<double> packed(static_cast<std::int64_t>(m) * n);
  Work<int> sets(n);
  if (!residual.get() || !dual.get() || !trial.get() || !packed_solution.get() || !packed.get() || !sets.get()) {
    FillNaN(n, x);
    return;
  }
  double* r = residual.get();
  double* w = dual.get();
  double* z = trial.get();
  double* solution = packed_solution.get();
  double* columns = packed.get();
  int* index = sets.get();  // index[k] = k while k is in the zero set Z, -1 while in the passive set P
  auto in_p = [index](int k) { return index[k] < 0; };

  InitV(n, x, 0.0);
  for (int k = 0; k < n; ++k) index[k] = k;
  int passive = 0;

  // Lawson and Hanson's bound; reaching it leaves the current x, which is >= 0.
  const std::int64_t max_passes = 3 * static_cast<std::int64_t>(n);
  for (std::int64_t pass = 0; pass < max_passes; ++pass) {
    // The negative gradient w = E^T*(f - E*x).
    MultMV(m, n, E, x, r);
    for (int i = 0; i < m; ++i) r[i] = f[i] - r[i];
    MultMtV(m, n, E, r, w);

    // Select the variable of Z with the largest positive w and solve with it
    // in P; a variable whose first solve does not come out positive goes back
    // to Z with w = 0 and the selection is made again.
    bool first_solve = false;
    int t = -1;
    for (;;) {
      double largest = 0.0;
      t = -1;
      for (int k = 0; k < n; ++k)
        if (!in_p(k) && w[k] >= largest) {  // ties: the highest index wins
          largest = w[k];
          t = k;
        }
      if (t < 0 || !(largest > 0.0)) return;  // Z empty or w <= 0 on Z: x is the solution

      index[t] = -1;
      ++passive;
      first_solve = true;

      // Subproblems until the trial solution is positive on P; each step back
      // moves at least one variable from P to Z, so n + 1 solves are enough.
      bool accepted = false;
      for (int solve = 0; solve <= n; ++solve) {
        int col = 0;
        for (int k = 0; k < n; ++k)
          if (in_p(k)) {
            for (int i = 0; i < m; ++i)
              columns[static_cast<std::ptrdiff_t>(i) * passive + col] = E[static_cast<std::ptrdiff_t>(i) * n + k];
            ++col;
          }
        if (passive > 0) LSQ(m, passive, 1, columns, f, solution, kSubproblemTol);
        col = 0;
        for (int k = 0; k < n; ++k) z[k] = in_p(k) ? solution[col++] : 0.0;

        if (first_solve && !(z[t] > 0.0)) {
          index[t] = t;
          --passive;
          w[t] = 0.0;
          break;  // select again, w not recomputed
        }
        first_solve = false;

        bool all_positive = true;
        for (int k = 0; k < n; ++k)
          if (in_p(k) && !(z[k] > 0.0)) all_positive = false;
        if (all_positive) {
          CopyV(n, z, x);
          accepted = true;
          break;
        }

        // Step back from x towards z until the first variable of P reaches 0.
        double alpha = kLargest;
        for (int k = 0; k < n; ++k)
          if (in_p(k) && !(z[k] > 0.0)) {
            const double ratio = x[k] / (x[k] - z[k]);
            if (ratio < alpha) alpha = ratio;
          }
        for (int k = 0; k < n; ++k) {
          x[k] = x[k] + alpha * (z[k] - x[k]);
          if (in_p(k) && !(x[k] > 0.0)) {
            index[k] = k;
            --passive;
            x[k] = 0.0;
          }
        }
      }
      if (accepted) break;
      if (!first_solve) return;  // the steps back did not settle: keep x (>= 0)
    }
  }
}

void LDP(int m, int n, const double* G, const double* h, double* x) {
  if (n < 0) n = 0;
  if (m < 0) m = 0;
  const int rows = n + 1;
  Work<double> dual_matrix(static_cast<std::int64_t>(rows) * m), rhs(rows), dual_solution(m);
  if (!dual_matrix.get() || !rhs.get() || !dual_solution.get()) {
    FillNaN(n, x);
    return;
  }
  double* D = dual_matrix.get();
  double* r = rhs.get();  // first the right-hand side f, then the residual D*u - f
  double* u = dual_solution.get();

  // D = [G^T; h^T], f = (0, ..., 0, 1).
  Tran(m, n, G, D);
  for (int j = 0; j < m; ++j) D[static_cast<std::ptrdiff_t>(n) * m + j] = h[j];
  InitV(n, r, 0.0);
  r[n] = 1.0;

  NNLS(rows, m, D, r, u);

  MultMV(rows, m, D, u, r);
  r[n] = r[n] - 1.0;

  // r(n) = h^T*u - 1 = -||r||^2: when it vanishes to rounding the constraints
  // admit no solution.
  if (std::fabs(r[n]) <= kVanishing) {
    vkerr(2, "ldp");
    FillNaN(n, x);
    return;
  }
  for (int i = 0; i < n; ++i) x[i] = -(r[i] / r[n]);
}

void IELS(int m, int mc, int n, const double* E, const double* G, const double* f, const double* h, double* x) {
  if (n < 1) return;
  if (mc < 0) mc = 0;
  const std::int64_t nn = static_cast<std::int64_t>(n) * n;
  Work<double> singular(n), left(static_cast<std::int64_t>(m > 0 ? m : 0) * n), right(nn), scaled_right(nn);
  Work<double> gv(static_cast<std::int64_t>(mc) * n), b_matrix(static_cast<std::int64_t>(mc) * n);
  Work<double> projected(n), rhs(mc > n ? mc : n);
  if (!singular.get() || !left.get() || !right.get() || !scaled_right.get() || !gv.get() || !b_matrix.get() ||
      !projected.get() || !rhs.get()) {
    FillNaN(n, x);
    return;
  }
  double* s = singular.get();
  double* U = left.get();
  double* V = right.get();
  double* W = scaled_right.get();
  double* B = b_matrix.get();
  double* d = projected.get();
  double* e = rhs.get();

  // E = U*diag(s)*V^T; d = U^T*f.
  SVDs(m, n, E, U, V, s, 1, 1);
  MultMtV(m, n, U, f, d);
  for (int i = 0; i < n; ++i) s[i] = 1.0 / s[i];

  // In the variable z = diag(q)*V^T*x - d (q the singular values, s = 1/q
  // now) ||E*x - f|| differs from ||z|| by a constant, and G*x >= h reads
  // B*z >= e with B = G*V*diag(s) and e = h - B*d.
  MultMM(mc, n, n, G, V, gv.get());
  MultMD(mc, n, gv.get(), s, B);
  MultMV(mc, n, B, d, e);
  for (int i = 0; i < mc; ++i) e[i] = h[i] - e[i];

  LDP(mc, n, B, e, x);  // z, in x for now

  // x = V*diag(1/s)*(z + d).
  MultMD(n, n, V, s, W);
  AddV(n, x, d, e);
  MultMV(n, n, W, e, x);
}

}  // extern "C"
