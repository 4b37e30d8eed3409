#include "app/task_file.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <type_traits>
#include <variant>

#include "app/chart_options_input.h"
#include "app/data_file.h"
#include "app/dispatch.h"
#include "app/json_input.h"
#include "app/point_axes.h"
#include "app/task_json.h"
#include "app/task_model.h"
#include "app/titration.h"
#include "engine/fit_method.h"
#include "engine/fit_options.h"

namespace kvorn {
namespace {

using nlohmann::json;

// A JSON number as the interface type of `type`, or an error naming the
// place `where()` gives (built only for the error: arrays have many elements).
template <class Where>
DispValue Number(const json& j, VarType type, const Where& where) {
  if (type == VarType::R8) {
    if (!j.is_number()) FailTask(where() + ": expected a number (R8), found " + Kind(j));
    return j.get<double>();
  }
  if (const std::optional<std::int32_t> v = JsonInt32(j)) return *v;
  FailTask(where() + ": expected an integer from -2147483648 to 2147483647 (I4), found " + Kind(j));
}

std::optional<TaskArrayId> FindArray(std::string_view key) {
  for (int i = 0; i < kTaskArrayCount; ++i) {
    const TaskArrayInfo& info = ArrayInfo(static_cast<TaskArrayId>(i));
    if (Lower(info.name) == Lower(key)) return info.id;
  }
  return std::nullopt;
}

// The dimension properties, in the order they are inferred.
constexpr std::array<const char*, 7> kDimensions = {"s", "m", "n", "l", "sv", "svl", "su"};

// One array as it will be stored: its rows (a vector has rows of one
// element) and the key that gave it.
struct ArrayInput {
  std::string key;
  std::vector<std::vector<DispValue>> rows;
  bool vector = false;
};

// A dimension: its value and where it came from ("given", "the rows of \"TC\"").
struct Dimension {
  std::optional<long long> value;
  std::string source;
};

// Everything the loader will put into the task, gathered and checked first.
struct Draft {
  std::vector<std::pair<const DispatchEntry*, DispValue>> properties;
  std::map<std::string, Dimension> dims;  // by dimension name
  std::array<std::optional<ArrayInput>, kTaskArrayCount> arrays;
  // The arrays the file gave, sound or not (a refused one is not "missing").
  std::array<bool, kTaskArrayCount> given{};
  TaskLabels labels;
  ChartOptions charts;
  std::string description;  // the task's "description"
  // "concentration_unit": the factor that takes the task's totals to mol/l,
  // and its name.
  double concentration_unit = 1.0;
  // The compiled titrations (named form) and the emf data resolved from them.
  TitrationData titrations;
  EmfTask emf;
  std::string concentration_unit_name = "M";
  // "charts": {"x": ...}, the point axis of the charts (point_axes.h).
  std::optional<json> chart_x;
  // s or empty: the species whose fitted factors are held at 0 or above.
  std::vector<std::int32_t> nonneg;
  // "spectra": "nonnegative": every fitted factor is.
  bool all_nonneg = false;
};

std::string ShapeText(const TaskArrayInfo& info, const Draft& d) {
  auto dim = [&](const char* name) {
    const Dimension& x = d.dims.at(name);
    return x.value ? std::to_string(*x.value) : std::string("?");
  };
  auto from = [&](const char* name) {
    const Dimension& x = d.dims.at(name);
    return std::string(name) + " " + (x.source == "given" ? "given" : "from " + x.source);
  };
  std::string text = info.cols != nullptr
                         ? std::string(info.rows_name) + " x " + info.cols_name + " = " + dim(info.rows_name) + " x " +
                               dim(info.cols_name)
                         : std::string("length ") + info.rows_name + " = " + dim(info.rows_name);
  std::string sources = from(info.rows_name);
  if (info.cols != nullptr && std::string(info.cols_name) != info.rows_name) sources += ", " + from(info.cols_name);
  return text + " (" + sources + ")";
}

// The rows of a raw matrix value: the numbers of a {"csv": "file", ...} or
// the rows of an array of rows (each checked to be an array).
struct RawMatrix {
  bool from_file = false;
  std::vector<std::vector<double>> numbers;  // from_file: the file's rows
  std::vector<const json*> rows;             // otherwise: the task's row arrays
};

RawMatrix MatrixRows(const json& value, const std::string& key, const std::filesystem::path& base,
                     std::optional<long long> rows_expected, Draft& d, std::vector<std::string>& notes) {
  RawMatrix out;
  if (value.is_object()) {
    if (!value.contains("csv") || !value["csv"].is_string())
      FailTask("key \"" + key + "\": expected an array of rows or {\"csv\": \"file.csv\"}, found " + Shown(value));
    DataFileOptions o = MatrixFileOptions(value, "key \"" + key + "\"", {"unit"});
    o.points = rows_expected;
    DataTable t = ReadMatrixFile(base / value["csv"].get<std::string>(), o);
    if (!t.note.empty()) notes.push_back(t.note);
    if (!t.channels.empty() && d.labels.channels.empty()) {
      d.labels.channels = t.channels;
      if (value.contains("unit") && value["unit"].is_string()) d.labels.channel_unit = value["unit"].get<std::string>();
    }
    if (!t.point_labels.empty() && d.labels.points.empty()) {
      d.labels.points = t.point_labels;
      d.labels.point_axis = t.point_title;
    }
    // A header row of channel values read as data is the commonest slip.
    if (rows_expected && static_cast<long long>(t.rows.size()) == *rows_expected + 1 && t.channels.empty())
      FailTask("key \"" + key + "\": expected " + std::to_string(*rows_expected) + " rows, found " +
               std::to_string(t.rows.size()) + " in " + value["csv"].get<std::string>() +
               "; if its first row holds the channels (wavelengths), say so with \"axis\": \"row\"");
    out.from_file = true;
    out.numbers = std::move(t.rows);
    return out;
  }
  if (!value.is_array()) FailTask("key \"" + key + "\": expected an array of rows, found " + Kind(value));
  for (std::size_t r = 0; r < value.size(); ++r) {
    if (!value[r].is_array())
      FailTask("key \"" + key + "\" row " + std::to_string(r) + ": expected an array of numbers, found " + Kind(value[r]));
    out.rows.push_back(&value[r]);
  }
  return out;
}

// A raw array value converted to interface values, checked element by element.
ArrayInput ReadRawArray(const TaskArrayInfo& info, const std::string& key, const json& value,
                        const std::filesystem::path& base, Draft& d, std::vector<std::string>& notes) {
  ArrayInput a;
  a.key = key;
  a.vector = info.cols == nullptr;
  const VarType type = info.integer ? VarType::I4 : VarType::R8;
  // The element at (r, c) of the array, named in an error as the task gives it.
  auto element = [&](std::size_t r, std::size_t c, const json& x) {
    return Number(x, type, [&] {
      std::string where = "key \"" + key + "\" element ";
      if (a.vector)
        where.append("[").append(std::to_string(r)).append("]");
      else
        where.append("(").append(std::to_string(r)).append(", ").append(std::to_string(c)).append(")");
      return where;
    });
  };
  // A number read from a file: itself for a real array, checked as a JSON
  // number would be for an integer array.
  auto file_element = [&](std::size_t r, std::size_t c, double x) -> DispValue {
    return type == VarType::R8 ? DispValue(x) : element(r, c, json(x));
  };
  if (a.vector) {
    if (value.is_object() && value.contains("csv")) {
      const std::vector<double> numbers = ReadNumberVector(value, base, "key \"" + key + "\"");
      a.rows.reserve(numbers.size());
      for (std::size_t r = 0; r < numbers.size(); ++r) a.rows.push_back({file_element(r, 0, numbers[r])});
    } else {
      if (!value.is_array()) FailTask("key \"" + key + "\": expected an array of numbers, found " + Kind(value));
      a.rows.reserve(value.size());
      for (std::size_t r = 0; r < value.size(); ++r) a.rows.push_back({element(r, 0, value[r])});
    }
    return a;
  }
  const RawMatrix data = MatrixRows(value, key, base, d.dims.at(info.rows_name).value, d, notes);
  const std::size_t rows = data.from_file ? data.numbers.size() : data.rows.size();
  a.rows.resize(rows);
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<DispValue>& row = a.rows[r];
    if (data.from_file) {
      row.reserve(data.numbers[r].size());
      for (std::size_t c = 0; c < data.numbers[r].size(); ++c) row.push_back(file_element(r, c, data.numbers[r][c]));
    } else {
      const json& values = *data.rows[r];
      row.reserve(values.size());
      for (std::size_t c = 0; c < values.size(); ++c) row.push_back(element(r, c, values[c]));
    }
  }
  return a;
}

template <class T>
ArrayInput FromMatrix(const std::string& key, const std::vector<std::vector<T>>& m) {
  ArrayInput a;
  a.key = key;
  for (const auto& r : m) {
    a.rows.emplace_back();
    for (T x : r) a.rows.back().push_back(x);
  }
  return a;
}

template <class T>
ArrayInput FromVector(const std::string& key, const std::vector<T>& v) {
  ArrayInput a;
  a.key = key;
  a.vector = true;
  for (T x : v) a.rows.push_back({std::is_integral_v<T> ? DispValue(static_cast<std::int32_t>(x)) : DispValue(static_cast<double>(x))});
  return a;
}

// Sets each dimension that was not given from the first array that has it,
// then checks every array against the dimensions.
void ResolveDimensions(Draft& d, Problems& problems) {
  for (int i = 0; i < kTaskArrayCount; ++i) {
    const TaskArrayInfo& info = ArrayInfo(static_cast<TaskArrayId>(i));
    const auto& a = d.arrays[static_cast<std::size_t>(i)];
    if (!a) continue;
    Dimension& rows = d.dims[info.rows_name];
    if (!rows.value) {
      rows.value = static_cast<long long>(a->rows.size());
      rows.source = std::string("the ") + (a->vector ? "length" : "rows") + " of \"" + a->key + "\"";
    }
    if (info.cols != nullptr && !a->rows.empty()) {
      Dimension& cols = d.dims[info.cols_name];
      if (!cols.value) {
        cols.value = static_cast<long long>(a->rows[0].size());
        cols.source = "the columns of \"" + a->key + "\"";
      }
    }
  }
  for (int i = 0; i < kTaskArrayCount; ++i) {
    const TaskArrayInfo& info = ArrayInfo(static_cast<TaskArrayId>(i));
    auto& a = d.arrays[static_cast<std::size_t>(i)];
    if (!a) continue;
    const long long rows = *d.dims[info.rows_name].value;
    const long long cols = info.cols != nullptr ? d.dims[info.cols_name].value.value_or(0) : 1;
    const std::string shape = ShapeText(info, d);
    if (rows < 0 || cols < 0) {
      problems.Add("key \"" + a->key + "\": the dimensions give a negative shape (" + shape + ")");
      a.reset();
      continue;
    }
    bool ok = static_cast<long long>(a->rows.size()) == rows;
    if (!ok) {
      problems.Add("key \"" + a->key + "\": expected " + shape + ", found " + std::to_string(a->rows.size()) +
                   (a->vector ? " values" : " rows"));
    } else if (!a->vector) {
      for (std::size_t r = 0; r < a->rows.size() && ok; ++r)
        if (static_cast<long long>(a->rows[r].size()) != cols) {
          problems.Add("key \"" + a->key + "\": expected " + shape + ", found " + std::to_string(a->rows[r].size()) +
                       " values in row " + std::to_string(r));
          ok = false;
        }
    }
    if (!ok) a.reset();
  }
}

// The arrays whose meaning is plain when left out.
void ApplyDefaults(Draft& d) {
  auto dim = [&](const char* name) { return d.dims[name].value.value_or(0); };
  auto absent = [&](TaskArrayId id) { return !d.arrays[static_cast<std::size_t>(id)].has_value(); };
  const long long s = dim("s"), n = dim("n"), l = dim("l"), sv = dim("sv");
  if (absent(TaskArrayId::W) && n > 0 && l > 0)
    d.arrays[static_cast<std::size_t>(TaskArrayId::W)] =
        FromMatrix("W (default: equal weights)", std::vector<std::vector<double>>(n, std::vector<double>(l, 1.0)));
  if (absent(TaskArrayId::VC) && sv > 0) {
    std::vector<std::vector<double>> vc(sv, std::vector<double>(sv, 0.0));
    for (long long i = 0; i < sv; ++i) vc[i][i] = 1.0;
    d.arrays[static_cast<std::size_t>(TaskArrayId::VC)] = FromMatrix("VC (default: identity)", vc);
  }
  if (absent(TaskArrayId::BPart) && s > 0)
    d.arrays[static_cast<std::size_t>(TaskArrayId::BPart)] = FromVector("BPart (default: zeros)", std::vector<double>(s, 0.0));
  if (absent(TaskArrayId::Part) && s > 0 && l > 0)
    d.arrays[static_cast<std::size_t>(TaskArrayId::Part)] =
        FromMatrix("Part (default: zeros)", std::vector<std::vector<double>>(s, std::vector<double>(l, 0.0)));
}

// The iteration limit of a task in the named form that gives none.
constexpr std::int32_t kNamedFormIterMax = 100;

// The task's "Method" value as the file gives it (the default when absent).
std::int32_t MethodValue(const Draft& d) {
  std::int32_t method = static_cast<std::int32_t>(DefaultFitOptions().method);
  for (const auto& [entry, value] : d.properties)
    if (std::string(entry->name) == "Method") method = std::get<std::int32_t>(value);
  return method;
}

// A "Method" that names no method is read as Newton, as stored files rely
// on; the loader says so once.
void WarnUnknownMethod(const Draft& d, Problems& problems) {
  const std::int32_t method = MethodValue(d);
  if (!IsMethodValue(method))
    problems.Warn("\"Method\" " + std::to_string(method) + " names no method (" + MethodValues() +
                  "); the fit uses " + MethodName(DecodeMethod(method)));
}

// The arrays a fit needs that the file neither gives nor implies, each named
// in the file's terms (the loader allocates; a task-file user never calls
// AllocX).
void RequirePresent(Draft& d, const std::map<std::string, const json*>& properties, Problems& problems) {
  auto dim = [&](const char* name) { return d.dims[name].value.value_or(0); };
  auto property = [&](const char* name) -> double {
    const auto it = properties.find(name);
    return it != properties.end() && it->second->is_number() ? it->second->get<double>() : 0.0;
  };
  std::vector<std::pair<TaskArrayId, std::string>> needed;
  for (TaskArrayId id : {TaskArrayId::V, TaskArrayId::Beta, TaskArrayId::TC, TaskArrayId::Prop})
    needed.emplace_back(id, "always");
  if (dim("sv") > 0) needed.emplace_back(TaskArrayId::UC, "when sv > 0");
  if (dim("svl") > 0) needed.emplace_back(TaskArrayId::UP, "when svl > 0");
  if (dim("su") > 0) needed.emplace_back(TaskArrayId::UV, "when su > 0");
  if (d.arrays[static_cast<std::size_t>(TaskArrayId::Vol)]) needed.emplace_back(TaskArrayId::Face, "when Vol is given");
  if (property("act") == 1 && ActivityApplies(1, DecodeMethod(MethodValue(d))))
    needed.emplace_back(TaskArrayId::Charge, "when Act is 1 with the Newton method");
  for (const auto& [id, when] : needed) {
    const TaskArrayInfo& info = ArrayInfo(id);
    const long long rows = dim(info.rows_name);
    const long long cols = info.cols != nullptr ? dim(info.cols_name) : 1;
    if (d.arrays[static_cast<std::size_t>(id)] || d.given[static_cast<std::size_t>(id)] || rows == 0 || cols == 0)
      continue;
    problems.Add(std::string(info.name) + " is missing; expected " + ShapeText(info, d) + " (" + when +
                 "), found no key \"" + info.name + "\"" +
                 (id == TaskArrayId::V ? " (or give the named model: \"components\", \"species\")" : ""));
  }
}

// Weights from standard deviations: W = 1/sd² per channel or per point.
void WeightsFromDeviations(const json& value, const std::string& key, bool per_channel, const std::filesystem::path& base,
                           Draft& d) {
  if (d.arrays[static_cast<std::size_t>(TaskArrayId::W)])
    FailTask("key \"" + key + "\": given beside \"W\"; keep one of the two (weights, or standard deviations)");
  const std::vector<double> sd = ReadNumberVector(value, base, "key \"" + key + "\"");
  const char* along = per_channel ? "l" : "n";
  const Dimension& dim = d.dims[along];
  if (!dim.value || static_cast<long long>(sd.size()) != *dim.value)
    FailTask("key \"" + key + "\": expected one standard deviation per " + (per_channel ? "channel" : "point") + " (" +
             along + " = " + (dim.value ? std::to_string(*dim.value) : std::string("unknown")) +
             (per_channel ? "" : ": the points fitted, those of every titration in order less any \"exclude\"") +
             "), found " + std::to_string(sd.size()));
  for (std::size_t i = 0; i < sd.size(); ++i)
    if (!(sd[i] > 0))
      FailTask("key \"" + key + "\" element [" + std::to_string(i) + "]: expected a standard deviation greater than 0, found " +
               std::to_string(sd[i]));
  const long long n = *d.dims["n"].value, l = d.dims["l"].value.value_or(0);
  std::vector<std::vector<double>> w(n, std::vector<double>(l));
  for (long long i = 0; i < n; ++i)
    for (long long c = 0; c < l; ++c) {
      const double x = per_channel ? sd[c] : sd[i];
      w[i][c] = 1.0 / (x * x);
    }
  d.arrays[static_cast<std::size_t>(TaskArrayId::W)] = FromMatrix(key, w);
}

// The raw keys that the named model or the protocols build.
const std::map<std::string, const char*>& NamedOwners() {
  static const std::map<std::string, const char*> owners = {
      {"s", "species"},  {"m", "components"}, {"sv", "species"},    {"svl", "species"},     {"su", "components"},
      {"v", "species"},  {"beta", "species"}, {"uc", "species"},    {"vc", "constraints"},  {"bpart", "constraints"},
      {"up", "species"}, {"part", "species"}, {"charge", "species"}, {"face", "species"},    {"uv", "components"}};
  return owners;
}
const std::map<std::string, const char*>& ProtocolOwners() {
  static const std::map<std::string, const char*> owners = {{"n", "titrations"}, {"l", "titrations"},
                                                            {"tc", "titrations"}, {"prop", "titrations"}};
  return owners;
}

// Stores the rows of `a` into the array just allocated as `view` in one pass,
// as SetElem would element by element, when they fill it exactly (the task's
// shape `rows` x `cols`) and every value has the array's type (a real array
// also takes integers). Returns false and stores nothing otherwise: the
// element-by-element path then stores what it can and refuses the rest.
template <class T>
bool StoreWhole(TaskArrayView<T> view, const ArrayInput& a, std::int32_t rows, std::int32_t cols) {
  if (!view.allocated() || view.rows != rows || view.cols != cols || a.rows.size() != static_cast<std::size_t>(rows) ||
      view.elements.size() != static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols))
    return false;
  for (const std::vector<DispValue>& row : a.rows) {
    if (row.size() != static_cast<std::size_t>(cols)) return false;
    if constexpr (std::is_same_v<T, std::int32_t>)
      for (const DispValue& v : row)
        if (!std::holds_alternative<std::int32_t>(v)) return false;
  }
  std::size_t at = 0;
  for (const std::vector<DispValue>& row : a.rows)
    for (const DispValue& v : row) {
      if constexpr (std::is_same_v<T, std::int32_t>) {
        view.elements[at++] = std::get<std::int32_t>(v);
      } else {
        const auto* i = std::get_if<std::int32_t>(&v);
        view.elements[at++] = i != nullptr ? static_cast<double>(*i) : std::get<double>(v);
      }
    }
  return true;
}

