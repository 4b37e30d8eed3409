// The minimisation driver: the fit run of inner iterations by the method's
// step strategy (engine/step_strategy.h), wrapped in an outer iteration on
// the robust scale.
#pragma once

#include <string>

#include "engine/fit_outcome.h"
#include "engine/fit_records.h"
#include "engine/progress.h"
#include "engine/working_problem.h"

namespace kvorn {

// Refines the sv parameters LnBeta[UC[t]] of the problem in its working form
// with the options. Leaves Term, Crit, Scale, CovFactor, LnBeta, ResidByChannel,
// Conc, MolConc, InfoMat and the fitted rows of Part, all belonging to the
// returned parameters (the point the loop stopped at is evaluated once more
// when the loop had not evaluated it). Returns what happened: the counts,
// the criteria and the equilibria of the final evaluation; the status is
// left to the caller (JudgeFit), which sees the problem in the client's
// order.
FitOutcome Minimize(WorkingProblem& working, const FitOptions& options, Progress& progress);

// The stopping test: 0 (go on), 1 (gradient), 2 (step) or 3 (iteration
// limit). relgrad is written from the second iteration on.
int StopTest(int sv, const double* g, const double* x, const double* x0, double f, double typeX,
             double typeF, double gradTol, double stepTol, int iter, int iterMax, double* relgrad);

}  // namespace kvorn
