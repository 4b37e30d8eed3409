// Cholesky and L*D*L^T: the worked examples with their stored values, the
// error hook, the untouched lower triangle, solves in place, and scaled
// residuals over a catalogue of symmetric matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <iomanip>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "matvek.h"
#include "numlib/sym_testing.h"

using namespace symtest;

// The library's hook, interposed: every call is recorded.
namespace {
// One entry per hook call in call order, as (code, routine name). It is shared by the whole
// program, so calls made from plain TEST cases stay in it until the next HookTest clears it.
std::vector<std::pair<int, std::string>> g_hook_calls;
}
// C linkage gives this definition the unmangled symbol name. It returns normally, so a routine
// that reports a bad pivot carries on, and the tests can check what it stores afterwards.
extern "C" void vkerr(int code, const char* routine) {
  // Building a std::string from a null pointer is undefined, hence the substitute text.
  g_hook_calls.emplace_back(code, routine != nullptr ? routine : "(null)");
}

namespace {

const double kInf = INFINITY;

// Tests that assert on g_hook_calls derive from this fixture, because the list must hold only the
// calls of the running test.
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override { g_hook_calls.clear(); }
};

// ---- Worked examples -------------------------------------------------------

TEST_F(HookTest, CholDetOfTheTwoByTwoExample) {
  // By hand: L(0, 0) = sqrt(4) = 2, L(1, 0) = 2/2 = 1, and the second pivot is 3 - 1*1 = 2, so
  // L(1, 1) = sqrt(2). d receives the reciprocals of L's diagonal, while a keeps its own diagonal.
  double a[4] = {4, 2, 2, 3};
  double d[2];
  CholDet(2, a, d);
  EXPECT_EQ(a[0], 4.0);
  EXPECT_EQ(a[1], 2.0);
  EXPECT_EQ(a[2], 1.0);  // L(1, 0)
  EXPECT_EQ(a[3], 3.0);
  EXPECT_EQ(d[0], 0.5);
  EXPECT_EQ(d[1], 1.0 / std::sqrt(2.0));
  EXPECT_TRUE(g_hook_calls.empty());
}

TEST_F(HookTest, SymDetOfTheTwoByTwoExample) {
  // Here L has a unit diagonal: L(1, 0) = 2/4 = 0.5 and D = diag(4, 3 - 0.5*2) = diag(4, 2). d
  // holds the reciprocals of D, with no square roots.
  double a[4] = {4, 2, 2, 3};
  double d[2];
  SymDet(2, a, d);
  EXPECT_EQ(a[0], 4.0);
  EXPECT_EQ(a[1], 2.0);
  EXPECT_EQ(a[2], 0.5);  // L(1, 0)
  EXPECT_EQ(a[3], 3.0);
  EXPECT_EQ(d[0], 0.25);
  EXPECT_EQ(d[1], 0.5);
  EXPECT_TRUE(g_hook_calls.empty());
}

TEST_F(HookTest, CholInvWritesTheInverseOneRowDown) {
  // Rows (4, 2), (., 3), (., .): the dots are never read.
  double a[6] = {4, 2, 777, 3, 888, 999};
  // The array has n + 1 rows of n elements, and inverse(i, j) for j <= i lands at a[(i + 1)*n +
  // j], just below the input triangle. The determinant is 4*3 - 2*2 = 8, so the inverse is ((3,
  // -2), (-2, 4))/8.
  CholInv(2, a);
  EXPECT_EQ(a[0], 4.0);
  EXPECT_EQ(a[1], 2.0);
  EXPECT_EQ(a[3], 3.0);
  EXPECT_DOUBLE_EQ(a[2], 3.0 / 8.0);  // inverse(0, 0)
  EXPECT_DOUBLE_EQ(a[4], -0.25);      // inverse(1, 0)
  EXPECT_DOUBLE_EQ(a[5], 0.5);        // inverse(1, 1)
  EXPECT_TRUE(g_hook_calls.empty());
}

