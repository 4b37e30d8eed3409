// The trust region: a Levenberg-Marquardt step in a region of the
// parameters (natural-log constants, one unit for all).
#include "engine/trust_region.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/step_limit.h"
#include "matvek.h"

namespace kvorn {
namespace {

using Index = std::ptrdiff_t;

constexpr double kAcceptShare = 1e-4;  // share of the predicted decrease a trial point must achieve
constexpr int kRootIterations = 100;   // bound of the search for mu
// A predicted decrease at or below this share of the criterion is below
// what an evaluation resolves (its equilibria and the factor fit's
// reweighting stop at tolerances, which leaves the criterion uncertain in
// about its tenth digit): no trial point can show it.
constexpr double kResolvedShare = 1e-10;
// Below this share of the criterion a predicted decrease is within the noise
// of an evaluation (the factor fit's reweighting and the equilibria stop at
// tolerances): a trial point after a rejection is then linearised, so that
// the stopping test judges it by its gradient, as the line search's are.
constexpr double kLineariseShare = 1e-6;

// The eigen-decomposition of the model: H = Z diag(lam) Z^T and gam = Z^T g.
struct ScaledModel {
  int sv;
  const double* lam;  // ascending eigenvalues
  const double* Z;    // eigenvectors, column k for lam[k]
  const double* gam;  // the gradient in the eigenvector basis
};

// ||e(mu)|| and sum gam^2/(lam + mu)^3 of e(mu)_k = -gam_k/(lam_k + mu),
// leaving out the components in `skip` (the first `skip` eigenvalues).
double StepNorm(const ScaledModel& m, double mu, int skip, double* cubic) {
  double squares = 0.0, cubes = 0.0;
  for (int k = skip; k < m.sv; ++k) {
    const double den = m.lam[k] + mu;
    const double e = m.gam[k] / den;
    squares += e * e;
    cubes += e * e / den;
  }
  if (cubic != nullptr) *cubic = cubes;
  return std::sqrt(squares);
}

// mu in (lo, hi] with ||e(mu)|| = delta: Newton on 1/||e|| - 1/delta, kept
// within the bracket by bisection. ||e|| decreases with mu; ||e(hi)|| <= delta.
double RootOfStepNorm(const ScaledModel& m, double lo, double hi, double delta) {
  double mu = hi;
  for (int it = 0; it < kRootIterations; ++it) {
    double cubes = 0.0;
    const double psi = StepNorm(m, mu, 0, &cubes);
    if (std::fabs(psi - delta) <= 1e-10 * delta) break;
    if (psi > delta)
      lo = mu;
    else
      hi = mu;
    double next = mu - (1.0 / psi - 1.0 / delta) * psi * psi * psi / cubes;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (!(hi - lo > 1e-15 * hi)) break;
    mu = next;
  }
  return mu;
}

}  // namespace

double TrustRegionStep(int sv, const double* H, const double* g, double delta, double* d, double* work) {
  if (sv < 1) return 0.0;
  double* lam = work;
  double* off = work + sv;
  double* gam = work + 2 * sv;
  double* Ht = work + 3 * sv;
  double* Z = Ht + Index(sv) * sv;
  for (int a = 0; a < sv; ++a)
    for (int b = 0; b < sv; ++b) Ht[Index(a) * sv + b] = H[Index(std::min(a, b)) * sv + std::max(a, b)];
  Tred(sv, Ht, lam, off, Z);
  ImTql(sv, lam, off, Z);
  for (int k = 0; k < sv; ++k) {
    double sum = 0.0;
    for (int a = 0; a < sv; ++a) sum += Z[Index(a) * sv + k] * g[a];
    gam[k] = sum;
  }
  const ScaledModel m{sv, lam, Z, gam};
  double largest = 0.0;
  for (int k = 0; k < sv; ++k) largest = std::fmax(largest, std::fabs(lam[k]));
  const double lo = std::fmax(0.0, -lam[0]);
  double mu = 0.0;
  // The first eigenvalues equal to the smallest, in the hard case left out.
  int low = 0;
  while (low < sv && lam[low] - lam[0] <= 1e-14 * largest) ++low;
  double tail = 0.0;  // the length added along the eigenvectors of the smallest eigenvalue
  if (lam[0] > 0.0 && StepNorm(m, 0.0, 0, nullptr) <= delta) {
    mu = 0.0;
  } else {
    double lowGradient = 0.0, norm = 0.0;
    for (int k = 0; k < sv; ++k) (k < low ? lowGradient : norm) += gam[k] * gam[k];
    const double without = StepNorm(m, lo, low, nullptr);
    if (lam[0] < -1e-14 * largest && lowGradient <= 1e-20 * (lowGradient + norm) && without < delta) {
      mu = lo;  // the hard case: the gradient has no share along the lowest curvature
      tail = std::sqrt(delta * delta - without * without);
    } else {
      mu = RootOfStepNorm(m, lo, lo + std::sqrt(lowGradient + norm) / delta, delta);
    }
  }
  // d = Z e, e_k = -gam_k / (lam_k + mu) (plus the tail along z_0).
  for (int a = 0; a < sv; ++a) {
    double sum = 0.0;
    for (int k = tail > 0.0 ? low : 0; k < sv; ++k) sum -= Z[Index(a) * sv + k] * gam[k] / (lam[k] + mu);
    if (tail > 0.0) sum += Z[Index(a) * sv] * tail;
    d[a] = sum;
  }
  return mu;
}

namespace {

class TrustRegion final : public StepStrategy {
 public:
  TrustRegion(const FitOptions& options, int sv)
      : O(options), sv_(sv), x0(sv), g0(sv), H(Index(sv) * sv), d(sv),
        work(3 * Index(sv) + 2 * Index(sv) * sv), zeros(sv) {}

