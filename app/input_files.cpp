#include "app/input_files.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "app/json_input.h"
#include "app/task_error.h"

namespace kvorn {

std::vector<std::filesystem::path> TaskInputFiles(const std::filesystem::path& task) {
  std::vector<std::filesystem::path> files{task};
  std::ifstream in(task, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  nlohmann::json doc;
  try {
    doc = ParseJsonInput(text);
  } catch (const std::invalid_argument&) {
    return files;
  }
  if (!doc.is_object()) return files;
  for (const auto& [key, value] : doc.items())
    if (value.is_object() && value.contains("csv") && value["csv"].is_string())
      files.push_back(task.parent_path() / value["csv"].get<std::string>());
  return files;
}

void RefuseReportOverInput(const std::filesystem::path& report, std::span<const std::filesystem::path> inputs) {
  struct stat target {};
  if (stat(report.c_str(), &target) != 0) return;
  for (const std::filesystem::path& input : inputs) {
    struct stat file {};
    if (stat(input.c_str(), &file) == 0 && file.st_dev == target.st_dev && file.st_ino == target.st_ino)
      throw TaskError(ErrorKind::BadArgument,
                      "the report " + report.string() + " is the input file " + input.string() +
                          " of this run; writing it would replace the input (name another report with -o)");
  }
}

}  // namespace kvorn
