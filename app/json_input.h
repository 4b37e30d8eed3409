// Parsing JSON that comes from outside (a client's request line, a task
// file) with limits, so that no input can crash the program.
#pragma once

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace kvorn {

// Deepest nesting of arrays and objects accepted from outside.
inline constexpr int kMaxJsonDepth = 64;

// Parses `text`. Throws std::invalid_argument with the reason when it is not
// JSON, holds a number beyond the range of a double, or nests deeper than
// kMaxJsonDepth (deeper values would make the recursive printing and
// comparison of messages run out of stack).
inline nlohmann::json ParseJsonInput(const std::string& text) {
  try {
    return nlohmann::json::parse(text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
      if (depth > kMaxJsonDepth)
        throw std::invalid_argument("arrays and objects nest deeper than " + std::to_string(kMaxJsonDepth) +
                                    " levels");
      return true;
    });
  } catch (const nlohmann::json::exception& e) {
    // The reason without the library's tag ("[json.exception.parse_error.101] ").
    std::string reason = e.what();
    if (reason.rfind("[json.exception.", 0) == 0) {
      const std::size_t end = reason.find("] ");
      if (end != std::string::npos) reason.erase(0, end + 2);
    }
    throw std::invalid_argument(reason);
  }
}

}  // namespace kvorn
