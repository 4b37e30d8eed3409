// Non-negative least squares, least distance programming and least squares
// under inequality constraints, judged by their optimality conditions rather
// than by stored answers.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "matvek.h"

namespace {

std::vector<std::pair<int, std::string>> g_hook_calls;

// While set, LSQ answers NNLS's subproblems with a sequence that sends the
// active-set method round in a circle; otherwise it is the library's.
bool g_circular_lsq = false;
int g_lsq_calls = 0;
int g_two_column_solves = 0;

using LsqFunction = void (*)(int, int, int, const double*, const double*, double*, double);

}  // namespace

// Interposes the library's error hook: the library's own calls reach this one.
extern "C" void vkerr(int code, const char* routine) { g_hook_calls.emplace_back(code, routine ? routine : ""); }

// Interposes LSQ the same way, forwarding to the library's own unless a test
// asks for the circular answers.
extern "C" void LSQ(int m, int n, int p, const double* A, const double* B, double* X, double tolerance) {
  ++g_lsq_calls;
  if (!g_circular_lsq) {
    static const LsqFunction library_lsq = reinterpret_cast<LsqFunction>(dlsym(RTLD_NEXT, "LSQ"));
    library_lsq(m, n, p, A, B, X, tolerance);
    return;
  }
  // For E = I (2 x 2): one column gives 1; two columns give (1, -1) and
  // (-1, 1) in turn, so that the variable just added stays positive and the
  // other one is stepped out, to be added again in the next pass.
  if (n == 1) {
    X[0] = 1.0;
  } else {
    const bool odd = (g_two_column_solves++ % 2) == 0;
    X[0] = odd ? 1.0 : -1.0;
    X[1] = -X[0];
  }
}

namespace {

constexpr double kEps = 2.220446049250313e-16;
using Vec = std::vector<double>;

struct Matrix {
  int rows = 0, cols = 0;
  Vec a;  // row-major
  Matrix(int r, int c) : rows(r), cols(c), a(static_cast<size_t>(r) * c, 0.0) {}
  double& operator()(int i, int j) { return a[static_cast<size_t>(i) * cols + j]; }
  double operator()(int i, int j) const { return a[static_cast<size_t>(i) * cols + j]; }
};

Matrix RandomMatrix(int rows, int cols, std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Matrix m(rows, cols);
  for (double& v : m.a) v = normal(rng);
  return m;
}

Vec RandomVector(int n, std::mt19937& rng) {
  std::normal_distribution<double> normal;
  Vec v(n);
  for (double& x : v) x = normal(rng);
  return v;
}

Vec Times(const Matrix& A, const Vec& x) {
  Vec y(A.rows, 0.0);
  for (int i = 0; i < A.rows; ++i)
    for (int j = 0; j < A.cols; ++j) y[i] += A(i, j) * x[j];
  return y;
}

Vec TransposeTimes(const Matrix& A, const Vec& y) {
  Vec x(A.cols, 0.0);
  for (int i = 0; i < A.rows; ++i)
    for (int j = 0; j < A.cols; ++j) x[j] += A(i, j) * y[i];
  return x;
}

double Norm(const Vec& v) {
  double s = 0.0;
  for (double x : v) s += x * x;
  return std::sqrt(s);
}

double FrobeniusNorm(const Matrix& A) { return Norm(A.a); }

Vec Minus(const Vec& a, const Vec& b) {
  Vec c(a.size());
  for (size_t i = 0; i < a.size(); ++i) c[i] = a[i] - b[i];
  return c;
}

// Least-squares solution of A*x ~ b for A of full column rank, by the normal
// equations and Gaussian elimination with partial pivoting: an independent
// reference for small, well-conditioned problems.
Vec ReferenceLeastSquares(const Matrix& A, const Vec& b) {
  const int n = A.cols;
  Matrix N(n, n + 1);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < A.rows; ++k) N(i, j) += A(k, i) * A(k, j);
    for (int k = 0; k < A.rows; ++k) N(i, n) += A(k, i) * b[k];
  }
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(N(r, c)) > std::fabs(N(pivot, c))) pivot = r;
    for (int j = 0; j <= n; ++j) std::swap(N(c, j), N(pivot, j));
    for (int r = c + 1; r < n; ++r) {
      const double factor = N(r, c) / N(c, c);
      for (int j = c; j <= n; ++j) N(r, j) -= factor * N(c, j);
    }
  }
  Vec x(n);
  for (int i = n - 1; i >= 0; --i) {
    double s = N(i, n);
    for (int j = i + 1; j < n; ++j) s -= N(i, j) * x[j];
    x[i] = s / N(i, i);
  }
  return x;
}