TEST_F(HookTest, OneByOne) {
  double a = 9.0, d = 0.0;
  CholDet(1, &a, &d);
  EXPECT_EQ(d, 1.0 / 3.0);
  // The same a can be factored again because CholDet leaves the diagonal as it was; the last check
  // on a covers both calls.
  SymDet(1, &a, &d);
  EXPECT_EQ(d, 1.0 / 9.0);
  double b[2] = {9.0, 0.0};
  CholInv(1, b);
  EXPECT_EQ(b[0], 9.0);
  EXPECT_DOUBLE_EQ(b[1], 1.0 / 9.0);
  EXPECT_EQ(a, 9.0);
  EXPECT_TRUE(g_hook_calls.empty());
}

TEST(SymSol, SolvesAnIndefiniteSystemWithNonzeroPivots) {
  double a[4] = {1, 2, 2, 1};  // eigenvalues 3 and -1
  double d[2], x[2];
  const double b[2] = {3, 3};
  // L(1, 0) = 2 and the second pivot is 1 - 2*2 = -3. A negative pivot still gives a usable
  // factorisation here, since no root is taken, and the solution of the system is (1, 1).
  SymDet(2, a, d);
  EXPECT_EQ(d[1], -1.0 / 3.0);
  SymSol(2, 1, a, b, d, x);
  EXPECT_NEAR(x[0], 1.0, 4 * kEps);
  EXPECT_NEAR(x[1], 1.0, 4 * kEps);
}

// ---- The error hook --------------------------------------------------------

enum class Routine { kCholDet, kCholInv, kSymDet };

// One row of the table: the matrix to factor, the routine names the hook must receive in order,
// and one output element to compare.
struct HookCase {
  const char* what;
  Routine routine;
  std::vector<double> upper;  // n x n, upper triangle used
  std::vector<std::string> calls;
  int index;        // an element of d (or of the CholInv array) to check
  double expected;  // its value; NaN means "is NaN"
};

class HookTable : public HookTest, public ::testing::WithParamInterface<HookCase> {};

TEST_P(HookTable, CallsTheHookOncePerBadPivotAndGoesOn) {
  const HookCase& c = GetParam();
  // The order is recovered from the element count, 4 giving 2 and 9 giving 3, so upper must hold a
  // full square.
  const int n = (int)std::lround(std::sqrt((double)c.upper.size()));
  // The filler 12345 makes an element of d that was never written differ from the expected values.
  std::vector<double> a = c.upper, d(n, 12345.0);
  double got = 0.0;
  switch (c.routine) {
    case Routine::kCholDet:
      CholDet(n, a.data(), d.data());
      got = d[c.index];
      break;
    case Routine::kSymDet:
      SymDet(n, a.data(), d.data());
      got = d[c.index];
      break;
    case Routine::kCholInv:
      // Appending a row at the end leaves the first n*n elements in place, since the row length
      // stays n. For n = 2, index 5 is then inverse(1, 1).
      a.resize((std::size_t)(n + 1) * n, 0.0);
      CholInv(n, a.data());
      got = a[c.index];
      break;
  }
  std::vector<std::string> texts;
  for (const auto& [code, text] : g_hook_calls) {
    EXPECT_EQ(code, 2) << c.what;
    texts.push_back(text);
  }
  // Comparing whole lists checks the number of calls as well as the names, so a pivot reported
  // twice fails too.
  EXPECT_EQ(texts, c.calls) << c.what;
  // NaN compares unequal even to itself, so EXPECT_EQ could not confirm an expected NaN.
  if (std::isnan(c.expected))
    EXPECT_TRUE(std::isnan(got)) << c.what << " got " << got;
  else
    EXPECT_EQ(got, c.expected) << c.what;
}

