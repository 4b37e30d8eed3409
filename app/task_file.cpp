#include "app/task_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "app/chart_options_input.h"
#include "app/json_input.h"
#include "app/dispatch.h"

namespace kvorn {
namespace {

using nlohmann::json;

[[noreturn]] void Fail(const std::string& message) { throw TaskError(ErrorKind::BadArgument, message); }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Shown(const json& j) {
  std::string text = j.dump(-1, ' ', false, json::error_handler_t::replace);
  if (text.size() > 60) text = text.substr(0, 57) + "...";
  return text;
}

std::string Kind(const json& j) {
  if (j.is_number()) return "the number " + Shown(j);
  if (j.is_string()) return "the string " + Shown(j);
  if (j.is_array()) return "an array of " + std::to_string(j.size());
  if (j.is_object()) return "an object";
  return Shown(j);
}

std::string ReadWhole(const std::filesystem::path& path, const char* what) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(std::string("cannot read ") + what + " " + path.string() + ": " + std::strerror(errno));
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<TaskArrayId> FindArray(std::string_view key) {
  for (int i = 0; i < kTaskArrayCount; ++i) {
    const TaskArrayInfo& info = ArrayInfo(static_cast<TaskArrayId>(i));
    if (Lower(info.name) == Lower(key)) return info.id;
  }
  return std::nullopt;
}

// A JSON number as the interface type of `type`, or an error naming `where`.
DispValue Number(const json& j, VarType type, const std::string& where) {
  if (type == VarType::R8) {
    if (!j.is_number()) Fail(where + ": expected a number (R8), found " + Kind(j));
    return j.get<double>();
  }
  if (j.is_number()) {
    const double v = j.get<double>();
    if (j.is_number_integer() && !j.is_number_unsigned()) {
      const auto i = j.get<std::int64_t>();
      if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max())
        return static_cast<std::int32_t>(i);
    } else if (std::trunc(v) == v && v >= -2147483648.0 && v <= 2147483647.0) {
      return static_cast<std::int32_t>(v);
    }
  }
  Fail(where + ": expected an integer from -2147483648 to 2147483647 (I4), found " + Kind(j));
}

// The rows of a matrix value: an array of rows or {"csv": "file"}.
std::vector<std::vector<json>> MatrixRows(const json& value, const std::string& key, const std::filesystem::path& base) {
  std::vector<std::vector<json>> rows;
  if (value.is_object()) {
    if (value.size() != 1 || !value.contains("csv") || !value["csv"].is_string())
      Fail("key \"" + key + "\": expected an array of rows or {\"csv\": \"file.csv\"}, found " + Shown(value));
    for (const std::vector<double>& r : ReadCsv(base / value["csv"].get<std::string>())) {
      rows.emplace_back();
      for (double x : r) rows.back().push_back(x);
    }
    return rows;
  }
  if (!value.is_array()) Fail("key \"" + key + "\": expected an array of rows, found " + Kind(value));
  for (std::size_t r = 0; r < value.size(); ++r) {
    if (!value[r].is_array())
      Fail("key \"" + key + "\" row " + std::to_string(r) + ": expected an array of numbers, found " + Kind(value[r]));
    rows.emplace_back(value[r].begin(), value[r].end());
  }
  return rows;
}

void LoadArray(const TaskArrayInfo& info, const std::string& key, const json& value,
               const std::filesystem::path& base, CKvornDlgAutoProxy& task) {
  const std::int32_t rows = task.*info.rows;
  const std::int32_t cols = info.cols != nullptr ? task.*info.cols : 1;
  const VarType type = info.integer ? VarType::I4 : VarType::R8;
  const std::string shape = info.cols != nullptr
                                ? std::string(info.rows_name) + " x " + info.cols_name + " = " + std::to_string(rows) +
                                      " x " + std::to_string(cols)
                                : std::string("length ") + info.rows_name + " = " + std::to_string(rows);
  if (rows < 0 || cols < 0) Fail("key \"" + key + "\": the dimensions give a negative shape (" + shape + ")");

  // Gather the elements with their (row, column) before touching the task.
  std::vector<std::vector<json>> data;
  if (info.cols == nullptr) {
    if (!value.is_array()) Fail("key \"" + key + "\": expected an array of numbers of " + shape + ", found " + Kind(value));
    if (static_cast<long long>(value.size()) != rows)
      Fail("key \"" + key + "\": expected " + shape + ", found " + std::to_string(value.size()) + " values");
    for (const json& x : value) data.push_back({x});
  } else {
    data = MatrixRows(value, key, base);
    if (static_cast<long long>(data.size()) != rows)
      Fail("key \"" + key + "\": expected " + shape + ", found " + std::to_string(data.size()) + " rows");
    for (std::size_t r = 0; r < data.size(); ++r)
      if (static_cast<long long>(data[r].size()) != cols)
        Fail("key \"" + key + "\": expected " + shape + ", found " + std::to_string(data[r].size()) +
             " values in row " + std::to_string(r));
  }
  std::vector<DispValue> values;
  for (std::size_t r = 0; r < data.size(); ++r)
    for (std::size_t c = 0; c < data[r].size(); ++c) {
      const std::string where = "key \"" + key + "\" element " +
                                (info.cols != nullptr ? std::string("(") + std::to_string(r) + ", " + std::to_string(c) + ")"
                                                      : std::string("[") + std::to_string(r) + "]");
      values.push_back(Number(data[r][c], type, where));
    }
  if (values.empty()) return;  // a dimension of 0 and nothing given

  InvokeOperation(task, *FindMember(std::string("Alloc") + info.name), {});
  const DispatchEntry& setter = *FindMember(std::string("SetElem") + info.name);
  std::size_t k = 0;
  for (std::int32_t r = 0; r < rows; ++r)
    for (std::int32_t c = 0; c < cols; ++c, ++k) {
      std::vector<DispValue> args;
      args.push_back(r);
      if (info.cols != nullptr) args.push_back(c);
      args.push_back(values[k]);
      InvokeOperation(task, setter, args);
    }
}

}  // namespace

