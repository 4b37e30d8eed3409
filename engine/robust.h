// Huber's robust criterion: the tuning constant from the percent of outliers,
// the consistency constant, loss and weights, the scale update and the
// variance factor of the covariance matrix.
#pragma once

#include <cmath>

namespace kvorn {

// Huber's constant k for a contamination eps = Metric * 0.01 (table lookup
// with linear interpolation; 1000 below 0.0003).
double HuberConst(double eps);

// beta = E[psi_k(Z)^2] for a standard normal Z; exactly 1 for k = 1000.
double HuberBeta(double k);

// The loss and the weights are taken for every measurement of every
// evaluation: defined here, so that the loops that call them inline them.

// rho_k(x) = x^2/2 for |x| <= k, k|x| - k^2/2 otherwise.
inline double HuberRho(double x, double k) {
  const double ax = std::fabs(x);
  return ax <= k ? x * x / 2.0 : k * ax - k * k / 2.0;
}
// psi_k(x) = x for |x| <= k, k*sign(x) otherwise.
inline double HuberPsi(double x, double k) {
  if (std::fabs(x) <= k) return x;
  return x > 0.0 ? k : -k;
}
// Square-root weight of a residual r: 1/sqrt(sigma) when |r/sigma| <= k,
// otherwise sqrt(k/|r|).
inline double SqrtWeight(double r, double sigma, double k) {
  return std::fabs(r / sigma) <= k ? 1.0 / std::sqrt(sigma) : std::sqrt(k / std::fabs(r));
}
// Newton weight: 1/sigma when |r/sigma| <= k, otherwise k/|r|.
inline double NewtonWeight(double r, double sigma, double k) {
  return std::fabs(r / sigma) <= k ? 1.0 / sigma : k / std::fabs(r);
}

// SqrtWeight and NewtonWeight of many residuals at one scale sigma and one
// k, the inlier weights 1/sqrt(sigma) and 1/sigma taken once: the same
// values, bit for bit, as the functions above.
class RobustWeights {
 public:
  RobustWeights(double sigma, double k) : sigma_(sigma), k_(k), sqrtInlier_(1.0 / std::sqrt(sigma)), inlier_(1.0 / sigma) {}
  double Sqrt(double r) const { return std::fabs(r / sigma_) <= k_ ? sqrtInlier_ : std::sqrt(k_ / std::fabs(r)); }
  double Newton(double r) const { return std::fabs(r / sigma_) <= k_ ? inlier_ : k_ / std::fabs(r); }

 private:
  double sigma_, k_, sqrtInlier_, inlier_;
};

// State of the outer iteration on the scale.
struct ScaleState {
  double fBest;       // best criterion at the end of an inner minimisation
  double sigmaSaved;  // the scale saved with it
};
ScaleState InitialScaleState();  // {largest double, 0}

// Huber's fixed-point step of the scale over the N residuals r at sigma:
// sigma sqrt(sum psi(r / sigma)^2 / dofBeta) (at least squares the root of
// the sum of squares over the degrees of freedom).
double ScaleFixedPoint(double sigma, const double* r, int N, double k, double dofBeta);

// Scale update after an inner minimisation with criterion crit, over the N
// residuals r of the last evaluation. Returns the new sigma; st is updated.
// The relative change |st.sigmaSaved - sigma_new| / sigma_new decides whether
// another inner minimisation follows.
double UpdateScale(double crit, double sigma, const double* r, int N, double k, double dofBeta,
                   ScaleState& st);

// Variance factor of the covariance matrix of the constants, in decimal-log
// units, from the N residuals r and the scale sigma: (0.4342944819032604 K /
// phi)^2 A / dof with A = sum min(r^2, (k sigma)^2), phi the share of
// residuals with |r| <= k sigma, and Huber's small-sample correction
// K = 1 + q (1 - phi)/phi, q = (N - dof)/N.
double CovarianceFactor(const double* r, int N, int dof, double k, double sigma);

}  // namespace kvorn
