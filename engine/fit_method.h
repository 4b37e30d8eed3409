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
};

// The method of a "Method" value: 1 Gauss-Newton; any other value Newton, as
// stored task files and clients rely on.
constexpr FitMethod DecodeMethod(std::int32_t value) {
  return value == 1 ? FitMethod::GaussNewton : FitMethod::Newton;
}

// Whether a "Method" value names a method (0 Newton, 1 Gauss-Newton). Any
// other value is read as Newton, and the task loader warns about it.
constexpr bool IsMethodValue(std::int32_t value) { return value == 0 || value == 1; }

// The values that name a method, for messages.
constexpr const char* MethodValues() { return "0 Newton, 1 Gauss-Newton"; }

// The method's name as the report and the progress show it.
constexpr const char* MethodName(FitMethod method) {
  return method == FitMethod::GaussNewton ? "Gauss-Newton" : "Newton";
}

// Whether the method linearises with the Newton evaluation (the Hessian of
// the criterion, the activity correction) rather than the Gauss-Newton one
// (J^T J, no activity correction).
constexpr bool UsesNewtonTerms(FitMethod method) { return method != FitMethod::GaussNewton; }

// Whether the activity correction applies: Act 1 with a method whose
// evaluation applies it (UsesNewtonTerms). The one rule every reader calls.
constexpr bool ActivityApplies(std::int32_t act, FitMethod method) { return act == 1 && UsesNewtonTerms(method); }

}  // namespace kvorn
