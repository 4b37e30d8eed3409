// Least squares by singular value decomposition: MinFit (q, V and U^T*B in
// one combined array) and LSQ (the minimum-norm solution with an absolute
// tolerance on the singular values). Exact behaviour on small problems, then
// scaled normal-equation residuals on seeded random problems of every shape.
#include <gtest/gtest.h>

#include <algorithm>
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

bool SameBits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// One MinFit call on [A | B]; rows m..n-1 of the working array (present when
// m < n) are filled with NaN to show that they are not read.
struct Fit {
  Mat ab;  // max(m, n) x (n + p)
  std::vector<double> q;
};

Fit RunMinFit(const Mat& a, const Mat& b) {
  const int m = a.rows;
  const int n = a.cols;
  const int p = b.cols;
  Fit f;
  f.ab = Mat(std::max(m, n), n + p, kNaN);
  for (int i = 0; i < m; ++i) {
    for (int j = 0; j < n; ++j) f.ab(i, j) = a(i, j);
    for (int j = 0; j < p; ++j) f.ab(i, n + j) = b(i, j);
  }
  f.q.assign(n, kSentinel);
  MinFit(m, n, p, f.ab.data(), f.q.data());
  return f;
}

Mat RunLSQ(const Mat& a, const Mat& b, double tolerance) {
  Mat x(a.cols, b.cols, kSentinel);
  LSQ(a.rows, a.cols, b.cols, a.data(), b.data(), x.data(), tolerance);
  return x;
}

// ||A^T (A X - B)|| / (||A|| (||A|| ||X|| + ||B||) max(m, n) eps).
double NormalEquationResidual(const Mat& a, const Mat& b, const Mat& x) {
  const Mat r = Subtract(Multiply(a, x), b);
  const double na = Norm1(a);
  const double scale = na * (na * Norm1(x) + Norm1(b)) * std::max(a.rows, a.cols) * kEps;
  const double value = Norm1(Multiply(Transpose(a), r));
  if (scale == 0.0) return value == 0.0 ? 0.0 : kInf;
  return value / scale;
}

// ||A X - B|| / ((||A|| ||X|| + ||B||) max(m, n) eps), for consistent systems.
double EquationResidual(const Mat& a, const Mat& b, const Mat& x) {
  const double scale = (Norm1(a) * Norm1(x) + Norm1(b)) * std::max(a.rows, a.cols) * kEps;
  const double value = Norm1(Subtract(Multiply(a, x), b));
  if (scale == 0.0) return value == 0.0 ? 0.0 : kInf;
  return value / scale;
}

void ExpectAllFinite(const Mat& x, const std::string& what) {
  for (double v : x.a) ASSERT_TRUE(std::isfinite(v)) << what;
}

TEST(MinFitExact, Diag34ComesOutUnsortedAndLSQInvertsIt) {
  const Mat a(2, 2, {3.0, 0.0, 0.0, 4.0});
  const Mat b = Identity(2);
  const Fit f = RunMinFit(a, b);
  EXPECT_EQ(f.q, (std::vector<double>{3.0, 4.0}));
  const Mat x = RunLSQ(a, b, 1e-12);
  EXPECT_DOUBLE_EQ(x(0, 0), 1.0 / 3.0);
  EXPECT_DOUBLE_EQ(x(1, 1), 0.25);
  EXPECT_EQ(x(0, 1), 0.0);
  EXPECT_EQ(x(1, 0), 0.0);
}

