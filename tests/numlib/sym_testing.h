// Test matrices and norms shared by the tests of the symmetric solvers and the
// symmetric eigenproblem. Matrices are full n x n row-major arrays; the
// routines under test read only their upper triangles.
#ifndef KVORN_TESTS_NUMLIB_SYM_TESTING_H
#define KVORN_TESTS_NUMLIB_SYM_TESTING_H

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace symtest {

// The relative precision 2^-52 and the bound on every scaled residual.
constexpr double kEps = 0x1p-52;
constexpr double kThreshold = 30.0;

using Matrix = std::vector<double>;  // row-major, dimensions kept alongside

struct Case {
  std::string name;
  int n;
  Matrix a;  // symmetric, n x n
};

// 1-norm (largest column sum of magnitudes) of an m x n matrix.
inline double Norm1(int m, int n, const double* a) {
  double best = 0.0;
  for (int j = 0; j < n; ++j) {
    double s = 0.0;
    for (int i = 0; i < m; ++i) s += std::fabs(a[(std::size_t)i * n + j]);
    best = std::max(best, s);
  }
  return best;
}

// C = A*B for A m x p and B p x n, in long double so the reference is more
// accurate than the routines under test.
inline Matrix Mul(int m, int p, int n, const double* a, const double* b) {
  Matrix c((std::size_t)m * n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      long double s = 0.0L;
      for (int k = 0; k < p; ++k) s += (long double)a[(std::size_t)i * p + k] * b[(std::size_t)k * n + j];
      c[(std::size_t)i * n + j] = (double)s;
    }
  return c;
}

inline Matrix Transpose(int m, int n, const Matrix& a) {
  Matrix t((std::size_t)m * n);
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) t[(std::size_t)j * m + i] = a[(std::size_t)i * n + j];
  return t;
}

inline Matrix Identity(int n) {
  Matrix a((std::size_t)n * n, 0.0);
  for (int i = 0; i < n; ++i) a[(std::size_t)i * n + i] = 1.0;
  return a;
}

// ||Q^T*Q - I||_1 / (n*eps) for the n x n Q.
inline double OrthogonalityResidual(int n, const Matrix& q) {
  Matrix qt = Transpose(n, n, q);
  Matrix g = Mul(n, n, n, qt.data(), q.data());
  for (int i = 0; i < n; ++i) g[(std::size_t)i * n + i] -= 1.0;
  return Norm1(n, n, g.data()) / (n * kEps);
}

// A random orthogonal n x n matrix: modified Gram-Schmidt, applied twice, on
// the columns of a matrix of normal deviates.
inline Matrix RandomOrthogonal(int n, std::mt19937_64& rng) {
  std::normal_distribution<double> normal(0.0, 1.0);
  Matrix q((std::size_t)n * n);
  for (double& x : q) x = normal(rng);
  for (int pass = 0; pass < 2; ++pass)
    for (int j = 0; j < n; ++j) {
      for (int k = 0; k < j; ++k) {
        double dot = 0.0;
        for (int i = 0; i < n; ++i) dot += q[(std::size_t)i * n + k] * q[(std::size_t)i * n + j];
        for (int i = 0; i < n; ++i) q[(std::size_t)i * n + j] -= dot * q[(std::size_t)i * n + k];
      }
      double norm = 0.0;
      for (int i = 0; i < n; ++i) norm += q[(std::size_t)i * n + j] * q[(std::size_t)i * n + j];
      norm = std::sqrt(norm);
      for (int i = 0; i < n; ++i) q[(std::size_t)i * n + j] /= norm;
    }
  return q;
}

// Q*diag(lambda)*Q^T with a random orthogonal Q, made exactly symmetric.
inline Matrix WithSpectrum(const std::vector<double>& lambda, std::mt19937_64& rng) {
  const int n = (int)lambda.size();
  Matrix q = RandomOrthogonal(n, rng);
  Matrix ql = q;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) ql[(std::size_t)i * n + j] *= lambda[j];
  Matrix qt = Transpose(n, n, q);
  Matrix a = Mul(n, n, n, ql.data(), qt.data());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) a[(std::size_t)i * n + j] = a[(std::size_t)j * n + i];
  return a;
}

// Eigenvalues spaced geometrically from 1 down to 1/cond.
inline std::vector<double> GeometricSpectrum(int n, double cond) {
  std::vector<double> lambda(n);
  for (int i = 0; i < n; ++i) lambda[i] = n == 1 ? 1.0 : std::pow(cond, -(double)i / (n - 1));
  return lambda;
}

// A symmetric matrix of uniform deviates in [-1, 1].
inline Matrix RandomSymmetric(int n, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Matrix a((std::size_t)n * n);
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) a[(std::size_t)i * n + j] = a[(std::size_t)j * n + i] = uniform(rng);
  return a;
}

// D*A*D with D = diag(10^(-span*i/(n-1))): rows and columns graded.
inline Matrix Graded(int n, const Matrix& a, double span) {
  Matrix g = a;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      g[(std::size_t)i * n + j] *= std::pow(10.0, -span * (i + j) / std::max(1, n - 1));
  return g;
}

inline Matrix Scaled(const Matrix& a, double factor) {
  Matrix s = a;
  for (double& x : s) x *= factor;
  return s;
}

// Replaces the strict lower triangle by values the routines must not read.
inline void SpoilLowerTriangle(int n, double* a, int rowLength) {
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < i; ++j) a[(std::size_t)i * rowLength + j] = (j % 2 == 0) ? NAN : -1.0e300;
}

inline bool AllFinite(const double* x, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i)
    if (!std::isfinite(x[i])) return false;
  return true;
}

// Bitwise equality, NaN included.
inline bool SameBits(const double* x, const double* y, std::size_t count) {
  return std::equal(x, x + count, y, [](double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  });
}

}  // namespace symtest

#endif  // KVORN_TESTS_NUMLIB_SYM_TESTING_H