void Install(const Draft& d, TaskObject& task) {
  for (const auto& [entry, value] : d.properties) PutProperty(task, *entry, value);
  for (const char* name : kDimensions) {
    const auto it = d.dims.find(name);
    if (it != d.dims.end() && it->second.value)
      PutProperty(task, *FindMember(name), static_cast<std::int32_t>(*it->second.value));
  }
  for (int i = 0; i < kTaskArrayCount; ++i) {
    const TaskArrayInfo& info = ArrayInfo(static_cast<TaskArrayId>(i));
    const auto& a = d.arrays[static_cast<std::size_t>(i)];
    if (!a || a->rows.empty() || a->rows[0].empty()) continue;  // a dimension of 0 and nothing given
    InvokeOperation(task, *FindMember(std::string("Alloc") + info.name), {});
    const std::int32_t rows = task.*info.rows, cols = info.cols != nullptr ? task.*info.cols : 1;
    if (info.integer ? StoreWhole(task.Int32Array(info.id), *a, rows, cols)
                     : StoreWhole(task.RealArray(info.id), *a, rows, cols))
      continue;
    const DispatchEntry& setter = *FindMember(std::string("SetElem") + info.name);
    for (std::size_t r = 0; r < a->rows.size(); ++r)
      for (std::size_t c = 0; c < a->rows[r].size(); ++c) {
        std::vector<DispValue> args;
        args.push_back(static_cast<std::int32_t>(r));
        if (info.cols != nullptr) args.push_back(static_cast<std::int32_t>(c));
        args.push_back(a->rows[r][c]);
        InvokeOperation(task, setter, args);
      }
  }
  task.labels = d.labels;
  task.emf = d.emf;
  task.labels.description = d.description;
  task.charts = d.charts;
  task.nonnegative = d.nonneg;
}

