// The engine's entry point: converts the problem to the engine's units and
// layouts, reorders the species, splits the model matrices, runs the
// minimiser, and undoes every change.
#pragma once

#include "engine/fit_outcome.h"
#include "engine/fit_records.h"
#include "engine/progress.h"

namespace kvorn {

// Runs one fit of the problem with the options. On return the problem is in
// the caller's order, units and layouts, with Beta, the fitted rows of Part,
// Term, Crit, Scale, CovFactor, InfoMat, Resid, Conc and MolConc filled in.
// Refuses a problem it cannot index safely with std::invalid_argument, before
// changing anything: a dimension out of range, a missing required array, an
// index list (UC, UP, UV) with an entry out of range or not strictly
// ascending, or a weight that is negative or not a number. Throws
// std::bad_alloc when work storage cannot be had; whatever leaves the
// minimiser, the problem is restored to the caller's order, units and layouts
// (the refined parameters then hold the last trial point). Returns what
// happened in the fit with its verdict (JudgeFit); the progress status ends
// with the same verdict ("Success" or "Failed: " and the reason).
FitOutcome PrepareFit(FitProblem& problem, FitOptions& options, Progress& progress);

// Who ends the progress status with the verdict: PrepareFit, or a caller
// whose own checks of the fit follow (the statistics of the report), so that
// a fit those checks fail is never announced as "Success" first. With
// kLeftToCaller the status stays "Running" when PrepareFit returns.
enum class FinalStatus { kSet, kLeftToCaller };

// The same with the emf data of a potentiometric task (engine/emf_block.h;
// null: none, the call above). The emf are checked with the problem
// (CheckEmfProblem) and their outputs filled when the fit ends. The verdict
// names the components and species by `names` when it gives them.
struct EmfProblem;
FitOutcome PrepareFit(FitProblem& problem, FitOptions& options, Progress& progress, EmfProblem* emf,
                      const ModelNames& names = {}, FinalStatus final_status = FinalStatus::kSet);

}  // namespace kvorn