// The decomposition of A inside MinFit is that of SVDs, operation for
// operation: the same q and V to the bit, whatever B is, and C = U^T B.
TEST(MinFitExact, MatchesSVDsBitForBitAndCarriesUTransposeB) {
  Rng rng(21);
  for (auto [m, n, p] : {std::tuple{6, 4, 1}, {5, 5, 3}, {9, 2, 0}, {4, 3, 2}, {1, 1, 1}}) {
    SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n) + " p " + std::to_string(p));
    const Mat a = RandomUniform(m, n, rng);
    const Mat b = RandomUniform(m, p, rng);
    const Fit f = RunMinFit(a, b);
    Mat u(m, n), v(n, n);
    std::vector<double> q(n);
    SVDs(m, n, a.data(), u.data(), v.data(), q.data(), 1, 1);
    for (int k = 0; k < n; ++k) EXPECT_TRUE(SameBits(f.q[k], q[k])) << k;
    const Mat fv = Columns(n, n + p, n, f.ab.data());
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) EXPECT_TRUE(SameBits(fv(i, j), v(i, j))) << "V(" << i << ", " << j << ")";
    if (p > 0) {
      const Mat utb = Multiply(Transpose(u), b);
      Mat c(n, p);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < p; ++j) c(i, j) = f.ab(i, n + j);
      const double residual = Norm1(Subtract(c, utb)) / ((Norm1(b) + 1e-300) * m * kEps);
      ExpectScaled("C - U^T B", residual, "MinFit vs SVDs");
      // Rows n..m-1 of C are the part of B outside the column space of A:
      // column by column, their norm is that of the least-squares residual.
      const Mat r = Subtract(Multiply(a, RunLSQ(a, b, 0.0)), b);
      for (int j = 0; j < p; ++j) {
        double rest = 0.0;
        double resid = 0.0;
        for (int i = n; i < m; ++i) rest += f.ab(i, n + j) * f.ab(i, n + j);
        for (int i = 0; i < m; ++i) resid += r(i, j) * r(i, j);
        EXPECT_NEAR(std::sqrt(rest), std::sqrt(resid), 30 * m * kEps * Norm1(b)) << "column " << j;
      }
    }
  }
}

TEST(LSQExact, PZeroWritesNothingIntoX) {
  Rng rng(2);
  const Mat a = RandomUniform(4, 3, rng);
  double x[3] = {kSentinel, kSentinel, kSentinel};
  LSQ(4, 3, 0, a.data(), nullptr, x, 1e-12);
  for (double v : x) EXPECT_EQ(v, kSentinel);
  // MinFit with p = 0 still yields q and V.
  const Fit f = RunMinFit(a, Mat(4, 0));
  for (double q : f.q) EXPECT_TRUE(std::isfinite(q) && q >= 0.0);
  ExpectScaled("orthogonality V", OrthogonalityResidual(Columns(3, 3, 3, f.ab.data())), "MinFit p = 0");
}

TEST(LSQExact, ToleranceEqualToASingularValueDropsIt) {
  const Mat a(2, 2, {3.0, 0.0, 0.0, 4.0});
  const Mat b(2, 1, {1.0, 1.0});
  struct Case {
    double tolerance;
    double x0;
    double x1;
  };
  for (const Case& c : {Case{3.0, 0.0, 0.25}, Case{std::nextafter(3.0, 0.0), 1.0 / 3.0, 0.25}, Case{4.0, 0.0, 0.0},
                        Case{std::nextafter(4.0, 0.0), 0.0, 0.25}}) {
    const Mat x = RunLSQ(a, b, c.tolerance);
    EXPECT_DOUBLE_EQ(x(0, 0), c.x0) << "tolerance " << c.tolerance;
    EXPECT_DOUBLE_EQ(x(1, 0), c.x1) << "tolerance " << c.tolerance;
  }
  // On a general matrix: dropping q[k] removes exactly the component of X
  // along the k-th right singular vector.
  Rng rng(9);
  const Mat g = RandomUniform(6, 4, rng);
  const Mat rhs = RandomUniform(6, 2, rng);
  const Fit f = RunMinFit(g, rhs);
  const Mat v = Columns(4, 6, 4, f.ab.data());
  const std::vector<double> sorted = SortedDescending(f.q);
  const double second_smallest = sorted[2];
  const int k = static_cast<int>(std::find(f.q.begin(), f.q.end(), second_smallest) - f.q.begin());
  const Mat kept = RunLSQ(g, rhs, std::nextafter(second_smallest, 0.0));
  const Mat dropped = RunLSQ(g, rhs, second_smallest);
  for (int j = 0; j < 2; ++j) {
    double along_kept = 0.0;
    double along_dropped = 0.0;
    for (int i = 0; i < 4; ++i) {
      along_kept += v(i, k) * kept(i, j);
      along_dropped += v(i, k) * dropped(i, j);
    }
    EXPECT_GT(std::fabs(along_kept), 1e-3) << j;
    EXPECT_LT(std::fabs(along_dropped), 30 * kEps * Norm1(kept)) << j;
  }
}