// The keys of a task document sorted by what they are: properties and
// dimensions go straight into the draft; the rest is kept for the later steps.
struct KeyScan {
  std::map<std::string, std::string> seen;  // lower-case key -> key as written
  std::vector<std::pair<TaskArrayId, std::pair<std::string, const json*>>> arrays;  // raw arrays
  std::vector<std::pair<std::string, const json*>> deviations;  // SDChannel, SDPoint
  const json* named[4] = {nullptr, nullptr, nullptr, nullptr};  // components, species, constraints, titrations
  const json* observed = nullptr;  // "observed": the property as averaged shifts

  bool model() const { return named[0] != nullptr || named[1] != nullptr || named[2] != nullptr; }
  bool protocols() const { return named[3] != nullptr; }
};

constexpr const char* kNamedKeys[4] = {"components", "species", "constraints", "titrations"};

// The message for a key that names nothing, with the nearest known name.
std::string UnknownKeyMessage(const std::string& key, const DispatchEntry* e) {
  std::string message = "unknown key \"" + key + "\": expected a property or array name";
  if (e != nullptr) message += " (" + std::string(e->name) + " is an operation)";
  std::vector<std::string> names;
  for (const DispatchEntry& p : DispatchTable())
    if (p.kind == MemberKind::Property) names.push_back(p.name);
  for (int i = 0; i < kTaskArrayCount; ++i) names.push_back(ArrayInfo(static_cast<TaskArrayId>(i)).name);
  for (const char* k : kNamedKeys) names.push_back(k);
  names.push_back("SDChannel");
  names.push_back("SDPoint");
  names.push_back("charts");
  names.push_back("concentration_unit");
  names.push_back("observed");
  names.push_back("spectra");
  const std::string hint = NearestName(key, names);
  if (!hint.empty()) message += "; did you mean \"" + hint + "\"?";
  return message;
}