Matrix Columns(const Matrix& A, const std::vector<int>& which) {
  Matrix S(A.rows, static_cast<int>(which.size()));
  for (int i = 0; i < A.rows; ++i)
    for (size_t c = 0; c < which.size(); ++c) S(i, static_cast<int>(c)) = A(i, which[c]);
  return S;
}

Matrix RowsTransposed(const Matrix& A, const std::vector<int>& which) {
  Matrix S(A.cols, static_cast<int>(which.size()));
  for (int j = 0; j < A.cols; ++j)
    for (size_t c = 0; c < which.size(); ++c) S(j, static_cast<int>(c)) = A(which[c], j);
  return S;
}

Vec RunNNLS(const Matrix& E, const Vec& f) {
  Vec x(E.cols, -7.0);
  NNLS(E.rows, E.cols, E.a.data(), f.data(), x.data());
  return x;
}

// ---- NNLS ----------------------------------------------------------------

// x >= 0, w = E^T*(f - E*x) zero where x > 0 and not positive where x = 0.
void ExpectNnlsOptimal(const Matrix& E, const Vec& f, const Vec& x, const std::string& what) {
  const Vec w = TransposeTimes(E, Minus(f, Times(E, x)));
  const double scale = FrobeniusNorm(E) * (FrobeniusNorm(E) * Norm(x) + Norm(f));
  const double tol = 1e3 * kEps * scale;
  for (int k = 0; k < E.cols; ++k) {
    EXPECT_GE(x[k], 0.0) << what << " k " << k;
    if (x[k] > 0.0)
      EXPECT_NEAR(w[k], 0.0, tol) << what << " k " << k << " x " << x[k];
    else
      EXPECT_LE(w[k], tol) << what << " k " << k;
  }
}

TEST(NNLS, RandomProblemsMeetTheOptimalityConditions) {
  struct Shape {
    int m, n;
  };
  const Shape shapes[] = {{10, 4}, {6, 6}, {20, 8}, {40, 15}, {5, 9}, {1, 3}, {3, 1}};
  std::mt19937 rng(20261215);
  for (const Shape& s : shapes)
    for (int trial = 0; trial < 20; ++trial) {
      const Matrix E = RandomMatrix(s.m, s.n, rng);
      const Vec f = RandomVector(s.m, rng);
      const Vec x = RunNNLS(E, f);
      ExpectNnlsOptimal(E, f, x,
                        "m " + std::to_string(s.m) + " n " + std::to_string(s.n) + " trial " + std::to_string(trial));
    }
}

TEST(NNLS, MatchesExhaustiveSearchOverActiveSets) {
  // Full column rank: the solution is unique, and it is the best residual
  // among the unconstrained solutions on column subsets that come out positive.
  std::mt19937 rng(4);
  for (int n = 1; n <= 5; ++n)
    for (int trial = 0; trial < 30; ++trial) {
      const int m = n + 3;
      const Matrix E = RandomMatrix(m, n, rng);
      const Vec f = RandomVector(m, rng);
      double best = Norm(f);
      Vec best_x(n, 0.0);
      for (int mask = 1; mask < (1 << n); ++mask) {
        std::vector<int> set;
        for (int k = 0; k < n; ++k)
          if (mask & (1 << k)) set.push_back(k);
        const Vec y = ReferenceLeastSquares(Columns(E, set), f);
        if (!std::all_of(y.begin(), y.end(), [](double v) { return v > 0.0; })) continue;
        Vec x(n, 0.0);
        for (size_t c = 0; c < set.size(); ++c) x[set[c]] = y[c];
        const double residual = Norm(Minus(f, Times(E, x)));
        if (residual < best) {
          best = residual;
          best_x = x;
        }
      }
      const Vec x = RunNNLS(E, f);
      const std::string what = "n " + std::to_string(n) + " trial " + std::to_string(trial);
      EXPECT_NEAR(Norm(Minus(f, Times(E, x))), best, 1e-12 * (1.0 + best)) << what;
      for (int k = 0; k < n; ++k) EXPECT_NEAR(x[k], best_x[k], 1e-10) << what << " k " << k;
    }
}

