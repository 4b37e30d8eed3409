// Huber's criterion: tuning and consistency constants, loss and weights,
// the scale update and the variance factor of the covariance matrix.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/robust.h"

namespace {

using kvorn::HuberBeta;
using kvorn::HuberConst;
using kvorn::HuberPsi;
using kvorn::HuberRho;
using kvorn::NewtonWeight;
using kvorn::SqrtWeight;

TEST(HuberConst, TranslatesThePercentOfOutliers) {
  const struct {
    int metric;
    double want;
  } cases[] = {
      {0, 1000.0},
      {5, 1.4 - 0.1 * (0.05 - 0.0498) / (0.0655 - 0.0498)},     // between E[14] and E[13]
      {100, 0.1 - 0.1 * (1.0 - 0.8753) / (1.0001 - 0.8753)},    // between E[1] and E[0]
      {101, std::numeric_limits<double>::min()},
      {250, std::numeric_limits<double>::min()},
  };
  for (const auto& c : cases) {
    const double k = HuberConst(c.metric * 0.01);
    EXPECT_NEAR(k, c.want, 1e-14 * c.want) << "Metric " << c.metric;
  }
}

TEST(HuberConst, HitsTheTablePointsAndFallsWithTheContamination) {
  // At a tabulated contamination the interpolation returns its constant.
  const struct {
    double eps, k;
  } table[] = {{0.1428, 1.0}, {0.0084, 2.0}, {0.0498, 1.4}, {0.8753, 0.1}, {0.0004, 2.9}, {0.0003, 3.0}};
  for (const auto& t : table) EXPECT_NEAR(HuberConst(t.eps), t.k, 1e-12) << "eps " << t.eps;
  EXPECT_EQ(HuberConst(0.00029), 1000.0);
  EXPECT_NEAR(HuberConst(0.00035), 2.95, 1e-12);  // below 0.0004: between E[30] and E[29]
  double prev = HuberConst(0.0003);
  for (int metric = 1; metric <= 100; ++metric) {
    const double k = HuberConst(metric * 0.01);
    EXPECT_LT(k, prev) << "Metric " << metric;
    EXPECT_GT(k, 0.0);
    prev = k;
  }
  EXPECT_EQ(HuberConst(std::numeric_limits<double>::quiet_NaN()), std::numeric_limits<double>::min());
}

// E[psi_k(Z)^2] for a standard normal Z by the exact normal integrals:
// P(|Z| <= k) = erf(k / sqrt 2) times the variance of Z restricted to
// [-k, k], plus k^2 P(|Z| > k); the first integral is
// P - 2 k phi(k), so beta = k^2 + (1 - k^2) P - 2 k phi(k).
double ExactHuberBeta(double k) {
  const double P = std::erf(k / std::sqrt(2.0));
  const double phi = std::exp(-k * k / 2.0) / std::sqrt(2.0 * std::acos(-1.0));
  return k * k + (1.0 - k * k) * P - 2.0 * k * phi;
}

// The same expectation by quadrature of psi_k(z)^2 phi(z) over [-12, 12]
// (composite Simpson, the kinks at +-k on grid points), to check the closed
// form above.
double QuadratureHuberBeta(double k) {
  const double pi = std::acos(-1.0);
  auto f = [&](double z) {
    const double p = std::fabs(z) <= k ? z : k;
    return p * p * std::exp(-z * z / 2.0) / std::sqrt(2.0 * pi);
  };
  auto simpson = [&](double a, double b, int pieces) {
    const double h = (b - a) / pieces;
    double sum = f(a) + f(b);
    for (int i = 1; i < pieces; ++i) sum += (i % 2 == 1 ? 4.0 : 2.0) * f(a + i * h);
    return sum * h / 3.0;
  };
  const double b = std::fmin(k, 12.0);
  return simpson(-12.0, -b, 20000) + simpson(-b, b, 20000) + simpson(b, 12.0, 20000);
}

TEST(HuberBeta, IsTheExpectedSquaredPsiOfANormalVariable) {
  EXPECT_EQ(HuberBeta(1000.0), 1.0);
  // The erf approximation is good to about 1.5e-7, which the formula
  // multiplies by |1 - k^2|.
  for (double k : {0.5, 1.0, 1.345, 2.0, 3.0}) {
    const double exact = ExactHuberBeta(k);
    ASSERT_NEAR(QuadratureHuberBeta(k), exact, 1e-12) << "k " << k;
    EXPECT_NEAR(HuberBeta(k), exact, 2e-7 * std::max(1.0, std::fabs(1.0 - k * k))) << "k " << k;
  }
}

TEST(HuberLoss, InlierBoundaryAndBothBranches) {
  const double k = 1.5;
  // |x| <= k, at k, beyond k on both sides.
  const struct {
    double x, rho, psi;
  } cases[] = {{0.5, 0.125, 0.5},       {-1.0, 0.5, -1.0},      {1.5, 1.125, 1.5},
               {-1.5, 1.125, -1.5},     {4.0, 1.5 * 4.0 - 1.125, 1.5}, {-4.0, 1.5 * 4.0 - 1.125, -1.5}};
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(HuberRho(c.x, k), c.rho) << "x " << c.x;
    EXPECT_EQ(HuberPsi(c.x, k), c.psi) << "x " << c.x;
  }
  // psi is the derivative of rho on both branches.
  for (double x : {-3.0, -0.7, 0.3, 1.2, 2.5}) {
    const double h = 1e-6;
    EXPECT_NEAR((HuberRho(x + h, k) - HuberRho(x - h, k)) / (2 * h), HuberPsi(x, k), 1e-8) << "x " << x;
  }
}