// A property key: its number into the draft, as a dimension or a property.
void ReadPropertyKey(const std::string& key, const json& value, const DispatchEntry& e, Draft& d) {
  const DispValue v =
      Number(value, e.type, [&] { return "key \"" + key + "\" (" + TypeName(e.type) + " " + e.name + ")"; });
  bool dimension = false;
  for (const char* name : kDimensions)
    if (std::string(e.name) == name) {
      d.dims[name] = Dimension{std::get<std::int32_t>(v), "given"};
      dimension = true;
    }
  if (!dimension) d.properties.emplace_back(&e, v);
}

// Sorts every key of the document, reads the properties, the description
// and the chart options, and names each key that is given twice or unknown.
KeyScan ScanKeys(const json& doc, Draft& d, Problems& problems) {
  KeyScan scan;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& key = it.key();
    const std::string lower = Lower(key);
    const auto [prior, fresh] = scan.seen.emplace(lower, key);
    if (!fresh) {
      problems.Add("key \"" + key + "\": given twice (also as \"" + prior->second + "\"); names match without case");
      continue;
    }
    if (lower == "description") {
      if (!it.value().is_string()) problems.Add("key \"" + key + "\": expected a string, found " + Kind(it.value()));
      else d.description = it.value().get<std::string>();
      continue;
    }
    if (lower == "concentration_unit") {
      problems.Try([&] {
        d.concentration_unit = ConcentrationFactor(it.value(), "key \"" + key + "\"");
        d.concentration_unit_name = it.value().get<std::string>();
      });
      continue;
    }
    if (lower == "pkw" || lower == "temperature" || lower == "sigma_e" || lower == "sigma_v") {
      if (!doc.contains("titrations"))
        problems.Add("key \"" + key + "\": belongs to potentiometric titrations (\"titrations\" with \"emf\"), found no \"titrations\"");
      continue;
    }
    if (lower == "charts") {
      json charts = it.value();
      if (charts.is_object() && charts.contains("x")) {
        d.chart_x = charts["x"];
        charts.erase("x");
      }
      problems.Try([&] { d.charts = ParseChartOptions(charts, key); });
      continue;
    }
    if (lower == "spectra") {
      if (it.value() == "nonnegative")
        d.all_nonneg = true;
      else if (it.value() != "fitted")
        problems.Add("key \"" + key + "\": expected \"nonnegative\" (every fitted spectrum held at 0 or above) or "
                     "\"fitted\", found " + Kind(it.value()));
      continue;
    }
    if (lower == "observed") {
      scan.observed = &it.value();
      continue;
    }
    bool is_named = false;
    for (int k = 0; k < 4; ++k)
      if (lower == kNamedKeys[k]) {
        scan.named[k] = &it.value();
        is_named = true;
      }
    if (is_named) continue;
    if (lower == "sdchannel" || lower == "sdpoint") {
      scan.deviations.emplace_back(key, &it.value());
      continue;
    }
    if (const auto id = FindArray(key)) {
      scan.arrays.push_back({*id, {key, &it.value()}});
      continue;
    }
    const DispatchEntry* e = FindMember(key);
    if (e != nullptr && e->kind == MemberKind::Property) {
      problems.Try([&] { ReadPropertyKey(key, it.value(), *e, d); });
      continue;
    }
    problems.Add(UnknownKeyMessage(key, e));
  }
  return scan;
}

