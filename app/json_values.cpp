/*
 * Narrows JSON numbers to 32 bits without wrapping or rounding, and shortens JSON values for
 * messages.
 */
#include "app/json_values.h"

#include <cmath>
#include <limits>

namespace kvorn {

std::optional<std::int32_t> JsonInt32(const nlohmann::json& j) {
  if (j.is_number_integer()) {
    // Read as unsigned, since a value above the int64 range would not fit the signed read below.
    if (j.is_number_unsigned()) {
      const auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
      return static_cast<std::int32_t>(v);
    }
    const auto v = j.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (j.is_number_float()) {
    const double v = j.get<double>();
    // The range is tested before the cast, which is undefined outside it; 3.0 gives 3, 3.5
    // nothing.
    if (std::trunc(v) == v && v >= -2147483648.0 && v <= 2147483647.0) return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

std::string Shown(const nlohmann::json& j) {
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

}  // namespace kvorn