TEST(HuberWeights, AgreeWithTheLossOnBothSidesOfTheBoundary) {
  const double sigma = 0.5, k = 2.0;
  // r / sigma exactly k counts as an inlier.
  EXPECT_EQ(SqrtWeight(1.0, sigma, k), 1.0 / std::sqrt(sigma));
  EXPECT_EQ(NewtonWeight(-1.0, sigma, k), 1.0 / sigma);
  for (double r : {-3.0, -1.0, -0.2, 0.0, 0.4, 1.0, 1.0000001, 7.0}) {
    const double w = SqrtWeight(r, sigma, k);
    const double nw = NewtonWeight(r, sigma, k);
    const bool inlier = std::fabs(r / sigma) <= k;
    // The squared weighted residual is r^2/sigma for an inlier, k|r| beyond.
    EXPECT_NEAR(w * r * w * r, inlier ? r * r / sigma : k * std::fabs(r), 1e-14) << "r " << r;
    EXPECT_NEAR(nw, w * w, 1e-15) << "r " << r;
    EXPECT_NEAR(nw * r, HuberPsi(r / sigma, k), 1e-15) << "r " << r;
  }
  // Least squares: every realistic residual is an inlier.
  EXPECT_EQ(SqrtWeight(1e3, 2.0, 1000.0), 1.0 / std::sqrt(2.0));
  EXPECT_EQ(NewtonWeight(-1e3, 2.0, 1000.0), 0.5);
}