// The matrix {4, 2, 2, 1} has second pivot 1 - 1 = 0, whose reciprocal is infinite; {1, 2, 2, 1}
// has 1 - 4 = -3, which gives NaN under a root but -1/3 in L*D*L^T, though it is reported in both.
// In the zero matrix the first reciprocal is infinite, 0 times it is NaN, and the second pivot is
// therefore bad as well, hence two calls.
INSTANTIATE_TEST_SUITE_P(
    Pivots, HookTable,
    ::testing::Values(
        HookCase{"singular: zero second pivot", Routine::kCholDet, {4, 2, 2, 1}, {"CholDet"}, 1, kInf},
        HookCase{"indefinite: negative pivot", Routine::kCholDet, {1, 2, 2, 1}, {"CholDet"}, 1, NAN},
        HookCase{"NaN pivot, carried into the next", Routine::kCholDet, {NAN, 0, 0, 1}, {"CholDet", "CholDet"}, 1, NAN},
        HookCase{"positive definite", Routine::kCholDet, {4, 2, 2, 3}, {}, 0, 0.5},
        HookCase{"zero matrix: every pivot", Routine::kCholDet, {0, 0, 0, 0}, {"CholDet", "CholDet"}, 0, kInf},
        HookCase{"inversion of a singular matrix", Routine::kCholInv, {4, 2, 2, 1}, {"cholinversion1"}, 5, kInf},
        HookCase{"inversion of an indefinite matrix", Routine::kCholInv, {1, 2, 2, 1}, {"cholinversion1"}, 5, NAN},
        HookCase{"L*D*L^T, negative pivot", Routine::kSymDet, {1, 2, 2, 1}, {"SymDet"}, 1, -1.0 / 3.0},
        HookCase{"L*D*L^T, zero pivot", Routine::kSymDet, {4, 2, 2, 1}, {"SymDet"}, 1, kInf},
        HookCase{"L*D*L^T, NaN pivot", Routine::kSymDet, {1, 0, 0, NAN}, {"SymDet"}, 1, NAN},
        HookCase{"L*D*L^T, zero matrix", Routine::kSymDet, {0, 0, 0, 0}, {"SymDet", "SymDet"}, 0, kInf},
        HookCase{"L*D*L^T, 3 x 3 positive definite", Routine::kSymDet, {4, 1, 0, 1, 3, 1, 0, 1, 2}, {}, 0, 0.25}));

// ---- What is read and written ----------------------------------------------

// The factorisations against a copy whose strict lower triangle is garbage.
TEST(Factorisations, LowerTriangleOnInputHasNoEffect) {
  std::mt19937_64 rng(31);
  const int n = 7, r = 3;
  Matrix a = WithSpectrum(GeometricSpectrum(n, 1e4), rng);
  Matrix b = RandomSymmetric(n, rng);
  // Shrinks the 49 elements to the first 21, which are then read as 7 rows of 3.
  b.resize((std::size_t)n * r);  // any n x r right-hand side
  Matrix spoiled = a;
  SpoilLowerTriangle(n, spoiled.data(), n);

  using Factor = void (*)(int, double*, double*);
  using Solve = void (*)(int, int, const double*, const double*, const double*, double*);
  // Both families share the same signatures, so one loop runs each factorisation with its matching
  // solve; the two must not be mixed, because d means something different in each.
  const std::pair<Factor, Solve> families[] = {{CholDet, CholSol}, {SymDet, SymSol}};
  for (const auto& [factor, solve] : families) {
    Matrix fa = a, fs = spoiled;
    std::vector<double> da(n), ds(n);
    Matrix xa((std::size_t)n * r), xs((std::size_t)n * r);
    factor(n, fa.data(), da.data());
    factor(n, fs.data(), ds.data());
    // The whole array is compared, so the factorisation must also have overwritten every spoiled
    // element of the strict lower triangle with the same L.
    EXPECT_TRUE(SameBits(fa.data(), fs.data(), fa.size()));
    EXPECT_TRUE(SameBits(da.data(), ds.data(), n));
    solve(n, r, fa.data(), b.data(), da.data(), xa.data());
    solve(n, r, fs.data(), b.data(), ds.data(), xs.data());
    EXPECT_TRUE(SameBits(xa.data(), xs.data(), xa.size()));
    // The upper triangle with the diagonal is the input, untouched.
    for (int i = 0; i < n; ++i)
      for (int j = i; j < n; ++j) EXPECT_EQ(fa[(std::size_t)i * n + j], a[(std::size_t)i * n + j]);
  }

  // CholInv: garbage everywhere it is allowed to write.
  Matrix ia(a), is(spoiled);
  ia.resize((std::size_t)(n + 1) * n, 0.0);
  // The extra row starts as NaN here and as zero in ia, so the bitwise comparison passes only if
  // CholInv writes that row completely.
  is.resize((std::size_t)(n + 1) * n, NAN);
  CholInv(n, ia.data());
  CholInv(n, is.data());
  EXPECT_TRUE(SameBits(ia.data(), is.data(), ia.size()));
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) EXPECT_EQ(ia[(std::size_t)i * n + j], a[(std::size_t)i * n + j]);
}

