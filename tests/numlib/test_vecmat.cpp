// Vector and matrix operations: results on non-square, non-symmetric inputs
// (so a transposition cannot pass), the order of summation, aliasing where
// the contracts allow it, and the edge cases of dimensions 0.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "matvek.h"

namespace {

using Vec = std::vector<double>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Row-major r x c with distinct integer entries: element (i, j) = 10*i + j + 1,
// with alternating signs so that no two products coincide by symmetry.
Vec Distinct(int r, int c) {
  Vec a(static_cast<std::size_t>(r * c));
  for (int i = 0; i < r; ++i)
    for (int j = 0; j < c; ++j) a[i * c + j] = (10.0 * i + j + 1) * ((i + j) % 2 ? -1.0 : 1.0);
  return a;
}

// Reference product with element accessors, so each layout is spelled out.
template <class FA, class FB>
Vec Product(int rows, int cols, int inner, FA a, FB b) {
  Vec c(static_cast<std::size_t>(rows * cols));
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) {
      double s = 0.0;
      for (int k = 0; k < inner; ++k) s += a(i, k) * b(k, j);
      c[i * cols + j] = s;
    }
  return c;
}

TEST(VecMat, ElementwiseOperationsAndAliasing) {
  Vec a = {1.5, -2.0, 3.0}, b = {0.5, 4.0, -1.0}, c(3, kNaN);
  AddV(3, a.data(), b.data(), c.data());
  EXPECT_EQ(c, (Vec{2.0, 2.0, 2.0}));
  SubV(3, a.data(), b.data(), c.data());
  EXPECT_EQ(c, (Vec{1.0, -6.0, 4.0}));
  Vec x = a;
  AddV(3, x.data(), b.data(), x.data());  // c may be a
  EXPECT_EQ(x, (Vec{2.0, 2.0, 2.0}));
  x = b;
  SubV(3, a.data(), x.data(), x.data());  // c may be b
  EXPECT_EQ(x, (Vec{1.0, -6.0, 4.0}));
  x = a;
  AddVNum(3, x.data(), 1.0);
  EXPECT_EQ(x, (Vec{2.5, -1.0, 4.0}));
  MultVNum(3, x.data(), -2.0);
  EXPECT_EQ(x, (Vec{-5.0, 2.0, -8.0}));
  InitV(2, x.data(), 0.05);
  EXPECT_EQ(x, (Vec{0.05, 0.05, -8.0}));
  CopyV(2, a.data(), x.data());
  EXPECT_EQ(x, (Vec{1.5, -2.0, -8.0}));
  EXPECT_EQ(Sqr(-3.0), 9.0);
}

TEST(VecMat, DimensionsOfZeroOrLessTouchNothing) {
  for (int n : {0, -1}) {
    Vec v = {7.25, 7.25}, w = {1.0, 2.0};
    AddV(n, w.data(), w.data(), v.data());
    SubV(n, w.data(), w.data(), v.data());
    AddVNum(n, v.data(), 1.0);
    MultVNum(n, v.data(), 2.0);
    CopyV(n, w.data(), v.data());
    InitV(n, v.data(), 0.0);
    EXPECT_EQ(v, (Vec{7.25, 7.25})) << n;
    EXPECT_EQ(ScalProd(n, w.data(), w.data()), 0.0);
    EXPECT_EQ(NormV(n, w.data()), 0.0);
    EXPECT_EQ(Tr(n, w.data()), 0.0);
  }
}

TEST(VecMat, InnerProductsSumInIncreasingIndexOrder) {
  // Forward: (1 + 1e16) - 1e16 = 0; any other order gives 1.
  Vec x = {1.0, 1e16, -1e16}, ones = {1.0, 1.0, 1.0};
  EXPECT_EQ(ScalProd(3, x.data(), ones.data()), 0.0);
  Vec row = {1.0, 1e16, -1e16};  // 1 x 3 times 3 x 1
  double out = kNaN;
  MultMM(1, 1, 3, row.data(), ones.data(), &out);
  EXPECT_EQ(out, 0.0);
  MultMV(1, 3, row.data(), ones.data(), &out);
  EXPECT_EQ(out, 0.0);
  MultMtV(3, 1, row.data(), ones.data(), &out);
  EXPECT_EQ(out, 0.0);
  EXPECT_EQ(Tr(3, Vec{1.0, 0, 0, 0, 1e16, 0, 0, 0, -1e16}.data()), 0.0);
}