TEST(LSQExact, ZeroColumnGivesAZeroRowOfX) {
  Rng rng(4);
  Mat a = RandomUniform(5, 3, rng);
  for (int i = 0; i < 5; ++i) a(i, 1) = 0.0;
  const Mat b = RandomUniform(5, 2, rng);
  const Fit f = RunMinFit(a, b);
  EXPECT_LT(*std::min_element(f.q.begin(), f.q.end()), 30 * kEps * Norm1(a));
  const Mat x = RunLSQ(a, b, 1e-12);
  for (int j = 0; j < 2; ++j) EXPECT_LT(std::fabs(x(1, j)), 30 * kEps * Norm1(x)) << j;
  ExpectScaled("normal equations", NormalEquationResidual(a, b, x), "zero column 5x3");
}

// Exactly rank-deficient and underdetermined problems reach a rotation of
// (0, 0) in the sweeps; it is the identity, and the minimum-norm solution
// comes out finite and correct.
TEST(LSQExact, RankDeficientAndUnderdeterminedProblemsGiveTheMinimumNormSolution) {
  struct Case {
    const char* name;
    Mat a;
    Mat b;
    std::vector<double> x;
  };
  const Case cases[] = {
      {"ones 3x2", Mat(3, 2, 1.0), Mat(3, 1, {1.0, 2.0, 3.0}), {1.0, 1.0}},
      {"rows (1,2),(2,4)", Mat(2, 2, {1.0, 2.0, 2.0, 4.0}), Mat(2, 1, {1.0, 2.0}), {0.2, 0.4}},
      {"one row (1,2,2)", Mat(1, 3, {1.0, 2.0, 2.0}), Mat(1, 1, {3.0}), {1.0 / 3.0, 2.0 / 3.0, 2.0 / 3.0}},
      {"2x3 rows (1,0,1),(0,1,1)", Mat(2, 3, {1.0, 0.0, 1.0, 0.0, 1.0, 1.0}), Mat(2, 1, {1.0, 1.0}),
       {1.0 / 3.0, 1.0 / 3.0, 2.0 / 3.0}},
      {"2x4 rows (1,1,0,0),(1,1,0,0)", Mat(2, 4, {1, 1, 0, 0, 1, 1, 0, 0}), Mat(2, 1, {2.0, 2.0}), {1, 1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fit f = RunMinFit(c.a, c.b);
    for (double q : f.q) EXPECT_TRUE(std::isfinite(q));
    ExpectAllFinite(Columns(c.a.cols, f.ab.cols, f.ab.cols, f.ab.data()), "MinFit array");
    const Mat x = RunLSQ(c.a, c.b, 1e-12);
    for (int i = 0; i < c.a.cols; ++i) EXPECT_NEAR(x(i, 0), c.x[i], 16 * kEps) << i;
  }
}

TEST(LSQTrouble, DimensionsOutsideTheDomainWriteNothing) {
  const double a[6] = {1, 2, 3, 4, 5, 6};
  for (auto [m, n, p] : {std::tuple{3, 0, 1}, {3, -1, 1}, {2, 2, -1}}) {
    std::vector<double> ab(16, kSentinel), q(4, kSentinel), x(8, kSentinel);
    MinFit(m, n, p, ab.data(), q.data());
    LSQ(m, n, p, a, a, x.data(), 0.0);
    for (double v : ab) EXPECT_EQ(v, kSentinel) << m << " " << n << " " << p;
    for (double v : q) EXPECT_EQ(v, kSentinel) << m << " " << n << " " << p;
    for (double v : x) EXPECT_EQ(v, kSentinel) << m << " " << n << " " << p;
  }
}

TEST(LSQTrouble, WorkStorageSizesAndUnobtainableStorageGivesNaN) {
  Rng rng(6);
  for (auto [m, n] : {std::pair{5, 3}, {2, 4}}) {
    SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n));
    const int p = 2;
    const Mat a = RandomUniform(m, n, rng);
    const Mat b = RandomUniform(m, p, rng);

    // LSQ takes q and the combined array; MinFit takes its vector e.
    AllocFailure::Arm(0);
    RunLSQ(a, b, 0.0);
    AllocFailure::Disarm();
    EXPECT_EQ(AllocFailure::Sizes(), (std::vector<int>{n * 8, std::max(m, n) * (n + p) * 8, n * 8}));

    for (int which = 1; which <= 3; ++which) {
      AllocFailure::Arm(which);
      const Mat x = RunLSQ(a, b, 0.0);
      AllocFailure::Disarm();
      for (double v : x.a) EXPECT_TRUE(std::isnan(v)) << "failed allocation " << which;
    }

    AllocFailure::Arm(1);
    const Fit f = RunMinFit(a, b);
    AllocFailure::Disarm();
    for (double v : f.ab.a) EXPECT_TRUE(std::isnan(v));
    for (double v : f.q) EXPECT_TRUE(std::isnan(v));
  }
  EXPECT_TRUE(AllocFailure::Live().empty()) << "work storage not given back";
}

