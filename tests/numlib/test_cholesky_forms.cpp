// The shared Cholesky factorisation of matvek_cholesky.h in both its forms:
// the worked example exactly, the factor and the solves to rounding over a
// few matrices, the untouched upper triangle, solves in place, and the bad
// pivot reported once and carried on.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "matvek_cholesky.h"

namespace {

using matvek_work::CholeskyFactor;
using matvek_work::CholeskyForm;
using matvek_work::CholeskySolve;

constexpr double kEps = 0x1p-52;

// The diagonal of L from d as each form keeps it.
template <CholeskyForm form>
double Pivot(double d) {
  return form == CholeskyForm::kDownReciprocal ? 1.0 / d : d;
}

// Symmetric positive definite test matrices, row-major, both triangles.
struct Matrix {
  std::string name;
  int n;
  std::vector<double> a;
};

std::vector<Matrix> Matrices() {
  std::vector<Matrix> out;
  out.push_back({"2x2 example", 2, {4, 2, 2, 3}});
  // Hilbert 4x4 plus the identity: well conditioned, no zero element.
  Matrix h{"Hilbert + I", 4, std::vector<double>(16)};
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) h.a[i * 4 + j] = 1.0 / (i + j + 1) + (i == j ? 1.0 : 0.0);
  out.push_back(h);
  // B^T*B + diag for a fixed 5x5 B with entries of both signs and spread
  // magnitudes (the mass-balance matrices of the equilibrium look alike).
  Matrix g{"B^T B + diag", 5, std::vector<double>(25, 0.0)};
  double b[25];
  for (int k = 0; k < 25; ++k) b[k] = std::sin(1.0 + 0.7 * k) * std::pow(10.0, (k % 5) - 2);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) {
      double s = i == j ? 1e-3 : 0.0;
      for (int k = 0; k < 5; ++k) s += b[k * 5 + i] * b[k * 5 + j];
      g.a[i * 5 + j] = s;
    }
  out.push_back(g);
  return out;
}

template <CholeskyForm form>
void CheckForm(const Matrix& m) {
  const int n = m.n;
  std::vector<double> f = m.a, d(n);
  int bad = 0;
  CholeskyFactor<form>(n, f.data(), d.data(), [&bad] { ++bad; });
  EXPECT_EQ(bad, 0) << m.name;
  double norm = 0.0;
  for (double v : m.a) norm = std::fmax(norm, std::fabs(v));
  for (int i = 0; i < n; ++i)
    for (int j = i; j < n; ++j) {
      EXPECT_EQ(f[i * n + j], m.a[i * n + j]) << m.name << ": upper triangle (" << i << ", " << j << ") changed";
      // (L*L^T)(j, i) from the strict lower triangle and the pivots.
      double s = 0.0;
      for (int k = 0; k <= i; ++k) {
        const double lj = k == j ? Pivot<form>(d[k]) : f[j * n + k];
        const double li = k == i ? Pivot<form>(d[k]) : f[i * n + k];
        s += lj * li;
      }
      EXPECT_NEAR(s, m.a[j * n + i], 16 * n * kEps * norm) << m.name << " (" << j << ", " << i << ")";
    }
  // A*X = B for two right-hand sides, separately and in place.
  const int r = 2;
  std::vector<double> rhs(n * r), x(n * r);
  for (int i = 0; i < n * r; ++i) rhs[i] = 1.0 + i % 3 - 0.25 * i;
  CholeskySolve<form>(n, r, f.data(), rhs.data(), d.data(), x.data());
  std::vector<double> in_place = rhs;
  CholeskySolve<form>(n, r, f.data(), in_place.data(), d.data(), in_place.data());
  for (int c = 0; c < r; ++c)
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(in_place[i * r + c], x[i * r + c]) << m.name << ": in place differs";
      double s = 0.0, scale = 0.0;
      for (int k = 0; k < n; ++k) {
        s += m.a[i * n + k] * x[k * r + c];
        scale += std::fabs(m.a[i * n + k] * x[k * r + c]);
      }
      EXPECT_NEAR(s, rhs[i * r + c], 64 * n * kEps * (scale + std::fabs(rhs[i * r + c]))) << m.name;
    }
}

TEST(CholeskyForms, FactorAndSolveToRoundingInBothForms) {
  for (const Matrix& m : Matrices()) {
    CheckForm<CholeskyForm::kDownReciprocal>(m);
    CheckForm<CholeskyForm::kUpDivide>(m);
  }
}

TEST(CholeskyForms, WorkedExampleExactly) {
  // A = ((4, 2), (2, 3)) = L*L^T with L = ((2, 0), (1, sqrt 2)).
  for (int form = 0; form < 2; ++form) {
    double a[4] = {4, 2, 2, 3};
    double d[2];
    if (form == 0) {
      CholeskyFactor<CholeskyForm::kDownReciprocal>(2, a, d, [] {});
      EXPECT_EQ(d[0], 0.5);
      EXPECT_EQ(d[1], 1.0 / std::sqrt(2.0));
    } else {
      CholeskyFactor<CholeskyForm::kUpDivide>(2, a, d, [] {});
      EXPECT_EQ(d[0], 2.0);
      EXPECT_EQ(d[1], std::sqrt(2.0));
    }
    EXPECT_EQ(a[2], 1.0) << "form " << form;
    EXPECT_EQ(a[1], 2.0) << "form " << form;
  }
}

TEST(CholeskyForms, BadPivotReportedOnceAndCarriedIntoTheSolve) {
  // ((4, 2), (2, 1)) is singular: the second pivot is 0.
  auto run = [](auto form_tag, double* x) {
    constexpr CholeskyForm form = decltype(form_tag)::value;
    double a[4] = {4, 2, 2, 1};
    double d[2];
    int bad = 0;
    CholeskyFactor<form>(2, a, d, [&bad] { ++bad; });
    const double b[2] = {1.0, 1.0};
    CholeskySolve<form>(2, 1, a, b, d, x);
    return bad;
  };
  double x[2];
  EXPECT_EQ(run(std::integral_constant<CholeskyForm, CholeskyForm::kDownReciprocal>{}, x), 1);
  EXPECT_FALSE(std::isfinite(x[0]) && std::isfinite(x[1]));
  EXPECT_EQ(run(std::integral_constant<CholeskyForm, CholeskyForm::kUpDivide>{}, x), 1);
  EXPECT_FALSE(std::isfinite(x[0]) && std::isfinite(x[1]));
}

}  // namespace
