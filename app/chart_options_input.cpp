#include "app/chart_options_input.h"

#include <cmath>

#include "app/task_error.h"

namespace kvorn {
namespace {

[[noreturn]] void Fail(const std::string& message) { throw TaskError(ErrorKind::BadArgument, message); }

std::string Found(const nlohmann::json& j) {
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

}  // namespace

ChartOptions ParseChartOptions(const nlohmann::json& value, const std::string& key) {
  if (!value.is_object())
    Fail("key \"" + key + "\": expected an object such as {\"channels\": [320, 410], \"component\": \"M\"}, found " +
         Found(value));
  ChartOptions options;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string where = "key \"" + key + "." + it.key() + "\"";
    if (it.key() == "channels") {
      if (!it.value().is_array()) Fail(where + ": expected an array of channel-axis values, found " + Found(it.value()));
      for (const auto& x : it.value()) {
        if (!x.is_number() || !std::isfinite(x.get<double>()))
          Fail(where + ": expected numbers (channel-axis values), found " + Found(x));
        options.channels.push_back(x.get<double>());
      }
    } else if (it.key() == "component") {
      if (it.value().is_string())
        options.component = it.value().get<std::string>();
      else if (it.value().is_number_integer())
        options.component = std::to_string(it.value().get<long long>());
      else
        Fail(where + ": expected a component name or number from 1, found " + Found(it.value()));
      if (options.component.empty()) Fail(where + ": expected a component name or number from 1, found \"\"");
    } else {
      Fail("key \"" + key + "\": unknown entry \"" + it.key() + "\" (expected \"channels\" or \"component\")");
    }
  }
  return options;
}

}  // namespace kvorn