TEST(VecMat, NormIsUnscaled) {
  EXPECT_EQ(NormV(2, Vec{3.0, -4.0}.data()), 5.0);
  EXPECT_EQ(NormV(2, Vec{1e200, 1.0}.data()), kInf);  // the sum of squares overflows
  EXPECT_EQ(NormV(2, Vec{1e-200, 1e-200}.data()), 0.0);  // and underflows
  EXPECT_TRUE(std::isnan(NormV(2, Vec{1.0, kNaN}.data())));
}

// The four products on non-square shapes against a reference that spells
// out each layout: C is 2 x 3 with an inner dimension of 4.
TEST(VecMat, FourProductsOnNonSquareShapes) {
  const int m = 2, n = 3, p = 4;
  const Vec A = Distinct(m, p);   // 2 x 4
  const Vec B = Distinct(p, n);   // 4 x 3
  const Vec Bt = Distinct(n, p);  // 3 x 4
  const Vec At = Distinct(p, m);  // 4 x 2
  Vec C(6, kNaN);

  MultMM(m, n, p, A.data(), B.data(), C.data());  // rows of C, columns of C, inner
  EXPECT_EQ(C, Product(m, n, p, [&](int i, int k) { return A[i * p + k]; }, [&](int k, int j) { return B[k * n + j]; }));

  MultMMt(m, p, n, A.data(), Bt.data(), C.data());  // A's rows, A's columns, B's rows
  EXPECT_EQ(C, Product(m, n, p, [&](int i, int k) { return A[i * p + k]; }, [&](int k, int j) { return Bt[j * p + k]; }));

  // Aᵀ·B with A 4 x 2, B 4 x 3 gives 2 x 3.
  MultMtM(p, m, n, At.data(), B.data(), C.data());
  EXPECT_EQ(C, Product(m, n, p, [&](int i, int k) { return At[k * m + i]; }, [&](int k, int j) { return B[k * n + j]; }));

  // Aᵀ·Bᵀ with A 4 x 2, B 3 x 4 gives 2 x 3.
  MultMtMt(p, m, n, At.data(), Bt.data(), C.data());
  EXPECT_EQ(C, Product(m, n, p, [&](int i, int k) { return At[k * m + i]; }, [&](int k, int j) { return Bt[j * p + k]; }));
}

TEST(VecMat, MultMMTakesTheInnerDimensionLast) {
  // MultMM(2, 3, 4): A is 2 x 4, B is 4 x 3; MultMMt(2, 4, 3): A 2 x 4, B 3 x 4.
  const Vec A = {1, 2, 3, 4, 5, 6, 7, 8};
  const Vec B = {1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 0, 1};  // 4 x 3
  Vec C(6, kNaN);
  MultMM(2, 3, 4, A.data(), B.data(), C.data());
  EXPECT_EQ(C, (Vec{10, 2, 9, 26, 6, 25}));
  const Vec Bt = {1, 0, 3, 0, 0, 1, 0, 0, 2, 0, 1, 1};  // the same B, transposed: 3 x 4
  MultMMt(2, 4, 3, A.data(), Bt.data(), C.data());
  EXPECT_EQ(C, (Vec{10, 2, 9, 26, 6, 25}));
}

TEST(VecMat, TransposedProductOfAMatrixWithItself) {
  const Vec A = Distinct(3, 2);
  Vec C(4, kNaN);
  MultMtM(3, 2, 2, A.data(), A.data(), C.data());
  EXPECT_EQ(C, Product(2, 2, 3, [&](int i, int k) { return A[k * 2 + i]; }, [&](int k, int j) { return A[k * 2 + j]; }));
  EXPECT_EQ(C[1], C[2]);
}