TEST(UpdateScale, ImprovementRescalesAndOtherwiseHalvesTowardsTheSavedScale) {
  const double k = 1.5;
  const std::vector<double> r = {0.1, -0.4, 3.0, -0.2, 0.6, -5.0};
  const int N = static_cast<int>(r.size());
  const double dofBeta = 4.0 * HuberBeta(k);

  kvorn::ScaleState st = kvorn::InitialScaleState();
  EXPECT_EQ(st.fBest, std::numeric_limits<double>::max());
  EXPECT_EQ(st.sigmaSaved, 0.0);

  // A better criterion: Huber's proposal 2.
  const double sigma = 0.8;
  double sum = 0.0;
  for (double x : r) sum += HuberPsi(x / sigma, k) * HuberPsi(x / sigma, k);
  const double next = kvorn::UpdateScale(10.0, sigma, r.data(), N, k, dofBeta, st);
  EXPECT_DOUBLE_EQ(next, sigma * std::sqrt(sum / dofBeta));
  EXPECT_EQ(st.fBest, 10.0);
  EXPECT_EQ(st.sigmaSaved, sigma);

  // No improvement (equal counts as none): halfway back to the saved scale.
  EXPECT_DOUBLE_EQ(kvorn::UpdateScale(10.0, next, r.data(), N, k, dofBeta, st), (sigma + next) / 2);
  EXPECT_DOUBLE_EQ(kvorn::UpdateScale(12.0, 2.0, r.data(), N, k, dofBeta, st), (sigma + 2.0) / 2);
  EXPECT_EQ(st.fBest, 10.0);
  EXPECT_EQ(st.sigmaSaved, sigma);
}

TEST(CovarianceFactor, UsesHubersSmallSampleCorrection) {
  // The conversion of natural-log variances to decimal ones: the inverse of
  // the stored decimal-to-natural factor 2.302585092994.
  const double c = 1.0 / 2.302585092994;
  // Least squares: all inliers, phi = 1, K = 1.
  {
    const std::vector<double> r = {0.5, -1.0, 2.0, 0.25};
    const double A = 0.25 + 1.0 + 4.0 + 0.0625;
    EXPECT_DOUBLE_EQ(kvorn::CovarianceFactor(r.data(), 4, 3, 1000.0, 1.0), c * c * A / 3);
  }
  // Two of ten residuals beyond k = 1 (the one at exactly k is an inlier),
  // seven degrees of freedom: q = 0.3 as a real number, not 10 / 7 truncated.
  {
    const std::vector<double> r = {0.1, -0.2, 0.3, 1.0, -0.5, 0.6, 3.0, -4.0, 0.0, 0.9};
    const double A = 0.01 + 0.04 + 0.09 + 1.0 + 0.25 + 0.36 + 1.0 + 1.0 + 0.0 + 0.81;
    const double phi = 0.8, K = 1.0 + 0.3 * (1.0 - phi) / phi;
    EXPECT_NEAR(kvorn::CovarianceFactor(r.data(), 10, 7, 1.0, 1.0), std::pow(c * K / phi, 2) * A / 7, 1e-15);
    EXPECT_GT(K, 1.0);
  }
  // Every residual beyond k: the count is taken as 1, phi = 1/N.
  {
    const std::vector<double> r = {5.0, -6.0, 7.0, -8.0};
    const double k = 2.0, phi = 0.25, K = 1.0 + 0.5 * (1.0 - phi) / phi;
    EXPECT_NEAR(kvorn::CovarianceFactor(r.data(), 4, 2, k, 1.0), std::pow(c * K / phi, 2) * 16.0 / 2, 1e-12);
  }
}

// The residuals and the scale in other units (both times a) give the same
// factor up to a^2, whatever the size of the residuals: the clipping bound
// is k sigma, not k. Residuals of 1e4 with k = 1000 (least squares) were
// clipped to 1000 when the bound ignored sigma.
TEST(CovarianceFactor, ScalesWithTheResidualsAndTheScale) {
  const std::vector<double> r = {0.1, -0.2, 0.3, 1.0, -0.5, 0.6, 3.0, -4.0, 0.0, 0.9};
  for (const double k : {1.0, 1.5, 1000.0}) {
    const double base = kvorn::CovarianceFactor(r.data(), 10, 7, k, 0.8);
    for (const double a : {1e-9, 1e-3, 1e4, 1e6}) {
      std::vector<double> scaled(r);
      for (double& v : scaled) v *= a;
      EXPECT_NEAR(kvorn::CovarianceFactor(scaled.data(), 10, 7, k, 0.8 * a) / (a * a), base, 1e-13 * base)
          << "k " << k << ", a " << a;
    }
  }
}

}  // namespace