TEST(Solves, XMayBeTheSameArrayAsB) {
  std::mt19937_64 rng(32);
  const int n = 6, r = 4;  // B is not square, so a transposition would show
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Matrix b((std::size_t)n * r);
  for (double& x : b) x = uniform(rng);
  using Factor = void (*)(int, double*, double*);
  using Solve = void (*)(int, int, const double*, const double*, const double*, double*);
  const std::pair<Factor, Solve> families[] = {{CholDet, CholSol}, {SymDet, SymSol}};
  for (const auto& [factor, solve] : families) {
    Matrix a = WithSpectrum(GeometricSpectrum(n, 1e3), rng);
    std::vector<double> d(n);
    factor(n, a.data(), d.data());
    // inPlace is a fresh copy for each family, since the solve overwrites it and b must still
    // serve the next one.
    Matrix x((std::size_t)n * r), inPlace = b;
    solve(n, r, a.data(), b.data(), d.data(), x.data());
    solve(n, r, a.data(), inPlace.data(), d.data(), inPlace.data());
    // Equality is bitwise, not to rounding: sharing the array may not change a single operation.
    EXPECT_TRUE(SameBits(x.data(), inPlace.data(), x.size()));
  }
}

TEST(Factorisations, NonPositiveOrderWritesNothing) {
  double a[4] = {1, 2, 3, 4}, d[2] = {5, 6}, x[2] = {7, 8};
  const double b[2] = {1, 1};
  for (int n : {0, -1}) {
    CholDet(n, a, d);
    SymDet(n, a, d);
    CholInv(n, a);
    CholSol(n, 1, a, b, d, x);
    SymSol(n, 1, a, b, d, x);
    // The order is valid here and only the count of right-hand sides is 0 or -1, so x must stay
    // untouched for this reason alone.
    CholSol(2, n, a, b, d, x);  // no right-hand sides
    SymSol(2, n, a, b, d, x);
  }
  EXPECT_EQ(std::vector<double>(a, a + 4), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(std::vector<double>(d, d + 2), (std::vector<double>{5, 6}));
  EXPECT_EQ(std::vector<double>(x, x + 2), (std::vector<double>{7, 8}));
}

// ---- Scaled residuals over a catalogue --------------------------------------

struct Residuals {
  // inverse stays zero for L*D*L^T, where Measure computes no inverse.
  double factor = 0.0, solve = 0.0, inverse = 0.0;
};

// ||A - L*L^T|| (or ||A - L*D*L^T||), ||B - A*X|| / ||X||, ||I - A*inv(A)|| /
// ||inv(A)||, each divided by ||A||*n*eps (1-norms, as LAPACK's dpot01, dpot02
// and dpot03 measure them).
Residuals Measure(const Case& c, bool ldlt) {
  const int n = c.n, r = 3;
  // The floor keeps the divisors below from being zero if the matrix itself is zero.
  const double anorm = std::max(Norm1(n, n, c.a.data()), DBL_MIN);
  Residuals res;

  Matrix f = c.a;
  std::vector<double> d(n);
  (ldlt ? SymDet : CholDet)(n, f.data(), d.data());
  // Only the strict lower triangle of f belongs to L; its upper part still holds A and must be
  // left out. For Cholesky the diagonal comes back as 1/d, so d = 0.5 gives L(0, 0) = 2.
  Matrix l((std::size_t)n * n, 0.0), lt;
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < i; ++j) l[(std::size_t)i * n + j] = f[(std::size_t)i * n + j];
    l[(std::size_t)i * n + i] = ldlt ? 1.0 : 1.0 / d[i];
  }
  lt = Transpose(n, n, l);
  // Dividing row i of L^T by d[i] multiplies it by D(i), as d holds reciprocals. lt then holds
  // D*L^T and the product below is the full L*D*L^T.
  if (ldlt)
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) lt[(std::size_t)i * n + j] /= d[i];
  Matrix llt = Mul(n, n, n, l.data(), lt.data());
  for (std::size_t k = 0; k < llt.size(); ++k) llt[k] -= c.a[k];
  res.factor = Norm1(n, n, llt.data()) / (anorm * n * kEps);

  // Reseeding on each call gives matrices of equal order the same right-hand sides, whatever ran
  // before.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Matrix b((std::size_t)n * r), x((std::size_t)n * r);
  for (double& v : b) v = uniform(rng);
  (ldlt ? SymSol : CholSol)(n, r, f.data(), b.data(), d.data(), x.data());
  Matrix ax = Mul(n, n, r, c.a.data(), x.data());
  for (std::size_t k = 0; k < ax.size(); ++k) ax[k] -= b[k];
  // Dividing by the norm of X measures the backward error, which can stay small even where a
  // condition number of 1e12 makes X itself inaccurate.
  res.solve = Norm1(n, r, ax.data()) / (anorm * Norm1(n, r, x.data()) * n * kEps);

  if (!ldlt) {
    Matrix s = c.a;
    s.resize((std::size_t)(n + 1) * n, 0.0);
    CholInv(n, s.data());
    Matrix inv((std::size_t)n * n);
    // Moves the inverse up from one row down and mirrors it, because the product with A needs both
    // triangles.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j <= i; ++j)
        inv[(std::size_t)i * n + j] = inv[(std::size_t)j * n + i] = s[(std::size_t)(i + 1) * n + j];
    Matrix ai = Mul(n, n, n, c.a.data(), inv.data());
    for (int i = 0; i < n; ++i) ai[(std::size_t)i * n + i] -= 1.0;
    res.inverse = Norm1(n, n, ai.data()) / (anorm * Norm1(n, n, inv.data()) * n * kEps);
  }
  return res;
}

