// Singular value decomposition: SVD (full m x m U) and SVDs (m x n U).
// Exact behaviour on small matrices, then scaled residuals on seeded random
// matrices of several shapes and conditionings, compared with LAPACK.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "matvek.h"
#include "numlib/svd_test_util.h"

using namespace svdtest;

namespace {

constexpr double kSentinel = 1234.5;

::testing::Environment* const kPrintWorst = ::testing::AddGlobalTestEnvironment(new PrintWorst);

enum class Kind { kFull, kThin };

const char* Name(Kind kind) { return kind == Kind::kFull ? "SVD" : "SVDs"; }

// One call with every output prefilled with a sentinel. u has row length m
// for SVD and n for SVDs.
struct Result {
  Mat u;
  Mat v;
  std::vector<double> q;
  Mat LeftVectors() const { return Columns(u.rows, u.cols, static_cast<int>(q.size()), u.data()); }
};

Result Decompose(Kind kind, const Mat& a, int withu = 1, int withv = 1) {
  const int m = a.rows;
  const int n = a.cols;
  Result r;
  r.u = Mat(m, kind == Kind::kFull ? m : n, kSentinel);
  r.v = Mat(n, n, kSentinel);
  r.q.assign(n, kSentinel);
  (kind == Kind::kFull ? SVD : SVDs)(m, n, a.data(), r.u.data(), r.v.data(), r.q.data(), withu, withv);
  return r;
}

bool SameBits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

void ExpectMatrixEq(const Mat& got, const Mat& want, const std::string& what) {
  ASSERT_EQ(got.rows, want.rows);
  ASSERT_EQ(got.cols, want.cols);
  for (int i = 0; i < got.rows; ++i)
    for (int j = 0; j < got.cols; ++j)
      EXPECT_EQ(got(i, j), want(i, j)) << what << " (" << i << ", " << j << ")";
}

Mat Negated(Mat x) {
  for (double& v : x.a) v = -v;
  return x;
}

// All scaled residuals of one decomposition, recorded under the case name.
void CheckDecomposition(Kind kind, const Mat& a, const std::string& name) {
  const std::string where = std::string(Name(kind)) + " " + name + " " + std::to_string(a.rows) + "x" +
                            std::to_string(a.cols);
  const Result r = Decompose(kind, a);
  for (double q : r.q) {
    ASSERT_TRUE(std::isfinite(q)) << where;
    ASSERT_GE(q, 0.0) << where;
  }
  ExpectScaled("reconstruction", ReconstructionResidual(a, r.LeftVectors(), r.q, r.v), where);
  ExpectScaled(kind == Kind::kFull ? "orthogonality U (SVD)" : "orthogonality U (SVDs)",
               OrthogonalityResidual(r.u), where);
  ExpectScaled("orthogonality V", OrthogonalityResidual(r.v), where);
#ifdef KVORN_HAVE_LAPACK
  ExpectScaled("singular values vs dgesvd",
               SingularValueDifference(LapackSingularValues(a), SortedDescending(r.q), a.rows, a.cols), where);
#endif
}

const Kind kKinds[] = {Kind::kFull, Kind::kThin};

TEST(SVDExact, ZeroMatrixGivesZerosAndIdentities) {
  const Mat a(4, 3);
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    const Result r = Decompose(kind, a);
    for (double q : r.q) EXPECT_TRUE(q == 0.0 && !std::signbit(q)) << q;
    ExpectMatrixEq(r.v, Identity(3), "V");
    ExpectMatrixEq(r.u, kind == Kind::kFull ? Identity(4) : Columns(4, 4, 3, Identity(4).data()), "U");
  }
}

TEST(SVDExact, Diag34ComesOutUnsortedWithNegatedVectors) {
  const Mat a(2, 2, {3.0, 0.0, 0.0, 4.0});
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    const Result r = Decompose(kind, a);
    EXPECT_EQ(r.q, (std::vector<double>{3.0, 4.0}));
    ExpectMatrixEq(r.u, Negated(Identity(2)), "U");
    ExpectMatrixEq(r.v, Negated(Identity(2)), "V");
  }
}