TEST(NNLS, RecoversASparseNonNegativeSolution) {
  std::mt19937 rng(11);
  const Matrix E = RandomMatrix(30, 10, rng);
  const Vec truth = {0.0, 2.5, 0.0, 0.0, 1.0, 0.0, 3.0, 0.0, 0.0, 0.25};
  const Vec x = RunNNLS(E, Times(E, truth));
  for (int k = 0; k < 10; ++k) EXPECT_NEAR(x[k], truth[k], 1e-12) << "k " << k;
}

TEST(NNLS, SpecialCases) {
  // Unconstrained solution already non-negative: returned as it is.
  {
    Matrix E(3, 2);
    E.a = {1, 0, 0, 1, 1, 1};
    const Vec f = {1, 2, 3};  // least squares (1, 2) exactly
    const Vec x = RunNNLS(E, f);
    EXPECT_NEAR(x[0], 1.0, 1e-14);
    EXPECT_NEAR(x[1], 2.0, 1e-14);
  }
  // E^T*f <= 0 everywhere: x = 0 exactly.
  {
    Matrix E(2, 3);
    E.a = {1, 1, 0, 2, 0.5, 1};
    const Vec x = RunNNLS(E, {-1, -0.5});  // E^T*f = (-2, -1.25, -0.5)
    for (double v : x) EXPECT_EQ(v, 0.0);
  }
  // Two equal columns (rank deficient): any split of 1 between them is optimal.
  {
    Matrix E(2, 2);
    E.a = {1, 1, 1, 1};
    const Vec x = RunNNLS(E, {1, 1});
    ExpectNnlsOptimal(E, {1, 1}, x, "equal columns");
    EXPECT_NEAR(x[0] + x[1], 1.0, 1e-14);
  }
}

TEST(NNLS, StopsAtItsPassBoundWithANonNegativeX) {
  Matrix E(2, 2);
  E.a = {1, 0, 0, 1};
  g_circular_lsq = true;
  g_lsq_calls = 0;
  g_two_column_solves = 0;
  const Vec x = RunNNLS(E, {1, 1});
  g_circular_lsq = false;
  // Every pass adds one variable and steps the other out; without a bound this
  // never ends. 3*n passes of at most n + 1 solves each.
  EXPECT_GE(g_lsq_calls, 2);
  EXPECT_LE(g_lsq_calls, 3 * 2 * (2 + 1));
  for (double v : x) EXPECT_GE(v, 0.0);
}

TEST(NNLS, EmptyDimensions) {
  Vec x = {5.0};
  NNLS(3, 0, nullptr, nullptr, x.data());
  EXPECT_EQ(x[0], 5.0);  // nothing to write
  Vec y = {5.0, 6.0};
  NNLS(0, 2, nullptr, nullptr, y.data());
  EXPECT_EQ(y[0], 0.0);
  EXPECT_EQ(y[1], 0.0);
}

TEST(NNLS, EndsOnBadNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937 rng(3);
  for (int variant = 0; variant < 5; ++variant) {
    Matrix E = RandomMatrix(6, 4, rng);
    Vec f = RandomVector(6, rng);
    switch (variant) {
      case 0:
        f[2] = nan;
        break;
      case 1:
        E(1, 1) = nan;
        break;
      case 2:
        E(0, 3) = inf;
        break;
      case 3:  // near underflow
        for (double& v : E.a) v *= 1e-300;
        break;
      case 4:  // squares near overflow
        for (double& v : E.a) v *= 1e150;
        break;
    }
    const Vec x = RunNNLS(E, f);  // must end
    for (double v : x) EXPECT_FALSE(v < 0.0) << "variant " << variant;
  }
}

// ---- LDP -----------------------------------------------------------------

Vec RunLDP(const Matrix& G, const Vec& h) {
  Vec x(G.cols, -7.0);
  LDP(G.rows, G.cols, G.a.data(), h.data(), x.data());
  return x;
}

