// The fits of a leave-one-out cross-validation: for every point p, a fit
// without p, then one evaluation of all points at the constants of that fit.
// The fits are independent, so they run on a pool of threads, each worker on
// a copy of the working problem of its own; the results are kept in point
// order and are the same whatever the number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/fit_outcome.h"
#include "engine/fit_records.h"
#include "engine/progress.h"

namespace kvorn {

// What the fits leave, in point order.
struct LeaveOneOutResult {
  std::int32_t n = 0, l = 0, sv = 0;
  std::vector<double> held_out;  // n x l: row p holds the residuals of point p (the client's Resid layout)
                                 // evaluated at the constants fitted without point p
  std::vector<double> refined;   // n x sv: row p holds Beta[UC[k]] (decimal logs) of the fit without point p
  std::vector<FitOutcome> outcomes;  // n: the engine's verdict on the fit without point p
};

// The number of worker threads for `requested` (0: one per hardware thread)
// and n fits: at least 1 and at most n.
int LeaveOneOutThreads(int requested, int n);

// Runs the 2n fits. `task` is the problem as the client gave it (client
// layouts and units, n >= 2); its arrays are only read, never written, and
// must not change during the call. options: the settings of the fits
// (IterMax is set to 0 for the evaluations of the second kind on each
// worker's own copy). threads as for LeaveOneOutThreads: with one thread the
// fits run on the calling thread and report to `progress`; with more, the
// workers report nothing. The first error of any fit (std::invalid_argument,
// std::bad_alloc, ...) stops the remaining fits and is rethrown here.
LeaveOneOutResult LeaveOneOut(const FitProblem& task, const FitOptions& options, int threads, Progress& progress);

}  // namespace kvorn