// Input that is not finite ends within the sweep bound, and NaN reaches X.
TEST(LSQTrouble, NonFiniteInputEnds) {
  Rng rng(8);
  for (auto [m, n] : {std::pair{6, 4}, {3, 5}}) {
    const Mat base = RandomUniform(m, n, rng);
    const Mat b = RandomUniform(m, 1, rng);
    for (double bad : {kNaN, kInf, -kInf}) {
      for (int where = 0; where < 3; ++where) {
        Mat a = base;
        if (where == 0) a(0, 0) = bad;
        if (where == 1) a(m - 1, n - 1) = bad;
        if (where == 2)
          for (double& v : a.a) v = bad;
        SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n) + " " + std::to_string(bad) + " case " +
                     std::to_string(where));
        const Mat x = RunLSQ(a, b, 1e-12);
        bool any_nan = false;
        for (double v : x.a) {
          EXPECT_NE(v, kSentinel);
          any_nan = any_nan || std::isnan(v);
        }
        EXPECT_TRUE(any_nan);
      }
    }
    Mat nanb = b;
    nanb(0, 0) = kNaN;
    const Mat x = RunLSQ(base, nanb, 1e-12);
    for (double v : x.a) EXPECT_TRUE(std::isnan(v));
  }
  EXPECT_TRUE(AllocFailure::Live().empty()) << "work storage not given back";
}