  bool LinearisesNext() const override { return !rejected || !(predicted > kLineariseShare * std::fabs(f0)); }

  // The share of the predicted decrease the point achieved decides; a
  // criterion that is not a number rejects it.
  bool Accept(const EvaluatedPoint& point) override {
    if (!based) return true;
    const double share = (f0 - point.f) / predicted;
    const double length = NormV(sv_, d.data());
    if (!(share > kAcceptShare)) {
      resolved = std::isfinite(f0) && predicted >= 0.0 && predicted <= kResolvedShare * std::fabs(f0);
      delta = 0.25 * length;
      Solve();
      rejected = true;
      return false;
    }
    rejected = false;
    if (share < 0.25)
      delta = 0.5 * length;
    else if (share > 0.75 && length >= 0.99 * delta)
      delta = std::fmax(delta, 2.0 * length);
    return true;
  }

  void Step(EvaluatedPoint& point) override {
    x0.assign(point.x.begin(), point.x.end());
    g0.assign(point.g.begin(), point.g.end());
    f0 = point.f;
    std::copy_n(point.info, H.size(), H.begin());
    if (!based) delta = FirstRadius(point.p.data());
    based = true;
    rejected = false;
    resolved = false;
    Solve();
  }

  std::span<const double> Base() const override { return x0; }

  // The base point itself once the strategy stops.
  void Trial(std::span<double> x) const override {
    const bool stop = Stop() != kTermRunning;
    for (int i = 0; i < sv_; ++i) x[i] = stop ? x0[i] : x0[i] + d[i];
  }

  // After a rejection: kTermStep when the model's decrease was below what
  // an evaluation resolves (the base point is a minimum as far as the
  // criterion can tell), kTermLineSearch when the step is not a number or
  // shorter than MinStep of the parameters' magnitude.
  std::int32_t Stop() const override {
    if (!rejected) return kTermRunning;
    if (resolved) return kTermStep;
    double relative = 0.0;
    for (int i = 0; i < sv_; ++i) {
      const double r = std::fabs(d[i]) / std::fmax(std::fabs(x0[i]), O.TypeX);
      if (!std::isfinite(r)) return kTermLineSearch;
      relative = std::fmax(relative, r);
    }
    return relative < O.MinStep ? kTermLineSearch : kTermRunning;
  }

  void Restart() override {
    based = false;
    rejected = false;
    resolved = false;
  }

 private:
  // The length of the method's own step p, at most MaxStep.
  double FirstRadius(const double* p) const {
    const double radius = std::fmin(NormV(sv_, p), O.MaxStep);
    return radius > 0.0 && std::isfinite(radius) ? radius : O.MaxStep;
  }


  // The step for the current radius, held within the reach of a log
  // constant, and the decrease the model predicts for it.
  void Solve() {
    TrustRegionStep(sv_, H.data(), g0.data(), delta, d.data(), work.data());
    std::fill(zeros.begin(), zeros.end(), 0.0);  // the path has no curvature term
    LimitLogStep(sv_, d.data(), zeros.data());
    double model = 0.0;
    for (int i = 0; i < sv_; ++i) {
      double Hd = 0.0;
      for (int j = 0; j < sv_; ++j) Hd += H[Index(std::min(i, j)) * sv_ + std::max(i, j)] * d[j];
      model += d[i] * (g0[i] + 0.5 * Hd);
    }
    predicted = -model;
  }

  const FitOptions& O;
  const int sv_;
  std::vector<double> x0, g0, H, d;  // base point, its gradient and information matrix, step
  std::vector<double> work, zeros;      // scratch of the step; a zero curvature term (sv)
  double f0 = 0.0;         // criterion at the base point
  double delta = 0.0;      // radius, in the Euclidean norm of the step
  double predicted = 0.0;  // decrease the model predicts for d
  bool based = false;      // a base point since the last restart
  bool rejected = false;   // the last trial point was rejected
  bool resolved = false;   // ... with a predicted decrease below the criterion's rounding
};

}  // namespace

std::unique_ptr<StepStrategy> MakeTrustRegion(const FitOptions& options, int sv) {
  return std::make_unique<TrustRegion>(options, sv);
}

}  // namespace kvorn
