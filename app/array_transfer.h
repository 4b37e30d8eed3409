// Members of the automation interface beyond the dispatch table: a getter
// for every array (GetElemX(i) or GetElemX(r, c), the counterpart of
// SetElemX), SetArray(name, values) and GetArray(name), which move a whole
// vector or matrix in one request as nested JSON arrays, and Results(),
// which returns the results document of the last Run, and LoadTask(path),
// which loads a task file into the object as `kvorn run` loads it (the
// properties and arrays it gives, the names and axes the report shows; a
// file with any problem changes nothing) and returns what the loader
// detected in its data files. They are reached by name through "call", and
// by identifiers from 101 on (GetElem* 101..114 in the order of TaskArrayId,
// SetArray 121, GetArray 122, Results 123, LoadTask 124), which "names"
// returns.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/task_object.h"

namespace kvorn {

enum class ExtensionKind { GetElem, SetArray, GetArray, Results, LoadTask };

struct ExtensionMember {
  std::int32_t dispid;
  const char* name;
  ExtensionKind kind;
  TaskArrayId array;  // GetElem only
};

// Lookup; null when there is no such member (names without regard to case).
const ExtensionMember* FindExtension(std::string_view name);
const ExtensionMember* FindExtension(std::int32_t dispid);

// Calls the member with the JSON arguments of the request. Errors throw
// TaskError: BadArgument (wrong arguments, an unknown array, a shape that
// does not match, an array that is not allocated, a task file with a
// problem; nothing is changed) or RunRefused (Results before any Run).
nlohmann::json CallExtension(TaskObject& task, const ExtensionMember& member, const nlohmann::json& args);

// The whole array in its current shape: a list of rows values for a vector,
// a list of rows lists of cols values for a matrix.
nlohmann::json GetArrayValues(const TaskObject& task, TaskArrayId id, const char* op = "GetArray");
// Sets the whole array from values of exactly that shape, checked in full
// before anything is stored.
void SetArrayValues(TaskObject& task, TaskArrayId id, const nlohmann::json& values);

}  // namespace kvorn
