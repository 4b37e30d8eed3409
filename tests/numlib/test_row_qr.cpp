// The triangular factor folded one block of rows at a time (FoldRows): for
// tall random systems, in blocks of every size, R^T R equals A^T A and the
// least-squares solution from R equals LSQ's on the whole system; the same
// at scales where plain sums of squares underflow or overflow; zero, NaN and
// infinite columns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "matvek.h"
#include "numlib/row_qr.h"

namespace {

struct System {
  int m, k;               // rows; unknowns
  std::vector<double> A;  // m x (k + 1): the matrix and the right-hand side
};

System Random(int m, int k, double scale, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> z(0.0, 1.0);
  System s{m, k, std::vector<double>(static_cast<std::size_t>(m) * (k + 1))};
  for (double& v : s.A) v = scale * z(gen);
  return s;
}

// R (k x (k + 1)) from folding the rows of A in blocks of `block` rows.
std::vector<double> Fold(const System& s, int block) {
  const int w = s.k + 1;
  std::vector<double> R(static_cast<std::size_t>(s.k) * w, 0.0), work;
  for (int first = 0; first < s.m; first += block) {
    const int rows = std::min(block, s.m - first);
    work.assign(s.A.begin() + static_cast<std::ptrdiff_t>(first) * w,
                s.A.begin() + static_cast<std::ptrdiff_t>(first + rows) * w);
    matvek_work::FoldRows(rows, w, s.k, R.data(), work.data());
  }
  return R;
}

std::vector<double> SolveFromR(const std::vector<double>& R, int k) {
  std::vector<double> Rk(static_cast<std::size_t>(k) * k), b(k), x(k);
  for (int i = 0; i < k; ++i) {
    for (int j = 0; j < k; ++j) Rk[static_cast<std::size_t>(i) * k + j] = R[static_cast<std::size_t>(i) * (k + 1) + j];
    b[i] = R[static_cast<std::size_t>(i) * (k + 1) + k];
  }
  LSQ(k, k, 1, Rk.data(), b.data(), x.data(), 0.0);
  return x;
}

std::vector<double> SolveWhole(const System& s) {
  const int w = s.k + 1;
  std::vector<double> A(static_cast<std::size_t>(s.m) * s.k), b(s.m), x(s.k);
  for (int i = 0; i < s.m; ++i) {
    for (int j = 0; j < s.k; ++j) A[static_cast<std::size_t>(i) * s.k + j] = s.A[static_cast<std::size_t>(i) * w + j];
    b[i] = s.A[static_cast<std::size_t>(i) * w + s.k];
  }
  LSQ(s.m, s.k, 1, A.data(), b.data(), x.data(), 0.0);
  return x;
}

TEST(FoldRows, GivesTheFactorAndSolutionOfTheWholeSystem) {
  struct Case {
    int m, k, block;
    double scale;
  };
  const Case cases[] = {{40, 3, 1, 1.0},      {40, 3, 7, 1.0},     {40, 3, 40, 1.0},    {200, 6, 13, 1.0},
                        {5, 5, 2, 1.0},       {120, 1, 9, 1.0},    {90, 4, 10, 1e-300}, {90, 4, 11, 1e300},
                        {60, 5, 6, 1e-170},   {60, 5, 6, 1e160}};
  unsigned seed = 1;
  for (const Case& c : cases) {
    const System s = Random(c.m, c.k, c.scale, seed++);
    const std::vector<double> R = Fold(s, c.block);
    const int w = c.k + 1;
    // R^T R = A^T A over all columns (the right-hand side's too, except its
    // own square, which loses the residual), relative to the largest.
    for (int a = 0; a < c.k; ++a)
      for (int b = a; b < w; ++b) {
        double rr = 0.0, aa = 0.0, big = 0.0;
        for (int i = 0; i <= std::min(a, c.k - 1); ++i)
          rr += (R[static_cast<std::size_t>(i) * w + a] / c.scale) * (R[static_cast<std::size_t>(i) * w + b] / c.scale);
        for (int i = 0; i < c.m; ++i) {
          const double u = s.A[static_cast<std::size_t>(i) * w + a] / c.scale,
                       v = s.A[static_cast<std::size_t>(i) * w + b] / c.scale;
          aa += u * v;
          big = std::max(big, std::fabs(u * v));
        }
        EXPECT_NEAR(rr, aa, 1e-12 * c.m * std::max(big, 1.0)) << c.m << "x" << c.k << " block " << c.block << " scale "
                                                                << c.scale << " (" << a << "," << b << ")";
      }
    for (int i = 0; i < c.k; ++i)
      for (int j = 0; j < i; ++j) EXPECT_EQ(R[static_cast<std::size_t>(i) * w + j], 0.0) << "below the diagonal";
    const std::vector<double> x = SolveFromR(R, c.k), want = SolveWhole(s);
    for (int j = 0; j < c.k; ++j)
      EXPECT_NEAR(x[j], want[j], 1e-10 * std::max(1.0, std::fabs(want[j])))
          << c.m << "x" << c.k << " block " << c.block << " scale " << c.scale << " unknown " << j;
  }
}

TEST(FoldRows, ZeroAndNonFiniteColumns) {
  // A zero column stays zero and leaves the others as they are.
  System s = Random(30, 3, 1.0, 99);
  for (int i = 0; i < s.m; ++i) s.A[static_cast<std::size_t>(i) * 4 + 1] = 0.0;
  const std::vector<double> R = Fold(s, 8);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(R[static_cast<std::size_t>(i) * 4 + 1], 0.0);
  EXPECT_NE(R[0], 0.0);
  EXPECT_NE(R[2 * 4 + 2], 0.0);
  // A NaN or an infinite entry shows in R.
  for (double bad : {std::nan(""), HUGE_VAL}) {
    System t = Random(30, 3, 1.0, 100);
    t.A[5 * 4 + 0] = bad;
    const std::vector<double> Rt = Fold(t, 8);
    EXPECT_TRUE(std::isnan(Rt[0]) || std::isinf(Rt[0])) << bad;
    EXPECT_TRUE(std::isnan(Rt[1])) << bad;
  }
}

}  // namespace