// Keys the named model or the protocols build cannot be given raw as well;
// what the named form builds is never "missing" as well, even when the
// named keys had problems of their own.
void RefuseRawBesideNamed(KeyScan& scan, Draft& d, Problems& problems) {
  const bool model = scan.model();
  const bool protocols = scan.protocols();
  auto refuse_raw = [&](const std::map<std::string, const char*>& owners, const char* what) {
    for (const auto& [lower, written] : scan.seen) {
      const auto o = owners.find(lower);
      if (o == owners.end()) continue;
      problems.Add("key \"" + written + "\": given beside the " + what + " (\"" + o->second +
                   "\"), which builds it; keep one of the two: drop \"" + written + "\", or drop \"" + o->second +
                   "\" and give the raw keys it builds");
      for (const char* name : kDimensions)
        if (lower == name) d.dims[name] = Dimension{};
      std::erase_if(scan.arrays, [&, key = lower](const auto& a) { return Lower(a.second.first) == key; });
    }
  };
  if (model) refuse_raw(NamedOwners(), "named model");
  if (protocols) refuse_raw(ProtocolOwners(), "titration protocols");
  if (model)
    for (TaskArrayId id : {TaskArrayId::V, TaskArrayId::Beta, TaskArrayId::UC, TaskArrayId::VC, TaskArrayId::BPart,
                           TaskArrayId::UP, TaskArrayId::Part, TaskArrayId::UV, TaskArrayId::Charge, TaskArrayId::Face})
      d.given[static_cast<std::size_t>(id)] = true;
  if (protocols) d.given[static_cast<std::size_t>(TaskArrayId::TC)] = d.given[static_cast<std::size_t>(TaskArrayId::Prop)] = true;
  if (protocols && scan.named[0] == nullptr) problems.Add("key \"titrations\": needs \"components\" to name the components");
  if (model && (scan.named[0] == nullptr || scan.named[1] == nullptr))
    problems.Add(std::string("key \"") + (scan.named[0] == nullptr ? "components" : "species") +
                 "\": the named model needs both \"components\" and \"species\", found only one");
}