std::vector<std::vector<double>> ReadCsv(const std::filesystem::path& path) {
  const std::string text = ReadWhole(path, "the CSV file");
  std::vector<std::vector<double>> rows;
  std::size_t pos = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) pos = 3;
  int line_no = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) {
      if (end == text.size()) break;
      continue;
    }
    std::vector<double> row;
    std::size_t start = 0;
    int column = 0;
    while (true) {
      std::size_t comma = line.find(',', start);
      std::string cell = line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      ++column;
      const std::size_t a = cell.find_first_not_of(" \t");
      const std::size_t b = cell.find_last_not_of(" \t");
      cell = a == std::string::npos ? std::string() : cell.substr(a, b - a + 1);
      char* stop = nullptr;
      errno = 0;
      const double v = cell.empty() ? 0.0 : std::strtod(cell.c_str(), &stop);
      if (cell.empty() || stop != cell.c_str() + cell.size() || !std::isfinite(v))
        Fail(path.string() + " line " + std::to_string(line_no) + ", column " + std::to_string(column) +
             ": expected a finite number, found \"" + cell + "\"");
      row.push_back(v);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    rows.push_back(std::move(row));
    if (end == text.size()) break;
  }
  return rows;
}

void LoadTask(const json& doc, const std::filesystem::path& base, const std::string& source, CKvornDlgAutoProxy& task) {
  if (!doc.is_object()) Fail(source + ": expected a JSON object of properties and arrays, found " + Kind(doc));
  std::map<std::string, std::string> seen;  // lower-case key -> key as written
  std::vector<std::pair<const DispatchEntry*, std::pair<std::string, const json*>>> properties;
  std::vector<std::pair<TaskArrayId, std::pair<std::string, const json*>>> arrays;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const auto [prior, fresh] = seen.emplace(Lower(key), key);
    if (!fresh) Fail("key \"" + key + "\": given twice (also as \"" + prior->second + "\"); names match without case");
    if (Lower(key) == "description") {
      if (!it.value().is_string()) Fail("key \"" + key + "\": expected a string, found " + Kind(it.value()));
      continue;
    }
    if (Lower(key) == "charts") {
      task.charts = ParseChartOptions(it.value(), key);
      continue;
    }
    if (const auto id = FindArray(key)) {
      arrays.push_back({*id, {key, &it.value()}});
      continue;
    }
    const DispatchEntry* e = FindMember(key);
    if (e != nullptr && e->kind == MemberKind::Property) {
      properties.push_back({e, {key, &it.value()}});
      continue;
    }
    std::string message = "unknown key \"" + key + "\": expected a property or array name";
    if (e != nullptr) message += " (" + std::string(e->name) + " is an operation)";
    std::vector<std::string> names;
    for (const DispatchEntry& p : DispatchTable())
      if (p.kind == MemberKind::Property) names.push_back(p.name);
    for (int i = 0; i < kTaskArrayCount; ++i) names.push_back(ArrayInfo(static_cast<TaskArrayId>(i)).name);
    const std::string hint = NearestName(key, names);
    if (!hint.empty()) message += "; did you mean \"" + hint + "\"?";
    Fail(message);
  }
  for (const auto& [entry, item] : properties)
    PutProperty(task, *entry,
                Number(*item.second, entry->type, "key \"" + item.first + "\" (" + TypeName(entry->type) + " " + entry->name + ")"));
  std::sort(arrays.begin(), arrays.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, item] : arrays) LoadArray(ArrayInfo(id), item.first, *item.second, base, task);
}

void LoadTaskFile(const std::filesystem::path& path, CKvornDlgAutoProxy& task) {
  const std::string text = ReadWhole(path, "the task file");
  json doc;
  try {
    doc = ParseJsonInput(text);
  } catch (const std::invalid_argument& e) {
    Fail(path.string() + " is not JSON: " + e.what());
  }
  LoadTask(doc, path.parent_path(), path.string(), task);
}

}  // namespace kvorn
