// Helpers for the tests of the singular value decomposition and of least
// squares: seeded random matrices with a chosen spectrum, scaled residuals in
// the manner of LAPACK's own tests, a record of the largest residuals seen,
// LAPACK's singular values for comparison, and stand-ins for the library's
// memory blocks that can refuse a request and watch for leaks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "matvek.h"

namespace svdtest {

constexpr double kEps = 2.220446049250313e-16;  // 2^-52
constexpr double kBound = 30.0;                 // every scaled residual stays below this
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A row-major matrix for the tests.
struct Mat {
  int rows = 0;
  int cols = 0;
  std::vector<double> a;
  Mat() = default;
  Mat(int r, int c, double fill = 0.0) : rows(r), cols(c), a(static_cast<std::size_t>(r) * c, fill) {}
  Mat(int r, int c, std::vector<double> values) : rows(r), cols(c), a(std::move(values)) {}
  double& operator()(int r, int c) { return a[static_cast<std::size_t>(r) * cols + c]; }
  double operator()(int r, int c) const { return a[static_cast<std::size_t>(r) * cols + c]; }
  double* data() { return a.data(); }
  const double* data() const { return a.data(); }
};

// Uniform numbers in [-1, 1) from a fixed-seed 64-bit Mersenne twister, made
// by hand so that the sequence does not depend on the standard library.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  double Uniform() { return static_cast<double>(gen_() >> 11) * 0x1p-52 - 1.0; }

 private:
  std::mt19937_64 gen_;
};

inline Mat Identity(int k) {
  Mat i(k, k);
  for (int r = 0; r < k; ++r) i(r, r) = 1.0;
  return i;
}

inline Mat Multiply(const Mat& x, const Mat& y) {
  Mat z(x.rows, y.cols);
  for (int i = 0; i < x.rows; ++i)
    for (int j = 0; j < y.cols; ++j) {
      double s = 0.0;
      for (int k = 0; k < x.cols; ++k) s += x(i, k) * y(k, j);
      z(i, j) = s;
    }
  return z;
}

inline Mat Transpose(const Mat& x) {
  Mat t(x.cols, x.rows);
  for (int i = 0; i < x.rows; ++i)
    for (int j = 0; j < x.cols; ++j) t(j, i) = x(i, j);
  return t;
}

inline Mat Subtract(const Mat& x, const Mat& y) {
  Mat z(x.rows, x.cols);
  for (std::size_t i = 0; i < x.a.size(); ++i) z.a[i] = x.a[i] - y.a[i];
  return z;
}

// The largest column sum of absolute values (LAPACK's one-norm).
inline double Norm1(const Mat& x) {
  double best = 0.0;
  for (int j = 0; j < x.cols; ++j) {
    double s = 0.0;
    for (int i = 0; i < x.rows; ++i) s += std::fabs(x(i, j));
    if (!(s <= best)) best = s;  // NaN wins
  }
  return best;
}

// The leading cols columns of a matrix stored with row length ld.
inline Mat Columns(int rows, int ld, int cols, const double* x) {
  Mat c(rows, cols);
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) c(i, j) = x[static_cast<std::size_t>(i) * ld + j];
  return c;
}

// A random k x k orthogonal matrix: a product of k Householder reflections
// with random vectors.
inline Mat RandomOrthogonal(int k, Rng& rng) {
  Mat q = Identity(k);
  std::vector<double> w(k);
  for (int step = 0; step < k; ++step) {
    double norm2 = 0.0;
    for (double& x : w) {
      x = rng.Uniform();
      norm2 += x * x;
    }
    if (norm2 == 0.0) continue;
    for (int i = 0; i < k; ++i) {  // q = q * (I - 2 w w^T / w^T w)
      double s = 0.0;
      for (int j = 0; j < k; ++j) s += q(i, j) * w[j];
      const double f = 2.0 * s / norm2;
      for (int j = 0; j < k; ++j) q(i, j) -= f * w[j];
    }
  }
  return q;
}

// An m x n matrix with the given singular values (min(m, n) of them) and
// random singular vectors; also returns the right singular vectors.
inline Mat WithSpectrum(int m, int n, const std::vector<double>& sigma, Rng& rng, Mat* right = nullptr) {
  const Mat u = RandomOrthogonal(m, rng);
  const Mat v = RandomOrthogonal(n, rng);
  Mat a(m, n);
  const int r = std::min(m, n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < r; ++k) s += u(i, k) * sigma[k] * v(j, k);
      a(i, j) = s;
    }
  if (right != nullptr) *right = v;
  return a;
}

inline Mat RandomUniform(int m, int n, Rng& rng) {
  Mat a(m, n);
  for (double& x : a.a) x = rng.Uniform();
  return a;
}

// r singular values falling geometrically from 1 to 1/cond; cond = 0 gives
// 1, 2, 3, ... for the first half (rounded up) and exact zeros after it.
inline std::vector<double> Spectrum(int r, double cond) {
  std::vector<double> s(r);
  for (int k = 0; k < r; ++k) {
    if (cond == 0.0)
      s[k] = k < (r + 1) / 2 ? 1.0 + k : 0.0;
    else
      s[k] = r == 1 ? 1.0 : std::pow(cond, -static_cast<double>(k) / (r - 1));
  }
  return s;
}