// A raw TC in the task's concentration unit taken to mol/l, with a warning
// for a total that is implausibly high.
void RawTotalsToMolar(ArrayInput& tc, double unit, Problems& problems) {
  double highest = 0.0;
  for (auto& row : tc.rows)
    for (DispValue& v : row)
      if (double* x = std::get_if<double>(&v)) {
        *x *= unit;
        highest = std::max(highest, *x);
      }
  if (highest > kPlausibleTotalMax)
    problems.Warn("key \"" + tc.key + "\": a concentration of " + NumberText(highest) + " mol/l lies above " +
                  NumberText(kPlausibleTotalMax) + " mol/l; is \"concentration_unit\" right?");
}

// Raw arrays, in storage order (TC before Prop, so a CSV's points are known).
void ReadRawArrays(KeyScan& scan, const std::filesystem::path& base, Draft& d, std::vector<std::string>& notes,
                   Problems& problems) {
  std::sort(scan.arrays.begin(), scan.arrays.end(), [](const auto& a, const auto& b) {
    auto rank = [](TaskArrayId id) { return id == TaskArrayId::TC ? -1 : static_cast<int>(id); };
    return rank(a.first) < rank(b.first);
  });
  for (const auto& [id, item] : scan.arrays) {
    d.given[static_cast<std::size_t>(id)] = true;
    problems.Try([&, id = id, item = item] {
      ArrayInput a = ReadRawArray(ArrayInfo(id), item.first, *item.second, base, d, notes);
      if (id == TaskArrayId::TC) RawTotalsToMolar(a, d.concentration_unit, problems);
      const TaskArrayInfo& info = ArrayInfo(id);
      if (!d.dims[info.rows_name].value && id == TaskArrayId::TC) {
        d.dims["n"] = Dimension{static_cast<long long>(a.rows.size()), "the rows of \"" + item.first + "\""};
      }
      d.arrays[static_cast<std::size_t>(id)] = std::move(a);
    });
  }
}

// The titration protocols of the named form: their totals, measurements,
// dimensions and labels into the draft; free_given gains the components
// whose free concentration (pH) they give, and l and channels follow them.
void ReadProtocols(const json& titrations, const ComponentList& comps, const std::filesystem::path& base, Draft& d,
                   std::vector<bool>& free_given, std::optional<long long>& l, std::vector<double>& channels,
                   std::vector<std::string>& notes, Problems& problems) {
  TitrationData t = CompileTitrations(titrations, comps.names, base, problems, d.concentration_unit);
  notes.insert(notes.end(), t.notes.begin(), t.notes.end());
  for (std::size_t c = 0; c < free_given.size() && c < t.free_given.size(); ++c) {
    if (comps.free[c] && !t.free_given[c] && !t.tc.empty())
      problems.Add("key \"components\": \"" + comps.names[c] +
                   "\" is marked free, but the titrations give no \"pH\" for it");
    free_given[c] = free_given[c] || t.free_given[c];
  }
  if (t.n > 0 && !t.prop.empty()) {
    d.dims["n"] = Dimension{t.n, "\"titrations\""};
    d.dims["l"] = Dimension{t.l, "\"titrations\""};
    l = t.l;
    d.arrays[static_cast<std::size_t>(TaskArrayId::TC)] = FromMatrix("titrations", t.tc);
    d.arrays[static_cast<std::size_t>(TaskArrayId::Prop)] = FromMatrix("titrations", t.prop);
  }
  channels = t.labels.channels;
  d.labels = t.labels;
  d.titrations = std::move(t);
}

// A species whose constant follows others ("equals", or "stepwise" with
// "refine": false) keeps a refined slot
// whose parameter has no effect: Gauss-Newton fits around it, the Newton
// method's Hessian is singular there.
void RefuseUnusedSlots(const ModelArrays& ma, const Draft& d, Problems& problems) {
  const std::int32_t method = MethodValue(d);
  for (std::size_t t = 0; t < ma.uc.size() && !FitsIdleParameters(DecodeMethod(method)); ++t) {
    bool used = false;
    for (const auto& row : ma.vc) used = used || row[t] != 0.0;
    if (!used)
      problems.Add("key \"constraints\": the constant of \"" + ma.species[static_cast<std::size_t>(ma.uc[t])] +
                   "\" follows other species (\"equals\", or \"stepwise\" with \"refine\": false) and has no "
                   "parameter of its own, which the Newton "
                   "method cannot fit; expected \"Method\": 1 (Gauss-Newton), found \"Method\": " +
                   std::to_string(method));
  }
}

