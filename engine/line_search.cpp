// The curved line search: a cubic step-length model with a sufficient-
// decrease test along the Newton (or Gauss-Newton) path.
#include "engine/line_search.h"

#include <cmath>
#include <vector>

#include "engine/step_limit.h"
#include "matvek.h"

namespace kvorn {

double StepUpdate(double lambda, double f, double f0, double Z, double fprime) {
  const double lambda2 = lambda * lambda;
  const double lambda3 = lambda2 * lambda;
  const double a = ((Z + fprime) * lambda + 2.0 * (f0 - f)) / lambda3;
  const double b = 3.0 * (f - f0) / lambda2 - (2.0 * Z + fprime) / lambda;
  double t;
  if (a != 0.0)
    t = (std::sqrt(b * b - 3.0 * a * Z) - b) / (3.0 * a);
  else
    t = -Z / (2.0 * b);
  const double upper = 0.9 * lambda;
  const double lower = 0.01 * lambda;
  if (t > upper) t = upper;
  if (!(t >= lower)) t = lower;  // also when t is not a number
  return t;
}

namespace {

class LineSearch final : public StepStrategy {
 public:
  LineSearch(const FitOptions& options, int sv) : O(options), sv_(sv), x0(sv), p0(sv), q0(sv), Ip(sv) {}

  bool LinearisesNext() const override { return true; }

  // The sufficient-decrease test of the trial point: accepted, or a shorter
  // step from the cubic model through the slope at the trial point.
  bool Accept(const EvaluatedPoint& point) override {
    if (!searching) return true;
    if (point.f <= f0 + O.Alpha * lambda * (Z + lambda * (Y + X / 2.0))) {
      searching = false;
      return true;
    }
    double slope = 0.0;
    for (int i = 0; i < sv_; ++i) slope -= (p0[i] + 2.0 * lambda * q0[i]) * point.g[i];
    lambda = StepUpdate(lambda, point.f, f0, Z, slope);
    return false;
  }

  // Long steps are shortened to MaxStep, measured by the square root of the
  // Euclidean norm, then held within the reach of a log constant; a new line
  // search starts from the point along its step p and curvature direction q.
  void Step(EvaluatedPoint& point) override {
    double* p = point.p.data();
    double* q = point.q.data();
    const double len = std::sqrt(NormV(sv_, p));
    if (O.MaxStep < len) MultVNum(sv_, p, O.MaxStep / len);
    LimitLogStep(sv_, p, q);
    Z = -ScalProd(sv_, p, point.g.data());
    Y = -ScalProd(sv_, q, point.g.data());
    x0.assign(point.x.begin(), point.x.end());
    p0.assign(p, p + sv_);
    q0.assign(q, q + sv_);
    MultMV(sv_, sv_, point.info, p, Ip.data());
    X = ScalProd(sv_, p, Ip.data());
    f0 = point.f;
    lambda = 1.0;
    searching = true;
  }

  std::span<const double> Base() const override { return x0; }

  void Trial(std::span<double> x) const override {
    for (int i = 0; i < sv_; ++i) x[i] = x0[i] - lambda * (p0[i] + lambda * q0[i]);
  }

  std::int32_t Stop() const override { return O.MinStep > lambda ? kTermLineSearch : kTermRunning; }

  void Restart() override { searching = false; }

 private:
  const FitOptions& O;
  const int sv_;
  // The start x0, step p0 and curvature direction q0 of the line search;
  // Ip = InfoMat p0.
  std::vector<double> x0, p0, q0, Ip;
  bool searching = false;
  // Step length, criterion, slope, curvature term and InfoMat term at the
  // start of the line search.
  double lambda = 1.0, f0 = 0.0, Z = 0.0, Y = 0.0, X = 0.0;
};

}  // namespace

std::unique_ptr<StepStrategy> MakeLineSearch(const FitOptions& options, int sv) {
  return std::make_unique<LineSearch>(options, sv);
}

}  // namespace kvorn
