// The symmetric eigenproblem: Householder reduction (Tred, Treds) and the QL
// iterations (Tql, Tqls, ImTql, ImTqls). Worked examples with their stored
// values, what is read and written, ordering and ties, the sweep bound on
// non-numbers, and scaled residuals over a catalogue of symmetric matrices,
// with the eigenvalues compared against LAPACK's dsyev when it is linked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iomanip>
#include <random>
#include <string>
#include <vector>

#include "matvek.h"
#include "numlib/sym_testing.h"

using namespace symtest;

#ifdef KVORN_HAVE_LAPACK
// Column-major LAPACK; a symmetric matrix reads the same either way.
extern "C" void dsyev_(const char* jobz, const char* uplo, const int* n, double* a, const int* lda, double* w,
                       double* work, const int* lwork, int* info, std::size_t jobz_len, std::size_t uplo_len);
#endif

namespace {

constexpr double kNaN = NAN;

enum class Pipeline { kTredTql, kTredImTql, kTredsTqls, kTredsImTqls };
const Pipeline kAllPipelines[] = {Pipeline::kTredTql, Pipeline::kTredImTql, Pipeline::kTredsTqls,
                                  Pipeline::kTredsImTqls};

const char* Name(Pipeline p) {
  switch (p) {
    case Pipeline::kTredTql: return "Tred+Tql";
    case Pipeline::kTredImTql: return "Tred+ImTql";
    case Pipeline::kTredsTqls: return "Treds+Tqls";
    case Pipeline::kTredsImTqls: return "Treds+ImTqls";
  }
  return "?";
}

bool WithVectors(Pipeline p) { return p == Pipeline::kTredTql || p == Pipeline::kTredImTql; }

struct Eigen {
  std::vector<double> d;
  Matrix z;  // empty for the value-only pipelines
};

// Runs a pipeline the way the fitting engine calls it: e is the second half of
// one array of 2n values.
Eigen Solve(Pipeline p, int n, const Matrix& a) {
  std::vector<double> de((std::size_t)2 * n, -3.0);
  double* d = de.data();
  double* e = de.data() + n;
  Eigen out;
  if (WithVectors(p)) {
    out.z.assign((std::size_t)n * n, 99.0);
    Tred(n, a.data(), d, e, out.z.data());
    (p == Pipeline::kTredTql ? Tql : ImTql)(n, d, e, out.z.data());
  } else {
    Matrix w = a;
    std::vector<double> e2(n);
    Treds(n, w.data(), d, e, e2.data());
    (p == Pipeline::kTredsTqls ? Tqls : ImTqls)(n, d, e);
  }
  out.d.assign(d, d + n);
  return out;
}

Matrix Column(int n, const Matrix& z, int k) {
  Matrix c(n);
  for (int r = 0; r < n; ++r) c[r] = z[(std::size_t)r * n + k];
  return c;
}

Matrix Unit(int n, int k) {
  Matrix u(n, 0.0);
  u[k] = 1.0;
  return u;
}

// ---- Worked examples -------------------------------------------------------

TEST(Tred, TwoByTwoExampleIsAlreadyTridiagonal) {
  const double a[4] = {2, 1, 1, 2};
  double d[2], e[2], z[4] = {7, 7, 7, 7};
  Tred(2, a, d, e, z);
  EXPECT_EQ(Matrix(d, d + 2), (Matrix{2, 2}));
  EXPECT_EQ(Matrix(e, e + 2), (Matrix{0, 1}));
  EXPECT_EQ(Matrix(z, z + 4), Identity(2));
  EXPECT_EQ(Matrix(a, a + 4), (Matrix{2, 1, 1, 2}));

  Tql(2, d, e, z);
  const double r = 1.0 / std::sqrt(2.0);
  EXPECT_NEAR(d[0], 1.0, 4 * kEps);
  EXPECT_NEAR(d[1], 3.0, 8 * kEps);
  EXPECT_NEAR(z[0], r, 4 * kEps);   // column 0: (1/sqrt 2, -1/sqrt 2)
  EXPECT_NEAR(z[2], -r, 4 * kEps);
  EXPECT_NEAR(z[1], r, 4 * kEps);   // column 1: (1/sqrt 2, 1/sqrt 2)
  EXPECT_NEAR(z[3], r, 4 * kEps);
}

TEST(Treds, TwoByTwoExampleKeepsTheInputAndStoresTheHouseholderVector) {
  double a[4] = {2, 1, 55, 2};  // a[1][0] is never read
  double d[2], e[2], e2[2];
  Treds(2, a, d, e, e2);
  EXPECT_EQ(Matrix(d, d + 2), (Matrix{2, 2}));
  EXPECT_EQ(Matrix(e, e + 2), (Matrix{0, -1}));
  EXPECT_EQ(Matrix(e2, e2 + 2), (Matrix{0, 1}));
  EXPECT_EQ(Matrix(a, a + 4), (Matrix{2, 1, 2, 2}));
  Tqls(2, d, e);
  EXPECT_NEAR(d[0], 1.0, 4 * kEps);
  EXPECT_NEAR(d[1], 3.0, 8 * kEps);
}

TEST(Eigen, OneByOne) {
  const double a[1] = {-5.5};
  for (Pipeline p : kAllPipelines) {
    const Eigen r = Solve(p, 1, Matrix(a, a + 1));
    EXPECT_EQ(r.d[0], -5.5) << Name(p);
    if (WithVectors(p)) {
      EXPECT_EQ(r.z[0], 1.0) << Name(p);
    }
  }
  double d = 0, e = 42, z = 42;
  Tred(1, a, &d, &e, &z);
  EXPECT_EQ(d, -5.5);
  EXPECT_EQ(e, 0.0);
  EXPECT_EQ(z, 1.0);
}

// A diagonal matrix: every Householder step is skipped, QL only sorts, and the
// columns of z are the unit vectors permuted alike. Ties take the first of the
// equal smallest values, so diag(2, 2, 1) gives the columns e2, e1, e0.
TEST(Eigen, DiagonalMatricesAreSortedWithTheirUnitVectors) {
  struct Row {
    Matrix diag, sorted;
    std::vector<int> columns;
  };
  const Row rows[] = {{{3, -1, 7, 0.5}, {-1, 0.5, 3, 7}, {1, 3, 0, 2}},
                      {{2, 2, 1}, {1, 2, 2}, {2, 1, 0}},
                      {{4, 4, 4}, {4, 4, 4}, {0, 1, 2}},
                      {{5, 1, 5, 1}, {1, 1, 5, 5}, {1, 3, 2, 0}}};
  for (const Row& row : rows) {
    const int n = (int)row.diag.size();
    Matrix a((std::size_t)n * n, 0.0);
    for (int i = 0; i < n; ++i) a[(std::size_t)i * n + i] = row.diag[i];
    SpoilLowerTriangle(n, a.data(), n);

    Matrix d(n), e(n), z((std::size_t)n * n, 5.0);
    Tred(n, a.data(), d.data(), e.data(), z.data());
    EXPECT_EQ(d, row.diag);
    EXPECT_EQ(e, Matrix(n, 0.0));
    EXPECT_EQ(z, Identity(n));

    for (Pipeline p : kAllPipelines) {
      const Eigen r = Solve(p, n, a);
      EXPECT_EQ(r.d, row.sorted) << Name(p) << ", n " << n;
      if (WithVectors(p)) {
        for (int k = 0; k < n; ++k) EXPECT_EQ(Column(n, r.z, k), Unit(n, row.columns[k])) << Name(p) << ", column " << k;
      }
    }
  }
}

// The insertion of Tqls and ImTqls places a later equal value after the
// earlier one; the signed zeros of ImTqls (which adds no shift) show it.
TEST(ImTqls, InsertionPutsALaterEqualValueAfterTheEarlierOne) {
  for (const bool negativeFirst : {false, true}) {
    double d[3] = {negativeFirst ? -0.0 : 0.0, negativeFirst ? 0.0 : -0.0, -1.0};
    double e[3] = {0, 0, 0};
    ImTqls(3, d, e);
    EXPECT_EQ(d[0], -1.0);
    EXPECT_EQ(std::signbit(d[1]), negativeFirst);
    EXPECT_EQ(std::signbit(d[2]), !negativeFirst);
  }
}

// ---- What is read and written ----------------------------------------------

TEST(Eigen, LowerTriangleOfTheInputHasNoEffect) {
  std::mt19937_64 rng(5);
  const int n = 9;
  const Matrix a = RandomSymmetric(n, rng);
  Matrix spoiled = a;
  SpoilLowerTriangle(n, spoiled.data(), n);
  const Matrix spoiledCopy = spoiled;

  Matrix d1(n), e1(n), z1((std::size_t)n * n), d2(n), e2(n), z2((std::size_t)n * n);
  Tred(n, a.data(), d1.data(), e1.data(), z1.data());
  Tred(n, spoiled.data(), d2.data(), e2.data(), z2.data());
  EXPECT_TRUE(SameBits(d1.data(), d2.data(), n));
  EXPECT_TRUE(SameBits(e1.data(), e2.data(), n));
  EXPECT_TRUE(SameBits(z1.data(), z2.data(), z1.size()));
  EXPECT_TRUE(SameBits(spoiled.data(), spoiledCopy.data(), spoiled.size())) << "Tred changed a";

  Matrix w1 = a, w2 = spoiled, s1(n), s2(n);
  Treds(n, w1.data(), d1.data(), e1.data(), s1.data());
  Treds(n, w2.data(), d2.data(), e2.data(), s2.data());
  EXPECT_TRUE(SameBits(d1.data(), d2.data(), n));
  EXPECT_TRUE(SameBits(e1.data(), e2.data(), n));
  EXPECT_TRUE(SameBits(s1.data(), s2.data(), n));
  EXPECT_TRUE(SameBits(w1.data(), w2.data(), w1.size()));
  // Treds keeps the input on and above the diagonal, and e2 = e^2.
  for (int i = 0; i < n; ++i) {
    for (int j = i; j < n; ++j) EXPECT_EQ(w1[(std::size_t)i * n + j], a[(std::size_t)i * n + j]);
    EXPECT_NEAR(s1[i], e1[i] * e1[i], 4 * kEps * s1[i]) << i;
  }
  EXPECT_EQ(s1[0], 0.0);
  EXPECT_EQ(e1[0], 0.0);

  for (Pipeline p : kAllPipelines) {
    const Eigen r1 = Solve(p, n, a), r2 = Solve(p, n, spoiled);
    EXPECT_TRUE(SameBits(r1.d.data(), r2.d.data(), n)) << Name(p);
    EXPECT_TRUE(SameBits(r1.z.data(), r2.z.data(), r1.z.size())) << Name(p);
  }
}

// e as the second half of d's array gives what separate arrays give.
TEST(Eigen, EMayBeTheSecondHalfOfD) {
  std::mt19937_64 rng(6);
  const int n = 8;
  const Matrix a = RandomSymmetric(n, rng);
  using Ql = void (*)(int, double*, double*, double*);
  using QlValues = void (*)(int, double*, double*);
  for (Ql ql : {Tql, ImTql}) {
    Matrix d(n), e(n), z((std::size_t)n * n), de((std::size_t)2 * n), zz((std::size_t)n * n);
    Tred(n, a.data(), d.data(), e.data(), z.data());
    Tred(n, a.data(), de.data(), de.data() + n, zz.data());
    EXPECT_TRUE(SameBits(d.data(), de.data(), n));
    EXPECT_TRUE(SameBits(e.data(), de.data() + n, n));
    ql(n, d.data(), e.data(), z.data());
    ql(n, de.data(), de.data() + n, zz.data());
    EXPECT_TRUE(SameBits(d.data(), de.data(), n));
    EXPECT_TRUE(SameBits(z.data(), zz.data(), z.size()));
  }
  for (QlValues ql : {Tqls, ImTqls}) {
    Matrix w1 = a, w2 = a, d(n), e(n), e2(n), de((std::size_t)2 * n), ee2(n);
    Treds(n, w1.data(), d.data(), e.data(), e2.data());
    Treds(n, w2.data(), de.data(), de.data() + n, ee2.data());
    EXPECT_TRUE(SameBits(d.data(), de.data(), n));
    EXPECT_TRUE(SameBits(e.data(), de.data() + n, n));
    ql(n, d.data(), e.data());
    ql(n, de.data(), de.data() + n);
    EXPECT_TRUE(SameBits(d.data(), de.data(), n));
  }
}

TEST(Eigen, NonPositiveOrderWritesNothing) {
  Matrix a{1, 2, 3, 4}, d{5, 6}, e{7, 8}, e2{9, 10}, z{11, 12, 13, 14};
  for (int n : {0, -1, -100}) {
    Tred(n, a.data(), d.data(), e.data(), z.data());
    Treds(n, a.data(), d.data(), e.data(), e2.data());
    Tql(n, d.data(), e.data(), z.data());
    Tqls(n, d.data(), e.data());
    ImTql(n, d.data(), e.data(), z.data());
    ImTqls(n, d.data(), e.data());
  }
  EXPECT_EQ(a, (Matrix{1, 2, 3, 4}));
  EXPECT_EQ(d, (Matrix{5, 6}));
  EXPECT_EQ(e, (Matrix{7, 8}));
  EXPECT_EQ(e2, (Matrix{9, 10}));
  EXPECT_EQ(z, (Matrix{11, 12, 13, 14}));
}

// ---- Non-numbers and the sweep bound ----------------------------------------

// T = diag(5, 1, 7, 2) with a NaN coupling the last two: the first two values
// converge, the iteration on the third runs into its bound. The values found
// come first in ascending order with their vectors; the rest are NaN, columns
// included.
TEST(Eigen, SweepBoundLeavesNaNWhereNothingConverged) {
  const int n = 4;
  for (Pipeline p : kAllPipelines) {
    Matrix d{5, 1, 7, 2}, e{0, 0, 0, kNaN}, z = Identity(n);
    switch (p) {
      case Pipeline::kTredTql: Tql(n, d.data(), e.data(), z.data()); break;
      case Pipeline::kTredImTql: ImTql(n, d.data(), e.data(), z.data()); break;
      case Pipeline::kTredsTqls: Tqls(n, d.data(), e.data()); break;
      case Pipeline::kTredsImTqls: ImTqls(n, d.data(), e.data()); break;
    }
    EXPECT_EQ(d[0], 1.0) << Name(p);
    EXPECT_EQ(d[1], 5.0) << Name(p);
    EXPECT_TRUE(std::isnan(d[2]) && std::isnan(d[3])) << Name(p) << ": " << d[2] << ", " << d[3];
    if (WithVectors(p)) {
      EXPECT_EQ(Column(n, z, 0), Unit(n, 1)) << Name(p);
      EXPECT_EQ(Column(n, z, 1), Unit(n, 0)) << Name(p);
      for (int k = 2; k < n; ++k)
        for (int r = 0; r < n; ++r) EXPECT_TRUE(std::isnan(z[(std::size_t)r * n + k])) << Name(p);
    }
  }
}

// Non-numbers, infinities, denormals and extreme scales: every pipeline ends,
// and a NaN or infinity in the input shows in the eigenvalues.
TEST(Eigen, NonFiniteAndExtremeInputsEnd) {
  std::mt19937_64 rng(8);
  const int n = 6;
  const Matrix base = RandomSymmetric(n, rng);
  struct Input {
    std::string name;
    Matrix a;
    bool finiteResult;
  };
  auto with = [&](int i, int j, double v) {
    Matrix a = base;
    a[(std::size_t)i * n + j] = a[(std::size_t)j * n + i] = v;
    return a;
  };
  const std::vector<Input> inputs = {
      {"all NaN", Matrix((std::size_t)n * n, kNaN), false},
      {"NaN on the diagonal", with(3, 3, kNaN), false},
      {"NaN next to the diagonal", with(2, 3, kNaN), false},
      {"NaN far from the diagonal", with(0, 5, kNaN), false},
      {"NaN inside, beyond the subdiagonal", with(1, 4, kNaN), false},
      {"+Inf on the diagonal", with(1, 1, INFINITY), false},
      {"-Inf off the diagonal", with(0, 2, -INFINITY), false},
      {"all +Inf", Matrix((std::size_t)n * n, INFINITY), false},
      {"denormal", Scaled(base, 4.9406564584124654e-324 * 1000), true},
      {"scaled near underflow", Scaled(base, 1e-300), true},
  };
  for (const Input& in : inputs)
    for (Pipeline p : kAllPipelines) {
      const Eigen r = Solve(p, n, in.a);
      if (in.finiteResult) {
        EXPECT_TRUE(AllFinite(r.d.data(), n)) << in.name << ", " << Name(p);
        EXPECT_TRUE(std::is_sorted(r.d.begin(), r.d.end())) << in.name << ", " << Name(p);
      } else {
        EXPECT_FALSE(AllFinite(r.d.data(), n)) << in.name << ", " << Name(p) << ": a non-number was dropped";
      }
    }
  // Near overflow the unscaled sums of squares overflow; the calls still end.
  for (Pipeline p : kAllPipelines) Solve(p, n, Scaled(base, 1e300));
}

// ---- Scaled residuals over a catalogue --------------------------------------

std::vector<Case> Catalogue() {
  std::vector<Case> cases;
  std::mt19937_64 rng(1234);
  cases.push_back({"zero", 5, Matrix(25, 0.0)});
  cases.push_back({"identity", 6, Identity(6)});
  for (int n : {1, 2, 3, 4, 7, 16, 50, 120}) cases.push_back({"random uniform", n, RandomSymmetric(n, rng)});
  for (double cond : {1e3, 1e12}) cases.push_back({"geometric spectrum", 30, WithSpectrum(GeometricSpectrum(30, cond), rng)});
  {
    std::vector<double> lambda(30, 1.0);
    for (int i = 20; i < 30; ++i) lambda[i] = 2.0;
    cases.push_back({"two clusters of equal eigenvalues", 30, WithSpectrum(lambda, rng)});
    for (int i = 0; i < 30; ++i) lambda[i] = (i % 2 ? -1.0 : 1.0) * std::pow(10.0, -i / 3.0);
    cases.push_back({"mixed signs over ten decades", 30, WithSpectrum(lambda, rng)});
  }
  {
    const int n = 21;  // Wilkinson's W21+: pairs of nearly equal eigenvalues
    Matrix w((std::size_t)n * n, 0.0);
    for (int i = 0; i < n; ++i) {
      w[(std::size_t)i * n + i] = std::fabs(10.0 - i);
      if (i + 1 < n) w[(std::size_t)i * n + i + 1] = w[(std::size_t)(i + 1) * n + i] = 1.0;
    }
    cases.push_back({"Wilkinson W21+", n, w});
    const int m = 50;  // second difference, known eigenvalues
    Matrix t((std::size_t)m * m, 0.0);
    for (int i = 0; i < m; ++i) {
      t[(std::size_t)i * m + i] = 2.0;
      if (i + 1 < m) t[(std::size_t)i * m + i + 1] = t[(std::size_t)(i + 1) * m + i] = -1.0;
    }
    cases.push_back({"second difference", m, t});
  }
  for (int n : {5, 10}) {
    double* h = Hillbert(n, 1.0);
    cases.push_back({"Hilbert", n, Matrix(h, h + (std::size_t)n * n)});
    KillMemory(h);
  }
  const Matrix base = RandomSymmetric(20, rng);
  cases.push_back({"graded over 1e-20", 20, Graded(20, base, 10.0)});
  cases.push_back({"scaled by 1e-140", 20, Scaled(base, 1e-140)});
  cases.push_back({"scaled by 1e150", 20, Scaled(base, 1e150)});
  return cases;
}

// Reference eigenvalues, ascending: LAPACK's dsyev when linked, else the
// values of Tred+ImTql (whose vectors are judged by residuals on their own).
std::vector<double> ReferenceEigenvalues(const Case& c) {
#ifdef KVORN_HAVE_LAPACK
  Matrix a = c.a;
  std::vector<double> w(c.n);
  const int lwork = 64 * (c.n + 2);
  std::vector<double> work(lwork);
  int info = 0;
  dsyev_("N", "U", &c.n, a.data(), &c.n, w.data(), work.data(), &lwork, &info, 1, 1);
  EXPECT_EQ(info, 0) << c.name;
  return w;
#else
  return Solve(Pipeline::kTredImTql, c.n, c.a).d;
#endif
}

struct Worst {
  double eigen = 0.0, orthogonality = 0.0, values = 0.0;
};

// ||A*Z - Z*diag(d)||_1 / (||A||_1 * n * eps).
double EigenResidual(const Case& c, const Eigen& r) {
  const int n = c.n;
  Matrix az = Mul(n, n, n, c.a.data(), r.z.data());
  for (int i = 0; i < n; ++i)
    for (int k = 0; k < n; ++k) az[(std::size_t)i * n + k] -= r.z[(std::size_t)i * n + k] * r.d[k];
  return Norm1(n, n, az.data()) / (std::max(Norm1(n, n, c.a.data()), DBL_MIN) * n * kEps);
}

TEST(Eigen, ScaledResidualsOverTheCatalogue) {
  std::vector<Worst> worst(4);
  for (const Case& c : Catalogue()) {
    const int n = c.n;
    const double anorm = std::max(Norm1(n, n, c.a.data()), DBL_MIN);
    const std::vector<double> ref = ReferenceEigenvalues(c);
    for (Pipeline p : kAllPipelines) {
      const Eigen r = Solve(p, n, c.a);
      Worst& w = worst[(int)p];
      const std::string where = c.name + ", n " + std::to_string(n) + ", " + Name(p);
      ASSERT_TRUE(AllFinite(r.d.data(), n)) << where;
      EXPECT_TRUE(std::is_sorted(r.d.begin(), r.d.end())) << where;
      for (int k = 0; k < n; ++k) {
        const double scaled = std::fabs(r.d[k] - ref[k]) / (anorm * n * kEps);
        w.values = std::max(w.values, scaled);
        EXPECT_LT(scaled, kThreshold) << std::setprecision(17) << where << ", eigenvalue " << k << ": got " << r.d[k]
                                      << ", expected " << ref[k];
      }
      if (WithVectors(p)) {
        const double res = EigenResidual(c, r), orth = OrthogonalityResidual(n, r.z);
        EXPECT_LT(res, kThreshold) << where;
        EXPECT_LT(orth, kThreshold) << where;
        w.eigen = std::max(w.eigen, res);
        w.orthogonality = std::max(w.orthogonality, orth);
      }
    }
  }
#ifdef KVORN_HAVE_LAPACK
  const char* reference = "dsyev";
#else
  const char* reference = "Tred+ImTql";
#endif
  for (Pipeline p : kAllPipelines) {
    if (WithVectors(p))
      std::printf("[ largest scaled residuals ] %s: ||AZ-ZD|| %.3g, ||Z'Z-I|| %.3g, eigenvalues against %s %.3g\n",
                  Name(p), worst[(int)p].eigen, worst[(int)p].orthogonality, reference, worst[(int)p].values);
    else
      std::printf("[ largest scaled residuals ] %s: eigenvalues against %s %.3g\n", Name(p), reference,
                  worst[(int)p].values);
  }
}

// Tred alone: Q^T*A*Q = T with an orthogonal Q.
TEST(Tred, ReductionResidualOverTheCatalogue) {
  double worstT = 0.0, worstQ = 0.0;
  for (const Case& c : Catalogue()) {
    const int n = c.n;
    Matrix d(n), e(n), q((std::size_t)n * n);
    Tred(n, c.a.data(), d.data(), e.data(), q.data());
    Matrix qt = Transpose(n, n, q);
    Matrix aq = Mul(n, n, n, c.a.data(), q.data());
    Matrix t = Mul(n, n, n, qt.data(), aq.data());
    for (int i = 0; i < n; ++i) {
      t[(std::size_t)i * n + i] -= d[i];
      if (i > 0) {
        t[(std::size_t)i * n + i - 1] -= e[i];
        t[(std::size_t)(i - 1) * n + i] -= e[i];
      }
    }
    const double rt = Norm1(n, n, t.data()) / (std::max(Norm1(n, n, c.a.data()), DBL_MIN) * n * kEps);
    const double rq = OrthogonalityResidual(n, q);
    EXPECT_LT(rt, kThreshold) << c.name << ", n " << n;
    EXPECT_LT(rq, kThreshold) << c.name << ", n " << n;
    worstT = std::max(worstT, rt);
    worstQ = std::max(worstQ, rq);
  }
  std::printf("[ largest scaled residuals ] Tred: ||Q'AQ-T|| %.3g, ||Q'Q-I|| %.3g\n", worstT, worstQ);
}

// Below the skip threshold 2^-970 for the sums of squares every Householder
// step is skipped: the entries beyond the subdiagonal (about 1e-300 here) are
// dropped, so the result is exact only to an absolute error of that size.
TEST(Eigen, NearUnderflowTheResidualIsAbsolute) {
  std::mt19937_64 rng(9);
  const int n = 7;
  const Case c{"scaled near underflow", n, Scaled(RandomSymmetric(n, rng), 1e-300)};
  for (Pipeline p : {Pipeline::kTredTql, Pipeline::kTredImTql}) {
    const Eigen r = Solve(p, n, c.a);
    Matrix az = Mul(n, n, n, c.a.data(), r.z.data());
    for (int i = 0; i < n; ++i)
      for (int k = 0; k < n; ++k) az[(std::size_t)i * n + k] -= r.z[(std::size_t)i * n + k] * r.d[k];
    EXPECT_LE(Norm1(n, n, az.data()), Norm1(n, n, c.a.data())) << Name(p);
    EXPECT_LT(OrthogonalityResidual(n, r.z), kThreshold) << Name(p);
  }
}

}  // namespace