std::vector<Case> PositiveDefiniteCatalogue() {
  std::vector<Case> cases;
  // One generator feeds the cases in turn, so inserting a case that draws from it changes the
  // random matrices after it.
  std::mt19937_64 rng(2026);
  for (int n : {1, 2, 3, 5, 10, 40, 100})
    for (double cond : {1.0, 1e3, 1e8, 1e12})
      cases.push_back({"random, cond " + std::to_string(cond), n, WithSpectrum(GeometricSpectrum(n, cond), rng)});
  cases.push_back({"identity", 7, Identity(7)});
  for (int n : {4, 6, 10}) {
    // The array from Hillbert is released with KillMemory, so its elements are copied into the
    // Matrix first.
    double* h = Hillbert(n, 1.0);
    cases.push_back({"Hilbert", n, Matrix(h, h + (std::size_t)n * n)});
    KillMemory(h);
  }
  Matrix base = WithSpectrum(GeometricSpectrum(12, 10.0), rng);
  // Element (i, j) is multiplied by 10^(-8*(i + j)/11), so the scaling runs from 1 at the first
  // diagonal element to 1e-16 at the last.
  cases.push_back({"graded over 1e-8", 12, Graded(12, base, 8.0)});
  // At these two scales the product of two typical elements underflows or overflows, while the
  // elements of L, near 1e-150 or 1e150, remain representable.
  cases.push_back({"scaled near underflow", 12, Scaled(base, 1e-300)});
  cases.push_back({"scaled near overflow", 12, Scaled(base, 1e300)});
  return cases;
}