TEST(SVDExact, ValuesComeInDiagonalOrderWhateverIsAccumulated) {
  const Mat a(2, 2, {1.0, 2.0, 3.0, 4.0});
  const double small = std::sqrt((30.0 - std::sqrt(884.0)) / 2.0);  // 0.3659...
  const double large = std::sqrt((30.0 + std::sqrt(884.0)) / 2.0);  // 5.4649...
  const std::vector<double> reference = Decompose(Kind::kFull, a).q;
  EXPECT_NEAR(reference[0], small, 1e-14);
  EXPECT_NEAR(reference[1], large, 1e-14);
  for (Kind kind : kKinds)
    for (int withu : {0, 1})
      for (int withv : {0, 1}) {
        const std::vector<double> q = Decompose(kind, a, withu, withv).q;
        for (int k = 0; k < 2; ++k)
          EXPECT_TRUE(SameBits(q[k], reference[k]))
              << Name(kind) << " withu " << withu << " withv " << withv << " q[" << k << "] " << q[k];
      }
}

TEST(SVDExact, WithoutVectorsTheirArraysAreLeftAloneAndValuesStayNonNegative) {
  Rng rng(11);
  const Mat diag(2, 2, {3.0, 0.0, 0.0, 4.0});
  const Mat random = RandomUniform(5, 3, rng);
  for (const Mat* a : {&diag, &random})
    for (Kind kind : kKinds) {
      SCOPED_TRACE(std::string(Name(kind)) + " " + std::to_string(a->rows) + "x" + std::to_string(a->cols));
      const Result both = Decompose(kind, *a);
      const Result values = Decompose(kind, *a, 1, 0);
      for (double v : values.v.a) EXPECT_EQ(v, kSentinel);
      for (std::size_t k = 0; k < both.q.size(); ++k) {
        EXPECT_TRUE(SameBits(values.q[k], both.q[k])) << k;
        EXPECT_GE(values.q[k], 0.0) << k;
      }
      ExpectMatrixEq(values.u, both.u, "U with and without V");
      const Result onlyv = Decompose(kind, *a, 0, 1);
      ExpectMatrixEq(onlyv.v, both.v, "V with and without U");
    }
}

TEST(SVDExact, ZeroSingularValueOfRepeatedColumnsIsNegativeZero) {
  const Mat a(3, 2, {1.0, 1.0, 2.0, 2.0, 3.0, 3.0});
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    const Result r = Decompose(kind, a);
    EXPECT_NEAR(r.q[0], std::sqrt(28.0), 1e-14);
    EXPECT_TRUE(r.q[1] == 0.0 && std::signbit(r.q[1])) << r.q[1];
    ExpectScaled("reconstruction", ReconstructionResidual(a, r.LeftVectors(), r.q, r.v), "rows (1,1),(2,2),(3,3)");
  }
}

TEST(SVDExact, FullUCompletesAnOrthonormalBasis) {
  Rng rng(7);
  const Mat a = RandomUniform(7, 3, rng);
  const Result r = Decompose(Kind::kFull, a);
  ExpectScaled("orthogonality U (SVD)", OrthogonalityResidual(r.u), "full U 7x3");
  // Columns 3..6 of U are orthogonal to the column space of A.
  Mat rest(7, 4);
  for (int i = 0; i < 7; ++i)
    for (int j = 0; j < 4; ++j) rest(i, j) = r.u(i, 3 + j);
  const double residual = Norm1(Multiply(Transpose(a), rest)) / (Norm1(a) * 7 * kEps);
  ExpectScaled("A^T * (U columns n..m-1)", residual, "full U 7x3");
}

TEST(SVDExact, FullAndThinAgreeOnValuesAndVectors) {
  Rng rng(5);
  for (auto [m, n] : {std::pair{6, 4}, {5, 5}, {9, 2}, {3, 1}}) {
    SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n));
    const Mat a = RandomUniform(m, n, rng);
    const Result full = Decompose(Kind::kFull, a);
    const Result thin = Decompose(Kind::kThin, a);
    for (int k = 0; k < n; ++k) EXPECT_TRUE(SameBits(full.q[k], thin.q[k])) << k;
    ExpectMatrixEq(full.v, thin.v, "V");
    ExpectMatrixEq(full.LeftVectors(), thin.u, "first n columns of U");
  }
}

