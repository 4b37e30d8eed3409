// Pieces shared by the parts of the task-file loader (the raw arrays, the
// named model, the titration protocols): how a JSON value is shown in a
// message, and the list of problems a task file has, so that one reading
// reports all of them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/case_blind.h"
#include "app/data_file.h"
#include "app/json_values.h"
#include "app/task_error.h"

namespace kvorn {

// What a JSON value is, for "found ...": "the number 3", "an array of 4".
std::string Kind(const nlohmann::json& j);

// The problems of one task file. Each part of the loader adds what it finds
// and goes on with the next key; the loader throws once at the end.
class Problems {
 public:
  void Add(std::string message) { errors_.push_back(std::move(message)); }
  void Warn(std::string message) { warnings_.push_back(std::move(message)); }
  // Runs `f`; a TaskError (BadArgument) it throws becomes a problem.
  template <class F>
  bool Try(F&& f) {
    try {
      f();
      return true;
    } catch (const TaskError& e) {
      if (e.kind() != ErrorKind::BadArgument) throw;
      Add(e.what());
      return false;
    }
  }
  bool empty() const { return errors_.empty(); }
  const std::vector<std::string>& warnings() const { return warnings_; }
  // Throws TaskError (BadArgument) holding every problem: one problem as it
  // is, several as "SOURCE: N problems:" and one per line.
  void ThrowIfAny(const std::string& source) const;

 private:
  std::vector<std::string> errors_;
  std::vector<std::string> warnings_;
};

[[noreturn]] void FailTask(const std::string& message);

// "\"name\"" and a number as the shortest text that reads back the same
// magnitude ("0.0001", "250").
std::string Quoted(const std::string& s);
std::string NumberText(double v);

// Refuses a member of the object `j` that is not in `allowed`, naming
// `where` and the allowed members.
void CheckMembers(const nlohmann::json& j, const std::string& where, std::initializer_list<const char*> allowed);

// A finite number, or FailTask naming `where`.
double RequireNumber(const nlohmann::json& j, const std::string& where);

// A vector of numbers: a JSON array, or {"csv": "file", "column": k,
// "separator": ";"} read relative to `base`.
std::vector<double> ReadNumberVector(const nlohmann::json& j, const std::filesystem::path& base,
                                     const std::string& where);

// "columns" of a {"csv": ...} value: "3-", "3-10", [3, 203] or header names.
ColumnChoice ColumnsOf(const nlohmann::json& j, const std::string& where);
// "column" of a {"csv": ...} value: a number from 1 or a header name.
ColumnRef ColumnOf(const nlohmann::json& j, const std::string& where);

// The factor that takes a concentration in `unit` to mol/l: "M" (also
// "mol/L"), "mM", "µM" or "uM", "nM"; FailTask naming `where` otherwise.
double ConcentrationFactor(const nlohmann::json& unit, const std::string& where);
// The factor that takes a volume in `unit` to litres ("L", "mL", "µL" or
// "uL", "nL"), or none for a unit it does not know.
std::optional<double> LitresPer(const std::string& unit);

// Totals above this (mol/l) are implausible and warned about.
inline constexpr double kPlausibleTotalMax = 10.0;

// The options of a {"csv": ...} matrix value: "separator" (",", ";", "tab"),
// "axis" ("row", "column", "none", "detect"), "columns" (ColumnsOf). Unknown
// members are refused.
DataFileOptions MatrixFileOptions(const nlohmann::json& j, const std::string& where,
                                  const std::vector<std::string>& also_allowed);

}  // namespace kvorn