// The compiled model's dimensions, arrays and labels into the draft.
void InstallModel(const ModelArrays& ma, const ComponentList& comps, std::optional<long long> l, Draft& d) {
  auto set = [&](TaskArrayId id, ArrayInput a) { d.arrays[static_cast<std::size_t>(id)] = std::move(a); };
  d.dims["s"] = Dimension{static_cast<long long>(ma.species.size()), "\"species\""};
  d.dims["m"] = Dimension{static_cast<long long>(comps.names.size()), "\"components\""};
  d.dims["sv"] = Dimension{static_cast<long long>(ma.uc.size()), "\"species\""};
  d.dims["svl"] = Dimension{static_cast<long long>(ma.up.size()), "\"species\""};
  d.dims["su"] = Dimension{static_cast<long long>(ma.uv.size()), "\"components\""};
  if (l && !d.dims["l"].value) d.dims["l"] = Dimension{*l, "the given spectra"};
  set(TaskArrayId::V, FromMatrix("species", ma.V));
  set(TaskArrayId::Beta, FromVector("species", ma.beta));
  set(TaskArrayId::BPart, FromVector("constraints", ma.bpart));
  set(TaskArrayId::UC, FromVector("species", ma.uc));
  set(TaskArrayId::VC, FromMatrix("constraints", ma.vc));
  set(TaskArrayId::UP, FromVector("species", ma.up));
  set(TaskArrayId::UV, FromVector("components", ma.uv));
  if (l && *l > 0) set(TaskArrayId::Part, FromMatrix("species", ma.part));
  if (!ma.charge.empty()) set(TaskArrayId::Charge, FromVector("species", ma.charge));
  if (!ma.face.empty()) set(TaskArrayId::Face, FromVector("species", ma.face));
  d.labels.species = ma.species;
  d.labels.stepwise_from = ma.stepwise_from;
  d.labels.components = comps.names;
  if (std::find(ma.nonneg.begin(), ma.nonneg.end(), 1) != ma.nonneg.end())
    d.nonneg.assign(ma.nonneg.begin(), ma.nonneg.end());
}

// "observed": {"component": "H", "shifts": "ppm", "delta": false}.
ObservedInput ReadObserved(const json& j, const std::vector<std::string>& components, const std::vector<bool>& free_given,
                           std::string& unit) {
  const std::string where = "key \"observed\"";
  if (!j.is_object()) FailTask(where + ": expected {\"component\": \"H\", \"shifts\": \"ppm\"}, found " + Kind(j));
  CheckMembers(j, where, {"component", "shifts", "delta"});
  ObservedInput o;
  if (!j.contains("component") || !j["component"].is_string())
    FailTask(where + " \"component\": expected the name of the component whose signals are observed, found " +
             (j.contains("component") ? Kind(j["component"]) : std::string("nothing")));
  const std::string name = j["component"].get<std::string>();
  const auto at = std::find(components.begin(), components.end(), name);
  if (at == components.end()) FailTask(where + " \"component\": unknown component " + Quoted(name));
  o.component = static_cast<std::size_t>(at - components.begin());
  if (free_given[o.component])
    FailTask(where + " \"component\": the free concentration of " + Quoted(name) +
             " is given (pH), so its total is not known; expected a component with a total");
  unit = "ppm";
  if (j.contains("shifts")) {
    if (!j["shifts"].is_string() || j["shifts"].get<std::string>().empty())
      FailTask(where + " \"shifts\": expected the unit of the shifts (\"ppm\"), found " + Kind(j["shifts"]));
    unit = j["shifts"].get<std::string>();
  }
  if (j.contains("delta")) {
    if (!j["delta"].is_boolean()) FailTask(where + " \"delta\": expected true or false, found " + Kind(j["delta"]));
    o.delta = j["delta"].get<bool>();
  }
  return o;
}

// The weights and totals of the averaged shifts into the labels: every
// point needs some of the observed component.
void InstallObserved(const ObservedInput& observed, const std::string& unit, const ModelArrays& ma,
                     const ComponentList& comps, Draft& d, Problems& problems) {
  const auto& tc = d.arrays[static_cast<std::size_t>(TaskArrayId::TC)];
  if (!tc) return;
  ObservedShifts o;
  o.component = static_cast<std::int32_t>(observed.component);
  o.unit = unit;
  o.delta = observed.delta;
  for (const auto& row : ma.V) o.weights.push_back(row[observed.component]);
  const std::string name = Quoted(comps.names[observed.component]);
  for (std::size_t i = 0; i < tc->rows.size(); ++i) {
    const double total = std::get<double>(tc->rows[i][observed.component]);
    if (!(total > 0.0))
      FailTask("key \"observed\": the total of " + name + " at point " + std::to_string(i) +
               " is 0, so there is no signal of it to average; expected a total above 0 at every point");
    o.totals.push_back(total);
  }
  if (observed.delta)
    for (std::size_t c = 0; c < comps.names.size() && !tc->rows.empty(); ++c)
      if (c != observed.component && std::get<double>(tc->rows[0][c]) > 0.0 &&
          std::find(ma.uv.begin(), ma.uv.end(), static_cast<int>(c)) == ma.uv.end()) {
        problems.Warn("key \"observed\" \"delta\": the changes are taken relative to the free " + name +
                      ", but the first point already holds " + Quoted(comps.names[c]) +
                      "; changes relative to the first point are not those");
        break;
      }
  d.labels.observed = std::move(o);
}

// The named form: components, titrations and the model they describe.
void ReadNamedForm(const json& doc, const KeyScan& scan, const std::filesystem::path& base, Draft& d,
                   std::vector<std::string>& notes, Problems& problems) {
  if (scan.observed != nullptr && (!scan.model() || !scan.protocols()))
    problems.Add("key \"observed\": the averaged shifts need the named model and its titrations (\"components\", "
                 "\"species\", \"titrations\"), found " + std::string(scan.model() ? "no \"titrations\"" : "no named model"));
  if (!scan.model() || scan.named[0] == nullptr || scan.named[1] == nullptr) return;
  const ComponentList comps = ReadComponents(*scan.named[0], problems);
  std::vector<bool> free_given = comps.free;
  std::optional<long long> l = d.dims["l"].value;
  std::vector<double> channels = d.labels.channels;
  if (scan.protocols() && !comps.names.empty())
    ReadProtocols(*scan.named[3], comps, base, d, free_given, l, channels, notes, problems);
  if (comps.names.empty()) return;
  std::optional<ObservedInput> observed;
  std::string shift_unit;
  if (scan.observed != nullptr)
    problems.Try([&] { observed = ReadObserved(*scan.observed, comps.names, free_given, shift_unit); });
  ModelArrays ma = CompileModel(doc, comps.names, free_given, l, channels, base, problems, observed);
  if (ma.species.empty()) return;
  RefuseUnusedSlots(ma, d, problems);
  d.emf = CompileEmf(d.titrations, doc, comps.names, free_given, ma.V, problems);
  if (d.titrations.emf_alone) {
    // The emf are the property: no species has an intensity factor.
    ma.up.clear();
    for (auto& row : ma.part) std::fill(row.begin(), row.end(), 0.0);
  }
  InstallModel(ma, comps, l, d);
  if (observed) problems.Try([&] { InstallObserved(*observed, shift_unit, ma, comps, d, problems); });
}