// Exactly rank-deficient inputs drive a sweep to a rotation of (0, 0); that
// rotation is the identity, so the results stay finite and correct.
TEST(SVDExact, ExactlyRankDeficientInputsGiveFiniteCorrectResults) {
  struct Case {
    const char* name;
    Mat a;
    std::vector<double> sorted;
  };
  const Case cases[] = {
      {"ones 3x2", Mat(3, 2, 1.0), {std::sqrt(6.0), 0.0}},
      {"rows (1,2),(2,4)", Mat(2, 2, {1.0, 2.0, 2.0, 4.0}), {5.0, 0.0}},
      {"ones 4x4", Mat(4, 4, 1.0), {4.0, 0.0, 0.0, 0.0}},
      {"outer product 5x3", Mat(5, 3, {1, -2, 3, 2, -4, 6, 3, -6, 9, 4, -8, 12, 5, -10, 15}),
       {std::sqrt(55.0 * 14.0), 0.0, 0.0}},
      {"zero column 4x3", Mat(4, 3, {1, 0, 2, -3, 0, 1, 2, 0, 5, 1, 0, -1}), {}},
  };
  for (const Case& c : cases)
    for (Kind kind : kKinds) {
      SCOPED_TRACE(std::string(Name(kind)) + " " + c.name);
      CheckDecomposition(kind, c.a, c.name);
      const std::vector<double> q = SortedDescending(Decompose(kind, c.a).q);
      for (std::size_t k = 0; k < c.sorted.size(); ++k)
        EXPECT_NEAR(q[k], c.sorted[k], 8 * kEps * c.sorted[0]) << k;
    }
}

TEST(SVDTrouble, ShapesOutsideMAtLeastNAtLeastOneWriteNothing) {
  const double a[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  for (auto [m, n] : {std::pair{2, 3}, {3, 0}, {3, -1}, {0, 0}, {-2, 1}})
    for (Kind kind : kKinds) {
      std::vector<double> u(16, kSentinel), v(16, kSentinel), q(4, kSentinel);
      (kind == Kind::kFull ? SVD : SVDs)(m, n, a, u.data(), v.data(), q.data(), 1, 1);
      for (double x : u) EXPECT_EQ(x, kSentinel) << Name(kind) << " " << m << "x" << n;
      for (double x : v) EXPECT_EQ(x, kSentinel) << Name(kind) << " " << m << "x" << n;
      for (double x : q) EXPECT_EQ(x, kSentinel) << Name(kind) << " " << m << "x" << n;
    }
}

TEST(SVDTrouble, WorkVectorSizeAndUnobtainableWorkVectorFillsOutputsWithNaN) {
  Rng rng(3);
  const Mat a = RandomUniform(5, 3, rng);
  for (Kind kind : kKinds) {
    SCOPED_TRACE(Name(kind));
    AllocFailure::Arm(0);
    Decompose(kind, a);
    AllocFailure::Disarm();
    EXPECT_EQ(AllocFailure::Sizes(), std::vector<int>{(kind == Kind::kFull ? 5 : 3) * 8});

    for (int withv : {1, 0}) {
      AllocFailure::Arm(1);
      const Result r = Decompose(kind, a, 1, withv);
      AllocFailure::Disarm();
      for (double x : r.u.a) EXPECT_TRUE(std::isnan(x));
      for (double x : r.q) EXPECT_TRUE(std::isnan(x));
      for (double x : r.v.a) EXPECT_TRUE(withv ? std::isnan(x) : x == kSentinel);
    }
  }
  EXPECT_TRUE(AllocFailure::Live().empty()) << "work vectors not given back";
}

// Input that is not finite, or so large or small that the unscaled sums of
// squares overflow or vanish, must end within the sweep bound. Values that
// did not converge come out as NaN.
TEST(SVDTrouble, NonFiniteAndExtremeInputEnds) {
  Rng rng(13);
  struct Case {
    const char* name;
    Mat a;
    bool expect_nan;
  };
  const Mat base = RandomUniform(6, 4, rng);
  auto with = [&](int i, int j, double x) {
    Mat b = base;
    b(i, j) = x;
    return b;
  };
  auto scaled = [&](double f) {
    Mat b = base;
    for (double& x : b.a) x *= f;
    return b;
  };
  const Case cases[] = {
      {"all NaN", Mat(6, 4, kNaN), true},
      {"one NaN", with(2, 1, kNaN), true},
      {"one NaN in the last column", with(5, 3, kNaN), true},
      {"one +Inf", with(0, 0, kInf), true},
      {"one -Inf", with(4, 2, -kInf), true},
      {"all Inf", Mat(6, 4, kInf), true},
      {"scaled by 1e300", scaled(1e300), false},
      {"scaled by 1e-160", scaled(1e-160), false},
      {"denormal 1e-310", scaled(1e-310), false},
  };
  for (const Case& c : cases)
    for (Kind kind : kKinds)
      for (int flags = 0; flags < 4; ++flags) {
        SCOPED_TRACE(std::string(Name(kind)) + " " + c.name + " flags " + std::to_string(flags));
        const Result r = Decompose(kind, c.a, flags & 1, flags >> 1);
        bool any_nan = false;
        for (double q : r.q) {
          EXPECT_NE(q, kSentinel);
          any_nan = any_nan || std::isnan(q);
        }
        if (c.expect_nan) {
          EXPECT_TRUE(any_nan);
        }
      }
  EXPECT_TRUE(AllocFailure::Live().empty()) << "work vectors not given back";
}

// Scaled residuals on seeded random matrices: several shapes (tall, square,
// single column), conditionings from 1 to 1e12, exact rank deficiency, and
// graded, Hilbert and widely scaled entries.
TEST(SVDRandom, ScaledResidualsStayBelowTheBound) {
  const std::pair<int, int> shapes[] = {{1, 1}, {4, 1}, {5, 3}, {8, 8}, {13, 6}, {25, 25}, {40, 12}, {17, 16}, {64, 48}, {90, 90}};
  std::uint64_t seed = 100;
  for (auto [m, n] : shapes) {
    for (double cond : {1.0, 1e4, 1e12, 0.0}) {
      Rng rng(++seed);
      const Mat a = WithSpectrum(m, n, Spectrum(n, cond), rng);
      for (Kind kind : kKinds) CheckDecomposition(kind, a, "cond " + std::to_string(cond));
    }
    Rng rng(++seed);
    Mat uniform = RandomUniform(m, n, rng);
    Mat graded = uniform;
    for (int i = 0; i < m; ++i)
      for (int j = 0; j < n; ++j) graded(i, j) *= std::pow(10.0, -static_cast<double>(i + j) / 2);
    Mat large = uniform;
    Mat small = uniform;
    for (double& x : large.a) x *= 1e100;
    for (double& x : small.a) x *= 1e-100;
    const Mat identity = Columns(m, m, n, Identity(m).data());
    for (Kind kind : kKinds) {
      CheckDecomposition(kind, identity, "identity");
      CheckDecomposition(kind, uniform, "uniform");
      CheckDecomposition(kind, graded, "graded");
      CheckDecomposition(kind, large, "uniform * 1e100");
      CheckDecomposition(kind, small, "uniform * 1e-100");
    }
  }
  for (int k : {3, 8, 12}) {
    double* h = Hillbert(k, 1.0);
    ASSERT_NE(h, nullptr);
    const Mat a(k, k, std::vector<double>(h, h + k * k));
    KillMemory(h);
    for (Kind kind : kKinds) CheckDecomposition(kind, a, "Hilbert");
  }
}

}  // namespace