// Feasible; x = G_A^T*lambda with lambda >= 0 over the active constraints.
void ExpectLdpOptimal(const Matrix& G, const Vec& h, const Vec& x, const std::string& what) {
  const Vec gx = Times(G, x);
  const double scale = FrobeniusNorm(G) * Norm(x) + Norm(h);
  const double tol = 1e4 * kEps * scale;
  std::vector<int> active;
  for (int i = 0; i < G.rows; ++i) {
    EXPECT_GE(gx[i] - h[i], -tol) << what << " constraint " << i;
    if (gx[i] - h[i] <= 1e-8 * scale) active.push_back(i);
  }
  if (active.empty()) {
    EXPECT_NEAR(Norm(x), 0.0, tol) << what;
    return;
  }
  const Matrix GA = RowsTransposed(G, active);  // n x |A|
  const Vec lambda = ReferenceLeastSquares(GA, x);
  EXPECT_NEAR(Norm(Minus(Times(GA, lambda), x)), 0.0, 1e-8 * (1.0 + Norm(x))) << what;
  for (double l : lambda) EXPECT_GE(l, -1e-8) << what;
}

TEST(LDP, RandomCompatibleProblemsMeetTheOptimalityConditions) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<double> slack(0.0, 0.5);
  const std::pair<int, int> shapes[] = {{3, 5}, {5, 5}, {12, 4}, {20, 6}, {1, 3}};
  for (auto [m, n] : shapes)
    for (int trial = 0; trial < 15; ++trial) {
      const Matrix G = RandomMatrix(m, n, rng);
      const Vec x0 = RandomVector(n, rng);
      Vec h = Times(G, x0);
      for (double& v : h) v -= slack(rng);  // x0 is feasible
      g_hook_calls.clear();
      const Vec x = RunLDP(G, h);
      const std::string what = "m " + std::to_string(m) + " n " + std::to_string(n) + " trial " + std::to_string(trial);
      EXPECT_TRUE(g_hook_calls.empty()) << what;
      ExpectLdpOptimal(G, h, x, what);
      EXPECT_LE(Norm(x), Norm(x0) * (1.0 + 1e-12)) << what;  // no longer than a feasible point
    }
}

TEST(LDP, SmallCases) {
  {  // h <= 0: the origin is feasible
    Matrix G(3, 2);
    G.a = {1, 2, -1, 0.5, 3, -4};
    const Vec x = RunLDP(G, {-1, 0, -2});
    EXPECT_EQ(x[0], 0.0);
    EXPECT_EQ(x[1], 0.0);
  }
  {  // x0 + x1 >= 2
    Matrix G(1, 2);
    G.a = {1, 1};
    const Vec x = RunLDP(G, {2});
    EXPECT_NEAR(x[0], 1.0, 1e-14);
    EXPECT_NEAR(x[1], 1.0, 1e-14);
  }
  {  // no constraints
    Matrix G(0, 3);
    const Vec x = RunLDP(G, {});
    for (double v : x) EXPECT_EQ(v, 0.0);
  }
}

TEST(LDP, IncompatibleConstraintsCallTheHookAndGiveNaN) {
  struct Case {
    const char* name;
    int m, n;
    Vec g, h;
  };
  const Case cases[] = {
      {"x >= 1 and -x >= 0", 2, 1, {1, -1}, {1, 0}},
      {"x0 >= 1, x1 >= 1, x0 + x1 <= 1", 3, 2, {1, 0, 0, 1, -1, -1}, {1, 1, -1}},
      {"0 >= 1 with no variables", 1, 0, {}, {1}},
  };
  for (const Case& c : cases) {
    g_hook_calls.clear();
    Vec x(c.n, 0.0);
    LDP(c.m, c.n, c.g.data(), c.h.data(), x.data());
    ASSERT_EQ(g_hook_calls.size(), 1u) << c.name;
    EXPECT_EQ(g_hook_calls[0].first, 2) << c.name;
    EXPECT_EQ(g_hook_calls[0].second, "ldp") << c.name;
    for (double v : x) EXPECT_TRUE(std::isnan(v)) << c.name;
  }
}

// ---- IELS ----------------------------------------------------------------

Vec RunIELS(const Matrix& E, const Matrix& G, const Vec& f, const Vec& h) {
  Vec x(E.cols, -7.0);
  IELS(E.rows, G.rows, E.cols, E.a.data(), G.a.data(), f.data(), h.data(), x.data());
  return x;
}

