// The task file's "charts" object:
//   "charts": {"channels": [320, 410], "component": "M"}
// "channels": values of the channel axis (wavelengths when the task has one,
// otherwise channel numbers from 1) whose measured and fitted property are
// drawn; "component": the component (name or number from 1) whose
// distribution over the species is drawn. Both are optional.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "report/figures.h"

namespace kvorn {

// Reads the object; throws TaskError (BadArgument) naming the key, what was
// expected and what was found.
ChartOptions ParseChartOptions(const nlohmann::json& value, const std::string& key);

}  // namespace kvorn
