// The curved line search, the step strategy of the Newton and the
// Gauss-Newton methods: from an accepted point x0 with the method's step p
// and curvature direction q, trial points along theta(lambda) = x0 -
// lambda (p + lambda q), lambda from 1 down by a cubic model until the
// sufficient-decrease test passes or lambda falls below MinStep.
#pragma once

#include <memory>

#include "engine/fit_records.h"
#include "engine/step_strategy.h"

namespace kvorn {

// The line search of a fit of sv parameters with the options' Alpha,
// MaxStep and MinStep. It needs the slope at every trial point, so every
// point is linearised.
std::unique_ptr<StepStrategy> MakeLineSearch(const FitOptions& options, int sv);

// New step length from the cubic through f0, Z = f'(0), f = f(lambda) and
// fprime = f'(lambda), kept within [0.01 lambda, 0.9 lambda].
double StepUpdate(double lambda, double f, double f0, double Z, double fprime);

}  // namespace kvorn