// "spectra": "nonnegative": every species of UP.
void AllFittedNonNegative(Draft& d) {
  const auto& v = d.arrays[static_cast<std::size_t>(TaskArrayId::V)];
  const long long s = d.dims["s"].value.value_or(v ? static_cast<long long>(v->rows.size()) : 0);
  d.nonneg.assign(static_cast<std::size_t>(std::max(0LL, s)), 0);
  if (const auto& up = d.arrays[static_cast<std::size_t>(TaskArrayId::UP)])
    for (const auto& row : up->rows)
      if (const auto* j = std::get_if<std::int32_t>(&row[0]); j != nullptr && *j >= 0 && *j < s)
        d.nonneg[static_cast<std::size_t>(*j)] = 1;
}

// The equivalents and the charts' point axis from the totals (TC) and the
// components whose free concentration they hold (UV).
void ApplyPointAxes(Draft& d, Problems& problems) {
  const auto& tc = d.arrays[static_cast<std::size_t>(TaskArrayId::TC)];
  if (!tc || tc->rows.empty()) return;
  std::vector<std::vector<double>> totals;
  for (const auto& row : tc->rows) {
    totals.emplace_back();
    for (const DispValue& v : row) totals.back().push_back(std::holds_alternative<double>(v) ? std::get<double>(v) : 0.0);
  }
  std::vector<bool> free(totals[0].size(), false);
  if (const auto& uv = d.arrays[static_cast<std::size_t>(TaskArrayId::UV)])
    for (const auto& row : uv->rows)
      if (const auto* c = std::get_if<std::int32_t>(&row[0]); c != nullptr && *c >= 0 && static_cast<std::size_t>(*c) < free.size())
        free[static_cast<std::size_t>(*c)] = true;
  problems.Try([&] {
    SetPointAxes(d.chart_x ? &*d.chart_x : nullptr, totals, free, d.concentration_unit, d.concentration_unit_name,
                 d.labels);
  });
}

// What needs every dimension: the weights from standard deviations, the
// defaults, the arrays still missing and the chart options.
void CompleteDraft(const json& doc, const KeyScan& scan, const std::filesystem::path& base, Draft& d,
                   Problems& problems) {
  ResolveDimensions(d, problems);
  for (const auto& [key, value] : scan.deviations)
    problems.Try([&, key = key, value = value] { WeightsFromDeviations(*value, key, Lower(key) == "sdchannel", base, d); });
  if (scan.deviations.size() > 1) problems.Add("keys \"SDChannel\" and \"SDPoint\": keep one of the two");
  ApplyDefaults(d);
  WarnUnknownMethod(d, problems);
  {
    std::map<std::string, const json*> lowered;
    for (auto it = doc.begin(); it != doc.end(); ++it) lowered[Lower(it.key())] = &it.value();
    RequirePresent(d, lowered, problems);
  }
  if (d.dims.at("m").value && d.dims.at("l").value)
    problems.Try([&] {
      try {
        CheckChartOptions(d.charts, d.labels, static_cast<std::int32_t>(*d.dims.at("m").value),
                          static_cast<std::int32_t>(*d.dims.at("l").value));
      } catch (const std::invalid_argument& e) {
        FailTask(e.what());
      }
    });
}

}  // namespace

void LoadTask(const json& doc, const std::filesystem::path& base, const std::string& source, TaskObject& task,
              std::vector<std::string>* messages) {
  if (!doc.is_object()) FailTask(source + ": expected a JSON object of properties and arrays, found " + Kind(doc));
  Problems problems;
  std::vector<std::string> notes;
  Draft d;
  for (const char* name : kDimensions) d.dims[name] = Dimension{};

  KeyScan scan = ScanKeys(doc, d, problems);
  RefuseRawBesideNamed(scan, d, problems);
  ReadRawArrays(scan, base, d, notes, problems);
  ReadNamedForm(doc, scan, base, d, notes, problems);
  if (d.all_nonneg) AllFittedNonNegative(d);
  ApplyPointAxes(d, problems);
  CompleteDraft(doc, scan, base, d, problems);
  problems.ThrowIfAny(source);
  d.labels.warnings = problems.warnings();
  Install(d, task);
  // The named form's own default limit: enough iterations for a 1:2 model
  // or a robust fit, whose scale loop alone takes 20 to 40. A limit the file
  // or a client set stays as it is.
  const bool limit_given = std::any_of(d.properties.begin(), d.properties.end(),
                                       [](const auto& p) { return std::string(p.first->name) == "IterMax"; });
  if (scan.model() && !limit_given && task.IterMax == DefaultFitOptions().IterMax) task.IterMax = kNamedFormIterMax;
  if (messages != nullptr) {
    *messages = notes;
    for (const std::string& w : problems.warnings()) messages->push_back("warning: " + w);
  }
}

void LoadTaskFile(const std::filesystem::path& path, TaskObject& task, std::vector<std::string>* messages) {
  const std::string text = ReadInputFile(path, "the task file");
  json doc;
  try {
    doc = ParseJsonInput(text);
  } catch (const std::invalid_argument& e) {
    FailTask(path.string() + " is not JSON: " + e.what());
  }
  LoadTask(doc, path.parent_path(), path.string(), task, messages);
}

}  // namespace kvorn
