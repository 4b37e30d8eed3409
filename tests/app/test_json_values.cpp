// JSON values from outside as an I4: integers and integral numbers in range,
// nothing else; and a JSON value shortened for a message.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "app/json_values.h"

namespace kvorn {
namespace {

using nlohmann::json;

TEST(JsonInt32, IntegralNumbersInRangeAndNothingElse) {
  struct Case {
    json value;
    std::optional<std::int32_t> expected;
  };
  // The limits are tried as integers and as doubles, one step inside and one outside. Cast without
  // a check, 2147483648 would typically wrap to the smallest I4. true and "5" are refused although
  // they could be converted.
  const Case cases[] = {
      {json(5), 5},
      {json(-5), -5},
      {json(std::uint64_t{2147483647}), 2147483647},
      {json(std::uint64_t{2147483648u}), std::nullopt},
      {json(std::numeric_limits<std::uint64_t>::max()), std::nullopt},
      {json(std::int64_t{-2147483648LL}), std::numeric_limits<std::int32_t>::min()},
      {json(std::int64_t{-2147483649LL}), std::nullopt},
      {json(3.0), 3},
      {json(-0.0), 0},
      {json(2147483647.0), 2147483647},
      {json(2147483648.0), std::nullopt},
      {json(-2147483649.0), std::nullopt},
      {json(3.5), std::nullopt},
      {json(1e300), std::nullopt},
      {json(std::numeric_limits<double>::quiet_NaN()), std::nullopt},
      {json(true), std::nullopt},
      {json("5"), std::nullopt},
      {json(nullptr), std::nullopt},
      {json::array({1}), std::nullopt},
  };
  // The dump names the failing case; NaN prints as null there.
  for (const Case& c : cases) EXPECT_EQ(JsonInt32(c.value), c.expected) << c.value.dump();
}

TEST(Shown, CompactAndCutTo60Characters) {
  EXPECT_EQ(Shown(json::parse(R"({"a": [1, 2]})")), R"({"a":[1,2]})");
  // The compact text has 102 characters with its quotes. The cut keeps the first 57, the opening
  // quote and 56 x, and adds three dots to reach 60; the closing quote is lost.
  const std::string shown = Shown(json(std::string(100, 'x')));
  EXPECT_EQ(shown.size(), 60u);
  EXPECT_EQ(shown, "\"" + std::string(56, 'x') + "...");
  // By default the library's dump throws on invalid UTF-8, which would replace the intended
  // message with another error.
  EXPECT_EQ(Shown(json(std::string("\xff"))), "\"\xEF\xBF\xBD\"");  // bad UTF-8 replaced
}

}  // namespace
}  // namespace kvorn