// ||A - U diag(q) V^T|| / (||A|| max(m, n) eps), U m x n (its first n
// columns), V n x n.
inline double ReconstructionResidual(const Mat& a, const Mat& u, const std::vector<double>& q, const Mat& v) {
  Mat usv(a.rows, a.cols);
  for (int i = 0; i < a.rows; ++i)
    for (int j = 0; j < a.cols; ++j) {
      double s = 0.0;
      for (int k = 0; k < static_cast<int>(q.size()); ++k) s += u(i, k) * q[k] * v(j, k);
      usv(i, j) = s;
    }
  const double norm = Norm1(a);
  const double diff = Norm1(Subtract(a, usv));
  if (norm == 0.0) return diff == 0.0 ? 0.0 : kInf;
  return diff / (norm * std::max(a.rows, a.cols) * kEps);
}

// ||X^T X - I|| / (rows eps) for a matrix whose columns should be orthonormal.
inline double OrthogonalityResidual(const Mat& x) {
  Mat d = Multiply(Transpose(x), x);
  for (int i = 0; i < x.cols; ++i) d(i, i) -= 1.0;
  return Norm1(d) / (std::max(x.rows, 1) * kEps);
}

// The largest scaled residual of each kind, printed when the tests end.
class Worst {
 public:
  static Worst& Get() {
    static Worst w;
    return w;
  }
  void Note(const std::string& kind, double value, const std::string& where) {
    auto it = worst_.find(kind);
    if (it == worst_.end() || !(value <= it->second.first)) worst_[kind] = {value, where};
  }
  void Print() const {
    for (const auto& [kind, entry] : worst_)
      std::printf("[ largest  ] %-28s %10.3f  (%s)\n", kind.c_str(), entry.first, entry.second.c_str());
  }

 private:
  std::map<std::string, std::pair<double, std::string>> worst_;
};

class PrintWorst : public ::testing::Environment {
 public:
  void TearDown() override { Worst::Get().Print(); }
};

// Checks a scaled residual against the bound and records it.
inline void ExpectScaled(const std::string& kind, double value, const std::string& where) {
  Worst::Get().Note(kind, value, where);
  EXPECT_LT(value, kBound) << kind << " for " << where;
}

// Singular values in descending order, for comparison with LAPACK's.
inline std::vector<double> SortedDescending(std::vector<double> q) {
  std::sort(q.begin(), q.end(), [](double x, double y) { return x > y; });
  return q;
}

// max |s1 - s2| / (min(m, n) eps s1[0]), both descending (LAPACK's measure).
inline double SingularValueDifference(const std::vector<double>& s1, const std::vector<double>& s2, int m, int n) {
  double d = 0.0;
  for (std::size_t i = 0; i < s1.size(); ++i) d = std::max(d, std::fabs(s1[i] - s2[i]));
  if (s1.empty() || s1[0] == 0.0) return d == 0.0 ? 0.0 : kInf;
  return d / (std::max(std::min(m, n), 1) * kEps * s1[0]);
}

// Stands in for the library's memory blocks in these tests: counts the calls
// of AllocMemory, keeps the sizes requested since Arm, fails the armed call,
// and tracks the blocks still live.
struct AllocFailure {
  static int& FailAt() {
    static int at = 0;
    return at;
  }
  static int& Calls() {
    static int calls = 0;
    return calls;
  }
  static std::vector<int>& Sizes() {
    static std::vector<int> sizes;
    return sizes;
  }
  static std::set<void*>& Live() {
    static std::set<void*> live;
    return live;
  }
  static void Arm(int which) {
    Calls() = 0;
    Sizes().clear();
    FailAt() = which;
  }
  static void Disarm() { FailAt() = 0; }
};

}  // namespace svdtest

// Interposes the library's AllocMemory and KillMemory (its own calls go
// through the dynamic symbols). Blocks come from calloc, so that the
// sanitizers see every byte past the end of a work array, and go back through
// free. Defined here, so include this header in one source file of a test
// executable only.
extern "C" void* AllocMemory(int size) {
  using svdtest::AllocFailure;
  const int call = ++AllocFailure::Calls();
  AllocFailure::Sizes().push_back(size);
  if (size <= 0 || (AllocFailure::FailAt() != 0 && call == AllocFailure::FailAt())) return nullptr;
  void* p = std::calloc(static_cast<std::size_t>(size), 1);
  if (p != nullptr) AllocFailure::Live().insert(p);
  return p;
}

extern "C" int KillMemory(void* block) {
  if (block == nullptr || svdtest::AllocFailure::Live().erase(block) == 0) return 0;
  std::free(block);
  return 1;
}

#ifdef KVORN_HAVE_LAPACK
extern "C" void dgesvd_(const char* jobu, const char* jobvt, const int* m, const int* n, double* a, const int* lda,
                        double* s, double* u, const int* ldu, double* vt, const int* ldvt, double* work,
                        const int* lwork, int* info, std::size_t jobu_len, std::size_t jobvt_len);

namespace svdtest {

// LAPACK's singular values of the row-major a, descending.
inline std::vector<double> LapackSingularValues(const Mat& a) {
  const int m = a.rows;
  const int n = a.cols;
  std::vector<double> cm(static_cast<std::size_t>(m) * n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) cm[static_cast<std::size_t>(j) * m + i] = a(i, j);
  std::vector<double> s(std::min(m, n));
  double dummy = 0.0;
  double query = 0.0;
  int lwork = -1;
  int info = 0;
  const int one = 1;
  const int lda = std::max(m, 1);
  dgesvd_("N", "N", &m, &n, cm.data(), &lda, s.data(), &dummy, &one, &dummy, &one, &query, &lwork, &info, 1, 1);
  lwork = static_cast<int>(query);
  std::vector<double> work(std::max(lwork, 1));
  dgesvd_("N", "N", &m, &n, cm.data(), &lda, s.data(), &dummy, &one, &dummy, &one, work.data(), &lwork, &info, 1,
          1);
  EXPECT_EQ(info, 0);
  return s;
}

}  // namespace svdtest
#endif
