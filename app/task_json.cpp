/*
 * Turns the JSON values of a task file into checked C++ values: numbers, vectors, column choices,
 * file options and unit factors. The readers take a `where` text naming the place in the document
 * and put it in front of their messages. Bad input ends in FailTask, which throws, so a value that
 * comes back has passed its checks; LitresPer differs and returns none for an unknown unit.
 * Nothing here adds to a Problems list itself: a caller wraps the readers in Problems::Try, and
 * ThrowIfAny later joins what was gathered.
 */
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
  // For parsed JSON text only true, false and null are left here.
  return Shown(j);
}

void FailTask(const std::string& message) { throw TaskError(ErrorKind::BadArgument, message); }

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string NumberText(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Throws at the first unknown member, so one call reports one problem at most. An empty object
// passes.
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
  // JSON text cannot spell an infinity or NaN, but a document built in code can hold one.
  if (!std::isfinite(v)) FailTask(where + ": expected a finite number, found " + Kind(j));
  return v;
}

namespace {

char SeparatorOf(const json& j, const std::string& where) {
  if (!j.is_string()) FailTask(where + " \"separator\": expected \",\", \";\" or \"tab\", found " + Kind(j));
  const std::string s = j.get<std::string>();
  if (s == ",") return ',';
  if (s == ";") return ';';
  // A tab may be given as the character itself or as the word, in either case.
  if (s == "\t" || Lower(s) == "tab") return '\t';
  FailTask(where + " \"separator\": expected \",\", \";\" or \"tab\", found " + Shown(j));
}

// A 1-based column number, 1 to 100000.
int ColumnNumber(const json& j, const std::string& where) {
  // The type test must come first: get<long long> on a string throws the JSON library's own
  // exception, which Problems::Try does not catch. The range is checked as long long before the
  // value is narrowed to int. 3.0 is refused, being stored as a floating-point number.
  if (!j.is_number_integer() || j.get<long long>() < 1 || j.get<long long>() > 100000)
    FailTask(where + ": expected a column number from 1, found " + Kind(j));
  return j.get<int>();
}

// "3-", "3-10" or "7": a range of 1-based column numbers.
ColumnChoice RangeText(const std::string& text, const json& j, const std::string& where) {
  ColumnChoice c;
  const std::size_t dash = text.find('-');
  auto number = [&](const std::string& part) -> int {
    // At most six digits keep std::stoi from overflowing. Signs, spaces and a second dash fail
    // here too, so "3-10-2" is refused at the part "10-2", and "-5" at its empty first part.
    if (part.empty() || part.size() > 6 || part.find_first_not_of("0123456789") != std::string::npos)
      FailTask(where + ": expected a range of column numbers such as \"3-\", \"3-10\" or [3, 203], or header names, found " +
               Kind(j));
    // Going through ColumnNumber applies the same bounds as for a JSON number, so "0-5" and
    // "999999" are refused.
    return ColumnNumber(json(std::stoi(part)), where);
  };
  c.first = number(text.substr(0, dash));
  // "7" gives first 7 and last 7, "3-10" gives 3 and 10, and "3-" leaves `last` unset, which marks
  // an open range.
  if (dash == std::string::npos)
    c.last = c.first;
  else if (dash + 1 < text.size())
    c.last = number(text.substr(dash + 1));
  if (c.last && *c.last < c.first)
    FailTask(where + ": expected the first column before the last, found " + Kind(j));
  return c;
}

}  // namespace

ColumnChoice ColumnsOf(const json& j, const std::string& where) {
  const std::string w = where + " \"columns\"";
  if (j.is_string()) return RangeText(j.get<std::string>(), j, w);
  // The first element decides how the array is read: ["3", "10"] are two header names, while [3,
  // 10] is a range. A number after a first string is refused instead of being taken as a column.
  if (j.is_array() && !j.empty() && j[0].is_string()) {
    ColumnChoice c;
    for (const json& name : j) {
      if (!name.is_string() || name.get<std::string>().empty())
        FailTask(w + ": expected header names (strings), found " + Kind(name));
      c.names.push_back(name.get<std::string>());
    }
    return c;
  }
  if (j.is_array() && j.size() == 2) {
    ColumnChoice c;
    c.first = ColumnNumber(j[0], w);
    c.last = ColumnNumber(j[1], w);
    if (*c.last < c.first) FailTask(w + ": expected the first column before the last, found " + Kind(j));
    return c;
  }
  FailTask(w + ": expected a range of column numbers such as \"3-\" or [3, 203], or an array of header names, found " +
           Kind(j));
}

