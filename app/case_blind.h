// Names a user types match whatever their case (array names, members,
// options): both sides are compared in lower case.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace kvorn {

// `s` with every ASCII letter in lower case; other bytes as they are.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

}  // namespace kvorn
