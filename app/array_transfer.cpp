/*
 * Finds extension members by name or identifier and carries out their calls on a TaskObject,
 * turning JSON arguments into array elements and elements back into JSON. CallExtension switches
 * on the kind of the member that FindExtension returned; whole-array transfers take their array
 * from ArrayNamed and go on to GetArrayValues or SetArrayValues. Both of these pass through
 * CurrentShape first, which checks the task's current dimensions against the allocated storage, so
 * the element loops after it need no bounds checks of their own. SetArrayValues writes to the task
 * after the last element has been checked.
 */
#include "app/array_transfer.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "app/case_blind.h"
#include "app/dispatch.h"
#include "app/json_values.h"
#include "app/task_file.h"
#include "report/results_json.h"

namespace kvorn {
namespace {

using nlohmann::json;

// Being noreturn, this may end a function that must return a value, as in ArrayNamed and
// CallExtension.
[[noreturn]] void Bad(const std::string& message) { throw TaskError(ErrorKind::BadArgument, message); }

// Indexed by TaskArrayId, so the order must follow that enumeration. A list shorter than
// kTaskArrayCount would still compile and leave null pointers at its end, which the name lookup
// would then read.
constexpr std::array<const char*, kTaskArrayCount> kGetterNames = {
    "GetElemFace", "GetElemVol", "GetElemW",  "GetElemUP",   "GetElemPart", "GetElemUV",   "GetElemTC",
    "GetElemProp", "GetElemVC",  "GetElemUC", "GetElemBeta", "GetElemBPart", "GetElemV",   "GetElemCharge"};

// Built on the first call and constant afterwards, so the pointers FindExtension hands out stay
// valid for the rest of the process.
const std::vector<ExtensionMember>& Members() {
  static const std::vector<ExtensionMember> members = [] {
    std::vector<ExtensionMember> out;
    // The position gives name, identifier and array together: i = 6 yields identifier 107,
    // GetElemTC and the array whose TaskArrayId is 6.
    for (int i = 0; i < kTaskArrayCount; ++i)
      out.push_back({101 + i, kGetterNames[static_cast<std::size_t>(i)], ExtensionKind::GetElem,
                     static_cast<TaskArrayId>(i)});
    // The array id in this entry and the three after it is a filler; CallExtension reads the field
    // for GetElem members alone.
    out.push_back({121, "SetArray", ExtensionKind::SetArray, TaskArrayId::V});
    out.push_back({122, "GetArray", ExtensionKind::GetArray, TaskArrayId::V});
    out.push_back({123, "Results", ExtensionKind::Results, TaskArrayId::V});
    out.push_back({124, "LoadTask", ExtensionKind::LoadTask, TaskArrayId::V});
    return out;
  }();
  return members;
}

// An I4 value from JSON (JsonInt32) into out; false when it is none.
bool AsInt32(const json& j, std::int32_t& out) {
  // out keeps its old value when the conversion fails.
  const std::optional<std::int32_t> v = JsonInt32(j);
  if (v) out = *v;
  return v.has_value();
}

// Compares names in lower case and gathers the known ones on the way, so that a miss can list them
// all and suggest the nearest. The op text opens each error message.
TaskArrayId ArrayNamed(const json& name, const char* op) {
  if (!name.is_string()) Bad(std::string(op) + ": argument 1 must be the name of an array (a string); found " + Shown(name));
  const std::string key = Lower(name.get<std::string>());
  std::vector<std::string> names;
  for (int i = 0; i < kTaskArrayCount; ++i) {
    const TaskArrayInfo& info = ArrayInfo(static_cast<TaskArrayId>(i));
    if (Lower(info.name) == key) return info.id;
    names.push_back(info.name);
  }
  std::string list;
  for (const std::string& n : names) list += (list.empty() ? "" : ", ") + n;
  std::string message = std::string(op) + ": unknown array " + Shown(name) + "; expected one of " + list;
  const std::string hint = NearestName(name.get<std::string>(), names);
  if (!hint.empty()) message += " (did you mean " + hint + "?)";
  Bad(message);
}

// Both bounds are inclusive. Equal bounds print as one number, different ones as "1 or 2".
void RequireArgs(const json& args, std::size_t least, std::size_t most, const std::string& signature) {
  if (args.size() < least || args.size() > most)
    Bad(signature + " takes " + (least == most ? std::to_string(least) : std::to_string(least) + " or " + std::to_string(most)) +
        " argument(s); found " + std::to_string(args.size()));
}

struct Shape {
  long long rows, cols;
  bool matrix;
  std::string text;  // "n x l = 4 x 3" or "s = 5"
};

// The array's current shape, after checking that it is allocated with at
// least that many elements.
Shape CurrentShape(const TaskObject& task, TaskArrayId id, const std::string& op) {
  // A vector has no cols member in its info and counts as one column, so rows * cols is the number
  // of elements in both cases.
  const TaskArrayInfo& info = ArrayInfo(id);
  Shape shape{task.*info.rows, info.cols != nullptr ? static_cast<long long>(task.*info.cols) : 1, info.cols != nullptr,
              ""};
  shape.text = shape.matrix ? std::string(info.rows_name) + " x " + info.cols_name + " = " + std::to_string(shape.rows) +
                                  " x " + std::to_string(shape.cols)
                            : std::string(info.rows_name) + " = " + std::to_string(shape.rows);
  const long long allocated = info.integer ? static_cast<long long>(task.Int32Array(id).elements.size())
                                           : static_cast<long long>(task.RealArray(id).elements.size());
  if (allocated == 0)
    Bad(op + ": " + info.name + " is not allocated; set its dimensions, then call Alloc" + info.name +
        " first; nothing done");
  // The signs are tested before the product, because two negative dimensions would multiply to a
  // positive count: -2 x -3 gives 6. Storage larger than the shape is accepted: 4 x 3 needs 12
  // elements, and an array allocated with 15 passes, its last 3 left unused.
  if (shape.rows < 0 || shape.cols < 0 || shape.rows * shape.cols > allocated)
    Bad(op + ": " + info.name + " of shape " + shape.text + " needs " + std::to_string(shape.rows * shape.cols) +
        " elements, but it was allocated with " + std::to_string(allocated) + "; call Alloc" + info.name +
        " again after changing a dimension; nothing done");
  return shape;
}

}  // namespace

// Both sides are lowered, so "getelemtc" finds GetElemTC. The search is linear over the short
// member list.
const ExtensionMember* FindExtension(std::string_view name) {
  const std::string key = Lower(name);
  for (const ExtensionMember& m : Members())
    if (Lower(m.name) == key) return &m;
  return nullptr;
}

const ExtensionMember* FindExtension(std::int32_t dispid) {
  for (const ExtensionMember& m : Members())
    if (m.dispid == dispid) return &m;
  return nullptr;
}

json GetArrayValues(const TaskObject& task, TaskArrayId id, const char* op) {
  const TaskArrayInfo& info = ArrayInfo(id);
  const Shape shape = CurrentShape(task, id, op + std::string("(\"") + info.name + "\")");
  // JSON has no NaN or infinity, so such an element goes out as null. SetArrayValues takes numbers
  // and refuses null.
  auto element = [&](long long at) -> json {
    if (info.integer) return task.Int32Array(id).elements[static_cast<std::size_t>(at)];
    const double v = task.RealArray(id).elements[static_cast<std::size_t>(at)];
    return std::isfinite(v) ? json(v) : json(nullptr);
  };
  json out = json::array();
  for (long long r = 0; r < shape.rows; ++r) {
    if (!shape.matrix) {
      out.push_back(element(r));
      continue;
    }
    json row = json::array();
    // Storage is row by row, packed with the current number of columns: element (2, 1) of a 4 x 3
    // matrix is at 1 + 2 * 3 = 7. Changing the column count therefore changes which stored element
    // an index pair means.
    for (long long c = 0; c < shape.cols; ++c) row.push_back(element(c + r * shape.cols));
    out.push_back(std::move(row));
  }
  return out;
}

void SetArrayValues(TaskObject& task, TaskArrayId id, const json& values) {
  const TaskArrayInfo& info = ArrayInfo(id);
  const std::string op = std::string("SetArray(\"") + info.name + "\")";
  const Shape shape = CurrentShape(task, id, op);
  const std::string expected =
      shape.matrix ? "expected " + shape.text + " (an array of " + std::to_string(shape.rows) + " rows of " +
                         std::to_string(shape.cols) + " numbers)"
                   : "expected " + shape.text + " (an array of " + std::to_string(shape.rows) + " numbers)";
  if (!values.is_array()) Bad(op + ": " + expected + ", found " + Shown(values) + "; nothing stored");
  // The count must match exactly; a shorter list is not padded. With zero rows, an empty list
  // passes and nothing is stored.
  if (static_cast<long long>(values.size()) != shape.rows)
    Bad(op + ": " + expected + ", found an array of " + std::to_string(values.size()) +
        (shape.matrix ? " rows" : " values") + "; nothing stored");

  // Check every element before storing any.
  std::vector<double> reals;
  // One of the two buffers is filled, depending on info.integer. They receive the elements in row
  // order, the same order as the storage.
  std::vector<std::int32_t> ints;
  auto take = [&](const json& v, long long r, long long c) {
    // Positions in messages count from zero, as the getters' arguments do: "(2, 1)" for a matrix,
    // "[5]" for a vector.
    std::string where = shape.matrix ? "(" : "[";
    where += std::to_string(r);
    if (shape.matrix) {
      where += ", ";
      where += std::to_string(c);
    }
    where += shape.matrix ? ")" : "]";
    if (info.integer) {
      std::int32_t i = 0;
      if (!AsInt32(v, i))
        Bad(op + ": element " + where + " must be I4 (an integral number from -2147483648 to 2147483647); found " +
            Shown(v) + "; nothing stored");
      ints.push_back(i);
    } else {
      // An integral JSON number such as 3 is accepted here too and stored as 3.0.
      if (!v.is_number()) Bad(op + ": element " + where + " must be R8 (a number); found " + Shown(v) + "; nothing stored");
      reals.push_back(v.get<double>());
    }
  };
  for (long long r = 0; r < shape.rows; ++r) {
    const json& row = values[static_cast<std::size_t>(r)];
    if (!shape.matrix) {
      take(row, r, 0);
      continue;
    }
    // Each row is checked for its own length, so a ragged matrix is refused at its first wrong
    // row.
    if (!row.is_array() || static_cast<long long>(row.size()) != shape.cols)
      Bad(op + ": " + expected + ", found row " + std::to_string(r) + " = " +
          (row.is_array() ? "an array of " + std::to_string(row.size()) + " values" : Shown(row)) + "; nothing stored");
    for (long long c = 0; c < shape.cols; ++c) take(row[static_cast<std::size_t>(c)], r, c);
  }
  // The buffer holds exactly rows * cols elements, which CurrentShape has found to fit. Elements
  // allocated beyond the current shape keep their values.
  if (info.integer)
    std::copy(ints.begin(), ints.end(), task.Int32Array(id).elements.begin());
  else
    std::copy(reals.begin(), reals.end(), task.RealArray(id).elements.begin());
}

json CallExtension(TaskObject& task, const ExtensionMember& member, const json& args) {
  switch (member.kind) {
    case ExtensionKind::GetElem: {
      const TaskArrayInfo& info = ArrayInfo(member.array);
      const bool matrix = info.cols != nullptr;
      const std::string signature = std::string(member.name) + (matrix ? "(I4 r, I4 c)" : "(I4 i)");
      RequireArgs(args, matrix ? 2 : 1, matrix ? 2 : 1, signature);
      // For a vector the second index stays 0. RequireArgs has limited args to two, so the loop
      // below cannot run past this array.
      std::int32_t index[2] = {0, 0};
      for (std::size_t k = 0; k < args.size(); ++k)
        if (!AsInt32(args[k], index[k]))
          Bad("argument " + std::to_string(k + 1) + " of " + signature +
              " must be I4 (an integral number from -2147483648 to 2147483647); found " + Shown(args[k]));
      if (info.integer) return task.GetInt(member.array, index[0], index[1]);
      const double v = task.GetReal(member.array, index[0], index[1]);
      return std::isfinite(v) ? json(v) : json(nullptr);
    }
    case ExtensionKind::SetArray:
      RequireArgs(args, 2, 2, "SetArray(name, values)");
      SetArrayValues(task, ArrayNamed(args[0], "SetArray"), args[1]);
      // SetArray has nothing to return; the client receives a null result.
      return nullptr;
    case ExtensionKind::GetArray:
      RequireArgs(args, 1, 1, "GetArray(name)");
      return GetArrayValues(task, ArrayNamed(args[0], "GetArray"));
    case ExtensionKind::Results:
      RequireArgs(args, 0, 0, "Results()");
      if (!task.last_results)
        throw TaskError(ErrorKind::RunRefused, "Results: no Run has finished on this task object yet; call Run first");
      return ResultsJson(*task.last_results);
    case ExtensionKind::LoadTask: {
      RequireArgs(args, 1, 1, "LoadTask(path)");
      if (!args[0].is_string()) Bad("LoadTask(path): argument 1 must be the path of a task file (a string); found " + Shown(args[0]));
      std::vector<std::string> messages;
      LoadTaskFile(std::filesystem::path(args[0].get<std::string>()), task, &messages);
      // Converts to a JSON array of strings, empty when the loader had nothing to report.
      return messages;
    }
  }
  Bad("unknown member");
}

}  // namespace kvorn
