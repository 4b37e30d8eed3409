#include "app/task_json.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>

namespace kvorn {

using nlohmann::json;

std::string Kind(const json& j) {
  if (j.is_number()) return "the number " + Shown(j);
  if (j.is_string()) return "the string " + Shown(j);
  if (j.is_array()) return "an array of " + std::to_string(j.size());
  if (j.is_object()) return "an object";
  return Shown(j);
}

void FailTask(const std::string& message) { throw TaskError(ErrorKind::BadArgument, message); }

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string NumberText(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

void CheckMembers(const json& j, const std::string& where, std::initializer_list<const char*> allowed) {
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool ok = false;
    std::string list;
    for (const char* a : allowed) {
      ok = ok || it.key() == a;
      list += (list.empty() ? "" : ", ") + Quoted(a);
    }
    if (!ok) FailTask(where + ": unknown member " + Quoted(it.key()) + "; expected " + list);
  }
}

void Problems::ThrowIfAny(const std::string& source) const {
  if (errors_.empty()) return;
  if (errors_.size() == 1) FailTask(errors_.front());
  std::string text = source + ": " + std::to_string(errors_.size()) + " problems:";
  for (const std::string& e : errors_) text += "\n  " + e;
  FailTask(text);
}

double RequireNumber(const json& j, const std::string& where) {
  if (!j.is_number()) FailTask(where + ": expected a number, found " + Kind(j));
  const double v = j.get<double>();
  if (!std::isfinite(v)) FailTask(where + ": expected a finite number, found " + Kind(j));
  return v;
}

namespace {

char SeparatorOf(const json& j, const std::string& where) {
  if (!j.is_string()) FailTask(where + " \"separator\": expected \",\", \";\" or \"tab\", found " + Kind(j));
  const std::string s = j.get<std::string>();
  if (s == ",") return ',';
  if (s == ";") return ';';
  if (s == "\t" || Lower(s) == "tab") return '\t';
  FailTask(where + " \"separator\": expected \",\", \";\" or \"tab\", found " + Shown(j));
}

}  // namespace

DataFileOptions MatrixFileOptions(const json& j, const std::string& where, const std::vector<std::string>& also_allowed) {
  DataFileOptions o;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string key = it.key();
    if (key == "csv") continue;
    if (key == "separator") {
      o.separator = SeparatorOf(it.value(), where);
    } else if (key == "axis") {
      const std::string a = it.value().is_string() ? Lower(it.value().get<std::string>()) : "";
      if (a == "row") o.axis = AxisPlace::Row;
      else if (a == "column") o.axis = AxisPlace::Column;
      else if (a == "none") o.axis = AxisPlace::None;
      else if (a == "detect") o.axis = AxisPlace::Detect;
      else FailTask(where + " \"axis\": expected \"row\", \"column\", \"none\" or \"detect\", found " + Kind(it.value()));
    } else if (std::find(also_allowed.begin(), also_allowed.end(), key) == also_allowed.end()) {
      std::string allowed = "\"csv\", \"separator\", \"axis\"";
      for (const std::string& a : also_allowed) allowed += ", \"" + a + "\"";
      FailTask(where + ": unknown member \"" + key + "\"; expected " + allowed);
    }
  }
  return o;
}

std::vector<double> ReadNumberVector(const json& j, const std::filesystem::path& base, const std::string& where) {
  std::vector<double> out;
  if (j.is_array()) {
    for (std::size_t i = 0; i < j.size(); ++i) out.push_back(RequireNumber(j[i], where + " element [" + std::to_string(i) + "]"));
    return out;
  }
  if (j.is_object() && j.contains("csv") && j["csv"].is_string()) {
    char separator = 0;
    std::optional<int> column;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "csv") continue;
      if (it.key() == "separator") {
        separator = SeparatorOf(it.value(), where);
      } else if (it.key() == "column") {
        if (!it.value().is_number_integer() || it.value().get<long long>() < 1 || it.value().get<long long>() > 100000)
          FailTask(where + " \"column\": expected a column number from 1, found " + Kind(it.value()));
        column = it.value().get<int>();
      } else {
        FailTask(where + ": unknown member \"" + it.key() + "\"; expected \"csv\", \"column\", \"separator\"");
      }
    }
    return ReadVectorFile(base / j["csv"].get<std::string>(), separator, column);
  }
  FailTask(where + ": expected an array of numbers or {\"csv\": \"file.csv\", \"column\": 1}, found " + Kind(j));
}

}  // namespace kvorn