// A symmetric matrix near underflow or overflow is reduced as if it were
// scaled into the safe range: its eigenvalues are those of the same matrix at
// a moderate scale times the power of two, bit for bit, with the same
// eigenvectors, and Treds leaves its input as it was. Without scaling the
// Householder steps of a matrix of 1e-150 were skipped (their sums of squares
// fall below 2^-970), so the tridiagonal form dropped most of the matrix.
TEST(EigenScaling, MatricesNearUnderflowAndOverflowKeepTheirEigenvalues) {
  std::mt19937_64 rng(41);
  const int n = 7;
  const Matrix base = RandomSymmetric(n, rng);
  for (int k : {-500, -520, -700, 500, 1000}) {
    Matrix a = base;
    for (double& v : a) v = std::ldexp(v, k);
    for (Pipeline p : kAllPipelines) {
      SCOPED_TRACE(std::string(Name(p)) + " times 2^" + std::to_string(k));
      const Eigen got = Solve(p, n, a);
      const Eigen want = Solve(p, n, base);
      for (int i = 0; i < n; ++i) EXPECT_EQ(got.d[(std::size_t)i], std::ldexp(want.d[(std::size_t)i], k)) << i;
      EXPECT_EQ(got.z, want.z);
    }
    // Treds gives back its input: the upper triangle and the diagonal.
    Matrix w = a;
    std::vector<double> d(n), e(n), e2(n);
    Treds(n, w.data(), d.data(), e.data(), e2.data());
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) EXPECT_EQ(w[(std::size_t)i * n + j], a[(std::size_t)i * n + j]) << i << ", " << j;
  }
}
