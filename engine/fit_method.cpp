// The step strategy of each method.
#include "engine/fit_method.h"

#include "engine/line_search.h"
#include "engine/step_strategy.h"
#include "engine/trust_region.h"

namespace kvorn {

std::unique_ptr<StepStrategy> MakeStepStrategy(FitMethod method, const FitOptions& options, int sv) {
  switch (method) {
    case FitMethod::Newton:
    case FitMethod::GaussNewton:
      break;
    case FitMethod::TrustRegion:
      return MakeTrustRegion(options, sv);
  }
  return MakeLineSearch(options, sv);
}

}  // namespace kvorn
