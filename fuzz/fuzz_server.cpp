// The automation server fed request lines (the input split at '\n'), with
// its invariants checked after every line:
// - every line it writes is JSON;
// - a request with an id (a JSON object whose "id" is a string, a number or
//   null) gets exactly one answer, and that answer carries the same id;
// - a request answered with an error changes nothing in the task object.
// Run checks the task as a real Run does before its fit, but fits nothing.
// Dimensions are kept small, so that allocations stay within the fuzzer's
// memory: once one exceeds kMaxDimension, the rest of the input is skipped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/automation.h"
#include "app/dispatch.h"
#include "app/json_input.h"
#include "app/run.h"

namespace {

using nlohmann::json;
using kvorn::TaskObject;

constexpr std::int32_t kMaxDimension = 64;

[[noreturn]] void Broken(const char* what, const std::string& line, const std::string& output) {
  std::fprintf(stderr, "server invariant broken: %s\nline: %.300s\noutput: %.600s\n", what, line.c_str(),
               output.c_str());
  std::abort();
}

// Everything a client can see of the task object: the properties and the
// arrays with their shapes.
struct Snapshot {
  std::vector<double> properties;
  std::vector<std::vector<double>> reals;
  std::vector<std::vector<std::int32_t>> ints;
  std::vector<std::int32_t> shapes;
  bool operator==(const Snapshot&) const = default;
};

Snapshot Take(const TaskObject& task) {
  Snapshot s;
  for (const kvorn::DispatchEntry& e : kvorn::DispatchTable()) {
    if (e.kind != kvorn::MemberKind::Property) continue;
    const kvorn::DispValue v = kvorn::GetProperty(task, e);
    s.properties.push_back(std::holds_alternative<std::int32_t>(v) ? std::get<std::int32_t>(v) : std::get<double>(v));
  }
  for (int i = 0; i < kvorn::kTaskArrayCount; ++i) {
    const auto id = static_cast<kvorn::TaskArrayId>(i);
    if (kvorn::ArrayInfo(id).integer) {
      const auto view = task.Int32Array(id);
      s.ints.emplace_back(view.elements.begin(), view.elements.end());
      s.shapes.push_back(view.rows);
      s.shapes.push_back(view.cols);
    } else {
      const auto view = task.RealArray(id);
      s.reals.emplace_back(view.elements.begin(), view.elements.end());
      s.shapes.push_back(view.rows);
      s.shapes.push_back(view.cols);
    }
  }
  return s;
}

bool Small(const TaskObject& t) {
  for (std::int32_t d : {t.s, t.m, t.n, t.l, t.sv, t.svl, t.su})
    if (d > kMaxDimension) return false;
  return true;
}

// The id the request on `line` must be answered with, if it must be answered
// with one: the line is a JSON object whose "id" is a string, a number or
// null. A line that is not JSON is answered with a null id.
bool ExpectedId(const std::string& line, json& id) {
  json request;
  try {
    request = kvorn::ParseJsonInput(line);
  } catch (const std::invalid_argument&) {
    id = nullptr;
    return true;
  }
  if (!request.is_object() || !request.contains("id")) return false;
  const json& given = request["id"];
  if (!(given.is_string() || given.is_number() || given.is_null())) return false;
  id = given;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TaskObject task;
  task.SetRunProcedure([](TaskObject& t) { kvorn::ValidateTask(t); });
  std::ostringstream out;
  kvorn::AutomationServer server(task, out);

  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::string line;
  bool too_long = false;
  while (!server.released() && Small(task) && kvorn::ReadRequestLine(in, line, too_long)) {
    if (too_long) continue;  // the fuzzer's inputs are far shorter than the limit
    const Snapshot before = Take(task);
    out.str("");
    server.HandleLine(line);
    const std::string output = out.str();

    std::vector<json> messages;
    std::istringstream written(output);
    for (std::string l; std::getline(written, l);) {
      json message = json::parse(l, nullptr, false);
      if (message.is_discarded() || !message.is_object()) Broken("a line written is not a JSON object", line, output);
      messages.push_back(std::move(message));
    }
    if (!output.empty() && output.back() != '\n') Broken("the output does not end its line", line, output);

    std::string trimmed = line;
    if (!trimmed.empty() && trimmed.back() == '\r') trimmed.pop_back();
    if (trimmed.find_first_not_of(" \t") == std::string::npos) continue;  // blank: no answer

    json id;
    int answers = 0;
    bool error = false;
    for (const json& m : messages) {
      if (!m.contains("id")) continue;
      ++answers;
      error = m.contains("error");
      if (m.contains("error") == m.contains("result")) Broken("an answer needs exactly one of result and error", line, output);
    }
    if (ExpectedId(line, id)) {
      if (answers != 1) Broken("a request with an id got other than one answer", line, output);
      for (const json& m : messages)
        if (m.contains("id") && m["id"] != id) Broken("the answer's id differs from the request's", line, output);
    } else if (answers > 1) {
      Broken("a request got more than one answer", line, output);
    }
    if (error && !(Take(task) == before)) Broken("a refused request changed the task object", line, output);
  }
  return 0;
}