TEST(VecMat, InnerDimensionZeroWritesZerosOuterZeroWritesNothing) {
  const Vec A(8, 1.0), B(8, 1.0);
  Vec C(6, kNaN);
  MultMM(2, 3, 0, A.data(), B.data(), C.data());
  EXPECT_EQ(C, Vec(6, 0.0));
  C.assign(6, kNaN);
  MultMMt(2, 0, 3, A.data(), B.data(), C.data());
  EXPECT_EQ(C, Vec(6, 0.0));
  C.assign(6, kNaN);
  MultMtM(0, 2, 3, A.data(), B.data(), C.data());
  EXPECT_EQ(C, Vec(6, 0.0));
  C.assign(6, kNaN);
  MultMtMt(0, 2, 3, A.data(), B.data(), C.data());
  EXPECT_EQ(C, Vec(6, 0.0));
  C.assign(6, kNaN);
  MultMV(3, 0, A.data(), B.data(), C.data());
  EXPECT_EQ(Vec(C.begin(), C.begin() + 3), Vec(3, 0.0));
  EXPECT_TRUE(std::isnan(C[3]));
  C.assign(6, kNaN);
  MultMtV(0, 3, A.data(), B.data(), C.data());
  EXPECT_EQ(Vec(C.begin(), C.begin() + 3), Vec(3, 0.0));
  EXPECT_TRUE(std::isnan(C[3]));

  const Vec untouched(6, 7.25);
  for (int zero : {0, -2}) {
    C = untouched;
    MultMM(zero, 3, 2, A.data(), B.data(), C.data());
    MultMM(2, zero, 2, A.data(), B.data(), C.data());
    MultMMt(zero, 2, 3, A.data(), B.data(), C.data());
    MultMMt(2, 2, zero, A.data(), B.data(), C.data());
    MultMtM(2, zero, 3, A.data(), B.data(), C.data());
    MultMtM(2, 2, zero, A.data(), B.data(), C.data());
    MultMtMt(2, zero, 3, A.data(), B.data(), C.data());
    MultMtMt(2, 3, zero, A.data(), B.data(), C.data());
    MultMV(zero, 2, A.data(), B.data(), C.data());
    MultMtV(2, zero, A.data(), B.data(), C.data());
    MultDM(zero, 3, A.data(), B.data(), C.data());
    MultMD(2, zero, A.data(), B.data(), C.data());
    Tran(zero, 3, A.data(), C.data());
    ExchCol(zero, 3, 0, 1, C.data());
    ExchRow(zero, 0, 1, C.data());
    EXPECT_EQ(C, untouched) << zero;
  }
}

TEST(VecMat, MatrixVectorProductsOnNonSquareShapes) {
  const Vec A = Distinct(2, 3);
  const Vec x3 = {1.0, -2.0, 0.5}, x2 = {3.0, -1.0};
  Vec y(3, kNaN);
  MultMV(2, 3, A.data(), x3.data(), y.data());
  EXPECT_EQ(y[0], A[0] * 1.0 + A[1] * -2.0 + A[2] * 0.5);
  EXPECT_EQ(y[1], A[3] * 1.0 + A[4] * -2.0 + A[5] * 0.5);
  EXPECT_TRUE(std::isnan(y[2]));
  MultMtV(2, 3, A.data(), x2.data(), y.data());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(y[i], A[i] * 3.0 + A[3 + i] * -1.0) << i;
}

