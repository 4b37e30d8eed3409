// The engine's entry point: converts the problem to the engine's units and
// layouts, reorders the species, splits the model matrices, runs the
// minimiser, and undoes every change.
#pragma once

#include "engine/fit_records.h"
#include "engine/progress.h"

namespace kvorn {

// Runs one fit of the problem with the options. On return the problem is in
// the caller's order, units and layouts, with Beta, the fitted rows of Part,
// Term, Crit, Scale, CovFactor, InfoMat, Resid, Conc and MolConc filled in.
// Throws std::bad_alloc when work storage cannot be had (the problem is then
// restored as far as it had been changed).
void PrepareFit(FitProblem& problem, FitOptions& options, Progress& progress);

}  // namespace kvorn