// Feasible; E^T*(E*x - f) = G_A^T*lambda with lambda >= 0 over the active
// constraints.
void ExpectIelsOptimal(const Matrix& E, const Matrix& G, const Vec& f, const Vec& h, const Vec& x,
                       const std::string& what) {
  const Vec gx = Times(G, x);
  const Vec gradient = TransposeTimes(E, Minus(Times(E, x), f));
  const double scale = FrobeniusNorm(G) * Norm(x) + Norm(h) + 1.0;
  const double gscale = FrobeniusNorm(E) * (FrobeniusNorm(E) * Norm(x) + Norm(f));
  std::vector<int> active;
  for (int i = 0; i < G.rows; ++i) {
    EXPECT_GE(gx[i] - h[i], -1e4 * kEps * scale) << what << " constraint " << i;
    if (gx[i] - h[i] <= 1e-8 * scale) active.push_back(i);
  }
  if (active.empty()) {
    EXPECT_NEAR(Norm(gradient), 0.0, 1e4 * kEps * gscale) << what;
    return;
  }
  const Matrix GA = RowsTransposed(G, active);
  const Vec lambda = ReferenceLeastSquares(GA, gradient);
  EXPECT_NEAR(Norm(Minus(Times(GA, lambda), gradient)), 0.0, 1e-8 * (1.0 + gscale)) << what;
  for (double l : lambda) EXPECT_GE(l, -1e-8 * (1.0 + gscale)) << what;
}

TEST(IELS, RandomCompatibleProblemsMeetTheOptimalityConditions) {
  std::mt19937 rng(5150);
  std::uniform_real_distribution<double> slack(0.0, 0.5);
  struct Shape {
    int m, mc, n;
  };
  const Shape shapes[] = {{6, 3, 4}, {10, 8, 5}, {4, 4, 4}, {8, 1, 3}, {12, 6, 2}};
  for (const Shape& s : shapes)
    for (int trial = 0; trial < 15; ++trial) {
      const Matrix E = RandomMatrix(s.m, s.n, rng);
      const Vec f = RandomVector(s.m, rng);
      const Matrix G = RandomMatrix(s.mc, s.n, rng);
      const Vec x0 = RandomVector(s.n, rng);
      Vec h = Times(G, x0);
      for (double& v : h) v -= slack(rng);
      g_hook_calls.clear();
      const Vec x = RunIELS(E, G, f, h);
      const std::string what = "m " + std::to_string(s.m) + " mc " + std::to_string(s.mc) + " n " +
                               std::to_string(s.n) + " trial " + std::to_string(trial);
      EXPECT_TRUE(g_hook_calls.empty()) << what;
      ExpectIelsOptimal(E, G, f, h, x, what);
    }
}

TEST(IELS, SmallCases) {
  {  // identity, f = (1, 1), -x0 >= -0.5
    Matrix E(2, 2);
    E.a = {1, 0, 0, 1};
    Matrix G(1, 2);
    G.a = {-1, 0};
    const Vec x = RunIELS(E, G, {1, 1}, {-0.5});
    EXPECT_NEAR(x[0], 0.5, 1e-14);
    EXPECT_NEAR(x[1], 1.0, 1e-14);
  }
  {  // no constraints: the ordinary least-squares solution, non-square E
    std::mt19937 rng(8);
    const Matrix E = RandomMatrix(7, 3, rng);
    const Vec f = RandomVector(7, rng);
    const Matrix G(0, 3);
    const Vec x = RunIELS(E, G, f, {});
    const Vec expected = ReferenceLeastSquares(E, f);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(x[k], expected[k], 1e-12) << "k " << k;
  }
  {  // inactive constraint: the unconstrained solution stands
    Matrix E(3, 2);
    E.a = {2, 0, 0, 1, 1, 1};
    Matrix G(1, 2);
    G.a = {1, 1};
    const Vec f = {2, 3, 4};  // solution (1, 3) exactly
    const Vec x = RunIELS(E, G, f, {-10});
    EXPECT_NEAR(x[0], 1.0, 1e-13);
    EXPECT_NEAR(x[1], 3.0, 1e-13);
  }
}

TEST(IELS, IncompatibleConstraintsCallTheHookAndGiveNaN) {
  Matrix E(3, 2);
  E.a = {1, 2, 0, 1, 3, -1};
  Matrix G(2, 2);
  G.a = {1, 1, -1, -1};  // x0 + x1 >= 1 and x0 + x1 <= -1
  g_hook_calls.clear();
  const Vec x = RunIELS(E, G, {1, 2, 3}, {1, 1});
  ASSERT_EQ(g_hook_calls.size(), 1u);
  EXPECT_EQ(g_hook_calls[0], std::make_pair(2, std::string("ldp")));
  for (double v : x) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
