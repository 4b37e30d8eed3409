// The minimisation methods, decoded once from the task's "Method" value, and
// the rules that follow from the method: which evaluation linearises the
// criterion and whether the activity correction applies. Every reader of the
// method (the minimiser, the fit preparation, the report, the task loader)
// asks these functions instead of testing the stored value.
#pragma once

#include <cstdint>

namespace kvorn {

// The methods. The values are those of the task's "Method" on the wire.
enum class FitMethod : std::int32_t {
  Newton = 0,       // modified Newton steps along a curved line search
  GaussNewton = 1,  // Gauss-Newton steps along the line search
  TrustRegion = 2,  // Levenberg-Marquardt steps in a trust region
};

// The method of a "Method" value: 1 Gauss-Newton, 2 trust region; any other
// value Newton, as stored task files and clients rely on.
constexpr FitMethod DecodeMethod(std::int32_t value) {
  return value == 1 ? FitMethod::GaussNewton : value == 2 ? FitMethod::TrustRegion : FitMethod::Newton;
}

// Whether a "Method" value names a method (0 Newton, 1 Gauss-Newton, 2 trust
// region). Any other value is read as Newton, and the task loader warns
// about it.
constexpr bool IsMethodValue(std::int32_t value) { return value >= 0 && value <= 2; }

// The values that name a method, for messages.
constexpr const char* MethodValues() { return "0 Newton, 1 Gauss-Newton, 2 trust region"; }

// The method's name as the report and the progress show it.
constexpr const char* MethodName(FitMethod method) {
  switch (method) {
    case FitMethod::GaussNewton: return "Gauss-Newton";
    case FitMethod::TrustRegion: return "trust region";
    case FitMethod::Newton: break;
  }
  return "Newton";
}

// Whether the activity correction applies: Act 1 with the Newton or the
// trust-region method (the Gauss-Newton method has no activity correction).
// The one rule every reader calls.
constexpr bool ActivityApplies(std::int32_t act, FitMethod method) {
  return act == 1 && method != FitMethod::GaussNewton;
}

// Whether a fit linearises with the Newton evaluation (the Hessian of the
// criterion, which applies the activity correction) rather than the
// Gauss-Newton one (J^T J, no activity correction): the Newton method, and
// the trust region where the activity correction applies.
constexpr bool UsesNewtonTerms(FitMethod method, std::int32_t act) {
  return method == FitMethod::Newton || ActivityApplies(act, method);
}

// Whether the method fits around a parameter that has no effect (a zero row
// of the information matrix): the Gauss-Newton step (least squares) and the
// trust region's damped step do; the Newton step needs a regular Hessian.
constexpr bool FitsIdleParameters(FitMethod method) { return method != FitMethod::Newton; }

}  // namespace kvorn