// Symmetric indefinite, diagonally dominant with diagonal entries of both signs,
// so that L*D*L^T without pivoting is stable.
std::vector<Case> IndefiniteCatalogue() {
  std::vector<Case> cases;
  std::mt19937_64 rng(77);
  for (int n : {2, 3, 10, 40}) {
    Matrix a = RandomSymmetric(n, rng);
    // The n - 1 other elements of a row lie in [-1, 1], so their magnitudes sum to at most n - 1,
    // below n + 1. Row 1 is negative for every n used, so each matrix is indefinite.
    for (int i = 0; i < n; ++i) a[(std::size_t)i * n + i] = (i % 3 == 1 ? -1.0 : 1.0) * (n + 1.0);
    cases.push_back({"indefinite, dominant diagonal", n, a});
  }
  return cases;
}

void Report(const char* what, const Residuals& worst, bool withInverse) {
  std::printf("[ largest scaled residuals ] %s: factor %.3g, solve %.3g", what, worst.factor, worst.solve);
  if (withInverse) std::printf(", inverse %.3g", worst.inverse);
  std::printf("\n");
}

TEST_F(HookTest, CholeskyScaledResidualsStayBelowThreshold) {
  Residuals worst;
  for (const Case& c : PositiveDefiniteCatalogue()) {
    const Residuals r = Measure(c, false);
    EXPECT_LT(r.factor, kThreshold) << std::setprecision(17) << c.name << ", n " << c.n;
    EXPECT_LT(r.solve, kThreshold) << std::setprecision(17) << c.name << ", n " << c.n;
    EXPECT_LT(r.inverse, kThreshold) << std::setprecision(17) << c.name << ", n " << c.n;
    // A NaN residual fails the EXPECT_LT above but does not reach worst, since std::max returns
    // its first argument when the comparison is false.
    worst.factor = std::max(worst.factor, r.factor);
    worst.solve = std::max(worst.solve, r.solve);
    worst.inverse = std::max(worst.inverse, r.inverse);
  }
  // Covers CholDet and CholInv over the whole catalogue: no positive definite case may report a
  // pivot.
  EXPECT_TRUE(g_hook_calls.empty()) << g_hook_calls.size() << " pivots reported";
  Report("CholDet/CholSol/CholInv", worst, true);
}

TEST_F(HookTest, LdltScaledResidualsStayBelowThreshold) {
  Residuals worst;
  for (const Case& c : PositiveDefiniteCatalogue()) {
    const Residuals r = Measure(c, true);
    EXPECT_LT(r.factor, kThreshold) << std::setprecision(17) << c.name << ", n " << c.n;
    EXPECT_LT(r.solve, kThreshold) << std::setprecision(17) << c.name << ", n " << c.n;
    worst.factor = std::max(worst.factor, r.factor);
    worst.solve = std::max(worst.solve, r.solve);
  }
  // This must come before the indefinite cases, which are expected to fill the list.
  EXPECT_TRUE(g_hook_calls.empty()) << g_hook_calls.size() << " pivots reported";
  for (const Case& c : IndefiniteCatalogue()) {
    // Cleared for each case, or calls left by an earlier matrix would satisfy the check that this
    // one reports its negative pivots.
    g_hook_calls.clear();
    const Residuals r = Measure(c, true);
    EXPECT_LT(r.factor, kThreshold) << c.name << ", n " << c.n;
    EXPECT_LT(r.solve, kThreshold) << c.name << ", n " << c.n;
    EXPECT_FALSE(g_hook_calls.empty()) << c.name << ", n " << c.n << ": negative pivots go unreported";
    worst.factor = std::max(worst.factor, r.factor);
    worst.solve = std::max(worst.solve, r.solve);
  }
  Report("SymDet/SymSol", worst, false);
}

}  // namespace
