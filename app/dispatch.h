// The dispatch interface of the task object: 29 properties (identifiers 1 to
// 29), 29 operations (30 to 58) and the 7 properties of the uncertainty
// analysis (59 to 65), bound by name without regard to case or
// by identifier, with typed arguments. One table in code; the automation
// server and the task-file loader resolve everything through it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "app/task_object.h"

namespace kvorn {

enum class VarType { I4, R8 };
enum class MemberKind { Property, Operation };

// A value as it travels through the interface: I4 or R8.
using DispValue = std::variant<std::int32_t, double>;

using DispInvoker = void (*)(TaskObject&, std::span<const DispValue>);

struct DispatchEntry {
  std::int32_t dispid;
  const char* name;
  MemberKind kind;
  VarType type;                 // property: its type; operation: unused (I4)
  std::int32_t arg_count;       // operation: number of arguments
  std::array<VarType, 3> args;  // operation: their types
  std::int32_t TaskObject::*i4_field;  // property of type I4
  double TaskObject::*r8_field;        // property of type R8
  DispInvoker invoke;                          // operation (arguments already checked)
};

inline constexpr int kDispatchCount = 65;

// The whole table, in identifier order (entry i has identifier i + 1).
std::span<const DispatchEntry> DispatchTable();

// Lookup; null when there is no such member.
const DispatchEntry* FindMember(std::string_view name);  // without regard to case
const DispatchEntry* FindMember(std::int32_t dispid);

// The member whose name is closest to `name` (for "did you mean ..." hints),
// or an empty string when none is near.
std::string SuggestMember(std::string_view name);
// The same among `candidates`.
std::string NearestName(std::string_view name, std::span<const std::string> candidates);

// "I4" or "R8"; "SetElemTC(I4 r, I4 c, R8 value)"-like signature text.
const char* TypeName(VarType type);
std::string Signature(const DispatchEntry& entry);

// Property read and write. A wrong kind of member throws TaskError
// (UnknownMember); a value of the wrong type throws TaskError (BadArgument).
// An I4 value is accepted for an R8 property and widened.
DispValue GetProperty(const TaskObject& task, const DispatchEntry& entry);
void PutProperty(TaskObject& task, const DispatchEntry& entry, const DispValue& value);

// Calls an operation after checking the count and types of the arguments (an
// I4 is accepted for an R8 argument). Errors as above, and whatever the
// operation itself throws.
void InvokeOperation(TaskObject& task, const DispatchEntry& entry, std::span<const DispValue> args);

// By identifier: an unknown identifier throws TaskError (UnknownMember).
void Invoke(TaskObject& task, std::int32_t dispid, std::span<const DispValue> args);

}  // namespace kvorn
