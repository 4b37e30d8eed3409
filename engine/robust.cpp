// Huber's robust criterion: tuning constant, consistency constant, loss,
// weights, the scale update and the variance factor of the covariance matrix.
#include "engine/robust.h"

#include <cmath>
#include <limits>

#include "engine/log_units.h"

namespace kvorn {

namespace {

// Tuning constants k = 0.0, 0.1, ..., 3.0 and the contamination for which
// each is Huber's minimax constant (eps/(1-eps) = 2 phi(k)/k - 2 Phi(-k),
// to four decimals; the first entry is above 1 so that eps = 1 is bracketed).
constexpr int kTableSize = 31;
constexpr double kHuberK[kTableSize] = {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0,
                                        1.1, 1.2, 1.3, 1.4, 1.5, 1.6, 1.7, 1.8, 1.9, 2.0, 2.1,
                                        2.2, 2.3, 2.4, 2.5, 2.6, 2.7, 2.8, 2.9, 3.0};
constexpr double kHuberEps[kTableSize] = {1.0001, 0.8753, 0.7542, 0.6401, 0.5354, 0.4417, 0.3599, 0.2899,
                                          0.2311, 0.1825, 0.1428, 0.1109, 0.0855, 0.0655, 0.0498, 0.0376,
                                          0.0282, 0.0211, 0.0156, 0.0115, 0.0084, 0.0061, 0.0044, 0.0032,
                                          0.0023, 0.0016, 0.0011, 0.0008, 0.0005, 0.0004, 0.0003};


}  // namespace

double HuberConst(double eps) {
  if (eps < 0.0003) return 1000.0;
  int c = 29;
  if (!(eps < 0.0004)) {
    bool found = false;
    while (c > 0) {
      --c;
      if (eps < kHuberEps[c]) {
        found = true;
        break;
      }
    }
    if (!found) return std::numeric_limits<double>::min();  // eps >= E[0], or NaN
  }
  return kHuberK[c + 1] +
         (kHuberK[c] - kHuberK[c + 1]) * (eps - kHuberEps[c + 1]) / (kHuberEps[c] - kHuberEps[c + 1]);
}

double HuberBeta(double k) {
  const double k2 = k * k;
  // P = erf(k / sqrt 2), Abramowitz and Stegun 7.1.26 with the argument scaled.
  const double t = 1.0 / (1.0 + 0.231641882 * k);
  const double poly = 0.254829592 * t - 0.284496736 * t * t + 1.421413741 * t * t * t -
                      1.453152027 * t * t * t * t + 1.061405429 * t * t * t * t * t;
  const double P = 1.0 - poly * std::exp(-k2 / 2.0);
  // k sqrt(2/pi) exp(-k^2/2); for k = 1000 exp(k^2) is infinite and the term 0.
  return k2 + (1.0 - k2) * P - k * std::sqrt(0.6366197723675814 / std::exp(k2));
}

ScaleState InitialScaleState() { return ScaleState{std::numeric_limits<double>::max(), 0.0}; }

double ScaleFixedPoint(double sigma, const double* r, int N, double k, double dofBeta) {
  double sum = 0.0;
  for (int i = 0; i < N; ++i) {
    const double p = HuberPsi(r[i] / sigma, k);
    sum += p * p;
  }
  return sigma * std::sqrt(sum / dofBeta);
}

double UpdateScale(double crit, double sigma, const double* r, int N, double k, double dofBeta,
                   ScaleState& st) {
  if (crit < st.fBest) {
    st.fBest = crit;
    st.sigmaSaved = sigma;
    return ScaleFixedPoint(sigma, r, N, k, dofBeta);
  }
  return (st.sigmaSaved + sigma) / 2.0;
}

double CovarianceFactor(const double* r, int N, int dof, double k, double sigma) {
  // Residuals are clipped at k sigma, the bound of the criterion, so that the
  // factor scales with the residuals (k alone would clip by the units).
  const double bound = k * sigma;
  const double bound2 = bound * bound;
  double A = 0.0;
  int count = 0;
  for (int i = 0; i < N; ++i) {
    const double r2 = r[i] * r[i];
    A += r2 < bound2 ? r2 : bound2;
    if (std::fabs(r[i]) <= bound) ++count;
  }
  if (count < 1) count = 1;
  const double phi = static_cast<double>(count) / N;
  // Huber's small-sample correction; N - dof fitted parameters and factors.
  const double q = static_cast<double>(N - dof) / N;
  const double K = 1.0 + q * (1.0 - phi) / phi;
  const double f = kLog10e * K / phi;
  return f * f * A / dof;
}

}  // namespace kvorn
