#include "app/chart_options_input.h"

#include <cmath>

#include "app/task_json.h"

namespace kvorn {

ChartOptions ParseChartOptions(const nlohmann::json& value, const std::string& key) {
  if (!value.is_object())
    FailTask("key \"" + key + "\": expected an object such as {\"channels\": [320, 410], \"component\": \"M\"}, found " +
         Shown(value));
  ChartOptions options;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string where = "key \"" + key + "." + it.key() + "\"";
    if (it.key() == "channels") {
      if (!it.value().is_array()) FailTask(where + ": expected an array of channel-axis values, found " + Shown(it.value()));
      for (const auto& x : it.value()) {
        if (!x.is_number() || !std::isfinite(x.get<double>()))
          FailTask(where + ": expected numbers (channel-axis values), found " + Shown(x));
        options.channels.push_back(x.get<double>());
      }
    } else if (it.key() == "component") {
      if (it.value().is_string())
        options.component = it.value().get<std::string>();
      else if (it.value().is_number_integer())
        options.component = std::to_string(it.value().get<long long>());
      else
        FailTask(where + ": expected a component name or number from 1, found " + Shown(it.value()));
      if (options.component.empty()) FailTask(where + ": expected a component name or number from 1, found \"\"");
    } else {
      FailTask("key \"" + key + "\": unknown entry \"" + it.key() + "\" (expected \"channels\" or \"component\")");
    }
  }
  return options;
}

}  // namespace kvorn
