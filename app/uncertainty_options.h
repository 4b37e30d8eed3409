// The options of a Run's uncertainty analysis as the task object's
// properties give them, and their checks.
#pragma once

#include "app/task_object.h"
#include "engine/uncertainty.h"

namespace kvorn {

// The options as the task's properties give them.
UncertaintyOptions UncertaintyOptionsOf(const TaskObject& task);

// Refuses options the analysis cannot honour (TaskError RunRefused, naming
// the property, what was expected and what was found): Level outside (0, 1),
// Bootstrap other than 0, 1 or 2, fewer than 2 Replicates with a bootstrap,
// negative Threads, Influence with fewer than 2 points or more fitted
// intensity factors than the points of a leave-one-out fit.
void ValidateUncertaintyOptions(const TaskObject& task);

}  // namespace kvorn
