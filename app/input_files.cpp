#include "app/input_files.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "app/data_file.h"
#include "app/json_input.h"
#include "app/task_error.h"

namespace kvorn {

namespace {

// Adds base / name for every {"csv": name} object anywhere in `value`.
void CollectDataFiles(const nlohmann::json& value, const std::filesystem::path& base,
                      std::vector<std::filesystem::path>& files) {
  if (value.is_object() && value.contains("csv") && value["csv"].is_string())
    files.push_back(base / value["csv"].get<std::string>());
  if (value.is_object() || value.is_array())
    for (const nlohmann::json& item : value) CollectDataFiles(item, base, files);
}

}  // namespace

std::vector<std::filesystem::path> TaskInputFiles(const std::filesystem::path& task) {
  std::vector<std::filesystem::path> files{task};
  nlohmann::json doc;
  try {
    doc = ParseJsonInput(ReadInputFile(task, "the task file"));
  } catch (const std::invalid_argument&) {
    return files;
  } catch (const TaskError&) {
    return files;
  }
  CollectDataFiles(doc, task.parent_path(), files);
  return files;
}

void RefuseReportOverInput(const std::filesystem::path& report, std::span<const std::filesystem::path> inputs,
                           const std::string& what) {
  struct stat target {};
  if (stat(report.c_str(), &target) != 0) return;
  for (const std::filesystem::path& input : inputs) {
    struct stat file {};
    if (stat(input.c_str(), &file) == 0 && file.st_dev == target.st_dev && file.st_ino == target.st_ino)
      throw TaskError(ErrorKind::BadArgument,
                      what + " " + report.string() + " is the input file " + input.string() +
                          " of this run; writing it would replace the input (name another path with " +
                          (what == "the report" ? "-o" : "--json") + ")");
  }
}

}  // namespace kvorn
