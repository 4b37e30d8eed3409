// JSON values from outside (task files, a client's requests) as the program
// takes them: as an I4 of the interface, and as a message shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace kvorn {

// An I4 (32-bit integer) value: a JSON integer, or a number with an integral
// value, from -2147483648 to 2147483647. Nothing for anything else (a
// fraction, a value out of range, a string, a boolean, null).
std::optional<std::int32_t> JsonInt32(const nlohmann::json& j);

// A JSON value as the client wrote it, for a message: its compact text (bad
// UTF-8 replaced), cut to 60 characters ("..." at the end when cut).
std::string Shown(const nlohmann::json& j);

}  // namespace kvorn