// Aᵀx is taken a tile of columns at a time; every column of every width
// around the tile's edges keeps its sum over k in order (values that round,
// so that another order would show in the last bits).
TEST(VecMat, TransposedProductKeepsEachSumInOrderAcrossItsTiles) {
  const int m = 37;
  for (int n : {1, 7, 8, 9, 16, 19}) {
    Vec A(static_cast<std::size_t>(m * n)), x(static_cast<std::size_t>(m));
    for (int k = 0; k < m; ++k) {
      x[k] = 1.0 / (k + 3.0) - 0.3;
      for (int i = 0; i < n; ++i) A[k * n + i] = (i + 1.0) / 7.0 + 1e8 * ((k * 5 + i) % 3 - 1) / (k + 1.0);
    }
    Vec y(static_cast<std::size_t>(n) + 1, kNaN);
    MultMtV(m, n, A.data(), x.data(), y.data());
    const Vec want = Product(n, 1, m, [&](int i, int k) { return A[k * n + i]; }, [&](int k, int) { return x[k]; });
    for (int i = 0; i < n; ++i) EXPECT_EQ(y[i], want[i]) << "n " << n << ", column " << i;
    EXPECT_TRUE(std::isnan(y[n])) << "written past column " << n - 1;
  }
}

TEST(VecMat, DiagonalScalingInPlace) {
  const Vec B = Distinct(2, 3);
  Vec C = B;
  MultDM(2, 3, Vec{2.0, -1.0}.data(), C.data(), C.data());  // rows
  EXPECT_EQ(C, (Vec{2 * B[0], 2 * B[1], 2 * B[2], -B[3], -B[4], -B[5]}));
  C = B;
  MultMD(2, 3, C.data(), Vec{2.0, -1.0, 0.5}.data(), C.data());  // columns
  EXPECT_EQ(C, (Vec{2 * B[0], -B[1], 0.5 * B[2], 2 * B[3], -B[4], 0.5 * B[5]}));
}

TEST(VecMat, TransposeTraceAndExchanges) {
  const Vec A = Distinct(2, 3);
  Vec T(6, kNaN);
  Tran(2, 3, A.data(), T.data());
  EXPECT_EQ(T, (Vec{A[0], A[3], A[1], A[4], A[2], A[5]}));
  EXPECT_EQ(Tr(3, Vec{1, 9, 9, 9, 2, 9, 9, 9, 3}.data()), 6.0);

  Vec M = Distinct(3, 2);
  const Vec orig = M;
  ExchRow(2, 0, 2, M.data());
  EXPECT_EQ(M, (Vec{orig[4], orig[5], orig[2], orig[3], orig[0], orig[1]}));
  M = orig;
  ExchCol(3, 2, 0, 1, M.data());
  EXPECT_EQ(M, (Vec{orig[1], orig[0], orig[3], orig[2], orig[5], orig[4]}));
  M = orig;
  ExchRow(2, 1, 1, M.data());
  ExchCol(3, 2, 1, 1, M.data());
  EXPECT_EQ(M, orig);
  Vec v = {1.0, 2.0, 3.0};
  ExchRow(1, 0, 2, v.data());  // one column: swaps two elements of a vector
  EXPECT_EQ(v, (Vec{3.0, 2.0, 1.0}));
}

TEST(VecMat, Hillbert) {
  double* h = Hillbert(3, 1.0);
  ASSERT_NE(h, nullptr);
  const Vec expected = {1.0, 1.0 / 2, 1.0 / 3, 1.0 / 2, 1.0 / 3, 1.0 / 4, 1.0 / 3, 1.0 / 4, 1.0 / 5};
  EXPECT_EQ(Vec(h, h + 9), expected);
  EXPECT_NE(KillMemory(h), 0);  // the caller releases it with KillMemory
  h = Hillbert(2, 6.0);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(Vec(h, h + 4), (Vec{6.0, 3.0, 3.0, 2.0}));
  EXPECT_NE(KillMemory(h), 0);
  EXPECT_EQ(Hillbert(0, 1.0), nullptr);
  EXPECT_EQ(Hillbert(-3, 1.0), nullptr);
  EXPECT_EQ(Hillbert(46341, 1.0), nullptr);  // n*n*8 bytes do not fit AllocMemory's int
}

}  // namespace