// Scaled residuals on seeded random problems: tall, square and wide A,
// conditionings from 1 to 1e10, exact rank deficiency, several right-hand
// sides. Checked: the normal equations, the minimum norm (no component of X in
// the null space of A), consistency for full row rank, and the singular values
// against LAPACK.
TEST(LSQRandom, ScaledResidualsStayBelowTheBound) {
  const std::pair<int, int> shapes[] = {{1, 1}, {6, 3}, {12, 12}, {30, 7}, {3, 8}, {7, 20}, {1, 5}, {9, 10}, {70, 45}, {40, 64}};
  std::uint64_t seed = 500;
  for (auto [m, n] : shapes)
    for (double cond : {1.0, 1e4, 1e10, 0.0})
      for (int p : {1, 3}) {
        Rng rng(++seed);
        const int r = std::min(m, n);
        const std::vector<double> sigma = Spectrum(r, cond);
        Mat v;
        const Mat a = WithSpectrum(m, n, sigma, rng, &v);
        const Mat b = RandomUniform(m, p, rng);
        const std::string where = std::to_string(m) + "x" + std::to_string(n) + " cond " + std::to_string(cond) +
                                  " p " + std::to_string(p);
        SCOPED_TRACE(where);
        const double smax = *std::max_element(sigma.begin(), sigma.end());
        double smin_kept = smax;
        for (double s : sigma)
          if (s > 0.0) smin_kept = std::min(smin_kept, s);
        const double tolerance = 1e-13 * smax;  // below every true nonzero value, above the rounding of the zeros
        const Mat x = RunLSQ(a, b, tolerance);
        ExpectAllFinite(x, "X");
        ExpectScaled("normal equations", NormalEquationResidual(a, b, x), where);
        if (m <= n && cond != 0.0) ExpectScaled("A X - B (full row rank)", EquationResidual(a, b, x), where);

        // The null space of A: the right singular vectors of the zero values
        // and, when m < n, columns m..n-1 of V. Its error grows with the
        // condition number of the kept part.
        Mat null(n, 0);
        std::vector<int> cols;
        for (int k = 0; k < n; ++k)
          if (k >= r || sigma[k] == 0.0) cols.push_back(k);
        if (!cols.empty()) {
          Mat basis(n, static_cast<int>(cols.size()));
          for (int i = 0; i < n; ++i)
            for (std::size_t c = 0; c < cols.size(); ++c) basis(i, static_cast<int>(c)) = v(i, cols[c]);
          const double along = Norm1(Multiply(Transpose(basis), x));
          const double scale = Norm1(x) * std::max(m, n) * kEps * (smax / smin_kept);
          ExpectScaled("null-space part of X", along / scale, where);
        }

        const Fit f = RunMinFit(a, b);
        for (double q : f.q) ASSERT_TRUE(std::isfinite(q) && q >= 0.0);
        ExpectScaled("orthogonality V (MinFit)", OrthogonalityResidual(Columns(n, n + p, n, f.ab.data())), where);
#ifdef KVORN_HAVE_LAPACK
        std::vector<double> q = SortedDescending(f.q);
        const std::vector<double> lapack = LapackSingularValues(a);
        for (int k = r; k < n; ++k)
          ExpectScaled("extra singular values of wide A", q[k] / (std::max(m, n) * kEps * lapack[0]), where);
        q.resize(r);
        ExpectScaled("singular values vs dgesvd", SingularValueDifference(lapack, q, m, n), where);
#endif
      }
}

}  // namespace

// Least squares near underflow and overflow: A and B scaled by powers of two
// give the solution of the moderate problem scaled by the ratio, and MinFit's
// singular values scale with A, bit for bit. Without scaling MinFit gave zero
// singular values for a full-rank A of 1e-150 and LSQ a zero solution.
TEST(LSQScaling, ProblemsNearUnderflowAndOverflowKeepTheirSolution) {
  Rng rng(31);
  const Mat a = RandomUniform(7, 3, rng);
  const Mat b = RandomUniform(7, 2, rng);
  auto times = [](Mat x, int k) {
    for (double& v : x.a) v = std::ldexp(v, k);
    return x;
  };
  const Fit moderate = RunMinFit(a, b);
  Mat x_moderate(3, 2);
  LSQ(7, 3, 2, a.data(), b.data(), x_moderate.data(), 0.0);
  for (const auto& [ka, kb] : {std::pair{-500, -500}, std::pair{-520, 0}, std::pair{-1000, -990},
                                std::pair{600, 600}, std::pair{1000, 990}}) {
    SCOPED_TRACE("A times 2^" + std::to_string(ka) + ", B times 2^" + std::to_string(kb));
    const Mat as = times(a, ka);
    const Mat bs = times(b, kb);
    const Fit got = RunMinFit(as, bs);
    for (int i = 0; i < 3; ++i)
      EXPECT_TRUE(SameBits(got.q[static_cast<std::size_t>(i)], std::ldexp(moderate.q[static_cast<std::size_t>(i)], ka)))
          << i;
    Mat x(3, 2);
    LSQ(7, 3, 2, as.data(), bs.data(), x.data(), 0.0);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 2; ++j)
        EXPECT_NEAR(std::ldexp(x(i, j), ka - kb), x_moderate(i, j), 1e-13 * std::fabs(x_moderate(i, j)))
            << i << ", " << j;
  }
}
