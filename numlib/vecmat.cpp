// Element-wise vector operations, inner products, the four matrix products,
// matrix-vector products, diagonal scaling, transposition, trace, row and
// column exchange, and the scaled Hilbert matrix.
//
// Every sum of products starts at 0.0, adds its terms for k = 0, 1, 2, ... and
// is stored once; no reordering, no compensated summation. MultMtV keeps a
// tile of its sums side by side while k runs (each sum still in that order),
// so that it reads A row by row and no sum waits on the one before.
#include "matvek.h"

#include <climits>
#include <cmath>
#include <cstddef>

extern "C" {

// Each c[i] is written only after a[i] and b[i] are read, so c may be the same array as a or b.
// With n <= 0 nothing is touched.
void AddV(int n, const double* a, const double* b, double* c) {
  for (int i = 0; i < n; ++i) c[i] = a[i] + b[i];
}

void SubV(int n, const double* a, const double* b, double* c) {
  for (int i = 0; i < n; ++i) c[i] = a[i] - b[i];
}

void AddVNum(int n, double* v, double x) {
  for (int i = 0; i < n; ++i) v[i] = x + v[i];
}

void MultVNum(int n, double* v, double x) {
  for (int i = 0; i < n; ++i) v[i] = x * v[i];
}

// Copies upward from index 0, so in an overlap target may start below source but not above it,
// where elements would be overwritten before they are read.
void CopyV(int n, const double* source, double* target) {
  for (int i = 0; i < n; ++i) target[i] = source[i];
}

void InitV(int n, double* v, double x) {
  for (int i = 0; i < n; ++i) v[i] = x;
}

double ScalProd(int n, const double* x, const double* y) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += x[i] * y[i];
  return s;
}

double Sqr(double x) { return x * x; }

// The squares are summed without scaling, so the result holds only while they stay within double
// range: (3, 4) gives sqrt(9 + 16) = 5, but an entry of 1e200 gives infinity.
double NormV(int n, const double* v) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += Sqr(v[i]);
  return std::sqrt(s);
}

// A is m x p, B is p x n and C is m x n, all row-major; the summed dimension p comes last here,
// but second in MultMMt. C must not overlap A or B, whose elements are still read after the first
// sums are stored.
void MultMM(int m, int n, int p, const double* A, const double* B, double* C) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      // The index is widened before multiplying, since a product such as 50000 * 50000 exceeds
      // int.
      for (int k = 0; k < p; ++k) s += A[(std::ptrdiff_t)i * p + k] * B[(std::ptrdiff_t)k * n + j];
      C[(std::ptrdiff_t)i * n + j] = s;
    }
}

// B is n x p, so each sum pairs two contiguous rows.
void MultMMt(int m, int p, int n, const double* A, const double* B, double* C) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < p; ++k) s += A[(std::ptrdiff_t)i * p + k] * B[(std::ptrdiff_t)j * p + k];
      C[(std::ptrdiff_t)i * n + j] = s;
    }
}

// The sum runs over the m rows shared by A (m x p) and B (m x n); C is p x n.
void MultMtM(int m, int p, int n, const double* A, const double* B, double* C) {
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += A[(std::ptrdiff_t)k * p + i] * B[(std::ptrdiff_t)k * n + j];
      C[(std::ptrdiff_t)i * n + j] = s;
    }
}

// B is n x m: column i of A meets row j of B.
void MultMtMt(int m, int p, int n, const double* A, const double* B, double* C) {
  for (int i = 0; i < p; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0.0;
      for (int k = 0; k < m; ++k) s += A[(std::ptrdiff_t)k * p + i] * B[(std::ptrdiff_t)j * m + k];
      C[(std::ptrdiff_t)i * n + j] = s;
    }
}

void MultMV(int m, int n, const double* A, const double* x, double* y) {
  for (int i = 0; i < m; ++i) {
    double s = 0.0;
    for (int k = 0; k < n; ++k) s += A[(std::ptrdiff_t)i * n + k] * x[k];
    y[i] = s;
  }
}

// x has m elements and y has n. They must not overlap, because every tile reads x again after
// earlier tiles have stored into y.
void MultMtV(int m, int n, const double* A, const double* x, double* y) {
  enum { kTile = 8 };
  for (int i0 = 0; i0 < n; i0 += kTile) {
    // The last tile may be narrower: n = 19 gives widths 8, 8 and 3.
    const int width = n - i0 < kTile ? n - i0 : kTile;
    double s[kTile] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (int k = 0; k < m; ++k) {
      const double* Ak = A + (std::ptrdiff_t)k * n + i0;
      const double xk = x[k];
      for (int b = 0; b < width; ++b) s[b] += Ak[b] * xk;
    }
    for (int b = 0; b < width; ++b) y[i0 + b] = s[b];
  }
}

void MultDM(int m, int n, const double* d, const double* B, double* C) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) C[(std::ptrdiff_t)i * n + j] = d[i] * B[(std::ptrdiff_t)i * n + j];
}

void MultMD(int m, int n, const double* B, const double* d, double* C) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) C[(std::ptrdiff_t)i * n + j] = B[(std::ptrdiff_t)i * n + j] * d[j];
}

// B is n x m and needs its own storage: in a 2 x 3 matrix, element (0, 2) moves from index 2 to
// index 4, which still holds an unread element.
void Tran(int m, int n, const double* A, double* B) {
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) B[(std::ptrdiff_t)j * m + i] = A[(std::ptrdiff_t)i * n + j];
}

double Tr(int n, const double* A) {
  double s = 0.0;
  for (int i = 0; i < n; ++i) s += A[(std::ptrdiff_t)i * n + i];
  return s;
}

// Row numbers count from 0 and are not checked; equal ones leave A unchanged.
void ExchRow(int n, int r1, int r2, double* A) {
  double* a = A + (std::ptrdiff_t)r1 * n;
  double* b = A + (std::ptrdiff_t)r2 * n;
  for (int k = 0; k < n; ++k) {
    const double t = a[k];
    a[k] = b[k];
    b[k] = t;
  }
}

void ExchCol(int m, int n, int c1, int c2, double* A) {
  for (int i = 0; i < m; ++i) {
    double* row = A + (std::ptrdiff_t)i * n;
    const double t = row[c1];
    row[c1] = row[c2];
    row[c2] = t;
  }
}

// The caller owns the returned block and releases it with KillMemory.
double* Hillbert(int n, double x) {
  if (n <= 0) return nullptr;
  const long long count = (long long)n * n;
  // AllocMemory takes an int byte count, so with 8-byte doubles n = 16383 is the largest order
  // accepted; 16384 would need exactly 2^31 bytes.
  if (count > INT_MAX / (long long)sizeof(double)) return nullptr;
  double* h = static_cast<double*>(AllocMemory((int)(count * (long long)sizeof(double))));
  if (h == nullptr) return nullptr;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) h[(std::ptrdiff_t)i * n + j] = x / (double)(i + j + 1);
  return h;
}

}  // extern "C"