ColumnRef ColumnOf(const json& j, const std::string& where) {
  ColumnRef c;
  // A string is a header name even when it looks like a number: "3" sets `name`, 3 sets `number`.
  // Exactly one of the two is set on return.
  if (j.is_string() && !j.get<std::string>().empty())
    c.name = j.get<std::string>();
  else if (j.is_number_integer())
    c.number = ColumnNumber(j, where + " \"column\"");
  else
    FailTask(where + " \"column\": expected a column number from 1 or a header name, found " + Kind(j));
  return c;
}

namespace {

// The micro prefix as it is typed: the micro sign, the Greek mu or a "u".
std::string WithoutMicro(std::string unit) {
  // Both signs take two bytes in UTF-8, which is why the rest of the unit is copied from byte 2:
  // "µL" becomes "uL".
  for (const char* micro : {"\xC2\xB5", "\xCE\xBC"})
    if (unit.rfind(micro, 0) == 0) {
      std::string out(1, 'u');
      out.append(unit, 2, std::string::npos);
      return out;
    }
  return unit;
}

}  // namespace

double ConcentrationFactor(const json& unit, const std::string& where) {
  // Case is kept here, unlike in LitresPer, so "mm" is not read as "mM". A value that is not a
  // string matches no unit and ends in the message below.
  const std::string u = unit.is_string() ? WithoutMicro(unit.get<std::string>()) : std::string();
  if (u == "M" || u == "mol/L" || u == "mol/l") return 1.0;
  if (u == "mM") return 1e-3;
  if (u == "uM") return 1e-6;
  if (u == "nM") return 1e-9;
  FailTask(where + ": expected \"M\", \"mM\", \"\xC2\xB5M\" (or \"uM\") or \"nM\", found " + Kind(unit));
}

std::optional<double> LitresPer(const std::string& unit) {
  // Case is dropped, so "mL" and "ml" both give 1e-3; 250 of them times that factor are 0.25
  // litres.
  const std::string u = Lower(WithoutMicro(unit));
  if (u == "l") return 1.0;
  if (u == "ml") return 1e-3;
  if (u == "ul") return 1e-6;
  if (u == "nl") return 1e-9;
  return std::nullopt;
}

DataFileOptions MatrixFileOptions(const json& j, const std::string& where, const std::vector<std::string>& also_allowed) {
  DataFileOptions o;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string key = it.key();
    // The file name is left to the caller, which reads the file with the options returned here.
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
    } else if (key == "columns") {
      o.columns = ColumnsOf(it.value(), where);
    } else if (std::find(also_allowed.begin(), also_allowed.end(), key) == also_allowed.end()) {
      std::string allowed = "\"csv\", \"separator\", \"axis\", \"columns\"";
      for (const std::string& a : also_allowed) allowed += ", \"" + a + "\"";
      FailTask(where + ": unknown member \"" + key + "\"; expected " + allowed);
    }
  }
  // This needs both members, so it waits until the loop has seen them all.
  if (o.columns && o.axis == AxisPlace::Column)
    FailTask(where + ": \"columns\" chooses the columns of the points' measurements, so the channels run across them; "
                     "expected no \"axis\" or \"row\", found \"column\"");
  return o;
}

std::vector<double> ReadNumberVector(const json& j, const std::filesystem::path& base, const std::string& where) {
  std::vector<double> out;
  if (j.is_array()) {
    // The element number in the message counts from 0. An empty array gives an empty vector, so a
    // required length is for the caller to check.
    for (std::size_t i = 0; i < j.size(); ++i) out.push_back(RequireNumber(j[i], where + " element [" + std::to_string(i) + "]"));
    return out;
  }
  // An object whose "csv" is missing or not a string falls through to the final message, before
  // any file is opened.
  if (j.is_object() && j.contains("csv") && j["csv"].is_string()) {
    char separator = 0;
    std::optional<ColumnRef> column;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it.key() == "csv") continue;
      if (it.key() == "separator") {
        separator = SeparatorOf(it.value(), where);
      } else if (it.key() == "column") {
        column = ColumnOf(it.value(), where);
      } else {
        FailTask(where + ": unknown member \"" + it.key() + "\"; expected \"csv\", \"column\", \"separator\"");
      }
    }
    const std::filesystem::path path = base / j["csv"].get<std::string>();
    return column ? ReadVectorFile(path, separator, *column) : ReadVectorFile(path, separator, std::nullopt);
  }
  FailTask(where + ": expected an array of numbers or {\"csv\": \"file.csv\", \"column\": 1}, found " + Kind(j));
}

}  // namespace kvorn
