// The point axes of a task beside the one it was measured against: the
// equivalents of a titrant (its total over the total of another component)
// for the results file, and the axis the charts draw against, chosen by the
// task file's "charts": {"x": ...}:
//   "equivalents"                           the titrant over the first component
//                                            with a total at the first point
//   {"equivalents": "G", "over": "H"}       named ("over" optional)
//   {"total": "G"}                          the total of a component, in the
//                                            task's concentration unit
//   "added volume"                          the volume of all stocks added
//   "point"                                 the point number
// Without "x" the axis stays the task's (pH, the added volume of the only
// titrant, ...). The default titrant is the component, other than the
// reference, whose total varies most over the points relative to its largest.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/task_labels.h"

namespace kvorn {

// Fills labels.equivalents (when two components have totals) and applies
// `x` (null: none) to labels.points and labels.point_axis. `tc` is n x m in
// mol/l, `free` the components whose free concentration it holds; `unit` and
// `unit_name` the task's concentration unit (mol/l per unit, its name).
// Throws TaskError (BadArgument) naming "charts.x" for a choice it cannot
// make.
void SetPointAxes(const nlohmann::json* x, const std::vector<std::vector<double>>& tc, const std::vector<bool>& free,
                  double unit, const std::string& unit_name, TaskLabels& labels);

}  // namespace kvorn