namespace {

// A copy of x with every element multiplied by 2^k.
Mat TimesPowerOfTwo(Mat x, int k) {
  for (double& v : x.a) v = std::ldexp(v, k);
  return x;
}

}  // namespace

// A matrix near underflow or overflow is decomposed as if it were scaled into
// the safe range: its singular values are those of the same matrix at a
// moderate scale, times the power of two, bit for bit, and U and V are the
// same. Without scaling the column sums of squares of a matrix of 1e-150
// fall below the Householder threshold and every singular value came out 0.
TEST(SVDScaling, MatricesNearUnderflowAndOverflowKeepTheirDecomposition) {
  Rng rng(29);
  for (const auto& [m, n] : {std::pair{6, 4}, std::pair{5, 5}, std::pair{7, 1}}) {
    const Mat base = RandomUniform(m, n, rng);
    for (int k : {-480, -498, -520, -700, -1000, -1060, 470, 600, 1000}) {
      // The stored matrix, and the same numbers at a moderate scale (exact:
      // a subnormal element scales back without loss).
      const Mat a = TimesPowerOfTwo(base, k);
      const Mat moderate = TimesPowerOfTwo(a, -k);
      for (Kind kind : kKinds) {
        SCOPED_TRACE(std::string(Name(kind)) + " " + std::to_string(m) + "x" + std::to_string(n) + " times 2^" +
                     std::to_string(k));
        const Result got = Decompose(kind, a);
        const Result want = Decompose(kind, moderate);
        for (int i = 0; i < n; ++i) {
          EXPECT_GT(got.q[static_cast<std::size_t>(i)], 0.0);
          EXPECT_TRUE(SameBits(got.q[static_cast<std::size_t>(i)], std::ldexp(want.q[static_cast<std::size_t>(i)], k)))
              << i << ": " << got.q[static_cast<std::size_t>(i)] << " vs "
              << std::ldexp(want.q[static_cast<std::size_t>(i)], k);
        }
        ExpectMatrixEq(got.u, want.u, "U");
        ExpectMatrixEq(got.v, want.v, "V");
      }
    }
  }
}
